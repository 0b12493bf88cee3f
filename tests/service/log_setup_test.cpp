/*
 * Checks where configuration and log files are placed, how verbosity names map to spdlog levels,
 * and how the bootstrap and main loggers behave. The fixture points HALVISTRA_LOG_PATH at a
 * scratch directory, so the loggers under test write there and the results are read back from
 * disk. The environment and spdlog's registry belong to the whole process, so a guard restores the
 * variables and teardown drops the registered logger. The two loggers differ on failure: the
 * bootstrap logger carries on without its file, while the main logger throws.
 */
#include "service/LogSetup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvane::halvistra
{
namespace
{

// Sets or unsets environment variables for one test and puts the old values back.
class EnvironmentGuard
{
public:
    // Undoes the changes from last to first, so a variable set twice ends with its oldest value.
    // If X was "a" and was set to "b" and then "c", the saved values are "a" and "b". Going
    // backwards applies "b" and then "a".
    ~EnvironmentGuard()
    {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        {
            apply(it->first, it->second);
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before apply runs, because the pointer from getenv may stop
        // being valid once the variable changes. An unset variable is stored as nullopt, which
        // keeps it apart from one that was set to an empty string.
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

private:
    // nullopt removes the variable, whereas an empty string leaves it defined but empty. The
    // directory tests depend on this difference.
    static void apply(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
        {
            ::setenv(name.c_str(), value->c_str(), 1);
        }
        else
        {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Returns the whole content as it is on disk at this moment, or an empty string if the file cannot
// be opened. The tests call it while a logger still has the file open, so they see only what has
// been flushed.
std::string read_file(const fs::path& path)
{
    std::ifstream input(path);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
}

// Picks out files named like a main log, so bootstrap.log or anything else in the directory does
// not affect the count. The order of the result is that of the directory listing.
std::vector<fs::path> main_log_files(const fs::path& directory)
{
    std::vector<fs::path> result;
    for (const auto& entry : fs::directory_iterator(directory))
    {
        if (std::regex_match(entry.path().filename().string(), std::regex(R"(logs_\d{8}_\d{6}\.txt)")))
        {
            result.push_back(entry.path());
        }
    }
    return result;
}

class LogSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               ("halvistra-log-setup-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root);
        fs::create_directories(root);
        // The path is only named here and not created. Making the missing directories is left to
        // the loggers, and the tests rely on that.
        log_dir = root / "var" / "log" / "halvistra";
        environment.set("HALVISTRA_LOG_PATH", log_dir.string());
    }
    void TearDown() override
    {
        // spdlog keeps registered loggers for the life of the process. Dropping this one lets go
        // of its log file and keeps it from showing up in a later test.
        spdlog::drop("halvistra");
        fs::remove_all(root);
    }

    // Destroyed after TearDown has run, which is when HALVISTRA_LOG_PATH gets back the value it
    // had before the test.
    EnvironmentGuard environment;
    fs::path root;
    fs::path log_dir;
};

TEST_F(LogSetupTest, DirectoriesComeFromTheEnvironment)
{
    const std::optional<std::string> unset;
    // Inputs for the three variables and the two directories expected from them. An empty path
    // variable counts as unset, but an empty PROGRAMDATA is used as it stands and yields a
    // relative path.
    const struct
    {
        const char* title;
        std::optional<std::string> config_path;
        std::optional<std::string> log_path;
        std::optional<std::string> program_data;
        fs::path config_dir;
        fs::path log_dir;
    } cases[] = {
        {"both set", "/etc/halvistra", "/var/log/halvistra", "/pd", "/etc/halvistra", "/var/log/halvistra"},
        {"both unset", unset, unset, "/pd", "/pd/quorvane/halvistra", "/pd/quorvane/halvistra"},
        {"empty counts as unset", "", "", "/pd", "/pd/quorvane/halvistra", "/pd/quorvane/halvistra"},
        {"one of each", "relative/config", "", "/pd", "relative/config", "/pd/quorvane/halvistra"},
        {"an empty PROGRAMDATA makes them relative", unset, "", "", "quorvane/halvistra",
         "quorvane/halvistra"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        // Declared inside the loop, so the variables are put back after each row and no row sees
        // the values of the one before.
        EnvironmentGuard guard;
        guard.set("HALVISTRA_CONFIG_PATH", c.config_path);
        guard.set("HALVISTRA_LOG_PATH", c.log_path);
        guard.set("PROGRAMDATA", c.program_data);
        EXPECT_EQ(config_directory(), c.config_dir);
        EXPECT_EQ(log_directory(), c.log_dir);
    }
}

TEST_F(LogSetupTest, WithoutProgramDataTheDirectoriesAreAbsolute)
{
    EnvironmentGuard guard;
    guard.set("HALVISTRA_CONFIG_PATH", std::nullopt);
    // The fixture has already set this variable. Emptying it takes the same path as unsetting it
    // and brings the PROGRAMDATA rule into play.
    guard.set("HALVISTRA_LOG_PATH", "");
    guard.set("PROGRAMDATA", std::nullopt);
    for (const fs::path& directory : {config_directory(), log_directory()})
    {
        EXPECT_TRUE(directory.is_absolute()) << directory;
        EXPECT_EQ(directory.filename(), "halvistra");
        EXPECT_EQ(directory.parent_path().filename(), "quorvane");
        // Only the last three parts are compared, ProgramData/quorvane/halvistra, and what stands
        // before them is left open apart from the path being absolute.
        EXPECT_EQ(directory.parent_path().parent_path().filename(), "ProgramData");
    }
}

TEST_F(LogSetupTest, CandidatesAreTheCurrentFileNameThenTheDeprecatedOne)
{
    environment.set("HALVISTRA_CONFIG_PATH", "/srv/config");
    EXPECT_EQ(config_file_candidates(),
              (std::vector<fs::path>{"/srv/config/config.jsonc", "/srv/config/config.json"}));
    const fs::path log_file = new_log_file_path();
    EXPECT_EQ(log_file.parent_path(), log_dir);
    EXPECT_TRUE(std::regex_match(log_file.filename().string(), std::regex(R"(logs_\d{8}_\d{6}\.txt)")));
}

TEST_F(LogSetupTest, VerbosityNamesSelectLevels)
{
    // The accepted names are not quite spdlog's own: "fatal" stands for its critical level, while
    // "critical" is refused below. Matching is exact, so "WARN" is refused as well.
    const std::pair<const char*, spdlog::level::level_enum> cases[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"fatal", spdlog::level::critical},
    };
    for (const auto& [name, level] : cases)
    {
        EXPECT_EQ(verbosity_to_level(name), level) << name;
    }
    for (const char* wrong : {"warning", "WARN", "critical", ""})
    {
        try
        {
            verbosity_to_level(wrong);
            ADD_FAILURE() << wrong;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(e.what(), std::string("Unknown verbosity: ") + wrong);
        }
    }
}

TEST_F(LogSetupTest, BootstrapLoggerWritesAFreshFileWithTheLinePattern)
{
    // Makes sure the logger itself has to create the directory, including its missing parents.
    ASSERT_FALSE(fs::exists(log_dir));
    {
        // The inner scope destroys the first logger and closes its file before the second one
        // opens the same path.
        auto first = make_bootstrap_logger();
        first->info("first start");
    }
    auto logger = make_bootstrap_logger();
    EXPECT_EQ(logger->name(), "halvistra_bootstrap");
    // The bootstrap logger is not in spdlog's registry, so the returned pointer is the way to
    // reach it.
    EXPECT_EQ(spdlog::get("halvistra_bootstrap"), nullptr);
    logger->debug("below the level");
    logger->info("second start {}", 2);

    // Flushed as written: read while the logger still holds the file.
    const std::string text = read_file(log_dir / "bootstrap.log");
    // regex_match must cover the entire text. A line left over from the first start, or the debug
    // line, would therefore make it fail.
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[halvistra_bootstrap\] \[info\] second start 2\n)")))
        << text;
}

TEST_F(LogSetupTest, BootstrapLoggerGoesOnWithoutItsFile)
{
    // A regular file where the log directory's parent should be: nothing can be made below it.
    std::ofstream(root / "blocked") << "x";
    // Overrides the fixture's value. The guard keeps both old values and restores them in reverse
    // order.
    environment.set("HALVISTRA_LOG_PATH", (root / "blocked" / "logs").string());
    std::shared_ptr<spdlog::logger> logger;
    ASSERT_NO_THROW(logger = make_bootstrap_logger());
    // Only the console sink remains when the file cannot be opened, and logging through it still
    // works.
    EXPECT_EQ(logger->sinks().size(), 1u);
    EXPECT_NO_THROW(logger->error("console only"));
}

TEST_F(LogSetupTest, MainLoggerWritesOnlyFromItsLevelUp)
{
    // Levels and the messages that must reach the file, in the order they are logged below. At
    // warn, for example, trace, debug and info are left out.
    const struct
    {
        spdlog::level::level_enum level;
        std::vector<std::string> written;
    } cases[] = {
        {spdlog::level::critical, {"critical"}},
        {spdlog::level::warn, {"warning", "error", "critical"}},
        {spdlog::level::trace, {"trace", "debug", "info", "warning", "error", "critical"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(spdlog::level::to_string_view(c.level).data());
        // Clears the file of the previous row. Rows that start in different seconds would
        // otherwise leave several files, and rows in the same second would share one.
        fs::remove_all(log_dir);
        auto logger = make_main_logger(c.level);
        EXPECT_EQ(logger->name(), "halvistra");
        EXPECT_EQ(spdlog::get("halvistra"), logger);
        logger->trace("m trace");
        logger->debug("m debug");
        logger->info("m info");
        logger->warn("m warning");
        logger->error("m error");
        logger->critical("m critical");

        const auto files = main_log_files(log_dir);
        ASSERT_EQ(files.size(), 1u);
        std::istringstream lines(read_file(files[0]));
        std::vector<std::string> written;
        for (std::string line; std::getline(lines, line);)
        {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(
                line, match,
                std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[halvistra\] \[\w+\] m (\w+))")))
                << line;
            // Collects the word after "m", which is the message's own text. The level name in
            // brackets has to be present but is not compared.
            written.push_back(match[1]);
        }
        EXPECT_EQ(written, c.written);
    }
}

// A start within the same second as the one before gets the same file name; it writes after the
// earlier start's lines instead of emptying the file.
TEST_F(LogSetupTest, MainLoggerWritesAfterAnEarlierStartOfTheSameSecond)
{
    // A try whose steps straddle a second has two names in play, and is made again.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        fs::remove_all(log_dir);
        // The directory is made here because the test writes the earlier file itself, before a
        // logger exists that could create it.
        fs::create_directories(log_dir);
        const fs::path path = new_log_file_path();
        std::ofstream(path) << "the earlier start's line\n";
        auto logger = make_main_logger(spdlog::level::info);
        logger->info("this start's line");
        // An unchanged name after logging means the logger used the same name in between. If the
        // second has moved on, the logger may have written to another file, so this try proves
        // nothing.
        if (new_log_file_path() != path)
        {
            continue;
        }
        const std::string text = read_file(path);
        // Position 0 shows that the earlier line is still the start of the file. The new line is
        // searched for separately, because a timestamp comes before it.
        EXPECT_EQ(text.find("the earlier start's line\n"), 0u) << text;
        EXPECT_NE(text.find("] [halvistra] [info] this start's line\n"), std::string::npos) << text;
        return;
    }
    // Reached only if the clock changed second during each of the 20 tries. The limit keeps the
    // loop from running forever.
    FAIL() << "no try fell within one second";
}

TEST_F(LogSetupTest, MainLoggerReplacesTheRegisteredOneAndFailsWithoutItsFile)
{
    // Both loggers carry the name "halvistra", and spdlog throws when a name already taken is
    // registered again. The earlier one therefore has to leave the registry first, although the
    // pointer held here remains usable.
    auto first = make_main_logger(spdlog::level::info);
    auto second = make_main_logger(spdlog::level::info);
    EXPECT_NE(first, second);
    EXPECT_EQ(spdlog::get("halvistra"), second);

    std::ofstream(root / "blocked") << "x";
    environment.set("HALVISTRA_LOG_PATH", (root / "blocked" / "logs").string());
    // A file stands where a directory is needed, so the log file cannot be opened. Here the error
    // reaches the caller as spdlog's own exception type.
    EXPECT_THROW(make_main_logger(spdlog::level::info), spdlog::spdlog_ex);
}

} // namespace
} // namespace quorvane::halvistra
