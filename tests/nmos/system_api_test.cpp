// The IS-09 System API client: a System API of the test's own on loopback serves the global
// configuration resource, and the test watches what reaches the system parameters handler.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>

#include "behaviour_runner.h"
#include "nmos/http_router.h"
#include "nmos/http_server.h"
#include "nmos/node_behaviour.h"
#include "nmos/system_api_client.h"
#include "server_fixture.h"
#include "settling_finder.h"

namespace
{

using namespace server_test;

const std::chrono::seconds limit{20};

// Only domain_number varies; id and version stay fixed. Two values made with the same number are
// therefore equal, and two made with different numbers differ in content but not in version.
// make_global(7) ends in 7}}, the braces closing ptp and then the whole object.
web::json::value make_global(int domain_number)
{
    return web::json::value::parse(
        T((R"({"id": "3b8be755-08ff-452b-b217-c9151eb21193", "version": "1441812152:154331951",
        "label": "studio", "description": "", "tags": {}, "is04": {"heartbeat_interval": 5},
        "ptp": {"announce_receipt_timeout": 3, "domain_number": )" +
           std::to_string(domain_number) + "}}")
              .c_str()));
}

// A System API v1.0 whose answer to GET global the test sets.
class test_system_api
{
public:
    // Port 0 lets the system choose a port, which is known only after start(). A given port lets a
    // second server take the address of one that has stopped.
    explicit test_system_api(unsigned short port = 0)
    {
        nmos::http::server_options options;
        options.address = "127.0.0.1";
        options.threads = 1;
        server_.reset(new nmos::http::server(options));
        router_.add(
            "GET", "/x-nmos/system/v1.0/global",
            [this](const nmos::http::request&, nmos::http::response& res, const nmos::http::route_parameters&)
            {
                // Status and body are read under the same lock that answer() writes them under, so
                // a request never gets the status of one answer with the body of another.
                std::lock_guard<std::mutex> lock(mutex_);
                // Counted while the response is still being filled in, so a count that wait_gets()
                // sees means the request came in, not that the client has dealt with the answer.
                ++gets_;
                res.status = status_;
                res.set_header("Content-Type", "application/json");
                res.body = body_;
                changed_.notify_all();
            });
        server_->add_listener(port, [this](const nmos::http::request& req, nmos::http::response& res)
                              { router_.handle(req, res); });
        port_ = port;
    }
    // Closed here explicitly because server_ is declared first and so destroyed last, after the
    // router and mutex its request handler uses. After stop() this is a second close.
    ~test_system_api() { server_->close(); }

    void start()
    {
        server_->open();
        // Replaces the requested port with the bound one. With port 0, base() and port() are of
        // use only from here on.
        port_ = server_->bound_port(port_);
    }
    void stop() { server_->close(); }

    void answer(unsigned int status, const std::string& body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = body;
    }
    void answer(const web::json::value& global) { answer(200, U8(global.serialize())); }

    std::size_t gets() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return gets_;
    }
    bool wait_gets(std::size_t n) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return gets_ >= n; });
    }

    unsigned short port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x-nmos/system/v1.0"; }

private:
    std::unique_ptr<nmos::http::server> server_;
    nmos::http::router router_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    unsigned int status_ = 200;
    std::string body_ = "{}";
    std::size_t gets_ = 0;
};

// What reached the system parameters handler.
class handler_calls
{
public:
    // Throws from the handler while true.
    std::atomic<bool> fail{false};

    // The returned function keeps a pointer to this object, so the object must outlive the client
    // that calls it.
    nmos::experimental::system_params_callback callback()
    {
        return [this](const web::uri& uri, const web::json::value& global)
        {
            {
                // The call is recorded before the handler may throw, so a failing call counts in
                // wait_calls() too. The lock is released before fail is read.
                std::lock_guard<std::mutex> lock(mutex_);
                calls_.push_back({U8(uri.to_string()), global});
                changed_.notify_all();
            }
            if (fail)
            {
                throw std::runtime_error("the handler failed on purpose");
            }
        };
    }

    struct call
    {
        std::string uri;
        web::json::value global;
    };

    // Returns a copy, so a test can look through the calls while the client thread adds more.
    std::vector<call> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // n is the total since the object was made, not the number of new calls, so successive waits
    // in a test ask for 1, 2 and 3.
    bool wait_calls(std::size_t n) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<call> calls_;
};

