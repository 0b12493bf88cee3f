// A board that refuses to release its lock, during a poll pass or a request: the pass goes on, and
// neither the next pass nor an activation finds the board still locked once the board lets it go.
#include "eventually.h"
#include "model/StreamActivation.h"
#include "model_synchronizer_fixture.h"
#include "parked_thread.h"

#include <gmock/gmock.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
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

TEST_F(PassUnlockFailureTest, ALockARequestThreadKeepsIsGivenBackWithoutItAndThePollPublishesTheBoardAgain)
{
    const sim::StreamRef rx_video = sim::StreamRef::of(sim::Direction::rx, 0, sim::Essence::video);
    const sim::StreamRef tx_video = sim::StreamRef::of(sim::Direction::tx, 0, sim::Essence::video);
    SteadyClock::time_point now{};
    sync->set_clock([&now] { return now; });
    // The board layer tells the service's main log that a board has kept its lock.
    spdlog::drop("halvistra");
    spdlog::register_logger(logger);
    struct Unregister
    {
        ~Unregister() { spdlog::drop("halvistra"); }
    } unregister;

    // An activation on a thread of its own (the kit's activation thread) whose unlock and guard the
    // board both refuse: the activation is done, the lock is kept, and that thread never comes back
    // to the board.
    const test_support::ParkedThread activation_thread(
        [&]
        {
            sim::FailureRule rule;
            rule.function = "TLQ_UnlockBoard";
            rule.status = TLX_ERR_BOARD_BUSY;
            rule.always = true;
            sim::inject_failure(rule);
            EXPECT_NO_THROW(activate_receiver("239.4.0.1"));
        });
    ASSERT_TRUE(sim::board_status(0).locked);
    EXPECT_EQ(sim::stream_property(0, rx_video, TLX_ST2110_DESTINATION_IP_LEG0), 0xEF040001u);
    // Changed on the board meanwhile: its sender is no longer NMOS-enabled.
    sim::set_stream_property(0, tx_video, TLX_ST2110_NMOS_ENABLED, 0);

    // Passes long past the point where a board that cannot be read is withdrawn: while the board
    // still refuses, this one is not read at all and stays as published; no pass waits for the lock.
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

    // The board takes unlocks again: the lock is given back though nothing touches the board, and
    // the next pass publishes the change.
    sim::clear_failures();
    ASSERT_TRUE(test_support::eventually([] { return !sim::board_status(0).locked; }))
        << "the lock was never given back";
    sink->clear();
    pass();
    EXPECT_EQ(model->calls_of("remove_sender").size(), 1u);
    EXPECT_EQ(model->calls_of("remove_video_receiver").size(), 0u);
    EXPECT_EQ(sink->count(spdlog::level::err, ""), 0);
    EXPECT_FALSE(sim::board_status(0).locked);
}

} // namespace
} // namespace quorvane::halvistra::testing
