// The node adapter between the kit's callbacks and the command router, on simulated boards.

#include "board_table_fixture.h"

#include "connection/NodeAdapter.h"
#include "tessaline/tessaline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace board_table_testing;
using ::testing::HasSubstr;

web::json::value json(const std::string& text)
{
    return web::json::value::parse(wide(text));
}

std::string text_of(const web::json::value& value)
{
    return utility::conversions::to_utf8string(value.serialize());
}

// The id comes from the data, so the two cannot disagree. The field is looked up first because
// at() throws on a missing one; data without an id gives a resource with an empty id.
nmos::resource resource(const nmos::type& type, const std::string& data)
{
    auto value = json(data);
    const auto id = value.has_field(wide("id")) ? value.at(wide("id")).as_string() : utility::string_t{};
    return nmos::resource(nmos::is04_versions::v1_3, type, value, id);
}

// The id is passed on its own here, so the data needs to hold only the endpoints a test cares
// about.
nmos::resource connection(const nmos::type& type, const std::string& id, const std::string& data)
{
    return nmos::resource(nmos::is05_versions::v1_1, type, json(data), wide(id));
}

// The full text of the exception. The log lines of the adapter append it to their own prefix, so
// the tests below build their expected errors from it.
const std::string missing_active =
    "Invalid connection resource: Connection resource does not have 'active' field";

// Gives each test a fresh adapter over one simulated board, with a video receiver "rx" and a video
// sender "tx" registered. The adapter and its router share one logger, whose messages the tests
// read back from the sink.
class NodeAdapterTest : public BoardTableTest
{
protected:
    std::shared_ptr<NodeAdapter> adapter;

    void SetUp() override
    {
        // The boards are loaded before the receiver and sender are added, since both are placed on
        // board 0, channel 0.
        load({ip_board({ip_channel({stream_json("video"), stream_json("audio")})},
                       {ip_channel({stream_json("video")})})});
        add_rx(0, 0, EssenceKind::video, "rx");
        add_tx(0, 0, EssenceKind::video, "tx");
        adapter = std::make_shared<NodeAdapter>(std::make_shared<CommandRouter>(mapping, logger), logger);
        // Has to come last: many tests compare the complete list of messages at a level, so
        // anything logged during set-up would make them fail.
        sink->clear();
    }

    // The id has to match the one registered in SetUp, because the router looks the resource up by
    // it.
    nmos::resource receiver()
    {
        return resource(nmos::types::receiver, R"({"id": "rx", "device_id": "device-0"})");
    }
    nmos::resource sender()
    {
        return resource(nmos::types::sender, R"({"id": "tx", "device_id": "device-0"})");
    }
};

TEST_F(NodeAdapterTest, ReceiverOrSenderIsToldByTheActiveEndpoint)
{
    // What counts is whether the active endpoint has a sender_id member, even a null one. The
    // second check passes the sender type with a sender_id and still expects a receiver, so the
    // type of the resource plays no part.
    EXPECT_TRUE(NodeAdapter::is_receiver_connection(
        connection(nmos::types::receiver, "a", R"({"active": {"sender_id": null}})")));
    EXPECT_TRUE(NodeAdapter::is_receiver_connection(
        connection(nmos::types::sender, "a", R"({"active": {"sender_id": "x"}})")));
    EXPECT_FALSE(NodeAdapter::is_receiver_connection(
        connection(nmos::types::receiver, "a", R"({"active": {"receiver_id": null}})")));
    // An active member that is no object is still present, so the answer is false without an
    // exception. Only a missing one throws, as the next step shows.
    EXPECT_FALSE(
        NodeAdapter::is_receiver_connection(connection(nmos::types::receiver, "a", R"({"active": 5})")));
    try
    {
        NodeAdapter::is_receiver_connection(
            connection(nmos::types::receiver, "a", R"({"staged": {"sender_id": null}})"));
        ADD_FAILURE() << "no exception";
    }
    catch (const InvalidConnectionResourceException& e)
    {
        EXPECT_EQ(e.what(), missing_active);
        // The copy has to carry the text as well, since exception objects may be copied on their
        // way to a handler.
        const InvalidConnectionResourceException copy = e;
        EXPECT_EQ(copy.what(), missing_active);
    }
}

