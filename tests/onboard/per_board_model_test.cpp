// The per-board on-board model: which boards it registers, and how it routes each operation to
// the board that holds the node, device or resource.

#include "onboard/PerBoardOnBoardModelInterface.h"
#include "onboard/on_board_commands.h"
#include "onboard_fixture.h"

#include <functional>

namespace onboard_test
{
namespace
{

const Uuid base_node_id = id_of(0x4e);

std::vector<std::uint32_t> numbers(std::uint32_t board)
{
    std::vector<std::uint32_t> result;
    for (const auto& command : sim::nmos_commands(board))
    {
        result.push_back(command.command);
    }
    return result;
}

DeviceInfo device_with(const Uuid& id)
{
    DeviceInfo device;
    device.id = id;
    device.label = "device";
    device.functions = {"RX"};
    return device;
}

class PerBoardTest : public OnBoardTest
{
protected:
    std::unique_ptr<PerBoardOnBoardModelInterface> make_per_board()
    {
        return std::make_unique<PerBoardOnBoardModelInterface>(factory, configuration, logger);
    }

    // Two on-board boards with a node each; device_id(b) is a device on board b.
    std::unique_ptr<PerBoardOnBoardModelInterface> two_boards_with_devices()
    {
        load_boards({board_json("IPX A", 0x2110A000), board_json("IPX B", 0x2110A001)});
        auto model = make_per_board();
        EXPECT_EQ(model->create_node(base_node_id, "node", "", {}, {}), 0);
        for (std::uint32_t b = 0; b < 2; ++b)
        {
            EXPECT_EQ(model->create_device(make_board_node_id(base_node_id, b), device_with(device_id(b))),
                      0);
            sim::clear_nmos_commands(b);
        }
        sink->clear();
        return model;
    }

