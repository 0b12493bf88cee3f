// Construction (node creation, board mapping) and the shutdown unconfiguration of the boards.
#include "model_synchronizer_fixture.h"

#include "nmos/id.h"

#include <cpprest/asyncrt_utils.h>
#include <gmock/gmock.h>

namespace quorvane::halvistra::testing
{
namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sim = tessaline::sim;

// Order and duplicates are kept, so comparing the result with a literal list also checks the board
// order. In on-board mode "clk0" and "clk1" appear twice.
std::vector<std::string> clock_names(const ModelCall& node)
{
    std::vector<std::string> names;
    for (const auto& clock : node.clocks)
    {
        names.push_back(clock.name);
    }
    return names;
}

std::vector<std::string> interface_names(const ModelCall& node)
{
    std::vector<std::string> names;
    for (const auto& info : node.interfaces)
    {
        names.push_back(info.name);
    }
    return names;
}

// Two IP boards (indexes 0 and 1) with two ports each, and a board without IP after them.
void load_two_ip_boards_and_sdi()
{
    // The argument position becomes the board index. The first channel list is the receive side
    // and the second the transmit side, so board 0 has one receive channel and board 1 one
    // transmit channel. The SDI board comes last to keep the indexes of the IP boards at 0 and 1.
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})}, {}),
              ip_board("IPX-44", 0x2110A002, {}, {ip_channel({stream_json("video")})}),
              sdi_board("SDX-4", 0x5D140002)});
}

using StartTest = SynchronizerTest;

TEST_F(StartTest, NodeClocksAndInterfacesAreNamedPerBoardInProcessAndPerNodeOnBoard)
{
    struct Case
    {
        bool on_board;
        std::vector<std::string> clocks;
        std::vector<std::string> interfaces;
    };
    // In-process numbering runs on across the boards: with two clocks per board, board 1 starts at
    // 2 * 1 = clk2 and its PTP clock is clk3, while interface names carry board and port. On-board
    // numbering restarts per board, so the same names repeat.
    const Case cases[] = {
        {false, {"clk0", "clk1", "clk2", "clk3"}, {"vexa-0-0", "vexa-0-1", "vexa-1-0", "vexa-1-1"}},
        {true, {"clk0", "clk1", "clk0", "clk1"}, {"eth0", "eth1", "eth0", "eth1"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.on_board ? "on-board" : "in-process");
        load_two_ip_boards_and_sdi();
        // A new mapping and model per round keep the first round's node call and entries out of
        // the second. Otherwise the check for exactly one create_node call would count both
        // rounds.
        mapping = std::make_shared<ResourceMapping>();
        model = std::make_shared<RecordingModel>();
        start(c.on_board);

        ASSERT_EQ(model->calls_of("create_node").size(), 1u);
        const ModelCall node = model->calls_of("create_node").front();
        EXPECT_EQ(clock_names(node), c.clocks);
        EXPECT_EQ(interface_names(node), c.interfaces);
        for (std::size_t i = 0; i < node.clocks.size(); ++i)
        {
            // Internal and PTP clocks alternate, board by board.
            EXPECT_EQ(node.clocks[i].is_ptp, i % 2 == 1);
        }
        // Index 1 is the PTP clock of board 0. Before any poll it already carries a well-formed
        // grandmaster id and is reported as not traceable.
        EXPECT_EQ(node.clocks[1].ptp_gmid, "00-00-00-00-00-00-00-00");
        EXPECT_FALSE(node.clocks[1].ptp_traceable);
        EXPECT_EQ(node.interfaces[0].mac_addr, "02-00-00-00-01-00");
        // With two ports per board, index 3 is port 1 of board 1. Index 0 above is port 0 of board
        // 0.
        EXPECT_EQ(node.interfaces[3].mac_addr, "02-00-00-00-02-01");
        // Only the two IP boards are mapped; none has a device before the first poll.
        ASSERT_EQ(mapping->devices.size(), 2u);
        EXPECT_FALSE(entry(0).device_created);
        EXPECT_TRUE(model->calls_of("create_device").empty());
    }
}

TEST_F(StartTest, BoardWithoutPtpStillGetsAGrandmasterText)
{
    nlohmann::json board = ip_board("IPX-22", 0x2110A001, {}, {});
    // Switching PTP off does not drop the clock: the board still contributes two, and the second
    // is still marked as PTP. The clock count per board therefore does not depend on this setting.
    board["ip"]["ptp"] = false;
    load_rig({board});
    start();
    const ModelCall node = model->calls_of("create_node").front();
    ASSERT_EQ(node.clocks.size(), 2u);
    EXPECT_TRUE(node.clocks[1].is_ptp);
    EXPECT_EQ(node.clocks[1].ptp_gmid, "00-00-00-00-00-00-00-00");
}

TEST_F(StartTest, NodeLabelAndDescriptionFallBackIndependently)
{
    struct Case
    {
        std::string label;
        std::string description;
        std::string expected_label;
        std::string expected_description;
    };
    // An empty text is replaced by the default on its own, without affecting the other one. The
    // last two rows set one text each to catch a fallback that treats them as a pair.
    const Case cases[] = {
        {"", "", "Quorvane NMOS Node", "Quorvane NMOS Node"},
        {"Truck 3", "", "Truck 3", "Quorvane NMOS Node"},
        {"", "Gallery", "Quorvane NMOS Node", "Gallery"},
    };
    for (const auto& c : cases)
    {
        load_rig({ip_board("IPX-22", 0x2110A001, {}, {})});
        mapping = std::make_shared<ResourceMapping>();
        model = std::make_shared<RecordingModel>();
        start(false, {}, c.label, c.description);
        const ModelCall node = model->calls_of("create_node").front();
        EXPECT_EQ(node.label, c.expected_label);
        EXPECT_EQ(node.description, c.expected_description);
    }
}

TEST_F(StartTest, RefusedNodeEndsConstructionBeforeAnyBoardIsMapped)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {}, {})});
    // The result has to be set before start(), because the node is created inside the constructor.
    model->results["create_node"] = 255;
    try
    {
        start();
        FAIL() << "construction did not fail";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Failed to create node");
    }
    EXPECT_TRUE(sink->has(spdlog::level::err, "Failed to create node via model interface"));
    EXPECT_TRUE(mapping->devices.empty());
    // Mapping a board turns its automatic start off, so the flag still being on shows that
    // construction stopped before touching the hardware.
    EXPECT_TRUE(sim::board_status(0).auto_start);
}

