#pragma once

#include "nmos/slog.h"

#include <memory>
#include <spdlog/common.h>

namespace spdlog
{
class logger;
}

namespace quorvane::halvistra
{

// The logger level of a kit severity: 40 and above critical, 20 to 39 err, 10 to 19 warn, 0 to 9
// info, -10 to -1 debug, below -10 trace.
spdlog::level::level_enum kit_severity_to_level(slog::severity severity);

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
    // " [<remote address>]" (when known), " <method>" and " <URI>".
    void write_message(const slog::log_message& message) const override;

private:
    std::shared_ptr<spdlog::logger> logger_;
    int threshold_;
};

} // namespace quorvane::halvistra
