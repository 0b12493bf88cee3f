#include "service/host/ServiceHost.h"

#include "halvistra_version.h"
#include "host_test_config.h"
#include "model/NmosCppModelInterface.h"
#include "service/LogSetup.h"
#include "tessaline/simulator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvane::halvistra
{
namespace
{

using namespace std::chrono_literals;
// Upper bound for the waits in these tests. A wait ends as soon as its condition holds, so the
// full time is spent only when something failed to happen.
constexpr auto deadline = 30s;

// The text deliberately holds a // comment, so each test that loads it also proves that comments
// are accepted, under the name config.json as well.
std::string valid_configuration()
{
    return "{\n  // in-process mode, polling once a second\n  " + test::test_nmos_section() +
           R"(,
  "service": { "model_polling_interval_ms": 1000, "verbosity": "info" }
})";
}

// Private config and log directories for one test, announced through the two environment
// variables. Declare it before the host: it is then destroyed after it, when nothing writes to the
// directories any more.
class HostEnvironment
{
public:
    HostEnvironment()
    {
        // The process id and the test name together keep parallel test processes apart. The test
        // info is null outside a running test, so an environment can only be made inside a test
        // body.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root =
            fs::temp_directory_path() / ("halvistra-host-" + std::to_string(::getpid()) + "-" + info->name());
        // Clears what an aborted earlier process with the same id may have left, since old logs
        // would upset the checks on file counts.
        fs::remove_all(root);
        config_dir = root / "config";
        log_dir = root / "logs";
        // The log directory is not created here. Tests that plant files or directories in it
        // create it themselves, and main_logs copes with its absence.
        fs::create_directories(config_dir);
        // Both values must be saved before the first setenv, or the destructor would restore the
        // test's own paths.
        save("HALVISTRA_CONFIG_PATH");
        save("HALVISTRA_LOG_PATH");
        ::setenv("HALVISTRA_CONFIG_PATH", config_dir.string().c_str(), 1);
        ::setenv("HALVISTRA_LOG_PATH", log_dir.string().c_str(), 1);
    }
    ~HostEnvironment()
    {
        for (const auto& [name, value] : saved)
        {
            // A variable that was unset before is removed again, which is not the same as setting
            // it to an empty text.
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
        // spdlog keeps loggers by name in a process-wide registry. Dropping this one frees the
        // name for the next host in the same process; when no such logger is registered, the call
        // does nothing.
        spdlog::drop("halvistra");
        fs::remove_all(root);
    }

    void write_config(const std::string& name, const std::string& text) const
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a host can read it.
        std::ofstream(config_dir / name) << text;
    }

    std::string bootstrap_log() const { return read(log_dir / "bootstrap.log"); }

    // Finds the files whose whole name fits the time stamp pattern: logs_20000101_000000.txt
    // counts, while logs.txt and bootstrap.log do not. Directories with a fitting name are left
    // out too. The order of the result is unspecified.
    std::vector<fs::path> main_logs() const
    {
        std::vector<fs::path> result;
        // Iterating over a directory that does not exist would throw, and a host that fails early
        // may not have made it.
        if (!fs::exists(log_dir))
        {
            return result;
        }
        for (const auto& entry : fs::directory_iterator(log_dir))
        {
            if (entry.is_regular_file() &&
                std::regex_match(entry.path().filename().string(), std::regex(R"(logs_\d{8}_\d{6}\.txt)")))
            {
                result.push_back(entry.path());
            }
        }
        return result;
    }

    // Gives the text only when exactly one main log exists. With none or several it returns an
    // empty string, so a test with older logs beside the new one has to pick its file itself.
    std::string main_log() const
    {
        const auto logs = main_logs();
        return logs.size() == 1 ? read(logs[0]) : std::string();
    }

