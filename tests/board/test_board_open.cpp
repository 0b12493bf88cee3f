/*
 * Checks how a board is opened, closed and asked for its basic facts, against a simulated SDK that
 * logs the calls made to it. A test describes its boards, loads them, may arrange for an SDK call
 * to fail, then opens a Board and compares the logged calls and the simulator's count of open
 * handles with what it expects. The main rule under test is that a handle the SDK gave out is
 * closed exactly once, whether its board is destroyed, moved or fails part-way through opening. A
 * failure meant for a later query is set after the open, because opening makes many SDK calls of
 * its own.
 */
#include "board/wrapper/ApiException.h"
#include "board/wrapper/Board.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <memory>
#include <optional>

namespace
{

using namespace Quorvane::Wrapper;
using board_test::SimulatedBoardTest;
namespace sim = tessaline::sim;

// The helpers rebuild history from the SDK call log rather than from a Board, so they still work
// once the board is gone. They see just what was logged since the log was last cleared.
class BoardOpenTest : public SimulatedBoardTest
{
protected:
    // The handles the SDK gave out and took back, in call order.
    static std::vector<std::uint64_t> opened_handles()
    {
        std::vector<std::uint64_t> handles;
        for (const auto& call : calls("TLX_OpenBoardHandle"))
        {
            // A refused open gives out no handle. If it were listed, it would look like a handle
            // that nobody closed.
            if (call.status == TLX_OK)
            {
                handles.push_back(*call.arg("handle"));
            }
        }
        return handles;
    }

    // Takes close calls whatever their status, so a second close of the same handle adds an entry
    // and breaks the comparison with opened_handles().
    static std::vector<std::uint64_t> closed_handles()
    {
        std::vector<std::uint64_t> handles;
        for (const auto& call : calls("TLX_CloseBoardHandle"))
        {
            handles.push_back(*call.arg("handle"));
        }
        return handles;
    }

