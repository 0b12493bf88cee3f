#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

namespace nmos
{
namespace http
{
namespace details
{

// Every connection stays on the event loop of one thread, so the I/O objects are bound to that
// loop's executor directly (no type-erased executor, no strand).
using executor_type = boost::asio::io_context::executor_type;
using timer_type =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>, executor_type>;

// A connection's deadline, for the sweep of its event loop to check.
class timed_connection
{
public:
    virtual ~timed_connection() = default;

protected:
    friend class deadline_sweep;

    // Called on the connection's thread, once its deadline has passed.
    virtual void on_deadline() = 0;

    // Written only on the connection's thread; none: time_point::max().
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();

private:
    // Its place in the sweep's list, while in it (guarded by the sweep's mutex).
    std::size_t sweep_index_ = 0;
    bool swept_ = false;
};

// The deadlines of the connections of one event loop, checked by one timer of that loop a few times a
// second. A request only stores its connection's deadline: re-arming a timer of its own for every
// request cost a system call each time. A deadline is therefore met up to one period late; the period
// is a small part of the shortest timeout. The timer runs only while the loop has connections.
class deadline_sweep : public std::enable_shared_from_this<deadline_sweep>
{
public:
    deadline_sweep(executor_type executor, std::chrono::milliseconds period);

    // On the loop's thread.
    void add(timed_connection& connection);

    // On any thread: a connection may end elsewhere (its last owner lets it go there).
    void remove(timed_connection& connection);

private:
    void arm();
    void sweep();

    std::mutex mutex_;
    std::vector<timed_connection*> connections_;
    timer_type timer_;
    std::chrono::milliseconds period_;
    bool armed_ = false;
};

} // namespace details
} // namespace http
} // namespace nmos