TEST_F(NodeAdapterTest, AConnectionResourceWithoutActiveFailsEveryTestingOperation)
{
    // A staged endpoint alone is not enough: each of the three operations must look at the active
    // one to tell a receiver from a sender.
    const auto bad = connection(nmos::types::receiver, "rx", R"({"staged": {}})");
    web::json::value params = json(R"([{"destination_port": "auto"}])");
    // Taken before the calls, to show further down that a failed resolution leaves the caller's
    // value as it was.
    const auto before = text_of(params);

    EXPECT_THROW(adapter->activate_connection(wide("rx"), bad), InvalidConnectionResourceException);
    EXPECT_THROW(adapter->validate_patch(receiver(), bad, json("{}")), InvalidConnectionResourceException);
    EXPECT_THROW(adapter->resolve_auto(receiver(), bad, params), InvalidConnectionResourceException);

    // One error for each call, in call order. The first takes its id from the argument and the
    // other two from the resource.
    EXPECT_EQ(sink->at(spdlog::level::err),
              (std::vector<std::string>{
                  "Failed to activate connection for resource rx: " + missing_active,
                  "Connection patch validation failed for resource rx: " + missing_active,
                  "Failed to resolve auto transport params for resource rx: " + missing_active}));
    EXPECT_EQ(text_of(params), before);
    // The check comes before any work on the hardware, so not one board call may have been made.
    EXPECT_TRUE(tsim::call_log().empty());
}

TEST_F(NodeAdapterTest, ActivationsReachTheBoardAndAreLoggedAtDebug)
{
    // The receiver is enabled and its null source address is no obstacle. Its multicast address
    // must reach the stream property, and the stream must be running afterwards.
    adapter->activate_connection(
        wide("rx"),
        connection(nmos::types::receiver, "rx", R"({"active": {"master_enable": true, "sender_id": null,
            "transport_params": [{"multicast_ip": "239.100.0.1", "destination_port": 5004, "source_ip": null}]}})"));
    // The sender is switched off by master_enable, yet its parameters are still written to the
    // board. The ports 5010 and 5011 differ, so the check for 5011 proves that the source port was
    // not filled from the destination port.
    adapter->activate_connection(
        wide("tx"),
        connection(nmos::types::sender, "tx", R"({"active": {"master_enable": false, "receiver_id": null,
            "transport_params": [{"destination_ip": "239.101.0.1", "destination_port": 5010, "source_port": 5011}]}})"));

    EXPECT_EQ(tsim::stream_property(0, rx_stream(0, tsim::Essence::video), TLX_ST2110_DESTINATION_IP_LEG0),
              ipv4("239.100.0.1"));
    EXPECT_TRUE(tsim::stream(0, rx_stream(0, tsim::Essence::video)).running);
    EXPECT_EQ(tsim::stream_property(0, tx_stream(0, tsim::Essence::video), TLX_ST2110_SOURCE_PORT_LEG0),
              5011u);
    EXPECT_EQ(sink->at(spdlog::level::debug),
              (std::vector<std::string>{"Receiver connection activated for resource: rx",
                                        "Sender connection activated for resource: tx"}));
}

TEST_F(NodeAdapterTest, AFailedActivationIsLoggedAndRethrownUnchanged)
{
    // The document has two legs and the stream takes one. The adapter logs the error and lets the
    // same exception type through, so a caller can still tell a wrong leg count from other
    // failures.
    EXPECT_THROW(
        adapter->activate_connection(
            wide("rx"), connection(nmos::types::receiver, "rx",
                                   R"({"active": {"sender_id": null, "transport_params": [{}, {}]}})")),
        UnexpectedLegCountException);
    EXPECT_EQ(
        sink->at(spdlog::level::err),
        (std::vector<std::string>{"Failed to activate connection for resource rx: Unexpected leg count for "
                                  "resource rx of type receiver: expected 1, got 2"}));
}