// The client on its own thread, over an empty node model, until the test ends.
class client_runner
{
public:
    // The finder gives the same fixed list at every look, so a change in what is delivered comes
    // from the servers and not from the search.
    client_runner(std::vector<std::string> apis, handler_calls& handler, recording_gate& gate)
    {
        nmos::experimental::api_finder finder;
        finder.find = [apis] { return apis; };
        start(finder, handler, gate);
    }
    // With a search the test makes over the model().
    client_runner(const std::function<nmos::experimental::api_finder(nmos::node_model&)>& search,
                  handler_calls& handler, recording_gate& gate)
    {
        // The search runs on the test's thread before the client's thread starts, so whatever it
        // sets up is ready when the constructor returns. model_ is already constructed, as members
        // are initialised before the body.
        start(search(model_), handler, gate);
    }
    // The thread must have been joined by the end of this body: destroying a std::thread that is
    // still joinable terminates the program.
    ~client_runner() { shut_down(model_, thread_); }

private:
    void start(const nmos::experimental::api_finder& finder, handler_calls& handler, recording_gate& gate)
    {
        auto settings = web::json::value::object();
        // Small intervals let several polls and failed rounds fit well within the time limit of a
        // wait.
        settings[T("system_poll_interval")] = web::json::value::number(0.02);
        settings[T("discovery_backoff_min")] = web::json::value::number(0.02);
        settings[T("discovery_backoff_max")] = web::json::value::number(0.08);
        const auto timing = nmos::experimental::read_behaviour_settings(settings, gate);
        client_.reset(
            new nmos::experimental::system_api_client(model_, finder, {}, handler.callback(), timing, gate));
        // Started last, because the thread uses client_ at once.
        thread_ = std::thread([this] { client_->run(); });
    }

    nmos::node_model model_;
    std::unique_ptr<nmos::experimental::system_api_client> client_;
    std::thread thread_;
};

TEST(SystemApiClient, DeliversTheGlobalWhenItFirstArrivesAndThenOnlyWhenItChanges)
{
    test_system_api api;
    api.answer(make_global(0));
    api.start();
    handler_calls handler;
    recording_gate gate;
    client_runner client({api.base()}, handler, gate);

    ASSERT_TRUE(handler.wait_calls(1));
    // Polled again several times with the same answer: nothing new for the handler.
    ASSERT_TRUE(api.wait_gets(api.gets() + 3));
    auto calls = handler.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].uri, api.base());
    EXPECT_EQ(calls[0].global, make_global(0));

    // Same id and version as before, only another domain_number: the second delivery has to come
    // from comparing the content.
    api.answer(make_global(7));
    ASSERT_TRUE(handler.wait_calls(2));
    calls = handler.calls();
    EXPECT_EQ(calls[1].global, make_global(7));
}

TEST(SystemApiClient, AVanishedSystemApiGivesNullOnceAndOneThatReturnsDeliversAgain)
{
    test_system_api api;
    api.answer(make_global(0));
    api.start();
    // Kept because the client's list holds this one address, so the server that returns must
    // listen on the same port.
    const auto port = api.port();
    handler_calls handler;
    recording_gate gate;
    client_runner client({api.base()}, handler, gate);
    ASSERT_TRUE(handler.wait_calls(1));

    api.stop();
    ASSERT_TRUE(handler.wait_calls(2));
    // Several failed rounds later, null has still been given once.
    ASSERT_TRUE(gate.wait_for_count("no System API gave the global configuration", 4));
    auto calls = handler.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].global.is_null());
    // The null comes with the URI of the System API that was lost, not with an empty one.
    EXPECT_EQ(calls[1].uri, api.base());

    test_system_api back(port);
    // The same value as before the loss. It is delivered again because the handler was given null
    // in between.
    back.answer(make_global(0));
    back.start();
    ASSERT_TRUE(handler.wait_calls(3));
    EXPECT_EQ(handler.calls()[2].global, make_global(0));
}

