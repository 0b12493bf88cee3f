/*
 * Exercises the conversion between SDP text and its JSON document form in both directions. One
 * long description, full_description, is the shared fixture: the parse test reads it field by
 * field, the round-trip test expects the writer to give back the same bytes, and the writer's
 * refusal cases start from copies of its parsed form. The other tests use short texts to settle
 * which layouts are accepted, which are refused and with what message. Attributes are picked by
 * position, so an a= line added to or moved in the fixture shifts the indexes used here.
 */
#include "nmos/sdp.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

namespace
{
using web::json::value;

// Gives a literal the string type of the JSON library, which is wide on Windows and narrow
// elsewhere. The same literals can then serve as member names and as expected values on both.
utility::string_t k(const char* text)
{
    return utility::conversions::to_string_t(std::string(text));
}

// Puts a carriage return before each line feed, so the fixtures can be written with plain '\n' and
// still get CRLF line ends: the four characters of "v=0\n" become five. The input must not hold
// CRLF already, because "\r\n" would turn into "\r\r\n", and a carriage return inside a line is
// one of the refused cases further down.
std::string with_crlf(const std::string& lf)
{
    std::string out;
    for (const char c : lf)
    {
        if (c == '\n')
        {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Every field and every structured attribute, in the writer's own layout.
const std::string full_description =
    with_crlf("v=0\n"
              "o=- 1700000001 1700000000 IN IP4 192.168.1.10\n"
              "s=ST2110-20 Video Stream\n"
              "i=Camera 1 programme\n"
              "u=http://example.com/session\n"
              "e=ops@example.com\n"
              "p=+1 555 0100\n"
              "c=IN IP4 239.1.1.1/32\n"
              "b=AS:1000\n"
              "t=0 0\n"
              "r=7d 1h 0 25h\n"
              "t=3034423619 3042462419\n"
              "z=2882844526 -1h 2898848070 0\n"
              "k=clear:secret\n"
              "a=group:DUP PRIMARY SECONDARY\n"
              "a=recvonly\n"
              "m=video 5004 RTP/AVP 96\n"
              "i=primary\n"
              "c=IN IP4 239.1.1.1/32\n"
              "b=AS:2000\n"
              "k=prompt\n"
              "a=source-filter: incl IN IP4 239.1.1.1 192.168.1.10 192.168.1.11\n"
              "a=rtpmap:96 raw/90000\n"
              "a=fmtp:96 width=1920; height=1080; interlace\n"
              "a=ptime:0.125\n"
              "a=ts-refclk:ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:127\n"
              "a=mediaclk:direct=0 rate=1000/1001\n"
              "a=mid:PRIMARY\n"
              "a=x-vendor:some value\n"
              "m=audio 5006/2 RTP/AVP 97 98\n"
              "c=IN IP6 ff3e::1/3\n"
              "c=IN IP4 239.1.1.2/16/2\n"
              "a=rtpmap:97 L24/48000/2\n"
              "a=ts-refclk:ptp=IEEE1588-2008:traceable\n"
              "a=ts-refclk:localmac=40-a3-6b-a0-2b-d2\n"
              "a=mediaclk:sender\n"
              "a=mid:SECONDARY\n");

// Picks an a= line by its position, for the session and for a media description alike, since both
// keep their attributes in an array of the same name. Only a= lines count: in the fixture's video
// description source-filter is 0 and mid is 6, whatever i=, c=, b= and k= lines stand before them.
// The result refers into the object passed, which must outlive it; a missing index makes at()
// throw and so fails the test.
const value& attribute(const value& object, std::size_t index)
{
    return object.at(k("attributes")).at(index);
}

// Goes from the session level down to the two media descriptions. Beside the values it checks
// which members are absent: an optional part that the text does not give must leave no member at
// all, not a null or a default, or the writer could not tell the two apart.
TEST(SdpText, ParsesEveryFieldIntoTheDocumentForm)
{
    const auto d = sdp::parse_session_description(full_description);

    EXPECT_EQ(d.at(k("protocol_version")).as_integer(), 0);
    const auto& origin = d.at(k("origin"));
    EXPECT_EQ(origin.at(k("user_name")).as_string(), k("-"));
    // Session id and version are read as unsigned 64-bit numbers; an id of 2^64 is among the
    // refused texts below.
    EXPECT_EQ(origin.at(k("session_id")).as_number().to_uint64(), 1700000001u);
    EXPECT_EQ(origin.at(k("session_version")).as_number().to_uint64(), 1700000000u);
    EXPECT_EQ(origin.at(k("unicast_address")).as_string(), k("192.168.1.10"));
    EXPECT_EQ(d.at(k("session_name")).as_string(), k("ST2110-20 Video Stream"));
    EXPECT_EQ(d.at(k("phone_numbers")).at(0).as_string(), k("+1 555 0100"));
    EXPECT_EQ(d.at(k("connection_data")).at(k("ttl")).as_integer(), 32);
    EXPECT_EQ(d.at(k("time_descriptions")).size(), 2u);
    // An r= line belongs to the t= line before it. The fixture's only r= stands between its two t=
    // lines, so entry 0 has repeat times and entry 1 lacks the member.
    EXPECT_EQ(d.at(k("time_descriptions")).at(0).at(k("repeat_times")).at(0).as_string(), k("7d 1h 0 25h"));
    EXPECT_FALSE(d.at(k("time_descriptions")).at(1).has_field(k("repeat_times")));

    const auto& group = attribute(d, 0).at(k("value"));
    // The first word of a group is its semantics and the rest are media ids: "DUP PRIMARY
    // SECONDARY" gives two mids.
    EXPECT_EQ(group.at(k("semantics")).as_string(), k("DUP"));
    EXPECT_EQ(group.at(k("mids")).size(), 2u);
    EXPECT_FALSE(attribute(d, 1).has_field(k("value"))) << "a property attribute has no value";

    const auto& video = d.at(k("media_descriptions")).at(0);
    EXPECT_EQ(video.at(k("media")).at(k("port")).as_integer(), 5004);
    // The port count exists only where the text has a slash: "video 5004" leaves it out, while
    // "audio 5006/2" gives 2.
    EXPECT_FALSE(video.at(k("media")).has_field(k("port_count")));
    const auto& filter = attribute(video, 0).at(k("value"));
    EXPECT_EQ(filter.at(k("filter_mode")).as_string(), k("incl"));
    // After the mode and the two type words the first address is the destination and the ones
    // after it are sources, so three addresses in the fixture make one destination and two
    // sources.
    EXPECT_EQ(filter.at(k("destination_address")).as_string(), k("239.1.1.1"));
    EXPECT_EQ(filter.at(k("source_addresses")).size(), 2u);
    const auto& rtpmap = attribute(video, 1).at(k("value"));
    EXPECT_EQ(rtpmap.at(k("payload_type")).as_integer(), 96);
    EXPECT_EQ(rtpmap.at(k("encoding_name")).as_string(), k("raw"));
    EXPECT_EQ(rtpmap.at(k("clock_rate")).as_integer(), 90000);
    // The part after a second slash is optional: "raw/90000" has none, and the audio stream's
    // "L24/48000/2" gives 2.
    EXPECT_FALSE(rtpmap.has_field(k("encoding_parameters")));
    const auto& fmtp = attribute(video, 2).at(k("value"));
    // The format of fmtp stays text, although rtpmap reads the same 96 as a number.
    EXPECT_EQ(fmtp.at(k("format")).as_string(), k("96"));
    EXPECT_EQ(fmtp.at(k("parameters")).at(1).at(k("value")).as_string(), k("1080"));
    EXPECT_EQ(fmtp.at(k("parameters")).at(2).at(k("name")).as_string(), k("interlace"));
    // A parameter without '=' is kept as a name with an empty value. That is how the writer can
    // give back "interlace" and not "interlace=".
    EXPECT_EQ(fmtp.at(k("parameters")).at(2).at(k("value")).as_string(), k(""));
    // 0.125 is a power of two and so has an exact double.
    EXPECT_DOUBLE_EQ(attribute(video, 3).at(k("value")).as_double(), 0.125);
    const auto& refclk = attribute(video, 4).at(k("value"));
    EXPECT_EQ(refclk.at(k("clock_source")).as_string(), k("ptp"));
    EXPECT_EQ(refclk.at(k("ptp_version")).as_string(), k("IEEE1588-2008"));
    // Only the first colon after the PTP version separates. The server's own colon, before 127,
    // stays part of the server text.
    EXPECT_EQ(refclk.at(k("ptp_server")).as_string(), k("00-11-22-FF-FE-33-44-55:127"));
    const auto& mediaclk = attribute(video, 5).at(k("value"));
    EXPECT_EQ(mediaclk.at(k("clock_source")).as_string(), k("direct"));
    // The value is cut at the first '=' only: "direct=0 rate=1000/1001" gives the source "direct",
    // and the second '=' stays inside the parameters.
    EXPECT_EQ(mediaclk.at(k("clock_parameters")).as_string(), k("0 rate=1000/1001"));
    EXPECT_EQ(attribute(video, 6).at(k("value")).as_string(), k("PRIMARY"));
    EXPECT_EQ(attribute(video, 7).at(k("value")).as_string(), k("some value"))
        << "unknown attributes keep their text";

    const auto& audio = d.at(k("media_descriptions")).at(1);
    EXPECT_EQ(audio.at(k("media")).at(k("port_count")).as_integer(), 2);
    EXPECT_EQ(audio.at(k("media")).at(k("formats")).size(), 2u);
    // A media description keeps its c= lines in an array, one entry a line, whereas the session,
    // which may have just one, holds a plain object.
    const auto& v6 = audio.at(k("connection_data")).at(0);
    EXPECT_EQ(v6.at(k("connection_address")).as_string(), k("ff3e::1"));
    EXPECT_FALSE(v6.has_field(k("ttl"))) << "IPv6 addresses carry no TTL, only a count";
    // With IP6 the single part after the slash is the number of addresses: "ff3e::1/3" means three
    // addresses. The same position in an IP4 address would be the TTL.
    EXPECT_EQ(v6.at(k("number_of_addresses")).as_integer(), 3);
    const auto& v4 = audio.at(k("connection_data")).at(1);
    EXPECT_EQ(v4.at(k("ttl")).as_integer(), 16);
    EXPECT_EQ(v4.at(k("number_of_addresses")).as_integer(), 2);
    EXPECT_EQ(attribute(audio, 0).at(k("value")).at(k("encoding_parameters")).as_integer(), 2);
    // "traceable" stands where a server would and sets a flag of its own, so it cannot be taken
    // for a server of that name.
    EXPECT_TRUE(attribute(audio, 1).at(k("value")).at(k("traceable")).as_bool());
    EXPECT_FALSE(attribute(audio, 1).at(k("value")).has_field(k("ptp_server")));
    EXPECT_EQ(attribute(audio, 2).at(k("value")).at(k("clock_parameters")).as_string(),
              k("40-a3-6b-a0-2b-d2"));
    // "sender" has no '=', so there are no parameters to keep. An '=' with nothing after it is
    // refused instead, as a case below shows.
    EXPECT_FALSE(attribute(audio, 3).at(k("value")).has_field(k("clock_parameters")));
}

// The byte comparison shows that nothing is lost, reordered or reformatted on the way through the
// document, and the second comparison that the written text means the same as what was read. A
// field is covered here only if full_description has a line for it, so a new field needs a line
// there.
TEST(SdpText, WriterRendersTheParsedDocumentBackToTheSameText)
{
    const auto d = sdp::parse_session_description(full_description);
    EXPECT_EQ(sdp::make_session_description(d), full_description);
    EXPECT_EQ(sdp::parse_session_description(sdp::make_session_description(d)), d);
}

// Texts that differ from the canonical layout in ways the RFC (or common practice) allows; each
// must give the same document as its canonical form.
TEST(SdpText, AcceptsTheLayoutsTheRfcAllows)
{
    const std::string canonical = with_crlf("v=0\n"
                                            "o=- 1 2 IN IP4 10.0.0.1\n"
                                            "s=x\n"
                                            "t=0 0\n"
                                            "m=video 5004 RTP/AVP 96\n"
                                            "c=IN IP4 239.1.1.1/32\n"
                                            "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.1\n"
                                            "a=rtpmap:96 raw/90000\n"
                                            "a=fmtp:96 width=1920; height=1080\n");
    // The variants are compared with this document and not with text, so a difference in layout
    // alone cannot fail them.
    const auto expected = sdp::parse_session_description(canonical);

    struct Variant
    {
        const char* name;
        std::string text;
    };
    // The entry without a final line end cuts two bytes because the last line ends in "\r\n";
    // cutting one would leave a lone carriage return. The entry with a trailing ';' must still
    // give two parameters, width and height: an empty third one would make the documents differ.
    const std::vector<Variant> variants{
        {"LF line ends",
         "v=0\no=- 1 2 IN IP4 10.0.0.1\ns=x\nt=0 0\nm=video 5004 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n"
         "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.1\na=rtpmap:96 raw/90000\n"
         "a=fmtp:96 width=1920; height=1080\n"},
        {"no final line end", canonical.substr(0, canonical.size() - 2)},
        {"empty lines", "\r\n" + canonical + "\r\n\n"},
        {"source-filter without the space",
         with_crlf("v=0\no=- 1 2 IN IP4 10.0.0.1\ns=x\nt=0 0\n"
                   "m=video 5004 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n"
                   "a=source-filter:incl IN IP4 239.1.1.1 10.0.0.1\n"
                   "a=rtpmap:96 raw/90000\na=fmtp:96 width=1920; height=1080\n")},
        {"fmtp separators without spaces and a trailing ';'",
         with_crlf(
             "v=0\no=- 1 2 IN IP4 10.0.0.1\ns=x\nt=0 0\nm=video 5004 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n"
             "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.1\na=rtpmap:96 raw/90000\n"
             "a=fmtp:96 width=1920;height=1080;\n")},
    };
    for (const auto& variant : variants)
    {
        // The name is printed on a mismatch, as the two documents alone do not tell which layout
        // was read.
        EXPECT_EQ(sdp::parse_session_description(variant.text), expected) << variant.name;
    }

    // Attributes may come in any order; fields may be left out or repeated where the RFC says.
    const auto reordered = sdp::parse_session_description(
        with_crlf("v=0\no=- 1 2 IN IP4 10.0.0.1\ns=x\nc=IN IP4 239.1.1.1/32\nt=1 2\nt=3 4\nr=1 2 3\nr=4 5 6\n"
                  "m=video 5004 RTP/AVP 96\na=fmtp:96 width=1920\na=rtpmap:96 raw/90000\n"
                  "m=video 5006 RTP/AVP 96\nc=IN IP4 239.1.1.2/32\nc=IN IP4 239.1.1.3/32\nb=AS:1\nb=CT:2\n"));
    // Both r= lines follow "t=3 4" and join that entry, so "t=1 2" gets none.
    EXPECT_EQ(reordered.at(k("time_descriptions")).at(1).at(k("repeat_times")).size(), 2u);
    // Attributes keep the order of the text: fmtp was written before rtpmap and is found first.
    EXPECT_EQ(attribute(reordered.at(k("media_descriptions")).at(0), 0).at(k("name")).as_string(), k("fmtp"));
    // The first media description has no c= line and is accepted because the session has one. The
    // second brings two of its own, and both are kept.
    EXPECT_EQ(reordered.at(k("media_descriptions")).at(1).at(k("connection_data")).size(), 2u);
    EXPECT_EQ(reordered.at(k("media_descriptions")).at(1).at(k("bandwidth_information")).size(), 2u);
}

// Each case pairs a text that must not parse with a piece of the message it must cause. The
// message is also checked to be short and printable, since it can quote words of the refused line,
// such as the port in "invalid port '70000'".
TEST(SdpText, RefusesMalformedTextWithAMessageNamingTheLine)
{
    const std::string head = "v=0\no=- 1 1 IN IP4 192.168.1.10\ns=x\nt=0 0\n";
    // Two more lines, a media description with its connection data. After head and media together
    // the next line is number 7.
    const std::string media = "m=video 5004 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n";
    struct Case
    {
        const char* name;
        // A std::string and not a pointer, because one text has a NUL inside. That one is built
        // with its length, 6 bytes, or it would end at the NUL and the case would test nothing.
        std::string text;
        // A piece to be found anywhere in the message, not the whole of it. Cases that give no
        // line number accept the text wherever it is reported.
        std::string message;
    };
    // Several values sit just past a limit: 18446744073709551616 is 2^64, one more than 64 bits
    // hold; 1 with 400 zeros is 1e400, beyond the largest double of about 1.8e308; "a=x:" and
    // 102400 letters make a line of 102404 bytes. The byte c3 opens a two-byte UTF-8 sequence that
    // 28 cannot continue, and ed a0 80 would encode the surrogate U+D800. The NUL case also
    // repeats s=, yet the NUL is what must be reported, so bytes are checked before the order of
    // lines.
    const std::vector<Case> cases{
        {"empty text", "", "SDP text is empty"},
        {"only line ends", "\r\n\n", "SDP text is empty"},
        {"missing v=", "o=- 1 1 IN IP4 192.168.1.10\ns=x\nt=0 0\n",
         "SDP line 1: the description must start with a 'v=' line"},
        {"protocol version 1", "v=1\n", "SDP line 1: unsupported protocol version '1'"},
        {"text ends after v=", "v=0\n", "missing 'o=' line"},
        {"o= not second", "v=0\ns=x\n", "SDP line 2: expected the 'o=' line after 'v='"},
        {"text ends after o=", "v=0\no=- 1 1 IN IP4 10.0.0.1\n", "missing 's=' line"},
        {"truncated origin", "v=0\no=- 1 1 IN\n", "SDP line 2: origin needs"},
        {"session id not a number", "v=0\no=- x1 1 IN IP4 10.0.0.1\ns=x\nt=0 0\n", "invalid session id 'x1'"},
        {"session id beyond 64 bits", "v=0\no=- 18446744073709551616 1 IN IP4 10.0.0.1\ns=x\nt=0 0\n",
         "invalid session id"},
        {"no t=", "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\n", "missing 't=' line"},
        {"no t= before media", "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\n" + media,
         "SDP line 4: missing 't=' line before the first media description"},
        {"truncated timing", "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\nt=0\n", "SDP line 4: timing needs"},
        {"line without '='", head + "hello\n", "SDP line 5: expected a line of the form <type>=<value>"},
        {"truncated line", head + "m\n", "SDP line 5: expected a line of the form <type>=<value>"},
        {"upper-case type", head + "M=video 5004 RTP/AVP 96\n", "SDP line 5: invalid line type 'M'"},
        {"unknown type", head + "x=1\n", "SDP line 5: unknown line type 'x='"},
        {"session field in a media description", head + media + "u=http://x\n",
         "SDP line 7: 'u=' line not allowed in a media description"},
        {"attribute before timing", "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\na=recvonly\nt=0 0\n",
         "SDP line 5: 't=' line out of order or repeated (after 'a=')"},
        {"second s=", head + "s=y\n", "SDP line 5: 's=' line out of order"},
        {"second session c=",
         "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\nc=IN IP4 239.0.0.1/1\nc=IN IP4 239.0.0.2/1\nt=0 0\n",
         "SDP line 5: 'c=' line out of order or repeated"},
        {"r= without t=", "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\nr=1 2 3\n",
         "SDP line 4: 'r=' line must follow a 't=' line"},
        {"media c= after a=", head + "m=video 5004 RTP/AVP 96\na=recvonly\nc=IN IP4 239.1.1.1/32\n",
         "SDP line 7: 'c=' line out of order"},
        {"truncated media", head + "m=video 5004\n", "SDP line 5: media needs"},
        {"port above 65535", head + "m=video 70000 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n",
         "invalid port '70000'"},
        {"negative port", head + "m=video -1 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n", "invalid port '-1'"},
        {"port not a number", head + "m=video 50o4 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n",
         "invalid port '50o4'"},
        {"port count 0", head + "m=video 5004/0 RTP/AVP 96\nc=IN IP4 239.1.1.1/32\n",
         "invalid port count '0'"},
        {"media without connection data", head + "m=video 5004 RTP/AVP 96\na=rtpmap:96 raw/90000\n",
         "SDP line 5: media description without connection data"},
        {"truncated connection", head + "m=video 5004 RTP/AVP 96\nc=IN IP4\n",
         "SDP line 6: connection data needs"},
        {"TTL above 255", head + "m=video 5004 RTP/AVP 96\nc=IN IP4 239.1.1.1/256\n", "invalid TTL '256'"},
        {"empty connection address", head + "m=video 5004 RTP/AVP 96\nc=IN IP4 /32\n",
         "empty connection address"},
        {"too many address parts", head + "m=video 5004 RTP/AVP 96\nc=IN IP6 ff3e::1/2/3\n",
         "too many '/' parts"},
        {"bandwidth without value", head + media + "b=AS\n", "SDP line 7: bandwidth needs"},
        {"bandwidth not a number", head + media + "b=AS:fast\n", "invalid bandwidth 'fast'"},
        {"rtpmap without value", head + media + "a=rtpmap\n", "SDP line 7: attribute 'rtpmap' needs a value"},
        {"rtpmap with empty value", head + media + "a=rtpmap: \n", "attribute 'rtpmap' needs a value"},
        {"payload type above 127", head + media + "a=rtpmap:200 raw/90000\n",
         "invalid RTP payload type '200'"},
        {"rtpmap without clock rate", head + media + "a=rtpmap:96 raw\n",
         "rtpmap needs <encoding name>/<clock rate>"},
        {"rtpmap clock rate 0", head + media + "a=rtpmap:96 raw/0\n", "invalid clock rate '0'"},
        {"rtpmap bad channels", head + media + "a=rtpmap:96 L24/48000/two\n",
         "invalid encoding parameters 'two'"},
        {"fmtp without parameters' format", head + media + "a=fmtp:\n", "attribute 'fmtp' needs a value"},
        {"fmtp parameter without name", head + media + "a=fmtp:96 =5\n", "invalid format parameter '=5'"},
        {"ptime not a number", head + media + "a=ptime:abc\n", "invalid ptime 'abc'"},
        {"ptime with two points", head + media + "a=ptime:1.2.3\n", "invalid ptime '1.2.3'"},
        {"ptime in exponent form", head + media + "a=ptime:1e-3\n", "invalid ptime '1e-3'"},
        {"ptime without digits after the point", head + media + "a=ptime:1.\n", "invalid ptime '1.'"},
        {"framerate beyond a double", head + media + "a=framerate:1" + std::string(400, '0') + "\n",
         "invalid framerate"},
        {"mid with a space", head + media + "a=mid:A B\n", "invalid media stream id 'A B'"},
        {"source filter mode", head + media + "a=source-filter: only IN IP4 239.1.1.1 10.0.0.1\n",
         "invalid source filter mode 'only'"},
        {"source filter without source", head + media + "a=source-filter: incl IN IP4 239.1.1.1\n",
         "source-filter needs"},
        {"ts-refclk ptp without version", head + media + "a=ts-refclk:ptp\n",
         "PTP reference clock needs a PTP version"},
        {"ts-refclk ptp empty server", head + media + "a=ts-refclk:ptp=IEEE1588-2008:\n",
         "invalid PTP server ''"},
        {"mediaclk without source", head + media + "a=mediaclk:=0\n", "invalid clock source ''"},
        {"mediaclk empty parameters", head + media + "a=mediaclk:direct=\n",
         "empty clock parameters after 'direct'"},
        {"attribute without name", head + media + "a=:x\n", "invalid attribute name ''"},
        {"NUL byte", head + std::string("s=a\0b\n", 6), "SDP line 5: NUL byte"},
        {"carriage return inside a line", head + "a=x\ry\n", "SDP line 5: carriage return inside the line"},
        {"control character", head + "a=x:\x1b[2J\n", "SDP line 5: control character in the line"},
        {"DEL character", head + "a=x:\x7f\n", "SDP line 5: control character in the line"},
        {"invalid UTF-8", head + "a=x:\xc3\x28\n", "SDP line 5: text is not valid UTF-8"},
        {"UTF-8 surrogate", head + "a=x:\xed\xa0\x80\n", "text is not valid UTF-8"},
        {"100 kB line", head + "a=x:" + std::string(100 * 1024, 'y') + "\n",
         "SDP line 5: line of 102404 bytes exceeds the limit of 4096 bytes"},
    };
    for (const auto& c : cases)
    {
        try
        {
            sdp::parse_session_description(c.text);
            // Records the failure and goes on, so one text that is wrongly accepted does not hide
            // the results of the cases after it.
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const sdp::sdp_parse_error& e)
        {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
            // The bound matters most for the line of over 100 kB: its message has to name the size
            // and not quote the line.
            EXPECT_LT(message.size(), 300u) << c.name << ": messages stay short whatever the line";
            for (const char ch : message)
            {
                // Allows 0x20 to 0x7E only. The cases with an escape byte, DEL or broken UTF-8
                // would fail here if their bytes were copied into the message as they are.
                EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f)
                    << c.name << ": the message carries a raw control or non-ASCII byte";
            }
        }
    }
}

// The long ptime is the exact decimal expansion of the double nearest to 1/3. Reading it must give
// that very double, and writing must give a short form that reads back to it. 0.1 and 29.97 have
// no exact double either, and must come out as they went in, without a tail of extra digits.
TEST(SdpText, NumbersAndBlankNamesSurviveARoundTrip)
{
    const auto d =
        sdp::parse_session_description("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns= \r\nt=0 0\r\n"
                                       "a=ptime:0.333333333333333314829616256247390992939472198486328125\r\n"
                                       "a=maxptime:0.1\r\na=framerate:29.97\r\n");
    EXPECT_EQ(d.at(k("session_name")).as_string(), k("")) << "'s= ' is a session without a name";
    EXPECT_DOUBLE_EQ(attribute(d, 0).at(k("value")).as_double(), 1.0 / 3);
    const auto text = sdp::make_session_description(d);
    // A piece of the output running from s= to framerate, so it checks the order of these lines as
    // well as their numbers.
    EXPECT_NE(
        text.find("s= \r\nt=0 0\r\na=ptime:0.3333333333333333\r\na=maxptime:0.1\r\na=framerate:29.97\r\n"),
        std::string::npos)
        << text;
    // The short form of ptime has lost no precision: the documents are equal only if it reads back
    // to the same double.
    EXPECT_EQ(sdp::parse_session_description(text), d);
}

// "a=x:" takes 4 bytes, so the filler is the limit less 4: with the 4096 bytes named in the
// refusal cases that is 4092 letters. The line end is not counted, since the accepted text has
// "\r\n" after a line already at the limit. One more letter makes 4097 and is refused.
TEST(SdpText, LineLengthLimitIsInclusive)
{
    const std::string head = "v=0\no=- 1 1 IN IP4 192.168.1.10\ns=x\nt=0 0\n";
    const std::string longest = "a=x:" + std::string(sdp::max_line_length - 4, 'y');
    EXPECT_NO_THROW(sdp::parse_session_description(head + longest + "\r\n"));
    EXPECT_THROW(sdp::parse_session_description(head + longest + "y\r\n"), sdp::sdp_parse_error);
}

// Each case spoils one member of a valid document and expects std::invalid_argument with a message
// that, in most cases, gives the path to that member. Without these checks the writer would give
// text that reads back as something else: the session name "x\r\na=injected" would become two
// lines, the second an attribute.
TEST(SdpText, WriterRefusesDocumentsThatWouldBreakTheText)
{
    const auto base = sdp::parse_session_description(full_description);
    struct Case
    {
        const char* name;
        // Edits the document in place. It gets the whole document by reference, so a case can also
        // replace it with another type, as the first one does with an array.
        std::function<void(value&)> change;
        std::string message;
    };
    // The indexes follow full_description. Media 0 is the video stream, whose attribute 0 is
    // source-filter, 2 fmtp, 3 ptime, 6 mid and 7 x-vendor; media 1 is the audio stream, whose
    // first connection is the IP6 one. The port 65536 is the first number out of range.
    const std::vector<Case> cases{
        {"not an object", [](value& d) { d = value::array(); }, "must be a JSON object"},
        {"no origin", [](value& d) { d.erase(k("origin")); }, "'origin' is missing"},
        {"session name with a line end",
         [](value& d) { d[k("session_name")] = value::string(k("x\r\na=injected")); },
         "'session_name' must not contain a line end"},
        {"session name not a string", [](value& d) { d[k("session_name")] = value::number(5); },
         "'session_name' must be a string"},
        {"user name with a space", [](value& d) { d[k("origin")][k("user_name")] = value::string(k("a b")); },
         "'origin.user_name' must not contain spaces"},
        {"negative session id", [](value& d) { d[k("origin")][k("session_id")] = value::number(-1); },
         "'origin.session_id' must be an integer"},
        {"protocol version 1", [](value& d) { d[k("protocol_version")] = value::number(1); },
         "'protocol_version' must be an integer from 0 to 0"},
        {"port above 65535",
         [](value& d) { d[k("media_descriptions")][0][k("media")][k("port")] = value::number(65536); },
         "'media_descriptions[0].media.port' must be an integer from 0 to 65535"},
        {"no formats",
         [](value& d) { d[k("media_descriptions")][0][k("media")][k("formats")] = value::array(); },
         "'media_descriptions[0].media.formats' must name at least one format"},
        {"mid with a space",
         [](value& d)
         { d[k("media_descriptions")][0][k("attributes")][6][k("value")] = value::string(k("a b")); },
         "'media_descriptions[0].attributes[6].value' must not contain spaces"},
        {"attribute text with a line end",
         [](value& d)
         { d[k("media_descriptions")][0][k("attributes")][7][k("value")] = value::string(k("a\nb")); },
         "'media_descriptions[0].attributes[7].value' must not contain a line end"},
        {"fmtp value with ';'",
         [](value& d)
         {
             // Written out, this value would read back as two parameters, width=1 and x=2, because
             // ';' separates them.
             d[k("media_descriptions")][0][k("attributes")][2][k("value")][k("parameters")][0][k("value")] =
                 value::string(k("1; x=2"));
         },
         "'media_descriptions[0].attributes[2].value.parameters[0].value' must not contain ';'"},
        {"TTL on IPv6",
         [](value& d)
         { d[k("media_descriptions")][1][k("connection_data")][0][k("ttl")] = value::number(5); },
         "'media_descriptions[1].connection_data[0].ttl' is only allowed with the address type IP4"},
        {"structured value for an unknown attribute",
         [](value& d) { d[k("media_descriptions")][0][k("attributes")][7][k("value")] = value::object(); },
         "must be a string for the attribute 'x-vendor'"},
        {"source filter without source",
         [](value& d) {
             d[k("media_descriptions")][0][k("attributes")][0][k("value")][k("source_addresses")] =
                 value::array();
         },
         "must name at least one source address"},
        {"ptime NaN-like negative",
         [](value& d)
         { d[k("media_descriptions")][0][k("attributes")][3][k("value")] = value::number(-1.0); },
         "must be a finite number not below 0"},
    };
    for (const auto& c : cases)
    {
        // Copying a JSON value copies all that is in it, so a change made for one case does not
        // reach the next.
        auto d = base;
        c.change(d);
        try
        {
            sdp::make_session_description(d);
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const std::invalid_argument& e)
        {
            // Another type of exception is not caught here and ends the test, so the type is
            // checked along with the text.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// The document has neither a protocol version nor times, and the writer puts in "v=0" and "t=0 0",
// without which the parser would refuse the text. The empty session name comes out as a single
// space, the form the parser reads back as an empty name.
TEST(SdpText, WriterFillsTheFieldsTheRfcRequires)
{
    value d = value::object();
    value origin = value::object();
    origin[k("user_name")] = value::string(k("-"));
    origin[k("session_id")] = value::number(1);
    origin[k("session_version")] = value::number(2);
    origin[k("network_type")] = value::string(k("IN"));
    origin[k("address_type")] = value::string(k("IP4"));
    origin[k("unicast_address")] = value::string(k("10.0.0.1"));
    d[k("origin")] = origin;
    d[k("session_name")] = value::string(k(""));
    EXPECT_EQ(sdp::make_session_description(d), "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns= \r\nt=0 0\r\n");
}

} // namespace
