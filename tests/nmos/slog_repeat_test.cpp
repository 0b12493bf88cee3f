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
