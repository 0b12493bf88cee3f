/*
 * Translates numbers of the board SDK and names of colour properties into the service's own types,
 * through fixed tables, a switch and plain comparisons. It keeps no state and calls no SDK
 * function. The lookups that take an SDK number or a channel check it first and throw when it is
 * unknown. The two text parsers and the stream base test answer unknown input with an ordinary
 * value instead, so their callers have to look at the result.
 */
#include "service/video_standards.h"

#include <array>
#include <cpprest/asyncrt_utils.h>
#include <stdexcept>
#include <string>

namespace quorvane::halvistra
{

namespace
{

// Short names for the last column of the table below, the interlaced flag, so that a row reads
// like the name of its standard: row 5 is 1080i50.
constexpr bool i = true;
constexpr bool p = false;

// Indexed by the SDK's video standard number. The SDK numbers the 24 and 48 rates of the UHD
// pictures after 720x487, not beside their sizes' other rates; the table follows its numbering.
constexpr std::array<VideoFormat, 45> video_standards{{
    {720, 480, 60000, 1001, i},   // 0
    {720, 576, 50, 1, i},         // 1
    {1280, 720, 50, 1, p},        // 2
    {1280, 720, 60000, 1001, p},  // 3
    {1280, 720, 60, 1, p},        // 4
    {1920, 1080, 50, 1, i},       // 5
    {1920, 1080, 60000, 1001, i}, // 6
    {1920, 1080, 60, 1, i},       // 7
    {1920, 1080, 24000, 1001, p}, // 8
    {1920, 1080, 24, 1, p},       // 9
    {1920, 1080, 25, 1, p},       // 10
    {1920, 1080, 30000, 1001, p}, // 11
    {1920, 1080, 30, 1, p},       // 12
    {1920, 1080, 50, 1, p},       // 13
    {1920, 1080, 60000, 1001, p}, // 14
    {1920, 1080, 60, 1, p},       // 15
    {2048, 1080, 24000, 1001, p}, // 16
    {2048, 1080, 24, 1, p},       // 17
    {2048, 1080, 25, 1, p},       // 18
    {2048, 1080, 30000, 1001, p}, // 19
    {2048, 1080, 30, 1, p},       // 20
    {2048, 1080, 48000, 1001, p}, // 21
    {2048, 1080, 48, 1, p},       // 22
    {2048, 1080, 50, 1, p},       // 23
    {2048, 1080, 60000, 1001, p}, // 24
    {2048, 1080, 60, 1, p},       // 25
    {3840, 2160, 25, 1, p},       // 26
    {3840, 2160, 30000, 1001, p}, // 27
    {3840, 2160, 30, 1, p},       // 28
    {3840, 2160, 50, 1, p},       // 29
    {3840, 2160, 60000, 1001, p}, // 30
    {3840, 2160, 60, 1, p},       // 31
    {4096, 2160, 25, 1, p},       // 32
    {4096, 2160, 30000, 1001, p}, // 33
    {4096, 2160, 30, 1, p},       // 34
    {4096, 2160, 50, 1, p},       // 35
    {4096, 2160, 60000, 1001, p}, // 36
    {4096, 2160, 60, 1, p},       // 37
    {720, 487, 60000, 1001, i},   // 38
    {3840, 2160, 24000, 1001, p}, // 39
    {3840, 2160, 24, 1, p},       // 40
    {4096, 2160, 24000, 1001, p}, // 41
    {4096, 2160, 24, 1, p},       // 42
    {4096, 2160, 48000, 1001, p}, // 43
    {4096, 2160, 48, 1, p},       // 44
}};

// SDK stream types of the receive and transmit channels 0 to 11.
constexpr std::array<std::uint32_t, channels_per_direction> rx_stream_types{0,  1,  9,  10, 20, 21,
                                                                            22, 23, 44, 45, 46, 47};
// The numbers have gaps (channel 3 has 12, channel 4 has 33), so a type cannot be computed from
// its channel. Raising channels_per_direction without new entries would still compile and fill
// both tables up with 0, the receive type of channel 0.
constexpr std::array<std::uint32_t, channels_per_direction> tx_stream_types{2,  3,  11, 12, 33, 34,
                                                                            35, 36, 48, 49, 50, 51};

} // namespace

bool operator==(const VideoFormat& a, const VideoFormat& b)
{
    // Rates are compared as written, not as quotients: 60/1 and 60000/1000 would differ. The table
    // writes each rate in one form only, so its entries compare as expected.
    return a.width == b.width && a.height == b.height && a.rate_numerator == b.rate_numerator &&
           a.rate_denominator == b.rate_denominator && a.interlaced == b.interlaced;
}

VideoFormat video_standard_to_format(std::uint32_t video_standard)
{
    // The number is the row itself: 44 is the last one accepted and 45 throws.
    if (video_standard >= video_standards.size())
    {
        throw std::invalid_argument("Unknown video standard: " + std::to_string(video_standard));
    }
    return video_standards[video_standard];
}

EssenceKind processing_mode_to_essence(std::uint32_t processing_mode)
{
    // The video mode has the same value as stream_base_st2110, 0x20000000, so a base passed here
    // by mistake would come back as video and not throw.
    switch (processing_mode)
    {
    case sdk_values::processing_mode_st2110_video:
        return EssenceKind::video;
    case sdk_values::processing_mode_st2110_audio:
        return EssenceKind::audio;
    case sdk_values::processing_mode_st2110_anc:
        return EssenceKind::anc;
    default:
        throw std::invalid_argument("Unsupported ST2110 processing mode: " + std::to_string(processing_mode));
    }
}

std::uint32_t rx_channel_stream_type(std::uint32_t channel)
{
    // The check keeps the index within the table: channel 11 gives 47, channel 12 throws.
    if (channel >= rx_stream_types.size())
    {
        throw std::out_of_range("Invalid RX channel number");
    }
    return rx_stream_types[channel];
}

std::uint32_t tx_channel_stream_type(std::uint32_t channel)
{
    if (channel >= tx_stream_types.size())
    {
        throw std::out_of_range("Invalid TX channel number");
    }
    return tx_stream_types[channel];
}

bool is_supported_stream_base(std::uint32_t stream_base)
{
    // The whole number is compared, without a mask: 0x0C000001 is not supported although
    // 0x0C000000 is.
    return stream_base == sdk_values::stream_base_st2110 || stream_base == sdk_values::stream_base_0c ||
           stream_base == sdk_values::stream_base_0d || stream_base == sdk_values::stream_base_0e;
}

int parse_colorimetry(const utility::string_t& text)
{
    // string_t holds wide characters on Windows and narrow ones elsewhere; after the conversion
    // the same narrow literals serve both.
    const std::string name = utility::conversions::to_utf8string(text);
    if (name == "BT601")
        return colorimetry_bt601;
    if (name == "BT709")
        return colorimetry_bt709;
    if (name == "BT2020")
        return colorimetry_bt2020;
    if (name == "BT2100")
        return colorimetry_bt2100;
    // Unknown or empty text is a normal result here, not an exception.
    return colorimetry_not_supported;
}

int parse_transfer_characteristic(const utility::string_t& text)
{
    const std::string name = utility::conversions::to_utf8string(text);
    if (name == "SDR")
        return transfer_characteristic_sdr;
    if (name == "HLG")
        return transfer_characteristic_hlg;
    if (name == "PQ")
        return transfer_characteristic_pq;
    // This is 3, which among the colorimetry numbers means BT2100. Both kinds are plain int, so
    // the compiler does not notice when they are swapped.
    return transfer_characteristic_not_supported;
}

} // namespace quorvane::halvistra
