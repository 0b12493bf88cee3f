#pragma once

#include "board/IBoardFactory.h"

namespace quorvane::halvistra
{

// Boards reached through the board SDK.
class TlxBoardFactory : public IBoardFactory
{
public:
    std::uint32_t board_count() override;
    std::unique_ptr<IBoardInterface> open_board(std::uint32_t board_index) override;
    std::unique_ptr<IBoardHiddenInterface> open_board_hidden(IBoardInterface& board) override;
};

} // namespace quorvane::halvistra
