#pragma once

// How long a failure of the boards has to last before the service acts on it, and how often a
// warning about a failure that does not end is written.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// The most lines a board's failures may write in one interval, besides the repeats told: parts that
// fail and read again by turns, or fail another way every pass, write no more than that.
constexpr std::uint32_t failure_lines_per_interval = 40;

// The failures of the parts of a board (its streams, the board as a whole) that may repeat in pass
// after pass, for the log. A part's failure is written when it begins and whenever it fails in a way
// not yet written since it began; a repeat is only counted, and the count is told at most once per
// interval, with the parts concerned; once the part is read again, that is written once. Lines
// beyond the board's allowance for the interval are left out and counted like repeats. `Part`
// names a part and orders them.
template <typename Part>
class RepeatedFailures
{
public:
    // What the log is told of the repeats left out since it was last told.
    struct Repeats
    {
        std::uint64_t left_out = 0;
        // The parts whose repeats were left out, in order.
        std::vector<Part> parts;
    };

    // The part failed in this pass with `text`: true when that is to be written now (the part was
    // not failing, or failed otherwise), false when it is a repeat, only counted.
    bool failed(const Part& part, const std::string& text, SteadyClock::time_point now)
    {
        Failing& failing = failing_[part];
        ++failing.passes;
        failing.last_seen = now;
        if (std::find(failing.texts.begin(), failing.texts.end(), text) == failing.texts.end())
        {
            // Its last few ways of failing are kept: a part that fails two ways by turns writes each once.
            if (failing.texts.size() == kept_texts)
            {
                failing.texts.erase(failing.texts.begin());
            }
            failing.texts.push_back(text);
            if (admit(now))
            {
                return true;
            }
        }
        if (left_out_ == 0)
        {
            counting_since_ = now;
        }
        ++left_out_;
        repeated_.insert(part);
        return false;
    }

    // The part was read in this pass: the number of passes it had failed in, when it had, for the log
    // to tell (within the allowance) that it reads again; nothing when it was not failing.
    std::optional<std::uint64_t> read(const Part& part)
    {
        const auto found = failing_.find(part);
        if (found == failing_.end())
        {
            return std::nullopt;
        }
        const std::uint64_t passes = found->second.passes;
        failing_.erase(found);
        return passes;
    }

    // Whether one more line about the board's failures fits in the allowance of the interval; every
    // line of them but the repeats told takes its place in it.
    bool admit(SteadyClock::time_point now)
    {
        if (lines_ == 0 || now - lines_since_ >= repeated_warning_interval)
        {
            lines_since_ = now;
            lines_ = 0;
        }
        if (lines_ == failure_lines_per_interval)
        {
            return false;
        }
        ++lines_;
        return true;
    }

    // Ends a pass: forgets the parts that have neither failed nor been read for an interval (a part
    // no longer looked at), and gives the repeats to tell now, once an interval has gone by since
    // the first repeat not yet told.
    std::optional<Repeats> pass_over(SteadyClock::time_point now)
    {
        for (auto it = failing_.begin(); it != failing_.end();)
        {
            it = now - it->second.last_seen >= repeated_warning_interval ? failing_.erase(it) : std::next(it);
        }
        if (left_out_ == 0 || now - counting_since_ < repeated_warning_interval)
        {
            return std::nullopt;
        }
        Repeats repeats{left_out_, std::vector<Part>(repeated_.begin(), repeated_.end())};
        left_out_ = 0;
        repeated_.clear();
        return repeats;
    }

private:
    static constexpr std::size_t kept_texts = 4;

    struct Failing
    {
        // The ways it failed in that were written, the last one last.
        std::vector<std::string> texts;
        std::uint64_t passes = 0;
        SteadyClock::time_point last_seen{};
    };

    std::map<Part, Failing> failing_;
    // The repeats not yet told, and the parts they were of (failing still or not).
    std::uint64_t left_out_ = 0;
    std::set<Part> repeated_;
    SteadyClock::time_point counting_since_{};
    // The lines written in the present interval, and when it began.
    std::uint32_t lines_ = 0;
    SteadyClock::time_point lines_since_{};
};

} // namespace quorvane::halvistra
