// The command router's lookups, activations and sender SDP on simulated boards.

#include "board_table_fixture.h"

#include "connection/CommandRouter.h"
#include "nmos/sdp.h"
#include "nmos/sdp_parameters.h"
#include "tessaline/tessaline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace
{

using namespace board_table_testing;
using ::testing::HasSubstr;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Lives in the unnamed namespace, so the helper of the same name in the locking test does not
// clash with it. Malformed text throws, which makes a typo in a request fail the test that holds
// it.
web::json::value json(const std::string& text)
{
    return web::json::value::parse(wide(text));
}

// Turns the outcome of a call into one string, so a single EXPECT_EQ checks both type and text. A
// matching exception gives its bare message, one of another type gets a prefix, and a normal
// return gives a fixed text, so neither of the last two can pass for the expected message.
// Exceptions not derived from std::exception go through uncaught.
template <typename Exception, typename Call>
std::string message_of(Call call)
{
    try
    {
        call();
    }
    catch (const std::exception& e)
    {
        // The pointer form yields null on a mismatch instead of throwing, and it also accepts
        // classes derived from Exception. With std::exception as the argument it accepts
        // everything caught here.
        if (dynamic_cast<const Exception*>(&e) == nullptr)
        {
            return std::string("other exception: ") + e.what();
        }
        return e.what();
    }
    return "no exception";
}

// Both strings are pasted into the JSON unescaped, so active must be a complete JSON value.
// Passing "missing" and "{}" gives the id document {"id": "missing"} and the endpoint {"active":
// {}}.
ReceiverActivationRequest receiver_activation(const std::string& id, const std::string& active)
{
    return make_receiver_activation_request(json(R"({"id": ")" + id + R"("})"),
                                            json(R"({"active": )" + active + "}"));
}

SenderActivationRequest sender_activation(const std::string& id, const std::string& active)
{
    return make_sender_activation_request(json(R"({"id": ")" + id + R"("})"),
                                          json(R"({"active": )" + active + "}"));
}

nlohmann::json full_channel(bool dual_leg = false)
{
    return ip_channel({stream_json("video"), stream_json("audio"), stream_json("anc")}, dual_leg);
}

class CommandRouterTest : public BoardTableTest
{
protected:
    std::shared_ptr<CommandRouter> router;

    void SetUp() override
    {
        // Board 0 has a dual-leg channel 0 and a single-leg channel 1 in both directions; board 1
        // has one single-leg channel on 10.1.0.11. The tests lean on this: an endpoint added at
        // (0, 0) needs two transport_params entries, one at (0, 1) or (1, 0) needs one.
        load({ip_board({full_channel(true), full_channel()}, {full_channel(true), full_channel()}),
              ip_board({full_channel()}, {full_channel()}, {"10.1.0.11"}, 0x2110A002)});
        router = std::make_shared<CommandRouter>(mapping, logger);
    }
};

TEST_F(CommandRouterTest, NotFoundExceptionsNameTheIdAndTheKitType)
{
    add_rx(0, 0, EssenceKind::video, "rx-video");
    add_tx(0, 0, EssenceKind::video, "tx-video");
    // The find methods are called directly here, so the test holds the mutex itself. The
    // activation methods take it on their own and are called without it.
    std::lock_guard lock(mapping->mutex);

    EXPECT_EQ(message_of<ReceiverNotFoundException>([&] { router->find_receiver_anywhere(wide("nope")); }),
              "Resource not found: nope of type receiver");
    // The id exists, but as a receiver: sender and receiver ids are searched separately, so it
    // must not be found here.
    EXPECT_EQ(message_of<SenderNotFoundException>([&] { router->find_sender_anywhere(wide("rx-video")); }),
              "Resource not found: rx-video of type sender");
    EXPECT_EQ(message_of<ReceiverNotFoundException>(
                  [&] { router->find_receiver(wide("device-0"), wide("tx-video")); }),
              "Resource not found: tx-video of type receiver");
    // Through a device that does not exist, the device is what is reported.
    EXPECT_EQ(message_of<DeviceNotFoundException>(
                  [&] { router->find_receiver(wide("device-9"), wide("rx-video")); }),
              "Resource not found: device-9 of type device");
    EXPECT_EQ(
        message_of<DeviceNotFoundException>([&] { router->find_sender(wide("device-9"), wide("tx-video")); }),
        "Resource not found: device-9 of type device");
    // A stream leaves the ids of the essences it does not carry empty; an empty id must not match them.
    EXPECT_EQ(message_of<ReceiverNotFoundException>([&] { router->find_receiver_anywhere(wide("")); }),
              "Resource not found:  of type receiver");
    EXPECT_EQ(message_of<SenderNotFoundException>([&] { router->find_sender(wide("device-0"), wide("")); }),
              "Resource not found:  of type sender");

    try
    {
        router->find_receiver(wide("device-0"), wide("x"));
    }
    catch (const ResourceNotFoundException& e)
    {
        // Copying into the base type keeps only the base part, so the id, the type and the message
        // all have to live there to survive.
        const ResourceNotFoundException copy = e;
        EXPECT_EQ(copy.id, wide("x"));
        EXPECT_EQ(copy.type, wide("receiver"));
        EXPECT_STREQ(copy.what(), e.what());
    }
}

TEST_F(CommandRouterTest, LookupsSearchEveryBoardAndReportTheMatchingEssence)
{
    // Added first so that the shared stream below lands at index 1; a lookup that stopped at the
    // first entry would then be noticed.
    add_rx(0, 1, EssenceKind::video, "rx-0-1");
    RxStreamState& shared = add_rx(0, 0, EssenceKind::video, "rx-video");
    // One stream state now carries two receiver ids. The essence in a match has to come from the
    // id that was found, not from the stream.
    shared.audio_receiver_id = wide("rx-audio");
    add_rx(1, 0, EssenceKind::anc, "rx-1-anc");
    add_tx(1, 0, EssenceKind::audio, "tx-1-audio");
    std::lock_guard lock(mapping->mutex);

    const ReceiverMatch audio = router->find_receiver_anywhere(wide("rx-audio"));
    EXPECT_EQ(audio.essence, EssenceKind::audio);
    // Compares addresses, not contents: a match refers to the entry in the table itself, which is
    // why the mutex has to stay held for as long as the match is used.
    EXPECT_EQ(&audio.stream, &device(0).rx_streams[1]);
    EXPECT_EQ(router->find_receiver_anywhere(wide("rx-video")).essence, EssenceKind::video);

    const ReceiverMatch second = router->find_receiver_anywhere(wide("rx-1-anc"));
    EXPECT_EQ(&second.device, &device(1));
    EXPECT_EQ(second.essence, EssenceKind::anc);
    // The lookup through a named device has to reach the same entry as the search over all boards.
    EXPECT_EQ(&router->find_receiver(wide("device-1"), wide("rx-1-anc")).stream, &device(1).rx_streams[0]);

    const SenderMatch sender = router->find_sender_anywhere(wide("tx-1-audio"));
    EXPECT_EQ(&sender.device, &device(1));
    EXPECT_EQ(sender.essence, EssenceKind::audio);
    EXPECT_EQ(&router->find_device(wide("device-1")), &device(1));
    // Exact comparison: the case of an id matters.
    EXPECT_THROW(router->find_receiver_anywhere(wide("RX-VIDEO")), ReceiverNotFoundException);
}

// Both boards have a video receiver on their channel 0, so only the id tells them apart, and a
// router that fell back on the first board would be caught.
TEST_F(CommandRouterTest, ReceiverActivationReachesTheBoardOfTheReceiver)
{
    add_rx(0, 0, EssenceKind::video, "rx-0");
    add_rx(1, 0, EssenceKind::video, "rx-1");

    router->activate_receiver(
        receiver_activation("rx-1", R"({"master_enable": true, "sender_id": null, "transport_params": [
            {"multicast_ip": "239.20.0.1", "source_ip": "10.1.0.50", "interface_ip": "10.1.0.11",
             "destination_port": 5100, "rtp_enabled": true}]})"));

    for (const auto& call : tsim::call_log())
    {
        // A logged call that names no board also passes, since an empty optional differs from one
        // holding 0. The call is printed on failure to show which one went astray.
        EXPECT_NE(call.board, std::optional<std::uint32_t>(0)) << call.to_string();
    }
    EXPECT_EQ(tsim::multicast_groups(1, 0), (std::set<std::uint32_t>{ipv4("239.20.0.1")}));
    const auto video = rx_stream(0, tsim::Essence::video);
    EXPECT_EQ(tsim::stream_property(1, video, TLX_ST2110_DESTINATION_IP_LEG0), ipv4("239.20.0.1"));
    EXPECT_EQ(tsim::stream_property(1, video, TLX_ST2110_SOURCE_IP_LEG0), ipv4("10.1.0.50"));
    EXPECT_EQ(tsim::stream_property(1, video, TLX_ST2110_DESTINATION_PORT_LEG0), 5100u);
    // In these tests the mode reads 11 when at least one leg names a source, as this one does, and
    // 3 when none does.
    EXPECT_EQ(tsim::stream_property(1, video, TLX_ST2110_RX_FILTER_MODE), 11u);
    EXPECT_TRUE(tsim::stream(1, video).running);
    // The board and the table each keep their own running state, and an activation has to update
    // both.
    EXPECT_TRUE(device(1).rx_streams[0].running);
    EXPECT_TRUE(board_unlocked(1));
}

