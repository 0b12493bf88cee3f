/*
 * Checks how receive and transmit stream states are built and refreshed from snapshots, how stream
 * codes convert, and which SDK property reads a snapshot costs. The state tests use hand-made
 * snapshots and need no board. The snapshot tests load a simulated board, look up a stream by
 * essence, clear the recorded calls and then compare the reads with an exact ordered list. The
 * recorded calls are shared simulator state, so the clearing has to come between the lookup and
 * the read under test.
 */
#include "model/StreamStates.h"

#include "board/TlxBoardFactory.h"
#include "model_synchronizer_fixture.h"
#include "tessaline/simulator.h"

#include <cpprest/asyncrt_utils.h>
#include <functional>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace quorvane::halvistra::testing
{
namespace
{

namespace sim = tessaline::sim;

// The first octet lands in the most significant byte, so ip(192, 168, 10, 11) gives 0xC0A80A0B.
// Arguments are not masked: one above 255 would spill into the octet to its left.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

const std::uint32_t port0 = ip(192, 168, 10, 11);
const std::uint32_t port1 = ip(192, 168, 20, 11);

// The leg 1 values are filled in even when dual_leg is false, so a one-leg test proves that they
// are ignored and not merely absent. The legs differ on purpose: leg 0 is unicast with a zero
// source, leg 1 is a group with a source, and ports and payload types differ so that mixed-up legs
// show.
RxStreamSnapshot rx_snapshot(bool dual_leg)
{
    RxStreamSnapshot s;
    s.essence = EssenceKind::video;
    s.running = true;
    s.channel = 3;
    s.destination_ip0 = ip(192, 168, 1, 10);
    s.source_ip0 = 0;
    s.destination_port0 = 5004;
    s.source_port0 = 6000;
    s.dual_leg = dual_leg;
    s.destination_ip1 = ip(239, 2, 2, 2);
    s.source_ip1 = ip(10, 0, 0, 9);
    s.destination_port1 = 5006;
    s.source_port1 = 6002;
    s.payload_types = {96, 97};
    s.video_standard = 13;
    s.video_sampling = 1;
    s.video_depth = 1;
    return s;
}

// No source address is set here: a sender's source addresses come from the port addresses given to
// the state. Running is false, unlike in the receive snapshot.
TxStreamSnapshot tx_snapshot(bool dual_leg)
{
    TxStreamSnapshot s;
    s.essence = EssenceKind::audio;
    s.running = false;
    s.channel = 1;
    s.destination_ip0 = ip(239, 1, 1, 1);
    s.destination_port0 = 5004;
    s.source_port0 = 5004;
    s.dual_leg = dual_leg;
    s.destination_ip1 = ip(239, 101, 1, 1);
    s.destination_port1 = 5006;
    s.source_port1 = 5008;
    s.payload_types = {97, 98};
    s.audio_channel_count = 8;
    s.audio_format = 1;
    s.audio_sampling_rate = 0;
    return s;
}

// Passes only for std::out_of_range with exactly this text. A call that returns normally is
// recorded as a failure and the test carries on, while another exception type leaves this function
// and fails the whole test.
void expect_invalid_leg(const std::function<void()>& call)
{
    try
    {
        call();
        ADD_FAILURE() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "Invalid leg index");
    }
}

TEST(RxStreamStateTest, OneLegStreamKeepsLegOneEmptyAndRefusesItsIndex)
{
    const RxStreamState state(rx_snapshot(false), port0, port1);
    EXPECT_FALSE(state.stale);
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.channel, 3u);
    EXPECT_EQ(state.leg_count, 1u);
    EXPECT_EQ(state.legs[1], ReceiverTransportParams{});
    EXPECT_EQ(state.destination_ips[1], IpAddress{});
    EXPECT_EQ(state.interface_ips[1], IpAddress{});
    EXPECT_EQ(state.destination_ports[1], 0);
    EXPECT_EQ(state.payload_types[1], 0);
    EXPECT_EQ(state.video_standard, 13u);
    EXPECT_EQ(state.audio_channel_count, 0u);
    EXPECT_TRUE(state.video_receiver_id.empty());

    // 1 is a real array slot that this one-leg stream does not use, -1 lies below the range and 2
    // lies past the arrays. The accessors must check against leg_count, since a check against the
    // array size would let 1 through.
    for (int leg : {1, -1, 2})
    {
        SCOPED_TRACE(leg);
        expect_invalid_leg([&] { state.leg_interface_ip(leg); });
        expect_invalid_leg([&] { state.leg_destination_ip(leg); });
        expect_invalid_leg([&] { state.leg_source_ip(leg); });
        expect_invalid_leg([&] { state.leg_destination_port(leg); });
    }
}

