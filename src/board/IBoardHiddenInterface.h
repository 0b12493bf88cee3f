#pragma once

#include "board/wrapper/board_calls.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvane::halvistra
{

using StreamIndexesAndBase = Quorvane::Wrapper::StreamIndexesAndBase;

// One on-board event record, exactly as the board queues it.
using NmosAsyncEventBuffer = Quorvane::Wrapper::NmosAsyncEventBuffer;
constexpr std::size_t nmos_async_event_size = Quorvane::Wrapper::nmos_async_event_size;

struct HardwareStreamState
{
    bool is_used = false;
    std::uint32_t second_word = 0;
    // 0x20000000 video, 0x20000001 audio, 0x20000002 ancillary data for ST 2110 streams.
    std::uint32_t processing_mode = 0;
};

// What became of one on-board command: the SDK status, 0 when the board accepted it, and the
// SDK's text of why it did not.
struct NmosCallOutcome
{
    int status = 0;
    std::string error;

    bool accepted() const { return status == 0; }
};

// Thrown by lock_board when the board's SDK lock is still held by the service because the board
// refused to release it, and refuses again. The service gives it back on its own as soon as the
// board lets it go; until then anyone asking for it would wait, perhaps for a long time.
class BoardLockHeldElsewhere : public std::runtime_error
{
public:
    explicit BoardLockHeldElsewhere(std::uint32_t board_index);
};

// Stream-level operations, the board lock and the on-board NMOS calls of a board opened through
// an IBoardInterface, which must outlive this view. Failures propagate as the wrapper's
// exceptions, except for the four on-board operations at the end, which give a fixed result.
class IBoardHiddenInterface
{
public:
    virtual ~IBoardHiddenInterface() = default;

    virtual StreamIndexesAndBase get_stream_indexes_and_base_from_stream_type(std::uint32_t stream_type) = 0;
    virtual HardwareStreamState get_stream_state(std::uint32_t index, std::uint32_t base) = 0;
    virtual std::uint32_t get_stream_property_from_index(std::uint32_t index, std::uint32_t base,
                                                         std::uint32_t property_id, std::uint8_t flag) = 0;
    virtual void set_stream_property_from_index(std::uint32_t index, std::uint32_t base,
                                                std::uint32_t property_id, std::uint32_t value) = 0;
    virtual void apply_stream_properties(std::uint32_t index, std::uint32_t base) = 0;
    virtual void start_hardware_stream(std::uint32_t index, std::uint32_t base) = 0;
    virtual void stop_hardware_stream(std::uint32_t index, std::uint32_t base) = 0;
    // value: the stream base, 0x20000000 for ST 2110.
    virtual void enable_automatic_hardware_start(std::uint32_t value) = 0;
    virtual void disable_automatic_hardware_start(std::uint32_t value) = 0;
    virtual void set_prevent_stream_auto_detection_enabled(std::uint32_t value, bool enabled) = 0;
    virtual bool is_hardware_stream_running(std::uint32_t index, std::uint32_t base) = 0;
    // A lock that the service still holds because the board refused to release it is released
    // first (one try) and then taken again; if the board still refuses, throws
    // BoardLockHeldElsewhere at once.
    virtual void lock_board() = 0;
    // A refused unlock is tried again a few times, briefly; the failure of the last try is thrown,
    // and the service then keeps the lock and gives it back on its own, within a few seconds of
    // the board letting it go, whether or not the board is used again meanwhile.
    virtual void unlock_board() = 0;

    // False on any failure.
    virtual bool supports_on_board_nmos() = 0;
    // True when the board accepted the command; false on any failure. The reply is not kept.
    virtual bool nmos_call(std::uint32_t command, const std::string& request) = 0;
    // The same call, telling why the board did not accept the command. A board that cannot tell
    // more only says whether it accepted it.
    virtual NmosCallOutcome nmos_command(std::uint32_t command, const std::string& request)
    {
        return nmos_call(command, request) ? NmosCallOutcome{}
                                           : NmosCallOutcome{1, "the board did not accept the command"};
    }
    // True when a record was read into the buffer (which is zeroed first); false on any failure.
    // A record of type 0 means the queue was empty.
    virtual bool read_nmos_async_queue(NmosAsyncEventBuffer& buffer) = 0;
    // The number of queued on-board events; 0 on any failure.
    virtual std::uint32_t pending_async_count() = 0;
};

} // namespace quorvane::halvistra
