// The rule that keeps a failure repeating pass after pass from filling the log.
#include "model/ReadFailures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::halvistra::testing
{
namespace
{

using std::chrono::seconds;
using ::testing::ElementsAre;

SteadyClock::time_point at(seconds s)
{
    return SteadyClock::time_point{} + s;
}

// A part's failure is written when it begins and when its text changes; a repeat is counted, and
// the count is told, with every part that repeated (one read again since included), once the first
// repeat not yet told is an interval old.
TEST(RepeatedFailures, WritesBeginningsAndChangesAndTellsRepeatsOnceAnInterval)
{
    RepeatedFailures<int> told;
    EXPECT_TRUE(told.failed(1, "a", at(seconds(0))));
    EXPECT_TRUE(told.failed(2, "a", at(seconds(0))));
    EXPECT_FALSE(told.pass_over(at(seconds(0))));
    for (int s = 1; s <= 60; ++s)
    {
        EXPECT_FALSE(told.failed(1, "a", at(seconds(s))));
        if (s <= 10)
        {
            EXPECT_FALSE(told.failed(2, "a", at(seconds(s))));
        }
        else if (s == 11)
        {
            EXPECT_EQ(told.read(2), 11u) << "failed in 11 passes";
            EXPECT_FALSE(told.read(2)) << "said once";
        }
        const auto due = told.pass_over(at(seconds(s)));
        ASSERT_FALSE(due) << s;
    }
    EXPECT_TRUE(told.failed(1, "b", at(seconds(61)))) << "a different failure";
    EXPECT_FALSE(told.failed(1, "b", at(seconds(61))));
    const auto due = told.pass_over(at(seconds(61)));
    ASSERT_TRUE(due);
    EXPECT_EQ(due->left_out, 71u);
    EXPECT_THAT(due->parts, ElementsAre(1, 2));
    EXPECT_FALSE(told.pass_over(at(seconds(62)))) << "counting again from the next repeat";
    EXPECT_FALSE(told.failed(1, "b", at(seconds(63))));
    EXPECT_FALSE(told.pass_over(at(seconds(122))));
    const auto next = told.pass_over(at(seconds(123)));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->left_out, 1u);
    EXPECT_THAT(next->parts, ElementsAre(1));
}

// A part no longer looked at for an interval is forgotten: its failure, when it comes again, is a
// beginning. One looked at less often than that stays a repeat.
TEST(RepeatedFailures, ForgetsAPartNoLongerLookedAt)
{
    RepeatedFailures<int> told;
    EXPECT_TRUE(told.failed(1, "a", at(seconds(0))));
    EXPECT_TRUE(told.failed(2, "a", at(seconds(0))));
    for (int s = 30; s <= 90; s += 30)
    {
        EXPECT_FALSE(told.failed(2, "a", at(seconds(s))));
        told.pass_over(at(seconds(s)));
    }
    EXPECT_TRUE(told.failed(1, "a", at(seconds(91))));
    EXPECT_FALSE(told.failed(2, "a", at(seconds(91))));
    EXPECT_FALSE(told.read(3));
}

} // namespace
} // namespace quorvane::halvistra::testing
