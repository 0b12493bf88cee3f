/*
 * Converts between sdp_parameters and the JSON session description document, and reads raw video
 * settings from the format parameters. Going out, make_session_description writes one media
 * description per transport leg: format, timing and bandwidth repeat in each, while addresses,
 * port, clock reference and mid are picked by leg index. Coming back, get_sdp_parameters takes the
 * format from the first media description alone and collects clock references and mids across all
 * of them. get_video_raw_parameters then needs only the fmtp list of that result. A member of the
 * wrong shape is reported as std::invalid_argument with its path, content that cannot be used as
 * sdp_processing_error.
 */
#include "nmos/sdp_parameters.h"

#include "nmos/sdp_document.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <limits>
#include <string>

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

// utility::string_t is a wide string on Windows and a narrow one elsewhere, so text built here as
// UTF-8 passes through this before it enters a document.
utility::string_t wide(const std::string& utf8)
{
    return utility::conversions::to_string_t(utf8);
}

// Whole seconds, which the constructor uses as both session id and session version. It reads the
// clock separately for each, so the two need not be equal.
std::uint64_t seconds_since_epoch()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// The index in the message counts from zero, so the second leg is reported as
// "transport_params[1]: ...". As it never returns, callers may use a pointer right after the check
// that rejected null.
[[noreturn]] void bad_leg(std::size_t leg, const std::string& what)
{
    throw std::invalid_argument("transport_params[" + std::to_string(leg) + "]: " + what);
}

// An IP address text, or false.
bool parse_address(const value& v, boost::asio::ip::address& address)
{
    // The type is tested first because as_string throws on a value that is not a string, while
    // callers expect false.
    if (!v.is_string())
    {
        return false;
    }
    // With an error code, a malformed address becomes a false result instead of an exception. Both
    // IPv4 and IPv6 text are accepted; a host name is not looked up and fails.
    boost::system::error_code error;
    address = boost::asio::ip::make_address(utf8(v.as_string()), error);
    return !error;
}

// Testing the type here lets the error name the member by its path, which the JSON library's own
// type exception could not do.
utility::string_t text_of(const value& v, const std::string& path)
{
    if (!v.is_string())
    {
        bad(path, "must be a string");
    }
    return v.as_string();
}

// Besides non-numbers this refuses negative numbers and numbers stored as floating point, so an id
// or a payload type is never silently rounded.
std::uint64_t uint_of(const value& v, const std::string& path)
{
    if (!v.is_number() || !v.as_number().is_uint64())
    {
        bad(path, "must be an unsigned integer");
    }
    return v.as_number().to_uint64();
}

// Integers are accepted as well, so a packet time may be given as 1 or as 0.125.
double number_of(const value& v, const std::string& path)
{
    if (!v.is_number())
    {
        bad(path, "must be a number");
    }
    return v.as_double();
}

// The result refers into v, so the document must outlive it.
const web::json::array& array_of(const value& v, const std::string& path)
{
    if (!v.is_array())
    {
        bad(path, "must be an array");
    }
    return v.as_array();
}

// A missing member reads as an empty array, so callers can loop or test the size without a special
// case. A member that is present but not an array is still an error.
const web::json::array& optional_array(const value& object, const char* name, const std::string& path)
{
    // Static because the function returns a reference: a local array would be gone by the time the
    // caller looked at it.
    static const web::json::array empty = value::array().as_array();
    const auto* member = find(object, name);
    return member == nullptr ? empty
                             : array_of(*member, path.empty() ? std::string(name) : path + "." + name);
}

// The value of the first attribute of this name, or null.
const value* find_attribute(const value& object, const char* name, const std::string& path)
{
    // Elements are checked in order up to the match, so an earlier one without a text name throws,
    // while later ones are not looked at. A match without a value throws too, with a path such as
    // "media_descriptions[0].attributes[2].value".
    const auto list_path = path.empty() ? std::string("attributes") : path + ".attributes";
    std::size_t i = 0;
    for (const auto& attribute : optional_array(object, "attributes", path))
    {
        const auto p = list_path + "[" + std::to_string(i++) + "]";
        if (utf8(text_of(require(attribute, "name", p), p + ".name")) == name)
        {
            return &require(attribute, "value", p);
        }
    }
    return nullptr;
}

