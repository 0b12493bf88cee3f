// The C API of tessaline.h over the simulated boards.
#include "tessaline/sim_internal.h"

#include <cstring>

using namespace tessaline::sim;
using namespace tessaline::sim::detail;

namespace tessaline::sim::detail
{

namespace
{

// Threads may call the C API until the very end, even from static destructors that run after
// the thread's own thread-locals are gone; the text then stays unset rather than written into
// freed memory. The flag has no destructor, so it outlives the text on every thread.
thread_local bool last_error_gone = false;

// Wraps the text only to learn when the thread destroys it. The destructor body runs before the
// member is destroyed, so the flag is already up when the string's memory goes.
struct LastError
{
    std::string text;
    ~LastError() { last_error_gone = true; }
};
thread_local LastError last_error;

} // namespace

// Keeps the text for the calling thread only. A later success does not clear it, so the text is
// meaningful only right after a call that failed.
void set_last_error(const std::string& text)
{
    if (!last_error_gone)
    {
        last_error.text = text;
    }
}

// Returns a reference to the calling thread's own text, which the next failing call on that thread
// overwrites. Once the text has been destroyed, a shared empty string stands in for it.
const std::string& get_last_error()
{
    static const std::string none;
    return last_error_gone ? none : last_error.text;
}

} // namespace tessaline::sim::detail

namespace
{

// A board handle is a plain number carried in a pointer type. This code never dereferences it; it
// only looks the number up in the handle map, so a stale or made-up handle ends in an error status
// instead of a bad memory access.
uint64_t handle_id(TLX_HANDLE handle)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

TLX_HANDLE handle_of(uint64_t id)
{
    return reinterpret_cast<TLX_HANDLE>(static_cast<uintptr_t>(id));
}

std::string board_text(const Board& b)
{
    return "board " + std::to_string(b.index);
}

// One call of the C API: holds the simulator's lock, checks the handle, the failure rules and the holds,
// and writes the call log entry (while calls are recorded) and the last error when it ends.
class Call
{
public:
    // Takes the simulator's lock before anything else is touched and keeps it until the C function
    // returns, so whole calls run one after another. Only a hold or the wait for a board lock
    // gives it up in between. The function name serves three purposes: it selects failure rules
    // and holds, starts the error text and names the log entry.
    explicit Call(const char* function)
        : lock_(lock_state()), s_(tessaline::sim::detail::state()), function_(function)
    {
    }

    // The record is built only while calls are recorded: a running service makes thousands of calls
    // a second, and their texts are nobody's business then.
    Call& arg(const char* name, uint64_t value)
    {
        if (s_.recording)
        {
            record().args.emplace_back(name, value);
        }
        // Returns the call itself, so that arguments can be chained in the order in which the log
        // shall show them.
        return *this;
    }

    void text(std::string t)
    {
        if (s_.recording)
        {
            record().text = std::move(t);
        }
    }

    // Resolves the handle; returns TLX_OK to go on, else the status the call ends with.
    TLX_STATUS enter(TLX_HANDLE handle)
    {
        // While a load error is set, the call ends here, before the handle is looked at and before
        // failure rules count it.
        if (!s_.load_error.empty())
        {
            return fail(TLX_ERR_DRIVER_NOT_LOADED, s_.load_error);
        }
        // Kept before the lookup, because injected and TLQ_LockBoard search for the same number
        // again after a wait.
        handle_ = handle_id(handle);
        auto it = s_.handles.find(handle_);
        // A null handle is refused even if the map should hold an entry under 0.
        if (handle == nullptr || it == s_.handles.end())
        {
            return fail(TLX_ERR_INVALID_HANDLE,
                        "handle " + std::to_string(handle_) + " is not an open board handle");
        }
        // Shares ownership of the board, so references into it stay valid for the rest of the call
        // even when the handle is closed or the board list changes during a wait.
        board_ = it->second;
        // Set only after the handle resolved, so a call with a bad handle is logged without a
        // board and no failure rule gets to see it.
        board_index_ = board_->index;
        return injected();
    }

    // For calls that name a board by index (or no board at all).
    TLX_STATUS enter_index(std::optional<uint32_t> board_index)
    {
        if (!s_.load_error.empty())
        {
            return fail(TLX_ERR_DRIVER_NOT_LOADED, s_.load_error);
        }
        // The index is not compared with the number of boards here; the caller does that
        // afterwards. A rule for a board that does not exist can therefore still fire. With no
        // index, rules that name a board never match.
        board_index_ = board_index;
        return injected();
    }

    TLX_STATUS fail(TLX_STATUS status, const std::string& why)
    {
        // The text is stored whether or not calls are recorded, for example "TLX_OpenBoardHandle:
        // no board 5 (there are 2)".
        set_last_error(std::string(function_) + ": " + why);
        return finish(status);
    }

    // Ends a successful call. Exactly one of ok, fail or an injected failure may end a call,
    // because finish moves the record into the log; a second ending would add another entry
    // without the arguments.
    TLX_STATUS ok() { return finish(TLX_OK); }

    // Valid only after enter returned TLX_OK. After enter_index there is no board, and this would
    // dereference a null pointer.
    Board& board() { return *board_; }
    const std::shared_ptr<Board>& board_ptr() const { return board_; }
    uint64_t handle() const { return handle_; }
    State& state() { return s_; }
    // Handed out so that TLQ_LockBoard can wait on a condition variable with this very lock and
    // let other calls in meanwhile.
    std::unique_lock<std::mutex>& lock() { return lock_; }

private:
    // Runs after the handle or index is known and before the function does its work, so an
    // injected failure leaves the board unchanged. The function's own argument checks come later
    // and are not reached when a rule fires.
    TLX_STATUS injected()
    {
        // Neither a failure rule nor a hold set: the usual case, kept to two tests.
        if (s_.rules.empty() && s_.holds.empty())
        {
            return TLX_OK;
        }
        // A held call waits here, with the simulator's lock given up, as a call into a driver that
        // hangs; its board may have gone meanwhile.
        if (!s_.holds.empty() && hold_if_asked(s_, lock_, function_, board_index_) && board_ &&
            s_.handles.find(handle_) == s_.handles.end())
        {
            return fail(TLX_ERR_INVALID_HANDLE, "the handle was closed while the call was held");
        }
        // The first rule in the list that fires decides the status. The loop still goes on, so
        // that later matching rules count this call too and keep their own position.
        std::optional<size_t> fired;
        for (size_t i = 0; i < s_.rules.size(); ++i)
        {
            auto& active = s_.rules[i];
            const auto& rule = active.rule;
            // A rule without a board matches the function on any board; a rule with one needs the
            // same index.
            if (rule.function != function_ || (rule.board && rule.board != board_index_))
            {
                continue;
            }
            ++active.seen;
            // Example: nth 3 and count 2 let calls 1 and 2 pass and fail calls 3 and 4, as 3 - 3 =
            // 0 and 4 - 3 = 1 are below 2. The test against nth comes first, since an unsigned
            // difference would wrap for earlier calls.
            const bool fires = active.seen >= rule.nth && (rule.always || active.seen - rule.nth < rule.count);
            if (fires && !fired)
            {
                fired = i;
            }
        }
        if (!fired)
        {
            return TLX_OK;
        }
        // A copy, because the erase below destroys the rule while its status and text are still
        // needed.
        const FailureRule rule = s_.rules[*fired].rule;
        // Removes the rule with its last failure. With nth 3 and count 2 that is call 4: 4 - 3 + 1
        // = 2 reaches the count. Once the list is empty again, the short test at the top applies.
        if (!rule.always && s_.rules[*fired].seen - rule.nth + 1 >= rule.count)
        {
            s_.rules.erase(s_.rules.begin() + static_cast<std::ptrdiff_t>(*fired));
        }
        // A rule's own text is used as it stands, without the function name in front, which is why
        // this does not go through fail.
        set_last_error(rule.last_error.empty() ? std::string(function_) + ": injected failure"
                                               : rule.last_error);
        return finish(rule.status);
    }

