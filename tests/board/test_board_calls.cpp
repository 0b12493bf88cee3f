/*
 * Checks the hidden board interface, and the wrapper functions beneath it, against the simulated
 * SDK: which calls are made with which arguments, how a status becomes an exception or a plain
 * result, and what becomes of a lock that the board will not release. A test opens its board
 * through the fixture, which empties the call log afterwards, then acts through the interface and
 * compares the result with the simulator's own state and log. The lock tests bring in further
 * threads, because the outcome depends on which thread took the lock. What the service does in the
 * background is awaited with eventually, never with a fixed pause.
 */
#include "board/BoardCallWatch.h"
#include "board/TlxBoardFactory.h"
#include "board/TlxBoardInterface.h"
#include "board/wrapper/ApiException.h"
#include "board/wrapper/board_calls.h"
#include "eventually.h"
#include "loop_thread.h"
#include "parked_thread.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

namespace
{

using namespace quorvane::halvistra;
using board_test::SimulatedBoardTest;
using Quorvane::Wrapper::ApiException;
using Quorvane::Wrapper::RecoverableApiException;
using Quorvane::Wrapper::UnrecoverableApiException;
namespace sim = tessaline::sim;
namespace Wrapper = Quorvane::Wrapper;

constexpr std::uint32_t st2110 = TLX_STREAM_BASE_ST2110;

sim::StreamSetup stream_of(sim::Essence essence)
{
    sim::StreamSetup stream;
    stream.essence = essence;
    return stream;
}

// An IP board with an on-board node, three streams on RX channel 0 and none on TX channel 0.
sim::BoardSetup stream_board()
{
    auto setup = board_test::ip_board();
    setup.nmos_node = true;
    setup.rx_channels[0].streams = {stream_of(sim::Essence::video), stream_of(sim::Essence::audio),
                                    stream_of(sim::Essence::anc)};
    return setup;
}

// True for an empty vector as well, so a test that relies on it checks the size too.
bool all_zero(const std::vector<std::uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Holds board 0 of the loaded rig open, with its public and its hidden interface, for the length
// of a test or of one round of a loop.
class BoardCallsTest : public SimulatedBoardTest
{
protected:
    void open(const sim::BoardSetup& setup)
    {
        // The rig has to be loaded before the factory opens board 0, and the log is emptied at the
        // end so that the calls made by opening do not count in a test.
        load(setup);
        board = factory.open_board(0);
        hidden = factory.open_board_hidden(*board);
        sim::clear_call_log();
    }

    void TearDown() override
    {
        // The hidden interface was made from the board and goes first. The base class comes last,
        // so failure rules that a test left standing still apply while the board closes.
        hidden.reset();
        board.reset();
        SimulatedBoardTest::TearDown();
    }

    // Gives the wrapper functions their board. They throw, or return more words, where the hidden
    // interface gives a bool or a shortened state. The cast throws std::bad_cast if the factory
    // made another kind of board.
    const Wrapper::Board& wrapped() { return dynamic_cast<TlxBoardInterface&>(*board).board(); }

    // The first stream of an essence on RX channel 0.
    static std::uint32_t rx_stream(sim::Essence essence)
    {
        // The index is asked of the simulator rather than written down, so the tests do not depend
        // on how it numbers streams.
        return sim::stream(0, sim::StreamRef::of(sim::Direction::rx, 0, essence)).index;
    }

    // Declared first and so destroyed last, after both interfaces that were opened through it.
    TlxBoardFactory factory;
    std::unique_ptr<IBoardInterface> board;
    std::unique_ptr<IBoardHiddenInterface> hidden;
};

// The caller does not know how many streams there are, so the SDK is asked twice: with no list to
// learn the count, then with a list of that size.
TEST_F(BoardCallsTest, StreamIndexesComeFromACountingCallThenAFillingCall)
{
    open(stream_board());
    const auto result = hidden->get_stream_indexes_and_base_from_stream_type(TLX_STREAMTYPE_RX0);

    EXPECT_EQ((std::vector<std::uint32_t>{rx_stream(sim::Essence::video), rx_stream(sim::Essence::audio),
                                          rx_stream(sim::Essence::anc)}),
              result.indexes);
    EXPECT_EQ(st2110, result.base);
    const auto log = calls("TLQ_GetStreamIndexesAndBaseFromStreamType");
    // ASSERT rather than EXPECT, since the lines below index the log and must not run on a shorter
    // one.
    ASSERT_EQ(2u, log.size());
    // The log notes the list pointer as 0 for null and 1 for a given list.
    EXPECT_EQ(0u, *log[0].arg("indexes"));
    EXPECT_EQ(0u, *log[0].arg("count"));
    EXPECT_EQ(1u, *log[1].arg("indexes"));
    EXPECT_EQ(3u, *log[1].arg("count")) << "the second call offers room for what the first counted";
}

TEST_F(BoardCallsTest, StreamTypeWithoutStreamsStillMakesTheSecondCallWithANullList)
{
    open(stream_board());
    const auto result = hidden->get_stream_indexes_and_base_from_stream_type(TLX_STREAMTYPE_TX0);

    EXPECT_TRUE(result.indexes.empty());
    EXPECT_EQ(st2110, result.base);
    const auto log = calls("TLQ_GetStreamIndexesAndBaseFromStreamType");
    // A count of 0 does not cut the sequence short: the second call is made too, with a null list
    // and no room, and the base is still returned.
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(0u, *log[1].arg("indexes"));
    EXPECT_EQ(0u, *log[1].arg("count"));
}

TEST_F(BoardCallsTest, StreamIndexFailureStopsAtTheFailingCall)
{
    open(stream_board());
    // The rule hits the first call, the counting one, so the log must show one call and no attempt
    // to fill a list.
    fail("TLQ_GetStreamIndexesAndBaseFromStreamType", TLX_ERR_INVALID_STREAM_TYPE);
    try
    {
        hidden->get_stream_indexes_and_base_from_stream_type(TLX_STREAMTYPE_RX0);
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        // rfind with position 0 is a test for the beginning of the text. The SDK's own wording
        // after the arrow is left open.
        EXPECT_EQ(0u,
                  std::string(e.what()).rfind("Failed to get stream index and base (API error 15 --> ", 0));
    }
    EXPECT_EQ(1u, call_count("TLQ_GetStreamIndexesAndBaseFromStreamType"));

    sim::clear_call_log();
    // Now the counting call succeeds and the filling call fails. The message has the same context
    // for both, so only the error number, 13 here and 15 above, tells them apart.
    fail("TLQ_GetStreamIndexesAndBaseFromStreamType", TLX_ERR_BUFFER_TOO_SMALL, 2);
    try
    {
        hidden->get_stream_indexes_and_base_from_stream_type(TLX_STREAMTYPE_RX0);
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ(0u,
                  std::string(e.what()).rfind("Failed to get stream index and base (API error 13 --> ", 0));
    }
}

TEST_F(BoardCallsTest, StreamStateKeepsThreeWordsAndPresetsTheFourth)
{
    open(stream_board());
    const auto index = rx_stream(sim::Essence::audio);
    // Five different values, so that a word stored in the wrong place shows. The first, 5, is not
    // 1: anything but zero has to count as used.
    sim::set_stream_state(0, sim::StreamRef::at(index), sim::StreamStateWords{5, 7, 0x20000001, 9, 11});

    const HardwareStreamState state = hidden->get_stream_state(index, st2110);
    EXPECT_TRUE(state.is_used);
    EXPECT_EQ(7u, state.second_word);
    EXPECT_EQ(0x20000001u, state.processing_mode);

    // The last two words do not appear in the hidden interface's state and are read through the
    // wrapper.
    const auto words = Wrapper::get_stream_state(wrapped(), index, st2110);
    EXPECT_EQ(9u, words.fourth_word);
    EXPECT_EQ(11u, words.fifth_word);

    for (const auto& call : calls("TLQ_GetStreamState"))
    {
        // The log holds the fourth word as it was passed in. Both reads above must preset it to
        // 2048, although the simulator then answers with 9.
        EXPECT_EQ(2048u, *call.arg("fourth"));
    }

    // With a first word of 0 the stream is unused, even though its processing mode still says
    // audio.
    sim::set_stream_state(0, sim::StreamRef::at(index), sim::StreamStateWords{0, 0, 0x20000001, 0, 0});
    EXPECT_FALSE(hidden->get_stream_state(index, st2110).is_used);
}

TEST_F(BoardCallsTest, StreamPropertiesReadAndWrittenByIndex)
{
    open(stream_board());
    const auto index = rx_stream(sim::Essence::video);
    hidden->set_stream_property_from_index(index, st2110, TLX_ST2110_DESTINATION_PORT_LEG0, 5004);
    // Read from the simulator directly, so that the write is proved before the interface's own
    // read is tried.
    EXPECT_EQ(5004u, sim::stream_property(0, sim::StreamRef::at(index), TLX_ST2110_DESTINATION_PORT_LEG0));

    EXPECT_EQ(5004u,
              hidden->get_stream_property_from_index(index, st2110, TLX_ST2110_DESTINATION_PORT_LEG0, 1));
    const auto reads = calls("TLQ_GetStreamPropertyFromIndex");
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(1u, *reads[0].arg("flags")) << "the flag byte is passed through";
    EXPECT_EQ(index, *reads[0].arg("index"));
    EXPECT_EQ(st2110, *reads[0].arg("base"));
}

TEST_F(BoardCallsTest, HardwareStreamStartStopApplyAndRunningTest)
{
    open(stream_board());
    const auto index = rx_stream(sim::Essence::anc);
    const auto ref = sim::StreamRef::at(index);

    hidden->apply_stream_properties(index, st2110);
    EXPECT_EQ(1u, sim::stream(0, ref).apply_count);
    // Applying the properties must not start the stream; only the explicit start below does.
    EXPECT_FALSE(hidden->is_hardware_stream_running(index, st2110));
    hidden->start_hardware_stream(index, st2110);
    EXPECT_TRUE(sim::stream(0, ref).running);
    EXPECT_TRUE(hidden->is_hardware_stream_running(index, st2110));
    hidden->stop_hardware_stream(index, st2110);
    EXPECT_FALSE(sim::stream(0, ref).running);
    EXPECT_FALSE(hidden->is_hardware_stream_running(index, st2110));
}

TEST_F(BoardCallsTest, BoardSwitchesForTheStreamBase)
{
    open(stream_board());
    hidden->disable_automatic_hardware_start(st2110);
    // Turned off first and on afterwards, so that each of the two calls has to change something
    // whatever state the board began in, at least by the second check.
    EXPECT_FALSE(sim::board_status(0).auto_start);
    hidden->enable_automatic_hardware_start(st2110);
    EXPECT_TRUE(sim::board_status(0).auto_start);

    hidden->set_prevent_stream_auto_detection_enabled(st2110, true);
    EXPECT_TRUE(sim::board_status(0).prevent_auto_detection);
    hidden->set_prevent_stream_auto_detection_enabled(st2110, false);
    EXPECT_FALSE(sim::board_status(0).prevent_auto_detection);

    const auto switches = calls("TLQ_SetPreventStreamAutoDetectionEnabled");
    ASSERT_EQ(2u, switches.size());
    // The bool reaches the SDK as 1 or 0, in the order of the two calls above.
    EXPECT_EQ(1u, *switches[0].arg("enabled"));
    EXPECT_EQ(0u, *switches[1].arg("enabled"));
    EXPECT_EQ(st2110, *switches[0].arg("base"));
}

TEST_F(BoardCallsTest, LockAndUnlock)
{
    open(stream_board());
    hidden->lock_board();
    EXPECT_TRUE(sim::board_status(0).locked);
    hidden->unlock_board();
    EXPECT_FALSE(sim::board_status(0).locked);
}

TEST_F(BoardCallsTest, FailedLockGivesTheExactMessage)
{
    open(stream_board());
    // The last argument is the SDK's text for its last error. It must arrive in the exception's
    // last_error and stay out of what(), which is compared in full below.
    fail("TLQ_LockBoard", TLX_ERR_BOARD_BUSY, 1, false, "board 0 is locked elsewhere");
    try
    {
        hidden->lock_board();
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ(std::string("Failed to lock board (API error 2 --> ") + TLX_ERRORCODE_ToPrettyString(2) +
                      ")",
                  e.what());
        EXPECT_EQ("board 0 is locked elsewhere", e.last_error);
        EXPECT_EQ(2, e.code);
    }
    // A lock that failed must leave nothing locked behind.
    EXPECT_FALSE(sim::board_status(0).locked);
}

// One row of the table below: the SDK function made to fail, the interface call that reaches it,
// and the text its message has to begin with.
struct FailingCallCase
{
    std::string function;
    std::function<void(IBoardHiddenInterface&)> call;
    std::string context;
};

TEST_F(BoardCallsTest, EveryStreamCallFailsWithItsOwnContext)
{
    open(stream_board());
    const std::uint32_t index = rx_stream(sim::Essence::video);
    // Each row pairs a call with its own context, so a text copied from a neighbouring wrapper
    // function is noticed.
    const std::vector<FailingCallCase> cases = {
        {"TLQ_GetStreamState", [&](IBoardHiddenInterface& h) { h.get_stream_state(index, st2110); },
         "Failed to get stream state"},
        {"TLQ_GetStreamPropertyFromIndex",
         [&](IBoardHiddenInterface& h)
         { h.get_stream_property_from_index(index, st2110, TLX_ST2110_NMOS_ENABLED, 0); },
         "Failed to get stream property"},
        {"TLQ_SetStreamPropertyFromIndex",
         [&](IBoardHiddenInterface& h)
         { h.set_stream_property_from_index(index, st2110, TLX_ST2110_DESTINATION_PORT_LEG0, 1); },
         "Failed to set stream property from index"},
        {"TLQ_ApplyStreamProperties",
         [&](IBoardHiddenInterface& h) { h.apply_stream_properties(index, st2110); },
         "Failed to apply stream properties"},
        {"TLQ_StartHardwareStream", [&](IBoardHiddenInterface& h) { h.start_hardware_stream(index, st2110); },
         "Failed to start hardware stream"},
        {"TLQ_StopHardwareStream", [&](IBoardHiddenInterface& h) { h.stop_hardware_stream(index, st2110); },
         "Failed to stop hardware stream"},
        {"TLQ_IsHardwareStreamRunning",
         [&](IBoardHiddenInterface& h) { h.is_hardware_stream_running(index, st2110); },
         "Failed to check if hardware stream is running"},
        {"TLQ_EnableAutomaticHardwareStart",
         [&](IBoardHiddenInterface& h) { h.enable_automatic_hardware_start(st2110); },
         "Failed to enable automatic hardware start"},
        {"TLQ_DisableAutomaticHardwareStart",
         [&](IBoardHiddenInterface& h) { h.disable_automatic_hardware_start(st2110); },
         "Failed to disable automatic hardware start"},
        {"TLQ_SetPreventStreamAutoDetectionEnabled",
         [&](IBoardHiddenInterface& h) { h.set_prevent_stream_auto_detection_enabled(st2110, true); },
         "Failed to set prevent stream auto detection enabled"},
        {"TLQ_UnlockBoard", [&](IBoardHiddenInterface& h) { h.unlock_board(); }, "Failed to unlock board"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.function);
        // On every call: an unlock is tried more than once before its failure is given up on.
        fail(c.function, TLX_ERR_HARDWARE_FAULT, 1, true);
        try
        {
            c.call(*hidden);
            // ADD_FAILURE lets the loop go on to the other rows, whereas FAIL would leave the test
            // at the first one.
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const UnrecoverableApiException& e)
        {
            // Status 44 has to arrive as the unrecoverable type. Any other exception is not caught
            // here and fails the test.
            EXPECT_EQ(c.context + " (API error 44 --> " + TLX_ERRORCODE_ToPrettyString(44) + ")", e.what());
        }
        sim::clear_failures();
    }
}

// Refuses the given number of unlocks and then lets them through: with 3, the fourth succeeds. The
// fixture's fail has no such count, so the rule is built by hand.
void refuse_unlocks(std::uint32_t count)
{
    sim::FailureRule rule;
    rule.function = "TLQ_UnlockBoard";
    rule.status = TLX_ERR_BOARD_BUSY;
    rule.count = count;
    sim::inject_failure(rule);
}

// Stands until clear_failures, so it also meets the tries that the service makes on its own,
// however many there are.
void refuse_every_unlock()
{
    sim::FailureRule rule;
    rule.function = "TLQ_UnlockBoard";
    rule.status = TLX_ERR_BOARD_BUSY;
    rule.always = true;
    sim::inject_failure(rule);
}

// The service's main log, made for one test: what the board layer says there.
class MainLogCapture
{
public:
    MainLogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000))
    {
        // spdlog refuses to register a second logger of the same name, so one that is already
        // there has to go first.
        spdlog::drop("halvistra");
        auto logger = std::make_shared<spdlog::logger>("halvistra", sink_);
        // The lowest level, so that the logger holds back nothing that a test wants to count.
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    // Takes the logger out of the registry, so that later tests do not find one that writes into
    // this sink.
    ~MainLogCapture() { spdlog::drop("halvistra"); }

    // Not copyable, because the destructor of a copy would drop the logger while the first object
    // still needs it.
    MainLogCapture(const MainLogCapture&) = delete;
    MainLogCapture& operator=(const MainLogCapture&) = delete;

    // The lines at the level that contain the text.
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const
    {
        std::size_t found = 0;
        for (const auto& message : sink_->last_raw())
        {
            // The level has to match exactly; a warning does not count as info. The payload is a
            // view without a closing zero, so the string is made with its length.
            if (message.level == level &&
                std::string(message.payload.data(), message.payload.size()).find(text) != std::string::npos)
            {
                ++found;
            }
        }
        return found;
    }

private:
    // The variant with a mutex, since lines can come from the test's thread, a loop's thread and
    // the service's background tries at once.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(BoardCallsTest, ARefusedUnlockIsTriedAgainBrieflyBeforeItsFailureIsThrown)
{
    open(stream_board());
    // One and three refusals both stay within the tries of a single unlock_board call.
    for (const std::uint32_t refusals : {1u, 3u})
    {
        SCOPED_TRACE(std::to_string(refusals) + " refusals");
        hidden->lock_board();
        sim::clear_call_log();
        refuse_unlocks(refusals);
        EXPECT_NO_THROW(hidden->unlock_board());
        // One call for each refusal and one that succeeds: 2 calls in the first round, 4 in the
        // second.
        EXPECT_EQ(calls("TLQ_UnlockBoard").size(), refusals + 1);
        EXPECT_FALSE(sim::board_status(0).locked);
        sim::clear_failures();
    }

    // Refused on every try: the caller sees the last try's failure, and the board stays locked.
    hidden->lock_board();
    sim::clear_call_log();
    refuse_every_unlock();
    EXPECT_THROW(hidden->unlock_board(), RecoverableApiException);
    // A lower bound only: three refusals were survived above, so at least four tries are made, and
    // the service may add tries of its own before the log is read.
    EXPECT_GE(calls("TLQ_UnlockBoard").size(), 4u);
    EXPECT_TRUE(sim::board_status(0).locked);
}

TEST_F(BoardCallsTest, ALockTheBoardWouldNotReleaseIsGivenBackThoughTheThreadThatTookItNeverReturns)
{
    open(stream_board());
    const MainLogCapture log;
    // A request's thread (a PATCH thread of the node kit, say) whose unlock and whose guard's the
    // board refuses, and which then does not come back to the board.
    const test_support::ParkedThread request(
        [&]
        {
            // The lock is taken before the rule is set, and then both unlocks fail, so the board
            // is left locked by a thread that has nothing more to do.
            hidden->lock_board();
            refuse_every_unlock();
            EXPECT_THROW(hidden->unlock_board(), RecoverableApiException);
            EXPECT_THROW(hidden->unlock_board(), RecoverableApiException);
        });

    // While the board refuses, every other user is refused at once (the SDK would have it wait in
    // TLQ_LockBoard), whatever its thread, and the service keeps trying on its own.
    sim::clear_call_log();
    EXPECT_THROW(hidden->lock_board(), BoardLockHeldElsewhere);
    // The exception is thrown on the other thread, and get throws it again here, where it can be
    // checked.
    EXPECT_THROW(std::async(std::launch::async, [&] { hidden->lock_board(); }).get(), BoardLockHeldElsewhere);
    // Empty because the refusal comes from the service before it reaches the SDK. A call that went
    // through could block the caller.
    EXPECT_TRUE(calls("TLQ_LockBoard").empty());
    EXPECT_TRUE(sim::board_status(0).locked);
    // The log was emptied after the request's own tries, and nobody has asked for an unlock since,
    // so these four calls come from the service alone.
    EXPECT_TRUE(test_support::eventually([] { return call_count("TLQ_UnlockBoard") >= 4; }))
        << "the service does not try on its own to give the lock back";

    // Once the board takes unlocks again, the lock is given back with nothing touching the board.
    sim::clear_failures();
    // Only the rule was removed. The test makes no board call here that could have prompted the
    // release.
    EXPECT_TRUE(test_support::eventually([] { return !sim::board_status(0).locked; }))
        << "the lock was never given back";
    // One warning for the whole time, although the board refused many tries, and one line when it
    // is over.
    EXPECT_EQ(log.count(spdlog::level::warn, "Board 0 has kept its lock"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Board 0 has given its lock back"), 1u);

    // Any thread can then have it.
    hidden->lock_board();
    // This thread is not the one that held the lock before, so nothing may still tie the lock to
    // the earlier one.
    EXPECT_TRUE(sim::board_status(0).locked);
    hidden->unlock_board();
    EXPECT_FALSE(sim::board_status(0).locked);
}

TEST_F(BoardCallsTest, AThreadThatComesBackGivesBackTheLockItKeptOnItself)
{
    open(stream_board());
    const MainLogCapture log;
    // An event loop of the node server, say, which takes the lock itself and whose unlock and whose
    // guard's the board refuses; it serves other connections meanwhile, never this board.
    test_support::LoopThread loop;
    loop.run(
        [&]
        {
            // A full lock and unlock first, which shows that the loop's thread can use the lock
            // normally before the board starts to refuse.
            hidden->lock_board();
            hidden->unlock_board();
            EXPECT_FALSE(sim::board_status(0).locked);
            hidden->lock_board();
            refuse_every_unlock();
            EXPECT_THROW(hidden->unlock_board(), RecoverableApiException);
            EXPECT_THROW(hidden->unlock_board(), RecoverableApiException);
        });

    // Only the loop can give it back: every other thread is refused at once, with no call made, and
    // the loop tries on its own.
    sim::clear_call_log();
    EXPECT_THROW(hidden->lock_board(), BoardLockHeldElsewhere);
    // An unlock from a thread that does not hold the lock fails as well; it must not release what
    // the loop keeps.
    EXPECT_THROW(hidden->unlock_board(), RecoverableApiException);
    EXPECT_TRUE(calls("TLQ_LockBoard").empty());
    EXPECT_TRUE(sim::board_status(0).locked);
    // The loop gets no new step here, so the tries in the log are its own.
    EXPECT_TRUE(test_support::eventually([] { return call_count("TLQ_UnlockBoard") >= 3; }))
        << "the loop does not try on its own to give the lock back";

    sim::clear_failures();
    EXPECT_TRUE(test_support::eventually([] { return !sim::board_status(0).locked; }))
        << "the lock was never given back";
    EXPECT_EQ(log.count(spdlog::level::warn, "Board 0 has kept its lock"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Board 0 has given its lock back"), 1u);
    // Once the lock is back, no further try may stay queued on the loop.
    EXPECT_TRUE(test_support::eventually([&] { return loop.pending() == 0; })) << "the loop still tries";

    // Both threads take the lock again in turn, which shows that neither is still taken for the
    // holder of the old one.
    hidden->lock_board();
    hidden->unlock_board();
    loop.run([&] { hidden->lock_board(); });
    EXPECT_TRUE(sim::board_status(0).locked);
    loop.run([&] { hidden->unlock_board(); });
    EXPECT_FALSE(sim::board_status(0).locked);
}

TEST_F(BoardCallsTest, AKeptLockIsGivenBackByTheNextLockWhenTheBoardLetsItGo)
{
    // On a thread that hands its locks to the keeper, and on one that comes back and takes them itself.
    for (const bool by_loop : {false, true})
    {
        SCOPED_TRACE(by_loop ? "a thread that comes back" : "a thread of the keeper's");
        open(stream_board());
        test_support::LoopThread loop;
        // Runs a step on the loop's thread or directly on the test's. The steps capture by
        // reference and the checks after them read the result at once, so run has to return only
        // when the step is done.
        const auto on_the_thread = [&](const std::function<void()>& step)
        { by_loop ? loop.run(step) : step(); };
        on_the_thread(
            [&]
            {
                hidden->lock_board();
                refuse_every_unlock();
                EXPECT_THROW(hidden->unlock_board(), RecoverableApiException);
                // While the lock is kept, even the thread that took it is refused, rather than let
                // through as the holder.
                EXPECT_THROW(hidden->lock_board(), BoardLockHeldElsewhere);

                // Whether the service or the lock itself gives it back first, the lock is taken
                // once, afresh.
                sim::clear_failures();
                // Emptied after the rule is gone and just before the new lock, so that the count
                // below covers this one call. Unlocks that the service makes meanwhile do not
                // disturb it, as only locks are counted.
                sim::clear_call_log();
                hidden->lock_board();
            });
        EXPECT_TRUE(sim::board_status(0).locked);
        const auto locks = calls("TLQ_LockBoard");
        // Exactly one lock call, and a successful one: the kept lock was released first, not
        // locked over or quietly handed on.
        ASSERT_EQ(locks.size(), 1u);
        EXPECT_EQ(locks[0].status, TLX_OK);
        // A second lock by the holder goes to the board, which refuses it as the SDK does.
        on_the_thread([&] { EXPECT_THROW(hidden->lock_board(), RecoverableApiException); });
        on_the_thread([&] { hidden->unlock_board(); });
        EXPECT_FALSE(sim::board_status(0).locked);
        // Closed before the next round loads a new rig, and while this round's loop still exists,
        // for it may hold a try for this board.
        hidden.reset();
        board.reset();
    }
}

TEST_F(BoardCallsTest, ABoardWhoseLockIsKeptClosesAtOnceAndIsLeftUnlocked)
{
    // Kept by the keeper, or by a thread that comes back and still has its next try to come.
    for (const bool by_loop : {false, true})
    {
        SCOPED_TRACE(by_loop ? "kept by a thread that comes back" : "kept by the keeper");
        open(stream_board());
        test_support::LoopThread loop;
        const auto keep = [&]
        {
            // The same steps for both rounds: lock, then an unlock that is refused for good. Only
            // the thread they run on differs.
            hidden->lock_board();
            refuse_every_unlock();
            EXPECT_THROW(hidden->unlock_board(), RecoverableApiException);
        };
        if (by_loop)
        {
            loop.run(keep);
        }
        else
        {
            keep();
        }
        // Without this the checks after closing would prove nothing, since a board that was
        // already unlocked would pass them too.
        ASSERT_TRUE(sim::board_status(0).locked);

        // The service stops while the board still refuses: the board is closed without waiting for
        // it, and closing its handle releases the lock. A try still to come then does nothing.
        hidden.reset();
        board.reset();
        EXPECT_FALSE(sim::board_status(0).locked);
        // Nobody, the keeper included, may hold on to a handle of the board after it is closed.
        EXPECT_EQ(sim::board_status(0).open_handles, 0u);
        // The queue empties while the refusing rule still stands, so the leftover try ends because
        // the board is gone and not because an unlock went through.
        EXPECT_TRUE(test_support::eventually([&] { return loop.pending() == 0; }));
        sim::clear_failures();
    }
}

TEST_F(BoardCallsTest, AThreadThatAsksForTheLockWhileAnotherHoldsItWaitsForIt)
{
    open(stream_board());
    hidden->lock_board();
    // The other thread may ask before or after the unlock below. In both cases its lock must
    // succeed, because a holder that is still at work is waited for, unlike a lock that the board
    // has kept.
    std::future<void> other = std::async(std::launch::async,
                                         [&]
                                         {
                                             hidden->lock_board();
                                             hidden->unlock_board();
                                         });
    hidden->unlock_board();
    // get also waits until the other thread has unlocked, so the state checked next is final.
    EXPECT_NO_THROW(other.get());
    EXPECT_FALSE(sim::board_status(0).locked);
    for (const auto& call : calls("TLQ_LockBoard"))
    {
        EXPECT_EQ(call.status, TLX_OK);
    }
}

TEST_F(BoardCallsTest, OnBoardSupportIsTheProbeCommand)
{
    open(stream_board());
    EXPECT_TRUE(hidden->supports_on_board_nmos());
    const auto probe = calls("TLQ_NMOS_Call");
    ASSERT_EQ(1u, probe.size());
    // The probe is command 3 with an empty JSON object and room for 20480 bytes of reply.
    EXPECT_EQ(3u, *probe[0].arg("command"));
    EXPECT_EQ("{}", probe[0].text);
    EXPECT_EQ(20480u, *probe[0].arg("response_size"));

    sim::refuse_nmos_command(0, 3);
    // A refused probe means no support and is not an error to the caller.
    EXPECT_FALSE(hidden->supports_on_board_nmos());
}

TEST_F(BoardCallsTest, BoardWithoutOnBoardNodeAnswersWithTheFixedResults)
{
    auto setup = stream_board();
    setup.nmos_node = false;
    open(setup);
    Wrapper::NmosAsyncEventBuffer buffer;
    // Filled with a value other than zero, so that zeros found afterwards must have been written
    // by the read.
    buffer.fill(0xAA);

    EXPECT_FALSE(hidden->supports_on_board_nmos());
    EXPECT_FALSE(hidden->nmos_call(4, R"({"id":"x"})"));
    // The read reports false and yet clears the buffer, so a caller that ignores the result finds
    // no stale record.
    EXPECT_FALSE(hidden->read_nmos_async_queue(buffer));
    EXPECT_EQ(0u, hidden->pending_async_count());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(BoardCallsTest, NmosCallReportsAcceptanceOnly)
{
    open(stream_board());
    EXPECT_TRUE(hidden->nmos_call(2, "{}"));
    const auto accepted = sim::nmos_commands(0);
    // Exactly one command: opening the board must not have sent one that the node lists here.
    ASSERT_EQ(1u, accepted.size());
    EXPECT_EQ(2u, accepted[0].command);
    EXPECT_EQ("{}", accepted[0].request);

    sim::refuse_nmos_command(0, 7);
    EXPECT_FALSE(hidden->nmos_call(7, "{}"));
    fail("TLQ_NMOS_Call", TLX_ERR_BOARD_REMOVED);
    // Refusal by the node and a removed board give the same false. A caller who needs the reason
    // has to use the wrapper function, which throws.
    EXPECT_FALSE(hidden->nmos_call(6, "{}")) << "an unrecoverable status gives false as well";
}

TEST_F(BoardCallsTest, NmosCallResponseBuffer)
{
    open(stream_board());

    std::vector<std::uint8_t> response;
    Wrapper::nmos_call(wrapped(), 3, "{}", response);
    // An empty vector is sized by the call to the full 20480 bytes.
    ASSERT_EQ(20480u, response.size());
    // Read up to the first zero byte, which the zeroed buffer provides after the reply.
    const std::string reply(reinterpret_cast<const char*>(response.data()));
    EXPECT_FALSE(reply.empty()) << "the node's reply is kept";
    EXPECT_TRUE(std::all_of(response.begin() + static_cast<std::ptrdiff_t>(reply.size()), response.end(),
                            [](std::uint8_t b) { return b == 0; }));

    // A buffer of the caller's own length is zeroed, keeps its length and is offered whole.
    std::vector<std::uint8_t> small(8, 0xAA);
    sim::clear_call_log();
    Wrapper::nmos_call(wrapped(), 3, "{}", small);
    EXPECT_EQ(8u, small.size());
    EXPECT_EQ(8u, *calls("TLQ_NMOS_Call")[0].arg("response_size"));
    // Of 8 bytes offered, 7 hold the beginning of the reply and the last is the closing zero.
    EXPECT_EQ(reply.substr(0, 7), std::string(reinterpret_cast<const char*>(small.data())));

    std::vector<std::uint8_t> refused(8, 0xAA);
    sim::refuse_nmos_command(0, 3);
    try
    {
        Wrapper::nmos_call(wrapped(), 3, "{}", refused);
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).rfind("TLQ_NMOS_Call failed (API error 33 --> ", 0));
    }
    // Checked on its own, because all_zero would also accept a vector that had been emptied.
    EXPECT_EQ(8u, refused.size());
    EXPECT_TRUE(all_zero(refused)) << "nothing of the caller's bytes is left where the SDK wrote nothing";
}

TEST_F(BoardCallsTest, EventQueueReadsOneRecordIntoAZeroedBuffer)
{
    open(stream_board());
    const auto record = sim::system_changed_event(10, 3, 42);
    sim::push_event(0, record);
    sim::push_event(0, record);
    EXPECT_EQ(2u, hidden->pending_async_count());

    Wrapper::NmosAsyncEventBuffer buffer;
    buffer.fill(0xAA);
    ASSERT_TRUE(hidden->read_nmos_async_queue(buffer));
    auto expected = record;
    // Bytes 4 to 7 hold the number of events still queued, lowest byte first. Two were pushed and
    // one is taken, so they read 1, 0, 0, 0.
    expected[4] = 1; // one event still queued after this one
    expected[5] = expected[6] = expected[7] = 0;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    EXPECT_EQ(1u, hidden->pending_async_count());

    buffer.fill(0xAA);
    fail("TLQ_NMOS_ReadAsyncQueue", TLX_ERR_DMA_FAILED);
    EXPECT_FALSE(hidden->read_nmos_async_queue(buffer));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }))
        << "a failed read leaves zeros, never the previous record";
    EXPECT_EQ(1u, hidden->pending_async_count()) << "the failed read took nothing from the queue";

    // The first read takes the one record left, the second finds the queue empty. Both return
    // true, so true does not mean that there was an event; the record itself has to be looked at.
    ASSERT_TRUE(hidden->read_nmos_async_queue(buffer));
    ASSERT_TRUE(hidden->read_nmos_async_queue(buffer));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }))
        << "an empty queue gives a record of type none";

    // The hidden interface turned a failed read into false above; the wrapper function throws for
    // it.
    fail("TLQ_NMOS_ReadAsyncQueue", TLX_ERR_FAILED);
    try
    {
        Wrapper::read_nmos_async_queue(wrapped(), buffer);
        FAIL() << "nothing thrown";
    }
    catch (const UnrecoverableApiException& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).rfind("TLQ_NMOS_ReadAsyncQueue failed (API error 1 --> ", 0));
    }
}

