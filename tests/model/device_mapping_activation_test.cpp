// The hardware side of receiver and sender activations on simulated boards.

#include "../connection/board_table_fixture.h"

#include "model/DeviceMapping.h"
#include "model/StreamActivation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using namespace board_table_testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Ids under which the tests look up property writes, with the trailing 0 or 1 naming the leg.
// Restore errors print the same ids in hex, so "property 0x2000000B" in an expected log text is
// dest_port0.
constexpr std::uint32_t dest_ip0 = 0x20000009, dest_ip1 = 0x2000000A;
constexpr std::uint32_t dest_port0 = 0x2000000B, dest_port1 = 0x2000000C;
constexpr std::uint32_t src_port0 = 0x2000000D, src_port1 = 0x2000000E;
constexpr std::uint32_t src_ip0 = 0x20000016, src_ip1 = 0x20000017;
// One value for the whole stream, not one per leg. The receiver tests expect it as the last write
// of an activation: 11 when some leg has a real source address, 3 otherwise. Sender activations do
// not write it.
constexpr std::uint32_t filter_mode = 0x20000018;

// An argument passed as std::nullopt leaves its field of the leg empty, which stands for a request
// that does not mention the value. The activation then writes no property for it. The source port
// is not set here because the receiver tests have no use for it.
ActivationLeg rx_leg(std::optional<std::string> destination, std::optional<std::string> source,
                     std::optional<std::uint32_t> port)
{
    ActivationLeg leg;
    if (destination)
    {
        leg.destination_ip = IpAddress::parse(*destination);
    }
    if (source)
    {
        leg.source_ip = IpAddress::parse(*source);
    }
    leg.destination_port = port;
    return leg;
}

// The legs are positional: the first entry addresses leg 0 and the second leg 1, so a test that
// only wants to touch leg 1 still has to pass an empty leg in front of it.
StreamActivation activation(bool master_enable, std::vector<ActivationLeg> legs)
{
    StreamActivation a;
    a.master_enable = master_enable;
    a.legs = std::move(legs);
    return a;
}

// A board with two ports, a dual-leg RX channel 0 and a single-leg RX channel 1 (video, audio, ANC
// each), and a dual-leg TX channel 0.
nlohmann::json two_port_board()
{
    return ip_board({ip_channel({stream_json("video"), stream_json("audio"), stream_json("anc")}, true),
                     ip_channel({stream_json("video"), stream_json("audio"), stream_json("anc")})},
                    {ip_channel({stream_json("video"), stream_json("audio"), stream_json("anc")}, true)});
}

// googletest builds a new fixture object and runs SetUp for each test, so every test starts from a
// freshly loaded two-port board and has to map its own streams with add_rx.
class ReceiverActivationTest : public BoardTableTest
{
protected:
    void SetUp() override { load({two_port_board()}); }
};

// Pins the full order of board calls. Six property writes are expected: destination, source and
// port for leg 0, destination and port for leg 1, which names no source, and the filter mode at
// the end.
TEST_F(ReceiverActivationTest, DisablingStopsFirstThenWritesEveryLegAndTheFilterModeWithoutStarting)
{
    RxStreamState& stream = add_rx(0, 0, EssenceKind::video, "rx-video");
    // The stored state and the simulated board are separate, so both are set to running. Otherwise
    // the two checks at the end that the stream has stopped would hold from the start.
    stream.running = true;
    tsim::set_stream_running(0, rx_stream(0, tsim::Essence::video), true);

    device().apply_receiver_activation(stream, EssenceKind::video,
                                       activation(false, {rx_leg("239.1.1.1", "192.168.1.10", 5004),
                                                          rx_leg("239.2.2.2", std::nullopt, 5006)}),
                                       logger, "");

    // A disabled receiver receives nothing, so it joins no group.
    EXPECT_THAT(changing_calls(),
                ElementsAre("TLQ_LockBoard", "TLQ_StopHardwareStream", "TLQ_SetStreamPropertyFromIndex",
                            "TLQ_SetStreamPropertyFromIndex", "TLQ_SetStreamPropertyFromIndex",
                            "TLQ_SetStreamPropertyFromIndex", "TLQ_SetStreamPropertyFromIndex",
                            "TLQ_SetStreamPropertyFromIndex", "TLQ_UnlockBoard"));
    EXPECT_TRUE(tsim::multicast_groups(0, 0).empty());
    EXPECT_TRUE(tsim::multicast_groups(0, 1).empty());
    // Writes go leg by leg, and within a leg as destination, source, port. The filter mode comes
    // last and is 11 because leg 0 names a real source, although leg 1 has none.
    EXPECT_EQ(property_writes(), (Writes{{dest_ip0, ipv4("239.1.1.1")},
                                         {src_ip0, ipv4("192.168.1.10")},
                                         {dest_port0, 5004},
                                         {dest_ip1, ipv4("239.2.2.2")},
                                         {dest_port1, 5006},
                                         {filter_mode, 11}}));
    EXPECT_FALSE(stream.running);
    EXPECT_FALSE(tsim::stream(0, rx_stream(0, tsim::Essence::video)).running);
    EXPECT_EQ(stream.destination_ips[1], IpAddress::parse("239.2.2.2"));
    EXPECT_EQ(stream.source_ips[0], IpAddress::parse("192.168.1.10"));
    EXPECT_EQ(stream.destination_ports[1], 5006);
    // The IS-05 view of the legs is the poll's to refresh, not the activation's.
    EXPECT_EQ(stream.legs[0].multicast_ip, std::optional<std::string>("239.10.0.1"));
    EXPECT_TRUE(board_unlocked(0));
}

// The final board call of an enable depends on whether the stream already runs: a running stream
// gets its new properties applied in place, without a stop, and a stopped one is started. Each
// pass also checks that the other call was not made.
TEST_F(ReceiverActivationTest, EnablingAppliesToARunningStreamAndStartsAStoppedOne)
{
    struct Case
    {
        bool was_running;
        const char* expected_call;
    };
    for (const Case& c : {Case{true, "TLQ_ApplyStreamProperties"}, Case{false, "TLQ_StartHardwareStream"}})
    {
        SCOPED_TRACE(c.expected_call);
        // The board has to be set before add_rx, because the mapping takes the running flag over
        // from it; the assertion below confirms that it did.
        tsim::set_stream_running(0, rx_stream(1, tsim::Essence::video), c.was_running);
        RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");
        ASSERT_EQ(stream.running, c.was_running);

        device().apply_receiver_activation(stream, EssenceKind::video,
                                           activation(true, {rx_leg("239.1.1.1", std::nullopt, 5004)}),
                                           logger, "");

        const auto names = changing_calls();
        // Guards the index in the next line: with fewer than two names the unsigned subtraction
        // would wrap round and read far outside the vector.
        ASSERT_GE(names.size(), 2u);
        // The last changing call is the unlock, so the start or apply has to be the one just
        // before it, after all the property writes.
        EXPECT_EQ(names[names.size() - 2], c.expected_call);
        EXPECT_EQ(calls("TLQ_StopHardwareStream").size(), 0u);
        EXPECT_EQ(calls(c.was_running ? "TLQ_StartHardwareStream" : "TLQ_ApplyStreamProperties").size(), 0u);
        EXPECT_TRUE(stream.running);
        EXPECT_TRUE(tsim::stream(0, rx_stream(1, tsim::Essence::video)).running);
        // Drops the mapped stream so that the next pass maps it afresh with the other running
        // state. The reference held in stream is dead from here on.
        device().rx_streams.clear();
    }
}

