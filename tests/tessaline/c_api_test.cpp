// The C API over the default rig: boards, handles, properties, streams, PTP, multicast, VLAN.
#include "sim_test_support.h"

#include <cstring>
#include <set>
#include <vector>

namespace
{

using CApiTest = SimTest;

// The info pointer is optional: with null the call delivers only the number of boards. Model texts
// are looked up by index and need no open handle.
TEST_F(CApiTest, BoardCountModelsAndApiInfo)
{
    // Preset to a number the rig does not have, so a call that reports success without writing the
    // count is noticed.
    uint32_t count = 99;
    ASSERT_EQ(TLX_GetApiInfo(nullptr, &count), TLX_OK);
    EXPECT_EQ(count, 2u);

    TLX_API_INFO info{};
    // The caller has to state the structure's size before the call; the function checks it and
    // refuses a wrong one.
    info.struct_size = sizeof info;
    ASSERT_EQ(TLX_GetApiInfo(&info, &count), TLX_OK);
    EXPECT_GT(info.version_major, 0u);
    info.struct_size = 3;
    EXPECT_EQ(TLX_GetApiInfo(&info, &count), TLX_ERR_INVALID_SIZE);

    EXPECT_STREQ(TLX_GetBoardModel(0), "Quorvane IPX-22");
    EXPECT_STREQ(TLX_GetBoardModel(1), "Quorvane SDX-4");
    // Index 2 is the first one past the two boards. This function has no status to return, so a
    // null text is the only sign and callers must test for it.
    EXPECT_EQ(TLX_GetBoardModel(2), nullptr);
}

// A null model text does not prove that the index is out of range: board 0 exists here and merely
// has no model set.
TEST_F(CApiTest, BoardWithoutModelGivesNullText)
{
    tsim::Rig rig;
    rig.boards.emplace_back();
    // Replaces the rig for this test. Loading has to come before a handle is opened, since a load
    // makes existing handles invalid.
    tsim::load_rig(rig);
    EXPECT_EQ(TLX_GetBoardModel(0), nullptr);
}

// Follows the count of open handles on one board: two opens give 2, closing the first leaves 1,
// the third open gives 2 again, and closing both ends at 0. Closing one handle must not end the
// use of the board through another.
TEST_F(CApiTest, BoardMayBeOpenedSeveralTimesAndClosedHandlesAreRefused)
{
    TLX_HANDLE first = nullptr;
    TLX_HANDLE second = nullptr;
    ASSERT_EQ(TLX_OpenBoardHandle(0, &first, nullptr, 0), TLX_OK);
    ASSERT_EQ(TLX_OpenBoardHandle(0, &second, nullptr, 0), TLX_OK);
    // Each open yields a handle of its own, though both lead to board 0.
    EXPECT_NE(first, second);
    EXPECT_EQ(tsim::board_status(0).open_handles, 2u);

    uint32_t value = 0;
    ASSERT_EQ(TLX_CloseBoardHandle(first), TLX_OK);
    EXPECT_EQ(TLX_GetBoardPropertyEx(first, TLX_BOARD_RX_CHANNEL_COUNT, 1, &value), TLX_ERR_INVALID_HANDLE);
    EXPECT_NE(last_error().find("not an open board handle"), std::string::npos) << last_error();
    // A second close of the same handle is refused, so it cannot take away the count that belongs
    // to the handle still open.
    EXPECT_EQ(TLX_CloseBoardHandle(first), TLX_ERR_INVALID_HANDLE);

    // The other handle of the same board is untouched, and a new handle never reuses the old value.
    EXPECT_EQ(TLX_GetBoardPropertyEx(second, TLX_BOARD_RX_CHANNEL_COUNT, 1, &value), TLX_OK);
    EXPECT_EQ(value, 2u);
    TLX_HANDLE third = nullptr;
    ASSERT_EQ(TLX_OpenBoardHandle(0, &third, nullptr, 0), TLX_OK);
    // If the value came back, code that still kept the closed handle would silently act through
    // the new one instead of being refused.
    EXPECT_NE(third, first);
    EXPECT_EQ(TLX_CloseBoardHandle(second), TLX_OK);
    EXPECT_EQ(TLX_CloseBoardHandle(third), TLX_OK);
    EXPECT_EQ(tsim::board_status(0).open_handles, 0u);
}

// Goes through the arguments of the open call in turn: a board index past the end, a non-null
// third argument, a non-zero fourth argument, and no place to put the handle.
TEST_F(CApiTest, OpenRefusesBadArguments)
{
    // Starts as a non-null value so that the check after the failed open can show it was
    // overwritten.
    TLX_HANDLE h = reinterpret_cast<TLX_HANDLE>(uintptr_t{0x1234});
    EXPECT_EQ(TLX_OpenBoardHandle(2, &h, nullptr, 0), TLX_ERR_INVALID_BOARD_INDEX);
    // A failed open clears the output. A caller that overlooks the status then holds null, which
    // the other functions refuse as an invalid handle.
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(last_error().find("no board 2"), std::string::npos) << last_error();
    int dummy = 0;
    EXPECT_EQ(TLX_OpenBoardHandle(0, &h, &dummy, 0), TLX_ERR_INVALID_VALUE);
    EXPECT_EQ(TLX_OpenBoardHandle(0, &h, nullptr, 1), TLX_ERR_INVALID_VALUE);
    EXPECT_EQ(TLX_OpenBoardHandle(0, nullptr, nullptr, 0), TLX_ERR_NULL_POINTER);
    // No refused open may leave a handle counted on the board.
    EXPECT_EQ(tsim::board_status(0).open_handles, 0u);
}

// Handles belong to the loaded rig and not to a board index. Loading a rig with the same content
// still cuts them off, so code that reloads must open its boards again.
TEST_F(CApiTest, ReloadingTheRigInvalidatesEveryHandle)
{
    TLX_HANDLE h = nullptr;
    ASSERT_EQ(TLX_OpenBoardHandle(0, &h, nullptr, 0), TLX_OK);
    tsim::load_rig(tsim::Rig::default_rig());
    uint32_t value = 0;
    EXPECT_EQ(TLX_GetBoardCapability(h, TLX_IPCAP_PTP, &value), TLX_ERR_INVALID_HANDLE);
}

// Two tables of ids and expected values are read from the open board, then the type of each
// channel in both directions.
TEST_F(CApiTest, IdentityAndCountsOfTheIpBoard)
{
    Handle h(0);
    struct Case
    {
        uint32_t id;
        uint32_t expected;
    };
    // Each element names its type, because the loop deduces the list's type from its elements and
    // bare braces would give it nothing to deduce from.
    for (const auto& c : {Case{TLX_BOARD_SERIAL_WORD0, 0x2110A001u}, Case{TLX_BOARD_SERIAL_WORD1, 0u},
                          Case{TLX_BOARD_SERIAL_WORD2, 0u}, Case{TLX_BOARD_SERIAL_WORD3, 0u},
                          Case{TLX_BOARD_RX_CHANNEL_COUNT, 2u}, Case{TLX_BOARD_TX_CHANNEL_COUNT, 2u},
                          Case{TLX_IPBRD_IP_PRESENT, 1u}, Case{TLX_BOARD_FPGA0_VERSION, 0x00020001u}})
    {
        // No expected value equals this preset, so a read that succeeds without writing cannot
        // pass.
        uint32_t value = 0xDEAD;
        EXPECT_EQ(TLX_GetBoardPropertyEx(h, c.id, 1, &value), TLX_OK)
            << TLX_CORE_BOARDPROPERTY_ToString(c.id);
        EXPECT_EQ(value, c.expected) << TLX_CORE_BOARDPROPERTY_ToString(c.id);
    }
    // A capability the board lacks still reads successfully, with the value 0. Only an id the
    // library does not know is an error, so callers test the value and not just the status.
    for (const auto& c :
         {Case{TLX_IPCAP_PORT_COUNT, 2u}, Case{TLX_IPCAP_PTP, 1u}, Case{TLX_IPCAP_ST2110_VIDEO, 1u},
          Case{TLX_IPCAP_ST2110_AUDIO, 1u}, Case{TLX_IPCAP_ST2110_ANC, 1u}, Case{TLX_IPCAP_VLAN, 0u},
          Case{TLX_IPCAP_LLDP, 0u}, Case{TLX_BOARDCAP_FAN, 0u}, Case{TLX_KEYER_BOARD_CAPABILITY, 0u},
          Case{TLX_SDICAP_BLACKBURST, 0u}})
    {
        uint32_t value = 0xDEAD;
        EXPECT_EQ(TLX_GetBoardCapability(h, c.id, &value), TLX_OK) << std::hex << c.id;
        EXPECT_EQ(value, c.expected) << std::hex << c.id;
    }
    // Two channels in each direction, matching the receive and transmit counts read above.
    for (uint32_t channel = 0; channel < 2; ++channel)
    {
        for (uint32_t direction : {TLX_DIRECTION_RX, TLX_DIRECTION_TX})
        {
            uint32_t type = 0;
            EXPECT_EQ(TLX_GetChannelProperty(h, direction, channel, TLX_CHANNELTYPE, &type), TLX_OK);
            EXPECT_EQ(type, TLX_CHANNELTYPE_IP);
        }
    }
}

// A board without IP answers in two ways. Questions about what is there succeed with 0, while
// calls that need an interface, PTP or VLAN fail with a status of their own. Code has to be ready
// for both.
TEST_F(CApiTest, BoardWithoutIpHasNoIpPresentAndNoInterfaces)
{
    Handle h(1);
    uint32_t value = 0xDEAD;
    EXPECT_EQ(TLX_GetBoardPropertyEx(h, TLX_IPBRD_IP_PRESENT, 1, &value), TLX_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(TLX_GetBoardCapability(h, TLX_IPCAP_PORT_COUNT, &value), TLX_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(TLX_GetChannelProperty(h, TLX_DIRECTION_RX, 0, TLX_CHANNELTYPE, &value), TLX_OK);
    EXPECT_EQ(value, TLX_CHANNELTYPE_SDI);
    // With a port count of 0 even interface 0 is out of range.
    EXPECT_EQ(TLX_GetIpInterfaceProperty(h, 0, TLX_IPIF_IPV4_ADDRESS, &value), TLX_ERR_INVALID_INTERFACE);
    TLX_PTP_CONFIGURATION cfg{};
    EXPECT_EQ(TLX_GetPTPConfiguration(h, &cfg), TLX_ERR_PTP_NOT_AVAILABLE);
    uint32_t count = 0;
    EXPECT_EQ(TLX_GetVlanInterfaces(h, TLX_VLAN_SELECT_ALL, nullptr, &count), TLX_ERR_VLAN_NOT_AVAILABLE);
    uint32_t base = 0;
    EXPECT_EQ(TLQ_GetStreamIndexesAndBaseFromStreamType(h, TLX_STREAMTYPE_RX0, nullptr, &base, &count),
              TLX_OK);
    // Asking for the streams succeeds with none, so a loop over a channel's streams simply does
    // nothing on such a board.
    EXPECT_EQ(count, 0u);
}

// A version the board does not have can show itself in two ways, and a reader has to handle both:
// as an error status, or as a successful read of the value TLX_PROPERTY_ABSENT. A real hardware
// fault keeps its own status, so it is not mistaken for absence.
TEST_F(CApiTest, AbsentVersionsReadAsRecoverableFailureOrAllOnes)
{
    tsim::set_board_property(0, TLX_BOARD_SCP_VERSION, tsim::Reading::of(TLX_PROPERTY_ABSENT));
    Handle h(0);
    uint32_t value = 0;
    EXPECT_EQ(TLX_GetBoardPropertyEx(h, TLX_BOARD_FPGA1_VERSION, 1, &value), TLX_ERR_PROPERTY_NOT_AVAILABLE);
    EXPECT_NE(last_error().find("TLX_BOARD_FPGA1_VERSION"), std::string::npos) << last_error();
    // The status alone is not enough here: the value has to be compared with the absent marker
    // before it is used as a version.
    EXPECT_EQ(TLX_GetBoardPropertyEx(h, TLX_BOARD_SCP_VERSION, 1, &value), TLX_OK);
    EXPECT_EQ(value, TLX_PROPERTY_ABSENT);
    // Set while the handle is open and seen by the very next read, so readings are not fixed at
    // the time of opening.
    tsim::set_board_property(0, TLX_BOARD_ARM_VERSION, tsim::Reading::failing(TLX_ERR_HARDWARE_FAULT));
    EXPECT_EQ(TLX_GetBoardPropertyEx(h, TLX_BOARD_ARM_VERSION, 1, &value), TLX_ERR_HARDWARE_FAULT);
}

// Writable and read-only properties exist side by side in the same family, so whether a write is
// allowed depends on the single id: an interface takes a new IPv4 address but refuses a new MAC.
TEST_F(CApiTest, PropertyWritesAreKeptAndReadOnlyOnesRefused)
{
    Handle h(0);
    uint32_t value = 0;
    // Read back straight after the write, since an OK status alone would not show that the value
    // was stored.
    ASSERT_EQ(TLX_SetBoardProperty(h, TLX_SDIBRD_GENLOCK0_AVAILABLE, 1), TLX_OK);
    ASSERT_EQ(TLX_GetBoardPropertyEx(h, TLX_SDIBRD_GENLOCK0_AVAILABLE, 1, &value), TLX_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(TLX_SetBoardProperty(h, TLX_BOARD_SERIAL_WORD0, 7), TLX_ERR_PROPERTY_READ_ONLY);
    EXPECT_EQ(TLX_SetBoardProperty(h, TLX_BOARD_RX_CHANNEL_COUNT, 7), TLX_ERR_PROPERTY_READ_ONLY);
    EXPECT_EQ(TLX_SetChannelProperty(h, TLX_DIRECTION_RX, 0, TLX_CHANNELTYPE, 2), TLX_ERR_PROPERTY_READ_ONLY);

    ASSERT_EQ(TLX_SetIpInterfaceProperty(h, 1, TLX_IPIF_IPV4_ADDRESS, ipv4(10, 1, 2, 3)), TLX_OK);
    ASSERT_EQ(TLX_GetIpInterfaceProperty(h, 1, TLX_IPIF_IPV4_ADDRESS, &value), TLX_OK);
    EXPECT_EQ(value, ipv4(10, 1, 2, 3));
    EXPECT_EQ(TLX_SetIpInterfaceProperty(h, 1, TLX_IPIF_MAC_LOW, 0), TLX_ERR_PROPERTY_READ_ONLY);
}

// A MAC address has 48 bits and does not fit one property, so it is read in two. The high part
// holds the first two bytes and the low part the other four: 0x0251 and 0x7a000002 together are
// 02:51:7a:00:00:02.
TEST_F(CApiTest, PortAddressesAndMacHalves)
{
    Handle h(0);
    uint32_t address = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    ASSERT_EQ(TLX_GetIpInterfaceProperty(h, 0, TLX_IPIF_IPV4_ADDRESS, &address), TLX_OK);
    EXPECT_EQ(address, ipv4(192, 168, 10, 11));
    ASSERT_EQ(TLX_GetIpInterfaceProperty(h, 1, TLX_IPIF_MAC_HIGH, &high), TLX_OK);
    ASSERT_EQ(TLX_GetIpInterfaceProperty(h, 1, TLX_IPIF_MAC_LOW, &low), TLX_OK);
    EXPECT_EQ(high, 0x0251u);
    EXPECT_EQ(low, 0x7a000002u);
}

// Shows the two-call pattern: a null array asks for the count, then the array is passed with that
// count as its capacity. The count is both input and output, so it has to hold the right capacity
// before each call that passes an array.
TEST_F(CApiTest, StreamIndexesInTwoCallsWithCapacity)
{
    Handle h(0);
    uint32_t base = 0;
    uint32_t count = 0;
    ASSERT_EQ(TLQ_GetStreamIndexesAndBaseFromStreamType(h, TLX_STREAMTYPE_TX1, nullptr, &base, &count),
              TLX_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(base, k_st2110);

    // Filled with a number that is no stream index, so an entry the call leaves unwritten fails
    // the comparison.
    std::vector<uint32_t> indexes(count, 0xFFFF);
    ASSERT_EQ(TLQ_GetStreamIndexesAndBaseFromStreamType(h, TLX_STREAMTYPE_TX1, indexes.data(), &base, &count),
              TLX_OK);
    // Stream indexes run from 0 to 11 with three streams for each channel and direction; the last
    // transmit channel has the last three.
    EXPECT_EQ(indexes, (std::vector<uint32_t>{9, 10, 11}));

    // Too little room: nothing is written past the array, the count needed comes back.
    std::array<uint32_t, 3> small{0xAAAA, 0xBBBB, 0xCCCC};
    // Claims room for two while the array really holds three. The third element is therefore valid
    // memory that serves as a guard, and the earlier result of 3 must be replaced or the call
    // would succeed.
    count = 2;
    EXPECT_EQ(TLQ_GetStreamIndexesAndBaseFromStreamType(h, TLX_STREAMTYPE_TX1, small.data(), &base, &count),
              TLX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(small[2], 0xCCCCu);

    // A channel the board does not have: no streams.
    ASSERT_EQ(TLQ_GetStreamIndexesAndBaseFromStreamType(h, TLX_STREAMTYPE_RX11, nullptr, &base, &count),
              TLX_OK);
    EXPECT_EQ(count, 0u);
    // Type 4 is unknown and thus an error, whereas RX11 is a known type whose channel is merely
    // missing on this board.
    EXPECT_EQ(TLQ_GetStreamIndexesAndBaseFromStreamType(h, 4, nullptr, &base, &count),
              TLX_ERR_INVALID_STREAM_TYPE);
}

// Checks what a fresh stream reports: its state words, the defaults of its kind, its addresses,
// and the refusal of properties that belong to another kind of stream.
TEST_F(CApiTest, StreamStateWordsAndEssenceDefaults)
{
    Handle h(0);
    struct Case
    {
        uint32_t index;
        uint32_t mode;
    };
    // The kinds repeat in threes as video, audio, ancillary. Index 11 leaves remainder 2 when
    // divided by 3, so it has the same mode as index 2.
    for (const auto& c :
         {Case{0, TLX_ST2110_PROCESSING_MODE_VIDEO}, Case{1, TLX_ST2110_PROCESSING_MODE_AUDIO},
          Case{2, TLX_ST2110_PROCESSING_MODE_ANC}, Case{11, TLX_ST2110_PROCESSING_MODE_ANC}})
    {
        // The fourth word is given its preset before the call, while the others start at 0. The 1
        // expected in the first word can therefore only come from the call.
        uint32_t w[5] = {0, 0, 0, TLQ_STREAM_STATE_FOURTH_WORD_PRESET, 0};
        ASSERT_EQ(TLQ_GetStreamState(h, c.index, k_st2110, &w[0], &w[1], &w[2], &w[3], &w[4]), TLX_OK);
        EXPECT_EQ(w[0], 1u);
        EXPECT_EQ(w[2], c.mode) << "stream " << c.index;
    }

    // Reads one property and returns it, or 0xDEAD when the read fails without writing. The lambda
    // returns a value, so it cannot use ASSERT_EQ, which leaves the function with a plain return.
    auto property = [&](uint32_t index, uint32_t id)
    {
        uint32_t v = 0xDEAD;
        EXPECT_EQ(TLQ_GetStreamPropertyFromIndex(h, index, k_st2110, id, 0, &v), TLX_OK) << last_error();
        return v;
    };
    EXPECT_EQ(property(k_rx0_video, TLX_VIDEO_STANDARD), TLX_VIDEO_STANDARD_1080P50);
    EXPECT_EQ(property(k_rx0_video, TLX_VIDEO_DEPTH), TLX_VIDEO_DEPTH_10BIT);
    EXPECT_EQ(property(k_rx0_audio, TLX_AUDIO_CHANNEL_COUNT), 8u);
    EXPECT_EQ(property(k_rx0_audio, TLX_AUDIO_SAMPLING_RATE), TLX_AUDIO_SAMPLING_RATE_48K);
    EXPECT_EQ(property(k_rx0_audio, TLX_AUDIO_FORMAT), TLX_AUDIO_FORMAT_PCM24);
    EXPECT_EQ(property(k_rx0_video, TLX_ST2110_NMOS_ENABLED), 1u);
    EXPECT_EQ(property(k_rx0_video, TLX_ST2110_DUAL_LEG), 1u); // RX channel 0 is the dual-leg one
    // Stream 3 is the video stream of the next receive channel, the single-leg counterpart to the
    // check above.
    EXPECT_EQ(property(3, TLX_ST2110_DUAL_LEG), 0u);
    // Every stream of the rig has its own groups.
    std::set<uint32_t> groups;
    // Both legs go into one set, so the 24 addresses must all differ, also between leg 0 of one
    // stream and leg 1 of another. The insertion reports false for a duplicate.
    for (uint32_t index = 0; index < 12; ++index)
    {
        EXPECT_TRUE(groups.insert(property(index, TLX_ST2110_DESTINATION_IP_LEG0)).second);
        EXPECT_TRUE(groups.insert(property(index, TLX_ST2110_DESTINATION_IP_LEG1)).second);
    }

    // Video properties belong to video streams only.
    uint32_t v = 0;
    // The property is known but does not fit the stream, so the status differs from the one for an
    // unknown id. Reads and writes are refused alike.
    EXPECT_EQ(TLQ_GetStreamPropertyFromIndex(h, k_rx0_audio, k_st2110, TLX_VIDEO_STANDARD, 0, &v),
              TLX_ERR_PROPERTY_NOT_AVAILABLE);
    EXPECT_EQ(TLQ_SetStreamPropertyFromIndex(h, k_rx0_video, k_st2110, TLX_AUDIO_FORMAT, 0),
              TLX_ERR_PROPERTY_NOT_AVAILABLE);
}

// The C API and the simulator's control interface must work on the same stored values. The test
// writes on one side and reads on the other, in both directions.
TEST_F(CApiTest, StreamPropertyWritesAreKeptAndSeenByTheControlInterface)
{
    Handle h(0);
    ASSERT_EQ(TLQ_SetStreamPropertyFromIndex(h, k_rx0_video, k_st2110, TLX_ST2110_DESTINATION_IP_LEG1,
                                             ipv4(239, 9, 9, 9)),
              TLX_OK);
    ASSERT_EQ(TLQ_SetStreamPropertyFromIndex(h, k_rx0_video, k_st2110, TLX_ST2110_RX_FILTER_MODE,
                                             TLX_ST2110_RX_FILTER_DESTINATION_AND_SOURCE),
              TLX_OK);
    uint32_t v = 0;
    ASSERT_EQ(TLQ_GetStreamPropertyFromIndex(h, k_rx0_video, k_st2110, TLX_ST2110_DESTINATION_IP_LEG1, 1, &v),
              TLX_OK);
    EXPECT_EQ(v, ipv4(239, 9, 9, 9));
    // Names the stream by direction, channel and essence, where the C API uses the index
    // k_rx0_video; both have to lead to the same stream.
    const auto ref = tsim::StreamRef::of(tsim::Direction::rx, 0, tsim::Essence::video);
    EXPECT_EQ(tsim::stream_property(0, ref, TLX_ST2110_RX_FILTER_MODE),
              TLX_ST2110_RX_FILTER_DESTINATION_AND_SOURCE);

    // A change made "by the hardware" is what the next read sees.
    tsim::set_stream_property(0, ref, TLX_ST2110_NMOS_ENABLED, 0);
    ASSERT_EQ(TLQ_GetStreamPropertyFromIndex(h, k_rx0_video, k_st2110, TLX_ST2110_NMOS_ENABLED, 0, &v),
              TLX_OK);
    EXPECT_EQ(v, 0u);
}

// Takes one receive stream through start, apply and stop, reading the running state after each
// step, and then compares the simulator's counters.
TEST_F(CApiTest, StartStopApplyAndRunningState)
{
    Handle h(0);
    // Neither of the two possible answers, so an output left unwritten is noticed.
    uint32_t running = 7;
    ASSERT_EQ(TLQ_IsHardwareStreamRunning(h, k_tx0_video, k_st2110, &running), TLX_OK);
    EXPECT_EQ(running, 1u); // the default rig's running TX stream
    ASSERT_EQ(TLQ_IsHardwareStreamRunning(h, k_rx0_video, k_st2110, &running), TLX_OK);
    EXPECT_EQ(running, 0u);

    ASSERT_EQ(TLQ_StartHardwareStream(h, k_rx0_video, k_st2110), TLX_OK);
    ASSERT_EQ(TLQ_IsHardwareStreamRunning(h, k_rx0_video, k_st2110, &running), TLX_OK);
    EXPECT_EQ(running, 1u);
    ASSERT_EQ(TLQ_ApplyStreamProperties(h, k_rx0_video, k_st2110), TLX_OK);
    ASSERT_EQ(TLQ_IsHardwareStreamRunning(h, k_rx0_video, k_st2110, &running), TLX_OK);
    // Applying properties leaves a running stream running, so the caller need not start it again.
    EXPECT_EQ(running, 1u);
    ASSERT_EQ(TLQ_StopHardwareStream(h, k_rx0_video, k_st2110), TLX_OK);
    ASSERT_EQ(TLQ_IsHardwareStreamRunning(h, k_rx0_video, k_st2110, &running), TLX_OK);
    EXPECT_EQ(running, 0u);

    const auto info = tsim::stream(0, tsim::StreamRef::at(k_rx0_video));
    // The apply has its own counter and does not count as a further start: one start, one apply
    // and one stop are expected after the sequence.
    EXPECT_EQ(info.start_count, 1u);
    EXPECT_EQ(info.apply_count, 1u);
    EXPECT_EQ(info.stop_count, 1u);
    EXPECT_FALSE(info.running);
}

// The two switches are stored with the board and not with the handle, so a change through one
// handle affects the other users of that board, but not board 1.
TEST_F(CApiTest, AutomaticStartAndAutoDetectionSwitchesArePerBoard)
{
    Handle h(0);
    Handle other(0);
    // The switches have opposite senses: automatic start begins as true, and the one that prevents
    // auto detection begins as false.
    EXPECT_TRUE(tsim::board_status(0).auto_start);
    EXPECT_FALSE(tsim::board_status(0).prevent_auto_detection);
    ASSERT_EQ(TLQ_DisableAutomaticHardwareStart(h, k_st2110), TLX_OK);
    ASSERT_EQ(TLQ_SetPreventStreamAutoDetectionEnabled(h, k_st2110, 1), TLX_OK);
    EXPECT_FALSE(tsim::board_status(0).auto_start);
    EXPECT_TRUE(tsim::board_status(0).prevent_auto_detection);
    EXPECT_TRUE(tsim::board_status(1).auto_start);
    // Another handle of the same board sees and changes the same switches.
    ASSERT_EQ(TLQ_EnableAutomaticHardwareStart(other, k_st2110), TLX_OK);
    ASSERT_EQ(TLQ_SetPreventStreamAutoDetectionEnabled(other, k_st2110, 0), TLX_OK);
    EXPECT_TRUE(tsim::board_status(0).auto_start);
    EXPECT_FALSE(tsim::board_status(0).prevent_auto_detection);
    // The stream base is checked although the switch is reported for the board as a whole, so a
    // wrong base cannot pass unnoticed.
    EXPECT_EQ(TLQ_EnableAutomaticHardwareStart(h, 0x12345678), TLX_ERR_INVALID_STREAM_BASE);
}

// Each interface keeps its own set of groups. Joining on interface 1 neither shows on interface 0
// nor allows leaving there.
TEST_F(CApiTest, MulticastMembershipIsKeptPerInterface)
{
    Handle h(0);
    const uint32_t group = ipv4(239, 1, 1, 1);
    ASSERT_EQ(TLX_JoinMulticastGroup(h, 1, group), TLX_OK);
    ASSERT_EQ(TLX_JoinMulticastGroup(h, 1, group), TLX_OK); // joining again keeps one membership
    EXPECT_EQ(tsim::multicast_groups(0, 1), std::set<uint32_t>{group});
    EXPECT_TRUE(tsim::multicast_groups(0, 0).empty());

    // An ordinary host address lies outside the multicast range, which starts at 224.0.0.0. The
    // error text must show the address in dotted form.
    EXPECT_EQ(TLX_JoinMulticastGroup(h, 0, ipv4(192, 168, 1, 10)), TLX_ERR_NOT_MULTICAST);
    EXPECT_NE(last_error().find("192.168.1.10"), std::string::npos) << last_error();
    EXPECT_EQ(TLX_JoinMulticastGroup(h, 5, group), TLX_ERR_INVALID_INTERFACE);
    EXPECT_EQ(TLX_LeaveMulticastGroup(h, 0, group), TLX_ERR_MULTICAST_NOT_JOINED);
    ASSERT_EQ(TLX_LeaveMulticastGroup(h, 1, group), TLX_OK);
    // Two joins were made but one leave empties the set: memberships are not counted, so the first
    // leave ends the membership for all who joined.
    EXPECT_TRUE(tsim::multicast_groups(0, 1).empty());
}

// Changes two fields by reading the block, editing it and writing it back, then compares the
// stored bytes. The second half covers refused values and the state of single ports.
TEST_F(CApiTest, PtpConfigurationRoundTripAndPortLock)
{
    Handle h(0);
    TLX_PTP_CONFIGURATION cfg{};
    ASSERT_EQ(TLX_GetPTPConfiguration(h, &cfg), TLX_OK);
    EXPECT_EQ(cfg.domain_number, 127);
    EXPECT_EQ(cfg.announce_receipt_timeout, 3);
    // Taken after the read and before the write, so the byte comparison below covers just what the
    // set call changes.
    const auto before = tsim::ptp_configuration(0);

    cfg.domain_number = 5;
    cfg.announce_receipt_timeout = 4;
    ASSERT_EQ(TLX_SetPTPConfiguration(h, &cfg), TLX_OK);
    const auto after = tsim::ptp_configuration(0);
    // Only byte 16 (domain) and byte 29 (announce timeout) may differ. A change in any other byte
    // would mean that the set call disturbed settings the caller left alone.
    for (size_t i = 0; i < after.size(); ++i)
    {
        if (i == 16 || i == 29)
        {
            continue;
        }
        EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
    EXPECT_EQ(after[16], 5);
    EXPECT_EQ(after[29], 4);

    // The first domain above the limit; the default of 127 is the last valid one.
    cfg.domain_number = 128;
    EXPECT_EQ(TLX_SetPTPConfiguration(h, &cfg), TLX_ERR_INVALID_PTP_CONFIGURATION);
    // Made valid again, so that the timeout of 1 is the only reason for the next refusal.
    cfg.domain_number = 0;
    cfg.announce_receipt_timeout = 1;
    EXPECT_EQ(TLX_SetPTPConfiguration(h, &cfg), TLX_ERR_INVALID_PTP_CONFIGURATION);
    // Still the 5 from the accepted write. The last refused block carried domain 0, so a partial
    // write would show here as 0.
    EXPECT_EQ(tsim::ptp_configuration(0)[16], 5);

    uint32_t state = 0;
    uint32_t locked = 0;
    ASSERT_EQ(TLX_GetPTPPortStateEx(h, 1, &state, &locked), TLX_OK);
    EXPECT_EQ(state, TLX_PTP_PORT_STATE_FOLLOWER);
    EXPECT_EQ(locked, 1u);
    // Without a port the change applies to the board, and port 1 shows it. The longer form below
    // sets the lock and the state of a single port.
    tsim::set_ptp_lock(0, false);
    ASSERT_EQ(TLX_GetPTPPortStateEx(h, 1, &state, &locked), TLX_OK);
    EXPECT_EQ(locked, 0u);
    tsim::set_ptp_lock(0, 0, true, TLX_PTP_PORT_STATE_UNCALIBRATED);
    ASSERT_EQ(TLX_GetPTPPortStateEx(h, 0, &state, &locked), TLX_OK);
    // State and lock are separate answers: a port can be uncalibrated and still report a lock, so
    // neither may be derived from the other.
    EXPECT_EQ(state, TLX_PTP_PORT_STATE_UNCALIBRATED);
    EXPECT_EQ(locked, 1u);
    EXPECT_EQ(TLX_GetPTPPortStateEx(h, 2, &state, &locked), TLX_ERR_INVALID_INTERFACE);
}

// One board with two ports and two VLAN interfaces. The first VLAN gives only its id, the second
// also a priority and an address. Its id 197248 is the sum the test below spells out: 128 + 2 *
// 256 + 3 * 65536.
tsim::Rig vlan_rig()
{
    auto rig = tsim::Rig::from_json(nlohmann::json::parse(R"({"boards": [{"ip": {
        "ports": [{"ipv4": "10.0.0.1", "mac": "02:00:00:00:00:01"}, {"ipv4": "10.0.1.1", "mac": "02:00:00:00:00:02"}],
        "vlans": [{"interface_id": 5}, {"interface_id": 197248, "priority": 3, "ipv4": "10.2.0.1"}]}}]})"));
    return rig;
}

// Uses the two-call pattern for records: first the count, then an array with that capacity.
// Afterwards the VLAN's id is used where other tests pass a port number.
TEST_F(CApiTest, VlanListWithCountCallAndRecords)
{
    tsim::load_rig(vlan_rig());
    Handle h(0);
    uint32_t cap = 0;
    ASSERT_EQ(TLX_GetBoardCapability(h, TLX_IPCAP_VLAN, &cap), TLX_OK);
    EXPECT_EQ(cap, 1u);
    uint32_t count = 0;
    ASSERT_EQ(TLX_GetVlanInterfaces(h, TLX_VLAN_SELECT_ALL, nullptr, &count), TLX_OK);
    ASSERT_EQ(count, 2u);

    std::vector<TLX_VLAN_INTERFACE> records(count);
    std::memset(records.data(), 0, records.size() * sizeof records[0]);
    // Only the first record carries the size; the second stays 0 and the list is still accepted.
    // The size in the first record thus speaks for the whole array.
    records[0].record_size = sizeof(TLX_VLAN_INTERFACE);
    ASSERT_EQ(TLX_GetVlanInterfaces(h, TLX_VLAN_SELECT_ALL, records.data(), &count), TLX_OK);
    EXPECT_EQ(records[0].interface_id, 5u);
    EXPECT_EQ(records[1].interface_id, 128u + 2u * 256u + 3u * 65536u);
    EXPECT_EQ(records[1].priority, 3);

    // The VLAN interface answers on its own id and takes multicast members.
    uint32_t address = 0;
    ASSERT_EQ(TLX_GetIpInterfaceProperty(h, 197248, TLX_IPIF_IPV4_ADDRESS, &address), TLX_OK);
    EXPECT_EQ(address, ipv4(10, 2, 0, 1));
    ASSERT_EQ(TLX_JoinMulticastGroup(h, 197248, ipv4(239, 0, 0, 1)), TLX_OK);

    // A buffer too small for the list, or without the record size, is refused.
    TLX_VLAN_INTERFACE one[1] = {};
    // The size is right here, so the lack of room is the only reason for the refusal.
    one[0].record_size = sizeof(TLX_VLAN_INTERFACE);
    count = 1;
    EXPECT_EQ(TLX_GetVlanInterfaces(h, TLX_VLAN_SELECT_ALL, one, &count), TLX_ERR_BUFFER_TOO_SMALL);
    // The refused call returns the number needed, which is also the correct capacity for the next
    // call. That leaves the cleared record size as its only mistake.
    EXPECT_EQ(count, 2u);
    records[0].record_size = 0;
    EXPECT_EQ(TLX_GetVlanInterfaces(h, TLX_VLAN_SELECT_ALL, records.data(), &count), TLX_ERR_INVALID_SIZE);
}

// A failure in another thread must not replace the text this thread would read. The second half
// checks what happens when the text does not fit the buffer.
TEST_F(CApiTest, LastErrorIsPerThreadAndTruncated)
{
    Handle h(0);
    uint32_t v = 0;
    ASSERT_EQ(TLX_GetBoardPropertyEx(h, 0x0100FFFF, 1, &v), TLX_ERR_INVALID_PROPERTY);
    // Copied before the second thread fails, to have something to compare with afterwards.
    const auto mine = last_error();
    EXPECT_NE(mine.find("TLX_GetBoardPropertyEx"), std::string::npos) << mine;
    EXPECT_NE(mine.find("0x0100FFFF"), std::string::npos) << mine;

    std::string theirs;
    // The lambda must fetch the text itself, since another thread could not see it. It shares
    // locals by reference without a lock, which works because this thread touches none of them
    // until the join has returned.
    std::thread other(
        [&]
        {
            EXPECT_EQ(TLX_GetChannelProperty(h, 2, 0, TLX_CHANNELTYPE, &v), TLX_ERR_INVALID_DIRECTION);
            theirs = last_error();
        });
    other.join();
    EXPECT_NE(theirs.find("direction 2"), std::string::npos) << theirs;
    EXPECT_EQ(last_error(), mine);

    char small[8];
    // Leaves no terminator in the buffer, so the comparison below depends on the call writing one.
    std::memset(small, 'x', sizeof small);
    ASSERT_EQ(TLX_GetLastErrorMessage(small, sizeof small), TLX_OK);
    // Eight bytes hold seven characters and the terminator. The text starts with the function
    // name, so "TLX_Get" remains. Cutting it short still counts as success, and the caller is not
    // told of it.
    EXPECT_EQ(std::string(small), mine.substr(0, 7));
}

// Each family of ids has its own text function, and the caller has to pick the right one, because
// equal numbers occur in several families.
TEST_F(CApiTest, NameTextsAndStatusTexts)
{
    EXPECT_STREQ(TLX_CORE_BOARDPROPERTY_ToString(TLX_BOARD_RX_CHANNEL_COUNT), "TLX_BOARD_RX_CHANNEL_COUNT");
    EXPECT_STREQ(TLX_CORE_BOARD_CAPABILITY_ToString(TLX_BOARDCAP_FAN), "TLX_BOARDCAP_FAN");
    EXPECT_STREQ(TLX_CORE_CHANNELPROPERTY_ToString(TLX_CHANNELTYPE), "TLX_CHANNELTYPE");
    EXPECT_STREQ(TLX_IP_BRD_BOARDPROPERTY_ToString(TLX_IPBRD_IP_PRESENT), "TLX_IPBRD_IP_PRESENT");
    EXPECT_STREQ(TLX_IP_BOARD_CAPABILITY_ToString(TLX_IPCAP_PORT_COUNT), "TLX_IPCAP_PORT_COUNT");
    EXPECT_STREQ(TLX_IP_INTERFACEPROPERTY_ToString(TLX_IPIF_MAC_HIGH), "TLX_IPIF_MAC_HIGH");
    EXPECT_STREQ(TLX_SDI_BOARDPROPERTY_ToString(TLX_SDIBRD_GENLOCK1_AVAILABLE),
                 "TLX_SDIBRD_GENLOCK1_AVAILABLE");
    EXPECT_STREQ(TLX_SDI_BOARD_CAPABILITY_ToString(TLX_SDICAP_BLACKBURST), "TLX_SDICAP_BLACKBURST");
    EXPECT_STREQ(TLX_KEYER_BOARD_CAPABILITY_ToString(TLX_KEYER_BOARD_CAPABILITY),
                 "TLX_KEYER_BOARD_CAPABILITY");
    // The same number names different things in different families.
    EXPECT_STREQ(TLX_CORE_BOARDPROPERTY_ToString(0x01000007), "TLX_BOARD_ARM_VERSION");
    EXPECT_STREQ(TLX_CORE_BOARD_CAPABILITY_ToString(0x01000007), "TLX_BOARDCAP_PASSIVE_LOOPBACK_COUNT");
    // An unknown id still gets a lasting text that names it.
    const char* unknown = TLX_IP_BOARD_CAPABILITY_ToString(0x05ABCDEF);
    // The fallback text names the family and gives the id with eight hex digits, leading zero
    // included.
    EXPECT_STREQ(unknown, "TLX_IP_BOARD_CAPABILITY(0x05ABCDEF)");
    // For two char pointers EXPECT_EQ compares the addresses and not the letters. Asking again for
    // the same unknown id must return the same stored text, so the earlier pointer remains usable.
    EXPECT_EQ(TLX_IP_BOARD_CAPABILITY_ToString(0x05ABCDEF), unknown);

    std::set<std::string> texts;
    // Runs up to and including the last status. Inserting into the set reports false when two
    // statuses share a text, which would make them indistinguishable in a log.
    for (TLX_STATUS s = 0; s <= TLX_STATUS_LAST; ++s)
    {
        const char* text = TLX_ERRORCODE_ToPrettyString(s);
        // Stops the test on null, since the next line builds a std::string from the pointer, which
        // is undefined for null.
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(texts.insert(text).second) << "status " << s << " shares its text";
    }
    // A number that is no status gives a text containing it instead of null, so the result can be
    // printed without a check.
    EXPECT_STREQ(TLX_ERRORCODE_ToPrettyString(67), "Undefined status 67");
}

} // namespace
