// The synchronizer on the in-process model over the kit's node model, with the default rig.
#include "model_synchronizer_fixture.h"

#include "../nmos/schema_validation.h"
#include "model/NmosCppModelInterface.h"
#include "nmos/model.h"
#include "nmos/settings.h"

#include <cpprest/asyncrt_utils.h>
#include <gmock/gmock.h>
#include <map>

namespace quorvane::halvistra::testing
{
namespace
{

using ::testing::UnorderedElementsAre;
namespace sim = tessaline::sim;

utility::string_t T(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

std::string N(const utility::string_t& text)
{
    return utility::conversions::to_utf8string(text);
}

class InProcessModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nmos::insert_node_default_settings(node_model.settings);
        sim::load_rig(sim::Rig::default_rig());
        auto model = std::make_shared<NmosCppModelInterface>(node_model, logger, "Halvistra 2.0.2");
        sync =
            std::make_unique<ModelSynchronizer>(mapping, model, logger, std::make_shared<TlxBoardFactory>(),
                                                test_seed, "", "", false, std::vector<LabelsEntry>{});
    }

    std::vector<const nmos::resource*> of_type(const nmos::type& type)
    {
        std::vector<const nmos::resource*> found;
        for (const auto& resource : node_model.node_resources)
        {
            if (resource.type == type)
            {
                found.push_back(&resource);
            }
        }
        return found;
    }

    std::map<std::string, std::string> versions()
    {
        std::map<std::string, std::string> all;
        for (const auto& resource : node_model.node_resources)
        {
            all[N(resource.id)] = N(resource.data.at(T("version")).as_string());
        }
        for (const auto& resource : node_model.connection_resources)
        {
            all["connection " + N(resource.id)] = N(resource.data.serialize());
        }
        return all;
    }

    nmos::node_model node_model;
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> logger = make_capture_logger(sink);
    std::shared_ptr<ResourceMapping> mapping = std::make_shared<ResourceMapping>();
    std::unique_ptr<ModelSynchronizer> sync;
};

TEST_F(InProcessModelTest, FirstPollMirrorsTheDefaultRigIntoValidResources)
{
    sync->poll();

    const auto nodes = of_type(nmos::types::node);
    ASSERT_EQ(nodes.size(), 1u);
    const web::json::value& node = nodes.front()->data;
    std::vector<std::string> clocks;
    for (const auto& clock : node.at(T("clocks")).as_array())
    {
        clocks.push_back(N(clock.at(T("name")).as_string()));
    }
    EXPECT_THAT(clocks, UnorderedElementsAre("clk0", "clk1"));
    std::vector<std::string> interfaces;
    for (const auto& info : node.at(T("interfaces")).as_array())
    {
        interfaces.push_back(N(info.at(T("name")).as_string()));
    }
    EXPECT_THAT(interfaces, UnorderedElementsAre("vexa-0-0", "vexa-0-1"));
    EXPECT_EQ(N(node.at(T("label")).as_string()), "Quorvane NMOS Node");

    // One device, for the IP board only.
    const auto devices = of_type(nmos::types::device);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(N(devices.front()->data.at(T("label")).as_string()), "Quorvane IPX-22 - 2110A001");
    EXPECT_EQ(devices.front()->data.at(T("node_id")).as_string(), nodes.front()->id);
    ASSERT_EQ(mapping->devices.size(), 1u);
    EXPECT_EQ(devices.front()->id, mapping->devices.front().device_id);

    // Two channels per direction, each with video, audio and ANC.
    EXPECT_EQ(of_type(nmos::types::receiver).size(), 6u);
    EXPECT_EQ(of_type(nmos::types::source).size(), 6u);
    EXPECT_EQ(of_type(nmos::types::flow).size(), 6u);
    EXPECT_EQ(of_type(nmos::types::sender).size(), 6u);
    EXPECT_EQ(node_model.connection_resources.size(), 12u);
    for (const auto* sender : of_type(nmos::types::sender))
    {
        const auto found = nmos::find_resource(node_model.connection_resources, sender->id);
        ASSERT_NE(found, node_model.connection_resources.end());
        const auto& file = found->data.at(T("transportfile"));
        EXPECT_EQ(N(file.at(T("type")).as_string()), "application/sdp");
        EXPECT_THAT(N(file.at(T("data")).as_string()), ::testing::HasSubstr("m="));
    }
    EXPECT_EQ(sink->count(spdlog::level::err, ""), 0);

    std::vector<schema_check::Case> cases;
    for (const auto& resource : node_model.node_resources)
    {
        const std::string type = N(resource.type.name);
        cases.push_back({type + " " + N(resource.id), schema_check::is04(type + ".json"), resource.data});
    }
    for (const auto& resource : node_model.connection_resources)
    {
        const std::string type = N(resource.type.name);
        for (const char* endpoint : {"staged", "active"})
        {
            cases.push_back({"connection " + type + " " + N(resource.id) + " " + endpoint,
                             schema_check::is05(type + "-response-schema.json"),
                             resource.data.at(T(endpoint))});
        }
    }
    EXPECT_TRUE(schema_check::validate(cases));
}

TEST_F(InProcessModelTest, SteadyPollLeavesEveryResourceAsItWas)
{
    sync->poll();
    const auto before = versions();
    sync->poll();
    EXPECT_EQ(versions(), before);
}

TEST_F(InProcessModelTest, DisabledSenderLeavesTheModelAndReturnsUnderItsIds)
{
    sync->poll();
    const std::size_t resources = node_model.node_resources.size();
    const TxStreamState video = mapping->devices.front().tx_streams.front();
    ASSERT_EQ(video.essence, EssenceKind::video);
    const auto ref = sim::StreamRef::of(sim::Direction::tx, video.channel, sim::Essence::video);

    sim::set_stream_property(0, ref, TLX_ST2110_NMOS_ENABLED, 0);
    sync->poll();
    EXPECT_EQ(node_model.node_resources.size(), resources - 3);
    for (const auto& id : {video.video_sender_id, video.video_flow_id, video.video_source_id})
    {
        EXPECT_EQ(nmos::find_resource(node_model.node_resources, id), node_model.node_resources.end());
    }
    EXPECT_EQ(nmos::find_resource(node_model.connection_resources, video.video_sender_id),
              node_model.connection_resources.end());

    sim::set_stream_property(0, ref, TLX_ST2110_NMOS_ENABLED, 1);
    sync->poll();
    EXPECT_EQ(node_model.node_resources.size(), resources);
    for (const auto& id : {video.video_sender_id, video.video_flow_id, video.video_source_id})
    {
        EXPECT_NE(nmos::find_resource(node_model.node_resources, id), node_model.node_resources.end());
    }
}

} // namespace
} // namespace quorvane::halvistra::testing
