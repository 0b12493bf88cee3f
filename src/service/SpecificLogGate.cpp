/*
 * Translates between the kit's numeric severities and spdlog levels, and forwards kit messages to
 * an spdlog logger through that mapping. The gate compares a severity with a threshold fixed at
 * construction, while writing a message does not consult that threshold and leaves only the
 * logger's own level to apply. The repeat-limited logger builds a gate on the same logger for its
 * limiter to report through.
 */
#include "service/SpecificLogGate.h"

#include <cpprest/asyncrt_utils.h>
#include <spdlog/logger.h>
#include <stdexcept>
#include <string>

namespace quorvane::halvistra
{

spdlog::level::level_enum kit_severity_to_level(slog::severity severity)
{
    // Tested from the highest bound down, so each test needs only a lower limit: 15 fails 40 and
    // 20, then becomes warn at 10.
    if (severity >= 40)
    {
        return spdlog::level::critical;
    }
    if (severity >= 20)
    {
        return spdlog::level::err;
    }
    if (severity >= 10)
    {
        return spdlog::level::warn;
    }
    if (severity >= 0)
    {
        return spdlog::level::info;
    }
    if (severity >= -10)
    {
        return spdlog::level::debug;
    }
    return spdlog::level::trace;
}

slog::severity level_to_kit_severity(spdlog::level::level_enum level)
{
    switch (level)
    {
    case spdlog::level::critical:
        return slog::severities::fatal;
    case spdlog::level::err:
        return slog::severities::error;
    case spdlog::level::warn:
        return slog::severities::warning;
    case spdlog::level::info:
        return slog::severities::info;
    case spdlog::level::debug:
        return slog::severities::more_info;
    // Takes trace and also off, which has no kit severity of its own.
    default:
        return slog::severities::too_much_info;
    }
}

SpecificLogGate::SpecificLogGate(std::shared_ptr<spdlog::logger> logger)
    : logger_(std::move(logger)), threshold_(0)
{
    if (!logger_)
    {
        throw std::invalid_argument("SpecificLogGate needs a logger");
    }
    threshold_ = static_cast<int>(logger_->level());
}

SpecificLogGate::~SpecificLogGate() = default;

bool SpecificLogGate::accepts_severity(slog::severity severity) const
{
    // spdlog levels rise with gravity: at threshold warn (3), severity 5 maps to info (2) and is
    // refused.
    return threshold_ <= static_cast<int>(kit_severity_to_level(severity));
}

void SpecificLogGate::write_message(const slog::log_message& message) const
{
    std::string text = message.text();

    const auto& uri = message.request_uri();
    const auto& method = message.http_method();
    // The URI and method may be absent, so both are tested before they are dereferenced.
    if (uri && method && !method->empty())
    {
        const std::string uri_text = utility::conversions::to_utf8string(uri->to_string());
        if (!uri_text.empty() && uri_text != "/")
        {
            const auto& remote = message.remote_address();
            if (remote && !remote->empty())
            {
                text += " [" + slog::peer_text(utility::conversions::to_utf8string(*remote)) + "]";
            }
            text += " " + slog::peer_text(utility::conversions::to_utf8string(*method));
            text += " " + slog::peer_text(uri_text);
        }
    }

    // The text is passed as an argument, not as the format, so braces in a message or URI are
    // printed as they are.
    logger_->log(kit_severity_to_level(message.level()), "{}", text);
}

// The gate is built from the member because the parameter has already been moved from. An empty
// logger gets no gate, since the gate's constructor would throw.
RepeatLimitedLogger::RepeatLimitedLogger(std::shared_ptr<spdlog::logger> logger,
                                         std::chrono::steady_clock::duration period, std::size_t burst,
                                         slog::repeat_limiter::clock now)
    : logger_(std::move(logger)), gate_(logger_ ? std::make_unique<SpecificLogGate>(logger_) : nullptr),
      limiter_(period, burst, std::move(now))
{
}

} // namespace quorvane::halvistra
