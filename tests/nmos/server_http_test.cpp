#include "server_fixture.h"

#include <atomic>

#include "nmos/http_router.h"
#include "nmos/http_server.h"

using namespace server_test;

namespace
{

// A transport with one port whose handler echoes the request: "<method> <target> <body>".
struct echo_server
{
    explicit echo_server(nmos::http::server_options options = {}) : server(with_threads(options))
    {
        server.add_listener(0,
                            [this](const nmos::http::request& req, nmos::http::response& res)
                            {
                                if (req.target == "/throw")
                                {
                                    throw std::runtime_error("handler broke");
                                }
                                ++handled;
                                res.set_header("Content-Type", "text/plain");
                                res.body = req.method + " " + req.target + " " + req.body;
                            });
        server.open();
        port = server.bound_port(0);
    }

    static nmos::http::server_options with_threads(nmos::http::server_options options)
    {
        options.threads = 2;
        return options;
    }

    nmos::http::server server;
    unsigned short port = 0;
    std::atomic<int> handled{0};
};

} // namespace

TEST(NodeServerHttp, KeepAliveConnectionsServeRequestAfterRequest)
{
    echo_server s;
    connection c(s.port);
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(c.send(make_request("GET", "/n" + std::to_string(i))));
        const auto r = c.read();
        EXPECT_EQ(200, r.status);
        EXPECT_EQ("GET /n" + std::to_string(i) + " ", r.body);
    }
}

TEST(NodeServerHttp, PipelinedRequestsAreAnsweredInOrder)
{
    echo_server s;
    connection c(s.port);
    ASSERT_TRUE(c.send(make_request("GET", "/first") + make_request("POST", "/second", "{\"x\":1}") +
                       make_request("GET", "/third")));
    EXPECT_EQ("GET /first ", c.read().body);
    EXPECT_EQ("POST /second {\"x\":1}", c.read().body);
    EXPECT_EQ("GET /third ", c.read().body);
}

TEST(NodeServerHttp, TheConnectionClosesWhenTheClientAsks)
{
    echo_server s;
    for (const auto& request :
         {std::string("GET / HTTP/1.0\r\n\r\n"), make_request("GET", "/", {}, "Connection: close\r\n")})
    {
        connection c(s.port);
        c.send(request);
        EXPECT_EQ(200, c.read().status);
        EXPECT_TRUE(c.closed_by_peer());
    }
}

TEST(NodeServerHttp, ExpectContinueGetsAnInterimAnswerBeforeTheBody)
{
    echo_server s;
    connection c(s.port);
    c.send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(100, c.read(false, wait_limit, true).status);
    c.send("abcd");
    const auto r = c.read();
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("PUT /x abcd", r.body);
}

