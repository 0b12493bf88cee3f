// Bad input to the C API returns an error status and never crashes.
#include "sim_test_support.h"

#include <functional>
#include <vector>

namespace
{

// One row of the refusal table. The name is a raw pointer that nothing here copies, so it has to
// outlive the table, as the string literals used below do. It is printed with a failed check and
// so tells which row went wrong.
struct BadCall
{
    const char* name;
    // Takes the handle as a parameter, because the table is built before the board is opened. The
    // lambdas stored here capture the test's locals by reference and must not outlive them.
    std::function<TLX_STATUS(TLX_HANDLE)> call;
    TLX_STATUS expected;
};

// Adds no state or setup of its own, so what a test here finds at its start comes from SimTest.
class BadInputTest : public SimTest
{
};

// Runs a table of bad calls one after the other on a single handle. A row passes when the call
// returns the expected status, the last log entry carries the same status and the error text names
// the failing function. The board is checked once, after the last row.
TEST_F(BadInputTest, EveryCallRefusesBadArgumentsWithAStatusAndAText)
{
    // The rows capture these locals by reference, so they are declared before the table. They
    // serve as valid targets for the arguments a row does not spoil, and their contents are not
    // checked.
    uint32_t v = 0;
    uint32_t w[5] = {};
    uint32_t base = 0;
    uint32_t count = 0;
    uint8_t buffer[TLQ_NMOS_ASYNC_EVENT_SIZE] = {};
    TLX_PTP_CONFIGURATION cfg{};
    // Where two arguments are wrong, the order of the library's checks decides the status. Bytes
    // property 1 is unknown, as a later row shows, yet with a null size the null pointer must be
    // reported first. Indexes are taken just past the end where possible: channel 2 of two,
    // interface 2 of two, stream 12 of twelve.
    const std::vector<BadCall> cases = {
        // null out-pointers
        {"board property, null value",
         [&](TLX_HANDLE h) { return TLX_GetBoardPropertyEx(h, TLX_BOARD_RX_CHANNEL_COUNT, 1, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"capability, null value",
         [&](TLX_HANDLE h) { return TLX_GetBoardCapability(h, TLX_IPCAP_PTP, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"channel property, null value",
         [&](TLX_HANDLE h) { return TLX_GetChannelProperty(h, 0, 0, TLX_CHANNELTYPE, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"interface property, null value",
         [&](TLX_HANDLE h) { return TLX_GetIpInterfaceProperty(h, 0, TLX_IPIF_IPV4_ADDRESS, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"PTP get, null block", [&](TLX_HANDLE h) { return TLX_GetPTPConfiguration(h, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"PTP set, null block", [&](TLX_HANDLE h) { return TLX_SetPTPConfiguration(h, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"PTP port, null state", [&](TLX_HANDLE h) { return TLX_GetPTPPortStateEx(h, 0, nullptr, &v); },
         TLX_ERR_NULL_POINTER},
        {"PTP port, null lock", [&](TLX_HANDLE h) { return TLX_GetPTPPortStateEx(h, 0, &v, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"VLAN list, null count",
         [&](TLX_HANDLE h) { return TLX_GetVlanInterfaces(h, 127, nullptr, nullptr); }, TLX_ERR_NULL_POINTER},
        {"stream indexes, null base",
         [&](TLX_HANDLE h)
         { return TLQ_GetStreamIndexesAndBaseFromStreamType(h, 0, nullptr, nullptr, &count); },
         TLX_ERR_NULL_POINTER},
        {"stream indexes, null count",
         [&](TLX_HANDLE h)
         { return TLQ_GetStreamIndexesAndBaseFromStreamType(h, 0, nullptr, &base, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"stream state, null fourth word",
         [&](TLX_HANDLE h)
         { return TLQ_GetStreamState(h, 0, k_st2110, &w[0], &w[1], &w[2], nullptr, &w[4]); },
         TLX_ERR_NULL_POINTER},
        {"stream property, null value",
         [&](TLX_HANDLE h)
         { return TLQ_GetStreamPropertyFromIndex(h, 0, k_st2110, TLX_VIDEO_STANDARD, 0, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"running, null value",
         [&](TLX_HANDLE h) { return TLQ_IsHardwareStreamRunning(h, 0, k_st2110, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"NMOS call, null request", [&](TLX_HANDLE h) { return TLQ_NMOS_Call(h, 3, nullptr, buffer, 16); },
         TLX_ERR_NULL_POINTER},
        {"NMOS call, null response with a size",
         [&](TLX_HANDLE h) { return TLQ_NMOS_Call(h, 3, "{}", nullptr, 16); }, TLX_ERR_NULL_POINTER},
        {"event read, null record", [&](TLX_HANDLE h) { return TLQ_NMOS_ReadAsyncQueue(h, nullptr); },
         TLX_ERR_NULL_POINTER},
        {"memory read, null word",
         [&](TLX_HANDLE h) { return TLQ_ReadBramStructure(h, 10, 0, nullptr, buffer, 4, 0); },
         TLX_ERR_NULL_POINTER},
        {"memory read, null buffer",
         [&](TLX_HANDLE h) { return TLQ_ReadBramStructure(h, 10, 0, &v, nullptr, 4, 0); },
         TLX_ERR_NULL_POINTER},
        {"bytes property, null size",
         [&](TLX_HANDLE h) { return TLX_GetBoardBytesProperty(h, 1, nullptr, nullptr); },
         TLX_ERR_NULL_POINTER},
        // unknown ids and addresses
        {"unknown board property", [&](TLX_HANDLE h) { return TLX_GetBoardPropertyEx(h, 0x0100FFFF, 1, &v); },
         TLX_ERR_INVALID_PROPERTY},
        {"unknown capability", [&](TLX_HANDLE h) { return TLX_GetBoardCapability(h, 0x05FFFFFF, &v); },
         TLX_ERR_INVALID_PROPERTY},
        {"unknown channel property",
         [&](TLX_HANDLE h) { return TLX_GetChannelProperty(h, 0, 0, 0x0100FFFF, &v); },
         TLX_ERR_INVALID_PROPERTY},
        {"unknown interface property", [&](TLX_HANDLE h) { return TLX_GetIpInterfaceProperty(h, 0, 99, &v); },
         TLX_ERR_INVALID_PROPERTY},
        {"unknown stream property",
         [&](TLX_HANDLE h) { return TLQ_GetStreamPropertyFromIndex(h, 0, k_st2110, 0x2000FFFF, 0, &v); },
         TLX_ERR_INVALID_PROPERTY},
        {"set unknown stream property",
         [&](TLX_HANDLE h) { return TLQ_SetStreamPropertyFromIndex(h, 0, k_st2110, 0x2000FFFF, 1); },
         TLX_ERR_INVALID_PROPERTY},
        {"unknown bytes property",
         [&](TLX_HANDLE h) { return TLX_GetBoardBytesProperty(h, 1, nullptr, &count); },
         TLX_ERR_INVALID_PROPERTY},
        {"bad direction", [&](TLX_HANDLE h) { return TLX_GetChannelProperty(h, 2, 0, TLX_CHANNELTYPE, &v); },
         TLX_ERR_INVALID_DIRECTION},
        {"channel beyond count",
         [&](TLX_HANDLE h) { return TLX_GetChannelProperty(h, 1, 2, TLX_CHANNELTYPE, &v); },
         TLX_ERR_INVALID_CHANNEL},
        {"unknown interface",
         [&](TLX_HANDLE h) { return TLX_GetIpInterfaceProperty(h, 2, TLX_IPIF_IPV4_ADDRESS, &v); },
         TLX_ERR_INVALID_INTERFACE},
        {"unknown stream type",
         [&](TLX_HANDLE h)
         { return TLQ_GetStreamIndexesAndBaseFromStreamType(h, 99, nullptr, &base, &count); },
         TLX_ERR_INVALID_STREAM_TYPE},
        {"unknown stream index",
         [&](TLX_HANDLE h) { return TLQ_GetStreamState(h, 12, k_st2110, &w[0], &w[1], &w[2], &w[3], &w[4]); },
         TLX_ERR_INVALID_STREAM_INDEX},
        {"unknown stream base", [&](TLX_HANDLE h) { return TLQ_StartHardwareStream(h, 0, 0x30000000); },
         TLX_ERR_INVALID_STREAM_BASE},
        {"index of another base",
         [&](TLX_HANDLE h) { return TLQ_StopHardwareStream(h, 0, TLX_STREAM_BASE_VIDEO); },
         TLX_ERR_INVALID_STREAM_INDEX},
        // values
        {"port above 65535",
         [&](TLX_HANDLE h)
         { return TLQ_SetStreamPropertyFromIndex(h, 0, k_st2110, TLX_ST2110_DESTINATION_PORT_LEG0, 70000); },
         TLX_ERR_INVALID_VALUE},
        {"processing mode is read-only",
         [&](TLX_HANDLE h)
         { return TLQ_SetStreamPropertyFromIndex(h, 0, k_st2110, TLX_ST2110_PROCESSING_MODE_PROPERTY, 0); },
         TLX_ERR_PROPERTY_READ_ONLY},
        {"PTP domain above 127",
         [&](TLX_HANDLE h)
         {
             // Starts from the board's current configuration, so that the domain is the only field
             // that differs from an accepted block.
             TLX_GetPTPConfiguration(h, &cfg);
             cfg.domain_number = 200;
             // The set call has to be the last one made in this row, because the loop below looks
             // at the newest log entry and the latest error text.
             return TLX_SetPTPConfiguration(h, &cfg);
         },
         TLX_ERR_INVALID_PTP_CONFIGURATION},
        {"PTP state of a missing port", [&](TLX_HANDLE h) { return TLX_GetPTPPortStateEx(h, 9, &v, &v); },
         TLX_ERR_INVALID_INTERFACE},
        {"NMOS command 5", [&](TLX_HANDLE h) { return TLQ_NMOS_Call(h, 5, "{}", buffer, 16); },
         TLX_ERR_NMOS_INVALID_COMMAND},
        {"NMOS command 35", [&](TLX_HANDLE h) { return TLQ_NMOS_Call(h, 35, "{}", buffer, 16); },
         TLX_ERR_NMOS_INVALID_COMMAND},
        {"NMOS request not JSON", [&](TLX_HANDLE h) { return TLQ_NMOS_Call(h, 4, "{\"id\":", buffer, 16); },
         TLX_ERR_NMOS_INVALID_REQUEST},
        {"NMOS request an array", [&](TLX_HANDLE h) { return TLQ_NMOS_Call(h, 4, "[1,2]", buffer, 16); },
         TLX_ERR_NMOS_INVALID_REQUEST},
        {"NMOS request two objects", [&](TLX_HANDLE h) { return TLQ_NMOS_Call(h, 4, "{} {}", buffer, 16); },
         TLX_ERR_NMOS_INVALID_REQUEST},
        {"memory structure unknown",
         [&](TLX_HANDLE h) { return TLQ_ReadBramStructure(h, 11, 0, &v, buffer, 4, 0); },
         TLX_ERR_INVALID_BRAM_STRUCTURE},
        {"memory read past the end",
         [&](TLX_HANDLE h) { return TLQ_ReadBramStructure(h, 10, 2, &v, buffer, 4, 0); },
         TLX_ERR_INVALID_BRAM_STRUCTURE},
        {"memory read huge offset",
         [&](TLX_HANDLE h) { return TLQ_ReadBramStructure(h, 10, 0xFFFFFFFF, &v, buffer, 4, 0); },
         TLX_ERR_INVALID_BRAM_STRUCTURE},
        {"memory read flags", [&](TLX_HANDLE h) { return TLQ_ReadBramStructure(h, 10, 0, &v, buffer, 4, 1); },
         TLX_ERR_INVALID_VALUE},
        {"auto start of unknown base", [&](TLX_HANDLE h) { return TLQ_DisableAutomaticHardwareStart(h, 1); },
         TLX_ERR_INVALID_STREAM_BASE},
        {"auto detection of unknown base",
         [&](TLX_HANDLE h) { return TLQ_SetPreventStreamAutoDetectionEnabled(h, 1, 1); },
         TLX_ERR_INVALID_STREAM_BASE},
    };
    // One handle serves all rows, so a refusal that damaged the handle would show up as wrong
    // statuses in the rows after it.
    Handle h(0);
    for (const auto& c : cases)
    {
        // A mismatch does not end the loop, so one run reports each failing row by its name.
        EXPECT_EQ(c.call(h), c.expected) << c.name;
        // The failure is logged, and its text starts with the function that failed.
        const auto logged = tsim::call_log().back();
        // The entry has to be fetched straight after the call, before another API call can add its
        // own.
        EXPECT_EQ(logged.status, c.expected) << c.name;
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // for a text such as "TLQ_StartHardwareStream: ..." and npos when the name comes later or
        // is absent.
        EXPECT_EQ(last_error().rfind(logged.function + ": ", 0), 0u) << c.name << ": " << last_error();
    }
    // Nothing above changed the board.
    EXPECT_FALSE(tsim::board_status(0).locked);
    // The refused NMOS calls, such as command 5 or the request "[1,2]", must be stopped before
    // they are recorded as commands of the board.
    EXPECT_TRUE(tsim::nmos_commands(0).empty());
}

// Covers a null handle and a non-null value that no open call returned. Both get the same status,
// also from the close function, so a caller cannot tell the two cases apart by it.
TEST_F(BadInputTest, HandleArgumentsThatAreNoHandles)
{
    uint32_t v = 0;
    const TLX_HANDLE made_up = reinterpret_cast<TLX_HANDLE>(uintptr_t{0xDEADBEEF});
    // The cast gives both elements one type. With a plain nullptr the braced list would mix
    // nullptr_t and TLX_HANDLE, and the loop would not compile.
    for (TLX_HANDLE h : {static_cast<TLX_HANDLE>(nullptr), made_up})
    {
        EXPECT_EQ(TLX_GetBoardCapability(h, TLX_IPCAP_PTP, &v), TLX_ERR_INVALID_HANDLE);
        EXPECT_EQ(TLQ_LockBoard(h), TLX_ERR_INVALID_HANDLE);
        EXPECT_EQ(TLQ_UnlockBoard(h), TLX_ERR_INVALID_HANDLE);
        // A null response is acceptable when its size is 0, so the handle is the only wrong
        // argument here. With a size of 16 the table above expects a null pointer error instead.
        EXPECT_EQ(TLQ_NMOS_Call(h, 3, "{}", nullptr, 0), TLX_ERR_INVALID_HANDLE);
        EXPECT_EQ(TLX_CloseBoardHandle(h), TLX_ERR_INVALID_HANDLE);
    }
}

// Spoils one argument at a time: first a null buffer with a usable size, then a real buffer with
// no room.
TEST_F(BadInputTest, TextFunctionsRefuseBadBuffers)
{
    char c = 'x';
    EXPECT_EQ(TLX_GetLastErrorMessage(nullptr, 10), TLX_ERR_NULL_POINTER);
    EXPECT_EQ(TLX_GetLastErrorMessage(&c, 0), TLX_ERR_INVALID_SIZE);
    // With size 0 not even the terminating null character may be written, so the preset letter has
    // to survive.
    EXPECT_EQ(c, 'x');
}

// Board 1 can be opened like any other, but its NMOS functions have nothing to talk to. The
// arguments are otherwise valid, so the status must come from the absent node.
TEST_F(BadInputTest, NmosCallsOnABoardWithoutNodeAreRefused)
{
    Handle h(1);
    uint8_t record[TLQ_NMOS_ASYNC_EVENT_SIZE];
    uint8_t bytes[4];
    uint32_t word = 0;
    EXPECT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_PROBE_SUPPORT, "{}", nullptr, 0), TLX_ERR_NMOS_NOT_AVAILABLE);
    EXPECT_EQ(TLQ_NMOS_ReadAsyncQueue(h, record), TLX_ERR_NMOS_NOT_AVAILABLE);
    // The table above uses structure 10 at offset 0 as the valid address on board 0, so the
    // address is not what gets refused here.
    EXPECT_EQ(TLQ_ReadBramStructure(h, 10, 0, &word, bytes, 4, 0), TLX_ERR_NMOS_NOT_AVAILABLE);
    // The simulator's control interface reports the same condition by an exception, where the C
    // API returns a status.
    EXPECT_THROW(tsim::push_event(1, tsim::system_changed_event(5, 3, 0)), tsim::ControlError);
}

} // namespace