TEST_F(CommandRouterTest, AnAudioReceiverSharingAStreamStateActivatesTheAudioStream)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");
    stream.audio_receiver_id = wide("rx-audio");

    // With master_enable false the destination is still written: the parameters go to the board
    // whether or not the stream is to run.
    router->activate_receiver(receiver_activation(
        "rx-audio",
        R"({"master_enable": false, "transport_params": [{"multicast_ip": "239.30.0.1", "destination_port": 5200}]})"));

    EXPECT_EQ(tsim::stream_property(0, rx_stream(1, tsim::Essence::audio), TLX_ST2110_DESTINATION_IP_LEG0),
              ipv4("239.30.0.1"));
    // The video stream of the same channel must stay as it was, which shows that the hardware
    // stream was chosen by the matched essence.
    EXPECT_NE(tsim::stream_property(0, rx_stream(1, tsim::Essence::video), TLX_ST2110_DESTINATION_IP_LEG0),
              ipv4("239.30.0.1"));
}

// The dual receiver sits on channel 0 and the single sender on channel 1, so one request has too
// few legs for a pair and the other has none at all.
TEST_F(CommandRouterTest, ALegCountMismatchIsRefusedWithoutABoardCall)
{
    add_rx(0, 0, EssenceKind::video, "rx-dual");
    add_tx(0, 1, EssenceKind::video, "tx-single");

    EXPECT_EQ(message_of<UnexpectedLegCountException>(
                  [&]
                  {
                      router->activate_receiver(receiver_activation(
                          "rx-dual",
                          R"({"master_enable": true, "transport_params": [{"destination_port": 5004}]})"));
                  }),
              "Unexpected leg count for resource rx-dual of type receiver: expected 2, got 1");
    EXPECT_EQ(message_of<UnexpectedLegCountException>(
                  [&]
                  {
                      router->activate_sender(sender_activation(
                          "tx-single", R"({"master_enable": true, "transport_params": []})"));
                  }),
              "Unexpected leg count for resource tx-single of type sender: expected 1, got 0");
    // The count is compared before the first board call, so a refused request leaves no trace in
    // the log.
    EXPECT_TRUE(tsim::call_log().empty());

    try
    {
        // The three legs are empty objects, which would also fail for their missing ports. Getting
        // the leg count exception shows that the number of legs is checked before their contents.
        router->activate_receiver(receiver_activation("rx-dual", R"({"transport_params": [{}, {}, {}]})"));
        ADD_FAILURE() << "no exception";
    }
    catch (const UnexpectedLegCountException& e)
    {
        EXPECT_EQ(e.expected, 2);
        EXPECT_EQ(e.actual, 3);
        EXPECT_EQ(e.id, wide("rx-dual"));
        EXPECT_EQ(e.type, wide("receiver"));
    }
}

