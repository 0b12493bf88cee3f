/*
 * Checks the lookups that turn video standard numbers, processing modes, channel numbers and
 * SDP-style names into formats, essence kinds and codes. They treat unknown input in different
 * ways, and the tests fix each one: the numeric lookups throw with an exact message, the stream
 * base check returns false, and the two name parsers return a number just past their known codes.
 * The expected values are written out as literals, so a change to the implementation's tables
 * shows up here.
 */
#include "service/video_standards.h"

#include "message_of.h"

#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

namespace quorvane::halvistra
{
namespace
{

using test_support::message_of;

// Short names for the interlaced flag, the last field of a row, to keep the table below readable.
constexpr bool i = true;
constexpr bool p = false;

// The whole table, written out independently of the implementation's layout.
const VideoFormat expected_formats[45] = {
    {720, 480, 60000, 1001, i},   {720, 576, 50, 1, i},         {1280, 720, 50, 1, p},
    {1280, 720, 60000, 1001, p},  {1280, 720, 60, 1, p},        {1920, 1080, 50, 1, i},
    {1920, 1080, 60000, 1001, i}, {1920, 1080, 60, 1, i},       {1920, 1080, 24000, 1001, p},
    {1920, 1080, 24, 1, p},       {1920, 1080, 25, 1, p},       {1920, 1080, 30000, 1001, p},
    {1920, 1080, 30, 1, p},       {1920, 1080, 50, 1, p},       {1920, 1080, 60000, 1001, p},
    {1920, 1080, 60, 1, p},       {2048, 1080, 24000, 1001, p}, {2048, 1080, 24, 1, p},
    {2048, 1080, 25, 1, p},       {2048, 1080, 30000, 1001, p}, {2048, 1080, 30, 1, p},
    {2048, 1080, 48000, 1001, p}, {2048, 1080, 48, 1, p},       {2048, 1080, 50, 1, p},
    {2048, 1080, 60000, 1001, p}, {2048, 1080, 60, 1, p},       {3840, 2160, 25, 1, p},
    {3840, 2160, 30000, 1001, p}, {3840, 2160, 30, 1, p},       {3840, 2160, 50, 1, p},
    {3840, 2160, 60000, 1001, p}, {3840, 2160, 60, 1, p},       {4096, 2160, 25, 1, p},
    {4096, 2160, 30000, 1001, p}, {4096, 2160, 30, 1, p},       {4096, 2160, 50, 1, p},
    {4096, 2160, 60000, 1001, p}, {4096, 2160, 60, 1, p},       {720, 487, 60000, 1001, i},
    {3840, 2160, 24000, 1001, p}, {3840, 2160, 24, 1, p},       {4096, 2160, 24000, 1001, p},
    {4096, 2160, 24, 1, p},       {4096, 2160, 48000, 1001, p}, {4096, 2160, 48, 1, p},
};

TEST(VideoStandards, EveryRowOfTheTable)
{
    std::set<std::tuple<int, int, int, int, bool>> distinct;
    // The row's index is the standard number, so the order of expected_formats matters and a new
    // row inside it would shift all later numbers. Rates are fractions: 60000 over 1001 is about
    // 59.94 per second.
    for (std::uint32_t number = 0; number < 45; ++number)
    {
        const VideoFormat format = video_standard_to_format(number);
        const VideoFormat& expected = expected_formats[number];
        // Fields are compared one by one so that a failure names the wrong field and, through the
        // streamed number, the row.
        EXPECT_EQ(format.width, expected.width) << number;
        EXPECT_EQ(format.height, expected.height) << number;
        EXPECT_EQ(format.rate_numerator, expected.rate_numerator) << number;
        EXPECT_EQ(format.rate_denominator, expected.rate_denominator) << number;
        EXPECT_EQ(format.interlaced, expected.interlaced) << number;
        // Collects what the lookup returned, not the expected rows; a repeated format would leave
        // the set smaller than 45.
        distinct.emplace(format.width, format.height, format.rate_numerator, format.rate_denominator,
                         format.interlaced);
    }
    // No two standards describe the same picture.
    EXPECT_EQ(distinct.size(), 45u);
}

TEST(VideoStandards, InterlacedRateIsTheFieldRate)
{
    // Standards 5 and 13 both carry the rate 50/1 and differ only in the flag: 5 means 50 fields,
    // thus 25 full frames a second, while 13 means 50 full frames. Code that needs a frame rate
    // has to halve the interlaced one.
    const VideoFormat interlaced = video_standard_to_format(5);
    const VideoFormat progressive = video_standard_to_format(13);
    EXPECT_EQ(interlaced, (VideoFormat{1920, 1080, 50, 1, true}));
    EXPECT_EQ(progressive, (VideoFormat{1920, 1080, 50, 1, false}));
    EXPECT_EQ(video_standard_to_format(38), (VideoFormat{720, 487, 60000, 1001, true}));
}

TEST(VideoStandards, UnknownStandards)
{
    // 45 is the first number after the table. The largest value would turn into -1 if it were
    // taken as a signed int, and so could slip past a plain upper bound check.
    for (std::uint32_t number : {45u, 46u, 1000u, std::numeric_limits<std::uint32_t>::max()})
    {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { video_standard_to_format(number); }),
                  "Unknown video standard: " + std::to_string(number));
    }
    // Spells out the text for the largest value, so the number must be printed as unsigned
    // decimal.
    EXPECT_EQ(message_of<std::invalid_argument>([] { video_standard_to_format(0xFFFFFFFFu); }),
              "Unknown video standard: 4294967295");
}

