// RX and TX stream mirroring: what a new stream publishes, which changes update it in place,
// which make it again, and the clock reference of senders.
#include "model_synchronizer_fixture.h"

#include <gmock/gmock.h>
#include <sstream>

namespace quorvane::halvistra::testing
{
namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ops = std::vector<std::string>;
namespace sim = tessaline::sim;

// The arguments come in another order than in StreamRef::of, which takes the channel between
// direction and essence. The channel defaults to 0 because start_with builds at most one channel
// per direction.
sim::StreamRef ref(sim::Direction direction, sim::Essence essence, std::uint32_t channel = 0)
{
    return sim::StreamRef::of(direction, channel, essence);
}

constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Adds the one-board rig and the single-call lookup that the tests below share. The usual course
// of a test is start_with, then changes on the simulated board, then pass(), whose returned
// operation names and recorded calls are checked.
class StreamsTest : public SynchronizerTest
{
protected:
    // One board with one channel per direction carrying the given streams.
    void start_with(std::vector<nlohmann::json> rx, std::vector<nlohmann::json> tx, bool dual_leg = false,
                    bool on_board = false, int ports = 2, std::vector<LabelsEntry> labels = {})
    {
        // A direction without streams gets no channel at all, rather than a channel with nothing
        // in it. Tests that look at one direction therefore see no calls from the other.
        std::vector<nlohmann::json> rx_channels;
        std::vector<nlohmann::json> tx_channels;
        if (!rx.empty())
        {
            rx_channels.push_back(ip_channel(rx, dual_leg));
        }
        if (!tx.empty())
        {
            tx_channels.push_back(ip_channel(tx, dual_leg));
        }
        // The rig has to be loaded before the service is started on it. The serial number
        // 0x2110A001 comes back as the text "2110A001" in default labels and is the key by which
        // configured labels find this board.
        load_rig({ip_board("IPX-22", 0x2110A001, rx_channels, tx_channels, ports)});
        start(on_board, std::move(labels));
    }