// The document form also allows plain text as the value of any attribute. The readers here take
// members by name, so such text is refused up front with a message that says which form is needed.
void require_structured(const value& v, const char* name, const std::string& path)
{
    if (!v.is_object())
    {
        bad(path, std::string("must be the structured value of a '") + name + "' attribute");
    }
}

// Only the clock source has to be present. The traceable flag is not copied: a traceable PTP clock
// simply has no server, the same form make_ptp_traceable_ts_refclk builds and
// make_session_description recognises.
sdp_parameters::ts_refclk_t get_ts_refclk(const value& v, const std::string& path)
{
    require_structured(v, "ts-refclk", path);
    sdp_parameters::ts_refclk_t refclk;
    refclk.clock_source = text_of(require(v, "clock_source", path), path + ".clock_source");
    if (const auto* version = find(v, "ptp_version"))
    {
        refclk.ptp_version = text_of(*version, path + ".ptp_version");
    }
    if (const auto* server = find(v, "ptp_server"))
    {
        refclk.ptp_server = text_of(*server, path + ".ptp_server");
    }
    if (const auto* parameters = find(v, "clock_parameters"))
    {
        refclk.clock_parameters = text_of(*parameters, path + ".clock_parameters");
    }
    return refclk;
}

sdp_parameters::mediaclk_t get_mediaclk(const value& v, const std::string& path)
{
    require_structured(v, "mediaclk", path);
    sdp_parameters::mediaclk_t mediaclk;
    mediaclk.clock_source = text_of(require(v, "clock_source", path), path + ".clock_source");
    if (const auto* parameters = find(v, "clock_parameters"))
    {
        mediaclk.clock_parameters = text_of(*parameters, path + ".clock_parameters");
    }
    return mediaclk;
}

// The value may be any JSON, structured ones included; only the name is always text. A property
// attribute cannot be built with this, because the value member is always set.
value text_attribute(const char* name, const value& v)
{
    value attribute = value::object();
    attribute[key("name")] = value::string(key(name));
    attribute[key("value")] = v;
    return attribute;
}

// The JSON array type has no append, but assigning to the index one past its end makes it grow.
// The element is copied, so later changes to it do not reach the array.
void push(value& array, const value& element)
{
    array[array.size()] = element;
}

} // namespace

// Starts a description with "-" as user name, a multicast TTL of 32 and no mediaclk argument; a
// caller that wants a media clock written sets that member afterwards.
sdp_parameters::sdp_parameters(utility::string_t session_name, utility::string_t media_type, rtpmap_t rtpmap,
                               fmtp_t fmtp, bandwidth_t bandwidth, double packet_time, double max_packet_time,
                               nmos::rational framerate, std::vector<utility::string_t> media_stream_ids,
                               std::vector<ts_refclk_t> ts_refclk)
    : origin(key("-"), seconds_since_epoch(), seconds_since_epoch()),
      session_name(std::move(session_name)), connection_data{32}, media_type(std::move(media_type)),
      rtpmap(std::move(rtpmap)), fmtp(std::move(fmtp)), bandwidth(std::move(bandwidth)),
      packet_time(packet_time), max_packet_time(max_packet_time), framerate(framerate),
      media_stream_ids(std::move(media_stream_ids)), ts_refclk(std::move(ts_refclk))
{
    // The parameter of the same name has already been moved from, so this-> is needed to reach the
    // member that now holds the ids.
    if (!this->media_stream_ids.empty())
    {
        // DUP is the grouping semantics for streams that duplicate each other, as redundant legs
        // do. The group keeps its own copy of the ids, so code that changes media_stream_ids later
        // has to change the group as well.
        group.semantics = key("DUP");
        group.media_stream_ids = this->media_stream_ids;
    }
}

// Zero encoding_parameters means none, and the attribute is then written without them. For audio
// it is the channel count: 96, "L24", 48000 and 2 describe "96 L24/48000/2".
sdp_parameters::rtpmap_t make_rtpmap(std::uint64_t payload_type, const utility::string_t& encoding_name,
                                     std::uint64_t clock_rate, std::uint64_t encoding_parameters)
{
    sdp_parameters::rtpmap_t rtpmap;
    rtpmap.payload_type = payload_type;
    rtpmap.encoding_name = encoding_name;
    rtpmap.clock_rate = clock_rate;
    rtpmap.encoding_parameters = encoding_parameters;
    return rtpmap;
}

