/*
 * Checks how slog severities reach an spdlog logger through a gate, and how a limiter holds back
 * repeated messages. Apart from the null logger cases, a test builds a CapturedLogger, hands its
 * logger to the gate or limiter, and compares the collected text as a whole, so a missing, extra
 * or misordered line fails. The logger's level has to be set before the gate is built, because the
 * gate keeps the level it finds then. Where a test has to pass a period, a ManualClock supplies
 * the time, so nothing waits.
 */
#include "service/SpecificLogGate.h"

#include <chrono>
#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>
#include <memory>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <stdexcept>

using quorvane::halvistra::SpecificLogGate;

namespace
{
// string_t is wide on Windows and narrow elsewhere, so literals are converted here before they go
// to cpprest types.
utility::string_t T(const char* text)
{
    return utility::conversions::to_string_t(text);
}

// A logger that writes "<level>|<text>" lines into a string.
struct CapturedLogger
{
    explicit CapturedLogger(spdlog::level::level_enum level)
        : sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream)),
          logger(std::make_shared<spdlog::logger>("gate-test", sink))
    {
        // %l prints spdlog's full level name, so warn appears as "warning" and err as "error" in
        // the expected texts.
        logger->set_pattern("%l|%v");
        logger->set_level(level);
    }

    std::string lines() const { return stream.str(); }

    // The sink keeps a reference to this stream. Members are built in declaration order and
    // destroyed in reverse, so the stream has to stay above the sink.
    std::ostringstream stream;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    std::shared_ptr<spdlog::logger> logger;
};
} // namespace

TEST(KitSeverityToLevel, FollowsTheSeverityBands)
{
    // The values sit on both sides of each boundary: 40 is critical and 39 err, 20 is err and 19
    // warn, 10 is warn and 9 info, 0 is info and -1 debug, -10 is debug and -11 trace.
    const struct
    {
        slog::severity severity;
        spdlog::level::level_enum level;
    } cases[] = {
        {1000, spdlog::level::critical}, {40, spdlog::level::critical}, {39, spdlog::level::err},
        {20, spdlog::level::err},        {19, spdlog::level::warn},     {10, spdlog::level::warn},
        {9, spdlog::level::info},        {0, spdlog::level::info},      {-1, spdlog::level::debug},
        {-10, spdlog::level::debug},     {-11, spdlog::level::trace},   {-40, spdlog::level::trace},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.severity);
        EXPECT_EQ(c.level, quorvane::halvistra::kit_severity_to_level(c.severity));
    }
}

TEST(LevelToKitSeverity, FallsInTheBandOfTheLevel)
{
    // A level covers a band of severities, so the round trip only requires that the chosen
    // severity lies in the right band, not that it has a certain value.
    for (const auto level : {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                             spdlog::level::warn, spdlog::level::err, spdlog::level::critical})
    {
        EXPECT_EQ(level, quorvane::halvistra::kit_severity_to_level(
                             quorvane::halvistra::level_to_kit_severity(level)))
            << level;
    }
}

TEST(SpecificLogGate, AcceptsSeveritiesByTheLoggerLevel)
{
    const struct
    {
        spdlog::level::level_enum level;
        slog::severity lowest_accepted;
    } cases[] = {
        {spdlog::level::trace, -1000}, {spdlog::level::debug, -10}, {spdlog::level::info, 0},
        {spdlog::level::warn, 10},     {spdlog::level::err, 20},    {spdlog::level::critical, 40},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.level));
        CapturedLogger captured(c.level);
        SpecificLogGate gate(captured.logger);
        EXPECT_TRUE(gate.accepts_severity(c.lowest_accepted));
        EXPECT_TRUE(gate.accepts_severity(c.lowest_accepted + 1));
        EXPECT_TRUE(gate.accepts_severity(40));
        // Trace has no lower edge: -1000 is just a value deep in its band, so one less is no
        // boundary to test. For warn, by contrast, 10 passes and 9 must not.
        if (c.level != spdlog::level::trace)
        {
            EXPECT_FALSE(gate.accepts_severity(c.lowest_accepted - 1));
        }
    }
}

TEST(SpecificLogGate, WithTheLoggerOffNothingPasses)
{
    CapturedLogger captured(spdlog::level::off);
    SpecificLogGate gate(captured.logger);
    // Even 1000, which maps to critical, must be refused, since off ranks above critical in
    // spdlog.
    for (slog::severity severity : {-1000, -11, 0, 20, 40, 1000})
    {
        EXPECT_FALSE(gate.accepts_severity(severity));
    }
}

TEST(SpecificLogGate, ReadsTheLevelOnceAtConstruction)
{
    CapturedLogger captured(spdlog::level::warn);
    SpecificLogGate gate(captured.logger);
    // Lowering the level afterwards must not open the gate: 9 is an info severity and stays
    // refused, as it was at warn.
    captured.logger->set_level(spdlog::level::trace);
    EXPECT_FALSE(gate.accepts_severity(9));
    EXPECT_TRUE(gate.accepts_severity(10));
}

