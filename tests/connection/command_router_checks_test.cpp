// Patch validation, "auto" resolution, transport files and system parameters of the command router.

#include "board_table_fixture.h"

#include "connection/CommandRouter.h"
#include "nmos/sdp.h"
#include "nmos/sdp_parameters.h"
#include "tessaline/tessaline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

namespace
{

using namespace board_table_testing;
using ::testing::HasSubstr;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Throws on malformed text, so a broken literal surfaces as a test failure.
web::json::value json(const std::string& text)
{
    return web::json::value::parse(wide(text));
}

// Turns the outcome of a call into text that a table can hold: the exception's message, or an
// empty string when nothing was thrown. The message is copied from what() as a C string, so it
// ends at the first NUL character. Anything not derived from std::exception passes through.
template <typename Call>
std::string message_of(Call call)
{
    try
    {
        call();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

// The order of the streams, video, audio and ancillary, is the same in each channel; dual_leg goes
// straight to the channel builder.
nlohmann::json full_channel(bool dual_leg = false)
{
    return ip_channel({stream_json("video"), stream_json("audio"), stream_json("anc")}, dual_leg);
}

class CommandRouterChecksTest : public BoardTableTest
{
protected:
    std::shared_ptr<CommandRouter> router;

    void SetUp() override
    {
        // In both directions channel 0 has two legs and channel 1 has one. The tests pick the leg
        // count through the channel number: add_rx(0, 0, ...) gives a dual-leg stream, add_rx(0,
        // 1, ...) a single-leg one.
        load({ip_board({full_channel(true), full_channel()}, {full_channel(true), full_channel()})});
        router = std::make_shared<CommandRouter>(mapping, logger);
    }

    // Splices its arguments into JSON text unescaped, so legs has to be a whole JSON array and the
    // ids must not contain quotes. The device can be replaced to name one that does not exist.
    ReceiverPatchRequest receiver_patch(const std::string& id, const std::string& legs,
                                        const std::string& device = "device-0")
    {
        return make_receiver_patch_request(
            json(R"({"id": ")" + id + R"(", "device_id": ")" + device + R"("})"), json("{}"),
            json(R"({"transport_params": )" + legs + "}"));
    }

    // Takes a whole JSON array as legs too, so a test can also send an empty one.
    SenderPatchRequest sender_patch(const std::string& id, const std::string& legs)
    {
        return make_sender_patch_request(json(R"({"id": ")" + id + R"(", "device_id": "device-0"})"),
                                         json("{}"), json(R"({"transport_params": )" + legs + "}"));
    }

    // The type is a parameter because an unsupported one is handled differently from a bad SDP: it
    // is thrown, not logged.
    ReceiverTransportFileRequest receiver_file(const std::string& id, const std::string& type,
                                               const std::string& sdp)
    {
        return make_receiver_transport_file_request(
            json(R"({"id": ")" + id + R"(", "device_id": "device-0"})"), json("{}"), type, sdp);
    }
};

TEST_F(CommandRouterChecksTest, ReceiverPatchValidation)
{
    add_rx(0, 1, EssenceKind::video, "rx"); // one leg, interface 192.168.10.11
    struct Case
    {
        // A single JSON object; the loop puts the brackets around it, so each case sends exactly
        // one leg, as many as the stream has.
        const char* leg;
        const char* message; // empty: passes
    };
    const Case cases[] = {
        {R"({"interface_ip": "auto", "multicast_ip": "auto"})", ""},
        {R"({"interface_ip": "192.168.10.11", "multicast_ip": "239.0.0.1", "rtp_enabled": true, "source_ip": "10.1.1.1"})",
         ""},
        {R"({"source_ip": "0.0.0.0"})", ""},
        // The source filter is parsed as the activation parses it, and IPv6 is refused as it refuses it.
        {R"({"source_ip": "x"})", "Invalid IPv4 address: x"},
        {R"({"source_ip": "::1"})", "Runtime error: IPv6 source_ip for receiver is not implemented yet"},
        {R"({"source_ip": "ff0e::1"})", "Runtime error: IPv6 source_ip for receiver is not implemented yet"},
        {R"({"source_ip": "::ffff:239.1.1.1"})",
         "Runtime error: IPv6 source_ip for receiver is not implemented yet"},
        {R"({"source_ip": "239.1.1.1\u0000"})", "Invalid IPv4 address: 239.1.1.1"},
        {R"({"multicast_ip": "239.1.1.1\u0000"})", "Invalid IPv4 address: 239.1.1.1"},
        {R"({"multicast_ip": "192.168.1.1"})", "Invalid multicast IP address"},
        {R"({"multicast_ip": "240.0.0.1"})", "Invalid multicast IP address"},
        {R"({"multicast_ip": "ff02::1"})",
         "IPv6 addresses are not supported for multicast IP - stream does not support IPv6"},
        {R"({"interface_ip": "192.168.20.11"})", "Interface IP does not match stream IP"},
        {R"({"interface_ip": "fd00::1"})",
         "IPv6 addresses are not supported for interface IP - stream does not support IPv6"},
        {R"({"interface_ip": "eth0"})", "Invalid IPv4 address: eth0"},
        {R"({"multicast_ip": "239.1.1.1.1"})", "Invalid IPv4 address: 239.1.1.1.1"},
        {R"({"rtp_enabled": false})", "RTP must be enabled for receiver connections"},
        // The first violation in check order wins.
        {R"({"interface_ip": "192.168.20.11", "rtp_enabled": false})",
         "Interface IP does not match stream IP"},
        {R"({"destination_port": -7})", ""},
        {R"({"multicast_ip": "239.0.0.1", "source_ip": "::1", "rtp_enabled": false})",
         "Runtime error: IPv6 source_ip for receiver is not implemented yet"},
    };
    // The cases share one stream, which works because validation leaves its state as it was.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.leg);
        EXPECT_EQ(
            message_of(
                [&]
                { router->validate_receiver_patch(receiver_patch("rx", std::string("[") + c.leg + "]")); }),
            c.message);
    }
    // Validation decides from the model alone: none of the cases, accepted or refused, made a
    // driver call.
    EXPECT_TRUE(tsim::call_log().empty());
}

TEST_F(CommandRouterChecksTest, ReceiverPatchValidationOfAnIpv6Stream)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx");
    stream.ipv6_supported = true;
    // Replaces the IPv4 interface address, so that the interface checks below compare one IPv6
    // address with another.
    stream.interface_ips[0] = IpAddress::parse("fd00::11");

    // Parsed and allowed by the stream, but not something the activation can carry out yet.
    EXPECT_EQ(
        message_of(
            [&]
            { router->validate_receiver_patch(receiver_patch("rx", R"([{"multicast_ip": "ff3e::1"}])")); }),
        "Runtime error: IPv6 receiver activation is not implemented yet");
    // IPv6 alone is no reason to refuse: an interface address equal to the stream's own passes,
    // unlike the multicast address above.
    EXPECT_EQ(
        message_of(
            [&]
            { router->validate_receiver_patch(receiver_patch("rx", R"([{"interface_ip": "fd00::11"}])")); }),
        "");
    // Differs from the stream's fd00::11 only in the last group, so the whole address must be
    // compared.
    EXPECT_EQ(
        message_of(
            [&]
            { router->validate_receiver_patch(receiver_patch("rx", R"([{"interface_ip": "fd00::12"}])")); }),
        "Interface IP does not match stream IP");
}

TEST_F(CommandRouterChecksTest, PatchLegsAreCheckedAgainstTheirOwnLegAndCount)
{
    add_rx(0, 0, EssenceKind::video, "rx-dual"); // interfaces 192.168.10.11 and 192.168.20.11
    add_rx(0, 1, EssenceKind::audio, "rx-single");

    EXPECT_EQ(
        message_of(
            [&]
            {
                router->validate_receiver_patch(receiver_patch(
                    "rx-dual", R"([{"interface_ip": "192.168.10.11"}, {"interface_ip": "192.168.20.11"}])"));
            }),
        "");
    // Both addresses belong to this stream but are swapped. A check against any of the stream's
    // interfaces would let them through; each leg must match its own.
    EXPECT_EQ(
        message_of(
            [&]
            {
                router->validate_receiver_patch(receiver_patch(
                    "rx-dual", R"([{"interface_ip": "192.168.20.11"}, {"interface_ip": "192.168.10.11"}])"));
            }),
        "Interface IP does not match stream IP");
    // Two empty legs hold nothing that could be wrong, so only their number can cause the refusal.
    EXPECT_EQ(message_of([&] { router->validate_receiver_patch(receiver_patch("rx-single", "[{}, {}]")); }),
              "Unexpected leg count for resource rx-single of type receiver: expected 1, got 2");
    // The receiver exists, yet the message names the device: the device is looked up first, and a
    // known receiver id does not make up for an unknown device.
    EXPECT_EQ(
        message_of([&] { router->validate_receiver_patch(receiver_patch("rx-single", "[{}]", "device-7")); }),
        "Resource not found: device-7 of type device");
}

TEST_F(CommandRouterChecksTest, SenderPatchValidation)
{
    add_tx(0, 1, EssenceKind::video, "tx"); // one leg from 192.168.10.11
    struct Case
    {
        const char* leg;
        const char* message;
    };
    // Mirrors the receiver's table, but the parameter names in the IPv6 messages differ. "auto"
    // and port 0 pass here because they are resolved later, in the sender's auto resolution.
    const Case cases[] = {
        {R"({"source_ip": "auto", "destination_ip": "auto", "destination_port": 0})", ""},
        {R"({"source_ip": "192.168.10.11", "destination_ip": "239.1.1.1", "rtp_enabled": true})", ""},
        // Parsed as the activation parses it.
        {R"({"destination_ip": "not-an-address"})", "Invalid IPv4 address: not-an-address"},
        {R"({"destination_ip": "239.1.1.1\u0000"})", "Invalid IPv4 address: 239.1.1.1"},
        {R"({"destination_ip": "ff00::1"})",
         "IPv6 addresses are not supported for destination IP - stream does not support IPv6"},
        {R"({"source_ip": "192.168.20.11"})", "Interface IP does not match stream IP"},
        {R"({"source_ip": "2001:db8::1"})",
         "IPv6 addresses are not supported for source IP - stream does not support IPv6"},
        {R"({"source_ip": "300.1.1.1"})", "Invalid IPv4 address: 300.1.1.1"},
        {R"({"rtp_enabled": false})", "RTP must be enabled for sender connections"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.leg);
        EXPECT_EQ(message_of(
                      [&]
                      { router->validate_sender_patch(sender_patch("tx", std::string("[") + c.leg + "]")); }),
                  c.message);
    }
    // An empty array is counted as zero legs and refused; it is not taken to mean that nothing
    // changes.
    EXPECT_EQ(message_of([&] { router->validate_sender_patch(sender_patch("tx", "[]")); }),
              "Unexpected leg count for resource tx of type sender: expected 1, got 0");
}

// Whatever the staging accepts, the activation carries out; what the activation refuses, the
// staging refuses first, with the activation's own message unless it has a message of its own.
TEST_F(CommandRouterChecksTest, AStagedValueCanAlwaysBeActivated)
{
    // Kept as references because the loop below switches IPv6 support on the registered streams
    // themselves.
    RxStreamState& receiver = add_rx(0, 0, EssenceKind::video, "rx"); // two legs
    TxStreamState& sender = add_tx(0, 0, EssenceKind::video, "tx");   // two legs
    // Addresses the kit's own checks let through, and a few they do not.
    const std::vector<std::string> addresses = {"239.1.1.1",
                                                "192.168.1.5",
                                                "0.0.0.0",
                                                "255.255.255.255",
                                                "::1",
                                                "ff0e::1",
                                                "::ffff:239.1.1.1",
                                                std::string("239.1.1.1\0", 10),
                                                std::string("239.1.1.1\0junk", 14),
                                                "not-an-address",
                                                "239.1.1.1.1",
                                                "auto"};
    // The staging's own texts for what the stream cannot take at all.
    const std::vector<std::string> staging_texts = {
        "IPv6 addresses are not supported for multicast IP - stream does not support IPv6",
        "IPv6 addresses are not supported for destination IP - stream does not support IPv6",
        "Invalid multicast IP address"};
    // Builds one leg from name and value pairs. An empty list gives an empty object, which still
    // counts as a leg.
    const auto leg = [](std::vector<std::pair<const char*, web::json::value>> members)
    {
        web::json::value object = web::json::value::object();
        for (auto& [name, value] : members)
        {
            object[wide(name)] = value;
        }
        return object;
    };
    // Makes the JSON string from the std::string directly, with no JSON text to quote or escape.
    // The two addresses with a NUL are built with explicit lengths for the same purpose: 9
    // characters and the NUL are 10, and "junk" makes 14. Without the length the literal would end
    // at the NUL and be an ordinary valid address.
    const auto text = [](const std::string& t) { return web::json::value::string(wide(t)); };
    const auto number = [](int n) { return web::json::value::number(n); };
    // Always two legs, to match the two legs of both streams; another number would be refused for
    // its count before any address was looked at.
    const auto array = [](web::json::value a, web::json::value b)
    {
        web::json::value legs = web::json::value::array(2);
        legs[0] = std::move(a);
        legs[1] = std::move(b);
        return legs;
    };
    // The endpoint as an activation gets it, switched on by master_enable. The staged endpoints
    // below carry transport_params alone.
    const auto endpoint = [](web::json::value legs)
    {
        web::json::value e = web::json::value::object();
        e[wide("master_enable")] = web::json::value::boolean(true);
        e[wide("transport_params")] = std::move(legs);
        return e;
    };
    const auto resource = [](const char* id)
    { return json(std::string(R"({"id": ")") + id + R"(", "device_id": "device-0"})"); };
    const auto connection = [](web::json::value active)
    {
        web::json::value c = web::json::value::object();
        c[wide("active")] = std::move(active);
        return c;
    };

    // Counts the combinations refused by both sides, so the test cannot pass merely because
    // nothing was ever refused.
    std::size_t refused = 0;
    // Both passes use the same streams and addresses. Only the IPv6 flag changes, and with it
    // which of the two sides' messages applies.
    for (const bool ipv6_stream : {false, true})
    {
        receiver.ipv6_supported = ipv6_stream;
        sender.ipv6_supported = ipv6_stream;
        for (const std::string& address : addresses)
        {
            for (const char* field : {"multicast_ip", "source_ip", "destination_ip"})
            {
                SCOPED_TRACE(std::string(field) + " " + address + (ipv6_stream ? " on an IPv6 stream" : ""));
                // Two of the three fields belong to the receiver; destination_ip is the only one
                // tried on the sender.
                const bool for_receiver = std::string(field) != "destination_ip";
                std::string staging;
                std::string activating;
                if (for_receiver)
                {
                    // The value under test sits in the first leg. The second is empty, there only
                    // to make the count right.
                    const auto staged = array(leg({{field, text(address)}}), leg({}));
                    web::json::value staged_endpoint = web::json::value::object();
                    staged_endpoint[wide("transport_params")] = staged;
                    staging = message_of(
                        [&]
                        {
                            router->validate_receiver_patch(
                                make_receiver_patch_request(resource("rx"), json("{}"), staged_endpoint));
                        });
                    // Starts from a leg that is valid on its own, so a refusal can only come from
                    // the field replaced next.
                    auto first =
                        leg({{"multicast_ip", text("239.9.9.1")}, {"destination_port", number(5004)}});
                    first[wide(field)] = text(address);
                    const auto active =
                        array(first,
                              leg({{"multicast_ip", text("239.9.9.2")}, {"destination_port", number(5004)}}));
                    // Run even when the staging refused the value, since the two outcomes are
                    // compared afterwards.
                    activating = message_of(
                        [&]
                        {
                            router->activate_receiver(make_receiver_activation_request(
                                resource("rx"), connection(endpoint(active))));
                        });
                }
                else
                {
                    // Same shape as for the receiver: the tested value in the first leg, an empty
                    // second leg.
                    web::json::value staged_endpoint = web::json::value::object();
                    staged_endpoint[wide("transport_params")] = array(leg({{field, text(address)}}), leg({}));
                    staging = message_of(
                        [&] {
                            router->validate_sender_patch(
                                make_sender_patch_request(resource("tx"), json("{}"), staged_endpoint));
                        });
                    // Ports are given as plain numbers in both legs and the second destination is
                    // a valid multicast address, which leaves the first destination as the only
                    // doubtful value.
                    const auto active = array(leg({{field, text(address)},
                                                   {"destination_port", number(5004)},
                                                   {"source_port", number(5004)}}),
                                              leg({{field, text("239.9.9.2")},
                                                   {"destination_port", number(5004)},
                                                   {"source_port", number(5004)}}));
                    activating = message_of(
                        [&] {
                            router->activate_sender(
                                make_sender_activation_request(resource("tx"), connection(endpoint(active))));
                        });
                }
                // "auto" is resolved before an activation sees it; staging lets it through.
                if (address == "auto")
                {
                    // The activation above was tried with "auto" too, but its result is ignored:
                    // in real use the address would have been replaced by then.
                    EXPECT_EQ(staging, "");
                    continue;
                }
                // Three outcomes are told apart. If the staging accepts, the activation must
                // accept as well. If both refuse, the messages are compared. If only the staging
                // refuses, nothing is checked, because being stricter leaves no staged value that
                // cannot be activated.
                if (staging.empty())
                {
                    EXPECT_EQ(activating, "");
                }
                else if (!activating.empty())
                {
                    ++refused;
                    // A text on the staging's own list may differ from the activation's; any other
                    // must match it word for word.
                    if (std::find(staging_texts.begin(), staging_texts.end(), staging) == staging_texts.end())
                    {
                        EXPECT_EQ(staging, activating);
                    }
                }
            }
        }
    }
    // Two IPv6 settings, three fields and eleven addresses besides "auto" give 66 compared
    // combinations; more than 20 of them have to be refused by both sides.
    EXPECT_GT(refused, 20u);
    // Many of these activations ended in an exception, and none of them may have left the board
    // locked.
    EXPECT_TRUE(board_unlocked(0));
}

TEST_F(CommandRouterChecksTest, ReceiverAutoResolutionOfADualLegStream)
{
    RxStreamState& stream = add_rx(0, 0, EssenceKind::video, "rx-dual");
    // The request below has two legs and both are indexed, so the test stops here if the channel
    // does not give two.
    ASSERT_EQ(stream.leg_count, 2u);
    auto request = make_receiver_auto_request(json(R"({"id": "rx-dual", "device_id": "device-0"})"),
                                              json("{}"), json(R"([
        {"interface_ip": "auto", "multicast_ip": "auto", "source_ip": "auto", "destination_port": "auto"},
        {"interface_ip": "auto", "multicast_ip": "239.9.9.9", "destination_port": 5004, "rtp_enabled": false,
         "source_ip": "junk"}])"));

    // Changes the request in place; the results are read from its transport_params.
    router->resolve_receiver_auto(request);

    const auto& legs = request.transport_params;
    ASSERT_EQ(legs.size(), 2u);
    EXPECT_EQ(legs[0].interface_ip, std::optional<std::string>("192.168.10.11"));
    EXPECT_EQ(legs[0].multicast_ip, std::optional<std::string>("239.10.0.1"));
    EXPECT_EQ(legs[0].source_ip, std::optional<std::string>("0.0.0.0"));
    EXPECT_EQ(legs[0].destination_port, std::optional<std::int32_t>(5004));
    // The first leg did not mention rtp_enabled and gets true; the explicit false of the second
    // leg is kept below.
    EXPECT_EQ(legs[0].rtp_enabled, std::optional<bool>(true));
    EXPECT_EQ(legs[1].interface_ip, std::optional<std::string>("192.168.20.11"));
    // Values that are not "auto" stay, valid or not.
    EXPECT_EQ(legs[1].multicast_ip, std::optional<std::string>("239.9.9.9"));
    EXPECT_EQ(legs[1].destination_port, std::optional<std::int32_t>(5004));
    EXPECT_EQ(legs[1].rtp_enabled, std::optional<bool>(false));
    // Resolving does not validate: "junk" passes through here and is left for the patch validation
    // to refuse.
    EXPECT_EQ(legs[1].source_ip, std::optional<std::string>("junk"));
}

TEST_F(CommandRouterChecksTest, ReceiverAutoResolutionTakesAbsenceToo)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx");
    stream.legs[0].multicast_ip.reset(); // a unicast stream has no multicast address
    // Different from the 5004 seen in the dual-leg test, so the expected port can only come from
    // this stream's state.
    stream.legs[0].destination_port = 6000;
    // The port is 0 instead of "auto", and both must be resolved the same way: 0 becomes the
    // stream's 6000.
    auto request = make_receiver_auto_request(json(R"({"id": "rx", "device_id": "device-0"})"), json("{}"),
                                              json(R"([{"multicast_ip": "auto", "destination_port": 0}])"));

    router->resolve_receiver_auto(request);

    // With no address to put in, the field is emptied; the text "auto" must not remain as if it
    // were an address.
    EXPECT_FALSE(request.transport_params[0].multicast_ip);
    EXPECT_EQ(request.transport_params[0].destination_port, std::optional<std::int32_t>(6000));
    // The request did not name an interface, and a missing one is not filled in.
    EXPECT_FALSE(request.transport_params[0].interface_ip);
}

TEST_F(CommandRouterChecksTest, SenderAutoResolutionOfADualLegStream)
{
    // An audio stream on the dual-leg channel, so the expected ports are its own 5006 and not the
    // 5004 of the video stream.
    add_tx(0, 0, EssenceKind::audio, "tx-dual");
    auto request =
        make_sender_auto_request(json(R"({"id": "tx-dual", "device_id": "device-0"})"), json("{}"), json(R"([
        {"source_ip": "auto", "destination_ip": "auto", "destination_port": "auto", "source_port": "auto"},
        {"source_ip": "auto", "destination_ip": "239.7.7.7", "destination_port": 7000, "source_port": 0}])"));

    router->resolve_sender_auto(request);

    const auto& legs = request.transport_params;
    EXPECT_EQ(legs[0].source_ip, std::optional<std::string>("192.168.10.11"));
    EXPECT_EQ(legs[0].destination_ip, std::optional<std::string>("239.10.128.2"));
    EXPECT_EQ(legs[0].destination_port, std::optional<std::int32_t>(5006));
    EXPECT_EQ(legs[0].source_port, std::optional<std::int32_t>(5006));
    EXPECT_EQ(legs[0].rtp_enabled, std::optional<bool>(true));
    EXPECT_EQ(legs[1].source_ip, std::optional<std::string>("192.168.20.11"));
    EXPECT_EQ(legs[1].destination_ip, std::optional<std::string>("239.7.7.7"));
    EXPECT_EQ(legs[1].destination_port, std::optional<std::int32_t>(7000));
    // The source_port of 0 was taken as "auto" and became 5006, although the destination_port next
    // to it kept its explicit 7000.
    EXPECT_EQ(legs[1].source_port, std::optional<std::int32_t>(5006));

    // One leg for a stream that has two. The count is also checked here and not only in the patch
    // validation, so this call cannot pair legs wrongly.
    auto wrong = make_sender_auto_request(json(R"({"id": "tx-dual", "device_id": "device-0"})"), json("{}"),
                                          json("[{}]"));
    EXPECT_THROW(router->resolve_sender_auto(wrong), UnexpectedLegCountException);
}

// A well-formed description, but of audio: it has no format parameters, so reading it as video
// fails at the missing sampling.
const char* audio_sdp = "v=0\r\n"
                        "o=- 1 1 IN IP4 192.168.10.20\r\n"
                        "s=Audio\r\n"
                        "t=0 0\r\n"
                        "m=audio 5006 RTP/AVP 97\r\n"
                        "c=IN IP4 239.10.0.2/32\r\n"
                        "a=rtpmap:97 L24/48000/8\r\n";

TEST_F(CommandRouterChecksTest, ReceiverSdpWritesColorimetryAndTcsIntoTheVideoStream)
{
    // The running flag decides whether the written properties are also applied. A null warning
    // means that no warning at all may appear.
    struct Case
    {
        const char* colorimetry;
        const char* tcs;
        bool running;
        // Compared in order, so colorimetry has to be written before the transfer characteristic.
        Writes writes;
        const char* warning;
    };
    // The two values are independent: an unsupported one is skipped with a warning and the other
    // is still written. ALPHA with SDR, for example, gives the single write of transfer
    // characteristic 0, and BT2020 with ST2084 the single write of colorimetry 2.
    const Case cases[] = {
        {"BT2100", "PQ", true, {{TLX_VIDEO_COLORIMETRY, 3}, {TLX_VIDEO_TRANSFER_CHARACTERISTIC, 2}}, nullptr},
        {"BT601",
         "HLG",
         false,
         {{TLX_VIDEO_COLORIMETRY, 0}, {TLX_VIDEO_TRANSFER_CHARACTERISTIC, 1}},
         nullptr},
        {"ALPHA",
         "SDR",
         false,
         {{TLX_VIDEO_TRANSFER_CHARACTERISTIC, 0}},
         "Unsupported RX SDP colorimetry 'ALPHA' - keeping current hardware value"},
        {"BT2020",
         "ST2084",
         true,
         {{TLX_VIDEO_COLORIMETRY, 2}},
         "Unsupported RX SDP transfer characteristic 'ST2084' - keeping current hardware value"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.colorimetry) + " " + c.tcs);
        RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");
        stream.running = c.running;
        // Warnings from the previous case would otherwise break the check that there are none.
        sink->clear();

        router->transport_file_parser_receiver(
            receiver_file("rx-video", "application/sdp", video_sdp(c.colorimetry, c.tcs)));

        EXPECT_EQ(property_writes(), c.writes);
        // A running stream needs exactly one apply for both writes together; a stopped one only
        // gets its properties set.
        EXPECT_EQ(calls("TLQ_ApplyStreamProperties").size(), c.running ? 1u : 0u);
        // The values are logged as they stood in the SDP, also when they are unsupported.
        EXPECT_TRUE(sink->has(spdlog::level::debug,
                              "transport_file_parser_receiver: receiver_id=rx-video colorimetry=" +
                                  std::string(c.colorimetry) + " tcs=" + c.tcs));
        if (c.warning)
        {
            EXPECT_TRUE(sink->has(spdlog::level::warn, c.warning));
        }
        else
        {
            EXPECT_TRUE(sink->at(spdlog::level::warn).empty());
        }
        EXPECT_TRUE(board_unlocked(0));
        // The next case registers the same id again, so this stream has to go first or there would
        // be two of that name.
        device().rx_streams.clear();
    }
}

