#pragma once

#include "nmos/slog.h"
#include "nmos/slog_repeat.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <string>
#include <utility>

namespace quorvane::halvistra
{

// The logger level of a kit severity: 40 and above critical, 20 to 39 err, 10 to 19 warn, 0 to 9
// info, -10 to -1 debug, below -10 trace.
spdlog::level::level_enum kit_severity_to_level(slog::severity severity);

// A kit severity that kit_severity_to_level maps back to this logger level, for the kit's own helpers
// that take one.
slog::severity level_to_kit_severity(spdlog::level::level_enum level);

// Routes the NMOS kit's log messages into the main logger, at the level that follows from the kit's
// severity, with the HTTP request a message concerns appended.
class SpecificLogGate : public slog::base_gate
{
public:
    // Keeps the logger and reads its level once: a later change of the logger's level does not
    // reach the gate. Throws std::invalid_argument for an empty logger.
    explicit SpecificLogGate(std::shared_ptr<spdlog::logger> logger);
    ~SpecificLogGate() override;

    // True when the logger's level (as read at construction) is not above the severity's level;
    // with the logger off nothing passes.
    bool accepts_severity(slog::severity severity) const override;

    // Writes the text; for a message about a request (a URI other than "/" and a method) it adds
    // " [<remote address>]" (when known), " <method>" and " <URI>". The three came from a client or
    // a peer, so each is escaped and bounded (slog::peer_text).
    void write_message(const slog::log_message& message) const override;

private:
    std::shared_ptr<spdlog::logger> logger_;
    int threshold_;
};

// The service's messages that a client or a peer can make it write at will (a refused request, a
// transport file it cannot read) go through a repeat limiter, as the kit's own do: for each kind of
// message (its format text) and each client (slog::current_client, the one whose request the thread
// serves) the first few of a period are written and the rest counted; once the period is over, the
// next message through it first writes how many were left out. Give it the client's texts through
// slog::peer_text. Thread-safe.
class RepeatLimitedLogger
{
public:
    // An empty logger writes nothing.
    explicit RepeatLimitedLogger(std::shared_ptr<spdlog::logger> logger,
                                 std::chrono::steady_clock::duration period = std::chrono::seconds(10),
                                 std::size_t burst = 5,
                                 slog::repeat_limiter::clock now = &std::chrono::steady_clock::now);

    template <typename... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args)
    {
        if (!logger_ || !logger_->should_log(level))
        {
            return;
        }
        const fmt::string_view kind = format;
        if (!limiter_.admit(*gate_, std::string(kind.data(), kind.size()), level_to_kit_severity(level),
                            slog::current_client()))
        {
            return;
        }
        logger_->log(level, format, std::forward<Args>(args)...);
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    // Writes the counts of what was left out; empty when the logger is.
    std::unique_ptr<SpecificLogGate> gate_;
    slog::repeat_limiter limiter_;
};

} // namespace quorvane::halvistra
