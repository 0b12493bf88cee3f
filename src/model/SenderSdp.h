#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

// One ST 2110 leg of a sender.
struct SenderSdpLeg
{
    std::string source_ip;
    std::string destination_ip;
    std::uint32_t destination_port = 0;
    // RTP payload type; only leg 0's goes into the SDP.
    std::uint32_t payload_type = 0;
};

// What a sender's SDP file is made from.
struct SenderSdpParameters
{
    // One entry per leg, leg 0 first.
    std::vector<SenderSdpLeg> legs;
    bool is_audio = false;
    // Looked at only when is_audio is false; video when both are false.
    bool is_anc = false;
    // The sender's clock is PTP-locked: write PTP reference clocks.
    bool ptp = false;
    std::string ptp_grandmaster_id;
    std::int32_t ptp_domain = 0;
    bool ptp_traceable = false;
    std::uint32_t audio_channel_count = 0;
    std::uint32_t audio_sample_rate = 0;
    // The board's audio format code: 1 means 24-bit samples, anything else 16-bit.
    std::uint32_t audio_format = 0;
    // The board's video standard number.
    std::uint32_t video_standard = 0;
    // The board's bit-depth code: 1 means 10 bits, anything else 8 bits.
    std::uint32_t video_depth = 0;
    // The origin's session version; 0 takes the current time in seconds.
    std::uint64_t session_version = 0;

    // One leg with empty texts and zero numbers.
    SenderSdpParameters();
};

// One group of an audio stream's channels, as both the SDP and the IS-04 source describe it: the
// ST 2110-30 group code that the SDP's channel-order lists ("M", "ST", "51", "71" or "U" and the
// two-digit channel count) and the IS-04 symbols of the group's channels, in order.
struct AudioChannelGroup
{
    std::string code;
    std::vector<std::string> symbols;
};

// The channel groups of an audio stream of `channels` channels: mono, stereo, 5.1 and 7.1 for 1,
// 2, 6 and 8 channels; otherwise undefined channels, in groups of at most 64 (the most one
// undefined group and the IS-04 undefined symbols can name). None for no channel.
std::vector<AudioChannelGroup> audio_channel_groups(std::uint32_t channels);
// The IS-04 symbols of every channel, in channel order (the groups' symbols one after the other).
std::vector<std::string> audio_channel_symbols(std::uint32_t channels);
// The SDP's channel-order value, "SMPTE2110.(" and the group codes joined by "," and ")"; empty for
// no channel.
std::string audio_channel_order(std::uint32_t channels);

// The SDP file (UTF-8) of an ST 2110-20 video, -30 audio or -40 ANC sender.
// Throws std::runtime_error when there is no leg or a leg lacks its source address, destination
// address or destination port; std::invalid_argument for a video standard the service does not know.
std::string generate_sdp(const SenderSdpParameters& params);

// The session version of a sender's next transport file: the current time in seconds, and always
// above the version of the file before, so that whoever holds the old file sees that it changed
// even when both were made within one second.
std::uint64_t next_sdp_session_version(std::uint64_t previous);

} // namespace quorvane::halvistra
