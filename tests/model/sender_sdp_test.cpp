/*
 * Checks the SDP text generated for ST 2110 senders, both line by line and by reading it back.
 * Small builders make parameter records for video, audio and ANC; generate_lines() checks the
 * time-dependent origin line and masks it, so the rest can be compared literally;
 * expect_round_trip() parses the same record's SDP with the nmos library and compares the fields,
 * including the transport parameters a receiver would take from it. The literal lists catch
 * changes of layout and order, the round trip catches text that a reader would understand
 * differently. The remaining tests cover session versions, refused legs and addresses that need
 * another form.
 */
#include "model/SenderSdp.h"

#include "../nmos/sdp_lines.h"
#include "nmos/rtp_transport_file.h"
#include "nmos/sdp.h"
#include "nmos/sdp_parameters.h"
#include "service/video_standards.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using quorvane::halvistra::generate_sdp;
using quorvane::halvistra::next_sdp_session_version;
using quorvane::halvistra::SenderSdpLeg;
using quorvane::halvistra::SenderSdpParameters;
using sdp_test::split;

// The library's string type is wide on Windows and narrow elsewhere, so expected values go through
// this conversion to compare on both.
utility::string_t k(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

// Whole seconds since the epoch, the unit in which the tests compare the origin's session id and
// version. The fraction is dropped, so two readings around a call bound any second read inside it,
// ends included.
std::uint64_t now_seconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

SenderSdpLeg leg(const std::string& source, const std::string& destination, std::uint32_t port,
                 std::uint32_t payload_type)
{
    SenderSdpLeg l;
    l.source_ip = source;
    l.destination_ip = destination;
    l.destination_port = port;
    l.payload_type = payload_type;
    return l;
}

// One multicast leg with payload type 96. A depth of 1 stands for 10 bits, and 0 gives 8, as the
// fmtp lines expected below show. PTP stays off until with_ptp() is applied.
SenderSdpParameters video(std::uint32_t standard, std::uint32_t depth = 1)
{
    SenderSdpParameters p;
    p.legs = {leg("192.168.10.20", "239.10.0.1", 5004, 96)};
    p.video_standard = standard;
    p.video_depth = depth;
    return p;
}

// Format 1 gives L24; the other values used here, 0 and 2, give L16. The payload type 97 differs
// from video's, so a number fixed in the generator would show.
SenderSdpParameters audio(std::uint32_t channels, std::uint32_t format, std::uint32_t rate = 48000)
{
    SenderSdpParameters p;
    p.legs = {leg("192.168.10.20", "239.10.0.2", 5006, 97)};
    p.is_audio = true;
    p.audio_channel_count = channels;
    p.audio_format = format;
    p.audio_sample_rate = rate;
    return p;
}

// The ANC flag alone selects this kind; its media line still says video, as the AncillaryData test
// shows.
SenderSdpParameters anc()
{
    SenderSdpParameters p;
    p.legs = {leg("192.168.10.20", "239.10.0.3", 5008, 100)};
    p.is_anc = true;
    return p;
}

// Takes the record by value and returns the changed copy, so calls can be nested and the caller's
// record stays as it was.
SenderSdpParameters with_ptp(SenderSdpParameters p, const std::string& grandmaster, std::int32_t domain,
                             bool traceable = false)
{
    p.ptp = true;
    p.ptp_grandmaster_id = grandmaster;
    p.ptp_domain = domain;
    p.ptp_traceable = traceable;
    return p;
}

// Generates the SDP, checks its origin line (current time, version read before id, leg 0's source)
// and returns the lines with the origin replaced by "o=<checked>".
std::vector<std::string> generate_lines(const SenderSdpParameters& p)
{
    // The clock may pass to the next second while the SDP is being made, so the id and version are
    // checked against a range and not against one reading. This fits only records without a
    // session_version of their own, since a given one need not lie in that range.
    const auto before = now_seconds();
    const auto sdp = generate_sdp(p);
    const auto after = now_seconds();
    auto lines = split(sdp);
    // The origin is read at index 1 below, so a text without it is reported and returned before
    // that.
    if (lines.size() < 2)
    {
        ADD_FAILURE() << "SDP too short: " << sdp;
        return lines;
    }
    const auto params = nmos::get_sdp_parameters(sdp::parse_session_description(sdp));
    EXPECT_EQ(params.origin.user_name, k("-"));
    EXPECT_LE(before, params.origin.session_version);
    EXPECT_LE(params.origin.session_version, params.origin.session_id) << "the version is read before the id";
    EXPECT_LE(params.origin.session_id, after);
    // Expects an IPv4 source on leg 0; the IPv6 test therefore calls generate_sdp itself.
    const std::string tail = " IN IP4 " + p.legs[0].source_ip;
    EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail) << lines[1];
    // The line holds the current time and differs from run to run. With a fixed text in its place,
    // callers can compare the whole list.
    lines[1] = "o=<checked>";
    return lines;
}