TEST_F(CommandRouterChecksTest, ReceiverSdpChangesNothingWhenNothingIsSupportedOrTheReceiverIsNotVideo)
{
    add_rx(0, 1, EssenceKind::video, "rx-video");
    add_rx(0, 0, EssenceKind::audio, "rx-audio");

    // Both values are unknown, so there is nothing to write.
    router->transport_file_parser_receiver(
        receiver_file("rx-video", "application/sdp", video_sdp("ALPHA", "BETA")));
    // The SDP is a perfectly good video one; it is the receiver's audio type that stops the write.
    router->transport_file_parser_receiver(
        receiver_file("rx-audio", "application/sdp", video_sdp("BT2100", "PQ")));

    // Not even a board lock was taken for either request, so with nothing to write the board is
    // left alone.
    EXPECT_TRUE(tsim::call_log().empty());
    EXPECT_TRUE(sink->has(spdlog::level::debug,
                          "transport_file_parser_receiver: receiver_id=rx-audio colorimetry=BT2100 tcs=PQ"));
}

TEST_F(CommandRouterChecksTest, ReceiverSdpFailuresAreWarningsExceptTheType)
{
    add_rx(0, 1, EssenceKind::video, "rx-video");

    // A wrong type is the one failure the caller gets to see; it is thrown before the SDP text
    // matters.
    EXPECT_EQ(
        message_of(
            [&]
            { router->transport_file_parser_receiver(receiver_file("rx-video", "application/json", "{}")); }),
        "Unsupported transport file type: application/json");

    struct Case
    {
        const char* id;
        std::string sdp;
        // Only a part of the message, because the exact text of a parser error is not fixed for
        // the row that is no SDP at all.
        const char* warning_part;
    };
    const Case cases[] = {
        {"rx-video", audio_sdp,
         "Failed to parse receiver transport file: missing format parameter: sampling"},
        {"rx-video", "this is no SDP", "Failed to parse receiver transport file: "},
        {"rx-other", video_sdp("BT709", "SDR"),
         "Failed to parse receiver transport file: Resource not found: rx-other of type receiver"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.warning_part);
        sink->clear();
        // All three rows fail inside the call, yet none may throw: the request must go on although
        // its SDP could not be used.
        EXPECT_NO_THROW(
            router->transport_file_parser_receiver(receiver_file(c.id, "application/sdp", c.sdp)));
        const auto warnings = sink->at(spdlog::level::warn);
        // Exactly one warning for each failure; the assertion also protects the index below.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], HasSubstr(c.warning_part));
    }
    EXPECT_TRUE(tsim::call_log().empty());
}

