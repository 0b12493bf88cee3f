// The text of every command as the board's node receives it, byte for byte.

#include "onboard/on_board_commands.h"
#include "onboard_fixture.h"

#include <functional>
#include <tuple>

namespace onboard_test
{
namespace
{

// Runs model operations against a simulated board and compares the accepted command number and
// JSON text with literals written out here. The ids below are shared by the operations, by the
// seeding and, through their marks, by the expected texts. Most tests hand a table of cases to a
// common checker, which prepares the node, clears the recorded commands, runs one operation and
// looks at what arrived. The later tests cover text that cannot be sent, a refused command and
// operations that send nothing, and then call the base64 and command name helpers directly.
const Uuid node_id = id_of(0x4e);
const Uuid device_id = id_of(0xd0);
const Uuid source_id = id_of(0x50);
const Uuid flow_id = id_of(0xf0);
const Uuid sender_id = id_of(0x7e);
const Uuid receiver_id = id_of(0x8e);

// Replaces the id marks @N, @D, @S, @F, @T and @R by the texts of the ids above.
std::string with_ids(std::string text)
{
    // The bytes repeat those of the id constants above. Changing one side alone makes the expected
    // texts differ from what the model sends.
    const std::pair<const char*, std::uint8_t> marks[] = {{"@N", 0x4e}, {"@D", 0xd0}, {"@S", 0x50},
                                                          {"@F", 0xf0}, {"@T", 0x7e}, {"@R", 0x8e}};
    for (const auto& [mark, byte] : marks)
    {
        // The search starts again from the front after each replacement. It ends because the
        // inserted id text contains no mark.
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
        {
            // The 2 is the length of a mark. "@D", for example, grows from two characters to the
            // 36 of a written-out id.
            text.replace(at, 2, id_text_of(byte));
        }
    }
    return text;
}

// Each field is a pair of a presence flag and a value, and here all five are present. The two
// ports differ, so a mix-up of source and destination would show in the text.
SenderLegParams full_sender_leg()
{
    SenderLegParams leg;
    leg.source_ip = {true, "192.168.10.11"};
    leg.destination_ip = {true, "239.1.1.1"};
    leg.source_port = {true, 5004};
    leg.destination_port = {true, 5006};
    leg.rtp_enabled = {true, true};
    return leg;
}

// rtp_enabled is present but false. A leg built from a bare address gets true, so this value
// proves that the record's own setting is sent.
ReceiverLegParams full_receiver_leg()
{
    ReceiverLegParams leg;
    leg.interface_ip = {true, "192.168.10.11"};
    leg.multicast_ip = {true, "239.2.2.2"};
    leg.source_ip = {true, "10.1.1.1"};
    leg.destination_port = {true, 5004};
    leg.rtp_enabled = {true, false};
    return leg;
}

// One row of a test table: the operation to run and the number and text it must produce. The
// number also decides what is seeded before the operation runs.
struct CommandCase
{
    const char* what;
    // Must return 0, since the checker treats other results as a failure. It runs while the
    // table's test is still active, so it may capture that test's locals by reference.
    std::function<int(OnBoardModelInterface&)> operation;
    std::uint32_t command;
    std::string text; // with id marks
};

// Keeps two models apart: one only fills the node, the other runs the operations under test. Both
// talk to board 0.
class CommandTextTest : public OnBoardTest
{
protected:
    // Made on the first seeding and reused for the later cases of the same test.
    std::unique_ptr<OnBoardModelInterface> seeder;