    // Waits until the main log holds the text; false when the deadline passed first.
    bool wait_for_main_log(const std::string& text) const
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        // Each round looks for the file again and reads it whole, so the wait may begin before the
        // log exists.
        while (main_log().find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > until)
            {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // A file that cannot be opened reads as an empty string, just like an empty one. A check that
    // a text is absent therefore proves something only beside a check that another text is
    // present.
    static std::string read(const fs::path& path)
    {
        std::ifstream input(path);
        std::stringstream text;
        text << input.rdbuf();
        return text.str();
    }

    fs::path root;
    fs::path config_dir;
    fs::path log_dir;

private:
    void save(const std::string& name)
    {
        // The value is copied into a string at once, because a later setenv may invalidate the
        // pointer that getenv returned.
        const char* value = std::getenv(name.c_str());
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Name and former value of each changed variable; nullopt stands for a variable that was not
    // set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Runs ServiceHost::run, or another step of the host, on a thread of its own.
class RunningHost
{
public:
    // The step is a pointer to a member function without arguments, so the same class can run
    // setup when a test needs to act while setup is blocked.
    explicit RunningHost(ServiceHost& host, void (ServiceHost::*step)() = &ServiceHost::run)
        : thread(
              [this, &host, step]
              {
                  try
                  {
                      (host.*step)();
                  }
                  catch (...)
                  {
                      // An exception that left the thread function would end the whole test
                      // process, so it is only noted here. It is set before returned, so whoever
                      // sees returned as true also sees the final value of failed.
                      failed = true;
                  }
                  returned = true;
              })
    {
    }
    // Destroying a joinable std::thread ends the process, hence the join. It blocks until the step
    // returns, so the step must end by itself or have been asked to stop.
    ~RunningHost() { join(); }
    void join()
    {
        // Tests join explicitly and the destructor joins again; the check makes the second call do
        // nothing.
        if (thread.joinable())
        {
            thread.join();
        }
    }

    // The flags are declared before the thread because members are initialised in declaration
    // order: the thread may write to them as soon as it starts.
    std::atomic<bool> returned{false};
    std::atomic<bool> failed{false};

private:
    std::thread thread;
};

// Returns the message of the exception from setup, or a marker text when there is none, so a test
// can compare one string for both outcomes. An exception not derived from std::exception passes
// through and fails the test.
std::string setup_failure(ServiceHost& host)
{
    try
    {
        host.setup();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(no failure)";
}

// The positions of the texts in the log, in order; fails the test when one is missing or out of
// order.
void expect_in_order(const std::string& log, const std::vector<std::string>& texts)
{
    std::size_t from = 0;
    for (const std::string& text : texts)
    {
        const std::size_t at = log.find(text, from);
        // A failed ASSERT leaves only this function; the calling test goes on with its next
        // statement.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << text << "\nin:\n" << log;
        // The next search begins behind this match, so matches cannot overlap and a text listed
        // twice must occur twice.
        from = at + text.size();
    }
}

TEST(ServiceHostTest, StartsAndStopsInOrder)
{
    HostEnvironment environment;
    environment.write_config("config.jsonc", valid_configuration());
    ServiceHost host;
    host.setup();

    const std::string bootstrap = environment.bootstrap_log();
    EXPECT_NE(bootstrap.find("[halvistra_bootstrap] [info] Loading configuration from: " +
                             (environment.config_dir / "config.jsonc").string()),
              std::string::npos)
        << bootstrap;
    // The version line belongs to the main log, which is checked below; the bootstrap log covers
    // only the loading of the configuration.
    EXPECT_EQ(bootstrap.find("version"), std::string::npos);

    {
        RunningHost running(host);
        // The stop has to wait for this line. A stop that came earlier would take the path of a
        // run that never starts, which has a test of its own.
        ASSERT_TRUE(environment.wait_for_main_log("Service started"));
        host.request_stop();
        running.join();
        EXPECT_FALSE(running.failed);
    }
    const std::string log = environment.main_log();
    expect_in_order(log,
                    {"[halvistra] [info] Quorvane Halvistra version 2.0.2",
                     "[halvistra] [info] Service started", "[halvistra] [info] Service stopped gracefully"});
    // The file had its current name and the mode is in-process, so neither the deprecation notice
    // nor the on-board line may appear.
    EXPECT_EQ(log.find("Deprecation"), std::string::npos);
    EXPECT_EQ(log.find("On-board"), std::string::npos);
}

TEST(ServiceHostTest, FindsTheConfigurationFileByItsNames)
{
    const struct
    {
        const char* title;
        bool jsonc;
        bool json;
        // In this case the old name exists as a proper file, yet setup must fail: a directory
        // under the current name is an error and does not lead on to config.json.
        bool jsonc_is_directory;
        std::string loaded; // empty: setup fails
        bool deprecated;
    } cases[] = {
        {"both files: the current name wins", true, true, false, "config.jsonc", false},
        {"only the old name: loaded with a notice", false, true, false, "config.json", true},
        {"a directory in the place of the current name", false, true, true, "", false},
        {"no file", false, false, false, "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        HostEnvironment environment;
        const fs::path jsonc = environment.config_dir / "config.jsonc";
        const fs::path json = environment.config_dir / "config.json";
        if (c.jsonc)
        {
            environment.write_config("config.jsonc", valid_configuration());
        }
        if (c.json)
        {
            environment.write_config("config.json", valid_configuration());
        }
        if (c.jsonc_is_directory)
        {
            fs::create_directory(jsonc);
        }

        ServiceHost host;
        const std::string failure = setup_failure(host);
        if (c.loaded.empty())
        {
            // The two failures read differently: a directory is named alone, while a missing file
            // lists both paths in the order they were tried.
            const std::string expected =
                c.jsonc_is_directory
                    ? "Config path is not a file: " + jsonc.string()
                    : "Config file not found. Tried: " + jsonc.string() + " and " + json.string();
            EXPECT_EQ(failure, expected);
            EXPECT_NE(environment.bootstrap_log().find(
                          "[halvistra_bootstrap] [error] Failed to setup service: " + expected + "\n"),
                      std::string::npos)
                << environment.bootstrap_log();
            // Setup failed before the main log was made, so the bootstrap log is the only place
            // for the message.
            EXPECT_TRUE(environment.main_logs().empty());
            continue;
        }
        EXPECT_EQ(failure, "(no failure)");
        const fs::path loaded = environment.config_dir / c.loaded;
        EXPECT_NE(environment.bootstrap_log().find("Loading configuration from: " + loaded.string() + "\n"),
                  std::string::npos);
        const std::string notice = "[halvistra] [warning] Deprecation notice: config.json is deprecated and "
                                   "will be removed in a future "
                                   "release. Please migrate to config.jsonc. Loaded path: " +
                                   loaded.string() + "\n";
        // Comparing the search result with the flag checks both directions: the notice must be
        // there for config.json and must be missing for config.jsonc.
        EXPECT_EQ(environment.main_log().find(notice) != std::string::npos, c.deprecated)
            << environment.main_log();
    }
}

TEST(ServiceHostTest, ReportsConfigurationErrorsOnTheBootstrapLog)
{
    const struct
    {
        const char* title;
        std::string text;
        // Only the start of the message is fixed here. The rest is still checked, because the
        // whole message must turn up again in the bootstrap log.
        std::string failure_start;
    } cases[] = {
        {"syntax", R"({"nmos": {"uuid_seed": "ab", })", "Failed to parse configuration file: "},
        {"check", R"({"nmos": {"uuid_seed": "xyz", "host_ip": "127.0.0.1"}})",
         "Configuration validation failed: "},
        {"empty file", "", "Failed to parse configuration file: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        HostEnvironment environment;
        environment.write_config("config.jsonc", c.text);
        ServiceHost host;
        const std::string failure = setup_failure(host);
        // rfind with position 0 can match only at the very start, so the result is 0 exactly when
        // the message begins with this text.
        EXPECT_EQ(failure.rfind(c.failure_start, 0), 0u) << failure;
        EXPECT_NE(environment.bootstrap_log().find("[error] Failed to setup service: " + failure),
                  std::string::npos)
            << environment.bootstrap_log();
        // Neither the retention nor the main log was reached.
        EXPECT_TRUE(environment.main_logs().empty());
    }
}

TEST(ServiceHostTest, PrunesOldLogsBeforeTheNewOneAndLogsAtTheConfiguredLevel)
{
    HostEnvironment environment;
    // The old file name is chosen on purpose. It causes a warning, which passes the level "warn",
    // while the version line at level info must be held back, so one log shows both sides of the
    // filter.
    environment.write_config("config.json", "{" + test::test_nmos_section() + R"(,
        "service": {"verbosity": "warn", "max_log_files": 2}})");
    fs::create_directories(environment.log_dir);
    // Three names fit the time stamp pattern and two do not. The kept files are told apart by name
    // below, so all of them can have the same content.
    for (const char* old : {"logs_20000101_000000.txt", "logs_20000102_000000.txt",
                            "logs_20000103_000000.txt", "logs.txt", "notes.txt"})
    {
        std::ofstream(environment.log_dir / old) << "old";
    }
    ServiceHost host;
    ASSERT_NO_THROW(host.setup());

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(environment.log_dir))
    {
        names.insert(entry.path().filename().string());
    }
    // Two old ones kept, the new file beside them.
    EXPECT_EQ(names.size(), 5u);
    // The five names are the two kept logs, the new one, notes.txt and bootstrap.log. Of the
    // planted files, logs_20000101_000000.txt and logs.txt must therefore both be gone.
    EXPECT_TRUE(names.count("logs_20000102_000000.txt") && names.count("logs_20000103_000000.txt"));
    EXPECT_TRUE(names.count("notes.txt") && names.count("bootstrap.log"));

    // Several main logs exist here, so main_log() would return an empty string. The stamps have a
    // fixed width with the year first, so the greatest name is the latest, and today's date sorts
    // after those of 2000.
    std::string newest;
    for (const auto& path : environment.main_logs())
    {
        newest = std::max(newest, path.filename().string());
    }
    const std::string log = HostEnvironment::read(environment.log_dir / newest);
    EXPECT_EQ(log.find("Quorvane Halvistra version"), std::string::npos) << log;
    EXPECT_NE(log.find("[warning] Deprecation notice"), std::string::npos) << log;
}

TEST(ServiceHostTest, FailureToMakeTheMainLogIsReportedOnTheBootstrapLog)
{
    HostEnvironment environment;
    environment.write_config("config.jsonc", valid_configuration());
    // Directories under every name the main log can take in the next minute.
    fs::create_directories(environment.log_dir);
    // The stamp in the name has a resolution of one second, so sixty names cover now to now plus
    // 59 seconds. Setup has to reach the main log within that time to hit one of the directories.
    const auto now = std::chrono::system_clock::now();
    for (int second = 0; second < 60; ++second)
    {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second));
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "logs_%Y%m%d_%H%M%S.txt", &local);
        fs::create_directory(environment.log_dir / name);
    }
    ServiceHost host;
    const std::string failure = setup_failure(host);
    // The message itself is left open. What counts is that setup throws and that the same text
    // reaches the bootstrap log.
    EXPECT_NE(failure, "(no failure)");
    EXPECT_NE(environment.bootstrap_log().find("[error] Failed to setup service: " + failure),
              std::string::npos)
        << environment.bootstrap_log();
}

TEST(ServiceHostTest, GoesOnWithoutTheBootstrapFile)
{
    HostEnvironment environment;
    environment.write_config("config.jsonc", valid_configuration());
    // A directory with the name of the bootstrap log keeps that file from being opened. The call
    // makes the log directory on the way, so the main log can still be written.
    fs::create_directories(environment.log_dir / "bootstrap.log");
    ServiceHost host;
    ASSERT_NO_THROW(host.setup());
    EXPECT_NE(environment.main_log().find("Quorvane Halvistra version 2.0.2"), std::string::npos);
}

// Waits until the simulator holds a call of the function.
bool wait_for_held_call(const std::string& function)
{
    // Polls the simulator until the call is really stuck. A stop requested before that would meet
    // the host in a different state from the one under test.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until)
    {
        for (const auto& held : tessaline::sim::held_calls())
        {
            if (held.function == function)
            {
                return true;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Stand-in for ending the process: notes the exit code and the main log at that moment.
class ExitWatch
{
public:
    explicit ExitWatch(const HostEnvironment& environment) : environment(environment) {}

    // The returned function captures this object, so the watch must outlive the host it is given
    // to. Unlike a real process exit it returns, and the host's code goes on after it.
    std::function<void(int)> exit_process()
    {
        return [this](int code)
        {
            std::lock_guard<std::mutex> lock(mutex);
            codes.push_back(code);
            if (codes.size() == 1)
            {
                // Only the first exit takes a copy of the log, because the host keeps running and
                // may write more lines. The copy is made under the lock before the notification,
                // so it is complete once wait() has returned true.
                log_at_exit = environment.main_log();
            }
            exited.notify_all();
        };
    }

    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return exited.wait_for(lock, deadline, [&] { return !codes.empty(); });
    }

    std::vector<int> exit_codes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }

    std::string log()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return log_at_exit;
    }

private:
    // Held by reference: the environment must outlive the watch.
    const HostEnvironment& environment;
    std::mutex mutex;
    std::condition_variable exited;
    std::vector<int> codes;
    std::string log_at_exit;
};

// A stop is kept whenever it comes: after setup returned, or while a start-up board call was still
// held (the call then returns in time). The run ends at once without starting the node server or
// the poller, and the boards that setup mapped are given back to the hardware.
TEST(ServiceHostTest, AStopRequestedBeforeTheRunEndsItWithoutStarting)
{
    for (const bool during_held_call : {false, true})
    {
        SCOPED_TRACE(during_held_call ? "stop while a start-up board call is held" : "stop after setup");
        HostEnvironment environment;
        // Level trace lets all lines through, so the missing poll line checked below cannot be
        // explained by the log level.
        environment.write_config("config.jsonc", "{" + test::test_nmos_section() + R"(,
            "service": { "model_polling_interval_ms": 100, "verbosity": "trace" }})");
        tessaline::sim::load_rig(tessaline::sim::Rig::default_rig());
        ExitWatch exit_watch(environment);
        ServiceHostParts parts = ServiceHostParts::real();
        parts.exit_process = exit_watch.exit_process();
        ServiceHost host(std::move(parts));

        if (during_held_call)
        {
            // Ten minutes is far more than the test's 30 second deadline, so the call comes back
            // through release_held_calls and not because the hold ran out.
            tessaline::sim::hold_call({"TLX_OpenBoardHandle", 0, std::chrono::minutes(10)});
            RunningHost setting_up(host, &ServiceHost::setup);
            ASSERT_TRUE(wait_for_held_call("TLX_OpenBoardHandle"));
            // The stop must arrive while the call is held, and only then is the call released.
            // Setup is expected to finish normally all the same; the later run has to act on the
            // stop.
            host.request_stop();
            tessaline::sim::release_held_calls();
            setting_up.join();
            ASSERT_FALSE(setting_up.failed);
        }
        else
        {
            host.setup();
            host.request_stop();
        }
        // Automatic start being off shows that setup took the board. Without this check, finding
        // it on at the end would not prove that the board was given back.
        ASSERT_FALSE(tessaline::sim::board_status(0).auto_start) << "setup took the board";

        RunningHost running(host);
        // Polls with a limit instead of joining at once, because a join would hang for ever if the
        // early stop had been lost.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!running.returned && std::chrono::steady_clock::now() < until)
        {
            std::this_thread::sleep_for(5ms);
        }
        // The result is kept before the rescue stop, since after the join the flag would be true
        // in either case.
        const bool returned = running.returned;
        if (!returned)
        {
            host.request_stop(); // the early stop was lost: end the run so that the test can end
        }
        running.join();
        ASSERT_TRUE(returned) << "the run went on after a stop asked for before it";
        EXPECT_FALSE(running.failed);

        const std::string log = environment.main_log();
        expect_in_order(log, {"[info] Stop requested during start-up; the service is not started",
                              "[info] Service stopped gracefully"});
        EXPECT_EQ(log.find("Service started"), std::string::npos) << log;
        EXPECT_EQ(log.find("ModelSynchronizer poll start"), std::string::npos) << "a poll pass ran";
        EXPECT_TRUE(tessaline::sim::board_status(0).auto_start) << "the board was not given back";
        EXPECT_TRUE(exit_watch.exit_codes().empty());
    }
}

TEST(ServiceHostTest, OnBoardModeSaysTheLocalNodeServerIsDisabled)
{
    HostEnvironment environment;
    environment.write_config("config.jsonc",
                             R"({"nmos": {"uuid_seed": "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29"},
        "service": {"on_board": true, "model_polling_interval_ms": 100},
        "nmos_on_board": [{"host_ip": "192.168.10.11"}]})");
    ServiceHost host;
    host.setup();
    RunningHost running(host);
    ASSERT_TRUE(environment.wait_for_main_log("Service started"));
    host.request_stop();
    running.join();
    expect_in_order(environment.main_log(), {"[info] On-board mode: local NodeServer is disabled",
                                             "[info] Service started", "[info] Service stopped gracefully"});
}

