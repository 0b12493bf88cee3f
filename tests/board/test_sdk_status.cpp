/*
 * Checks how an SDK status number turns into an exception: which class is thrown, how its message
 * is composed and which last error text it carries. The first tests pass plain numbers to
 * check_sdk_status or build the exceptions directly. The LastErrorTest cases instead load a
 * simulated board, make its lock call fail with a chosen text and pass the returned status on,
 * because that text has to come from the SDK.
 */
#include "board/wrapper/ApiException.h"
#include "board/wrapper/check_sdk_status.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <set>

namespace
{

using namespace Quorvane::Wrapper;
using board_test::SimulatedBoardTest;

// The statuses after which the board stays usable; every other nonzero one is fatal.
const std::set<std::uint32_t> recoverable_statuses = {2,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14, 15, 16,
                                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                                      30, 31, 32, 33, 41, 45, 50, 58, 59, 60, 63, 64};

// The number is passed as text of its own because the message shows the status as signed, while
// the SDK text is looked up with the unsigned value: 0xFFFFFFFF is shown as -1.
std::string expected_message(const std::string& context, std::uint32_t status, const std::string& shown)
{
    return context + " (API error " + shown + " --> " + TLX_ERRORCODE_ToPrettyString(status) + ")";
}

TEST(CheckSdkStatusTest, StatusZeroIsSilent)
{
    EXPECT_NO_THROW(check_sdk_status(0, "Failed to lock board"));
}

TEST(CheckSdkStatusTest, EveryNonzeroStatusThrowsTheClassOfItsTable)
{
    std::vector<std::uint32_t> statuses;
    // Runs past 64, the highest recoverable status, so the gaps in the table and the numbers
    // beyond its end are covered as well.
    for (std::uint32_t status = 1; status <= 80; ++status)
    {
        statuses.push_back(status);
    }
    statuses.push_back(1000);
    // The largest status that stays positive as an int; the next one turns into -1 in the
    // exception's code.
    statuses.push_back(0x7FFFFFFFu);
    statuses.push_back(0xFFFFFFFFu);

    for (const std::uint32_t status : statuses)
    {
        SCOPED_TRACE("status " + std::to_string(status));
        const bool recoverable = recoverable_statuses.count(status) != 0;
        try
        {
            check_sdk_status(status, "context");
            // Does not leave the test as FAIL would, so the remaining statuses are still checked.
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const RecoverableApiException& e)
        {
            // An exception of neither class escapes both handlers and fails the test, so a plain
            // ApiException would not pass unnoticed.
            EXPECT_TRUE(recoverable);
            EXPECT_EQ(static_cast<int>(status), e.code);
        }
        catch (const UnrecoverableApiException& e)
        {
            EXPECT_FALSE(recoverable);
            EXPECT_EQ(static_cast<int>(status), e.code);
        }
    }
}

TEST(CheckSdkStatusTest, MessageJoinsContextSignedStatusAndSdkText)
{
    try
    {
        check_sdk_status(42, "Failed to get stream state");
        FAIL() << "nothing thrown";
    }
    catch (const ApiException& e)
    {
        EXPECT_EQ(expected_message("Failed to get stream state", 42, "42"), e.what());
        EXPECT_EQ(e.message, e.what());
    }
    try
    {
        check_sdk_status(0xFFFFFFFFu, "ctx");
        FAIL() << "nothing thrown";
    }
    catch (const UnrecoverableApiException& e)
    {
        EXPECT_EQ(expected_message("ctx", 0xFFFFFFFFu, "-1"), e.what());
        EXPECT_EQ(-1, e.code);
    }
}

TEST(ApiExceptionTest, WhatIsTheMessageNeverTheLastError)
{
    // The arguments are code, message and last error; each text differs, so a mix-up between
    // objects or fields shows.
    const RecoverableApiException recoverable(2, "message r", "last r");
    const UnrecoverableApiException unrecoverable(3, "message u", "last u");
    const ApiException base(4, "message b", "last b");
    const UnavailableResource unavailable("message a");

    EXPECT_STREQ("message r", recoverable.what());
    EXPECT_STREQ("message u", unrecoverable.what());
    EXPECT_STREQ("message b", base.what());
    EXPECT_STREQ("message a", unavailable.what());
    EXPECT_EQ("last r", recoverable.last_error);
    // This class takes only a message: its code is fixed at 5 and its last error stays empty.
    EXPECT_EQ(5, unavailable.code);
    EXPECT_TRUE(unavailable.last_error.empty());

    // Copies keep everything (exceptions are caught and rethrown by value elsewhere).
    const RecoverableApiException copy = recoverable;
    EXPECT_STREQ("message r", copy.what());
    EXPECT_EQ(2, copy.code);
    EXPECT_EQ("last r", copy.last_error);
}

class LastErrorTest : public SimulatedBoardTest
{
};

TEST_F(LastErrorTest, ExceptionCarriesTheSdkLastErrorOfTheFailedCall)
{
    load(board_test::ip_board());
    TLX_HANDLE handle = nullptr;
    ASSERT_EQ(TLX_OK, TLX_OpenBoardHandle(0, &handle, nullptr, 0));
    fail("TLQ_LockBoard", TLX_ERR_BOARD_BUSY, 1, false, "the board is busy elsewhere");

    try
    {
        // The check receives just the status and the context, so it has to fetch the last error
        // itself. No other SDK call is made here between the failing lock and the check.
        check_sdk_status(TLQ_LockBoard(handle), "Failed to lock board");
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ("the board is busy elsewhere", e.last_error);
        EXPECT_EQ(expected_message("Failed to lock board", 2, "2"), e.what());
    }
    TLX_CloseBoardHandle(handle);
}

TEST_F(LastErrorTest, LongLastErrorIsCutToTheBuffer)
{
    load(board_test::ip_board());
    TLX_HANDLE handle = nullptr;
    ASSERT_EQ(TLX_OK, TLX_OpenBoardHandle(0, &handle, nullptr, 0));
    fail("TLQ_LockBoard", TLX_ERR_FAILED, 1, false, std::string(5000, 'x'));

    try
    {
        check_sdk_status(TLQ_LockBoard(handle), "Failed to lock board");
        FAIL() << "nothing thrown";
    }
    catch (const UnrecoverableApiException& e)
    {
        // Of the 5000 characters 2047 remain, which with a terminating zero fill 2048 bytes.
        EXPECT_EQ(std::string(2047, 'x'), e.last_error);
    }
    TLX_CloseBoardHandle(handle);
}

} // namespace
