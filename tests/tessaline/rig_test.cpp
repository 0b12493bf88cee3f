// Rigs: the default rig, the JSON format with its errors, and loading from the environment.
#include "sim_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{

using RigTest = SimTest;

// Board 0 carries twelve streams and the NMOS node, board 1 neither. Properties are read with
// at(), which throws when a key is absent, so each stream must carry both ST 2110 properties
// explicitly, even where the value is 0.
TEST_F(RigTest, DefaultRigHasTheDemoBoards)
{
    ASSERT_EQ(tsim::board_count(), 2u);
    const auto streams = tsim::streams(0);
    ASSERT_EQ(streams.size(), 12u);
    int running = 0;
    for (const auto& s : streams)
    {
        EXPECT_EQ(s.base, k_st2110);
        EXPECT_EQ(s.properties.at(TLX_ST2110_NMOS_ENABLED), 1u);
        // Dual leg is 1 for the streams of receive channel 0 alone; other receive channels and all
        // transmit streams must hold 0.
        EXPECT_EQ(s.properties.at(TLX_ST2110_DUAL_LEG),
                  s.direction == tsim::Direction::rx && s.channel == 0 ? 1u : 0u);
        if (s.running)
        {
            ++running;
            EXPECT_EQ(s.direction, tsim::Direction::tx);
            EXPECT_EQ(s.essence, tsim::Essence::video);
        }
    }
    // The checks inside the branch prove nothing if no stream runs, so the count also requires
    // exactly one running stream: a video transmitter.
    EXPECT_EQ(running, 1);
    EXPECT_TRUE(tsim::board_status(0).nmos_node);
    EXPECT_FALSE(tsim::board_status(1).nmos_node);
    EXPECT_TRUE(tsim::streams(1).empty());
}

