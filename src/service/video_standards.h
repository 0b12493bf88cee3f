#pragma once

#include <cpprest/details/basic_types.h>
#include <cstdint>

namespace quorvane::halvistra
{

// The picture of one video standard. For interlaced standards the rate is the field rate
// (twice the frame rate), as the standards are named: 1080i50 holds 50/1.
struct VideoFormat
{
    int width = 0;
    int height = 0;
    int rate_numerator = 0;
    int rate_denominator = 1;
    bool interlaced = false;
};

bool operator==(const VideoFormat& a, const VideoFormat& b);

// The essence of an ST 2110 stream.
enum class EssenceKind : int
{
    video = 0,
    audio = 1,
    anc = 2,
};

// Board SDK numbers the tables below translate. The SDK header is not visible from here, so the
// values the translations depend on are spelled out once, under names of our own.
namespace sdk_values
{
// ST 2110 processing modes reported with a stream's state.
constexpr std::uint32_t processing_mode_st2110_video = 0x20000000;
constexpr std::uint32_t processing_mode_st2110_audio = 0x20000001;
constexpr std::uint32_t processing_mode_st2110_anc = 0x20000002;

// Stream bases returned beside the stream indexes of a stream type.
constexpr std::uint32_t stream_base_st2110 = 0x20000000;
constexpr std::uint32_t stream_base_0c = 0x0C000000;
constexpr std::uint32_t stream_base_0d = 0x0D000000;
constexpr std::uint32_t stream_base_0e = 0x0E000000;
} // namespace sdk_values

// Channels per direction that the stream-type tables know (numbered 0 to 11).
constexpr std::uint32_t channels_per_direction = 12;

// Colorimetry numbers shared with the model's colour spaces and the board's stream property.
constexpr int colorimetry_bt601 = 0;
constexpr int colorimetry_bt709 = 1;
constexpr int colorimetry_bt2020 = 2;
constexpr int colorimetry_bt2100 = 3;
constexpr int colorimetry_not_supported = 4;

// Transfer characteristic numbers shared with the model and the board's stream property.
constexpr int transfer_characteristic_sdr = 0;
constexpr int transfer_characteristic_hlg = 1;
constexpr int transfer_characteristic_pq = 2;
constexpr int transfer_characteristic_not_supported = 3;

// Throws std::invalid_argument "Unknown video standard: <number>".
VideoFormat video_standard_to_format(std::uint32_t video_standard);

// Throws std::invalid_argument "Unsupported ST2110 processing mode: <number>".
EssenceKind processing_mode_to_essence(std::uint32_t processing_mode);

// The SDK stream type of a receive / transmit channel (0 to 11).
// Throws std::out_of_range "Invalid RX channel number" / "Invalid TX channel number".
std::uint32_t rx_channel_stream_type(std::uint32_t channel);
std::uint32_t tx_channel_stream_type(std::uint32_t channel);

// True for the stream bases whose streams the service handles.
bool is_supported_stream_base(std::uint32_t stream_base);

// "BT601" 0, "BT709" 1, "BT2020" 2, "BT2100" 3, anything else colorimetry_not_supported.
// Exact, case-sensitive comparison.
int parse_colorimetry(const utility::string_t& text);

// "SDR" 0, "HLG" 1, "PQ" 2, anything else transfer_characteristic_not_supported.
int parse_transfer_characteristic(const utility::string_t& text);

} // namespace quorvane::halvistra
