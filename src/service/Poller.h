#pragma once

#include "service/ThreadRevisit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane::halvistra
{

// The time the poller's worker reads and the way it waits between calls. The service uses the
// steady clock; a test gives a clock of its own, so that it can follow the schedule call by call
// without waiting it out.
class PollerClock
{
public:
    virtual ~PollerClock() = default;

    // Nanoseconds on a scale that never goes back.
    virtual double now_nanoseconds() = 0;

    // One step of the wait between two calls: returns after at most `step`, or earlier when `wake`
    // is notified (a stop was requested). `lock` holds the mutex that guards `wake`. Returning
    // early for no reason is harmless: the worker reads the clock and its flag again.
    virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                      std::chrono::milliseconds step) = 0;
};

// The steady clock, waiting on the poller's stop signal.
std::shared_ptr<PollerClock> make_steady_poller_clock();

// Runs one task periodically on a thread of its own. The period runs from the start of one call
// to the start of the next: a steady task is called at a steady rate, and a call that takes longer
// than the interval is followed at once by the next. A stop waits for the call in progress but
// ends the wait between calls at once, whatever the interval. The thread comes back to its own work
// (see thread_revisit): what the task leaves to be finished later on it runs in the wait between
// calls, when due.
class Poller
{
public:
    Poller(std::function<void()> task, double interval_seconds, std::string name);
    Poller(std::function<void()> task, double interval_seconds, std::string name,
           std::shared_ptr<PollerClock> clock);
    // Stops and joins a poller that still runs.
    virtual ~Poller();

    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    Poller(Poller&&) = delete;
    Poller& operator=(Poller&&) = delete;

    // Starts the worker; does nothing when it runs already. Throws std::system_error when the
    // thread cannot be made.
    void start();
    // Clears the running flag, wakes the worker from its wait and joins it. Throws
    // std::system_error when called from the poller's own task.
    void stop();

private:
    void thread_loop();
    // Sleeps until the clock reaches the target or the running flag is cleared.
    void wait_until(double target_nanoseconds);
    // Clears the running flag and wakes the worker's wait.
    void request_stop();
    // Runs, without the lock, the later work that is due; `lock` holds wake_mutex.
    void run_due_revisits(std::unique_lock<std::mutex>& lock);
    // Runs the task or later work; a failure that escapes it is reported, not thrown.
    void run_guarded(const char* what, const std::function<void()>& work) const;

    std::thread thread;
    std::function<void()> task;
    std::atomic<bool> running{false};
    double interval;
    std::string name;
    std::shared_ptr<PollerClock> clock;
    std::mutex wake_mutex;
    std::condition_variable wake;
    // Work left by the task to be done on the worker later (guarded by wake_mutex).
    thread_revisit::DueWork revisits;
};

// One step of the worker's sleep for the time left until the next period: the whole milliseconds,
// rounded up, capped at one day (the worker reads the clock again after each step).
std::chrono::milliseconds poller_sleep_step(double remaining_nanoseconds);

} // namespace quorvane::halvistra