// The port for a join is found through the leg's interface address, not through the leg number.
// Leg 0 carries port 1's address here, so port 1 joins and port 0 does not, and the change of port
// is logged with the caller's prefix in front.
TEST_F(ReceiverActivationTest, TheJoinGoesToThePortThatCarriesTheInterfaceAddress)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");
    stream.interface_ips[0] = IpAddress::parse("192.168.20.11"); // port 1's address on leg 0

    device().apply_receiver_activation(stream, EssenceKind::video,
                                       activation(true, {rx_leg("239.1.1.1", std::nullopt, 5004)}), logger,
                                       "[OnBoardAsync] ");

    EXPECT_EQ(tsim::multicast_groups(0, 1), (std::set<std::uint32_t>{ipv4("239.1.1.1")}));
    EXPECT_TRUE(tsim::multicast_groups(0, 0).empty());
    EXPECT_TRUE(sink->has(spdlog::level::info,
                          "[OnBoardAsync] receiver activation multicast join remapped board=0 "
                          "leg=0 join_port=1 interface_ip=192.168.20.11 "
                          "multicast_ip=239.1.1.1"));
    // Only the join moves to the other port. The destination is still written to the property of
    // leg 0, since the properties follow the leg.
    EXPECT_EQ(property_writes().front(), std::make_pair(dest_ip0, ipv4("239.1.1.1")));
}

// The normal case next to the remapped one: leg 0 joins on port 0 and leg 1 on port 1, and the log
// stays empty, so the remap message marks a real deviation.
TEST_F(ReceiverActivationTest, AJoinOnTheLegsOwnPortLogsNothing)
{
    RxStreamState& stream = add_rx(0, 0, EssenceKind::audio, "rx-audio");

    device().apply_receiver_activation(
        stream, EssenceKind::audio,
        activation(true, {rx_leg("239.1.1.1", std::nullopt, 5004), rx_leg("239.1.1.2", std::nullopt, 5004)}),
        logger, "");

    EXPECT_EQ(tsim::multicast_groups(0, 0), (std::set<std::uint32_t>{ipv4("239.1.1.1")}));
    EXPECT_EQ(tsim::multicast_groups(0, 1), (std::set<std::uint32_t>{ipv4("239.1.1.2")}));
    EXPECT_EQ(sink->size(), 0u);
    // The audio stream of the channel, not its video stream, took the properties.
    EXPECT_EQ(tsim::stream_property(0, rx_stream(0, tsim::Essence::audio), dest_ip1), ipv4("239.1.1.2"));
    EXPECT_NE(tsim::stream_property(0, rx_stream(0, tsim::Essence::video), dest_ip1), ipv4("239.1.1.2"));
}

// The leg has neither source nor port, which leaves exactly two writes: the destination and filter
// mode 3. A unicast address needs no group membership, so the join function must not be called at
// all.
TEST_F(ReceiverActivationTest, UnicastDestinationsAreWrittenWithoutAJoin)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");

    device().apply_receiver_activation(stream, EssenceKind::video,
                                       activation(true, {rx_leg("10.0.0.5", std::nullopt, std::nullopt)}),
                                       logger, "");

    EXPECT_TRUE(calls("TLX_JoinMulticastGroup").empty());
    EXPECT_EQ(property_writes(), (Writes{{dest_ip0, ipv4("10.0.0.5")}, {filter_mode, 3}}));
    EXPECT_EQ(stream.destination_ips[0], IpAddress::parse("10.0.0.5"));
}

TEST_F(ReceiverActivationTest, FilterModeIs11OnlyForARealSourceAddressOnAnyLeg)
{
    struct Case
    {
        std::optional<std::string> source0;
        std::optional<std::string> source1;
        std::uint32_t mode;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", "192.168.1.10", 11},      {"192.168.1.10", "0.0.0.0", 11}, {"0.0.0.0", "0.0.0.0", 3},
        {"255.255.255.255", std::nullopt, 3}, {std::nullopt, std::nullopt, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source0.value_or("-") + " " + c.source1.value_or("-"));
        RxStreamState& stream = add_rx(0, 0, EssenceKind::video, "rx-video");

        device().apply_receiver_activation(stream, EssenceKind::video,
                                           activation(false, {rx_leg(std::nullopt, c.source0, std::nullopt),
                                                              rx_leg(std::nullopt, c.source1, 5006)}),
                                           logger, "");

        const auto writes = property_writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back(), std::make_pair(filter_mode, c.mode));
        // An address that does not count for the filter is still written as it was given. Leg 0
        // has no destination, so its source is the very first write of the activation.
        if (c.source0)
        {
            EXPECT_EQ(writes.front(), std::make_pair(src_ip0, ipv4(*c.source0)));
        }
        device().rx_streams.clear();
    }
}

// The filter mode follows the sources the legs have after the request is merged into the stored
// state, not the sources in the request alone. Each call builds on what the previous one stored,
// so the order of the three activations matters.
TEST_F(ReceiverActivationTest, TheBoardFiltersBySourceWhileAnyLegStillNamesOne)
{
    RxStreamState& stream = add_rx(0, 0, EssenceKind::video, "rx-video");
    const auto activate = [&](std::vector<ActivationLeg> legs)
    {
        device().apply_receiver_activation(stream, EssenceKind::video, activation(true, std::move(legs)),
                                           logger, "");
        // Read back from the board rather than from the list of writes, so the result is what the
        // stream is left with after the activation.
        return tsim::stream_property(0, rx_stream(0, tsim::Essence::video), TLX_ST2110_RX_FILTER_MODE);
    };
    EXPECT_EQ(activate({rx_leg(std::nullopt, "10.0.0.1", 5004), rx_leg(std::nullopt, "10.0.0.2", 5004)}),
              11u);
    // Leg 1 gives up its source; leg 0, which the request leaves as it is, still filters.
    EXPECT_EQ(activate({rx_leg(std::nullopt, std::nullopt, 5004), rx_leg(std::nullopt, "0.0.0.0", 5004)}),
              11u);
    EXPECT_EQ(activate({rx_leg(std::nullopt, "0.0.0.0", 5004), rx_leg(std::nullopt, std::nullopt, 5004)}),
              3u);
}

// An empty leg list is a valid request. No leg property is written, but the filter mode is, and
// the stopped stream is started all the same.
TEST_F(ReceiverActivationTest, AnActivationWithoutLegsStillWritesTheFilterMode)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::anc, "rx-anc");

    device().apply_receiver_activation(stream, EssenceKind::anc, activation(true, {}), logger, "");

    EXPECT_EQ(property_writes(), (Writes{{filter_mode, 3}}));
    EXPECT_TRUE(stream.running);
}

