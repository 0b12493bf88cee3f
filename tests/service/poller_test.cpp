#include "service/Poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quorvane::halvistra
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto deadline = 30s;

// Start and end times of every call, and how many calls ran at once.
class CallLog
{
public:
    void begin()
    {
        std::lock_guard<std::mutex> lock(mutex);
        starts.push_back(Clock::now());
        ++active;
        most_active = std::max(most_active, active);
        changed.notify_all();
    }
    void end()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ends.push_back(Clock::now());
        --active;
        changed.notify_all();
    }
    bool wait_for_calls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return ends.size() >= count; });
    }
    bool wait_for_starts(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return starts.size() >= count; });
    }
    std::vector<Clock::time_point> start_times()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return starts;
    }
    std::vector<Clock::time_point> end_times()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ends;
    }
    int in_call()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return active;
    }
    int most_in_call()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return most_active;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> ends;
    int active = 0;
    int most_active = 0;
};

// A task that works (sleeps, as a stand-in for work) for a given time.
std::function<void()> working_task(CallLog& log, std::chrono::milliseconds work)
{
    return [&log, work]
    {
        log.begin();
        std::this_thread::sleep_for(work);
        log.end();
    };
}

TEST(PollerSleepStepTest, RoundsUpToWholeMillisecondsAndCapsAtOneDay)
{
    const struct
    {
        double remaining_ns;
        std::chrono::milliseconds step;
    } cases[] = {
        {1.0, 1ms},
        {999999.0, 1ms},
        {1000000.0, 1ms},
        {1000001.0, 2ms},
        {20e6, 20ms},
        {8.64e13, 86400000ms},
        {8.64e13 + 1e6, 86400000ms},
        {1e18, 86400000ms},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(poller_sleep_step(c.remaining_ns), c.step) << c.remaining_ns;
    }
}

// A clock that moves only when something moves it: the task pretends to work by moving it, and the
// worker's wait moves it at once by the step the worker asks for. The schedule can then be read
// call by call, exactly, without waiting any of it out.
class ManualClock : public PollerClock
{
public:
    double now_nanoseconds() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return now;
    }
    void wait(std::unique_lock<std::mutex>&, std::condition_variable&,
              std::chrono::milliseconds step) override
    {
        advance(step);
    }
    void advance(std::chrono::nanoseconds by)
    {
        std::lock_guard<std::mutex> lock(mutex);
        now += static_cast<double>(by.count());
    }

private:
    std::mutex mutex;
    // Far from zero, like a real steady clock.
    double now = 1e15;
};

TEST(PollerTest, EachPeriodRunsFromTheStartOfOneCallToTheStartOfTheNext)
{
    const struct
    {
        const char* name;
        double interval_seconds;
        // The k-th call pretends to work this long (the last entry for every later call).
        std::vector<std::chrono::milliseconds> work;
        // Start of each call, from the start of the first.
        std::vector<std::chrono::milliseconds> starts;
    } cases[] = {
        {"short calls keep a steady rate", 0.5, {300ms}, {0ms, 500ms, 1000ms, 1500ms}},
        {"calls longer than the interval follow at once", 0.5, {700ms}, {0ms, 700ms, 1400ms, 2100ms}},
        {"a call of exactly the interval is followed at once", 0.5, {500ms}, {0ms, 500ms, 1000ms}},
        {"a long call does not make the next ones catch up",
         0.5,
         {700ms, 100ms, 200ms},
         {0ms, 700ms, 1200ms, 1700ms}},
        {"the on-board event period", 0.02, {1ms}, {0ms, 20ms, 40ms, 60ms}},
        {"a call that takes no time", 0.1, {0ms}, {0ms, 100ms, 200ms}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        CallLog log;
        std::vector<double> starts;
        Poller poller(
            [&]
            {
                const std::size_t k = starts.size();
                starts.push_back(clock->now_nanoseconds());
                log.begin();
                clock->advance(c.work[std::min(k, c.work.size() - 1)]);
                log.end();
            },
            c.interval_seconds, "test-poll", clock);
        poller.start();
        ASSERT_TRUE(log.wait_for_calls(c.starts.size()));
        poller.stop();

        // The worker is joined: what the task recorded can be read without a lock.
        ASSERT_GE(starts.size(), c.starts.size());
        for (std::size_t k = 0; k < c.starts.size(); ++k)
        {
            EXPECT_EQ(starts[k] - starts[0],
                      static_cast<double>(std::chrono::nanoseconds(c.starts[k]).count()))
                << "call " << k;
        }
        EXPECT_EQ(log.most_in_call(), 1);
    }
}

// The steady clock, with a way to see that the worker has begun to wait.
class ObservedSteadyClock : public PollerClock
{
public:
    double now_nanoseconds() override { return steady->now_nanoseconds(); }
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
              std::chrono::milliseconds step) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            ++waits;
            changed.notify_all();
        }
        steady->wait(lock, wake, step);
    }
    bool wait_for_waiting()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return waits > 0; });
    }

