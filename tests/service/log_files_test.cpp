/*
 * Checks how timestamped log file names are made and how old files of the same name family are
 * deleted. The fixture gives each test its own empty directory, the tests fill it with small
 * files, and after remove_old_log_files they compare the complete set of names left behind. Age is
 * judged by the numbers in the name, not by file times, so no test has to set a modification time.
 * Failing calls must leave the directory as it was, which is checked for paths that are not
 * directories and for numbers that are too large.
 */
#include "service/log_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvane::halvistra
{
namespace
{

// Owns a scratch directory under the system's temporary directory. Its name holds the process id
// and the test's name, so test processes running side by side do not delete each other's files.
class LogFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        directory = fs::temp_directory_path() /
                    ("halvistra-log-files-" + std::to_string(::getpid()) + "-" + info->name());
        // A run that was cut short may have left a directory of the same name, and its files would
        // upset the comparisons of names.
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    // The stream is a temporary, so the file is written and closed by the end of the statement and
    // exists when the next line runs.
    void touch(const std::string& name) const { std::ofstream(directory / name) << name; }

    // Lists the directory without going into subdirectories. Links and directories are included,
    // and the set makes the result independent of the order in which the file system returns
    // entries.
    std::set<std::string> names() const
    {
        std::set<std::string> result;
        for (const auto& entry : fs::directory_iterator(directory))
        {
            result.insert(entry.path().filename().string());
        }
        return result;
    }

    fs::path directory;
};

std::string local_stamp_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // strftime returns the number of characters written, here 15 as in 20260101_000000, and that
    // becomes the string's length. The fixed width with the year first lets stamps be compared as
    // text.
    return std::string(text, std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local));
}