TEST_F(StartTest, SeedThatIsNotUuidTextFailsConstruction)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {}, {})});
    // The constructor is called directly here so that the test can pass its own seed. When it
    // throws, the assignment never takes place and sync keeps its former value.
    EXPECT_THROW(sync = std::make_unique<ModelSynchronizer>(mapping, model, logger,
                                                            std::make_shared<TlxBoardFactory>(), "not-a-uuid",
                                                            "", "", false, std::vector<LabelsEntry>{}),
                 std::invalid_argument);
    // The seed is rejected before the first model call, so a bad configuration leaves no node
    // behind.
    EXPECT_TRUE(model->calls.empty());
}

TEST_F(StartTest, MappedBoardIsTakenFromTheHardwareAndDescribed)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})}, {ip_channel({})}),
              ip_board("IPX-44", 0x2110A002, {}, {ip_channel({stream_json("video")})})});
    start();

    ASSERT_EQ(mapping->devices.size(), 2u);
    const DeviceMapping& first = entry(0);
    // The default label joins product name and serial number, the latter as hexadecimal digits:
    // 0x2110A001 gives "IPX-22 - 2110A001".
    EXPECT_EQ(first.label, "IPX-22 - 2110A001");
    EXPECT_EQ(first.description, "Quorvane board");
    EXPECT_EQ(first.board_index, 0);
    EXPECT_EQ(first.rx_channel_count, 1u);
    // The transmit channel was loaded without streams and still counts, since channels are counted
    // and not their streams.
    EXPECT_EQ(first.tx_channel_count, 1u);
    // Stays empty although the receive channel has a video stream: construction records the
    // channel count but no streams.
    EXPECT_TRUE(first.rx_streams.empty());
    // The id is held twice, as text and in parsed form. Both must name the same device.
    EXPECT_EQ(first.device_info.id, parse_uuid(first.device_id));
    EXPECT_EQ(first.device_info.label, "IPX-22 - 2110A001");
    EXPECT_EQ(first.device_info.description, "Quorvane board");
    EXPECT_EQ(first.device_info.manufacturer, "Quorvane");
    EXPECT_EQ(first.device_info.product, "IPX-22");
    EXPECT_EQ(first.device_info.instance_id, "2110A001");
    // A direction is listed when the board has channels for it. Board 1 has no receive channels
    // and so reports "TX" alone.
    EXPECT_THAT(first.device_info.functions, ElementsAre("RX", "TX"));
    EXPECT_THAT(entry(1).device_info.functions, ElementsAre("TX"));
    EXPECT_EQ(entry(1).board_index, 1);

    // Mapping takes the boards from the hardware: automatic start is off and stream auto-detection
    // prevented. The board lock must not outlast construction.
    for (std::uint32_t board = 0; board < 2; ++board)
    {
        const auto status = sim::board_status(board);
        EXPECT_FALSE(status.auto_start);
        EXPECT_TRUE(status.prevent_auto_detection);
        EXPECT_FALSE(status.locked);
    }
}

