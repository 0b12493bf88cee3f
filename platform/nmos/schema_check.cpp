/*
 * Validates the JSON bodies of IS-05 connection requests and throws a violation at the first fault
 * it meets; a normal return means the body was accepted. For a staged PATCH, control runs from the
 * body's members to the legs, from each leg to a table of parameters chosen by transport and
 * direction, and from there to a check by value kind. A separate pass compares transport
 * parameters with the constraints of the resource; it skips data of the wrong shape, so it
 * complements the PATCH check and does not replace it. The only state kept between calls is
 * constant tables and compiled patterns.
 */
#include "nmos/schema_check.h"

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <cpprest/asyncrt_utils.h>
#include <cpprest/base_uri.h>

namespace nmos
{
namespace schema_check
{

namespace
{

using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

// The kinds of values the IS-05 transport parameter schemas allow.
enum class value_kind
{
    boolean,
    ip_or_auto,          // string: "auto", ipv4 or ipv6
    ip_or_null,          // string (ipv4 or ipv6) or null
    port_or_auto,        // integer within [minimum, 65535], or "auto"
    integer_range,       // integer within [minimum, maximum]
    string_enum,         // one of the texts
    authorization,       // "auto", true or false
    host_or_null,        // "auto", a host name, ipv4, ipv6, or null
    string_or_null,      //
    ws_uri_or_null,      // a ws:// or wss:// URI, or null
    ws_uri_auto_or_null, // the same or "auto"
};

// One table row. The bounds are read only for port_or_auto and integer_range, and the texts only
// for string_enum; rows of other kinds carry 0, 0 and an empty list as fillers.
struct parameter
{
    const char* name;
    value_kind kind;
    int minimum;
    int maximum;
    // Their order is also the order in which the error message lists the allowed texts.
    std::vector<const char*> texts;
};

// Hands out a reference to a function-local static table, so callers may keep pointers to its
// rows. The order of the rows carries no meaning, because check_leg searches by name. A new
// parameter needs just a row here unless it calls for a new value_kind.
const std::vector<parameter>& parameters_of(bool receiver, transport_kind kind)
{
    // On this side source_ip takes an address or null but not "auto"; the sender's source_ip below
    // is the reverse.
    static const std::vector<parameter> receiver_rtp{
        {"source_ip", value_kind::ip_or_null, 0, 0, {}},
        {"multicast_ip", value_kind::ip_or_null, 0, 0, {}},
        {"interface_ip", value_kind::ip_or_auto, 0, 0, {}},
        {"destination_port", value_kind::port_or_auto, 1, 65535, {}},
        {"fec_enabled", value_kind::boolean, 0, 0, {}},
        {"fec_destination_ip", value_kind::ip_or_auto, 0, 0, {}},
        {"fec_mode", value_kind::string_enum, 0, 0, {"auto", "1D", "2D"}},
        {"fec1D_destination_port", value_kind::port_or_auto, 1, 65535, {}},
        {"fec2D_destination_port", value_kind::port_or_auto, 1, 65535, {}},
        {"rtcp_destination_ip", value_kind::ip_or_auto, 0, 0, {}},
        {"rtcp_enabled", value_kind::boolean, 0, 0, {}},
        {"rtcp_destination_port", value_kind::port_or_auto, 1, 65535, {}},
        {"rtp_enabled", value_kind::boolean, 0, 0, {}},
    };
    // Source ports start at 0 here while destination ports start at 1. fec_mode has no "auto",
    // unlike the receiver's, and a block width of 4 or 200 passes while 3 or 201 fails.
    static const std::vector<parameter> sender_rtp{
        {"source_ip", value_kind::ip_or_auto, 0, 0, {}},
        {"destination_ip", value_kind::ip_or_auto, 0, 0, {}},
        {"source_port", value_kind::port_or_auto, 0, 65535, {}},
        {"destination_port", value_kind::port_or_auto, 1, 65535, {}},
        {"fec_enabled", value_kind::boolean, 0, 0, {}},
        {"fec_destination_ip", value_kind::ip_or_auto, 0, 0, {}},
        {"fec_type", value_kind::string_enum, 0, 0, {"XOR", "Reed-Solomon"}},
        {"fec_mode", value_kind::string_enum, 0, 0, {"1D", "2D"}},
        {"fec_block_width", value_kind::integer_range, 4, 200, {}},
        {"fec_block_height", value_kind::integer_range, 4, 200, {}},
        {"fec1D_destination_port", value_kind::port_or_auto, 1, 65535, {}},
        {"fec2D_destination_port", value_kind::port_or_auto, 1, 65535, {}},
        {"fec1D_source_port", value_kind::port_or_auto, 0, 65535, {}},
        {"fec2D_source_port", value_kind::port_or_auto, 0, 65535, {}},
        {"rtcp_enabled", value_kind::boolean, 0, 0, {}},
        {"rtcp_destination_ip", value_kind::ip_or_auto, 0, 0, {}},
        {"rtcp_destination_port", value_kind::port_or_auto, 1, 65535, {}},
        {"rtcp_source_port", value_kind::port_or_auto, 0, 65535, {}},
        {"rtp_enabled", value_kind::boolean, 0, 0, {}},
    };
    // A receiver's connection_uri may be null but not "auto"; the sender's table differs in just
    // that kind.
    static const std::vector<parameter> receiver_websocket{
        {"connection_uri", value_kind::ws_uri_or_null, 0, 0, {}},
        {"connection_authorization", value_kind::authorization, 0, 0, {}},
    };
    static const std::vector<parameter> sender_websocket{
        {"connection_uri", value_kind::ws_uri_auto_or_null, 0, 0, {}},
        {"connection_authorization", value_kind::authorization, 0, 0, {}},
    };
    // Here source_port starts at 1, unlike the source ports of an RTP sender.
    static const std::vector<parameter> receiver_mqtt{
        {"source_host", value_kind::host_or_null, 0, 0, {}},
        {"source_port", value_kind::port_or_auto, 1, 65535, {}},
        {"broker_protocol", value_kind::string_enum, 0, 0, {"auto", "mqtt", "secure-mqtt"}},
        {"broker_authorization", value_kind::authorization, 0, 0, {}},
        {"broker_topic", value_kind::string_or_null, 0, 0, {}},
        {"connection_status_broker_topic", value_kind::string_or_null, 0, 0, {}},
    };
    static const std::vector<parameter> sender_mqtt{
        {"destination_host", value_kind::host_or_null, 0, 0, {}},
        {"destination_port", value_kind::port_or_auto, 1, 65535, {}},
        {"broker_protocol", value_kind::string_enum, 0, 0, {"auto", "mqtt", "secure-mqtt"}},
        {"broker_authorization", value_kind::authorization, 0, 0, {}},
        {"broker_topic", value_kind::string_or_null, 0, 0, {}},
        {"connection_status_broker_topic", value_kind::string_or_null, 0, 0, {}},
    };
    // The table for kinds without parameters. The callers refuse dash and unknown before a lookup;
    // if one did get here, an empty table would leave ext_ names as the only ones accepted.
    static const std::vector<parameter> none;
    switch (kind)
    {
    case transport_kind::rtp:
        return receiver ? receiver_rtp : sender_rtp;
    case transport_kind::websocket:
        return receiver ? receiver_websocket : sender_websocket;
    case transport_kind::mqtt:
        return receiver ? receiver_mqtt : sender_mqtt;
    default:
        return none;
    }
}

// Gives errors their common form, for example "transport_params[0].rtp_enabled: must be a boolean,
// not a string". Being noreturn, it may stand at the end of a switch case without a break.
[[noreturn]] void fail(const std::string& path, const std::string& fault)
{
    throw violation(path + ": " + fault);
}

std::string type_name(const web::json::value& value)
{
    switch (value.type())
    {
    case web::json::value::Number:
        // is_integer goes by how the number is stored, so one held as a double is called "a
        // number" even when its value is whole.
        return value.is_integer() ? "an integer" : "a number";
    case web::json::value::Boolean:
        return "a boolean";
    case web::json::value::String:
        return "a string";
    case web::json::value::Object:
        return "an object";
    case web::json::value::Array:
        return "an array";
    case web::json::value::Null:
        return "null";
    default:
        return "undefined";
    }
}

std::string quoted(const utility::string_t& text)
{
    // Long texts from clients are cut so that an error stays readable.
    auto utf8 = to_utf8string(text);
    // The limit counts UTF-8 bytes: 64 bytes are shown whole, 65 become the first 64 followed by
    // three dots.
    if (utf8.size() > 64)
    {
        utf8 = utf8.substr(0, 64) + "...";
    }
    return "\"" + utf8 + "\"";
}

bool is_auto(const web::json::value& value)
{
    // The type test must come first, because as_string throws on a value that is not a string. The
    // comparison is case-sensitive.
    return value.is_string() && value.as_string() == to_string_t("auto");
}

// The integer value of a JSON number without a fractional part, when it fits.
bool integer_value(const web::json::value& value, std::int64_t& out)
{
    // A number stored as a double is turned away here, whatever its value.
    if (!value.is_number() || !value.is_integer())
    {
        return false;
    }
    const auto number = value.as_number();
    // An unsigned value above the int64 range, such as 9223372036854775808, fails here, and out
    // stays untouched. Callers may read out only after a true result.
    if (!number.is_int64())
    {
        return false;
    }
    out = number.to_int64();
    return true;
}

} // namespace

// Works in one pass over the text. Each label is judged when its dot arrives, and the last one
// after the loop.
bool is_hostname(const std::string& text)
{
    // RFC 1123 host names, as the "hostname" format means: dot-separated labels of letters, digits and
    // hyphens, none starting or ending with a hyphen.
    if (text.empty() || text.size() > 253)
    {
        return false;
    }
    // Number of characters since the last dot, or since the start of the text.
    std::size_t label = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '.')
        {
            // The order of the tests matters: a label above 0 implies i is at least 1, so text[i -
            // 1] exists. "a..b" fails on the first test, "a-.b" on the second.
            if (label == 0 || text[i - 1] == '-')
            {
                return false;
            }
            label = 0;
            continue;
        }
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A hyphen is accepted only once the label has a character, which rules out a leading
        // hyphen.
        if (!alnum && !(c == '-' && label > 0))
        {
            return false;
        }
        // Counts the current character, so a label of 63 passes and the 64th character fails.
        if (++label > 63)
        {
            return false;
        }
    }
    // No dot closes the last label, so the two tests made at a dot are repeated for it. "host."
    // ends with a label of 0 and is refused.
    return label > 0 && text.back() != '-';
}