// Each request has the right number of legs, so it gets past the count check and fails on a value
// instead.
TEST_F(CommandRouterTest, BadOrMissingValuesFailBeforeTheBoardIsTouched)
{
    add_rx(0, 0, EssenceKind::video, "rx-dual");
    add_tx(0, 1, EssenceKind::video, "tx");

    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&]
                  {
                      // The first leg is valid and only the second is broken, with three octets
                      // instead of four. Both legs must be read before anything is written, or leg
                      // 0 would already be changed when leg 1 fails.
                      router->activate_receiver(
                          receiver_activation("rx-dual", R"({"master_enable": true, "transport_params": [
                          {"multicast_ip": "239.1.1.1", "destination_port": 5004},
                          {"multicast_ip": "239.1.1", "destination_port": 5004}]})"));
                  }),
              "Invalid IPv4 address: 239.1.1");
    // The second leg has no destination_port, which has no default for a receiver.
    EXPECT_THROW(
        router->activate_receiver(receiver_activation(
            "rx-dual", R"({"master_enable": true, "transport_params": [{"destination_port": 5004}, {}]})")),
        std::bad_optional_access);
    // Only source_port is absent here, so a sender leg must name both ports.
    EXPECT_THROW(
        router->activate_sender(sender_activation(
            "tx",
            R"({"master_enable": true, "transport_params": [{"destination_ip": "239.1.1.1", "destination_port": 5004}]})")),
        std::bad_optional_access);
    // Both ports are present and destination_ip is absent; unlike a receiver's group, a sender's
    // destination cannot be left out.
    EXPECT_THROW(
        router->activate_sender(sender_activation(
            "tx",
            R"({"master_enable": true, "transport_params": [{"destination_port": 5004, "source_port": 5004}]})")),
        std::bad_optional_access);
    // One check covers all the requests above, since the log is not cleared between them.
    EXPECT_TRUE(tsim::call_log().empty());
}

