#pragma once

// How long a failure of the boards has to last before the service acts on it, and how often a
// warning about a failure that does not end is written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace quorvane::halvistra
{

using SteadyClock = std::chrono::steady_clock;
// The passage of time that the failure rules measure; tests replace it.
using ClockFunction = std::function<SteadyClock::time_point()>;

// A read has to fail in this many passes in a row, and for at least this long, before what it
// stands for is taken as gone: one failed pass, or a burst of them, is no sign of that.
constexpr std::uint32_t lasting_failure_passes = 3;
constexpr std::chrono::seconds lasting_failure_time{5};
// While a failure lasts, its warning is repeated at most this often.
constexpr std::chrono::seconds repeated_warning_interval{60};

// Consecutive passes in which a read failed.
class FailureStreak
{
public:
    // One more failing pass; true when the failure has now lasted long enough to act on.
    bool note(SteadyClock::time_point now)
    {
        if (passes_ == 0)
        {
            since_ = now;
        }
        ++passes_;
        return lasting(now);
    }

    bool lasting(SteadyClock::time_point now) const
    {
        return passes_ >= lasting_failure_passes && now - since_ >= lasting_failure_time;
    }

    void reset() { passes_ = 0; }
    bool active() const { return passes_ != 0; }
    std::uint32_t passes() const { return passes_; }

private:
    std::uint32_t passes_ = 0;
    SteadyClock::time_point since_{};
};

// A warning about a condition that may hold in pass after pass: written when it starts, then at
// most once per interval with the number of passes it was left out of, and once when it ends.
class RepeatedWarning
{
public:
    // A warning to be written now: the first of its condition, or a repeat with the number of passes
    // it was left out of since the last one written.
    struct Due
    {
        bool starting = false;
        std::uint64_t left_out = 0;
    };

    // The condition holds in this pass. Gives the warning to write now, or nothing when it is to be
    // left out.
    std::optional<Due> seen(SteadyClock::time_point now)
    {
        if (!active_ || now - last_written_ >= repeated_warning_interval)
        {
            const Due due{!active_, active_ ? left_out_ : 0};
            active_ = true;
            last_written_ = now;
            left_out_ = 0;
            return due;
        }
        ++left_out_;
        return std::nullopt;
    }

    // The condition did not hold in this pass: true once, when it had held until now.
    bool ended()
    {
        const bool was = active_;
        active_ = false;
        left_out_ = 0;
        return was;
    }

    bool active() const { return active_; }

private:
    bool active_ = false;
    SteadyClock::time_point last_written_{};
    std::uint64_t left_out_ = 0;
};

} // namespace quorvane::halvistra