    // Gives the board's node what the command refers to, so that the node accepts it: the node
    // and the device (@N, @D) and, for a command on a source, flow, sender or receiver, the chain
    // down to that resource (@S, @F, @T, @R) of the essence the command names (video when it
    // names none).
    void seed(std::uint32_t command)
    {
        if (!seeder)
        {
            seeder = make_model();
        }
        auto& m = *seeder;
        // Each case reuses the same ids, so what the previous case left on the node has to go
        // before they are created again.
        sim::empty_nmos_node(0);
        ASSERT_EQ(m.create_node(node_id, "node", "", {}, {}), 0);
        // The case creates the device itself, so only the node may exist beforehand.
        if (command == on_board_command::create_device)
        {
            return;
        }
        DeviceInfo device;
        device.id = device_id;
        ASSERT_EQ(m.create_device(node_id, device), 0);

        // What to seed is read from the command's name, so a new command needs a name that follows
        // the same pattern. For add_anc_flow, add is true, essence is 2, depth is 2 and held is 1:
        // the node gets an ANC source, and the flow is left for the case to add.
        const std::string name = on_board_command::name(command);
        const auto names = [&name](const char* part) { return name.find(part) != std::string::npos; };
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        const bool add = name.rfind("add_", 0) == 0;
        const int essence = names("audio") ? 1 : names("anc") ? 2 : 0;
        // How far down the sender's chain the command reaches: 1 source, 2 flow, 3 sender.
        const int depth = names("source") ? 1 : names("flow") ? 2 : names("sender") ? 3 : 0;
        // An add command makes the last link itself, so the chain stops one short of it. Adding a
        // receiver gives depth 0 and held -1, which passes none of the checks below and leaves
        // just the node and the device.
        const int held = add ? depth - 1 : depth;
        const Rational rate{50, 1};
        if (held >= 1)
        {
            // The chain is built in the order source, flow, sender because each step refers to the
            // id of the one before.
            ASSERT_EQ(essence == 0 ? m.add_video_source(source_id, device_id, "clk0", "", "", rate)
                      : essence == 1
                          ? m.add_audio_source(source_id, device_id, "clk0", "", "", {48000, 1}, 0, {}, {})
                          : m.add_anc_source(source_id, device_id, "clk0", "", "", rate),
                      0);
        }
        if (held >= 2)
        {
            ASSERT_EQ(essence == 0 ? m.add_video_flow(flow_id, source_id, device_id, "", "", rate, 1920, 1080,
                                                      InterlaceMode::progressive, Colorspace::bt_709,
                                                      TransferCharacteristic::sdr, 10)
                      : essence == 1 ? m.add_audio_flow(flow_id, source_id, device_id, "", "", {48000, 1}, 24)
                                     : m.add_anc_flow(flow_id, source_id, device_id, "", "", rate),
                      0);
        }
        if (held >= 3)
        {
            // The sender takes no essence of its own; that follows from the flow it refers to.
            ASSERT_EQ(m.add_sender(sender_id, flow_id, device_id, "", "", Transport::rtp, {}, {}, {}, true),
                      0);
        }
        // Receivers hang off the device and need no source or flow. update_receiver_state names no
        // essence, so it gets the video receiver.
        if (names("receiver") && !add)
        {
            ASSERT_EQ(essence == 0
                          ? m.add_video_receiver(receiver_id, device_id, "", "", Transport::rtp, {}, {}, {},
                                                 false, 0, 0, rate, InterlaceMode::progressive, 0, true)
                      : essence == 1 ? m.add_audio_receiver(receiver_id, device_id, "", "", Transport::rtp,
                                                            {}, {}, {}, false, 2, {48000, 1}, 24, true)
                                     : m.add_anc_receiver(receiver_id, device_id, "", "", Transport::rtp, {},
                                                          {}, {}, true),
                      0);
        }
    }

    // Runs each case on a node that holds what its command refers to, and checks that exactly
    // its one command was sent.
    void check(const std::vector<CommandCase>& cases)
    {
        // One model serves all cases of a table, while the node behind it is emptied and seeded
        // again for each.
        auto model = make_model();
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.what);
            seed(c.command);
            // Must come after the seeding, whose own commands would otherwise be counted with the
            // one under test.
            sim::clear_nmos_commands(0);
            EXPECT_EQ(c.operation(*model), 0);
            const auto sent = accepted(0);
            // Stops before the first entry is read when nothing was accepted, and also catches an
            // operation that sends more than one command.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].first, c.command);
            // A comparison of strings, not of parsed JSON, so key order and blanks count. The keys
            // stand in alphabetical order at each level.
            EXPECT_EQ(sent[0].second, with_ids(c.text));
        }
    }
};

