/*
 * Checks how an SDP transport file becomes the transport parameters of a receiver, one JSON object
 * per leg. The tests put SDP text together from head and media, parse runs it against a receiver
 * with a given number of legs, and the result is compared with legs built by expected_leg. That
 * number matters throughout: missing legs are filled up as disabled, while surplus media
 * descriptions are refused unless a DUP group allows them to be cut. The last test calls the
 * conversion without a receiver, where no such limit applies.
 */
#include "nmos/rtp_transport_file.h"
#include "nmos/sdp.h"
#include "nmos/sdp_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using web::json::value;

utility::string_t k(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

// The length of the constraints array tells the parser how many legs the receiver has, so each leg
// needs an element even though the objects are empty and constrain nothing.
nmos::resource connection_receiver(std::size_t legs)
{
    value constraints = value::array();
    for (std::size_t i = 0; i < legs; ++i)
    {
        constraints[i] = value::object();
    }
    value data = value::object();
    data[k("id")] = value::string(k("4a9c7ba8-8d57-5d3c-8f4e-0e6a3b1c9d20"));
    data[k("constraints")] = constraints;
    return nmos::resource(nmos::is05_versions::v1_1, nmos::types::receiver, data,
                          k("4a9c7ba8-8d57-5d3c-8f4e-0e6a3b1c9d20"));
}

// Joins the two views of one receiver, the IS-04 resource and the IS-05 connection resource, which
// share the same id. Errors leave as exceptions, which the refusal test relies on.
value parse(const std::string& sdp, std::size_t legs, const std::string& type = "application/sdp")
{
    // This gate discards log messages, so the tests see just the result or the exception.
    slog::nil_gate gate;
    const nmos::resource receiver(nmos::is04_versions::v1_3, nmos::types::receiver, value::object(),
                                  k("4a9c7ba8-8d57-5d3c-8f4e-0e6a3b1c9d20"));
    return nmos::parse_rtp_transport_file(receiver, connection_receiver(legs), k(type), k(sdp), gate);
}

// A leg as the parser writes it; "null" and "auto" stand for themselves.
value expected_leg(const std::string& source_ip, const std::string& multicast_ip, const std::string& port,
                   bool enabled)
{
    // Turns the word "null" into a JSON null; other text, including "auto", stays a string.
    const auto text_or_null = [](const std::string& s)
    { return s == "null" ? value::null() : value::string(k(s)); };
    value leg = value::object();
    leg[k("source_ip")] = text_or_null(source_ip);
    leg[k("multicast_ip")] = text_or_null(multicast_ip);
    leg[k("interface_ip")] = value::string(k("auto"));
    // A port is a JSON number, but a disabled leg has the string "auto". The comparison tells the
    // types apart, so "5004" as a string would not match.
    leg[k("destination_port")] = port == "auto" ? value::string(k("auto")) : value::number(std::stoi(port));
    leg[k("rtp_enabled")] = value::boolean(enabled);
    return leg;
}

value array_of(std::initializer_list<value> elements)
{
    value array = value::array();
    for (const auto& e : elements)
    {
        array[array.size()] = e;
    }
    return array;
}

// Stops after the t= line, so a case can append session attributes such as a=group before the
// first media description. It has no c= line, which leaves the address to each media description.
const std::string head = "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=x\r\nt=0 0\r\n";

std::string media(const std::string& connection, int port, const std::string& extra = "")
{
    return "m=video " + std::to_string(port) + " RTP/AVP 96\r\n" +
           (connection.empty() ? "" : "c=IN " + connection + "\r\n") + "a=rtpmap:96 raw/90000\r\n" + extra;
}

// The expected legs show the rules: the TTL suffix is dropped from the address, a unicast
// destination leaves multicast_ip null, and the source comes from an including filter whose
// address type and destination fit the connection, with "*" fitting too.
TEST(SdpRtpTransportFile, OneLegPerMediaDescription)
{
    struct Case
    {
        const char* name;
        std::string sdp;
        std::size_t receiver_legs;
        value expected;
    };
    const std::vector<Case> cases{
        {"multicast with source filter",
         head + media("IP4 239.1.1.1/32", 5004, "a=source-filter: incl IN IP4 239.1.1.1 192.168.1.10\r\n"), 1,
         array_of({expected_leg("192.168.1.10", "239.1.1.1", "5004", true)})},
        {"multicast without source filter", head + media("IP4 239.1.1.1/32", 5004), 1,
         array_of({expected_leg("null", "239.1.1.1", "5004", true)})},
        {"unicast keeps no multicast address",
         head + media("IP4 192.168.1.20", 5004, "a=source-filter: incl IN IP4 192.168.1.20 192.168.1.10\r\n"),
         1, array_of({expected_leg("192.168.1.10", "null", "5004", true)})},
        {"IPv6 multicast",
         head + media("IP6 ff3e::1", 5004, "a=source-filter: incl IN IP6 ff3e::1 2001:db8::10\r\n"), 1,
         array_of({expected_leg("2001:db8::10", "ff3e::1", "5004", true)})},
        {"session-level connection and source filter",
         "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nc=IN IP4 239.1.1.1/32\r\nt=0 0\r\n"
         "a=source-filter: incl IN IP4 * 10.0.0.1\r\n" +
             media("", 5004),
         1, array_of({expected_leg("10.0.0.1", "239.1.1.1", "5004", true)})},
        {"media-level filters replace the session's",
         "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\na=source-filter: incl IN IP4 * 10.0.0.1\r\n" +
             media("IP4 239.1.1.1/32", 5004, "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.2\r\n"),
         1, array_of({expected_leg("10.0.0.2", "239.1.1.1", "5004", true)})},
        {"excluding and foreign filters give no source",
         head + media("IP4 239.1.1.1/32", 5004,
                      "a=source-filter: excl IN IP4 239.1.1.1 10.0.0.1\r\n"
                      "a=source-filter: incl IN IP4 239.9.9.9 10.0.0.2\r\n"
                      "a=source-filter: incl IN IP6 * ::1\r\n"),
         1, array_of({expected_leg("null", "239.1.1.1", "5004", true)})},
        {"port 0 disables the leg", head + media("IP4 239.1.1.1/32", 0), 1,
         array_of({expected_leg("null", "null", "auto", false)})},
        {"missing second leg is disabled", head + media("IP4 239.1.1.1/32", 5004), 2,
         array_of(
             {expected_leg("null", "239.1.1.1", "5004", true), expected_leg("null", "null", "auto", false)})},
        {"two media descriptions without a group",
         head + media("IP4 239.1.1.1/32", 5004) + media("IP4 239.2.1.1/32", 5006), 2,
         array_of({expected_leg("null", "239.1.1.1", "5004", true),
                   expected_leg("null", "239.2.1.1", "5006", true)})},
        {"DUP group in group order",
         head + "a=group:DUP SECONDARY PRIMARY\r\n" + media("IP4 239.1.1.1/32", 5004, "a=mid:PRIMARY\r\n") +
             media("IP4 239.2.1.1/32", 5006, "a=mid:SECONDARY\r\n"),
         2,
         array_of({expected_leg("null", "239.2.1.1", "5006", true),
                   expected_leg("null", "239.1.1.1", "5004", true)})},
        {"DUP group cut to a single-leg receiver",
         head + "a=group:DUP PRIMARY SECONDARY\r\n" + media("IP4 239.1.1.1/32", 5004, "a=mid:PRIMARY\r\n") +
             media("IP4 239.2.1.1/32", 5006, "a=mid:SECONDARY\r\n"),
         1, array_of({expected_leg("null", "239.1.1.1", "5004", true)})},
        {"other groups are not legs",
         head + "a=group:LS A B\r\n" + media("IP4 239.1.1.1/32", 5004, "a=mid:A\r\n"), 1,
         array_of({expected_leg("null", "239.1.1.1", "5004", true)})},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(parse(c.sdp, c.receiver_legs), c.expected) << c.name;
    }
}

// Covers the wrong file type, text that doesn't parse, and documents that parse but don't fit the
// receiver.
TEST(SdpRtpTransportFile, RefusesWhatTheReceiverCannotTake)
{
    struct Case
    {
        const char* name;
        std::string type;
        std::string sdp;
        std::size_t receiver_legs;
        std::string message;
    };
    // Without a DUP group, surplus media descriptions are an error, because nothing says that they
    // carry the same stream; compare the DUP case above that is cut to one leg. Messages count
    // media descriptions from 1, as in "media description 1". The udp and ATM cases write their m=
    // and c= lines by hand because media always produces RTP/AVP and IN.
    const std::vector<Case> cases{
        {"not an SDP", "application/json", "{}", 1, "unsupported transport file type: 'application/json'"},
        {"no media", "application/sdp", head, 1, "SDP has no media description"},
        {"three media for two legs", "application/sdp",
         head + media("IP4 239.1.1.1/32", 5004) + media("IP4 239.1.1.2/32", 5004) +
             media("IP4 239.1.1.3/32", 5004),
         2, "SDP has 3 media descriptions but the receiver has 2 legs"},
        {"two media for one leg", "application/sdp",
         head + media("IP4 239.1.1.1/32", 5004) + media("IP4 239.1.1.2/32", 5004), 1,
         "SDP has 2 media descriptions but the receiver has 1 leg"},
        {"DUP names an unknown id", "application/sdp",
         head + "a=group:DUP PRIMARY SECONDARY\r\n" + media("IP4 239.1.1.1/32", 5004, "a=mid:PRIMARY\r\n"), 2,
         "DUP group names the media stream 'SECONDARY', which no media description carries"},
        {"DUP names an id twice", "application/sdp",
         head + "a=group:DUP PRIMARY PRIMARY\r\n" + media("IP4 239.1.1.1/32", 5004, "a=mid:PRIMARY\r\n"), 2,
         "DUP group names the media stream 'PRIMARY' twice"},
        {"DUP without ids", "application/sdp", head + "a=group:DUP\r\n" + media("IP4 239.1.1.1/32", 5004), 1,
         "DUP group names no media stream"},
        {"not RTP", "application/sdp", head + "m=video 5004 udp 96\r\nc=IN IP4 239.1.1.1/32\r\n", 1,
         "media description 1 uses the protocol 'udp', not RTP"},
        {"host name", "application/sdp", head + media("IP4 camera.example.com", 5004), 1,
         "media description 1 connection address 'camera.example.com' is not an IP address"},
        {"address of the other family", "application/sdp", head + media("IP6 239.1.1.1", 5004), 1,
         "media description 1 connection address '239.1.1.1' does not match its address type 'IP6'"},
        {"network type", "application/sdp", head + "m=video 5004 RTP/AVP 96\r\nc=ATM IP4 239.1.1.1\r\n", 1,
         "media description 1 has the network type 'ATM', not IN"},
        {"source by name", "application/sdp",
         head + media("IP4 239.1.1.1/32", 5004, "a=source-filter: incl IN IP4 239.1.1.1 cam.example.com\r\n"),
         1, "source filter source 'cam.example.com' is not an IP4 address"},
        {"malformed text", "application/sdp", "v=0\r\no=-\r\n", 1, "SDP line 2: origin needs"},
    };
    for (const auto& c : cases)
    {
        try
        {
            // A return without an exception is the failure here, so the legs are not looked at.
            // The failure is not fatal and the other cases still run.
            parse(c.sdp, c.receiver_legs, c.type);
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const std::runtime_error& e)
        {
            // A substring search, so the "malformed text" case can check the line number and the
            // start of the message without fixing the rest.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Calls the conversion directly on the parsed document, with no leg count given. Three media
// descriptions then give three legs, where the same text is refused for a receiver with two.
TEST(SdpRtpTransportFile, ReceiverWithoutConstraintsTakesEveryLeg)
{
    const auto description =
        sdp::parse_session_description(head + media("IP4 239.1.1.1/32", 5004) +
                                       media("IP4 239.1.1.2/32", 5004) + media("IP4 239.1.1.3/32", 5004));
    EXPECT_EQ(nmos::get_rtp_receiver_transport_params(description).size(), 3u);
}

} // namespace
