// The IS-05 and IS-09 request records: lenient parsers, the strict IS-09 parser and the writers.

#include "connection/connection_requests.h"

#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{

using namespace quorvane::halvistra;

// Parses through the string type of cpprest, which is wide on Windows and narrow elsewhere.
// Malformed text throws json_exception from this helper, so each test document has to be
// well-formed JSON, even where the test wants a record full of defaults.
web::json::value json(const std::string& text)
{
    return web::json::value::parse(utility::conversions::to_string_t(text));
}

// Ids and flow ids are held as utility::string_t, so expected values need this conversion. Members
// such as version and label are plain UTF-8 strings and are compared directly.
utility::string_t wide(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

// By default cpprest keeps object fields sorted by name, so the expected texts list members
// alphabetically, whatever order the writer sets them in.
std::string text_of(const web::json::value& value)
{
    return utility::conversions::to_utf8string(value.serialize());
}

TEST(ConnectionRequestsTest, PortsTakeIntegersAndTheExactTextAuto)
{
    // The value is pasted verbatim into a JSON document, so a string case carries its own quotes.
    // A port of nullopt means that the parser must leave the member unset.
    struct Case
    {
        const char* value;
        std::optional<std::int32_t> port;
    };
    // Only a JSON integer or the lower-case text "auto" gives a port, and "auto" becomes 0.
    // Negative numbers pass, so the parser does no range check at zero. The last value is
    // 4294967296 + 5004: cut to 32 bits it would look like 5004, so it has to be refused instead.
    // In the same way 5004.5 must not be rounded to 5004.
    const Case cases[] = {
        {"5004", 5004},
        {"0", 0},
        {"-1", -1},
        {"\"auto\"", 0},
        {"\"AUTO\"", std::nullopt},
        {"\"Auto\"", std::nullopt},
        {"\"5004\"", std::nullopt},
        {"5004.5", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"4294972300", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        const auto rx =
            receiver_transport_params_from_json(json(std::string("{\"destination_port\": ") + c.value + "}"));
        EXPECT_EQ(rx.destination_port, c.port);
        // The same value goes into both sender ports, which holds them to the rule of the receiver
        // port.
        const auto tx = sender_transport_params_from_json(
            json(std::string("{\"destination_port\": ") + c.value + ", \"source_port\": " + c.value + "}"));
        EXPECT_EQ(tx.destination_port, c.port);
        EXPECT_EQ(tx.source_port, c.port);
    }
}

TEST(ConnectionRequestsTest, ReceiverLegKeepsTextsAutoAndSkipsNullsAndOtherTypes)
{
    // An address keeps "auto" as text, while a port turns it into 0. Null, a number in place of a
    // text and a text in place of a flag all leave the member unset, and the unknown member
    // "extra" is ignored.
    const auto leg = receiver_transport_params_from_json(json(
        R"({"interface_ip": "auto", "multicast_ip": null, "source_ip": 17, "rtp_enabled": "yes", "extra": 1})"));
    EXPECT_EQ(leg.interface_ip, std::optional<std::string>("auto"));
    EXPECT_FALSE(leg.multicast_ip);
    EXPECT_FALSE(leg.source_ip);
    EXPECT_FALSE(leg.rtp_enabled);
    EXPECT_FALSE(leg.destination_port);

    // Every member has its own value, and the record is compared as a whole, so a value stored in
    // the wrong member fails the test.
    const auto full = receiver_transport_params_from_json(json(
        R"({"interface_ip": "192.168.10.11", "multicast_ip": "239.1.1.1", "source_ip": "10.0.0.1", "rtp_enabled": false, "destination_port": 5004})"));
    ReceiverTransportParams expected;
    expected.interface_ip = "192.168.10.11";
    expected.multicast_ip = "239.1.1.1";
    expected.source_ip = "10.0.0.1";
    expected.rtp_enabled = false;
    expected.destination_port = 5004;
    EXPECT_EQ(full, expected);
}

TEST(ConnectionRequestsTest, DocumentsThatAreNotObjectsGiveDefaultRecords)
{
    // One value for each JSON type other than object. The lenient parsers must neither throw nor
    // invent content for them.
    for (const char* text : {"null", "[]", "3", "\"text\"", "true"})
    {
        SCOPED_TRACE(text);
        const auto value = json(text);
        EXPECT_EQ(receiver_transport_params_from_json(value), ReceiverTransportParams{});
        EXPECT_EQ(sender_transport_params_from_json(value), SenderTransportParams{});
        // For the records from here on, one or two members stand for the whole, as an empty text,
        // an empty list or an unset optional shows that nothing was read.
        const auto endpoint = receiver_endpoint_from_json(value);
        EXPECT_FALSE(endpoint.master_enable);
        EXPECT_TRUE(endpoint.transport_params.empty());
        EXPECT_TRUE(receiver_connection_resource_from_json(value).id.empty());
        EXPECT_TRUE(sender_connection_resource_from_json(value).transportfile.data.empty());
        EXPECT_TRUE(receiver_resource_from_json(value).media_types.empty());
        EXPECT_TRUE(sender_resource_from_json(value).flow_id.empty());
        EXPECT_FALSE(activation_from_json(value).mode);
        EXPECT_TRUE(transport_file_from_json(value).type.empty());
    }
}

TEST(ConnectionRequestsTest, ReceiverConnectionResourceParsesEndpointsAndConstraints)
{
    // Good and bad members are mixed on purpose: a wrong type costs only the member it stands in,
    // and its neighbours are still read. Staged and active go wrong in different places, so a
    // parser that mixed up the two endpoints would show.
    const auto resource = receiver_connection_resource_from_json(json(R"({
        "id": "rx-1", "version": "1:2",
        "constraints": [{"multicast_ip": {"enum": ["239.1.1.1"]}, "source_ip": {}}, 7, {"destination_port": {"minimum": 5000}}],
        "staged": {"master_enable": true, "sender_id": null, "activation": "now",
                   "transport_file": {"data": "v=0", "type": "application/sdp"},
                   "transport_params": [{"destination_port": "auto"}, 5]},
        "active": {"master_enable": "yes", "sender_id": "tx-9",
                   "activation": {"mode": "activate_immediate", "requested_time": null, "activation_time": "10:0"},
                   "transport_params": {"not": "an array"}}
    })"));
    EXPECT_EQ(resource.id, wide("rx-1"));
    EXPECT_EQ(resource.version, "1:2");
    // The element that is no object is skipped, so two maps remain.
    ASSERT_EQ(resource.constraints.size(), 2u);
    // The empty object given for source_ip still counts as a constraint, so the first map has two
    // entries.
    EXPECT_EQ(resource.constraints[0].size(), 2u);
    // A constraint is kept as the JSON value it came as, without being interpreted, so it
    // serializes back to the same text.
    EXPECT_EQ(text_of(resource.constraints[0].at("multicast_ip")), R"({"enum":["239.1.1.1"]})");
    // This was the third element of the array and moves to index 1 once the 7 is dropped.
    EXPECT_EQ(resource.constraints[1].count("destination_port"), 1u);

    EXPECT_TRUE(resource.staged.master_enable);
    EXPECT_FALSE(resource.staged.sender_id);
    EXPECT_FALSE(resource.staged.activation.mode);
    EXPECT_EQ(resource.staged.transport_file.data, "v=0");
    EXPECT_EQ(resource.staged.transport_file.type, "application/sdp");
    // Legs are treated differently from constraints: the 5 is not dropped but becomes a default
    // leg, so the number and order of the legs stay those of the document.
    ASSERT_EQ(resource.staged.transport_params.size(), 2u);
    EXPECT_EQ(resource.staged.transport_params[0].destination_port, std::optional<std::int32_t>(0));
    EXPECT_EQ(resource.staged.transport_params[1], ReceiverTransportParams{});

    // The text "yes" is no boolean and reads as false, the value of an absent master_enable.
    EXPECT_FALSE(resource.active.master_enable);
    EXPECT_EQ(resource.active.sender_id, std::optional<utility::string_t>(wide("tx-9")));
    EXPECT_EQ(resource.active.activation.mode, std::optional<std::string>("activate_immediate"));
    // Null unsets this one member only; the mode before it and the time after it are still read.
    EXPECT_FALSE(resource.active.activation.requested_time);
    EXPECT_EQ(resource.active.activation.activation_time, std::optional<std::string>("10:0"));
    // An object where the array of legs belongs gives no legs at all, not one leg made from that
    // object.
    EXPECT_TRUE(resource.active.transport_params.empty());
}

TEST(ConnectionRequestsTest, SenderAndReceiverResourcesReadTheirMembers)
{
    // Elements of the wrong type are dropped from text lists, so the 3 and the null vanish and the
    // remaining texts close up in order. The media types sit under "caps" in the document but
    // directly in the record.
    const auto receiver = receiver_resource_from_json(json(R"({
        "id": "rx", "device_id": "dev", "format": "urn:x-nmos:format:video", "label": "In", "description": "D",
        "transport": "urn:x-nmos:transport:rtp.mcast", "interface_bindings": ["eth0", 3, "eth1"],
        "caps": {"media_types": ["video/raw", null]}, "subscription": {"active": true, "sender_id": null},
        "version": "5:6"})"));
    EXPECT_EQ(receiver.device_id, wide("dev"));
    EXPECT_EQ(receiver.interface_bindings, (std::vector<std::string>{"eth0", "eth1"}));
    EXPECT_EQ(receiver.media_types, (std::vector<std::string>{"video/raw"}));
    EXPECT_TRUE(receiver.subscription.active);
    EXPECT_FALSE(receiver.subscription.sender_id);
    EXPECT_EQ(receiver.version, "5:6");

    // A single text is not taken as a list of one binding, so interface_bindings stays empty. The
    // numeric label becomes an empty text, not "5".
    const auto sender = sender_resource_from_json(json(R"({
        "id": "tx", "device_id": "dev", "flow_id": "flow", "manifest_href": "http://h/x", "label": 5,
        "interface_bindings": "eth0"})"));
    EXPECT_EQ(sender.flow_id, wide("flow"));
    EXPECT_EQ(sender.manifest_href, "http://h/x");
    EXPECT_TRUE(sender.label.empty());
    EXPECT_TRUE(sender.interface_bindings.empty());
}

TEST(ConnectionRequestsTest, RequestBuildersCopyWhatTheRouterNeeds)
{
    // The first document is the resource and the second its connection resource. The file text is
    // taken from the active endpoint, and members missing from the resource arrive as empty texts.
    const auto activation = make_receiver_activation_request(
        json(R"({"id": "rx"})"),
        json(R"({"active": {"sender_id": null, "transport_file": {"data": "v=0 sdp"}}})"));
    EXPECT_EQ(activation.receiver.id, wide("rx"));
    EXPECT_TRUE(activation.receiver.device_id.empty());
    EXPECT_TRUE(activation.receiver.label.empty());
    EXPECT_EQ(activation.transport_file_data, "v=0 sdp");

    // An empty leg object still counts as a leg, which keeps the leg count of the input. The
    // sender call below passes an object in place of the array and gets no legs.
    const auto autos =
        make_receiver_auto_request(json("{}"), json("{}"), json(R"([{}, {"interface_ip": "auto"}])"));
    EXPECT_EQ(autos.transport_params.size(), 2u);
    EXPECT_TRUE(make_sender_auto_request(json("{}"), json("{}"), json("{}")).transport_params.empty());

    const auto file = make_sender_transport_file_request(json(R"({"id": "tx"})"), json("{}"), json("null"));
    EXPECT_TRUE(file.transport_file.data.empty());
    EXPECT_TRUE(file.transport_file.type.empty());

    // Type and data are both texts, so exchanging them would still compile; the two different
    // values pin the order, type first.
    const auto parse = make_receiver_transport_file_request(json("{}"), json("{}"), "application/sdp", "v=0");
    EXPECT_EQ(parse.transport_file_type, "application/sdp");
    EXPECT_EQ(parse.transport_file_data, "v=0");

    // The third document is the patch body itself, with no "staged" member around it, and it is
    // parsed into the staged endpoint of the request.
    const auto patch = make_sender_patch_request(
        json(R"({"id": "tx", "device_id": "d"})"), json("{}"),
        json(R"({"receiver_id": "r", "transport_params": [{"rtp_enabled": true}]})"));
    EXPECT_EQ(patch.staged.receiver_id, std::optional<utility::string_t>(wide("r")));
    EXPECT_EQ(patch.staged.transport_params.at(0).rtp_enabled, std::optional<bool>(true));
}

TEST(ConnectionRequestsTest, SystemParametersRequireEveryMember)
{
    // The three numbers differ, so an exchange between members would be noticed.
    const auto parameters = system_parameters_from_json(json(
        R"({"is04": {"heartbeat_interval": 5}, "ptp": {"announce_receipt_timeout": 3, "domain_number": 127}})"));
    EXPECT_EQ(parameters.heartbeat_interval, 5);
    EXPECT_EQ(parameters.announce_receipt_timeout, 3);
    EXPECT_EQ(parameters.domain_number, 127);

    // A null message accepts the exception whatever its text says, and only its type is checked.
    // It is used for the member of the wrong type, while a missing member has to give the exact
    // text.
    struct Case
    {
        const char* text;
        const char* message;
    };
    // The first four cases leave out, in turn, the whole is04 object, its interval, the announce
    // timeout and the domain number. The last has every member but gives the interval as a text,
    // which the lenient parsers would pass over.
    const Case cases[] = {
        {R"({"ptp": {"announce_receipt_timeout": 3, "domain_number": 127}})", "Key not found"},
        {R"({"is04": {}, "ptp": {"announce_receipt_timeout": 3, "domain_number": 127}})", "Key not found"},
        {R"({"is04": {"heartbeat_interval": 5}, "ptp": {"domain_number": 127}})", "Key not found"},
        {R"({"is04": {"heartbeat_interval": 5}, "ptp": {"announce_receipt_timeout": 3}})", "Key not found"},
        {R"({"is04": {"heartbeat_interval": "5"}, "ptp": {"announce_receipt_timeout": 3, "domain_number": 127}})",
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        try
        {
            // The helper parses inside the try block and throws the same exception type, so a
            // malformed case text could pass for the expected failure, above all where the message
            // is null.
            system_parameters_from_json(json(c.text));
            // This records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        }
        catch (const web::json::json_exception& e)
        {
            if (c.message)
            {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

TEST(ConnectionRequestsTest, ReceiverWriterWritesNullsButLeavesAnAbsentPortOut)
{
    ReceiverTransportParams auto_port;
    auto_port.destination_port = 0;
    auto_port.interface_ip = "auto";
    ReceiverTransportParams full;
    full.destination_port = 5004;
    full.interface_ip = "192.168.10.11";
    full.multicast_ip = "239.1.1.1";
    full.rtp_enabled = true;
    full.source_ip = "10.0.0.1";

    // Absent addresses and flags are written as null, but an absent port is left out, as the
    // second leg shows. Port 0 is written as "auto" and 5004 as a number.
    EXPECT_EQ(
        text_of(receiver_transport_params_to_json({auto_port, ReceiverTransportParams{}, full})),
        R"([{"destination_port":"auto","interface_ip":"auto","multicast_ip":null,"rtp_enabled":null,"source_ip":null},)"
        R"({"interface_ip":null,"multicast_ip":null,"rtp_enabled":null,"source_ip":null},)"
        R"({"destination_port":5004,"interface_ip":"192.168.10.11","multicast_ip":"239.1.1.1","rtp_enabled":true,"source_ip":"10.0.0.1"}])");
    // No legs give an empty array, not null.
    EXPECT_EQ(text_of(receiver_transport_params_to_json({})), "[]");
}

TEST(ConnectionRequestsTest, SenderWriterLeavesEveryAbsentMemberOut)
{
    // An unset member leaves no trace here, where the receiver writer would put null. The flag set
    // to false is still written, because the writer goes by whether the optional holds a value and
    // not by the value.
    SenderTransportParams ports;
    ports.destination_port = 0;
    ports.source_port = 5004;
    ports.rtp_enabled = false;
    EXPECT_EQ(text_of(sender_transport_params_to_json({SenderTransportParams{}, ports})),
              R"([{},{"destination_port":"auto","rtp_enabled":false,"source_port":5004}])");
}

TEST(ConnectionRequestsTest, AutoPortsSurviveAParseWriteRoundTrip)
{
    // "auto" and 0 both read as 0 and are both written back as "auto".
    const auto rx = receiver_endpoint_from_json(json(
        R"({"transport_params": [{"destination_port": "auto", "interface_ip": "auto"}, {"destination_port": 0}]})"));
    const auto rx_back = receiver_transport_params_to_json(rx.transport_params);
    EXPECT_EQ(text_of(rx_back.at(0).at(wide("destination_port"))), "\"auto\"");
    EXPECT_EQ(text_of(rx_back.at(1).at(wide("destination_port"))), "\"auto\"");
    EXPECT_EQ(text_of(rx_back.at(0).at(wide("interface_ip"))), "\"auto\"");
    // The written array is wrapped in an endpoint document and parsed again. The text may differ
    // from the first input, since 0 comes back as "auto", but the records must be equal.
    EXPECT_EQ(receiver_endpoint_from_json(json(R"({"transport_params": )" + text_of(rx_back) + "}"))
                  .transport_params,
              rx.transport_params);

    // On the sender side both ports follow the port rule, while both addresses carry "auto"
    // through as plain text.
    const auto tx = sender_endpoint_from_json(json(
        R"({"transport_params": [{"destination_ip": "auto", "destination_port": "auto", "source_port": 0, "source_ip": "auto"}]})"));
    const auto tx_back = sender_transport_params_to_json(tx.transport_params);
    EXPECT_EQ(
        text_of(tx_back),
        R"([{"destination_ip":"auto","destination_port":"auto","source_ip":"auto","source_port":"auto"}])");
    EXPECT_EQ(
        sender_endpoint_from_json(json(R"({"transport_params": )" + text_of(tx_back) + "}")).transport_params,
        tx.transport_params);
}

TEST(ConnectionRequestsTest, TransportFileWriterWritesBothMembers)
{
    // An empty record still writes both members, as empty texts and not as null.
    EXPECT_EQ(text_of(transport_file_to_json(TransportFile{})), R"({"data":"","type":""})");
    TransportFile file;
    file.data = "v=0\r\n";
    file.type = "application/sdp";
    // The value goes straight from writer to parser without becoming text, so the line break in
    // the data is compared without any JSON escaping in between.
    const auto back = transport_file_from_json(transport_file_to_json(file));
    EXPECT_EQ(back.data, file.data);
    EXPECT_EQ(back.type, file.type);
}

TEST(ConnectionRequestsTest, NonAsciiTextsCrossAsUtf8)
{
    // The label holds UTF-8 sequences of two, three and four bytes. Where utility::string_t is
    // UTF-16, the four-byte one needs a surrogate pair, which a conversion working unit by unit
    // would break. The spaces also end the hex escapes, which would otherwise take in any hex
    // digit that follows.
    const std::string label = "Caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x8E\xA5";
    const auto sender = sender_resource_from_json(json(R"({"label": ")" + label + R"("})"));
    EXPECT_EQ(sender.label, label);
}

} // namespace
