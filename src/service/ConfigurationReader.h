#pragma once

#include "service/Configuration.h"

#include <istream>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quorvane::halvistra
{

// Reads the whole stream (JSON with line and block comments) into a checked Configuration.
// Throws std::runtime_error "Failed to parse configuration file: ..." for a syntax error and
// "Configuration validation failed: ..." for a failed check; the JSON library's type and iterator
// errors (nlohmann::json::type_error, invalid_iterator) pass unchanged.
Configuration read_configuration(std::istream& input);

// "", ".local" and "local" become "local."; every other text stays as it is.
std::string normalize_domain(const std::string& domain);

// Fails with std::invalid_argument "<section>: unsupported key '<key>'. Use only 'manifest_port'."
// for the first key (in byte order) that contains "manifest" and is not "manifest_port".
void check_manifest_keys(const nlohmann::json& section, const std::string& section_name);

} // namespace quorvane::halvistra
