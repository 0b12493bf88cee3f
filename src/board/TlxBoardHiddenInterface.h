/*
 * Declares the SDK-backed stream view, which holds two references and no state of its own. Both
 * refer to members of the TlxBoardInterface it was opened from, so that object must outlive the
 * view. Several views of one board can exist at once, and they then share one lock holder.
 */
#pragma once

#include "board/BoardLockKeeper.h"
#include "board/IBoardHiddenInterface.h"
#include "board/wrapper/Board.h"

namespace quorvane::halvistra
{

// A view of a board owned by a TlxBoardInterface; it never closes anything.
class TlxBoardHiddenInterface : public IBoardHiddenInterface
{
public:
    // Makes no SDK call. The keeper must be the one built for this same board, or lock_board would
    // lock a different board from the one the stream calls act on.
    TlxBoardHiddenInterface(Quorvane::Wrapper::Board& board, BoardLockKeeper& lock_keeper)
        : board_(board), lock_keeper_(lock_keeper)
    {
    }

    StreamIndexesAndBase get_stream_indexes_and_base_from_stream_type(std::uint32_t stream_type) override;
    HardwareStreamState get_stream_state(std::uint32_t index, std::uint32_t base) override;
    std::uint32_t get_stream_property_from_index(std::uint32_t index, std::uint32_t base,
                                                 std::uint32_t property_id, std::uint8_t flag) override;
    void set_stream_property_from_index(std::uint32_t index, std::uint32_t base, std::uint32_t property_id,
                                        std::uint32_t value) override;
    void apply_stream_properties(std::uint32_t index, std::uint32_t base) override;
    void start_hardware_stream(std::uint32_t index, std::uint32_t base) override;
    void stop_hardware_stream(std::uint32_t index, std::uint32_t base) override;
    void enable_automatic_hardware_start(std::uint32_t value) override;
    void disable_automatic_hardware_start(std::uint32_t value) override;
    void set_prevent_stream_auto_detection_enabled(std::uint32_t value, bool enabled) override;
    bool is_hardware_stream_running(std::uint32_t index, std::uint32_t base) override;
    void lock_board() override;
    void unlock_board() override;
    bool supports_on_board_nmos() override;
    bool nmos_call(std::uint32_t command, const std::string& request) override;
    // Overridden to pass on the SDK's status and text; the base version can only report status 1
    // with a fixed sentence.
    NmosCallOutcome nmos_command(std::uint32_t command, const std::string& request) override;
    bool read_nmos_async_queue(NmosAsyncEventBuffer& buffer) override;
    std::uint32_t pending_async_count() override;

private:
    Quorvane::Wrapper::Board& board_;
    BoardLockKeeper& lock_keeper_;
};

} // namespace quorvane::halvistra
