/*
 * Runs the process entry on a fake platform and checks its exit codes, the journal of steps and
 * the service status reports. Most tests put a scripted host behind the entry: a test fills the
 * global script, calls or starts the entry's main, and the host notes its steps in the same
 * journal as the platform's calls, so one list shows the order of both. The last tests put the
 * real ServiceHost behind the entry and judge it mainly by its log files, with the configuration
 * and log directories passed in environment variables. The script has to be complete before main
 * is called, because the host reads it from its constructor onwards.
 */
#include "service/host/ProcessEntry.h"

#include "host_test_config.h"
#include "os/FakeProcessPlatform.h"
#include "service/host/ServiceHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvane::halvistra
{
namespace
{

using namespace std::chrono_literals;
using os::FakeProcessPlatform;
// Limit on waits for another thread or a log line. A wait ends early when its condition comes
// true, so the length costs time only in a failing test.
constexpr auto deadline = 30s;

// How a scripted step ends: normally, with an exception derived from std::exception, or with a
// thrown value of an unrelated type.
enum class Failure
{
    none,
    std_exception,
    other_type,
};

// What the next FakeHost does; the entry builds hosts with their default constructor.
struct Script
{
    // Where the host notes its steps; null keeps the host silent.
    FakeProcessPlatform* platform = nullptr;
    bool constructor_throws = false;
    Failure setup_fails = Failure::none;
    Failure run_fails = Failure::none;
    // While this is true, run() blocks until a stop is requested, so a test that calls main on its
    // own thread must clear it or request the stop from a hook.
    bool run_waits_for_stop = true;
    // Runs inside setup(), before the scripted failure, on the thread that runs the host.
    std::function<void()> during_setup;
    // Runs in the destructor's body, when the entry is already done with the host but the host's
    // members still exist.
    std::function<void()> during_destruction;
};

// Hosts read this without a lock on whatever thread calls them, so the tests write it only while
// no host exists.
Script script;

void fail(Failure failure, const char* what)
{
    if (failure == Failure::std_exception)
    {
        throw std::runtime_error(what);
    }
    if (failure == Failure::other_type)
    {
        // An int matches no handler for std::exception, so the entry has to catch more than that
        // to survive this case.
        throw 7;
    }
}

// A host that journals its steps on the fake platform, in one order with the platform's calls.
class FakeHost
{
public:
    FakeHost()
    {
        // Noted before the scripted throw, so a failed construction still journals "host built".
        // "host destroyed" never follows it, since no destructor runs for an object whose
        // constructor threw.
        note("host built");
        if (script.constructor_throws)
        {
            throw std::runtime_error("cannot build");
        }
    }
    ~FakeHost()
    {
        note("host destroyed");
        if (script.during_destruction)
        {
            script.during_destruction();
        }
    }
    void setup()
    {
        note("setup");
        if (script.during_setup)
        {
            script.during_setup();
        }
        fail(script.setup_fails, "setup failed");
    }
    void run()
    {
        note("run");
        if (script.run_waits_for_stop)
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate is tested before the first wait, so a stop requested during setup() is
            // not lost and run() goes on at once. The deadline turns a stop that never comes into
            // a failure instead of a hang.
            if (!stopped.wait_for(lock, deadline, [&] { return *stop_requests > 0; }))
            {
                throw std::runtime_error("no stop request came");
            }
        }
        // Noted before the scripted failure, so a run that throws journals "run returned" as well.
        note("run returned");
        fail(script.run_fails, "run failed");
    }
    // May be called from another thread while run() waits, or before run() begins. Nothing resets
    // the count, so an early request still holds when run() looks at it, and repeated requests
    // have the effect of one.
    void request_stop()
    {
        // Noted before run() can see the request, so "request_stop" always precedes "run returned".
        note("request_stop");
        {
            std::lock_guard<std::mutex> lock(mutex);
            // On the heap, so a handler that reaches a destroyed host is caught by the sanitizer.
            ++*stop_requests;
        }
        stopped.notify_all();
    }

private:
    static void note(const std::string& line)
    {
        if (script.platform != nullptr)
        {
            script.platform->note(line);
        }
    }

    std::unique_ptr<int> stop_requests = std::make_unique<int>(0);
    std::mutex mutex;
    std::condition_variable stopped;
};

using Entry = ProcessEntry<FakeHost>;
using Lines = std::vector<std::string>;

// Gives each test a fresh script aimed at the fixture's platform and, for tests that must act
// while the host runs, a thread for main. Each start_main() needs a join_main() before the fixture
// goes away, because destroying a joinable std::thread terminates the program.
class EntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        script = Script{};
        script.platform = &platform;
    }
    // Drops the hooks, whose lambdas may refer to locals of the finished test, and the pointer to
    // a platform that is about to be destroyed.
    void TearDown() override { script = Script{}; }

    // Runs the entry on a thread of its own, as the process's main thread.
    void start_main()
    {
        main_thread = std::thread([this] { exit_code = Entry::main(platform); });
    }
    // The join also makes the other thread's write to exit_code visible here, so the plain int
    // needs no lock.
    int join_main()
    {
        main_thread.join();
        return exit_code;
    }

    FakeProcessPlatform platform;
    std::thread main_thread;
    // Differs from the codes 0 and 1 that the tests expect, so a result that was never stored is
    // noticed.
    int exit_code = -1;
};

