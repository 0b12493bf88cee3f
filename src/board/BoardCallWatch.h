#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

// Which board call each thread is in, so that a stop that cannot wait for a call that does not
// return can say which call on which board it gave up on. Marking a call costs a few atomic
// stores; the list is only read when it is asked for.

// Marks the calling thread as inside one board call for the mark's lifetime. `call` must be a text
// that lives as long as the program (a literal).
class BoardCallMark
{
public:
    BoardCallMark(std::uint32_t board, const char* call);
    ~BoardCallMark();

    BoardCallMark(const BoardCallMark&) = delete;
    BoardCallMark& operator=(const BoardCallMark&) = delete;

private:
    void* slot_;
    const char* previous_call_;
    std::uint32_t previous_board_;
};

struct BoardCallInProgress
{
    std::uint32_t board = 0;
    std::string call;
};

// The board calls that threads are inside now, in no particular order.
std::vector<BoardCallInProgress> board_calls_in_progress();

} // namespace quorvane::halvistra
