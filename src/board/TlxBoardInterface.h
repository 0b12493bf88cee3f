#pragma once

#include "board/BoardLockKeeper.h"
#include "board/IBoardInterface.h"
#include "board/TlxBoardHiddenInterface.h"
#include "board/wrapper/Board.h"

namespace quorvane::halvistra
{

class TlxBoardInterface : public IBoardInterface
{
public:
    explicit TlxBoardInterface(Quorvane::Wrapper::Board board);

    bool has_ip() override;
    bool supports_st2110() override;
    std::string model_name() override;
    std::string serial_number() override;
    std::uint32_t board_index() override;
    std::uint32_t rx_channel_count() override;
    std::uint32_t tx_channel_count() override;
    void set_ptp_parameters(int domain_number, int announce_receipt_timeout) override;
    bool is_ptp_locked() override;
    std::string ptp_grandmaster_id() override;
    std::uint32_t ptp_domain() override;
    void join_multicast_group(std::uint32_t port, std::uint32_t group) override;
    void leave_multicast_group(std::uint32_t port, std::uint32_t group) override;
    std::uint32_t port_count() override;
    std::uint32_t port_ip_address(std::uint32_t port) override;
    std::uint64_t port_mac_address(std::uint32_t port) override;

    // The board the hidden interfaces of this one refer to.
    Quorvane::Wrapper::Board& board() { return board_; }
    // Every lock and unlock of the board by its hidden interfaces.
    BoardLockKeeper& lock_keeper() { return lock_keeper_; }

private:
    Quorvane::Wrapper::Board board_;
    // After the board: ended, and a kept lock given back, before the board's handle is closed.
    BoardLockKeeper lock_keeper_;
};

} // namespace quorvane::halvistra