TEST_F(CommandRouterTest, AnUnfilteredSourceAddressIsPassedOnAndGivesFilterMode3)
{
    add_rx(0, 1, EssenceKind::video, "rx");
    // Starts from a real source address, so that the 0 written below is a change and not a value
    // that happened to be there already.
    tsim::set_stream_property(0, rx_stream(1, tsim::Essence::video), TLX_ST2110_SOURCE_IP_LEG0,
                              ipv4("1.2.3.4"));

    router->activate_receiver(receiver_activation(
        "rx",
        R"({"master_enable": true, "transport_params": [{"source_ip": "0.0.0.0", "destination_port": 5004}]})"));

    // The leg names no group: it leaves its group and receives unicast on its interface.
    EXPECT_EQ(property_writes(), (Writes{{TLX_ST2110_DESTINATION_IP_LEG0, ipv4("192.168.10.11")},
                                         {TLX_ST2110_SOURCE_IP_LEG0, 0},
                                         {TLX_ST2110_DESTINATION_PORT_LEG0, 5004},
                                         {TLX_ST2110_RX_FILTER_MODE, 3}}));
}

// An active endpoint's null source reaches the router as an absent member: no filter on the board.
// A null group means unicast reception: a leg on a group leaves it (unless another leg still
// listens to it) and listens on its own interface address instead.
TEST_F(CommandRouterTest, NullGroupMeansUnicastOnTheInterfaceAndNullSourceMeansNoFilter)
{
    // The two receivers share port 0 of the same board: leg 0 of rx-dual and the only leg of
    // rx-single. That overlap decides later whether a group may be left.
    add_rx(0, 0, EssenceKind::video, "rx-dual");
    add_rx(0, 1, EssenceKind::video, "rx-single");
    const auto dual = rx_stream(0, tsim::Essence::video);
    router->activate_receiver(
        receiver_activation("rx-single", R"({"master_enable": true, "transport_params": [
        {"multicast_ip": "239.50.0.1", "source_ip": null, "destination_port": 5004}]})"));
    router->activate_receiver(receiver_activation("rx-dual", R"({"master_enable": true, "transport_params": [
        {"multicast_ip": "239.50.0.1", "source_ip": "10.0.0.1", "destination_port": 5004},
        {"multicast_ip": "239.51.0.1", "source_ip": "10.0.0.2", "destination_port": 5004}]})"));
    // The starting point, with a source on both legs, for the two steps that follow.
    EXPECT_EQ(tsim::stream_property(0, dual, TLX_ST2110_RX_FILTER_MODE), 11u);

    // Leg 1 stops filtering; leg 0 still names its source, so the board still filters.
    router->activate_receiver(receiver_activation("rx-dual", R"({"master_enable": true, "transport_params": [
        {"multicast_ip": "239.50.0.1", "source_ip": "10.0.0.1", "destination_port": 5004},
        {"multicast_ip": "239.51.0.1", "source_ip": null, "destination_port": 5004}]})"));
    EXPECT_EQ(tsim::stream_property(0, dual, TLX_ST2110_SOURCE_IP_LEG0), ipv4("10.0.0.1"));
    EXPECT_EQ(tsim::stream_property(0, dual, TLX_ST2110_SOURCE_IP_LEG1), 0u);
    // The filter mode belongs to the stream, not to a leg: one remaining source is enough to keep
    // it at 11.
    EXPECT_EQ(tsim::stream_property(0, dual, TLX_ST2110_RX_FILTER_MODE), 11u);

    // No group and no source on either leg: each leg listens on its port's address; leg 1's group is
    // left, leg 0's stays joined for the other receiver, which still listens to it on the same port.
    const std::string unicast = R"({"master_enable": true, "transport_params": [
        {"multicast_ip": null, "source_ip": null, "destination_port": 5004},
        {"multicast_ip": null, "source_ip": null, "destination_port": 5004}]})";
    router->activate_receiver(receiver_activation("rx-dual", unicast));
    EXPECT_EQ(tsim::stream_property(0, dual, TLX_ST2110_DESTINATION_IP_LEG0), ipv4("192.168.10.11"));
    EXPECT_EQ(tsim::stream_property(0, dual, TLX_ST2110_DESTINATION_IP_LEG1), ipv4("192.168.20.11"));
    EXPECT_EQ(tsim::stream_property(0, dual, TLX_ST2110_SOURCE_IP_LEG0), 0u);
    EXPECT_EQ(tsim::stream_property(0, dual, TLX_ST2110_SOURCE_IP_LEG1), 0u);
    // Falls from 11 to 3 only now, when neither leg names a source any more.
    EXPECT_EQ(tsim::stream_property(0, dual, TLX_ST2110_RX_FILTER_MODE), 3u);
    EXPECT_TRUE(tsim::stream(0, dual).running);
    // Port 0 still carries the group rx-single listens to, while port 1 has no other listener and
    // ends up empty.
    EXPECT_EQ(tsim::multicast_groups(0, 0), (std::set<std::uint32_t>{ipv4("239.50.0.1")}));
    EXPECT_TRUE(tsim::multicast_groups(0, 1).empty());
    const RxStreamState& stream = device(0).rx_streams.at(0);
    // The table has to follow the board: the interface address replaces the group here too, so
    // later decisions start from the real destination.
    EXPECT_EQ(stream.destination_ips[0], IpAddress::parse("192.168.10.11"));
    EXPECT_EQ(stream.destination_ips[1], IpAddress::parse("192.168.20.11"));
    // A default IpAddress stands for no source.
    EXPECT_EQ(stream.source_ips[1], IpAddress());
}

