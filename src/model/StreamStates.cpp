/*
 * Reads the settings of one receive or transmit stream from a board and turns them into state
 * objects that can be queried and compared. A read function asks the board property by property
 * and returns a plain snapshot; fill_from_snapshot then converts it, together with the board
 * ports' addresses, into typed addresses and per-leg transport parameters. Only the first step
 * touches the board. A state object can be refilled, and fill_common has to run first, because it
 * sets the leg count that decides whether leg 1 is filled and which legs the accessors accept.
 */
#include "model/StreamStates.h"

#include "board/IBoardHiddenInterface.h"
#include "tessaline/tessaline.h"

#include <stdexcept>
#include <type_traits>

namespace quorvane::halvistra
{

// An absent address equals only another absent one, so a receiver that moves from multicast to
// unicast, which clears multicast_ip, compares as changed. A field added to the struct has to be
// added here too, or its changes go unnoticed.
bool operator==(const ReceiverTransportParams& a, const ReceiverTransportParams& b)
{
    return a.destination_port == b.destination_port && a.interface_ip == b.interface_ip &&
           a.multicast_ip == b.multicast_ip && a.rtp_enabled == b.rtp_enabled && a.source_ip == b.source_ip;
}

bool operator!=(const ReceiverTransportParams& a, const ReceiverTransportParams& b)
{
    return !(a == b);
}

bool operator==(const SenderTransportParams& a, const SenderTransportParams& b)
{
    return a.destination_ip == b.destination_ip && a.destination_port == b.destination_port &&
           a.rtp_enabled == b.rtp_enabled && a.source_ip == b.source_ip && a.source_port == b.source_port;
}

bool operator!=(const SenderTransportParams& a, const SenderTransportParams& b)
{
    return !(a == b);
}

bool operator==(const ReceiverConnection& a, const ReceiverConnection& b)
{
    return a.sender_id == b.sender_id && a.transport_file_data == b.transport_file_data &&
           a.transport_file_type == b.transport_file_type;
}

bool operator!=(const ReceiverConnection& a, const ReceiverConnection& b)
{
    return !(a == b);
}

namespace
{

// The accessors pass the stream's own leg count, so leg 1 of a single-leg stream is refused, while
// the fill methods pass 2, the most a stream has. The sign is tested before the cast, which would
// turn -1 into 4294967295.
void check_leg(int leg, std::uint32_t leg_count)
{
    if (leg < 0 || static_cast<std::uint32_t>(leg) >= leg_count)
    {
        throw std::out_of_range("Invalid leg index");
    }
}

// Writes the text of an address into a leg member unless the member holds that text already: a
// steady pass, which finds every address as it was, then neither formats into the heap nor copies.
void set_address_text(std::optional<std::string>& member, std::uint32_t host_order)
{
    const Ipv4Text text(host_order);
    if (!member || *member != text.view())
    {
        member = std::string(text.view());
    }
}

std::uint32_t read_property(IBoardHiddenInterface& hidden, std::uint32_t index, std::uint32_t base,
                            std::uint32_t property)
{
    return hidden.get_stream_property_from_index(index, base, property, 0);
}

} // namespace

std::string StreamStateBase::leg_destination_ip(int leg) const
{
    check_leg(leg, leg_count);
    return destination_ips[static_cast<std::size_t>(leg)].to_string();
}

// For a receiver this is the source filter, for a sender the address of its board port, as the two
// fill_leg methods store it.
std::string StreamStateBase::leg_source_ip(int leg) const
{
    check_leg(leg, leg_count);
    return source_ips[static_cast<std::size_t>(leg)].to_string();
}

int StreamStateBase::leg_destination_port(int leg) const
{
    check_leg(leg, leg_count);
    return destination_ports[static_cast<std::size_t>(leg)];
}

StreamLegLists StreamStateBase::leg_lists() const
{
    StreamLegLists lists;
    // The second bound holds whatever the leg count says. The four lists grow together, so entry i
    // in each belongs to leg i.
    for (std::uint32_t i = 0; i < leg_count && i < 2; ++i)
    {
        lists.source_ips.push_back(source_ips[i].to_string());
        lists.destination_ips.push_back(destination_ips[i].to_string());
        lists.source_ports.push_back(source_ports[i]);
        lists.destination_ports.push_back(destination_ports[i]);
    }
    return lists;
}

// These fields are copied whatever the essence, so when a stream changes from video to audio none
// of them keeps a value from the previous fill.
void StreamStateBase::fill_common(const StreamSnapshotBase& snapshot)
{
    running = snapshot.running;
    essence = snapshot.essence;
    channel = snapshot.channel;
    ipv6_supported = snapshot.ipv6_supported;
    leg_count = snapshot.dual_leg ? 2 : 1;

    video_standard = snapshot.video_standard;
    video_sampling = snapshot.video_sampling;
    video_depth = snapshot.video_depth;
    audio_channel_count = snapshot.audio_channel_count;
    audio_format = snapshot.audio_format;
    audio_sampling_rate = snapshot.audio_sampling_rate;
}

// Does no range check, as both callers have run check_leg. Mind the argument order: source address
// before destination address, but destination port before source port. They are all plain 32-bit
// numbers, so a swap would still compile.
void StreamStateBase::fill_common_leg(std::size_t leg, std::uint32_t source_ip, std::uint32_t destination_ip,
                                      std::uint32_t destination_port, std::uint32_t source_port,
                                      std::uint32_t payload_type)
{
    source_ips[leg] = IpAddress::from_ipv4_ulong(source_ip);
    destination_ips[leg] = IpAddress::from_ipv4_ulong(destination_ip);
    source_ports[leg] = static_cast<int>(source_port);
    destination_ports[leg] = static_cast<int>(destination_port);
    payload_types[leg] = static_cast<int>(payload_type);
}

RxStreamState::RxStreamState(const RxStreamSnapshot& snapshot, std::uint32_t port0_ip, std::uint32_t port1_ip)
{
    fill_from_snapshot(snapshot, port0_ip, port1_ip);
}

void RxStreamState::fill_from_snapshot(const RxStreamSnapshot& snapshot, std::uint32_t port0_ip,
                                       std::uint32_t port1_ip)
{
    fill_common(snapshot);
    fill_leg(0, port0_ip, snapshot.destination_ip0, snapshot.source_ip0, snapshot.destination_port0,
             snapshot.source_port0, snapshot.payload_types[0]);
    // When a stream goes from two legs to one, leg 1's slot keeps its earlier values. The
    // accessors refuse it through leg_count; code that reads legs directly has to check that count
    // itself.
    if (leg_count == 2)
    {
        fill_leg(1, port1_ip, snapshot.destination_ip1, snapshot.source_ip1, snapshot.destination_port1,
                 snapshot.source_port1, snapshot.payload_types[1]);
    }
}

void RxStreamState::fill_leg(int leg, std::uint32_t port_ip, std::uint32_t destination_ip,
                             std::uint32_t source_ip, std::uint32_t destination_port,
                             std::uint32_t source_port, std::uint32_t payload_type)
{
    check_leg(leg, 2);
    const auto i = static_cast<std::size_t>(leg);
    // This method takes the destination address first and the helper the source address first,
    // hence the changed order.
    fill_common_leg(i, source_ip, destination_ip, destination_port, source_port, payload_type);
    interface_ips[i] = IpAddress::from_ipv4_ulong(port_ip);

    ReceiverTransportParams& params = legs[i];
    // IPv4 multicast has a first byte of 224 to 239. The else branch is needed because the object
    // is reused: without the reset a receiver now on unicast would keep the group of an earlier
    // fill.
    if (destination_ips[i].is_multicast())
    {
        set_address_text(params.multicast_ip, destination_ip);
    }
    else
    {
        params.multicast_ip.reset();
    }
    params.destination_port = static_cast<std::int32_t>(destination_port);
    // "0.0.0.0" when no source filter is set: the text stays present either way.
    set_address_text(params.source_ip, source_ip);
    set_address_text(params.interface_ip, port_ip);
    // Set whether or not the stream is running; that is kept apart in the running member.
    params.rtp_enabled = true;
}

std::string RxStreamState::leg_interface_ip(int leg) const
{
    check_leg(leg, leg_count);
    return interface_ips[static_cast<std::size_t>(leg)].to_string();
}

TxStreamState::TxStreamState(const TxStreamSnapshot& snapshot, std::uint32_t port0_ip, std::uint32_t port1_ip)
{
    fill_from_snapshot(snapshot, port0_ip, port1_ip);
}

void TxStreamState::fill_from_snapshot(const TxStreamSnapshot& snapshot, std::uint32_t port0_ip,
                                       std::uint32_t port1_ip)
{
    fill_common(snapshot);
    fill_leg(0, port0_ip, snapshot.destination_ip0, snapshot.destination_port0, snapshot.source_port0,
             snapshot.payload_types[0]);
    if (leg_count == 2)
    {
        fill_leg(1, port1_ip, snapshot.destination_ip1, snapshot.destination_port1, snapshot.source_port1,
                 snapshot.payload_types[1]);
    }
    // The reader asks for these two only on video streams; for others the snapshot's initial
    // values are copied.
    transfer_characteristic = snapshot.transfer_characteristic;
    colorimetry = snapshot.colorimetry;
}

void TxStreamState::fill_leg(int leg, std::uint32_t port_ip, std::uint32_t destination_ip,
                             std::uint32_t destination_port, std::uint32_t source_port,
                             std::uint32_t payload_type)
{
    check_leg(leg, 2);
    const auto i = static_cast<std::size_t>(leg);
    // A sender leg sends from its board port's address.
    fill_common_leg(i, port_ip, destination_ip, destination_port, source_port, payload_type);

    SenderTransportParams& params = legs[i];
    set_address_text(params.destination_ip, destination_ip);
    params.destination_port = static_cast<std::int32_t>(destination_port);
    params.rtp_enabled = true;
    set_address_text(params.source_ip, port_ip);
    params.source_port = static_cast<std::int32_t>(source_port);
}

int TxStreamState::leg_source_port(int leg) const
{
    check_leg(leg, leg_count);
    return source_ports[static_cast<std::size_t>(leg)];
}

namespace
{

// One read for RX and TX alike, in the order the board is asked: only RX streams have source
// filters and only TX video streams carry transfer characteristics and colorimetry.
template <typename Snapshot>
Snapshot read_stream_snapshot(IBoardHiddenInterface& hidden, std::uint32_t stream_index,
                              std::uint32_t stream_base, const HardwareStreamState& state,
                              std::uint32_t channel)
{
    // Known at compile time: a branch of if constexpr that does not apply is discarded, so the
    // transmit snapshot needs no source address members and the receive snapshot no colorimetry.
    constexpr bool rx = std::is_same_v<Snapshot, RxStreamSnapshot>;
    Snapshot snapshot;
    snapshot.essence = processing_mode_to_essence(state.processing_mode);
    snapshot.channel = channel;
    snapshot.running = hidden.is_hardware_stream_running(stream_index, stream_base);

    auto read = [&](std::uint32_t property)
    { return read_property(hidden, stream_index, stream_base, property); };
    snapshot.destination_ip0 = read(TLX_ST2110_DESTINATION_IP_LEG0);
    if constexpr (rx)
    {
        snapshot.source_ip0 = read(TLX_ST2110_SOURCE_IP_LEG0);
    }
    snapshot.destination_port0 = read(TLX_ST2110_DESTINATION_PORT_LEG0);
    snapshot.source_port0 = read(TLX_ST2110_SOURCE_PORT_LEG0);
    snapshot.dual_leg = read(TLX_ST2110_DUAL_LEG) != 0;
    // Leg 1 is read even when dual_leg is false; fill_from_snapshot then leaves these values
    // unused.
    snapshot.destination_ip1 = read(TLX_ST2110_DESTINATION_IP_LEG1);
    if constexpr (rx)
    {
        snapshot.source_ip1 = read(TLX_ST2110_SOURCE_IP_LEG1);
    }
    snapshot.destination_port1 = read(TLX_ST2110_DESTINATION_PORT_LEG1);
    snapshot.source_port1 = read(TLX_ST2110_SOURCE_PORT_LEG1);
    snapshot.payload_types[0] = read(TLX_ST2110_PAYLOAD_TYPE_LEG0);
    snapshot.payload_types[1] = read(TLX_ST2110_PAYLOAD_TYPE_LEG1);

    // EssenceKind::anc enters neither branch, so its video and audio fields keep their initial
    // values.
    if (snapshot.essence == EssenceKind::video)
    {
        snapshot.video_standard = read(TLX_VIDEO_STANDARD);
        snapshot.video_sampling = read(TLX_VIDEO_SAMPLING);
        snapshot.video_depth = read(TLX_VIDEO_DEPTH);
        if constexpr (!rx)
        {
            snapshot.transfer_characteristic = read(TLX_VIDEO_TRANSFER_CHARACTERISTIC);
            snapshot.colorimetry = read(TLX_VIDEO_COLORIMETRY);
        }
    }
    else if (snapshot.essence == EssenceKind::audio)
    {
        snapshot.audio_channel_count = read(TLX_AUDIO_CHANNEL_COUNT);
        snapshot.audio_format = read(TLX_AUDIO_FORMAT);
        snapshot.audio_sampling_rate = read(TLX_AUDIO_SAMPLING_RATE);
    }
    snapshot.ipv6_supported = false;
    return snapshot;
}

} // namespace

// The values come from many separate board calls, so the stream must not change in between: the
// caller has to hold the board table's mutex throughout. If a call throws, no snapshot is returned
// and an existing state stays as it was.
RxStreamSnapshot read_rx_stream_snapshot(IBoardHiddenInterface& hidden, std::uint32_t stream_index,
                                         std::uint32_t stream_base, const HardwareStreamState& state,
                                         std::uint32_t channel)
{
    return read_stream_snapshot<RxStreamSnapshot>(hidden, stream_index, stream_base, state, channel);
}

TxStreamSnapshot read_tx_stream_snapshot(IBoardHiddenInterface& hidden, std::uint32_t stream_index,
                                         std::uint32_t stream_base, const HardwareStreamState& state,
                                         std::uint32_t channel)
{
    return read_stream_snapshot<TxStreamSnapshot>(hidden, stream_index, stream_base, state, channel);
}

// Unknown codes throw here, whereas generate_sdp writes L16 for every code other than 1. Code 2 is
// thus an error here and 16-bit in the SDP.
std::uint32_t audio_format_to_bit_depth(std::uint32_t audio_format)
{
    switch (audio_format)
    {
    case 0:
        return 16;
    case 1:
        return 24;
    default:
        throw std::invalid_argument("Unsupported audio format");
    }
}

// The board gives a code, not a rate: 1 becomes 96000/1. SenderSdpParameters::audio_sample_rate
// needs the number of hertz, so the raw code must not go there.
Rational audio_rate_to_rational(std::uint32_t audio_sampling_rate)
{
    switch (audio_sampling_rate)
    {
    case 0:
        return Rational{48000, 1};
    case 1:
        return Rational{96000, 1};
    default:
        throw std::invalid_argument("Unsupported audio sampling rate");
    }
}

// Strict where video_fmtp is lenient: code 2 throws here and gives depth 8 there.
std::uint32_t video_depth_to_bits(std::uint32_t video_depth)
{
    switch (video_depth)
    {
    case 0:
        return 8;
    case 1:
        return 10;
    default:
        throw std::invalid_argument("Unsupported bit depth");
    }
}

} // namespace quorvane::halvistra