// The numbers are written as literals and not taken from the command constants, so that
// renumbering a constant fails here.
TEST_F(CommandTextTest, RemovalsSendOnlyTheIdWithNoBlank)
{
    using M = OnBoardModelInterface;
    const std::vector<std::tuple<std::uint32_t, std::function<int(M&)>, const char*>> removals = {
        {7, [](M& m) { return m.remove_device(device_id); }, "@D"},
        {9, [](M& m) { return m.remove_video_source(source_id); }, "@S"},
        {11, [](M& m) { return m.remove_audio_source(source_id); }, "@S"},
        {13, [](M& m) { return m.remove_anc_source(source_id); }, "@S"},
        {15, [](M& m) { return m.remove_video_flow(flow_id); }, "@F"},
        {17, [](M& m) { return m.remove_audio_flow(flow_id); }, "@F"},
        {19, [](M& m) { return m.remove_anc_flow(flow_id); }, "@F"},
        {21, [](M& m) { return m.remove_sender(sender_id); }, "@T"},
        {23, [](M& m) { return m.remove_video_receiver(receiver_id); }, "@R"},
        {25, [](M& m) { return m.remove_audio_receiver(receiver_id); }, "@R"},
        {27, [](M& m) { return m.remove_anc_receiver(receiver_id); }, "@R"},
    };
    std::vector<CommandCase> cases;
    for (const auto& [command, operation, mark] : removals)
    {
        // The raw string ends just after the opening quote of the value. With the mark @D the
        // pieces join to {"id":"@D"}, which the checker then expands.
        cases.push_back(
            {on_board_command::name(command), operation, command, std::string(R"({"id":")") + mark + "\"}"});
    }
    check(cases);
    // Pins the expansion to a literal, so that the marks themselves are checked once against a
    // written-out id.
    EXPECT_EQ(with_ids(R"({"id":"@D"})"), "{\"id\":\"d0d0d0d0-d0d0-d0d0-d0d0-d0d0d0d0d0d0\"}");
}

TEST_F(CommandTextTest, DevicesSourcesAndFlows)
{
    using M = OnBoardModelInterface;
    DeviceInfo device;
    device.id = device_id;
    device.label = "IPX 0";
    device.description = "never sent";
    device.manufacturer = "Quorvane";
    device.product = "Test IPX";
    device.instance_id = "2110A001";
    device.functions = {"RX", "TX"};
    // Copied after all fields are set, so the two devices differ in their functions alone. The
    // empty list must still give a "function" key with an empty text, while two entries are joined
    // by a comma without a blank.
    DeviceInfo bare = device;
    bare.functions.clear();

    // The lambdas of the device cases capture the local devices by reference, which holds because
    // the checker runs them before this test returns.
    check({
        {"device with two functions", [&](M& m) { return m.create_device(node_id, device); }, 6,
         R"({"asset_tags":{"function":"RX,TX","instance_id":"2110A001","manufacturer":"Quorvane",)"
         R"("product":"Test IPX"},"id":"@D","label":"IPX 0","node_id":"@N"})"},
        {"device without functions", [&](M& m) { return m.create_device(node_id, bare); }, 6,
         R"({"asset_tags":{"function":"","instance_id":"2110A001","manufacturer":"Quorvane",)"
         R"("product":"Test IPX"},"id":"@D","label":"IPX 0","node_id":"@N"})"},
        {"video source",
         [](M& m) {
             return m.add_video_source(source_id, device_id, "clk0", "desc", "label", {25, 1});
         },
         8,
         R"({"clock_name":"clk0","description":"desc","device_id":"@D","grain_rate":{"denominator":1,)"
         R"("numerator":25},"id":"@S","label":"label"})"},
        {"audio source",
         [](M& m)
         {
             // Labels come before symbols in the argument list. The values differ, L and R against
             // FL and FR, so swapping the two lists would be noticed.
             return m.add_audio_source(source_id, device_id, "clk1", "d", "l", {48000, 1}, 2, {"L", "R"},
                                       {"FL", "FR"});
         },
         10,
         R"({"channel_count":2,"channel_labels":["L","R"],"channel_symbols":["FL","FR"],"clock_name":"clk1",)"
         R"("description":"d","device_id":"@D","grain_rate":{"denominator":1,"numerator":48000},"id":"@S",)"
         R"("label":"l"})"},
        {"audio source without channels",
         [](M& m) {
             // Zero channels must give two empty arrays; the keys are not left out.
             return m.add_audio_source(source_id, device_id, "clk1", "", "", {48000, 1}, 0, {}, {});
         },
         10,
         R"({"channel_count":0,"channel_labels":[],"channel_symbols":[],"clock_name":"clk1","description":"",)"
         R"("device_id":"@D","grain_rate":{"denominator":1,"numerator":48000},"id":"@S","label":""})"},
        {"ANC source",
         [](M& m) {
             // A fractional rate travels as its two integers, 60000 and 1001, and is never turned
             // into a decimal number.
             return m.add_anc_source(source_id, device_id, "clk0", "d", "l", {60000, 1001});
         },
         12,
         R"({"clock_name":"clk0","description":"d","device_id":"@D","grain_rate":{"denominator":1001,)"
         R"("numerator":60000},"id":"@S","label":"l"})"},
        {"video flow",
         [](M& m)
         {
             return m.add_video_flow(flow_id, source_id, device_id, "d", "l", {30000, 1001}, 1920, 1080,
                                     InterlaceMode::interlaced_tff, Colorspace::bt_2020,
                                     TransferCharacteristic::hlg, 10);
         },
         14,
         R"({"bit_depth":10,"colorspace":"bt_2020","description":"d","device_id":"@D","frame_height":1080,)"
         R"("frame_width":1920,"grain_rate":{"denominator":1001,"numerator":30000},"id":"@F",)"
         R"("interlace_mode":"interlaced_tff","label":"l","source_id":"@S","transfer_characteristic":"hlg"})"},
        {"video flow with out-of-range enums and no bit depth",
         [](M& m)
         {
             // The values 9, 7 and 200 lie outside the enums and must fall back to progressive,
             // bt_709 and sdr. A bit depth of 0 is sent as 0, not omitted.
             return m.add_video_flow(flow_id, source_id, device_id, "d", "l", {50, 1}, 1280, 720,
                                     static_cast<InterlaceMode>(9), static_cast<Colorspace>(7),
                                     static_cast<TransferCharacteristic>(200), 0);
         },
         14,
         R"({"bit_depth":0,"colorspace":"bt_709","description":"d","device_id":"@D","frame_height":720,)"
         R"("frame_width":1280,"grain_rate":{"denominator":1,"numerator":50},"id":"@F",)"
         R"("interlace_mode":"progressive","label":"l","source_id":"@S","transfer_characteristic":"sdr"})"},
        {"audio flow",
         [](M& m) {
             // Audio flows carry their rate under "sample_rate", where the video and ANC flows use
             // "grain_rate".
             return m.add_audio_flow(flow_id, source_id, device_id, "d", "l", {96000, 1}, 24);
         },
         16,
         R"({"bit_depth":24,"description":"d","device_id":"@D","id":"@F","label":"l",)"
         R"("sample_rate":{"denominator":1,"numerator":96000},"source_id":"@S"})"},
        {"ANC flow",
         [](M& m) {
             return m.add_anc_flow(flow_id, source_id, device_id, "d", "l", {50, 1});
         },
         18,
         R"({"description":"d","device_id":"@D","grain_rate":{"denominator":1,"numerator":50},"id":"@F",)"
         R"("label":"l","source_id":"@S"})"},
    });
}

