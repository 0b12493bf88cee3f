// The poll pass: device life, the stale sweep, the deferred task list and its failure rules.
#include "model_synchronizer_fixture.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <map>
#include <tuple>

namespace quorvane::halvistra::testing
{
namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ops = std::vector<std::string>;
namespace sim = tessaline::sim;

const sim::StreamRef rx_video = sim::StreamRef::of(sim::Direction::rx, 0, sim::Essence::video);
const sim::StreamRef tx_video = sim::StreamRef::of(sim::Direction::tx, 0, sim::Essence::video);
const sim::StreamRef tx_anc = sim::StreamRef::of(sim::Direction::tx, 0, sim::Essence::anc);

const Ops create_tx_video = {"add_video_source",    "add_video_flow",
                             "add_sender",          "update_sender_connection_sdp",
                             "update_sender_state", "update_sender_subscription"};
const Ops remove_tx_video = {"remove_sender", "remove_video_flow", "remove_video_source"};

Ops concat(std::initializer_list<Ops> parts)
{
    Ops all;
    for (const auto& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

void set_used(std::uint32_t board, const sim::StreamRef& ref, bool used)
{
    sim::StreamStateWords words = sim::stream(board, ref).state;
    words.used = used ? 1 : 0;
    sim::set_stream_state(board, ref, words);
}

void set_nmos_enabled(std::uint32_t board, const sim::StreamRef& ref, bool enabled)
{
    sim::set_stream_property(board, ref, TLX_ST2110_NMOS_ENABLED, enabled ? 1 : 0);
}

class PollTest : public SynchronizerTest
{
protected:
    // The time the read-failure rules see: moved on by the test alone.
    SteadyClock::time_point now{};
    void use_test_clock()
    {
        sync->set_clock([this] { return now; });
    }
    void at(std::chrono::milliseconds since_start) { now = SteadyClock::time_point{} + since_start; }

    // Board 0: RX channel 0 with video and audio, TX channel 0 with video and ANC.
    void start_one_board()
    {
        load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video"), stream_json("audio")})},
                           {ip_channel({stream_json("video"), stream_json("anc")})})});
        start();
    }
};

TEST_F(PollTest, FirstStreamCreatesTheDeviceThenItsResourcesAndNotifiesOnce)
{
    start_one_board();
    const Ops ops = pass();

    EXPECT_EQ(ops, concat({{"create_device"},
                           {"add_video_receiver", "update_receiver_state", "update_receiver_subscription"},
                           {"add_audio_receiver", "update_receiver_state", "update_receiver_subscription"},
                           create_tx_video,
                           {"add_anc_source", "add_anc_flow", "add_sender", "update_sender_connection_sdp",
                            "update_sender_state", "update_sender_subscription"},
                           {"notify"}}));
    EXPECT_TRUE(sink->has(spdlog::level::info,
                          "ModelSynchronizer: board IPX-22 (index 0) now has at least one "
                          "NMOS-enabled stream, creating device"));
    EXPECT_EQ(model->node_id_for_board_calls, 1);

    // Every resource hangs off the device, the flow off its source and the sender off its flow.
    const ModelCall device = model->calls_of("create_device").front();
    EXPECT_EQ(device.other_id, RecordingModel::text(sync->node_id()));
    EXPECT_EQ(device.id, RecordingModel::text(entry().device_info.id));
    const ModelCall source = model->calls_of("add_video_source").front();
    const ModelCall flow = model->calls_of("add_video_flow").front();
    const ModelCall sender = model->calls_of("add_sender").front();
    EXPECT_EQ(source.device_id, device.id);
    EXPECT_EQ(flow.other_id, source.id);
    EXPECT_EQ(flow.device_id, device.id);
    EXPECT_EQ(sender.other_id, flow.id);
    EXPECT_EQ(model->calls_of("update_sender_connection_sdp").front().id, sender.id);
    EXPECT_EQ(model->calls_of("update_sender_state").front().id, sender.id);
    EXPECT_EQ(model->calls_of("add_video_receiver").front().device_id, device.id);

    // The states keep the ids they were published under.
    ASSERT_EQ(entry().rx_streams.size(), 2u);
    ASSERT_EQ(entry().tx_streams.size(), 2u);
    EXPECT_TRUE(entry().device_created);
    const TxStreamState& video = entry().tx_streams[0];
    EXPECT_EQ(RecordingModel::text(parse_uuid(video.video_sender_id)), sender.id);
    EXPECT_EQ(RecordingModel::text(parse_uuid(video.video_flow_id)), flow.id);
    EXPECT_EQ(RecordingModel::text(parse_uuid(video.video_source_id)), source.id);
    EXPECT_TRUE(video.audio_sender_id.empty());
    EXPECT_TRUE(video.anc_source_id.empty());
    EXPECT_EQ(RecordingModel::text(parse_uuid(entry().rx_streams[1].audio_receiver_id)),
              model->calls_of("add_audio_receiver").front().id);
    EXPECT_TRUE(entry().rx_streams[1].video_receiver_id.empty());
}