TEST_F(StartTest, IdsDependOnSeedAndBoardOnlyNotOnConfiguredLabels)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {}, {})});
    start();
    // Both ids are copied, because the synchronizer and the mapping they come from are replaced
    // below.
    const Uuid node_id = sync->node_id();
    const utility::string_t device_id = entry(0).device_id;

    // The same service started again, now with a configured device label and description.
    LabelsEntry labels;
    labels.serial_number = "2110A001";
    labels.device = {"Studio A", "Left rack"};
    sync.reset();
    mapping = std::make_shared<ResourceMapping>();
    load_rig({ip_board("IPX-22", 0x2110A001, {}, {})});
    start(false, {labels});

    EXPECT_EQ(sync->node_id(), node_id);
    EXPECT_EQ(entry(0).device_id, device_id);
    EXPECT_EQ(entry(0).label, "Studio A");
    // The configured description reaches device_info alone; the mapping entry keeps the default.
    // The configured label, in contrast, replaces both labels.
    EXPECT_EQ(entry(0).description, "Quorvane board");
    EXPECT_EQ(entry(0).device_info.label, "Studio A");
    EXPECT_EQ(entry(0).device_info.description, "Left rack");
    // The device id is the name-based id of the board label, so other installations agree on it.
    EXPECT_EQ(device_id, nmos::make_repeatable_id(utility::conversions::to_string_t(test_seed),
                                                  utility::conversions::to_string_t("IPX-22 - 2110A001")));
}

TEST_F(StartTest, OnBoardModeWarnsAboutConfiguredDescriptionAndSkipsBoardsWithoutOwnNode)
{
    nlohmann::json without_node = ip_board("IPX-44", 0x2110A002, {}, {});
    without_node["nmos_node"] = false;
    load_rig({ip_board("IPX-22", 0x2110A001, {}, {}), without_node});
    LabelsEntry labels;
    labels.serial_number = "2110A001";
    // The empty label leaves the default in place, so this entry configures just the description.
    labels.device = {"", "Left rack"};
    start(true, {labels});

    // The warning prints the serial number padded with zeros, while the labels entry uses the
    // short form. The entry is matched to the board all the same.
    EXPECT_TRUE(sink->has(spdlog::level::warn,
                          "Device description 'Left rack' of board 000000000000000000000000"
                          "2110A001 is ignored "
                          "in on-board mode, the board shows the node_description of nmos_on_board instead"));
    // The text is ignored for what the board shows, yet it is still stored in the device info.
    EXPECT_EQ(entry(0).device_info.description, "Left rack");
    ASSERT_EQ(mapping->devices.size(), 1u);
    EXPECT_TRUE(sink->has(spdlog::level::debug,
                          "ModelSynchronizer: board IPX-44 (index 1) does not support on-board NMOS, "
                          "skipping"));
    // Its clocks and interfaces were still given to the node.
    EXPECT_EQ(model->calls_of("create_node").front().clocks.size(), 4u);
    // The skipped board is closed and left under the hardware's control.
    EXPECT_EQ(sim::board_status(1).open_handles, 0u);
    EXPECT_TRUE(sim::board_status(1).auto_start);
}

TEST_F(StartTest, BoardFailingItsMappingIsLeftOutUnlockedAndClosed)
{
    load_two_ip_boards_and_sdi();
    // The fault is injected before start() because mapping runs during construction. It strikes in
    // the middle of taking over board 0, so lock and handle have to be released on the error path.
    fail_call("TLQ_SetPreventStreamAutoDetectionEnabled", 0);
    start();

    EXPECT_EQ(sink->count(spdlog::level::err, "Failed to map board 0: "), 1);
    ASSERT_EQ(mapping->devices.size(), 1u);
    // entry() counts positions in the table, not board indexes. With board 0 left out, position 0
    // holds board 1.
    EXPECT_EQ(entry(0).board_index, 1);
    const auto status = sim::board_status(0);
    EXPECT_FALSE(status.locked);
    EXPECT_EQ(status.open_handles, 0u);
    // Its clocks and interfaces are in the node all the same.
    EXPECT_EQ(model->calls_of("create_node").front().clocks.size(), 4u);
}

