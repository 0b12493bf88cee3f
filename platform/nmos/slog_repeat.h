#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nmos/slog.h"

namespace slog
{

// Keeps messages that a peer can make the node repeat at will (a refused connection, a request
// that timed out) from flooding the log. In each period of a kind, its first `burst` messages are
// written and the rest only counted; once the period is over, the next message that goes through
// the limiter (of any kind) first writes a line saying how many of that kind were left out.
// Thread-safe.
class repeat_limiter
{
public:
    typedef std::function<std::chrono::steady_clock::time_point()> clock;

    explicit repeat_limiter(std::chrono::steady_clock::duration period = std::chrono::seconds(10),
                            std::size_t burst = 5, clock now = &std::chrono::steady_clock::now);

    // Whether a message of the kind (a fixed text naming it, never client text) at that severity
    // may be written now. Either way, the lines due on the kinds whose period is over are written
    // first, to the gate.
    bool admit(const base_gate& gate, const std::string& kind, severity level);

    // Writes the lines due, for a message that is not limited itself.
    void report_due(const base_gate& gate);

private:
    struct kind_state
    {
        std::chrono::steady_clock::time_point start;
        std::size_t written = 0;
        std::size_t left_out = 0;
        severity level = severities::warning;
    };
    struct due_line
    {
        std::string kind;
        std::size_t left_out;
        severity level;
    };

    // Under the mutex: takes the counts of the kinds whose period is over.
    void collect_due(std::chrono::steady_clock::time_point now, std::vector<due_line>& due);
    void write(const base_gate& gate, const std::vector<due_line>& due) const;

    const std::chrono::steady_clock::duration period_;
    const std::size_t burst_;
    const clock now_;
    std::mutex mutex_;
    std::map<std::string, kind_state> kinds_;
    // Kinds with a count not yet written. Changed under the mutex only; report_due reads it before
    // taking the mutex, so that requests pass without the lock while nothing is left out.
    std::atomic<std::size_t> pending_{0};
};

} // namespace slog