// What the stand-ins of the order test saw, in order. Before each note it looks whether the mapped
// board was given back to the hardware (automatic start on again), which
// disable_on_board_nmos_on_all_boards does, and notes that first.
class StopOrder
{
public:
    void note(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The board is looked at only when an event is noted, so its entry lands between the
        // previous event and this one. If "node server stopped" still sees it taken and "run
        // returned" sees it free, the entry goes between these two. The board must have been taken
        // before the first note, or the entry would come first.
        if (!boards_given_back && tessaline::sim::board_status(0).auto_start)
        {
            boards_given_back = true;
            events.push_back("boards given back");
        }
        events.push_back(event);
    }

    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    std::mutex mutex;
    std::vector<std::string> events;
    bool boards_given_back = false;
};

class NotingPoller : public Poller
{
public:
    NotingPoller(std::function<void()> task, double interval, const std::string& name, StopOrder& order)
        : Poller(std::move(task), interval, name), name(name), order(order)
    {
    }
    // A derived destructor body runs before the base class destructor, so the note marks the
    // beginning of the release.
    ~NotingPoller() override { order.note(name + " released"); }

    const std::string name;

private:
    StopOrder& order;
};

class NotingNodeServer : public NodeServer
{
public:
    NotingNodeServer(const Configuration& configuration, std::shared_ptr<NodeAdapter> adapter,
                     std::shared_ptr<spdlog::logger> logger, StopOrder& order)
        : NodeServer(configuration, std::move(adapter), std::move(logger)), order(order)
    {
    }
    ~NotingNodeServer() override { order.note("node server released"); }

private:
    StopOrder& order;
};

