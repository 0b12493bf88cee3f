#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quorvane::halvistra
{

// Runs one task periodically on a thread of its own. The period runs from the start of one call
// to the start of the next: a steady task is called at a steady rate, and a call that takes longer
// than the interval is followed at once by the next. A stop waits for the call in progress and for
// the rest of its period; the sleep is not cut short.
class Poller
{
public:
    Poller(std::function<void()> task, double interval_seconds, std::string name);
    // Stops and joins a poller that still runs.
    virtual ~Poller();

    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    Poller(Poller&&) = delete;
    Poller& operator=(Poller&&) = delete;

    // Starts the worker; does nothing when it runs already. Throws std::system_error when the
    // thread cannot be made.
    void start();
    // Clears the running flag and joins the worker. Throws std::system_error when called from the
    // poller's own task.
    void stop();

private:
    void thread_loop();

    std::thread thread;
    std::function<void()> task;
    std::atomic<bool> running{false};
    double interval;
    std::string name;
};

// One step of the worker's sleep for the time left until the next period: the whole milliseconds,
// rounded up, capped at one day (the worker reads the clock again after each step).
std::chrono::milliseconds poller_sleep_step(double remaining_nanoseconds);

} // namespace quorvane::halvistra