TEST_F(CommandRouterChecksTest, ABoardFailureAfterTheLockIsAWarningWithTheLockReleased)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");
    // Running, so that an apply would follow if the writes succeeded; its absence below then means
    // something.
    stream.running = true;
    // Makes a property write fail, which happens once the board is locked and before anything is
    // applied.
    fail("TLQ_SetStreamPropertyFromIndex", 0, 2);

    EXPECT_NO_THROW(router->transport_file_parser_receiver(
        receiver_file("rx-video", "application/sdp", video_sdp("BT709", "HLG"))));

    EXPECT_EQ(sink->at(spdlog::level::warn).size(), 1u);
    // A set of properties that was only partly written must not be applied to the running stream.
    EXPECT_TRUE(calls("TLQ_ApplyStreamProperties").empty());
    // One unlock despite the exception: the lock is released on the failure path as well, and not
    // twice.
    EXPECT_EQ(calls("TLQ_UnlockBoard").size(), 1u);
    EXPECT_TRUE(board_unlocked(0));
}

TEST_F(CommandRouterChecksTest, TransportFileSetterFillsTheSendersSdp)
{
    add_tx(0, 1, EssenceKind::video, "tx-video");
    // The resource has no device_id here, so the sender must be found by its id alone.
    auto request = make_sender_transport_file_request(
        json(R"({"id": "tx-video"})"),
        json(
            R"({"active": {"transport_params": [{"source_ip": "192.168.10.11", "destination_ip": "239.70.0.1", "destination_port": 5004}]}})"),
        json("null"));

    router->transport_file_setter_sender(request);

    EXPECT_EQ(request.transport_file.type, "application/sdp");
    // Parses the text back with the NMOS library, which shows that it is a valid description and
    // not just one with the right fragments.
    const auto params = nmos::get_sdp_parameters(sdp::parse_session_description(request.transport_file.data));
    EXPECT_EQ(nmos::get_video_raw_parameters(params).width, 1920u);
    // The address comes from the active parameters of the request; the slash is there because a
    // time to live follows it for IPv4 multicast.
    EXPECT_THAT(request.transport_file.data, HasSubstr("c=IN IP4 239.70.0.1/"));

    // The leg count is right but the leg is empty, so the first thing found missing is the source
    // address.
    auto incomplete = make_sender_transport_file_request(
        json(R"({"id": "tx-video"})"), json(R"({"active": {"transport_params": [{}]}})"), json("null"));
    EXPECT_EQ(message_of([&] { router->transport_file_setter_sender(incomplete); }),
              "Source IP is required for SDP generation");
    // The failure leaves the file empty; no half-made SDP may be handed on.
    EXPECT_TRUE(incomplete.transport_file.data.empty());
}

