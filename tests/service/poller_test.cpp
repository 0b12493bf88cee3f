#include "service/Poller.h"

#include <gtest/gtest.h>

#include <condition_variable>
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

TEST(PollerTest, ShortCallsStartOneIntervalApartAtTheEarliest)
{
    CallLog log;
    Poller poller(working_task(log, 1ms), 0.05, "test-poll");
    const Clock::time_point before = Clock::now();
    poller.start();
    ASSERT_TRUE(log.wait_for_calls(4));
    poller.stop();

    const auto starts = log.start_times();
    const auto ends = log.end_times();
    for (std::size_t k = 0; k < starts.size(); ++k)
    {
        // Each period is timed from the start of the one before: the k-th call cannot begin
        // before k whole intervals have passed since start.
        EXPECT_GE(starts[k] - before, k * 50ms) << k;
        if (k > 0)
        {
            EXPECT_GE(starts[k], ends[k - 1]) << k;
        }
    }
    EXPECT_EQ(log.most_in_call(), 1);
}

TEST(PollerTest, CallsLongerThanTheIntervalFollowEachOtherWithoutOverlap)
{
    CallLog log;
    Poller poller(working_task(log, 30ms), 0.01, "test-poll");
    const Clock::time_point before = Clock::now();
    poller.start();
    ASSERT_TRUE(log.wait_for_calls(4));
    poller.stop();

    const auto starts = log.start_times();
    const auto ends = log.end_times();
    for (std::size_t k = 1; k < starts.size(); ++k)
    {
        EXPECT_GE(starts[k], ends[k - 1]) << k;
        EXPECT_GE(starts[k] - before, k * 30ms) << k;
    }
    EXPECT_EQ(log.most_in_call(), 1);
}

TEST(PollerTest, StopWaitsForTheCallInProgressAndTheRestOfItsPeriod)
{
    CallLog log;
    Poller poller(working_task(log, 100ms), 0.3, "test-poll");
    const Clock::time_point before = Clock::now();
    poller.start();
    ASSERT_TRUE(log.wait_for_starts(1));
    poller.stop();
    const Clock::time_point stopped = Clock::now();

    EXPECT_EQ(log.in_call(), 0);
    const std::size_t calls = log.end_times().size();
    ASSERT_GE(calls, 1u);
    // The last call's period ended before stop returned.
    EXPECT_GE(stopped - before, calls * 300ms);
    EXPECT_EQ(log.start_times().size(), calls);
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

TEST(PollerTest, StopFromTheOwnTaskFailsAndTheWorkerEndsAfterItsPeriod)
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