    TLX_STATUS finish(TLX_STATUS status)
    {
        // Callers rely on getting the status back unchanged in either case, so that a function can
        // end with a single return.
        if (!s_.recording)
        {
            return status;
        }
        // Creates the record if the function noted no arguments, so such calls are logged as well.
        CallRecord& entry = record();
        entry.function = function_;
        entry.board = board_index_;
        entry.status = status;
        // Numbered at the end of the call, under the lock. The sequence therefore gives the order
        // in which calls finished, and a call that was held or waited for a board lock comes after
        // those that overtook it.
        entry.sequence = s_.next_sequence++;
        s_.log.push_back(std::move(entry));
        // Drops the oldest entries until the limit is met. A limit of 0 empties the log, while the
        // sequence numbers still go on.
        while (s_.log.size() > s_.log_limit)
        {
            s_.log.pop_front();
        }
        return status;
    }

    // Out of line, so that the calls that record nothing keep only the test of the switch.
    [[gnu::noinline]] CallRecord& record()
    {
        if (!record_)
        {
            record_.emplace();
        }
        return *record_;
    }

    // Declared first and so destroyed last: the record and the reference to the board are released
    // while the simulator is still locked.
    std::unique_lock<std::mutex> lock_;
    State& s_;
    const char* function_;
    // Stays empty for calls that name no board and for handles that could not be resolved.
    std::optional<uint32_t> board_index_;
    // Made only while calls are recorded.
    std::optional<CallRecord> record_;
    std::shared_ptr<Board> board_;
    uint64_t handle_ = 0;
};

// Ends the calling C function with the status of a step that did not succeed.
#define TLX_TRY(step)                                                                                        \
    do                                                                                                       \
    {                                                                                                        \
        const TLX_STATUS step_status = (step);                                                               \
        if (step_status != TLX_OK)                                                                           \
        {                                                                                                    \
            return step_status;                                                                              \
        }                                                                                                    \
    } while (false)

// Ends the calling function when a required pointer is null. The text takes the argument's name
// from the source, so the names of the C parameters show up in error messages.
#define TLX_REQUIRE(call, pointer)                                                                           \
    do                                                                                                       \
    {                                                                                                        \
        if ((pointer) == nullptr)                                                                            \
        {                                                                                                    \
            return (call).fail(TLX_ERR_NULL_POINTER, "argument " #pointer " is null");                       \
        }                                                                                                    \
    } while (false)

// Every reading carries a status of its own, so a single property can be made unreadable while its
// neighbours work. An unknown id and an unreadable one end differently, and in both cases the
// caller's value stays untouched. On success this also ends the call.
TLX_STATUS read_reading(Call& call, const std::map<uint32_t, Reading>& readings, uint32_t id, uint32_t* value,
                        const char* kind, Family family)
{
    auto it = readings.find(id);
    if (it == readings.end())
    {
        return call.fail(TLX_ERR_INVALID_PROPERTY, std::string("unknown ") + kind + " " + hex32(id));
    }
    if (it->second.status != TLX_OK)
    {
        return call.fail(it->second.status, std::string(kind) + " " + to_string_or_generated(family, id) +
                                                " cannot be read on " + board_text(call.board()));
    }
    *value = it->second.value;
    return call.ok();
}

Family board_property_family(uint32_t id)
{
    // The top byte of an id selects the family: 0x02000005 >> 24 is 2, an SDI property. The family
    // only finds the name for an error text; the value itself is looked up by the whole id.
    switch (id >> 24)
    {
    case 0x02:
        return Family::sdi_board_property;
    case 0x05:
        return Family::ip_board_property;
    default:
        return Family::core_board_property;
    }
}

Family capability_family(uint32_t id)
{
    // Works like board_property_family, but keyer and gateway ids have families of their own here,
    // while as board properties the same top bytes fall to the core family.
    switch (id >> 24)
    {
    case 0x02:
        return Family::sdi_capability;
    case 0x03:
        return Family::keyer_capability;
    case 0x04:
        return Family::gateway_capability;
    case 0x05:
        return Family::ip_capability;
    default:
        return Family::core_capability;
    }
}

// Decides only whether a set is refused. write_reading first checks that the board has the
// property at all, so an id from this list that the board lacks is reported as unknown, not as
// read-only.
bool is_read_only_board_property(uint32_t id)
{
    switch (id)
    {
    case TLX_BOARD_FPGA0_VERSION:
    case TLX_BOARD_FPGA1_VERSION:
    case TLX_BOARD_ARM_VERSION:
    case TLX_BOARD_SCP_VERSION:
    case TLX_BOARD_SWITCH_VERSION:
    case TLX_BOARD_SWITCH_CONFIG_VERSION:
    case TLX_BOARD_SERIAL_WORD0:
    case TLX_BOARD_SERIAL_WORD1:
    case TLX_BOARD_SERIAL_WORD2:
    case TLX_BOARD_SERIAL_WORD3:
    case TLX_BOARD_RX_CHANNEL_COUNT:
    case TLX_BOARD_TX_CHANNEL_COUNT:
    case TLX_IPBRD_IP_PRESENT:
        return true;
    default:
        return false;
    }
}

// The channel list of a direction, or a status for a bad direction or channel.
TLX_STATUS find_channel(Call& call, uint32_t direction, uint32_t channel, Channel** out)
{
    // Checked before the list is chosen, since the choice below would take any value other than RX
    // as TX.
    if (direction != TLX_DIRECTION_RX && direction != TLX_DIRECTION_TX)
    {
        return call.fail(TLX_ERR_INVALID_DIRECTION,
                         "direction " + std::to_string(direction) + " is neither 0 (RX) nor 1 (TX)");
    }
    auto& list = direction == TLX_DIRECTION_RX ? call.board().rx : call.board().tx;
    // Channels count from 0: a board with four RX channels accepts 0 to 3. The pointer handed out
    // leads into the board's own list and is good only while the call runs.
    if (channel >= list.size())
    {
        return call.fail(TLX_ERR_INVALID_CHANNEL, board_text(call.board()) + " has no " +
                                                      (direction == TLX_DIRECTION_RX ? "RX" : "TX") +
                                                      " channel " + std::to_string(channel));
    }
    *out = &list[channel];
    // Returns without ending the call, as do the other find and check helpers: success leaves the
    // ending to the caller, while a failure has already been logged and must simply be passed on
    // through TLX_TRY.
    return TLX_OK;
}

TLX_STATUS check_base(Call& call, uint32_t base)
{
    // Tests only that the value is a stream base at all, not that this board has a stream on it.
    if (!is_known_stream_base(base))
    {
        return call.fail(TLX_ERR_INVALID_STREAM_BASE, hex32(base) + " is not a stream base");
    }
    return TLX_OK;
}

TLX_STATUS check_ptp(Call& call)
{
    // Kept apart from the pointer checks, so that a board without PTP answers with its own status
    // and not with an empty configuration.
    if (!call.board().ptp)
    {
        return call.fail(TLX_ERR_PTP_NOT_AVAILABLE, board_text(call.board()) + " has no PTP");
    }
    return TLX_OK;
}

TLX_STATUS check_nmos_node(Call& call)
{
    // Used by all three functions that reach the on-board node: the command call, the event queue
    // and the memory read of the event count.
    if (!call.board().nmos_node)
    {
        return call.fail(TLX_ERR_NMOS_NOT_AVAILABLE,
                         board_text(call.board()) + " runs no on-board NMOS node");
    }
    return TLX_OK;
}

// Copies the node's reply into the caller's buffer, cut to fit and terminated.
void write_reply(uint8_t* response, uint32_t response_size, const nlohmann::json& reply)
{
    // A caller that wants no reply passes null or a size of 0. Returning here also keeps
    // response_size - 1 from wrapping around.
    if (response == nullptr || response_size == 0)
    {
        return;
    }
    // Gives compact JSON on one line. The replace handler swaps invalid UTF-8 for a replacement
    // character; the default would throw, and an exception must not leave a C function.
    const auto text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // One byte is kept for the terminator: a buffer of 16 bytes takes at most 15 bytes of text. A
    // reply that was cut is no longer complete JSON, and the call's status does not tell that it
    // was cut.
    const size_t n = std::min<size_t>(text.size(), response_size - 1);
    std::memcpy(response, text.data(), n);
    response[n] = 0;
}

// A buffer argument may be null only when its size says there is nothing to read or write.
TLX_STATUS check_sized(Call& call, const void* pointer, uint32_t size, const char* name)
{
    if (pointer == nullptr && size != 0)
    {
        return call.fail(TLX_ERR_NULL_POINTER,
                         std::string("argument ") + name + " is null with a size of " + std::to_string(size));
    }
    return TLX_OK;
}

// Writes a known reading; read_only, when set, is why this one may not be written.
TLX_STATUS write_reading(Call& call, std::map<uint32_t, Reading>& readings, uint32_t id, uint32_t value,
                         const char* kind, const std::optional<std::string>& read_only)
{
    auto it = readings.find(id);
    // An id has to exist already; a write never adds one. The check comes before the read-only
    // one, so the caller learns first that the id is unknown.
    if (it == readings.end())
    {
        return call.fail(TLX_ERR_INVALID_PROPERTY, std::string("unknown ") + kind + " " + hex32(id));
    }
    if (read_only)
    {
        return call.fail(TLX_ERR_PROPERTY_READ_ONLY, *read_only);
    }
    // Replaces the whole reading and not just its value, so whatever status the old reading
    // carried does not survive the write.
    it->second = Reading::of(value);
    return call.ok();
}

TLX_STATUS find_interface(Call& call, uint32_t interface_id, Interface** out)
{
    auto& interfaces = call.board().interfaces;
    // Interfaces are found by their id in a map, not by position, so the ids may have gaps.
    auto it = interfaces.find(interface_id);
    if (it == interfaces.end())
    {
        return call.fail(TLX_ERR_INVALID_INTERFACE,
                         board_text(call.board()) + " has no IP interface " + std::to_string(interface_id));
    }
    *out = &it->second;
    return TLX_OK;
}

// The search behind find_stream, out of line so that the usual hit stays short.
[[gnu::noinline]] TLX_STATUS search_stream(Call& call, uint32_t index, uint32_t base, Stream** out)
{
    // The base is checked first, so that a wrong base gets its own status and does not look like a
    // missing index.
    TLX_TRY(check_base(call, base));
    auto& streams = call.board().streams;
    for (auto& s : streams)
    {
        // Index and base together name a stream. The same index may occur under another base, so
        // neither is enough alone.
        if (s.index == index && s.base == base)
        {
            *out = &s;
            return TLX_OK;
        }
    }
    return call.fail(TLX_ERR_INVALID_STREAM_INDEX, board_text(call.board()) + " has no stream with index " +
                                                       std::to_string(index) + " and base " + hex32(base));
}

TLX_STATUS find_stream(Call& call, uint32_t index, uint32_t base, Stream** out)
{
    auto& streams = call.board().streams;
    // Indexes are usually handed out in rig order, so the stream at that position is the first try.
    // Every stream has a known base, so one found there needs no check of the base.
    if (index < streams.size() && streams[index].index == index && streams[index].base == base)
    {
        *out = &streams[index];
        return TLX_OK;
    }
    // Reached when the stream sits at another position than its index says, and also when it does
    // not exist.
    return search_stream(call, index, base, out);
}

// Reports a property that is known but belongs to streams of another kind, as opposed to an id
// that nobody knows.
TLX_STATUS not_applicable(Call& call, uint32_t property_id, const Stream& s)
{
    return call.fail(TLX_ERR_PROPERTY_NOT_AVAILABLE,
                     std::string(name_of(Family::stream_property, property_id)) + " does not apply to the " +
                         essence_name(s.essence) + " stream " + std::to_string(s.index));
}

// Names the four properties whose values have to fit into 16 bits, the source and destination port
// of each leg.
bool is_port_property(uint32_t id)
{
    return id == TLX_ST2110_DESTINATION_PORT_LEG0 || id == TLX_ST2110_DESTINATION_PORT_LEG1 ||
           id == TLX_ST2110_SOURCE_PORT_LEG0 || id == TLX_ST2110_SOURCE_PORT_LEG1;
}

// Writes the lowest byte first whatever the machine's own byte order: 0x01020304 becomes 04 03 02
// 01. The caller provides room for four bytes.
void put_le32(uint8_t* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
    {
        at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Works in two steps for the caller: a null buffer with a size of 0 asks for the length, a second
// call with enough room fetches the bytes. In both cases size ends up as the length of the
// property.
TLX_STATUS get_bytes(Call& call, const std::map<uint32_t, std::vector<uint8_t>>& properties, uint32_t id,
                     uint8_t* buffer, uint32_t* size)
{
    // Has to come before the first read of *size below.
    TLX_REQUIRE(call, size);
    auto it = properties.find(id);
    if (it == properties.end())
    {
        return call.fail(TLX_ERR_INVALID_PROPERTY, "unknown byte-array property " + hex32(id));
    }
    const auto needed = static_cast<uint32_t>(it->second.size());
    TLX_TRY(check_sized(call, buffer, *size, "buffer"));
    // Only reached with *size at 0, since check_sized has refused a null buffer with any other
    // size.
    if (buffer == nullptr)
    {
        *size = needed;
        return call.ok();
    }
    // Nothing is copied in part. With 16 bytes stored and room for 6, size becomes 16 and the call
    // fails, so the caller can enlarge the buffer and try again.
    if (*size < needed)
    {
        const auto given = *size;
        *size = needed;
        return call.fail(TLX_ERR_BUFFER_TOO_SMALL, "property " + hex32(id) + " needs " +
                                                       std::to_string(needed) + " bytes, the buffer holds " +
                                                       std::to_string(given));
    }
    std::copy(it->second.begin(), it->second.end(), buffer);
    *size = needed;
    return call.ok();
}

TLX_STATUS set_bytes(Call& call, std::map<uint32_t, std::vector<uint8_t>>& properties, uint32_t id,
                     const uint8_t* buffer, uint32_t size)
{
    TLX_TRY(check_sized(call, buffer, size, "buffer"));
    auto it = properties.find(id);
    if (it == properties.end())
    {
        return call.fail(TLX_ERR_INVALID_PROPERTY, "unknown byte-array property " + hex32(id));
    }
    // The new bytes replace the old ones entirely and the length follows: 4 bytes written over 16
    // leave 4. A null buffer with size 0 empties the property but keeps its id.
    it->second.assign(buffer, buffer + size);
    return call.ok();
}

} // namespace

// The functions that touch the simulator keep one order: build a Call, note the arguments, enter,
// check pointers, check values, and only then change anything. Arguments are noted before enter so
// that refused calls are logged with them. Because enter comes before the pointer checks, a bad
// handle is reported ahead of a null pointer, and a failure rule ahead of both value and pointer
// errors.
extern "C"
{

    // ----------------------------------------------------------------------------------------------
    // Boards
    // ----------------------------------------------------------------------------------------------

    TLX_STATUS TLX_GetApiInfo(TLX_API_INFO* info, uint32_t* board_count)
    {
        Call call("TLX_GetApiInfo");
        // Needs no board, so neither the log entry nor a rule for a particular board applies to
        // it.
        TLX_TRY(call.enter_index(std::nullopt));
        TLX_REQUIRE(call, board_count);
        // The info record is optional; a caller that only wants the number of boards passes null.
        if (info != nullptr)
        {
            // The caller states the size of its record, and nothing is written into it unless that
            // equals the size known here. A mismatch also leaves board_count unset.
            if (info->struct_size != sizeof(TLX_API_INFO))
            {
                return call.fail(TLX_ERR_INVALID_SIZE, "info->struct_size is " +
                                                           std::to_string(info->struct_size) + ", expected " +
                                                           std::to_string(sizeof(TLX_API_INFO)));
            }
            info->version_major = 3;
            info->version_minor = 2;
            info->version_patch = 0;
        }
        *board_count = static_cast<uint32_t>(call.state().boards.size());
        return call.ok();
    }

    TLX_STATUS TLX_OpenBoardHandle(uint32_t board_index, TLX_HANDLE* handle, const void* reserved,
                                   uint32_t flags)
    {
        Call call("TLX_OpenBoardHandle");
        call.arg("index", board_index).arg("flags", flags);
        TLX_TRY(call.enter_index(board_index));
        TLX_REQUIRE(call, handle);
        *handle = nullptr;
        // The handle has been set to null just above, so a refusal here or for the index leaves
        // the caller with a null handle and not an old value.
        if (reserved != nullptr || flags != 0)
        {
            return call.fail(TLX_ERR_INVALID_VALUE, "reserved must be null and flags 0");
        }
        auto& s = call.state();
        // Indexes start at 0, so with two boards 2 is already refused.
        if (board_index >= s.boards.size())
        {
            return call.fail(TLX_ERR_INVALID_BOARD_INDEX, "no board " + std::to_string(board_index) +
                                                              " (there are " +
                                                              std::to_string(s.boards.size()) + ")");
        }
        // Each open takes the next number, so several handles may lead to one board, and a closed
        // handle's number is not given to the next open.
        const uint64_t id = s.next_handle++;
        s.handles[id] = s.boards[board_index];
        *handle = handle_of(id);
        // Added to the record after the input arguments and before ok moves the record away, so
        // the log shows which handle the call gave out.
        call.arg("handle", id);
        return call.ok();
    }

    TLX_STATUS TLX_CloseBoardHandle(TLX_HANDLE handle)
    {
        Call call("TLX_CloseBoardHandle");
        call.arg("handle", handle_id(handle));
        TLX_TRY(call.enter(handle));
        auto& b = call.board();
        // Only a lock taken through this very handle is released. Closing another handle to the
        // same board leaves the lock alone.
        if (b.locked && b.lock_handle == call.handle())
        {
            // A lock must not outlive the handle that took it, or the board would stay locked.
            b.locked = false;
            b.lock_handle = 0;
            b.lock_owner = std::thread::id();
            call.state().lock_released.notify_all();
        }
        // The board reference in the call keeps b valid, even if this was the last handle to it.
        call.state().handles.erase(call.handle());
        return call.ok();
    }

    const char* TLX_GetBoardModel(uint32_t board_index)
    {
        Call call("TLX_GetBoardModel");
        call.arg("index", board_index);
        // This function has no status to return. The call has already been logged and its error
        // text set, so null is all that is left to report.
        if (call.enter_index(board_index) != TLX_OK)
        {
            return nullptr;
        }
        auto& s = call.state();
        if (board_index >= s.boards.size())
        {
            call.fail(TLX_ERR_INVALID_BOARD_INDEX, "no board " + std::to_string(board_index));
            return nullptr;
        }
        const auto& model = s.boards[board_index]->model;
        call.ok();
        // A board without a model also gives null, but its call ends as a success and sets no
        // error text. The pointer is used after the lock is given up, so it comes from intern and
        // not from the board's own string.
        return model ? intern(*model) : nullptr;
    }

    // ----------------------------------------------------------------------------------------------
    // Properties
    // ----------------------------------------------------------------------------------------------

    TLX_STATUS TLX_GetBoardPropertyEx(TLX_HANDLE handle, uint32_t property_id, int read_mode, uint32_t* value)
    {
        Call call("TLX_GetBoardPropertyEx");
        // The read mode is only noted for the log; the reading returned does not depend on it.
        call.arg("id", property_id).arg("mode", static_cast<uint32_t>(read_mode));
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, value);
        return read_reading(call, call.board().properties, property_id, value, "board property",
                            board_property_family(property_id));
    }

    TLX_STATUS TLX_SetBoardProperty(TLX_HANDLE handle, uint32_t property_id, uint32_t value)
    {
        Call call("TLX_SetBoardProperty");
        call.arg("id", property_id).arg("value", value);
        TLX_TRY(call.enter(handle));
        std::optional<std::string> read_only;
        // The text is built only for a property that may not be written; otherwise the empty
        // optional tells write_reading to go ahead.
        if (is_read_only_board_property(property_id))
        {
            read_only = std::string(to_string_or_generated(board_property_family(property_id), property_id)) +
                        " is read-only";
        }
        return write_reading(call, call.board().properties, property_id, value, "board property", read_only);
    }

    TLX_STATUS TLX_GetBoardCapability(TLX_HANDLE handle, uint32_t capability_id, uint32_t* value)
    {
        Call call("TLX_GetBoardCapability");
        call.arg("id", capability_id);
        TLX_TRY(call.enter(handle));
        // The helper writes through value without a test of its own, so the null check has to
        // stand here.
        TLX_REQUIRE(call, value);
        return read_reading(call, call.board().capabilities, capability_id, value, "capability",
                            capability_family(capability_id));
    }

    TLX_STATUS TLX_GetChannelProperty(TLX_HANDLE handle, uint32_t direction, uint32_t channel,
                                      uint32_t property_id, uint32_t* value)
    {
        Call call("TLX_GetChannelProperty");
        call.arg("direction", direction).arg("channel", channel).arg("id", property_id);
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, value);
        Channel* c = nullptr;
        // The channel decides whose properties are read: RX channel 0 and TX channel 0 are
        // separate entries with separate values.
        TLX_TRY(find_channel(call, direction, channel, &c));
        return read_reading(call, c->properties, property_id, value, "channel property",
                            Family::channel_property);
    }

    TLX_STATUS TLX_SetChannelProperty(TLX_HANDLE handle, uint32_t direction, uint32_t channel,
                                      uint32_t property_id, uint32_t value)
    {
        Call call("TLX_SetChannelProperty");
        call.arg("direction", direction).arg("channel", channel).arg("id", property_id).arg("value", value);
        TLX_TRY(call.enter(handle));
        Channel* c = nullptr;
        TLX_TRY(find_channel(call, direction, channel, &c));
        // The channel type is the one channel property that can be read but not set.
        return write_reading(call, c->properties, property_id, value, "channel property",
                             property_id == TLX_CHANNELTYPE
                                 ? std::optional<std::string>("TLX_CHANNELTYPE is read-only")
                                 : std::nullopt);
    }

    TLX_STATUS TLX_GetIpInterfaceProperty(TLX_HANDLE handle, uint32_t interface_id, uint32_t property_id,
                                          uint32_t* value)
    {
        Call call("TLX_GetIpInterfaceProperty");
        call.arg("interface", interface_id).arg("id", property_id);
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, value);
        Interface* itf = nullptr;
        // The interface is resolved before the property, so with both ids wrong the caller hears
        // about the interface.
        TLX_TRY(find_interface(call, interface_id, &itf));
        return read_reading(call, itf->properties, property_id, value, "interface property",
                            Family::ip_interface_property);
    }