sdp_parameters::ts_refclk_t make_ptp_ts_refclk(const utility::string_t& ptp_server)
{
    sdp_parameters::ts_refclk_t refclk;
    refclk.clock_source = key("ptp");
    refclk.ptp_version = key("IEEE1588-2008");
    refclk.ptp_server = ptp_server;
    return refclk;
}

// An empty server is the mark for a traceable clock: make_session_description writes "traceable":
// true in its place.
sdp_parameters::ts_refclk_t make_ptp_traceable_ts_refclk()
{
    return make_ptp_ts_refclk(utility::string_t());
}

// Builds the document only and leaves its text form to the SDP writer. Names and parameter texts
// are copied as they stand; legs, addresses and ports are checked here, and a bad one throws
// std::invalid_argument before anything is returned.
web::json::value make_session_description(const sdp_parameters& sdp_params,
                                          const web::json::value& transport_params, bool source_filters)
{
    // At least one leg is needed because the origin address is taken from leg 0.
    if (!transport_params.is_array() || transport_params.size() == 0)
    {
        throw std::invalid_argument("transport_params must be an array of at least one leg");
    }
    const auto legs = transport_params.size();
    // The ids are indexed by leg further down, so a shorter list would be read past its end. An
    // empty list is allowed and leaves out the mid attributes.
    if (!sdp_params.media_stream_ids.empty() && sdp_params.media_stream_ids.size() != legs)
    {
        throw std::invalid_argument(
            "media stream ids (" + std::to_string(sdp_params.media_stream_ids.size()) +
            ") do not match the legs of transport_params (" + std::to_string(legs) + ")");
    }

    value media_descriptions = value::array();
    boost::asio::ip::address origin_address;
    for (std::size_t leg = 0; leg < legs; ++leg)
    {
        const auto& params = transport_params.at(leg);
        if (!params.is_object())
        {
            bad_leg(leg, "must be an object");
        }
        boost::asio::ip::address destination;
        const auto* destination_ip = find(params, "destination_ip");
        // The destination has no fallback: a missing member, null or "auto" is refused, since a
        // receiver needs a concrete address to listen on.
        if (destination_ip == nullptr || !parse_address(*destination_ip, destination))
        {
            bad_leg(leg, "destination_ip must be an IP address");
        }
        const auto* port = find(params, "destination_port");
        // The order of the tests matters: as_number needs a number, and the range is compared only
        // once the value is known to be an unsigned integer. Port 0 is refused along with anything
        // above 65535.
        if (port == nullptr || !port->is_number() || !port->as_number().is_uint64() ||
            port->as_number().to_uint64() == 0 || port->as_number().to_uint64() > 65535)
        {
            bad_leg(leg, "destination_port must be an integer from 1 to 65535");
        }
        boost::asio::ip::address source;
        bool has_source = false;
        if (const auto* source_ip = find(params, "source_ip"))
        {
            // A missing source_ip, null and "auto" all mean that the source is not known yet. The
            // leg is still described, but without a source filter.
            if (!source_ip->is_null() && !(source_ip->is_string() && utf8(source_ip->as_string()) == "auto"))
            {
                if (!parse_address(*source_ip, source))
                {
                    bad_leg(leg, "source_ip must be an IP address");
                }
                // One address type is written for both addresses of the source filter, so they
                // cannot be of different families.
                if (source.is_v4() != destination.is_v4())
                {
                    bad_leg(leg, "source_ip and destination_ip must be of the same address family");
                }
                has_source = true;
            }
        }
        const auto address_type = key(destination.is_v4() ? "IP4" : "IP6");
        if (leg == 0)
        {
            origin_address =
                has_source ? source
                           : (destination.is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4())
                                                  : boost::asio::ip::address(boost::asio::ip::address_v6()));
        }

        value connection = value::object();
        connection[key("network_type")] = value::string(key("IN"));
        connection[key("address_type")] = value::string(address_type);
        connection[key("connection_address")] = value::string(wide(destination.to_string()));
        // IPv4 multicast needs a TTL; unicast and IPv6 addresses take none.
        if (destination.is_v4() && destination.is_multicast())
        {
            connection[key("ttl")] = value::number(sdp_params.connection_data.ttl);
        }

        value media = value::object();
        media[key("media_type")] = value::string(sdp_params.media_type);
        media[key("port")] = value::number(port->as_number().to_uint64());
        media[key("protocol")] = value::string(key("RTP/AVP"));
        value formats = value::array();
        // The payload type is the single format listed, and the fmtp attribute below repeats it as
        // its format. get_sdp_parameters pairs the two by this text, so both must come from the
        // same number.
        push(formats, value::string(wide(std::to_string(sdp_params.rtpmap.payload_type))));
        media[key("formats")] = formats;

        value attributes = value::array();
        // The filter needs a known source as well as the caller's consent. In "incl" mode it tells
        // receivers to accept packets for this destination from the listed source only.
        if (has_source && source_filters)
        {
            value filter = value::object();
            filter[key("filter_mode")] = value::string(key("incl"));
            filter[key("network_type")] = value::string(key("IN"));
            filter[key("address_types")] = value::string(address_type);
            filter[key("destination_address")] = value::string(wide(destination.to_string()));
            value sources = value::array();
            push(sources, value::string(wide(source.to_string())));
            filter[key("source_addresses")] = sources;
            push(attributes, text_attribute("source-filter", filter));
        }

        value rtpmap = value::object();
        rtpmap[key("payload_type")] = value::number(sdp_params.rtpmap.payload_type);
        rtpmap[key("encoding_name")] = value::string(sdp_params.rtpmap.encoding_name);
        rtpmap[key("clock_rate")] = value::number(sdp_params.rtpmap.clock_rate);
        if (sdp_params.rtpmap.encoding_parameters != 0)
        {
            rtpmap[key("encoding_parameters")] = value::number(sdp_params.rtpmap.encoding_parameters);
        }
        push(attributes, text_attribute("rtpmap", rtpmap));

        if (!sdp_params.fmtp.empty())
        {
            value parameters = value::array();
            // List order is kept. A flag such as interlace is a pair with an empty value, which
            // the document form uses for a parameter written without "=".
            for (const auto& pair : sdp_params.fmtp)
            {
                value parameter = value::object();
                parameter[key("name")] = value::string(pair.first);
                parameter[key("value")] = value::string(pair.second);
                push(parameters, parameter);
            }
            value fmtp = value::object();
            fmtp[key("format")] = value::string(wide(std::to_string(sdp_params.rtpmap.payload_type)));
            fmtp[key("parameters")] = parameters;
            push(attributes, text_attribute("fmtp", fmtp));
        }
        // Zero stands for "not given" here, as it does for the maximum packet time and the frame
        // rate below, so audio and video can share this code.
        if (sdp_params.packet_time > 0)
        {
            push(attributes, text_attribute("ptime", value::number(sdp_params.packet_time)));
        }
        if (sdp_params.max_packet_time > 0)
        {
            push(attributes, text_attribute("maxptime", value::number(sdp_params.max_packet_time)));
        }
        if (sdp_params.framerate > 0)
        {
            // A rate such as 30000/1001 becomes the rounded decimal 29.97...; the exact ratio can
            // only travel in the format parameters, as exactframerate.
            push(attributes,
                 text_attribute("framerate",
                                value::number(boost::rational_cast<double>(sdp_params.framerate))));
        }
        // The list may be shorter than the number of legs, and an entry with an empty clock source
        // is a placeholder for a leg without its own clock. Neither case writes an attribute.
        if (leg < sdp_params.ts_refclk.size() && !sdp_params.ts_refclk[leg].clock_source.empty())
        {
            const auto& clock = sdp_params.ts_refclk[leg];
            value refclk = value::object();
            refclk[key("clock_source")] = value::string(clock.clock_source);
            // The two kinds of clock use different fields: clock_parameters is ignored for PTP,
            // and the PTP version and server are ignored for any other source.
            if (utf8(clock.clock_source) == "ptp")
            {
                refclk[key("ptp_version")] = value::string(clock.ptp_version);
                if (clock.ptp_server.empty())
                {
                    refclk[key("traceable")] = value::boolean(true);
                }
                else
                {
                    refclk[key("ptp_server")] = value::string(clock.ptp_server);
                }
            }
            else if (!clock.clock_parameters.empty())
            {
                refclk[key("clock_parameters")] = value::string(clock.clock_parameters);
            }
            push(attributes, text_attribute("ts-refclk", refclk));
        }
        if (!sdp_params.mediaclk.clock_source.empty())
        {
            value mediaclk = value::object();
            mediaclk[key("clock_source")] = value::string(sdp_params.mediaclk.clock_source);
            if (!sdp_params.mediaclk.clock_parameters.empty())
            {
                mediaclk[key("clock_parameters")] = value::string(sdp_params.mediaclk.clock_parameters);
            }
            push(attributes, text_attribute("mediaclk", mediaclk));
        }
        if (!sdp_params.media_stream_ids.empty())
        {
            // The index is in range because the number of ids was compared with the number of legs
            // at the start.
            push(attributes, text_attribute("mid", value::string(sdp_params.media_stream_ids[leg])));
        }

        value media_description = value::object();
        media_description[key("media")] = media;
        // Connection data is an array within a media description, although the session level holds
        // a single object; get_sdp_parameters handles both shapes.
        value connections = value::array();
        push(connections, connection);
        media_description[key("connection_data")] = connections;
        if (!sdp_params.bandwidth.bandwidth_type.empty())
        {
            value bandwidth = value::object();
            bandwidth[key("bandwidth_type")] = value::string(sdp_params.bandwidth.bandwidth_type);
            bandwidth[key("bandwidth")] = value::number(sdp_params.bandwidth.bandwidth);
            value bandwidths = value::array();
            push(bandwidths, bandwidth);
            media_description[key("bandwidth_information")] = bandwidths;
        }
        media_description[key("attributes")] = attributes;
        push(media_descriptions, media_description);
    }

    value origin = value::object();
    origin[key("user_name")] = value::string(sdp_params.origin.user_name);
    origin[key("session_id")] = value::number(sdp_params.origin.session_id);
    origin[key("session_version")] = value::number(sdp_params.origin.session_version);
    origin[key("network_type")] = value::string(key("IN"));
    origin[key("address_type")] = value::string(key(origin_address.is_v4() ? "IP4" : "IP6"));
    origin[key("unicast_address")] = value::string(wide(origin_address.to_string()));

    // Start and stop times of zero describe a session that is permanent, with no bounds in time.
    value timing = value::object();
    timing[key("start_time")] = value::number(0);
    timing[key("stop_time")] = value::number(0);
    value times = value::array();
    push(times, timing);

    value description = value::object();
    description[key("protocol_version")] = value::number(0);
    description[key("origin")] = origin;
    description[key("session_name")] = value::string(sdp_params.session_name);
    description[key("time_descriptions")] = times;
    // Grouping belongs to the session level, as it refers to several media descriptions by their
    // mids. It is written whenever semantics are set, independently of the mid attributes.
    if (!sdp_params.group.semantics.empty())
    {
        value mids = value::array();
        for (const auto& mid : sdp_params.group.media_stream_ids)
        {
            push(mids, value::string(mid));
        }
        value group = value::object();
        group[key("semantics")] = value::string(sdp_params.group.semantics);
        group[key("mids")] = mids;
        value attributes = value::array();
        push(attributes, text_attribute("group", group));
        description[key("attributes")] = attributes;
    }
    description[key("media_descriptions")] = media_descriptions;
    return description;
}