class NotingModel : public NmosCppModelInterface
{
public:
    NotingModel(NodeServer& server, std::shared_ptr<spdlog::logger> logger, StopOrder& order)
        : NmosCppModelInterface(server.model(), std::move(logger), HALVISTRA_PRODUCT_TEXT), order(order)
    {
    }
    // The interface was built on the node model of the server, so this note has to come before the
    // one from the server's destructor.
    ~NotingModel() override { order.note("model interface released"); }

private:
    StopOrder& order;
};

// The pollers stop before the node server closes, the node server closes before the boards are
// given back, and the tear-down releases the pollers (the on-board one first), then the
// synchronizer's model interface, and only then the node server whose node model it works on.
TEST(ServiceHostTest, StopsAndReleasesItsPartsInOrder)
{
    const struct
    {
        const char* mode;
        std::string configuration;
        // The complete list of events: the comparison is on the whole vector, so an extra or
        // missing event fails as well as a wrong order. The on-board case has no node server or
        // model interface entries.
        std::vector<std::string> order;
    } cases[] = {
        {"in-process",
         "{" + test::test_nmos_section() + R"(, "service": {"model_polling_interval_ms": 100}})",
         {"nmos-poll stopped", "node server stopped", "boards given back", "run returned",
          "nmos-poll released", "model interface released", "node server released"}},
        {"on-board",
         R"({"nmos": {"uuid_seed": "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29"},
             "service": {"on_board": true, "model_polling_interval_ms": 100},
             "nmos_on_board": [{"host_ip": "192.168.10.11"}]})",
         {"nmos-poll stopped", "nmos-async-poll stopped", "boards given back", "run returned",
          "nmos-async-poll released", "nmos-poll released"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        HostEnvironment environment;
        environment.write_config("config.jsonc", c.configuration);
        tessaline::sim::load_rig(tessaline::sim::Rig::default_rig());
        // Declared before the host, because the destructors of the host's parts still write their
        // notes here.
        StopOrder order;
        ServiceHostParts parts = ServiceHostParts::real();
        parts.node_server = [&order](const Configuration& configuration, std::shared_ptr<NodeAdapter> adapter,
                                     std::shared_ptr<spdlog::logger> logger) {
            return std::make_unique<NotingNodeServer>(configuration, std::move(adapter), std::move(logger),
                                                      order);
        };
        parts.in_process_model = [&order](NodeServer& server, std::shared_ptr<spdlog::logger> logger)
        { return std::make_shared<NotingModel>(server, std::move(logger), order); };
        parts.poller = [&order](std::function<void()> task, double interval, std::string name)
        { return std::make_unique<NotingPoller>(std::move(task), interval, name, order); };
        parts.stop_poller = [&order](Poller& poller)
        {
            // The real stop runs first, so the note means that the stop has returned, not that it
            // was asked for.
            poller.stop();
            // The cast to a reference throws if the poller did not come from the factory above, so
            // a poller made another way cannot go unnoticed.
            order.note(dynamic_cast<NotingPoller&>(poller).name + " stopped");
        };
        parts.stop_node_server = [&order](NodeServer& server)
        {
            server.stop();
            order.note("node server stopped");
        };
        {
            // The end of this scope destroys the host, which brings the "released" entries after
            // "run returned".
            ServiceHost host(std::move(parts));
            host.setup();
            ASSERT_FALSE(tessaline::sim::board_status(0).auto_start) << "the board was taken at start";
            {
                RunningHost running(host);
                ASSERT_TRUE(environment.wait_for_main_log("Service started"));
                host.request_stop();
                running.join();
                ASSERT_FALSE(running.failed);
            }
            // Separates what the run does from what the tear-down does. It is also the latest
            // point at which the returned boards are noticed before the releases are noted.
            order.note("run returned");
        }
        EXPECT_EQ(order.seen(), c.order);
    }
}

