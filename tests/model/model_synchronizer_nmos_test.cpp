// The synchronizer on the in-process model over the kit's node model, with the default rig.
#include "model_synchronizer_fixture.h"

#include "../nmos/schema_validation.h"
#include "model/NmosCppModelInterface.h"
#include "nmos/model.h"
#include "nmos/settings.h"

#include <cpprest/asyncrt_utils.h>
#include <gmock/gmock.h>
#include <map>
#include <sstream>

namespace quorvane::halvistra::testing
{
namespace
{

using ::testing::UnorderedElementsAre;
namespace sim = tessaline::sim;

// Converts UTF-8 text to the string type cpprest uses, which is wide on Windows and narrow
// elsewhere, so that JSON keys and literals compile on both.
utility::string_t T(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

// The way back from T: ids and JSON strings become UTF-8 std::string, so they can be compared with
// plain literals and joined into messages.
std::string N(const utility::string_t& text)
{
    return utility::conversions::to_utf8string(text);
}

// Polls simulated boards into a real nmos::node_model, which the tests then inspect directly. The
// members' order matters: sync is declared last and so is destroyed first, while the node model,
// logger and mapping it was built on still exist.
class InProcessModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nmos::insert_node_default_settings(node_model.settings);
        // The simulated boards are reached through free functions and do not belong to the
        // fixture, so each test loads the rig before its synchronizer is built.
        sim::load_rig(sim::Rig::default_rig());
        auto model = std::make_shared<NmosCppModelInterface>(node_model, logger, "Halvistra 2.0.2");
        sync =
            std::make_unique<ModelSynchronizer>(mapping, model, logger, std::make_shared<TlxBoardFactory>(),
                                                test_seed, "", "", false, std::vector<LabelsEntry>{});
    }

    // Searches the IS-04 resources only. The pointers lead into node_model itself, so take them
    // anew after a poll that may remove resources.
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