TEST(SystemApiClient, AnswersThatAreNoGlobalResourceAreNotDelivered)
{
    struct bad_answer
    {
        unsigned int status;
        const char* body;
        const char* logged;
    };
    const bad_answer answers[] = {
        {500, R"({"code": 500, "error": "down", "debug": null})", "answered 500"},
        {404, R"({"code": 404, "error": "no", "debug": null})", "answered 404"},
        {200, "{not json", "no valid JSON"},
        {200, "[1, 2]", "not an object"},
    };
    test_system_api api;
    api.start();
    handler_calls handler;
    recording_gate gate;
    // Set before the client starts, so that it cannot first fetch the default answer, a 200 with
    // an empty object.
    api.answer(answers[0].status, answers[0].body);
    client_runner client({api.base()}, handler, gate);
    for (const auto& answer : answers)
    {
        api.answer(answer.status, answer.body);
        // Each answer stays until its message is logged; otherwise the next one could replace it
        // before the client had polled it.
        EXPECT_TRUE(gate.wait_for_count(answer.logged, 1)) << answer.body;
    }
    // No null either: nothing had been delivered before, so there was nothing to withdraw.
    EXPECT_TRUE(handler.calls().empty());

    api.answer(make_global(1));
    ASSERT_TRUE(handler.wait_calls(1));
    EXPECT_EQ(handler.calls()[0].global, make_global(1));
}

