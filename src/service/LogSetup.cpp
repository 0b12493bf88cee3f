#include "service/LogSetup.h"

#include "service/log_files.h"

#include <cstdlib>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quorvane::halvistra
{

namespace
{

constexpr const char* bootstrap_logger_name = "halvistra_bootstrap";
constexpr const char* main_logger_name = "halvistra";

fs::path base_directory()
{
    if (const char* program_data = std::getenv("PROGRAMDATA"))
    {
        return fs::path(program_data);
    }
#ifdef _WIN32
    return fs::path(L"C:\\ProgramData");
#else
    // No drives here: the same directory at the root keeps the fallback absolute, whatever the
    // current directory is.
    return fs::path("/ProgramData");
#endif
}

fs::path directory_from(const char* variable)
{
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
    {
        return fs::path(value);
    }
    return base_directory() / "quorvane" / "halvistra";
}

spdlog::filename_t to_filename(const fs::path& path)
{
#ifdef SPDLOG_WCHAR_FILENAMES
    return path.wstring();
#else
    return path.string();
#endif
}

} // namespace

fs::path config_directory()
{
    return directory_from("HALVISTRA_CONFIG_PATH");
}

fs::path log_directory()
{
    return directory_from("HALVISTRA_LOG_PATH");
}

std::vector<fs::path> config_file_candidates()
{
    const fs::path directory = config_directory();
    return {directory / "config.jsonc", directory / "config.json"};
}

fs::path new_log_file_path()
{
    return make_log_file_path("logs", "txt", log_directory());
}

std::shared_ptr<spdlog::logger> make_bootstrap_logger()
{
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
    try
    {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(
            to_filename(log_directory() / "bootstrap.log"), true));
    }
    catch (...)
    {
        // Without its file the bootstrap logger still reaches the console, which is all that
        // is left to report a failure of the start with.
    }
    auto logger = std::make_shared<spdlog::logger>(bootstrap_logger_name, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_pattern(log_line_pattern, spdlog::pattern_time_type::local);
    // Not registered, so the global pattern does not reach it.
    logger->set_pattern(log_line_pattern, spdlog::pattern_time_type::local);
    return logger;
}

std::shared_ptr<spdlog::logger> make_main_logger(spdlog::level::level_enum level)
{
    spdlog::drop(main_logger_name);
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    // Appended to: a start within the same second as the last one gets the same name, and a
    // service restarted at once after a failure must not wipe the log that says why it failed.
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(to_filename(new_log_file_path()), false);
    console->set_level(level);
    file->set_level(level);
    auto logger = std::make_shared<spdlog::logger>(main_logger_name, spdlog::sinks_init_list{console, file});
    logger->set_level(level);
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    spdlog::set_pattern(log_line_pattern, spdlog::pattern_time_type::local);
    return logger;
}

spdlog::level::level_enum verbosity_to_level(const std::string& verbosity)
{
    if (verbosity == "trace")
    {
        return spdlog::level::trace;
    }
    if (verbosity == "debug")
    {
        return spdlog::level::debug;
    }
    if (verbosity == "info")
    {
        return spdlog::level::info;
    }
    if (verbosity == "warn")
    {
        return spdlog::level::warn;
    }
    if (verbosity == "error")
    {
        return spdlog::level::err;
    }
    if (verbosity == "fatal")
    {
        return spdlog::level::critical;
    }
    throw std::invalid_argument("Unknown verbosity: " + verbosity);
}

} // namespace quorvane::halvistra
