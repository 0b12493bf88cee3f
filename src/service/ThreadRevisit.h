#pragma once

#include <chrono>
#include <functional>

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

} // namespace quorvane::halvistra::thread_revisit