TEST(RxStreamStateTest, LegsCarryAddressesAsTextsAndMulticastOnlyForGroups)
{
    const RxStreamState state(rx_snapshot(true), port0, port1);
    ASSERT_EQ(state.leg_count, 2u);

    // Leg 0: unicast destination, no source filter.
    EXPECT_FALSE(state.legs[0].multicast_ip.has_value());
    EXPECT_EQ(state.leg_destination_ip(0), "192.168.1.10");
    EXPECT_EQ(state.legs[0].source_ip, std::optional<std::string>("0.0.0.0"));
    EXPECT_EQ(state.legs[0].interface_ip, std::optional<std::string>("192.168.10.11"));
    EXPECT_EQ(state.legs[0].destination_port, std::optional<std::int32_t>(5004));
    EXPECT_EQ(state.legs[0].rtp_enabled, std::optional<bool>(true));
    EXPECT_EQ(state.source_ports[0], 6000);

    // Leg 1: a group with a source filter, on port 1.
    EXPECT_EQ(state.legs[1].multicast_ip, std::optional<std::string>("239.2.2.2"));
    EXPECT_EQ(state.leg_source_ip(1), "10.0.0.9");
    EXPECT_EQ(state.leg_interface_ip(1), "192.168.20.11");
    EXPECT_EQ(state.leg_destination_port(1), 5006);
    EXPECT_EQ(state.payload_types[1], 97);
}

TEST(RxStreamStateTest, RefreshReplacesWhatAnActivationLeftAndKeepsIdsAndMark)
{
    // The fields changed below fall into two kinds. Running, the leg texts and the address arrays
    // belong to the snapshot and must be overwritten; the receiver id and the stale mark are not
    // in it and must survive the refresh.
    RxStreamState state(rx_snapshot(false), port0, port1);
    state.video_receiver_id = utility::conversions::to_string_t("4a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29");
    state.stale = true;
    state.running = false;
    state.legs[0].multicast_ip = "auto";
    state.destination_ports[0] = 1;

    RxStreamSnapshot group = rx_snapshot(false);
    group.destination_ip0 = ip(239, 1, 1, 1);
    state.fill_from_snapshot(group, port0, port1);

    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.legs[0].multicast_ip, std::optional<std::string>("239.1.1.1"));
    EXPECT_EQ(state.destination_ports[0], 5004);
    EXPECT_TRUE(state.stale);
    EXPECT_EQ(state.video_receiver_id,
              utility::conversions::to_string_t("4a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29"));

    // Back to unicast: the group disappears from the IS-05 view.
    state.fill_from_snapshot(rx_snapshot(false), port0, port1);
    EXPECT_FALSE(state.legs[0].multicast_ip.has_value());
}

// A refresh that finds the very addresses the state holds must still rewrite a leg text that was
// left different: an activation writes the address arrays and leaves the texts as they were. Each
// case leaves one text of leg 0 different; the refresh must give the leg of a fresh state back.
template <typename State, typename Snapshot, typename Leg>
void expect_refresh_rewrites(const Snapshot& snapshot,
                             const std::vector<std::pair<const char*, std::function<void(Leg&)>>>& leftovers)
{
    // A new state is built for every case, so one leftover cannot hide or repair another. The
    // expected leg is copied before the leftover is applied; a reference would change along with
    // it and the comparison would prove nothing.
    for (const auto& [name, leave] : leftovers)
    {
        SCOPED_TRACE(name);
        State state(snapshot, port0, port1);
        const Leg expected = state.legs[0];
        leave(state.legs[0]);
        state.fill_from_snapshot(snapshot, port0, port1);
        EXPECT_EQ(state.legs[0], expected);
    }
}

