// The board table's lock rules that only a running system would otherwise show: which work holds
// the ResourceMapping mutex and which must not, and what the table does with its boards when it
// goes. Each probe asks, at every call it sees, whether the mutex is taken at that moment.

#include "model_synchronizer_fixture.h"
#include "mutex_probe.h"

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::halvistra::testing
{
namespace
{

namespace sim = tessaline::sim;
using test_support::held_elsewhere;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

using Note = std::function<void(const std::string&)>;

// A simulated board seen through probes: every call of the board and its stream-level view is noted
// by name before it goes on to the real interface.
template <typename Interface>
class Probe : public Interface
{
public:
    // Takes ownership of the wrapped object. In the initialisers the name outside the parentheses
    // is the member and the one inside is the parameter, so both are moved from the arguments.
    Probe(std::unique_ptr<Interface> inner, Note note) : inner(std::move(inner)), note(std::move(note)) {}

    // Public because ProbeFactory::open_board_hidden has to reach the real board behind a probe.
    std::unique_ptr<Interface> inner;

protected:
    // Arguments are taken by value and handed on as copies. That suits numbers and strings, but a
    // method that fills a caller's object through a reference must not go this way, since the real
    // call would write to the copy.
    template <typename Method, typename... Args>
    auto pass(const char* name, Method method, Args... args)
    {
        // Noted before the call goes on, so the mutex is sampled on entry, and a call that throws
        // is still on record.
        note(name);
        // The member pointer names the interface's method, but the call is dispatched virtually on
        // the wrapped object, so it reaches the real implementation and not the probe again. The
        // dereference is spelled out because unique_ptr has no ->* operator. For void methods this
        // returns a void expression, which is allowed.
        return ((*inner).*method)(args...);
    }

    Note note;
};

// Stands in for the board itself. A method added to IBoardInterface needs an override here that
// passes it on under its own name, because the tests match calls by these strings.
class ProbeBoard : public Probe<IBoardInterface>
{
public:
    using Probe::Probe;

    bool has_ip() override { return pass("has_ip", &IBoardInterface::has_ip); }
    bool supports_st2110() override { return pass("supports_st2110", &IBoardInterface::supports_st2110); }
    std::string model_name() override { return pass("model_name", &IBoardInterface::model_name); }
    std::string serial_number() override { return pass("serial_number", &IBoardInterface::serial_number); }
    std::uint32_t board_index() override { return pass("board_index", &IBoardInterface::board_index); }
    std::uint32_t rx_channel_count() override
    {
        return pass("rx_channel_count", &IBoardInterface::rx_channel_count);
    }
    std::uint32_t tx_channel_count() override
    {
        return pass("tx_channel_count", &IBoardInterface::tx_channel_count);
    }
    void set_ptp_parameters(int domain, int timeout) override
    {
        pass("set_ptp_parameters", &IBoardInterface::set_ptp_parameters, domain, timeout);
    }
    bool is_ptp_locked() override { return pass("is_ptp_locked", &IBoardInterface::is_ptp_locked); }
    std::string ptp_grandmaster_id() override
    {
        return pass("ptp_grandmaster_id", &IBoardInterface::ptp_grandmaster_id);
    }
    std::uint32_t ptp_domain() override { return pass("ptp_domain", &IBoardInterface::ptp_domain); }
    void join_multicast_group(std::uint32_t port, std::uint32_t group) override
    {
        pass("join_multicast_group", &IBoardInterface::join_multicast_group, port, group);
    }
    void leave_multicast_group(std::uint32_t port, std::uint32_t group) override
    {
        pass("leave_multicast_group", &IBoardInterface::leave_multicast_group, port, group);
    }
    std::uint32_t port_count() override { return pass("port_count", &IBoardInterface::port_count); }
    std::uint32_t port_ip_address(std::uint32_t port) override
    {
        return pass("port_ip_address", &IBoardInterface::port_ip_address, port);
    }
    std::uint64_t port_mac_address(std::uint32_t port) override
    {
        return pass("port_mac_address", &IBoardInterface::port_mac_address, port);
    }
};

// The same wrapping for the stream-level view. The overrides go through pass(), apart from
// read_nmos_async_queue, which has an output parameter.
class ProbeHidden : public Probe<IBoardHiddenInterface>
{
public:
    using Probe::Probe;

    StreamIndexesAndBase get_stream_indexes_and_base_from_stream_type(std::uint32_t type) override
    {
        return pass("get_stream_indexes_and_base_from_stream_type",
                    &IBoardHiddenInterface::get_stream_indexes_and_base_from_stream_type, type);
    }
    HardwareStreamState get_stream_state(std::uint32_t index, std::uint32_t base) override
    {
        return pass("get_stream_state", &IBoardHiddenInterface::get_stream_state, index, base);
    }
    std::uint32_t get_stream_property_from_index(std::uint32_t index, std::uint32_t base, std::uint32_t id,
                                                 std::uint8_t flag) override
    {
        return pass("get_stream_property_from_index", &IBoardHiddenInterface::get_stream_property_from_index,
                    index, base, id, flag);
    }
    void set_stream_property_from_index(std::uint32_t index, std::uint32_t base, std::uint32_t id,
                                        std::uint32_t value) override
    {
        pass("set_stream_property_from_index", &IBoardHiddenInterface::set_stream_property_from_index, index,
             base, id, value);
    }
    void apply_stream_properties(std::uint32_t index, std::uint32_t base) override
    {
        pass("apply_stream_properties", &IBoardHiddenInterface::apply_stream_properties, index, base);
    }
    void start_hardware_stream(std::uint32_t index, std::uint32_t base) override
    {
        pass("start_hardware_stream", &IBoardHiddenInterface::start_hardware_stream, index, base);
    }
    void stop_hardware_stream(std::uint32_t index, std::uint32_t base) override
    {
        pass("stop_hardware_stream", &IBoardHiddenInterface::stop_hardware_stream, index, base);
    }
    void enable_automatic_hardware_start(std::uint32_t value) override
    {
        pass("enable_automatic_hardware_start", &IBoardHiddenInterface::enable_automatic_hardware_start,
             value);
    }
    void disable_automatic_hardware_start(std::uint32_t value) override
    {
        pass("disable_automatic_hardware_start", &IBoardHiddenInterface::disable_automatic_hardware_start,
             value);
    }
    void set_prevent_stream_auto_detection_enabled(std::uint32_t value, bool enabled) override
    {
        pass("set_prevent_stream_auto_detection_enabled",
             &IBoardHiddenInterface::set_prevent_stream_auto_detection_enabled, value, enabled);
    }
    bool is_hardware_stream_running(std::uint32_t index, std::uint32_t base) override
    {
        return pass("is_hardware_stream_running", &IBoardHiddenInterface::is_hardware_stream_running, index,
                    base);
    }
    void lock_board() override { pass("lock_board", &IBoardHiddenInterface::lock_board); }
    void unlock_board() override { pass("unlock_board", &IBoardHiddenInterface::unlock_board); }
    bool supports_on_board_nmos() override
    {
        return pass("supports_on_board_nmos", &IBoardHiddenInterface::supports_on_board_nmos);
    }
    bool nmos_call(std::uint32_t command, const std::string& request) override
    {
        return pass("nmos_call", &IBoardHiddenInterface::nmos_call, command, request);
    }
    bool read_nmos_async_queue(NmosAsyncEventBuffer& buffer) override
    {
        // Done by hand instead of through pass(): the buffer is filled by the callee, and pass()
        // would deduce a value type and let the real queue write into a copy that is then dropped.
        note("read_nmos_async_queue");
        return inner->read_nmos_async_queue(buffer);
    }
    std::uint32_t pending_async_count() override
    {
        return pass("pending_async_count", &IBoardHiddenInterface::pending_async_count);
    }
};

// Opens the simulated boards through probes that report to `note`.
class ProbeFactory : public IBoardFactory
{
public:
    explicit ProbeFactory(Note note) : note(std::move(note)) {}

    std::uint32_t board_count() override
    {
        note("board_count");
        return real.board_count();
    }
    std::unique_ptr<IBoardInterface> open_board(std::uint32_t board_index) override
    {
        note("open_board");
        // The probe owns the real board and gets its own copy of the note function, so it goes on
        // reporting without needing the factory.
        return std::make_unique<ProbeBoard>(real.open_board(board_index), note);
    }
    std::unique_ptr<IBoardHiddenInterface> open_board_hidden(IBoardInterface& board) override
    {
        note("open_board_hidden");
        // The real factory must be given the board it opened itself, so the probe is unwrapped
        // first. The cast is to a reference: a board that did not come from open_board above makes
        // it throw std::bad_cast.
        return std::make_unique<ProbeHidden>(real.open_board_hidden(*dynamic_cast<ProbeBoard&>(board).inner),
                                             note);
    }

private:
    TlxBoardFactory real;
    Note note;
};

// Each call seen, with whether the board table's mutex was taken while it was made.
struct SeenCall
{
    std::string name;
    // Sampled once, when the entry is made; it does not follow the mutex afterwards.
    bool under_mutex = false;
};

class LockRulesTest : public SynchronizerTest
{
protected:
    std::vector<SeenCall> board_calls;
    std::vector<SeenCall> model_calls;
    // Board calls are noted only while this is set.
    bool watching_boards = false;

    void SetUp() override
    {
        // Installed before a synchronizer exists, so model calls made by its constructor are
        // recorded too. Tests that care only about later calls clear the list first.
        model->on_call = [this](const std::string& op) { model_calls.push_back(seen(op)); };
    }

    // A synchronizer over the probed boards; board calls are noted from the node's creation on.
    void start_probed(bool on_board)
    {
        // The flag is read at each call, not when the factory is made, so a test can switch the
        // recording on halfway through a run.
        auto factory = std::make_shared<ProbeFactory>(
            [this](const std::string& name)
            {
                if (watching_boards)
                {
                    board_calls.push_back(seen(name));
                }
            });
        sync = std::make_unique<ModelSynchronizer>(mapping, model, logger, factory, test_seed, "", "",
                                                   on_board, std::vector<LabelsEntry>{});
    }

    // Has to be called from inside the observed call, as both callbacks do; called later it would
    // describe a different moment.
    SeenCall seen(const std::string& name) { return SeenCall{name, held_elsewhere(mapping->mutex)}; }

    // Keeps the order of the calls and their repeats, so ElementsAre on the result also checks how
    // often a call was made, while IsSupersetOf ignores extra calls and order.
    static std::vector<std::string> names(const std::vector<SeenCall>& calls, bool under_mutex)
    {
        std::vector<std::string> found;
        for (const SeenCall& call : calls)
        {
            if (call.under_mutex == under_mutex)
            {
                found.push_back(call.name);
            }
        }
        return found;
    }
};

// The kit's activation thread takes the node model's lock and then the board table's mutex: a model
// operation made under the mutex would close that circle into a deadlock.
TEST_F(LockRulesTest, ThePollChangesTheModelAndNotifiesWithTheMutexReleased)
{
    // One board with two receiving and two sending streams. The steps below take away one receiver
    // first and the other three streams later, so that a partial removal and the removal of the
    // device are both walked through.
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video"), stream_json("audio")})},
                       {ip_channel({stream_json("video"), stream_json("anc")})})});
    start_probed(false);
    const auto stream = [](sim::Direction direction, sim::Essence essence)
    { return sim::StreamRef::of(direction, 0, essence); };
    const auto disable = [](const sim::StreamRef& ref)
    { sim::set_stream_property(0, ref, TLX_ST2110_NMOS_ENABLED, 0); };
    // Drops the calls made while the synchronizer was constructed; the lists checked below cover
    // the four polls only.
    model_calls.clear();

    sync->poll(); // the device and every stream resource
    sim::set_stream_running(0, stream(sim::Direction::rx, sim::Essence::video), true);
    sim::set_stream_running(0, stream(sim::Direction::tx, sim::Essence::video), true);
    sync->poll(); // state and subscription updates
    disable(stream(sim::Direction::rx, sim::Essence::video));
    sync->poll(); // one receiver removed
    disable(stream(sim::Direction::rx, sim::Essence::audio));
    disable(stream(sim::Direction::tx, sim::Essence::video));
    disable(stream(sim::Direction::tx, sim::Essence::anc));
    sync->poll(); // the rest and the device removed

    // An exact match: over all four polls the name may appear once and nothing else may appear. It
    // also serves as the control for the test, because a probe that never saw the mutex taken
    // would give an empty list and fail here.
    EXPECT_THAT(names(model_calls, true), ElementsAre("node_id_for_board"))
        << "node_id_for_board is the one model call made under the mutex, and the probe sees it there";
    // Shows that the polls really reached creation, updates, removal and notification. Without it
    // the check above could pass on a run that changed nothing.
    EXPECT_THAT(
        names(model_calls, false),
        IsSupersetOf({"create_device", "add_video_receiver", "add_video_source", "add_video_flow",
                      "add_sender", "update_sender_connection_sdp", "update_receiver_state",
                      "update_receiver_subscription", "update_sender_state", "update_sender_subscription",
                      "remove_video_receiver", "remove_sender", "remove_device", "notify"}));
}

