/*
 * Free functions that run stream, lock, BRAM and NMOS calls on one board. They fetch the SDK
 * handle from the board at the moment of the call, pass it on with the caller's arguments, and
 * give the returned status to check_sdk_status. A nonzero status leaves as an exception, so
 * results are returned only after success and a returned 0 is a real value. Nothing is remembered
 * here between calls, so any pairing or order of calls is up to the caller.
 */
#include "board/wrapper/board_calls.h"

#include "board/wrapper/Board.h"
#include "board/wrapper/check_sdk_status.h"

#include <algorithm>

namespace Quorvane::Wrapper
{

namespace
{

// Asks the handle manager anew on each use, so these functions keep no handle that could go stale.
BoardHandle handle_of(const Board& board)
{
    return board.handle_manager().get_handle();
}

} // namespace

StreamIndexesAndBase get_stream_indexes_and_base_from_stream_type(const Board& board,
                                                                  std::uint32_t stream_type)
{
    // Shared by both SDK calls below, so the message alone does not tell which of the two failed.
    const char* const context = "Failed to get stream index and base";
    std::uint32_t base = 0;
    std::uint32_t count = 0;
    // With a null index buffer this call is made for the count, which sizes the vector for the
    // second call.
    check_sdk_status(
        TLQ_GetStreamIndexesAndBaseFromStreamType(handle_of(board), stream_type, nullptr, &base, &count),
        context);

    StreamIndexesAndBase result;
    result.indexes.assign(count, 0);
    // Goes in as the capacity and comes back as the number of entries. With count 3, a returned 2
    // leaves two indexes; a returned 5 still leaves three, because the vector has only three
    // entries.
    std::uint32_t filled = count;
    // The second call is made even for no streams: it is the one whose base counts.
    check_sdk_status(TLQ_GetStreamIndexesAndBaseFromStreamType(handle_of(board), stream_type,
                                                               count == 0 ? nullptr : result.indexes.data(),
                                                               &base, &filled),
                     context);
    // Should streams have gone in between, the SDK fills fewer entries; never report the
    // unfilled ones as streams.
    result.indexes.resize(std::min(filled, count));
    // The second call has overwritten the first one's base, so the indexes and the base come from
    // the same call.
    result.base = base;
    return result;
}

StreamStateWords get_stream_state(const Board& board, std::uint32_t index, std::uint32_t base)
{
    std::uint32_t used = 0;
    std::uint32_t second = 0;
    std::uint32_t processing_mode = 0;
    // Goes into the call holding 2048, whereas the other four words start at 0. If the SDK
    // succeeds without writing it, 2048 is what the caller gets.
    std::uint32_t fourth = 2048;
    std::uint32_t fifth = 0;
    check_sdk_status(
        TLQ_GetStreamState(handle_of(board), index, base, &used, &second, &processing_mode, &fourth, &fifth),
        "Failed to get stream state");
    // The values are matched to the struct's members by position, so this order has to follow the
    // declaration. Any nonzero first word counts as used.
    return StreamStateWords{used != 0, second, processing_mode, fourth, fifth};
}

// The flag reaches the SDK as given; it is not inverted the way PropertyManager::get_property
// inverts its own.
std::uint32_t get_stream_property_from_index(const Board& board, std::uint32_t index, std::uint32_t base,
                                             std::uint32_t property_id, std::uint8_t flag)
{
    std::uint32_t value = 0;
    check_sdk_status(TLQ_GetStreamPropertyFromIndex(handle_of(board), index, base, property_id, flag, &value),
                     "Failed to get stream property");
    return value;
}

// Sends one value and does not call apply_stream_properties; a caller that needs the apply step
// makes that call itself.
void set_stream_property_from_index(const Board& board, std::uint32_t index, std::uint32_t base,
                                    std::uint32_t property_id, std::uint32_t value)
{
    check_sdk_status(TLQ_SetStreamPropertyFromIndex(handle_of(board), index, base, property_id, value),
                     "Failed to set stream property from index");
}

void apply_stream_properties(const Board& board, std::uint32_t index, std::uint32_t base)
{
    check_sdk_status(TLQ_ApplyStreamProperties(handle_of(board), index, base),
                     "Failed to apply stream properties");
}

// Does not look at is_hardware_stream_running first; if the SDK refuses the start, the caller sees
// it as an exception.
void start_hardware_stream(const Board& board, std::uint32_t index, std::uint32_t base)
{
    check_sdk_status(TLQ_StartHardwareStream(handle_of(board), index, base),
                     "Failed to start hardware stream");
}

void stop_hardware_stream(const Board& board, std::uint32_t index, std::uint32_t base)
{
    check_sdk_status(TLQ_StopHardwareStream(handle_of(board), index, base), "Failed to stop hardware stream");
}

bool is_hardware_stream_running(const Board& board, std::uint32_t index, std::uint32_t base)
{
    std::uint32_t running = 0;
    check_sdk_status(TLQ_IsHardwareStreamRunning(handle_of(board), index, base, &running),
                     "Failed to check if hardware stream is running");
    return running != 0;
}

void enable_automatic_hardware_start(const Board& board, std::uint32_t value)
{
    check_sdk_status(TLQ_EnableAutomaticHardwareStart(handle_of(board), value),
                     "Failed to enable automatic hardware start");
}

void disable_automatic_hardware_start(const Board& board, std::uint32_t value)
{
    check_sdk_status(TLQ_DisableAutomaticHardwareStart(handle_of(board), value),
                     "Failed to disable automatic hardware start");
}

void set_prevent_stream_auto_detection_enabled(const Board& board, std::uint32_t value, bool enabled)
{
    check_sdk_status(TLQ_SetPreventStreamAutoDetectionEnabled(handle_of(board), value, enabled ? 1 : 0),
                     "Failed to set prevent stream auto detection enabled");
}

// No guard object releases the lock, so the caller has to pair this with unlock_board, also on
// paths where a call in between throws.
void lock_board(const Board& board)
{
    check_sdk_status(TLQ_LockBoard(handle_of(board)), "Failed to lock board");
}

// Can throw like the other calls, which matters when it is used in a destructor or during cleanup
// after another exception.
void unlock_board(const Board& board)
{
    check_sdk_status(TLQ_UnlockBoard(handle_of(board)), "Failed to unlock board");
}

BramReadResult read_bram_structure(const Board& board, std::uint32_t first, std::uint32_t second,
                                   std::uint32_t size, std::uint32_t last)
{
    BramReadResult result;
    // Sized before the call because the SDK writes straight into this memory. For size 0 the SDK
    // gets a null pointer instead of the empty vector's data.
    result.bytes.assign(size, 0);
    check_sdk_status(TLQ_ReadBramStructure(handle_of(board), first, second, &result.word,
                                           size == 0 ? nullptr : result.bytes.data(), size, last),
                     "Failed to read bram structure");
    return result;
}

// The response's length is the capacity told to the SDK, and it is not trimmed to the reply
// afterwards. A length above UINT32_MAX is capped instead of cast directly, since a cast of
// 4294967296 would give 0.
void nmos_call(const Board& board, std::uint32_t command, const std::string& request,
               std::vector<std::uint8_t>& response)
{
    if (response.empty())
    {
        response.assign(nmos_response_size, 0);
    }
    else
    {
        // Clears what a reused buffer still holds, so the end of a longer earlier reply cannot
        // show up behind a shorter new one.
        std::fill(response.begin(), response.end(), std::uint8_t{0});
    }
    // std::string keeps a zero byte after its characters, which the SDK reads as the end.
    check_sdk_status(
        TLQ_NMOS_Call(handle_of(board), command, request.c_str(), response.data(),
                      static_cast<std::uint32_t>(std::min<std::size_t>(response.size(), UINT32_MAX))),
        "TLQ_NMOS_Call failed");
}

void read_nmos_async_queue(const Board& board, NmosAsyncEventBuffer& buffer)
{
    // The SDK receives only a pointer and no length, so the size fixed by NmosAsyncEventBuffer is
    // the only bound on this memory.
    buffer.fill(0);
    check_sdk_status(TLQ_NMOS_ReadAsyncQueue(handle_of(board), buffer.data()),
                     "TLQ_NMOS_ReadAsyncQueue failed");
}

} // namespace Quorvane::Wrapper