// A refused join does not abort the activation: it leaves one warning with board, leg, group and
// the board's error text, and then every write and the start still take place. That sets joins
// apart from property writes, whose failure throws.
TEST_F(ReceiverActivationTest, AFailedJoinIsLoggedAndTheActivationCompletes)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");
    fail("TLX_JoinMulticastGroup", 0);

    device().apply_receiver_activation(stream, EssenceKind::video,
                                       activation(true, {rx_leg("239.1.1.1", "192.168.1.10", 5004)}), logger,
                                       "");

    const auto warnings = sink->at(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0],
                HasSubstr("receiver activation join multicast failed board=0 leg=0 ip=239.1.1.1 err="));
    EXPECT_THAT(warnings[0], HasSubstr("Failed to join multicast group"));
    EXPECT_EQ(property_writes(), (Writes{{dest_ip0, ipv4("239.1.1.1")},
                                         {src_ip0, ipv4("192.168.1.10")},
                                         {dest_port0, 5004},
                                         {filter_mode, 11}}));
    EXPECT_EQ(calls("TLQ_StartHardwareStream").size(), 1u);
    EXPECT_TRUE(stream.running);
}

// No port can be matched by an IPv6 interface address, so the join falls back to the port with the
// leg's own number, here port 0 for leg 0. The warning names that port as using_port=0.
TEST_F(ReceiverActivationTest, ANonIpv4InterfaceAddressJoinsOnTheLegsPortWithAWarning)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");
    stream.interface_ips[0] = IpAddress::parse("fd00::1");

    device().apply_receiver_activation(
        stream, EssenceKind::video, activation(true, {rx_leg("239.1.1.1", std::nullopt, 5004)}), logger, "");

    EXPECT_TRUE(sink->has(spdlog::level::warn,
                          "receiver activation interface IP is not IPv4 for multicast join "
                          "board=0 leg=0 interface_ip=fd00::1 using_port=0"));
    EXPECT_EQ(tsim::multicast_groups(0, 0), (std::set<std::uint32_t>{ipv4("239.1.1.1")}));
}

// All legs are checked before the board is touched, not each leg as it is written. For a
// destination, missing IPv6 support of the stream is reported first, and only a stream that has it
// gets the "not implemented" text. An IPv6 source gives the same text either way.
TEST_F(ReceiverActivationTest, Ipv6AddressesAreRefusedBeforeAnyBoardCall)
{
    struct Case
    {
        const char* name;
        bool ipv6_supported;
        ActivationLeg leg;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"destination, stream from the board", false, rx_leg("ff3e::1", std::nullopt, 5004),
         "Runtime error: IPv6 address received for receiver but stream does not support IPv6"},
        {"destination, IPv6 stream", true, rx_leg("ff3e::1", std::nullopt, 5004),
         "Runtime error: IPv6 receiver activation is not implemented yet"},
        {"source", true, rx_leg(std::nullopt, "2001:db8::1", 5004),
         "Runtime error: IPv6 source_ip for receiver is not implemented yet"},
        {"source, stream from the board", false, rx_leg(std::nullopt, "2001:db8::1", 5004),
         "Runtime error: IPv6 source_ip for receiver is not implemented yet"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The tested leg is passed as leg 1, so the stream must have two legs; on a one-leg stream
        // the request would be refused for its leg index instead.
        RxStreamState& stream = add_rx(0, 0, EssenceKind::video, "rx-video"); // two legs
        stream.ipv6_supported = c.ipv6_supported;
        try
        {
            // Leg 0 is good: the refused value of leg 1 must keep it off the board too.
            device().apply_receiver_activation(
                stream, EssenceKind::video,
                activation(true, {rx_leg("239.1.1.1", std::nullopt, 5004), c.leg}), logger, "");
            // Reached only when the call did not throw. ADD_FAILURE records the failure and lets
            // the loop go on to the remaining cases.
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Not even the lock may have been taken: the refusal comes before the first call to the
        // board, so there is nothing to undo or release.
        EXPECT_TRUE(tsim::call_log().empty());
        device().rx_streams.clear();
    }
}

// A request with more legs than the stream has is refused as a whole, even though leg 0 is valid
// and the surplus leg only names a port. Neither the board nor the stored state may show any of
// it.
TEST_F(ReceiverActivationTest, ALegBeyondTheStreamIsRefusedBeforeAnyBoardCall)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video"); // one leg
    // A full copy, not a reference, so that it keeps the old values to compare with after the
    // attempt.
    const RxStreamState before = stream;

    EXPECT_THROW(
        {
            try
            {
                device().apply_receiver_activation(
                    stream, EssenceKind::video,
                    activation(false, {rx_leg("239.1.1.1", std::nullopt, 5004),
                                       rx_leg(std::nullopt, std::nullopt, 6000)}),
                    logger, "");
            }
            catch (const std::out_of_range& e)
            {
                // The inner catch checks the text, which EXPECT_THROW cannot do, and rethrows so
                // that the outer macro still sees the exception and checks its type.
                EXPECT_STREQ(e.what(), "Invalid leg index");
                throw;
            }
        },
        std::out_of_range);

    EXPECT_TRUE(tsim::call_log().empty());
    EXPECT_EQ(stream.destination_ips, before.destination_ips);
    EXPECT_EQ(stream.running, before.running);
}

// Breaks one call at a time: the port write (second after the destination), the start, the stream
// lookup and the lock itself. Each must surface as an exception, with the board free again and the
// stream not marked as running.
TEST_F(ReceiverActivationTest, BoardFailuresPropagateAndReleaseTheLock)
{
    struct Case
    {
        const char* function;
        std::uint32_t nth;
        bool expect_unlock;
    };
    for (const Case& c :
         {Case{"TLQ_SetStreamPropertyFromIndex", 2, true}, Case{"TLQ_StartHardwareStream", 1, true},
          Case{"TLQ_GetStreamState", 1, true}, Case{"TLQ_LockBoard", 1, false}})
    {
        SCOPED_TRACE(c.function);
        RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");
        fail(c.function, 0, c.nth);

        EXPECT_THROW(device().apply_receiver_activation(
                         stream, EssenceKind::video,
                         activation(true, {rx_leg("239.1.1.1", std::nullopt, 5004)}), logger, ""),
                     std::exception);

        // Exactly one unlock has to match a lock that was taken. When the lock itself is refused
        // there is nothing to release, so no unlock may be sent.
        EXPECT_EQ(calls("TLQ_UnlockBoard").size(), c.expect_unlock ? 1u : 0u);
        EXPECT_TRUE(board_unlocked(0));
        EXPECT_FALSE(stream.running);
        // Removes the set failure so that it cannot hit the next case, which breaks a different
        // function.
        tsim::clear_failures();
        device().rx_streams.clear();
    }
}

// A dual-leg receiver on a board with a single network port: leg 1 has no port of its own.
using OnePortBoardTest = BoardTableTest;