// Everything the record says must come back through the kit's own parser.
void expect_round_trip(const SenderSdpParameters& p)
{
    // Makes its own SDP from the record instead of taking the caller's text, so it can follow any
    // other check on the same record.
    const auto sdp = generate_sdp(p);
    const auto description = sdp::parse_session_description(sdp);
    EXPECT_EQ(sdp::make_session_description(description), sdp) << "the text is in the kit's own layout";
    const auto params = nmos::get_sdp_parameters(description);

    // Audio is asked about before ANC, the same precedence the generator has when both flags are
    // set.
    EXPECT_EQ(params.session_name, k(p.is_audio ? "ST2110-30 Audio Stream"
                                     : p.is_anc ? "ST2110-40 ANC Stream"
                                                : "ST2110-20 Video Stream"));
    EXPECT_EQ(params.media_type, k(p.is_audio ? "audio" : "video"));
    EXPECT_EQ(params.rtpmap.payload_type, p.legs[0].payload_type);
    EXPECT_EQ(params.rtpmap.encoding_name, k(p.is_audio ? (p.audio_format == 1 ? "L24" : "L16")
                                             : p.is_anc ? "smpte291"
                                                        : "raw"));
    EXPECT_EQ(params.rtpmap.clock_rate, p.is_audio ? p.audio_sample_rate : 90000u);
    // 0 stands for no channel count in the rtpmap line. That is the case for video and ANC, and
    // also for audio with 0 channels, where the line ends at the clock rate.
    EXPECT_EQ(params.rtpmap.encoding_parameters, p.is_audio ? p.audio_channel_count : 0u);
    // Audio carries a=ptime:1; the other kinds have no ptime line, which is read back as 0.
    EXPECT_EQ(params.packet_time, p.is_audio ? 1.0 : 0.0);
    const auto destination = boost::asio::ip::make_address(p.legs[0].destination_ip);
    EXPECT_EQ(params.connection_data.ttl, destination.is_v4() && destination.is_multicast() ? 32u : 0u)
        << "only IPv4 multicast carries a TTL";

    if (p.legs.size() >= 2)
    {
        // Must stop here on a mismatch, because the next lines index the ids. From two legs on,
        // the group has to list the same ids in the same order as the media sections.
        ASSERT_EQ(params.media_stream_ids.size(), p.legs.size());
        EXPECT_EQ(params.media_stream_ids[0], k("PRIMARY"));
        EXPECT_EQ(params.media_stream_ids[1], k("SECONDARY"));
        EXPECT_EQ(params.group.semantics, k("DUP"));
        EXPECT_EQ(params.group.media_stream_ids, params.media_stream_ids);
    }
    else
    {
        EXPECT_TRUE(params.media_stream_ids.empty());
        EXPECT_TRUE(params.group.semantics.empty());
    }

    if (p.ptp)
    {
        // There is one reference clock for each leg, because every media section repeats the line.
        ASSERT_EQ(params.ts_refclk.size(), p.legs.size());
        // An empty grandmaster id counts as traceable even when that was not asked for. The file
        // then says "traceable" in place of an id and domain, and the server is read back as
        // empty.
        const bool traceable = p.ptp_traceable || p.ptp_grandmaster_id.empty();
        for (const auto& clock : params.ts_refclk)
        {
            EXPECT_EQ(clock.clock_source, k("ptp"));
            EXPECT_EQ(clock.ptp_version, k("IEEE1588-2008"));
            EXPECT_EQ(clock.ptp_server,
                      traceable ? k("") : k(p.ptp_grandmaster_id + ":" + std::to_string(p.ptp_domain)));
        }
        EXPECT_EQ(params.mediaclk.clock_source, k("direct"));
        EXPECT_EQ(params.mediaclk.clock_parameters, k("0"));
    }
    else
    {
        EXPECT_TRUE(params.ts_refclk.empty());
        // Without PTP there is no reference clock line at all, and the media clock is the sender's
        // own, with no offset.
        EXPECT_EQ(params.mediaclk.clock_source, k("sender"));
        EXPECT_EQ(params.mediaclk.clock_parameters, k(""));
    }

    if (!p.is_audio && !p.is_anc)
    {
        // The expected size and rate come from the service's own table of standards, so this
        // proves that SDP and table agree. Whether the numbers themselves are right is left to the
        // literal fmtp lines of the tests below.
        const auto format = quorvane::halvistra::video_standard_to_format(p.video_standard);
        const auto raw = nmos::get_video_raw_parameters(params);
        EXPECT_EQ(raw.width, static_cast<std::uint32_t>(format.width));
        EXPECT_EQ(raw.height, static_cast<std::uint32_t>(format.height));
        EXPECT_EQ(raw.exactframerate, nmos::rational(format.rate_numerator, format.rate_denominator));
        EXPECT_EQ(raw.interlace, format.interlaced);
        EXPECT_EQ(raw.depth, p.video_depth == 1 ? 10u : 8u);
        EXPECT_EQ(raw.sampling, k("YCbCr-4:2:2"));
        EXPECT_EQ(raw.tcs, k("SDR"));
    }
    else
    {
        // ANC shares the media type video with raw video, so it is the encoding name that has to
        // keep it from being read as a picture format.
        EXPECT_THROW(nmos::get_video_raw_parameters(params), nmos::sdp_processing_error);
    }

    // A receiver given this file joins what the sender sends.
    const auto transport_params = nmos::get_rtp_receiver_transport_params(description, p.legs.size());
    // One set of parameters per leg, in leg order; the loop below relies on that when it compares
    // by index.
    ASSERT_EQ(transport_params.size(), p.legs.size());
    for (std::size_t i = 0; i < p.legs.size(); ++i)
    {
        const auto& t = transport_params.at(i);
        // For a unicast destination there is no group to join, so multicast_ip has to be null and
        // not the sender's destination.
        if (boost::asio::ip::make_address(p.legs[i].destination_ip).is_multicast())
        {
            EXPECT_EQ(t.at(k("multicast_ip")).as_string(), k(p.legs[i].destination_ip));
        }
        else
        {
            EXPECT_TRUE(t.at(k("multicast_ip")).is_null());
        }
        EXPECT_EQ(t.at(k("source_ip")).as_string(), k(p.legs[i].source_ip));
        EXPECT_EQ(t.at(k("destination_port")).as_integer(), static_cast<int>(p.legs[i].destination_port));
        EXPECT_TRUE(t.at(k("rtp_enabled")).as_bool());
    }
}