TEST(SpecificLogGate, WritesAtTheLevelOfTheSeverity)
{
    CapturedLogger captured(spdlog::level::trace);
    SpecificLogGate gate(captured.logger);
    gate.write_message(slog::log_message(40, "fatal"));
    gate.write_message(slog::log_message(20, "error"));
    gate.write_message(slog::log_message(10, "warning"));
    gate.write_message(slog::log_message(0, "info"));
    gate.write_message(slog::log_message(-10, "more"));
    // The braces must come out unchanged. If the message text were used as a format string, {}
    // would ask for an argument that is not there.
    gate.write_message(slog::log_message(-40, "too much {} braces"));
    EXPECT_EQ(
        "critical|fatal\nerror|error\nwarning|warning\ninfo|info\ndebug|more\ntrace|too much {} braces\n",
        captured.lines());
}

TEST(SpecificLogGate, AppendsTheRequestItConcerns)
{
    // The request is appended only when the method is not empty and the URI is present and not
    // just "/". The remote address is optional: missing and empty both drop the brackets, but an
    // address alone adds nothing. Control characters come out as visible escapes, so CR and LF
    // cannot start a new log line, while printable brackets stay.
    const struct
    {
        const char* name;
        const char* uri;    // nullptr: not stashed
        // One row splits its literal after \x9b because a hex escape takes in all hex digits that
        // follow, and would swallow the E of "ET".
        const char* method; // nullptr: not stashed
        const char* remote; // nullptr: not stashed
        const char* expected;
    } cases[] = {
        {"full request", "/x-nmos/node/v1.3/senders", "GET", "192.0.2.7",
         "info|text [192.0.2.7] GET /x-nmos/node/v1.3/senders\n"},
        {"no remote address", "/x-nmos/node/v1.3/", "PATCH", nullptr, "info|text PATCH /x-nmos/node/v1.3/\n"},
        {"empty remote address", "/x-nmos/node/v1.3/", "PATCH", "", "info|text PATCH /x-nmos/node/v1.3/\n"},
        {"root URI", "/", "GET", "192.0.2.7", "info|text\n"},
        {"empty method", "/x-nmos/", "", "192.0.2.7", "info|text\n"},
        {"no method", "/x-nmos/", nullptr, "192.0.2.7", "info|text\n"},
        {"no URI", nullptr, "GET", "192.0.2.7", "info|text\n"},
        {"absolute URI", "http://192.0.2.1:3212/x-nmos/?q=1", "DELETE", "::1",
         "info|text [::1] DELETE http://192.0.2.1:3212/x-nmos/?q=1\n"},
        // The request's details came from a client or a peer: escaped and bounded like any such text.
        {"remote address with controls", "/x-nmos/", "GET", "host\r\n[forged]\x1b[2J",
         "info|text [host\\r\\n[forged]\\x1b[2J] GET /x-nmos/\n"},
        {"method with a C1 control", "/x-nmos/",
         "G\xc2\x9b"
         "ET",
         nullptr, "info|text G\\u009bET /x-nmos/\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturedLogger captured(spdlog::level::trace);
        SpecificLogGate gate(captured.logger);
        slog::log_message message(0, "text");
        // Stashing is skipped for nullptr so that a detail that was never set is tested apart from
        // one set to an empty string.
        if (c.uri != nullptr)
        {
            message.stash_request_uri(web::uri(T(c.uri)));
        }
        if (c.method != nullptr)
        {
            message.stash_http_method(T(c.method));
        }
        if (c.remote != nullptr)
        {
            message.stash_remote_address(T(c.remote));
        }
        gate.write_message(message);
        EXPECT_EQ(c.expected, captured.lines());
    }
}

TEST(SpecificLogGate, KitStatementsGoThroughTheGate)
{
    CapturedLogger captured(spdlog::level::warn);
    SpecificLogGate gate(captured.logger);
    slog::log(gate, slog::severities::info) << "dropped";
    slog::log(gate, slog::severities::error) << "listener on port " << 3212 << " failed";
    // The request call takes URI, method and remote address in that order, while the written line
    // puts the address first.
    slog::log(gate, slog::severities::warning)
            .request(web::uri(T("/x-nmos/connection/v1.1/single/senders/")), T("GET"), T("192.0.2.9"))
        << "slow";
    EXPECT_EQ("error|listener on port 3212 failed\nwarning|slow [192.0.2.9] GET "
              "/x-nmos/connection/v1.1/single/senders/\n",
              captured.lines());
}

TEST(SpecificLogGate, ALongRequestUriIsCutToItsStartAndSize)
{
    CapturedLogger captured(spdlog::level::trace);
    SpecificLogGate gate(captured.logger);
    // The prefix has 8 characters, so the whole path is 8008 bytes long.
    const std::string path = "/x-nmos/" + std::string(8000, 'a');
    slog::log_message message(10, "text");
    message.stash_request_uri(web::uri(T(path.c_str())));
    message.stash_http_method(T("GET"));
    gate.write_message(message);
    // The first 200 characters stay, here the prefix and 192 letters, followed by the size of the
    // uncut URI.
    EXPECT_EQ("warning|text GET " + path.substr(0, 200) + "... (8008 bytes)\n", captured.lines());
}

TEST(SpecificLogGate, RefusesAnEmptyLogger)
{
    // The gate rejects a null logger when it is built, whereas RepeatLimitedLogger accepts one and
    // stays silent.
    EXPECT_THROW(SpecificLogGate(nullptr), std::invalid_argument);
}

namespace
{

// A clock that moves only when told.
struct ManualClock
{
    std::chrono::steady_clock::time_point now{};
};

} // namespace

TEST(RepeatLimitedLogger, WritesTheFirstOfAKindInAPeriodAndThenHowManyWereLeftOut)
{
    CapturedLogger captured(spdlog::level::debug);
    ManualClock clock;
    // At most 2 messages of a kind per 10 s. The lambda refers to the clock, so moving the clock
    // later is seen by the limiter, and the clock must outlive it.
    quorvane::halvistra::RepeatLimitedLogger limited(captured.logger, std::chrono::seconds(10), 2,
                                                     [&clock] { return clock.now; });
    for (int i = 0; i < 5; ++i)
    {
        // The arguments differ on each pass but the format text does not, so all five count as one
        // kind: 0 and 1 are written, 2, 3 and 4 are left out.
        limited.log(spdlog::level::warn, "bad file from {}: {}", "rx", i);
    }
    // Another kind has its own count.
    limited.log(spdlog::level::err, "activation of {} failed", "tx");
    EXPECT_EQ("warning|bad file from rx: 0\nwarning|bad file from rx: 1\nerror|activation of tx failed\n",
              captured.lines());

    // Exactly 10 s later already counts as a new period. The next message of the kind first brings
    // out the count of 3, then its own line.
    clock.now += std::chrono::seconds(10);
    limited.log(spdlog::level::warn, "bad file from {}: {}", "rx", 5);
    EXPECT_EQ("warning|bad file from rx: 0\nwarning|bad file from rx: 1\nerror|activation of tx failed\n"
              "warning|Left out 3 more \"bad file from {}: {}\" messages (at most 2 are written every 10 s)\n"
              "warning|bad file from rx: 5\n",
              captured.lines());
}

TEST(RepeatLimitedLogger, MessagesBelowTheLoggerLevelAreNotCountedAndAnEmptyLoggerWritesNothing)
{
    CapturedLogger captured(spdlog::level::warn);
    quorvane::halvistra::RepeatLimitedLogger limited(captured.logger, std::chrono::seconds(10), 1);
    // The limit is 1, so if these debug messages were counted under their shared format text, they
    // would use up the place that "parsed 3" needs.
    for (int i = 0; i < 3; ++i)
    {
        limited.log(spdlog::level::debug, "parsed {}", i);
    }
    limited.log(spdlog::level::warn, "parsed {}", 3);
    EXPECT_EQ("warning|parsed 3\n", captured.lines());

    // There is no output to compare here; the test passes if the call returns without throwing or
    // crashing.
    quorvane::halvistra::RepeatLimitedLogger nothing(nullptr);
    nothing.log(spdlog::level::err, "failed {}", 1);
}

TEST(RepeatLimitedLogger, CountsTheClientOfTheThreadApart)
{
    CapturedLogger captured(spdlog::level::debug);
    ManualClock clock;
    quorvane::halvistra::RepeatLimitedLogger limited(captured.logger, std::chrono::seconds(10), 1,
                                                     [&clock] { return clock.now; });
    {
        // The scope sets the client for this thread until the block ends. Of its four messages one
        // is written and three are counted against this address.
        const slog::client_scope flooder("127.0.0.2");
        for (int i = 0; i < 4; ++i)
        {
            limited.log(spdlog::level::err, "activation of {} failed: {}", "rx", "refused");
        }
    }
    {
        // Same format text in the same period, yet this message is written, because another
        // client's flood must not use up its share.
        const slog::client_scope controller("127.0.0.3");
        limited.log(spdlog::level::err, "activation of {} failed: {}", "rx 2", "the board is busy");
    }
    clock.now += std::chrono::seconds(10);
    // Logged with no client set, this message still brings out the count owed to 127.0.0.2. The
    // second client had nothing left out, so it gets no summary.
    limited.log(spdlog::level::err, "activation of {} failed: {}", "tx", "scheduled");
    EXPECT_EQ("error|activation of rx failed: refused\nerror|activation of rx 2 failed: the board is busy\n"
              "error|Left out 3 more \"activation of {} failed: {}\" messages from 127.0.0.2 (at most 1 are "
              "written every 10 s)\n"
              "error|activation of tx failed: scheduled\n",
              captured.lines());
}
