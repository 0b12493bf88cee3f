#pragma once

#include "model/IModelInterface.h"
#include "service/IpAddress.h"
#include "service/video_standards.h"

#include <array>
#include <cpprest/details/basic_types.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

class IBoardHiddenInterface;
struct HardwareStreamState;

// One receiver leg's IS-05 transport parameters. Every member may be absent; in requests a
// destination port of 0 stands for "auto" and texts may hold "auto".
struct ReceiverTransportParams
{
    std::optional<std::int32_t> destination_port;
    std::optional<std::string> interface_ip;
    std::optional<std::string> multicast_ip;
    std::optional<bool> rtp_enabled;
    std::optional<std::string> source_ip;
};

bool operator==(const ReceiverTransportParams& a, const ReceiverTransportParams& b);
bool operator!=(const ReceiverTransportParams& a, const ReceiverTransportParams& b);

// One sender leg's IS-05 transport parameters, as above; ports of 0 stand for "auto".
struct SenderTransportParams
{
    std::optional<std::string> destination_ip;
    std::optional<std::int32_t> destination_port;
    std::optional<bool> rtp_enabled;
    std::optional<std::string> source_ip;
    std::optional<std::int32_t> source_port;
};

bool operator==(const SenderTransportParams& a, const SenderTransportParams& b);
bool operator!=(const SenderTransportParams& a, const SenderTransportParams& b);

// What an RX and a TX stream snapshot both hold: a stream as read from the board in one go.
// Addresses are host-order IPv4 values (first octet in the most significant byte). Leg 1 is read
// whatever `dual_leg` says.
struct StreamSnapshotBase
{
    EssenceKind essence = EssenceKind::video;
    bool running = false;
    std::uint32_t channel = 0;
    std::uint32_t destination_ip0 = 0;
    std::uint32_t destination_port0 = 0;
    std::uint32_t source_port0 = 0;
    bool dual_leg = false;
    std::uint32_t destination_ip1 = 0;
    std::uint32_t destination_port1 = 0;
    std::uint32_t source_port1 = 0;
    std::array<std::uint32_t, 2> payload_types{};
    // Video streams only, else 0.
    std::uint32_t video_standard = 0;
    std::uint32_t video_sampling = 0;
    std::uint32_t video_depth = 0;
    // Audio streams only, else 0.
    std::uint32_t audio_channel_count = 0;
    std::uint32_t audio_format = 0;
    std::uint32_t audio_sampling_rate = 0;
    // No board property tells it; the boards' ST 2110 streams are IPv4 only.
    bool ipv6_supported = false;
};

// An RX stream as read from the board, with the source filter of each leg.
struct RxStreamSnapshot : StreamSnapshotBase
{
    std::uint32_t source_ip0 = 0;
    std::uint32_t source_ip1 = 0;
};

// A TX stream as read from the board. It has no source address: a sender leg sends from the
// board port of the same number.
struct TxStreamSnapshot : StreamSnapshotBase
{
    // Video streams only, else 0.
    std::uint32_t transfer_characteristic = 0;
    std::uint32_t colorimetry = 0;
};

// The addresses and ports of a stream's legs, one entry a leg, as the model's state updates take them.
struct StreamLegLists
{
    std::vector<std::string> source_ips;
    std::vector<std::string> destination_ips;
    std::vector<int> source_ports;
    std::vector<int> destination_ports;
};

// What the mirrored state of an RX and a TX stream both hold. Only the first `leg_count` entries
// of the per-leg arrays hold stream values.
struct StreamStateBase
{
    // Set on every state of a board before its channel walk; a state still marked afterwards is
    // dropped and its resources removed.
    bool stale = false;
    bool running = false;
    EssenceKind essence = EssenceKind::video;
    std::uint32_t channel = 0;
    std::uint32_t leg_count = 0;
    bool ipv6_supported = false;
    // RX: the legs' source filters; TX: the addresses of the board ports the legs send from.
    std::array<IpAddress, 2> source_ips{};
    std::array<IpAddress, 2> destination_ips{};
    std::array<int, 2> source_ports{};
    std::array<int, 2> destination_ports{};
    std::array<int, 2> payload_types{};
    std::uint32_t video_standard = 0;
    std::uint32_t video_sampling = 0;
    std::uint32_t video_depth = 0;
    std::uint32_t audio_channel_count = 0;
    std::uint32_t audio_format = 0;
    std::uint32_t audio_sampling_rate = 0;

    // Each throws std::out_of_range "Invalid leg index" unless 0 <= leg < leg_count.
    std::string leg_destination_ip(int leg) const;
    std::string leg_source_ip(int leg) const;
    int leg_destination_port(int leg) const;
    // The first `leg_count` legs (two at most).
    StreamLegLists leg_lists() const;

protected:
    // Overwrites the running state, identity, leg count and essence parameters from a snapshot.
    void fill_common(const StreamSnapshotBase& snapshot);
    // Stores the addresses, ports and payload type of one leg (0 or 1).
    void fill_common_leg(std::size_t leg, std::uint32_t source_ip, std::uint32_t destination_ip,
                         std::uint32_t destination_port, std::uint32_t source_port,
                         std::uint32_t payload_type);
};