TEST_F(LockRulesTest, BoardMappingAtStartHoldsTheMutexForEveryBoardCall)
{
    // An SDI board sits between two IP boards, so the mapping has to pass over one board and carry
    // on; boards 0 and 2 give the two devices expected below.
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})}, {}),
              sdi_board("SDX-4", 0x5D140002),
              ip_board("IPX-22", 0x2110A003, {}, {ip_channel({stream_json("video")})})});
    // The node is made first, outside the mutex; the mapping follows it.
    model->on_call = [this](const std::string& op)
    {
        model_calls.push_back(seen(op));
        // Latches on at create_node and stays on, so board calls made before the node exists are
        // left out of the check.
        watching_boards = watching_boards || op == "create_node";
    };
    // The mapping happens inside the constructor, which is why the results are checked without a
    // poll. The callback above therefore has to be in place before this line.
    start_probed(false);

    ASSERT_EQ(mapping->devices.size(), 2u);
    // ElementsAre without arguments matches only an empty list, so a single board call outside the
    // mutex fails and is printed by name.
    EXPECT_THAT(names(board_calls, false), ElementsAre());
    EXPECT_THAT(names(board_calls, true),
                IsSupersetOf({"board_count", "open_board", "open_board_hidden", "lock_board",
                              "disable_automatic_hardware_start", "set_prevent_stream_auto_detection_enabled",
                              "unlock_board"}));
    // After the last board the count is asked once more, still under the mutex.
    EXPECT_EQ(board_calls.back().name, "board_count");
}