TEST_F(CommandTextTest, EveryEnumTextAndItsDefault)
{
    // Each enum is compared as its byte: every value that no table row names gets the default.
    for (int v = 0; v < 256; ++v)
    {
        // The loop counter is an int because a byte would wrap from 255 to 0 and never reach the
        // end of the loop.
        const auto byte = static_cast<std::uint8_t>(v);
        // The position in each table is the enum's numeric value, so reordering an enum or a table
        // breaks the match.
        const char* transport[] = {"rtp", "rtp_mcast", "rtp_ucast", "dash", "websocket"};
        const char* interlace[] = {"progressive", "interlaced_tff", "interlaced_bff", "interlaced_psf"};
        const char* colorspace[] = {"bt_601", "bt_709", "bt_2020", "bt_2100"};
        const char* transfer[] = {"sdr", "hlg", "pq"};
        // The bound equals the table's length and is tested before the table is read. For v = 4
        // the transport is still "websocket", while the three other enums already give their
        // defaults.
        EXPECT_STREQ(on_board_json::transport_text(static_cast<Transport>(byte)),
                     v < 5 ? transport[v] : "rtp");
        EXPECT_STREQ(on_board_json::interlace_mode_text(static_cast<InterlaceMode>(byte)),
                     v < 4 ? interlace[v] : "progressive");
        EXPECT_STREQ(on_board_json::colorspace_text(static_cast<Colorspace>(byte)),
                     v < 4 ? colorspace[v] : "bt_709");
        EXPECT_STREQ(on_board_json::transfer_characteristic_text(static_cast<TransferCharacteristic>(byte)),
                     v < 3 ? transfer[v] : "sdr");
    }
    EXPECT_STREQ(on_board_json::key_algorithm_text(KeyAlgorithm::ECDSA), "ECDSA");
    EXPECT_STREQ(on_board_json::key_algorithm_text(KeyAlgorithm::RSA), "RSA");
    // An unknown algorithm falls back to RSA.
    EXPECT_STREQ(on_board_json::key_algorithm_text(static_cast<KeyAlgorithm>(7)), "RSA");
}

