#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::Wrapper
{

class Board;

// The streams of one stream type: their indexes in the SDK's order and their common base.
struct StreamIndexesAndBase
{
    std::vector<std::uint32_t> indexes;
    std::uint32_t base = 0;
};

// The five state words of a stream.
struct StreamStateWords
{
    bool is_used = false;
    std::uint32_t second_word = 0;
    std::uint32_t processing_mode = 0;
    std::uint32_t fourth_word = 0;
    std::uint32_t fifth_word = 0;
};

struct BramReadResult
{
    std::uint32_t word = 0;
    // All of the requested bytes, zero where the SDK wrote nothing.
    std::vector<std::uint8_t> bytes;
};

// Size of one on-board event record.
constexpr std::size_t nmos_async_event_size = 2076;
using NmosAsyncEventBuffer = std::array<std::uint8_t, nmos_async_event_size>;

// Size of the response buffer given to an on-board NMOS call when the caller brings none.
constexpr std::size_t nmos_response_size = 20480;

// Stream-level and on-board NMOS calls of one board. Every SDK status goes through
// check_sdk_status with the context of the call.
StreamIndexesAndBase get_stream_indexes_and_base_from_stream_type(const Board& board,
                                                                  std::uint32_t stream_type);
StreamStateWords get_stream_state(const Board& board, std::uint32_t index, std::uint32_t base);
std::uint32_t get_stream_property_from_index(const Board& board, std::uint32_t index, std::uint32_t base,
                                             std::uint32_t property_id, std::uint8_t flag);
void set_stream_property_from_index(const Board& board, std::uint32_t index, std::uint32_t base,
                                    std::uint32_t property_id, std::uint32_t value);
void apply_stream_properties(const Board& board, std::uint32_t index, std::uint32_t base);
void start_hardware_stream(const Board& board, std::uint32_t index, std::uint32_t base);
void stop_hardware_stream(const Board& board, std::uint32_t index, std::uint32_t base);
bool is_hardware_stream_running(const Board& board, std::uint32_t index, std::uint32_t base);
void enable_automatic_hardware_start(const Board& board, std::uint32_t value);
void disable_automatic_hardware_start(const Board& board, std::uint32_t value);
void set_prevent_stream_auto_detection_enabled(const Board& board, std::uint32_t value, bool enabled);
void lock_board(const Board& board);
void unlock_board(const Board& board);
BramReadResult read_bram_structure(const Board& board, std::uint32_t first, std::uint32_t second,
                                   std::uint32_t size, std::uint32_t last);
// An empty response is made 20480 zero bytes long; a given one keeps its length and is zeroed.
// It holds the node's reply afterwards.
void nmos_call(const Board& board, std::uint32_t command, const std::string& request,
               std::vector<std::uint8_t>& response);
// The buffer is zeroed before the read.
void read_nmos_async_queue(const Board& board, NmosAsyncEventBuffer& buffer);

} // namespace Quorvane::Wrapper
