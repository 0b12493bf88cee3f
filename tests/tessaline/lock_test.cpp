// The board lock: one per board across handles, waited for across threads, strict on unlock.
#include "sim_test_support.h"

#include <atomic>
#include <future>

namespace
{

using LockTest = SimTest;

TEST_F(LockTest, SecondLockerOnAnotherThreadWaitsUntilUnlock)
{
    Handle mine(0);
    Handle theirs(0); // another handle of the same board shares the lock
    ASSERT_EQ(TLQ_LockBoard(mine), TLX_OK);

    std::atomic<bool> acquired{false};
    // The lock belongs to a thread, so this task both takes and releases it. It refers to the
    // locals above; they outlive it, because the future is destroyed first and its destructor
    // waits for the task.
    auto other = std::async(std::launch::async,
                            [&]
                            {
                                const auto status = TLQ_LockBoard(theirs);
                                acquired = true;
                                const auto unlocked = TLQ_UnlockBoard(theirs);
                                return std::make_pair(status, unlocked);
                            });
    // Waiting for the waiter count proves that the other thread is inside TLQ_LockBoard. Without
    // it, the check of `acquired` could pass merely because the thread had not started.
    ASSERT_TRUE(wait_until([] { return tsim::board_status(0).lock_waiters == 1; }));
    EXPECT_FALSE(acquired);

    ASSERT_EQ(TLQ_UnlockBoard(mine), TLX_OK);
    // get() returns after the task's own unlock, so the locked state read below is final.
    const auto [status, unlocked] = other.get();
    EXPECT_EQ(status, TLX_OK);
    EXPECT_EQ(unlocked, TLX_OK);
    EXPECT_FALSE(tsim::board_status(0).locked);
}

TEST_F(LockTest, LocksOfDifferentBoardsAreIndependent)
{
    Handle zero(0);
    Handle one(1);
    ASSERT_EQ(TLQ_LockBoard(zero), TLX_OK);
    auto other = std::async(std::launch::async,
                            [&]
                            {
                                // Locking has a statement of its own because the order in which
                                // make_pair's arguments are evaluated is unspecified; with both
                                // calls there, the unlock could run first.
                                const auto locked = TLQ_LockBoard(one);
                                return std::make_pair(locked, TLQ_UnlockBoard(one));
                            });
    const auto [locked, unlocked] = other.get(); // would never return if board 1 shared board 0's lock
    EXPECT_EQ(locked, TLX_OK);
    EXPECT_EQ(unlocked, TLX_OK);
    EXPECT_EQ(TLQ_UnlockBoard(zero), TLX_OK);
}

TEST_F(LockTest, UnlockWithoutTheLockIsAnError)
{
    Handle h(0);
    Handle other_handle(0);
    EXPECT_EQ(TLQ_UnlockBoard(h), TLX_ERR_NOT_LOCKED);

    ASSERT_EQ(TLQ_LockBoard(h), TLX_OK);
    // A second lock by the holding thread fails at once. Waiting would block it on itself.
    EXPECT_EQ(TLQ_LockBoard(h), TLX_ERR_ALREADY_LOCKED);
    EXPECT_EQ(TLQ_LockBoard(other_handle), TLX_ERR_ALREADY_LOCKED); // one lock per board, not per handle
    // Ownership goes by thread, not by handle: the very handle that took the lock cannot release
    // it from elsewhere, and the refused attempt leaves the board locked.
    auto from_other_thread = std::async(std::launch::async, [&] { return TLQ_UnlockBoard(h); });
    EXPECT_EQ(from_other_thread.get(), TLX_ERR_NOT_LOCKED);
    EXPECT_TRUE(tsim::board_status(0).locked);

    // The thread holding the lock may release it through any handle of the board.
    EXPECT_EQ(TLQ_UnlockBoard(other_handle), TLX_OK);
    // One unlock was enough, so the lock does not count: the refused attempts to lock again above
    // added nothing to undo.
    EXPECT_EQ(TLQ_UnlockBoard(other_handle), TLX_ERR_NOT_LOCKED);
}

TEST_F(LockTest, ClosingTheLockingHandleReleasesTheLockForAWaiter)
{
    // A raw handle, since the test closes it itself while it still holds the lock.
    TLX_HANDLE locker = nullptr;
    ASSERT_EQ(TLX_OpenBoardHandle(0, &locker, nullptr, 0), TLX_OK);
    ASSERT_EQ(TLQ_LockBoard(locker), TLX_OK);
    Handle waiter(0);
    auto other = std::async(std::launch::async,
                            [&]
                            {
                                const auto locked = TLQ_LockBoard(waiter);
                                return std::make_pair(locked, TLQ_UnlockBoard(waiter));
                            });
    ASSERT_TRUE(wait_until([] { return tsim::board_status(0).lock_waiters == 1; }));
    // No unlock comes before this; closing alone must wake the waiter, which then owns the lock in
    // the normal way and can release it.
    ASSERT_EQ(TLX_CloseBoardHandle(locker), TLX_OK);
    const auto [locked, unlocked] = other.get();
    EXPECT_EQ(locked, TLX_OK);
    EXPECT_EQ(unlocked, TLX_OK);
}

TEST_F(LockTest, WaiterWhoseHandleGoesAwayGetsAnInvalidHandle)
{
    Handle locker(0);
    ASSERT_EQ(TLQ_LockBoard(locker), TLX_OK);
    TLX_HANDLE doomed = nullptr;
    ASSERT_EQ(TLX_OpenBoardHandle(0, &doomed, nullptr, 0), TLX_OK);
    auto other = std::async(std::launch::async, [&] { return TLQ_LockBoard(doomed); });
    ASSERT_TRUE(wait_until([] { return tsim::board_status(0).lock_waiters == 1; }));
    tsim::load_rig(tsim::Rig::default_rig());
    // The holder never unlocked, so the wait ended because the waiter's own handle died with the
    // old rig, not because the lock came free.
    EXPECT_EQ(other.get(), TLX_ERR_INVALID_HANDLE);
}

TEST_F(LockTest, ManyThreadsTakeTurnsWithoutOverlap)
{
    constexpr int threads = 6;
    constexpr int rounds = 50;
    // Both counters are atomic so that the check itself stays free of data races even if the board
    // lock fails to keep the threads apart.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::future<void>> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.push_back(std::async(std::launch::async,
                                     [&]
                                     {
                                         Handle h(0);
                                         for (int r = 0; r < rounds; ++r)
                                         {
                                             ASSERT_EQ(TLQ_LockBoard(h), TLX_OK);
                                             // fetch_add gives the value before the addition: 0
                                             // for a thread that is alone between lock and unlock,
                                             // 1 or more if another is still there. Six threads of
                                             // 50 rounds make 300 such checks.
                                             if (inside.fetch_add(1) != 0)
                                             {
                                                 ++overlaps;
                                             }
                                             uint32_t v = 0;
                                             EXPECT_EQ(
                                                 TLQ_GetStreamPropertyFromIndex(h, k_rx0_video, k_st2110,
                                                                                TLX_VIDEO_STANDARD, 0, &v),
                                                 TLX_OK);
                                             // Must come before the unlock. The other way round,
                                             // the next thread could take the lock while the count
                                             // still stood at 1 and report an overlap that never
                                             // happened.
                                             inside.fetch_sub(1);
                                             ASSERT_EQ(TLQ_UnlockBoard(h), TLX_OK);
                                         }
                                     }));
    }
    for (auto& w : workers)
    {
        // Waits for the worker and rethrows anything it threw, so the totals below are read once
        // all have finished.
        w.get();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(tsim::board_status(0).locked);
}

} // namespace
