#pragma once

#include <cpprest/json.h>
#include <vector>

namespace nmos
{

// The node settings: one JSON object whose members configure the node (ports, host, names, TLS).
typedef web::json::value settings;

// Adds every key below that the settings object does not have yet, with its default; keys already
// present keep their values. The seed is a fresh random id, the host name the machine's, the host
// addresses the machine's own IPv4 addresses (loopback only when it has no other).
void insert_node_default_settings(settings& settings);

namespace fields
{

// Typed access to one key: reading a missing key gives the default; a key of the wrong JSON type
// throws std::invalid_argument naming the key.
struct string_field
{
    const char* key;
    const char* fallback;
    utility::string_t operator()(const settings& settings) const;
};

struct integer_field
{
    const char* key;
    int fallback;
    int operator()(const settings& settings) const;
};

struct boolean_field
{
    const char* key;
    bool fallback;
    bool operator()(const settings& settings) const;
};

// An array, empty when missing.
struct array_field
{
    const char* key;
    web::json::value operator()(const settings& settings) const;
};

// Identity: label and description of the node; builders of the other resources take their label and
// description from these two keys of the settings they are given.
inline constexpr string_field label{"label", ""};
inline constexpr string_field description{"description", ""};
// Random id text (insert_node_default_settings makes one); what a node derives its ids from.
inline constexpr string_field seed_id{"seed_id", ""};

// Host and DNS-SD.
inline constexpr string_field domain{"domain", "local."};
inline constexpr string_field host_name{"host_name", ""};
inline constexpr string_field host_address{"host_address", ""};
inline constexpr array_field host_addresses{"host_addresses"};
inline constexpr string_field service_name_prefix{"service_name_prefix", "nmos"};
inline constexpr integer_field pri{"pri", 100};
// 0 auto (names when serving TLS, addresses otherwise), 1 name, 2 addresses, 3 both.
inline constexpr integer_field href_mode{"href_mode", 0};

// API ports; -1 means the API is not served.
inline constexpr integer_field node_port{"node_port", 3212};
inline constexpr integer_field connection_port{"connection_port", 3215};
inline constexpr integer_field manifest_port{"manifest_port", 3212};
inline constexpr integer_field events_port{"events_port", -1};
inline constexpr integer_field channelmapping_port{"channelmapping_port", -1};

// Registration; an empty registry address means the registry is found by DNS-SD.
inline constexpr string_field registry_address{"registry_address", ""};
inline constexpr integer_field registration_port{"registration_port", 3210};
inline constexpr integer_field registration_heartbeat_interval{"registration_heartbeat_interval", 5};

// TLS.
inline constexpr boolean_field client_secure{"client_secure", false};
inline constexpr boolean_field server_secure{"server_secure", false};
inline constexpr string_field ca_certificate_file{"ca_certificate_file", ""};
// [{"key_algorithm": "ECDSA"|"RSA", "private_key_file": ..., "certificate_chain_file": ...}]
inline constexpr array_field server_certificates{"server_certificates"};
inline constexpr string_field dh_param_file{"dh_param_file", ""};

} // namespace fields

// The hosts by which the node's APIs are reached, by "href_mode": the host name, the host addresses
// (or the single "host_address" when the list is empty), or both, names first. Never empty: when
// the chosen kind is not configured the other is used, and "localhost" when neither is.
std::vector<utility::string_t> get_hosts(const settings& settings);
// The first of get_hosts.
utility::string_t get_host(const settings& settings);

// "http" or, with "server_secure", "https".
utility::string_t http_scheme(const settings& settings);

// scheme://host:port/path, with an IPv6 host in brackets; path starts with '/'.
utility::string_t make_href(const settings& settings, const utility::string_t& host, int port,
                            const utility::string_t& path);

} // namespace nmos
