// Internals of the board simulator shared by its source files; not for use outside this folder.
#pragma once

#include "tessaline/onboard_node.h"
#include "tessaline/simulator.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessaline::sim::detail
{

// ----------------------------------------------------------------------------------------------
// Id names
// ----------------------------------------------------------------------------------------------

enum class Family
{
    core_board_property,
    core_capability,
    channel_property,
    gateway_capability,
    ip_board_property,
    ip_capability,
    ip_interface_property,
    sdi_board_property,
    sdi_capability,
    keyer_capability,
    stream_property,
    channel_type,
};

struct IdName
{
    uint32_t id;
    const char* name;
};

const std::vector<IdName>& table(Family family);
const char* name_of(Family family, uint32_t id); // nullptr when the family has no such id
std::optional<uint32_t> id_of(Family family, const std::string& name);
// The name of an id, or "<FAMILY>(0x........)" for one the family does not know.
const char* to_string_or_generated(Family family, uint32_t id);

const char* status_name(TLX_STATUS status);
const char* status_text(TLX_STATUS status);
bool is_recoverable(TLX_STATUS status);

// A copy of text that lives to the end of the process (texts handed out through the C API).
const char* intern(const std::string& text);

// Reads a number written as a JSON number, a decimal text or a "0x" hexadecimal text; an id
// may also be written by name (looked up in the given families).
uint32_t parse_u32(const nlohmann::json& value, const std::string& what);
uint32_t parse_id(const nlohmann::json& value, std::initializer_list<Family> families,
                  const std::string& what);
uint32_t parse_ipv4(const std::string& text, const std::string& what);
std::string ipv4_text(uint32_t address);
std::string hex32(uint32_t value);
Essence parse_essence(const nlohmann::json& value, const std::string& what);
Direction parse_direction(const nlohmann::json& value, const std::string& what);
// A property or capability of a rig: a number, "absent", {"value": n} or {"status": s}.
Reading reading_from_json(const nlohmann::json& value, const std::string& what);
// A stream property value: a number or a dotted IPv4 text.
uint32_t parse_property_value(const nlohmann::json& value, const std::string& what);

// ----------------------------------------------------------------------------------------------
// Runtime state
// ----------------------------------------------------------------------------------------------

uint32_t rx_stream_type(uint32_t channel);
uint32_t tx_stream_type(uint32_t channel);
// The direction and channel of a stream type; nullopt for a value that is no stream type.
std::optional<std::pair<Direction, uint32_t>> channel_of_stream_type(uint32_t stream_type);
bool is_known_stream_base(uint32_t base);
uint32_t processing_mode_of(Essence essence);
// Which essences a stream property applies to: nullopt for an id that is no stream property.
bool stream_property_applies(uint32_t property_id, Essence essence, bool* known);

// A stream holds no more than the control interface shows of it.
using Stream = StreamInfo;

struct Channel
{
    uint32_t base = 0;
    std::map<uint32_t, Reading> properties; // TLX_CHANNELTYPE included
    std::vector<size_t> streams;            // positions in Board::streams
};

struct Interface
{
    bool is_port = false;
    uint32_t port = 0;
    std::map<uint32_t, Reading> properties;
    std::set<uint32_t> groups;
    uint32_t ptp_state = 0;
    bool ptp_locked = false;
    std::map<uint32_t, std::vector<uint8_t>> bytes_properties;
};

struct Board
{
    uint32_t index = 0;
    std::optional<std::string> model;
    std::map<uint32_t, Reading> properties;
    std::map<uint32_t, Reading> capabilities;
    std::map<uint32_t, std::vector<uint8_t>> bytes_properties;
    std::vector<Channel> rx;
    std::vector<Channel> tx;
    std::vector<Stream> streams;
    bool ip = false;
    bool ptp = false;
    std::map<uint32_t, Interface> interfaces; // by interface id
    std::vector<VlanSetup> vlans;
    std::array<uint8_t, TLX_PTP_CONFIGURATION_SIZE> ptp_configuration{};
    std::map<uint32_t, bool> auto_start;             // by stream base
    std::map<uint32_t, bool> prevent_auto_detection; // by stream base

    bool locked = false;
    std::thread::id lock_owner;
    uint64_t lock_handle = 0;
    uint32_t lock_waiters = 0;

    bool nmos_node = false;
    std::vector<NmosCommand> nmos_commands;
    OnboardNode nmos_store;
    std::map<uint32_t, TLX_STATUS> refused_commands;
    std::deque<EventRecord> events;
    bool refill_events = false;
};

std::shared_ptr<Board> build_board(const BoardSetup& setup, uint32_t index);

constexpr size_t default_call_log_limit = 200000;

struct ActiveRule
{
    FailureRule rule;
    uint64_t seen = 0;
};

struct State
{
    std::mutex mutex;
    std::condition_variable lock_released;
    bool initialised = false;
    std::string load_error; // non-empty: the rig could not be loaded
    std::vector<std::shared_ptr<Board>> boards;
    // Looked up by every call: hashed, not a tree to walk.
    std::unordered_map<uint64_t, std::shared_ptr<Board>> handles;
    uint64_t next_handle = 1;
    std::vector<ActiveRule> rules;
    std::vector<HoldRule> holds;
    std::vector<HeldCall> held; // calls waiting under a hold rule
    // Counts the releases of held calls: a held call waits until it changes or its time is up.
    uint64_t hold_releases = 0;
    std::condition_variable hold_released;
    // Off unless a test turns it on: a running service then keeps no record of its calls.
    bool recording = false;
    std::deque<CallRecord> log;
    size_t log_limit = default_call_log_limit;
    uint64_t next_sequence = 1;
};

// The process-wide state, initialised from the environment on first use.
State& state();
// Locks the state, initialising it from the environment first when needed.
std::unique_lock<std::mutex> lock_state();
// Installs a rig; the state's mutex must be held.
void install_rig_locked(State& s, const Rig& rig);
// Throws ControlError for a hold rule without a function or duration.
void check_hold_rule(const HoldRule& rule);
// Ends every hold and wakes the calls held by one; the state's mutex must be held.
void release_holds_locked(State& s);
// When a hold rule asks for this call, takes the rule and waits out its duration (or a release)
// with the state's mutex, which `lock` holds, given up meanwhile; returns whether it waited.
bool hold_if_asked(State& s, std::unique_lock<std::mutex>& lock, const char* function,
                   std::optional<uint32_t> board);

void set_last_error(const std::string& text);
const std::string& get_last_error();

} // namespace tessaline::sim::detail