TEST(RxStreamStateTest, RefreshRewritesLegTextsLeftDifferentFromUnchangedAddresses)
{
    RxStreamSnapshot snapshot = rx_snapshot(false);
    snapshot.destination_ip0 = ip(239, 1, 1, 1);
    snapshot.source_ip0 = ip(10, 0, 0, 9);
    // The "no group" case below only means something if a fresh state has a group to remove.
    // Without one, reset() would change nothing and the case would pass untested.
    ASSERT_EQ(RxStreamState(snapshot, port0, port1).legs[0].multicast_ip,
              std::optional<std::string>("239.1.1.1"));
    expect_refresh_rewrites<RxStreamState>(
        snapshot,
        std::vector<std::pair<const char*, std::function<void(ReceiverTransportParams&)>>>{
            {"other group", [](ReceiverTransportParams& leg) { leg.multicast_ip = "239.1.1.2"; }},
            {"longer group", [](ReceiverTransportParams& leg) { leg.multicast_ip = "239.1.1.10"; }},
            {"shorter group", [](ReceiverTransportParams& leg) { leg.multicast_ip = "239.1.1."; }},
            {"no group", [](ReceiverTransportParams& leg) { leg.multicast_ip.reset(); }},
            {"auto source", [](ReceiverTransportParams& leg) { leg.source_ip = "auto"; }},
            {"no source", [](ReceiverTransportParams& leg) { leg.source_ip.reset(); }},
            {"other interface", [](ReceiverTransportParams& leg) { leg.interface_ip = "192.168.10.1"; }},
            {"no interface", [](ReceiverTransportParams& leg) { leg.interface_ip.reset(); }},
        });
}

TEST(TxStreamStateTest, RefreshRewritesLegTextsLeftDifferentFromUnchangedAddresses)
{
    expect_refresh_rewrites<TxStreamState>(
        tx_snapshot(false),
        std::vector<std::pair<const char*, std::function<void(SenderTransportParams&)>>>{
            {"other destination", [](SenderTransportParams& leg) { leg.destination_ip = "239.1.1.2"; }},
            {"auto destination", [](SenderTransportParams& leg) { leg.destination_ip = "auto"; }},
            {"no destination", [](SenderTransportParams& leg) { leg.destination_ip.reset(); }},
            {"longer source", [](SenderTransportParams& leg) { leg.source_ip = "192.168.10.110"; }},
            {"no source", [](SenderTransportParams& leg) { leg.source_ip.reset(); }},
        });
}

TEST(TxStreamStateTest, LegsSendFromTheBoardPorts)
{
    const TxStreamState state(tx_snapshot(true), port0, port1);
    ASSERT_EQ(state.leg_count, 2u);
    EXPECT_EQ(state.leg_source_ip(0), "192.168.10.11");
    EXPECT_EQ(state.leg_source_ip(1), "192.168.20.11");
    EXPECT_EQ(state.leg_destination_ip(1), "239.101.1.1");
    // Leg 1 has different source and destination ports, 5008 and 5006, so this check notices a
    // swap. On leg 0 both are 5004.
    EXPECT_EQ(state.leg_source_port(1), 5008);
    EXPECT_EQ(state.leg_destination_port(0), 5004);

    // The flag is expected to be true although the snapshot's running is false, so it does not
    // follow the running state.
    const SenderTransportParams expected{std::string("239.1.1.1"), 5004, true, std::string("192.168.10.11"),
                                         5004};
    EXPECT_EQ(state.legs[0], expected);
    EXPECT_EQ(state.audio_channel_count, 8u);
    EXPECT_EQ(state.audio_format, 1u);
    // The audio snapshot sets no video, clock or PTP value, so these must come out as zero, empty
    // or false.
    EXPECT_EQ(state.video_standard, 0u);
    EXPECT_TRUE(state.clock_name.empty());
    EXPECT_FALSE(state.ptp_locked);
    EXPECT_TRUE(state.ptp_grandmaster_id.empty());
    EXPECT_FALSE(state.ptp_traceable);
}

