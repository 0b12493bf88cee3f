/*
 * One timer serves a whole list of connections: the first one added arms it, each tick calls
 * on_deadline for those whose time has passed, and a tick that leaves the list empty lets it rest.
 */
#include "nmos/http_deadline_sweep.h"

namespace nmos
{
namespace http
{
namespace details
{

deadline_sweep::deadline_sweep(executor_type executor, std::chrono::milliseconds period)
    : timer_(executor), period_(period)
{
}

void deadline_sweep::add(timed_connection& connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connection.sweep_index_ = connections_.size();
    connection.swept_ = true;
    connections_.push_back(&connection);
    if (!armed_)
    {
        armed_ = true;
        arm();
    }
}

void deadline_sweep::remove(timed_connection& connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection.swept_)
    {
        return;
    }
    connection.swept_ = false;
    auto* last = connections_.back();
    // The last entry fills the gap, so nothing shifts: removing A from A, B, C leaves C, B, and
    // C's index becomes 0.
    connections_[connection.sweep_index_] = last;
    last->sweep_index_ = connection.sweep_index_;
    connections_.pop_back();
}

void deadline_sweep::arm()
{
    timer_.expires_after(period_);
    // The handler's shared_ptr keeps the sweep alive during the wait, so a shared_ptr must own it
    // before the first add.
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec)
        {
            if (!ec)
            {
                self->sweep();
            }
        });
}

void deadline_sweep::sweep()
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // on_deadline only cancels what the connection waits for: its handlers run later, so none
    // leaves the list while this runs.
    for (auto* connection : connections_)
    {
        if (connection->deadline_ <= now)
        {
            // Cleared before the call, so a passed deadline fires once and one set by on_deadline
            // stays.
            connection->deadline_ = std::chrono::steady_clock::time_point::max();
            connection->on_deadline();
        }
    }
    armed_ = !connections_.empty();
    if (armed_)
    {
        arm();
    }
}

} // namespace details
} // namespace http
} // namespace nmos