TEST_F(PollTest, SteadyPassQueuesNothingAndDoesNotNotify)
{
    start_one_board();
    pass();
    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(model->node_id_for_board_calls, 1);
    EXPECT_EQ(entry().rx_streams.size(), 2u);
    EXPECT_EQ(entry().tx_streams.size(), 2u);
}

// The boards' own nodes hear of every pass, also one that changes nothing: their models send
// again what the nodes refused. The model of the service's own node does not.
TEST_F(PollTest, SteadyPassNotifiesOnlyTheBoardsOwnNodes)
{
    for (const bool on_board : {false, true})
    {
        SCOPED_TRACE(on_board ? "on-board" : "in-process");
        mapping = std::make_shared<ResourceMapping>();
        load_rig({ip_board("IPX-22", 0x2110A001, {}, {ip_channel({stream_json("video")})})});
        start(on_board);
        pass();
        EXPECT_EQ(pass(), on_board ? Ops{"notify"} : Ops{});
    }
}

TEST_F(PollTest, BoardWithoutEnabledStreamsGetsNoDeviceButIsLockedAndReleased)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})}, {})});
    set_nmos_enabled(0, rx_video, false);
    start();
    sim::clear_call_log();

    EXPECT_TRUE(pass().empty());
    EXPECT_FALSE(entry().device_created);
    EXPECT_EQ(sim::call_log("TLQ_LockBoard").size(), 1u);
    EXPECT_EQ(sim::call_log("TLQ_UnlockBoard").size(), 1u);
    EXPECT_FALSE(sim::board_status(0).locked);
}

TEST_F(PollTest, UnusedStreamDoesNotMakeADeviceAndGetsNoStateOnceOneExists)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video", {{"used", 0u}})})},
                       {ip_channel({stream_json("video")})})});
    set_nmos_enabled(0, tx_video, false);
    start();
    EXPECT_TRUE(pass().empty());
    EXPECT_FALSE(entry().device_created);

    // Another stream makes the device; the unused one is still left alone.
    set_nmos_enabled(0, tx_video, true);
    EXPECT_EQ(pass(), concat({{"create_device"}, create_tx_video, {"notify"}}));
    EXPECT_TRUE(entry().rx_streams.empty());
}