// A null group on a leg that is on no group leaves its destination as it is, whatever unicast
// address (or none) the board has there, and joins nothing.
TEST_F(CommandRouterTest, NullGroupKeepsADestinationThatIsNoGroup)
{
    // Covers the port's own address, a unicast address that is not the port's, and no address at
    // all.
    for (const char* destination : {"192.168.10.11", "192.168.10.99", "0.0.0.0"})
    {
        SCOPED_TRACE(destination);
        // Drops the entry of the previous pass, so that rx-single names exactly one stream when
        // the router looks it up.
        device(0).rx_streams.clear();
        RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-single");
        const auto single = rx_stream(1, tsim::Essence::video);
        // The destination is seeded on the board here and in the table on the next line, so both
        // agree on what the leg was listening to before the activation.
        tsim::set_stream_property(0, single, TLX_ST2110_DESTINATION_IP_LEG0, ipv4(destination));
        stream.destination_ips[0] = IpAddress::parse(destination);
        // Clears away the seeding write above, so that property_writes() shows only what the
        // router did.
        tsim::clear_call_log();

        router->activate_receiver(
            receiver_activation("rx-single", R"({"master_enable": true, "transport_params": [
            {"multicast_ip": null, "source_ip": null, "destination_port": 5004}]})"));

        EXPECT_EQ(property_writes(), (Writes{{TLX_ST2110_SOURCE_IP_LEG0, 0},
                                             {TLX_ST2110_DESTINATION_PORT_LEG0, 5004},
                                             {TLX_ST2110_RX_FILTER_MODE, 3}}));
        EXPECT_EQ(tsim::stream_property(0, single, TLX_ST2110_DESTINATION_IP_LEG0), ipv4(destination));
        EXPECT_EQ(stream.destination_ips[0], IpAddress::parse(destination));
        EXPECT_TRUE(calls("TLX_JoinMulticastGroup").empty());
        // Leaving the destination alone does not stop the activation from starting the stream.
        EXPECT_TRUE(tsim::stream(0, single).running);
    }
}

