/*
 * Opens boards through the SDK wrapper and gives out stream-level views that borrow the wrapper
 * board and lock keeper of the interface they are made from.
 */
#include "board/TlxBoardFactory.h"

#include "board/BoardCallWatch.h"
#include "board/TlxBoardHiddenInterface.h"
#include "board/TlxBoardInterface.h"
#include "board/wrapper/Board.h"

#include <stdexcept>

namespace quorvane::halvistra
{

std::uint32_t TlxBoardFactory::board_count()
{
    return Quorvane::Wrapper::get_board_count();
}

std::unique_ptr<IBoardInterface> TlxBoardFactory::open_board(std::uint32_t board_index)
{
    const BoardCallMark mark(board_index, "open_board");
    return std::make_unique<TlxBoardInterface>(Quorvane::Wrapper::Board::open(board_index));
}

std::unique_ptr<IBoardHiddenInterface> TlxBoardFactory::open_board_hidden(IBoardInterface& board)
{
    // IBoardInterface exposes neither the wrapper board nor its lock keeper, so the concrete type
    // is needed to reach them; the cast gives null for another kind.
    auto* tlx_board = dynamic_cast<TlxBoardInterface*>(&board);
    if (tlx_board == nullptr)
    {
        throw std::invalid_argument(
            "Cannot open the stream interface of a board that was not opened through the "
            "board SDK factory");
    }
    return std::make_unique<TlxBoardHiddenInterface>(tlx_board->board(), tlx_board->lock_keeper());
}

} // namespace quorvane::halvistra