// Returns what body printed and hands its result back through exit_code. Googletest allows one
// stdout capture at a time, so calls must not nest, and a body that throws would leave the capture
// open.
std::string run_capturing_stdout(const std::function<int()>& body, int& exit_code)
{
    ::testing::internal::CaptureStdout();
    exit_code = body();
    return ::testing::internal::GetCapturedStdout();
}

// The option must match as a whole, with its case, at any place after the first. {"halvistra",
// "--port", "--version"} prints the version although another option stands before it, while
// {"--version"} alone counts as the program name and starts the host.
TEST_F(EntryTest, VersionIsAnsweredOnlyForTheExactArgumentAfterTheProgramName)
{
    // The cases that print no version run the host to its end on this thread, where nobody could
    // send a stop.
    script.run_waits_for_stop = false;
    const struct
    {
        // Without a value, the platform reports that the command line could not be split; the
        // entry then starts the host as it does for an empty list.
        std::optional<Lines> arguments;
        bool answers;
    } cases[] = {
        {Lines{"halvistra", "--version"}, true},
        {Lines{"halvistra", "--port", "--version"}, true},
        {Lines{"halvistra", "--version", "--version"}, true},
        {Lines{"halvistra", "--Version"}, false},
        {Lines{"halvistra", "-version"}, false},
        {Lines{"halvistra", "--version=1"}, false},
        {Lines{"halvistra", "/version"}, false},
        {Lines{"halvistra", "--version "}, false},
        {Lines{"halvistra", "--versions"}, false},
        {Lines{"--version"}, false},
        {Lines{}, false},
        {std::nullopt, false},
    };
    for (const auto& c : cases)
    {
        FakeProcessPlatform fake;
        script.platform = &fake;
        fake.set_arguments(c.arguments);
        int code = -1;
        const std::string out = run_capturing_stdout([&] { return Entry::main(fake); }, code);
        const std::string shown = c.arguments ? ::testing::PrintToString(*c.arguments) : "split failed";
        EXPECT_EQ(code, 0) << shown;
        // The version is spelled out here, so this text has to change together with the one the
        // entry prints.
        EXPECT_EQ(out, c.answers ? "2.0.2\n" : "") << shown;
        const Lines journal = fake.journal();
        // The exit code is 0 in both kinds of case, so only the journal tells whether a host was
        // built.
        const bool built = std::find(journal.begin(), journal.end(), "host built") != journal.end();
        EXPECT_EQ(built, !c.answers) << shown;
    }
}

