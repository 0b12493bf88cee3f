// Control interface of the simulated boards behind tessaline.h, for tests and demos.
//
// The simulator is one process-wide set of boards (a rig). It loads, on the first call of the
// C API or of this interface, the rig file named by TESSALINE_SIM_RIG or else the built-in
// default rig, and, when TESSALINE_SIM_CONTROL names a path, listens there for one-line JSON
// control requests (see README.md). Every function here is thread-safe and throws ControlError,
// whose text names the bad input, when it cannot do what it is asked.
#pragma once

#include "tessaline/tessaline.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaline::sim
{

class ControlError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class Direction
{
    rx,
    tx
};

enum class Essence
{
    video,
    audio,
    anc,
    other // a stream whose processing mode is not an ST 2110 one
};

// A property or capability as the board answers it: a value, or a failing status.
struct Reading
{
    uint32_t value = 0;
    TLX_STATUS status = TLX_OK;

    static Reading of(uint32_t v) { return Reading{v, TLX_OK}; }
    static Reading failing(TLX_STATUS s) { return Reading{0, s}; }
    bool operator==(const Reading& o) const { return value == o.value && status == o.status; }
};

// ----------------------------------------------------------------------------------------------
// Rig description
// ----------------------------------------------------------------------------------------------

struct StreamSetup
{
    std::optional<uint32_t> index; // assigned in rig order when absent
    Essence essence = Essence::video;
    uint32_t used = 1;                       // first state word
    uint32_t second_word = 0;                // second state word
    std::optional<uint32_t> processing_mode; // third state word; from the essence when absent
    uint32_t fourth_word = 0;                // fourth state word
    uint32_t fifth_word = 0;                 // fifth state word
    bool running = false;
    std::map<uint32_t, uint32_t> properties; // overrides of the essence's default properties
};

struct ChannelSetup
{
    uint32_t type = TLX_CHANNELTYPE_IP;
    std::optional<uint32_t> base; // stream base of its streams; ST 2110 for IP channels
    bool dual_leg = false;        // sets TLX_ST2110_DUAL_LEG on every stream of the channel
    std::vector<StreamSetup> streams;
    std::map<uint32_t, Reading> properties; // channel properties besides TLX_CHANNELTYPE
};

struct PortSetup
{
    uint32_t ipv4 = 0;
    uint64_t mac = 0; // the low 48 bits
    uint32_t ptp_state = TLX_PTP_PORT_STATE_FOLLOWER;
    bool ptp_locked = true;
    std::map<uint32_t, Reading> properties; // further interface properties
};

struct VlanSetup
{
    uint32_t interface_id = 0;
    uint8_t priority = 0; // the record's byte at offset 8
    uint32_t ipv4 = 0;
};

struct BoardSetup
{
    std::optional<std::string> model;
    std::array<uint32_t, 4> serial{}; // words 0..3
    std::vector<ChannelSetup> rx_channels;
    std::vector<ChannelSetup> tx_channels;
    bool ip = false;
    std::vector<PortSetup> ports;
    bool ptp = true;
    std::vector<VlanSetup> vlans;
    std::array<uint8_t, TLX_PTP_CONFIGURATION_SIZE> ptp_configuration{};
    bool nmos_node = false;
    bool auto_start = true;
    bool prevent_auto_detection = false;
    std::map<uint32_t, Reading> board_properties; // overrides of the derived board properties
    std::map<uint32_t, Reading> capabilities;     // overrides of the derived capabilities
};

struct Rig
{
    std::vector<BoardSetup> boards;

    // The rig format of README.md. Throws ControlError naming the bad member.
    static Rig from_json(const nlohmann::json& json);
    static Rig from_file(const std::string& path);
    // One IP board (two ports, PTP locked, on-board NMOS node, two RX and two TX channels with
    // video, audio and ANC; RX channel 0 dual-leg; TX channel 0 video running) and one board
    // without IP.
    static Rig default_rig();
    static const char* default_rig_json();
};

// A 2110-style PTP block with the given domain and announce receipt timeout, the rest the
// board defaults.
std::array<uint8_t, TLX_PTP_CONFIGURATION_SIZE> default_ptp_configuration(uint8_t domain = 127,
                                                                          uint8_t announce_timeout = 3);

// ----------------------------------------------------------------------------------------------
// Loading and state
// ----------------------------------------------------------------------------------------------

// Replaces every board. Every open handle becomes invalid, waiting lockers are woken with
// TLX_ERR_INVALID_HANDLE, failure rules, the call log (and its limit, not whether calls are
// recorded), on-board commands and events are cleared.
void load_rig(const Rig& rig);
// Loads the rig of TESSALINE_SIM_RIG (or the default rig) and starts or stops the control
// socket as TESSALINE_SIM_CONTROL says. A rig file that cannot be loaded leaves the simulator
// without boards: every C call then fails with TLX_ERR_DRIVER_NOT_LOADED and the reason.
void reset_from_environment();
uint32_t board_count();

// The runtime state of one board or of all boards as JSON (for people and scripts).
nlohmann::json describe();

// A stream, by its SDK address or by channel and essence (the first stream of that essence).
struct StreamRef
{
    std::optional<uint32_t> index;
    uint32_t base = TLX_STREAM_BASE_ST2110;
    Direction direction = Direction::rx;
    uint32_t channel = 0;
    Essence essence = Essence::video;

    static StreamRef at(uint32_t index, uint32_t base = TLX_STREAM_BASE_ST2110)
    {
        StreamRef r;
        r.index = index;
        r.base = base;
        return r;
    }
    static StreamRef of(Direction d, uint32_t channel, Essence e)
    {
        StreamRef r;
        r.direction = d;
        r.channel = channel;
        r.essence = e;
        return r;
    }
};

struct StreamStateWords
{
    uint32_t used = 0;
    uint32_t second_word = 0;
    uint32_t processing_mode = 0;
    uint32_t fourth_word = 0;
    uint32_t fifth_word = 0;
};

struct StreamInfo
{
    uint32_t index = 0;
    uint32_t base = 0;
    Direction direction = Direction::rx;
    uint32_t channel = 0;
    Essence essence = Essence::video;
    StreamStateWords state;
    bool running = false;
    uint64_t apply_count = 0;
    uint64_t start_count = 0;
    uint64_t stop_count = 0;
    std::map<uint32_t, uint32_t> properties;
};

StreamInfo stream(uint32_t board, const StreamRef& ref);
std::vector<StreamInfo> streams(uint32_t board);
void set_stream_property(uint32_t board, const StreamRef& ref, uint32_t property_id, uint32_t value);
uint32_t stream_property(uint32_t board, const StreamRef& ref, uint32_t property_id);
void set_stream_state(uint32_t board, const StreamRef& ref, const StreamStateWords& words);
void set_stream_running(uint32_t board, const StreamRef& ref, bool running);

// PTP lock of one port, or of every port of the board.
void set_ptp_lock(uint32_t board, uint32_t port, bool locked, std::optional<uint32_t> state = std::nullopt);
void set_ptp_lock(uint32_t board, bool locked);
std::array<uint8_t, TLX_PTP_CONFIGURATION_SIZE> ptp_configuration(uint32_t board);
void set_ptp_configuration(uint32_t board, const std::array<uint8_t, TLX_PTP_CONFIGURATION_SIZE>& block);

void set_board_property(uint32_t board, uint32_t property_id, Reading reading);
void set_capability(uint32_t board, uint32_t capability_id, Reading reading);
void set_channel_property(uint32_t board, Direction direction, uint32_t channel, uint32_t property_id,
                          Reading reading);
void set_interface_property(uint32_t board, uint32_t interface_id, uint32_t property_id, Reading reading);

struct BoardStatus
{
    uint32_t open_handles = 0;
    bool locked = false;
    uint32_t lock_waiters = 0;
    bool auto_start = true;              // for TLX_STREAM_BASE_ST2110
    bool prevent_auto_detection = false; // for TLX_STREAM_BASE_ST2110
    bool nmos_node = false;
    bool nmos_server_enabled = false;
    uint32_t pending_events = 0;
};
BoardStatus board_status(uint32_t board);

// Groups joined on one interface (a port number or a VLAN interface id).
std::set<uint32_t> multicast_groups(uint32_t board, uint32_t interface_id);

// ----------------------------------------------------------------------------------------------
// Failure injection and the call log
// ----------------------------------------------------------------------------------------------

// Makes the named C function (e.g. "TLQ_LockBoard") return status instead of working. Calls
// are counted per rule from when it was added (on the given board only, when board is set);
// the rule fires on call number nth and on the count - 1 calls after it, or, when always is set,
// on every later one. Handles are
// checked first: a call with an invalid handle is refused as such and not counted.
// TLX_GetBoardModel returns null when a rule fires.
struct FailureRule
{
    std::string function;
    std::optional<uint32_t> board;
    uint32_t nth = 1;
    bool always = false;
    TLX_STATUS status = TLX_ERR_FAILED;
    std::string last_error; // "<function>: injected failure" when empty
    uint32_t count = 1;
};
void inject_failure(const FailureRule& rule);
void clear_failures();

// Makes the next call of the named C function (on the given board only, when board is set) wait
// for `duration` before it does its work, as a call into a driver that does not return would. The
// simulator serves every other call meanwhile. One rule holds one call; the handle is checked
// again when the wait ends. release_held_calls() ends every wait at once and drops the rules that
// have not caught a call yet; loading a rig does the same.
struct HoldRule
{
    std::string function;
    std::optional<uint32_t> board;
    std::chrono::milliseconds duration{0};
};
void hold_call(const HoldRule& rule);
void release_held_calls();

// A call waiting under a hold rule now.
struct HeldCall
{
    std::string function;
    std::optional<uint32_t> board;
};
std::vector<HeldCall> held_calls();

struct CallRecord
{
    uint64_t sequence = 0;
    std::string function;
    std::optional<uint32_t> board;
    std::vector<std::pair<std::string, uint64_t>> args;
    std::string text; // the request text of TLQ_NMOS_Call
    TLX_STATUS status = TLX_OK;

    std::optional<uint64_t> arg(const std::string& name) const;
    std::string to_string() const;
};
// Calls are logged only while recording is on, which it is not until a test turns it on: the
// service and the demo then keep no record of their calls and pay nothing for one. Turning it off
// empties the log; loading a rig leaves the switch as it is.
void record_calls(bool on);
bool recording_calls();
// The log keeps the newest calls up to its limit (200000 by default). Reading it while recording
// is off throws ControlError.
std::vector<CallRecord> call_log();
std::vector<CallRecord> call_log(const std::string& function);
void clear_call_log();
void set_call_log_limit(size_t limit);

// ----------------------------------------------------------------------------------------------
// On-board NMOS node
// ----------------------------------------------------------------------------------------------

struct NmosCommand
{
    uint32_t command = 0;
    std::string request;
};
// The commands the board's node accepted, in order.
std::vector<NmosCommand> nmos_commands(uint32_t board);
void clear_nmos_commands(uint32_t board);
// Makes the node refuse a command with the given status until accept_nmos_command.
void refuse_nmos_command(uint32_t board, uint32_t command, TLX_STATUS status = TLX_ERR_NMOS_COMMAND_REFUSED);
void accept_nmos_command(uint32_t board, uint32_t command);
// What the board's node holds, as the commands it accepted built it (the form of README.md).
nlohmann::json nmos_resources(uint32_t board);
// {id: version} of the node and of every resource it holds: a new version at every accepted change
// of the resource, none at a refused command (as a node's versions, "<seconds>:<nanoseconds>").
nlohmann::json nmos_versions(uint32_t board);
// The node loses every resource, the node itself included, as when it restarts on its own; its
// server stays enabled with the uploaded files.
void empty_nmos_node(uint32_t board);

using EventRecord = std::array<uint8_t, TLQ_NMOS_ASYNC_EVENT_SIZE>;

struct EventLeg
{
    std::optional<std::string> destination_ip; // dotted IPv4, or IPv6 text with family 6
    std::optional<std::string> source_ip;      // receivers only
    std::optional<uint32_t> destination_port;
    std::optional<uint32_t> source_port; // senders only
};

EventRecord system_changed_event(uint32_t heartbeat_interval, uint32_t announce_receipt_timeout,
                                 uint32_t domain_number);
// type: TLQ_NMOS_ASYNC_EVENT_SENDER_ACTIVATED or TLQ_NMOS_ASYNC_EVENT_RECEIVER_ACTIVATED; id a
// UUID text. leg_count defaults to the number of legs given (at most two legs fit).
EventRecord activation_event(uint32_t type, const std::string& id, bool master_enable,
                             const std::vector<EventLeg>& legs, uint8_t family = TLQ_NMOS_ADDRESS_FAMILY_IPV4,
                             std::optional<uint8_t> leg_count = std::nullopt, bool immediate = true,
                             uint64_t seconds = 0, uint32_t nanoseconds = 0);
// sdp_length defaults to the text's length; the text must fit in 2048 bytes.
EventRecord receiver_sdp_event(const std::string& receiver_id, const std::string& sdp,
                               std::optional<uint32_t> sdp_length = std::nullopt);
// The JSON event form of README.md.
EventRecord event_from_json(const nlohmann::json& event);

void push_event(uint32_t board, const EventRecord& record);
uint32_t pending_events(uint32_t board);
// With refill on, every record read from the board's queue is queued again at its back, so the
// queue never shrinks and each record reports the same pending count: a node whose queue is
// refilled as fast as it is read. Off after a rig is loaded.
void set_event_refill(uint32_t board, bool refill);

// ----------------------------------------------------------------------------------------------
// Control requests (the socket's protocol, callable in-process)
// ----------------------------------------------------------------------------------------------

// Answers one request object {"op": ..., ...} with {"ok": true, ...} or {"ok": false,
// "error": text}; never throws.
nlohmann::json handle_request(const nlohmann::json& request);
// Answers one request line; a line that is not JSON gets an error reply.
std::string handle_request_line(const std::string& line);

// Starts listening on a Unix-domain socket at path (replacing a control socket left there,
// never another kind of file); stops a socket already running first.
void start_control_socket(const std::string& path);
void stop_control_socket();

// Names of ids, as the rig format and control requests accept them.
std::optional<uint32_t> id_from_name(const std::string& name);
std::string essence_name(Essence e);

} // namespace tessaline::sim
