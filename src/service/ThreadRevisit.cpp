#include "service/ThreadRevisit.h"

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

} // namespace quorvane::halvistra::thread_revisit
