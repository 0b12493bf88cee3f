// Failure injection and the call log.
#include "sim_test_support.h"

#include <cstdlib>
#include <vector>

namespace
{

using FailureTest = SimTest;

// Makes exactly one TLQ_LockBoard call and unlocks only if that succeeded, so a test can count
// lock calls one by one without leaving the board locked. The status returned is that of the lock.
TLX_STATUS lock_and_unlock(TLX_HANDLE h)
{
    const auto status = TLQ_LockBoard(h);
    if (status == TLX_OK)
    {
        TLQ_UnlockBoard(h);
    }
    return status;
}

TEST_F(FailureTest, OnceOnTheNthCall)
{
    // No board is given, so calls on any board count. With the call number 2 and always false,
    // four calls give OK, busy, OK, OK.
    tsim::inject_failure(
        {"TLQ_LockBoard", std::nullopt, 2, false, TLX_ERR_BOARD_BUSY, "board busy with a flash"});
    Handle h(0);
    EXPECT_EQ(lock_and_unlock(h), TLX_OK);
    EXPECT_EQ(lock_and_unlock(h), TLX_ERR_BOARD_BUSY);
    EXPECT_EQ(last_error(), "board busy with a flash");
    EXPECT_FALSE(tsim::board_status(0).locked); // the failed call did nothing
    EXPECT_EQ(lock_and_unlock(h), TLX_OK);
    EXPECT_EQ(lock_and_unlock(h), TLX_OK);
}

TEST_F(FailureTest, AlwaysFromTheNthCallOn)
{
    tsim::FailureRule rule;
    rule.function = "TLQ_GetStreamState";
    // With always set, call 1 succeeds and call 2 and later ones fail until clear_failures removes
    // the rule.
    rule.nth = 2;
    rule.always = true;
    rule.status = TLX_ERR_HARDWARE_FAULT;
    tsim::inject_failure(rule);
    Handle h(0);
    uint32_t w[5];
    auto state = [&] { return TLQ_GetStreamState(h, 0, k_st2110, &w[0], &w[1], &w[2], &w[3], &w[4]); };
    EXPECT_EQ(state(), TLX_OK);
    EXPECT_EQ(state(), TLX_ERR_HARDWARE_FAULT);
    // The rule sets no text of its own, so the message is made from the function name.
    EXPECT_EQ(last_error(), "TLQ_GetStreamState: injected failure");
    EXPECT_EQ(state(), TLX_ERR_HARDWARE_FAULT);
    tsim::clear_failures();
    EXPECT_EQ(state(), TLX_OK);
}

TEST_F(FailureTest, BoardSpecificRulesCountOnlyThatBoard)
{
    tsim::FailureRule rule;
    rule.function = "TLX_GetBoardCapability";
    rule.board = 1;
    rule.status = TLX_ERR_DEVICE_IO;
    tsim::inject_failure(rule);
    Handle zero(0);
    Handle one(1);
    uint32_t v = 0;
    // This call comes first on purpose. If it counted towards the rule for board 1, the next call
    // would be the second one and would not fail.
    EXPECT_EQ(TLX_GetBoardCapability(zero, TLX_IPCAP_PTP, &v), TLX_OK);
    EXPECT_EQ(TLX_GetBoardCapability(one, TLX_IPCAP_PTP, &v), TLX_ERR_DEVICE_IO);
    EXPECT_EQ(TLX_GetBoardCapability(one, TLX_IPCAP_PTP, &v), TLX_OK);
}

TEST_F(FailureTest, CallsWithAnInvalidHandleAreNotCounted)
{
    tsim::inject_failure({"TLQ_UnlockBoard", std::nullopt, 1, false, TLX_ERR_TIMEOUT, ""});
    // Had this call been counted, it would have used up the rule for the first call, and the
    // unlock with a valid handle would not time out.
    EXPECT_EQ(TLQ_UnlockBoard(nullptr), TLX_ERR_INVALID_HANDLE);
    Handle h(0);
    ASSERT_EQ(TLQ_LockBoard(h), TLX_OK);
    EXPECT_EQ(TLQ_UnlockBoard(h), TLX_ERR_TIMEOUT);
    // The injected timeout left the board locked, so there is still a lock to release.
    EXPECT_EQ(TLQ_UnlockBoard(h), TLX_OK);
}

TEST_F(FailureTest, OpenCountAndModelCanFail)
{
    // These three functions are called without an open handle; the rules for opening and for the
    // model still match by board number.
    tsim::inject_failure({"TLX_OpenBoardHandle", 0, 1, false, TLX_ERR_BOARD_OPEN_FAILED, ""});
    tsim::inject_failure({"TLX_GetApiInfo", std::nullopt, 1, false, TLX_ERR_DRIVER_NOT_LOADED, ""});
    tsim::inject_failure({"TLX_GetBoardModel", 0, 1, false, TLX_ERR_FAILED, ""});
    TLX_HANDLE h = nullptr;
    EXPECT_EQ(TLX_OpenBoardHandle(0, &h, nullptr, 0), TLX_ERR_BOARD_OPEN_FAILED);
    EXPECT_EQ(tsim::board_status(0).open_handles, 0u);
    uint32_t count = 0;
    EXPECT_EQ(TLX_GetApiInfo(nullptr, &count), TLX_ERR_DRIVER_NOT_LOADED);
    // This function returns a pointer and no status, so the injected failure shows up as nullptr.
    // The rule fires once, and the next call returns the name.
    EXPECT_EQ(TLX_GetBoardModel(0), nullptr);
    EXPECT_STREQ(TLX_GetBoardModel(0), "Quorvane IPX-22");
}

// Refused are a rule without a function name, one whose status is TLX_OK, and one for call 0,
// since calls are counted from 1.
TEST_F(FailureTest, RulesThatCannotFireAreRefused)
{
    EXPECT_THROW(tsim::inject_failure({"", std::nullopt, 1, false, TLX_ERR_FAILED, ""}), tsim::ControlError);
    EXPECT_THROW(tsim::inject_failure({"TLQ_LockBoard", std::nullopt, 1, false, TLX_OK, ""}),
                 tsim::ControlError);
    EXPECT_THROW(tsim::inject_failure({"TLQ_LockBoard", std::nullopt, 0, false, TLX_ERR_FAILED, ""}),
                 tsim::ControlError);
}

TEST_F(FailureTest, CallLogRecordsFunctionBoardArgumentsAndStatus)
{
    Handle h(0);
    // Cleared after the handle is opened, so that entries 0 to 2 are exactly the three calls
    // below.
    tsim::clear_call_log();
    ASSERT_EQ(TLQ_SetStreamPropertyFromIndex(h, 4, k_st2110, TLX_ST2110_DESTINATION_PORT_LEG0, 5010), TLX_OK);
    // The node holds no device x: the refusal is logged with its request all the same.
    EXPECT_EQ(TLQ_NMOS_Call(h, 7, "{\"id\":\"x\"}", nullptr, 0), TLX_ERR_NMOS_COMMAND_REFUSED);
    uint32_t v = 0;
    EXPECT_EQ(TLX_GetChannelProperty(h, 0, 9, TLX_CHANNELTYPE, &v), TLX_ERR_INVALID_CHANNEL);

    const auto log = tsim::call_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].function, "TLQ_SetStreamPropertyFromIndex");
    EXPECT_EQ(log[0].board, 0u);
    EXPECT_EQ(log[0].arg("index"), 4u);
    EXPECT_EQ(log[0].arg("base"), k_st2110);
    EXPECT_EQ(log[0].arg("id"), TLX_ST2110_DESTINATION_PORT_LEG0);
    EXPECT_EQ(log[0].arg("value"), 5010u);
    // For an NMOS call, text holds the request as it was passed in.
    EXPECT_EQ(log[1].text, "{\"id\":\"x\"}");
    EXPECT_EQ(log[2].status, TLX_ERR_INVALID_CHANNEL);
    EXPECT_LT(log[0].sequence, log[1].sequence);
    // board and index appear in decimal, while base, id and value appear in hexadecimal: 5010 is
    // 0x1392.
    EXPECT_EQ(log[0].to_string(), "TLQ_SetStreamPropertyFromIndex(board=0, index=4, base=0x20000000, "
                                  "id=0x2000000B, value=0x1392) -> 0");
    EXPECT_EQ(tsim::call_log("TLQ_NMOS_Call").size(), 1u);

    tsim::clear_call_log();
    EXPECT_TRUE(tsim::call_log().empty());
}

