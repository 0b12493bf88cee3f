/*
 * Tests what a node does when a client PUTs a Sender to a receiver's /target and the transport
 * file named by manifest_href has to be fetched over HTTP. target_fixture runs the node and builds
 * the request bodies; sender_host answers the fetch with good or faulty content, while silent_host
 * accepts the connection and leaves it waiting. The replies show what the client is told, and the
 * log recorded by the fixture shows the details. The last test calls the HTTP client directly,
 * without a node, and ends its fetches through a shared fetch_stop.
 */
#include "server_fixture.h"

#include <future>

#include "nmos/http_client.h"
#include "nmos/http_server.h"

using namespace server_test;

namespace
{

// Where a receiver's sender may point: a small HTTP server with an answer for every fault.
struct sender_host
{
    sender_host()
    {
        // Port 0 lets the system choose a free port, which url() reads back from the server.
        server.add_listener(0,
                            [](const nmos::http::request& req, nmos::http::response& res)
                            {
                                // Set ahead of the branches, so that /garbage and /big come with
                                // the right type and only their bodies are at fault; /html and
                                // /long put another type in its place.
                                res.set_header("Content-Type", "application/sdp");
                                if (req.target == "/sdp")
                                {
                                    res.body = sender_sdp;
                                }
                                else if (req.target == "/html")
                                {
                                    res.set_header("Content-Type", "text/html");
                                    res.body = "<html>SECRET admin page</html>";
                                }
                                else if (req.target == "/garbage")
                                {
                                    res.body = "SECRET\x1b[2J line\r\n";
                                }
                                else if (req.target.rfind("/long", 0) == 0)
                                {
                                    // The request for this carries a query, hence the match by
                                    // prefix. The header value is 5005 characters long, far more
                                    // than a log line should take over.
                                    res.set_header("Content-Type", "text/" + std::string(5000, 'x'));
                                    res.body = "SECRET";
                                }
                                else if (req.target == "/big")
                                {
                                    // Begins as a good file, so that only the size is at fault:
                                    // the 71680 bytes added already exceed the limit of 65536.
                                    res.body = sender_sdp + std::string(70 * 1024, 'a');
                                }
                                else
                                {
                                    res.status = 404;
                                    res.body = "SECRET not here";
                                }
                            });
        server.open();
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server.bound_port(0)) + path;
    }

    nmos::http::server server;
};

// A host that takes connections and never answers.
class silent_host
{
public:
    // Members are initialised in the order they are declared. Were port_ declared after fd_, its
    // initial 0 would overwrite the port that listen_on_loopback() had just stored.
    silent_host() : fd_(listen_on_loopback(port_)) {}
    ~silent_host()
    {
        close_accepted();
        ::close(fd_);
    }

    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/x-manifest/senders/x/manifest";
    }

    // Waits until `count` clients have connected (and keeps them, unread).
    bool accept(std::size_t count)
    {
        // One deadline covers the whole count: each further client gets only the time that is
        // left.
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (accepted_.size() < count)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The time left is tested first because poll() takes a negative timeout as a wait
            // without end. Its result is 0 at a timeout and -1 on an error, and both give false.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            {
                return false;
            }
            accepted_.push_back(::accept(fd_, nullptr, nullptr));
        }
        return true;
    }

    // Hangs up on every client it took (which have sent a request it never read).
    void close_accepted()
    {
        for (const int fd : accepted_)
        {
            ::close(fd);
        }
        // Without this the destructor would close the same numbers again, and by then they may
        // belong to other sockets of this process, which also runs the node.
        accepted_.clear();
    }

private:
    unsigned short port_ = 0; // set by the listening socket's making, so made first
    int fd_ = -1;
    std::vector<int> accepted_;
};

std::string error_text(const reply& r)
{
    // Whatever throws on the way, such as an "error" that is missing or no string, ends in a text
    // that holds the body, so a failed comparison shows what really came.
    try
    {
        return U8(r.json().at(T("error")).as_string());
    }
    catch (const std::exception&)
    {
        return "(no NMOS error body: " + r.body + ")";
    }
}