TEST_F(BoardCallsTest, PendingCountReadsTheStatusStructure)
{
    open(stream_board());
    for (int i = 0; i < 3; ++i)
    {
        sim::push_event(0, sim::system_changed_event(10, 3, 1));
    }
    EXPECT_EQ(3u, hidden->pending_async_count());
    const auto reads = calls("TLQ_ReadBramStructure");
    ASSERT_EQ(1u, reads.size());
    // The count is the first 4 bytes of structure 10, read in one call without flags.
    EXPECT_EQ(10u, *reads[0].arg("structure"));
    EXPECT_EQ(0u, *reads[0].arg("offset"));
    EXPECT_EQ(4u, *reads[0].arg("size"));
    EXPECT_EQ(0u, *reads[0].arg("flags"));

    fail("TLQ_ReadBramStructure", TLX_ERR_INVALID_BRAM_STRUCTURE);
    // A failed read gives 0 and so looks like an empty queue to the caller. The wrapper call below
    // shows the error instead.
    EXPECT_EQ(0u, hidden->pending_async_count());

    fail("TLQ_ReadBramStructure", TLX_ERR_INVALID_BRAM_STRUCTURE);
    try
    {
        Wrapper::read_bram_structure(wrapped(), 10, 0, 4, 0);
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to read bram structure (API error 45 --> ", 0));
    }
}

TEST_F(BoardCallsTest, BramReadGivesExactlyTheRequestedBytes)
{
    open(stream_board());
    sim::push_event(0, sim::system_changed_event(10, 3, 1));
    sim::push_event(0, sim::system_changed_event(10, 3, 1));

    const auto whole = Wrapper::read_bram_structure(wrapped(), 10, 0, 4, 0);
    // Two events pushed, so the count is 2 with its lowest byte first.
    EXPECT_EQ((std::vector<std::uint8_t>{2, 0, 0, 0}), whole.bytes);
    EXPECT_EQ(4u, whole.word);

    const auto part = Wrapper::read_bram_structure(wrapped(), 10, 1, 2, 0);
    // Offset 1 leaves out the byte that holds 2. A read that ignored the offset would begin with
    // it.
    EXPECT_EQ((std::vector<std::uint8_t>{0, 0}), part.bytes);

    // A length of 0 is allowed and gives no bytes instead of an exception.
    EXPECT_TRUE(Wrapper::read_bram_structure(wrapped(), 10, 0, 0, 0).bytes.empty());
}

TEST_F(BoardCallsTest, ACallThatDoesNotReturnIsListedByBoardAndNameUntilItReturns)
{
    open(stream_board());
    const std::uint32_t index = rx_stream(sim::Essence::video);
    struct Case
    {
        // The SDK function that is held, and beside it the name under which the list must show the
        // call. The two differ, as the list uses the names of the service's own methods.
        const char* sdk_function;
        const char* call;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"TLQ_GetStreamPropertyFromIndex", "get_stream_property_from_index",
         [&] { hidden->get_stream_property_from_index(index, st2110, TLX_ST2110_NMOS_ENABLED, 0); }},
        {"TLQ_LockBoard", "lock_board",
         [&]
         {
             // The unlock belongs to the case, so that the board is free again when the next one
             // runs.
             hidden->lock_board();
             hidden->unlock_board();
         }},
        {"TLX_GetIpInterfaceProperty", "port_ip_address", [&] { board->port_ip_address(1); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call);
        EXPECT_TRUE(board_calls_in_progress().empty());
        // Held for far longer than the wait below, so the call cannot return by itself before the
        // list has been read.
        sim::hold_call({c.sdk_function, 0, std::chrono::minutes(10)});
        // Made on another thread, because the call blocks until it is released and this thread has
        // to read the list meanwhile.
        auto call = std::async(std::launch::async, c.make);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The list is read only once the simulator reports the call as held, since the new thread
        // may not have got that far. The deadline turns a call that never arrives into an end of
        // the wait.
        while (sim::held_calls().empty() && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::yield();
        }

        const auto in_progress = board_calls_in_progress();
        ASSERT_EQ(in_progress.size(), 1u);
        EXPECT_EQ(in_progress[0].board, 0u);
        EXPECT_EQ(in_progress[0].call, c.call);

        // Released before get, which would otherwise wait for the held call.
        sim::release_held_calls();
        call.get();
        // The entry has to be gone as soon as the call has returned, or the next round would begin
        // with a stale one.
        EXPECT_TRUE(board_calls_in_progress().empty());
    }
}

} // namespace