// A stream that stops being published while another stays: its resources go at the end of the
// board's walk, senders before flows before sources, and it comes back under the same ids.
TEST_F(PollTest, StreamThatGoesAwayIsRemovedAndComesBackUnderTheSameIds)
{
    struct Case
    {
        const char* name;
        std::function<void()> take_away;
        std::function<void()> bring_back;
    };
    const Case cases[] = {
        {"no longer NMOS-enabled", [] { set_nmos_enabled(0, tx_video, false); },
         [] { set_nmos_enabled(0, tx_video, true); }},
        {"no longer used", [] { set_used(0, tx_video, false); }, [] { set_used(0, tx_video, true); }},
        {"important parameter changed",
         [] { sim::set_stream_property(0, tx_video, TLX_VIDEO_STANDARD, TLX_VIDEO_STANDARD_1080P25); },
         [] {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mapping = std::make_shared<ResourceMapping>();
        start_one_board();
        pass();
        const ModelCall first_sender = model->calls_of("add_sender").front();
        const ModelCall first_source = model->calls_of("add_video_source").front();

        c.take_away();
        const Ops removal = pass();
        EXPECT_EQ(removal, concat({remove_tx_video, {"notify"}}));
        EXPECT_EQ(model->calls_of("remove_sender").front().id, first_sender.id);
        EXPECT_EQ(model->calls_of("remove_video_source").front().id, first_source.id);
        ASSERT_EQ(entry().tx_streams.size(), 1u);
        EXPECT_EQ(entry().tx_streams[0].essence, EssenceKind::anc);
        EXPECT_EQ(entry().rx_streams.size(), 2u);

        c.bring_back();
        EXPECT_EQ(pass(), concat({create_tx_video, {"notify"}}));
        EXPECT_EQ(model->calls_of("add_sender").front().id, first_sender.id);
        EXPECT_EQ(model->calls_of("add_video_source").front().id, first_source.id);
        EXPECT_TRUE(pass().empty());
    }
}

TEST_F(PollTest, ReceiverThatGoesAwayIsRemovedAtTheEndOfThePass)
{
    start_one_board();
    pass();
    const std::string receiver = model->calls_of("add_video_receiver").front().id;

    set_nmos_enabled(0, rx_video, false);
    EXPECT_EQ(pass(), (Ops{"remove_video_receiver", "notify"}));
    EXPECT_EQ(model->calls_of("remove_video_receiver").front().id, receiver);
    ASSERT_EQ(entry().rx_streams.size(), 1u);
    EXPECT_EQ(entry().rx_streams[0].essence, EssenceKind::audio);
}

TEST_F(PollTest, StreamChangingEssenceIsMadeAnewInTheSamePassAndTheOldOneSwept)
{
    start_one_board();
    pass();
    sim::StreamStateWords words = sim::stream(0, tx_anc).state;
    words.processing_mode = TLX_ST2110_PROCESSING_MODE_AUDIO;
    sim::set_stream_state(0, tx_anc, words);
    const sim::StreamRef changed = sim::StreamRef::at(sim::stream(0, tx_anc).index);
    sim::set_stream_property(0, changed, TLX_AUDIO_CHANNEL_COUNT, 2);
    sim::set_stream_property(0, changed, TLX_AUDIO_FORMAT, 1);
    sim::set_stream_property(0, changed, TLX_AUDIO_SAMPLING_RATE, 0);

    EXPECT_EQ(pass(), (Ops{"add_audio_source", "add_audio_flow", "add_sender", "update_sender_connection_sdp",
                           "update_sender_state", "update_sender_subscription", "remove_sender",
                           "remove_anc_flow", "remove_anc_source", "notify"}));
}

TEST_F(PollTest, LosingTheLastStreamRemovesEverythingThenTheDevice)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})},
                       {ip_channel({stream_json("video")})})});
    start();
    pass();
    const std::string device = model->calls_of("create_device").front().id;

    set_nmos_enabled(0, rx_video, false);
    set_nmos_enabled(0, tx_video, false);
    EXPECT_EQ(pass(), concat({{"remove_video_receiver"}, remove_tx_video, {"remove_device", "notify"}}));
    EXPECT_EQ(model->calls_of("remove_device").front().id, device);
    EXPECT_TRUE(sink->has(spdlog::level::info, "ModelSynchronizer: board IPX-22 (index 0) no longer has any "
                                               "NMOS-enabled stream, removing device"));
    EXPECT_FALSE(entry().device_created);
    EXPECT_TRUE(entry().rx_streams.empty());
    EXPECT_TRUE(entry().tx_streams.empty());
    EXPECT_TRUE(pass().empty());

    // The device comes back under its id with the first stream again.
    set_nmos_enabled(0, tx_video, true);
    EXPECT_EQ(pass(), concat({{"create_device"}, create_tx_video, {"notify"}}));
    EXPECT_EQ(model->calls_of("create_device").front().id, device);
}

TEST_F(PollTest, RefusedDeviceIsLoggedAndNotAskedForAgain)
{
    start_one_board();
    model->results["create_device"] = 255;
    pass();
    EXPECT_TRUE(
        sink->has(spdlog::level::err, "Failed to create device IPX-22 - 2110A001 via model interface"));
    EXPECT_TRUE(entry().device_created);
    EXPECT_TRUE(pass().empty());
}

// The model's answers are not looked at: a resource the model refused keeps its id in the stream
// state, so its removal is still asked for when the stream goes.
TEST_F(PollTest, RefusedCreationsKeepTheirIdsAndAreStillRemoved)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})},
                       {ip_channel({stream_json("video")})})});
    start();
    for (const char* add : {"add_video_receiver", "add_video_source", "add_video_flow", "add_sender"})
    {
        model->results[add] = 255;
    }
    pass();
    const std::string receiver = model->calls_of("add_video_receiver").at(0).id;
    const std::string sender = model->calls_of("add_sender").at(0).id;
    const std::string flow = model->calls_of("add_video_flow").at(0).id;
    const std::string source = model->calls_of("add_video_source").at(0).id;

    set_nmos_enabled(0, rx_video, false);
    set_nmos_enabled(0, tx_video, false);
    EXPECT_EQ(pass(), concat({{"remove_video_receiver"}, remove_tx_video, {"remove_device", "notify"}}));
    EXPECT_EQ(model->calls_of("remove_video_receiver").at(0).id, receiver);
    EXPECT_EQ(model->calls_of("remove_sender").at(0).id, sender);
    EXPECT_EQ(model->calls_of("remove_video_flow").at(0).id, flow);
    EXPECT_EQ(model->calls_of("remove_video_source").at(0).id, source);
}

TEST_F(PollTest, FailingBoardEndsTheWalkButQueuedTasksStillRunAndTheNextPassStartsOver)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {}, {ip_channel({stream_json("video")})}),
              ip_board("IPX-22", 0x2110A002, {}, {ip_channel({stream_json("video")})}),
              ip_board("IPX-22", 0x2110A003, {}, {ip_channel({stream_json("video")})})});
    start();
    fail_call("TLQ_LockBoard", 1);

    EXPECT_EQ(pass(), concat({{"create_device"}, create_tx_video, {"notify"}}));
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed polling tessaline "), 1);
    EXPECT_FALSE(entry(1).device_created);
    EXPECT_FALSE(entry(2).device_created);

    const Ops next = pass();
    EXPECT_EQ(next,
              concat({{"create_device"}, create_tx_video, {"create_device"}, create_tx_video, {"notify"}}));
    EXPECT_EQ(model->calls_of("create_device")[0].label, "IPX-22 - 2110A002");
    EXPECT_EQ(model->calls_of("create_device")[1].label, "IPX-22 - 2110A003");
}