// A server with one thread: a fetch that held it would hold every API.
nmos::http::server_options one_thread()
{
    nmos::http::server_options options;
    options.threads = 1;
    return options;
}

struct target_fixture
{
    target_fixture() : f({}, one_thread())
    {
        // The node's own Sender is the template, so the bodies sent differ from a complete Sender
        // only in manifest_href.
        sender = request(f.node_port, "GET", f.node_base() + "/senders/" + f.id(f.ids.video_sender)).json();
    }

    std::string path() const
    {
        return f.node_base() + "/receivers/" + f.id(f.ids.video_receiver) + "/target";
    }

    std::string body(const std::string& manifest_href) const
    {
        // Works on a copy, so each call starts from the Sender as it was read.
        auto body = sender;
        body[T("manifest_href")] = web::json::value::string(T(manifest_href.c_str()));
        return U8(body.serialize());
    }

    reply put(const std::string& manifest_href)
    {
        return request(f.node_port, "PUT", path(), body(manifest_href));
    }

    node_server_fixture f;
    web::json::value sender;
};

} // namespace

// The client gets status 400 and a short reason; the details go to the log. A port without a
// listener and a 404 both read "refused" to the client, and only the log tells them apart.
TEST(NodeServerTarget, ATransportFileThatCannotBeHadIsNamedInOneWord)
{
    target_fixture t;
    ASSERT_TRUE(t.f.server);
    sender_host host;
    const struct
    {
        std::string url;
        const char* word;
        const char* logged; // part of the details in the log
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(free_port()) + "/manifest", "refused", "refused"},
        {host.url("/missing"), "refused", "404"},
        {host.url("/html"), "not SDP", "text/html"},
        {host.url("/garbage"), "not SDP", "[2J line"},
        {host.url("/big"), "too large", "larger than 65536 bytes"},
    };
    for (const auto& c : cases)
    {
        const auto r = t.put(c.url);
        EXPECT_EQ(400, r.status) << c.url;
        EXPECT_EQ(std::string("cannot get the Sender's transport file: ") + c.word, error_text(r)) << c.url;
        // The answers of /missing, /html and /garbage contain this word. Nothing the fetched host
        // says may be passed on, or a client could use the node to read pages it cannot reach
        // itself.
        EXPECT_EQ(std::string::npos, r.body.find("SECRET")) << r.body;
        // Errors need this header too, or a browser would keep the reply from a script of another
        // origin.
        EXPECT_EQ("*", r.header("access-control-allow-origin")) << c.url;
        ASSERT_TRUE(t.f.gate.wait_for(c.logged)) << c.url << "\n"
                                                 << ::testing::PrintToString(t.f.gate.texts());
    }
    // /garbage sent a raw escape byte. The text after it was found in the log above, so this shows
    // that the line was written without the raw byte, not that it was left out.
    for (const auto& text : t.f.gate.texts())
    {
        EXPECT_EQ(std::string::npos, text.find('\x1b')) << text;
    }
    // The same host's SDP connects.
    const auto good = t.put(host.url("/sdp"));
    EXPECT_EQ(202, good.status) << good.body;
}

// The address is the client's and the answer the sender host's: the log shows the start of each.
TEST(NodeServerTarget, ALongAddressAndALongAnswerAreLoggedShort)
{
    target_fixture t;
    ASSERT_TRUE(t.f.server);
    sender_host host;
    const auto r = t.put(host.url("/long?" + std::string(3000, 'q')));
    EXPECT_EQ(400, r.status);
    EXPECT_EQ("cannot get the Sender's transport file: not SDP", error_text(r));
    // Waited for first: the loop below would prove nothing about a line not yet written.
    ASSERT_TRUE(t.f.gate.wait_for("the answer's Content-Type is text/xxx"))
        << ::testing::PrintToString(t.f.gate.texts());
    for (const auto& text : t.f.gate.texts())
    {
        // Uncut, the address would add more than 3000 characters and the Content-Type more than
        // 5000.
        EXPECT_LT(text.size(), 700u) << text;
    }
}

