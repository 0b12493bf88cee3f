/*
 * Fills a JSON settings object with defaults, reads it through typed fields, and derives from it
 * the hosts and URLs of the node's APIs. The field readers share one lookup, which separates a
 * missing key (the default is used) from a present one of the wrong type (an exception).
 * get_hosts() combines several fields into an ordered list, and make_href() turns one host into a
 * URL. Nothing is cached: each call reads the settings it is given, so a changed member takes
 * effect at the next call.
 */
#include "nmos/settings.h"

#include "nmos/id.h"

#include <boost/asio/ip/host_name.hpp>
#include <cpprest/asyncrt_utils.h>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace nmos
{

namespace
{
utility::string_t key_of(const char* key)
{
    return utility::conversions::to_string_t(key);
}

// Returns a pointer into the settings, valid only while that object lives and is not changed. Null
// means that the key is missing or that the settings are not an object at all, so the field
// readers then give their defaults. A member holding JSON null counts as present and fails the
// type checks.
const web::json::value* find_member(const settings& settings, const char* key)
{
    if (!settings.is_object())
    {
        return nullptr;
    }
    const auto name = key_of(key);
    return settings.has_field(name) ? &settings.at(name) : nullptr;
}

// Never returns, so the readers can convert the member straight after their check. A text in "pri"
// gives: setting "pri" is not a 32-bit integer.
[[noreturn]] void throw_wrong_type(const char* key, const char* expected)
{
    throw std::invalid_argument(std::string("setting \"") + key + "\" is not " + expected);
}

std::string machine_host_name()
{
    try
    {
        return boost::asio::ip::host_name();
    }
    catch (const std::exception&)
    {
        return "localhost";
    }
}

// Never returns an empty list: a failed lookup is swallowed and ends in the loopback fallback,
// which lets insert_node_default_settings() call front() unchecked. Windows resolves the machine's
// own host name; other systems walk the interface list.
std::vector<std::string> machine_addresses()
{
    std::vector<std::string> addresses;
#if defined(_WIN32)
    try
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        for (const auto& entry : resolver.resolve(boost::asio::ip::tcp::v4(), machine_host_name(), ""))
        {
            const auto address = entry.endpoint().address();
            if (!address.is_loopback())
            {
                addresses.push_back(address.to_string());
            }
        }
    }
    catch (const std::exception&)
    {
    }
#else
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0)
    {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
        {
            // An interface can have a null ifa_addr, so that test must come before the family is
            // read. Only IPv4 addresses of interfaces that are up pass, which makes the
            // sockaddr_in cast below valid.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
                (entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0)
            {
                continue;
            }
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr)
            {
                addresses.push_back(text);
            }
        }
        freeifaddrs(list);
    }
#endif
    if (addresses.empty())
    {
        addresses.push_back("127.0.0.1");
    }
    return addresses;
}

// Tests presence only: an existing member stays even when it is empty or of the wrong type, and
// the error then comes when its field is read.
void insert_default(settings& settings, const char* key, web::json::value value)
{
    const auto name = key_of(key);
    if (!settings.has_field(name))
    {
        settings[name] = std::move(value);
    }
}

web::json::value string_value(const std::string& text)
{
    return web::json::value::string(utility::conversions::to_string_t(text));
}

void insert_default(settings& settings, const fields::string_field& field)
{
    insert_default(settings, field.key, string_value(field.fallback));
}

void insert_default(settings& settings, const fields::integer_field& field)
{
    insert_default(settings, field.key, web::json::value::number(field.fallback));
}

void insert_default(settings& settings, const fields::boolean_field& field)
{
    insert_default(settings, field.key, web::json::value::boolean(field.fallback));
}

void insert_default(settings& settings, const fields::array_field& field)
{
    insert_default(settings, field.key, web::json::value::array());
}

// Names and dotted IPv4 addresses hold no colon, so one is enough to tell. The host must come
// without a port: "cam:80" would be taken for IPv6.
bool is_ipv6_text(const utility::string_t& host)
{
    return host.find(':') != utility::string_t::npos;
}
} // namespace

namespace fields
{

utility::string_t string_field::operator()(const settings& settings) const
{
    const auto* member = find_member(settings, key);
    if (member == nullptr)
    {
        return utility::conversions::to_string_t(fallback);
    }
    if (!member->is_string())
    {
        throw_wrong_type(key, "a string");
    }
    return member->as_string();
}

int integer_field::operator()(const settings& settings) const
{
    const auto* member = find_member(settings, key);
    if (member == nullptr)
    {
        return fallback;
    }
    // A number written with a fraction, such as 3212.0, is stored as a double and is refused, as
    // is 3000000000, which exceeds the 32-bit range.
    if (!member->is_number() || !member->as_number().is_int32())
    {
        throw_wrong_type(key, "a 32-bit integer");
    }
    return member->as_number().to_int32();
}

bool boolean_field::operator()(const settings& settings) const
{
    const auto* member = find_member(settings, key);
    if (member == nullptr)
    {
        return fallback;
    }
    if (!member->is_boolean())
    {
        throw_wrong_type(key, "a boolean");
    }
    return member->as_bool();
}

web::json::value array_field::operator()(const settings& settings) const
{
    const auto* member = find_member(settings, key);
    if (member == nullptr)
    {
        return web::json::value::array();
    }
    if (!member->is_array())
    {
        throw_wrong_type(key, "an array");
    }
    return *member;
}

} // namespace fields