// Reads back what sdp_parameters can hold. Addresses and ports are not among it, apart from the
// multicast TTL. Optional parts that the document lacks leave their fields at the initial values.
sdp_parameters get_sdp_parameters(const web::json::value& d)
{
    if (!d.is_object())
    {
        throw std::invalid_argument("session description: must be a JSON object");
    }
    sdp_parameters params;
    const auto& origin = require(d, "origin", "");
    params.origin.user_name = text_of(require(origin, "user_name", "origin"), "origin.user_name");
    params.origin.session_id = uint_of(require(origin, "session_id", "origin"), "origin.session_id");
    params.origin.session_version =
        uint_of(require(origin, "session_version", "origin"), "origin.session_version");
    params.session_name = text_of(require(d, "session_name", ""), "session_name");

    if (const auto* group = find_attribute(d, "group", ""))
    {
        require_structured(*group, "group", "attributes.group");
        params.group.semantics = text_of(require(*group, "semantics", "group"), "group.semantics");
        for (const auto& mid : array_of(require(*group, "mids", "group"), "group.mids"))
        {
            params.group.media_stream_ids.push_back(text_of(mid, "group.mids[]"));
        }
    }

    const auto& medias = optional_array(d, "media_descriptions", "");
    if (medias.size() == 0)
    {
        // The document form allows a session without media, so this is reported as unusable
        // content and not as a malformed document.
        throw sdp_processing_error("SDP has no media description");
    }

    // Looked up once, as the fallback for each media description that has no clock reference of
    // its own.
    const auto* session_refclk = find_attribute(d, "ts-refclk", "");
    bool every_mid = true;
    std::vector<utility::string_t> mids;
    for (std::size_t i = 0; i < medias.size(); ++i)
    {
        const auto& media = medias.at(i);
        const auto path = "media_descriptions[" + std::to_string(i) + "]";
        const auto* refclk = find_attribute(media, "ts-refclk", path);
        if (refclk == nullptr)
        {
            refclk = session_refclk;
        }
        // An empty entry is added when no clock is found, so that index i keeps belonging to media
        // description i.
        params.ts_refclk.push_back(refclk != nullptr ? get_ts_refclk(*refclk, path + ".ts-refclk")
                                                     : sdp_parameters::ts_refclk_t());
        if (const auto* mid = find_attribute(media, "mid", path))
        {
            mids.push_back(text_of(*mid, path + ".mid"));
        }
        else
        {
            every_mid = false;
        }
    }
    // Placeholders matter only in front of a real entry. With clocks for the first of three media
    // the list shrinks to one entry; with a clock for the second of two, both entries stay.
    while (!params.ts_refclk.empty() && params.ts_refclk.back().clock_source.empty())
    {
        params.ts_refclk.pop_back();
    }
    // Ids are matched to legs by position, so a partial list would shift them. If one media
    // description has no mid, none are returned.
    if (every_mid)
    {
        params.media_stream_ids = mids;
    }

    const auto& media = medias.at(0);
    const std::string path = "media_descriptions[0]";
    const auto& m = require(media, "media", path);
    params.media_type = text_of(require(m, "media_type", path + ".media"), path + ".media.media_type");
    const auto& formats = array_of(require(m, "formats", path + ".media"), path + ".media.formats");
    // Without formats this stays empty and equals no payload type written as text, so the search
    // below falls back to the first rtpmap.
    const utility::string_t first_format =
        formats.size() != 0 ? text_of(formats.at(0), path + ".media.formats[0]") : utility::string_t();
    utility::string_t format = first_format;

    // The rtpmap of the first format, else the first rtpmap.
    const value* rtpmap = nullptr;
    // find_attribute stops at the first match, but a media description may carry one rtpmap per
    // format, so the list is walked here. With formats "97", "96" and rtpmaps for 96 and then 97,
    // the second is chosen.
    std::size_t i = 0;
    for (const auto& attribute : optional_array(media, "attributes", path))
    {
        const auto p = path + ".attributes[" + std::to_string(i++) + "]";
        if (utf8(text_of(require(attribute, "name", p), p + ".name")) != "rtpmap")
        {
            continue;
        }
        const auto& v = require(attribute, "value", p);
        require_structured(v, "rtpmap", p + ".value");
        const auto payload_type =
            uint_of(require(v, "payload_type", p + ".value"), p + ".value.payload_type");
        if (rtpmap == nullptr || wide(std::to_string(payload_type)) == first_format)
        {
            // The first rtpmap is kept as a fallback until a better match replaces it. The pointer
            // stays valid after the loop because v refers into the document.
            rtpmap = &v;
            if (wide(std::to_string(payload_type)) == first_format)
            {
                break;
            }
        }
    }
    if (rtpmap != nullptr)
    {
        const auto p = path + ".rtpmap";
        params.rtpmap.payload_type = uint_of(require(*rtpmap, "payload_type", p), p + ".payload_type");
        params.rtpmap.encoding_name = text_of(require(*rtpmap, "encoding_name", p), p + ".encoding_name");
        params.rtpmap.clock_rate = uint_of(require(*rtpmap, "clock_rate", p), p + ".clock_rate");
        if (const auto* parameters = find(*rtpmap, "encoding_parameters"))
        {
            params.rtpmap.encoding_parameters = uint_of(*parameters, p + ".encoding_parameters");
        }
        // The format parameters must belong to the rtpmap that was chosen. If the first format is
        // 98 but the only rtpmap is for 96, the fmtp for 96 is the one read below.
        format = wide(std::to_string(params.rtpmap.payload_type));
    }
    else
    {
        std::uint64_t payload_type = 0;
        const auto text = utf8(first_format);
        // Without an rtpmap the first format itself may be the number, as with static payload
        // types: "10" gives 10. The length limit keeps std::stoull from overflowing, and text that
        // is not a short number gives 0.
        if (!text.empty() && text.size() < 4 && text.find_first_not_of("0123456789") == std::string::npos)
        {
            payload_type = std::stoull(text);
        }
        params.rtpmap.payload_type = payload_type;
    }

    // Takes the first fmtp whose format equals the chosen payload type as text, and skips those of
    // other formats. Order and repeated names are kept; find_fmtp later returns the first of a
    // repeated name.
    i = 0;
    for (const auto& attribute : optional_array(media, "attributes", path))
    {
        const auto p = path + ".attributes[" + std::to_string(i++) + "]";
        if (utf8(text_of(require(attribute, "name", p), p + ".name")) != "fmtp")
        {
            continue;
        }
        const auto& v = require(attribute, "value", p);
        require_structured(v, "fmtp", p + ".value");
        if (text_of(require(v, "format", p + ".value"), p + ".value.format") != format)
        {
            continue;
        }
        std::size_t k = 0;
        for (const auto& parameter :
             array_of(require(v, "parameters", p + ".value"), p + ".value.parameters"))
        {
            const auto pp = p + ".value.parameters[" + std::to_string(k++) + "]";
            params.fmtp.emplace_back(text_of(require(parameter, "name", pp), pp + ".name"),
                                     text_of(require(parameter, "value", pp), pp + ".value"));
        }
        break;
    }

    if (const auto* ptime = find_attribute(media, "ptime", path))
    {
        params.packet_time = number_of(*ptime, path + ".ptime");
    }
    if (const auto* maxptime = find_attribute(media, "maxptime", path))
    {
        params.max_packet_time = number_of(*maxptime, path + ".maxptime");
    }
    if (const auto* framerate = find_attribute(media, "framerate", path))
    {
        // frame rates are written with at most a few decimals; keep three
        const double rate = number_of(*framerate, path + ".framerate");
        // The upper bound keeps the value times 1000 well within 64 bits; a rate outside the range
        // is ignored without an error. For example, 29.97 becomes 29970/1000, which the rational
        // reduces to 2997/100.
        if (rate > 0 && rate < 1e12)
        {
            params.framerate = nmos::rational(static_cast<std::int64_t>(rate * 1000 + 0.5), 1000);
        }
    }
    const auto* mediaclk = find_attribute(media, "mediaclk", path);
    // A media clock at the media level takes precedence; the session's applies only when there is
    // none.
    if (mediaclk == nullptr)
    {
        mediaclk = find_attribute(d, "mediaclk", "");
    }
    if (mediaclk != nullptr)
    {
        params.mediaclk = get_mediaclk(*mediaclk, path + ".mediaclk");
    }

    const auto& media_bandwidths = optional_array(media, "bandwidth_information", path);
    // The media level wins over the session level here too, and only the first entry of the chosen
    // list is used. Both branches are references to arrays, so nothing is copied.
    const auto& bandwidths =
        media_bandwidths.size() != 0 ? media_bandwidths : optional_array(d, "bandwidth_information", "");
    if (bandwidths.size() != 0)
    {
        const auto& b = bandwidths.at(0);
        params.bandwidth.bandwidth_type =
            text_of(require(b, "bandwidth_type", "bandwidth"), "bandwidth.bandwidth_type");
        params.bandwidth.bandwidth = uint_of(require(b, "bandwidth", "bandwidth"), "bandwidth.bandwidth");
    }

    const auto& media_connections = optional_array(media, "connection_data", path);
    // The media level holds an array, of which the first entry is used; the session level holds
    // one object. The two are brought to the same pointer here.
    const value* connection =
        media_connections.size() != 0 ? &media_connections.at(0) : find(d, "connection_data");
    if (connection != nullptr)
    {
        if (const auto* ttl = find(*connection, "ttl"))
        {
            const auto value = uint_of(*ttl, "connection_data.ttl");
            // The TTL field of an IPv4 packet has eight bits, so a larger number is clipped: 300
            // becomes 255. Without a ttl member the initial value stays.
            params.connection_data.ttl = value > 255 ? 255 : static_cast<std::uint32_t>(value);
        }
    }
    return params;
}