// Leg 1 would fall back to port 1, which this board lacks, and no port has its interface address
// either, so there is nowhere to join. The activation skips that one join with a warning and
// otherwise goes on as usual, including the start.
TEST_F(OnePortBoardTest, ALegWithoutAPortOfItsOwnSkipsItsJoinAndStillWritesItsProperties)
{
    load({ip_board({ip_channel({stream_json("video")}, true)}, {}, {"192.168.10.11"})});
    RxStreamState& stream = add_rx(0, 0, EssenceKind::video, "rx-video");
    // Everything below depends on leg 1 existing on a board with one port. Without this the test
    // could fail later for a reason that is hard to see.
    ASSERT_EQ(stream.leg_count, 2u);
    stream.interface_ips[1] = IpAddress::parse("192.168.99.1"); // no port carries it

    device().apply_receiver_activation(
        stream, EssenceKind::video,
        activation(true, {rx_leg("239.1.1.1", std::nullopt, 5004), rx_leg("239.2.2.2", std::nullopt, 5006)}),
        logger, "");

    EXPECT_THAT(sink->at(spdlog::level::warn),
                ElementsAre("receiver activation multicast join skipped board=0 leg=1 board_ports=1 "
                            "interface_ip=192.168.99.1 multicast_ip=239.2.2.2"));
    ASSERT_EQ(calls("TLX_JoinMulticastGroup").size(), 1u) << "leg 0 alone joins";
    EXPECT_EQ(tsim::multicast_groups(0, 0), (std::set<std::uint32_t>{ipv4("239.1.1.1")}));
    EXPECT_EQ(property_writes(), (Writes{{dest_ip0, ipv4("239.1.1.1")},
                                         {dest_port0, 5004},
                                         {dest_ip1, ipv4("239.2.2.2")},
                                         {dest_port1, 5006},
                                         {filter_mode, 3}}));
    EXPECT_TRUE(stream.running);
    EXPECT_TRUE(board_unlocked(0));
}

class SenderActivationTest : public BoardTableTest
{
protected:
    void SetUp() override { load({two_port_board()}); }
};

// Unlike a receiver, a sender joins no group and writes no filter mode; each leg gets destination,
// destination port and source port, in that order. The source address in the request is dropped
// without a log entry.
TEST_F(SenderActivationTest, WritesDestinationAndPortsPerLegAndIgnoresTheSourceAddress)
{
    TxStreamState& stream = add_tx(0, 0, EssenceKind::audio, "tx-audio");
    ActivationLeg leg0;
    leg0.destination_ip = IpAddress::parse("239.50.0.1");
    // Differs on purpose from the address the stream was mapped with, so that taking it over would
    // show both as an extra write and in the stored source.
    leg0.source_ip = IpAddress::parse("192.168.99.99");
    leg0.destination_port = 5010;
    leg0.source_port = 5011;
    ActivationLeg leg1;
    leg1.destination_ip = IpAddress::parse("239.51.0.1");
    leg1.destination_port = 5020;
    leg1.source_port = 5021;

    device().apply_sender_activation(stream, EssenceKind::audio, activation(true, {leg0, leg1}), logger, "");

    EXPECT_EQ(property_writes(), (Writes{{dest_ip0, ipv4("239.50.0.1")},
                                         {dest_port0, 5010},
                                         {src_port0, 5011},
                                         {dest_ip1, ipv4("239.51.0.1")},
                                         {dest_port1, 5020},
                                         {src_port1, 5021}}));
    EXPECT_TRUE(calls("TLX_JoinMulticastGroup").empty());
    EXPECT_EQ(stream.source_ips[0], IpAddress::parse("192.168.10.11"));
    EXPECT_EQ(stream.destination_ips[1], IpAddress::parse("239.51.0.1"));
    EXPECT_EQ(stream.source_ports[1], 5021);
    EXPECT_TRUE(stream.running);
    EXPECT_TRUE(tsim::stream(0, tx_stream(0, tsim::Essence::audio)).running);
    EXPECT_EQ(sink->size(), 0u);
}

// The leg names only its destination port, so a single write is expected, and it comes after the
// stop. There is no start or apply call, since the sender stays off.
TEST_F(SenderActivationTest, DisablingStopsTheStreamBeforeWriting)
{
    TxStreamState& stream = add_tx(0, 0, EssenceKind::video, "tx-video");
    stream.running = true;
    ActivationLeg leg;
    leg.destination_port = 6000;

    device().apply_sender_activation(stream, EssenceKind::video, activation(false, {leg}), logger, "");

    EXPECT_THAT(changing_calls(), ElementsAre("TLQ_LockBoard", "TLQ_StopHardwareStream",
                                              "TLQ_SetStreamPropertyFromIndex", "TLQ_UnlockBoard"));
    EXPECT_FALSE(stream.running);
}