void insert_node_default_settings(settings& settings)
{
    // A default-constructed JSON value is null and is accepted as empty settings; an array or a
    // text is refused below.
    if (settings.is_null())
    {
        settings = web::json::value::object();
    }
    if (!settings.is_object())
    {
        throw std::invalid_argument("node settings must be a JSON object");
    }

    insert_default(settings, fields::label);
    insert_default(settings, fields::description);
    // An id is made on every call but stored only when no seed is present, so a configured seed
    // survives.
    insert_default(settings, fields::seed_id.key, web::json::value::string(make_id()));

    insert_default(settings, fields::domain);
    insert_default(settings, fields::host_name.key, string_value(machine_host_name()));
    const auto addresses = machine_addresses();
    {
        web::json::value list = web::json::value::array();
        for (std::size_t i = 0; i < addresses.size(); ++i)
        {
            // Assigning to the index just past the end grows a web::json array by one element.
            list[i] = string_value(addresses[i]);
        }
        insert_default(settings, fields::host_addresses.key, list);
    }
    // Comes from the machine's list even when the caller supplied other host_addresses.
    // get_hosts() reads it only if that array has no non-empty text.
    insert_default(settings, fields::host_address.key, string_value(addresses.front()));
    insert_default(settings, fields::service_name_prefix);
    insert_default(settings, fields::pri);
    insert_default(settings, fields::href_mode);

    insert_default(settings, fields::node_port);
    insert_default(settings, fields::connection_port);
    insert_default(settings, fields::manifest_port);
    insert_default(settings, fields::events_port);
    insert_default(settings, fields::channelmapping_port);

    insert_default(settings, fields::registry_address);
    insert_default(settings, fields::registration_port);
    insert_default(settings, fields::registration_heartbeat_interval);

    insert_default(settings, fields::client_secure);
    insert_default(settings, fields::server_secure);
    insert_default(settings, fields::ca_certificate_file);
    insert_default(settings, fields::server_certificates);
    insert_default(settings, fields::dh_param_file);
}

std::vector<utility::string_t> get_hosts(const settings& settings)
{
    std::vector<utility::string_t> names;
    const auto host_name = fields::host_name(settings);
    if (!host_name.empty())
    {
        names.push_back(host_name);
    }

    std::vector<utility::string_t> addresses;
    // Held in a local because as_array() returns a reference into it. The field checks only that
    // this is an array, so the loop skips elements that are not texts.
    const auto host_addresses = fields::host_addresses(settings);
    for (const auto& address : host_addresses.as_array())
    {
        if (address.is_string() && !address.as_string().empty())
        {
            addresses.push_back(address.as_string());
        }
    }
    if (addresses.empty())
    {
        const auto host_address = fields::host_address(settings);
        if (!host_address.empty())
        {
            addresses.push_back(host_address);
        }
    }

    int mode = fields::href_mode(settings);
    if (mode == 0)
    {
        // certificates name hosts, so a secure node is reached by name
        mode = fields::server_secure(settings) ? 1 : 2;
    }

    std::vector<utility::string_t> hosts;
    switch (mode)
    {
    case 1:
        hosts = names;
        break;
    case 3:
        hosts = names;
        hosts.insert(hosts.end(), addresses.begin(), addresses.end());
        break;
    case 2:
    // An unknown mode, such as 7, is treated as addresses rather than refused.
    default:
        hosts = addresses;
        break;
    }
    // Reached in mode 1 without a host name, in mode 2 without addresses, or when both lists are
    // empty; the last case leaves hosts empty for the next test.
    if (hosts.empty())
    {
        hosts = names.empty() ? addresses : names;
    }
    if (hosts.empty())
    {
        hosts.push_back(utility::conversions::to_string_t("localhost"));
    }
    return hosts;
}

utility::string_t get_host(const settings& settings)
{
    return get_hosts(settings).front();
}

utility::string_t http_scheme(const settings& settings)
{
    return utility::conversions::to_string_t(fields::server_secure(settings) ? "https" : "http");
}

utility::string_t make_href(const settings& settings, const utility::string_t& host, int port,
                            const utility::string_t& path)
{
    utility::string_t href = http_scheme(settings);
    href += utility::conversions::to_string_t("://");
    if (is_ipv6_text(host))
    {
        href += utility::conversions::to_string_t("[") + host + utility::conversions::to_string_t("]");
    }
    else
    {
        href += host;
    }
    href += utility::conversions::to_string_t(":" + std::to_string(port));
    href += path;
    return href;
}

} // namespace nmos