TEST_F(PollTest, FailureInsideTheChannelWalkReleasesTheBoardLock)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {}, {ip_channel({stream_json("video")})}),
              ip_board("IPX-22", 0x2110A002, {}, {ip_channel({stream_json("video")})}),
              ip_board("IPX-22", 0x2110A003, {}, {ip_channel({stream_json("video")})})});
    start();
    // On board 1 the presence test reads the property once; the channel walk's read is the second.
    fail_call("TLQ_GetStreamPropertyFromIndex", 1, 2);

    // Board 1's device was queued before the failure and is made; board 2 waits for the next pass.
    EXPECT_EQ(pass(), concat({{"create_device"}, create_tx_video, {"create_device", "notify"}}));
    EXPECT_FALSE(sim::board_status(1).locked);
    EXPECT_TRUE(entry(1).device_created);
    EXPECT_TRUE(entry(1).tx_streams.empty());
    EXPECT_FALSE(entry(2).device_created);

    EXPECT_EQ(pass(), concat({create_tx_video, {"create_device"}, create_tx_video, {"notify"}}));
}

TEST_F(PollTest, UnreadableStreamInThePresenceTestOnlySkipsThatStream)
{
    load_rig(
        {ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video"), stream_json("audio")})}, {})});
    start();
    // The presence test's first state read fails; the second stream still makes the device.
    fail_call("TLQ_GetStreamState", 0);
    const Ops ops = pass();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), "create_device");
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed polling tessaline"), 0);
}

// What the published side of a board's streams is: each state's channel, essence and resource ids.
std::vector<std::string> published(const DeviceMapping& entry)
{
    std::vector<std::string> all;
    const auto text = [](const utility::string_t& id) { return utility::conversions::to_utf8string(id); };
    for (const RxStreamState& state : entry.rx_streams)
    {
        all.push_back("rx " + std::to_string(state.channel) + " " +
                      std::to_string(static_cast<int>(state.essence)) + " " + text(state.video_receiver_id) +
                      text(state.audio_receiver_id) + text(state.anc_receiver_id) +
                      (state.stale ? " stale" : ""));
    }
    for (const TxStreamState& state : entry.tx_streams)
    {
        all.push_back("tx " + std::to_string(state.channel) + " " +
                      std::to_string(static_cast<int>(state.essence)) + " " + text(state.video_sender_id) +
                      text(state.audio_sender_id) + text(state.anc_sender_id) + text(state.video_flow_id) +
                      text(state.audio_flow_id) + text(state.anc_flow_id) + text(state.video_source_id) +
                      text(state.audio_source_id) + text(state.anc_source_id) +
                      (state.stale ? " stale" : ""));
    }
    return all;
}

// One failed board read, whichever read of a pass it is, is no sign that a stream is gone: every
// stream keeps its state and its resources, nothing is removed or made again, and the pass after
// it finds nothing to catch up on. Board 1 has a single stream, so a failure in its presence test
// leaves the board's answer open.
TEST_F(PollTest, AnySingleFailedReadOfAPassKeepsEveryStreamAndItsResources)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video"), stream_json("audio")}, true)},
                       {ip_channel({stream_json("video", {{"running", true}}), stream_json("anc")})}),
              ip_board("IPX-22", 0x2110A002, {ip_channel({stream_json("audio")})}, {})});
    start();
    pass();
    ASSERT_TRUE(pass().empty());
    const auto before0 = published(entry(0));
    const auto before1 = published(entry(1));
    ASSERT_EQ(before0.size(), 4u);
    ASSERT_EQ(before1.size(), 1u);

    // Every call of a steady pass, each by its function, board and number among that function's
    // calls on that board. Only the unlock is no read.
    sim::clear_call_log();
    ASSERT_TRUE(pass().empty());
    std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> reads;
    std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> seen;
    for (const auto& call : sim::call_log())
    {
        if (!call.board || call.function == "TLQ_UnlockBoard")
        {
            continue;
        }
        const std::uint32_t nth = ++seen[{call.function, *call.board}];
        reads.emplace_back(call.function, *call.board, nth);
    }
    ASSERT_GT(reads.size(), 20u);
    for (const char* function :
         {"TLQ_IsHardwareStreamRunning", "TLQ_GetStreamState", "TLQ_GetStreamPropertyFromIndex",
          "TLQ_GetStreamIndexesAndBaseFromStreamType", "TLX_GetPTPPortStateEx", "TLQ_LockBoard"})
    {
        EXPECT_TRUE(seen.count({function, 0}) != 0) << function;
    }

    for (const auto& [function, board, nth] : reads)
    {
        SCOPED_TRACE(function + " on board " + std::to_string(board) + ", call " + std::to_string(nth));
        fail_call(function, board, nth);
        const Ops failing = pass();
        sim::clear_failures();
        EXPECT_THAT(failing, ElementsAre()) << "nothing changed on the boards";
        EXPECT_EQ(published(entry(0)), before0);
        EXPECT_EQ(published(entry(1)), before1);
        EXPECT_TRUE(entry(0).device_created);
        EXPECT_TRUE(entry(1).device_created);
        EXPECT_THAT(pass(), ElementsAre());
    }
}