TEST(SenderSdp, Video1080p50OneLegWithGrandmaster)
{
    const auto p = with_ptp(video(13), "00-00-00-00-00-00-00-00", 127);
    // Adjacent literals without a comma between them join into one string: the fmtp text spread
    // over three source lines is a single element, and the list has eleven. A comma added there
    // would shift every later index.
    const std::vector<std::string> expected{
        "v=0",
        "o=<checked>",
        "s=ST2110-20 Video Stream",
        "t=0 0",
        "m=video 5004 RTP/AVP 96",
        "c=IN IP4 239.10.0.1/32",
        "a=source-filter: incl IN IP4 239.10.0.1 192.168.10.20",
        "a=rtpmap:96 raw/90000",
        "a=fmtp:96 width=1920; height=1080; exactframerate=50; depth=10; sampling=YCbCr-4:2:2; "
        "colorimetry=BT709; "
        "PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN",
        "a=ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:127",
        "a=mediaclk:direct=0",
    };
    EXPECT_EQ(generate_lines(p), expected);
    expect_round_trip(p);
}

TEST(SenderSdp, AGivenSessionVersionIsTheOriginsVersionAndEachNextOneIsHigher)
{
    auto p = video(13);
    // Far ahead of the present clock, so an equal version cannot come from the current time by
    // chance.
    p.session_version = 4102444800;
    // The session id is the clock's second when the file was made: read the clock on both sides.
    const auto before = now_seconds();
    // Parsed directly, as generate_lines() expects a version no higher than the id, while here it
    // lies well above it.
    const auto origin = nmos::get_sdp_parameters(sdp::parse_session_description(generate_sdp(p))).origin;
    const auto now = now_seconds();
    EXPECT_EQ(origin.session_version, 4102444800u);
    EXPECT_LE(before, origin.session_id);
    EXPECT_LE(origin.session_id, now);

    // The current time, unless the file before is numbered from it already.
    EXPECT_GE(next_sdp_session_version(0), now);
    // The number before is already ahead of the clock, so the next is that number plus one and not
    // the current time.
    EXPECT_EQ(next_sdp_session_version(4102444800), 4102444801u);
    const auto first = next_sdp_session_version(0);
    // Both calls usually fall within the same second, where the clock alone would give the same
    // number twice.
    EXPECT_GT(next_sdp_session_version(first), first);
}