TEST_F(LockRulesTest, OnBoardEventDrainHoldsTheMutexWhileItReadsAndHandlesEvents)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})}, {}),
              ip_board("IPX-22", 0x2110A002, {ip_channel({stream_json("video")})}, {})});
    start_probed(true);
    // Queued for board 1, the second of the two, so the drain has to get past a board with no
    // event pushed to it.
    sim::push_event(1, sim::system_changed_event(5, 4, 42));
    // Switched on only now, so the board calls made during start-up are not judged by the rule for
    // the drain.
    watching_boards = true;

    sync->drain_on_board_async_queues();

    // 42 is the last argument of the pushed event and turns up in the PTP configuration of board
    // 1. The assertion stops the test if the event was not handled, since the lock checks would
    // then prove little.
    ASSERT_EQ(sim::ptp_configuration(1)[16], 42) << "the event was handled";
    // Only the pre-check of the pending counts may run without the mutex.
    for (const SeenCall& call : board_calls)
    {
        EXPECT_TRUE(call.under_mutex || call.name == "pending_async_count") << call.name;
    }
    // Both halves must be seen under the mutex: reading the queue, and the board call that
    // handling the event leads to.
    EXPECT_THAT(names(board_calls, true), IsSupersetOf({"read_nmos_async_queue", "set_ptp_parameters"}));
}