// Covers how a sender's legs are put together: a leg record wins over the source text at the same
// position, a text without a record gives a leg with that address and rtp_enabled true, and the
// number of legs stays between 1 and 2.
TEST_F(CommandTextTest, SendersAndTheirLegs)
{
    using M = OnBoardModelInterface;
    const std::vector<std::string> two_bindings{"eth0", "eth1"};
    check({
        {"two source texts and one leg record: leg 1 from its address",
         [&](M& m)
         {
             return m.add_sender(sender_id, flow_id, device_id, "d", "l", Transport::rtp_mcast, two_bindings,
                                 {"192.168.10.11", "192.168.20.11"}, {full_sender_leg()}, true);
         },
         20,
         R"({"description":"d","device_id":"@D","flow_id":"@F","id":"@T","interface_bindings":["eth0","eth1"],)"
         R"("label":"l","leg_count":2,"master_enable":true,"transport":"rtp_mcast","transport_params":[)"
         R"({"destination_ip":"239.1.1.1","destination_port":5006,"rtp_enabled":true,"source_ip":"192.168.10.11",)"
         R"("source_port":5004},{"rtp_enabled":true,"source_ip":"192.168.20.11"}]})"},
        {"both lists empty: one empty leg; unknown transport; no bindings",
         [](M& m)
         {
             // With no texts and no records there is still one leg, written as an empty object.
             // Transport 9 is outside the enum and becomes "rtp".
             return m.add_sender(sender_id, flow_id, device_id, "d", "l", static_cast<Transport>(9), {}, {},
                                 {}, false);
         },
         20,
         R"({"description":"d","device_id":"@D","flow_id":"@F","id":"@T","interface_bindings":[],"label":"l",)"
         R"("leg_count":1,"master_enable":false,"transport":"rtp","transport_params":[{}]})"},
        {"three source texts: two legs; a record with nothing present is an empty leg",
         [](M& m)
         {
             return m.add_sender(sender_id, flow_id, device_id, "d", "l", Transport::rtp_ucast, {"eth0"},
                                 {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {SenderLegParams{}}, true);
         },
         20,
         R"({"description":"d","device_id":"@D","flow_id":"@F","id":"@T","interface_bindings":["eth0"],)"
         R"("label":"l","leg_count":2,"master_enable":true,"transport":"rtp_ucast","transport_params":[{},)"
         R"({"rtp_enabled":true,"source_ip":"10.0.0.2"}]})"},
    });
}

// Receivers build their legs like senders, with the text going into "interface_ip". The flag after
// the leg records decides whether the format arguments are sent as "constraints".
TEST_F(CommandTextTest, ReceiversTheirLegsAndConstraints)
{
    using M = OnBoardModelInterface;
    check({
        {"one interface text, no record, caps clear: no constraints",
         [](M& m)
         {
             // The flag is false, so the 1920, 1080, rate and bit depth given here must not appear
             // anywhere in the text.
             return m.add_video_receiver(receiver_id, device_id, "d", "l", Transport::rtp_mcast, {"eth0"},
                                         {"192.168.10.11"}, {}, false, 1920, 1080, {50, 1},
                                         InterlaceMode::progressive, 10, true);
         },
         22,
         R"({"description":"d","device_id":"@D","id":"@R","interface_bindings":["eth0"],"label":"l",)"
         R"("leg_count":1,"master_enable":true,"transport":"rtp_mcast","transport_params":[)"
         R"({"interface_ip":"192.168.10.11","rtp_enabled":true}]})"},
        {"caps set with bit depth 0, full leg record",
         [](M& m)
         {
             // With the flag set, the bit depth is sent even when it is 0. The interface address
             // comes from the record, because the list of texts is empty.
             return m.add_video_receiver(receiver_id, device_id, "d", "l", Transport::rtp_mcast, {"eth0"}, {},
                                         {full_receiver_leg()}, true, 1920, 1080, {30000, 1001},
                                         InterlaceMode::interlaced_psf, 0, false);
         },
         22,
         R"({"constraints":{"bit_depth":0,"frame_height":1080,"frame_width":1920,"grain_rate":)"
         R"({"denominator":1001,"numerator":30000},"interlace_mode":"interlaced_psf"},"description":"d",)"
         R"("device_id":"@D","id":"@R","interface_bindings":["eth0"],"label":"l","leg_count":1,)"
         R"("master_enable":false,"transport":"rtp_mcast","transport_params":[{"destination_port":5004,)"
         R"("interface_ip":"192.168.10.11","multicast_ip":"239.2.2.2","rtp_enabled":false,)"
         R"("source_ip":"10.1.1.1"}]})"},
        {"audio receiver with caps",
         [](M& m)
         {
             // The depth of 24 is named "sample_depth" in the constraints, whereas an audio flow
             // calls it "bit_depth".
             return m.add_audio_receiver(receiver_id, device_id, "d", "l", Transport::rtp, {"eth0", "eth1"},
                                         {"192.168.10.11", "192.168.20.11"}, {}, true, 8, {48000, 1}, 24,
                                         true);
         },
         24,
         R"({"constraints":{"channel_count":8,"sample_depth":24,"sample_rate":{"denominator":1,)"
         R"("numerator":48000}},"description":"d","device_id":"@D","id":"@R","interface_bindings":)"
         R"(["eth0","eth1"],"label":"l","leg_count":2,"master_enable":true,"transport":"rtp",)"
         R"("transport_params":[{"interface_ip":"192.168.10.11","rtp_enabled":true},)"
         R"({"interface_ip":"192.168.20.11","rtp_enabled":true}]})"},
        {"audio receiver without caps",
         [](M& m)
         {
             return m.add_audio_receiver(receiver_id, device_id, "d", "l", Transport::rtp, {}, {}, {}, false,
                                         8, {48000, 1}, 24, false);
         },
         24,
         R"({"description":"d","device_id":"@D","id":"@R","interface_bindings":[],"label":"l","leg_count":1,)"
         R"("master_enable":false,"transport":"rtp","transport_params":[{}]})"},
        {"ANC receiver",
         [](M& m)
         {
             // This operation has no format arguments, so no constraints are expected.
             return m.add_anc_receiver(receiver_id, device_id, "d", "l", Transport::websocket, {"eth1"},
                                       {"192.168.20.11"}, {}, true);
         },
         26,
         R"({"description":"d","device_id":"@D","id":"@R","interface_bindings":["eth1"],"label":"l",)"
         R"("leg_count":1,"master_enable":true,"transport":"websocket","transport_params":[)"
         R"({"interface_ip":"192.168.20.11","rtp_enabled":true}]})"},
    });
}

// In the state updates the longest list sets the number of legs, with at most two. Unlike when a
// sender or receiver is added, empty lists give no leg at all: leg_count is 0 and "legs" is an
// empty array.
TEST_F(CommandTextTest, ClockNamesSubscriptionsAndStates)
{
    using M = OnBoardModelInterface;
    check({
        {"video clock", [](M& m) { return m.update_video_source_clock_name(source_id, "clk1"); }, 28,
         R"({"clock_name":"clk1","source_id":"@S"})"},
        {"audio clock", [](M& m) { return m.update_audio_source_clock_name(source_id, "clk0"); }, 29,
         R"({"clock_name":"clk0","source_id":"@S"})"},
        {"ANC clock", [](M& m) { return m.update_anc_source_clock_name(source_id, "clk2"); }, 30,
         R"({"clock_name":"clk2","source_id":"@S"})"},
        {"sender subscription", [](M& m) { return m.update_sender_subscription(sender_id, true); }, 31,
         R"({"active":true,"sender_id":"@T"})"},
        {"receiver subscription", [](M& m) { return m.update_receiver_subscription(receiver_id, false); }, 32,
         R"({"active":false,"receiver_id":"@R"})"},
        {"sender state: source text sent as given, a shorter list stops at its end",
         [](M& m)
         {
             return m.update_sender_state(sender_id, true, {"0.0.0.0"}, {"239.1.1.1", "239.1.1.2"}, {5004},
                                          {5004, 5006});
         },
         33,
         R"({"leg_count":2,"legs":[{"destination_ip":"239.1.1.1","destination_port":5004,"rtp_enabled":true,)"
         R"("source_ip":"0.0.0.0","source_port":5004},{"destination_ip":"239.1.1.2","destination_port":5006,)"
         R"("rtp_enabled":true}],"master_enable":true,"sender_id":"@T"})"},
        {"sender state with every list empty",
         [](M& m) { return m.update_sender_state(sender_id, false, {}, {}, {}, {}); }, 33,
         R"({"leg_count":0,"legs":[],"master_enable":false,"sender_id":"@T"})"},
        {"receiver state: 255.255.255.255 is null, the second leg has no source",
         [](M& m)
         {
             // Null and a missing key are different results: leg 0 has an entry that stands for no
             // particular source and gets null, while leg 1 has no entry and so gets no
             // "source_ip" key.
             return m.update_receiver_state(receiver_id, true, {"255.255.255.255"},
                                            {"239.2.2.1", "239.2.2.2"}, {}, {});
         },
         34,
         R"({"leg_count":2,"legs":[{"destination_ip":"239.2.2.1","rtp_enabled":true,"source_ip":null},)"
         R"({"destination_ip":"239.2.2.2","rtp_enabled":true}],"master_enable":true,"receiver_id":"@R"})"},
        {"receiver state: empty and 0.0.0.0 are null, an address is kept; a third leg is dropped",
         [](M& m) {
             return m.update_receiver_state(receiver_id, false, {"", "0.0.0.0", "10.0.0.3"}, {}, {}, {});
         },
         34,
         R"({"leg_count":2,"legs":[{"rtp_enabled":true,"source_ip":null},{"rtp_enabled":true,"source_ip":null}],)"
         R"("master_enable":false,"receiver_id":"@R"})"},
        {"receiver state with a real source and ports only on leg 0",
         [](M& m)
         { return m.update_receiver_state(receiver_id, true, {"10.9.8.7"}, {"239.0.0.9"}, {0}, {5004}); },
         34,
         R"({"leg_count":1,"legs":[{"destination_ip":"239.0.0.9","destination_port":5004,"rtp_enabled":true,)"
         R"("source_ip":"10.9.8.7","source_port":0}],"master_enable":true,"receiver_id":"@R"})"},
        {"receiver state with every list empty",
         [](M& m) { return m.update_receiver_state(receiver_id, false, {}, {}, {}, {}); }, 34,
         R"({"leg_count":0,"legs":[],"master_enable":false,"receiver_id":"@R"})"},
    });
}

TEST_F(CommandTextTest, TextsAreEscapedAsJsonRequiresAndSentAsUtf8)
{
    using M = OnBoardModelInterface;
    check({
        {"quote and backslash",
         [](M& m) {
             // The C++ literal holds the three characters a, backslash, b. The expected text is a
             // raw string, so its two backslashes are the JSON escape of that single one.
             return m.add_anc_flow(flow_id, source_id, device_id, "a\\b", "Cam \"A\"", {50, 1});
         },
         18,
         R"({"description":"a\\b","device_id":"@D","grain_rate":{"denominator":1,"numerator":50},"id":"@F",)"
         R"("label":"Cam \"A\"","source_id":"@S"})"},
        {"control characters",
         [](M& m) {
             return m.add_anc_flow(flow_id, source_id, device_id, "tab\tline\n", "\x01", {50, 1});
         },
         18,
         R"({"description":"tab\tline\n","device_id":"@D","grain_rate":{"denominator":1,"numerator":50},)"
         R"("id":"@F","label":"\u0001","source_id":"@S"})"},
        {"non-ASCII label, byte for byte",
         [](M& m)
         {
             // The literal is split after \xBC because the following d is a hex digit and would be
             // read as part of the escape. The expected text is split at the same place, and is an
             // ordinary literal because a raw string would not interpret \x.
             return m.add_anc_flow(flow_id, source_id, device_id, "",
                                   "Kamera S\xC3\xBC"
                                   "d \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xA5",
                                   {50, 1});
         },
         18,
         "{\"description\":\"\",\"device_id\":\"@D\",\"grain_rate\":{\"denominator\":1,\"numerator\":50},"
         "\"id\":\"@F\",\"label\":\"Kamera S\xC3\xBC"
         "d \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xA5\",\"source_id\":\"@S\"}"},
    });
}

