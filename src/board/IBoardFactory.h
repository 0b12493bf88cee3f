#pragma once

#include "board/IBoardHiddenInterface.h"
#include "board/IBoardInterface.h"

#include <cstdint>
#include <memory>

namespace quorvane::halvistra
{

// Counts and opens the boards of the machine.
class IBoardFactory
{
public:
    virtual ~IBoardFactory() = default;

    // Throws the SDK exception "Failed to get the number of boards ..." on failure.
    virtual std::uint32_t board_count() = 0;
    // A fully opened board; every failure of the open propagates and no interface is made.
    virtual std::unique_ptr<IBoardInterface> open_board(std::uint32_t board_index) = 0;
    // The stream-level view of a board opened by this factory. No SDK call. The board interface
    // must outlive the view. Throws std::invalid_argument for a board of another kind.
    virtual std::unique_ptr<IBoardHiddenInterface> open_board_hidden(IBoardInterface& board) = 0;
};

} // namespace quorvane::halvistra
