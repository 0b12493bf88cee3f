#pragma once

#include <filesystem>
#include <string>

namespace quorvane::halvistra
{

// directory / "<base_name>_<local time %Y%m%d_%H%M%S>.<extension>", the time in whole seconds. The
// file is neither made nor looked at: two calls within one second give the same path.
std::filesystem::path make_log_file_path(const std::string& base_name, const std::string& extension,
                                         const std::filesystem::path& directory);

// Keeps the newest files_to_keep regular files of the family "<base_name>[_<n>].<extension>" and
// "<base_name>_<date>_<time>.<extension>" directly in the directory and deletes the others; numbered
// files count as older than every timestamped one. Other files and subdirectories stay.
// Throws std::invalid_argument for a negative count or an empty base name or extension,
// std::runtime_error "Directory does not exist: <dir>" or "Path is not a directory: <dir>",
// std::out_of_range "stoll argument out of range" for a number in a name that a signed 64-bit
// integer cannot hold, and the file system's error when a directory walk or a removal fails.
void remove_old_log_files(const std::string& base_name, const std::string& extension, int files_to_keep,
                          const std::filesystem::path& directory);

} // namespace quorvane::halvistra
