#include "server_fixture.h"

#include "nmos/slog_repeat.h"

using namespace server_test;

namespace
{

struct fake_clock
{
    std::chrono::steady_clock::time_point now{};
    slog::repeat_limiter::clock function()
    {
        return [this] { return now; };
    }
};

} // namespace

TEST(RepeatLimiter, TheFirstOfAKindPassAndTheRestAreCountedOnceThePeriodIsOver)
{
    fake_clock clock;
    recording_gate gate;
    slog::repeat_limiter limiter(std::chrono::seconds(10), 3, clock.function());
    const auto warning = slog::severities::warning;

    std::vector<bool> passed;
    for (int i = 0; i < 10; ++i)
    {
        passed.push_back(limiter.admit(gate, "refused", warning));
    }
    EXPECT_EQ((std::vector<bool>{true, true, true, false, false, false, false, false, false, false}), passed);
    // Another kind has a count of its own.
    EXPECT_TRUE(limiter.admit(gate, "timeout", slog::severities::more_info));
    EXPECT_TRUE(gate.texts().empty());

    // Within the period nothing is due; after it, the next message of any kind writes the count.
    clock.now += std::chrono::seconds(9);
    limiter.report_due(gate);
    EXPECT_TRUE(gate.texts().empty());
    clock.now += std::chrono::seconds(1);
    EXPECT_TRUE(limiter.admit(gate, "timeout", slog::severities::more_info));
    ASSERT_EQ(1u, gate.messages().size());
    EXPECT_EQ("Left out 7 more \"refused\" messages (at most 3 are written every 10 s)", gate.texts()[0]);
    EXPECT_EQ(warning, gate.messages()[0].severity);

    // The count is written once, and the kind starts afresh.
    limiter.report_due(gate);
    EXPECT_EQ(1u, gate.messages().size());
    EXPECT_TRUE(limiter.admit(gate, "refused", warning));
}

TEST(RepeatLimiter, EachClientHasItsOwnAllowanceAndTheAddressesBeyondTheBoundShareOne)
{
    fake_clock clock;
    recording_gate gate;
    // Two addresses are counted apart; one message of a kind per period each.
    slog::repeat_limiter limiter(std::chrono::seconds(10), 1, clock.function(), 2);
    const auto warning = slog::severities::warning;
    const auto admitted = [&](const std::string& client, int times)
    {
        int passed = 0;
        for (int i = 0; i < times; ++i)
        {
            passed += limiter.admit(gate, "refused", warning, client) ? 1 : 0;
        }
        return passed;
    };

    // A flooding client spends its own allowance; another client, and a message of no client, still
    // pass. The third and fourth addresses find no place and share one allowance.
    EXPECT_EQ(1, admitted("127.0.0.2", 50));
    EXPECT_EQ(1, admitted("127.0.0.3", 1));
    EXPECT_EQ(1, admitted("", 1));
    EXPECT_EQ(1, admitted("127.0.0.4", 3));
    EXPECT_EQ(0, admitted("127.0.0.5", 2));
    // The flooder's places stay its own: it does not push the others into the shared count.
    EXPECT_EQ(0, admitted("127.0.0.2", 1));
    EXPECT_EQ(0, admitted("127.0.0.3", 1));
    EXPECT_TRUE(gate.texts().empty());

    clock.now += std::chrono::seconds(10);
    limiter.report_due(gate);
    EXPECT_EQ((std::vector<std::string>{
                  "Left out 50 more \"refused\" messages from 127.0.0.2 (at most 1 are written every 10 s)",
                  "Left out 1 more \"refused\" messages from 127.0.0.3 (at most 1 are written every 10 s)",
                  "Left out 4 more \"refused\" messages from the clients beyond the 2 counted apart (at most 1 "
                  "are written every 10 s)",
              }),
              gate.texts());
}

TEST(RepeatLimiter, AnAddressNoLongerHeardFromGivesUpItsPlace)
{
    fake_clock clock;
    recording_gate gate;
    slog::repeat_limiter limiter(std::chrono::seconds(10), 1, clock.function(), 1);
    const auto warning = slog::severities::warning;

    EXPECT_TRUE(limiter.admit(gate, "refused", warning, "10.0.0.1"));
    // The one place is taken: the newcomer shares the rest's allowance.
    EXPECT_TRUE(limiter.admit(gate, "refused", warning, "10.0.0.2"));
    EXPECT_FALSE(limiter.admit(gate, "refused", warning, "10.0.0.3"));

    // A period later the first address has nothing left out; the newcomer takes its place and is
    // counted on its own from then on, while the rest's counts are written.
    clock.now += std::chrono::seconds(10);
    EXPECT_TRUE(limiter.admit(gate, "refused", warning, "10.0.0.2"));
    EXPECT_FALSE(limiter.admit(gate, "refused", warning, "10.0.0.2"));
    EXPECT_TRUE(limiter.admit(gate, "refused", warning, "10.0.0.3"));
    clock.now += std::chrono::seconds(10);
    limiter.report_due(gate);
    EXPECT_EQ((std::vector<std::string>{
                  "Left out 1 more \"refused\" messages from the clients beyond the 1 counted apart (at most 1 "
                  "are written every 10 s)",
                  "Left out 1 more \"refused\" messages from 10.0.0.2 (at most 1 are written every 10 s)",
              }),
              gate.texts());
}

TEST(RepeatLimiter, TheCurrentClientIsTheThreadsOwnAndComesBackWhenAScopeEnds)
{
    EXPECT_EQ("", slog::current_client());
    {
        const slog::client_scope outer("127.0.0.2");
        std::string elsewhere = "unset";
        std::thread([&] { elsewhere = slog::current_client(); }).join();
        EXPECT_EQ("", elsewhere);
        {
            const slog::client_scope inner("127.0.0.3");
            EXPECT_EQ("127.0.0.3", slog::current_client());
        }
        EXPECT_EQ("127.0.0.2", slog::current_client());
    }
    EXPECT_EQ("", slog::current_client());
}

TEST(RepeatLimiter, RefusedConnectionsDoNotWriteALineEach)
{
    nmos::http::server_options options;
    options.max_connections_per_address = 1;
    options.header_timeout = std::chrono::minutes(5);
    node_server_fixture f({}, options);
    ASSERT_TRUE(f.server);
    connection held(f.node_port);
    held.send("GET / HTTP/1.1\r\n");
    for (int i = 0; i < 20; ++i)
    {
        connection refused(f.node_port);
        // The answer is written after it has been logged (or left out).
        EXPECT_EQ(503, refused.read().status);
    }
    EXPECT_EQ(5u, f.gate.count("503 Service Unavailable (no complete request)"));
}