TEST(SenderSdp, TwoLegsGetPrimarySecondaryAndADupGroup)
{
    auto p = with_ptp(video(13, 0), "08-00-11-FF-FE-21-E1-B0", 0);
    // Addresses and ports differ so that a mix-up of legs would show. The payload type 98 is there
    // to be ignored: both media sections are expected to say 96.
    p.legs = {leg("192.168.10.20", "239.10.0.1", 5004, 96), leg("192.168.11.20", "239.11.0.1", 5006, 98)};
    const std::vector<std::string> expected{
        "v=0",
        "o=<checked>",
        "s=ST2110-20 Video Stream",
        "t=0 0",
        "a=group:DUP PRIMARY SECONDARY",
        "m=video 5004 RTP/AVP 96",
        "c=IN IP4 239.10.0.1/32",
        "a=source-filter: incl IN IP4 239.10.0.1 192.168.10.20",
        "a=rtpmap:96 raw/90000",
        "a=fmtp:96 width=1920; height=1080; exactframerate=50; depth=8; sampling=YCbCr-4:2:2; "
        "colorimetry=BT709; "
        "PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN",
        "a=ts-refclk:ptp=IEEE1588-2008:08-00-11-FF-FE-21-E1-B0:0",
        "a=mediaclk:direct=0",
        "a=mid:PRIMARY",
        "m=video 5006 RTP/AVP 96",
        "c=IN IP4 239.11.0.1/32",
        "a=source-filter: incl IN IP4 239.11.0.1 192.168.11.20",
        "a=rtpmap:96 raw/90000",
        "a=fmtp:96 width=1920; height=1080; exactframerate=50; depth=8; sampling=YCbCr-4:2:2; "
        "colorimetry=BT709; "
        "PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN",
        "a=ts-refclk:ptp=IEEE1588-2008:08-00-11-FF-FE-21-E1-B0:0",
        "a=mediaclk:direct=0",
        "a=mid:SECONDARY",
    };
    EXPECT_EQ(generate_lines(p), expected) << "only leg 0's payload type is used";
    expect_round_trip(p);

    // Beyond the two named legs the id is built from the zero-based index, so the third is leg2.
    // It has to appear both in the group line and as the mid of the last section.
    p.legs.push_back(leg("192.168.12.20", "239.12.0.1", 5008, 96));
    const auto lines = generate_lines(p);
    EXPECT_EQ(lines[4], "a=group:DUP PRIMARY SECONDARY leg2");
    EXPECT_EQ(lines.back(), "a=mid:leg2");
}