// The connection an activation names is kept with the stream, and one that names none clears it.
TEST_F(CommandRouterTest, AnActivationKeepsTheSenderAndTransportFileItNamesWithTheStream)
{
    // The reference is read again after each activation, so the router has to update this entry in
    // place.
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-single");
    router->activate_receiver(receiver_activation(
        "rx-single", R"({"master_enable": true, "sender_id": "5b1d6c3a-0b4e-4a3e-9a57-2b0c6b1f0a11",
        "transport_file": {"data": "v=0\r\n", "type": "application/sdp"}, "transport_params": [
        {"multicast_ip": "239.60.0.1", "source_ip": null, "destination_port": 5004}]})"));
    // An ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(stream.connection.has_value());
    EXPECT_EQ(stream.connection->sender_id, "5b1d6c3a-0b4e-4a3e-9a57-2b0c6b1f0a11");
    EXPECT_EQ(stream.connection->transport_file_data, "v=0\r\n");
    EXPECT_EQ(stream.connection->transport_file_type, "application/sdp");

    // A refused activation changes nothing, the kept connection included.
    EXPECT_ANY_THROW(router->activate_receiver(
        receiver_activation("rx-single", R"({"master_enable": true, "sender_id": null, "transport_params": [
        {"multicast_ip": "not an address", "source_ip": null, "destination_port": 5004}]})")));
    // The refused request had a null sender_id, which would have cleared the connection had it
    // been applied before the address was parsed.
    ASSERT_TRUE(stream.connection.has_value());
    EXPECT_EQ(stream.connection->sender_id, "5b1d6c3a-0b4e-4a3e-9a57-2b0c6b1f0a11");

    // Names neither a sender nor a transport file. The connection is dropped even though the same
    // group is given again, so it follows the request and not the address.
    router->activate_receiver(
        receiver_activation("rx-single", R"({"master_enable": false, "sender_id": null, "transport_params": [
        {"multicast_ip": "239.60.0.1", "source_ip": null, "destination_port": 5004}]})"));
    EXPECT_FALSE(stream.connection.has_value());
}

// The first leg also carries a source_ip, which must not appear among the writes: the router
// passes on only the destination and the two ports. All ports differ, so a swap between legs or
// between source and destination would show.
TEST_F(CommandRouterTest, SenderActivationWritesDestinationAndBothPorts)
{
    add_tx(0, 0, EssenceKind::anc, "tx-anc");

    router->activate_sender(
        sender_activation("tx-anc", R"({"master_enable": true, "receiver_id": null, "transport_params": [
        {"destination_ip": "239.40.0.1", "destination_port": 5300, "source_port": 5301, "source_ip": "1.1.1.1"},
        {"destination_ip": "239.41.0.1", "destination_port": 5310, "source_port": 5311}]})"));

    // The order is part of the check: destination address, destination port and source port for
    // leg 0, then the same three for leg 1.
    EXPECT_EQ(property_writes(), (Writes{{TLX_ST2110_DESTINATION_IP_LEG0, ipv4("239.40.0.1")},
                                         {TLX_ST2110_DESTINATION_PORT_LEG0, 5300},
                                         {TLX_ST2110_SOURCE_PORT_LEG0, 5301},
                                         {TLX_ST2110_DESTINATION_IP_LEG1, ipv4("239.41.0.1")},
                                         {TLX_ST2110_DESTINATION_PORT_LEG1, 5310},
                                         {TLX_ST2110_SOURCE_PORT_LEG1, 5311}}));
    EXPECT_TRUE(tsim::stream(0, tx_stream(0, tsim::Essence::anc)).running);
}