    TLX_STATUS TLX_SetIpInterfaceProperty(TLX_HANDLE handle, uint32_t interface_id, uint32_t property_id,
                                          uint32_t value)
    {
        Call call("TLX_SetIpInterfaceProperty");
        call.arg("interface", interface_id).arg("id", property_id).arg("value", value);
        TLX_TRY(call.enter(handle));
        Interface* itf = nullptr;
        TLX_TRY(find_interface(call, interface_id, &itf));
        // Both halves of the MAC address are refused with the same text, so a caller cannot change
        // one half alone.
        return write_reading(call, itf->properties, property_id, value, "interface property",
                             property_id == TLX_IPIF_MAC_LOW || property_id == TLX_IPIF_MAC_HIGH
                                 ? std::optional<std::string>("the MAC address is read-only")
                                 : std::nullopt);
    }

    TLX_STATUS TLX_GetBoardBytesProperty(TLX_HANDLE handle, uint32_t property_id, uint8_t* buffer,
                                         uint32_t* size)
    {
        Call call("TLX_GetBoardBytesProperty");
        // size may still be null here, because the check for it follows only in get_bytes; the log
        // then shows 0.
        call.arg("id", property_id).arg("size", size ? *size : 0);
        TLX_TRY(call.enter(handle));
        return get_bytes(call, call.board().bytes_properties, property_id, buffer, size);
    }

