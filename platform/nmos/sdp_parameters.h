#pragma once

// The RTP session parameters that an NMOS sender's or receiver's SDP file carries, and the
// conversions between them and the session description document of nmos/sdp.h.

#include "nmos/rational.h"

#include <cpprest/json.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nmos
{

// An SDP that is well-formed but does not carry what a reader needs (a format parameter, a media
// description, a transport file the receiver can take). The message names what is missing or bad.
class sdp_processing_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct sdp_parameters
{
    struct origin_t
    {
        utility::string_t user_name;
        std::uint64_t session_id = 0;
        std::uint64_t session_version = 0;

        origin_t() = default;
        origin_t(utility::string_t user_name, std::uint64_t session_id, std::uint64_t session_version)
            : user_name(std::move(user_name)), session_id(session_id), session_version(session_version)
        {
        }
    };

    // The TTL written with an IPv4 multicast destination.
    struct connection_data_t
    {
        std::uint32_t ttl = 0;
    };

    struct rtpmap_t
    {
        std::uint64_t payload_type = 0;
        utility::string_t encoding_name;
        std::uint64_t clock_rate = 0;
        // channels for audio; 0: none
        std::uint64_t encoding_parameters = 0;
    };

    // Format parameters in the order they are written; an empty value is written as the bare name.
    typedef std::vector<std::pair<utility::string_t, utility::string_t>> fmtp_t;

    // An empty type means no bandwidth line.
    struct bandwidth_t
    {
        utility::string_t bandwidth_type;
        std::uint64_t bandwidth = 0;
    };

    // An RFC 7273 reference clock. For "ptp" the server is "<grandmaster id>[:<domain>]", and an
    // empty server is the traceable form; other sources keep their parameters as text ("localmac"
    // with the MAC address, for example). An empty clock source means no reference clock.
    struct ts_refclk_t
    {
        utility::string_t clock_source;
        utility::string_t ptp_version;
        utility::string_t ptp_server;
        utility::string_t clock_parameters;
    };

    // An RFC 7273 media clock: "direct" with the offset ("0"), "sender" with no parameters, ...
    struct mediaclk_t
    {
        utility::string_t clock_source;
        utility::string_t clock_parameters;
    };

    // A session-level group (RFC 5888), "DUP" (RFC 7104) over the media stream ids of the legs.
    struct group_t
    {
        utility::string_t semantics;
        std::vector<utility::string_t> media_stream_ids;
    };

    origin_t origin;
    utility::string_t session_name;
    connection_data_t connection_data;
    utility::string_t media_type;
    rtpmap_t rtpmap;
    fmtp_t fmtp;
    bandwidth_t bandwidth;
    // milliseconds; 0: none
    double packet_time = 0;
    double max_packet_time = 0;
    // 0: none
    nmos::rational framerate{0};
    // One per leg, leg 0 first; empty with a single leg.
    std::vector<utility::string_t> media_stream_ids;
    group_t group;
    // Reference clock of each leg, leg 0 first; a leg beyond the list has none.
    std::vector<ts_refclk_t> ts_refclk;
    mediaclk_t mediaclk;

    sdp_parameters() = default;

    // The origin gets the user name "-" and the current time as session id and version, the
    // connection data a TTL of 32, and media stream ids make a "DUP" group over them.
    sdp_parameters(utility::string_t session_name, utility::string_t media_type, rtpmap_t rtpmap, fmtp_t fmtp,
                   bandwidth_t bandwidth, double packet_time, double max_packet_time,
                   nmos::rational framerate, std::vector<utility::string_t> media_stream_ids,
                   std::vector<ts_refclk_t> ts_refclk);
};

sdp_parameters::rtpmap_t make_rtpmap(std::uint64_t payload_type, const utility::string_t& encoding_name,
                                     std::uint64_t clock_rate, std::uint64_t encoding_parameters = 0);

// PTP (IEEE 1588-2008) reference clock with the server "<grandmaster id>:<domain>".
sdp_parameters::ts_refclk_t make_ptp_ts_refclk(const utility::string_t& ptp_server);

// The traceable PTP (IEEE 1588-2008) reference clock, for a sender locked to PTP whose grandmaster
// is not named.
sdp_parameters::ts_refclk_t make_ptp_traceable_ts_refclk();

// The session description document (nmos/sdp.h) of the parameters, with one media description
// per element of `transport_params`, leg 0 first. Each element needs "destination_ip" (an IP
// address) and "destination_port" (1 to 65535); "source_ip", when it is an IP address, becomes the
// origin's address (leg 0) and, with `source_filters`, the leg's RFC 4570 source filter. A
// "source_ip" of null, "auto" or absent gives neither. The origin's address falls back to the
// unspecified address of leg 0's family. Throws std::invalid_argument naming the bad leg or member.
web::json::value make_session_description(const sdp_parameters& sdp_params,
                                          const web::json::value& transport_params,
                                          bool source_filters = true);

// The parameters of a session description document: the session's origin, name and group, and
// from the first media description its media type, rtpmap, format parameters, bandwidth, packet
// times, frame rate and media clock; media stream ids and reference clocks come from every media
// description (session-level clocks apply where a media description has none). Throws
// sdp_processing_error when there is no media description, std::invalid_argument when the
// document is not of the form of nmos/sdp.h.
sdp_parameters get_sdp_parameters(const web::json::value& session_description);

// The format parameters of an ST 2110-20 (uncompressed video) stream.
struct video_raw_parameters
{
    utility::string_t sampling;
    std::uint32_t depth = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    nmos::rational exactframerate{0};
    bool interlace = false;
    bool segmented = false;
    // "SDR" when the SDP does not name one
    utility::string_t tcs;
    utility::string_t colorimetry;
    utility::string_t range;
    utility::string_t pm;
    utility::string_t ssn;
    utility::string_t tp;
};

// Reads the ST 2110-20 format parameters. sampling, depth, width, height, exactframerate,
// colorimetry, PM and SSN are required: a missing one fails with sdp_processing_error
// "missing format parameter: <name>", a malformed number with "invalid format parameter: ...".
video_raw_parameters get_video_raw_parameters(const sdp_parameters& sdp_params);

} // namespace nmos
