/*
 * Checks how node settings are defaulted and read, and how the builders turn settings and ids into
 * node, device, source, flow, sender, receiver and connection documents. No server runs here: a
 * test calls a function and compares the result with a JSON literal, a string or the text of an
 * exception. The ids and test_settings() are shared, but settings are returned by value, so a test
 * can change a key for itself alone. The two closing tests hand finished documents to the schema
 * validator, one expecting acceptance and the other rejection.
 */
#include "nmos/capabilities.h"
#include "nmos/connection_resources.h"
#include "nmos/node_resources.h"
#include "nmos/settings.h"
#include "schema_validation.h"

#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace
{
// utility::string_t is wide on Windows and narrow elsewhere, so literals pass through here to
// compile and compare on both.
utility::string_t T(const char* text)
{
    return utility::conversions::to_string_t(text);
}

// Malformed text throws from parse, so a typing error in an expected literal fails the test
// instead of comparing as some other value.
web::json::value J(const char* text)
{
    return web::json::value::parse(T(text));
}

// The ids differ in their last digit only, so a builder that swaps two of them shows up plainly in
// a comparison. They keep the UUID layout because the same ids go into the documents checked
// against the schemas.
const nmos::id node_id = T("5a1e4b1c-0b2a-5c3d-8e4f-000000000001");
const nmos::id device_id = T("5a1e4b1c-0b2a-5c3d-8e4f-000000000002");
const nmos::id source_id = T("5a1e4b1c-0b2a-5c3d-8e4f-000000000003");
const nmos::id flow_id = T("5a1e4b1c-0b2a-5c3d-8e4f-000000000004");
const nmos::id sender_id = T("5a1e4b1c-0b2a-5c3d-8e4f-000000000005");
const nmos::id receiver_id = T("5a1e4b1c-0b2a-5c3d-8e4f-000000000006");

nmos::settings test_settings()
{
    return J(R"({"label": "Studio A", "description": "Rack 3", "host_name": "node1.example.com",
                 "host_addresses": ["192.0.2.10"], "host_address": "192.0.2.10", "node_port": 3212,
                 "connection_port": 3215, "manifest_port": 3212, "href_mode": 2, "server_secure": false})");
}

std::vector<utility::string_t> hosts_for(const char* settings)
{
    return nmos::get_hosts(J(settings));
}
} // namespace

TEST(NodeSettings, DefaultsFillOnlyMissingKeys)
{
    // Neither value is the default, so an insert that overwrote existing keys would be caught by
    // the next two expectations.
    nmos::settings settings = J(R"({"node_port": 8080, "label": "mine"})");
    nmos::insert_node_default_settings(settings);
    EXPECT_EQ(8080, nmos::fields::node_port(settings));
    EXPECT_EQ(T("mine"), nmos::fields::label(settings));
    EXPECT_EQ(3215, nmos::fields::connection_port(settings));
    // The manifest port has a default of its own: it stays 3212 although node_port was given as
    // 8080.
    EXPECT_EQ(3212, nmos::fields::manifest_port(settings));
    EXPECT_EQ(3210, nmos::fields::registration_port(settings));
    EXPECT_EQ(T("local."), nmos::fields::domain(settings));
    EXPECT_FALSE(nmos::fields::server_secure(settings));
    EXPECT_EQ(0u, nmos::fields::server_certificates(settings).size());
    // machine-dependent values are there and consistent
    EXPECT_FALSE(nmos::fields::seed_id(settings).empty());
    // This has to be an assertion that ends the test, since the next line reads element 0.
    ASSERT_GE(nmos::fields::host_addresses(settings).size(), 1u);
    EXPECT_EQ(nmos::fields::host_addresses(settings).at(0).as_string(), nmos::fields::host_address(settings));

    // a second insert changes nothing, the random seed included
    const auto before = settings;
    nmos::insert_node_default_settings(settings);
    EXPECT_EQ(before, settings);
}

TEST(NodeSettings, RefusesSettingsThatAreNoObject)
{
    // An array is well-formed JSON but has no keys to fill, so it must be refused rather than
    // converted to an object.
    nmos::settings settings = web::json::value::array();
    EXPECT_THROW(nmos::insert_node_default_settings(settings), std::invalid_argument);
}