TEST_F(CommandTextTest, TextThatIsNotUtf8IsNotSentAndNamesTheCommand)
{
    auto model = make_model();
    // Comes after the model is made, so that calls made while setting it up cannot spoil the check
    // for an empty log at the end.
    sim::clear_call_log();
    const std::vector<std::pair<std::uint32_t, std::function<int()>>> cases = {
        {8,
         [&] {
             // The byte 0xFF never occurs in UTF-8. The other two cases are cut-off sequences:
             // 0xC3 lacks its second byte, and 0xE2 0x82 lacks its third.
             return model->add_video_source(source_id, device_id, "clk0", "d", "bad \xFF", {25, 1});
         }},
        {28, [&] { return model->update_video_source_clock_name(source_id, "clk\xC3"); }},
        {34,
         [&] { return model->update_receiver_state(receiver_id, true, {"10.0.0.\xE2\x82"}, {}, {}, {}); }},
    };
    for (const auto& [command, operation] : cases)
    {
        SCOPED_TRACE(command);
        // Emptied for each case, so that the size of 1 below means one message per failed
        // operation.
        sink->clear();
        EXPECT_EQ(operation(), 255);
        ASSERT_EQ(sink->size(), 1u);
        EXPECT_EQ(sink->messages[0].first, spdlog::level::err);
        const std::string& message = sink->messages[0].second;
        // Only the start of the message is fixed; a match at position 0 is required, and what
        // follows may vary.
        EXPECT_EQ(message.rfind("[OnBoardModelInterface] Command " + std::to_string(command) + " (" +
                                    on_board_command::name(command) + ") not sent",
                                0),
                  0u)
            << message;
    }
    // Stronger than the check after it: the call to the board was not even made, so the text is
    // rejected beforehand.
    EXPECT_TRUE(sim::call_log("TLQ_NMOS_Call").empty());
    EXPECT_TRUE(accepted(0).empty());
}