// The README documents the rig format with the default rig as its example: they must agree.
TEST_F(RigTest, ReadmeExampleIsTheDefaultRig)
{
    std::ifstream in(std::string(HALVISTRA_SOURCE_DIR) + "/platform/tessaline/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::stringstream text;
    text << in.rdbuf();
    const auto readme = text.str();
    // The opening fence with its newline is 8 characters long. Searching for the closing fence
    // from start + 8 keeps the opening one from matching itself, and the same 8 is taken off the
    // length of the substring.
    const auto start = readme.find("```json\n");
    ASSERT_NE(start, std::string::npos);
    const auto end = readme.find("```", start + 8);
    ASSERT_NE(end, std::string::npos);
    const auto example = nlohmann::json::parse(readme.substr(start + 8, end - start - 8));
    // Both sides are compared as parsed JSON, so layout and member order may differ between the
    // README and the code, but values may not.
    EXPECT_EQ(example, nlohmann::json::parse(tsim::Rig::default_rig_json()));
}

TEST_F(RigTest, RigBuiltInCodeWithExplicitIndexesAndOverrides)
{
    tsim::Rig rig;
    tsim::BoardSetup board;
    board.model = "Test board";
    // The array puts word 0 first: the 10 at the end is read back below as TLX_BOARD_SERIAL_WORD3.
    board.serial = {2, 0, 0, 10};
    board.ip = true;
    board.ports.push_back(
        tsim::PortSetup{0x0A000001, 0x020000000001, TLX_PTP_PORT_STATE_LISTENING, false, {}});
    tsim::ChannelSetup rx;
    tsim::StreamSetup video;
    // Only this stream gets an explicit index. The next one sets none and is expected to receive
    // 0, not 41, so automatic numbering does not continue from an explicit index.
    video.index = 40;
    video.properties[TLX_VIDEO_STANDARD] = TLX_VIDEO_STANDARD_2160P50;
    tsim::StreamSetup odd;
    odd.essence = tsim::Essence::other;
    odd.processing_mode = 0x12345678;
    rx.streams = {video, odd};
    board.rx_channels.push_back(rx);
    board.capabilities[TLX_IPCAP_LLDP] = tsim::Reading::of(1);
    board.board_properties[TLX_BOARD_FPGA1_VERSION] = tsim::Reading::of(0x10);
    rig.boards.push_back(board);
    // This replaces the default rig loaded by SetUp, and the handle is opened afterwards so that
    // it refers to the new board 0.
    tsim::load_rig(rig);

    Handle h(0);
    uint32_t base = 0;
    uint32_t count = 2;
    uint32_t indexes[2] = {};
    ASSERT_EQ(TLQ_GetStreamIndexesAndBaseFromStreamType(h, TLX_STREAMTYPE_RX0, indexes, &base, &count),
              TLX_OK);
    EXPECT_EQ(indexes[0], 40u);
    EXPECT_EQ(indexes[1], 0u);
    uint32_t w[5] = {};
    // Index 0 is the second stream of the channel. Its processing mode comes back unchanged in the
    // third output, although 0x12345678 was set as an arbitrary raw value.
    ASSERT_EQ(TLQ_GetStreamState(h, 0, k_st2110, &w[0], &w[1], &w[2], &w[3], &w[4]), TLX_OK);
    EXPECT_EQ(w[2], 0x12345678u);
    uint32_t v = 0;
    ASSERT_EQ(TLQ_GetStreamPropertyFromIndex(h, 40, k_st2110, TLX_VIDEO_STANDARD, 0, &v), TLX_OK);
    EXPECT_EQ(v, TLX_VIDEO_STANDARD_2160P50);
    ASSERT_EQ(TLX_GetBoardCapability(h, TLX_IPCAP_LLDP, &v), TLX_OK);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(TLX_GetBoardPropertyEx(h, TLX_BOARD_SERIAL_WORD3, 1, &v), TLX_OK);
    EXPECT_EQ(v, 10u);
    uint32_t state = 0;
    // v still holds 10 from the serial check, so the 0 expected below has to be written by this
    // call.
    ASSERT_EQ(TLX_GetPTPPortStateEx(h, 0, &state, &v), TLX_OK);
    EXPECT_EQ(state, TLX_PTP_PORT_STATE_LISTENING);
    EXPECT_EQ(v, 0u);
}

TEST_F(RigTest, JsonFormsOfNumbersNamesAndReadings)
{
    // A serial string runs from the highest word to the lowest, the reverse of the array form: its
    // first eight digits give word 3 (0x0A) and its last eight give word 0 (0x2F). Property ids
    // may be names or hexadecimal strings, and the MAC address may use dashes.
    tsim::load_rig(tsim::Rig::from_json(nlohmann::json::parse(R"({"boards": [{
        "serial": "0000000A00000000000000000000002F",
        "board_properties": {"TLX_BOARD_ARM_VERSION": {"status": "TLX_ERR_TIMEOUT"}, "0x01000005": "absent"},
        "capabilities": {"TLX_BOARDCAP_FAN": {"value": 1}},
        "ip": {"ports": [{"ipv4": "10.0.0.1", "mac": "02-00-00-00-00-01"}]},
        "tx_channels": [{"type": 9, "streams": [{"essence": "audio",
            "properties": {"TLX_AUDIO_CHANNEL_COUNT": 2, "TLX_ST2110_DESTINATION_IP_LEG0": "239.5.5.5"}}]}]
    }]})")));
    Handle h(0);
    uint32_t v = 0;
    ASSERT_EQ(TLX_GetBoardPropertyEx(h, TLX_BOARD_SERIAL_WORD0, 1, &v), TLX_OK);
    EXPECT_EQ(v, 0x2Fu);
    ASSERT_EQ(TLX_GetBoardPropertyEx(h, TLX_BOARD_SERIAL_WORD3, 1, &v), TLX_OK);
    EXPECT_EQ(v, 0x0Au);
    // A reading with a status makes the call itself fail with that code, whereas an absent
    // reading, checked next, succeeds and yields TLX_PROPERTY_ABSENT as the value.
    EXPECT_EQ(TLX_GetBoardPropertyEx(h, TLX_BOARD_ARM_VERSION, 1, &v), TLX_ERR_TIMEOUT);
    ASSERT_EQ(TLX_GetBoardPropertyEx(h, TLX_BOARD_FPGA0_VERSION, 1, &v), TLX_OK);
    EXPECT_EQ(v, TLX_PROPERTY_ABSENT);
    ASSERT_EQ(TLX_GetBoardCapability(h, TLX_BOARDCAP_FAN, &v), TLX_OK);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(TLQ_GetStreamPropertyFromIndex(h, 0, k_st2110, TLX_AUDIO_CHANNEL_COUNT, 0, &v), TLX_OK);
    EXPECT_EQ(v, 2u);
    ASSERT_EQ(TLQ_GetStreamPropertyFromIndex(h, 0, k_st2110, TLX_ST2110_DESTINATION_IP_LEG0, 0, &v), TLX_OK);
    // A dotted address given as a property value is packed with its first octet highest, here
    // 0xEF050505.
    EXPECT_EQ(v, ipv4(239, 5, 5, 5));
    // The rig gives no model, which reads as a null pointer rather than an empty string.
    EXPECT_EQ(TLX_GetBoardModel(0), nullptr);
}

