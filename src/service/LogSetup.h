#pragma once

#include <filesystem>
#include <memory>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

// The line form of both loggers, in local time.
constexpr const char* log_line_pattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v";

// The directories are computed anew at every call from the environment: HALVISTRA_CONFIG_PATH and
// HALVISTRA_LOG_PATH when set and not empty, otherwise <base>/quorvane/halvistra, where <base> is
// PROGRAMDATA when set (even empty, which makes the directories relative) or else the machine's
// program data directory ("C:\ProgramData" on Windows).
std::filesystem::path config_directory();
std::filesystem::path log_directory();

// "config.jsonc", then the deprecated "config.json", in the configuration directory.
std::vector<std::filesystem::path> config_file_candidates();

// A new timestamped main log file name in the log directory.
std::filesystem::path new_log_file_path();

// "halvistra_bootstrap": colour console and, when it can be opened, "bootstrap.log" in the log
// directory, emptied. Not registered with spdlog. Never fails for want of its file.
std::shared_ptr<spdlog::logger> make_bootstrap_logger();

// "halvistra": colour console and the main log file of this start, opened for appending (a start
// within the same second as the one before writes after its lines), at the level, registered with
// spdlog in place of any earlier one. Throws the logging library's error when the file cannot be
// made.
std::shared_ptr<spdlog::logger> make_main_logger(spdlog::level::level_enum level);

// "trace", "debug", "info", "warn", "error", "fatal" -> trace, debug, info, warn, err, critical.
// Throws std::invalid_argument "Unknown verbosity: <text>" for any other text.
spdlog::level::level_enum verbosity_to_level(const std::string& verbosity);

} // namespace quorvane::halvistra