TEST(NodeServerHttp, LimitsAndTimeoutsAnswerWithAnErrorAndClose)
{
    nmos::http::server_options options;
    options.max_body_bytes = 1000;
    options.max_header_bytes = 2000;
    options.header_timeout = std::chrono::milliseconds(200);
    options.body_timeout = std::chrono::milliseconds(200);
    echo_server s(options);
    const struct
    {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"announced body too large", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", 413},
        {"chunked body too large",
         "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') +
             "\r\n0\r\n\r\n",
         413},
        {"header too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(3000, 'x') + "\r\n\r\n",
         431},
        {"header that never ends", "GET / HTTP/1.1\r\nHost: h\r\n", 408},
        {"body that never ends", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", 408},
    };
    for (const auto& c : cases)
    {
        connection conn(s.port);
        conn.send(c.bytes);
        const auto r = conn.read();
        EXPECT_EQ(c.status, r.status) << c.name;
        EXPECT_EQ(c.status, r.json().at(T("code")).as_integer()) << c.name;
        EXPECT_TRUE(conn.closed_by_peer()) << c.name;
    }
    EXPECT_EQ(0, s.handled.load());
    EXPECT_EQ(200, request(s.port, "GET", "/alive").status);
}

TEST(NodeServerHttp, IdleKeepAliveConnectionsAreClosed)
{
    nmos::http::server_options options;
    options.idle_timeout = std::chrono::milliseconds(100);
    echo_server s(options);
    connection c(s.port);
    c.send(make_request("GET", "/"));
    EXPECT_EQ(200, c.read().status);
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(NodeServerHttp, ConnectionsBeyondTheLimitAre503)
{
    nmos::http::server_options options;
    options.max_connections = 2;
    echo_server s(options);
    std::vector<std::unique_ptr<connection>> held;
    for (int i = 0; i < 2; ++i)
    {
        held.push_back(std::make_unique<connection>(s.port));
        held.back()->send(make_request("GET", "/"));
        ASSERT_EQ(200, held.back()->read().status);
    }
    {
        connection extra(s.port);
        const auto r = extra.read();
        EXPECT_EQ(503, r.status);
        EXPECT_TRUE(extra.closed_by_peer());
    }
    // Once a connection ends, another is taken (the count drops when the server has seen the close).
    held.pop_back();
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline)
    {
        status = request(s.port, "GET", "/").status;
    }
    EXPECT_EQ(200, status);
}

TEST(NodeServerHttp, AHandlerThatThrowsGives500AndTheConnectionGoesOn)
{
    echo_server s;
    connection c(s.port);
    c.send(make_request("GET", "/throw"));
    const auto r = c.read();
    EXPECT_EQ(500, r.status);
    EXPECT_EQ("handler broke", U8(r.json().at(T("debug")).as_string()));
    c.send(make_request("GET", "/after"));
    EXPECT_EQ(200, c.read().status);
}

TEST(NodeServerHttp, CloseStopsListeningAndTheServerCanOpenAgain)
{
    nmos::http::server server;
    server.add_listener(0, [](const nmos::http::request&, nmos::http::response& res) { res.body = "x"; });
    EXPECT_THROW(server.add_listener(0, {}), std::invalid_argument);
    server.open();
    const auto port = server.bound_port(0);
    ASSERT_NE(0, port);
    EXPECT_EQ(200, request(port, "GET", "/").status);
    server.close();
    EXPECT_FALSE(server.is_open());
    EXPECT_FALSE(can_connect(port));
    server.close(); // closing twice does nothing
    server.open();
    EXPECT_EQ(200, request(server.bound_port(0), "GET", "/").status);
}

TEST(NodeServerHttp, TargetsSplitIntoDecodedSegments)
{
    const struct
    {
        const char* target;
        std::vector<std::string> segments;
        bool trailing_slash;
    } good[] = {
        {"/", {}, false},
        {"/x-nmos", {"x-nmos"}, false},
        {"/x-nmos/", {"x-nmos"}, true},
        {"/a/b?c=d/e", {"a", "b"}, false},
        {"/a%2Fb/c%20d", {"a/b", "c d"}, false},
        {"/a//b", {"a", "", "b"}, false},
        {"//", {""}, true},
    };
    for (const auto& c : good)
    {
        const auto parsed = nmos::http::parse_target(c.target);
        EXPECT_EQ(c.segments, parsed.segments) << c.target;
        EXPECT_EQ(c.trailing_slash, parsed.trailing_slash) << c.target;
    }
    for (const char* bad : {"", "x-nmos", "*", "http://host/", "/a%", "/a%4", "/a%zz", "/%g0"})
    {
        EXPECT_THROW(nmos::http::parse_target(bad), nmos::http::bad_target) << bad;
    }
}

TEST(NodeServerHttp, NmosIdsAreLowerCaseRfc4122Uuids)
{
    EXPECT_TRUE(nmos::http::is_nmos_id("6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf77"));
    for (const char* bad :
         {"6B1B6B9C-DEA9-4C6A-80ED-6C7BCF6EDF77", "6b1b6b9c-dea9-0c6a-80ed-6c7bcf6edf77",
          "6b1b6b9c-dea9-4c6a-c0ed-6c7bcf6edf77", "6b1b6b9cdea94c6a80ed6c7bcf6edf77",
          "6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf7", "6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf77a", ""})
    {
        EXPECT_FALSE(nmos::http::is_nmos_id(bad)) << bad;
    }
}

TEST(NodeServerHttp, ErrorTextsStayValidJsonWhateverTheyQuote)
{
    nmos::http::response res;
    nmos::http::set_error(res, 400, std::string("bad \"x\"\n\x01 \xff\xfe end"), "");
    const auto body = web::json::value::parse(T(res.body.c_str()));
    EXPECT_EQ(400, body.at(T("code")).as_integer());
    EXPECT_EQ(U8(T("bad \"x\"\n\x01 \xef\xbf\xbd\xef\xbf\xbd end")), U8(body.at(T("error")).as_string()));
    EXPECT_TRUE(body.at(T("debug")).is_null());
}