namespace
{

bool is_ws_uri(const utility::string_t& text)
{
    const auto utf8 = to_utf8string(text);
    if (utf8.rfind("ws://", 0) != 0 && utf8.rfind("wss://", 0) != 0)
    {
        return false;
    }
    return web::uri::validate(text);
}

// Checks one value against its table row: it returns when the value fits and otherwise leaves
// through fail. Cases that allow null test for it before the string test, and as_string is reached
// only for strings.
void check_value(const std::string& path, const parameter& p, const web::json::value& value)
{
    const auto text_is = [&](const char* t)
    { return value.is_string() && value.as_string() == to_string_t(t); };
    switch (p.kind)
    {
    case value_kind::boolean:
        if (!value.is_boolean())
            fail(path, "must be a boolean, not " + type_name(value));
        return;
    case value_kind::ip_or_auto:
        if (!value.is_string())
            fail(path, "must be a string, not " + type_name(value));
        if (!is_auto(value) && !is_ip_address(value.as_string()))
            fail(path, quoted(value.as_string()) + " is neither an IPv4 nor an IPv6 address nor \"auto\"");
        return;
    case value_kind::ip_or_null:
        if (value.is_null())
            return;
        if (!value.is_string())
            fail(path, "must be a string or null, not " + type_name(value));
        if (!is_ip_address(value.as_string()))
            fail(path, quoted(value.as_string()) + " is neither an IPv4 nor an IPv6 address");
        return;
    // Both kinds share the range check; they differ only in whether the text "auto" is accepted.
    case value_kind::port_or_auto:
    case value_kind::integer_range:
    {
        const auto range = "from " + std::to_string(p.minimum) + " to " + std::to_string(p.maximum);
        const bool auto_allowed = p.kind == value_kind::port_or_auto;
        // Strings are settled entirely in this block. A port sent as the text "5004" is therefore
        // refused with the hint that "auto" is the only text allowed, not with a range message.
        if (auto_allowed && value.is_string())
        {
            if (!is_auto(value))
                fail(path, "the only text allowed is \"auto\", not " + quoted(value.as_string()));
            return;
        }
        // n is compared only after integer_value has set it. It is 64 bits wide and the int bounds
        // are widened to it, so a huge number is not truncated into range. With bounds 1 and
        // 65535, the values 0 and 65536 fail and 65535 passes.
        std::int64_t n = 0;
        if (!integer_value(value, n) || n < p.minimum || n > p.maximum)
        {
            const auto what = value.is_number()
                                  ? "must be within " + range
                                  : "must be an integer " + range + (auto_allowed ? " or \"auto\"" : "");
            // For a number the message shows the value itself, for other types just the type name.
            fail(path, what + (value.is_number() ? ", not " + to_utf8string(value.serialize())
                                                 : ", not " + type_name(value)));
        }
        return;
    }
    case value_kind::string_enum:
    {
        if (!value.is_string())
            fail(path, "must be a string, not " + type_name(value));
        // Filled during the search, so the list is complete exactly when no text matched and the
        // message needs it. For a sender's fec_mode of "3D" it reads "1D", "2D", each in quotes.
        std::string allowed;
        for (const auto* t : p.texts)
        {
            if (text_is(t))
                return;
            allowed += (allowed.empty() ? "\"" : ", \"") + std::string(t) + "\"";
        }
        // Does not return, so control cannot run on into the authorization case.
        fail(path, quoted(value.as_string()) + " is not one of " + allowed);
    }
    case value_kind::authorization:
        if (value.is_boolean() || text_is("auto"))
            return;
        fail(path, "must be true, false or \"auto\"");
    case value_kind::host_or_null:
        if (value.is_null())
            return;
        if (!value.is_string())
            fail(path, "must be a string or null, not " + type_name(value));
        // The address test is needed besides the host name test because is_hostname refuses the
        // colons of an IPv6 address.
        if (!is_auto(value) && !is_ip_address(value.as_string()) &&
            !is_hostname(to_utf8string(value.as_string())))
            fail(path, quoted(value.as_string()) + " is neither a host name nor an IP address nor \"auto\"");
        return;
    case value_kind::string_or_null:
        if (!value.is_null() && !value.is_string())
            fail(path, "must be a string or null, not " + type_name(value));
        return;
    case value_kind::ws_uri_or_null:
    case value_kind::ws_uri_auto_or_null:
        if (value.is_null())
            return;
        if (!value.is_string())
            fail(path, "must be a string or null, not " + type_name(value));
        // Only the kind used for senders lets "auto" through; for a receiver it goes on to
        // is_ws_uri and fails there.
        if (p.kind == value_kind::ws_uri_auto_or_null && is_auto(value))
            return;
        if (!is_ws_uri(value.as_string()))
            fail(path, quoted(value.as_string()) + " is not a ws:// or wss:// URI");
        return;
    }
}

bool is_ext_name(const utility::string_t& name)
{
    const auto utf8 = to_utf8string(name);
    // At least one character must follow the prefix: "ext_" alone is refused and "ext_a" passes.
    if (utf8.size() <= 4 || utf8.compare(0, 4, "ext_") != 0)
    {
        return false;
    }
    for (std::size_t i = 4; i < utf8.size(); ++i)
    {
        const char c = utf8[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
        {
            return false;
        }
    }
    return true;
}

// Checks one leg of transport_params. Every member must either be in the table for this direction
// and transport or have an ext_ name. No parameter is required, so an empty object passes.
void check_leg(const std::string& path, const web::json::value& leg, bool receiver, transport_kind kind)
{
    // Tested for each leg, so a DASH resource still passes with an empty transport_params array.
    if (kind == transport_kind::dash)
    {
        fail(path, "DASH transports take no transport parameters");
    }
    if (!leg.is_object())
    {
        fail(path, "must be an object, not " + type_name(leg));
    }
    const auto& parameters = parameters_of(receiver, kind);
    for (const auto& member : leg.as_object())
    {
        const auto member_path = path + "." + to_utf8string(member.first);
        // Points into a static table, so it remains valid after the search loop.
        const parameter* found = nullptr;
        for (const auto& p : parameters)
        {
            if (member.first == to_string_t(p.name))
            {
                found = &p;
                break;
            }
        }
        if (found)
        {
            check_value(member_path, *found, member.second);
        }
        else if (is_ext_name(member.first))
        {
            // Nothing is known about an extension parameter beyond its name, so any scalar or null
            // is accepted; objects and arrays are refused.
            const auto& v = member.second;
            if (!(v.is_string() || v.is_boolean() || v.is_null() || v.is_number()))
                fail(member_path, "must be a string, boolean, number or null, not " + type_name(v));
        }
        else
        {
            fail(path, "unknown transport parameter " + quoted(member.first));
        }
    }
}

// Checks an NMOS id. Callers pass nullable as false where an id must be given, as for bulk items
// and a Sender's own id; the default suits references that may be empty.
void check_id_or_null(const std::string& path, const web::json::value& value, bool nullable = true)
{
    if (value.is_null() && nullable)
    {
        return;
    }
    if (!value.is_string())
    {
        fail(path, std::string(nullable ? "must be a string or null, not " : "must be a string, not ") +
                       type_name(value));
    }
    // Compiled once and reused by later calls. The version digit must be 1 to 5 and the variant
    // digit 8, 9, a or b; upper-case hex digits do not match.
    static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    if (!std::regex_match(to_utf8string(value.as_string()), uuid))
    {
        fail(path, quoted(value.as_string()) + " is not an NMOS id (a lower-case UUID)");
    }
}

// Checks the activation object: mode must be present, though it may be null, requested_time is
// optional, and other members are refused.
void check_activation(const web::json::value& activation)
{
    const std::string path = "activation";
    if (!activation.is_object())
    {
        fail(path, "must be an object, not " + type_name(activation));
    }
    bool has_mode = false;
    for (const auto& member : activation.as_object())
    {
        const auto& v = member.second;
        if (member.first == to_string_t("mode"))
        {
            // Set before the null test, so that {"mode": null} counts as having the member.
            has_mode = true;
            if (v.is_null())
                continue;
            if (!v.is_string())
                fail(path + ".mode", "must be a string or null, not " + type_name(v));
            const auto mode = to_utf8string(v.as_string());
            if (mode != "activate_immediate" && mode != "activate_scheduled_absolute" &&
                mode != "activate_scheduled_relative")
            {
                fail(path + ".mode",
                     quoted(v.as_string()) +
                         " is not one of \"activate_immediate\", \"activate_scheduled_absolute\", "
                         "\"activate_scheduled_relative\"");
            }
        }
        else if (member.first == to_string_t("requested_time"))
        {
            if (v.is_null())
                continue;
            if (!v.is_string())
                fail(path + ".requested_time", "must be a string or null, not " + type_name(v));
            // Tests the form only, with digits required on both sides of the colon: "10:0"
            // matches, "10" and "-1:0" do not.
            static const std::regex tai("^[0-9]+:[0-9]+$");
            if (!std::regex_match(to_utf8string(v.as_string()), tai))
            {
                fail(path + ".requested_time",
                     quoted(v.as_string()) + " is not a TAI time \"<seconds>:<nanoseconds>\"");
            }
        }
        else
        {
            fail(path, "unknown member " + quoted(member.first));
        }
    }
    if (!has_mode)
    {
        fail(path, "the member \"mode\" is required");
    }
}

// Checks the transport_file object, which must carry both of its members. It looks at their types
// and not at the contents of the file.
void check_transport_file(const web::json::value& file)
{
    const std::string path = "transport_file";
    if (!file.is_object())
    {
        fail(path, "must be an object, not " + type_name(file));
    }
    bool has_data = false, has_type = false;
    for (const auto& member : file.as_object())
    {
        const auto& v = member.second;
        if (member.first == to_string_t("data"))
        {
            has_data = true;
        }
        else if (member.first == to_string_t("type"))
        {
            has_type = true;
        }
        else
        {
            fail(path, "unknown member " + quoted(member.first));
        }
        // Unknown names have already thrown, so this one type test serves both "data" and "type".
        if (!v.is_null() && !v.is_string())
        {
            fail(path + "." + to_utf8string(member.first), "must be a string or null, not " + type_name(v));
        }
    }
    // Must come before the null comparison below, because at throws its own JSON exception for a
    // missing key instead of a violation.
    if (!has_data || !has_type)
    {
        fail(path, "the members \"data\" and \"type\" are both required");
    }
    // The comparison is true when exactly one of the two is null. Null data with the type
    // "application/sdp" gives true against false and fails.
    if (file.at(to_string_t("data")).is_null() != file.at(to_string_t("type")).is_null())
    {
        fail(path, "\"data\" and \"type\" must both be strings or both be null");
    }
}

// Compares numbers as doubles, because the library's own equality also compares how they are
// stored. This way 5004 in a request equals 5004.0 in an enum. Values of other types use the
// library's comparison.
bool json_equal(const web::json::value& a, const web::json::value& b)
{
    if (a.is_number() && b.is_number())
    {
        return a.as_double() == b.as_double();
    }
    return a == b;
}

} // namespace

// Finds the transport family by cutting the part after the prefix at the first dot or slash.
// "urn:x-nmos:transport:rtp.mcast" gives "rtp" and so transport_kind::rtp.
transport_kind transport_kind_of(const utility::string_t& transport)
{
    const auto text = to_utf8string(transport);
    const std::string prefix = "urn:x-nmos:transport:";
    // A text shorter than the prefix compares as unequal and does not throw, so no length test is
    // needed.
    if (text.compare(0, prefix.size(), prefix) != 0)
    {
        return transport_kind::unknown;
    }
    const auto rest = text.substr(prefix.size());
    // Without a dot or slash the search gives npos, and substr then takes the whole rest.
    const auto family = rest.substr(0, rest.find_first_of("./"));
    if (family == "rtp")
        return transport_kind::rtp;
    if (family == "websocket")
        return transport_kind::websocket;
    if (family == "mqtt")
        return transport_kind::mqtt;
    if (family == "dash")
        return transport_kind::dash;
    return transport_kind::unknown;
}

// Makes the same cut as transport_kind_of but returns the URN: "urn:x-nmos:transport:rtp.mcast"
// becomes "urn:x-nmos:transport:rtp". Unknown families are cut as well, while a text without the
// prefix comes back unchanged.
utility::string_t transport_base(const utility::string_t& transport)
{
    const auto text = to_utf8string(transport);
    const std::string prefix = "urn:x-nmos:transport:";
    if (text.compare(0, prefix.size(), prefix) != 0)
    {
        return transport;
    }
    const auto rest = text.substr(prefix.size());
    return to_string_t(prefix + rest.substr(0, rest.find_first_of("./")));
}

bool is_ip_address(const utility::string_t& text)
{
    boost::system::error_code ec;
    const auto utf8 = to_utf8string(text);
    if (utf8.find(':') == std::string::npos)
    {
        boost::asio::ip::make_address_v4(utf8, ec);
    }
    else
    {
        boost::asio::ip::make_address_v6(utf8, ec);
    }
    return !ec;
}

// Checks a PATCH of the staged parameters. Every member is optional, so {} passes, but unknown
// names are refused. The number of legs is not judged here; check_constraints does that.
void check_staged_patch(const web::json::value& body, bool receiver, transport_kind kind)
{
    if (!body.is_object())
    {
        throw violation("the request body must be a JSON object, not " + type_name(body));
    }
    // A receiver refers to a sender and a sender to a receiver. The name for the other direction
    // ends up as an unknown member.
    const auto peer = receiver ? "sender_id" : "receiver_id";
    for (const auto& member : body.as_object())
    {
        const auto name = to_utf8string(member.first);
        const auto& v = member.second;
        if (name == peer)
        {
            check_id_or_null(name, v);
        }
        else if (name == "master_enable")
        {
            if (!v.is_boolean())
                fail(name, "must be a boolean, not " + type_name(v));
        }
        else if (name == "activation")
        {
            check_activation(v);
        }
        else if (receiver && name == "transport_file")
        {
            // Reached only for receivers; in a sender's body transport_file is reported as an
            // unknown member.
            check_transport_file(v);
        }
        else if (name == "transport_params")
        {
            if (!v.is_array())
                fail(name, "must be an array, not " + type_name(v));
            // Tested before the loop, so an unknown transport is refused even with an empty array.
            if (kind == transport_kind::unknown)
            {
                fail(name, "the resource's transport has no IS-05 transport parameters");
            }
            for (std::size_t i = 0; i < v.size(); ++i)
            {
                check_leg(name + "[" + std::to_string(i) + "]", v.at(i), receiver, kind);
            }
        }
        else
        {
            throw violation("unknown member " + quoted(member.first) + " in the " +
                            (receiver ? "receiver" : "sender") + " staged parameters");
        }
    }
}

// Compares transport parameters with the constraints, leg by leg at the same index. Non-array
// arguments and legs that are not objects are passed over, since judging the shape is the work of
// check_staged_patch.
void check_constraints(const web::json::value& transport_params, const web::json::value& constraints)
{
    if (!transport_params.is_array() || !constraints.is_array())
    {
        return;
    }
    // This also makes the index into constraints valid in the loop below.
    if (transport_params.size() != constraints.size())
    {
        throw violation("transport_params: must have " + std::to_string(constraints.size()) +
                        (constraints.size() == 1 ? " leg" : " legs") + ", as /constraints has, not " +
                        std::to_string(transport_params.size()));
    }
    for (std::size_t i = 0; i < transport_params.size(); ++i)
    {
        const auto& leg = transport_params.at(i);
        const auto& constraint_leg = constraints.at(i);
        if (!leg.is_object() || !constraint_leg.is_object())
        {
            continue;
        }
        const auto path = "transport_params[" + std::to_string(i) + "]";
        for (const auto& member : leg.as_object())
        {
            const auto member_path = path + "." + to_utf8string(member.first);
            // Comes before the "auto" exemption, so an unsupported parameter is refused even when
            // its value is "auto". Names beginning with ext_ must be listed too.
            if (!constraint_leg.has_field(member.first))
            {
                fail(member_path, "this parameter is not supported here (it is not in /constraints)");
            }
            const auto& value = member.second;
            const auto& constraint = constraint_leg.at(member.first);
            // "auto" has no concrete value to compare yet, so it skips the enum, the bounds and
            // the pattern.
            if (is_auto(value) || !constraint.is_object())
            {
                continue;
            }
            // A null value is not exempt: it passes only if the enum itself contains null. An
            // empty enum allows nothing but "auto".
            if (constraint.has_field(to_string_t("enum")) && constraint.at(to_string_t("enum")).is_array())
            {
                bool allowed = false;
                for (const auto& e : constraint.at(to_string_t("enum")).as_array())
                {
                    allowed = allowed || json_equal(e, value);
                }
                if (!allowed)
                {
                    fail(member_path, to_utf8string(value.serialize()) + " is not among the allowed values " +
                                          to_utf8string(constraint.at(to_string_t("enum")).serialize()));
                }
            }
            if (value.is_number())
            {
                // Both bounds are inclusive and each is optional. With a minimum of 5000 and a
                // maximum of 5010, 5000 and 5010 pass and 5011 fails.
                const auto n = value.as_double();
                if (constraint.has_field(to_string_t("minimum")) &&
                    constraint.at(to_string_t("minimum")).is_number() &&
                    n < constraint.at(to_string_t("minimum")).as_double())
                {
                    fail(member_path, to_utf8string(value.serialize()) + " is below the minimum " +
                                          to_utf8string(constraint.at(to_string_t("minimum")).serialize()));
                }
                if (constraint.has_field(to_string_t("maximum")) &&
                    constraint.at(to_string_t("maximum")).is_number() &&
                    n > constraint.at(to_string_t("maximum")).as_double())
                {
                    fail(member_path, to_utf8string(value.serialize()) + " is above the maximum " +
                                          to_utf8string(constraint.at(to_string_t("maximum")).serialize()));
                }
            }
            if (value.is_string() && constraint.has_field(to_string_t("pattern")) &&
                constraint.at(to_string_t("pattern")).is_string())
            {
                const auto pattern = to_utf8string(constraint.at(to_string_t("pattern")).as_string());
                // Starts as true, so that a regex_error leaves the value accepted.
                bool matches = true;
                try
                {
                    matches = std::regex_search(to_utf8string(value.as_string()), std::regex(pattern));
                }
                catch (const std::regex_error&)
                {
                    // A pattern that is not a valid regular expression constrains nothing.
                }
                if (!matches)
                {
                    fail(member_path,
                         quoted(value.as_string()) + " does not match the pattern \"" + pattern + "\"");
                }
            }
        }
    }
}

// Checks the frame of a bulk request: an array, possibly empty, of objects with an id and params.
// The contents of params are not examined, so each still needs check_staged_patch.
void check_bulk_request(const web::json::value& body)
{
    if (!body.is_array())
    {
        throw violation("the request body must be a JSON array, not " + type_name(body));
    }
    for (std::size_t i = 0; i < body.size(); ++i)
    {
        const auto path = "[" + std::to_string(i) + "]";
        const auto& item = body.at(i);
        if (!item.is_object())
        {
            fail(path, "must be an object, not " + type_name(item));
        }
        for (const auto& member : item.as_object())
        {
            const auto name = to_utf8string(member.first);
            if (name == "id")
            {
                check_id_or_null(path + ".id", member.second, false);
            }
            else if (name == "params")
            {
                if (!member.second.is_object())
                    fail(path + ".params", "must be an object, not " + type_name(member.second));
            }
            else
            {
                fail(path, "unknown member " + quoted(member.first));
            }
        }
        // The loop above sees only members that are present, so absence has to be tested
        // separately.
        if (!item.has_field(to_string_t("id")) || !item.has_field(to_string_t("params")))
        {
            fail(path, "the members \"id\" and \"params\" are both required");
        }
    }
}

// Checks the body of a receiver target request. The loop runs over the required members and not
// over the body, so additional members are ignored here, unlike in the other request checks, and
// faults are reported in table order.
void check_receiver_target(const web::json::value& body)
{
    if (!body.is_object())
    {
        throw violation("the request body must be a JSON object (a Sender, or {}), not " + type_name(body));
    }
    // An empty object is a valid request of its own and must return before the required members
    // are looked for.
    if (body.size() == 0)
    {
        return;
    }
    enum member_kind
    {
        id,
        id_or_null,
        text,
        text_or_null,
        object,
        array
    };
    const struct
    {
        const char* name;
        member_kind kind;
    } required[] = {
        {"id", id},
        {"version", text},
        {"label", text},
        {"description", text},
        {"tags", object},
        {"flow_id", id_or_null},
        {"transport", text},
        {"device_id", id},
        {"manifest_href", text_or_null},
        {"interface_bindings", array},
        {"subscription", object},
    };
    for (const auto& r : required)
    {
        const auto name = to_string_t(r.name);
        // Guards the at call below, which would throw a JSON exception for a missing member.
        if (!body.has_field(name))
        {
            throw violation("the Sender lacks the member \"" + std::string(r.name) + "\"");
        }
        const auto& v = body.at(name);
        switch (r.kind)
        {
        case id:
            check_id_or_null(r.name, v, false);
            break;
        case id_or_null:
            check_id_or_null(r.name, v);
            break;
        case text:
            if (!v.is_string())
                fail(r.name, "must be a string, not " + type_name(v));
            break;
        case text_or_null:
            if (!v.is_null() && !v.is_string())
                fail(r.name, "must be a string or null, not " + type_name(v));
            break;
        case object:
            if (!v.is_object())
                fail(r.name, "must be an object, not " + type_name(v));
            break;
        case array:
            if (!v.is_array())
                fail(r.name, "must be an array, not " + type_name(v));
            break;
        }
    }
}

} // namespace schema_check
} // namespace nmos