TEST_F(FailureTest, CallLogKeepsTheNewestEntriesUpToItsLimit)
{
    Handle h(0);
    tsim::set_call_log_limit(3);
    uint32_t v = 0;
    for (uint32_t i = 0; i < 5; ++i)
    {
        // The status is ignored because the log also records calls that are refused.
        TLX_GetChannelProperty(h, 0, i, TLX_CHANNELTYPE, &v);
    }
    const auto log = tsim::call_log();
    ASSERT_EQ(log.size(), 3u);
    // Channels 0 to 4 were asked for. With room for three, entries 0 and 1 are dropped and
    // channels 2, 3 and 4 remain, oldest first.
    EXPECT_EQ(log[0].arg("channel"), 2u);
    EXPECT_EQ(log[2].arg("channel"), 4u);
    tsim::set_call_log_limit(200000);
    EXPECT_THROW(tsim::set_call_log_limit(0), tsim::ControlError);
}

TEST_F(FailureTest, CallsAreRecordedOnlyWhileRecordingIsOn)
{
    Handle h(0);
    uint32_t v = 0;
    tsim::record_calls(false);
    EXPECT_FALSE(tsim::recording_calls());
    ASSERT_EQ(TLX_GetChannelProperty(h, 0, 0, TLX_CHANNELTYPE, &v), TLX_OK);
    // An empty log would let a test pass on calls it never saw: reading it is an error instead.
    for (const auto& read : std::vector<std::function<void()>>{[] { tsim::call_log(); },
                                                               [] { tsim::call_log("TLQ_LockBoard"); }})
    {
        // Written out instead of using EXPECT_THROW because the message is checked too: it must
        // name record_calls, the function that turns recording on.
        try
        {
            read();
            ADD_FAILURE() << "the log was read while recording was off";
        }
        catch (const tsim::ControlError& e)
        {
            EXPECT_NE(std::string(e.what()).find("record_calls"), std::string::npos) << e.what();
        }
    }
    // The same condition reached through a request comes back as an error reply and not as an
    // exception.
    const auto reply = tsim::handle_request({{"op", "call_log"}});
    EXPECT_FALSE(reply.at("ok"));

    // A failing call still leaves its text while nothing is recorded.
    EXPECT_EQ(TLX_GetChannelProperty(h, 0, 9, TLX_CHANNELTYPE, &v), TLX_ERR_INVALID_CHANNEL);
    EXPECT_NE(last_error().find("TLX_GetChannelProperty: "), std::string::npos) << last_error();

    // Without "on" the request turns recording on. The limit of 2 then keeps channels 1 and 2 of
    // the three calls below, so entry 1 is channel 2.
    ASSERT_TRUE(tsim::handle_request({{"op", "record_calls"}, {"limit", 2}}).at("ok"));
    EXPECT_TRUE(tsim::recording_calls());
    EXPECT_TRUE(tsim::call_log().empty()) << "calls made while recording was off are not in the log";
    for (uint32_t i = 0; i < 3; ++i)
    {
        TLX_GetChannelProperty(h, 0, i, TLX_CHANNELTYPE, &v);
    }
    ASSERT_EQ(tsim::call_log().size(), 2u);
    EXPECT_EQ(tsim::call_log()[1].arg("channel"), 2u);

    // A new rig keeps the switch (and empties the log).
    tsim::load_rig(tsim::Rig::default_rig());
    EXPECT_TRUE(tsim::recording_calls());
    EXPECT_TRUE(tsim::call_log().empty());

    ASSERT_TRUE(tsim::handle_request({{"op", "record_calls"}, {"on", false}}).at("ok"));
    EXPECT_FALSE(tsim::recording_calls());
}

