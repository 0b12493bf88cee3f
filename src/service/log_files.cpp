/*
 * Builds time-stamped log file paths and deletes the lowest-ranked files of a log family beyond a
 * given count. Rank comes from the numbers in the file name, not from the file's modification
 * time. The clean-up first collects and ranks every matching name, then sorts, then deletes, so a
 * number out of range throws before any file is gone. Failures reach the caller as exceptions.
 */
#include "service/log_files.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quorvane::halvistra
{

namespace
{

// The two platform calls take their arguments in opposite order; both fill the caller's own struct
// instead of a shared static one.
std::tm local_time(std::time_t time)
{
    std::tm result{};
#ifdef _WIN32
    localtime_s(&result, &time);
#else
    localtime_r(&time, &result);
#endif
    return result;
}

// The name goes into the pattern as literal text: a base name such as "app.log" must not match
// "appXlog_1.txt" and have a stranger's file deleted.
std::string escape_for_regex(const std::string& text)
{
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string escaped;
    for (const char c : text)
    {
        if (special.find(c) != std::string::npos)
        {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

[[noreturn]] void throw_out_of_range()
{
    throw std::out_of_range("stoll argument out of range");
}

// from_chars reports overflow and empty input through its error code, and the end check refuses
// trailing characters; all of them become the same exception.
std::int64_t parse_number(const std::string& digits)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
    {
        throw_out_of_range();
    }
    return value;
}

// date * 1000000 + time, which for a real stamp is the fourteen digits read as one number. A sum
// beyond 64 bits counts as a number out of range instead of wrapping into a bogus order.
std::int64_t timestamp_key(const std::string& date, const std::string& time)
{
    constexpr std::int64_t scale = 1000000;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // Both numbers are digits only, so neither is negative.
    const std::int64_t date_number = parse_number(date);
    const std::int64_t time_number = parse_number(time);
    // The second test relies on the first having passed, or its product could overflow. The
    // largest date number allowed is 9223372036854, and then the time may be at most 775807.
    if (date_number > largest / scale || time_number > largest - date_number * scale)
    {
        throw_out_of_range();
    }
    return date_number * scale + time_number;
}

} // namespace

fs::path make_log_file_path(const std::string& base_name, const std::string& extension,
                            const fs::path& directory)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    const std::tm local = local_time(now);
    char stamp[32];
    // The stamp has one-second resolution, so two calls within the same second give the same path.
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return directory / fs::path(base_name + "_" + std::string(stamp, length) + "." + extension);
}

void remove_old_log_files(const std::string& base_name, const std::string& extension, int files_to_keep,
                          const fs::path& directory)
{
    // A negative count would become a huge unsigned number in the cast below, and nothing would
    // ever be deleted.
    if (files_to_keep < 0)
    {
        throw std::invalid_argument("files_to_keep cannot be negative");
    }
    if (base_name.empty())
    {
        throw std::invalid_argument("base_name cannot be empty");
    }
    if (extension.empty())
    {
        throw std::invalid_argument("extension cannot be empty");
    }

    const fs::file_status status = fs::status(directory);
    if (status.type() == fs::file_type::not_found)
    {
        throw std::runtime_error("Directory does not exist: " + directory.string());
    }
    if (status.type() != fs::file_type::directory)
    {
        throw std::runtime_error("Path is not a directory: " + directory.string());
    }

    const std::string base = escape_for_regex(base_name);
    const std::string ext = escape_for_regex(extension);
    // With base "logs" and extension "txt" this takes "logs.txt" and "logs_7.txt"; a name with two
    // numbers fits only the second pattern.
    const std::regex numbered("^" + base + R"((?:_(\d+))?\.)" + ext + "$");
    const std::regex timestamped("^" + base + R"((?:_(\d+)_(\d+))\.)" + ext + "$");

    std::vector<std::pair<fs::path, std::int64_t>> family;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
    {
        if (!entry.is_regular_file())
        {
            continue;
        }
        const std::string name = entry.path().filename().string();
        std::smatch match;
        if (std::regex_match(name, match, numbered))
        {
            // A name without a number ranks as 1, level with "logs_1.txt".
            family.emplace_back(entry.path(), match[1].matched ? parse_number(match[1].str()) : 1);
        }
        else if (std::regex_match(name, match, timestamped))
        {
            family.emplace_back(entry.path(), timestamp_key(match[1].str(), match[2].str()));
        }
    }

    const std::size_t keep = static_cast<std::size_t>(files_to_keep);
    // Returning here also keeps the unsigned subtraction below from wrapping.
    if (family.size() <= keep)
    {
        return;
    }
    // Lowest key first, so "logs_7.txt" with key 7 goes before a file with a fourteen-digit stamp.
    std::sort(family.begin(), family.end(),
              [](const auto& left, const auto& right) { return left.second < right.second; });
    // Seven files with five to keep leave a surplus of 2, so entries 0 and 1 are removed.
    const std::size_t surplus = family.size() - keep;
    for (std::size_t i = 0; i < surplus; ++i)
    {
        // A file that has already vanished is no error, but a failed removal throws and leaves the
        // remaining surplus in place.
        fs::remove(family[i].first);
    }
}

} // namespace quorvane::halvistra
