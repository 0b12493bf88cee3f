#pragma once

#include "board/IBoardHiddenInterface.h"
#include "board/wrapper/Board.h"

#include <mutex>
#include <thread>

namespace quorvane::halvistra
{

// What is known of a board's SDK lock that the board refused to release: it is still held, and
// by which thread (the only one that can release it). One per opened board, shared by its views.
struct BoardLockRecord
{
    std::mutex mutex;
    bool kept = false;
    std::thread::id keeper;
};

// A view of a board owned by a TlxBoardInterface; it never closes anything.
class TlxBoardHiddenInterface : public IBoardHiddenInterface
{
public:
    TlxBoardHiddenInterface(Quorvane::Wrapper::Board& board, BoardLockRecord& lock_record)
        : board_(board), lock_record_(lock_record)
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
    NmosCallOutcome nmos_command(std::uint32_t command, const std::string& request) override;
    bool read_nmos_async_queue(NmosAsyncEventBuffer& buffer) override;
    std::uint32_t pending_async_count() override;

private:
    // The unlock with its retries; notes the outcome in the lock record.
    void release_lock();
    bool lock_record_held_here();

    Quorvane::Wrapper::Board& board_;
    BoardLockRecord& lock_record_;
};

} // namespace quorvane::halvistra