TEST(SenderSdp, VideoFormatParametersFollowTheStandard)
{
    struct Case
    {
        std::uint32_t standard;
        const char* fmtp;
    };
    // Standards 6 and 14 differ in interlace=1 alone, which is left out for progressive pictures
    // instead of being written as 0. Whole rates stand without a denominator, as in 50 against
    // 60000/1001. The colorimetry goes with the size here: BT601 for 720 wide, BT709 for 1280 and
    // 1920, BT2020 for 3840 and 4096.
    const std::vector<Case> cases{
        {1, "a=fmtp:96 width=720; height=576; exactframerate=50; depth=10; sampling=YCbCr-4:2:2; "
            "colorimetry=BT601; "
            "interlace=1; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN"},
        {38, "a=fmtp:96 width=720; height=487; exactframerate=60000/1001; depth=10; sampling=YCbCr-4:2:2; "
             "colorimetry=BT601; interlace=1; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN"},
        {2, "a=fmtp:96 width=1280; height=720; exactframerate=50; depth=10; sampling=YCbCr-4:2:2; "
            "colorimetry=BT709; "
            "PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN"},
        {6, "a=fmtp:96 width=1920; height=1080; exactframerate=60000/1001; depth=10; sampling=YCbCr-4:2:2; "
            "colorimetry=BT709; interlace=1; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN"},
        {14, "a=fmtp:96 width=1920; height=1080; exactframerate=60000/1001; depth=10; sampling=YCbCr-4:2:2; "
             "colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN"},
        {8, "a=fmtp:96 width=1920; height=1080; exactframerate=24000/1001; depth=10; sampling=YCbCr-4:2:2; "
            "colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN"},
        {26, "a=fmtp:96 width=3840; height=2160; exactframerate=25; depth=10; sampling=YCbCr-4:2:2; "
             "colorimetry=BT2020; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN"},
        {37, "a=fmtp:96 width=4096; height=2160; exactframerate=60; depth=10; sampling=YCbCr-4:2:2; "
             "colorimetry=BT2020; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN"},
    };
    for (const auto& c : cases)
    {
        const auto p = video(c.standard);
        const auto lines = generate_lines(p);
        // Ten lines, one fewer than with PTP, as the ts-refclk line is missing. The assertion also
        // guards the index 8 of the fmtp line, which follows the rtpmap line.
        ASSERT_EQ(lines.size(), 10u) << c.standard;
        EXPECT_EQ(lines[8], c.fmtp) << "standard " << c.standard;
        expect_round_trip(p);
    }
}

TEST(SenderSdp, AudioChannelOrderAndSampleFormat)
{
    struct Case
    {
        std::uint32_t channels;
        std::uint32_t format;
        std::uint32_t rate;
        const char* rtpmap;
        const char* fmtp; // empty: no fmtp line
    };
    // 1, 2, 6 and 8 channels have named groupings; other counts are written as U and two digits. A
    // group holds at most 64 channels, so larger counts are split: 200 = 64 + 64 + 64 + 8 gives
    // U64,U64,U64,U08, and 65 gives U64,U01.
    const std::vector<Case> cases{
        {1, 1, 48000, "a=rtpmap:97 L24/48000/1", "a=fmtp:97 channel-order=SMPTE2110.(M)"},
        {2, 1, 48000, "a=rtpmap:97 L24/48000/2", "a=fmtp:97 channel-order=SMPTE2110.(ST)"},
        {2, 0, 48000, "a=rtpmap:97 L16/48000/2", "a=fmtp:97 channel-order=SMPTE2110.(ST)"},
        {2, 2, 96000, "a=rtpmap:97 L16/96000/2", "a=fmtp:97 channel-order=SMPTE2110.(ST)"},
        {4, 1, 48000, "a=rtpmap:97 L24/48000/4", "a=fmtp:97 channel-order=SMPTE2110.(U04)"},
        {6, 0, 48000, "a=rtpmap:97 L16/48000/6", "a=fmtp:97 channel-order=SMPTE2110.(51)"},
        {8, 1, 48000, "a=rtpmap:97 L24/48000/8", "a=fmtp:97 channel-order=SMPTE2110.(71)"},
        {16, 1, 96000, "a=rtpmap:97 L24/96000/16", "a=fmtp:97 channel-order=SMPTE2110.(U16)"},
        {3, 1, 48000, "a=rtpmap:97 L24/48000/3", "a=fmtp:97 channel-order=SMPTE2110.(U03)"},
        {64, 1, 48000, "a=rtpmap:97 L24/48000/64", "a=fmtp:97 channel-order=SMPTE2110.(U64)"},
        {65, 1, 48000, "a=rtpmap:97 L24/48000/65", "a=fmtp:97 channel-order=SMPTE2110.(U64,U01)"},
        {200, 1, 48000, "a=rtpmap:97 L24/48000/200", "a=fmtp:97 channel-order=SMPTE2110.(U64,U64,U64,U08)"},
        {0, 1, 48000, "a=rtpmap:97 L24/48000", ""},
    };
    for (const auto& c : cases)
    {
        const auto p = audio(c.channels, c.format, c.rate);
        std::vector<std::string> expected{
            "v=0",
            "o=<checked>",
            "s=ST2110-30 Audio Stream",
            "t=0 0",
            "m=audio 5006 RTP/AVP 97",
            "c=IN IP4 239.10.0.2/32",
            "a=source-filter: incl IN IP4 239.10.0.2 192.168.10.20",
            c.rtpmap,
        };
        // With 0 channels there is no order to state, so the line is missing altogether and ptime
        // follows the rtpmap directly.
        if (*c.fmtp != '\0')
        {
            expected.push_back(c.fmtp);
        }
        expected.push_back("a=ptime:1");
        // audio() leaves PTP off, so no ts-refclk line stands before this one.
        expected.push_back("a=mediaclk:sender");
        EXPECT_EQ(generate_lines(p), expected) << c.channels << " channels, format " << c.format;
        expect_round_trip(p);
    }
}

