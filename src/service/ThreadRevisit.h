#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::halvistra::thread_revisit
{

// Some work has to be finished on the thread it began on: the SDK's lock of a board belongs to the
// thread that took it, and only that thread can give it back. A thread that comes back to work of
// its own within moments, such as an event loop or a poller, says here how to run a task on itself
// after a delay; work begun on it can then take the short way (no hand-over to another thread) and
// still be sure of finishing later. Other threads have no way set.

// Runs `task` on the thread that set it, not before `delay`; may drop it when that thread ends.
using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// Sets (or with an empty function clears) the calling thread's way.
void set_for_this_thread(Schedule schedule);

// Whether the calling thread has set a way.
bool available();

// Runs `task` on the calling thread after `delay`, by its way; false (and nothing done) when the
// thread has none.
bool later_on_this_thread(std::chrono::milliseconds delay, std::function<void()> task);

// Work left to a thread for later, with when each piece falls due: what a thread that comes back
// keeps, adding to it by its way and running what is due between its own work. Not guarded: the
// owner guards it if more than one thread touches it.
class DueWork
{
public:
    using Clock = std::chrono::steady_clock;

    void add(std::chrono::milliseconds delay, std::function<void()> work)
    {
        work_.emplace_back(Clock::now() + delay, std::move(work));
    }

    // Takes out a piece of work due by `now`; an empty function when none is.
    std::function<void()> take_due(Clock::time_point now);

    // When the next piece falls due; none while nothing waits.
    std::optional<Clock::time_point> next_due() const;

    std::size_t size() const { return work_.size(); }

private:
    std::vector<std::pair<Clock::time_point, std::function<void()>>> work_;
};

} // namespace quorvane::halvistra::thread_revisit
