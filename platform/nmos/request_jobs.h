#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace nmos
{

// Work that answers a deferred request itself, queued for a thread of its own.
typedef std::function<void()> request_job;

// A thread's loop over a queue of request jobs: runs them in order until `done` is set and the
// queue is empty. `lock` holds the queue's mutex on entry and on return; it is let go while a job
// runs. `after_each` runs after each job, with the mutex held again.
inline void serve_request_jobs(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                               std::deque<request_job>& jobs, const bool& done,
                               const std::function<void()>& after_each = {})
{
    for (;;)
    {
        wake.wait(lock, [&] { return done || !jobs.empty(); });
        if (jobs.empty())
        {
            return;
        }
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        try
        {
            job();
        }
        catch (...)
        {
            // A job answers its request itself; what it leaves unanswered is answered 500.
        }
        job = nullptr;
        lock.lock();
        if (after_each)
        {
            after_each();
        }
    }
}

} // namespace nmos