// A C call made after the calling thread's thread-locals are gone (from a static object's
// destructor while the process exits) must still fail cleanly, leaving no text behind.
struct ClosesAStaleHandleAtExit
{
    // Already closed when it is stored here, so closing it once more must give
    // TLX_ERR_INVALID_HANDLE.
    TLX_HANDLE handle;
    ~ClosesAStaleHandleAtExit()
    {
        const TLX_STATUS status = TLX_CloseBoardHandle(handle);
        // Filled with zeros, so it reads as empty text even if the call below writes nothing.
        char buffer[64] = {};
        TLX_GetLastErrorMessage(buffer, sizeof buffer);
        // _Exit: nothing else of this process runs after the check.
        std::_Exit(status == TLX_ERR_INVALID_HANDLE && buffer[0] == '\0' ? 0 : 3);
    }
};

// A plain TEST without the fixture, so the rig is loaded inside the statement. EXPECT_EXIT runs
// that statement in a child process, which lets it call std::exit without ending the test run.
TEST(FailureExitTest, CallFromAStaticDestructorAfterTheThreadLocalsAreGone)
{
    // std::exit destroys the calling thread's thread-locals before static objects, so closer's
    // destructor makes its calls when they are already gone. Exit code 0 therefore comes from the
    // _Exit in that destructor, and 3 means the status or the text was wrong.
    EXPECT_EXIT(
        {
            TLX_HANDLE h = nullptr;
            tsim::load_rig(tsim::Rig::default_rig());
            TLX_OpenBoardHandle(0, &h, nullptr, 0);
            TLX_CloseBoardHandle(h);
            // A long text first, so that the thread's error text lives on the heap.
            TLX_CloseBoardHandle(h);
            static ClosesAStaleHandleAtExit closer{h};
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