TEST(TxStreamStateTest, OneLegStreamRefusesLegOne)
{
    const TxStreamState state(tx_snapshot(false), port0, 0);
    EXPECT_EQ(state.leg_count, 1u);
    EXPECT_EQ(state.legs[1], SenderTransportParams{});
    EXPECT_EQ(state.source_ips[1], IpAddress{});
    expect_invalid_leg([&] { state.leg_source_ip(1); });
    expect_invalid_leg([&] { state.leg_destination_ip(-1); });
    expect_invalid_leg([&] { state.leg_source_port(1); });
    expect_invalid_leg([&] { state.leg_destination_port(1); });
}

TEST(StreamCodeConversionTest, KnownCodesAndTheirErrors)
{
    EXPECT_EQ(audio_format_to_bit_depth(0), 16u);
    EXPECT_EQ(audio_format_to_bit_depth(1), 24u);
    EXPECT_EQ(video_depth_to_bits(0), 8u);
    EXPECT_EQ(video_depth_to_bits(1), 10u);
    EXPECT_EQ(audio_rate_to_rational(0).numerator, 48000u);
    EXPECT_EQ(audio_rate_to_rational(1).numerator, 96000u);
    EXPECT_EQ(audio_rate_to_rational(1).denominator, 1u);

    // Code 2 is the first one past the codes checked above, for all three converters. They throw
    // std::invalid_argument, unlike the leg accessors, which throw std::out_of_range.
    const std::pair<std::function<void()>, const char*> failing[] = {
        {[] { audio_format_to_bit_depth(2); }, "Unsupported audio format"},
        {[] { audio_rate_to_rational(2); }, "Unsupported audio sampling rate"},
        {[] { video_depth_to_bits(2); }, "Unsupported bit depth"},
    };
    for (const auto& [call, message] : failing)
    {
        try
        {
            call();
            ADD_FAILURE() << "no exception for " << message;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// Snapshot reads against a simulated board.
class SnapshotTest : public ::testing::Test
{
protected:
    // The tests read the SDK calls that the snapshot reads make.
    SnapshotTest() { sim::record_calls(true); }

    // The rig has one board with a receive channel of three streams, one per essence, and a
    // transmit channel with a single running video stream. It has to be loaded before the factory
    // opens board 0, and the hidden interface is opened from that board.
    void SetUp() override
    {
        load_rig({ip_board("IPX-22", 0x2110A001,
                           {ip_channel({stream_json("video"), stream_json("audio"), stream_json("anc")})},
                           {ip_channel({stream_json("video", {{"running", true}})})})});
        board = factory.open_board(0);
        hidden = factory.open_board_hidden(*board);
    }

    // Finds a stream by the essence its processing mode maps to, so the tests do not depend on the
    // order or numbering of the board's indexes. It returns the first match with the state just
    // read, and throws if the channel has none.
    std::pair<std::uint32_t, HardwareStreamState> stream_of(std::uint32_t stream_type, EssenceKind essence)
    {
        const auto streams = hidden->get_stream_indexes_and_base_from_stream_type(stream_type);
        for (const std::uint32_t index : streams.indexes)
        {
            const auto state = hidden->get_stream_state(index, streams.base);
            if (processing_mode_to_essence(state.processing_mode) == essence)
            {
                return {index, state};
            }
        }
        throw std::runtime_error("no such stream");
    }

    // Ids come back in call order with repeats kept, so comparing the result with a list also
    // catches reordered or doubled reads. A call whose flags are missing or not 0 fails the test
    // here.
    std::vector<std::uint64_t> properties_read()
    {
        std::vector<std::uint64_t> ids;
        for (const auto& call : sim::call_log("TLQ_GetStreamPropertyFromIndex"))
        {
            ids.push_back(*call.arg("id"));
            EXPECT_EQ(call.arg("flags"), std::optional<std::uint64_t>(0));
        }
        return ids;
    }

    // Members are destroyed in reverse order of declaration, so the hidden interface goes before
    // the board it was opened from, and the board before the factory.
    TlxBoardFactory factory;
    std::unique_ptr<IBoardInterface> board;
    std::unique_ptr<IBoardHiddenInterface> hidden;
};

TEST_F(SnapshotTest, RxReadsBothLegsWhateverDualLegSaysAndOnlyItsEssenceParameters)
{
    const std::vector<std::uint64_t> legs = {0x20000009, 0x20000016, 0x2000000B, 0x2000000D,
                                             0x20000000, 0x2000000A, 0x20000017, 0x2000000C,
                                             0x2000000E, 0x20000014, 0x20000015};
    struct Case
    {
        EssenceKind essence;
        std::vector<std::uint64_t> extra;
    };
    const Case cases[] = {
        {EssenceKind::video, {0x0C000000, 0x0C000001, 0x0C000002}},
        {EssenceKind::audio, {0x0D000002, 0x0D000000, 0x0D000001}},
        {EssenceKind::anc, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(essence_name(c.essence));
        const auto [index, state] = stream_of(rx_channel_stream_type(0), c.essence);
        sim::clear_call_log();
        const RxStreamSnapshot snapshot =
            read_rx_stream_snapshot(*hidden, index, TLX_STREAM_BASE_ST2110, state, 0);

        // The leg reads come first and the essence's own reads follow: 11 + 3 = 14 for video or
        // audio, 11 alone for anc.
        std::vector<std::uint64_t> expected = legs;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(properties_read(), expected);
        EXPECT_EQ(snapshot.essence, c.essence);
        EXPECT_FALSE(snapshot.dual_leg);
        EXPECT_FALSE(snapshot.ipv6_supported);
        // Comparing two booleans checks both directions: the value must be non-zero for video and
        // zero for the other essences.
        EXPECT_EQ(snapshot.video_standard != 0, c.essence == EssenceKind::video);
        EXPECT_EQ(snapshot.audio_channel_count != 0, c.essence == EssenceKind::audio);
        // Zero is a valid code for some of these, such as audio format 0 for 16 bits, so non-zero
        // cannot be demanded of the other essences. Only anc, which reads none of them, must leave
        // them all at zero.
        if (c.essence == EssenceKind::anc)
        {
            EXPECT_EQ(snapshot.video_sampling + snapshot.video_depth + snapshot.audio_format +
                          snapshot.audio_sampling_rate,
                      0u);
        }
    }
}

TEST_F(SnapshotTest, TxReadsNoSourceAddressAndTheVideoColourProperties)
{
    const auto [index, state] = stream_of(tx_channel_stream_type(0), EssenceKind::video);
    sim::clear_call_log();
    const TxStreamSnapshot snapshot =
        read_tx_stream_snapshot(*hidden, index, TLX_STREAM_BASE_ST2110, state, 0);

    // Compared with the receive list for video, 0x20000016 and 0x20000017 are absent and
    // 0x0C000005 and 0x0C000006 are added at the end.
    const std::vector<std::uint64_t> expected = {0x20000009, 0x2000000B, 0x2000000D, 0x20000000, 0x2000000A,
                                                 0x2000000C, 0x2000000E, 0x20000014, 0x20000015, 0x0C000000,
                                                 0x0C000001, 0x0C000002, 0x0C000005, 0x0C000006};
    EXPECT_EQ(properties_read(), expected);
    EXPECT_TRUE(snapshot.running);
    EXPECT_EQ(snapshot.video_standard, 13u);
    EXPECT_EQ(snapshot.colorimetry, 1u);
}

TEST_F(SnapshotTest, UnknownProcessingModeFailsBeforeAnythingIsRead)
{
    // The binding is a non-const copy, so the processing mode can be replaced without touching the
    // simulated board.
    auto [index, state] = stream_of(rx_channel_stream_type(0), EssenceKind::video);
    state.processing_mode = 0x30000000;
    sim::clear_call_log();
    try
    {
        read_rx_stream_snapshot(*hidden, index, TLX_STREAM_BASE_ST2110, state, 0);
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        // The message carries the mode in decimal: 0x30000000 appears as 805306368.
        EXPECT_EQ(std::string(e.what()), "Unsupported ST2110 processing mode: " + std::to_string(0x30000000));
    }
    // The mode must be rejected before the first property read, so a failed snapshot costs no such
    // SDK call.
    EXPECT_TRUE(sim::call_log("TLQ_GetStreamPropertyFromIndex").empty());
}

} // namespace
} // namespace quorvane::halvistra::testing
