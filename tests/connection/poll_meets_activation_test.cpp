// The poll reads the boards under the board table's mutex and publishes what it read afterwards,
// under the model's lock; an activation can take effect in between. What the poll read is older
// than the activation then and must not take the activation's place on /active.

#include "../model/model_synchronizer_fixture.h"
#include "board_table_fixture.h"

#include "connection/CommandRouter.h"
#include "connection/connection_requests.h"
#include "model/NmosCppModelInterface.h"
#include "nmos/model.h"
#include "nmos/settings.h"

#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace quorvane::halvistra::testing
{
namespace
{

namespace sim = tessaline::sim;
using board_table_testing::ipv4;

utility::string_t T(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

class PollMeetsActivationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nmos::insert_node_default_settings(node_model.settings);
        sim::load_rig(sim::Rig::default_rig());
        sync = std::make_unique<ModelSynchronizer>(
            mapping, std::make_shared<NmosCppModelInterface>(node_model, logger, "Halvistra 2.0.2"), logger,
            std::make_shared<TlxBoardFactory>(), test_seed, "", "", false, std::vector<LabelsEntry>{});
        sync->poll();
        ASSERT_FALSE(mapping->devices.empty());
        for (const RxStreamState& stream : mapping->devices.front().rx_streams)
        {
            if (stream.essence == EssenceKind::video)
            {
                receiver = stream.video_receiver_id;
                channel = stream.channel;
                legs = stream.leg_count;
                break;
            }
        }
        ASSERT_FALSE(receiver.empty());
    }

    // The stream's leg-0 destination as the board table holds it; taking the table's mutex also
    // waits for a poll pass under way to end.
    std::uint32_t stored_destination()
    {
        std::lock_guard<BoardTableMutex> lock(mapping->mutex);
        for (const RxStreamState& stream : mapping->devices.front().rx_streams)
        {
            if (stream.video_receiver_id == receiver)
            {
                return stream.destination_ips[0].to_ulong();
            }
        }
        return 0;
    }

    web::json::value active_leg0()
    {
        const auto lock = node_model.read_lock();
        const auto found = nmos::find_resource(node_model.connection_resources, receiver);
        return found->data.at(T("active")).at(T("transport_params")).at(0);
    }

    nmos::node_model node_model;
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> logger = make_capture_logger(sink);
    std::shared_ptr<ResourceMapping> mapping = std::make_shared<ResourceMapping>();
    std::unique_ptr<ModelSynchronizer> sync;
    utility::string_t receiver;
    std::uint32_t channel = 0;
    std::uint32_t legs = 0;
};

TEST_F(PollMeetsActivationTest, WhatThePollReadBeforeAnActivationDoesNotReplaceIt)
{
    const auto ref = sim::StreamRef::of(sim::Direction::rx, channel, sim::Essence::video);
    const std::uint32_t board_side = ipv4("239.66.0.1");
    sim::set_stream_property(0, ref, TLX_ST2110_DESTINATION_IP_LEG0, board_side);

    // The kit activates under its model lock; while the test holds it, the poll reads the board's
    // change and then waits to publish it.
    auto model_lock = node_model.write_lock();
    std::thread poll([&] { sync->poll(); });
    while (stored_destination() != board_side)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // An activation takes effect now, as the kit carries one out: the board first, then /active.
    std::string params;
    for (std::uint32_t i = 0; i < legs; ++i)
    {
        params += std::string(i ? "," : "") + R"({"multicast_ip": "239.77.0.)" + std::to_string(i + 1) +
                  R"(", "destination_port": 5004, "source_ip": null})";
    }
    const std::string active =
        R"({"master_enable": true, "sender_id": null, "transport_params": [)" + params + "]}";
    CommandRouter router(mapping, logger);
    router.activate_receiver(make_receiver_activation_request(
        web::json::value::parse(T(R"({"id": ")" + utility::conversions::to_utf8string(receiver) + R"("})")),
        web::json::value::parse(T(R"({"active": )" + active + "}"))));
    nmos::modify_resource(node_model.connection_resources, receiver,
                          [&](nmos::resource& connection)
                          {
                              connection.data[T("active")][T("transport_params")][0][T("multicast_ip")] =
                                  web::json::value::string(T("239.77.0.1"));
                          });
    model_lock.unlock();
    poll.join();

    EXPECT_EQ(sim::stream_property(0, ref, TLX_ST2110_DESTINATION_IP_LEG0), ipv4("239.77.0.1"));
    EXPECT_EQ(active_leg0().at(T("multicast_ip")).as_string(), T("239.77.0.1"))
        << "what the poll read before the activation took its place";

    // The next pass finds the board as the activation left it: nothing to publish, nothing lost.
    sync->poll();
    EXPECT_EQ(active_leg0().at(T("multicast_ip")).as_string(), T("239.77.0.1"));
}

} // namespace
} // namespace quorvane::halvistra::testing
