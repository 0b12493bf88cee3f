// The on-board event drain as the service runs it: through the synchronizer, on the stream states
// that its own poll made.

#include "model_synchronizer_fixture.h"

#include "tessaline/tessaline.h"

#include <cpprest/asyncrt_utils.h>
#include <gmock/gmock.h>

#include <string>

namespace quorvane::halvistra::testing
{
namespace
{

namespace sim = tessaline::sim;

TEST_F(SynchronizerTest, OnBoardActivationOfAMirroredReceiverReachesTheHardware)
{
    load_rig({ip_board("IPX", 0x2110A001, {ip_channel({stream_json("video")})}, {})});
    start(true);
    pass();
    ASSERT_EQ(entry().rx_streams.size(), 1u);
    const std::string receiver_id =
        utility::conversions::to_utf8string(entry().rx_streams[0].video_receiver_id);

    sim::EventLeg leg;
    leg.destination_ip = "239.5.5.5";
    leg.destination_port = 5010;
    sim::push_event(0,
                    sim::activation_event(TLQ_NMOS_ASYNC_EVENT_RECEIVER_ACTIVATED, receiver_id, true, {leg}));
    sync->drain_on_board_async_queues();

    EXPECT_TRUE(
        sink->has(spdlog::level::info, "[OnBoardAsync] board=0 receiver activation applied to hardware"));
    EXPECT_EQ(sink->count(spdlog::level::err, "[OnBoardAsync]"), 0);
    const auto stream = sim::StreamRef::of(sim::Direction::rx, 0, sim::Essence::video);
    EXPECT_EQ(sim::stream_property(0, stream, TLX_ST2110_DESTINATION_IP_LEG0), 0xEF050505u);
    EXPECT_EQ(sim::stream_property(0, stream, TLX_ST2110_DESTINATION_PORT_LEG0), 5010u);
    EXPECT_TRUE(sim::stream(0, stream).running);
    EXPECT_EQ(sim::pending_events(0), 0u);

    // The stored state follows the hardware, so the next poll does not take the activation for a
    // changed stream and remake its receiver.
    for (const auto& op : pass())
    {
        EXPECT_EQ(op.rfind("remove_", 0), std::string::npos) << op;
    }
}

TEST_F(SynchronizerTest, OnBoardDrainWithNothingQueuedLogsNothing)
{
    load_rig({ip_board("IPX", 0x2110A001, {ip_channel({stream_json("video")})}, {})});
    start(true);
    pass();
    sink->clear();
    sync->drain_on_board_async_queues();
    EXPECT_EQ(sink->count(spdlog::level::trace, ""), 0);
    EXPECT_TRUE(sink->messages.empty());
}

} // namespace
} // namespace quorvane::halvistra::testing
