// A board that refuses to release its lock once, during a poll pass: the pass goes on, and
// neither the next pass nor an activation finds the board still locked.
#include "model/StreamActivation.h"
#include "model_synchronizer_fixture.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

namespace quorvane::halvistra::testing
{
namespace
{

namespace sim = tessaline::sim;

class PassUnlockFailureTest : public SynchronizerTest
{
protected:
    void SetUp() override
    {
        load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})},
                           {ip_channel({stream_json("video")})})});
        start();
        pass();
        ASSERT_EQ(entry().rx_streams.size(), 1u);
        sink->clear();
    }

    void activate_receiver(const std::string& group)
    {
        StreamActivation activation;
        activation.master_enable = true;
        ActivationLeg leg;
        leg.destination_ip = IpAddress::parse(group);
        leg.destination_port = 5004;
        activation.legs.push_back(leg);
        entry().apply_receiver_activation(entry().rx_streams[0], EssenceKind::video, activation, logger, "");
    }
};

TEST_F(PassUnlockFailureTest, ARefusedUnlockInAPassLeavesTheBoardFreeOnceTheBoardReleasesIt)
{
    struct Case
    {
        const char* name;
        std::uint32_t refusals;
        // The pass's release gives up after four tries; its guard then tries once more.
        bool pass_fails;
    };
    const sim::StreamRef rx_video = sim::StreamRef::of(sim::Direction::rx, 0, sim::Essence::video);
    std::uint32_t group = 0xEF030001; // 239.3.0.1
    for (const Case& c :
         {Case{"refused once: tried again", 1, false}, Case{"refused on every try of the release", 4, true}})
    {
        SCOPED_TRACE(c.name);
        for (std::uint32_t nth = 1; nth <= c.refusals; ++nth)
        {
            fail_call("TLQ_UnlockBoard", 0, nth);
        }
        sink->clear();
        pass();

        EXPECT_EQ(sink->count(spdlog::level::err, "Failed polling tessaline Failed to unlock board"),
                  c.pass_fails ? 1 : 0);
        EXPECT_FALSE(sim::board_status(0).locked);

        // The activation runs on the pass's thread here, where a lock left over would be "already
        // held by the caller".
        ++group;
        ASSERT_NO_THROW(activate_receiver(ipv4_to_string(group)));
        EXPECT_EQ(sim::stream_property(0, rx_video, TLX_ST2110_DESTINATION_IP_LEG0), group);
        EXPECT_TRUE(sim::stream(0, rx_video).running);
        EXPECT_FALSE(sim::board_status(0).locked);

        // The next pass reads the board in full and keeps the streams; after a failed pass it says
        // that the board can be read again, and nothing else.
        sink->clear();
        pass();
        EXPECT_EQ(sink->count(spdlog::level::err, ""), 0);
        EXPECT_EQ(sink->count(spdlog::level::warn, "can be read in full again"), c.pass_fails ? 1 : 0);
        EXPECT_EQ(sink->count(spdlog::level::warn, ""), c.pass_fails ? 1 : 0);
        EXPECT_EQ(model->calls_of("remove_video_receiver").size(), 0u);
        EXPECT_FALSE(sim::board_status(0).locked);
        sim::clear_failures();
    }
}

TEST_F(PassUnlockFailureTest, ALockARequestThreadKeepsLeavesTheBoardAsPublishedUntilThatThreadGivesItBack)
{
    const sim::StreamRef rx_video = sim::StreamRef::of(sim::Direction::rx, 0, sim::Essence::video);
    SteadyClock::time_point now{};
    sync->set_clock([&now] { return now; });

    // An activation on a thread of its own (the kit's activation thread) whose unlock and guard the
    // board both refuse: the activation is done, and that thread keeps the lock.
    std::promise<void> kept;
    std::promise<void> next_activation;
    std::promise<void> done;
    std::thread activation_thread(
        [&]
        {
            sim::FailureRule rule;
            rule.function = "TLQ_UnlockBoard";
            rule.status = TLX_ERR_BOARD_BUSY;
            rule.count = 8;
            sim::inject_failure(rule);
            EXPECT_NO_THROW(activate_receiver("239.4.0.1"));
            kept.set_value();
            next_activation.get_future().wait();
            EXPECT_NO_THROW(activate_receiver("239.4.0.2"));
            done.set_value();
        });
    kept.get_future().wait();
    ASSERT_TRUE(sim::board_status(0).locked);

    // Passes long past the point where a board that cannot be read is withdrawn: this one was not
    // read at all, and stays as published; no pass waits for the lock.
    sink->clear();
    sim::clear_call_log();
    for (int i = 0; i < 5; ++i)
    {
        now += std::chrono::seconds(10);
        EXPECT_TRUE(pass().empty());
    }
    EXPECT_TRUE(sim::call_log("TLQ_LockBoard").empty());
    EXPECT_EQ(sink->count(spdlog::level::err, ""), 0);
    EXPECT_EQ(sink->count(spdlog::level::warn, ""), 0);
    EXPECT_EQ(entry().rx_streams.size(), 1u);
    EXPECT_TRUE(entry().device_created);

    next_activation.set_value();
    done.get_future().wait();
    activation_thread.join();
    EXPECT_FALSE(sim::board_status(0).locked);
    EXPECT_EQ(sim::stream_property(0, rx_video, TLX_ST2110_DESTINATION_IP_LEG0), 0xEF040002u);

    // The board is read again, and what the activation changed is published.
    sink->clear();
    pass();
    EXPECT_EQ(sink->count(spdlog::level::err, ""), 0);
    EXPECT_EQ(model->calls_of("remove_video_receiver").size(), 0u);
    EXPECT_FALSE(sim::board_status(0).locked);
}

} // namespace
} // namespace quorvane::halvistra::testing