TEST(NodeSettings, AccessorsNameAKeyOfTheWrongType)
{
    // Accessors convert nothing: the text "3212" is no port and the number 1 is no boolean.
    // 4294967296 is 2 to the power 32, a whole number but one too large for 32 bits, so it is
    // reported with the same message as a value of the wrong type.
    const auto settings = J(R"({"node_port": "3212", "label": 7, "server_secure": 1, "host_addresses": "x",
                                "connection_port": 4294967296})");
    // The reads are stored as functions so that each one throws inside the try block of the loop,
    // not while the table is being built. They capture settings by reference, which therefore has
    // to outlive the table.
    const struct
    {
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {[&] { nmos::fields::node_port(settings); }, "setting \"node_port\" is not a 32-bit integer"},
        {[&] { nmos::fields::connection_port(settings); },
         "setting \"connection_port\" is not a 32-bit integer"},
        {[&] { nmos::fields::label(settings); }, "setting \"label\" is not a string"},
        {[&] { nmos::fields::server_secure(settings); }, "setting \"server_secure\" is not a boolean"},
        {[&] { nmos::fields::host_addresses(settings); }, "setting \"host_addresses\" is not an array"},
    };
    for (const auto& c : cases)
    {
        // The exception is caught by hand because its message is compared as well as its type.
        // ADD_FAILURE does not leave the test, so the remaining cases still run after a read that
        // fails to throw.
        try
        {
            c.read();
            ADD_FAILURE() << "no exception for " << c.message;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(c.message, e.what());
        }
    }
}

TEST(NodeSettings, HostsFollowTheHrefMode)
{
    const struct
    {
        const char* settings;
        std::vector<const char*> hosts;
    } cases[] = {
        {R"({"href_mode": 0, "host_name": "n.example", "host_addresses": ["192.0.2.1"]})", {"192.0.2.1"}},
        {R"({"href_mode": 0, "server_secure": true, "host_name": "n.example", "host_addresses": ["192.0.2.1"]})",
         {"n.example"}},
        {R"({"href_mode": 1, "host_name": "n.example", "host_addresses": ["192.0.2.1"]})", {"n.example"}},
        {R"({"href_mode": 2, "host_name": "n.example", "host_addresses": ["192.0.2.1", "192.0.2.2"]})",
         {"192.0.2.1", "192.0.2.2"}},
        {R"({"href_mode": 3, "host_name": "n.example", "host_addresses": ["192.0.2.1"]})",
         {"n.example", "192.0.2.1"}},
        // the single address stands in for an empty list; a missing kind falls back to the other
        {R"({"href_mode": 2, "host_addresses": [], "host_address": "192.0.2.3"})", {"192.0.2.3"}},
        {R"({"href_mode": 1, "host_addresses": ["192.0.2.1"]})", {"192.0.2.1"}},
        {R"({"href_mode": 2, "host_name": "n.example"})", {"n.example"}},
        {R"({})", {"localhost"}},
    };
    for (const auto& c : cases)
    {
        // The rows share one expectation, so the settings text is attached to tell which row
        // failed.
        SCOPED_TRACE(c.settings);
        std::vector<utility::string_t> expected;
        for (const char* host : c.hosts)
        {
            expected.push_back(T(host));
        }
        // Vectors compare element by element, so the order of the hosts is checked too, as in mode
        // 3 where the name must precede the address.
        EXPECT_EQ(expected, hosts_for(c.settings));
    }
}

TEST(NodeSettings, HrefsBracketIpv6Hosts)
{
    const auto secure = J(R"({"server_secure": true})");
    // An IPv6 address contains colons itself; without the brackets the port could not be told from
    // the last group of the address.
    EXPECT_EQ(T("https://[fd00::1]:3212/x"), nmos::make_href(secure, T("fd00::1"), 3212, T("/x")));
    // A missing server_secure gives http, and the port is written even when it is the default one
    // of the scheme.
    EXPECT_EQ(T("http://192.0.2.1:80/"), nmos::make_href(J("{}"), T("192.0.2.1"), 80, T("/")));
}