// The mirrored state of one NMOS-enabled RX channel stream: what was last read from the board (or
// last written by an activation) and the id of the receiver made for it.
struct RxStreamState : StreamStateBase
{
    std::array<ReceiverTransportParams, 2> legs{};
    std::array<IpAddress, 2> interface_ips{};
    // Only the id of the stream's own essence is ever set.
    utility::string_t video_receiver_id;
    utility::string_t audio_receiver_id;
    utility::string_t anc_receiver_id;
    // The sender the last IS-05 activation connected the stream to, while the board still has
    // the addresses and ports that activation set. Dropped when a pass finds them changed on the
    // board; kept aside with these values when the state goes, so that a receiver made again for
    // a board that still has them is connected as before.
    std::optional<ReceiverConnection> connection;

    RxStreamState() = default;
    // Port addresses are the host-order values of the board's ports 0 and 1; port 1 is only
    // looked at for a two-leg stream.
    RxStreamState(const RxStreamSnapshot& snapshot, std::uint32_t port0_ip, std::uint32_t port1_ip);

    // Overwrites everything the board reports (running, legs, addresses, ports, parameters) and
    // keeps the ids and the stale mark. Leg 1 of a one-leg stream is left as it was.
    void fill_from_snapshot(const RxStreamSnapshot& snapshot, std::uint32_t port0_ip, std::uint32_t port1_ip);
    void fill_leg(int leg, std::uint32_t port_ip, std::uint32_t destination_ip, std::uint32_t source_ip,
                  std::uint32_t destination_port, std::uint32_t source_port, std::uint32_t payload_type);

    // Throws std::out_of_range "Invalid leg index" unless 0 <= leg < leg_count.
    std::string leg_interface_ip(int leg) const;
};

// The mirrored state of one NMOS-enabled TX channel stream, with the ids of its source, flow and
// sender and the node clock its source refers to.
struct TxStreamState : StreamStateBase
{
    std::array<SenderTransportParams, 2> legs{};
    std::uint32_t transfer_characteristic = 0;
    std::uint32_t colorimetry = 0;
    utility::string_t video_source_id;
    utility::string_t audio_source_id;
    utility::string_t anc_source_id;
    utility::string_t video_flow_id;
    utility::string_t audio_flow_id;
    utility::string_t anc_flow_id;
    utility::string_t video_sender_id;
    utility::string_t audio_sender_id;
    utility::string_t anc_sender_id;
    // "clk<n>": the node clock the stream's source refers to, chosen by the PTP lock.
    std::string clock_name;
    // The board's PTP lock when clock_name was last chosen.
    bool ptp_locked = false;
    // Taken while the board was locked; kept when the lock is lost.
    std::string ptp_grandmaster_id;
    bool ptp_traceable = false;
    // The session version of the sender's current transport file (0 before the first one is made).
    std::uint64_t sdp_version = 0;

    TxStreamState() = default;
    TxStreamState(const TxStreamSnapshot& snapshot, std::uint32_t port0_ip, std::uint32_t port1_ip);

    void fill_from_snapshot(const TxStreamSnapshot& snapshot, std::uint32_t port0_ip, std::uint32_t port1_ip);
    void fill_leg(int leg, std::uint32_t port_ip, std::uint32_t destination_ip,
                  std::uint32_t destination_port, std::uint32_t source_port, std::uint32_t payload_type);

    // Throws std::out_of_range "Invalid leg index" unless 0 <= leg < leg_count.
    int leg_source_port(int leg) const;
};

// Read one stream's properties. SDK failures and an unknown processing mode pass out as thrown.
RxStreamSnapshot read_rx_stream_snapshot(IBoardHiddenInterface& hidden, std::uint32_t stream_index,
                                         std::uint32_t stream_base, const HardwareStreamState& state,
                                         std::uint32_t channel);
TxStreamSnapshot read_tx_stream_snapshot(IBoardHiddenInterface& hidden, std::uint32_t stream_index,
                                         std::uint32_t stream_base, const HardwareStreamState& state,
                                         std::uint32_t channel);

// Board parameter codes. Each throws std::invalid_argument for a code it does not know.
std::uint32_t audio_format_to_bit_depth(std::uint32_t audio_format); // 0: 16, 1: 24
Rational audio_rate_to_rational(std::uint32_t audio_sampling_rate);  // 0: 48000/1, 1: 96000/1
std::uint32_t video_depth_to_bits(std::uint32_t video_depth);        // 0: 8, 1: 10

} // namespace quorvane::halvistra
