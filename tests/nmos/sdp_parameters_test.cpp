/*
 * Checks the way from sdp_parameters and transport parameters to SDP text, and the way back from
 * text to sdp_parameters and on to the raw video format parameters. The helpers build small inputs
 * in the JSON shape that nmos::make_session_description takes; its result is rendered by
 * sdp::make_session_description, and split cuts the text into lines for comparison. The reading
 * tests start from SDP text, parse it and pass the document to get_sdp_parameters. Refusals are
 * checked by exception type and message, since the message has to name the leg or parameter at
 * fault.
 */
#include "nmos/sdp.h"
#include "nmos/sdp_parameters.h"
#include "sdp_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using sdp_test::split;
using web::json::value;

// cpprest strings are wide on Windows and narrow elsewhere; converting here lets the tests use
// plain literals on both.
utility::string_t k(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

// source_ip is a JSON value and not a string so that a test can pass null as well as an address or
// "auto". The port is a signed int so that out-of-range values such as -5 or 65536 can be passed
// too.
value leg(const std::string& destination_ip, int port, const value& source_ip)
{
    value v = value::object();
    v[k("destination_ip")] = value::string(k(destination_ip));
    v[k("destination_port")] = value::number(port);
    v[k("source_ip")] = source_ip;
    return v;
}

value legs(std::initializer_list<value> elements)
{
    value array = value::array();
    for (const auto& e : elements)
    {
        // The index equals the current size, so each assignment appends one element and the legs
        // keep the order of the list.
        array[array.size()] = e;
    }
    return array;
}

value text(const std::string& s)
{
    return value::string(k(s));
}

// Builds the video parameters that most tests here share. mids decides whether there is a DUP
// group: an empty list gives none, while two ids call for two legs in the transport parameters.
// The interlace entry has an empty value, which is how a flag without "=value" is held.
nmos::sdp_parameters video_parameters(std::vector<utility::string_t> mids)
{
    nmos::sdp_parameters params(k("ST2110-20 Video Stream"), k("video"),
                                nmos::make_rtpmap(96, k("raw"), 90000),
                                {{k("width"), k("1920")}, {k("height"), k("1080")}, {k("interlace"), k("")}},
                                {}, 0, 0, nmos::rational(0), std::move(mids), {});
    // The constructor takes the session id from the clock, so a fixed origin is needed for the o=
    // line to be comparable. The arguments are user name, session id and session version; the two
    // numbers differ so that a swap would show.
    params.origin = nmos::sdp_parameters::origin_t(k("-"), 1700000001, 1700000000);
    return params;
}

// Covers what the constructor fills in by itself: a TTL of 32, an origin based on the current
// time, and a DUP group when media stream ids are given.
TEST(SdpParameters, ConstructorSetsOriginTtlAndDupGroup)
{
    const auto single = video_parameters({});
    EXPECT_EQ(single.origin.user_name, k("-"));
    EXPECT_EQ(single.connection_data.ttl, 32u);
    EXPECT_TRUE(single.group.semantics.empty());

    // Built directly and not through video_parameters, because that helper overwrites the origin
    // whose clock-based session id is checked here.
    nmos::sdp_parameters dual(k("s"), k("video"), nmos::make_rtpmap(96, k("raw"), 90000), {}, {}, 0, 0,
                              nmos::rational(0), {k("PRIMARY"), k("SECONDARY")}, {});
    // 1600000000 lies in September 2020, so a running clock passes, while a zero or a small
    // counter would not.
    EXPECT_GT(dual.origin.session_id, 1600000000u) << "the session id is the current time in seconds";
    EXPECT_EQ(dual.group.semantics, k("DUP"));
    EXPECT_EQ(dual.group.media_stream_ids, (std::vector<utility::string_t>{k("PRIMARY"), k("SECONDARY")}));

    // The server text is kept whole, including the ":0" after the clock identity. A traceable
    // clock is told apart by its empty ptp_server.
    EXPECT_EQ(nmos::make_ptp_ts_refclk(k("08-00-11-FF-FE-21-E1-B0:0")).ptp_server,
              k("08-00-11-FF-FE-21-E1-B0:0"));
    EXPECT_EQ(nmos::make_ptp_traceable_ts_refclk().ptp_version, k("IEEE1588-2008"));
    EXPECT_TRUE(nmos::make_ptp_traceable_ts_refclk().ptp_server.empty());
}

// Compares a complete two-leg text line by line, so the order of the lines is checked along with
// their content. Values that belong to the stream, such as the rtpmap, fmtp and ptime, repeat in
// both media descriptions; address, port, reference clock and mid differ for each leg.
TEST(SdpParameters, TwoLegsRenderTwoMediaDescriptionsWithTheirClocksAndAGroup)
{
    auto params = video_parameters({k("PRIMARY"), k("SECONDARY")});
    // One clock per leg, matched by position: the first goes to PRIMARY, the second to SECONDARY
    // and is rendered as "traceable".
    params.ts_refclk = {nmos::make_ptp_ts_refclk(k("00-11-22-FF-FE-33-44-55:127")),
                        nmos::make_ptp_traceable_ts_refclk()};
    // Source and parameters are joined with "=", giving "direct=0".
    params.mediaclk = {k("direct"), k("0")};
    params.packet_time = 0.125;
    const auto description = nmos::make_session_description(
        params,
        legs({leg("239.1.1.1", 5004, text("192.168.1.10")), leg("239.2.1.1", 5006, text("192.168.2.10"))}));
    const auto sdp = sdp::make_session_description(description);

    // The o= line carries the source address of the first leg. The zero maximum packet time and
    // the empty bandwidth leave no line behind, and interlace appears as a bare word because its
    // value is empty.
    const std::vector<std::string> expected{
        "v=0",
        "o=- 1700000001 1700000000 IN IP4 192.168.1.10",
        "s=ST2110-20 Video Stream",
        "t=0 0",
        "a=group:DUP PRIMARY SECONDARY",
        "m=video 5004 RTP/AVP 96",
        "c=IN IP4 239.1.1.1/32",
        "a=source-filter: incl IN IP4 239.1.1.1 192.168.1.10",
        "a=rtpmap:96 raw/90000",
        "a=fmtp:96 width=1920; height=1080; interlace",
        "a=ptime:0.125",
        "a=ts-refclk:ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:127",
        "a=mediaclk:direct=0",
        "a=mid:PRIMARY",
        "m=video 5006 RTP/AVP 96",
        "c=IN IP4 239.2.1.1/32",
        "a=source-filter: incl IN IP4 239.2.1.1 192.168.2.10",
        "a=rtpmap:96 raw/90000",
        "a=fmtp:96 width=1920; height=1080; interlace",
        "a=ptime:0.125",
        "a=ts-refclk:ptp=IEEE1588-2008:traceable",
        "a=mediaclk:direct=0",
        "a=mid:SECONDARY",
    };
    EXPECT_EQ(split(sdp), expected);
    // Compares the JSON documents and not the text, so a value that came back in another JSON
    // type, for example a string for a number, would fail here.
    EXPECT_EQ(sdp::parse_session_description(sdp), description) << "the parser gives back the same document";
}

// Each case renders one leg and looks at the three lines that depend on its addresses. The address
// family of the leg decides between IP4 and IP6 in each of them.
TEST(SdpParameters, ConnectionDataOriginAndSourceFilterFollowTheAddresses)
{
    struct Case
    {
        const char* name;
        value leg;
        bool source_filters;
        std::vector<std::string> expected; // o=, c= and the source filter (or "none")
    };
    const std::vector<Case> cases{
        {"IPv4 multicast",
         leg("239.1.1.1", 5004, text("10.0.0.1")),
         true,
         {"o=- 1700000001 1700000000 IN IP4 10.0.0.1", "c=IN IP4 239.1.1.1/32",
          "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.1"}},
        {"IPv4 unicast takes no TTL",
         leg("10.0.0.2", 5004, text("10.0.0.1")),
         true,
         {"o=- 1700000001 1700000000 IN IP4 10.0.0.1", "c=IN IP4 10.0.0.2",
          "a=source-filter: incl IN IP4 10.0.0.2 10.0.0.1"}},
        {"IPv6 multicast takes no TTL",
         leg("ff3e::1:2", 5004, text("2001:db8::1")),
         true,
         {"o=- 1700000001 1700000000 IN IP6 2001:db8::1", "c=IN IP6 ff3e::1:2",
          "a=source-filter: incl IN IP6 ff3e::1:2 2001:db8::1"}},
        {"no source filter when asked",
         leg("239.1.1.1", 5004, text("10.0.0.1")),
         false,
         {"o=- 1700000001 1700000000 IN IP4 10.0.0.1", "c=IN IP4 239.1.1.1/32", "none"}},
        {"null source",
         leg("239.1.1.1", 5004, value::null()),
         true,
         {"o=- 1700000001 1700000000 IN IP4 0.0.0.0", "c=IN IP4 239.1.1.1/32", "none"}},
        {"auto source",
         leg("239.1.1.1", 5004, text("auto")),
         true,
         {"o=- 1700000001 1700000000 IN IP4 0.0.0.0", "c=IN IP4 239.1.1.1/32", "none"}},
        {"IPv6 without source",
         leg("ff3e::1", 5004, value::null()),
         true,
         {"o=- 1700000001 1700000000 IN IP6 ::", "c=IN IP6 ff3e::1", "none"}},
    };
    for (const auto& c : cases)
    {
        // No ids are passed, so there is no a=group line and the positions are fixed: v=, o=, s=,
        // t=, m=, c= at index 5, then the source filter at index 6 if there is one. Adding a
        // session-level line would shift the indexes used below.
        const auto lines = split(sdp::make_session_description(
            nmos::make_session_description(video_parameters({}), legs({c.leg}), c.source_filters)));
        // Must be a fatal assertion, since the next checks index up to lines[6].
        ASSERT_GE(lines.size(), 7u) << c.name;
        EXPECT_EQ(lines[1], c.expected[0]) << c.name;
        EXPECT_EQ(lines[5], c.expected[1]) << c.name;
        // rfind with position 0 is a prefix test. When the filter is absent another attribute
        // stands at this index, and the whole line is mapped to "none".
        EXPECT_EQ(lines[6].rfind("a=source-filter", 0) == 0 ? lines[6] : "none", c.expected[2]) << c.name;
    }
}

// Each case spoils one thing in otherwise usable input. The expected messages are searched for as
// substrings, so a case may give only the part that matters to it.
TEST(SdpParameters, RefusesTransportParamsThatMakeNoSession)
{
    // Built by hand because leg always writes a port, and an absent key is a different input from
    // a port out of range.
    value no_port = value::object();
    no_port[k("destination_ip")] = text("239.1.1.1");
    struct Case
    {
        const char* name;
        value transport_params;
        std::vector<utility::string_t> mids;
        std::string message;
    };
    // Ports 0 and 65536 are the values just outside the accepted range of 1 to 65535. The address
    // with a CR LF inside would otherwise start a second SDP line, "a=x". In "second leg bad" the
    // first leg is valid, so the index [1] in the message shows that the position is counted from
    // zero and reported for the right leg. The last case has two ids for one leg, and both counts
    // appear in the message.
    const std::vector<Case> cases{
        {"not an array", value::object(), {}, "transport_params must be an array of at least one leg"},
        {"no legs", value::array(), {}, "transport_params must be an array of at least one leg"},
        {"leg not an object", legs({text("239.1.1.1")}), {}, "transport_params[0]: must be an object"},
        {"destination is a name",
         legs({leg("camera.local", 5004, text("10.0.0.1"))}),
         {},
         "transport_params[0]: destination_ip must be an IP address"},
        {"destination auto",
         legs({leg("auto", 5004, text("10.0.0.1"))}),
         {},
         "destination_ip must be an IP address"},
        {"destination with a line end",
         legs({leg("239.1.1.1\r\na=x", 5004, text("10.0.0.1"))}),
         {},
         "destination_ip must be an IP address"},
        {"no port",
         legs({no_port}),
         {},
         "transport_params[0]: destination_port must be an integer from 1 to 65535"},
        {"port 0", legs({leg("239.1.1.1", 0, text("10.0.0.1"))}), {}, "destination_port must be an integer"},
        {"port 65536",
         legs({leg("239.1.1.1", 65536, text("10.0.0.1"))}),
         {},
         "destination_port must be an integer"},
        {"source not an address",
         legs({leg("239.1.1.1", 5004, text("10.0.0.1 10.0.0.2"))}),
         {},
         "transport_params[0]: source_ip must be an IP address"},
        {"mixed families",
         legs({leg("ff3e::1", 5004, text("10.0.0.1"))}),
         {},
         "source_ip and destination_ip must be of the same address family"},
        {"second leg bad",
         legs({leg("239.1.1.1", 5004, text("10.0.0.1")), leg("239.1.1.2", -5, text("10.0.0.1"))}),
         {k("PRIMARY"), k("SECONDARY")},
         "transport_params[1]: destination_port"},
        {"ids do not match the legs",
         legs({leg("239.1.1.1", 5004, text("10.0.0.1"))}),
         {k("PRIMARY"), k("SECONDARY")},
         "media stream ids (2) do not match the legs of transport_params (1)"},
    };
    for (const auto& c : cases)
    {
        try
        {
            // The result is dropped, since a return is already the failure. ADD_FAILURE is not
            // fatal, so the remaining cases still run; an exception of another type escapes the
            // loop and fails the test.
            nmos::make_session_description(video_parameters(c.mids), c.transport_params);
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Sends audio parameters through document, text, parser and back. The values are chosen to differ
// from each other and from the defaults where possible, so a field that is lost or mixed up with
// its neighbour is noticed.
TEST(SdpParameters, ValuesComeBackThroughTextAndParser)
{
    // The 8 in the rtpmap is the channel count, written as the last part of "L24/48000/8". The
    // pair 1 and 4 are packet time and maximum packet time. Here the clocks go in through the
    // constructor, one for each of the two legs.
    nmos::sdp_parameters params(k("ST2110-30 Audio Stream"), k("audio"),
                                nmos::make_rtpmap(97, k("L24"), 48000, 8),
                                {{k("channel-order"), k("SMPTE2110.(71)")}}, {k("AS"), 5000}, 1, 4,
                                nmos::rational(0), {k("PRIMARY"), k("SECONDARY")},
                                {nmos::make_ptp_ts_refclk(k("AC-DE-48-FF-FE-00-11-22:0")),
                                 nmos::make_ptp_ts_refclk(k("AC-DE-48-FF-FE-00-11-22:0"))});
    params.origin = nmos::sdp_parameters::origin_t(k("-"), 42, 43);
    params.mediaclk = {k("direct"), k("0")};
    const auto sdp = sdp::make_session_description(nmos::make_session_description(
        params, legs({leg("239.1.1.1", 5004, text("10.0.0.1")), leg("239.2.1.1", 5004, text("10.0.1.1"))})));

    const auto back = nmos::get_sdp_parameters(sdp::parse_session_description(sdp));
    EXPECT_EQ(back.origin.user_name, k("-"));
    EXPECT_EQ(back.origin.session_id, 42u);
    EXPECT_EQ(back.origin.session_version, 43u);
    EXPECT_EQ(back.session_name, params.session_name);
    // Not set by this test: it is the constructor's 32, written as "/32" after the multicast
    // address and read back from there.
    EXPECT_EQ(back.connection_data.ttl, 32u);
    EXPECT_EQ(back.media_type, k("audio"));
    EXPECT_EQ(back.rtpmap.payload_type, 97u);
    EXPECT_EQ(back.rtpmap.encoding_name, k("L24"));
    EXPECT_EQ(back.rtpmap.clock_rate, 48000u);
    EXPECT_EQ(back.rtpmap.encoding_parameters, 8u);
    EXPECT_EQ(back.fmtp, params.fmtp);
    EXPECT_EQ(back.bandwidth.bandwidth_type, k("AS"));
    EXPECT_EQ(back.bandwidth.bandwidth, 5000u);
    EXPECT_EQ(back.packet_time, 1);
    EXPECT_EQ(back.max_packet_time, 4);
    // These ids are collected from the a=mid lines, while the group below comes from a=group:DUP,
    // so the two checks cover separate parts of the text.
    EXPECT_EQ(back.media_stream_ids, params.media_stream_ids);
    EXPECT_EQ(back.group.semantics, k("DUP"));
    EXPECT_EQ(back.group.media_stream_ids, params.media_stream_ids);
    // Two legs give two clocks even though both are equal; duplicates are not merged. The fatal
    // form stops the test if the count is wrong.
    ASSERT_EQ(back.ts_refclk.size(), 2u);
    for (const auto& clock : back.ts_refclk)
    {
        EXPECT_EQ(clock.clock_source, k("ptp"));
        EXPECT_EQ(clock.ptp_version, k("IEEE1588-2008"));
        EXPECT_EQ(clock.ptp_server, k("AC-DE-48-FF-FE-00-11-22:0"));
    }
    EXPECT_EQ(back.mediaclk.clock_source, k("direct"));
    EXPECT_EQ(back.mediaclk.clock_parameters, k("0"));
}

// Reads a document that was written by hand, with features that the rendering tests don't produce:
// values at session level, several payload formats on one m= line, and media descriptions that
// differ in what they carry.
TEST(SdpParameters, ReadsSessionLevelValuesAndTheFirstFormatsRtpmap)
{
    // The m= line lists 98 before 96 while the attributes list 96 first, so a reader that took the
    // first rtpmap line would return raw and not smpte291. The first media description has a mid
    // but no clock of its own; the second has a clock but no mid.
    const auto d = sdp::parse_session_description("v=0\r\n"
                                                  "o=- 1 1 IN IP4 10.0.0.1\r\n"
                                                  "s=x\r\n"
                                                  "c=IN IP4 239.1.1.1/64\r\n"
                                                  "t=0 0\r\n"
                                                  "a=ts-refclk:localmac=40-a3-6b-a0-2b-d2\r\n"
                                                  "a=mediaclk:sender\r\n"
                                                  "m=video 5004 RTP/AVP 98 96\r\n"
                                                  "a=rtpmap:96 raw/90000\r\n"
                                                  "a=rtpmap:98 smpte291/90000\r\n"
                                                  "a=fmtp:96 width=1\r\n"
                                                  "a=fmtp:98 VPID_Code=133\r\n"
                                                  "a=mid:A\r\n"
                                                  "m=video 5006 RTP/AVP 98\r\n"
                                                  "a=ts-refclk:ptp=IEEE1588-2008:traceable\r\n");
    const auto params = nmos::get_sdp_parameters(d);
    // The TTL comes from the session-level c= line, as neither media description has one.
    EXPECT_EQ(params.connection_data.ttl, 64u);
    EXPECT_EQ(params.rtpmap.encoding_name, k("smpte291")) << "the rtpmap of the first format";
    EXPECT_EQ(params.fmtp, (nmos::sdp_parameters::fmtp_t{{k("VPID_Code"), k("133")}}));
    EXPECT_TRUE(params.media_stream_ids.empty()) << "ids only when every media description has one";
    // One clock for each media description: the first takes over the session's localmac clock, the
    // second uses its own ptp clock in place of it.
    ASSERT_EQ(params.ts_refclk.size(), 2u);
    EXPECT_EQ(params.ts_refclk[0].clock_source, k("localmac"))
        << "session-level clock where the media has none";
    EXPECT_EQ(params.ts_refclk[0].clock_parameters, k("40-a3-6b-a0-2b-d2"));
    EXPECT_EQ(params.ts_refclk[1].clock_source, k("ptp"));
    EXPECT_TRUE(params.ts_refclk[1].ptp_server.empty()) << "traceable";
    EXPECT_EQ(params.mediaclk.clock_source, k("sender"));
}

// Separates two kinds of refusal: sdp_processing_error for a valid document that lacks what is
// needed, and std::invalid_argument for JSON that doesn't have the structure the parser produces.
TEST(SdpParameters, RefusesDocumentsWithoutMediaOrOfAnotherForm)
{
    const auto no_media =
        sdp::parse_session_description("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\n");
    // The inner try checks the message and rethrows, so that EXPECT_THROW still sees the exception
    // and can check its type.
    EXPECT_THROW(
        {
            try
            {
                nmos::get_sdp_parameters(no_media);
            }
            catch (const nmos::sdp_processing_error& e)
            {
                EXPECT_STREQ(e.what(), "SDP has no media description");
                throw;
            }
        },
        nmos::sdp_processing_error);

    EXPECT_THROW(nmos::get_sdp_parameters(value::array()), std::invalid_argument);
    EXPECT_THROW(nmos::get_sdp_parameters(value::object()), std::invalid_argument);

    auto text_rtpmap =
        sdp::parse_session_description("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 5004 "
                                       "RTP/AVP 96\r\nc=IN IP4 239.1.1.1/32\r\n"
                                       "a=rtpmap:96 raw/90000\r\n");
    // Swaps the structured rtpmap value for plain text. The first index picks the only media
    // description and the second its first attribute, which is the rtpmap because the c= line
    // isn't an attribute. Adding an a= line before it in the text above would make this hit the
    // wrong one.
    text_rtpmap[k("media_descriptions")][0][k("attributes")][0][k("value")] = text("96 raw/90000");
    try
    {
        nmos::get_sdp_parameters(text_rtpmap);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_NE(std::string(e.what()).find("must be the structured value of a 'rtpmap' attribute"),
                  std::string::npos)
            << e.what();
    }
}

// Only the format parameters are replaced; the rtpmap stays raw/90000 from video_parameters.
nmos::sdp_parameters with_fmtp(const nmos::sdp_parameters::fmtp_t& fmtp)
{
    auto params = video_parameters({});
    params.fmtp = fmtp;
    return params;
}

// A complete and valid set that the tests copy before changing it. The order matters: one test
// removes TCS by its index 5, counted from sampling at 0, so new entries belong after TCS unless
// that index is changed too.
const nmos::sdp_parameters::fmtp_t full_video_fmtp{
    {k("sampling"), k("YCbCr-4:2:2")},      {k("width"), k("1920")}, {k("height"), k("1080")},
    {k("exactframerate"), k("60000/1001")}, {k("depth"), k("10")},   {k("TCS"), k("HLG")},
    {k("colorimetry"), k("BT2020")},        {k("interlace"), k("")}, {k("PM"), k("2110GPM")},
    {k("SSN"), k("ST2110-20:2017")},        {k("TP"), k("2110TPN")}, {k("RANGE"), k("FULL")},
};

// Covers text values, numbers, a fraction and flags. A flag is true when its name is present, even
// with an empty value, so interlace is true and the unlisted segmented is false.
TEST(SdpVideoRaw, ReadsTheFormatParameters)
{
    const auto raw = nmos::get_video_raw_parameters(with_fmtp(full_video_fmtp));
    EXPECT_EQ(raw.sampling, k("YCbCr-4:2:2"));
    EXPECT_EQ(raw.width, 1920u);
    EXPECT_EQ(raw.height, 1080u);
    // Read as an exact fraction, so 60000/1001 is compared without the rounding that 59.94 would
    // bring.
    EXPECT_EQ(raw.exactframerate, nmos::rational(60000, 1001));
    EXPECT_EQ(raw.depth, 10u);
    EXPECT_EQ(raw.tcs, k("HLG"));
    EXPECT_EQ(raw.colorimetry, k("BT2020"));
    EXPECT_TRUE(raw.interlace);
    EXPECT_FALSE(raw.segmented);
    EXPECT_EQ(raw.pm, k("2110GPM"));
    EXPECT_EQ(raw.ssn, k("ST2110-20:2017"));
    EXPECT_EQ(raw.tp, k("2110TPN"));
    EXPECT_EQ(raw.range, k("FULL"));

    auto without_tcs = full_video_fmtp;
    // Index 5 is the TCS entry of full_video_fmtp.
    without_tcs.erase(without_tcs.begin() + 5);
    EXPECT_EQ(nmos::get_video_raw_parameters(with_fmtp(without_tcs)).tcs, k("SDR"))
        << "a missing TCS means SDR for ST 2110-20";
}

// Checks first that removing a required parameter is reported by name, then that a value which
// can't be used is reported together with its name.
TEST(SdpVideoRaw, NamesTheMissingOrBadParameter)
{
    for (const char* name :
         {"sampling", "depth", "width", "height", "exactframerate", "colorimetry", "PM", "SSN"})
    {
        // A fresh copy in each round, so that exactly one parameter is missing and the message
        // can't name one removed earlier.
        auto fmtp = full_video_fmtp;
        for (auto it = fmtp.begin(); it != fmtp.end(); ++it)
        {
            if (it->first == k(name))
            {
                // Erasing invalidates the iterator, so the loop has to be left before it is
                // advanced.
                fmtp.erase(it);
                break;
            }
        }
        try
        {
            nmos::get_video_raw_parameters(with_fmtp(fmtp));
            ADD_FAILURE() << name << ": no exception";
        }
        catch (const nmos::sdp_processing_error& e)
        {
            EXPECT_EQ(std::string(e.what()), std::string("missing format parameter: ") + name);
        }
    }

    struct Case
    {
        const char* name;
        const char* value;
        const char* message;
    };
    // Besides text that is no number, the cases cover zero, a negative size and 99999999999, which
    // doesn't fit in 32 bits. For the frame rate they cover a zero denominator, a missing one
    // after the slash, and an empty value, which is refused as invalid and not treated as missing.
    const std::vector<Case> cases{
        {"width", "abc", "invalid format parameter: width=abc"},
        {"width", "0", "invalid format parameter: width=0"},
        {"height", "-1080", "invalid format parameter: height=-1080"},
        {"depth", "99999999999", "invalid format parameter: depth=99999999999"},
        {"exactframerate", "60000/0", "invalid format parameter: exactframerate=60000/0"},
        {"exactframerate", "50/", "invalid format parameter: exactframerate=50/"},
        {"exactframerate", "", "invalid format parameter: exactframerate="},
    };
    for (const auto& c : cases)
    {
        auto fmtp = full_video_fmtp;
        for (auto& pair : fmtp)
        {
            // Replaces the value in place, so the parameter is still present and the reader gets
            // as far as parsing it.
            if (pair.first == k(c.name))
            {
                pair.second = k(c.value);
            }
        }
        try
        {
            nmos::get_video_raw_parameters(with_fmtp(fmtp));
            ADD_FAILURE() << c.name << "=" << c.value << ": no exception";
        }
        catch (const nmos::sdp_processing_error& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The audio document is well formed and gets through get_sdp_parameters; the refusal comes from
// the raw video step. Its fmtp holds just channel-order, so the error is the missing sampling and
// not a remark about the L24 encoding.
TEST(SdpVideoRaw, AnAudioSdpIsNotRawVideo)
{
    const auto audio = sdp::parse_session_description("v=0\r\n"
                                                      "o=- 1 1 IN IP4 10.0.0.1\r\n"
                                                      "s=ST2110-30 Audio Stream\r\n"
                                                      "t=0 0\r\n"
                                                      "m=audio 5004 RTP/AVP 97\r\n"
                                                      "c=IN IP4 239.1.1.1/32\r\n"
                                                      "a=rtpmap:97 L24/48000/2\r\n"
                                                      "a=fmtp:97 channel-order=SMPTE2110.(ST)\r\n"
                                                      "a=ptime:1\r\n");
    try
    {
        nmos::get_video_raw_parameters(nmos::get_sdp_parameters(audio));
        ADD_FAILURE() << "no exception";
    }
    catch (const nmos::sdp_processing_error& e)
    {
        EXPECT_STREQ(e.what(), "missing format parameter: sampling");
    }
}

} // namespace