TEST(NodeServerTarget, FetchesHoldNoServerThreadAndAFewRunAtOnce)
{
    target_fixture t;
    ASSERT_TRUE(t.f.server);
    silent_host silent;
    std::vector<std::unique_ptr<connection>> pending;
    for (int i = 0; i < 4; ++i)
    {
        // Each request has its own connection and is sent without reading the reply, so that all
        // four are open at the same time.
        pending.push_back(std::make_unique<connection>(t.f.node_port));
        pending.back()->send(make_request("PUT", t.path(), t.body(silent.url())));
    }
    // All four fetches must have connected before the fifth is asked for; otherwise that one could
    // take a free place and wait instead of being refused.
    ASSERT_TRUE(silent.accept(4)) << "four fetches under way";
    // A fifth is refused at once, and the server's only thread serves both APIs meanwhile.
    const auto busy = t.put(silent.url());
    EXPECT_EQ(503, busy.status);
    EXPECT_EQ("too many Senders' transport files are being fetched at once; try again later",
              error_text(busy));
    // If a waiting fetch held the only thread, neither of these two requests could be answered
    // before the host hangs up.
    EXPECT_EQ(200, request(t.f.node_port, "GET", t.f.node_base() + "/self").status);
    EXPECT_EQ(200, request(t.f.connection_port, "GET",
                           t.f.connection_base() + "/single/receivers/" + t.f.id(t.f.ids.video_receiver) +
                               "/staged")
                       .status);
    // The host hangs up: the four are answered.
    silent.close_accepted();
    for (auto& c : pending)
    {
        // A connection closed without an answer is reported with the same word as one that was
        // never accepted.
        const auto r = c->read();
        EXPECT_EQ(400, r.status);
        EXPECT_EQ("cannot get the Sender's transport file: refused", error_text(r));
    }
}

// A fetch under way, or one asked for after the stop, ends at once when its owner stops, whatever
// time it had left: a node that stops waits for no sender.
TEST(HttpClientStop, EndsFetchesUnderWayAndRefusesLaterOnes)
{
    silent_host silent;
    // Shared by the two fetches under way and the one tried at the end. The request stays in
    // force, so that last one is refused before it begins.
    nmos::http::fetch_stop stop;
    const auto fetch = [&]
    {
        try
        {
            // Longer than the wait for the end below.
            nmos::http::get(silent.url(), std::chrono::seconds(60), 1000, &stop);
            return std::string("an answer");
        }
        catch (const nmos::http::client_error& e)
        {
            // A stop comes back as the timeout kind of failure; the message is what says that it
            // was a stop.
            return std::string(e.why() == nmos::http::client_error::failure::timeout ? "timeout: "
                                                                                     : "other: ") +
                   e.what();
        }
    };
    // Declared after silent, stop and fetch on purpose of lifetime: a future from std::async waits
    // in its destructor, so if an ASSERT returns early, the threads end before the objects they
    // refer to are gone.
    std::vector<std::future<std::string>> under_way;
    for (int i = 0; i < 2; ++i)
    {
        // Without launch::async the call might be deferred until get(), and accept(2) below would
        // wait in vain for a connection.
        under_way.push_back(std::async(std::launch::async, fetch));
    }
    ASSERT_TRUE(silent.accept(2)) << "both fetches connected";
    stop.request();
    for (auto& f : under_way)
    {
        ASSERT_EQ(std::future_status::ready, f.wait_for(wait_limit)) << "the fetch was not ended";
        EXPECT_EQ("timeout: GET " + silent.url() + ": stopped before the answer came", f.get());
    }
    EXPECT_EQ("timeout: GET " + silent.url() + ": stopped before it began", fetch());
}