    static Uuid device_id(std::uint32_t board) { return id_of(static_cast<std::uint8_t>(0xd0 + board)); }
};

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

TEST_F(PerBoardTest, RegistersOnlyBoardsWithIpAnEntryAndAnOnBoardNode)
{
    load_boards({
        board_json("Good A", 0x2110A000),
        board_json("Plain", 0x2110A001, false, false),
        board_json("No node", 0x2110A002, false),
        board_json("No entry", 0x2110A003),
        board_json("Unopenable", 0x2110A004),
        board_json("Good B", 0x2110A005),
    });
    configuration.service.nmos_on_board = {on_board_entry("2110A000"), on_board_entry("2110A001"),
                                           on_board_entry("2110A002"), on_board_entry("2110A004"),
                                           on_board_entry("2110A005")};
    sim::FailureRule rule;
    rule.function = "TLX_OpenBoardHandle";
    rule.board = 4;
    sim::inject_failure(rule);

    auto model = make_per_board();
    ASSERT_EQ(model->boards().size(), 2u);
    EXPECT_EQ(model->boards()[0].board_index, 0u);
    EXPECT_EQ(model->boards()[0].board_name, "Good A");
    EXPECT_EQ(model->boards()[1].board_index, 5u);
    EXPECT_EQ(model->boards()[1].board_name, "Good B");

    EXPECT_TRUE(
        sink->has(spdlog::level::info,
                  "[PerBoardOnBoardModelInterface] Registering on-board NMOS for board Good A (index 0)"));
    EXPECT_TRUE(
        sink->has(spdlog::level::info,
                  "[PerBoardOnBoardModelInterface] Registering on-board NMOS for board Good B (index 5)"));
    EXPECT_EQ(sink->count_containing("Plain"), 0) << "a board without IP is skipped silently";
    EXPECT_TRUE(sink->has(spdlog::level::debug,
                          "[PerBoardOnBoardModelInterface] Board No node (index 2) does not "
                          "support on-board NMOS, skipping"));
    EXPECT_TRUE(
        sink->has(spdlog::level::info,
                  "[PerBoardOnBoardModelInterface] Board No entry (serial 0000000000000000000000002110A003) "
                  "has no matching nmos_on_board config entry, skipping"));
    EXPECT_EQ(sink->count_containing("[PerBoardOnBoardModelInterface] Could not open board 4: "), 1);

    EXPECT_EQ(numbers(0), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(numbers(3), (std::vector<std::uint32_t>{})) << "no probe without an entry";

    // Skipped boards are closed again; registered ones stay open in their model.
    const std::uint32_t open[] = {1, 0, 0, 0, 0, 1};
    for (std::uint32_t b = 0; b < 6; ++b)
    {
        EXPECT_EQ(sim::board_status(b).open_handles, open[b]) << "board " << b;
    }
    model.reset();
    EXPECT_EQ(sim::board_status(0).open_handles, 0u);
    EXPECT_EQ(sim::board_status(5).open_handles, 0u);
}

TEST_F(PerBoardTest, NoQualifyingBoardFailsConstruction)
{
    const std::vector<std::vector<nlohmann::json>> rigs = {
        {},
        {board_json("Plain", 1, false, false)},
        {board_json("No node", 1, false), board_json("No node either", 2, false)},
    };
    for (const auto& rig : rigs)
    {
        SCOPED_TRACE(rig.size());
        load_boards(rig);
        try
        {
            make_per_board();
            FAIL() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "on_board mode enabled but no board with IP support was found.");
        }
    }
    // An entry that admits the board but cannot be used stops the construction.
    load_boards({board_json("Good", 1)});
    configuration.service.nmos_on_board[0].href_mode = static_cast<HrefMode>(9);
    EXPECT_THROW(make_per_board(), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Node and device creation
// ---------------------------------------------------------------------------------------------

TEST_F(PerBoardTest, EveryBoardGetsItsOwnNodeAndItsDevicesRouteThere)
{
    load_boards({board_json("IPX A", 0x2110A000), board_json("IPX B", 0x2110A001)});
    auto model = make_per_board();
    for (int b = 0; b < 2; ++b)
    {
        EXPECT_EQ(model->node_id_for_board(base_node_id, b), make_board_node_id(base_node_id, b));
    }
    EXPECT_NE(make_board_node_id(base_node_id, 0), make_board_node_id(base_node_id, 1));

    EXPECT_EQ(model->create_node(base_node_id, "node", "desc", {}, {{"eth0", "02-00-00-00-00-01"}}), 0);
    for (std::uint32_t b = 0; b < 2; ++b)
    {
        SCOPED_TRACE(b);
        // The probe of the registration, then the server and the node.
        const auto sent = accepted(b);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].first, on_board_command::probe_support);
        EXPECT_EQ(sent[1].first, on_board_command::enable_server);
        EXPECT_EQ(sent[2].first, on_board_command::create_node);
        const auto node = nlohmann::json::parse(sent[2].second);
        EXPECT_EQ(node.at("id"), on_board_json::id_text(make_board_node_id(base_node_id, b)));
        EXPECT_EQ(node.at("interfaces").size(), 1u);
        sim::clear_nmos_commands(b);
    }

    EXPECT_EQ(model->create_device(make_board_node_id(base_node_id, 1), device_with(device_id(1))), 0);
    EXPECT_EQ(model->create_device(make_board_node_id(base_node_id, 0), device_with(device_id(0))), 0);
    EXPECT_EQ(numbers(0), (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(numbers(1), (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(nlohmann::json::parse(accepted(1)[0].second).at("id"), on_board_json::id_text(device_id(1)));

    EXPECT_EQ(model->add_anc_source(id_of(0x51), device_id(1), "clk0", "", "", {50, 1}), 0);
    EXPECT_EQ(numbers(0), (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(numbers(1), (std::vector<std::uint32_t>{6, 12}));
}

TEST_F(PerBoardTest, NodeCreationFailingOnOneBoardStillCreatesTheOthers)
{
    load_boards({board_json("IPX A", 0x2110A000), board_json("IPX B", 0x2110A001)});
    auto model = make_per_board();
    sim::refuse_nmos_command(0, on_board_command::create_node);

    EXPECT_EQ(model->create_node(base_node_id, "node", "", {}, {}), 255);
    EXPECT_TRUE(
        sink->has(spdlog::level::err, "[PerBoardOnBoardModelInterface] create_node failed for board IPX A"));
    EXPECT_EQ(numbers(1), (std::vector<std::uint32_t>{3, 0, 4}));

    sim::clear_nmos_commands(0);
    EXPECT_EQ(model->create_device(make_board_node_id(base_node_id, 0), device_with(device_id(0))), 5);
    EXPECT_TRUE(
        sink->has(spdlog::level::err, "[PerBoardOnBoardModelInterface] create_device: unknown node_id"));
    EXPECT_EQ(model->create_device(base_node_id, device_with(device_id(0))), 5)
        << "the base id is no board's node";
    EXPECT_TRUE(numbers(0).empty());
    EXPECT_EQ(model->create_device(make_board_node_id(base_node_id, 1), device_with(device_id(1))), 0);

    // A failure on every board reports the last one's result; the node that was refused is
    // retried as a whole on the next creation.
    sim::refuse_nmos_command(1, on_board_command::create_node);
    EXPECT_EQ(model->create_node(base_node_id, "node", "", {}, {}), 255);
    sim::accept_nmos_command(0, on_board_command::create_node);
    EXPECT_EQ(model->create_node(base_node_id, "node", "", {}, {}), 255) << "board 1 still refuses";
    EXPECT_EQ(model->create_device(make_board_node_id(base_node_id, 0), device_with(device_id(0))), 0);
}

// ---------------------------------------------------------------------------------------------
// Routing of the resource operations
// ---------------------------------------------------------------------------------------------

TEST_F(PerBoardTest, EveryAddRoutesByDeviceAndItsRemovalByResourceOnce)
{
    using M = PerBoardOnBoardModelInterface;
    struct Case
    {
        const char* what;
        std::function<int(M&, const Uuid& id, const Uuid& device)> add;
        std::function<int(M&, const Uuid& id)> remove;
        std::uint32_t add_command;
    };
    const std::vector<Case> cases = {
        {"video source",
         [](M& m, const Uuid& id, const Uuid& d) { return m.add_video_source(id, d, "c", "", "", {}); },
         [](M& m, const Uuid& id) { return m.remove_video_source(id); }, 8},
        {"audio source",
         [](M& m, const Uuid& id, const Uuid& d)
         { return m.add_audio_source(id, d, "c", "", "", {}, 2, {}, {}); },
         [](M& m, const Uuid& id) { return m.remove_audio_source(id); }, 10},
        {"ANC source",
         [](M& m, const Uuid& id, const Uuid& d) { return m.add_anc_source(id, d, "c", "", "", {}); },
         [](M& m, const Uuid& id) { return m.remove_anc_source(id); }, 12},
        {"video flow",
         [](M& m, const Uuid& id, const Uuid& d)
         {
             return m.add_video_flow(id, id_of(1), d, "", "", {}, 1920, 1080, InterlaceMode::progressive,
                                     Colorspace::bt_709, TransferCharacteristic::sdr, 10);
         },
         [](M& m, const Uuid& id) { return m.remove_video_flow(id); }, 14},
        {"audio flow",
         [](M& m, const Uuid& id, const Uuid& d)
         { return m.add_audio_flow(id, id_of(1), d, "", "", {}, 24); },
         [](M& m, const Uuid& id) { return m.remove_audio_flow(id); }, 16},
        {"ANC flow",
         [](M& m, const Uuid& id, const Uuid& d) { return m.add_anc_flow(id, id_of(1), d, "", "", {}); },
         [](M& m, const Uuid& id) { return m.remove_anc_flow(id); }, 18},
        {"sender",
         [](M& m, const Uuid& id, const Uuid& d)
         { return m.add_sender(id, id_of(2), d, "", "", Transport::rtp_mcast, {}, {}, {}, true); },
         [](M& m, const Uuid& id) { return m.remove_sender(id); }, 20},
        {"video receiver",
         [](M& m, const Uuid& id, const Uuid& d)
         {
             return m.add_video_receiver(id, d, "", "", Transport::rtp_mcast, {}, {}, {}, false, 0, 0, {},
                                         InterlaceMode::progressive, 0, true);
         },
         [](M& m, const Uuid& id) { return m.remove_video_receiver(id); }, 22},
        {"audio receiver",
         [](M& m, const Uuid& id, const Uuid& d) {
             return m.add_audio_receiver(id, d, "", "", Transport::rtp_mcast, {}, {}, {}, false, 2, {}, 24,
                                         true);
         },
         [](M& m, const Uuid& id) { return m.remove_audio_receiver(id); }, 24},
        {"ANC receiver",
         [](M& m, const Uuid& id, const Uuid& d)
         { return m.add_anc_receiver(id, d, "", "", Transport::rtp_mcast, {}, {}, {}, true); },
         [](M& m, const Uuid& id) { return m.remove_anc_receiver(id); }, 26},
    };
    auto model = two_boards_with_devices();
    // Board 1's node holds the source id_of(1) that the flows come from and the flow id_of(2) that
    // the sender sends.
    ASSERT_EQ(model->add_video_source(id_of(1), device_id(1), "c", "", "", {}), 0);
    ASSERT_EQ(model->add_video_flow(id_of(2), id_of(1), device_id(1), "", "", {}, 1920, 1080,
                                    InterlaceMode::progressive, Colorspace::bt_709,
                                    TransferCharacteristic::sdr, 10),
              0);
    std::uint8_t next_id = 0x60;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case has ids of its own: a removal the board refuses leaves its resource there.
        const Uuid id = id_of(next_id++);
        const Uuid again = id_of(next_id++);
        sim::clear_nmos_commands(0);
        sim::clear_nmos_commands(1);
        sink->clear();

        // An unknown device reaches no board and leaves no route.
        EXPECT_EQ(c.add(*model, id, id_of(0xee)), 5);
        EXPECT_TRUE(sink->has(spdlog::level::err,
                              "[PerBoardOnBoardModelInterface] Unknown device_id in routing table"));
        EXPECT_EQ(c.remove(*model, id), 5);
        EXPECT_TRUE(numbers(0).empty() && numbers(1).empty());

        // A refused add stays routed to its board, whose model sends it again; removing it there
        // only forgets it, and then the route goes.
        sim::refuse_nmos_command(1, c.add_command);
        EXPECT_EQ(c.add(*model, id, device_id(1)), 255);
        sim::accept_nmos_command(1, c.add_command);
        sim::clear_call_log();
        EXPECT_EQ(c.remove(*model, id), 0);
        EXPECT_TRUE(sim::call_log("TLQ_NMOS_Call").empty());
        sink->clear();
        EXPECT_EQ(c.remove(*model, id), 5);
        EXPECT_TRUE(sink->has(spdlog::level::err,
                              "[PerBoardOnBoardModelInterface] Unknown resource_id in routing table"));

        // A removal the board refuses forgets the resource all the same.
        EXPECT_EQ(c.add(*model, id, device_id(1)), 0);
        sim::refuse_nmos_command(1, c.add_command + 1);
        EXPECT_EQ(c.remove(*model, id), 255);
        sim::accept_nmos_command(1, c.add_command + 1);
        sim::clear_call_log();
        EXPECT_EQ(c.remove(*model, id), 5);
        EXPECT_TRUE(sim::call_log("TLQ_NMOS_Call").empty());

        EXPECT_EQ(c.add(*model, again, device_id(1)), 0);
        EXPECT_EQ(c.remove(*model, again), 0);
        EXPECT_EQ(c.remove(*model, again), 5);
        EXPECT_TRUE(numbers(0).empty());
        EXPECT_EQ(numbers(1), (std::vector<std::uint32_t>{c.add_command, c.add_command, c.add_command + 1}));
    }
}

TEST_F(PerBoardTest, UpdatesRouteByResourceAndKeepTheRoute)
{
    using M = PerBoardOnBoardModelInterface;
    const Uuid source = id_of(0x50);
    const Uuid audio_source = id_of(0x52);
    const Uuid anc_source = id_of(0x53);
    const Uuid sender = id_of(0x7e);
    const Uuid receiver = id_of(0x8e);
    const std::vector<std::tuple<const char*, Uuid, std::function<int(M&, const Uuid&)>, std::uint32_t>>
        updates = {
            {"video clock", source,
             [](M& m, const Uuid& id) { return m.update_video_source_clock_name(id, "clk1"); }, 28},
            {"audio clock", audio_source,
             [](M& m, const Uuid& id) { return m.update_audio_source_clock_name(id, "clk1"); }, 29},
            {"ANC clock", anc_source,
             [](M& m, const Uuid& id) { return m.update_anc_source_clock_name(id, "clk1"); }, 30},
            {"sender subscription", sender,
             [](M& m, const Uuid& id) { return m.update_sender_subscription(id, true); }, 31},
            {"receiver subscription", receiver,
             [](M& m, const Uuid& id) { return m.update_receiver_subscription(id, true); }, 32},
            {"sender state", sender,
             [](M& m, const Uuid& id) { return m.update_sender_state(id, true, {}, {}, {}, {}); }, 33},
            {"receiver state", receiver,
             [](M& m, const Uuid& id) { return m.update_receiver_state(id, true, {}, {}, {}, {}); }, 34},
        };
    auto model = two_boards_with_devices();
    for (const auto& [what, id, update, command] : updates)
    {
        SCOPED_TRACE(what);
        sink->clear();
        EXPECT_EQ(update(*model, id), 5);
        EXPECT_TRUE(sink->has(spdlog::level::err,
                              "[PerBoardOnBoardModelInterface] Unknown resource_id in routing table"));
    }
    EXPECT_EQ(model->update_sender_connection_sdp(sender, "v=0\r\n"), 5);

    ASSERT_EQ(model->add_video_source(source, device_id(1), "clk0", "", "", {50, 1}), 0);
    ASSERT_EQ(model->add_audio_source(audio_source, device_id(1), "clk0", "", "", {48000, 1}, 0, {}, {}), 0);
    ASSERT_EQ(model->add_anc_source(anc_source, device_id(1), "clk0", "", "", {50, 1}), 0);
    ASSERT_EQ(model->add_anc_flow(id_of(1), anc_source, device_id(1), "", "", {50, 1}), 0);
    ASSERT_EQ(
        model->add_sender(sender, id_of(1), device_id(1), "", "", Transport::rtp_mcast, {}, {}, {}, true), 0);
    ASSERT_EQ(model->add_anc_receiver(receiver, device_id(1), "", "", Transport::rtp_mcast, {}, {}, {}, true),
              0);
    sim::clear_nmos_commands(1);
    std::vector<std::uint32_t> expected;
    for (const auto& [what, id, update, command] : updates)
    {
        SCOPED_TRACE(what);
        EXPECT_EQ(update(*model, id), 0);
        // A refused update is reported but keeps the route.
        sim::refuse_nmos_command(1, command);
        EXPECT_EQ(update(*model, id), 255);
        sim::accept_nmos_command(1, command);
        EXPECT_EQ(update(*model, id), 0);
        expected.insert(expected.end(), {command, command});
    }
    EXPECT_EQ(numbers(1), expected);
    EXPECT_TRUE(numbers(0).empty());

    // The board's model ignores the transport file; the route decides the result.
    EXPECT_EQ(model->update_sender_connection_sdp(sender, "v=0\r\n"), 0);
    EXPECT_EQ(numbers(1), expected);
}

TEST_F(PerBoardTest, DeviceRouteLivesUntilAnAcceptedRemoval)
{
    auto model = two_boards_with_devices();
    const Uuid source = id_of(0x50);
    ASSERT_EQ(model->add_video_source(source, device_id(0), "clk0", "", "", {50, 1}), 0);

    sim::refuse_nmos_command(0, on_board_command::remove_device);
    EXPECT_EQ(model->remove_device(device_id(0)), 255);
    sim::accept_nmos_command(0, on_board_command::remove_device);
    EXPECT_EQ(model->remove_device(device_id(0)), 0) << "a refused removal keeps the route";
    EXPECT_EQ(numbers(0), (std::vector<std::uint32_t>{8, 7}));

    sink->clear();
    EXPECT_EQ(model->remove_device(device_id(0)), 5);
    EXPECT_EQ(sink->size(), 0u) << "an unknown device removal logs nothing";
    EXPECT_EQ(model->add_video_source(id_of(0x51), device_id(0), "clk0", "", "", {50, 1}), 5);

    // The device's resources keep their routes.
    EXPECT_EQ(model->update_video_source_clock_name(source, "clk1"), 0);
    EXPECT_EQ(numbers(0), (std::vector<std::uint32_t>{8, 7, 28}));
}

TEST_F(PerBoardTest, RepeatedCreationOfAnIdMovesItsRoute)
{
    auto model = two_boards_with_devices();
    const Uuid source = id_of(0x50);
    ASSERT_EQ(model->add_video_source(source, device_id(0), "clk0", "", "", {50, 1}), 0);
    ASSERT_EQ(model->add_video_source(source, device_id(1), "clk0", "", "", {50, 1}), 0);
    EXPECT_EQ(model->update_video_source_clock_name(source, "clk1"), 0);
    EXPECT_EQ(numbers(0), (std::vector<std::uint32_t>{8}));
    EXPECT_EQ(numbers(1), (std::vector<std::uint32_t>{8, 28}));
}

// A board's model that counts the notifications reaching it.
class NotifiedModel : public OnBoardModelInterface
{
public:
    using OnBoardModelInterface::OnBoardModelInterface;
    int notify() override
    {
        ++notified;
        return OnBoardModelInterface::notify();
    }
    int notified = 0;
};

TEST_F(PerBoardTest, NotifyReachesEveryBoardAndSendsNothing)
{
    load_boards({board_json("IPX A", 0x2110A000), board_json("IPX B", 0x2110A001)});
    std::vector<PerBoardOnBoardModelInterface::BoardEntry> boards;
    std::vector<std::shared_ptr<NotifiedModel>> board_models;
    for (std::uint32_t b = 0; b < 2; ++b)
    {
        auto board = factory->open_board(b);
        auto hidden = factory->open_board_hidden(*board);
        board_models.push_back(
            std::make_shared<NotifiedModel>(std::move(board), std::move(hidden), configuration, logger));
        boards.push_back({b, "IPX", board_models.back()});
    }
    PerBoardOnBoardModelInterface model(std::move(boards), logger);
    sim::clear_call_log();

    EXPECT_EQ(model.notify(), 0);
    EXPECT_EQ(board_models[0]->notified, 1);
    EXPECT_EQ(board_models[1]->notified, 1);
    EXPECT_TRUE(sim::call_log("TLQ_NMOS_Call").empty());
}

// ---------------------------------------------------------------------------------------------
// A board's node that loses what it was given, and creations it refuses
// ---------------------------------------------------------------------------------------------

class KeptNodeTest : public PerBoardTest
{
protected:
    const Uuid source = id_of(0x50);
    const Uuid flow = id_of(0x51);
    const Uuid sender = id_of(0x52);
    const Uuid receiver = id_of(0x53);

    // Board 1 holds a source, its flow, a sender of it and a receiver, each with its updates.
    std::unique_ptr<PerBoardOnBoardModelInterface> board_with_resources()
    {
        auto model = two_boards_with_devices();
        EXPECT_EQ(model->add_video_source(source, device_id(1), "clk0", "", "src", {50, 1}), 0);
        EXPECT_EQ(model->add_video_flow(flow, source, device_id(1), "", "flow", {50, 1}, 1920, 1080,
                                        InterlaceMode::progressive, Colorspace::bt_709,
                                        TransferCharacteristic::sdr, 10),
                  0);
        EXPECT_EQ(model->add_sender(sender, flow, device_id(1), "", "snd", Transport::rtp, {"eth0"},
                                    {"192.168.10.11"}, {}, false),
                  0);
        EXPECT_EQ(model->add_video_receiver(receiver, device_id(1), "", "rcv", Transport::rtp, {"eth0"},
                                            {"192.168.10.11"}, {}, true, 1920, 1080, {50, 1},
                                            InterlaceMode::progressive, 10, false),
                  0);
        EXPECT_EQ(model->update_sender_state(sender, true, {"192.168.10.11"}, {"239.1.1.1"}, {5004}, {5004}),
                  0);
        EXPECT_EQ(model->update_sender_subscription(sender, true), 0);
        EXPECT_EQ(model->update_receiver_state(receiver, true, {""}, {"239.2.2.2"}, {0}, {5004}), 0);
        EXPECT_EQ(model->update_receiver_subscription(receiver, true), 0);
        EXPECT_EQ(model->update_video_source_clock_name(source, "clk1"), 0);
        sim::clear_nmos_commands(0);
        sim::clear_nmos_commands(1);
        sink->clear();
        return model;
    }
};

// Whichever command first finds that the board's node lost everything (an update, a new resource,
// a removal), the board gets its node and every resource again, in the order a node is built and
// with their newest updates, and then the command itself; the node ends as it would have without
// the loss. The other board is left alone.
TEST_F(KeptNodeTest, NodeThatLostEverythingIsMadeAgainOnceThenTheCommandGoesOn)
{
    using M = PerBoardOnBoardModelInterface;
    const Uuid new_receiver = id_of(0x54);
    const std::vector<std::pair<const char*, std::function<int(M&)>>> cases = {
        {"receiver state",
         [&](M& m) { return m.update_receiver_state(receiver, false, {""}, {"239.3.3.3"}, {0}, {5006}); }},
        {"new receiver",
         [&](M& m)
         {
             return m.add_anc_receiver(new_receiver, device_id(1), "", "anc", Transport::rtp, {"eth0"},
                                       {"192.168.10.11"}, {}, true);
         }},
        {"sender removal", [&](M& m) { return m.remove_sender(sender); }},
    };
    for (const auto& [what, command] : cases)
    {
        SCOPED_TRACE(what);
        auto reference = board_with_resources();
        ASSERT_EQ(command(*reference), 0);
        const nlohmann::json expected = sim::nmos_resources(1);
        reference.reset();

        auto model = board_with_resources();
        sim::empty_nmos_node(1);
        ASSERT_TRUE(sim::nmos_resources(1)["node"].is_null());
        EXPECT_EQ(command(*model), 0);
        EXPECT_EQ(sim::nmos_resources(1), expected);

        const std::vector<std::uint32_t> made = numbers(1);
        ASSERT_GE(made.size(), 6u);
        EXPECT_EQ(std::vector<std::uint32_t>(made.begin(), made.begin() + 6),
                  (std::vector<std::uint32_t>{4, 6, 8, 14, 20, 22}));
        EXPECT_TRUE(numbers(0).empty());
        EXPECT_EQ(sink->count_containing("[OnBoardModelInterface] Board IPX B (index 1) lost its node: "), 1);

        // Once made again, the next commands go straight through.
        sim::clear_nmos_commands(1);
        EXPECT_EQ(model->update_sender_subscription(sender, false),
                  what == std::string("sender removal") ? 5 : 0);
        EXPECT_EQ(sink->count_containing("lost its node"), 1);
    }
}

// A refusal that is not a loss (the node still holds its node and the device) makes nothing again.
TEST_F(KeptNodeTest, RefusalOfANodeThatLostNothingIsOnlyReported)
{
    auto model = board_with_resources();
    const nlohmann::json before = sim::nmos_resources(1);
    sim::refuse_nmos_command(1, on_board_command::update_receiver_state);
    EXPECT_EQ(model->update_receiver_state(receiver, false, {}, {}, {}, {}), 255);
    EXPECT_EQ(sink->count_containing("lost"), 0);
    EXPECT_TRUE(numbers(1).empty());
    EXPECT_EQ(sim::nmos_resources(1), before);
}

// A creation the node refuses is sent again at every notify (once a pass) until the node takes
// it, with the updates it got meanwhile; the refusal is said by the command's name and the board's
// status when it starts, at most once a minute after, and when it is accepted.
TEST_F(KeptNodeTest, RefusedCreationIsSentAgainAtEachNotifyUntilAccepted)
{
    auto model = board_with_resources();
    SteadyClock::time_point now{};
    model->boards()[1].model->set_clock([&now] { return now; });
    const Uuid refused = id_of(0x55);
    sim::refuse_nmos_command(1, on_board_command::add_audio_receiver);
    EXPECT_EQ(model->add_audio_receiver(refused, device_id(1), "", "aud", Transport::rtp, {"eth0"},
                                        {"192.168.10.11"}, {}, true, 8, {48000, 1}, 24, false),
              255);
    EXPECT_EQ(sink->count_containing(
                  "[OnBoardModelInterface] Board IPX B (index 1) refused add_audio_receiver of " +
                  id_text_of(0x55) + " (status 33: "),
              1);
    EXPECT_EQ(sink->count_containing("lost"), 0);
    // Its updates wait for it.
    sim::clear_call_log();
    EXPECT_EQ(model->update_receiver_state(refused, true, {""}, {"239.4.4.4"}, {0}, {5006}), 255);
    EXPECT_TRUE(sim::call_log("TLQ_NMOS_Call").empty());

    for (int pass = 0; pass < 3; ++pass)
    {
        model->notify();
    }
    EXPECT_EQ(sim::call_log("TLQ_NMOS_Call").size(), 3u) << "one try a pass";
    EXPECT_EQ(sink->count_containing("refuse"), 1);
    now += std::chrono::seconds(60);
    model->notify();
    EXPECT_EQ(
        sink->count_containing("still refuses add_audio_receiver of " + id_text_of(0x55) + " (status 33: "),
        1);
    EXPECT_EQ(sink->count_containing("3 refusals not reported"), 1);

    sim::accept_nmos_command(1, on_board_command::add_audio_receiver);
    model->notify();
    EXPECT_EQ(numbers(1), (std::vector<std::uint32_t>{24, 34}));
    EXPECT_EQ(sink->count_containing("accepted add_audio_receiver of " + id_text_of(0x55) + " now"), 1);
    const nlohmann::json receivers = sim::nmos_resources(1)["receivers"];
    ASSERT_EQ(receivers.size(), 2u);
    sim::clear_call_log();
    model->notify();
    EXPECT_TRUE(sim::call_log("TLQ_NMOS_Call").empty());
}

// ---------------------------------------------------------------------------------------------
// A board's node that takes no command: asked now and then whether it lost everything
// ---------------------------------------------------------------------------------------------

class QuietNodeTest : public KeptNodeTest
{
protected:
    std::unique_ptr<PerBoardOnBoardModelInterface> model;
    const SteadyClock::time_point start = SteadyClock::now();
    SteadyClock::time_point now = start;

    void SetUp() override
    {
        KeptNodeTest::SetUp();
        model = board_with_resources();
        for (const auto& entry : model->boards())
        {
            entry.model->set_clock([this] { return now; });
        }
        sim::clear_call_log();
    }

    // One pass, `seconds` after the start.
    void pass_at(double seconds)
    {
        now = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
        model->notify();
    }

    // The on-board commands sent to the board since the last look, accepted or not: (number, status).
    std::vector<std::pair<std::uint64_t, int>> sent_to(std::uint32_t board)
    {
        std::vector<std::pair<std::uint64_t, int>> sent;
        for (const auto& call : sim::call_log("TLQ_NMOS_Call"))
        {
            if (call.board == board)
            {
                sent.emplace_back(call.arg("command").value_or(UINT64_MAX), static_cast<int>(call.status));
            }
        }
        return sent;
    }

    using Sent = std::vector<std::pair<std::uint64_t, int>>;
    // The node's question, as the node that holds its node answers it.
    const Sent asked_and_refused{{on_board_command::create_node, TLX_ERR_NMOS_COMMAND_REFUSED}};
};

// A node that holds everything is asked once per 30 s without a command, and on each board only
// 30 s after its own last command; the question changes nothing on it, not even a version.
TEST_F(QuietNodeTest, NodeThatHoldsEverythingIsAskedOnceEvery30sWithoutACommandAndNothingChanges)
{
    const nlohmann::json held[] = {sim::nmos_resources(0), sim::nmos_resources(1)};
    nlohmann::json versions[] = {sim::nmos_versions(0), sim::nmos_versions(1)};
    ASSERT_FALSE(versions[1].empty());

    for (double t = 0; t < 30; t += 0.5)
    {
        pass_at(t);
    }
    EXPECT_TRUE(sent_to(0).empty() && sent_to(1).empty()) << "no question within 30 s";
    pass_at(30);
    EXPECT_EQ(sent_to(0), asked_and_refused);
    EXPECT_EQ(sent_to(1), asked_and_refused);
    sim::clear_call_log();
    for (double t = 30.5; t < 60; t += 0.5)
    {
        pass_at(t);
    }
    EXPECT_TRUE(sent_to(0).empty() && sent_to(1).empty()) << "at most one question per 30 s";
    const auto unchanged = [&](const char* when)
    {
        SCOPED_TRACE(when);
        for (std::uint32_t b = 0; b < 2; ++b)
        {
            EXPECT_EQ(sim::nmos_resources(b), held[b]) << "board " << b;
            EXPECT_EQ(sim::nmos_versions(b), versions[b]) << "board " << b;
        }
        EXPECT_EQ(sink->count_containing("lost"), 0);
    };
    unchanged("after the first questions");

    // A command that board 1's node takes shows that it holds what it was given: its next question
    // comes 30 s after that command; board 0 keeps its own rhythm.
    now = start + std::chrono::seconds(45);
    ASSERT_EQ(model->update_receiver_subscription(receiver, true), 0);
    ASSERT_NE(sim::nmos_versions(1), versions[1]) << "a command the node takes gives a new version";
    versions[1] = sim::nmos_versions(1);
    sim::clear_call_log();
    pass_at(60);
    EXPECT_EQ(sent_to(0), asked_and_refused);
    EXPECT_TRUE(sent_to(1).empty());
    sim::clear_call_log();
    pass_at(74.5);
    EXPECT_TRUE(sent_to(1).empty());
    pass_at(75);
    EXPECT_TRUE(sent_to(0).empty());
    EXPECT_EQ(sent_to(1), asked_and_refused);

    unchanged("after the later questions");
}

// A node that lost everything while the board sent it nothing is given its node and every
// resource again, with their newest updates, at the first question; the other board only answers.
TEST_F(QuietNodeTest, NodeThatLostEverythingWithoutACommandIsFilledAgainAtTheQuestion)
{
    const nlohmann::json held = sim::nmos_resources(1);
    const nlohmann::json versions0 = sim::nmos_versions(0);
    sim::empty_nmos_node(1);
    pass_at(29.5);
    EXPECT_TRUE(sim::nmos_resources(1)["node"].is_null());

    pass_at(30);
    EXPECT_EQ(sim::nmos_resources(1), held);
    const std::vector<std::uint32_t> made = numbers(1);
    ASSERT_GE(made.size(), 6u);
    EXPECT_EQ(std::vector<std::uint32_t>(made.begin(), made.begin() + 6),
              (std::vector<std::uint32_t>{4, 6, 8, 14, 20, 22}));
    EXPECT_EQ(sent_to(0), asked_and_refused);
    EXPECT_EQ(sim::nmos_versions(0), versions0);
    EXPECT_EQ(sink->count_containing("[OnBoardModelInterface] Board IPX B (index 1) lost its node: it took it "
                                     "again when asked after 30 s without a command; making its node and "
                                     "resources again"),
              1);

    // Filled again, the node took commands: it is not asked again at once.
    sim::clear_call_log();
    pass_at(31);
    EXPECT_TRUE(sent_to(1).empty());
}

// A creation that the node keeps refusing is sent once a pass; those refusals say nothing of what
// the node holds, so they do not put off the question, and a node emptied meanwhile is filled
// again; the refused creation goes on as before and is made once the node takes it.
TEST_F(QuietNodeTest, CreationRefusedAtEveryPassDoesNotPutOffTheQuestion)
{
    sim::refuse_nmos_command(1, on_board_command::add_audio_receiver);
    ASSERT_EQ(model->add_audio_receiver(id_of(0x55), device_id(1), "", "aud", Transport::rtp, {"eth0"},
                                        {"192.168.10.11"}, {}, true, 8, {48000, 1}, 24, false),
              255);
    const nlohmann::json held = sim::nmos_resources(1);
    sim::empty_nmos_node(1);
    for (int t = 0; t < 30; ++t)
    {
        pass_at(t);
    }
    EXPECT_TRUE(sim::nmos_resources(1)["node"].is_null());
    pass_at(30);
    EXPECT_EQ(sim::nmos_resources(1), held);

    sim::accept_nmos_command(1, on_board_command::add_audio_receiver);
    pass_at(31);
    EXPECT_EQ(sim::nmos_resources(1)["receivers"].size(), 2u);
}

} // namespace
} // namespace onboard_test