TEST_F(NodeAdapterTest, PatchValidationLogsItsOutcome)
{
    // The null sender_id is there only to mark the connection as a receiver's; the addresses under
    // test are in the patches.
    const auto rx_connection = connection(nmos::types::receiver, "rx", R"({"active": {"sender_id": null}})");
    adapter->validate_patch(receiver(), rx_connection,
                            json(R"({"transport_params": [{"multicast_ip": "239.1.1.1"}]})"));
    EXPECT_THROW(adapter->validate_patch(receiver(), rx_connection,
                                         json(R"({"transport_params": [{"multicast_ip": "10.1.1.1"}]})")),
                 std::runtime_error);
    const auto tx_connection = connection(nmos::types::sender, "tx", R"({"active": {"receiver_id": null}})");
    // A leg without members asks for no change, and it passes.
    adapter->validate_patch(sender(), tx_connection, json(R"({"transport_params": [{}]})"));

    // Two lines for three calls: the refused patch must not also be reported as validated.
    EXPECT_EQ(sink->at(spdlog::level::debug),
              (std::vector<std::string>{"Receiver connection patch validated for resource: rx",
                                        "Sender connection patch validated for resource: tx"}));
    EXPECT_EQ(sink->at(spdlog::level::err),
              (std::vector<std::string>{
                  "Connection patch validation failed for resource rx: Invalid multicast IP address"}));
}

TEST_F(NodeAdapterTest, AutoResolutionReplacesTheKitsValueWithOneObjectPerLeg)
{
    // The result is written from the resolved record and not patched into the input, so the
    // unknown member "foo" disappears and rtp_enabled appears although nobody asked for it. An
    // automatic source address resolves to 0.0.0.0.
    web::json::value rx_params = json(
        R"([{"interface_ip": "auto", "multicast_ip": "auto", "destination_port": "auto", "source_ip": "auto", "foo": 1}])");
    adapter->resolve_auto(
        receiver(), connection(nmos::types::receiver, "rx", R"({"active": {"sender_id": null}})"), rx_params);
    EXPECT_EQ(text_of(rx_params),
              R"([{"destination_port":5004,"interface_ip":"192.168.10.11",)"
              R"("multicast_ip":"239.10.0.1","rtp_enabled":true,"source_ip":"0.0.0.0"}])");

    web::json::value tx_params = json(R"([{"destination_ip": "auto", "source_port": "auto"}])");
    // An empty active object has no sender_id, which is enough to take the sender path.
    adapter->resolve_auto(sender(), connection(nmos::types::sender, "tx", R"({"active": {}})"), tx_params);
    // Only the two requested members and rtp_enabled come back. The sender writer leaves unset
    // members out, so destination_port is absent, not null.
    EXPECT_EQ(text_of(tx_params),
              R"([{"destination_ip":"239.10.128.1","rtp_enabled":true,"source_port":5004}])");

    EXPECT_EQ(sink->at(spdlog::level::debug),
              (std::vector<std::string>{"Auto-resolved receiver transport params for resource: rx",
                                        "Auto-resolved sender transport params for resource: tx"}));

    // The value is replaced only once everything has been resolved, so the failed call must leave
    // both empty legs in place.
    web::json::value too_many = json("[{}, {}]");
    EXPECT_THROW(
        adapter->resolve_auto(sender(), connection(nmos::types::sender, "tx", R"({"active": {}})"), too_many),
        UnexpectedLegCountException);
    EXPECT_EQ(text_of(too_many), "[{},{}]");
}

TEST_F(NodeAdapterTest, TheSenderTransportFileIsReplacedOnlyOnSuccess)
{
    const auto active = connection(nmos::types::sender, "tx", R"({"active": {"transport_params": [
        {"source_ip": "192.168.10.11", "destination_ip": "239.80.0.1", "destination_port": 5004}]}})");
    // The extra member tells a replacement from an update: afterwards the object has exactly two
    // members, data and type.
    web::json::value file = json(R"({"data": "old", "type": "application/sdp", "extra": true})");
    adapter->set_transport_file(sender(), active, file);
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file.size(), 2u);
    EXPECT_EQ(file.at(wide("type")).as_string(), wide("application/sdp"));
    // Only the destination address is looked for, which shows that the active leg went into the
    // file without tying the test to the rest of the SDP.
    EXPECT_THAT(utility::conversions::to_utf8string(file.at(wide("data")).as_string()),
                HasSubstr("239.80.0.1"));
    EXPECT_TRUE(sink->has(spdlog::level::debug, "Transport file set for sender: tx"));

    web::json::value kept = json(R"({"data": "old", "type": "application/sdp"})");
    // The connection resource is the same valid one as before, so the failure comes from the
    // unregistered id "gone" alone. The old file has to survive it.
    EXPECT_THROW(
        adapter->set_transport_file(resource(nmos::types::sender, R"({"id": "gone"})"), active, kept),
        SenderNotFoundException);
    EXPECT_EQ(text_of(kept), R"({"data":"old","type":"application/sdp"})");
    EXPECT_TRUE(
        sink->has(spdlog::level::err,
                  "Failed to set transport file for sender gone: Resource not found: gone of type sender"));
}