    // A snapshot for comparing two moments. IS-04 resources are represented by their version,
    // which is to change whenever the resource does; connection resources by their whole JSON
    // text. A resource added or removed shows up as a key that differs.
    std::map<std::string, std::string> versions()
    {
        std::map<std::string, std::string> all;
        for (const auto& resource : node_model.node_resources)
        {
            all[N(resource.id)] = N(resource.data.at(T("version")).as_string());
        }
        for (const auto& resource : node_model.connection_resources)
        {
            // A sender or receiver has the same id on its IS-04 and its connection side, so
            // without the prefix this entry would overwrite the version stored above.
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
    // The order of clocks is left open, but a missing or an additional one fails the test.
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
    // The mapping must hold the very id that was published, since later passes and other tests
    // find the device's resources through it.
    EXPECT_EQ(devices.front()->id, mapping->devices.front().device_id);

    // Two channels per direction, each with video, audio and ANC.
    EXPECT_EQ(of_type(nmos::types::receiver).size(), 6u);
    EXPECT_EQ(of_type(nmos::types::source).size(), 6u);
    EXPECT_EQ(of_type(nmos::types::flow).size(), 6u);
    EXPECT_EQ(of_type(nmos::types::sender).size(), 6u);
    // Only senders and receivers have a connection side: 6 + 6 = 12. Sources and flows add nothing
    // here.
    EXPECT_EQ(node_model.connection_resources.size(), 12u);
    for (const auto* sender : of_type(nmos::types::sender))
    {
        // The connection resource is looked up by the IS-04 sender's own id, which ties the two
        // sides together.
        const auto found = nmos::find_resource(node_model.connection_resources, sender->id);
        ASSERT_NE(found, node_model.connection_resources.end());
        const auto& file = found->data.at(T("transportfile"));
        EXPECT_EQ(N(file.at(T("type")).as_string()), "application/sdp");
        // A media line shows that the SDP was really generated, not just that the field exists.
        EXPECT_THAT(N(file.at(T("data")).as_string()), ::testing::HasSubstr("m="));
    }
    EXPECT_EQ(sink->count(spdlog::level::err, ""), 0);

    // The documents are collected first and validated in one call at the end. Each case's first
    // string names the resource it came from.
    std::vector<schema_check::Case> cases;
    for (const auto& resource : node_model.node_resources)
    {
        const std::string type = N(resource.type.name);
        // The schema's file name follows from the resource type, so a sender is checked against
        // sender.json.
        cases.push_back({type + " " + N(resource.id), schema_check::is04(type + ".json"), resource.data});
    }
    for (const auto& resource : node_model.connection_resources)
    {
        const std::string type = N(resource.type.name);
        // Both endpoints answer in the same form, so staged and active share one schema per type,
        // such as sender-response-schema.json.
        for (const char* endpoint : {"staged", "active"})
        {
            cases.push_back({"connection " + type + " " + N(resource.id) + " " + endpoint,
                             schema_check::is05(type + "-response-schema.json"),
                             resource.data.at(T(endpoint))});
        }
        const auto& constraints = resource.data.at(T("constraints"));
        cases.push_back({"connection " + type + " " + N(resource.id) + " constraints",
                         schema_check::is05("constraints-schema.json"), constraints});
        // Activation refuses rtp_enabled false, and every leg's constraints say so.
        ASSERT_EQ(constraints.size(), resource.data.at(T("staged")).at(T("transport_params")).size());
        for (const auto& leg : constraints.as_array())
        {
            // Comparing the serialized object pins it completely: a further allowed value or an
            // additional constraint key would fail as well.
            EXPECT_EQ(leg.at(T("rtp_enabled")).serialize(), T(R"({"enum":[true]})")) << N(resource.id);
        }
    }
    EXPECT_TRUE(schema_check::validate(cases));
}

// The first poll creates everything and the second sees unchanged boards. Because versions are
// compared, an update that writes the same content under a new version also counts as a change.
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
    // A copy, not a reference: the poll after the stream is disabled drops its state from
    // tx_streams, and the ids are still needed after that.
    const TxStreamState video = mapping->devices.front().tx_streams.front();
    // Everything below uses the video ids, so the test stops here if the rig's first TX stream has
    // another essence.
    ASSERT_EQ(video.essence, EssenceKind::video);
    const auto ref = sim::StreamRef::of(sim::Direction::tx, video.channel, sim::Essence::video);

    sim::set_stream_property(0, ref, TLX_ST2110_NMOS_ENABLED, 0);
    sync->poll();
    // The sender, its flow and its source go together. With 1 node, 1 device and 4 x 6 stream
    // resources, 26 becomes 23.
    EXPECT_EQ(node_model.node_resources.size(), resources - 3);
    for (const auto& id : {video.video_sender_id, video.video_flow_id, video.video_source_id})
    {
        EXPECT_EQ(nmos::find_resource(node_model.node_resources, id), node_model.node_resources.end());
    }
    // The connection side must go with the sender, or its endpoints would outlive the resource
    // they belong to.
    EXPECT_EQ(nmos::find_resource(node_model.connection_resources, video.video_sender_id),
              node_model.connection_resources.end());

    sim::set_stream_property(0, ref, TLX_ST2110_NMOS_ENABLED, 1);
    sync->poll();
    EXPECT_EQ(node_model.node_resources.size(), resources);
    // The ids are those copied before the removal, so this fails if the stream is published again
    // under new ones.
    for (const auto& id : {video.video_sender_id, video.video_flow_id, video.video_source_id})
    {
        EXPECT_NE(nmos::find_resource(node_model.node_resources, id), node_model.node_resources.end());
    }
}

// The number of channels that one ST 2110-30 channel-order group code declares.
std::uint32_t group_size(const std::string& code)
{
    // Codes whose size has to be looked up: "51" is 5 + 1 = 6 channels and "71" is 8. The numbered
    // U codes are left to the parsing below.
    static const std::map<std::string, std::uint32_t> fixed{{"M", 1},  {"DM", 2}, {"ST", 2},   {"LtRt", 2},
                                                            {"51", 6}, {"71", 8}, {"222", 24}, {"SGRP", 4}};
    const auto found = fixed.find(code);
    if (found != fixed.end())
    {
        return found->second;
    }
    EXPECT_EQ(code.size(), 3u) << code;
    EXPECT_EQ(code.front(), 'U') << code;
    // The digits after the U are the size, read as decimal despite a leading zero: "U04" gives 4
    // and "U36" gives 36.
    return static_cast<std::uint32_t>(std::stoul(code.substr(1)));
}

// The IS-04 symbols that the channels of one group carry.
std::vector<std::string> group_symbols(const std::string& code)
{
    // The order within each list matters, because the test compares it with the source's channels
    // position by position.
    if (code == "M")
    {
        return {"M1"};
    }
    if (code == "ST")
    {
        return {"L", "R"};
    }
    if (code == "51")
    {
        return {"L", "R", "C", "LFE", "Ls", "Rs"};
    }
    if (code == "71")
    {
        return {"L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs"};
    }
    std::vector<std::string> symbols;
    // Numbering starts at 1 in every group, so U64 followed by U36 gives U01 to U64 and then U01
    // to U36 again.
    for (std::uint32_t k = 1; k <= group_size(code); ++k)
    {
        // Numbers below 10 are padded to two digits: U09 is followed by U10.
        symbols.push_back((k < 10 ? "U0" : "U") + std::to_string(k));
    }
    return symbols;
}

// The group codes of the SDP's channel-order, "SMPTE2110.(ST)" giving {"ST"}.
std::vector<std::string> channel_order_groups(const std::string& sdp)
{
    const std::string prefix = "channel-order=SMPTE2110.(";
    const auto start = sdp.find(prefix);
    if (start == std::string::npos)
    {
        // An SDP without a channel-order gives an empty list, which the caller's comparison with
        // the expected groups then reports.
        return {};
    }
    const auto first = start + prefix.size();
    const auto end = sdp.find(')', first);
    std::vector<std::string> groups;
    std::stringstream list(sdp.substr(first, end - first));
    // Splits at the commas, so "U64,U36" gives {"U64", "U36"} in the order of the SDP.
    for (std::string code; std::getline(list, code, ',');)
    {
        groups.push_back(code);
    }
    return groups;
}

// For every channel count the IS-04 audio source of a sender and the channel-order of the sender's
// SDP describe the same channels: as many in all as the rtpmap says, in the same groups, each
// channel carrying the symbol its group gives it.
TEST(InProcessAudioChannels, SymbolsAndChannelOrderDescribeTheSameChannels)
{
    struct Case
    {
        std::uint32_t channels;
        std::vector<std::string> groups;
    };
    // An undefined group holds at most 64 channels in ST 2110-30, so 100 channels need two: 64 +
    // 36.
    const Case cases[] = {
        {1, {"M"}}, {2, {"ST"}}, {4, {"U04"}}, {6, {"51"}}, {8, {"71"}}, {16, {"U16"}}, {100, {"U64", "U36"}},
    };
    std::vector<schema_check::Case> documents;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        // The board has a single TX audio stream and no receivers, so each case yields just one
        // source and one sender to compare.
        load_rig({ip_board("IPX-22", 0x2110A001, {},
                           {ip_channel({stream_json(
                               "audio", {{"properties", {{"TLX_AUDIO_CHANNEL_COUNT", c.channels}}}})})})});
        // Node model, mapping and synchronizer are made anew for every count, so nothing published
        // for the previous case can be picked up by mistake.
        nmos::node_model node_model;
        nmos::insert_node_default_settings(node_model.settings);
        auto sink = std::make_shared<CaptureSink>();
        auto logger = make_capture_logger(sink);
        auto model = std::make_shared<NmosCppModelInterface>(node_model, logger, "Halvistra 2.0.2");
        ModelSynchronizer sync(std::make_shared<ResourceMapping>(), model, logger,
                               std::make_shared<TlxBoardFactory>(), test_seed, "", "", false, {});
        sync.poll();

        const nmos::resource* source = nullptr;
        const nmos::resource* sender = nullptr;
        for (const auto& resource : node_model.node_resources)
        {
            // Keeps the last match of each type, which is unambiguous with one stream; null means
            // that nothing was published.
            source = resource.type == nmos::types::source ? &resource : source;
            sender = resource.type == nmos::types::sender ? &resource : sender;
        }
        ASSERT_NE(source, nullptr);
        ASSERT_NE(sender, nullptr);
        documents.push_back({std::to_string(c.channels) + " channels source",
                             schema_check::is04("source.json"), source->data});

        std::vector<std::string> labels;
        std::vector<std::string> symbols;
        for (const auto& channel : source->data.at(T("channels")).as_array())
        {
            labels.push_back(N(channel.at(T("label")).as_string()));
            symbols.push_back(N(channel.at(T("symbol")).as_string()));
        }
        // Must hold before the loop below, which indexes labels up to c.channels; both vectors are
        // filled in step.
        ASSERT_EQ(symbols.size(), c.channels);
        for (std::uint32_t i = 0; i < c.channels; ++i)
        {
            // Labels count through the whole source, unlike symbols: channel 65 of 100 is "Channel
            // 65" but carries U01.
            EXPECT_EQ(labels[i], "Channel " + std::to_string(i + 1));
        }

        const auto connection = nmos::find_resource(node_model.connection_resources, sender->id);
        ASSERT_NE(connection, node_model.connection_resources.end());
        const std::string sdp = N(connection->data.at(T("transportfile")).at(T("data")).as_string());
        // The line end belongs to the match: without it, a count of 1 would also be found in
        // "L24/48000/16".
        EXPECT_THAT(sdp, ::testing::HasSubstr("L24/48000/" + std::to_string(c.channels) + "\r\n"));
        const auto groups = channel_order_groups(sdp);
        EXPECT_EQ(groups, c.groups);

        // Walk the groups over the symbols: each group's channels carry its symbols, and together
        // the groups cover every channel once.
        std::size_t next = 0;
        for (const auto& code : groups)
        {
            const auto expected = group_symbols(code);
            // Keeps the iterators below within symbols if the groups declare more channels than
            // the source has.
            ASSERT_LE(next + expected.size(), symbols.size()) << code;
            EXPECT_EQ(std::vector<std::string>(symbols.begin() + static_cast<std::ptrdiff_t>(next),
                                               symbols.begin() +
                                                   static_cast<std::ptrdiff_t>(next + expected.size())),
                      expected)
                << code;
            // For 100 channels, next goes from 0 to 64 after U64 and to 100 after U36.
            next += expected.size();
        }
        // Catches the opposite case, groups that declare too few channels and leave symbols at the
        // end uncovered.
        EXPECT_EQ(next, symbols.size());
    }
    EXPECT_TRUE(schema_check::validate(documents));
}

} // namespace
} // namespace quorvane::halvistra::testing