TEST_F(RigTest, BadRigsAreRefusedNamingTheMember)
{
    // reason is a fragment that the error text must contain, usually the path of the offending
    // member, so wording around it can change freely.
    struct Case
    {
        const char* json;
        const char* reason;
    };
    // Each element is spelled Case{...} so that the braces deduce to an initializer list. The
    // duplicate index sits in two different channels, which shows that uniqueness reaches beyond
    // one channel. The "sdi" channel is refused because it holds a stream; an empty one loads, as
    // the environment test below shows.
    for (
        const auto& c : {
            Case{R"([])", "rig: expected a JSON object"},
            Case{R"({"boards": 1})", "rig.boards"},
            Case{R"({"boards": [{"modle": "x"}]})", "rig.boards[0]: unknown member \"modle\""},
            Case{R"({"boards": [{"serial": [1, 2]}]})", "rig.boards[0].serial"},
            Case{R"({"boards": [{"serial": [1, 2, 3, -4]}]})", "rig.boards[0].serial[3]"},
            Case{R"({"boards": [{"ip": {"ports": [{"ipv4": "10.0.0"}]}}]})",
                 "rig.boards[0].ip.ports[0].ipv4"},
            Case{R"({"boards": [{"ip": {"ports": [{"mac": "02:00:00"}]}}]})",
                 "rig.boards[0].ip.ports[0].mac"},
            Case{R"({"boards": [{"board_properties": {"TLX_NO_SUCH": 1}}]})",
                 "unknown id name \"TLX_NO_SUCH\""},
            Case{R"({"boards": [{"capabilities": {"TLX_IPCAP_PTP": {"status": 0}}}]})", "must not be 0"},
            Case{R"({"boards": [{"rx_channels": [{"streams": [{"essence": "smell"}]}]}]})",
                 "rig.boards[0].rx_channels[0].streams[0].essence"},
            Case{R"({"boards": [{"rx_channels": [{"type": "sdi", "streams": [{}]}]}]})",
                 "is not a stream base"},
            Case{
                R"({"boards": [{"rx_channels": [{"streams": [{"index": 3}]}, {"streams": [{"index": 3}]}]}]})",
                "two streams have index 3"},
            Case{
                R"({"boards": [{"rx_channels": [{"streams": [{"properties": {"TLX_VIDEO_STANDARD": "x"}}]}]}]})",
                "TLX_VIDEO_STANDARD"},
            Case{R"({"boards": [{"ip": {"ptp_configuration": {"bytes": "00"}}}]})", "expected 40 bytes"},
            Case{R"({"boards": [{"ip": {"vlans": [{"priority": 1}]}}]})", "interface_id is required"},
        })
    {
        try
        {
            tsim::Rig::from_json(nlohmann::json::parse(c.json));
            // A non-fatal failure lets the remaining cases run. Each text must be well-formed
            // JSON, since a parse error is not a ControlError and would escape the catch.
            ADD_FAILURE() << "accepted " << c.json;
        }
        catch (const tsim::ControlError& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
                << c.json << " -> " << e.what();
        }
    }
}