TEST(VideoStandards, ProcessingModes)
{
    EXPECT_EQ(processing_mode_to_essence(0x20000000), EssenceKind::video);
    EXPECT_EQ(processing_mode_to_essence(0x20000001), EssenceKind::audio);
    EXPECT_EQ(processing_mode_to_essence(0x20000002), EssenceKind::anc);
    // The numeric values are fixed as well, so reordering the enumerators fails here even though
    // the lookups above would still pass.
    EXPECT_EQ(static_cast<int>(EssenceKind::video), 0);
    EXPECT_EQ(static_cast<int>(EssenceKind::audio), 1);
    EXPECT_EQ(static_cast<int>(EssenceKind::anc), 2);

    // The first two rows are the direct neighbours of the accepted range, 0x20000000 to
    // 0x20000002. The message gives the mode in decimal: 0x20000003 becomes 536870915.
    const std::pair<std::uint32_t, const char*> failures[] = {
        {0x20000003, "Unsupported ST2110 processing mode: 536870915"},
        {0x1FFFFFFF, "Unsupported ST2110 processing mode: 536870911"},
        {0, "Unsupported ST2110 processing mode: 0"},
        {0xFFFFFFFF, "Unsupported ST2110 processing mode: 4294967295"},
    };
    for (const auto& [mode, message] : failures)
    {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { processing_mode_to_essence(mode); }), message);
    }
}

TEST(VideoStandards, ChannelStreamTypes)
{
    // The stream types come in separate runs, for example 0 and 1, then 9 and 10, then 20 to 23,
    // so they cannot be computed from the channel by adding an offset. No number occurs in both
    // lists.
    const std::uint32_t rx[12] = {0, 1, 9, 10, 20, 21, 22, 23, 44, 45, 46, 47};
    const std::uint32_t tx[12] = {2, 3, 11, 12, 33, 34, 35, 36, 48, 49, 50, 51};
    for (std::uint32_t channel = 0; channel < 12; ++channel)
    {
        EXPECT_EQ(rx_channel_stream_type(channel), rx[channel]) << channel;
        EXPECT_EQ(tx_channel_stream_type(channel), tx[channel]) << channel;
    }
    // Valid channels are 0 to 11. Past them the exception is out_of_range, not the
    // invalid_argument used for standards and modes, and its text leaves out the channel number.
    for (std::uint32_t channel : {12u, 13u, 0xFFFFFFFFu})
    {
        EXPECT_EQ(message_of<std::out_of_range>([&] { rx_channel_stream_type(channel); }),
                  "Invalid RX channel number");
        EXPECT_EQ(message_of<std::out_of_range>([&] { tx_channel_stream_type(channel); }),
                  "Invalid TX channel number");
    }
}

TEST(VideoStandards, SupportedStreamBases)
{
    for (std::uint32_t base : {0x20000000u, 0x0C000000u, 0x0D000000u, 0x0E000000u})
    {
        EXPECT_TRUE(is_supported_stream_base(base)) << base;
    }
    // A base must match exactly: 0x0C000001 fails, so low bits are not masked off, and 0x20000001
    // fails here although it is a valid processing mode.
    for (std::uint32_t base : {0u, 0x0B000000u, 0x0F000000u, 0x20000001u, 0x10000000u, 0x0C000001u})
    {
        EXPECT_FALSE(is_supported_stream_base(base)) << base;
    }
}

TEST(VideoStandards, Colorimetry)
{
    // Matching is exact in case, spaces and length, so "bt709", "BT709 " and "BT7090" all give 4,
    // the code for any other text. No exception is thrown, even for an empty string.
    const std::pair<const char*, int> cases[] = {
        {"BT601", 0},  {"BT709", 1},  {"BT2020", 2}, {"BT2100", 3}, {"bt709", 4},
        {"BT709 ", 4}, {" BT709", 4}, {"", 4},       {"BT7090", 4}, {"ST2065-1", 4},
    };
    for (const auto& [text, number] : cases)
    {
        EXPECT_EQ(parse_colorimetry(utility::conversions::to_string_t(text)), number) << text;
    }
}

TEST(VideoStandards, TransferCharacteristic)
{
    // The same exact matching applies, but the code for other text is 3 here, not 4, so the two
    // parsers cannot share one fallback value.
    const std::pair<const char*, int> cases[] = {
        {"SDR", 0}, {"HLG", 1}, {"PQ", 2}, {"pq", 3}, {"Pq", 3}, {"", 3}, {"PQ ", 3}, {"LINEAR", 3},
    };
    for (const auto& [text, number] : cases)
    {
        EXPECT_EQ(parse_transfer_characteristic(utility::conversions::to_string_t(text)), number) << text;
    }
}

} // namespace
} // namespace quorvane::halvistra