TEST_F(LogFilesTest, LogFilePathCarriesTheLocalTimeOfTheCallAndMakesNoFile)
{
    // Stamps are taken on both sides of the call, so the test still holds if the second changes in
    // between.
    const std::string before = local_stamp_now();
    const fs::path path = make_log_file_path("logs", "txt", directory);
    const std::string after = local_stamp_now();

    EXPECT_EQ(path.parent_path(), directory);
    // The match below refers into this string, so it needs a named variable that lives as long as
    // the match does.
    const std::string name = path.filename().string();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(logs_(\d{8}_\d{6})\.txt)"))) << name;
    // The stamps compare in time order as texts.
    EXPECT_LE(before, match[1].str());
    EXPECT_LE(match[1].str(), after);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogFilesTest, ArgumentsAreCheckedFirstInTheirOrder)
{
    // This directory is never created. If the directory were checked before the arguments, a
    // std::runtime_error would come out instead of the std::invalid_argument expected here.
    const fs::path missing = directory / "missing";
    // Rows with several bad arguments fix the order of the checks: the count first, then the base
    // name, then the extension.
    const struct
    {
        std::string base;
        std::string extension;
        int keep;
        std::string message;
    } cases[] = {
        {"logs", "txt", -1, "files_to_keep cannot be negative"},
        {"", "", -1, "files_to_keep cannot be negative"},
        {"", "txt", 0, "base_name cannot be empty"},
        {"", "", 0, "base_name cannot be empty"},
        {"logs", "", 0, "extension cannot be empty"},
    };
    for (const auto& c : cases)
    {
        try
        {
            remove_old_log_files(c.base, c.extension, c.keep, missing);
            ADD_FAILURE() << "no exception for " << c.message;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(LogFilesTest, DirectoryMustExistAndBeADirectory)
{
    touch("logs_1.txt");
    const fs::path missing = directory / "missing";
    const fs::path file = directory / "logs_1.txt";
    try
    {
        remove_old_log_files("logs", "txt", 0, missing);
        ADD_FAILURE() << "no exception for a missing directory";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(e.what(), "Directory does not exist: " + missing.string());
    }
    try
    {
        remove_old_log_files("logs", "txt", 0, file);
        ADD_FAILURE() << "no exception for a file";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(e.what(), "Path is not a directory: " + file.string());
    }
    // The file belongs to the family and the count was 0, so it would have been deleted had the
    // call gone on to treat it as a log file.
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(LogFilesTest, KeepsTheNewestOfTheFamilyAndEverythingElse)
{
    // Each row lists the files present, the count to keep and the names that must remain. Numbers
    // are compared by value, so logs_10 is newer than logs_2 although it sorts first as text.
    // Files outside the family neither count towards the number kept nor get deleted.
    const struct
    {
        const char* title;
        std::vector<std::string> files;
        int keep;
        std::set<std::string> remaining;
    } cases[] = {
        {"empty directory", {}, 0, {}},
        {"the documented mix",
         {"logs_20260101_000000.txt", "logs_20260102_000000.txt", "logs.txt", "bootstrap.log"},
         1,
         {"logs_20260102_000000.txt", "bootstrap.log"}},
        {"keep 0 deletes the whole family only",
         {"logs.txt", "logs_3.txt", "logs_20260101_000000.txt", "bootstrap.log", "other.txt"},
         0,
         {"bootstrap.log", "other.txt"}},
        {"numbers compare as numbers; a bare name counts as 1 and _0 as 0",
         {"logs_10.txt", "logs_2.txt", "logs.txt", "logs_0.txt"},
         2,
         {"logs_10.txt", "logs_2.txt"}},
        {"bare name after _0", {"logs.txt", "logs_0.txt"}, 1, {"logs.txt"}},
        {"numbered files are older than every timestamped one",
         {"logs_99999999.txt", "logs_20200101_000000.txt"},
         1,
         {"logs_20200101_000000.txt"}},
        {"time of day breaks a tie of dates",
         {"logs_20260101_100000.txt", "logs_20260101_090000.txt", "logs_20251231_235959.txt"},
         1,
         {"logs_20260101_100000.txt"}},
        {"the key follows the name, not the file's age",
         {"logs_20300101_000000.txt", "logs_20260101_000000.txt"},
         1,
         {"logs_20300101_000000.txt"}},
        {"a family no larger than the count stays whole",
         {"logs_1.txt", "logs_20260101_000000.txt"},
         2,
         {"logs_1.txt", "logs_20260101_000000.txt"}},
        {"near misses are not of the family",
         {"Logs_1.txt", "logs_1.TXT", "logs_.txt", "logs_1_.txt", "logs_1.txt.bak", "xlogs_1.txt",
          "logs_a.txt", "logs_1_2_3.txt", "logs_-1.txt", "logs_20260101_000000.log", "logs_5.txt"},
         0,
         {"Logs_1.txt", "logs_1.TXT", "logs_.txt", "logs_1_.txt", "logs_1.txt.bak", "xlogs_1.txt",
          "logs_a.txt", "logs_1_2_3.txt", "logs_-1.txt", "logs_20260101_000000.log"}},
        {"the largest number that fits",
         {"logs_9223372036854775807.txt", "logs_3.txt"},
         1,
         {"logs_9223372036854775807.txt"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        // The rows share one fixture directory, so it is emptied before each of them. Otherwise
        // survivors of one row would count in the next.
        fs::remove_all(directory);
        fs::create_directories(directory);
        for (const std::string& file : c.files)
        {
            touch(file);
        }
        remove_old_log_files("logs", "txt", c.keep, directory);
        EXPECT_EQ(names(), c.remaining);
    }
}

TEST_F(LogFilesTest, OnlyRegularFilesCountAndLinksAreFollowed)
{
    // The name fits the family but belongs to a directory, so it must survive even with a count of
    // 0.
    fs::create_directory(directory / "logs_1.txt");
    fs::create_directories(directory / "elsewhere");
    std::ofstream(directory / "elsewhere" / "target") << "kept";
    fs::create_symlink(directory / "elsewhere" / "target", directory / "logs_2.txt");
    // The target does not exist, so this link leads to no regular file.
    fs::create_symlink(directory / "nowhere", directory / "logs_3.txt");
    fs::create_symlink(directory / "elsewhere", directory / "logs_4.txt");

    remove_old_log_files("logs", "txt", 0, directory);

    // The link to a regular file is of the family and is removed itself; its target stays. The
    // directory, the dangling link and the link to a directory are not regular files.
    EXPECT_EQ(names(), (std::set<std::string>{"elsewhere", "logs_1.txt", "logs_3.txt", "logs_4.txt"}));
    EXPECT_TRUE(fs::exists(directory / "elsewhere" / "target"));
}

TEST_F(LogFilesTest, BaseNameAndExtensionAreLiteralText)
{
    touch("app.log_1.t+t");
    // Would be deleted if the dot in "app.log" acted as a pattern wildcard. In the same way "t+t"
    // read as a pattern would match the extension "ttt" below, and the open bracket in "a(b" would
    // not be a valid pattern at all.
    touch("appXlog_1.t+t");
    touch("app.log_2.ttt");
    touch("a(b_1.txt");
    remove_old_log_files("app.log", "t+t", 0, directory);
    remove_old_log_files("a(b", "txt", 0, directory);
    EXPECT_EQ(names(), (std::set<std::string>{"appXlog_1.t+t", "app.log_2.ttt"}));
}

TEST_F(LogFilesTest, NumbersBeyondSixtyFourBitsFailBeforeAnythingIsDeleted)
{
    // The first number is 2^63, one more than a signed 64-bit integer can hold.
    const char* too_large[] = {
        "logs_9223372036854775808.txt",
        "logs_99999999999999999999_000000.txt",
        // Each number fits, the combined key does not.
        "logs_9223372036854775_807000.txt",
        "logs_9223372036854775807_1.txt",
    };
    for (const char* name : too_large)
    {
        SCOPED_TRACE(name);
        fs::remove_all(directory);
        fs::create_directories(directory);
        // A normal member of the family that a count of 0 would delete. Its survival shows that
        // the names are all evaluated before the first deletion, in whatever order the directory
        // lists them.
        touch("logs_1.txt");
        touch(name);
        try
        {
            remove_old_log_files("logs", "txt", 0, directory);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_STREQ(e.what(), "stoll argument out of range");
        }
        EXPECT_EQ(names(), (std::set<std::string>{"logs_1.txt", name}));
    }
}

TEST_F(LogFilesTest, TheLargestKeysThatFitAreAccepted)
{
    // The two parts joined give 9223372036854775807, the largest signed 64-bit value. This key
    // must be accepted and must rank above the dated file, which is the one removed.
    touch("logs_9223372036854_775807.txt");
    touch("logs_20260101_000000.txt");
    remove_old_log_files("logs", "txt", 1, directory);
    EXPECT_EQ(names(), (std::set<std::string>{"logs_9223372036854_775807.txt"}));
}

} // namespace
} // namespace quorvane::halvistra