    TLX_STATUS TLX_SetBoardBytesProperty(TLX_HANDLE handle, uint32_t property_id, const uint8_t* buffer,
                                         uint32_t size)
    {
        Call call("TLX_SetBoardBytesProperty");
        call.arg("id", property_id).arg("size", size);
        TLX_TRY(call.enter(handle));
        // Byte-array properties have no read-only list: any id the board already has can be
        // overwritten.
        return set_bytes(call, call.board().bytes_properties, property_id, buffer, size);
    }

    TLX_STATUS TLX_GetIpInterfaceBytesProperty(TLX_HANDLE handle, uint32_t interface_id, uint32_t property_id,
                                               uint8_t* buffer, uint32_t* size)
    {
        Call call("TLX_GetIpInterfaceBytesProperty");
        call.arg("interface", interface_id).arg("id", property_id).arg("size", size ? *size : 0);
        TLX_TRY(call.enter(handle));
        Interface* itf = nullptr;
        TLX_TRY(find_interface(call, interface_id, &itf));
        // Board and interface byte arrays share get_bytes, so the way to ask for a length is the
        // same for both.
        return get_bytes(call, itf->bytes_properties, property_id, buffer, size);
    }

    TLX_STATUS TLX_SetIpInterfaceBytesProperty(TLX_HANDLE handle, uint32_t interface_id, uint32_t property_id,
                                               const uint8_t* buffer, uint32_t size)
    {
        Call call("TLX_SetIpInterfaceBytesProperty");
        call.arg("interface", interface_id).arg("id", property_id).arg("size", size);
        TLX_TRY(call.enter(handle));
        Interface* itf = nullptr;
        TLX_TRY(find_interface(call, interface_id, &itf));
        return set_bytes(call, itf->bytes_properties, property_id, buffer, size);
    }

