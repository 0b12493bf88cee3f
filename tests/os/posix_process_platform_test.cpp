/*
 * Raises real signals in the test process and checks how the platform turns them into console
 * events for an installed handler. The signal is raised on the test's thread, while the handler
 * runs on a thread of the platform and writes into one global record, which the test waits on and
 * reads under its mutex. Signal dispositions are shared by the whole process, so each fixture test
 * that installs a handler also has it removed, by a call or by the platform's destructor. The last
 * test needs a process of its own, because there the signal is meant to kill it.
 */
#ifndef _WIN32

#include "os/PosixProcessPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::halvistra::os
{
namespace
{

using namespace std::chrono_literals;
// Bounds waits that end as soon as the expected thing happens, so a passing run does not use it
// up.
constexpr auto deadline = 10s;

// What the console handler saw; the handler is a plain function, so its record is global.
struct HandlerRecord
{
    // Guards every field below, since the handler writes them on another thread than the test's.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint32_t> events;
    std::vector<std::thread::id> threads;
    bool answer = true;
    // When set, the handler waits for release before it records.
    bool hold = false;
    bool released = false;
    // Stays false when the wait for release ran into the deadline, which is how a handler that
    // blocked the raising thread shows up.
    bool was_released_when_resumed = false;

    void reset()
    {
        // The record is global and outlives each test, so without this call from SetUp the events
        // of one test would count in the next.
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        threads.clear();
        answer = true;
        hold = false;
        released = false;
        was_released_when_resumed = false;
    }

    bool wait_for_events(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false on timeout. More events than asked for also satisfy it, so an exact number
        // has to be checked by the caller afterwards.
        return changed.wait_for(lock, deadline, [&] { return events.size() >= count; });
    }

    void release()
    {
        // The flag is set under the mutex and tested by the waiter's predicate, so a release that
        // comes before the handler starts to wait is not lost.
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

HandlerRecord record;

bool recording_handler(std::uint32_t event)
{
    std::unique_lock<std::mutex> lock(record.mutex);
    if (record.hold)
    {
        // Waiting gives up the mutex, which lets release() take it; the result is false if the
        // deadline passes first.
        record.was_released_when_resumed =
            record.changed.wait_for(lock, deadline, [] { return record.released; });
    }
    record.events.push_back(event);
    record.threads.push_back(std::this_thread::get_id());
    record.changed.notify_all();
    return record.answer;
}

bool other_handler(std::uint32_t)
{
    return true;
}

void (*current_disposition(int signal_number))(int)
{
    struct sigaction action = {};
    // With a null new action, sigaction reports the current disposition and leaves it as it is.
    sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
}

class PosixProcessPlatformTest : public ::testing::Test
{
protected:
    void SetUp() override { record.reset(); }

    // Nine characters and the terminating NUL fill the array. The arrays are writable because argv
    // holds pointers to non-const char, and it ends with a null pointer like the argv of main.
    char program[10] = "halvistra";
    char version[10] = "--version";
    char* argv[3] = {program, version, nullptr};
};

TEST_F(PosixProcessPlatformTest, AnswersAsAConsoleProgramThatNoServiceManagerStarted)
{
    PosixProcessPlatform platform(2, argv);
    EXPECT_TRUE(platform.has_console_window());
    EXPECT_EQ(platform.command_line_arguments(), (std::vector<std::string>{"halvistra", "--version"}));
    EXPECT_FALSE(platform.start_service_control_dispatcher(
        "QuorvaneHalvistra",
        [](std::uint32_t, char**) { ADD_FAILURE() << "no service manager may start the service here"; }));
    EXPECT_EQ(platform.register_service_control_handler("QuorvaneHalvistra", [](std::uint32_t) {}), 0u);
    EXPECT_FALSE(platform.set_service_status(1, ServiceStatus{}));
}

TEST_F(PosixProcessPlatformTest, MapsTheStopSignalsToConsoleEvents)
{
    const struct
    {
        int signal_number;
        std::optional<std::uint32_t> event;
    } cases[] = {
        {SIGINT, ctrl_c_event},         {SIGTERM, ctrl_close_event}, {SIGHUP, ctrl_logoff_event},
        {SIGQUIT, ctrl_shutdown_event}, {SIGUSR1, std::nullopt},     {SIGPIPE, std::nullopt},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(PosixProcessPlatform::console_event_for_signal(c.signal_number), c.event)
            << c.signal_number;
    }
}

TEST_F(PosixProcessPlatformTest, HandsEachStopSignalToTheHandlerOnAThreadOfItsOwn)
{
    PosixProcessPlatform platform(1, argv);
    ASSERT_TRUE(platform.set_console_control_handler(recording_handler, true));

    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (const int signal_number : signals)
    {
        // raise() runs a signal handler on the calling thread: a handler called from there would
        // show this thread's id.
        std::raise(signal_number);
    }
    // Waits for all four before the handler is removed, so that the removal cannot cut off an
    // event still on its way.
    ASSERT_TRUE(record.wait_for_events(4));
    EXPECT_TRUE(platform.set_console_control_handler(recording_handler, false));

    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_EQ(record.events, (std::vector<std::uint32_t>{ctrl_c_event, ctrl_close_event, ctrl_logoff_event,
                                                         ctrl_shutdown_event}));
    for (const std::thread::id& id : record.threads)
    {
        EXPECT_NE(id, std::this_thread::get_id());
        // One and the same thread has to deliver all the events, not a new one for each signal.
        EXPECT_EQ(id, record.threads.front());
    }
}

TEST_F(PosixProcessPlatformTest, HandlerMayBlockWithoutHoldingUpTheSignalledThread)
{
    PosixProcessPlatform platform(1, argv);
    ASSERT_TRUE(platform.set_console_control_handler(recording_handler, true));
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.hold = true;
    }
    // Inside the signal handler the wait below could never be released by this thread.
    std::raise(SIGINT);
    // Reached only after raise() has returned. Had the handler run inside raise(), it would have
    // waited out the 10 s before this line and recorded false.
    record.release();
    ASSERT_TRUE(record.wait_for_events(1));
    EXPECT_TRUE(platform.set_console_control_handler(recording_handler, false));
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_TRUE(record.was_released_when_resumed);
}

TEST_F(PosixProcessPlatformTest, RemovalRestoresTheEarlierDispositions)
{
    const auto earlier = current_disposition(SIGHUP);
    // Ignoring SIGHUP gives a disposition that is easy to recognise, and it lets the test raise
    // the signal later without the default action ending the process.
    std::signal(SIGHUP, SIG_IGN);
    {
        PosixProcessPlatform platform(1, argv);
        ASSERT_TRUE(platform.set_console_control_handler(recording_handler, true));
        EXPECT_NE(current_disposition(SIGHUP), SIG_IGN);
        ASSERT_TRUE(platform.set_console_control_handler(recording_handler, false));
        EXPECT_EQ(current_disposition(SIGHUP), SIG_IGN);

        // Destroying the platform removes a handler that is still installed.
        ASSERT_TRUE(platform.set_console_control_handler(recording_handler, true));
    }
    EXPECT_EQ(current_disposition(SIGHUP), SIG_IGN);
    std::raise(SIGHUP);
    // Puts back what the process had before the test, since the disposition would otherwise carry
    // over to later tests.
    std::signal(SIGHUP, earlier);
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_TRUE(record.events.empty());
}

TEST_F(PosixProcessPlatformTest, RefusesASecondHandlerAndTheRemovalOfAStrangerOne)
{
    PosixProcessPlatform platform(1, argv);
    PosixProcessPlatform second(1, argv);
    EXPECT_FALSE(platform.set_console_control_handler(recording_handler, false));
    EXPECT_FALSE(platform.set_console_control_handler(nullptr, true));
    ASSERT_TRUE(platform.set_console_control_handler(recording_handler, true));
    EXPECT_FALSE(platform.set_console_control_handler(other_handler, true));
    EXPECT_FALSE(platform.set_console_control_handler(other_handler, false));
    // Signal dispositions belong to the process: one forwarder at a time.
    EXPECT_FALSE(second.set_console_control_handler(other_handler, true));
    // Succeeds only because the refused calls above left the first handler installed; after it the
    // second platform can take over.
    EXPECT_TRUE(platform.set_console_control_handler(recording_handler, false));
    EXPECT_TRUE(second.set_console_control_handler(other_handler, true));
    EXPECT_TRUE(second.set_console_control_handler(other_handler, false));
}

bool refusing_handler(std::uint32_t)
{
    return false;
}

void raise_a_refused_event()
{
    char name[] = "halvistra";
    char* args[] = {name, nullptr};
    PosixProcessPlatform platform(1, args);
    platform.set_console_control_handler(refusing_handler, true);
    std::raise(SIGTERM);
    // The dispatcher thread ends the process; this thread only waits for it.
    std::this_thread::sleep_for(deadline);
    // Reached if the signal did not end the process; the exit with 0 then fails the death test
    // instead of letting the child run on.
    std::exit(0);
}

TEST(PosixProcessPlatformDeathTest, AnEventTheHandlerRefusesEndsTheProcessByItsSignal)
{
    // This style runs the test program anew for the child instead of merely forking it, which
    // matters for code that works with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(raise_a_refused_event(), ::testing::KilledBySignal(SIGTERM), "");
}

} // namespace
} // namespace quorvane::halvistra::os

#endif