TEST(NodeBuilder, ApiEndpointsAndHrefComeFromTheSettings)
{
    auto settings = test_settings();
    // Mode 3 yields two hosts, which shows the difference between the two fields below: href takes
    // the first host only, while the api endpoints list one entry for each host.
    settings[T("href_mode")] = web::json::value::number(3);
    const auto node =
        nmos::make_node(node_id, web::json::value::array({nmos::make_internal_clock(T("clk0"))}),
                        web::json::value::array(), settings);
    EXPECT_EQ(nmos::types::node, node.type);
    EXPECT_EQ(nmos::is04_versions::v1_3, node.version);
    EXPECT_EQ(T("Studio A"), node.data.at(T("label")).as_string());
    EXPECT_EQ(T("Rack 3"), node.data.at(T("description")).as_string());
    EXPECT_EQ(T("http://node1.example.com:3212/"), node.data.at(T("href")).as_string());
    EXPECT_EQ(T("node1.example.com"), node.data.at(T("hostname")).as_string());
    EXPECT_EQ(J(R"({"versions": ["v1.3"], "endpoints": [
                    {"host": "node1.example.com", "port": 3212, "protocol": "http"},
                    {"host": "192.0.2.10", "port": 3212, "protocol": "http"}]})"),
              node.data.at(T("api")));
}

TEST(DeviceBuilder, ControlsNameTheConnectionApiUnlessItIsOff)
{
    auto settings = test_settings();
    // The control href carries port 3215, the connection port, although the node itself is served
    // on 3212.
    auto device = nmos::make_device(device_id, node_id, {sender_id}, {}, settings);
    EXPECT_EQ(J(R"([{"href": "http://192.0.2.10:3215/x-nmos/connection/v1.1/",
                     "type": "urn:x-nmos:control:sr-ctrl/v1.1"}])"),
              device.data.at(T("controls")));
    EXPECT_EQ(web::json::value::array({web::json::value::string(sender_id)}), device.data.at(T("senders")));

    // A port of -1 turns the API off. The controls key must still be there, holding an empty
    // array, because at() throws for a missing key.
    settings[T("connection_port")] = web::json::value::number(-1);
    device = nmos::make_device(device_id, node_id, {}, {}, settings);
    EXPECT_EQ(0u, device.data.at(T("controls")).size());
}

TEST(SourceBuilder, AnEmptyClockNameIsNull)
{
    // The rate is given as the single number 25, yet the document has to spell out both parts,
    // with a denominator of 1.
    const auto source = nmos::make_source(source_id, device_id, T(""), nmos::rational(25),
                                          nmos::formats::data, test_settings());
    EXPECT_TRUE(source.data.at(T("clock_name")).is_null());
    EXPECT_EQ(J(R"({"numerator": 25, "denominator": 1})"), source.data.at(T("grain_rate")));
}

TEST(SourceBuilder, AudioChannelsLeaveOutAnEmptySymbol)
{
    const auto source =
        nmos::make_audio_source(source_id, device_id, T("clk1"), nmos::rational(48000),
                                {{T("Channel 1"), T("L")}, {T("Channel 2"), T("")}}, test_settings());
    EXPECT_EQ(J(R"([{"label": "Channel 1", "symbol": "L"}, {"label": "Channel 2"}])"),
              source.data.at(T("channels")));
    // No format is passed to this builder, unlike make_source, so it has to set the audio format
    // by itself.
    EXPECT_EQ(nmos::formats::audio, source.data.at(T("format")).as_string());
}

TEST(FlowBuilder, Ycbcr422ComponentsHalveTheChromaWidth)
{
    // In 4:2:2 sampling chroma is halved across but not down: 1920 / 2 gives 960 for Cb and Cr,
    // while the height stays 1080 for all three components.
    EXPECT_EQ(J(R"([{"name": "Y", "width": 1920, "height": 1080, "bit_depth": 10},
                    {"name": "Cb", "width": 960, "height": 1080, "bit_depth": 10},
                    {"name": "Cr", "width": 960, "height": 1080, "bit_depth": 10}])"),
              nmos::make_components(nmos::samplings::YCbCr_4_2_2, 1920, 1080, 10));
    try
    {
        // A sampling the builder does not know must throw and name itself in the message, so that
        // no components with guessed dimensions get into a flow.
        nmos::make_components(nmos::sampling{T("RGB-4:4:4")}, 1, 1, 8);
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ("unsupported sampling: \"RGB-4:4:4\"", e.what());
    }
}