    // Looks among the calls of the latest pass, so whatever a test needs from an earlier pass must
    // be copied out before the next one. With no match or several the test is marked as failed but
    // goes on: an empty call or the first match is returned, so the checks that follow do not read
    // past the end.
    ModelCall only(const std::string& op)
    {
        const auto found = model->calls_of(op);
        EXPECT_EQ(found.size(), 1u) << op;
        return found.empty() ? ModelCall{} : found.front();
    }
};

// Follows one two-leg receiver through its creation and the first state and subscription written
// after it. Both ways of running the service publish the same resource; the names of the bound
// interfaces are what differs between the rounds.
TEST_F(StreamsTest, DualLegVideoReceiverIsPublishedWithItsBindingsLegsAndCaps)
{
    struct Case
    {
        bool on_board;
        std::vector<std::string> bindings;
    };
    for (const Case& c : {Case{false, {"vexa-0-0", "vexa-0-1"}}, Case{true, {"eth0", "eth1"}}})
    {
        SCOPED_TRACE(c.on_board ? "on-board" : "in-process");
        // Each round needs a mapping of its own. The mapping remembers which streams were already
        // published, and a receiver known from the round before would be compared and kept instead
        // of being added.
        mapping = std::make_shared<ResourceMapping>();
        start_with({stream_json("video")}, {}, true, c.on_board);
        // Leg 0 filters on a source; leg 1 listens without a filter.
        sim::set_stream_property(0, ref(sim::Direction::rx, sim::Essence::video), TLX_ST2110_SOURCE_IP_LEG0,
                                 ip(10, 0, 0, 7));
        pass();

        const ModelCall receiver = only("add_video_receiver");
        EXPECT_EQ(receiver.label, "IPX-22 - 2110A001 / rx.0 / video receiver");
        EXPECT_EQ(receiver.description, "Quorvane NMOS video receiver");
        EXPECT_EQ(receiver.transport, Transport::rtp);
        // Bindings and addresses are both in leg order: entry 0 belongs to leg 0 and port 0, entry
        // 1 to leg 1 and port 1.
        EXPECT_EQ(receiver.bindings, c.bindings);
        EXPECT_THAT(receiver.ips, ElementsAre("192.168.10.11", "192.168.20.11"));
        EXPECT_TRUE(receiver.caps);
        EXPECT_EQ(receiver.width, 1920u);
        EXPECT_EQ(receiver.height, 1080u);
        EXPECT_EQ(receiver.rate.numerator, 50u);
        EXPECT_EQ(receiver.rate.denominator, 1u);
        EXPECT_EQ(receiver.interlace, InterlaceMode::progressive);
        EXPECT_EQ(receiver.bit_depth, 10u);
        // The simulated stream is stopped unless its description says that it runs, so the
        // receiver starts inactive.
        EXPECT_FALSE(receiver.flag);

        // An assertion that ends the test, because the two legs are taken by index right after it.
        ASSERT_EQ(receiver.receiver_legs.size(), 2u);
        const ReceiverLegParams& leg0 = receiver.receiver_legs[0];
        EXPECT_TRUE(leg0.interface_ip.present);
        EXPECT_EQ(leg0.interface_ip.value, "192.168.10.11");
        EXPECT_TRUE(leg0.multicast_ip.present);
        EXPECT_EQ(leg0.multicast_ip.value, "239.10.0.1");
        EXPECT_TRUE(leg0.source_ip.present);
        EXPECT_EQ(leg0.source_ip.value, "10.0.0.7");
        EXPECT_TRUE(leg0.destination_port.present);
        EXPECT_EQ(leg0.destination_port.value, 5004);
        // The leg is enabled although the stream is stopped: rtp_enabled does not follow the
        // running flag, which is checked through the receiver and its subscription.
        EXPECT_TRUE(leg0.rtp_enabled.present && leg0.rtp_enabled.value);
        const ReceiverLegParams& leg1 = receiver.receiver_legs[1];
        EXPECT_EQ(leg1.multicast_ip.value, "239.110.0.1");
        // No filter is told by an absent parameter here, while the state further down writes the
        // same fact as an address. A change to one form must not be carried over to the other.
        EXPECT_FALSE(leg1.source_ip.present);

        // The first state carries the unfiltered leg as "0.0.0.0" and the receiver's subscription.
        const ModelCall state = only("update_receiver_state");
        EXPECT_EQ(state.id, receiver.id);
        // For a receiver the state's addresses are the source filters, not the local port
        // addresses found in receiver.ips. For a sender the same field holds the port addresses.
        EXPECT_THAT(state.ips, ElementsAre("10.0.0.7", "0.0.0.0"));
        EXPECT_THAT(state.destination_ips, ElementsAre("239.10.0.1", "239.110.0.1"));
        EXPECT_THAT(state.destination_ports, ElementsAre(5004, 5004));
        EXPECT_FALSE(only("update_receiver_subscription").flag);
    }
}

// The same board standard gives a different field order by direction, so the two conversions
// cannot be merged into one without changing what is published.
TEST_F(StreamsTest, InterlacedStandardIsBottomFieldFirstForReceiversAndTopFieldFirstForFlows)
{
    start_with(
        {stream_json("video", {{"properties", {{"TLX_VIDEO_STANDARD", TLX_VIDEO_STANDARD_1080I50}}}})},
        {stream_json("video", {{"properties", {{"TLX_VIDEO_STANDARD", TLX_VIDEO_STANDARD_1080I50}}}})});
    pass();
    const ModelCall receiver = only("add_video_receiver");
    EXPECT_EQ(receiver.interlace, InterlaceMode::interlaced_bff);
    // An interlaced picture is published with its full frame size, 1080 lines and not the 540 of
    // one field, and with the field rate: 1080I50 gives 50, not 25 frames.
    EXPECT_EQ(receiver.width, 1920u);
    EXPECT_EQ(receiver.height, 1080u);
    EXPECT_EQ(receiver.rate.numerator, 50u);
    const ModelCall flow = only("add_video_flow");
    EXPECT_EQ(flow.interlace, InterlaceMode::interlaced_tff);
    EXPECT_EQ(flow.rate.numerator, 50u);
}

// Covers both directions and both essences, with values the service has no translation for. The
// rule checked is all or nothing: a sender that fails on its depth or format must not leave a
// source or flow behind, and the failure must not stop the device itself from being made.
TEST_F(StreamsTest, StreamWithParametersTheServiceCannotPublishQueuesNothingAndIsTriedAgain)
{
    struct Case
    {
        const char* name;
        sim::Direction direction;
        sim::Essence essence;
        std::uint32_t property;
        std::uint32_t value;
        std::string error;
    };
    // The last two columns of each row belong together: the value written to the board and the log
    // line it must cause. The message for an unknown standard repeats the value, here 45; the
    // other three name just the kind of parameter.
    const Case cases[] = {
        {"unknown standard", sim::Direction::rx, sim::Essence::video, TLX_VIDEO_STANDARD, 45,
         "Failed synchronizing RX stream for device 0 channel 0: Unknown video standard: 45"},
        {"audio rate", sim::Direction::rx, sim::Essence::audio, TLX_AUDIO_SAMPLING_RATE, 2,
         "Failed synchronizing RX stream for device 0 channel 0: Unsupported audio sampling rate"},
        {"bit depth", sim::Direction::tx, sim::Essence::video, TLX_VIDEO_DEPTH, 2,
         "Failed synchronizing TX stream for device 0 channel 0: Unsupported bit depth"},
        {"audio format", sim::Direction::tx, sim::Essence::audio, TLX_AUDIO_FORMAT, 2,
         "Failed synchronizing TX stream for device 0 channel 0: Unsupported audio format"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mapping = std::make_shared<ResourceMapping>();
        // The log sink outlives a round, so it is emptied to keep the counts below from including
        // messages of the round before.
        sink->clear();
        const std::string essence = sim::essence_name(c.essence);
        if (c.direction == sim::Direction::rx)
        {
            start_with({stream_json(essence)}, {});
        }
        else
        {
            start_with({}, {stream_json(essence)});
        }
        // The working value is read from the board before it is overwritten, so that the end of
        // the round can put it back whatever the default of that property is.
        const std::uint32_t good = sim::stream_property(0, ref(c.direction, c.essence), c.property);
        sim::set_stream_property(0, ref(c.direction, c.essence), c.property, c.value);

        // The device is made, the stream is not.
        EXPECT_EQ(pass(), (Ops{"create_device", "notify"}));
        EXPECT_TRUE(sink->has(spdlog::level::err, c.error));
        // The failed stream leaves no entry in the mapping. That is why the next pass treats it as
        // new and tries again, and why the repaired stream can later be created in the ordinary
        // way.
        EXPECT_TRUE(entry().rx_streams.empty());
        EXPECT_TRUE(entry().tx_streams.empty());
        // Tried again in the next pass: the same failure is counted then, not written again.
        EXPECT_TRUE(pass().empty());
        // Counted over both passes: the first wrote the line once, the second added none.
        EXPECT_EQ(sink->count(spdlog::level::err, c.error), 1);
        sim::set_stream_property(0, ref(c.direction, c.essence), c.property, good);
        ASSERT_FALSE(pass().empty()) << "made once its parameters can be published";
        // Each case fills one direction, so the sum is 1 for receivers and senders alike.
        EXPECT_EQ(entry().rx_streams.size() + entry().tx_streams.size(), 1u);
    }
}

// A receiver connected through IS-05 to a sender; the stream's board values are those the
// activation left.
const ReceiverConnection connected{"5b1d6c3a-0b4e-4a3e-9a57-2b0c6b1f0a11", "v=0\r\n", "application/sdp"};

// A change on the board updates the receiver once. One to what the stream receives (a group, a
// port, a source) also ends the IS-05 connection, before the subscription is written so that it
// names no sender either; a start or stop keeps it.
TEST_F(StreamsTest, TransportChangesUpdateTheReceiverOnceAndEndTheConnectionWhenTheyMoveIt)
{
    // The lambdas below capture this by reference, so it has to live as long as the table of
    // cases, until the end of the test.
    const sim::StreamRef video = ref(sim::Direction::rx, sim::Essence::video);
    struct Case
    {
        const char* name;
        std::function<void()> change;
        bool running;
        std::string source;
        std::string destination;
        bool moved;
    };
    // Each row changes one thing and still lists source and destination, which shows that the
    // state is written whole: moving the port to 6000 leaves the group at 239.10.0.1.
    const Case cases[] = {
        {"multicast group",
         [&] { sim::set_stream_property(0, video, TLX_ST2110_DESTINATION_IP_LEG0, ip(239, 9, 9, 9)); }, false,
         "0.0.0.0", "239.9.9.9", true},
        {"destination port",
         [&] { sim::set_stream_property(0, video, TLX_ST2110_DESTINATION_PORT_LEG0, 6000); }, false,
         "0.0.0.0", "239.10.0.1", true},
        {"source filter",
         [&] { sim::set_stream_property(0, video, TLX_ST2110_SOURCE_IP_LEG0, ip(10, 1, 1, 1)); }, false,
         "10.1.1.1", "239.10.0.1", true},
        {"start", [&] { sim::set_stream_running(0, video, true); }, true, "0.0.0.0", "239.10.0.1", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mapping = std::make_shared<ResourceMapping>();
        start_with({stream_json("video")}, {});
        pass();
        const std::string receiver = model->calls_of("add_video_receiver").front().id;
        // Set by hand in the mapping, in place of an activation. It has to wait until after the
        // first pass, because the stream's entry exists only once the receiver has been made.
        entry().rx_streams.at(0).connection = connected;

        c.change();
        // The exact order matters as much as the set of calls. The connection is cleared between
        // state and subscription, so a subscription written earlier would still be made from the
        // sender that is about to go.
        const Ops expected = c.moved ? Ops{"update_receiver_state", "update_receiver_connection",
                                           "update_receiver_subscription", "notify"}
                                     : Ops{"update_receiver_state", "update_receiver_subscription", "notify"};
        EXPECT_EQ(pass(), expected);
        const ModelCall state = model->calls.at(0);
        EXPECT_EQ(state.id, receiver);
        EXPECT_EQ(state.flag, c.running);
        EXPECT_THAT(state.ips, ElementsAre(c.source));
        EXPECT_THAT(state.destination_ips, ElementsAre(c.destination));
        if (c.moved)
        {
            EXPECT_EQ(model->calls.at(1).id, receiver);
            // Ending a connection is an explicit write of an empty one to the model. In the
            // mapping the same thing is an optional without a value, not an empty connection.
            EXPECT_EQ(model->calls.at(1).connection, ReceiverConnection{});
            EXPECT_FALSE(entry().rx_streams.at(0).connection.has_value());
        }
        else
        {
            EXPECT_EQ(entry().rx_streams.at(0).connection, connected);
        }
        // The subscription is the last call before "notify", so its index depends on the case: 4 -
        // 2 = 2 when the connection was cleared, 3 - 2 = 1 when it was kept.
        EXPECT_EQ(model->calls.at(expected.size() - 2).id, receiver);
        EXPECT_EQ(model->calls.at(expected.size() - 2).flag, c.running);

        // Nothing changed since: the connection stays as it is and nothing is written.
        EXPECT_TRUE(pass().empty());
    }
}

// A receiver that is made again (here after a change of video standard, which removes it for a
// pass) takes back the connection it had, as long as the board still receives what that
// connection set; a board that moved in between gives it none, and the kept one is used up.
TEST_F(StreamsTest, AReceiverMadeAgainTakesBackItsConnectionWhileTheBoardStillReceivesIt)
{
    const sim::StreamRef video = ref(sim::Direction::rx, sim::Essence::video);
    struct Case
    {
        const char* name;
        std::function<void()> meanwhile;
        bool restored;
    };
    // What decides is whether group and port still match, not whether the stream runs: a stopped
    // stream takes its connection back, and a running one whose group or port moved does not.
    const Case cases[] = {
        {"board as it was", [] {}, true},
        {"stopped on the board", [&] { sim::set_stream_running(0, video, false); }, true},
        {"group moved",
         [&] { sim::set_stream_property(0, video, TLX_ST2110_DESTINATION_IP_LEG0, ip(239, 9, 9, 9)); },
         false},
        {"port moved", [&] { sim::set_stream_property(0, video, TLX_ST2110_DESTINATION_PORT_LEG0, 6000); },
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mapping = std::make_shared<ResourceMapping>();
        start_with({stream_json("video")}, {});
        // Running from the start, so that stopping it in the second case is a real change.
        sim::set_stream_running(0, video, true);
        pass();
        const std::string receiver = model->calls_of("add_video_receiver").front().id;
        entry().rx_streams.at(0).connection = connected;

        // Changing the standard is the means of forcing a removal. The receiver goes in this pass
        // and its connection is set aside with the device's entry until the stream is made again.
        sim::set_stream_property(0, video, TLX_VIDEO_STANDARD, TLX_VIDEO_STANDARD_1080P25);
        EXPECT_EQ(pass(), (Ops{"remove_video_receiver", "notify"}));
        // Has to run between the pass that removed the receiver and the one that makes it again.
        // The comparison with the kept connection is made against the board's values at that
        // second moment.
        c.meanwhile();

        const Ops made = pass();
        if (c.restored)
        {
            EXPECT_EQ(made, (Ops{"add_video_receiver", "update_receiver_state", "update_receiver_connection",
                                 "update_receiver_subscription", "notify"}));
            const ModelCall connection = only("update_receiver_connection");
            // The receiver comes back under its former id, so a controller that knew the connected
            // receiver finds the same one.
            EXPECT_EQ(connection.id, receiver);
            EXPECT_EQ(connection.connection, connected);
            EXPECT_EQ(entry().rx_streams.at(0).connection, connected);
        }
        else
        {
            EXPECT_EQ(made, (Ops{"add_video_receiver", "update_receiver_state",
                                 "update_receiver_subscription", "notify"}));
            EXPECT_FALSE(entry().rx_streams.at(0).connection.has_value());
        }
        // Holds in both outcomes: the kept connection is taken out whether it was given back or
        // dropped, so it cannot turn up at a later receiver.
        EXPECT_TRUE(entry().parked_rx_connections.empty());

        // Made again once more: nothing is left to take back when the board moved.
        sim::set_stream_property(0, video, TLX_VIDEO_STANDARD, TLX_VIDEO_STANDARD_1080I50);
        pass();
        pass();
        EXPECT_EQ(model->calls_of("update_receiver_connection").size(), c.restored ? 1u : 0u);
    }
}

// Payload types are compared apart from the parameters that cause an update. A changed type is
// always stored in the mapping in these cases, and calls to the model follow just where the
// published text changes.
TEST_F(StreamsTest, PayloadTypeChangeIsTakenInAndReachesOnlyTheSenderTransportFile)
{
    start_with({stream_json("video")}, {stream_json("video")}, true);
    pass();
    sim::set_stream_property(0, ref(sim::Direction::rx, sim::Essence::video), TLX_ST2110_PAYLOAD_TYPE_LEG0,
                             112);
    // Only leg 0's payload type is named in the transport file.
    sim::set_stream_property(0, ref(sim::Direction::tx, sim::Essence::video), TLX_ST2110_PAYLOAD_TYPE_LEG1,
                             114);
    // Two changes on the board and no call at all, yet the two checks below show that both values
    // reached the mapping. Without storing them the service would compare against old values from
    // then on.
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(entry().rx_streams[0].payload_types[0], 112);
    EXPECT_EQ(entry().tx_streams[0].payload_types[1], 114);

    sim::set_stream_property(0, ref(sim::Direction::tx, sim::Essence::video), TLX_ST2110_PAYLOAD_TYPE_LEG0,
                             113);
    // Writing the transport file brings state and subscription with it, in this order, so the text
    // is in call 0.
    EXPECT_EQ(pass(), (Ops{"update_sender_connection_sdp", "update_sender_state",
                           "update_sender_subscription", "notify"}));
    EXPECT_THAT(model->calls.at(0).text, HasSubstr("a=rtpmap:113 raw/90000"));
    EXPECT_EQ(entry().tx_streams[0].payload_types[0], 113);
}

TEST_F(StreamsTest, SenderStartUpdatesStateAndSubscriptionButNotTheTransportFile)
{
    start_with({}, {stream_json("video")});
    pass();
    // The id is copied now because the next pass replaces the recorded calls.
    const std::string sender = only("add_sender").id;
    EXPECT_FALSE(only("add_sender").flag);
    EXPECT_FALSE(only("update_sender_subscription").flag);

    sim::set_stream_running(0, ref(sim::Direction::tx, sim::Essence::video), true);
    // Running is not part of the transport file, so starting a sender must not rewrite it and
    // raise its version for nothing.
    EXPECT_EQ(pass(), (Ops{"update_sender_state", "update_sender_subscription", "notify"}));
    EXPECT_EQ(model->calls.at(0).id, sender);
    EXPECT_TRUE(model->calls.at(0).flag);
    EXPECT_TRUE(model->calls.at(1).flag);
}

// Some parameters are fixed in the published resources, so a change to them is carried out as
// remove and create over two passes. Ids must survive this, or those who refer to the resource
// would lose it.
TEST_F(StreamsTest, ImportantChangesAreLoggedAndMakeTheStreamAgainUnderItsId)
{
    struct Case
    {
        const char* name;
        sim::Direction direction;
        sim::Essence essence;
        std::uint32_t property;
        std::uint32_t value;
        std::string change_message;
        Ops removal;
    };
    // The numbers in the messages are the board's own codes, so an audio rate of "0 -> 1" is not
    // in hertz. The legs are the exception: setting TLX_ST2110_DUAL_LEG to 1 is reported as going
    // from 1 leg to 2. A sender is taken down in the order sender, flow, source, so that a
    // resource goes before the one it refers to.
    const Case cases[] = {
        {"RX video standard",
         sim::Direction::rx,
         sim::Essence::video,
         TLX_VIDEO_STANDARD,
         TLX_VIDEO_STANDARD_1080P25,
         "RX stream video standard changed: 13 -> 10",
         {"remove_video_receiver"}},
        {"RX audio channels",
         sim::Direction::rx,
         sim::Essence::audio,
         TLX_AUDIO_CHANNEL_COUNT,
         2,
         "RX stream audio channel count changed: 8 -> 2",
         {"remove_audio_receiver"}},
        {"RX legs",
         sim::Direction::rx,
         sim::Essence::anc,
         TLX_ST2110_DUAL_LEG,
         1,
         "RX stream number of legs changed: 1 -> 2",
         {"remove_anc_receiver"}},
        {"TX transfer characteristic",
         sim::Direction::tx,
         sim::Essence::video,
         TLX_VIDEO_TRANSFER_CHARACTERISTIC,
         1,
         "TX stream transfer characteristics changed: 0 -> 1",
         {"remove_sender", "remove_video_flow", "remove_video_source"}},
        {"TX colorimetry",
         sim::Direction::tx,
         sim::Essence::video,
         TLX_VIDEO_COLORIMETRY,
         2,
         "TX stream colorimetry changed: 1 -> 2",
         {"remove_sender", "remove_video_flow", "remove_video_source"}},
        {"TX audio rate",
         sim::Direction::tx,
         sim::Essence::audio,
         TLX_AUDIO_SAMPLING_RATE,
         1,
         "TX stream audio sampling rate changed: 0 -> 1",
         {"remove_sender", "remove_audio_flow", "remove_audio_source"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mapping = std::make_shared<ResourceMapping>();
        sink->clear();
        const bool rx = c.direction == sim::Direction::rx;
        const std::string essence = sim::essence_name(c.essence);
        if (rx)
        {
            start_with({stream_json(essence)}, {});
        }
        else
        {
            start_with({}, {stream_json(essence)});
        }
        pass();
        // Call 0 of the first pass is the creation of the device, so the stream's first resource
        // is call 1. When the stream is made again the device already exists, and the same
        // resource is call 0.
        const std::string first_create = model->calls.at(1).op;
        const std::string first_id = model->calls.at(1).id;

        sim::set_stream_property(0, ref(c.direction, c.essence), c.property, c.value);
        // The table is constant, so the list is copied before the closing "notify" is added.
        Ops removal = c.removal;
        removal.push_back("notify");
        // The pass that notices the change only removes. Creation waits for the next pass, which
        // finds a stream without an entry and handles it like a new one.
        EXPECT_EQ(pass(), removal);
        EXPECT_TRUE(sink->has(spdlog::level::debug, c.change_message));
        EXPECT_TRUE(
            sink->has(spdlog::level::info, std::string("Important ") + (rx ? "RX" : "TX") +
                                               " stream parameters changed for device 0 channel 0 - stream "
                                               "will be recreated"));

        pass();
        EXPECT_TRUE(sink->has(spdlog::level::debug, std::string("Creating new ") + (rx ? "RX" : "TX") +
                                                        " stream for device 0 channel 0"));
        ASSERT_FALSE(model->calls.empty());
        EXPECT_EQ(model->calls.at(0).op, first_create);
        EXPECT_EQ(model->calls.at(0).id, first_id);
    }
}

// The counterpart of the transfer characteristic case above: the same property makes a sender
// again and leaves a receiver alone. A receiver's snapshot does not even read the colour
// properties.
TEST_F(StreamsTest, ReceiverDoesNotLookAtTheColourOfTheStream)
{
    start_with({stream_json("video")}, {});
    pass();
    sim::set_stream_property(0, ref(sim::Direction::rx, sim::Essence::video),
                             TLX_VIDEO_TRANSFER_CHARACTERISTIC, 1);
    EXPECT_TRUE(pass().empty());
}

// One set of board values has to appear in the same way in source, flow and transport file. The
// file writes depth, rate and channels as one term, here L24/96000/8.
TEST_F(StreamsTest, AudioSenderPublishesChannelsRatesAndDepthInEveryResource)
{
    start_with({}, {stream_json("audio", {{"properties",
                                           {{"TLX_AUDIO_SAMPLING_RATE", TLX_AUDIO_SAMPLING_RATE_96K},
                                            {"TLX_AUDIO_FORMAT", TLX_AUDIO_FORMAT_PCM24},
                                            {"TLX_AUDIO_CHANNEL_COUNT", 8u}}}})});
    pass();
    const ModelCall source = only("add_audio_source");
    EXPECT_EQ(source.rate.numerator, 96000u);
    EXPECT_EQ(source.rate.denominator, 1u);
    EXPECT_EQ(source.channel_count, 8u);
    // Channel names count from 1, while channels of the board, as in "tx.0", count from 0.
    EXPECT_THAT(source.channel_labels, ElementsAre("Channel 1", "Channel 2", "Channel 3", "Channel 4",
                                                   "Channel 5", "Channel 6", "Channel 7", "Channel 8"));
    // Eight channels are 7.1, as the SDP's channel-order says.
    EXPECT_THAT(source.channel_symbols, ElementsAre("L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs"));
    EXPECT_EQ(source.label, "IPX-22 - 2110A001 / tx.0 / audio source");
    EXPECT_EQ(source.description, "Quorvane NMOS audio source");
    const ModelCall flow = only("add_audio_flow");
    EXPECT_EQ(flow.rate.numerator, 96000u);
    EXPECT_EQ(flow.bit_depth, 24u);
    EXPECT_EQ(flow.label, "IPX-22 - 2110A001 / tx.0 / audio flow");
    EXPECT_EQ(only("add_sender").label, "IPX-22 - 2110A001 / tx.0 / audio sender");
    const std::string sdp = only("update_sender_connection_sdp").text;
    EXPECT_THAT(sdp, HasSubstr("L24/96000/8"));
    EXPECT_THAT(sdp, HasSubstr("channel-order=SMPTE2110.(71)"));
}

// The ancillary rate is a fixed 25/1. The video stream on the same channel runs at 60000/1001,
// about 59.94, to show that its standard is not taken over.
TEST_F(StreamsTest, AncSenderUsesTwentyFiveHertzWhateverRunsOnTheBoard)
{
    start_with(
        {}, {stream_json("video", {{"properties", {{"TLX_VIDEO_STANDARD", TLX_VIDEO_STANDARD_1080P5994}}}}),
             stream_json("anc")});
    pass();
    EXPECT_EQ(only("add_anc_source").rate.numerator, 25u);
    EXPECT_EQ(only("add_anc_source").rate.denominator, 1u);
    EXPECT_EQ(only("add_anc_flow").rate.numerator, 25u);
    EXPECT_EQ(only("add_video_source").rate.numerator, 60000u);
    EXPECT_EQ(only("add_video_source").rate.denominator, 1001u);
}

TEST_F(StreamsTest, SenderLegsSendFromTheBoardPortsAndTheRunningStreamIsEnabled)
{
    // The stream runs before the first pass, so the creation itself must carry the active state;
    // no later change would trigger an update.
    start_with({}, {stream_json("video", {{"running", true}})}, true);
    pass();
    const ModelCall sender = only("add_sender");
    EXPECT_TRUE(sender.flag);
    EXPECT_EQ(sender.transport, Transport::rtp);
    EXPECT_THAT(sender.bindings, ElementsAre("vexa-0-0", "vexa-0-1"));
    EXPECT_THAT(sender.ips, ElementsAre("192.168.10.11", "192.168.20.11"));
    ASSERT_EQ(sender.sender_legs.size(), 2u);
    // Leg 1 is the one checked because its addresses differ from leg 0's. Values taken from the
    // wrong leg or port would show here.
    const SenderLegParams& leg1 = sender.sender_legs[1];
    EXPECT_TRUE(leg1.source_ip.present && leg1.destination_ip.present && leg1.source_port.present &&
                leg1.destination_port.present && leg1.rtp_enabled.present);
    // The source address of a leg is the address of its port: leg 1 sends from port 1 and so from
    // 192.168.20.11.
    EXPECT_EQ(leg1.source_ip.value, "192.168.20.11");
    EXPECT_EQ(leg1.destination_ip.value, "239.110.128.1");
    EXPECT_EQ(leg1.source_port.value, 5004);
    EXPECT_TRUE(leg1.rtp_enabled.value);

    // The first state comes with the subscription: a sender that already runs is active from the start.
    const ModelCall state = only("update_sender_state");
    EXPECT_TRUE(state.flag);
    EXPECT_THAT(state.ips, ElementsAre("192.168.10.11", "192.168.20.11"));
    const ModelCall subscription = only("update_sender_subscription");
    EXPECT_EQ(subscription.id, sender.id);
    EXPECT_TRUE(subscription.flag);
    // Two legs carrying the same stream are declared in the SDP as one duplication group.
    EXPECT_THAT(only("update_sender_connection_sdp").text, HasSubstr("a=group:DUP"));
}

// Nothing in the stream's own properties changes here. The sender is affected because it sends
// from the port's address, which is why each pass compares the port addresses as well.
TEST_F(StreamsTest, ReaddressedPortIsASenderTransportChange)
{
    start_with({}, {stream_json("video")});
    pass();
    sim::set_interface_property(0, 0, TLX_IPIF_IPV4_ADDRESS, sim::Reading::of(ip(192, 168, 10, 99)));
    EXPECT_EQ(pass(), (Ops{"update_sender_connection_sdp", "update_sender_state",
                           "update_sender_subscription", "notify"}));
    // The new address must reach both the text of the transport file and the state, or the two
    // would name different sources.
    EXPECT_THAT(model->calls.at(0).text, HasSubstr("192.168.10.99"));
    EXPECT_THAT(model->calls.at(1).ips, ElementsAre("192.168.10.99"));
}

// The session version of a transport file: the third field of its origin line.
std::uint64_t sdp_session_version(const std::string& sdp)
{
    const auto start = sdp.find("o=- ");
    EXPECT_NE(start, std::string::npos) << sdp;
    // Starts right after the "o=- " mark, so that two numbers can be read one after the other:
    // from "o=- 5 7 IN IP4" the id is 5 and the version 7.
    std::istringstream origin(sdp.substr(start + 4));
    std::uint64_t id = 0;
    std::uint64_t version = 0;
    origin >> id >> version;
    return version;
}

TEST_F(StreamsTest, BoardSideChangesToWhatTheTransportFileCarriesMakeItAgainUnderAHigherVersion)
{
    const sim::StreamRef video = ref(sim::Direction::tx, sim::Essence::video);
    struct Case
    {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"destination of leg 1",
         [&] { sim::set_stream_property(0, video, TLX_ST2110_DESTINATION_IP_LEG1, ip(239, 77, 0, 2)); },
         {"c=IN IP4 239.77.0.2/", "c=IN IP4 239.10.128.1/"}},
        {"destination port and address of leg 0",
         [&]
         {
             // Two properties change between two passes. The pass compares snapshots, so together
             // they cause one new file and not two.
             sim::set_stream_property(0, video, TLX_ST2110_DESTINATION_IP_LEG0, ip(10, 20, 30, 40));
             sim::set_stream_property(0, video, TLX_ST2110_DESTINATION_PORT_LEG0, 6100);
         },
         {"m=video 6100 ", "c=IN IP4 10.20.30.40"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mapping = std::make_shared<ResourceMapping>();
        start_with({}, {stream_json("video")}, true);
        pass();
        const std::string sender = only("add_sender").id;
        const std::uint64_t created = sdp_session_version(only("update_sender_connection_sdp").text);
        // The version is kept in the mapping next to the stream, since the next file has to be
        // numbered above it.
        EXPECT_EQ(entry().tx_streams.at(0).sdp_version, created);

        c.change();
        // Made within the second that made the first one, and still a newer version.
        EXPECT_EQ(pass(), (Ops{"update_sender_connection_sdp", "update_sender_state",
                               "update_sender_subscription", "notify"}));
        const ModelCall file = model->calls.at(0);
        EXPECT_EQ(file.id, sender);
        for (const std::string& line : c.lines)
        {
            EXPECT_THAT(file.text, HasSubstr(line));
        }
        // Strictly greater is the point: a reader of SDP tells a changed description by a rising
        // version, so a number taken from the clock in seconds alone could repeat.
        EXPECT_GT(sdp_session_version(file.text), created);
        EXPECT_EQ(entry().tx_streams.at(0).sdp_version, sdp_session_version(file.text));
        // A pass without changes must not write the file again, or its version would rise with
        // every pass.
        EXPECT_TRUE(pass().empty());
    }
}

// Unlike an unknown standard or depth, an unknown colour code does not stop the stream from being
// published. The known codes end at 3 for colorimetry and at 2 for transfer, so 7 and 3 both lie
// outside, the latter by one.
TEST_F(StreamsTest, ColourCodesOutsideTheTablesFallBackWithAWarning)
{
    start_with({},
               {stream_json("video",
                            {{"properties",
                              {{"TLX_VIDEO_COLORIMETRY", 7u}, {"TLX_VIDEO_TRANSFER_CHARACTERISTIC", 3u}}}})});
    pass();
    const ModelCall flow = only("add_video_flow");
    EXPECT_EQ(flow.colorspace, Colorspace::bt_709);
    EXPECT_EQ(flow.transfer, TransferCharacteristic::sdr);
    EXPECT_EQ(flow.bit_depth, 10u);
    EXPECT_TRUE(
        sink->has(spdlog::level::warn, "Invalid ST2110-20 colorimetry value. Falling back to BT709."));
    EXPECT_TRUE(sink->has(spdlog::level::warn,
                          "Invalid ST2110-20 transfer characteristics value. Falling back to SDR."));
}

TEST_F(StreamsTest, KnownColourCodesGiveTheirEnumsWithoutWarnings)
{
    start_with({}, {stream_json("video")});
    // These tables fix the meaning of each code by its number. Code 1 is BT.709, which is also the
    // fallback, so a wrong fallback and a wrong table entry are told apart just by the missing
    // warning.
    const std::pair<std::uint32_t, Colorspace> colours[] = {
        {0, Colorspace::bt_601}, {1, Colorspace::bt_709}, {2, Colorspace::bt_2020}, {3, Colorspace::bt_2100}};
    for (const auto& [code, expected] : colours)
    {
        EXPECT_EQ(sync->to_colorspace(code), expected);
    }
    const std::pair<std::uint32_t, TransferCharacteristic> transfers[] = {
        {0, TransferCharacteristic::sdr}, {1, TransferCharacteristic::hlg}, {2, TransferCharacteristic::pq}};
    for (const auto& [code, expected] : transfers)
    {
        EXPECT_EQ(sync->to_transfer_characteristic(code), expected);
    }
    EXPECT_EQ(sink->count(spdlog::level::warn, ""), 0);
}

// The clock of a sender can change without the stream being made again: source, flow and sender
// keep their ids, and the source's clock name and the transport file are updated in place, in both
// directions of the change.
TEST_F(StreamsTest, PtpLockLossSwitchesTheSourceClockAndTheTransportFile)
{
    struct Case
    {
        bool on_board;
        std::string locked_clock;
        std::string internal_clock;
    };
    // In one process the boards share a node, and the clock numbers continue from board to board:
    // board 1 has clk2 as internal and clk3 as PTP clock. On the board each has a node of its own,
    // so the same board starts again at clk0 and clk1.
    for (const Case& c : {Case{false, "clk3", "clk2"}, Case{true, "clk1", "clk0"}})
    {
        SCOPED_TRACE(c.on_board ? "on-board" : "in-process");
        mapping = std::make_shared<ResourceMapping>();
        sink->clear();
        // The IP board is board 1.
        load_rig({sdi_board("SDX-4", 0x5D140002),
                  ip_board("IPX-22", 0x2110A001, {}, {ip_channel({stream_json("video")})})});
        start(c.on_board);
        pass();
        const ModelCall source = only("add_video_source");
        EXPECT_EQ(source.text, c.locked_clock);
        EXPECT_THAT(only("update_sender_connection_sdp").text,
                    HasSubstr("ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:127"));

        sim::set_ptp_lock(1, false);
        // The transport file names the reference clock, so it is made again; the flow stays.
        EXPECT_EQ(pass(), (Ops{"update_video_source_clock_name", "update_sender_connection_sdp",
                               "update_sender_state", "update_sender_subscription", "notify"}));
        EXPECT_EQ(model->calls.at(0).id, source.id);
        EXPECT_EQ(model->calls.at(0).text, c.internal_clock);
        // Without lock the media clock is declared as the sender's own and the reference clock
        // line is left out entirely, so no grandmaster is claimed that the board does not follow.
        EXPECT_THAT(model->calls.at(1).text, HasSubstr("mediaclk:sender"));
        EXPECT_THAT(model->calls.at(1).text, ::testing::Not(HasSubstr("ts-refclk")));
        EXPECT_TRUE(sink->has(spdlog::level::info,
                              "PTP lock status changed for device 1 - updating source clock "
                              "reference from PTP to internal"));
        const TxStreamState& state = entry().tx_streams.at(0);
        EXPECT_EQ(state.clock_name, c.internal_clock);
        EXPECT_FALSE(state.ptp_locked);
        // Losing the lock keeps the last grandmaster id in the mapping. A sender that was made
        // without lock has none, as the next test shows, so an id here does not mean that the
        // clock is locked; ptp_locked says that.
        EXPECT_EQ(state.ptp_grandmaster_id, "00-00-00-00-00-00-00-00");
        // The boards' own nodes hear of every pass.
        EXPECT_EQ(pass(), c.on_board ? Ops{"notify"} : Ops{});

        sim::set_ptp_lock(1, true);
        EXPECT_EQ(pass(), (Ops{"update_video_source_clock_name", "update_sender_connection_sdp",
                               "update_sender_state", "update_sender_subscription", "notify"}));
        EXPECT_EQ(model->calls.at(0).text, c.locked_clock);
        EXPECT_THAT(model->calls.at(1).text,
                    HasSubstr("ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:127"));
    }
}

TEST_F(StreamsTest, SenderMadeWithoutPtpLockHasNoGrandmasterAndASenderClockSdp)
{
    start_with({}, {stream_json("video")});
    // Taken away before the first pass, so this is a creation without lock and not a change of
    // lock. Board 0 uses clk0 as its internal clock.
    sim::set_ptp_lock(0, false);
    pass();
    EXPECT_EQ(only("add_video_source").text, "clk0");
    EXPECT_TRUE(entry().tx_streams.at(0).ptp_grandmaster_id.empty());
    const std::string sdp = only("update_sender_connection_sdp").text;
    EXPECT_THAT(sdp, ::testing::Not(HasSubstr("ts-refclk")));
    EXPECT_THAT(sdp, HasSubstr("mediaclk:sender"));
}

TEST_F(StreamsTest, OneLegStreamsOnASinglePortBoardNeverAskForPortOne)
{
    // The final argument gives the board a single port. The address of a second port must then not
    // be asked for, neither when the streams are made nor when one is updated.
    start_with({stream_json("video")}, {stream_json("video")}, false, false, 1);
    // Drops the calls made while starting, so the loop below judges the calls of the two passes.
    sim::clear_call_log();
    EXPECT_FALSE(pass().empty());
    // The second pass takes the update path, which reads the port addresses in code of its own.
    sim::set_stream_running(0, ref(sim::Direction::tx, sim::Essence::video), true);
    EXPECT_FALSE(pass().empty());
    for (const auto& call : sim::call_log("TLX_GetIpInterfaceProperty"))
    {
        // Compared as an optional, so a call without an interface argument fails as well instead
        // of passing for port 0.
        EXPECT_EQ(call.arg("interface"), std::optional<std::uint64_t>(0)) << call.to_string();
    }
    EXPECT_EQ(sink->count(spdlog::level::err, ""), 0);
}

// What the board sees of a steady pass over one two-leg video stream per direction: the presence
// test, then per kept stream its NMOS-enabled read, state, running flag and snapshot, and the port
// addresses (a sender's twice: to compare and to refresh) and PTP lock its mirroring reads, in this
// order and nothing more, however the service does its own work around them. The stream listings,
// identity reads and board lock of the frame are left out.
TEST_F(StreamsTest, SteadyPassAsksTheBoardTheSameCallsInTheSameOrder)
{
    start_with({stream_json("video")}, {stream_json("video")}, true);
    pass();
    // The first pass creates the streams and asks for more. The log is emptied so that the list
    // below holds just one pass in which nothing changed.
    sim::clear_call_log();
    EXPECT_TRUE(pass().empty());

    std::vector<std::string> asked;
    // Reduces the log to the calls this test is about, each as a short text with its property id
    // or port number. The order is kept, and calls to other functions are passed over.
    for (const auto& call : sim::call_log())
    {
        if (call.function == "TLQ_GetStreamPropertyFromIndex")
        {
            asked.push_back("property " + std::to_string(call.arg("id").value_or(0)));
        }
        else if (call.function == "TLX_GetIpInterfaceProperty" || call.function == "TLX_GetPTPPortStateEx")
        {
            asked.push_back(call.function + " " + std::to_string(call.arg("interface").value_or(99)));
        }
        else if (call.function == "TLQ_GetStreamState" || call.function == "TLQ_IsHardwareStreamRunning")
        {
            asked.push_back(call.function);
        }
    }
    const auto property = [](std::uint32_t id) { return "property " + std::to_string(id); };
    const std::string state = "TLQ_GetStreamState";
    const std::string running = "TLQ_IsHardwareStreamRunning";
    const std::string port0 = "TLX_GetIpInterfaceProperty 0";
    const std::string port1 = "TLX_GetIpInterfaceProperty 1";
    const std::string enabled = property(TLX_ST2110_NMOS_ENABLED);
    // The first state and enabled read come from the presence test. The other three open the
    // receiver's own work and return in the same order for the sender.
    std::vector<std::string> expected = {state, enabled, enabled, state, running};
    const auto snapshot = [&](std::initializer_list<std::uint32_t> ids)
    {
        for (const std::uint32_t id : ids)
        {
            expected.push_back(property(id));
        }
    };
    // What a receiver depends on: it includes both source filters and has no colour properties.
    // These are 14 reads, and their order is part of the expectation, so a property added to the
    // snapshot has to be added here at the same place.
    snapshot({TLX_ST2110_DESTINATION_IP_LEG0, TLX_ST2110_SOURCE_IP_LEG0, TLX_ST2110_DESTINATION_PORT_LEG0,
              TLX_ST2110_SOURCE_PORT_LEG0, TLX_ST2110_DUAL_LEG, TLX_ST2110_DESTINATION_IP_LEG1,
              TLX_ST2110_SOURCE_IP_LEG1, TLX_ST2110_DESTINATION_PORT_LEG1, TLX_ST2110_SOURCE_PORT_LEG1,
              TLX_ST2110_PAYLOAD_TYPE_LEG0, TLX_ST2110_PAYLOAD_TYPE_LEG1, TLX_VIDEO_STANDARD,
              TLX_VIDEO_SAMPLING, TLX_VIDEO_DEPTH});
    expected.insert(expected.end(), {port0, port1, enabled, state, running});
    // The sender's list has also 14 entries, but with other contents: no source addresses, since
    // these come from the ports, and transfer and colorimetry at the end.
    snapshot({TLX_ST2110_DESTINATION_IP_LEG0, TLX_ST2110_DESTINATION_PORT_LEG0, TLX_ST2110_SOURCE_PORT_LEG0,
              TLX_ST2110_DUAL_LEG, TLX_ST2110_DESTINATION_IP_LEG1, TLX_ST2110_DESTINATION_PORT_LEG1,
              TLX_ST2110_SOURCE_PORT_LEG1, TLX_ST2110_PAYLOAD_TYPE_LEG0, TLX_ST2110_PAYLOAD_TYPE_LEG1,
              TLX_VIDEO_STANDARD, TLX_VIDEO_SAMPLING, TLX_VIDEO_DEPTH, TLX_VIDEO_TRANSFER_CHARACTERISTIC,
              TLX_VIDEO_COLORIMETRY});
    expected.insert(expected.end(), {port0, port1, port0, port1, "TLX_GetPTPPortStateEx 0"});
    // With the 5 opening reads, 14 and 14 properties and twice 5 calls after them, 43 entries are
    // compared one by one.
    EXPECT_EQ(asked, expected);
}

// Calls the two entry points directly, outside a pass, to show that each touches just its own
// direction and how it reports success and failure to its caller.
TEST_F(StreamsTest, EachDirectionHasItsOwnEntryPointForOneStream)
{
    start_with({stream_json("audio")}, {stream_json("anc")});
    pass();
    ASSERT_EQ(entry().rx_streams.size(), 1u);
    ASSERT_EQ(entry().tx_streams.size(), 1u);
    // Both marks are set by hand. An entry point clears the mark of the stream it has found, so a
    // mark that stays shows which stream was not reached.
    entry().rx_streams[0].stale = true;
    entry().tx_streams[0].stale = true;

    // The test works on the mapping without a pass around it, so it takes the mapping's lock
    // itself and holds it for all three calls.
    std::lock_guard<BoardTableMutex> lock(mapping->mutex);
    ModelTaskList tasks;
    const sim::StreamInfo rx = sim::stream(0, ref(sim::Direction::rx, sim::Essence::audio));
    const auto kept = sync->sync_rx_stream(0, rx.index, rx.base, entry(), tasks, "IPX-22", "2110A001");
    EXPECT_EQ(kept.essence, std::optional<EssenceKind>(EssenceKind::audio));
    EXPECT_FALSE(kept.failed);
    EXPECT_FALSE(entry().rx_streams[0].stale);
    EXPECT_TRUE(entry().tx_streams[0].stale);

    // A read that fails is logged and told to the caller; the state it did not reach stays marked.
    const sim::StreamInfo tx = sim::stream(0, ref(sim::Direction::tx, sim::Essence::anc));
    // The failure is used up by one call: the same entry point succeeds right afterwards without
    // anything being reset.
    fail_call("TLQ_GetStreamState", 0);
    const auto failed = sync->sync_tx_stream(0, tx.index, tx.base, entry(), tasks, "IPX-22", "2110A001");
    EXPECT_TRUE(failed.failed);
    // A failed read gives no essence, so the caller can tell "could not be read" from a stream
    // that was found.
    EXPECT_FALSE(failed.essence);
    EXPECT_TRUE(entry().tx_streams[0].stale);
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed synchronizing TX stream for device 0 channel 0: "), 1);

    const auto found = sync->sync_tx_stream(0, tx.index, tx.base, entry(), tasks, "IPX-22", "2110A001");
    EXPECT_EQ(found.essence, std::optional<EssenceKind>(EssenceKind::anc));
    EXPECT_FALSE(entry().tx_streams[0].stale);
    // Both streams are already published and unchanged, so looking at them clears marks but queues
    // no work for the model.
    EXPECT_TRUE(tasks.empty());
}

// Label and description are resolved one by one: a text that is configured replaces its default,
// and the other keeps it. The source here gets just a label and the sender just a description.
TEST_F(StreamsTest, ConfiguredLabelsNameTheResourcesOfTheirChannel)
{
    LabelsEntry labels;
    // Must equal the board's serial number in the hexadecimal form used in the default labels,
    // since the entry is matched to the board by it.
    labels.serial_number = "2110A001";
    ChannelLabels tx0;
    tx0.channel = 0;
    tx0.video.source = {"Camera 1", ""};
    tx0.video.sender = {"", "Camera 1 to the gallery"};
    labels.tx.push_back(tx0);
    start_with({}, {stream_json("video")}, false, false, 2, {labels});
    pass();
    EXPECT_EQ(only("add_video_source").label, "Camera 1");
    EXPECT_EQ(only("add_video_source").description, "Quorvane NMOS video source");
    // Nothing is configured for the flow, so it keeps the default although source and sender of
    // the same channel have texts of their own.
    EXPECT_EQ(only("add_video_flow").label, "IPX-22 - 2110A001 / tx.0 / video flow");
    EXPECT_EQ(only("add_sender").label, "IPX-22 - 2110A001 / tx.0 / video sender");
    EXPECT_EQ(only("add_sender").description, "Camera 1 to the gallery");
}

} // namespace
} // namespace quorvane::halvistra::testing
