/*
 * Turns the description of an ST 2110 sender into the text of its SDP file, and names the channels
 * of audio streams. generate_sdp rejects incomplete legs first, derives the media values from the
 * essence, adds leg addresses and clock references, and has the NMOS library produce the session
 * description. Audio channels are grouped in one place, from which both the channel-order text and
 * the flat symbol list are derived, so the two agree. The functions share no state: the caller
 * keeps a sender's last version and passes it to next_sdp_session_version.
 */
#include "model/SenderSdp.h"

#include "nmos/sdp.h"
#include "nmos/sdp_parameters.h"
#include "service/video_standards.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>

namespace quorvane::halvistra
{
namespace
{

utility::string_t wide(const std::string& utf8)
{
    return utility::conversions::to_string_t(utf8);
}

std::uint64_t seconds_since_epoch()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// "U" and the number in two digits: "U04".
std::string undefined_channel_symbol(std::uint32_t number)
{
    return (number < 10 ? "U0" : "U") + std::to_string(number);
}

struct EssenceValues
{
    std::string session_name;
    std::string media_type;
    nmos::sdp_parameters::rtpmap_t rtpmap;
    double packet_time = 0;
    nmos::sdp_parameters::fmtp_t fmtp;
};

nmos::sdp_parameters::fmtp_t video_fmtp(const SenderSdpParameters& params)
{
    const auto format = video_standard_to_format(params.video_standard);
    std::string rate = std::to_string(format.rate_numerator);
    // A whole rate is written alone, others as a fraction: 25/1 gives "25", 30000/1001 gives
    // "30000/1001".
    if (format.rate_denominator != 1)
    {
        rate += "/" + std::to_string(format.rate_denominator);
    }
    // The colorimetry follows the picture size; the stream's colorimetry property is not consulted.
    const char* colorimetry = format.width < 1280 ? "BT601" : format.width < 3840 ? "BT709" : "BT2020";

    nmos::sdp_parameters::fmtp_t fmtp{
        {wide("width"), wide(std::to_string(format.width))},
        {wide("height"), wide(std::to_string(format.height))},
        {wide("exactframerate"), wide(rate)},
        {wide("depth"), wide(params.video_depth == 1 ? "10" : "8")},
        {wide("sampling"), wide("YCbCr-4:2:2")},
        {wide("colorimetry"), wide(colorimetry)},
    };
    if (format.interlaced)
    {
        fmtp.emplace_back(wide("interlace"), wide("1"));
    }
    fmtp.emplace_back(wide("PM"), wide("2110GPM"));
    fmtp.emplace_back(wide("SSN"), wide("ST2110-20:2017"));
    fmtp.emplace_back(wide("TP"), wide("2110TPN"));
    return fmtp;
}

EssenceValues essence_values(const SenderSdpParameters& params)
{
    const std::uint64_t payload_type = params.legs.front().payload_type;
    EssenceValues values;
    if (params.is_audio)
    {
        values.session_name = "ST2110-30 Audio Stream";
        values.media_type = "audio";
        // The sample rate goes in as it is, so it has to be in hertz rather than a board code.
        values.rtpmap = nmos::make_rtpmap(payload_type, wide(params.audio_format == 1 ? "L24" : "L16"),
                                          params.audio_sample_rate, params.audio_channel_count);
        values.packet_time = 1;
        if (params.audio_channel_count != 0)
        {
            values.fmtp.emplace_back(wide("channel-order"),
                                     wide(audio_channel_order(params.audio_channel_count)));
        }
    }
    else if (params.is_anc)
    {
        values.session_name = "ST2110-40 ANC Stream";
        values.media_type = "video";
        values.rtpmap = nmos::make_rtpmap(payload_type, wide("smpte291"), 90000);
        values.fmtp.emplace_back(wide("VPID_Code"), wide("0"));
    }
    else
    {
        values.session_name = "ST2110-20 Video Stream";
        values.media_type = "video";
        values.rtpmap = nmos::make_rtpmap(payload_type, wide("raw"), 90000);
        values.fmtp = video_fmtp(params);
    }
    return values;
}

} // namespace

// Starts with one leg, so a caller fills leg 0 in place and appends only further ones.
// generate_sdp refuses that leg until its addresses and port are set.
SenderSdpParameters::SenderSdpParameters() : legs(1) {}

std::vector<AudioChannelGroup> audio_channel_groups(std::uint32_t channels)
{
    switch (channels)
    {
    case 0:
        return {};
    case 1:
        return {{"M", {"M1"}}};
    case 2:
        return {{"ST", {"L", "R"}}};
    case 6:
        return {{"51", {"L", "R", "C", "LFE", "Ls", "Rs"}}};
    case 8:
        return {{"71", {"L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs"}}};
    default:
        break;
    }
    // "Unn" declares one group of nn undefined channels, and IS-04 names undefined channels U01 to
    // U64 only, so a larger count is split into groups of 64 and a last, smaller one.
    constexpr std::uint32_t largest_group = 64;
    std::vector<AudioChannelGroup> groups;
    for (std::uint32_t first = 0; first < channels;)
    {
        // For 130 channels the sizes are 64, 64 and 2, giving the codes U64, U64 and U02. The size
        // is at least 1 because first is below channels here, so the loop ends exactly at
        // channels.
        const std::uint32_t size = std::min(largest_group, channels - first);
        first += size;
        AudioChannelGroup group;
        group.code = undefined_channel_symbol(size);
        // Numbering starts again in each group, so above 64 channels the same symbol occurs more
        // than once in the flat list.
        for (std::uint32_t k = 1; k <= size; ++k)
        {
            group.symbols.push_back(undefined_channel_symbol(k));
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<std::string> audio_channel_symbols(std::uint32_t channels)
{
    std::vector<std::string> symbols;
    // The loop keeps the returned vector alive, and nothing else uses it, so the symbols can be
    // moved out.
    for (auto& group : audio_channel_groups(channels))
    {
        std::move(group.symbols.begin(), group.symbols.end(), std::back_inserter(symbols));
    }
    return symbols;
}

std::string audio_channel_order(std::uint32_t channels)
{
    const auto groups = audio_channel_groups(channels);
    if (groups.empty())
    {
        return {};
    }
    std::string order = "SMPTE2110.(";
    for (std::size_t i = 0; i < groups.size(); ++i)
    {
        // For 2 channels the result is "SMPTE2110.(ST)", for 130 it is "SMPTE2110.(U64,U64,U02)".
        order += (i == 0 ? "" : ",") + groups[i].code;
    }
    return order + ")";
}

std::string generate_sdp(const SenderSdpParameters& params)
{
    // Has to come before essence_values, which takes the payload type from the first leg without
    // checking that there is one.
    if (params.legs.empty())
    {
        throw std::runtime_error("At least one leg is required for SDP generation");
    }
    for (const auto& leg : params.legs)
    {
        if (leg.source_ip.empty())
        {
            throw std::runtime_error("Source IP is required for each leg in SDP generation");
        }
        if (leg.destination_ip.empty())
        {
            throw std::runtime_error("Destination IP is required for each leg in SDP generation");
        }
        if (leg.destination_port == 0)
        {
            throw std::runtime_error("Destination port is required for each leg in SDP generation");
        }
    }

    const auto values = essence_values(params);

    web::json::value transport_params = web::json::value::array();
    for (const auto& leg : params.legs)
    {
        web::json::value element = web::json::value::object();
        element[wide("destination_ip")] = web::json::value::string(wide(leg.destination_ip));
        element[wide("destination_port")] = web::json::value::number(leg.destination_port);
        element[wide("source_ip")] = web::json::value::string(wide(leg.source_ip));
        // Assigning at the index equal to the size appends, so element i belongs to leg i, the
        // order that the stream ids and reference clocks below follow as well.
        transport_params[transport_params.size()] = element;
    }

    std::vector<utility::string_t> media_stream_ids;
    // A single leg gets no ids. Two get PRIMARY and SECONDARY, and a third would be leg2, counted
    // from 0.
    if (params.legs.size() >= 2)
    {
        for (std::size_t i = 0; i < params.legs.size(); ++i)
        {
            media_stream_ids.push_back(wide(i == 0   ? "PRIMARY"
                                            : i == 1 ? "SECONDARY"
                                                     : "leg" + std::to_string(i)));
        }
    }

    nmos::sdp_parameters sdp_params(wide(values.session_name), wide(values.media_type), values.rtpmap,
                                    values.fmtp, {}, values.packet_time, 0, nmos::rational(0),
                                    media_stream_ids, {});

    // Read twice in a row: the first reading is the version, the second the id.
    const auto now = seconds_since_epoch();
    // A version from the caller is used unchanged, so the rising order that
    // next_sdp_session_version gives reaches the file.
    const auto session_version = params.session_version != 0 ? params.session_version : now;
    const auto session_id = seconds_since_epoch();
    sdp_params.origin = nmos::sdp_parameters::origin_t(wide("-"), session_id, session_version);

    if (params.ptp)
    {
        // Grandmaster and domain are joined by a colon, so domain 127 ends the text in ":127".
        // Without a grandmaster the text stays empty, which selects the traceable form below, as
        // there is no clock to name.
        const std::string server = params.ptp_grandmaster_id.empty()
                                       ? std::string()
                                       : params.ptp_grandmaster_id + ":" + std::to_string(params.ptp_domain);
        for (std::size_t i = 0; i < params.legs.size(); ++i)
        {
            sdp_params.ts_refclk.push_back(params.ptp_traceable || server.empty()
                                               ? nmos::make_ptp_traceable_ts_refclk()
                                               : nmos::make_ptp_ts_refclk(wide(server)));
        }
        sdp_params.mediaclk = {wide("direct"), wide("0")};
    }
    else
    {
        // Without PTP no reference clock is added, and the media clock is declared as the sender's
        // own.
        sdp_params.mediaclk = {wide("sender"), utility::string_t()};
    }

    const auto description = nmos::make_session_description(sdp_params, transport_params);
    return sdp::make_session_description(description);
}

std::uint64_t next_sdp_session_version(std::uint64_t previous)
{
    // If clock and previous version are both 1000 the result is 1001; with the clock at 1005 it is
    // 1005. When the system clock has been set back, previous + 1 wins, so the version still
    // rises.
    return std::max(seconds_since_epoch(), previous + 1);
}

} // namespace quorvane::halvistra