// Uses boards without channels and builds its own router in each test, since the number of boards
// differs from test to test.
class SystemParametersTest : public BoardTableTest
{
protected:
    // The serial number is a parameter so that several boards in one table can be told apart.
    static nlohmann::json board(std::uint32_t serial)
    {
        nlohmann::json b = ip_board({}, {}, {"10.0.0.1"}, serial);
        // Starting values 0 and 6 differ from all those the tests write, so a board that was not
        // reached can be recognised.
        b["ip"]["ptp_configuration"] = {{"domain_number", 0}, {"announce_receipt_timeout", 6}};
        return b;
    }

    // Takes the domain number from byte 16 and the announce receipt timeout from byte 29 of the
    // simulated block. They are returned as int, so that they compare and print as numbers and not
    // as characters.
    static std::pair<int, int> ptp_of(std::uint32_t board)
    {
        const auto block = tsim::ptp_configuration(board);
        return {block[16], block[29]};
    }
};

TEST_F(SystemParametersTest, EveryBoardGetsThemInBoardOrder)
{
    load({board(1), board(2)});
    CommandRouter router(mapping, logger);
    SystemParameters parameters;
    parameters.heartbeat_interval = 5;
    parameters.domain_number = 127;
    parameters.announce_receipt_timeout = 3;

    router.update_system_parameters(parameters);

    // The log keeps the calls in the order they were made, so the board numbers 0 and 1 below
    // check the order as well as the count.
    const auto writes = calls("TLX_SetPTPConfiguration");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].board, std::optional<std::uint32_t>(0));
    EXPECT_EQ(writes[1].board, std::optional<std::uint32_t>(1));
    EXPECT_EQ(ptp_of(0), std::make_pair(127, 3));
    EXPECT_EQ(ptp_of(1), std::make_pair(127, 3));
}

TEST_F(SystemParametersTest, TheFirstFailingBoardEndsTheLoop)
{
    load({board(1), board(2), board(3)});
    CommandRouter router(mapping, logger);
    // Board 1 is the middle one of three, which leaves one board before the failure and one after
    // it.
    fail("TLX_SetPTPConfiguration", 1);
    SystemParameters parameters;
    parameters.domain_number = 42;
    parameters.announce_receipt_timeout = 4;

    EXPECT_THROW(router.update_system_parameters(parameters), std::exception);

    // The board written before the failure keeps the new values: nothing is rolled back, so after
    // an exception the boards can differ.
    EXPECT_EQ(ptp_of(0), std::make_pair(42, 4));
    EXPECT_EQ(ptp_of(1), std::make_pair(0, 6));
    // Board 2 still has its starting values although it works, because the loop ended at board 1.
    EXPECT_EQ(ptp_of(2), std::make_pair(0, 6));
}

} // namespace