// A failure on one stream does not hold back the removal of a stream that the board reports as no
// longer NMOS-enabled, nor of one it reports as no longer used, in the same pass.
TEST_F(PollTest, StreamsTheBoardReportsGoneAreStillRemovedBesideAFailedRead)
{
    start_one_board();
    pass();
    set_nmos_enabled(0, tx_video, false);
    set_used(0, sim::StreamRef::of(sim::Direction::rx, 0, sim::Essence::video), false);
    // The presence test reads the RX video stream's state first (now not used) and then the RX
    // audio stream's; the walk reads the RX video stream's again, then the RX audio stream's.
    fail_call("TLQ_GetStreamState", 0, 4);

    EXPECT_EQ(pass(), concat({{"remove_video_receiver"}, remove_tx_video, {"notify"}}));
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed synchronizing RX stream for device 0 channel 0: "), 1);
    ASSERT_EQ(entry().rx_streams.size(), 1u);
    EXPECT_EQ(entry().rx_streams[0].essence, EssenceKind::audio);
    ASSERT_EQ(entry().tx_streams.size(), 1u);
    EXPECT_EQ(entry().tx_streams[0].essence, EssenceKind::anc);
    EXPECT_TRUE(pass().empty());
}

// The board answers nothing but failures for its only stream for a while: the device and the
// stream stay, one warning names the board when it starts and one when it ends, and once the board
// answers again nothing is made anew.
TEST_F(PollTest, BoardWhoseOnlyStreamCannotBeReadKeepsItsDeviceAndStream)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {}, {ip_channel({stream_json("video")})})});
    start();
    use_test_clock();
    pass();
    const auto before = published(entry());
    fail_call("TLQ_GetStreamState", 0, 1, true);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(pass().empty());
    }
    EXPECT_EQ(
        sink->count(spdlog::level::warn,
                    "ModelSynchronizer: board IPX-22 (index 0) could not be read in full, what it could not "
                    "read stays published until its reads have failed for 3 passes and 5 s: "),
        1);
    EXPECT_TRUE(entry().device_created);
    sim::clear_failures();
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(published(entry()), before);
    EXPECT_EQ(sink->count(spdlog::level::warn,
                          "ModelSynchronizer: board IPX-22 (index 0) can be read in full again"),
              1);

    // A board reporting the stream as disabled still loses it, and the device with it.
    set_nmos_enabled(0, tx_video, false);
    EXPECT_EQ(pass(), concat({remove_tx_video, {"remove_device", "notify"}}));
}

