#pragma once

#include <cstdint>
#include <string>

namespace quorvane::halvistra
{

// One opened board: identity, channel counts, PTP, network ports and multicast. Values are read
// from the board at every call. Unless said otherwise, SDK failures propagate as the wrapper's
// RecoverableApiException or UnrecoverableApiException, and a missing IP side, port or PTP as
// UnavailableResource. Destroying the interface closes the board.
class IBoardInterface
{
public:
    virtual ~IBoardInterface() = default;

    // No SDK call; never throws.
    virtual bool has_ip() = 0;
    virtual bool supports_st2110() = 0;
    // "Unknown" when the SDK gives no model text; never throws.
    virtual std::string model_name() = 0;
    // 32 upper-case hexadecimal digits.
    virtual std::string serial_number() = 0;
    virtual std::uint32_t board_index() = 0;
    virtual std::uint32_t rx_channel_count() = 0;
    virtual std::uint32_t tx_channel_count() = 0;
    // Writes the low 8 bits of each into the board's PTP configuration, the rest of it unchanged.
    // Does nothing on a board without PTP.
    virtual void set_ptp_parameters(int domain_number, int announce_receipt_timeout) = 0;
    // Whether any PTP port is locked; false on a board without PTP.
    virtual bool is_ptp_locked() = 0;
    // "00-00-00-00-00-00-00-00" with PTP, "" without; nothing is read from the board.
    virtual std::string ptp_grandmaster_id() = 0;
    // 0 on a board without PTP.
    virtual std::uint32_t ptp_domain() = 0;
    // group: IPv4, first octet in the most significant byte. Does nothing on a port without multicast.
    virtual void join_multicast_group(std::uint32_t port, std::uint32_t group) = 0;
    virtual void leave_multicast_group(std::uint32_t port, std::uint32_t group) = 0;
    // No SDK call.
    virtual std::uint32_t port_count() = 0;
    // First octet in the most significant byte.
    virtual std::uint32_t port_ip_address(std::uint32_t port) = 0;
    // The MAC address in the low 48 bits.
    virtual std::uint64_t port_mac_address(std::uint32_t port) = 0;
};

} // namespace quorvane::halvistra