TEST(SenderSdp, AncillaryData)
{
    const auto p = with_ptp(anc(), "00-00-00-00-00-00-00-00", 127);
    const std::vector<std::string> expected{
        "v=0",
        "o=<checked>",
        "s=ST2110-40 ANC Stream",
        "t=0 0",
        "m=video 5008 RTP/AVP 100",
        "c=IN IP4 239.10.0.3/32",
        "a=source-filter: incl IN IP4 239.10.0.3 192.168.10.20",
        "a=rtpmap:100 smpte291/90000",
        "a=fmtp:100 VPID_Code=0",
        "a=ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:127",
        "a=mediaclk:direct=0",
    };
    EXPECT_EQ(generate_lines(p), expected);
    expect_round_trip(p);

    auto both = p;
    // Both flags are now set. The sample rate is given as well, because anc() does not fill the
    // audio fields.
    both.is_audio = true;
    both.audio_sample_rate = 48000;
    EXPECT_EQ(generate_lines(both)[2], "s=ST2110-30 Audio Stream") << "audio wins over ANC";
}

TEST(SenderSdp, ReferenceAndMediaClocks)
{
    struct Case
    {
        const char* name;
        SenderSdpParameters params;
        std::vector<std::string> clock_lines;
    };
    const std::vector<Case> cases{
        {"grandmaster",
         with_ptp(anc(), "AC-DE-48-FF-FE-00-11-22", 8),
         {"a=ts-refclk:ptp=IEEE1588-2008:AC-DE-48-FF-FE-00-11-22:8", "a=mediaclk:direct=0"}},
        {"no grandmaster is traceable",
         with_ptp(anc(), "", 8),
         {"a=ts-refclk:ptp=IEEE1588-2008:traceable", "a=mediaclk:direct=0"}},
        {"traceable asked for",
         with_ptp(anc(), "AC-DE-48-FF-FE-00-11-22", 8, true),
         {"a=ts-refclk:ptp=IEEE1588-2008:traceable", "a=mediaclk:direct=0"}},
        {"negative domain keeps its sign",
         with_ptp(anc(), "AC-DE-48-FF-FE-00-11-22", -1),
         {"a=ts-refclk:ptp=IEEE1588-2008:AC-DE-48-FF-FE-00-11-22:-1", "a=mediaclk:direct=0"}},
        {"no PTP", anc(), {"a=mediaclk:sender"}},
        {"no PTP ignores the grandmaster",
         []
         {
             // Built in a lambda called on the spot: with_ptp() switches PTP on, and only then is
             // it switched off, so the grandmaster and domain stay filled and would show if they
             // were used.
             auto p = with_ptp(anc(), "AC-DE-48-FF-FE-00-11-22", 8);
             p.ptp = false;
             return p;
         }(),
         {"a=mediaclk:sender"}},
    };
    for (const auto& c : cases)
    {
        const auto lines = generate_lines(c.params);
        // With one ANC leg nine lines come first, from v= to the fmtp line; what is left is one or
        // two clock lines. Comparing the whole rest also catches an unexpected line at the end.
        const std::vector<std::string> clock_lines(lines.begin() + 9, lines.end());
        EXPECT_EQ(clock_lines, c.clock_lines) << c.name;
        expect_round_trip(c.params);
    }
}