TEST_F(CommandRouterTest, TheMutexIsFreeAgainAfterAFailedActivation)
{
    add_rx(0, 1, EssenceKind::video, "rx");
    // The first way to fail: the lookup throws before any board call.
    EXPECT_THROW(router->activate_receiver(receiver_activation("missing", "{}")), ReceiverNotFoundException);
    // The second way to fail: the simulated start call is made to fail, so the activation breaks
    // off after it has begun to work on the board.
    fail("TLQ_StartHardwareStream", 0);
    EXPECT_THROW(router->activate_receiver(receiver_activation(
                     "rx", R"({"master_enable": true, "transport_params": [{"destination_port": 5004}]})")),
                 std::exception);
    // Tries the lock instead of waiting for it, so a mutex left locked is meant to show up as a
    // failed expectation and not as a hang.
    std::unique_lock lock(mapping->mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
    // The SDK lock has to be given back on the failure path as well, or later callers would find
    // the board locked.
    EXPECT_TRUE(board_unlocked(0));
}

// Builds a leg with only the three fields these SDP tests supply; any of them may be empty to try
// a missing value, and source_port is not set.
SenderTransportParams sdp_leg(std::optional<std::string> source, std::optional<std::string> destination,
                              std::optional<std::int32_t> port)
{
    SenderTransportParams leg;
    leg.source_ip = std::move(source);
    leg.destination_ip = std::move(destination);
    leg.destination_port = port;
    return leg;
}

TEST_F(CommandRouterTest, SenderSdpIsBuiltFromTheStreamState)
{
    TxStreamState& video = add_tx(0, 0, EssenceKind::video, "tx-video");
    // The lock state and the grandmaster come from the stream's entry in the table, while the
    // domain is asked of the board when the file is made.
    video.ptp_locked = true;
    video.ptp_grandmaster_id = "08-00-11-ff-fe-21-e1-b0";
    // Held for the rest of the test, because match refers into the table and make_sender_sdp is
    // called directly with it.
    std::lock_guard lock(mapping->mutex);
    const SenderMatch match = router->find_sender_anywhere(wide("tx-video"));

    const std::string text = router->make_sender_sdp(
        match, {sdp_leg("192.168.10.11", "239.60.0.1", 5004), sdp_leg("192.168.20.11", "239.61.0.1", 5006)});

    // Parsing the text back shows that it is a well-formed session description, which the
    // substring checks alone would not.
    const auto session = sdp::parse_session_description(text);
    const auto params = nmos::get_sdp_parameters(session);
    const auto raw = nmos::get_video_raw_parameters(params);
    EXPECT_EQ(raw.width, 1920u);
    EXPECT_EQ(raw.height, 1080u);
    EXPECT_EQ(raw.depth, 10u);
    // Each leg gets its own media section; the ports 5004 and 5006 differ so that the two can be
    // told apart.
    EXPECT_THAT(text, HasSubstr("m=video 5004 RTP/AVP 96"));
    EXPECT_THAT(text, HasSubstr("m=video 5006 RTP/AVP 96"));
    EXPECT_THAT(text, HasSubstr("c=IN IP4 239.61.0.1/"));
    // The PTP domain is read from the board now; the rig's board runs domain 127.
    EXPECT_THAT(text, HasSubstr("a=ts-refclk:ptp=IEEE1588-2008:08-00-11-ff-fe-21-e1-b0:127"));

    // Every file made is a newer version of the sender's transport file, whatever the clock says.
    EXPECT_EQ(params.origin.session_version, video.sdp_version);
    const std::string again = router->make_sender_sdp(
        match, {sdp_leg("192.168.10.11", "239.60.0.1", 5004), sdp_leg("192.168.20.11", "239.61.0.1", 5006)});
    // Both files are made within moments of each other from the same input, so a version taken
    // from the clock alone could repeat. It has to be strictly greater each time.
    EXPECT_GT(nmos::get_sdp_parameters(sdp::parse_session_description(again)).origin.session_version,
              params.origin.session_version);
}

TEST_F(CommandRouterTest, AudioAndAncSdpUseTheirOwnParameters)
{
    TxStreamState& audio = add_tx(0, 1, EssenceKind::audio, "tx-audio");
    add_tx(0, 1, EssenceKind::anc, "tx-anc");
    std::lock_guard lock(mapping->mutex);

    // The value 1 comes out as 96000 in the rtpmap line below; the next test shows 2 being
    // refused.
    audio.audio_sampling_rate = 1;
    const std::string audio_sdp = router->make_sender_sdp(router->find_sender_anywhere(wide("tx-audio")),
                                                          {sdp_leg("192.168.10.11", "239.1.0.2", 5006)});
    EXPECT_THAT(audio_sdp, HasSubstr("a=rtpmap:97 L24/96000/8"));
    // Unlike the video test, this one never marks the stream as PTP locked, so the file must not
    // claim a PTP reference clock.
    EXPECT_THAT(audio_sdp, ::testing::Not(HasSubstr("ts-refclk:ptp")));

    // The anc sender shares channel and board with the audio one, so the payload format has to
    // follow the essence of the match.
    const std::string anc_sdp = router->make_sender_sdp(router->find_sender_anywhere(wide("tx-anc")),
                                                        {sdp_leg("192.168.10.11", "239.1.0.3", 5008)});
    EXPECT_THAT(anc_sdp, HasSubstr("smpte291/90000"));
}

TEST_F(CommandRouterTest, SenderSdpRefusesWhatItCannotBuild)
{
    TxStreamState& audio = add_tx(0, 1, EssenceKind::audio, "tx-audio");
    // Set before the cases run, and the audio leg is otherwise complete, so the rate is the only
    // thing left to refuse.
    audio.audio_sampling_rate = 2;
    add_tx(0, 1, EssenceKind::video, "tx-video");
    std::lock_guard lock(mapping->mutex);
    const SenderMatch audio_match = router->find_sender_anywhere(wide("tx-audio"));
    const SenderMatch video_match = router->find_sender_anywhere(wide("tx-video"));

    struct Case
    {
        const SenderMatch* match;
        std::vector<SenderTransportParams> legs;
        const char* message;
    };
    // The video legs fill in one more value per case: with nothing set the source is reported
    // first, then the destination, then the port. The last case has two complete legs for a sender
    // on a single-leg channel, so its second leg has no counterpart in the stream.
    const Case cases[] = {
        {&audio_match, {sdp_leg("192.168.10.11", "239.1.0.2", 5006)}, "Unsupported audio sampling rate"},
        {&video_match,
         {sdp_leg(std::nullopt, std::nullopt, std::nullopt)},
         "Source IP is required for SDP generation"},
        {&video_match,
         {sdp_leg("192.168.10.11", std::nullopt, 5004)},
         "Destination IP is required for SDP generation"},
        {&video_match,
         {sdp_leg("192.168.10.11", "239.1.0.1", std::nullopt)},
         "Destination port is required for SDP generation"},
        {&video_match,
         {sdp_leg("192.168.10.11", "239.1.0.1", 5004), sdp_leg("192.168.20.11", "239.2.0.1", 5004)},
         "Invalid leg index"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        // Accepts whatever exception type is thrown and compares only the text, as the cases
        // differ in their message.
        EXPECT_EQ(message_of<std::exception>([&] { router->make_sender_sdp(*c.match, c.legs); }), c.message);
    }
}

TEST(CommandRouterConstructionTest, RefusesAMissingBoardTable)
{
    // The missing table is what is refused: the locking test builds a router with a table and a
    // null second argument, and that works.
    EXPECT_THROW(CommandRouter(nullptr, nullptr), std::invalid_argument);
}

} // namespace
