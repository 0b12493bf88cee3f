// Held calls: a call that waits inside the SDK as a hanging driver's would, while the simulator goes
// on serving every other call.
#include "sim_test_support.h"

#include <future>

namespace
{

using std::chrono::milliseconds;

// Walks the simulator's current list of waiting calls. False also covers a call that has not
// reached its hold yet, so the tests poll this through wait_until instead of asking once.
bool held_now(const std::string& function, uint32_t board)
{
    for (const tsim::HeldCall& call : tsim::held_calls())
    {
        if (call.function == function && call.board == board)
        {
            return true;
        }
    }
    return false;
}

// A stream property read of board `board`, on a thread of its own.
std::future<TLX_STATUS> read_on_another_thread(const Handle& handle)
{
    // The task copies the raw handle, not a reference to the parameter, so it stays valid after
    // this function returns.
    const TLX_HANDLE h = handle.get();
    // The async policy matters: a deferred task would first run inside get(), and the tests that
    // wait for the call to show up as held would never see it.
    return std::async(std::launch::async,
                      [h]
                      {
                          uint32_t value = 0;
                          return TLQ_GetStreamPropertyFromIndex(h, k_rx0_video, k_st2110,
                                                                TLX_ST2110_NMOS_ENABLED, 0, &value);
                      });
}

class HoldTest : public SimTest
{
protected:
    // gtest runs this even when an ASSERT has ended the body early, so the release does not depend
    // on the test reaching its last line.
    void TearDown() override { tsim::release_held_calls(); }
};

TEST_F(HoldTest, AHeldCallWaitsWhileEveryOtherCallIsServedAndDoesItsWorkWhenReleased)
{
    Handle board0(0);
    Handle board1(1);
    // The rule is set before the reading thread starts, or the read could pass unheld. Ten minutes
    // is far beyond the test's run, so the release below is what ends the wait.
    tsim::hold_call({"TLQ_GetStreamPropertyFromIndex", 0, std::chrono::minutes(10)});

    auto held = read_on_another_thread(board0);
    // Without this wait the read made below on the test's own thread could be the one the rule
    // catches, and the test itself would hang.
    ASSERT_TRUE(wait_until([] { return held_now("TLQ_GetStreamPropertyFromIndex", 0); }));

    // The same function on the same board, other functions, the other board and the control
    // interface all go on; the rule held one call only.
    uint32_t value = 0;
    EXPECT_EQ(
        TLQ_GetStreamPropertyFromIndex(board0, k_rx0_video, k_st2110, TLX_ST2110_NMOS_ENABLED, 0, &value),
        TLX_OK);
    EXPECT_EQ(TLQ_LockBoard(board0), TLX_OK);
    EXPECT_EQ(TLQ_UnlockBoard(board0), TLX_OK);
    EXPECT_EQ(TLX_GetBoardPropertyEx(board1, TLX_BOARD_TX_CHANNEL_COUNT, 1, &value), TLX_OK);
    EXPECT_EQ(tsim::board_status(0).open_handles, 1u);
    // A zero wait only polls: timeout means the held call has still not returned after all the
    // calls above.
    EXPECT_EQ(held.wait_for(milliseconds(0)), std::future_status::timeout);

    tsim::release_held_calls();
    EXPECT_EQ(held.get(), TLX_OK);
    EXPECT_TRUE(tsim::held_calls().empty());
}

TEST_F(HoldTest, AHoldEndsByItselfAfterItsDurationAndOnlyCatchesItsBoard)
{
    Handle board0(0);
    Handle board1(1);
    tsim::hold_call({"TLX_GetBoardPropertyEx", 1, milliseconds(20)});

    uint32_t value = 0;
    EXPECT_EQ(TLX_GetBoardPropertyEx(board0, TLX_BOARD_TX_CHANNEL_COUNT, 1, &value), TLX_OK);
    EXPECT_TRUE(tsim::held_calls().empty());
    // Returns by itself once the 20 ms are over: nothing here releases it.
    EXPECT_EQ(TLX_GetBoardPropertyEx(board1, TLX_BOARD_TX_CHANNEL_COUNT, 1, &value), TLX_OK);
    EXPECT_TRUE(tsim::held_calls().empty());
}

TEST_F(HoldTest, AHeldCallWhoseBoardWentAwayFailsWithAnInvalidHandle)
{
    Handle board0(0);
    // No board is named, so the rule fits a call on any of them. The list still shows the board
    // the call was made on, which is why the wait below asks for board 0.
    tsim::hold_call({"TLQ_GetStreamPropertyFromIndex", std::nullopt, std::chrono::minutes(10)});
    auto held = read_on_another_thread(board0);
    ASSERT_TRUE(wait_until([] { return held_now("TLQ_GetStreamPropertyFromIndex", 0); }));

    tsim::load_rig(tsim::Rig::default_rig()); // ends the hold, and every handle with it

    // The handle was good when the call came in. The error shows that it is looked up after the
    // wait, not only before.
    EXPECT_EQ(held.get(), TLX_ERR_INVALID_HANDLE);
}

TEST_F(HoldTest, BadHoldRulesAreRefused)
{
    EXPECT_THROW(tsim::hold_call({"", 0, milliseconds(10)}), tsim::ControlError);
    EXPECT_THROW(tsim::hold_call({"TLQ_LockBoard", 0, milliseconds(0)}), tsim::ControlError);
    // The same kind of refusal comes back as a reply instead of an exception: ok is false and the
    // error names the missing member.
    const auto reply = tsim::handle_request({{"op", "hold_call"}, {"function", "TLQ_LockBoard"}});
    EXPECT_EQ(reply.at("ok"), false);
    EXPECT_NE(reply.at("error").get<std::string>().find("duration_ms"), std::string::npos) << reply.dump();
}

TEST_F(HoldTest, ControlRequestsHoldListAndReleaseCalls)
{
    Handle board0(0);
    auto reply = tsim::handle_request({{"op", "hold_call"},
                                       {"function", "TLQ_GetStreamPropertyFromIndex"},
                                       {"board", 0},
                                       {"duration_ms", 600000}});
    ASSERT_EQ(reply.at("ok"), true) << reply.dump();
    auto held = read_on_another_thread(board0);
    ASSERT_TRUE(wait_until(
        []
        {
            const auto listed = tsim::handle_request({{"op", "held_calls"}});
            // Compares the whole list, so a second held call or an extra member in the entry would
            // keep this from becoming true.
            return listed.at("calls") ==
                   nlohmann::json::array({{{"function", "TLQ_GetStreamPropertyFromIndex"}, {"board", 0}}});
        }));

    reply = tsim::handle_request({{"op", "release_held_calls"}});
    ASSERT_EQ(reply.at("ok"), true) << reply.dump();
    EXPECT_EQ(held.get(), TLX_OK);
    EXPECT_EQ(tsim::handle_request({{"op", "held_calls"}}).at("calls"), nlohmann::json::array());
}

} // namespace
