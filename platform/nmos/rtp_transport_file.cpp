/*
 * Turns an SDP transport file into the JSON array of transport parameters of an RTP receiver, one
 * object per leg. parse_rtp_transport_file checks the media type, parses the text and takes the
 * number of legs from the receiver's constraints. get_rtp_receiver_transport_params then selects
 * media descriptions, following a DUP group if there is one and document order otherwise, and
 * make_leg converts each of them. Structural faults in the parsed JSON go to bad with the path of
 * the member, whereas a well-formed description that cannot be used throws sdp_processing_error.
 */
#include "nmos/rtp_transport_file.h"

#include "nmos/sdp.h"
#include "nmos/sdp_document.h"
#include "nmos/sdp_parameters.h"

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace nmos
{
namespace
{
using sdp::details::bad;
using sdp::details::find;
using sdp::details::key;
using sdp::details::require;
using sdp::details::utf8;
using web::json::value;

// What a message shows of a text from the transport file: bounded, control bytes escaped.
std::string shown(const utility::string_t& text)
{
    const auto bytes = utf8(text);
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 60; ++i)
    {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
        // bytes.
        const auto c = static_cast<unsigned char>(bytes[i]);
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    // A text of 75 bytes shows its first 60 followed by dots; one of exactly 60 is shown whole.
    return "'" + out + (bytes.size() > 60 ? "...'" : "'");
}

// Returns a reference into v, so v must outlive the result; path serves only the error message.
const utility::string_t& text_of(const value& v, const std::string& path)
{
    if (!v.is_string())
    {
        bad(path, "must be a string");
    }
    return v.as_string();
}

// A missing member counts as an empty array, while one of another type is refused.
const web::json::array& optional_array(const value& object, const char* name, const std::string& path)
{
    // Static, because the function returns a reference to it.
    static const web::json::array empty = value::array().as_array();
    const auto* member = find(object, name);
    if (member == nullptr)
    {
        return empty;
    }
    if (!member->is_array())
    {
        bad(path + name, "must be an array");
    }
    return member->as_array();
}

// Values of every attribute of this name, in order.
std::vector<const value*> attributes_named(const value& object, const char* name, const std::string& path)
{
    // Points into object, which must stay alive and unchanged while the result is in use.
    std::vector<const value*> values;
    std::size_t i = 0;
    for (const auto& attribute : optional_array(object, "attributes", path))
    {
        // The index counts all attributes, not just matching ones, so the path points at the real
        // position, as in "media_descriptions[0].attributes[2]".
        const auto p = path + "attributes[" + std::to_string(i++) + "]";
        if (utf8(text_of(require(attribute, "name", p), p + ".name")) == name)
        {
            values.push_back(&require(attribute, "value", p));
        }
    }
    return values;
}

// Reports text that is not an IP address, such as a host name, by returning false instead of
// throwing.
bool parse_address(const utility::string_t& text, boost::asio::ip::address& address)
{
    boost::system::error_code error;
    address = boost::asio::ip::make_address(utf8(text), error);
    return !error;
}

// The leg for a stream that is not received: used for a media description with port 0 and to fill
// up legs that have no media description.
value disabled_leg()
{
    value leg = value::object();
    leg[key("source_ip")] = value::null();
    leg[key("multicast_ip")] = value::null();
    leg[key("interface_ip")] = value::string(key("auto"));
    leg[key("destination_port")] = value::string(key("auto"));
    leg[key("rtp_enabled")] = value::boolean(false);
    return leg;
}

// The source of the first including filter that applies to the destination, or null.
value filter_source(const std::vector<const value*>& filters, const boost::asio::ip::address& destination,
                    const std::string& path)
{
    const std::string address_type = destination.is_v4() ? "IP4" : "IP6";
    for (const auto* filter : filters)
    {
        if (!filter->is_object())
        {
            bad(path + "source-filter", "must be the structured value of a 'source-filter' attribute");
        }
        // Exclusion filters and other network types are passed over, since source_ip can only name
        // a source to receive from.
        if (utf8(text_of(require(*filter, "filter_mode", path + "source-filter"),
                         path + "source-filter.filter_mode")) != "incl" ||
            utf8(text_of(require(*filter, "network_type", path + "source-filter"),
                         path + "source-filter.network_type")) != "IN")
        {
            continue;
        }
        const auto types = utf8(text_of(require(*filter, "address_types", path + "source-filter"),
                                        path + "source-filter.address_types"));
        // "*" covers both address families.
        if (types != "*" && types != address_type)
        {
            continue;
        }
        const auto& target = text_of(require(*filter, "destination_address", path + "source-filter"),
                                     path + "source-filter.destination_address");
        boost::asio::ip::address target_address;
        // Compares parsed addresses, not text, so "ff3e:0::1" matches "ff3e::1". A target of "*"
        // applies to any destination, and one that does not parse applies to none.
        if (utf8(target) != "*" && (!parse_address(target, target_address) || target_address != destination))
        {
            continue;
        }
        const auto& sources = require(*filter, "source_addresses", path + "source-filter");
        if (!sources.is_array() || sources.size() == 0)
        {
            bad(path + "source-filter.source_addresses", "must be an array of at least one address");
        }
        // A leg has a single source_ip, so only the first listed source is used.
        const auto& source = text_of(sources.at(0), path + "source-filter.source_addresses[0]");
        boost::asio::ip::address source_address;
        // The source must be of the destination's family; an IPv4 source for an IPv6 group is
        // refused.
        if (!parse_address(source, source_address) || source_address.is_v4() != destination.is_v4())
        {
            throw sdp_processing_error("source filter source " + shown(source) + " is not an " +
                                       address_type + " address");
        }
        return value::string(utility::conversions::to_string_t(source_address.to_string()));
    }
    return value::null();
}

// Converts one media description. The index is its position in the document: messages about
// structure show it from 0, the others count from 1.
value make_leg(const value& description, const value& media, std::size_t index)
{
    const auto path = "media_descriptions[" + std::to_string(index) + "].";
    const auto number = "media description " + std::to_string(index + 1);
    // The substr drops the trailing dot of path, because this message concerns the media
    // description itself.
    const auto& m = require(media, "media", path.substr(0, path.size() - 1));
    const auto& protocol = text_of(require(m, "protocol", path + "media"), path + "media.protocol");
    // Matches by prefix, so profiles such as "RTP/AVP" and "RTP/SAVP" both pass.
    if (utf8(protocol).compare(0, 4, "RTP/") != 0)
    {
        throw sdp_processing_error(number + " uses the protocol " + shown(protocol) + ", not RTP");
    }
    const auto& port = require(m, "port", path + "media");
    // is_uint64 rules out negative and fractional numbers before to_uint64 converts the value.
    if (!port.is_number() || !port.as_number().is_uint64() || port.as_number().to_uint64() > 65535)
    {
        bad(path + "media.port", "must be an integer from 0 to 65535");
    }
    // Decided before the connection data is looked at, so a disabled stream may lack it.
    if (port.as_number().to_uint64() == 0)
    {
        // RFC 3264: a port of 0 marks a stream that is not to be received
        return disabled_leg();
    }

    // The media level holds an array, of which the first entry is used; the session level holds a
    // single object and serves only when that array is missing or empty.
    const auto& connections = optional_array(media, "connection_data", path);
    const value* connection =
        connections.size() != 0 ? &connections.at(0) : find(description, "connection_data");
    if (connection == nullptr)
    {
        throw sdp_processing_error(number + " has no connection data");
    }
    const auto& network_type = text_of(require(*connection, "network_type", path + "connection_data"),
                                       path + "connection_data.network_type");
    if (utf8(network_type) != "IN")
    {
        throw sdp_processing_error(number + " has the network type " + shown(network_type) + ", not IN");
    }
    const auto& address_text = text_of(require(*connection, "connection_address", path + "connection_data"),
                                       path + "connection_data.connection_address");
    boost::asio::ip::address destination;
    if (!parse_address(address_text, destination))
    {
        throw sdp_processing_error(number + " connection address " + shown(address_text) +
                                   " is not an IP address");
    }
    const auto& address_type = text_of(require(*connection, "address_type", path + "connection_data"),
                                       path + "connection_data.address_type");
    if (utf8(address_type) != (destination.is_v4() ? "IP4" : "IP6"))
    {
        throw sdp_processing_error(number + " connection address " + shown(address_text) +
                                   " does not match its address type " + shown(address_type));
    }

    // Media-level source filters replace the session-level ones (RFC 4570).
    auto filters = attributes_named(media, "source-filter", path);
    // Falls back only when the media description has no filter at all. If it has some and none
    // applies, source_ip is null and the session's filters are not consulted.
    if (filters.empty())
    {
        filters = attributes_named(description, "source-filter", "");
    }

    value leg = value::object();
    leg[key("source_ip")] = filter_source(filters, destination, path);
    // For a unicast destination the address is not carried into the leg; multicast_ip is null.
    leg[key("multicast_ip")] = destination.is_multicast()
                                   ? value::string(utility::conversions::to_string_t(destination.to_string()))
                                   : value::null();
    leg[key("interface_ip")] = value::string(key("auto"));
    leg[key("destination_port")] = value::number(port.as_number().to_uint64());
    leg[key("rtp_enabled")] = value::boolean(true);
    return leg;
}

} // namespace

// A receiver_legs of 0 means the number is unknown: one leg is then returned per selected media
// description, with neither trimming nor padding. Otherwise the result has exactly receiver_legs
// entries.
web::json::value get_rtp_receiver_transport_params(const web::json::value& description,
                                                   std::size_t receiver_legs)
{
    if (!description.is_object())
    {
        throw std::invalid_argument("session description: must be a JSON object");
    }
    const auto& medias = optional_array(description, "media_descriptions", "");
    if (medias.size() == 0)
    {
        throw sdp_processing_error("SDP has no media description");
    }

    // Indices into medias, in leg order; with a DUP group that is the order of its mids, not of
    // the document.
    std::vector<std::size_t> selected;
    bool duplicated = false;
    for (const auto* group : attributes_named(description, "group", ""))
    {
        if (!group->is_object())
        {
            bad("group", "must be the structured value of a 'group' attribute");
        }
        if (utf8(text_of(require(*group, "semantics", "group"), "group.semantics")) != "DUP")
        {
            continue;
        }
        const auto& mids = require(*group, "mids", "group");
        if (!mids.is_array() || mids.size() == 0)
        {
            throw sdp_processing_error("DUP group names no media stream");
        }
        for (const auto& mid : mids.as_array())
        {
            const auto& wanted = text_of(mid, "group.mids[]");
            // medias.size() stands for "not found", as no valid index can equal it.
            std::size_t found = medias.size();
            for (std::size_t i = 0; i < medias.size(); ++i)
            {
                const auto ids =
                    attributes_named(medias.at(i), "mid", "media_descriptions[" + std::to_string(i) + "].");
                // Only the first mid attribute of a media description counts.
                if (!ids.empty() && ids.front()->is_string() && ids.front()->as_string() == wanted)
                {
                    found = i;
                    break;
                }
            }
            if (found == medias.size())
            {
                throw sdp_processing_error("DUP group names the media stream " + shown(wanted) +
                                           ", which no media description carries");
            }
            // Naming a stream twice would produce two legs for the same media description.
            for (const auto i : selected)
            {
                if (i == found)
                {
                    throw sdp_processing_error("DUP group names the media stream " + shown(wanted) +
                                               " twice");
                }
            }
            selected.push_back(found);
        }
        duplicated = true;
        // The first DUP group settles the selection; later groups are not read.
        break;
    }
    if (!duplicated)
    {
        for (std::size_t i = 0; i < medias.size(); ++i)
        {
            selected.push_back(i);
        }
    }
    // Streams of a DUP group carry the same content, so those beyond the receiver's legs can be
    // dropped: a group of two on a one-leg receiver keeps the first. Without a group, surplus
    // media descriptions are an error.
    if (receiver_legs != 0 && selected.size() > receiver_legs)
    {
        if (!duplicated)
        {
            throw sdp_processing_error(
                "SDP has " + std::to_string(selected.size()) + " media descriptions but the receiver has " +
                std::to_string(receiver_legs) + (receiver_legs == 1 ? " leg" : " legs"));
        }
        selected.resize(receiver_legs);
    }

    value legs = value::array();
    for (const auto i : selected)
    {
        // Assigning at index size() appends. The document index i is passed, not the leg number,
        // so messages point at the right media description.
        legs[legs.size()] = make_leg(description, medias.at(i), i);
    }
    // One stream on a two-leg receiver gives an enabled leg followed by a disabled one.
    while (legs.size() < receiver_legs)
    {
        legs[legs.size()] = disabled_leg();
    }
    return legs;
}

web::json::value parse_rtp_transport_file(const nmos::resource& /*receiver*/,
                                          const nmos::resource& connection_receiver,
                                          const utility::string_t& transport_file_type,
                                          const utility::string_t& transport_file_data,
                                          slog::base_gate& /*gate*/)
{
    // An exact comparison: other letter case or added parameters are refused.
    if (utf8(transport_file_type) != "application/sdp")
    {
        throw sdp_processing_error("unsupported transport file type: " + shown(transport_file_type));
    }
    const auto description = sdp::parse_session_description(utf8(transport_file_data));

    // The constraints array has one entry per leg. It stays 0, meaning no limit, when the member
    // is absent or not an array.
    std::size_t receiver_legs = 0;
    if (const auto* constraints = find(connection_receiver.data, "constraints"))
    {
        if (constraints->is_array())
        {
            receiver_legs = constraints->size();
        }
    }
    return get_rtp_receiver_transport_params(description, receiver_legs);
}

} // namespace nmos