TEST_F(RigTest, ChannelsBeyondTwelveCannotCarryStreams)
{
    nlohmann::json channels = nlohmann::json::array();
    for (int i = 0; i < 13; ++i)
    {
        // Channels 0 to 11 get an empty stream list and channel 12 gets one default stream. The
        // explicit array() calls matter because bare empty braces would give null instead of a
        // list.
        channels.push_back({{"streams", i == 12 ? nlohmann::json::array({nlohmann::json::object()})
                                                : nlohmann::json::array()}});
    }
    EXPECT_THROW(tsim::Rig::from_json({{"boards", {{{"rx_channels", channels}}}}}), tsim::ControlError);
}

class EnvironmentRigTest : public SimTest
{
protected:
    // The environment belongs to the whole process, so the variables must be cleared before the
    // reset reads them; otherwise a later test could inherit this rig. gtest runs this even after
    // a failed assertion.
    void TearDown() override
    {
        unsetenv("TESSALINE_SIM_RIG");
        unsetenv("TESSALINE_SIM_CONTROL");
        tsim::reset_from_environment();
    }

    std::string write_file(const std::string& name, const std::string& content)
    {
        const auto path = ::testing::TempDir() + name;
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path) << content;
        return path;
    }
};

TEST_F(EnvironmentRigTest, RigFileNamedByTheEnvironmentWithComments)
{
    const auto path = write_file("tessaline_rig_ok.json", R"({
        // one bare board
        "boards": [ { "model": "From file", "rx_channels": [ { "type": "sdi" } ] } ]
    })");
    setenv("TESSALINE_SIM_RIG", path.c_str(), 1);
    // Setting the variable alone changes nothing here; the reset reads it, so it has to come
    // second. The file's // comment must be tolerated, although standard JSON has none.
    tsim::reset_from_environment();
    EXPECT_EQ(tsim::board_count(), 1u);
    EXPECT_STREQ(TLX_GetBoardModel(0), "From file");
}

TEST_F(EnvironmentRigTest, BrokenRigFileLeavesTheDriverUnloadedWithTheReason)
{
    const auto path = write_file("tessaline_rig_bad.json", R"({"boards": [ {"model": 5} ]})");
    setenv("TESSALINE_SIM_RIG", path.c_str(), 1);
    // A wrong type in the file does not throw here, unlike from_json. The failure is kept and
    // shows up in later API calls, in the last error with both file path and member, and in
    // describe().
    tsim::reset_from_environment();
    uint32_t count = 9;
    EXPECT_EQ(TLX_GetApiInfo(nullptr, &count), TLX_ERR_DRIVER_NOT_LOADED);
    EXPECT_NE(last_error().find(path), std::string::npos) << last_error();
    EXPECT_NE(last_error().find("rig.boards[0].model"), std::string::npos) << last_error();
    EXPECT_TRUE(tsim::describe().contains("load_error"));

    // setenv copies the string, so passing the buffer of a temporary is fine. The driver is
    // already unloaded at this point, and the new message must replace the previous one.
    setenv("TESSALINE_SIM_RIG", (::testing::TempDir() + "no_such_rig.json").c_str(), 1);
    tsim::reset_from_environment();
    EXPECT_EQ(TLX_GetApiInfo(nullptr, &count), TLX_ERR_DRIVER_NOT_LOADED);
    EXPECT_NE(last_error().find("cannot open rig file"), std::string::npos) << last_error();

    // Loading a good rig brings the driver back.
    tsim::load_rig(tsim::Rig::default_rig());
    // The variable still names the missing file, so this also shows that load_rig does not depend
    // on the environment.
    EXPECT_EQ(TLX_GetApiInfo(nullptr, &count), TLX_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(EnvironmentRigTest, WithoutTheVariableTheDefaultRigServes)
{
    // A value inherited from the shell that started the tests would otherwise select the rig.
    unsetenv("TESSALINE_SIM_RIG");
    tsim::reset_from_environment();
    EXPECT_STREQ(TLX_GetBoardModel(0), "Quorvane IPX-22");
}

} // namespace
