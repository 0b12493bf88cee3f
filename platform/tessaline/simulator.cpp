// The simulator's state and its C++ control interface.
#include "tessaline/sim_internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace tessaline::sim::detail
{

// The local static is built exactly once even when threads race here. The State returned may not
// be set up from the environment yet; lock_state is the entry that sees to that.
State& state()
{
    // Never destroyed: threads of the process may call the C API until the very end.
    static State* instance = new State();
    return *instance;
}

namespace
{

// An unset variable and an empty one both come back as an empty text, so callers treat them alike.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Loads the rig the environment names; the state's mutex must be held.
void load_environment_rig_locked(State& s)
{
    const auto path = environment("TESSALINE_SIM_RIG");
    try
    {
        install_rig_locked(s, path.empty() ? Rig::default_rig() : Rig::from_file(path));
    }
    catch (const std::exception& e)
    {
        // An empty rig leaves the simulator running with no boards. The error text has to be
        // stored after the install, because install_rig_locked clears load_error.
        install_rig_locked(s, Rig{});
        s.load_error = e.what();
        std::cerr << "tessaline simulator: " << s.load_error << std::endl;
    }
}

// The holds TESSALINE_SIM_HOLD asks for from the first call on (a driver that hangs while the
// process starts): one hold_call request object or a list of them. The state's mutex must be held.
void hold_calls_from_environment_locked(State& s)
{
    const auto text = environment("TESSALINE_SIM_HOLD");
    if (text.empty())
    {
        return;
    }
    try
    {
        nlohmann::json requests = nlohmann::json::parse(text);
        if (!requests.is_array())
        {
            // A single request object is wrapped in a list of one, so the loop below handles both
            // forms.
            requests = nlohmann::json::array({requests});
        }
        for (const nlohmann::json& request : requests)
        {
            HoldRule rule;
            // at() throws when "function" or "duration_ms" is missing, and the handler below
            // reports it. A missing "board" leaves the rule open to calls on any board.
            rule.function = request.at("function").get<std::string>();
            if (request.contains("board"))
            {
                rule.board = request.at("board").get<uint32_t>();
            }
            rule.duration = std::chrono::milliseconds(request.at("duration_ms").get<uint32_t>());
            check_hold_rule(rule);
            s.holds.push_back(rule);
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "tessaline simulator: TESSALINE_SIM_HOLD not applied: " << e.what() << std::endl;
    }
}

// Runs once, under call_once in lock_state. It takes the mutex straight from state(), because
// going through lock_state would enter the same call_once again and deadlock.
void initialise_from_environment()
{
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.initialised)
        {
            load_environment_rig_locked(s);
            // The holds must come after the rig, since installing a rig drops the holds present at
            // that time.
            hold_calls_from_environment_locked(s);
        }
    }
    // The mutex has been released by now, so the control socket is started without the state
    // locked. A failure is only printed, and the process goes on without the socket.
    const auto control = environment("TESSALINE_SIM_CONTROL");
    if (!control.empty())
    {
        try
        {
            start_control_socket(control);
        }
        catch (const std::exception& e)
        {
            std::cerr << "tessaline simulator: control socket not started: " << e.what() << std::endl;
        }
    }
}

std::once_flag initialise_once;

} // namespace

std::unique_lock<std::mutex> lock_state()
{
    // Every C API call comes here: once the state is set up, a flag tells so without a call.
    static std::atomic<bool> initialised{false};
    // The acquire load pairs with the release store below: a thread that sees true also sees the
    // finished set-up. Threads arriving earlier block in call_once until the set-up is done.
    if (!initialised.load(std::memory_order_acquire))
    {
        std::call_once(initialise_once, initialise_from_environment);
        initialised.store(true, std::memory_order_release);
    }
    return std::unique_lock<std::mutex>(state().mutex);
}

// Shared by hold_call and the environment's holds, so both refuse the same rules. Zero and
// negative durations are refused; 1 ms is the shortest hold.
void check_hold_rule(const HoldRule& rule)
{
    if (rule.function.empty())
    {
        throw ControlError("a hold rule needs the name of a C function");
    }
    if (rule.duration <= std::chrono::milliseconds(0))
    {
        throw ControlError("a hold rule needs a duration of at least 1 ms");
    }
}

// Drops the rules that have not been taken yet and wakes the calls already waiting. The counter
// must change before the notify, because a woken call compares it with the value it saved and
// would otherwise go back to waiting.
void release_holds_locked(State& s)
{
    s.holds.clear();
    ++s.hold_releases;
    s.hold_released.notify_all();
}

// Replaces the boards and everything tied to them: handles, failure rules, holds and the call log.
// next_handle is left alone, so numbering does not start over with a new rig.
void install_rig_locked(State& s, const Rig& rig)
{
    // The new boards are built aside first. If build_board throws, the state still holds the old
    // rig untouched, and the callers that catch the error can install an empty one.
    std::vector<std::shared_ptr<Board>> boards;
    for (size_t i = 0; i < rig.boards.size(); ++i)
    {
        boards.push_back(build_board(rig.boards[i], static_cast<uint32_t>(i)));
    }
    s.boards = std::move(boards);
    s.handles.clear();
    s.rules.clear();
    release_holds_locked(s);
    // Recording stays as the test set it: a new rig is no reason to start or stop it.
    s.log.clear();
    // A limit set through set_call_log_limit does not outlast a new rig.
    s.log_limit = default_call_log_limit;
    s.load_error.clear();
    s.initialised = true;
    // Lockers waiting on the old boards find their handles gone.
    s.lock_released.notify_all();
}

} // namespace tessaline::sim::detail