// With no console window the entry goes straight to the dispatcher. The version option is set to
// show that it has no effect: the journal holds no "command_line" step and nothing is printed.
TEST_F(EntryTest, WithoutAConsoleTheCommandLineIsNeverRead)
{
    platform.set_console_window(false);
    platform.set_arguments(Lines{"halvistra", "--version"});
    int code = -1;
    const std::string out = run_capturing_stdout([&] { return Entry::main(platform); }, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");
    // Not started by the service control manager either: nothing else happens.
    EXPECT_EQ(platform.journal(), (Lines{"dispatcher QuorvaneHalvistra"}));
    EXPECT_TRUE(platform.status_reports().empty());
}

// The handler is added once the host exists and removed before the host is destroyed, so an event
// that arrives while it is installed has a host to go to.
TEST_F(EntryTest, ConsoleModeRunsTheHostBetweenInstallingAndRemovingTheHandler)
{
    start_main();
    // Once "run" is in the journal, setup() is over and the event below falls into the run phase,
    // which leaves one possible order for the whole journal.
    ASSERT_TRUE(platform.wait_for_journal("run", deadline));
    EXPECT_EQ(platform.deliver_console_event(os::ctrl_c_event), true);
    EXPECT_EQ(join_main(), 0);
    EXPECT_EQ(platform.journal(),
              (Lines{"command_line", "host built", "console_handler add", "setup", "run", "request_stop",
                     "run returned", "console_handler remove", "host destroyed"}));
    EXPECT_FALSE(platform.console_handler_installed());
}

// A failure while building, setting up or running the host becomes exit code 1, and the journals
// show how much is undone. A failed setup skips run() but still removes the handler and destroys
// the host; a failed constructor comes before the handler is added, so nothing is left to remove.
TEST_F(EntryTest, ConsoleModeExitCodes)
{
    script.run_waits_for_stop = false;
    const struct
    {
        const char* title;
        bool constructor_throws;
        Failure setup_fails;
        Failure run_fails;
        int exit_code;
        Lines journal;
    } cases[] = {
        {"success",
         false,
         Failure::none,
         Failure::none,
         0,
         {"command_line", "host built", "console_handler add", "setup", "run", "run returned",
          "console_handler remove", "host destroyed"}},
        {"setup throws",
         false,
         Failure::std_exception,
         Failure::none,
         1,
         {"command_line", "host built", "console_handler add", "setup", "console_handler remove",
          "host destroyed"}},
        {"setup throws something else",
         false,
         Failure::other_type,
         Failure::none,
         1,
         {"command_line", "host built", "console_handler add", "setup", "console_handler remove",
          "host destroyed"}},
        {"run throws",
         false,
         Failure::none,
         Failure::std_exception,
         1,
         {"command_line", "host built", "console_handler add", "setup", "run", "run returned",
          "console_handler remove", "host destroyed"}},
        {"run throws something else",
         false,
         Failure::none,
         Failure::other_type,
         1,
         {"command_line", "host built", "console_handler add", "setup", "run", "run returned",
          "console_handler remove", "host destroyed"}},
        {"the host cannot be built", true, Failure::none, Failure::none, 1, {"command_line", "host built"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        // A new platform for each case starts with an empty journal, so the whole journal can be
        // compared.
        FakeProcessPlatform fake;
        script.platform = &fake;
        script.constructor_throws = c.constructor_throws;
        script.setup_fails = c.setup_fails;
        script.run_fails = c.run_fails;
        EXPECT_EQ(Entry::main(fake), c.exit_code);
        EXPECT_EQ(fake.journal(), c.journal);
        EXPECT_FALSE(fake.console_handler_installed());
    }
}

TEST_F(EntryTest, ConsoleHandlerTurnsTheStopEventsIntoAStopRequest)
{
    const std::uint32_t stop_events[] = {os::ctrl_c_event, os::ctrl_break_event, os::ctrl_close_event,
                                         os::ctrl_logoff_event, os::ctrl_shutdown_event};
    for (const std::uint32_t event : stop_events)
    {
        SCOPED_TRACE(event);
        // Each event gets a host of its own that waits in run(), so the exit code 0 shows that
        // this one event ended it.
        FakeProcessPlatform fake;
        script.platform = &fake;
        int code = -1;
        std::thread process_main([&] { code = Entry::main(fake); });
        ASSERT_TRUE(fake.wait_for_journal("run", deadline));
        EXPECT_EQ(fake.deliver_console_event(event), true);
        process_main.join();
        EXPECT_EQ(code, 0);
    }
    // The runs below share the fixture's platform, so its journal collects all of them and one
    // count at the end covers every event.
    script.platform = &platform;
    // Other events pass on to the next handler and do not touch the host.
    for (const std::uint32_t event : {3u, 4u, 7u, 100u})
    {
        SCOPED_TRACE(event);
        script.run_waits_for_stop = false;
        // Sending the event from setup() needs no second thread: the handler is already installed
        // by then, and run() returns without waiting.
        script.during_setup = [&, event] { EXPECT_EQ(platform.deliver_console_event(event), false); };
        EXPECT_EQ(Entry::main(platform), 0);
    }
    const Lines journal = platform.journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "request_stop"), 0);
}

// A stop that comes before run() is kept: run() still begins and then returns at once. The
// destructor hook calls both handlers directly, as the platform has no console handler installed
// any more. The single "request_stop" in the journal, from setup(), shows that neither late call
// reached the host.
TEST_F(EntryTest, ConsoleEventsReachTheHostDuringSetupButNotOnceItIsWithdrawn)
{
    script.during_setup = [&] { EXPECT_EQ(platform.deliver_console_event(os::ctrl_c_event), true); };
    script.during_destruction = []
    {
        // The console handler is removed and the host withdrawn before the host is destroyed; the
        // handler still answers that it handled the event.
        EXPECT_TRUE(Entry::console_control_handler(os::ctrl_c_event));
        Entry::service_control_handler(os::service_control_stop);
    };
    EXPECT_EQ(Entry::main(platform), 0);
    EXPECT_EQ(platform.journal(),
              (Lines{"command_line", "host built", "console_handler add", "setup", "request_stop", "run",
                     "run returned", "console_handler remove", "host destroyed"}));
}

// The status reports as "<state> <accepted>" texts, after checking the fields that never change.
Lines report_texts(const FakeProcessPlatform& fake)
{
    Lines texts;
    for (const auto& report : fake.status_reports())
    {
        EXPECT_EQ(report.handle, FakeProcessPlatform::status_handle);
        EXPECT_EQ(report.status.service_type, os::service_win32_own_process);
        // Zero is expected after a failure too. The last report of a failed run differs from that
        // of a normal one only in the accepted controls, "1 0" against "1 1".
        EXPECT_EQ(report.status.win32_exit_code, 0u);
        EXPECT_EQ(report.status.service_specific_exit_code, 0u);
        EXPECT_EQ(report.status.check_point, 0u);
        EXPECT_EQ(report.status.wait_hint, 0u);
        // Running with the stop control accepted reads "4 1", stop pending "3 1" and stopped "1
        // 1".
        texts.push_back(std::to_string(report.status.current_state) + " " +
                        std::to_string(report.status.controls_accepted));
    }
    return texts;
}

// Follows one service run from registration to the final report. The version option is set here as
// well, and the missing "command_line" step shows that service mode does not look at it.
TEST_F(EntryTest, ServiceModeReportsRunningStopPendingAndStopped)
{
    platform.set_console_window(false);
    platform.set_started_by_service_control_manager(true);
    platform.set_arguments(Lines{"halvistra", "--version"});
    // Running may be reported only after setup() has returned, so no report can exist yet.
    script.during_setup = [&] { EXPECT_TRUE(platform.status_reports().empty()); };
    start_main();
    ASSERT_TRUE(platform.wait_for_status(os::service_running, deadline));
    // The running report comes just before run() begins; the stop below reaches a running host.
    ASSERT_TRUE(platform.wait_for_journal("run", deadline));
    // Interrogation and unknown controls change nothing.
    EXPECT_TRUE(platform.send_service_control(os::service_control_interrogate));
    EXPECT_TRUE(platform.send_service_control(0x80));
    EXPECT_TRUE(platform.send_service_control(os::service_control_stop));
    EXPECT_EQ(join_main(), 0);

    EXPECT_EQ(report_texts(platform), (Lines{"4 1", "3 1", "1 1"}));
    // The stop-pending report comes from the control handler's thread, after request_stop: it may
    // land before or after run returns, but always before the final stopped report.
    auto journal = platform.journal();
    const auto pending = std::find(journal.begin(), journal.end(), "status 3 1");
    ASSERT_NE(pending, journal.end());
    EXPECT_LT(std::find(journal.begin(), journal.end(), "request_stop"), pending);
    EXPECT_LT(pending, std::find(journal.begin(), journal.end(), "status 1 1"));
    // This report's place varies from run to run. With it taken out, the remaining steps have one
    // fixed order and can be compared as a list.
    journal.erase(pending);
    EXPECT_EQ(journal,
              (Lines{"dispatcher QuorvaneHalvistra", "register QuorvaneHalvistra", "host built", "setup",
                     "status 4 1", "run", "request_stop", "run returned", "status 1 1", "host destroyed"}));
}

// Here main returns 0 where console mode returns 1, and the failure shows in a stopped report that
// accepts no controls. A run() that throws was already reported as running, which gives "4 1" and
// then "1 0"; a failure before that point gives "1 0" alone.
TEST_F(EntryTest, ServiceModeFailureIsOneStoppedReportWithNoControls)
{
    const struct
    {
        const char* title;
        bool constructor_throws;
        Failure setup_fails;
        Failure run_fails;
        Lines reports;
    } cases[] = {
        {"setup throws", false, Failure::std_exception, Failure::none, {"1 0"}},
        {"setup throws something else", false, Failure::other_type, Failure::none, {"1 0"}},
        {"run throws", false, Failure::none, Failure::std_exception, {"4 1", "1 0"}},
        {"the host cannot be built", true, Failure::none, Failure::none, {"1 0"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        FakeProcessPlatform fake;
        fake.set_console_window(false);
        fake.set_started_by_service_control_manager(true);
        script.platform = &fake;
        script.constructor_throws = c.constructor_throws;
        script.setup_fails = c.setup_fails;
        script.run_fails = c.run_fails;
        script.run_waits_for_stop = false;
        EXPECT_EQ(Entry::main(fake), 0);
        EXPECT_EQ(report_texts(fake), c.reports);
        // A stop control after the end reaches no host and reports nothing.
        EXPECT_TRUE(fake.send_service_control(os::service_control_stop));
        EXPECT_EQ(report_texts(fake), c.reports);
    }
}

// When registration fails, the entry ends right there with exit code 0: it builds no host and
// sends no report.
TEST_F(EntryTest, ServiceModeWithoutARegistrationBuildsNothing)
{
    platform.set_console_window(false);
    platform.set_started_by_service_control_manager(true);
    platform.set_registration_fails(true);
    EXPECT_EQ(Entry::main(platform), 0);
    EXPECT_EQ(platform.journal(), (Lines{"dispatcher QuorvaneHalvistra", "register QuorvaneHalvistra"}));
    EXPECT_TRUE(platform.status_reports().empty());
}

// Handlers fire without pause while hosts come and go: none may reach a destroyed host (the
// sanitizer watches FakeHost's heap counter), and no stop-pending report may follow the final one.
TEST_F(EntryTest, HandlersRacingTheWithdrawalNeverTouchADestroyedHost)
{
    // The handler threads read the script through the host at any moment, so it has to stay
    // unchanged during the rounds. Pointing it at each round's platform would be a data race,
    // hence silent hosts.
    script.platform = nullptr;
    script.run_waits_for_stop = false;
    std::atomic<bool> done{false};
    std::thread console_events(
        [&]
        {
            while (!done)
            {
                // Called directly instead of through a platform, so events also arrive while no
                // handler is installed and no host exists.
                Entry::console_control_handler(os::ctrl_c_event);
            }
        });
    std::thread service_controls(
        [&]
        {
            while (!done)
            {
                Entry::service_control_handler(os::service_control_stop);
            }
        });

    for (int round = 0; round < 200; ++round)
    {
        FakeProcessPlatform console;
        ASSERT_EQ(Entry::main(console), 0);

        FakeProcessPlatform service;
        service.set_console_window(false);
        service.set_started_by_service_control_manager(true);
        ASSERT_EQ(Entry::main(service), 0);
        const Lines reports = report_texts(service);
        ASSERT_FALSE(reports.empty());
        // Whether a stop-pending report appears before the end depends on timing, so only the last
        // report and its being the only one of its kind are checked.
        EXPECT_EQ(reports.back(), "1 1") << round;
        EXPECT_EQ(std::count(reports.begin(), reports.end(), "1 1"), 1) << round;
    }
    done = true;
    console_events.join();
    service_controls.join();
}

// The program's own host behind the entry.
class EntryWithServiceHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep test processes that run side by side apart.
        // Whatever an earlier process with the same id left behind is removed first.
        root = fs::temp_directory_path() /
               ("halvistra-entry-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root);
        fs::create_directories(root / "config");
        for (const char* name : {"HALVISTRA_CONFIG_PATH", "HALVISTRA_LOG_PATH"})
        {
            const char* value = std::getenv(name);
            // An empty optional records that the variable was not set, so TearDown() can unset it
            // again instead of leaving an empty value.
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("HALVISTRA_CONFIG_PATH", (root / "config").c_str(), 1);
        ::setenv("HALVISTRA_LOG_PATH", (root / "logs").c_str(), 1);
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved)
        {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
        // spdlog keeps loggers by name in a registry that outlives the test, so this one is
        // dropped before the directory with its files is deleted.
        spdlog::drop("halvistra");
        fs::remove_all(root);
    }

    // Has to be called before main starts, since setup fails when the file is missing. Each call
    // picks its own ports for the section.
    void write_valid_config() const
    {
        std::ofstream(root / "config" / "config.jsonc")
            << "{" + test::test_nmos_section() + R"(, "service": {"model_polling_interval_ms": 100}})";
    }

    // Joins all files of the log directory in no particular order, so a search is reliable only
    // for text that lies within one file.
    std::string read_logs() const
    {
        std::string text;
        // wait_for_log() may start polling before the host has opened its log, so a missing
        // directory counts as an empty log.
        if (!fs::exists(root / "logs"))
        {
            return text;
        }
        for (const auto& entry : fs::directory_iterator(root / "logs"))
        {
            std::ifstream input(entry.path());
            std::stringstream content;
            content << input.rdbuf();
            text += content.str();
        }
        return text;
    }

    // Polls the files, as the real host writes no steps to the fake's journal. A message is found
    // only once it has been flushed to its file.
    bool wait_for_log(const std::string& text) const
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (read_logs().find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > until)
            {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    fs::path root;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// No configuration is written, so the real setup fails by itself. The comparison stops at "Tried:
// " and leaves the rest of the message open.
TEST_F(EntryWithServiceHostTest, ConsoleModeExitsWithOneOnAConfigurationError)
{
    FakeProcessPlatform fake;
    EXPECT_EQ(ProcessEntry<ServiceHost>::main(fake), 1);
    EXPECT_NE(read_logs().find("Failed to setup service: Config file not found. Tried: "), std::string::npos);
}

TEST_F(EntryWithServiceHostTest, ConsoleModeStopsOnCtrlC)
{
    write_valid_config();
    FakeProcessPlatform fake;
    int code = -1;
    std::thread main_thread([&] { code = ProcessEntry<ServiceHost>::main(fake); });
    // This log line takes the place of the scripted host's "run" step as the sign that the event
    // will meet a started host.
    ASSERT_TRUE(wait_for_log("Service started"));
    EXPECT_EQ(fake.deliver_console_event(os::ctrl_c_event), true);
    main_thread.join();
    EXPECT_EQ(code, 0);
    EXPECT_NE(read_logs().find("Service stopped gracefully"), std::string::npos);
}

// The same missing file as in console mode, but here the exit code is 0 and the failure shows only
// in the report.
TEST_F(EntryWithServiceHostTest, ServiceModeConfigurationErrorGivesOneStoppedReport)
{
    FakeProcessPlatform fake;
    fake.set_console_window(false);
    fake.set_started_by_service_control_manager(true);
    EXPECT_EQ(ProcessEntry<ServiceHost>::main(fake), 0);
    EXPECT_EQ(report_texts(fake), (Lines{"1 0"}));
}

TEST_F(EntryWithServiceHostTest, ServiceModeRunsUntilTheStopControl)
{
    write_valid_config();
    FakeProcessPlatform fake;
    fake.set_console_window(false);
    fake.set_started_by_service_control_manager(true);
    int code = -1;
    std::thread main_thread([&] { code = ProcessEntry<ServiceHost>::main(fake); });
    ASSERT_TRUE(fake.wait_for_status(os::service_running, deadline));
    // The running report can come before the host has logged its start, so both are awaited before
    // the stop is sent.
    ASSERT_TRUE(wait_for_log("Service started"));
    EXPECT_TRUE(fake.send_service_control(os::service_control_stop));
    main_thread.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(report_texts(fake), (Lines{"4 1", "3 1", "1 1"}));
    EXPECT_NE(read_logs().find("Service stopped gracefully"), std::string::npos);
}

} // namespace
} // namespace quorvane::halvistra