// A read that fails in every pass is taken as gone once it has failed in 3 passes and for 5 s,
// whichever comes last, and what it stood for is removed as if the board no longer reported it;
// once it can be read again it comes back under the same ids. Each row fails a different read:
// one stream's (its processing mode is one the service does not publish), every stream's (the
// running state cannot be read), the presence test's, and the whole board's.
TEST_F(PollTest, ReadFailingForGoodRemovesWhatItStoodForAfterThreePassesAndFiveSeconds)
{
    struct Case
    {
        const char* name;
        std::function<void()> fail;
        std::function<void()> mend;
        Ops removal;
        bool device_stays;
    };
    const Case cases[] = {
        {"one stream in a mode that is not published",
         []
         {
             sim::StreamStateWords words = sim::stream(0, tx_video).state;
             words.processing_mode = 0x20000009;
             sim::set_stream_state(0, tx_video, words);
         },
         []
         {
             sim::StreamStateWords words = sim::stream(0, tx_video).state;
             words.processing_mode = 0x20000000;
             sim::set_stream_state(0, tx_video, words);
         },
         concat({remove_tx_video, {"notify"}}), true},
        {"every stream's running state", [] { fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true); },
         [] { sim::clear_failures(); },
         concat({{"remove_video_receiver", "remove_audio_receiver"},
                 remove_tx_video,
                 {"remove_sender", "remove_anc_flow", "remove_anc_source", "notify"}}),
         true},
        {"the presence test", [] { fail_call("TLQ_GetStreamState", 0, 1, true); },
         [] { sim::clear_failures(); },
         concat({{"remove_video_receiver", "remove_audio_receiver"},
                 remove_tx_video,
                 {"remove_sender", "remove_anc_flow", "remove_anc_source", "remove_device", "notify"}}),
         false},
        {"the whole board", [] { fail_call("TLQ_LockBoard", 0, 1, true); }, [] { sim::clear_failures(); },
         concat({{"remove_video_receiver", "remove_audio_receiver"},
                 remove_tx_video,
                 {"remove_sender", "remove_anc_flow", "remove_anc_source", "remove_device", "notify"}}),
         false},
    };
    using std::chrono::milliseconds;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mapping = std::make_shared<ResourceMapping>();
        model = std::make_shared<RecordingModel>();
        sink->clear();
        start_one_board();
        use_test_clock();
        at(milliseconds(0));
        const Ops created = pass();
        const auto before = published(entry());
        ASSERT_EQ(before.size(), 4u);

        c.fail();
        // Three passes within a second, then one more just short of 5 s: all kept.
        for (const int t : {1000, 1100, 1200, 5999})
        {
            at(milliseconds(t));
            EXPECT_TRUE(pass().empty()) << "at " << t << " ms";
        }
        EXPECT_EQ(published(entry()), before);
        at(milliseconds(6000));
        EXPECT_EQ(pass(), c.removal);
        EXPECT_EQ(entry().device_created, c.device_stays);
        // While the failure goes on, nothing is made again and nothing more is removed.
        at(milliseconds(7000));
        EXPECT_TRUE(pass().empty());

        c.mend();
        at(milliseconds(8000));
        const Ops again = pass();
        EXPECT_FALSE(again.empty());
        auto after = published(entry());
        auto sorted_before = before;
        std::sort(after.begin(), after.end());
        std::sort(sorted_before.begin(), sorted_before.end());
        EXPECT_EQ(after, sorted_before) << "made again under the same ids";
        EXPECT_TRUE(pass().empty());
        EXPECT_EQ(sink->count(spdlog::level::warn, "could not be read in full, what it could not read"), 1);
        EXPECT_EQ(sink->count(spdlog::level::warn, "can be read in full again"), 1);
        sim::clear_failures();
    }
}

// Both bounds hold: many passes in under 5 s, or 5 s in under 3 passes, keep what failed; a pass
// that reads it again starts the count anew.
TEST_F(PollTest, FailureShorterThanEitherBoundKeepsTheStream)
{
    using std::chrono::milliseconds;
    start_one_board();
    use_test_clock();
    pass();
    const auto before = published(entry());

    fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true);
    for (int t = 0; t < 4900; t += 100)
    {
        at(milliseconds(t));
        EXPECT_TRUE(pass().empty());
    }
    sim::clear_failures();
    at(milliseconds(4950));
    EXPECT_TRUE(pass().empty());

    fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true);
    at(milliseconds(5000));
    EXPECT_TRUE(pass().empty());
    at(milliseconds(60000));
    EXPECT_TRUE(pass().empty()) << "only two passes";
    sim::clear_failures();
    at(milliseconds(60100));
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(published(entry()), before);
    EXPECT_EQ(sink->count(spdlog::level::warn, "removing it"), 0);
}

// A failure that never ends is said when it starts, then at most once a minute with the number of
// passes left out, and when it ends.
TEST_F(PollTest, LastingFailureIsWarnedOnceAMinute)
{
    using std::chrono::milliseconds;
    load_rig({ip_board("IPX-22", 0x2110A001, {}, {ip_channel({stream_json("video")})})});
    start();
    use_test_clock();
    pass();
    fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true);
    const std::string start_text =
        "ModelSynchronizer: board IPX-22 (index 0) could not be read in full, what it could not read stays "
        "published until its reads have failed for 3 passes and 5 s: ";
    for (int t = 0; t < 60000; t += 200)
    {
        at(milliseconds(t));
        pass();
    }
    EXPECT_EQ(sink->count(spdlog::level::warn, start_text), 1);
    EXPECT_EQ(sink->count(spdlog::level::warn, "still could not be read in full"), 0);
    at(milliseconds(60000));
    pass();
    EXPECT_EQ(sink->count(
                  spdlog::level::warn,
                  "ModelSynchronizer: board IPX-22 (index 0) still could not be read in full (299 passes not "
                  "reported): "),
              1);
    at(milliseconds(60200));
    pass();
    EXPECT_EQ(sink->count(spdlog::level::warn, "still could not be read in full"), 1);
    sim::clear_failures();
    at(milliseconds(60400));
    pass();
    at(milliseconds(60600));
    pass();
    EXPECT_EQ(sink->count(spdlog::level::warn, "can be read in full again"), 1);
    EXPECT_EQ(sink->count(spdlog::level::warn, start_text), 1);
}

