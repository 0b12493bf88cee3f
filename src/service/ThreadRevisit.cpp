/*
 * Keeps one scheduling function per thread, and a list of delayed work that such a function can
 * fill. A task given for later goes straight to the calling thread's function, and the owner of a
 * list takes due pieces out one at a time and runs them itself.
 */
#include "service/ThreadRevisit.h"

#include <algorithm>
#include <utility>

namespace quorvane::halvistra::thread_revisit
{

namespace
{

thread_local Schedule this_thread_schedule;

} // namespace

void set_for_this_thread(Schedule schedule)
{
    this_thread_schedule = std::move(schedule);
}

bool available()
{
    return static_cast<bool>(this_thread_schedule);
}

bool later_on_this_thread(std::chrono::milliseconds delay, std::function<void()> task)
{
    if (!this_thread_schedule)
    {
        return false;
    }
    this_thread_schedule(delay, std::move(task));
    return true;
}

std::function<void()> DueWork::take_due(Clock::time_point now)
{
    // Finds the first due entry in the order of adding, not the one due earliest.
    const auto due =
        std::find_if(work_.begin(), work_.end(), [&](const auto& entry) { return entry.first <= now; });
    if (due == work_.end())
    {
        return {};
    }
    // Moved out before the erase, which destroys the entry.
    std::function<void()> work = std::move(due->second);
    work_.erase(due);
    return work;
}

std::optional<DueWork::Clock::time_point> DueWork::next_due() const
{
    // The list is not sorted by time, so the whole of it is searched.
    const auto first = std::min_element(work_.begin(), work_.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    if (first == work_.end())
    {
        return std::nullopt;
    }
    return first->first;
}

} // namespace quorvane::halvistra::thread_revisit