// A board call that does not return, in setup (opening a board) or in a poll pass of the running
// service: the stop gives up on it after its bound, names the call and the board in the log and ends
// the process with exit code 1 (here the stand-in notes it, and the call is let go so that the test
// can end). A start that never finished never says it started.
TEST(ServiceHostTest, AStopThatABoardCallHoldsUpEndsAfterItsBoundNamingTheCall)
{
    const struct
    {
        bool in_setup;
        const char* function;
        const char* call;
    } cases[] = {
        {true, "TLX_OpenBoardHandle", "open_board"},
        {false, "TLQ_GetStreamPropertyFromIndex", "get_stream_property_from_index"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.in_setup ? "in setup" : "in a poll pass");
        HostEnvironment environment;
        environment.write_config("config.jsonc", "{" + test::test_nmos_section() +
                                                     R"(, "service": {"model_polling_interval_ms": 100}})");
        tessaline::sim::load_rig(tessaline::sim::Rig::default_rig());
        ExitWatch exit_watch(environment);
        ServiceHostParts parts = ServiceHostParts::real();
        // Very short next to the ten minute hold, so the stop cannot finish in time. The same
        // number appears in the expected log line.
        parts.stop_bound = 200ms;
        parts.exit_process = exit_watch.exit_process();
        ServiceHost host(std::move(parts));

        // Optional because the two cases start different steps, and because reset() joins the
        // thread at a chosen moment.
        std::optional<RunningHost> running;
        if (c.in_setup)
        {
            // The hold must be in place before setup starts, or setup could pass the call first.
            tessaline::sim::hold_call({c.function, 0, std::chrono::minutes(10)});
            running.emplace(host, &ServiceHost::setup);
        }
        else
        {
            host.setup();
            running.emplace(host);
            ASSERT_TRUE(environment.wait_for_main_log("Service started"));
            // Placed only after the start has been logged, so that a poll pass runs into it and
            // not the start-up. With a polling interval of 100 ms the next pass is soon due.
            tessaline::sim::hold_call({c.function, 0, std::chrono::minutes(10)});
        }
        ASSERT_TRUE(wait_for_held_call(c.function)) << "the call was not reached";
        host.request_stop();
        const bool exited = exit_watch.wait();
        // The call is released and the thread joined before the result is asserted. Otherwise a
        // failed assertion would leave the join waiting for the held call.
        tessaline::sim::release_held_calls();
        running.reset();
        ASSERT_TRUE(exited) << "the stop still waits for the board call";

        EXPECT_EQ(exit_watch.exit_codes().front(), 1);
        // This is the log as it was at the exit. The current file may already hold lines written
        // after the call was let go.
        const std::string log = exit_watch.log();
        expect_in_order(log, {"[halvistra] [error] Service stop did not finish within 200 ms; exiting without "
                              "waiting for what still runs",
                              std::string("[halvistra] [error] Board 0 has not returned from the board call ") +
                                  c.call + "; not waiting for it"});
        if (c.in_setup)
        {
            // Setup was still blocked at the exit, so the start line must be missing. In the other
            // case the test itself waited for that line.
            EXPECT_EQ(log.find("Service started"), std::string::npos) << log;
        }
    }
}

