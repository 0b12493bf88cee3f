/*
 * Forwards stream, lock and on-board NMOS operations for one board to the SDK wrapper. Stream
 * operations make a single wrapper call and let its exceptions through, while locking goes to the
 * lock keeper that the board's views share. The on-board operations catch failures and turn them
 * into results instead. Three of them form a chain, supports_on_board_nmos to nmos_call to
 * nmos_command, so one set of handlers decides the outcome for all three.
 */
#include "board/TlxBoardHiddenInterface.h"

#include "board/BoardCallWatch.h"
#include "board/wrapper/ApiException.h"
#include "board/wrapper/board_calls.h"

#include <vector>

namespace quorvane::halvistra
{

namespace Wrapper = Quorvane::Wrapper;

namespace
{

// The on-board node's probe command and the memory structure holding its event count.
constexpr std::uint32_t probe_command = 3;
constexpr std::uint32_t async_status_structure = 10;
constexpr std::uint32_t async_status_size = 4;

} // namespace

StreamIndexesAndBase
TlxBoardHiddenInterface::get_stream_indexes_and_base_from_stream_type(std::uint32_t stream_type)
{
    // The mark is a named local, so it lives until the method returns and spans the whole wrapper
    // call, also when that call throws. The same holds for the marks below.
    const BoardCallMark mark(board_.board_index(), "get_stream_indexes_and_base_from_stream_type");
    return Wrapper::get_stream_indexes_and_base_from_stream_type(board_, stream_type);
}

HardwareStreamState TlxBoardHiddenInterface::get_stream_state(std::uint32_t index, std::uint32_t base)
{
    const BoardCallMark mark(board_.board_index(), "get_stream_state");
    const Wrapper::StreamStateWords words = Wrapper::get_stream_state(board_, index, base);
    // The words are copied over as they come; second_word is passed on without being interpreted.
    return HardwareStreamState{words.is_used, words.second_word, words.processing_mode};
}

std::uint32_t TlxBoardHiddenInterface::get_stream_property_from_index(std::uint32_t index, std::uint32_t base,
                                                                      std::uint32_t property_id,
                                                                      std::uint8_t flag)
{
    const BoardCallMark mark(board_.board_index(), "get_stream_property_from_index");
    return Wrapper::get_stream_property_from_index(board_, index, base, property_id, flag);
}

void TlxBoardHiddenInterface::set_stream_property_from_index(std::uint32_t index, std::uint32_t base,
                                                             std::uint32_t property_id, std::uint32_t value)
{
    const BoardCallMark mark(board_.board_index(), "set_stream_property_from_index");
    Wrapper::set_stream_property_from_index(board_, index, base, property_id, value);
}

void TlxBoardHiddenInterface::apply_stream_properties(std::uint32_t index, std::uint32_t base)
{
    const BoardCallMark mark(board_.board_index(), "apply_stream_properties");
    Wrapper::apply_stream_properties(board_, index, base);
}

void TlxBoardHiddenInterface::start_hardware_stream(std::uint32_t index, std::uint32_t base)
{
    const BoardCallMark mark(board_.board_index(), "start_hardware_stream");
    Wrapper::start_hardware_stream(board_, index, base);
}

void TlxBoardHiddenInterface::stop_hardware_stream(std::uint32_t index, std::uint32_t base)
{
    const BoardCallMark mark(board_.board_index(), "stop_hardware_stream");
    Wrapper::stop_hardware_stream(board_, index, base);
}

void TlxBoardHiddenInterface::enable_automatic_hardware_start(std::uint32_t value)
{
    const BoardCallMark mark(board_.board_index(), "enable_automatic_hardware_start");
    Wrapper::enable_automatic_hardware_start(board_, value);
}

void TlxBoardHiddenInterface::disable_automatic_hardware_start(std::uint32_t value)
{
    const BoardCallMark mark(board_.board_index(), "disable_automatic_hardware_start");
    Wrapper::disable_automatic_hardware_start(board_, value);
}

void TlxBoardHiddenInterface::set_prevent_stream_auto_detection_enabled(std::uint32_t value, bool enabled)
{
    const BoardCallMark mark(board_.board_index(), "set_prevent_stream_auto_detection_enabled");
    Wrapper::set_prevent_stream_auto_detection_enabled(board_, value, enabled);
}

bool TlxBoardHiddenInterface::is_hardware_stream_running(std::uint32_t index, std::uint32_t base)
{
    const BoardCallMark mark(board_.board_index(), "is_hardware_stream_running");
    return Wrapper::is_hardware_stream_running(board_, index, base);
}

// Derives from std::runtime_error and not from ApiException, so a handler for the wrapper's
// exceptions alone lets it pass. For index 2 the text begins "Board 2 is still locked".
BoardLockHeldElsewhere::BoardLockHeldElsewhere(std::uint32_t board_index)
    : std::runtime_error("Board " + std::to_string(board_index) +
                         " is still locked by another thread of the service, whose unlock the board refused")
{
}

void TlxBoardHiddenInterface::lock_board()
{
    const BoardCallMark mark(board_.board_index(), "lock_board");
    // Goes through the keeper and not straight to the SDK: the keeper records the holder by
    // calling thread, so the thread that locks here must also be the one that calls unlock_board.
    lock_keeper_.lock();
}

void TlxBoardHiddenInterface::unlock_board()
{
    const BoardCallMark mark(board_.board_index(), "unlock_board");
    lock_keeper_.unlock();
}

bool TlxBoardHiddenInterface::supports_on_board_nmos()
{
    // Any failure counts as no support, so false can also come from a passing error on a board
    // that does have the node.
    return nmos_call(probe_command, "{}");
}

bool TlxBoardHiddenInterface::nmos_call(std::uint32_t command, const std::string& request)
{
    // Keeps only whether the status is 0; a caller that needs the reason has to use nmos_command.
    return nmos_command(command, request).accepted();
}

NmosCallOutcome TlxBoardHiddenInterface::nmos_command(std::uint32_t command, const std::string& request)
{
    // Marked as "nmos_call", so calls made through either method, and the support probe, carry the
    // same name.
    const BoardCallMark mark(board_.board_index(), "nmos_call");
    try
    {
        // The wrapper call needs somewhere to put the reply; it is dropped when the block ends.
        std::vector<std::uint8_t> response;
        Wrapper::nmos_call(board_, command, request, response);
        return {};
    }
    catch (const Wrapper::ApiException& e)
    {
        // This handler must stay ahead of the std::exception one, which would also match and
        // replace the SDK status with 1. The last-error text is preferred, with the message as
        // fallback: an UnavailableResource has code 5 and no last-error text, so it gives 5 and
        // its message.
        return {e.code, e.last_error.empty() ? std::string(e.what()) : e.last_error};
    }
    catch (const std::exception& e)
    {
        // Failures without an SDK status get 1, since anything but 0 makes accepted() false.
        return {1, e.what()};
    }
    catch (...)
    {
        return {1, "unknown failure"};
    }
}

bool TlxBoardHiddenInterface::read_nmos_async_queue(NmosAsyncEventBuffer& buffer)
{
    const BoardCallMark mark(board_.board_index(), "read_nmos_async_queue");
    try
    {
        // A return without an exception is what counts as success, whatever the record holds; the
        // reason for a failure is not passed on.
        Wrapper::read_nmos_async_queue(board_, buffer);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

std::uint32_t TlxBoardHiddenInterface::pending_async_count()
{
    const BoardCallMark mark(board_.board_index(), "pending_async_count");
    try
    {
        const Wrapper::BramReadResult result =
            Wrapper::read_bram_structure(board_, async_status_structure, 0, async_status_size, 0);
        // Keeps the four index reads below within the vector. A short reply gives 0, which a
        // caller cannot tell from an empty queue.
        if (result.bytes.size() < 4)
        {
            return 0;
        }
        // The count arrives lowest byte first: bytes 2C 01 00 00 give 0x2C + 0x100 = 300. Each
        // byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted by
        // 24 would not fit a signed int.
        return static_cast<std::uint32_t>(result.bytes[0]) |
               (static_cast<std::uint32_t>(result.bytes[1]) << 8) |
               (static_cast<std::uint32_t>(result.bytes[2]) << 16) |
               (static_cast<std::uint32_t>(result.bytes[3]) << 24);
    }
    catch (...)
    {
        return 0;
    }
}

} // namespace quorvane::halvistra