// The same two-step check as for receivers, with the sender's own texts: a stream without IPv6
// support is refused for that, and one with support because the activation does not handle IPv6
// yet. No board call is made in either case.
TEST_F(SenderActivationTest, Ipv6DestinationsAreRefusedBeforeAnyBoardCall)
{
    for (const bool supported : {false, true})
    {
        TxStreamState& stream = add_tx(0, 0, EssenceKind::video, "tx-video");
        stream.ipv6_supported = supported;
        ActivationLeg leg;
        leg.destination_ip = IpAddress::parse("ff3e::5");
        try
        {
            device().apply_sender_activation(stream, EssenceKind::video, activation(true, {leg}), logger, "");
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(
                e.what(),
                supported
                    ? "Runtime error: IPv6 sender activation is not implemented yet"
                    : "Runtime error: IPv6 address received for sender but stream does not support IPv6");
        }
        EXPECT_TRUE(tsim::call_log().empty());
        device().tx_streams.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// A board failure part-way through an activation leaves the stream as the board had it.

ActivationLeg tx_leg(const std::string& destination, std::uint32_t destination_port,
                     std::uint32_t source_port)
{
    // All three values are required, so each leg built here leads to three property writes. The
    // source address stays empty because a sender activation ignores it.
    ActivationLeg leg;
    leg.destination_ip = IpAddress::parse(destination);
    leg.destination_port = destination_port;
    leg.source_port = source_port;
    return leg;
}

// What the board shows of one stream: its properties, whether it runs, and what its ports joined.
struct BoardView
{
    std::map<std::uint32_t, std::uint32_t> properties;
    bool running = false;
    std::set<std::uint32_t> port0_groups;
    std::set<std::uint32_t> port1_groups;

    bool operator==(const BoardView& o) const
    {
        return properties == o.properties && running == o.running && port0_groups == o.port0_groups &&
               port1_groups == o.port1_groups;
    }
};

// Takes copies from board 0, so a view keeps its values while later activations change the board.
BoardView board_view(const tsim::StreamRef& ref)
{
    const tsim::StreamInfo info = tsim::stream(0, ref);
    return BoardView{info.properties, info.running, tsim::multicast_groups(0, 0),
                     tsim::multicast_groups(0, 1)};
}

// What the stored state says of the same stream.
auto stored_view(const StreamStateBase& stream)
{
    return std::make_tuple(stream.running, stream.destination_ips, stream.source_ips,
                           stream.destination_ports, stream.source_ports);
}

struct RestoreCase
{
    const char* name;
    bool receiver;
    // The stream runs on what an earlier activation gave it (groups joined, for a receiver).
    bool running;
    // The request under test, which run() applies. The activation that first brings a running
    // stream up is a different one, made in prepare().
    StreamActivation activation;
};

// Shared by the tests that break an activation half-way. A test calls prepare() to get a known
// starting state, then sets its failures, then calls run(); failures set before prepare() could
// hit the set-up activation instead.
class ActivationRestoreTest : public BoardTableTest
{
protected:
    void SetUp() override { load({two_port_board()}); }

    // A fresh board with the case's two-leg stream mapped as "rx-video" or "tx-video".
    StreamStateBase& prepare(const RestoreCase& c)
    {
        // Reloading discards whatever the previous attempt left on the board and in the device, so
        // references obtained from an earlier prepare() must not be used afterwards.
        load({two_port_board()});
        if (c.receiver)
        {
            RxStreamState& stream = add_rx(0, 0, EssenceKind::video, "rx-video");
            if (c.running)
            {
                // Goes through a real activation instead of just setting running flags, so that
                // properties, joined groups and the device's record of joins all match. These are
                // the values a restore must bring back.
                device().apply_receiver_activation(
                    stream, EssenceKind::video,
                    activation(true, {rx_leg("239.1.0.1", "192.168.1.1", 5000),
                                      rx_leg("239.1.1.1", std::nullopt, 5001)}),
                    logger, "");
            }
            // Without this the calls of the mapping and the first activation would be mixed in
            // with those of run(), and the list of steps taken from the log would be wrong.
            tsim::clear_call_log();
            return stream;
        }
        TxStreamState& stream = add_tx(0, 0, EssenceKind::video, "tx-video");
        if (c.running)
        {
            device().apply_sender_activation(
                stream, EssenceKind::video,
                activation(true, {tx_leg("239.5.0.1", 5000, 5100), tx_leg("239.5.1.1", 5001, 5101)}), logger,
                "");
        }
        tsim::clear_call_log();
        return stream;
    }

    // Acts on the last mapped stream, which is the one prepare() has just added, so prepare() has
    // to come first.
    void run(const RestoreCase& c)
    {
        if (c.receiver)
        {
            device().apply_receiver_activation(device().rx_streams.back(), EssenceKind::video, c.activation,
                                               logger, "");
        }
        else
        {
            device().apply_sender_activation(device().tx_streams.back(), EssenceKind::video, c.activation,
                                             logger, "");
        }
    }
};

// An activation has to be all or nothing. The test first records the board calls of a clean run,
// then repeats the activation once per recorded call with just that call failing. After each
// attempt the board, the stored state and the record of joins must equal what they were before.
TEST_F(ActivationRestoreTest, ABoardFailureAtAnyStepLeavesTheStreamAsTheBoardHadIt)
{
    const StreamActivation new_receiver_legs = activation(
        true, {rx_leg("239.2.0.1", "192.168.1.2", 6000), rx_leg("239.2.1.1", "192.168.2.2", 6001)});
    const StreamActivation new_sender_legs =
        activation(true, {tx_leg("239.6.0.1", 6000, 6100), tx_leg("239.6.1.1", 6001, 6101)});
    // The disabling requests carry the same new legs, so the writes after the stop have to be
    // undone as well and the stream started again.
    StreamActivation receiver_off = new_receiver_legs;
    receiver_off.master_enable = false;
    StreamActivation sender_off = new_sender_legs;
    sender_off.master_enable = false;
    const std::vector<RestoreCase> cases = {
        {"receiver started", true, false, new_receiver_legs},
        {"running receiver re-targeted", true, true, new_receiver_legs},
        {"running receiver disabled", true, true, receiver_off},
        {"sender started", false, false, new_sender_legs},
        {"running sender re-targeted", false, true, new_sender_legs},
        {"running sender disabled", false, true, sender_off},
    };
    for (const RestoreCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const tsim::StreamRef ref =
            c.receiver ? rx_stream(0, tsim::Essence::video) : tx_stream(0, tsim::Essence::video);
        prepare(c);
        run(c); // once without failure, to learn its board calls
        // Has to be a copy, because every prepare() in the loop below clears the log.
        const std::vector<tsim::CallRecord> steps = tsim::call_log();
        std::map<std::string, std::uint32_t> seen;
        std::size_t broken = 0;
        for (const tsim::CallRecord& step : steps)
        {
            // Counts the calls per function, starting at 1, since a failure is set for the nth
            // call of one named function. The third property write in the log, for example, is
            // broken as call 3 of TLQ_SetStreamPropertyFromIndex, whatever other calls lie in
            // between.
            const std::uint32_t nth = ++seen[step.function];
            // A failed join or leave is only a warning, an unlock comes after the activation took
            // effect, and the reads of the values to put back only serve the putting back (see
            // RestoreReadsThatFailDoNotStopTheActivation).
            if (step.function == "TLX_JoinMulticastGroup" || step.function == "TLX_LeaveMulticastGroup" ||
                step.function == "TLQ_UnlockBoard" || step.function == "TLQ_GetStreamPropertyFromIndex" ||
                step.function == "TLQ_IsHardwareStreamRunning")
            {
                continue;
            }
            SCOPED_TRACE(step.function + " call " + std::to_string(nth));
            StreamStateBase& stream = prepare(c);
            const BoardView board_before = board_view(ref);
            const auto stored_before = stored_view(stream);
            const auto joins_before = device().multicast_joins;
            sink->clear();
            // Set only after prepare(), as the count runs from here and not from the set-up
            // activation. Just this one call fails, so the writes that put the old values back,
            // which use the same function, go through.
            fail(step.function, 0, nth);

            EXPECT_THROW(run(c), std::exception);

            EXPECT_TRUE(board_view(ref) == board_before);
            EXPECT_TRUE(stored_view(stream) == stored_before);
            // The record of which leg holds which group must be rolled back with the board. If it
            // kept the new groups, a later activation could leave a group still in use or keep one
            // that nobody needs.
            EXPECT_TRUE(device().multicast_joins == joins_before);
            EXPECT_TRUE(board_unlocked(0));
            // A restore that worked is silent at error level; the caller learns of the failure
            // through the exception.
            EXPECT_TRUE(sink->at(spdlog::level::err).empty());
            tsim::clear_failures();
            ++broken;
        }
        // Every write, the stop or the start or apply, and the lock and stream lookups before them
        // were broken in turn.
        EXPECT_GE(broken, c.receiver ? 11u : 10u);
    }
}

// When putting back fails too, each step that could not be undone gives one error with board,
// channel, stream name and step, and the remaining steps are still tried. The first half breaks a
// receiver's property writes, the second a sender's restart.
TEST_F(ActivationRestoreTest, WhatCannotBePutBackIsLoggedAsAnErrorNamingTheStream)
{
    RxStreamState& receiver = add_rx(0, 1, EssenceKind::video, "rx-video");
    // The destination write succeeds as call 1 and the port write fails as call 2. Both are then
    // due to be put back, and since every later write fails as well, neither can be.
    fail("TLQ_SetStreamPropertyFromIndex", 0, 2, true); // the port write and every later one

    EXPECT_THROW(device().apply_receiver_activation(
                     receiver, EssenceKind::video,
                     activation(true, {rx_leg("239.1.1.1", std::nullopt, 5004)}), logger, "[OnBoardAsync] "),
                 std::exception);

    // Values are put back in reverse order of writing: the port 0x2000000B first, then the
    // destination 0x20000009. The filter mode is absent because the activation never got as far as
    // writing it.
    EXPECT_THAT(sink->at(spdlog::level::err),
                ElementsAre(HasSubstr("[OnBoardAsync] receiver activation restore failed board=0 channel=1 "
                                      "receiver=rx-video step=property 0x2000000B err="),
                            HasSubstr("[OnBoardAsync] receiver activation restore failed board=0 channel=1 "
                                      "receiver=rx-video step=property 0x20000009 err=")));
    // The group joined for the activation was left again: that step worked.
    EXPECT_TRUE(tsim::multicast_groups(0, 0).empty());
    EXPECT_TRUE(board_unlocked(0));
    tsim::clear_failures();
    sink->clear();

    TxStreamState& sender = add_tx(0, 0, EssenceKind::video, "tx-video");
    // The sender was mapped while stopped, so the stored flag is set by hand to agree with the
    // board set in the next line.
    sender.running = true;
    tsim::set_stream_running(0, tx_stream(0, tsim::Essence::video), true);
    // Fails one write only. The activation stops the stream and then trips over the destination;
    // putting that property back works, while the restart is refused, so a single error with
    // step=start remains.
    fail("TLQ_SetStreamPropertyFromIndex", 0);
    fail("TLQ_StartHardwareStream", 0);

    EXPECT_THROW(device().apply_sender_activation(sender, EssenceKind::video,
                                                  activation(false, {tx_leg("239.6.0.1", 6000, 6100)}),
                                                  logger, ""),
                 std::exception);

    EXPECT_THAT(
        sink->at(spdlog::level::err),
        ElementsAre(HasSubstr("sender activation restore failed board=0 channel=0 sender=tx-video step=start "
                              "err=")));
    // The stored state still says what the active endpoint says; the next poll reports the stop.
    EXPECT_TRUE(sender.running);
    EXPECT_TRUE(board_unlocked(0));
}

// The old values are read only to have something to put back. If they cannot be read, the
// activation still has to be carried out in full; the loss is noted at debug level and not as an
// error.
TEST_F(ActivationRestoreTest, RestoreReadsThatFailDoNotStopTheActivation)
{
    const RestoreCase receiver{"receiver started", true, false,
                               activation(true, {rx_leg("239.2.0.1", "192.168.1.2", 6000),
                                                 rx_leg("239.2.1.1", std::nullopt, 6001)})};
    const RestoreCase sender{"running sender re-targeted", false, true,
                             activation(true, {tx_leg("239.6.0.1", 6000, 6100)})};
    struct Case
    {
        const char* function;
        // A reference, so the two RestoreCase objects above have to outlive the loop.
        const RestoreCase& activation;
    };
    for (const Case& c :
         {Case{"TLQ_GetStreamPropertyFromIndex", receiver}, Case{"TLQ_IsHardwareStreamRunning", receiver},
          Case{"TLQ_GetStreamPropertyFromIndex", sender}, Case{"TLQ_IsHardwareStreamRunning", sender}})
    {
        SCOPED_TRACE(std::string(c.function) + ", " + c.activation.name);
        const tsim::StreamRef ref =
            c.activation.receiver ? rx_stream(0, tsim::Essence::video) : tx_stream(0, tsim::Essence::video);
        StreamStateBase& stream = prepare(c.activation);
        sink->clear();
        // The last argument makes every call from the first one on fail, so not one old value can
        // be read in this pass.
        fail(c.function, 0, 1, true);

        EXPECT_NO_THROW(run(c.activation));

        const auto& legs = c.activation.activation.legs;
        EXPECT_EQ(tsim::stream_property(0, ref, dest_ip0), legs[0].destination_ip->to_ulong());
        EXPECT_EQ(tsim::stream_property(0, ref, dest_port0), *legs[0].destination_port);
        EXPECT_TRUE(tsim::stream(0, ref).running);
        EXPECT_TRUE(stream.running);
        EXPECT_EQ(stream.destination_ips[0], *legs[0].destination_ip);
        if (c.activation.receiver)
        {
            EXPECT_EQ(tsim::stream_property(0, ref, filter_mode), 11u);
            EXPECT_EQ(tsim::multicast_groups(0, 0), (std::set<std::uint32_t>{ipv4("239.2.0.1")}));
        }
        EXPECT_THAT(sink->at(spdlog::level::debug),
                    Contains(HasSubstr(std::string(c.activation.receiver ? "receiver" : "sender") +
                                       " activation will not restore a value it cannot read board=0 "
                                       "channel=0")));
        EXPECT_TRUE(sink->at(spdlog::level::err).empty());
        EXPECT_TRUE(board_unlocked(0));
        tsim::clear_failures();
    }
}

// Combines both kinds of failure: one old value is unknown when a later write makes the activation
// roll back. Known values are restored and the unknown one is left alone rather than overwritten
// with a default.
TEST_F(ActivationRestoreTest, AValueThatCouldNotBeReadIsNotPutBackAfterALaterFailure)
{
    const RestoreCase c{"receiver re-targeted", true, true,
                        activation(true, {rx_leg("239.2.0.1", std::nullopt, 6000)})};
    prepare(c);
    const tsim::StreamRef ref = rx_stream(0, tsim::Essence::video);
    const BoardView before = board_view(ref);
    // The destination is read first and cannot be; the port's write, the second, fails.
    fail("TLQ_GetStreamPropertyFromIndex", 0, 1);
    fail("TLQ_SetStreamPropertyFromIndex", 0, 2);

    EXPECT_THROW(run(c), std::exception);

    // Nothing made up is written back: the destination keeps what the activation wrote, the rest
    // is as it was.
    BoardView expected = before;
    expected.properties[dest_ip0] = ipv4("239.2.0.1");
    EXPECT_TRUE(board_view(ref) == expected);
    EXPECT_TRUE(sink->at(spdlog::level::err).empty());
    EXPECT_TRUE(board_unlocked(0));
}

// By the time of the unlock the new values are already in effect, so a refused unlock must neither
// throw nor roll anything back. The cases differ in how long the board refuses: once, for all four
// tries of the release, or until the failures are cleared.
TEST_F(ActivationRestoreTest, AnUnlockFailureAfterTheBoardWorkLeavesTheActivationDone)
{
    struct Case
    {
        const char* name;
        // Consecutive refusals of the unlock; none means every unlock is refused.
        std::optional<std::uint32_t> refusals;
        // Set from the fourth refusal on. With four refusals the release has given up and logged
        // the error, yet the fifth try, made by the clean-up, succeeds, so the board is free in
        // spite of the error.
        bool error_logged;
        bool released;
    };
    // The release tries four times; what it could not release the clean-up tries once more.
    for (const Case& c : {Case{"refused once: tried again", 1, false, true},
                          Case{"refused on every try of the release", 4, true, true},
                          Case{"refused for good", std::nullopt, true, false}})
    {
        SCOPED_TRACE(c.name);
        const RestoreCase start{"receiver started", true, false,
                                activation(true, {rx_leg("239.2.0.1", "192.168.1.2", 6000),
                                                  rx_leg("239.2.1.1", std::nullopt, 6001)})};
        StreamStateBase& stream = prepare(start);
        const tsim::StreamRef ref = rx_stream(0, tsim::Essence::video);
        sink->clear();
        if (c.refusals)
        {
            // Sets one failure for each call number, so refusals = 4 breaks calls 1 to 4 and lets
            // call 5 through.
            for (std::uint32_t nth = 1; nth <= *c.refusals; ++nth)
            {
                fail("TLQ_UnlockBoard", 0, nth);
            }
        }
        else
        {
            fail("TLQ_UnlockBoard", 0, 1, true);
        }

        EXPECT_NO_THROW(run(start));

        // Done on the board and in the stored state alike.
        EXPECT_TRUE(tsim::stream(0, ref).running);
        EXPECT_EQ(tsim::stream_property(0, ref, dest_ip0), ipv4("239.2.0.1"));
        EXPECT_EQ(tsim::multicast_groups(0, 0), (std::set<std::uint32_t>{ipv4("239.2.0.1")}));
        EXPECT_TRUE(stream.running);
        EXPECT_EQ(stream.destination_ips[0], IpAddress::parse("239.2.0.1"));
        if (c.error_logged)
        {
            EXPECT_THAT(sink->at(spdlog::level::err),
                        ElementsAre(HasSubstr("receiver activation carried out, but the board lock could not "
                                              "be released board=0 channel=0 receiver=rx-video err=Failed to "
                                              "unlock board")));
        }
        else
        {
            EXPECT_TRUE(sink->at(spdlog::level::err).empty());
        }
        // The board is taken for free only once it says so.
        EXPECT_EQ(board_unlocked(0), c.released);
        // Must come before the unlock below, which would otherwise be refused like the ones before
        // it.
        tsim::clear_failures();
        if (!c.released)
        {
            // The service gives the kept lock back on its own once the board lets it go; this
            // unlock gives it back at once, or finds that done.
            try
            {
                // An exception is swallowed because the lock may already have been given back by
                // then. What counts is the state of the board, which the assertion after it
                // checks.
                device().hidden->unlock_board();
            }
            catch (const std::exception&)
            {
            }
            ASSERT_TRUE(board_unlocked(0));
        }

        // The next activation on this thread finds the board free.
        EXPECT_NO_THROW(
            device().apply_receiver_activation(device().rx_streams.back(), EssenceKind::video,
                                               activation(false, {rx_leg("239.2.0.1", std::nullopt, 6000),
                                                                  rx_leg("239.2.1.1", std::nullopt, 6001)}),
                                               logger, ""));
        EXPECT_FALSE(tsim::stream(0, ref).running);
        EXPECT_TRUE(board_unlocked(0));
    }
}

// ---------------------------------------------------------------------------------------------
// Multicast groups are left once no enabled leg uses them.

class MulticastLeaveTest : public BoardTableTest
{
protected:
    void SetUp() override { load({two_port_board()}); }

    // Builds the expected set in the same numeric form that tsim::multicast_groups returns, so
    // whole sets can be compared and a surplus group is noticed as well as a missing one.
    static std::set<std::uint32_t> groups(std::initializer_list<const char*> texts)
    {
        std::set<std::uint32_t> values;
        for (const char* text : texts)
        {
            values.insert(ipv4(text));
        }
        return values;
    }
};

// Follows two receivers that share port 0 through a chain of activations. Each step starts from
// the groups the previous one left, so the steps cannot be reordered or removed on their own.
TEST_F(MulticastLeaveTest, ReTargetsAndDisablesLeaveTheBoardJoinedToTheEnabledLegsGroupsOnly)
{
    RxStreamState& dual = add_rx(0, 0, EssenceKind::video, "rx-dual");     // legs on ports 0 and 1
    RxStreamState& single = add_rx(0, 1, EssenceKind::video, "rx-single"); // its leg on port 0
    const auto activate = [&](RxStreamState& stream, bool enable, std::vector<ActivationLeg> legs)
    {
        device().apply_receiver_activation(stream, EssenceKind::video, activation(enable, std::move(legs)),
                                           logger, "");
    };

    // Gives port 0 a group that the loop below must never touch, although the other receiver
    // changes its own group there a hundred times.
    activate(single, true, {rx_leg("239.30.0.1", std::nullopt, 5004)});
    for (int i = 1; i <= 100; ++i)
    {
        const std::string g0 = "239.20.0." + std::to_string(i);
        const std::string g1 = "239.20.1." + std::to_string(i);
        activate(dual, true, {rx_leg(g0, std::nullopt, 5004), rx_leg(g1, std::nullopt, 5004)});
        // Compares the full set on every round: the group of the round before must be gone, so
        // memberships do not pile up. Had they not been left, port 0 would hold 101 groups at the
        // end instead of two.
        ASSERT_EQ(tsim::multicast_groups(0, 0), groups({g0.c_str(), "239.30.0.1"})) << i;
        ASSERT_EQ(tsim::multicast_groups(0, 1), groups({g1.c_str()})) << i;
    }

    // A group another stream still receives on the same port stays joined when this leg gives it up,
    // and is left when the last leg that holds it does. A unicast destination holds no group.
    activate(dual, true, {rx_leg("239.30.0.1", std::nullopt, 5004), rx_leg("10.0.0.5", std::nullopt, 5004)});
    EXPECT_EQ(tsim::multicast_groups(0, 0), groups({"239.30.0.1"}));
    EXPECT_TRUE(tsim::multicast_groups(0, 1).empty());
    activate(single, false, {rx_leg("239.30.0.1", std::nullopt, 5004)});
    EXPECT_EQ(tsim::multicast_groups(0, 0), groups({"239.30.0.1"}));
    activate(dual, true,
             {rx_leg("239.20.0.7", std::nullopt, 5004), rx_leg("239.20.1.7", std::nullopt, 5004)});
    EXPECT_EQ(tsim::multicast_groups(0, 0), groups({"239.20.0.7"}));

    // Disabled, with or without legs in the request: every leg leaves its group.
    activate(single, true, {rx_leg("239.30.0.1", std::nullopt, 5004)});
    activate(dual, false, {});
    EXPECT_EQ(tsim::multicast_groups(0, 0), groups({"239.30.0.1"}));
    EXPECT_TRUE(tsim::multicast_groups(0, 1).empty());
    activate(single, false, {rx_leg("239.30.0.2", std::nullopt, 5004)});
    EXPECT_TRUE(tsim::multicast_groups(0, 0).empty());
    EXPECT_TRUE(sink->at(spdlog::level::warn).empty());

    // The hold survives the stream being mapped again after an important change.
    activate(single, true, {rx_leg("239.30.0.3", std::nullopt, 5004)});
    device().rx_streams.pop_back();
    RxStreamState& remapped = add_rx(0, 1, EssenceKind::video, "rx-single");
    activate(remapped, true, {rx_leg("239.30.0.4", std::nullopt, 5004)});
    EXPECT_EQ(tsim::multicast_groups(0, 0), groups({"239.30.0.4"}));
}

// When a request names no destination, the leg's stored address decides what to join. Disabling
// leaves the groups but keeps those addresses, which is what lets a later enable without legs
// listen to them again.
TEST_F(MulticastLeaveTest, AnEnableThatNamesNoDestinationJoinsTheLegsStoredGroup)
{
    RxStreamState& dual = add_rx(0, 0, EssenceKind::video, "rx-dual");
    const auto activate = [&](bool enable, std::vector<ActivationLeg> legs)
    {
        device().apply_receiver_activation(dual, EssenceKind::video, activation(enable, std::move(legs)),
                                           logger, "");
    };
    activate(true, {rx_leg("239.20.0.1", std::nullopt, 5004), rx_leg("239.20.1.1", std::nullopt, 5004)});
    activate(false, {});
    EXPECT_TRUE(tsim::multicast_groups(0, 0).empty());
    EXPECT_TRUE(tsim::multicast_groups(0, 1).empty());

    // Enabled again by a request without legs: both legs listen to their groups again.
    activate(true, {});
    EXPECT_EQ(tsim::multicast_groups(0, 0), groups({"239.20.0.1"}));
    EXPECT_EQ(tsim::multicast_groups(0, 1), groups({"239.20.1.1"}));

    // Leg 0 names only its port and keeps its group; leg 1 moves on.
    activate(false, {});
    activate(true, {rx_leg(std::nullopt, std::nullopt, 5008), rx_leg("239.20.1.2", std::nullopt, 5004)});
    EXPECT_EQ(tsim::multicast_groups(0, 0), groups({"239.20.0.1"}));
    EXPECT_EQ(tsim::multicast_groups(0, 1), groups({"239.20.1.2"}));

    // The stored group changed on the board itself (as a poll pass takes it in): the next enable
    // without a destination listens to that group and leaves the one it had joined.
    dual.destination_ips[0] = IpAddress::parse("239.20.0.9");
    activate(true, {});
    EXPECT_EQ(tsim::multicast_groups(0, 0), groups({"239.20.0.9"}));
    EXPECT_EQ(tsim::multicast_groups(0, 1), groups({"239.20.1.2"}));
    EXPECT_TRUE(sink->at(spdlog::level::warn).empty());
}

// A leg holds its group from the moment it is enabled on it, even if the board refused the join.
// Otherwise another leg that joined the same group and moved on would cut off a receiver that
// still expects it.
TEST_F(MulticastLeaveTest, AGroupWhoseJoinFailedIsStillTheLegsAndNotLeftUnderIt)
{
    RxStreamState& dual = add_rx(0, 0, EssenceKind::video, "rx-dual");
    RxStreamState& single = add_rx(0, 1, EssenceKind::video, "rx-single");
    // Only the first join is refused. The dual receiver's later join of the same group on port 0
    // goes through, which is how the group gets onto the port at all.
    fail("TLX_JoinMulticastGroup", 0);
    device().apply_receiver_activation(
        single, EssenceKind::video, activation(true, {rx_leg("239.30.0.1", std::nullopt, 5004)}), logger, "");
    EXPECT_TRUE(tsim::multicast_groups(0, 0).empty());

    // Another leg joins the same group and then moves on: the group stays, since the one-leg
    // receiver still listens to it.
    device().apply_receiver_activation(dual, EssenceKind::video,
                                       activation(true, {rx_leg("239.30.0.1", std::nullopt, 5004),
                                                         rx_leg("239.31.0.1", std::nullopt, 5004)}),
                                       logger, "");
    device().apply_receiver_activation(dual, EssenceKind::video,
                                       activation(true, {rx_leg("239.30.0.2", std::nullopt, 5004),
                                                         rx_leg("239.31.0.1", std::nullopt, 5004)}),
                                       logger, "");

    EXPECT_EQ(tsim::multicast_groups(0, 0), groups({"239.30.0.1", "239.30.0.2"}));
}

// Like a join, a leave that fails is reported once as a warning and does not stop the activation:
// the new group is joined, the properties are written and the stream keeps running.
TEST_F(MulticastLeaveTest, AFailedLeaveIsAWarningAndTheActivationGoesOn)
{
    RxStreamState& stream = add_rx(0, 1, EssenceKind::video, "rx-video");
    device().apply_receiver_activation(
        stream, EssenceKind::video, activation(true, {rx_leg("239.1.1.1", std::nullopt, 5004)}), logger, "");
    fail("TLX_LeaveMulticastGroup", 0);

    device().apply_receiver_activation(
        stream, EssenceKind::video, activation(true, {rx_leg("239.1.1.2", std::nullopt, 5010)}), logger, "");

    const auto warnings = sink->at(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0],
                HasSubstr("receiver activation leave multicast failed board=0 leg=0 ip=239.1.1.1 err="));
    EXPECT_TRUE(stream.running);
    EXPECT_EQ(tsim::stream_property(0, rx_stream(1, tsim::Essence::video), dest_ip0), ipv4("239.1.1.2"));
    EXPECT_EQ(tsim::stream_property(0, rx_stream(1, tsim::Essence::video), dest_port0), 5010u);
    // Asks only whether the new group is there and does not compare the whole set, since the leave
    // of the old group was refused.
    EXPECT_TRUE(tsim::multicast_groups(0, 0).count(ipv4("239.1.1.2")));
    EXPECT_TRUE(board_unlocked(0));
}

// Has no SetUp of its own: each test loads a board with exactly the stream layout it needs.
class StreamIndexTest : public BoardTableTest
{
};

// A channel may list several streams of one essence as well as streams of other modes. Channel 0
// holds other, audio, video, audio, so audio is found at position 1 and not 3, and video at
// position 2.
TEST_F(StreamIndexTest, PicksTheFirstStreamOfTheEssenceAndPassesOverOtherModes)
{
    load({ip_board(
        {ip_channel({stream_json("other"), stream_json("audio"), stream_json("video"), stream_json("audio")}),
         ip_channel({}), ip_channel({stream_json("other"), stream_json("anc")})},
        {})});
    IBoardHiddenInterface& hidden = *device().hidden;
    const auto channel0 = hidden.get_stream_indexes_and_base_from_stream_type(rx_channel_stream_type(0));
    ASSERT_EQ(channel0.indexes.size(), 4u);

    EXPECT_EQ(find_stream_index_for_essence(hidden, channel0, EssenceKind::audio), channel0.indexes[1]);
    EXPECT_EQ(find_stream_index_for_essence(hidden, channel0, EssenceKind::video), channel0.indexes[2]);

    // Two different failures are told apart by their text: a channel without any streams, such as
    // channel 1, and one whose streams do not include the essence, such as channel 2, which has
    // only "other" and "anc".
    const auto expect_failure = [&](std::uint32_t channel, EssenceKind essence, const char* message)
    {
        const auto streams =
            hidden.get_stream_indexes_and_base_from_stream_type(rx_channel_stream_type(channel));
        try
        {
            find_stream_index_for_essence(hidden, streams, essence);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), message);
        }
    };
    expect_failure(0, EssenceKind::anc, "No stream index matches sender/receiver essence");
    expect_failure(1, EssenceKind::video, "No stream indexes available");
    expect_failure(2, EssenceKind::video, "No stream index matches sender/receiver essence");
}