TEST_F(StartTest, BoardThatDoesNotOpenForTheNodeIsLoggedAndContributesNothingThere)
{
    load_two_ip_boards_and_sdi();
    // The node creation opens board 0 first; the mapping's open later succeeds.
    fail_call("TLX_OpenBoardHandle", 0);
    start();

    EXPECT_EQ(sink->count(spdlog::level::err, "Failed to open board 0: "), 1);
    // Board 1 keeps clk2 and clk3 although board 0 added no clocks. The number follows from the
    // board index, not from how many clocks were collected so far.
    EXPECT_EQ(clock_names(model->calls_of("create_node").front()),
              (std::vector<std::string>{"clk2", "clk3"}));
    EXPECT_EQ(mapping->devices.size(), 2u);
}

TEST_F(StartTest, NoSuitableBoardLeavesAnEmptyTableAndQuietPolls)
{
    load_rig({sdi_board("SDX-4", 0x5D140002)});
    start();
    EXPECT_TRUE(mapping->devices.empty());
    EXPECT_TRUE(model->calls_of("create_node").front().clocks.empty());

    // A poll over an empty table yields nothing but still logs its start.
    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(sink->has(spdlog::level::trace, "ModelSynchronizer poll start"));

    // Cleared so that the count of one below covers the shutdown message alone.
    sink->clear();
    sync->disable_on_board_nmos_on_all_boards();
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_TRUE(sink->has(spdlog::level::debug, "No devices to disable on-board NMOS"));
}

using ShutdownTest = SynchronizerTest;

TEST_F(ShutdownTest, InProcessModeGivesStreamsBackWithoutOnBoardCommands)
{
    load_two_ip_boards_and_sdi();
    start();
    // Construction makes board calls of its own. Clearing the log afterwards lets the checks below
    // see just those of the shutdown.
    sim::clear_call_log();
    sync->disable_on_board_nmos_on_all_boards();

    EXPECT_TRUE(sim::call_log("TLQ_NMOS_Call").empty());
    for (std::uint32_t board = 0; board < 2; ++board)
    {
        // Both flags return to their values from before the mapping, which undoes the takeover
        // done in construction.
        EXPECT_TRUE(sim::board_status(board).auto_start);
        EXPECT_FALSE(sim::board_status(board).prevent_auto_detection);
        EXPECT_TRUE(sink->has(spdlog::level::debug,
                              "Unconfigured board NMOS support on board " + std::to_string(board)));
    }
    // The boards' own lock is not taken for it.
    EXPECT_TRUE(sim::call_log("TLQ_LockBoard").empty());
    // The model is left alone.
    EXPECT_EQ(model->ops(), (std::vector<std::string>{"create_node"}));
}

TEST_F(ShutdownTest, OnBoardModeSwitchesNodesOffAndUnconfiguresBoardsThatRefuse)
{
    load_two_ip_boards_and_sdi();
    start(true);
    // Commands sent while starting are dropped, so the single command counted on board 1 belongs
    // to the shutdown.
    sim::clear_nmos_commands(0);
    sim::clear_nmos_commands(1);
    // Command 2 is the one the shutdown sends, as the check on board 1 shows. Refusing it after
    // start() leaves construction unaffected.
    sim::refuse_nmos_command(0, 2);
    sync->disable_on_board_nmos_on_all_boards();

    EXPECT_TRUE(sink->has(spdlog::level::debug, "Failed to disable on-board NMOS on board 0"));
    EXPECT_TRUE(sink->has(spdlog::level::debug, "Successfully disabled on-board NMOS on board 1"));
    ASSERT_EQ(sim::nmos_commands(1).size(), 1u);
    EXPECT_EQ(sim::nmos_commands(1).front().command, 2u);
    EXPECT_EQ(sim::nmos_commands(1).front().request, "{}");
    // A refused command does not end the work on that board: it is still handed back to the
    // hardware.
    EXPECT_TRUE(sim::board_status(0).auto_start);
    EXPECT_TRUE(sink->has(spdlog::level::debug, "Unconfigured board NMOS support on board 0"));
}

TEST_F(ShutdownTest, FailingBoardDoesNotKeepTheOthersFromBeingUnconfigured)
{
    load_two_ip_boards_and_sdi();
    start();
    // Set after start() so that both boards are mapped normally and the fault strikes during
    // shutdown.
    fail_call("TLQ_EnableAutomaticHardwareStart", 0);
    sync->disable_on_board_nmos_on_all_boards();

    EXPECT_EQ(sink->count(spdlog::level::debug, "Exception while disabling on-board NMOS on device: "), 1);
    // The failed call is the one that would have turned automatic start back on, so board 0 stays
    // as mapped. The exception is caught per device, which lets the loop go on to board 1.
    EXPECT_FALSE(sim::board_status(0).auto_start);
    EXPECT_TRUE(sim::board_status(1).auto_start);
    EXPECT_FALSE(sim::board_status(1).prevent_auto_detection);
}

} // namespace
} // namespace quorvane::halvistra::testing
