#include "server_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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
        options.threads = options.threads ? options.threads : 2;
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

// Bytes sent on a new connection, and the status they are answered with.
struct request_case
{
    const char* name;
    std::string bytes;
    int status;
};

TEST(NodeServerHttp, LimitsAndTimeoutsAnswerWithAnErrorAndClose)
{
    nmos::http::server_options options;
    options.max_body_bytes = 1000;
    options.max_header_bytes = 2000;
    options.header_timeout = std::chrono::milliseconds(200);
    options.body_timeout = std::chrono::milliseconds(200);
    echo_server s(options);
    const request_case cases[] = {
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

// Connections that are in the middle of a request: none of them can give way to a new one.
std::vector<std::unique_ptr<connection>> busy_connections(unsigned short port, int count,
                                                          const char* source = nullptr)
{
    std::vector<std::unique_ptr<connection>> held;
    for (int i = 0; i < count; ++i)
    {
        held.push_back(std::make_unique<connection>(port, source));
        held.back()->send("GET /busy HTTP/1.1\r\nHost: h\r\n");
    }
    return held;
}

// One request on a new connection from the address, made again while the answer is 503: a
// connection that has just had its answer may not be back to waiting (and able to give way) yet.
// The connection that had the last answer is handed back open in `kept`, when asked for.
reply request_until_admitted(unsigned short port, const char* source, const std::string& target = "/next",
                             std::unique_ptr<connection>* kept = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    for (;;)
    {
        auto c = std::make_unique<connection>(port, source);
        c->send(make_request("GET", target));
        auto r = c->read();
        if (r.status != 503 || std::chrono::steady_clock::now() > deadline)
        {
            if (kept)
            {
                *kept = std::move(c);
            }
            return r;
        }
    }
}

// Long enough that no held connection times out or stalls while a test runs on a loaded machine; a
// connection that finds no place is refused at once.
nmos::http::server_options patient(nmos::http::server_options options)
{
    options.header_timeout = std::chrono::minutes(5);
    options.idle_timeout = std::chrono::minutes(5);
    options.stall_timeout = std::chrono::minutes(5);
    options.admission_wait = std::chrono::milliseconds(0);
    return options;
}

// A patient listener of that many connections with no bound per address, on one thread: a connection
// is back to waiting before the next connection is even accepted.
nmos::http::server_options listener_of(std::size_t connections)
{
    nmos::http::server_options options;
    options.max_connections = connections;
    options.max_connections_per_address = 0;
    options.threads = 1;
    return patient(options);
}

TEST(NodeServerHttp, ConnectionsBeyondTheLimitAre503WhenNoneIsIdle)
{
    nmos::http::server_options options;
    options.max_connections = 2;
    echo_server s(patient(options));
    auto held = busy_connections(s.port, 2);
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

TEST(NodeServerHttp, TheLongestIdleKeepAliveConnectionGivesWayToANewOne)
{
    nmos::http::server_options options;
    options.max_connections = 3;
    // One thread: a connection is back to waiting before the next connection is even accepted, so
    // which one has waited longest is known.
    options.threads = 1;
    echo_server s(patient(options));
    auto busy = busy_connections(s.port, 1);
    std::vector<std::unique_ptr<connection>> idle;
    for (int i = 0; i < 2; ++i)
    {
        idle.push_back(std::make_unique<connection>(s.port));
        idle.back()->send(make_request("GET", "/"));
        ASSERT_EQ(200, idle.back()->read().status);
    }
    // The first idle one goes; the second and the busy one stay.
    EXPECT_EQ("GET /fresh ", request_until_admitted(s.port, nullptr, "/fresh").body);
    EXPECT_TRUE(idle[0]->closed_by_peer());
    idle[1]->send(make_request("GET", "/second"));
    EXPECT_EQ("GET /second ", idle[1]->read().body);
    busy[0]->send("\r\n");
    EXPECT_EQ("GET /busy ", busy[0]->read().body);
}

TEST(NodeServerHttp, OnePeerAddressHoldsAtMostItsShareOfTheConnections)
{
    nmos::http::server_options options;
    options.max_connections = 10;
    options.max_connections_per_address = 2;
    echo_server s(patient(options));
    auto held = busy_connections(s.port, 2, "127.0.0.1");
    {
        connection extra(s.port, "127.0.0.1");
        EXPECT_EQ(503, extra.read().status);
    }
    // Another address is served, and the address's own idle connection gives way to its new one.
    connection other(s.port, "127.0.0.2");
    other.send(make_request("GET", "/other"));
    EXPECT_EQ(200, other.read().status);
    held.pop_back();
    std::unique_ptr<connection> idle;
    ASSERT_EQ(200, request_until_admitted(s.port, "127.0.0.1", "/idle", &idle).status);
    EXPECT_EQ(200, request_until_admitted(s.port, "127.0.0.1").status);
    EXPECT_TRUE(idle->closed_by_peer());
}

TEST(NodeServerHttp, AFullListenerTakesTheRoomOfANewAddressFromTheAddressHoldingTheMost)
{
    echo_server s(listener_of(4));
    // 127.0.0.1 holds three: two older ones in the middle of their header, one newer idle one.
    auto a = busy_connections(s.port, 2, "127.0.0.1");
    connection a_idle(s.port, "127.0.0.1");
    a_idle.send(make_request("GET", "/"));
    ASSERT_EQ(200, a_idle.read().status);
    auto b = busy_connections(s.port, 1, "127.0.0.2");

    // The address holding the most gives up its oldest connection still in its header; the one it
    // has been served on stays while such connections are held.
    auto c = busy_connections(s.port, 1, "127.0.0.3");
    EXPECT_TRUE(a[0]->closed_by_peer());
    // Then, holding two to the new address's none, its next one still in its header.
    auto d = busy_connections(s.port, 1, "127.0.0.4");
    EXPECT_TRUE(a[1]->closed_by_peer());
    // Every address holds its share now: one more is refused.
    {
        connection e(s.port, "127.0.0.5");
        EXPECT_EQ(503, e.read().status);
    }
    a_idle.send(make_request("GET", "/again"));
    EXPECT_EQ("GET /again ", a_idle.read().body);
    for (auto* kept : {b[0].get(), c[0].get(), d[0].get()})
    {
        kept->send("\r\n");
        EXPECT_EQ("GET /busy ", kept->read().body);
    }
}

// A keep-alive connection from the address, served `requests` times and then left waiting.
std::unique_ptr<connection> served_connection(unsigned short port, const char* source, int requests = 1)
{
    auto c = std::make_unique<connection>(port, source);
    for (int i = 0; i < requests; ++i)
    {
        c->send(make_request("GET", "/"));
        EXPECT_EQ(200, c->read().status) << source;
    }
    return c;
}

TEST(NodeServerHttp, AFullListenerOfServedConnectionsTakesTheNewestIdleOnes)
{
    // A controller's two keep-alive connections came first; then three addresses with one connection
    // each, served and then only holding their places, fill the listener. A newcomer comes, then the
    // address whose connection made way for it.
    struct flood_case
    {
        const char* name;
        // Requests each flood connection is served before it waits.
        int flood_requests;
        // The controller uses its connections again once the flood holds its places.
        bool controller_used_last;
    };
    const flood_case cases[] = {
        {"served once", 1, false},
        {"served three times", 3, false},
        {"served once, the controller used since", 1, true},
        {"served three times, the controller used since", 3, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        echo_server s(listener_of(5));
        std::vector<std::unique_ptr<connection>> controller;
        for (int i = 0; i < 2; ++i)
        {
            controller.push_back(served_connection(s.port, "127.0.0.1"));
        }
        std::vector<std::unique_ptr<connection>> flood;
        for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        {
            flood.push_back(served_connection(s.port, source, c.flood_requests));
        }
        if (c.controller_used_last)
        {
            for (auto& kept : controller)
            {
                kept->send(make_request("GET", "/again"));
                ASSERT_EQ("GET /again ", kept->read().body);
            }
        }
        // The newest flood connection gives way to a newcomer that keeps its connection; the
        // controller, holding the most, keeps both its connections.
        std::unique_ptr<connection> newcomer;
        EXPECT_EQ("GET /next ", request_until_admitted(s.port, "127.0.0.5", "/next", &newcomer).body);
        EXPECT_TRUE(flood[2]->closed_by_peer());
        // The flood's address comes back at once: the newcomer's connection, now the newest, stays.
        {
            connection again(s.port, "127.0.0.4");
            again.send(make_request("GET", "/again"));
            EXPECT_EQ(503, again.read().status);
        }
        for (auto* kept :
             {controller[0].get(), controller[1].get(), flood[0].get(), flood[1].get(), newcomer.get()})
        {
            kept->send(make_request("GET", "/still"));
            EXPECT_EQ("GET /still ", kept->read().body);
        }
    }
}

TEST(NodeServerHttp, NoAddressTakesTheRoomOfOneThatHoldsFewer)
{
    echo_server s(listener_of(3));
    connection b_idle(s.port, "127.0.0.2");
    b_idle.send(make_request("GET", "/"));
    ASSERT_EQ(200, b_idle.read().status);
    auto a = busy_connections(s.port, 2, "127.0.0.1");
    // The address holding two may not take the idle connection of the one holding one, nor one of
    // its own in the middle of a header.
    {
        connection more(s.port, "127.0.0.1");
        EXPECT_EQ(503, more.read().status);
    }
    b_idle.send(make_request("GET", "/still"));
    EXPECT_EQ("GET /still ", b_idle.read().body);
    // An address's new connection takes the place of its own idle one.
    EXPECT_EQ(200, request_until_admitted(s.port, "127.0.0.2").status);
    EXPECT_TRUE(b_idle.closed_by_peer());
}

// Connections whose request header is in and whose body is still to come (of 1000 bytes).
std::vector<std::unique_ptr<connection>> body_connections(unsigned short port, int count, const char* source)
{
    std::vector<std::unique_ptr<connection>> held;
    for (int i = 0; i < count; ++i)
    {
        held.push_back(std::make_unique<connection>(port, source));
        held.back()->send("PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nab");
    }
    return held;
}

TEST(NodeServerHttp, AConnectionReadingABodyGivesWayLikeOneReadingItsHeader)
{
    auto options = listener_of(3);
    // Far beyond the test's wait: only giving way can end these bodies.
    options.body_timeout = std::chrono::minutes(5);
    options.min_body_rate = 0;
    echo_server s(options);
    auto a = body_connections(s.port, 2, "127.0.0.1");
    auto b = body_connections(s.port, 1, "127.0.0.2");
    // An address holding one fewer than the one holding most takes nothing.
    {
        connection more(s.port, "127.0.0.2");
        more.send(make_request("GET", "/"));
        EXPECT_EQ(503, more.read().status);
    }
    // A new address takes the place of the oldest body of the address holding two.
    EXPECT_EQ("GET /next ", request_until_admitted(s.port, "127.0.0.3").body);
    EXPECT_TRUE(a[0]->closed_by_peer());
    for (auto* kept : {a[1].get(), b[0].get()})
    {
        kept->send(std::string(998, 'c'));
        EXPECT_EQ(200, kept->read().status);
    }
}

TEST(NodeServerHttp, ConnectionsThatStallBeforeAWholeRequestGiveWayBeforeServedOnes)
{
    // What a connection holding a place sends before it stops: however much of a request it is, the
    // connection gives way once it has made no progress for the stall time.
    struct stall_case
    {
        const char* name;
        // Sent, and answered, before the stall.
        bool served_first;
        std::string bytes;
    };
    const stall_case cases[] = {
        {"nothing", false, ""},
        {"one byte", false, "G"},
        {"half a header", false, "GET /held HTTP/1.1\r\nHost: h\r\n"},
        {"a whole header whose body stops", false,
         "PUT /held HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nab"},
        {"a whole request, then one byte of the next", true, "G"},
        {"a whole request, then half the next header", true, "GET /held HTTP/1.1\r\nHost: h\r\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto options = listener_of(4);
        options.stall_timeout = std::chrono::milliseconds(300);
        options.body_timeout = std::chrono::minutes(5);
        echo_server s(options);
        // A controller's two keep-alive connections, served and waiting for their next request.
        std::vector<std::unique_ptr<connection>> served;
        for (int i = 0; i < 2; ++i)
        {
            served.push_back(std::make_unique<connection>(s.port, "127.0.0.1"));
            served.back()->send(make_request("GET", "/"));
            ASSERT_EQ(200, served.back()->read().status);
        }
        // Two addresses holding one stalled connection each fill the listener; the older goes first.
        std::vector<std::unique_ptr<connection>> stalled;
        for (const char* source : {"127.0.0.2", "127.0.0.3"})
        {
            stalled.push_back(std::make_unique<connection>(s.port, source));
            if (c.served_first)
            {
                stalled.back()->send(make_request("GET", "/first"));
                ASSERT_EQ(200, stalled.back()->read().status);
            }
            stalled.back()->send(c.bytes);
        }
        // A newcomer is served once a connection has stalled, and the controller holding the most
        // keeps both its connections meanwhile.
        EXPECT_EQ("GET /next ", request_until_admitted(s.port, "127.0.0.4").body);
        EXPECT_TRUE(stalled[0]->closed_by_peer());
        for (auto& kept : served)
        {
            kept->send(make_request("GET", "/again"));
            EXPECT_EQ("GET /again ", kept->read().body);
        }
    }
}

TEST(NodeServerHttp, ARequestThatTricklesInStallsThoughBytesKeepComing)
{
    // What comes before the trickle, a byte every tenth of a second: far behind 1000 bytes a second,
    // but never silent for the stall time.
    const request_case cases[] = {
        {"a header", "PUT /held HTTP/1.1\r\nHost: h\r\nX-Slow: ", 0},
        {"a body", "PUT /held HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nab", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto options = listener_of(2);
        options.stall_timeout = std::chrono::milliseconds(300);
        options.body_timeout = std::chrono::minutes(5);
        // Far below what comes: only the stall can end this body.
        options.min_body_rate = 1000;
        echo_server s(options);
        connection served(s.port, "127.0.0.1");
        served.send(make_request("GET", "/"));
        ASSERT_EQ(200, served.read().status);
        connection trickle(s.port, "127.0.0.2");
        trickle.send(c.bytes);
        // A byte now and then while a newcomer is turned away.
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        auto next_byte = std::chrono::steady_clock::now();
        reply r;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (std::chrono::steady_clock::now() >= next_byte)
            {
                trickle.send("c");
                next_byte += std::chrono::milliseconds(100);
            }
            connection newcomer(s.port, "127.0.0.3");
            newcomer.send(make_request("GET", "/next"));
            r = newcomer.read();
            if (r.status != 503)
            {
                break;
            }
        }
        EXPECT_EQ("GET /next ", r.body);
        EXPECT_TRUE(trickle.closed_by_peer());
        served.send(make_request("GET", "/again"));
        EXPECT_EQ("GET /again ", served.read().body);
    }
}

TEST(NodeServerHttp, AFreedPlaceGoesToTheWaitingAddressThatHoldsFewest)
{
    auto options = listener_of(2);
    // Nobody's wait ends within the test: only a freed place ends it.
    options.admission_wait = std::chrono::minutes(5);
    echo_server s(options);
    auto a = busy_connections(s.port, 1, "127.0.0.1");
    auto b = busy_connections(s.port, 1, "127.0.0.2");
    // Full: a second connection of 127.0.0.1 waits, then one of an address that holds nothing.
    connection a_more(s.port, "127.0.0.1");
    a_more.send(make_request("GET", "/a-more"));
    connection newcomer(s.port, "127.0.0.3");
    newcomer.send(make_request("GET", "/newcomer"));
    // The first place that comes free goes to the newcomer, though it came later.
    b.clear();
    EXPECT_EQ("GET /newcomer ", newcomer.read().body);
    // The next to the connection that waited behind it.
    a.clear();
    EXPECT_EQ("GET /a-more ", a_more.read().body);
}

TEST(NodeServerHttp, AConnectionThatFindsNoPlaceWithinItsWaitIs503)
{
    auto options = listener_of(1);
    options.admission_wait = std::chrono::milliseconds(200);
    echo_server s(options);
    auto held = busy_connections(s.port, 1, "127.0.0.1");
    connection extra(s.port, "127.0.0.2");
    extra.send(make_request("GET", "/"));
    const auto r = extra.read();
    EXPECT_EQ(503, r.status);
    EXPECT_NE(std::string::npos, r.body.find("too many connections; try again later"));
    EXPECT_TRUE(extra.closed_by_peer());
    held[0]->send("\r\n");
    EXPECT_EQ("GET /busy ", held[0]->read().body);
}

TEST(NodeServerHttp, ARequestBodyMustKeepUpTheMinimumRate)
{
    nmos::http::server_options options;
    options.header_timeout = std::chrono::milliseconds(500);
    // Far beyond the test's wait: only the rate can end these bodies.
    options.body_timeout = std::chrono::minutes(5);
    options.min_body_rate = 1000;
    echo_server s(options);
    const request_case cases[] = {
        {"announced body that stops", "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc", 408},
        // Its announced length would allow far more time than the test waits: what came is checked.
        {"large announced body that stops",
         "PUT /l HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\nabc", 408},
        {"chunked body that stops",
         "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 408},
        {"whole body", "PUT /w HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 200},
        {"whole chunked body",
         "PUT /wc HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
    };
    for (const auto& c : cases)
    {
        connection conn(s.port);
        conn.send(c.bytes);
        EXPECT_EQ(c.status, conn.read().status) << c.name;
    }
    EXPECT_EQ(2, s.handled.load());
}

TEST(NodeServerHttp, AClientThatDoesNotTakeItsAnswerIsDisconnected)
{
    auto options = listener_of(1);
    options.write_timeout = std::chrono::milliseconds(200);
    nmos::http::server server(options);
    // Far more than the socket buffers of both ends hold.
    const std::string big(64 << 20, 'x');
    server.add_listener(0, [&big](const nmos::http::request& req, nmos::http::response& res)
                        { res.body = req.target == "/big" ? big : "small"; });
    server.open();
    const auto port = server.bound_port(0);
    connection slow(port, "127.0.0.1");
    slow.send(make_request("GET", "/big"));
    // The listener's one connection is taken while its answer waits for the reader; once the server
    // gives up on that reader, another client gets in.
    EXPECT_EQ("small", request_until_admitted(port, "127.0.0.2").body);
}

TEST(NodeServerHttp, EachListenerHasItsOwnLimits)
{
    nmos::http::server_options options;
    options.max_connections = 2;
    options.threads = 2;
    // Two listeners on free ports, picked again when another process takes one first.
    std::unique_ptr<nmos::http::server> server;
    unsigned short flooded = 0, other = 0;
    for (int attempt = 0; attempt < 5 && !server; ++attempt)
    {
        server = std::make_unique<nmos::http::server>(patient(options));
        const auto flooded_port = free_port(), other_port = free_port();
        for (const auto port : {flooded_port, other_port})
        {
            server->add_listener(port, [](const nmos::http::request&, nmos::http::response& res)
                                 { res.body = "x"; });
        }
        try
        {
            server->open();
            flooded = server->bound_port(flooded_port);
            other = server->bound_port(other_port);
        }
        catch (const std::runtime_error&)
        {
            server.reset();
        }
    }
    ASSERT_TRUE(server);
    auto held = busy_connections(flooded, 2);
    {
        connection extra(flooded);
        EXPECT_EQ(503, extra.read().status);
    }
    EXPECT_EQ(200, request(other, "GET", "/").status);
    EXPECT_EQ(200, request(other, "GET", "/").status);
}

TEST(NodeServerHttp, ANewConnectionMustSendItsRequestHeaderWithinTheHeaderTime)
{
    nmos::http::server_options options;
    options.idle_timeout = std::chrono::minutes(5);
    options.header_timeout = std::chrono::milliseconds(200);
    echo_server s(options);
    // Nothing sent: closed without an answer, long before the idle time.
    {
        connection silent(s.port);
        EXPECT_EQ(0, silent.read().status);
        EXPECT_TRUE(silent.closed_by_peer());
    }
    // Part of a header: 408, as before.
    connection partial(s.port);
    partial.send("GET / HTTP/1.1\r\n");
    EXPECT_EQ(408, partial.read().status);
    EXPECT_EQ(0, s.handled.load());
}

// A transport on one thread whose handler defers the answers of "/later" (kept for the test to
// give) and drops those of "/drop"; it echoes the rest.
struct deferring_server
{
    deferring_server()
    {
        nmos::http::server_options options;
        options.threads = 1;
        server = std::make_unique<nmos::http::server>(options);
        server->add_listener(0,
                             [this](const nmos::http::request& req, nmos::http::response& res)
                             {
                                 if (req.target == "/later" || req.target == "/drop")
                                 {
                                     auto later = res.defer();
                                     if (req.target == "/later")
                                     {
                                         std::lock_guard<std::mutex> lock(mutex);
                                         deferred.push_back(later);
                                         taken.notify_all();
                                     }
                                     return;
                                 }
                                 res.body = req.method + " " + req.target;
                             });
        server->open();
        port = server->bound_port(0);
    }

    // The next deferred answer, once its request has come.
    nmos::http::deferred_response next()
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(taken.wait_for(lock, wait_limit, [&] { return !deferred.empty(); }));
        if (deferred.empty())
        {
            return {};
        }
        auto later = deferred.front();
        deferred.erase(deferred.begin());
        return later;
    }

    static nmos::http::response text(const std::string& body)
    {
        nmos::http::response res;
        res.body = body;
        return res;
    }

    std::unique_ptr<nmos::http::server> server;
    unsigned short port = 0;
    std::mutex mutex;
    std::condition_variable taken;
    std::vector<nmos::http::deferred_response> deferred;
};

TEST(NodeServerHttp, ADeferredAnswerComesFromAnotherThreadAndHoldsNoServerThread)
{
    deferring_server s;
    connection c(s.port);
    ASSERT_TRUE(c.send(make_request("GET", "/later") + make_request("GET", "/after")));
    auto later = s.next();
    // The server's only thread serves others meanwhile.
    EXPECT_EQ("GET /other", request(s.port, "GET", "/other").body);
    bool first = false, second = true;
    std::thread([&] { first = later.complete(deferring_server::text("late")); }).join();
    std::thread([&] { second = later.complete(deferring_server::text("twice")); }).join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    // Pipelined answers stay in order.
    EXPECT_EQ("late", c.read().body);
    EXPECT_EQ("GET /after", c.read().body);
}

TEST(NodeServerHttp, ADeferredAnswerThatNobodyGivesIs500)
{
    deferring_server s;
    connection c(s.port);
    c.send(make_request("GET", "/drop"));
    const auto r = c.read();
    EXPECT_EQ(500, r.status);
    EXPECT_EQ("internal error", U8(r.json().at(T("error")).as_string()));
    c.send(make_request("GET", "/next"));
    EXPECT_EQ("GET /next", c.read().body);
}

TEST(NodeServerHttp, ADeferredAnswerAfterItsConnectionOrTheServerWentIsDropped)
{
    deferring_server s;
    nmos::http::deferred_response orphan;
    {
        connection c(s.port);
        c.send(make_request("GET", "/later"));
        orphan = s.next();
    }
    connection c(s.port), d(s.port);
    c.send(make_request("GET", "/later"));
    auto after_close = s.next();
    d.send(make_request("GET", "/later"));
    auto dropped_after_close = s.next();
    // The connection that went: the answer goes nowhere, and the server goes on.
    EXPECT_TRUE(orphan.complete(deferring_server::text("nobody")));
    EXPECT_EQ("GET /alive", request(s.port, "GET", "/alive").body);
    // The server that closed: likewise, and for the last copy that goes unanswered afterwards.
    s.server->close();
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(after_close.complete(deferring_server::text("nobody")));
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

TEST(NodeServerHttp, WhatAClientSendsReachesTheLogWithoutControlCharacters)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    for (const std::string target : {"/x-nmos/node/v1.3/\xc2\x9b[2J",
                                     "/x-nmos/\xc2\x85"
                                     "forged",
                                     "/a\\b"})
    {
        connection c(f.node_port);
        c.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_NE(0, c.read().status) << target;
    }
    // Each request was logged before it was answered.
    ASSERT_LE(3u, f.gate.messages().size());
    for (const auto& m : f.gate.messages())
    {
        EXPECT_TRUE(holds_no_control(m.text) && holds_no_control(m.uri) && holds_no_control(m.method))
            << m.text << m.uri;
    }
}

TEST(NodeServerHttp, HttpDatesAreImfFixdatesInGmt)
{
    const struct
    {
        std::time_t time;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.text, nmos::http::http_date(c.time));
    }
}