// Every stream read failing for good: each stream's failure is written when it begins, repeats are
// only counted and told once a minute with the streams concerned, a different failure of a stream is
// written when it comes, and a stream that reads again says so once.
TEST_F(PollTest, StreamFailureIsWrittenWhenItBeginsAndItsRepeatsOnceAMinute)
{
    using std::chrono::milliseconds;
    start_one_board();
    use_test_clock();
    pass();
    const std::string failed_rx = "Failed synchronizing RX stream for device 0 channel 0: ";
    const std::string failed_tx = "Failed synchronizing TX stream for device 0 channel 0: ";
    const std::string repeats = "ModelSynchronizer: board IPX-22 (index 0) still fails as reported: ";
    auto errors = [&] { return sink->count(spdlog::level::err, ""); };

    fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true);
    pass();
    // Two streams on each channel: each one's failure is its own.
    EXPECT_EQ(sink->count(spdlog::level::err,
                          failed_rx + "Failed to check if hardware stream is running (API error 1"),
              2);
    EXPECT_EQ(sink->count(spdlog::level::err,
                          failed_tx + "Failed to check if hardware stream is running (API error 1"),
              2);
    // A minute of passes, through the removal of the streams and the attempts to make them again.
    int passes = 1;
    for (int t = 200; t < 60200; t += 200, ++passes)
    {
        at(milliseconds(t));
        pass();
    }
    EXPECT_EQ(errors(), 4);
    EXPECT_EQ(sink->count(spdlog::level::warn, "removing it until it can"), 4);
    at(milliseconds(60200));
    pass();
    EXPECT_TRUE(
        sink->has(spdlog::level::err, repeats + std::to_string(4 * passes) +
                                          " failures not written again, of RX channel 0, TX channel 0"))
        << sink->count(spdlog::level::err, repeats);
    for (int t = 60400; t < 120400; t += 200)
    {
        at(milliseconds(t));
        pass();
    }
    EXPECT_EQ(sink->count(spdlog::level::err, repeats), 1) << "once a minute";
    at(milliseconds(120400));
    pass();
    EXPECT_EQ(sink->count(spdlog::level::err, repeats), 2);
    EXPECT_EQ(errors(), 6);

    // The same call fails otherwise: that is written at once, for each stream, and only once.
    sim::clear_failures();
    fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true, TLX_ERR_TIMEOUT);
    at(milliseconds(120600));
    pass();
    at(milliseconds(120800));
    pass();
    EXPECT_EQ(sink->count(spdlog::level::err,
                          failed_rx + "Failed to check if hardware stream is running (API error 4"),
              2);
    EXPECT_EQ(sink->count(spdlog::level::err,
                          failed_tx + "Failed to check if hardware stream is running (API error 4"),
              2);
    EXPECT_EQ(errors(), 10);

    // The reads work again: each stream says so once, and is made again.
    sim::clear_failures();
    at(milliseconds(121000));
    const Ops again = pass();
    EXPECT_EQ(std::count(again.begin(), again.end(), "add_sender"), 2);
    EXPECT_EQ(
        sink->count(spdlog::level::warn, "Synchronizing RX stream for device 0 channel 0 works again after "),
        2);
    EXPECT_EQ(
        sink->count(spdlog::level::warn, "Synchronizing TX stream for device 0 channel 0 works again after "),
        2);
    at(milliseconds(121200));
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(sink->count(spdlog::level::warn, "works again"), 4);

    // A new failure after the recovery is a beginning again, not a repeat.
    fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true);
    at(milliseconds(121400));
    pass();
    EXPECT_EQ(errors(), 14);
}

// Reads that fail and work by turns, pass after pass, or fail two ways by turns, write no more than
// the board's allowance of lines a minute, and the rest is counted.
TEST_F(PollTest, FailingByTurnsStaysWithinTheBoardsAllowance)
{
    using std::chrono::milliseconds;
    start_one_board();
    use_test_clock();
    pass();
    auto lines = [&] { return sink->count(spdlog::level::warn, "") + sink->count(spdlog::level::err, ""); };
    sink->clear();
    for (int t = 0; t < 60000; t += 200)
    {
        if (t % 400 == 0)
        {
            fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true);
        }
        else
        {
            sim::clear_failures();
        }
        at(milliseconds(t));
        pass();
    }
    EXPECT_EQ(lines(), static_cast<int>(failure_lines_per_interval));
    // What was left out is told a minute after the first line left out (in the tenth pass).
    sim::clear_failures();
    fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true);
    at(milliseconds(61800));
    pass();
    EXPECT_EQ(sink->count(spdlog::level::err,
                          "ModelSynchronizer: board IPX-22 (index 0) still fails as reported: "),
              1);

    // Two ways of failing by turns: each written once per stream.
    sim::clear_failures();
    sink->clear();
    for (int t = 120000; t < 180000; t += 200)
    {
        sim::clear_failures();
        fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true, t % 400 == 0 ? TLX_ERR_TIMEOUT : TLX_ERR_FAILED);
        at(milliseconds(t));
        pass();
    }
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed synchronizing"), 4)
        << "the timeouts; the others were written";
}