TEST(SenderSdp, LegChecks)
{
    struct Case
    {
        const char* name;
        std::vector<SenderSdpLeg> legs;
        std::string message;
    };
    const auto good = leg("10.0.0.1", "239.0.0.1", 5004, 96);
    // The order of the checks is part of what is tested. Within a leg it is source, destination,
    // port, so the second leg with neither destination nor port reports the destination. Legs are
    // finished one by one, so a port of 0 on the first is reported before the missing source on
    // the second.
    const std::vector<Case> cases{
        {"no legs", {}, "At least one leg is required for SDP generation"},
        {"default leg", {SenderSdpLeg{}}, "Source IP is required for each leg in SDP generation"},
        {"no destination",
         {leg("10.0.0.1", "", 5004, 96)},
         "Destination IP is required for each leg in SDP generation"},
        {"port 0",
         {leg("10.0.0.1", "239.0.0.1", 0, 96)},
         "Destination port is required for each leg in SDP generation"},
        {"second leg",
         {good, leg("10.0.0.1", "", 0, 96)},
         "Destination IP is required for each leg in SDP generation"},
        {"first failing leg wins",
         {leg("10.0.0.1", "239.0.0.1", 0, 96), leg("", "", 0, 96)},
         "Destination port is required for each leg in SDP generation"},
    };
    for (const auto& c : cases)
    {
        auto p = video(13);
        p.legs = c.legs;
        // Caught by hand to compare the message. std::invalid_argument is not a
        // std::runtime_error, so an error of that type would pass this handler and fail the test.
        try
        {
            generate_sdp(p);
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }

    EXPECT_THROW(
        {
            try
            {
                // A record as constructed already holds one empty leg: the complaint is about the
                // source IP and not about missing legs, which takes an explicitly emptied list.
                generate_sdp(SenderSdpParameters());
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Source IP is required for each leg in SDP generation");
                // Thrown again so that the surrounding EXPECT_THROW sees it; without this the
                // macro would report that nothing was thrown.
                throw;
            }
        },
        std::runtime_error);
}

TEST(SenderSdp, KitAndStandardFailuresPassThrough)
{
    try
    {
        // An unknown standard ends in std::invalid_argument, a different type from the leg checks,
        // so a caller that wants both has to catch more than std::runtime_error.
        generate_sdp(video(45));
        ADD_FAILURE() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "Unknown video standard: 45");
    }

    auto p = video(13);
    p.legs[0].destination_ip = "239.0.0.1\r\na=injected";
    EXPECT_THROW(generate_sdp(p), std::invalid_argument) << "a text that is no address never reaches the SDP";
    // Put back to a valid address, so that the source is the only thing wrong in the next call.
    p.legs[0].destination_ip = "239.0.0.1";
    // A name is refused as well: the source has to be a literal IP address and is not resolved.
    p.legs[0].source_ip = "board-port-1";
    EXPECT_THROW(generate_sdp(p), std::invalid_argument);
}

TEST(SenderSdp, UnicastAndIpv6Destinations)
{
    auto p = audio(2, 1);
    // A single host as destination: the connection line is expected without the /32 that the
    // multicast cases carry.
    p.legs[0] = leg("192.168.10.20", "192.168.10.30", 5004, 97);
    auto lines = generate_lines(p);
    EXPECT_EQ(lines[5], "c=IN IP4 192.168.10.30");
    expect_round_trip(p);

    p.legs[0] = leg("2001:db8::20", "ff3e::10", 5004, 97);
    // Goes round generate_lines(), whose origin check looks for IP4.
    const auto sdp = generate_sdp(p);
    lines = split(sdp);
    // The origin begins with a changing id and version, so only the part from " IN " on is
    // compared.
    EXPECT_EQ(lines[1].substr(lines[1].find(" IN ")), " IN IP6 2001:db8::20");
    EXPECT_EQ(lines[5], "c=IN IP6 ff3e::10");
    EXPECT_EQ(lines[6], "a=source-filter: incl IN IP6 ff3e::10 2001:db8::20");
    // Also shows that ff3e::10 is taken for multicast when read back: multicast_ip has to hold it,
    // although the line carries no TTL.
    expect_round_trip(p);
}

} // namespace