    // Lets a test tell a fresh read from a remembered value: a cached answer would leave this
    // count unchanged.
    static std::size_t reads_of(std::uint32_t property_id)
    {
        std::size_t count = 0;
        for (const auto& call : calls("TLX_GetBoardPropertyEx"))
        {
            count += call.arg("id") == property_id ? 1 : 0;
        }
        return count;
    }
};

TEST_F(BoardOpenTest, DestroyingAnOpenedBoardClosesItsHandleOnce)
{
    load(board_test::ip_board());
    {
        Board board = Board::open(0);
        EXPECT_EQ(1u, sim::board_status(0).open_handles);
        EXPECT_TRUE(closed_handles().empty());
    }
    // Without this check, two empty lists would compare equal on the next line and a board that
    // opened no handle would pass.
    ASSERT_EQ(1u, opened_handles().size());
    EXPECT_EQ(opened_handles(), closed_handles());
    EXPECT_EQ(0u, sim::board_status(0).open_handles);
}

TEST_F(BoardOpenTest, OpenPassesTheIndexAndNoFlags)
{
    // Two boards are loaded so that index 1 exists and differs from 0, which an ignored index
    // could also produce.
    load({board_test::plain_board(), board_test::ip_board()});
    Board board = Board::open(1);
    EXPECT_EQ(1u, board.board_index());
    const auto open = calls("TLX_OpenBoardHandle").at(0);
    EXPECT_EQ(1u, *open.arg("index"));
    EXPECT_EQ(0u, *open.arg("flags"));
}

TEST_F(BoardOpenTest, MovedFromBoardClosesNothing)
{
    load(board_test::ip_board());
    auto first = std::make_unique<Board>(Board::open(0));
    auto second = std::make_unique<Board>(std::move(*first));
    // If the move had left the handle behind in the first board, it would be closed here, while
    // the second board still needs it.
    first.reset();
    EXPECT_TRUE(closed_handles().empty());
    EXPECT_EQ(1u, sim::board_status(0).open_handles);
    EXPECT_EQ(0u, second->board_index());
    EXPECT_FALSE(second->serial_number().empty()) << "the moved-into board still reaches the SDK";
    second.reset();
    EXPECT_EQ(opened_handles(), closed_handles());
}

TEST_F(BoardOpenTest, MoveAssignmentClosesTheTargetsOwnHandleFirst)
{
    load({board_test::ip_board(), board_test::ip_board()});
    auto target = std::make_unique<Board>(Board::open(0));
    auto source = std::make_unique<Board>(Board::open(1));
    const auto handles = opened_handles();
    ASSERT_EQ(2u, handles.size());

    *target = std::move(*source);
    // Both boards had a handle, so the assignment must close handles[0], the target's old one, and
    // take over handles[1]. Dropping the old handle without closing it would leak it.
    EXPECT_EQ(std::vector<std::uint64_t>{handles[0]}, closed_handles());
    EXPECT_EQ(1u, target->board_index());

    // The emptied source adds no close. The target then closes handles[1], which makes the closed
    // list equal the opened list, order included.
    source.reset();
    target.reset();
    EXPECT_EQ(handles, closed_handles());
}

TEST_F(BoardOpenTest, CloseHookRunsOnceWithTheBoardBeforeTheHandleCloses)
{
    load(board_test::ip_board());
    int runs = 0;
    // A start value the hook cannot produce here. If the hook did not run, 99 would stay and the
    // comparison with 0 would fail, while a start value of 0 would hide it.
    std::uint64_t closes_seen_by_hook = 99;
    {
        Board board = Board::open(0,
                                  [&](Board& b)
                                  {
                                      ++runs;
                                      EXPECT_EQ(0u, b.board_index());
                                      closes_seen_by_hook = closed_handles().size();
                                      // The handle still works inside the hook.
                                      EXPECT_NO_THROW(b.rx_channel_count());
                                  });
        // The hook must travel with the handle. It may not run at the move, nor a second time when
        // the moved-from board is destroyed at the end of the scope.
        Board moved = std::move(board);
        EXPECT_EQ(0, runs);
    }
    EXPECT_EQ(1, runs);
    EXPECT_EQ(0u, closes_seen_by_hook);
    EXPECT_EQ(opened_handles(), closed_handles());
}

// The hook throws while the board is destroyed at the end of the scope, and nothing in the test
// catches it. The test therefore needs the exception to stay inside the board's clean-up as well
// as the handle to be closed.
TEST_F(BoardOpenTest, ThrowingCloseHookStillClosesTheHandle)
{
    load(board_test::ip_board());
    {
        Board board = Board::open(0, [](Board&) { throw std::runtime_error("hook failed"); });
    }
    EXPECT_EQ(opened_handles(), closed_handles());
    EXPECT_EQ(1u, closed_handles().size());
}

// Each open gets a handle of its own, so destroying one board lowers the count from 2 to 1 and the
// other board can still query the SDK.
TEST_F(BoardOpenTest, TwoOpensOfOneBoardAreIndependent)
{
    load(board_test::ip_board());
    auto first = std::make_unique<Board>(Board::open(0));
    auto second = std::make_unique<Board>(Board::open(0));
    EXPECT_EQ(2u, sim::board_status(0).open_handles);
    first.reset();
    EXPECT_EQ(1u, sim::board_status(0).open_handles);
    EXPECT_NO_THROW(second->rx_channel_count());
    second.reset();
    EXPECT_EQ(opened_handles(), closed_handles());
}

// One way for an open to fail. The failure comes either from a named SDK call or from a changed
// board description, and the last three fields say what the caller must see.
struct FailedOpenCase
{
    std::string name;
    std::function<void(sim::BoardSetup&)> change_board;
    std::string failing_function; // empty: the board itself fails
    // Counts calls of failing_function from 1. Rows with an empty function name put 0 here, and
    // the test does not read it.
    std::uint32_t nth;
    TLX_STATUS status;
    // Picks which of the two exception classes has to arrive.
    bool recoverable;
    bool handle_was_opened;
};

// Names the case in test output rather than dumping its bytes.
void PrintTo(const FailedOpenCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedOpenTest : public BoardOpenTest, public ::testing::WithParamInterface<FailedOpenCase>
{
};

TEST_P(FailedOpenTest, FailureReachesTheCallerAndNoHandleIsLeftOpen)
{
    const auto& c = GetParam();
    auto setup = board_test::ip_board();
    // The VLAN entry and its capability give the open a VLAN list to fetch, which the VlanList row
    // needs for its second list call.
    setup.vlans.push_back(sim::VlanSetup{128 + 256 + 65536, 0, 0});
    setup.capabilities[TLX_IPCAP_VLAN] = sim::Reading::of(1);
    if (c.change_board)
    {
        // Runs on the finished description and before load(), so a row can override what the lines
        // above have set.
        c.change_board(setup);
    }
    load(setup);
    if (!c.failing_function.empty())
    {
        fail(c.failing_function, c.status, c.nth);
    }

    try
    {
        Board board = Board::open(0);
        // FAIL() returns from the test at once, so the handle checks below run just for opens that
        // threw.
        FAIL() << "the open succeeded";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_TRUE(c.recoverable) << e.what();
        EXPECT_EQ(static_cast<int>(c.status), e.code);
    }
    catch (const UnrecoverableApiException& e)
    {
        EXPECT_FALSE(c.recoverable) << e.what();
        EXPECT_EQ(static_cast<int>(c.status), e.code);
    }

    // When the handle call itself fails, both lists are empty. In the other rows the handle exists
    // before the failure, and the unfinished open has to give it back.
    EXPECT_EQ(c.handle_was_opened ? 1u : 0u, opened_handles().size());
    EXPECT_EQ(opened_handles(), closed_handles()) << "every handle opened is closed exactly once";
    EXPECT_EQ(0u, sim::board_status(0).open_handles);
}

// The rows move the failure further and further into the open, from the handle call to the
// creators. The channel type row fails the second type read, after one has worked, and the VLAN
// row fails the second list call. The last two rows attach the failure to a property or capability
// instead of a call number, so they hold even if the number of earlier reads changes.
INSTANTIATE_TEST_SUITE_P(Paths, FailedOpenTest,
                         ::testing::Values(FailedOpenCase{"OpenHandle", nullptr, "TLX_OpenBoardHandle", 1,
                                                          TLX_ERR_BOARD_OPEN_FAILED, false, false},
                                           FailedOpenCase{"RxCount", nullptr, "TLX_GetBoardPropertyEx", 1,
                                                          TLX_ERR_PROPERTY_NOT_AVAILABLE, true, true},
                                           FailedOpenCase{"ChannelType", nullptr, "TLX_GetChannelProperty", 2,
                                                          TLX_ERR_INVALID_CHANNEL, true, true},
                                           FailedOpenCase{"IpCapability", nullptr, "TLX_GetBoardCapability",
                                                          1, TLX_ERR_DEVICE_IO, false, true},
                                           FailedOpenCase{"VlanList", nullptr, "TLX_GetVlanInterfaces", 2,
                                                          TLX_ERR_VLAN_NOT_AVAILABLE, true, true},
                                           FailedOpenCase{"FatalVersionProbe",
                                                          [](sim::BoardSetup& b) {
                                                              b.board_properties[TLX_BOARD_SCP_VERSION] =
                                                                  sim::Reading::failing(TLX_ERR_FAILED);
                                                          },
                                                          "", 0, TLX_ERR_FAILED, false, true},
                                           FailedOpenCase{"LastCreator",
                                                          [](sim::BoardSetup& b) {
                                                              b.capabilities[TLX_BOARDCAP_WATCHDOG] =
                                                                  sim::Reading::failing(TLX_ERR_BUS_FAULT);
                                                          },
                                                          "", 0, TLX_ERR_BUS_FAULT, false, true}),
                         [](const ::testing::TestParamInfo<FailedOpenCase>& info)
                         { return info.param.name; });

TEST_F(BoardOpenTest, FailedHandleOpenMakesNoFurtherCall)
{
    load(board_test::ip_board());
    fail("TLX_OpenBoardHandle", TLX_ERR_INVALID_BOARD_INDEX);
    try
    {
        Board::open(0);
        FAIL() << "the open succeeded";
    }
    catch (const UnrecoverableApiException& e)
    {
        // With a start position of 0, rfind can match only at the front, so a result of 0 means
        // that the message begins with this text. The rest of the message is left open.
        EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to open board handle (API error 34 --> ", 0))
            << e.what();
    }
    const auto log = sim::call_log();
    // The whole log is checked, not just the opens, so a close or a property read after the
    // refused open would also fail the test.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("TLX_OpenBoardHandle", log[0].function);
}

TEST_F(BoardOpenTest, ChannelCountsAreReadAtEveryCall)
{
    auto setup = board_test::ip_board();
    setup.rx_channels.resize(3);
    load(setup);
    Board board = Board::open(0);
    // Opening reads the channel counts too, so the log is emptied to leave just the reads made
    // below.
    sim::clear_call_log();

    EXPECT_EQ(3u, board.rx_channel_count());
    // The count changes from 3 to 5 while the board is open. A value kept from the open or from
    // the first call would still give 3.
    sim::set_board_property(0, TLX_BOARD_RX_CHANNEL_COUNT, sim::Reading::of(5));
    EXPECT_EQ(5u, board.rx_channel_count());
    EXPECT_EQ(1u, board.tx_channel_count());
    EXPECT_EQ(2u, reads_of(TLX_BOARD_RX_CHANNEL_COUNT));
    EXPECT_EQ(1u, reads_of(TLX_BOARD_TX_CHANNEL_COUNT));
    for (const auto& call : calls("TLX_GetBoardPropertyEx"))
    {
        EXPECT_EQ(1u, *call.arg("mode")) << "a normal read passes mode 1";
    }
}

TEST_F(BoardOpenTest, ChannelCountFailureNamesTheProperty)
{
    load(board_test::ip_board());
    Board board = Board::open(0);
    // Set after the open, whose own property reads would otherwise hit the failure first.
    fail("TLX_GetBoardPropertyEx", TLX_ERR_TIMEOUT);
    try
    {
        board.tx_channel_count();
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        const std::string expected = std::string("Failed to get property ") +
                                     TLX_CORE_BOARDPROPERTY_ToString(TLX_BOARD_TX_CHANNEL_COUNT) +
                                     " (API error 4 --> ";
        EXPECT_EQ(0u, std::string(e.what()).rfind(expected, 0)) << e.what();
    }
}

struct ModelCase
{
    // Empty means that the simulated board has no model text, which must give the same answer as a
    // failing call.
    std::optional<std::string> model;
    bool fail_call;
    std::string expected;
};

// The suffix keeps apart the two rows that share the text "Quad IP 25G".
void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.model.value_or("(none)") + (c.fail_call ? " failing" : "");
}

class ModelNameTest : public BoardOpenTest, public ::testing::WithParamInterface<ModelCase>
{
};

TEST_P(ModelNameTest, ModelTextOrUnknown)
{
    auto setup = board_test::ip_board();
    setup.model = GetParam().model;
    load(setup);
    Board board = Board::open(0);
    if (GetParam().fail_call)
    {
        fail("TLX_GetBoardModel", TLX_ERR_FAILED);
    }
    sim::clear_call_log();
    EXPECT_EQ(GetParam().expected, board.model_name());
    const auto model_calls = calls("TLX_GetBoardModel");
    ASSERT_EQ(1u, model_calls.size());
    EXPECT_EQ(0u, *model_calls[0].arg("index")) << "asked by board index";
}

INSTANTIATE_TEST_SUITE_P(Texts, ModelNameTest,
                         ::testing::Values(ModelCase{std::string("Quad IP 25G"), false, "Quad IP 25G"},
                                           ModelCase{std::nullopt, false, "Unknown"},
                                           ModelCase{std::string("Quad IP 25G"), true, "Unknown"}));

// The words are listed in property order, word 0 first, while the expected text starts with word
// 3.
struct SerialCase
{
    std::array<std::uint32_t, 4> words;
    std::string expected;
};

void PrintTo(const SerialCase& c, std::ostream* os)
{
    *os << c.expected;
}

class SerialNumberTest : public BoardOpenTest, public ::testing::WithParamInterface<SerialCase>
{
};

TEST_P(SerialNumberTest, WordsMostSignificantFirstAsUpperCaseHex)
{
    auto setup = board_test::ip_board();
    setup.serial = GetParam().words;
    load(setup);
    Board board = Board::open(0);
    sim::clear_call_log();
    EXPECT_EQ(GetParam().expected, board.serial_number());

    std::vector<std::uint64_t> read_order;
    for (const auto& call : calls("TLX_GetBoardPropertyEx"))
    {
        read_order.push_back(*call.arg("id"));
    }
    EXPECT_EQ((std::vector<std::uint64_t>{TLX_BOARD_SERIAL_WORD0, TLX_BOARD_SERIAL_WORD1,
                                          TLX_BOARD_SERIAL_WORD2, TLX_BOARD_SERIAL_WORD3}),
              read_order);
}

// Each word becomes eight digits, padded with zeros. For {0, 0, 0, 10}, word 3 gives "0000000A" at
// the front and the other three give 24 zeros. The last row has four different words, so a swapped
// pair or a lost leading zero, as in 00ABCDEF, would show.
INSTANTIATE_TEST_SUITE_P(Words, SerialNumberTest,
                         ::testing::Values(SerialCase{{0, 0, 0, 0}, std::string(32, '0')},
                                           SerialCase{{2, 0, 0, 0}, std::string(31, '0') + "2"},
                                           SerialCase{{0, 0, 0, 10},
                                                      std::string(7, '0') + "A" + std::string(24, '0')},
                                           SerialCase{{0xDEADBEEF, 0x1, 0xABCDEF, 0xFFFFFFFF},
                                                      "FFFFFFFF00ABCDEF00000001DEADBEEF"}));

TEST_F(BoardOpenTest, BoardCountAndItsFailure)
{
    load({board_test::ip_board(), board_test::plain_board(), board_test::plain_board()});
    EXPECT_EQ(3u, get_board_count());

    // The count was just read successfully, so the exception below also shows that the second call
    // asks the SDK again instead of repeating 3.
    fail("TLX_GetApiInfo", TLX_ERR_DRIVER_NOT_LOADED);
    try
    {
        get_board_count();
        FAIL() << "nothing thrown";
    }
    catch (const UnrecoverableApiException& e)
    {
        EXPECT_EQ(std::string("Failed to get the number of boards (API error 36 --> ") +
                      TLX_ERRORCODE_ToPrettyString(36) + ")",
                  e.what());
    }
}

} // namespace