TEST_F(LockRulesTest, DestroyingTheTableClosesEveryMappedBoardOnce)
{
    load_rig({ip_board("IPX-22", 0x2110A001, {ip_channel({stream_json("video")})}, {}),
              sdi_board("SDX-4", 0x5D140002),
              ip_board("IPX-22", 0x2110A003, {}, {ip_channel({stream_json("video")})})});
    start();
    ASSERT_EQ(mapping->devices.size(), 2u);
    EXPECT_EQ(sim::board_status(0).open_handles, 1u);
    EXPECT_EQ(sim::board_status(1).open_handles, 0u) << "a board that is not mapped was closed at once";
    EXPECT_EQ(sim::board_status(2).open_handles, 1u);
    // Forgets the close of the SDI board during start-up, which would otherwise appear among the
    // closes counted below.
    sim::clear_call_log();

    // The synchronizer was given the same shared pointer to the table, and the table is destroyed
    // only with its last owner. So the synchronizer goes first and the reset of mapping follows.
    sync.reset();
    mapping.reset();

    std::vector<std::uint32_t> closed;
    for (const auto& call : sim::call_log("TLX_CloseBoardHandle"))
    {
        EXPECT_EQ(call.status, TLX_OK);
        // A logged call without a board becomes 99, which is no board of this three-board rig, so
        // it fails the match below instead of passing for board 0.
        closed.push_back(call.board.value_or(99));
    }
    // The order counts as well: board 0 closes before board 2. A second close of either board
    // would add an element and fail.
    EXPECT_THAT(closed, ElementsAre(0u, 2u)) << "each mapped board closed exactly once";
    for (std::uint32_t board = 0; board < 3; ++board)
    {
        // Checks the handle counts besides the log, including board 1, which must still be at
        // zero.
        EXPECT_EQ(sim::board_status(board).open_handles, 0u) << board;
    }
}

} // namespace
} // namespace quorvane::halvistra::testing