// A listening socket on a loopback port, for as long as it lives.
class BusyPort
{
public:
    // The port number is chosen first and then occupied; listening tells whether that worked, and
    // the test must check it before relying on the port.
    BusyPort() : port(::test_support::free_port())
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The conditions are evaluated left to right and stop at the first failure, so bind and
        // listen are not called without a valid socket.
        listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 1) == 0;
    }
    ~BusyPort()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
    // A copy would hold the same descriptor, and the second destructor would close it again, by
    // then perhaps as another open file.
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;

    unsigned short port;
    bool listening = false;

private:
    int fd = -1;
};

TEST(ServiceHostTest, AFailureToRunIsLoggedOnTheMainLogAndRethrown)
{
    HostEnvironment environment;
    BusyPort busy;
    ASSERT_TRUE(busy.listening);
    const std::string port = std::to_string(busy.port);
    // The node API and the manifest share the busy port, while the connection API gets a free one.
    // The failure can then only name the busy port.
    environment.write_config(
        "config.jsonc",
        R"({"nmos": {"uuid_seed": "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29", "host_ip": "127.0.0.1",
        "node_api_port": )" +
            port + R"(, "manifest_port": )" + port + R"(, "connection_api_port": )" +
            std::to_string(::test_support::free_port()) + "}}");
    ServiceHost host;
    // Setup succeeds although the port is taken, because the port is opened only by run.
    host.setup();

    std::string failure;
    try
    {
        // Called on the test thread, since this run is expected to throw instead of blocking, and
        // its message is needed here.
        host.run();
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    // The end of the text is the system's message for EADDRINUSE.
    const std::string expected = "cannot listen on port " + port + ": bind failed: Address already in use";
    EXPECT_EQ(failure, expected);
    const std::string log = environment.main_log();
    EXPECT_NE(log.find("[halvistra] [error] Failed to run service: " + expected + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Service started"), std::string::npos) << log;
}

TEST(ServiceHostTest, RunWithoutSetupFailsClearly)
{
    // No HostEnvironment is needed, as the test never calls setup and supplies no configuration.
    ServiceHost host;
    EXPECT_THROW(host.run(), std::logic_error);
}

} // namespace
} // namespace quorvane::halvistra
