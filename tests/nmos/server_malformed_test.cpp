/*
 * Drives a running node server with hand-built byte strings from one table. Each case's bytes go
 * out unchanged on a connection of its own, the status and JSON error body are checked, and then
 * one ordinary request to each API must still get 200. The sizes in the table are chosen against
 * the limits set at the top of the test, so the two have to be changed together.
 */
#include "server_fixture.h"

using namespace server_test;

// Raw requests that no well-behaved client sends, each over its own socket to the node's real APIs:
// every one gets a 4xx answer with an NMOS error body, and the node goes on serving.
TEST(NodeServerMalformedRequests, EachGetsA4xxAnswerAndTheServerGoesOn)
{
    // 64 * 1024 is 65536, so the chunk of 0x10001 (65537) bytes is one byte too long for a body,
    // and the filler header of 10000 bytes passes 8192. Raising a limit without its case would
    // turn the expected 413 or 431 into something else.
    nmos::http::server_options options;
    options.max_body_bytes = 64 * 1024;
    options.max_header_bytes = 8 * 1024;
    // The two "then silence" cases get their 408 only when these run out, so short values keep the
    // test quick.
    options.header_timeout = std::chrono::milliseconds(300);
    options.body_timeout = std::chrono::milliseconds(300);
    node_server_fixture f({}, options);
    ASSERT_TRUE(f.server);
    const auto node = f.node_base();
    // A receiver that exists, so that the PATCH cases are judged by their framing or body and not
    // answered 404 for the path.
    const auto staged = f.connection_base() + "/single/receivers/" + f.id(f.ids.video_receiver) + "/staged";
    const auto patch = [&](const std::string& body) { return make_request("PATCH", staged, body); };
    // Stops after one complete header line, without the blank line that ends a header. The cases
    // either add more to it or leave the server waiting for the rest.
    const std::string head = "GET " + node + "/self HTTP/1.1\r\nHost: h\r\n";

    // The NUL case passes its length, 35, because a std::string made from the literal alone would
    // stop at the NUL, after the 11 bytes of "GET /x-nmos".
    const struct
    {
        const char* name;
        std::string bytes;
        bool half_close; // the client ends its side after sending
        int status;
    } cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", false, 400},
        {"request line without version", "GET " + node + "/self\r\n\r\n", false, 400},
        {"unknown HTTP version", "GET " + node + "/self HTTP/9.1\r\nHost: h\r\n\r\n", false, 400},
        {"header line without colon", "GET " + node + "/self HTTP/1.1\r\nHost h\r\n\r\n", false, 400},
        {"NUL in the target", std::string("GET /x-nmos\0/ HTTP/1.1\r\nHost: h\r\n\r\n", 35), false, 400},
        {"target not a path", "GET x-nmos HTTP/1.1\r\nHost: h\r\n\r\n", false, 400},
        {"absolute-form target", "GET http://127.0.0.1/x-nmos HTTP/1.1\r\nHost: h\r\n\r\n", false, 400},
        {"bad percent-encoding", make_request("GET", node + "/senders/%zz"), false, 400},
        {"cut percent-encoding", make_request("GET", node + "/senders/ab%4"), false, 400},
        {"id that is no UUID", make_request("GET", node + "/senders/123"), false, 404},
        {"id with encoded slash", make_request("GET", node + "/senders/a%2Fb"), false, 404},
        {"non-numeric Content-Length",
         "PATCH " + staged + " HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", false, 400},
        {"negative Content-Length", "PATCH " + staged + " HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n",
         false, 400},
        {"two Content-Lengths",
         "PATCH " + staged + " HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
         false, 400},
        {"bad chunk size",
         "PATCH " + staged + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 400},
        {"bad JSON", patch("{\"master_enable\": tru"), false, 400},
        {"JSON with trailing text", patch("{} {}"), false, 400},
        {"JSON nested too deep", patch(std::string(200, '[') + std::string(200, ']')), false, 400},
        {"invalid UTF-8 in JSON", patch("{\"sender_id\":\"\xff\xfe\"}"), false, 400},
        {"wrong types", patch("{\"master_enable\":1,\"sender_id\":5}"), false, 400},
        {"unknown members", patch("{\"master_enable\":true,\"volume\":11}"), false, 400},
        {"transport params of another transport", patch("{\"transport_params\":[{\"connection_uri\":null}]}"),
         false, 400},
        {"oversized announced body",
         "PATCH " + staged + " HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n", false, 413},
        {"oversized chunked body",
         "PATCH " + staged + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
             std::string(0x10001, ' ') + "\r\n0\r\n\r\n",
         false, 413},
        {"oversized header", head + "X-Filler: " + std::string(10000, 'a') + "\r\n\r\n", false, 431},
        {"truncated header, then end of sending", head, true, 400},
        {"truncated body, then end of sending",
         "PATCH " + staged + " HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{\"master", true, 400},
        {"truncated header, then silence", head, false, 408},
        {"truncated body, then silence",
         "PATCH " + staged + " HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{", false, 408},
    };
    for (const auto& c : cases)
    {
        {
            // The target inside the raw bytes decides the port: only requests that name the
            // Connection API go to its own port, if it has one.
            connection conn(f.connection_port == f.node_port ||
                                    c.bytes.find("/x-nmos/connection") == std::string::npos
                                ? f.node_port
                                : f.connection_port);
            conn.send(c.bytes);
            if (c.half_close)
            {
                // Ends only the sending direction, so the answer can still be read. The server
                // sees the end of input at once and answers 400, where plain silence leads to 408.
                conn.shutdown_write();
            }
            const auto r = conn.read();
            EXPECT_EQ(c.status, r.status) << c.name;
            if (r.status != 0)
            {
                // A missing member or a body that is no JSON throws. Catching it here records a
                // failure under the case's name and lets the remaining cases run.
                try
                {
                    const auto body = r.json();
                    EXPECT_EQ(c.status, body.at(T("code")).as_integer()) << c.name;
                    EXPECT_TRUE(body.at(T("error")).is_string()) << c.name;
                }
                catch (const std::exception& e)
                {
                    ADD_FAILURE() << c.name << ": the answer has no NMOS error body: " << r.body;
                }
            }
        }
        // Never wedged: a normal request is still served, on both APIs.
        EXPECT_EQ(200, request(f.node_port, "GET", node + "/self").status) << "after " << c.name;
        EXPECT_EQ(200, request(f.connection_port, "GET", staged).status) << "after " << c.name;
    }
}