namespace tessaline::sim
{

using namespace detail;

namespace
{

// Turns a board number from a control request into the board, or throws ControlError. The
// reference is to be used only while the state's mutex is held, since a rig install replaces the
// boards.
Board& board_at(State& s, uint32_t board)
{
    if (board >= s.boards.size())
    {
        throw ControlError("no board " + std::to_string(board) + " (the rig has " +
                           std::to_string(s.boards.size()) + " boards)");
    }
    return *s.boards[board];
}

// Names a stream for error texts by the same choice find_stream makes: index and base when the
// reference has an index, otherwise direction, channel and essence.
std::string ref_text(const StreamRef& ref)
{
    if (ref.index)
    {
        return "stream index " + std::to_string(*ref.index) + " base " + hex32(ref.base);
    }
    return std::string(ref.direction == Direction::rx ? "rx" : "tx") + " channel " +
           std::to_string(ref.channel) + " " + essence_name(ref.essence) + " stream";
}

// Returns the first match, as a reference into the board's own list, so changes made through it
// reach the simulated stream. It throws ControlError when nothing matches and never returns an
// empty result.
Stream& find_stream(Board& b, const StreamRef& ref)
{
    for (auto& s : b.streams)
    {
        // With an index the base must match as well, and direction, channel and essence are
        // ignored. Without one those three decide, and base is ignored.
        if (ref.index
                ? (s.index == *ref.index && s.base == ref.base)
                : (s.direction == ref.direction && s.channel == ref.channel && s.essence == ref.essence))
        {
            return s;
        }
    }
    throw ControlError("board " + std::to_string(b.index) + " has no " + ref_text(ref));
}

// Looks up by interface id, not by position. It uses find, because operator[] would add an empty
// interface for an unknown id.
Interface& interface_at(Board& b, uint32_t interface_id)
{
    auto it = b.interfaces.find(interface_id);
    if (it == b.interfaces.end())
    {
        throw ControlError("board " + std::to_string(b.index) + " has no IP interface " +
                           std::to_string(interface_id));
    }
    return it->second;
}

// Guards the NMOS command and event controls, so that a test addressing the wrong board gets an
// error, not an empty list.
void check_nmos_node(const Board& b)
{
    if (!b.nmos_node)
    {
        throw ControlError("board " + std::to_string(b.index) + " runs no on-board NMOS node");
    }
}

} // namespace

// lock_state runs the set-up from the environment first if it has not happened yet, so that later
// set-up cannot overwrite the rig installed here.
void load_rig(const Rig& rig)
{
    auto lock = lock_state();
    install_rig_locked(state(), rig);
}

// Reads the rig and control socket variables again, so changes made to them since start-up take
// effect. Holds from TESSALINE_SIM_HOLD are not applied again, and the install drops pending ones.
void reset_from_environment()
{
    {
        auto lock = lock_state();
        State& s = state();
        const char* path = std::getenv("TESSALINE_SIM_RIG");
        try
        {
            install_rig_locked(s, path && *path ? Rig::from_file(path) : Rig::default_rig());
        }
        catch (const std::exception& e)
        {
            // As at start-up, the error is stored after the empty rig is in place. Here it is not
            // printed, but describe() shows it as "load_error".
            install_rig_locked(s, Rig{});
            s.load_error = e.what();
        }
    }
    const char* control = std::getenv("TESSALINE_SIM_CONTROL");
    if (control && *control)
    {
        // Runs after the inner block has released the mutex. Unlike at start-up, an exception from
        // here reaches the caller.
        start_control_socket(control);
    }
    else
    {
        stop_control_socket();
    }
}

uint32_t board_count()
{
    auto lock = lock_state();
    return static_cast<uint32_t>(state().boards.size());
}

StreamInfo stream(uint32_t board, const StreamRef& ref)
{
    auto lock = lock_state();
    return find_stream(board_at(state(), board), ref);
}

std::vector<StreamInfo> streams(uint32_t board)
{
    auto lock = lock_state();
    return board_at(state(), board).streams;
}

void set_stream_property(uint32_t board, const StreamRef& ref, uint32_t property_id, uint32_t value)
{
    auto lock = lock_state();
    auto& s = find_stream(board_at(state(), board), ref);
    // The processing mode is held twice, as a property and as a word of the stream state. Both are
    // written so that a reader of either sees the same mode.
    if (property_id == TLX_ST2110_PROCESSING_MODE_PROPERTY)
    {
        s.state.processing_mode = value;
    }
    // Stores the value even when the stream had no such property before, so this call can also add
    // one.
    s.properties[property_id] = value;
}

uint32_t stream_property(uint32_t board, const StreamRef& ref, uint32_t property_id)
{
    auto lock = lock_state();
    auto& s = find_stream(board_at(state(), board), ref);
    auto it = s.properties.find(property_id);
    // A property the stream does not have is an error, not a zero, so a test can tell "absent"
    // from "set to 0".
    if (it == s.properties.end())
    {
        throw ControlError("board " + std::to_string(board) + " " + ref_text(ref) + " has no property " +
                           hex32(property_id));
    }
    return it->second;
}

void set_stream_state(uint32_t board, const StreamRef& ref, const StreamStateWords& words)
{
    auto lock = lock_state();
    auto& s = find_stream(board_at(state(), board), ref);
    s.state = words;
    // The other half of the mirroring in set_stream_property. The property is updated only if the
    // stream already has it; replacing the state words must not make a new property appear.
    if (s.properties.count(TLX_ST2110_PROCESSING_MODE_PROPERTY) != 0)
    {
        s.properties[TLX_ST2110_PROCESSING_MODE_PROPERTY] = words.processing_mode;
    }
}

void set_stream_running(uint32_t board, const StreamRef& ref, bool running)
{
    auto lock = lock_state();
    // Changes only the running flag; the start and stop counts that stream_json reports stay as
    // they are.
    find_stream(board_at(state(), board), ref).running = running;
}

void set_ptp_lock(uint32_t board, uint32_t port, bool locked, std::optional<uint32_t> ptp_state)
{
    auto lock = lock_state();
    // The port number is looked up as an interface id. A VLAN interface can also match, hence the
    // is_port test before anything is changed.
    auto& itf = interface_at(board_at(state(), board), port);
    if (!itf.is_port)
    {
        throw ControlError("interface " + std::to_string(port) + " of board " + std::to_string(board) +
                           " is a VLAN interface, not a port");
    }
    itf.ptp_locked = locked;
    // Without a ptp_state the old state word stays, so only the locked flag changes.
    if (ptp_state)
    {
        itf.ptp_state = *ptp_state;
    }
}

void set_ptp_lock(uint32_t board, bool locked)
{
    auto lock = lock_state();
    auto& b = board_at(state(), board);
    if (!b.ip)
    {
        throw ControlError("board " + std::to_string(board) + " has no IP ports");
    }
    // Covers the ports and skips VLAN interfaces. The ptp_state words are not touched, so a lock
    // change made here leaves them at their earlier values.
    for (auto& [id, itf] : b.interfaces)
    {
        if (itf.is_port)
        {
            itf.ptp_locked = locked;
        }
    }
}

std::array<uint8_t, TLX_PTP_CONFIGURATION_SIZE> ptp_configuration(uint32_t board)
{
    auto lock = lock_state();
    return board_at(state(), board).ptp_configuration;
}

void set_ptp_configuration(uint32_t board, const std::array<uint8_t, TLX_PTP_CONFIGURATION_SIZE>& block)
{
    auto lock = lock_state();
    board_at(state(), board).ptp_configuration = block;
}

void set_board_property(uint32_t board, uint32_t property_id, Reading reading)
{
    auto lock = lock_state();
    // Adds the property or replaces its reading. A reading may carry an error status in place of a
    // value, which lets a test make the property unreadable.
    board_at(state(), board).properties[property_id] = reading;
}

void set_capability(uint32_t board, uint32_t capability_id, Reading reading)
{
    auto lock = lock_state();
    board_at(state(), board).capabilities[capability_id] = reading;
}

void set_channel_property(uint32_t board, Direction direction, uint32_t channel, uint32_t property_id,
                          Reading reading)
{
    auto lock = lock_state();
    auto& b = board_at(state(), board);
    auto& channels = direction == Direction::rx ? b.rx : b.tx;
    // Channels are numbered from 0 in each direction separately, so with two rx channels, rx
    // channel 2 is refused whatever the number of tx channels.
    if (channel >= channels.size())
    {
        throw ControlError("board " + std::to_string(board) + " has no " +
                           (direction == Direction::rx ? "rx" : "tx") + " channel " +
                           std::to_string(channel));
    }
    channels[channel].properties[property_id] = reading;
}

void set_interface_property(uint32_t board, uint32_t interface_id, uint32_t property_id, Reading reading)
{
    auto lock = lock_state();
    interface_at(board_at(state(), board), interface_id).properties[property_id] = reading;
}

BoardStatus board_status(uint32_t board)
{
    auto lock = lock_state();
    State& s = state();
    auto& b = board_at(s, board);
    BoardStatus st;
    for (const auto& [id, ptr] : s.handles)
    {
        // Handles are matched by the address of the board they point to, so several handles open
        // on one board are each counted.
        st.open_handles += ptr.get() == &b ? 1 : 0;
    }
    st.locked = b.locked;
    st.lock_waiters = b.lock_waiters;
    st.auto_start = b.auto_start[TLX_STREAM_BASE_ST2110];
    st.prevent_auto_detection = b.prevent_auto_detection[TLX_STREAM_BASE_ST2110];
    st.nmos_node = b.nmos_node;
    st.nmos_server_enabled = b.nmos_store.server_enabled();
    st.pending_events = static_cast<uint32_t>(b.events.size());
    return st;
}

std::set<uint32_t> multicast_groups(uint32_t board, uint32_t interface_id)
{
    auto lock = lock_state();
    return interface_at(board_at(state(), board), interface_id).groups;
}

// The rule is checked before the lock is taken, so a bad rule changes nothing. Its counter of seen
// calls starts at 0, while the rule's own nth counts from 1.
void inject_failure(const FailureRule& rule)
{
    if (rule.function.empty())
    {
        throw ControlError("a failure rule needs the name of a C function");
    }
    if (rule.status == TLX_OK)
    {
        throw ControlError("a failure rule needs a nonzero status");
    }
    if (rule.nth == 0)
    {
        throw ControlError("a failure rule's call number counts from 1");
    }
    if (rule.count == 0)
    {
        throw ControlError("a failure rule fires on at least one call");
    }
    auto lock = lock_state();
    state().rules.push_back(ActiveRule{rule, 0});
}

void clear_failures()
{
    auto lock = lock_state();
    state().rules.clear();
}

void hold_call(const HoldRule& rule)
{
    // Throws on a bad rule before it reaches the list. A rule stored here waits until a matching
    // call takes it in hold_if_asked.
    check_hold_rule(rule);
    auto lock = lock_state();
    state().holds.push_back(rule);
}

void release_held_calls()
{
    auto lock = lock_state();
    State& s = state();
    release_holds_locked(s);
}

std::vector<HeldCall> held_calls()
{
    auto lock = lock_state();
    return state().held;
}

namespace detail
{

bool hold_if_asked(State& s, std::unique_lock<std::mutex>& lock, const char* function,
                   std::optional<uint32_t> board)
{
    // The first matching rule wins, in the order they were added. A rule without a board matches
    // any call of the function; a rule with one does not match a call that has no board.
    const auto rule = std::find_if(s.holds.begin(), s.holds.end(),
                                   [&](const HoldRule& r)
                                   { return r.function == function && (!r.board || r.board == board); });
    if (rule == s.holds.end())
    {
        return false;
    }
    // The duration is copied because erase invalidates the iterator. Erasing before the wait makes
    // a rule good for one call: two identical rules are needed to hold two calls.
    const std::chrono::milliseconds duration = rule->duration;
    s.holds.erase(rule);
    s.held.push_back(HeldCall{function, board});
    // The counter is saved while the mutex is still held, so no release can slip in between this
    // line and the wait. If it reads 4 here, the wait ends early once it is 5; a spurious wake-up
    // leaves it at 4 and the wait goes on.
    const uint64_t releases = s.hold_releases;
    s.hold_released.wait_for(lock, duration, [&] { return s.hold_releases != releases; });
    // Other calls may have changed the list during the wait, so the entry is searched for again.
    // Two held calls with the same function and board have equal entries, so it does not matter
    // which of them is removed.
    const auto me =
        std::find_if(s.held.begin(), s.held.end(),
                     [&](const HeldCall& h) { return h.function == function && h.board == board; });
    if (me != s.held.end())
    {
        s.held.erase(me);
    }
    return true;
}

} // namespace detail

// Returns the first argument of that name, or nullopt when the call had none, which keeps a
// missing argument apart from one that was 0.
std::optional<uint64_t> CallRecord::arg(const std::string& name) const
{
    for (const auto& [n, v] : args)
    {
        if (n == name)
        {
            return v;
        }
    }
    return std::nullopt;
}

// Builds a one-line text such as "F(board=0, a=3, b=0x1F) -> status". The flag `first` keeps the
// commas right when the call has no board.
std::string CallRecord::to_string() const
{
    std::ostringstream out;
    out << function << "(";
    bool first = true;
    if (board)
    {
        out << "board=" << *board;
        first = false;
    }
    for (const auto& [n, v] : args)
    {
        out << (first ? "" : ", ") << n << "=";
        // Single digits read the same in both bases and stay bare: 9 prints as 9, 10 as 0xA. The
        // stream is set back to decimal afterwards so later output is not affected.
        if (v > 9)
        {
            out << "0x" << std::hex << std::uppercase << v << std::dec << std::nouppercase;
        }
        else
        {
            out << v;
        }
        first = false;
    }
    if (!text.empty())
    {
        // Dumping the text as JSON quotes it and escapes line breaks, which keeps the record on
        // one line.
        out << (first ? "" : ", ") << "text=" << nlohmann::json(text).dump();
    }
    out << ") -> " << status;
    return out.str();
}

namespace
{

// An empty log read while nothing was recorded would let a test pass on calls it never saw.
void check_recording(const State& s)
{
    if (!s.recording)
    {
        throw ControlError("the simulator records no calls: turn recording on (record_calls) before the "
                           "calls to be read");
    }
}

} // namespace

// Turning recording off also discards the log, so calls to be checked must be read first. Turning
// it on again while it is already on keeps what has been recorded.
void record_calls(bool on)
{
    auto lock = lock_state();
    State& s = state();
    s.recording = on;
    if (!on)
    {
        s.log.clear();
    }
}

bool recording_calls()
{
    auto lock = lock_state();
    return state().recording;
}

// Returns a copy made under the lock, so later calls do not change the list a test is looking at.
// Throws when recording is off.
std::vector<CallRecord> call_log()
{
    auto lock = lock_state();
    check_recording(state());
    return std::vector<CallRecord>(state().log.begin(), state().log.end());
}

std::vector<CallRecord> call_log(const std::string& function)
{
    auto lock = lock_state();
    check_recording(state());
    std::vector<CallRecord> result;
    for (const auto& r : state().log)
    {
        if (r.function == function)
        {
            result.push_back(r);
        }
    }
    return result;
}

void clear_call_log()
{
    auto lock = lock_state();
    state().log.clear();
}

void set_call_log_limit(size_t limit)
{
    if (limit == 0)
    {
        throw ControlError("the call log limit must be at least 1");
    }
    auto lock = lock_state();
    State& s = state();
    s.log_limit = limit;
    // The oldest records go first: with 5 in the log and a limit of 3, the first 2 are dropped at
    // once.
    while (s.log.size() > limit)
    {
        s.log.pop_front();
    }
}

std::vector<NmosCommand> nmos_commands(uint32_t board)
{
    auto lock = lock_state();
    auto& b = board_at(state(), board);
    check_nmos_node(b);
    return b.nmos_commands;
}

void clear_nmos_commands(uint32_t board)
{
    auto lock = lock_state();
    auto& b = board_at(state(), board);
    check_nmos_node(b);
    b.nmos_commands.clear();
}

// One status is kept per command, so a second refusal of the same command replaces the first. It
// stays until accept_nmos_command removes it or a new rig is installed.
void refuse_nmos_command(uint32_t board, uint32_t command, TLX_STATUS status)
{
    if (status == TLX_OK)
    {
        throw ControlError("a refusal needs a nonzero status");
    }
    auto lock = lock_state();
    auto& b = board_at(state(), board);
    check_nmos_node(b);
    b.refused_commands[command] = status;
}

void accept_nmos_command(uint32_t board, uint32_t command)
{
    auto lock = lock_state();
    auto& b = board_at(state(), board);
    check_nmos_node(b);
    b.refused_commands.erase(command);
}

// ----------------------------------------------------------------------------------------------
// Event records
// ----------------------------------------------------------------------------------------------

namespace
{

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. Going
// byte by byte also allows offsets that are not aligned, such as 34. The caller must keep offset +
// 4 within the record.
void put_u32(EventRecord& r, size_t offset, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
    {
        r[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put_u64(EventRecord& r, size_t offset, uint64_t v)
{
    for (size_t i = 0; i < 8; ++i)
    {
        r[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Returns the 16 bytes in the order they are written in the text. `what` names the field in the
// error message.
std::array<uint8_t, 16> parse_uuid(const std::string& text, const std::string& what)
{
    std::array<uint8_t, 16> bytes{};
    std::string hex;
    for (char c : text)
    {
        if (c != '-')
        {
            hex += c;
        }
    }
    const bool dashes_ok =
        text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-';
    // Both tests are needed: 36 characters with dashes at 8, 13, 18 and 23 leave 32 digits only if
    // there is no further dash. The digits themselves are read in pairs by parse_u32 below.
    if (!dashes_ok || hex.size() != 32)
    {
        throw ControlError(what + ": \"" + text + "\" is not a UUID text (8-4-4-4-12 hexadecimal digits)");
    }
    for (size_t i = 0; i < 16; ++i)
    {
        bytes[i] = static_cast<uint8_t>(parse_u32(nlohmann::json("0x" + hex.substr(i * 2, 2)), what));
    }
    return bytes;
}

// Writes 16 bytes for IPv6 and 4 for any other family value, which is read as IPv4. The bytes
// after a 4-byte address keep the zeros of the new record.
void put_address(EventRecord& r, size_t offset, const std::string& text, uint8_t family,
                 const std::string& what)
{
    if (family == TLQ_NMOS_ADDRESS_FAMILY_IPV6)
    {
        in6_addr a{};
        if (inet_pton(AF_INET6, text.c_str(), &a) != 1)
        {
            throw ControlError(what + ": \"" + text + "\" is not an IPv6 address");
        }
        std::memcpy(&r[offset], &a, 16);
    }
    else
    {
        const uint32_t v = parse_ipv4(text, what);
        // Addresses go in with the most significant byte first, the reverse of put_u32: 0x01020304
        // is stored as 01 02 03 04.
        r[offset] = static_cast<uint8_t>(v >> 24);
        r[offset + 1] = static_cast<uint8_t>(v >> 16);
        r[offset + 2] = static_cast<uint8_t>(v >> 8);
        r[offset + 3] = static_cast<uint8_t>(v);
    }
}

} // namespace

// The record starts zeroed and the values go in from byte 8, so bytes 4 to 7 and the rest after
// byte 19 stay zero.
EventRecord system_changed_event(uint32_t heartbeat_interval, uint32_t announce_receipt_timeout,
                                 uint32_t domain_number)
{
    EventRecord r{};
    put_u32(r, 0, TLQ_NMOS_ASYNC_EVENT_SYSTEM_CHANGED);
    put_u32(r, 8, heartbeat_interval);
    put_u32(r, 12, announce_receipt_timeout);
    put_u32(r, 16, domain_number);
    return r;
}

// Builds a sender or receiver activation record by writing each field at a fixed byte offset. The
// type chooses the leg layout, so it is checked first; anything that does not fit the layout
// throws ControlError, and no partly filled record is returned.
EventRecord activation_event(uint32_t type, const std::string& id, bool master_enable,
                             const std::vector<EventLeg>& legs, uint8_t family,
                             std::optional<uint8_t> leg_count, bool immediate, uint64_t seconds,
                             uint32_t nanoseconds)
{
    const bool sender = type == TLQ_NMOS_ASYNC_EVENT_SENDER_ACTIVATED;
    if (!sender && type != TLQ_NMOS_ASYNC_EVENT_RECEIVER_ACTIVATED)
    {
        throw ControlError(
            "an activation event has type 3 (sender_activated) or 5 (receiver_activated), not " +
            std::to_string(type));
    }
    // Checked before any leg is written, since the offsets below grow with the leg number.
    if (legs.size() > 2)
    {
        throw ControlError("an activation event holds at most two legs, not " + std::to_string(legs.size()));
    }
    EventRecord r{};
    put_u32(r, 0, type);
    const auto uuid = parse_uuid(id, "event id");
    std::copy(uuid.begin(), uuid.end(), r.begin() + 8);
    r[24] = master_enable ? 1 : 0;
    r[25] = immediate ? 1 : 0;
    put_u64(r, 26, seconds);
    put_u32(r, 34, nanoseconds);
    // A leg count given by the caller is written as it stands, even if it differs from the number
    // of legs filled in; a test can thus build a record whose count and contents disagree.
    r[38] = leg_count ? *leg_count : static_cast<uint8_t>(legs.size());
    r[39] = family;
    const size_t leg_size = sender ? sizeof(TLQ_NMOS_SENDER_LEG) : sizeof(TLQ_NMOS_RECEIVER_LEG);
    for (size_t i = 0; i < legs.size(); ++i)
    {
        const auto& leg = legs[i];
        // Legs lie one after another from byte 57, spaced by the size of the leg type chosen
        // above, so leg 1 starts at 57 + leg_size.
        const size_t at = 57 + i * leg_size;
        const std::string what = "event leg " + std::to_string(i);
        if (leg.destination_ip)
        {
            // Each optional field has a flag byte in front of its value. A field left out keeps
            // flag 0 and a zero value, which differs from a field set to 0.
            r[at] = 1;
            put_address(r, at + 1, *leg.destination_ip, family, what + " destination_ip");
        }
        if (sender)
        {
            // In a sender leg the source port's flag is at +17 and the destination port's at +22.
            // A source address has no place there, so it is refused, not dropped.
            if (leg.source_ip)
            {
                throw ControlError(what + ": a sender leg has no source_ip");
            }
            if (leg.source_port)
            {
                r[at + 17] = 1;
                put_u32(r, at + 18, *leg.source_port);
            }
            if (leg.destination_port)
            {
                r[at + 22] = 1;
                put_u32(r, at + 23, *leg.destination_port);
            }
        }
        else
        {
            // A receiver leg has a 16-byte source address at +18 where a sender leg has a port,
            // which moves the destination port's flag to +34 and its value to +35.
            if (leg.source_port)
            {
                throw ControlError(what + ": a receiver leg has no source_port");
            }
            if (leg.source_ip)
            {
                r[at + 17] = 1;
                put_address(r, at + 18, *leg.source_ip, family, what + " source_ip");
            }
            if (leg.destination_port)
            {
                r[at + 34] = 1;
                put_u32(r, at + 35, *leg.destination_port);
            }
        }
    }
    return r;
}

EventRecord receiver_sdp_event(const std::string& receiver_id, const std::string& sdp,
                               std::optional<uint32_t> sdp_length)
{
    // The text is copied to byte 28, so this bound keeps the copy inside the record: 28 + 2048 =
    // 2076 bytes.
    if (sdp.size() > TLQ_NMOS_SDP_MAX_LENGTH)
    {
        throw ControlError("an SDP event holds at most 2048 bytes of SDP text, not " +
                           std::to_string(sdp.size()));
    }
    EventRecord r{};
    put_u32(r, 0, TLQ_NMOS_ASYNC_EVENT_RECEIVER_SDP_UPDATED);
    const auto uuid = parse_uuid(receiver_id, "event id");
    std::copy(uuid.begin(), uuid.end(), r.begin() + 8);
    // A given sdp_length replaces the real size without being compared with it. The copy below
    // uses the real size, so an overlong length affects only this field.
    put_u32(r, 24, sdp_length ? *sdp_length : static_cast<uint32_t>(sdp.size()));
    std::memcpy(&r[28], sdp.data(), sdp.size());
    return r;
}

// Turns the JSON form of an event into a record. "raw" takes precedence over the named types, and
// a bare number as type gives a record holding only that type. Malformed input throws
// ControlError.
EventRecord event_from_json(const nlohmann::json& event)
{
    if (!event.is_object())
    {
        throw ControlError("event: expected a JSON object, got " + event.dump());
    }
    if (event.contains("raw"))
    {
        const auto& raw = event.at("raw");
        // The length must be even because two digits make one byte. The limit is twice the record
        // size for the same reason, and keeps the loop below within the record.
        if (!raw.is_string() || raw.get<std::string>().size() % 2 != 0 ||
            raw.get<std::string>().size() > 2 * TLQ_NMOS_ASYNC_EVENT_SIZE)
        {
            throw ControlError("event.raw: expected at most 2076 bytes as hexadecimal text");
        }
        EventRecord r{};
        const auto text = raw.get<std::string>();
        for (size_t i = 0; i < text.size() / 2; ++i)
        {
            // A short raw text fills the start of the record and the rest stays zero: "0a0b" sets
            // bytes 0 and 1 only.
            r[i] = static_cast<uint8_t>(parse_u32(nlohmann::json("0x" + text.substr(2 * i, 2)), "event.raw"));
        }
        // A type given beside raw overwrites the first four bytes, after the raw bytes have been
        // copied.
        if (event.contains("type"))
        {
            put_u32(r, 0, parse_u32(event.at("type"), "event.type"));
        }
        return r;
    }
    if (!event.contains("type"))
    {
        throw ControlError("event: \"type\" is required");
    }
    const auto& type = event.at("type");
    // For a type that is not a text the name stays empty, matches none of the names below and
    // falls through to the number case.
    const std::string name = type.is_string() ? type.get<std::string>() : std::string();
    auto u32 = [&](const char* key, uint32_t fallback)
    { return event.contains(key) ? parse_u32(event.at(key), std::string("event.") + key) : fallback; };
    auto text = [&](const char* key)
    {
        if (!event.contains(key) || !event.at(key).is_string())
        {
            throw ControlError(std::string("event.") + key + ": a text is required");
        }
        return event.at(key).get<std::string>();
    };
    if (name == "system_changed")
    {
        return system_changed_event(u32("heartbeat_interval", 5), u32("announce_receipt_timeout", 3),
                                    u32("domain_number", 127));
    }
    if (name == "sender_activated" || name == "receiver_activated")
    {
        std::vector<EventLeg> legs;
        if (event.contains("legs"))
        {
            const auto& list = event.at("legs");
            if (!list.is_array())
            {
                throw ControlError("event.legs: expected an array");
            }
            for (size_t i = 0; i < list.size(); ++i)
            {
                const auto& l = list[i];
                const std::string w = "event.legs[" + std::to_string(i) + "]";
                if (!l.is_object())
                {
                    throw ControlError(w + ": expected a JSON object");
                }
                EventLeg leg;
                for (auto it = l.begin(); it != l.end(); ++it)
                {
                    if (it.key() == "destination_ip" || it.key() == "source_ip")
                    {
                        if (!it.value().is_string())
                        {
                            throw ControlError(w + "." + it.key() + ": expected an address text");
                        }
                        (it.key() == "destination_ip" ? leg.destination_ip : leg.source_ip) =
                            it.value().get<std::string>();
                    }
                    else if (it.key() == "destination_port")
                    {
                        leg.destination_port = parse_u32(it.value(), w + ".destination_port");
                    }
                    else if (it.key() == "source_port")
                    {
                        leg.source_port = parse_u32(it.value(), w + ".source_port");
                    }
                    else
                    {
                        // An unknown member is an error, so a misspelt key cannot pass for a field
                        // left out. Whether a known member suits a sender or a receiver is checked
                        // later, in activation_event.
                        throw ControlError(w + ": unknown member \"" + it.key() + "\"");
                    }
                }
                legs.push_back(leg);
            }
        }
        std::optional<uint8_t> leg_count;
        if (event.contains("leg_count"))
        {
            const auto n = parse_u32(event.at("leg_count"), "event.leg_count");
            // Checked before the cast, which would cut 257 down to 1.
            if (n > 255)
            {
                throw ControlError("event.leg_count: must fit in one byte");
            }
            leg_count = static_cast<uint8_t>(n);
        }
        // IPv4 is the default, so a leg with IPv6 addresses needs an explicit family.
        const auto family = u32("family", TLQ_NMOS_ADDRESS_FAMILY_IPV4);
        if (family > 255)
        {
            throw ControlError("event.family: must fit in one byte");
        }
        bool master_enable = true;
        if (event.contains("master_enable"))
        {
            if (!event.at("master_enable").is_boolean())
            {
                throw ControlError("event.master_enable: expected true or false");
            }
            master_enable = event.at("master_enable").get<bool>();
        }
        bool immediate = true;
        if (event.contains("immediate"))
        {
            if (!event.at("immediate").is_boolean())
            {
                throw ControlError("event.immediate: expected true or false");
            }
            immediate = event.at("immediate").get<bool>();
        }
        return activation_event(name == "sender_activated" ? TLQ_NMOS_ASYNC_EVENT_SENDER_ACTIVATED
                                                           : TLQ_NMOS_ASYNC_EVENT_RECEIVER_ACTIVATED,
                                text("id"), master_enable, legs, static_cast<uint8_t>(family), leg_count,
                                immediate, u32("seconds", 0), u32("nanoseconds", 0));
    }
    if (name == "receiver_sdp_updated")
    {
        std::optional<uint32_t> length;
        if (event.contains("sdp_length"))
        {
            length = parse_u32(event.at("sdp_length"), "event.sdp_length");
        }
        return receiver_sdp_event(text("id"), text("sdp"), length);
    }
    if (type.is_number_integer())
    {
        // Makes a record of any numeric type, with the other bytes zero. Further members of the
        // request are not looked at here.
        EventRecord r{};
        put_u32(r, 0, parse_u32(type, "event.type"));
        return r;
    }
    throw ControlError(
        "event.type: expected \"system_changed\", \"sender_activated\", \"receiver_activated\", "
        "\"receiver_sdp_updated\" or a number, got " +
        type.dump());
}

void push_event(uint32_t board, const EventRecord& record)
{
    auto lock = lock_state();
    auto& b = board_at(state(), board);
    check_nmos_node(b);
    // Appended at the back, so the queue keeps the order in which events were pushed.
    b.events.push_back(record);
}

void set_event_refill(uint32_t board, bool refill)
{
    auto lock = lock_state();
    auto& b = board_at(state(), board);
    check_nmos_node(b);
    b.refill_events = refill;
}

uint32_t pending_events(uint32_t board)
{
    auto lock = lock_state();
    // Asks for no NMOS node, unlike push_event: a board without one simply reports its empty
    // queue.
    return static_cast<uint32_t>(board_at(state(), board).events.size());
}

// ----------------------------------------------------------------------------------------------
// Description
// ----------------------------------------------------------------------------------------------

namespace
{

// A good reading becomes a plain number, a failed one an object with the status name, so the two
// cannot be confused in the output.
nlohmann::json reading_json(const Reading& r)
{
    if (r.status != TLX_OK)
    {
        return nlohmann::json{{"status", status_name(r.status)}};
    }
    return r.value;
}

std::string property_name(uint32_t id)
{
    const char* name = name_of(Family::stream_property, id);
    return name ? name : hex32(id);
}

// Families are tried in the order given and the first that knows the id supplies the key. An id
// none of them knows appears under its hexadecimal text, so no reading is left out for want of a
// name.
nlohmann::json readings_json(const std::map<uint32_t, Reading>& readings,
                             std::initializer_list<Family> families)
{
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [id, r] : readings)
    {
        std::string name = hex32(id);
        for (auto family : families)
        {
            if (const char* n = name_of(family, id))
            {
                name = n;
                break;
            }
        }
        j[name] = reading_json(r);
    }
    return j;
}

nlohmann::json stream_json(const Stream& s)
{
    nlohmann::json props = nlohmann::json::object();
    for (const auto& [id, v] : s.properties)
    {
        // Values are written as plain numbers; only the names of the properties are looked up.
        props[property_name(id)] = v;
    }
    return nlohmann::json{{"index", s.index},
                          {"base", hex32(s.base)},
                          {"direction", s.direction == Direction::rx ? "rx" : "tx"},
                          {"channel", s.channel},
                          {"essence", essence_name(s.essence)},
                          {"state",
                           {s.state.used, s.state.second_word, hex32(s.state.processing_mode),
                            s.state.fourth_word, s.state.fifth_word}},
                          {"running", s.running},
                          {"apply_count", s.apply_count},
                          {"start_count", s.start_count},
                          {"stop_count", s.stop_count},
                          {"properties", props}};
}

// Needs the state as well as the board, because open handles are kept in the state and not on the
// board. The caller must hold the mutex for the whole walk.
nlohmann::json board_json(const State& s, const Board& b)
{
    uint32_t handles = 0;
    for (const auto& [id, ptr] : s.handles)
    {
        handles += ptr.get() == &b ? 1 : 0;
    }
    nlohmann::json j;
    j["index"] = b.index;
    j["model"] = b.model ? nlohmann::json(*b.model) : nlohmann::json(nullptr);
    j["open_handles"] = handles;
    j["locked"] = b.locked;
    j["lock_waiters"] = b.lock_waiters;
    // The board is const here, so at() is used, which throws if the key is absent. The board must
    // already have entries for this stream base in both maps.
    j["auto_start"] = b.auto_start.at(TLX_STREAM_BASE_ST2110);
    j["prevent_auto_detection"] = b.prevent_auto_detection.at(TLX_STREAM_BASE_ST2110);
    j["nmos_node"] = b.nmos_node;
    j["nmos_server_enabled"] = b.nmos_store.server_enabled();
    j["nmos_command_count"] = b.nmos_commands.size();
    j["pending_events"] = b.events.size();
    j["board_properties"] = readings_json(
        b.properties, {Family::core_board_property, Family::sdi_board_property, Family::ip_board_property});
    j["capabilities"] =
        readings_json(b.capabilities, {Family::core_capability, Family::sdi_capability, Family::ip_capability,
                                       Family::keyer_capability, Family::gateway_capability});
    nlohmann::json channels = nlohmann::json::object();
    for (int d = 0; d < 2; ++d)
    {
        const auto& list = d == 0 ? b.rx : b.tx;
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& c : list)
        {
            arr.push_back({{"base", hex32(c.base)},
                           {"properties", readings_json(c.properties, {Family::channel_property})}});
        }
        channels[d == 0 ? "rx" : "tx"] = arr;
    }
    j["channels"] = channels;
    nlohmann::json streams = nlohmann::json::array();
    for (const auto& st : b.streams)
    {
        streams.push_back(stream_json(st));
    }
    j["streams"] = streams;
    nlohmann::json interfaces = nlohmann::json::array();
    for (const auto& [id, itf] : b.interfaces)
    {
        nlohmann::json groups = nlohmann::json::array();
        for (uint32_t g : itf.groups)
        {
            groups.push_back(ipv4_text(g));
        }
        nlohmann::json i{{"interface_id", id},
                         {"port", itf.port},
                         {"is_port", itf.is_port},
                         {"properties", readings_json(itf.properties, {Family::ip_interface_property})},
                         {"multicast_groups", groups}};
        // The PTP part appears only for ports; a VLAN interface has no "ptp" member.
        if (itf.is_port)
        {
            i["ptp"] = {{"state", itf.ptp_state}, {"locked", itf.ptp_locked}};
        }
        interfaces.push_back(i);
    }
    j["interfaces"] = interfaces;
    std::string hex;
    for (uint8_t byte : b.ptp_configuration)
    {
        // Two digits and the terminating NUL fill the three characters. Leading zeros are kept, so
        // byte 5 gives "05" and each byte takes exactly two digits.
        char text[3];
        std::snprintf(text, sizeof text, "%02x", byte);
        hex += text;
    }
    j["ptp_configuration"] = {
        {"domain_number", b.ptp_configuration[offsetof(TLX_PTP_CONFIGURATION, domain_number)]},
        {"announce_receipt_timeout",
         b.ptp_configuration[offsetof(TLX_PTP_CONFIGURATION, announce_receipt_timeout)]},
        {"bytes", hex}};
    return j;
}

} // namespace

nlohmann::json describe()
{
    // The lock is held until the description is complete, so the boards and handle counts belong
    // to the same moment.
    auto lock = lock_state();
    const State& s = state();
    nlohmann::json boards = nlohmann::json::array();
    for (const auto& b : s.boards)
    {
        boards.push_back(board_json(s, *b));
    }
    nlohmann::json j{{"boards", boards}};
    // The member is there only after a failed load, when the list of boards is empty; its presence
    // tells a broken rig from one that has no boards.
    if (!s.load_error.empty())
    {
        j["load_error"] = s.load_error;
    }
    return j;
}

} // namespace tessaline::sim