namespace
{

// Names are compared exactly, including case. The result tells an absent parameter (null) from a
// flag with an empty value, and it points into the list, so it lasts only while the list is
// unchanged.
const utility::string_t* find_fmtp(const sdp_parameters::fmtp_t& fmtp, const char* name)
{
    const auto k = key(name);
    for (const auto& pair : fmtp)
    {
        if (pair.first == k)
        {
            return &pair.second;
        }
    }
    return nullptr;
}

// Only presence is required: a parameter with an empty value is returned as it is, and checking
// the value is left to the caller.
const utility::string_t& required_fmtp(const sdp_parameters::fmtp_t& fmtp, const char* name)
{
    const auto* v = find_fmtp(fmtp, name);
    if (v == nullptr)
    {
        throw sdp_processing_error(std::string("missing format parameter: ") + name);
    }
    return *v;
}

[[noreturn]] void invalid_fmtp(const char* name, const utility::string_t& text)
{
    std::string shown = utf8(text);
    // Only the text shown in the message is cut, to 40 bytes and three dots, so a very long value
    // cannot swamp a log.
    if (shown.size() > 40)
    {
        shown = shown.substr(0, 40) + "...";
    }
    throw sdp_processing_error(std::string("invalid format parameter: ") + name + "=" + shown);
}

// Returns true only for a number from 1 to maximum. On false, out may still have been changed, so
// callers must not use it.
bool parse_positive(const std::string& text, std::uint64_t maximum, std::uint64_t& out)
{
    // Checking the digits first matters because std::stoull would accept " 5", "+5" and "5x".
    // Nineteen digits always fit in 64 unsigned bits, so the conversion cannot overflow; leading
    // zeros are allowed within that length.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    {
        return false;
    }
    out = std::stoull(text);
    return out != 0 && out <= maximum;
}