TEST_F(NodeAdapterTest, ATransportFileOfAnotherTypeEndsAsAWarning)
{
    // Unlike the operations above, this one keeps the failure to itself: the caller sees no
    // exception, and the reason ends up in a warning.
    EXPECT_NO_THROW(adapter->parse_transport_file(
        receiver(), connection(nmos::types::receiver, "rx", R"({"active": {"sender_id": null}})"),
        "application/json", "{}"));
    EXPECT_EQ(sink->at(spdlog::level::warn),
              (std::vector<std::string>{
                  "Failed to extract/apply SDP metadata for receiver rx: Unsupported transport "
                  "file type: application/json"}));
}

TEST_F(NodeAdapterTest, SystemParameters)
{
    // Each case expects exactly one log entry, and boards_written tells whether the PTP
    // configuration may reach the board.
    struct Case
    {
        const char* global;
        spdlog::level::level_enum level;
        const char* message;
        bool boards_written;
    };
    // Null stands for parameters that have gone away and is reported at info level, without
    // touching the boards. The second case lacks is04 but has a complete ptp part, which must not
    // be written on its own. Only the complete document reaches the board.
    const Case cases[] = {
        {"null", spdlog::level::info, "System parameters have been cleared/reset", false},
        {R"({"ptp": {"announce_receipt_timeout": 3, "domain_number": 127}})", spdlog::level::err,
         "Failed to update system parameters: Key not found", false},
        {R"({"is04": {"heartbeat_interval": 5}, "ptp": {"announce_receipt_timeout": 4, "domain_number": 99}})",
         spdlog::level::debug, "System parameters updated successfully", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.global);
        // Both logs are emptied for each case, or the entries and calls of the previous one would
        // be counted again.
        sink->clear();
        tsim::clear_call_log();
        EXPECT_NO_THROW(adapter->update_system_parameters(
            web::uri(wide("http://127.0.0.1:1/x-nmos/system/v1.0")), json(c.global)));
        // Compares the whole log and not one level, so an extra message at any captured level
        // fails the case.
        EXPECT_EQ(sink->entries(),
                  (std::vector<std::pair<spdlog::level::level_enum, std::string>>{{c.level, c.message}}));
        // The fixture has one board, hence one call for a successful update.
        EXPECT_EQ(calls("TLX_SetPTPConfiguration").size(), c.boards_written ? 1u : 0u);
    }
    // Checked after the loop, as only the last case writes. The 99 is the domain number of that
    // case and differs from the 127 of the refused one.
    EXPECT_EQ(tsim::ptp_configuration(0)[16], 99);
}

TEST_F(NodeAdapterTest, ABoardFailureOfTheSystemParametersIsLoggedNotThrown)
{
    // The document below is complete, so the simulated call is the only thing that can go wrong.
    fail("TLX_SetPTPConfiguration", 0);
    EXPECT_NO_THROW(adapter->update_system_parameters(
        web::uri(),
        json(
            R"({"is04": {"heartbeat_interval": 5}, "ptp": {"announce_receipt_timeout": 4, "domain_number": 9}})")));
    const auto errors = sink->at(spdlog::level::err);
    // Stops the test here if the count is wrong, because the next line reads the first element.
    ASSERT_EQ(errors.size(), 1u);
    // Only the prefix of the adapter is pinned; what follows it depends on the board failure.
    EXPECT_THAT(errors[0], HasSubstr("Failed to update system parameters: "));
}

// Runs without the fixture, since no board is needed to refuse a null pointer.
TEST(NodeAdapterConstructionTest, RefusesMissingCollaborators)
{
    // The router itself is built with a null logger, whereas the adapter insists on both of its
    // arguments. Each check leaves out one of them and passes the other, so each refusal is tested
    // by itself.
    auto router = std::make_shared<CommandRouter>(std::make_shared<ResourceMapping>(), nullptr);
    auto logger = std::make_shared<spdlog::logger>("halvistra");
    EXPECT_THROW(NodeAdapter(nullptr, logger), std::invalid_argument);
    EXPECT_THROW(NodeAdapter(router, nullptr), std::invalid_argument);
}

} // namespace