TEST(SenderBuilder, ManifestHrefIsServedOnTheManifestPortUnlessItIsOff)
{
    auto settings = test_settings();
    // The shared settings use 3212 for both the node and the manifest port, so only a third number
    // proves which setting the href is built from.
    settings[T("manifest_port")] = web::json::value::number(3299);
    EXPECT_EQ(T("http://192.0.2.10:3299/x-manifest/senders/") + sender_id + T("/manifest"),
              nmos::make_manifest_href(sender_id, settings).as_string());
    settings[T("manifest_port")] = web::json::value::number(-1);
    // With the port off the result is a JSON null, which make_sender accepts as its manifest
    // argument, as the schema test below does for a sender without a manifest.
    EXPECT_TRUE(nmos::make_manifest_href(sender_id, settings).is_null());
}

TEST(Subscription, SetsTheActiveFlagThePeerAndTheVersion)
{
    auto sender = nmos::make_sender(sender_id, flow_id, nmos::transports::rtp_mcast, device_id,
                                    web::json::value::null(), {T("eth0")}, test_settings());
    // The type of the resource decides which key takes the peer's id: receiver_id in a sender,
    // sender_id in a receiver.
    nmos::set_resource_subscription(sender, true, receiver_id, nmos::tai{100, 7});
    EXPECT_EQ(J((R"({"receiver_id": ")" + utility::conversions::to_utf8string(receiver_id) +
                 R"(", "active": true})")
                    .c_str()),
              sender.data.at(T("subscription")));
    // The version is written as seconds, a colon and nanoseconds, so tai{100, 7} becomes 100:7
    // with no padding of the second part.
    EXPECT_EQ(T("100:7"), sender.data.at(T("version")).as_string());

    auto receiver =
        nmos::make_video_receiver(receiver_id, device_id, nmos::transports::rtp, {}, test_settings());
    // An empty peer id becomes a JSON null; the key itself stays in the subscription.
    nmos::set_resource_subscription(receiver, false, {}, nmos::tai{101, 0});
    EXPECT_EQ(J(R"({"sender_id": null, "active": false})"), receiver.data.at(T("subscription")));

    auto flow = nmos::make_data_flow(flow_id, source_id, device_id, nmos::media_types::video_smpte291,
                                     test_settings());
    // A flow has no subscription, so the call must throw rather than add one to the document.
    EXPECT_THROW(nmos::set_resource_subscription(flow, true, {}, nmos::tai{}), std::invalid_argument);
}

TEST(CapsConstraints, HoldOnlyWhatIsGiven)
{
    // A limit that was not given must be absent from the constraint, not null: here neither
    // minimum nor maximum appears next to the enum.
    EXPECT_EQ(J(R"({"enum": [1920]})"), nmos::make_caps_integer_constraint({1920}));
    EXPECT_EQ(J(R"({"minimum": 1, "maximum": 16})"), nmos::make_caps_integer_constraint({}, 1, 16));
    // The rational is reduced to lowest terms before it is written: 60000/2002 divided by 2 on
    // both sides is 30000/1001.
    EXPECT_EQ(J(R"({"enum": [{"numerator": 30000, "denominator": 1001}]})"),
              nmos::make_caps_rational_constraint({nmos::rational(60000, 2002)}));
    EXPECT_EQ(J(R"({"enum": ["progressive"]})"),
              nmos::make_caps_string_constraint({T("progressive")}, T("")));
    EXPECT_EQ(J(R"({"pattern": "^inter"})"), nmos::make_caps_string_constraint({}, T("^inter")));
}