// The lookup runs while the board is locked, so its exception must still release the lock, and no
// property may have been written. Channel 0 has no streams at all and channel 1 has only audio,
// which covers both ways the search for video can fail.
TEST_F(StreamIndexTest, AChannelWithoutStreamsFailsTheActivationWithTheBoardUnlocked)
{
    load({ip_board({ip_channel({}), ip_channel({stream_json("audio")})}, {})});
    for (const std::uint32_t channel : {0u, 1u})
    {
        // Built by hand with just the channel and leg count; the activation finds the hardware
        // stream through the channel number.
        RxStreamState stream;
        stream.channel = channel;
        stream.leg_count = 1;
        EXPECT_THROW(
            device().apply_receiver_activation(stream, EssenceKind::video, activation(true, {}), logger, ""),
            std::runtime_error);
        EXPECT_TRUE(board_unlocked(0));
        EXPECT_TRUE(property_writes().empty());
    }
}

// A stream whose state cannot be read is not passed over as if it were of another essence. The
// board's error reaches the caller instead of ending as a "no match" result.
TEST_F(StreamIndexTest, AFailingStateReadPropagates)
{
    load({ip_board({ip_channel({stream_json("video")})}, {})});
    IBoardHiddenInterface& hidden = *device().hidden;
    const auto streams = hidden.get_stream_indexes_and_base_from_stream_type(rx_channel_stream_type(0));
    fail("TLQ_GetStreamState", 0);
    EXPECT_THROW(find_stream_index_for_essence(hidden, streams, EssenceKind::video), std::exception);
}

} // namespace