std::uint32_t positive_fmtp(const sdp_parameters::fmtp_t& fmtp, const char* name)
{
    const auto& text = required_fmtp(fmtp, name);
    std::uint64_t number = 0;
    if (!parse_positive(utf8(text), std::numeric_limits<std::uint32_t>::max(), number))
    {
        invalid_fmtp(name, text);
    }
    // The limit passed to parse_positive makes this narrowing lossless.
    return static_cast<std::uint32_t>(number);
}

} // namespace

// Does not look at the media type or encoding name, so the caller has to know that the format is
// raw video. The first missing or invalid parameter throws sdp_processing_error; texts such as
// sampling and colorimetry are passed on without comparing them to known values.
video_raw_parameters get_video_raw_parameters(const sdp_parameters& sdp_params)
{
    const auto& fmtp = sdp_params.fmtp;
    video_raw_parameters params;
    params.sampling = required_fmtp(fmtp, "sampling");
    params.depth = positive_fmtp(fmtp, "depth");
    params.width = positive_fmtp(fmtp, "width");
    params.height = positive_fmtp(fmtp, "height");

    const auto& rate = required_fmtp(fmtp, "exactframerate");
    const auto text = utf8(rate);
    const auto slash = text.find('/');
    std::uint64_t numerator = 0;
    std::uint64_t denominator = 1;
    // Both parts are limited to the signed range, because the rational stores signed numbers and a
    // larger value would turn negative in the cast.
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Without a slash the whole text is the numerator and the denominator stays 1, so "25" is
    // 25/1, while "30000/1001" is split in two. "25/" fails on its empty second part and "25/0" on
    // the zero, which the rational could not accept.
    if (!parse_positive(text.substr(0, slash), max, numerator) ||
        (slash != std::string::npos && !parse_positive(text.substr(slash + 1), max, denominator)))
    {
        invalid_fmtp("exactframerate", rate);
    }
    params.exactframerate =
        nmos::rational(static_cast<std::int64_t>(numerator), static_cast<std::int64_t>(denominator));

    params.colorimetry = required_fmtp(fmtp, "colorimetry");
    params.pm = required_fmtp(fmtp, "PM");
    params.ssn = required_fmtp(fmtp, "SSN");

    // The standard marks interlaced and segmented pictures by the presence of the parameter.
    params.interlace = find_fmtp(fmtp, "interlace") != nullptr;
    params.segmented = find_fmtp(fmtp, "segmented") != nullptr;
    const auto* tcs = find_fmtp(fmtp, "TCS");
    // TCS is the one optional parameter given a default here. RANGE and TP are copied only when
    // present, so their absence stays visible to the caller.
    params.tcs = tcs != nullptr ? *tcs : key("SDR");
    if (const auto* range = find_fmtp(fmtp, "RANGE"))
    {
        params.range = *range;
    }
    if (const auto* tp = find_fmtp(fmtp, "TP"))
    {
        params.tp = *tp;
    }
    return params;
}

} // namespace nmos
