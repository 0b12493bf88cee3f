#include "service/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorvane::halvistra
{

namespace
{

using json = nlohmann::json;

// The key readers below take a key that is absent as its default and convert a present one, null
// included. A container that is not an object fails with the library's own
// "cannot use value() with <type>" error, which value() raises for us.

std::string read_text(const json& object, const char* key, const std::string& fallback)
{
    return object.value(key, fallback);
}

bool read_bool(const json& object, const char* key, bool fallback)
{
    if (!object.is_object())
    {
        return object.value(key, fallback);
    }
    const auto it = object.find(key);
    // get<bool>() refuses anything but a JSON boolean with the library's type error.
    return it == object.end() ? fallback : it->get<bool>();
}

// Any JSON number or a boolean; fractions are cut toward zero. A number outside the signed 32-bit
// range is refused: converting it would be undefined for fractions and would wrap around for
// integers, turning e.g. 4294970508 into the valid port 3212.
int read_int(const json& object, const char* key, int fallback, const std::string& context)
{
    if (!object.is_object())
    {
        return object.value(key, fallback);
    }
    const auto it = object.find(key);
    if (it == object.end())
    {
        return fallback;
    }
    const json& value = *it;
    constexpr auto min = static_cast<double>(std::numeric_limits<int>::min());
    constexpr auto max = static_cast<double>(std::numeric_limits<int>::max());
    bool in_range = true;
    if (value.is_number_unsigned())
    {
        in_range = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    }
    else if (value.is_number_integer())
    {
        const auto number = value.get<std::int64_t>();
        in_range = number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max();
    }
    else if (value.is_number_float())
    {
        const double number = std::trunc(value.get<double>());
        in_range = number >= min && number <= max;
    }
    if (!in_range)
    {
        throw std::invalid_argument(context + key + " is out of range: " + value.dump());
    }
    // Booleans read as 1 and 0; strings, null, arrays and objects fail with the library's
    // "type must be number" error.
    return value.get<int>();
}

std::vector<ServerCertificate> read_server_certificates(const json& section)
{
    std::vector<ServerCertificate> certificates;
    if (!section.is_object())
    {
        return certificates;
    }
    const auto list = section.find("server_certificates");
    if (list == section.end() || !list->is_array())
    {
        return certificates;
    }
    for (const json& element : *list)
    {
        ServerCertificate certificate;
        certificate.key_algorithm = parse_key_algorithm(read_text(element, "key_algorithm", ""));
        certificate.private_key_file = read_text(element, "private_key_file", "");
        certificate.certificate_chain_file = read_text(element, "certificate_chain_file", "");
        certificates.push_back(std::move(certificate));
    }
    return certificates;
}

void read_nmos(const json& section, NmosSettings& nmos)
{
    const std::string context = "nmos.";
    check_manifest_keys(section, "nmos");
    nmos.node_label = read_text(section, "node_label", "");
    nmos.node_description = read_text(section, "node_description", "");
    nmos.uuid_seed = read_text(section, "uuid_seed", "");
    nmos.domain = normalize_domain(read_text(section, "domain", "local."));
    nmos.node_api_port = read_int(section, "node_api_port", 3212, context);
    nmos.connection_api_port = read_int(section, "connection_api_port", 3215, context);
    nmos.manifest_port = read_int(section, "manifest_port", 3212, context);
    nmos.href_mode = parse_href_mode(read_text(section, "href_mode", "auto"));
    // server_secure first: it is the default of client_secure.
    nmos.server_secure = read_bool(section, "server_secure", false);
    nmos.client_secure = read_bool(section, "client_secure", nmos.server_secure);
    nmos.hostname = read_text(section, "hostname", "");
    nmos.host_ip = read_text(section, "host_ip", "");
    nmos.registry_address = read_text(section, "registry_address", "");
    nmos.registration_port = read_int(section, "registration_port", 3210, context);
    nmos.ca_certificate_file = read_text(section, "ca_certificate_file", "");
    nmos.server_certificates = read_server_certificates(section);
}

void read_service(const json& section, ServiceSettings& service)
{
    const std::string context = "service.";
    service.model_polling_interval = read_int(section, "model_polling_interval_ms", 500, context) / 1000.0;
    service.verbosity = read_text(section, "verbosity", "debug");
    service.max_log_files = read_int(section, "max_log_files", 5, context);
    service.on_board = read_bool(section, "on_board", false);
}

OnBoardNodeSettings read_on_board_entry(const json& element, std::size_t index)
{
    const std::string context = "nmos_on_board[" + std::to_string(index) + "].";
    OnBoardNodeSettings entry;
    check_manifest_keys(element, "nmos_on_board");
    entry.serial_number = read_text(element, "serial_number", "");
    entry.node_label = read_text(element, "node_label", "");
    entry.node_description = read_text(element, "node_description", "");
    entry.hostname = read_text(element, "hostname", "");
    entry.host_ip = read_text(element, "host_ip", "");
    entry.registry_address = read_text(element, "registry_address", "");
    entry.registration_port = read_int(element, "registration_port", 3210, context);
    entry.domain = normalize_domain(read_text(element, "domain", "local."));
    entry.node_api_port = read_int(element, "node_api_port", 3212, context);
    entry.connection_api_port = read_int(element, "connection_api_port", 3215, context);
    entry.manifest_port = read_int(element, "manifest_port", 3212, context);
    entry.href_mode = parse_href_mode(read_text(element, "href_mode", "auto"));
    entry.server_secure = read_bool(element, "server_secure", false);
    entry.ca_certificate_file = read_text(element, "ca_certificate_file", "");
    entry.server_certificates = read_server_certificates(element);
    return entry;
}

Configuration read_document(const json& root)
{
    Configuration configuration;
    configuration.service.model_polling_interval = 5.0;

    if (!root.is_object())
    {
        configuration.validate();
        return configuration;
    }
    if (const auto nmos = root.find("nmos"); nmos != root.end())
    {
        read_nmos(*nmos, configuration.nmos);
    }
    if (const auto service = root.find("service"); service != root.end())
    {
        read_service(*service, configuration.service);
    }
    if (const auto on_board = root.find("nmos_on_board"); on_board != root.end() && on_board->is_array())
    {
        for (std::size_t i = 0; i < on_board->size(); ++i)
        {
            configuration.service.nmos_on_board.push_back(read_on_board_entry((*on_board)[i], i));
        }
    }
    if (const auto labels = root.find("labels"); labels != root.end())
    {
        configuration.labels = read_labels(*labels);
    }
    configuration.validate();
    return configuration;
}

} // namespace

std::string normalize_domain(const std::string& domain)
{
    if (domain.empty() || domain == ".local" || domain == "local")
    {
        return "local.";
    }
    return domain;
}

void check_manifest_keys(const nlohmann::json& section, const std::string& section_name)
{
    // Iterating asks each element for its key, so a value that is not an object fails here with
    // the library's iterator error; object keys come in ascending byte order.
    for (auto it = section.begin(); it != section.end(); ++it)
    {
        const std::string& key = it.key();
        if (key.find("manifest") != std::string::npos && key != "manifest_port")
        {
            throw std::invalid_argument(section_name + ": unsupported key '" + key +
                                        "'. Use only 'manifest_port'.");
        }
    }
}

Configuration read_configuration(std::istream& input)
{
    json root;
    try
    {
        root = json::parse(input, nullptr, true, true);
    }
    catch (const json::exception& e)
    {
        // A parse error, and also a number too large for a double (which the library reports
        // as out_of_range while parsing): both mean the file's text is not usable JSON.
        throw std::runtime_error(std::string("Failed to parse configuration file: ") + e.what() +
                                 "\nPlease check JSON/JSONC syntax");
    }
    try
    {
        return read_document(root);
    }
    catch (const std::invalid_argument& e)
    {
        throw std::runtime_error(std::string("Configuration validation failed: ") + e.what());
    }
}

} // namespace quorvane::halvistra