// Each board's failures are its own: the same failure of the same stream on another board is
// written when it begins there, the repeats are told per board with that board's streams, and a
// board that fails as a whole, pass after pass, has "Failed polling tessaline" written once.
TEST_F(PollTest, RepeatedFailuresAreToldPerBoard)
{
    using std::chrono::milliseconds;
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})}, {}),
              ip_board("IPX-22", 0x2110A002, {},
                       {ip_channel({stream_json("video")}), ip_channel({stream_json("video")})}),
              ip_board("IPX-22", 0x2110A003, {}, {ip_channel({stream_json("video")})})});
    start();
    use_test_clock();
    pass();
    fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true);
    for (int t = 0; t < 30000; t += 200)
    {
        at(milliseconds(t));
        pass();
    }
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed synchronizing RX stream for device 0 channel 0: "), 1);
    fail_call("TLQ_IsHardwareStreamRunning", 1, 1, true);
    fail_call("TLQ_LockBoard", 2, 1, true);
    for (int t = 30000; t <= 90200; t += 200)
    {
        at(milliseconds(t));
        pass();
    }
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed synchronizing RX stream for device 0 channel 0: "), 1);
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed synchronizing TX stream for device 1 channel 0: "), 1);
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed synchronizing TX stream for device 1 channel 1: "), 1);
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed polling tessaline "), 1);
    // Board 0 from 0.2 s, boards 1 and 2 from 30.2 s: each told after its own minute.
    EXPECT_EQ(sink->count(spdlog::level::err,
                          "ModelSynchronizer: board IPX-22 (index 0) still fails as reported: "),
              1);
    EXPECT_EQ(sink->count(spdlog::level::err, " failures not written again, of RX channel 0"), 1);
    EXPECT_EQ(sink->count(spdlog::level::err, " failures not written again, of TX channel 0, TX channel 1"),
              1);
    EXPECT_EQ(sink->count(spdlog::level::err, " failures not written again, of the whole board"), 1);
    EXPECT_EQ(sink->count(spdlog::level::err, "still fails as reported"), 3);

    // Board 2 is polled again: nothing is said of a stream that did not fail, and its later
    // failure as a whole is written again.
    sim::clear_failures();
    fail_call("TLQ_IsHardwareStreamRunning", 0, 1, true);
    fail_call("TLQ_IsHardwareStreamRunning", 1, 1, true);
    at(milliseconds(90400));
    pass();
    fail_call("TLQ_LockBoard", 2, 1, true);
    at(milliseconds(90600));
    pass();
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed polling tessaline "), 2);
    EXPECT_EQ(sink->count(spdlog::level::warn, "works again"), 0);
}

// A sender whose update fails half-way (its PTP lock cannot be read, or the PTP domain its new
// transport file names) keeps the state it had, so the transport change that the pass was about to
// publish is published by the next pass, transport file first.
TEST_F(PollTest, FailedReadDuringASenderUpdateLeavesTheChangeForTheNextPass)
{
    for (const char* failing : {"TLX_GetPTPPortStateEx", "TLX_GetPTPConfiguration"})
    {
        SCOPED_TRACE(failing);
        mapping = std::make_shared<ResourceMapping>();
        sink->clear();
        load_rig({ip_board("IPX-22", 0x2110A001, {}, {ip_channel({stream_json("video")})})});
        start();
        pass();
        sim::set_stream_property(0, tx_video, TLX_ST2110_DESTINATION_IP_LEG0, (239u << 24) | (9u << 16) | 9u);
        fail_call(failing, 0);

        EXPECT_TRUE(pass().empty());
        EXPECT_EQ(sink->count(spdlog::level::err, "Failed synchronizing TX stream for device 0 channel 0: "),
                  1);
        const Ops next = pass();
        EXPECT_EQ(next, (Ops{"update_sender_connection_sdp", "update_sender_state",
                             "update_sender_subscription", "notify"}));
        EXPECT_THAT(model->calls.at(0).text, HasSubstr("c=IN IP4 239.9.0.9/"));
        const auto updates = model->calls_of("update_sender_state");
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_THAT(updates.front().destination_ips, ElementsAre("239.9.0.9"));
    }
}

TEST_F(PollTest, ThrowingModelOperationDoesNotStopTheOtherTasks)
{
    start_one_board();
    model->throws["add_video_receiver"] = true;
    const Ops ops = pass();
    EXPECT_EQ(ops.size(), 20u);
    EXPECT_EQ(ops.back(), "notify");
    EXPECT_EQ(sink->count(spdlog::level::err, "Failed running model task: add_video_receiver exploded"), 1);
}

} // namespace
} // namespace quorvane::halvistra::testing
