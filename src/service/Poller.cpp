#include "service/Poller.h"

#include "service/ThreadRevisit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace quorvane::halvistra
{

namespace
{

constexpr double nanoseconds_per_day = 8.64e13;
constexpr std::chrono::milliseconds one_day{86400000};

// The poller whose task runs on this thread. The worker cannot tell that it is the poller's own
// thread by reading the poller's thread object: start() assigns that object only after the worker
// runs, so the task's first call may come before it.
thread_local const Poller* running_poller = nullptr;

class SteadyPollerClock : public PollerClock
{
public:
    double now_nanoseconds() override
    {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    }

    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
              std::chrono::milliseconds step) override
    {
        wake.wait_for(lock, step);
    }
};

} // namespace

std::shared_ptr<PollerClock> make_steady_poller_clock()
{
    return std::make_shared<SteadyPollerClock>();
}

std::chrono::milliseconds poller_sleep_step(double remaining_nanoseconds)
{
    if (remaining_nanoseconds > nanoseconds_per_day)
    {
        return one_day;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(remaining_nanoseconds / 1e6)));
}

Poller::Poller(std::function<void()> task_, double interval_seconds, std::string name_)
    : Poller(std::move(task_), interval_seconds, std::move(name_), make_steady_poller_clock())
{
}

Poller::Poller(std::function<void()> task_, double interval_seconds, std::string name_,
               std::shared_ptr<PollerClock> clock_)
    : task(std::move(task_)), interval(interval_seconds), name(std::move(name_)), clock(std::move(clock_))
{
    if (!clock)
    {
        throw std::invalid_argument("Poller '" + name + "' needs a clock");
    }
}

Poller::~Poller()
{
    request_stop();
    if (thread.joinable())
    {
        thread.join();
    }
}

void Poller::start()
{
    if (running.load())
    {
        return;
    }
    // A worker whose task stopped its own poller ends by itself after its call but has not been
    // joined: wait for it here, since replacing an unjoined thread would end the process, and
    // setting the flag before it has ended would keep it running beside the new one.
    if (thread.joinable())
    {
        thread.join();
    }
    if (running.exchange(true))
    {
        return;
    }
    try
    {
        thread = std::thread(&Poller::thread_loop, this);
    }
    catch (...)
    {
        // Without a worker the poller is not running, and a later start may try again.
        running.exchange(false);
        throw;
    }
}

void Poller::request_stop()
{
    running.exchange(false);
    // Taken before the notification, so a worker that has just seen the flag set cannot miss it:
    // it is either still before its wait (and reads the flag again under the lock) or in it.
    std::lock_guard<std::mutex> lock(wake_mutex);
    wake.notify_all();
}

void Poller::stop()
{
    request_stop();
    if (running_poller == this)
    {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "Poller '" + name + "' cannot stop itself from its own task");
    }
    if (thread.joinable())
    {
        thread.join();
    }
}

void Poller::thread_loop()
{
    running_poller = this;
    thread_revisit::set_for_this_thread(
        [this](std::chrono::milliseconds delay, std::function<void()> later)
        {
            // The worker calls this itself, in its task or in later work; no wait to cut short.
            const std::lock_guard<std::mutex> lock(wake_mutex);
            revisits.add(delay, std::move(later));
        });
    while (running.load())
    {
        const double t0 = clock->now_nanoseconds();
        const double target = t0 + interval * 1e9;

        run_guarded("task", task);
        wait_until(target);
    }
    thread_revisit::set_for_this_thread(nullptr);
    running.exchange(false);
}

void Poller::wait_until(double target_nanoseconds)
{
    std::unique_lock<std::mutex> lock(wake_mutex);
    for (double now = clock->now_nanoseconds(); now < target_nanoseconds && running.load();
         now = clock->now_nanoseconds())
    {
        run_due_revisits(lock);
        std::chrono::milliseconds step = poller_sleep_step(target_nanoseconds - now);
        if (const auto next = revisits.next_due())
        {
            const auto until =
                std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
            step = std::min(std::max(until, std::chrono::milliseconds(1)), step);
        }
        clock->wait(lock, wake, step);
    }
}

void Poller::run_due_revisits(std::unique_lock<std::mutex>& lock)
{
    while (const auto later = revisits.take_due(std::chrono::steady_clock::now()))
    {
        lock.unlock();
        run_guarded("later work", later);
        lock.lock();
    }
}

void Poller::run_guarded(const char* what, const std::function<void()>& work) const
{
    try
    {
        work();
    }
    catch (const std::exception& e)
    {
        // The service's tasks handle their own failures; one that still escapes must not take the
        // process down, and the next period may well succeed.
        std::cerr << "Poller '" << name << "': " << what << " failed: " << e.what() << std::endl;
    }
    catch (...)
    {
        std::cerr << "Poller '" << name << "': " << what << " failed with an unknown exception" << std::endl;
    }
}

} // namespace quorvane::halvistra