// A System API that answers every request with the same raw bytes (which our own server would not
// send): a status line whose reason phrase the test chooses.
class raw_system_api
{
public:
    explicit raw_system_api(std::string answer) : answer_(std::move(answer)), fd_(listen_on_loopback(port_))
    {
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set before the shutdown, so that a serve() woken by it finds the flag and leaves
    // its loop. The descriptor is closed only after the join, so its number cannot be reused while
    // the thread still polls it.
    ~raw_system_api()
    {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    std::string base(const std::string& path = "") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path + "/x-nmos/system/v1.0";
    }

private:
    void serve()
    {
        while (!stopping_)
        {
            pollfd p{fd_, POLLIN, 0};
            // The timeout of 100 ms makes the loop look at stopping_ again even when no connection
            // comes.
            if (::poll(&p, 1, 100) <= 0)
            {
                continue;
            }
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
            {
                continue;
            }
            // The whole request header, then the answer; the connection ends with it.
            std::string request;
            char buffer[4096];
            ssize_t n = 0;
            // The header may arrive in pieces, so the end mark is sought in all that has been read
            // so far. The loop also ends when the peer closes or the read fails.
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = ::read(client, buffer, sizeof buffer)) > 0)
            {
                request.append(buffer, static_cast<std::size_t>(n));
            }
            (void)!::write(client, answer_.data(), answer_.size());
            ::close(client);
        }
    }

    std::string answer_;
    unsigned short port_ = 0; // set by the listening socket's making, so made first
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The System API's address and its reason phrase reach the log escaped and bounded.
TEST(SystemApiClient, WhatASystemApiAnswersIsLoggedShortAndEscaped)
{
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows:
    // joined up, the 2 would become part of the escape.
    raw_system_api api("HTTP/1.1 503 Busy\x9b"
                       "2J" +
                       std::string(3000, 'r') + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    handler_calls handler;
    recording_gate gate;
    client_runner client({api.base("/" + std::string(3000, 'p'))}, handler, gate);
    ASSERT_TRUE(gate.wait_for("answered 503 Busy\\x9b2Jrrr")) << ::testing::PrintToString(gate.texts());
    for (const auto& text : gate.texts())
    {
        // The path and the reason phrase are each over 3000 characters, so a text that held either
        // of them whole would break this bound.
        EXPECT_LT(text.size(), 700u) << text;
        EXPECT_EQ(text.find('\x9b'), std::string::npos) << text;
    }
    EXPECT_TRUE(handler.calls().empty());
}

// A System API that fails, and one that works.
class SystemApiFallback : public ::testing::Test
{
protected:
    // Both servers run before the test body makes its client, and as fixture members they outlive
    // it.
    void SetUp() override
    {
        failing.answer(503, R"({"code": 503, "error": "busy", "debug": null})");
        failing.start();
        working.answer(make_global(2));
        working.start();
    }

    test_system_api failing;
    test_system_api working;
    handler_calls handler;
    recording_gate gate;
};

TEST_F(SystemApiFallback, ASystemApiThatFailsIsPassedOverForTheNext)
{
    // The failing one stands first, so a delivery from the second shows that the client moved on.
    client_runner client({failing.base(), working.base()}, handler, gate);
    ASSERT_TRUE(handler.wait_calls(1));
    EXPECT_EQ(handler.calls()[0].uri, working.base());
    EXPECT_EQ(handler.calls()[0].global, make_global(2));
}

// System APIs found by DNS-SD: the first search waits until browsing has settled and takes the best
// one then known, not the first one resolved.
TEST(SystemApiClient, TheFirstSearchWaitsForBrowsingToSettleAndTakesTheBest)
{
    test_system_api worse;
    worse.answer(make_global(1));
    worse.start();
    test_system_api best;
    best.answer(make_global(2));
    best.start();
    handler_calls handler;
    recording_gate gate;
    // Declared before the client so that it outlives the client's thread, which uses the finder
    // made from it.
    std::unique_ptr<settling_finder> search;
    client_runner client(
        [&](nmos::node_model& model)
        {
            search.reset(new settling_finder(model, {worse.base()}));
            return search->finder();
        },
        handler, gate);
    ASSERT_TRUE(search->wait_asked([&] { return worse.gets() > 0; }));
    // The better one arrives only now and is placed ahead of the one known from the start.
    search->find({best.base(), worse.base()}, true);
    ASSERT_TRUE(handler.wait_calls(1));
    EXPECT_EQ(handler.calls()[0].uri, best.base());
    // Zero requests show that the worse one was not even tried while browsing was unsettled.
    EXPECT_EQ(worse.gets(), 0u);
}

// When the System API tried fails, the client turns at once to another one found since the search.
TEST_F(SystemApiFallback, AFailingSystemApiGivesWayAtOnceToOneFoundSince)
{
    client_runner client(
        [&](nmos::node_model&)
        {
            // The working one is found after the first look.
            nmos::experimental::api_finder finder;
            // Shared, because copies of the std::function must advance one count, and captured by
            // value below, because this local ends when the lambda returns.
            auto looks = std::make_shared<std::atomic<int>>(0);
            finder.find = [&, looks]
            {
                // The first look gives only the failing one; the second and later looks give both.
                return ++*looks == 1 ? std::vector<std::string>{failing.base()}
                                     : std::vector<std::string>{failing.base(), working.base()};
            };
            return finder;
        },
        handler, gate);
    ASSERT_TRUE(handler.wait_calls(1));
    EXPECT_EQ(handler.calls()[0].uri, working.base());
    // No round ended without a result, so the switch took place within the first round and not
    // after a back-off.
    EXPECT_EQ(gate.count("no System API gave the global configuration"), 0u);
}

TEST(SystemApiClient, AHandlerThatThrowsIsLoggedAndTheClientGoesOn)
{
    test_system_api api;
    api.answer(make_global(0));
    api.start();
    handler_calls handler;
    handler.fail = true;
    recording_gate gate;
    client_runner client({api.base()}, handler, gate);
    ASSERT_TRUE(handler.wait_calls(1));
    // Waited for before fail is cleared: the handler reads the flag after recording the call, so
    // clearing it straight after wait_calls() could keep the exception from being thrown.
    EXPECT_TRUE(gate.wait_for_count("the handler failed on purpose", 1));
    handler.fail = false;
    api.answer(make_global(3));
    ASSERT_TRUE(handler.wait_calls(2));
    EXPECT_EQ(handler.calls()[1].global, make_global(3));
}

TEST(SystemApiClient, TheNodeBehaviourFindsTheSystemApiOfTheSettings)
{
    test_system_api api;
    api.answer(make_global(4));
    api.start();
    handler_calls handler;
    recording_gate gate;

    nmos::node_model model;
    write_settings(model.settings, free_port(), free_port(), free_port());
    // Address and port are all the test gives of the System API; the URI checked below, with its
    // path and version, has to be built from them.
    model.settings[T("system_address")] = web::json::value::string(T("127.0.0.1"));
    model.settings[T("system_port")] = web::json::value::number(api.port());
    model.settings[T("system_poll_interval")] = web::json::value::number(0.02);
    nmos::experimental::node_implementation implementation;
    implementation.system_params_handler = handler.callback();
    // Carries the result out of the block, so that the behaviour has been destroyed before the
    // checks run.
    bool delivered = false;
    {
        behaviour_runner behaviour(model, gate, std::move(implementation));
        behaviour.start();
        delivered = handler.wait_calls(1);
    }
    ASSERT_TRUE(delivered);
    EXPECT_EQ(handler.calls()[0].uri, api.base());
    EXPECT_EQ(handler.calls()[0].global, make_global(4));
}

} // namespace
