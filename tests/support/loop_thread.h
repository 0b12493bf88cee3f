#pragma once

#include "service/ThreadRevisit.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace test_support
{

// A thread that comes back to its own work, as an event loop of the node server does: what is left
// to it for later (quorvane::halvistra::thread_revisit) runs on it when due, and a test runs steps
// on it with run(). Later work still due when it ends is dropped, as a closing server drops it.
class LoopThread
{
public:
    LoopThread() : thread_([this] { loop(); }) {}

    ~LoopThread()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs `step` on the loop and waits for it; its exception is rethrown here.
    template <typename Step>
    auto run(Step step) -> decltype(step())
    {
        std::packaged_task<decltype(step())()> task(std::move(step));
        auto result = task.get_future();
        post(std::chrono::milliseconds(0), [&task] { task(); });
        return result.get();
    }

    // Work waiting to run, later work included.
    std::size_t pending()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return due_.size() + (running_ ? 1 : 0);
    }

private:
    void post(std::chrono::milliseconds delay, std::function<void()> work)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            due_.add(delay, std::move(work));
        }
        wake_.notify_all();
    }

    void loop()
    {
        quorvane::halvistra::thread_revisit::set_for_this_thread(
            [this](std::chrono::milliseconds delay, std::function<void()> work)
            { post(delay, std::move(work)); });
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_)
        {
            if (const auto work = due_.take_due(std::chrono::steady_clock::now()))
            {
                running_ = true;
                lock.unlock();
                work();
                lock.lock();
                running_ = false;
            }
            else if (const auto next = due_.next_due())
            {
                wake_.wait_until(lock, *next);
            }
            else
            {
                wake_.wait(lock);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool running_ = false;
    quorvane::halvistra::thread_revisit::DueWork due_;
    std::thread thread_;
};

} // namespace test_support