private:
    std::shared_ptr<PollerClock> steady = make_steady_poller_clock();
    std::mutex mutex;
    std::condition_variable changed;
    int waits = 0;
};

TEST(PollerTest, AStopEndsTheWaitOfAOneHourIntervalAtOnce)
{
    auto clock = std::make_shared<ObservedSteadyClock>();
    CallLog log;
    Poller poller(working_task(log, 0ms), 3600.0, "test-poll", clock);
    poller.start();
    ASSERT_TRUE(log.wait_for_calls(1));
    // The worker is in its wait: the next call is an hour away.
    ASSERT_TRUE(clock->wait_for_waiting());

    auto stopped = std::async(std::launch::async, [&] { poller.stop(); });
    // The deadline is far shorter than the hour the wait would still last.
    ASSERT_EQ(stopped.wait_for(deadline), std::future_status::ready);
    stopped.get();
    EXPECT_EQ(log.start_times().size(), 1u);
}

TEST(PollerTest, StopWaitsForTheCallInProgressButNotForTheRestOfItsPeriod)
{
    CallLog log;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    Poller poller(
        [&]
        {
            log.begin();
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return released; });
            lock.unlock();
            log.end();
        },
        3600.0, "test-poll");
    poller.start();
    ASSERT_TRUE(log.wait_for_starts(1));

    auto stopped = std::async(std::launch::async, [&] { poller.stop(); });
    // The call is held, so the stop cannot have returned, however long this looks.
    EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(log.in_call(), 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_EQ(stopped.wait_for(deadline), std::future_status::ready);
    stopped.get();
    EXPECT_EQ(log.in_call(), 0);
    EXPECT_EQ(log.start_times().size(), 1u);
    EXPECT_EQ(log.end_times().size(), 1u);
}

TEST(PollerTest, DestroyingARunningPollerWaitsForItsCall)
{
    CallLog log;
    auto poller = std::make_unique<Poller>(working_task(log, 100ms), 0.01, "test-poll");
    poller->start();
    ASSERT_TRUE(log.wait_for_starts(1));
    poller.reset();
    EXPECT_EQ(log.in_call(), 0);
    EXPECT_EQ(log.start_times().size(), log.end_times().size());
}

TEST(PollerTest, StartingTwiceRunsOneWorker)
{
    CallLog log;
    Poller poller(working_task(log, 20ms), 0.001, "test-poll");
    poller.start();
    poller.start();
    ASSERT_TRUE(log.wait_for_calls(5));
    poller.stop();
    EXPECT_EQ(log.most_in_call(), 1);
}

TEST(PollerTest, StopBeforeStartOnlyClearsTheFlagAndAStoppedPollerStartsAgain)
{
    CallLog log;
    Poller poller(working_task(log, 1ms), 0.001, "test-poll");
    poller.stop();
    EXPECT_TRUE(log.start_times().empty());

    poller.start();
    ASSERT_TRUE(log.wait_for_calls(1));
    poller.stop();
    const std::size_t first_run = log.end_times().size();
    poller.start();
    ASSERT_TRUE(log.wait_for_calls(first_run + 1));
    poller.stop();
}

TEST(PollerTest, AnExceptionFromTheTaskDoesNotEndThePolling)
{
    CallLog log;
    int call = 0;
    Poller poller(
        [&]
        {
            log.begin();
            ++call;
            log.end();
            if (call == 1)
            {
                throw std::runtime_error("first pass failed");
            }
            if (call == 2)
            {
                throw 42;
            }
        },
        0.001, "test-poll");
    poller.start();
    ASSERT_TRUE(log.wait_for_calls(3));
    poller.stop();
}

TEST(PollerTest, StopFromTheOwnTaskFailsAndTheWorkerEndsAfterItsCall)
{
    CallLog log;
    Poller* self = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool stop_failed = false;
    Poller poller(
        [&]
        {
            log.begin();
            log.end();
            if (log.end_times().size() == 1)
            {
                try
                {
                    self->stop();
                }
                catch (const std::system_error&)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    stop_failed = true;
                    changed.notify_all();
                }
            }
        },
        0.001, "test-poll");
    self = &poller;
    poller.start();
    ASSERT_TRUE(log.wait_for_calls(1));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, deadline, [&] { return stop_failed; }));
    }

    // The own stop cleared the flag, so the worker ends by itself; starting again replaces the
    // finished worker instead of ending the process.
    poller.start();
    ASSERT_TRUE(log.wait_for_calls(2));
    poller.stop();
}

} // namespace
} // namespace quorvane::halvistra
