/*
 * Answers identity, channel, PTP, port and multicast requests by looking up components of one
 * opened board and reading or writing them. The IP side holds the PTP component and the ports, and
 * each port may hold its own PTP and multicast components. An optional component is tested for
 * before it is fetched, so its absence gives a neutral result, while a missing port is an error.
 * Methods that may reach the SDK set a BoardCallMark first.
 */
#include "board/TlxBoardInterface.h"

#include "board/BoardCallWatch.h"
#include "board/wrapper/IpComponents.h"

#include <utility>

namespace quorvane::halvistra
{

namespace Wrapper = Quorvane::Wrapper;
namespace Ip = Quorvane::Wrapper::BoardComponents::IpComponents;

namespace
{

bool has_ptp(const Wrapper::BoardComponents::Ip& ip)
{
    return Wrapper::has_component<Ip::Ptp>(*ip.components, 0);
}

// Does not test for the port first, so an index past the last port surfaces as
// UnavailableResource.
Ip::Port& port_at(const Wrapper::BoardComponents::Ip& ip, std::uint32_t port)
{
    return Wrapper::get_component<Ip::Port>(*ip.components, port);
}

} // namespace

// The keeper is bound to the member board_, not to the parameter, which has been moved from by
// then. Since the keeper cannot be copied, this object cannot be copied or moved either, and the
// references held by the keeper and the views stay valid.
TlxBoardInterface::TlxBoardInterface(Wrapper::Board board) : board_(std::move(board)), lock_keeper_(board_) {}

bool TlxBoardInterface::has_ip()
{
    return board_.has_ip();
}

bool TlxBoardInterface::supports_st2110()
{
    return Wrapper::has_component<Ip::Ip2110>(*board_.ip().components, 0);
}

std::string TlxBoardInterface::model_name()
{
    const BoardCallMark mark(board_.board_index(), "model_name");
    return board_.model_name();
}

std::string TlxBoardInterface::serial_number()
{
    const BoardCallMark mark(board_.board_index(), "serial_number");
    return board_.serial_number();
}

std::uint32_t TlxBoardInterface::board_index()
{
    return board_.board_index();
}

std::uint32_t TlxBoardInterface::rx_channel_count()
{
    const BoardCallMark mark(board_.board_index(), "rx_channel_count");
    return board_.rx_channel_count();
}

std::uint32_t TlxBoardInterface::tx_channel_count()
{
    const BoardCallMark mark(board_.board_index(), "tx_channel_count");
    return board_.tx_channel_count();
}

void TlxBoardInterface::set_ptp_parameters(int domain_number, int announce_receipt_timeout)
{
    const BoardCallMark mark(board_.board_index(), "set_ptp_parameters");
    const auto& ip = board_.ip();
    if (!has_ptp(ip))
    {
        return;
    }
    auto& ptp = Wrapper::get_component<Ip::Ptp>(*ip.components, 0);
    // The board takes the whole block: everything but the two fields goes back as it was read.
    Ip::PtpConfiguration configuration = ptp.get_configuration();
    // Only the low byte is kept: 300 (0x12C) is written as 0x2C = 44, and -1 as 255. Range checks
    // are up to the caller.
    configuration[Ip::ptp_domain_number_offset] = static_cast<std::uint8_t>(domain_number & 0xFF);
    configuration[Ip::ptp_announce_receipt_timeout_offset] =
        static_cast<std::uint8_t>(announce_receipt_timeout & 0xFF);
    ptp.set_configuration(configuration);
}

bool TlxBoardInterface::is_ptp_locked()
{
    const BoardCallMark mark(board_.board_index(), "is_ptp_locked");
    const auto& ip = board_.ip();
    if (!has_ptp(ip))
    {
        return false;
    }
    // Ports are taken as numbered from 0 without gaps; the first missing index ends the search.
    for (std::uint32_t index = 0; Wrapper::has_component<Ip::Port>(*ip.components, index); ++index)
    {
        const auto& port = port_at(ip, index);
        // The presence test comes first so that a port without PTP is skipped. The first locked
        // port settles the answer, and later ports are not read.
        if (Wrapper::has_component<Ip::PtpPort>(*port.components, 0) &&
            Wrapper::get_component<Ip::PtpPort>(*port.components, 0).get_port_state().locked)
        {
            return true;
        }
    }
    return false;
}

std::string TlxBoardInterface::ptp_grandmaster_id()
{
    return has_ptp(board_.ip()) ? "00-00-00-00-00-00-00-00" : "";
}

std::uint32_t TlxBoardInterface::ptp_domain()
{
    const BoardCallMark mark(board_.board_index(), "ptp_domain");
    const auto& ip = board_.ip();
    if (!has_ptp(ip))
    {
        return 0;
    }
    // Reads the same byte that set_ptp_parameters writes.
    return Wrapper::get_component<Ip::Ptp>(*ip.components, 0)
        .get_configuration()[Ip::ptp_domain_number_offset];
}

void TlxBoardInterface::join_multicast_group(std::uint32_t port, std::uint32_t group)
{
    const BoardCallMark mark(board_.board_index(), "join_multicast_group");
    const auto& components = *port_at(board_.ip(), port).components;
    if (Wrapper::has_component<Ip::Multicast>(components, 0))
    {
        Wrapper::get_component<Ip::Multicast>(components, 0).join_group(group);
    }
}

void TlxBoardInterface::leave_multicast_group(std::uint32_t port, std::uint32_t group)
{
    const BoardCallMark mark(board_.board_index(), "leave_multicast_group");
    // Joined groups are not recorded in this class, so matching each leave to a join is the
    // caller's task.
    const auto& components = *port_at(board_.ip(), port).components;
    if (Wrapper::has_component<Ip::Multicast>(components, 0))
    {
        Wrapper::get_component<Ip::Multicast>(components, 0).leave_group(group);
    }
}

std::uint32_t TlxBoardInterface::port_count()
{
    const auto& ip = board_.ip();
    std::uint32_t count = 0;
    // With ports 0 and 1 present, index 2 is the first to fail and the count is 2, so valid port
    // arguments run from 0 to the count minus one.
    while (Wrapper::has_component<Ip::Port>(*ip.components, count))
    {
        ++count;
    }
    return count;
}

std::uint32_t TlxBoardInterface::port_ip_address(std::uint32_t port)
{
    const BoardCallMark mark(board_.board_index(), "port_ip_address");
    return port_at(board_.ip(), port).ip_address();
}

std::uint64_t TlxBoardInterface::port_mac_address(std::uint32_t port)
{
    const BoardCallMark mark(board_.board_index(), "port_mac_address");
    return port_at(board_.ip(), port).mac_address();
}

} // namespace quorvane::halvistra