TEST_F(CommandTextTest, RefusedCommandGives255AndOperationsWithoutCommandSendNothing)
{
    auto model = make_model();
    // Leaves a video source on the node, so that the refusal set up next is the only reason for
    // the first removal to fail.
    seed(on_board_command::remove_video_source);
    sim::refuse_nmos_command(0, 9);
    EXPECT_EQ(model->remove_video_source(source_id), 255);
    sim::accept_nmos_command(0, 9);
    // The same removal now succeeds, which shows that the refused attempt left the source in place
    // and the model usable.
    EXPECT_EQ(model->remove_video_source(source_id), 0);

    // Drops the calls of the two removals, so the empty log below speaks for the three operations
    // that follow.
    sim::clear_call_log();
    EXPECT_EQ(model->notify(), 0);
    EXPECT_EQ(model->update_sender_connection_sdp(sender_id, "v=0\r\n"), 0);
    // The id comes back unchanged, even for board number 3.
    EXPECT_EQ(model->node_id_for_board(node_id, 3), node_id);
    EXPECT_TRUE(sim::call_log("TLQ_NMOS_Call").empty());
    // The refusal is not logged by the operation itself.
    EXPECT_EQ(sink->count_containing("remove"), 0);
}

TEST(Base64, Rfc4648VectorsAndFullChunk)
{
    // Lengths from 0 to 6 bytes cover two, one and no padding characters. The last row splits into
    // the six-bit values 62, 63, 62, 63 and so reaches the two symbols that are neither letters
    // nor digits.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    };
    for (const auto& [bytes, text] : vectors)
    {
        EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), text)
            << text;
    }
    // 1024 bytes are 341 groups of three and one byte over. That makes 342 groups of four
    // characters, 1368 in all, with padding at the end.
    const std::vector<std::uint8_t> chunk(1024, 0xA5);
    const std::string encoded = base64_encode(chunk.data(), chunk.size());
    EXPECT_EQ(encoded.size(), 1368u);
    // Looks for a character outside the alphabet and the padding sign, so a line break inside the
    // long text would fail here.
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
}

// Samples both ends of the range. Number 5 is a gap inside it and 35 is the first past the end;
// both must give "unknown" and not a neighbour's name.
TEST(CommandNames, EveryNumberHasItsName)
{
    EXPECT_STREQ(on_board_command::name(0), "enable_server");
    EXPECT_STREQ(on_board_command::name(5), "unknown");
    EXPECT_STREQ(on_board_command::name(18), "add_anc_flow");
    EXPECT_STREQ(on_board_command::name(34), "update_receiver_state");
    EXPECT_STREQ(on_board_command::name(35), "unknown");
}

} // namespace
} // namespace onboard_test