TEST(ConnectionBuilders, OneOrTwoLegsInEveryPart)
{
    for (const bool two_legs : {false, true})
    {
        SCOPED_TRACE(two_legs);
        // Constraints, staged and active parameters are parallel arrays with one entry for each
        // leg, so their sizes must agree.
        const std::size_t legs = two_legs ? 2 : 1;
        const auto sender = nmos::make_connection_rtp_sender(sender_id, two_legs);
        EXPECT_EQ(nmos::is05_versions::v1_1, sender.version);
        EXPECT_EQ(nmos::types::sender, sender.type);
        EXPECT_EQ(legs, sender.data.at(T("constraints")).size());
        EXPECT_EQ(legs, sender.data.at(T("staged")).at(T("transport_params")).size());
        EXPECT_EQ(legs, sender.data.at(T("active")).at(T("transport_params")).size());
        EXPECT_EQ(J(R"({"data": null, "type": null})"), sender.data.at(T("transportfile")));
        // Index legs - 1 picks the last leg: entry 0 with one leg and entry 1 with two. The second
        // leg is thereby shown to start with the same values as a single one.
        EXPECT_EQ(J(R"({"source_ip": "auto", "destination_ip": "auto", "source_port": "auto",
                        "destination_port": "auto", "rtp_enabled": true})"),
                  sender.data.at(T("active")).at(T("transport_params")).at(legs - 1));

        const auto receiver = nmos::make_connection_rtp_receiver(receiver_id, two_legs);
        EXPECT_EQ(nmos::types::receiver, receiver.type);
        EXPECT_EQ(legs, receiver.data.at(T("constraints")).size());
        EXPECT_EQ(legs, receiver.data.at(T("staged")).at(T("transport_params")).size());
        // A receiver starts with null for source_ip and multicast_ip, where a sender has "auto"
        // for its addresses; only interface_ip and destination_port are "auto" here.
        EXPECT_EQ(J(R"({"source_ip": null, "multicast_ip": null, "interface_ip": "auto",
                        "destination_port": "auto", "rtp_enabled": true})"),
                  receiver.data.at(T("staged")).at(T("transport_params")).at(legs - 1));
    }
    // Passing the file's text is enough: the builder adds the SDP media type, whereas both fields
    // were null for the senders above that were made without it.
    const auto with_file = nmos::make_connection_rtp_sender(sender_id, false, T("v=0\r\n"));
    EXPECT_EQ(J(R"({"data": "v=0\r\n", "type": "application/sdp"})"), with_file.data.at(T("transportfile")));
}

// What the builders make is what real controllers receive: it must satisfy the official schemas.
TEST(BuildersAgainstSchemas, EveryResourceValidates)
{
    const auto settings = test_settings();
    // One clock of each kind is included, so that both shapes are checked as part of the node
    // document.
    const auto clocks =
        web::json::value::array({nmos::make_internal_clock(T("clk0")),
                                 nmos::make_ptp_clock(T("clk1"), false, T("ac-de-48-ff-fe-00-11-22"), true)});
    // The senders and receivers below that are bound to an interface use this same name, vexa-0-0.
    const auto interfaces =
        J(R"([{"name": "vexa-0-0", "chassis_id": null, "port_id": "a1-b2-c3-d4-e5-f6"}])");
    const auto manifest = nmos::make_manifest_href(sender_id, settings);
    using schema_check::is04;
    using schema_check::is05;

    // The order of this list matters, since documents are picked from it again by position further
    // down. Counting from 0, the sources are 2 to 4, the video flow is 5, and the video and data
    // receivers are 10 and 12. Add new cases at the end, or adjust those indexes; otherwise a name
    // would be paired with another document.
    std::vector<schema_check::Case> cases = {
        {"node", is04("node.json"), nmos::make_node(node_id, clocks, interfaces, settings).data},
        {"device", is04("device.json"),
         nmos::make_device(device_id, node_id, {sender_id}, {receiver_id}, settings).data},
        {"video source", is04("source_generic.json"),
         nmos::make_video_source(source_id, device_id, T("clk0"), nmos::rational(50), settings).data},
        {"audio source", is04("source_audio.json"),
         nmos::make_audio_source(source_id, device_id, T("clk1"), nmos::rational(48000),
                                 {{T("Channel 1"), T("L")}, {T("Channel 2"), T("")}}, settings)
             .data},
        {"data source", is04("source_data.json"),
         nmos::make_source(source_id, device_id, T(""), nmos::rational(25), nmos::formats::data, settings)
             .data},
        {"video flow", is04("flow_video_raw.json"),
         nmos::make_raw_video_flow(flow_id, source_id, device_id, nmos::rational(60000, 1001), 1920, 1080,
                                   T("interlaced_tff"), T("BT709"), T("SDR"), nmos::samplings::YCbCr_4_2_2,
                                   10, settings)
             .data},
        {"audio flow", is04("flow_audio_raw.json"),
         nmos::make_raw_audio_flow(flow_id, source_id, device_id, nmos::rational(48000), 24, settings).data},
        {"ANC flow", is04("flow_sdianc_data.json"),
         nmos::make_data_flow(flow_id, source_id, device_id, nmos::media_types::video_smpte291, settings)
             .data},
        {"sender", is04("sender.json"),
         nmos::make_sender(sender_id, flow_id, nmos::transports::rtp, device_id, manifest, {T("vexa-0-0")},
                           settings)
             .data},
        {"sender without manifest", is04("sender.json"),
         nmos::make_sender(sender_id, {}, nmos::transports::rtp_mcast, device_id, web::json::value::null(),
                           {}, settings)
             .data},
        {"video receiver", is04("receiver_video.json"),
         nmos::make_video_receiver(receiver_id, device_id, nmos::transports::rtp, {T("vexa-0-0")}, settings)
             .data},
        {"audio receiver", is04("receiver_audio.json"),
         nmos::make_audio_receiver(receiver_id, device_id, nmos::transports::rtp, {}, 24, settings).data},
        {"data receiver", is04("receiver_data.json"),
         nmos::make_data_receiver(receiver_id, device_id, nmos::transports::rtp, {},
                                  nmos::media_types::video_smpte291, settings)
             .data},
    };
    // the aggregate schemas accept the same documents (exactly one branch of "oneOf")
    cases.push_back({"video source (any)", is04("source.json"), cases[2].document});
    cases.push_back({"audio source (any)", is04("source.json"), cases[3].document});
    cases.push_back({"data source (any)", is04("source.json"), cases[4].document});
    cases.push_back({"video flow (any)", is04("flow.json"), cases[5].document});
    // Position 11, the audio receiver, is passed over here, as are the audio and ANC flows at 6
    // and 7; those are checked against their specific schemas only.
    cases.push_back({"video receiver (any)", is04("receiver.json"), cases[10].document});
    cases.push_back({"data receiver (any)", is04("receiver.json"), cases[12].document});

    for (const bool two_legs : {false, true})
    {
        // The suffix keeps the case names distinct, so a failure tells which of the two passes it
        // came from.
        const std::string legs = two_legs ? " (two legs)" : " (one leg)";
        const auto sender = nmos::make_connection_rtp_sender(sender_id, two_legs, T("v=0\r\n"));
        const auto receiver = nmos::make_connection_rtp_receiver(receiver_id, two_legs);
        cases.push_back(
            {"sender constraints" + legs, is05("constraints-schema.json"), sender.data.at(T("constraints"))});
        // The staged and active parts are validated separately, though against the same response
        // schema, because the builder fills in both.
        cases.push_back(
            {"sender staged" + legs, is05("sender-response-schema.json"), sender.data.at(T("staged"))});
        cases.push_back(
            {"sender active" + legs, is05("sender-response-schema.json"), sender.data.at(T("active"))});
        cases.push_back({"receiver constraints" + legs, is05("constraints-schema.json"),
                         receiver.data.at(T("constraints"))});
        cases.push_back(
            {"receiver staged" + legs, is05("receiver-response-schema.json"), receiver.data.at(T("staged"))});
        cases.push_back(
            {"receiver active" + legs, is05("receiver-response-schema.json"), receiver.data.at(T("active"))});
    }
    // Everything goes to the validator in one call: 13 documents from the list, 6 repeated against
    // the aggregate schemas, and 6 for each of the two leg counts, 31 in all.
    EXPECT_TRUE(schema_check::validate(cases));
}