    // ----------------------------------------------------------------------------------------------
    // PTP, multicast, VLAN
    // ----------------------------------------------------------------------------------------------

    TLX_STATUS TLX_GetPTPConfiguration(TLX_HANDLE handle, TLX_PTP_CONFIGURATION* configuration)
    {
        Call call("TLX_GetPTPConfiguration");
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, configuration);
        TLX_TRY(check_ptp(call));
        // The configuration is kept as raw bytes, so a get returns exactly what the last accepted
        // set stored, including fields this code never looks at.
        std::memcpy(configuration, call.board().ptp_configuration.data(), TLX_PTP_CONFIGURATION_SIZE);
        return call.ok();
    }

    TLX_STATUS TLX_SetPTPConfiguration(TLX_HANDLE handle, const TLX_PTP_CONFIGURATION* configuration)
    {
        Call call("TLX_SetPTPConfiguration");
        // The arguments are noted before the null check below, so the pointer has to be tested
        // here as well.
        if (configuration != nullptr)
        {
            call.arg("domain", configuration->domain_number)
                .arg("announce_receipt_timeout", configuration->announce_receipt_timeout);
        }
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, configuration);
        TLX_TRY(check_ptp(call));
        // The ranges a ST 2059-2 node accepts (and IS-09 publishes).
        if (configuration->domain_number > 127)
        {
            return call.fail(TLX_ERR_INVALID_PTP_CONFIGURATION,
                             "PTP domain number " + std::to_string(configuration->domain_number) +
                                 " is above 127");
        }
        // Both ends are allowed: 2 and 10 pass, 1 and 11 are refused.
        if (configuration->announce_receipt_timeout < 2 || configuration->announce_receipt_timeout > 10)
        {
            return call.fail(TLX_ERR_INVALID_PTP_CONFIGURATION,
                             "PTP announce receipt timeout " +
                                 std::to_string(configuration->announce_receipt_timeout) +
                                 " is outside 2..10");
        }
        // Copied only after both ranges hold, so a refused configuration leaves the earlier one
        // complete.
        std::memcpy(call.board().ptp_configuration.data(), configuration, TLX_PTP_CONFIGURATION_SIZE);
        return call.ok();
    }

    TLX_STATUS TLX_GetPTPPortStateEx(TLX_HANDLE handle, uint32_t interface_id, uint32_t* ptp_state,
                                     uint32_t* locked)
    {
        Call call("TLX_GetPTPPortStateEx");
        call.arg("interface", interface_id);
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, ptp_state);
        TLX_REQUIRE(call, locked);
        TLX_TRY(check_ptp(call));
        Interface* itf = nullptr;
        TLX_TRY(find_interface(call, interface_id, &itf));
        // VLAN interfaces live in the same map as ports and would be found, so they have to be
        // turned away separately.
        if (!itf->is_port)
        {
            return call.fail(TLX_ERR_INVALID_INTERFACE, "interface " + std::to_string(interface_id) +
                                                            " is a VLAN interface, PTP runs on ports");
        }
        *ptp_state = itf->ptp_state;
        *locked = itf->ptp_locked ? 1u : 0u;
        return call.ok();
    }

    // Shared body of join and leave. The public name is passed in because rules, error texts and
    // the log go by it, and they must tell the two apart.
    static TLX_STATUS multicast(const char* function, TLX_HANDLE handle, uint32_t interface_id,
                                uint32_t group, bool join)
    {
        Call call(function);
        call.arg("interface", interface_id).arg("group", group);
        TLX_TRY(call.enter(handle));
        Interface* itf = nullptr;
        TLX_TRY(find_interface(call, interface_id, &itf));
        if ((group >> 28) != 0xE)
        {
            return call.fail(TLX_ERR_NOT_MULTICAST, ipv4_text(group) + " is not an IPv4 multicast group");
        }
        if (join)
        {
            // The groups form a set without counts: joining twice succeeds and changes nothing the
            // second time, and a single leave then removes the group.
            itf->groups.insert(group);
        }
        else if (itf->groups.erase(group) == 0)
        {
            return call.fail(TLX_ERR_MULTICAST_NOT_JOINED, ipv4_text(group) + " is not joined on interface " +
                                                               std::to_string(interface_id));
        }
        return call.ok();
    }

    TLX_STATUS TLX_JoinMulticastGroup(TLX_HANDLE handle, uint32_t interface_id, uint32_t group)
    {
        return multicast("TLX_JoinMulticastGroup", handle, interface_id, group, true);
    }

    TLX_STATUS TLX_LeaveMulticastGroup(TLX_HANDLE handle, uint32_t interface_id, uint32_t group)
    {
        return multicast("TLX_LeaveMulticastGroup", handle, interface_id, group, false);
    }

    TLX_STATUS TLX_GetVlanInterfaces(TLX_HANDLE handle, uint32_t selector, TLX_VLAN_INTERFACE* records,
                                     uint32_t* count)
    {
        Call call("TLX_GetVlanInterfaces");
        // Whether a record buffer was given and how much room it has is noted before count is
        // overwritten, so the log tells a size query from a real read.
        call.arg("selector", selector).arg("records", records ? 1 : 0).arg("count", count ? *count : 0);
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, count);
        if (!call.board().ip)
        {
            return call.fail(TLX_ERR_VLAN_NOT_AVAILABLE, board_text(call.board()) + " has no IP interfaces");
        }
        const auto& vlans = call.board().vlans;
        const auto needed = static_cast<uint32_t>(vlans.size());
        // A null record pointer asks only for the number of records; the incoming count is ignored
        // then.
        if (records == nullptr)
        {
            *count = needed;
            return call.ok();
        }
        // Tested before the record size, so a caller with too little room learns the number it
        // needs even if its records are laid out wrongly.
        if (*count < needed)
        {
            const auto given = *count;
            *count = needed;
            return call.fail(TLX_ERR_BUFFER_TOO_SMALL,
                             std::to_string(needed) + " VLAN interfaces, room for " + std::to_string(given));
        }
        // The first record speaks for the whole array, so the caller has to set record_size there.
        // This holds even when the board has no VLANs, as long as count is above 0.
        if (*count > 0 && records[0].record_size != sizeof(TLX_VLAN_INTERFACE))
        {
            return call.fail(TLX_ERR_INVALID_SIZE, "records[0].record_size is " +
                                                       std::to_string(records[0].record_size) +
                                                       ", expected 12");
        }
        for (uint32_t i = 0; i < needed; ++i)
        {
            // Only the first record's size is set; the others keep what the caller put there.
            // Records beyond needed are not touched at all.
            records[i].record_size =
                i == 0 ? static_cast<uint32_t>(sizeof(TLX_VLAN_INTERFACE)) : records[i].record_size;
            records[i].interface_id = vlans[i].interface_id;
            records[i].priority = vlans[i].priority;
            std::memset(records[i].reserved, 0, sizeof records[i].reserved);
        }
        *count = needed;
        return call.ok();
    }

    // ----------------------------------------------------------------------------------------------
    // Streams
    // ----------------------------------------------------------------------------------------------

    TLX_STATUS TLQ_GetStreamIndexesAndBaseFromStreamType(TLX_HANDLE handle, TLX_STREAMTYPE stream_type,
                                                         uint32_t* indexes, uint32_t* base, uint32_t* count)
    {
        Call call("TLQ_GetStreamIndexesAndBaseFromStreamType");
        call.arg("type", stream_type).arg("indexes", indexes ? 1 : 0).arg("count", count ? *count : 0);
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, base);
        TLX_REQUIRE(call, count);
        // A stream type stands for one direction and one channel number, which are taken apart
        // here.
        const auto channel = channel_of_stream_type(stream_type);
        if (!channel)
        {
            return call.fail(TLX_ERR_INVALID_STREAM_TYPE,
                             std::to_string(stream_type) + " is not a stream type");
        }
        auto& b = call.board();
        const auto& list = channel->first == Direction::rx ? b.rx : b.tx;
        // A valid type for a channel this board lacks is no error: the call succeeds with a count
        // of 0 and a base of 0.
        const Channel* c = channel->second < list.size() ? &list[channel->second] : nullptr;
        const auto needed = c != nullptr ? static_cast<uint32_t>(c->streams.size()) : 0u;
        // Applies only when an index buffer was given. On this failure count is updated but base
        // is left as it was.
        if (indexes != nullptr && *count < needed)
        {
            const auto given = *count;
            *count = needed;
            return call.fail(TLX_ERR_BUFFER_TOO_SMALL,
                             std::to_string(needed) + " streams, room for " + std::to_string(given));
        }
        if (indexes != nullptr)
        {
            for (uint32_t i = 0; i < needed; ++i)
            {
                // The channel holds positions in the board's stream list, not stream indexes, so
                // each one is translated: position 3 may belong to a stream whose index is 40.
                indexes[i] = b.streams[c->streams[i]].index;
            }
        }
        *count = needed;
        *base = c != nullptr ? c->base : 0u;
        return call.ok();
    }

    TLX_STATUS TLQ_GetStreamState(TLX_HANDLE handle, uint32_t index, uint32_t base, uint32_t* used,
                                  uint32_t* second_word, uint32_t* processing_mode, uint32_t* fourth_word,
                                  uint32_t* fifth_word)
    {
        Call call("TLQ_GetStreamState");
        // The caller's fourth word is noted now because it is overwritten below; whatever was
        // passed in has no influence on the result.
        call.arg("index", index).arg("base", base).arg("fourth", fourth_word ? *fourth_word : 0);
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, used);
        TLX_REQUIRE(call, second_word);
        TLX_REQUIRE(call, processing_mode);
        TLX_REQUIRE(call, fourth_word);
        TLX_REQUIRE(call, fifth_word);
        Stream* s = nullptr;
        // All five pointers have been checked by now, so the caller gets either every word or
        // none.
        TLX_TRY(find_stream(call, index, base, &s));
        *used = s->state.used;
        *second_word = s->state.second_word;
        *processing_mode = s->state.processing_mode;
        *fourth_word = s->state.fourth_word;
        *fifth_word = s->state.fifth_word;
        return call.ok();
    }

    TLX_STATUS TLQ_GetStreamPropertyFromIndex(TLX_HANDLE handle, uint32_t index, uint32_t base,
                                              uint32_t property_id, uint8_t flags, uint32_t* value)
    {
        Call call("TLQ_GetStreamPropertyFromIndex");
        // The flags are only noted for the log and do not change what is read.
        call.arg("index", index).arg("base", base).arg("id", property_id).arg("flags", flags);
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, value);
        Stream* s = nullptr;
        TLX_TRY(find_stream(call, index, base, &s));
        auto it = s->properties.find(property_id);
        if (it == s->properties.end())
        {
            // No value is stored, and the id decides what that means: known ids end as not
            // applicable, others as unknown. The return value is not used here, only the known
            // flag.
            bool known = false;
            stream_property_applies(property_id, s->essence, &known);
            if (known)
            {
                return not_applicable(call, property_id, *s);
            }
            return call.fail(TLX_ERR_INVALID_PROPERTY, "unknown stream property " + hex32(property_id));
        }
        *value = it->second;
        return call.ok();
    }

    TLX_STATUS TLQ_SetStreamPropertyFromIndex(TLX_HANDLE handle, uint32_t index, uint32_t base,
                                              uint32_t property_id, uint32_t value)
    {
        Call call("TLQ_SetStreamPropertyFromIndex");
        call.arg("index", index).arg("base", base).arg("id", property_id).arg("value", value);
        TLX_TRY(call.enter(handle));
        Stream* s = nullptr;
        TLX_TRY(find_stream(call, index, base, &s));
        auto it = s->properties.find(property_id);
        if (it == s->properties.end())
        {
            // A property without a stored value can still be set, provided it is known and applies
            // to this kind of stream.
            bool known = false;
            const bool applies = stream_property_applies(property_id, s->essence, &known);
            if (!known)
            {
                return call.fail(TLX_ERR_INVALID_PROPERTY, "unknown stream property " + hex32(property_id));
            }
            if (!applies)
            {
                return not_applicable(call, property_id, *s);
            }
        }
        // Comes after the lookup, so a stream to which the processing mode does not apply reports
        // that rather than read-only.
        if (property_id == TLX_ST2110_PROCESSING_MODE_PROPERTY)
        {
            return call.fail(TLX_ERR_PROPERTY_READ_ONLY, "the processing mode is read-only");
        }
        // Ports are passed as 32-bit values, so 65536 has to be refused here; 65535 and 0 are
        // accepted.
        if (is_port_property(property_id) && value > 0xFFFF)
        {
            return call.fail(TLX_ERR_INVALID_VALUE, "UDP port " + std::to_string(value) + " is above 65535");
        }
        // Adds the entry when the property applies but had no value so far; from then on a get
        // finds it.
        s->properties[property_id] = value;
        return call.ok();
    }

    // Shared body of apply, start and stop, chosen by action 0, 1 and 2. As in multicast, the
    // public name is passed in so that rules and the log can tell the calls apart.
    static TLX_STATUS stream_action(const char* function, TLX_HANDLE handle, uint32_t index, uint32_t base,
                                    int action)
    {
        Call call(function);
        call.arg("index", index).arg("base", base);
        TLX_TRY(call.enter(handle));
        Stream* s = nullptr;
        TLX_TRY(find_stream(call, index, base, &s));
        switch (action)
        {
        case 0:
            // Only the count changes. Property values take effect in the map at once when they are
            // set, so there is nothing to carry over here.
            ++s->apply_count;
            break;
        case 1:
            // Counts every accepted call, also one for a stream that is already running, so
            // start_count may rise while running stays true.
            ++s->start_count;
            s->running = true;
            break;
        default:
            // Stopping a stream that is not running succeeds as well and is counted.
            ++s->stop_count;
            s->running = false;
            break;
        }
        return call.ok();
    }

    TLX_STATUS TLQ_ApplyStreamProperties(TLX_HANDLE handle, uint32_t index, uint32_t base)
    {
        return stream_action("TLQ_ApplyStreamProperties", handle, index, base, 0);
    }

    TLX_STATUS TLQ_StartHardwareStream(TLX_HANDLE handle, uint32_t index, uint32_t base)
    {
        return stream_action("TLQ_StartHardwareStream", handle, index, base, 1);
    }

    TLX_STATUS TLQ_StopHardwareStream(TLX_HANDLE handle, uint32_t index, uint32_t base)
    {
        return stream_action("TLQ_StopHardwareStream", handle, index, base, 2);
    }

    TLX_STATUS TLQ_IsHardwareStreamRunning(TLX_HANDLE handle, uint32_t index, uint32_t base,
                                           uint32_t* running)
    {
        Call call("TLQ_IsHardwareStreamRunning");
        call.arg("index", index).arg("base", base);
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, running);
        Stream* s = nullptr;
        TLX_TRY(find_stream(call, index, base, &s));
        *running = s->running ? 1u : 0u;
        return call.ok();
    }

    // The switches the board keeps per stream base.
    static TLX_STATUS set_base_flag(Call& call, TLX_HANDLE handle, uint32_t stream_base,
                                    std::map<uint32_t, bool> Board::*flags, bool value)
    {
        // The caller has built the Call and noted its arguments, so entering happens here, once
        // for all three switches. The member pointer says which of the board's maps is changed,
        // and a base without an entry gets one.
        TLX_TRY(call.enter(handle));
        TLX_TRY(check_base(call, stream_base));
        (call.board().*flags)[stream_base] = value;
        return call.ok();
    }

    TLX_STATUS TLQ_EnableAutomaticHardwareStart(TLX_HANDLE handle, uint32_t stream_base)
    {
        Call call("TLQ_EnableAutomaticHardwareStart");
        call.arg("base", stream_base);
        // Enabling and disabling differ only in the value stored, so the later call wins and
        // repeated calls do no harm.
        return set_base_flag(call, handle, stream_base, &Board::auto_start, true);
    }

    TLX_STATUS TLQ_DisableAutomaticHardwareStart(TLX_HANDLE handle, uint32_t stream_base)
    {
        Call call("TLQ_DisableAutomaticHardwareStart");
        call.arg("base", stream_base);
        return set_base_flag(call, handle, stream_base, &Board::auto_start, false);
    }

    TLX_STATUS TLQ_SetPreventStreamAutoDetectionEnabled(TLX_HANDLE handle, uint32_t stream_base,
                                                        uint8_t enabled)
    {
        Call call("TLQ_SetPreventStreamAutoDetectionEnabled");
        call.arg("base", stream_base).arg("enabled", enabled);
        // Any value other than 0 switches the flag on, while the log keeps the number as it was
        // passed.
        return set_base_flag(call, handle, stream_base, &Board::prevent_auto_detection, enabled != 0);
    }

    TLX_STATUS TLQ_LockBoard(TLX_HANDLE handle)
    {
        Call call("TLQ_LockBoard");
        TLX_TRY(call.enter(handle));
        // A reference counted copy, so the board outlives the wait below even if its handles are
        // closed meanwhile.
        const auto board = call.board_ptr();
        const auto me = std::this_thread::get_id();
        // The lock is not recursive. Without this test a thread asking twice would wait for itself
        // forever; it counts as the same owner even through a different handle.
        if (board->locked && board->lock_owner == me)
        {
            return call.fail(TLX_ERR_ALREADY_LOCKED,
                             board_text(*board) + " is already locked by this thread");
        }
        auto& s = call.state();
        // A loop, because one release wakes all waiters and only the first to get the simulator's
        // lock finds the board free; the rest go back to waiting. It also covers spurious
        // wake-ups.
        while (board->locked)
        {
            // Changed only with the simulator's lock held, so other code under that lock can see
            // how many threads are blocked on this board.
            ++board->lock_waiters;
            // Gives up the simulator's lock while it sleeps. Otherwise the owner could never get
            // in to unlock the board, and every other call would stand still too.
            s.lock_released.wait(call.lock());
            --board->lock_waiters;
            // The world may have changed during the wait, so the handle is looked up again and has
            // to lead to the same board.
            auto it = s.handles.find(call.handle());
            if (it == s.handles.end() || it->second != board)
            {
                return call.fail(TLX_ERR_INVALID_HANDLE,
                                 "the handle was closed while waiting for the board lock");
            }
        }
        board->locked = true;
        board->lock_owner = me;
        // Remembered so that TLX_CloseBoardHandle can release the lock together with this handle.
        board->lock_handle = call.handle();
        return call.ok();
    }

    TLX_STATUS TLQ_UnlockBoard(TLX_HANDLE handle)
    {
        Call call("TLQ_UnlockBoard");
        TLX_TRY(call.enter(handle));
        auto& b = call.board();
        if (!b.locked)
        {
            return call.fail(TLX_ERR_NOT_LOCKED, board_text(b) + " is not locked");
        }
        // Ownership goes by thread and not by handle: the owner may unlock through another handle
        // to the same board, but another thread may not, even with the same handle.
        if (b.lock_owner != std::this_thread::get_id())
        {
            return call.fail(TLX_ERR_NOT_LOCKED, board_text(b) + " is locked by another thread");
        }
        // The three fields change together. An owner left behind would matter little while locked
        // is false, but a handle left behind would describe a lock that no longer exists.
        b.locked = false;
        b.lock_owner = std::thread::id();
        b.lock_handle = 0;
        // Waiters for all boards share this one condition variable. Waking just one could pick a
        // thread that wants another board and leave the right one asleep.
        call.state().lock_released.notify_all();
        return call.ok();
    }

    // ----------------------------------------------------------------------------------------------
    // On-board NMOS node
    // ----------------------------------------------------------------------------------------------

    TLX_STATUS TLQ_NMOS_Call(TLX_HANDLE handle, TLQ_NMOS_COMMAND command, const char* request,
                             uint8_t* response, uint32_t response_size)
    {
        Call call("TLQ_NMOS_Call");
        call.arg("command", command).arg("response_size", response_size);
        if (request != nullptr)
        {
            // The request is noted before any check, so the log also shows requests that were
            // refused or could not be parsed.
            call.text(request);
        }
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, request);
        TLX_TRY(check_sized(call, response, response_size, "response"));
        TLX_TRY(check_nmos_node(call));
        auto& b = call.board();
        // The command number is checked before the request is parsed, so an unknown command is
        // reported as such whatever its text contains.
        if (!OnboardNode::known(command))
        {
            return call.fail(TLX_ERR_NMOS_INVALID_COMMAND,
                             "command " + std::to_string(command) + " is not known");
        }
        // With exceptions switched off, bad JSON gives a discarded value that can be tested, and
        // nothing is thrown through the C interface.
        const auto parsed = nlohmann::json::parse(request, nullptr, false);
        // Valid JSON that is not an object, such as [] or 5, is refused too.
        if (parsed.is_discarded() || !parsed.is_object())
        {
            return call.fail(TLX_ERR_NMOS_INVALID_REQUEST,
                             "the request of command " + std::to_string(command) + " is not one JSON object");
        }
        const std::string refused = "the on-board node refused command " + std::to_string(command);
        // A refusal set up for this command comes first: the node's store never sees the request,
        // and the response buffer is left unwritten.
        if (auto it = b.refused_commands.find(command); it != b.refused_commands.end())
        {
            return call.fail(it->second, refused);
        }
        // The store checks and carries out the command in one step and returns a value only when
        // it refuses. The caller then gets the reason twice, as JSON in the response and in the
        // last error text.
        if (const auto refusal = b.nmos_store.apply(command, parsed))
        {
            // The node answers a refusal as its own server does: status 255 and the reason.
            write_reply(
                response, response_size,
                {{"command", command}, {"error", refusal->reason}, {"result", "error"}, {"status", 255}});
            return call.fail(refusal->status, refused + ": " + refusal->reason);
        }
        // Only accepted commands are kept in this list, with the request text exactly as it was
        // passed.
        b.nmos_commands.push_back(NmosCommand{command, request});
        // A probe is listed and answered like the others but does not publish the resources again.
        // The simulator's lock is still held during the publishing.
        if (command != TLQ_NMOS_PROBE_SUPPORT)
        {
            publish_nmos_resources_locked(call.state());
        }
        write_reply(response, response_size, {{"command", command}, {"result", "ok"}, {"status", 0}});
        return call.ok();
    }

    TLX_STATUS TLQ_NMOS_ReadAsyncQueue(TLX_HANDLE handle, uint8_t* record)
    {
        Call call("TLQ_NMOS_ReadAsyncQueue");
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, record);
        TLX_TRY(check_nmos_node(call));
        auto& b = call.board();
        if (b.events.empty())
        {
            // An empty queue is a success with a record of zeros, not an error, so a caller can
            // poll. The record must have room for a whole event in this case as well.
            std::memset(record, 0, TLQ_NMOS_ASYNC_EVENT_SIZE);
            call.arg("type", TLQ_NMOS_ASYNC_EVENT_NONE).arg("pending", 0);
            return call.ok();
        }
        // Copied before the pop, because the front element is destroyed by it and is still needed
        // three times below.
        const EventRecord event = b.events.front();
        b.events.pop_front();
        std::memcpy(record, event.data(), TLQ_NMOS_ASYNC_EVENT_SIZE);
        // Counts the events left after this one: with three queued, the reader gets the first and
        // a pending count of 2.
        const auto pending = b.events.size();
        // Overwrites bytes 4 to 7 of the caller's record only; the event itself keeps the bytes it
        // was queued with.
        put_le32(record + 4, static_cast<uint32_t>(pending));
        // In this mode the event goes back to the end, so the queue never runs dry and its events
        // come round in turn. This happens after the count was taken, so the count leaves it out.
        if (b.refill_events)
        {
            b.events.push_back(event);
        }
        // Puts the type together from the first four bytes, lowest first: 05 00 00 00 gives 5. The
        // casts widen each byte before it is shifted.
        call.arg("type", static_cast<uint64_t>(event[0]) | (static_cast<uint64_t>(event[1]) << 8) |
                             (static_cast<uint64_t>(event[2]) << 16) |
                             (static_cast<uint64_t>(event[3]) << 24))
            .arg("pending", pending);
        return call.ok();
    }

    TLX_STATUS TLQ_ReadBramStructure(TLX_HANDLE handle, uint32_t structure_id, uint32_t offset,
                                     uint32_t* word, uint8_t* buffer, uint32_t size, uint32_t flags)
    {
        Call call("TLQ_ReadBramStructure");
        call.arg("structure", structure_id).arg("offset", offset).arg("size", size).arg("flags", flags);
        TLX_TRY(call.enter(handle));
        TLX_REQUIRE(call, word);
        TLX_TRY(check_sized(call, buffer, size, "buffer"));
        if (flags != 0)
        {
            return call.fail(TLX_ERR_INVALID_VALUE, "flags must be 0, not " + std::to_string(flags));
        }
        auto& b = call.board();
        // Only one structure can be read here; the board's node is checked after it, so a wrong id
        // is reported on any board.
        if (structure_id != TLQ_BRAM_NMOS_ASYNC_STATUS)
        {
            return call.fail(TLX_ERR_INVALID_BRAM_STRUCTURE,
                             "no board memory structure " + std::to_string(structure_id));
        }
        TLX_TRY(check_nmos_node(call));
        // Written as a subtraction so that a huge size cannot wrap the sum. The first test ensures
        // offset is no larger than the structure, so the subtraction cannot wrap either. Offset 2
        // with size 2 passes; offset 2 with size 3 does not.
        if (offset > TLQ_BRAM_NMOS_ASYNC_STATUS_SIZE || size > TLQ_BRAM_NMOS_ASYNC_STATUS_SIZE - offset)
        {
            return call.fail(TLX_ERR_INVALID_BRAM_STRUCTURE, "bytes " + std::to_string(offset) + " to " +
                                                                 std::to_string(uint64_t{offset} + size) +
                                                                 " lie outside structure 10 of 4 bytes");
        }
        uint8_t content[TLQ_BRAM_NMOS_ASYNC_STATUS_SIZE];
        // The structure is made afresh on each read and holds the number of queued events. Reading
        // it takes nothing from the queue, unlike TLQ_NMOS_ReadAsyncQueue.
        put_le32(content, static_cast<uint32_t>(b.events.size()));
        // A size of 0 may come with a null buffer, which must not reach memcpy. The call then
        // succeeds and reports 0 bytes in word.
        if (size > 0)
        {
            std::memcpy(buffer, content + offset, size);
        }
        *word = size;
        return call.ok();
    }

    // ----------------------------------------------------------------------------------------------
    // Texts
    // ----------------------------------------------------------------------------------------------

    TLX_STATUS TLX_GetLastErrorMessage(char* buffer, uint32_t size)
    {
        // Works without a Call: it takes no lock, is not logged and meets no failure rule. Its own
        // errors are returned as a status only, so that asking for the text never overwrites it.
        if (buffer == nullptr)
        {
            return TLX_ERR_NULL_POINTER;
        }
        // Without this test size - 1 below would wrap to a huge number.
        if (size == 0)
        {
            return TLX_ERR_INVALID_SIZE;
        }
        const auto& text = get_last_error();
        // Longer texts are cut to leave room for the terminator: a size of 8 gives at most 7
        // bytes. The caller is not told about the cut.
        const size_t n = std::min<size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = 0;
        return TLX_OK;
    }

    const char* TLX_ERRORCODE_ToPrettyString(TLX_STATUS status)
    {
        // Depends on the status alone and not on the last error, so any thread can use it for a
        // status it got from elsewhere.
        return status_text(status);
    }

    const char* TLX_CORE_BOARDPROPERTY_ToString(uint32_t id)
    {
        // The functions from here on differ only in the family they pass. They go straight to the
        // name lookup without a Call, so names are available even while a load error is set, and
        // asking for one leaves no trace in the log.
        return to_string_or_generated(Family::core_board_property, id);
    }

    const char* TLX_CORE_BOARD_CAPABILITY_ToString(uint32_t id)
    {
        return to_string_or_generated(Family::core_capability, id);
    }

    const char* TLX_CORE_CHANNELPROPERTY_ToString(uint32_t id)
    {
        return to_string_or_generated(Family::channel_property, id);
    }

    const char* TLX_CORE_GATEWAY_CAPABILITY_ToString(uint32_t id)
    {
        // The family is fixed by the function and not taken from the id's top byte, unlike in
        // capability_family, so the caller has to pick the function that fits the id.
        return to_string_or_generated(Family::gateway_capability, id);
    }

    const char* TLX_IP_BRD_BOARDPROPERTY_ToString(uint32_t id)
    {
        return to_string_or_generated(Family::ip_board_property, id);
    }

    const char* TLX_IP_BOARD_CAPABILITY_ToString(uint32_t id)
    {
        return to_string_or_generated(Family::ip_capability, id);
    }

    const char* TLX_IP_INTERFACEPROPERTY_ToString(uint32_t id)
    {
        return to_string_or_generated(Family::ip_interface_property, id);
    }

    const char* TLX_SDI_BOARDPROPERTY_ToString(uint32_t id)
    {
        return to_string_or_generated(Family::sdi_board_property, id);
    }

    const char* TLX_SDI_BOARD_CAPABILITY_ToString(uint32_t id)
    {
        return to_string_or_generated(Family::sdi_capability, id);
    }

    const char* TLX_KEYER_BOARD_CAPABILITY_ToString(uint32_t id)
    {
        // Uses the same lookup as the error texts of TLX_GetBoardCapability, so a keyer capability
        // has one name in both places.
        return to_string_or_generated(Family::keyer_capability, id);
    }

} // extern "C"