// The check itself must be able to fail, or the test above proves nothing.
TEST(BuildersAgainstSchemas, TheCheckRejectsABrokenDocument)
{
    auto node =
        nmos::make_node(node_id, web::json::value::array(), web::json::value::array(), test_settings()).data;
    // Erasing a key that is not there throws in cpprest, so this also relies on make_node having
    // written an href.
    node.erase(T("href"));
    // The staged part is copied out here, so it remains valid after the temporary resource is gone
    // and can be altered freely.
    auto receiver = nmos::make_connection_rtp_receiver(receiver_id, false).data.at(T("staged"));
    // The replacement is still a string, as "auto" was, so the schema has to reject it for its
    // form and not for its JSON type.
    receiver[T("transport_params")][0][T("interface_ip")] = web::json::value::string(T("not an address"));
    // The two faults are of different kinds, a missing property under an IS-04 schema and a badly
    // formed value under an IS-05 one, so both sets of schemas are shown to reject something.
    const auto result = schema_check::validate(
        {{"node without href", schema_check::is04("node.json"), node},
         {"bad interface_ip", schema_check::is05("receiver-response-schema.json"), receiver}});
    EXPECT_FALSE(result);
    // Both names must appear in the message, so the validator has to go on after the first failing
    // document and report each of them.
    EXPECT_NE(std::string::npos, std::string(result.message()).find("node without href"));
    EXPECT_NE(std::string::npos, std::string(result.message()).find("bad interface_ip"));
}
