// The hardware side of an IS-05 activation: stream stop or start, multicast joins and the per-leg
// stream properties, with the stored stream state kept in step with what was written.

#include "model/DeviceMapping.h"
#include "model/StreamActivation.h"
#include "tessaline/tessaline.h"

#include <spdlog/logger.h>

#include <stdexcept>
#include <string>

namespace quorvane::halvistra
{

namespace
{

// Property of leg `leg` for a per-leg property whose leg-0 id is given: the leg-1 id follows it.
std::uint32_t leg_property(std::uint32_t leg0_property, std::size_t leg)
{
    return leg == 0 ? leg0_property : leg0_property + 1;
}

// The per-leg arrays of the stream states have two entries, and only the first `leg_count` of them
// belong to the stream.
void check_leg_index(std::size_t leg, std::uint32_t leg_count)
{
    if (leg >= leg_count || leg >= 2)
    {
        throw std::out_of_range("Invalid leg index");
    }
}

// Destinations are written to the hardware as IPv4 words; `side` is "receiver" or "sender".
void check_ipv4_destination(const IpAddress& destination, bool ipv6_supported, const std::string& side)
{
    if (!destination.is_ipv4())
    {
        throw std::runtime_error(ipv6_supported
                                     ? "Runtime error: IPv6 " + side + " activation is not implemented yet"
                                     : "Runtime error: IPv6 address received for " + side +
                                           " but stream does not support IPv6");
    }
}

struct StreamAddress
{
    std::uint32_t index = 0;
    std::uint32_t base = 0;
};

StreamAddress find_stream(IBoardHiddenInterface& hidden, std::uint32_t stream_type, EssenceKind essence)
{
    const StreamIndexesAndBase streams = hidden.get_stream_indexes_and_base_from_stream_type(stream_type);
    StreamAddress address;
    address.index = find_stream_index_for_essence(hidden, streams, essence);
    address.base = streams.base;
    return address;
}

} // namespace

std::uint32_t find_stream_index_for_essence(IBoardHiddenInterface& hidden,
                                            const StreamIndexesAndBase& streams, EssenceKind essence)
{
    if (streams.indexes.empty())
    {
        throw std::runtime_error("No stream indexes available");
    }
    for (const std::uint32_t index : streams.indexes)
    {
        const HardwareStreamState state = hidden.get_stream_state(index, streams.base);
        try
        {
            if (processing_mode_to_essence(state.processing_mode) == essence)
            {
                return index;
            }
        }
        catch (const std::invalid_argument&)
        {
            // A stream in a mode other than ST 2110 carries no NMOS essence.
        }
    }
    throw std::runtime_error("No stream index matches sender/receiver essence");
}

namespace
{

// Joins the leg's multicast group on the board port that carries the leg's interface address, or
// on the port of the leg's own number when no port carries it. A failed join is only logged: the
// hardware may already receive the group, and the leg's properties are still worth writing.
void join_receiver_group(IBoardInterface& board, std::int32_t board_index, std::size_t leg,
                         const IpAddress& interface_ip, std::uint32_t group, spdlog::logger* logger,
                         const std::string& prefix)
{
    const std::uint32_t count = board.port_count();
    std::uint32_t join_port = static_cast<std::uint32_t>(leg);
    bool found = false;
    if (interface_ip.is_ipv4())
    {
        const std::uint32_t wanted = interface_ip.to_ulong();
        for (std::uint32_t port = 0; port < count; ++port)
        {
            if (board.port_ip_address(port) == wanted)
            {
                join_port = port;
                found = true;
                break;
            }
        }
    }
    if (!found && leg >= count)
    {
        if (logger)
        {
            logger->warn(
                "{}receiver activation multicast join skipped board={} leg={} board_ports={} interface_ip={} "
                "multicast_ip={}",
                prefix, board_index, leg, count, interface_ip.to_string(), ipv4_to_string(group));
        }
        return;
    }
    if (logger)
    {
        if (!interface_ip.is_ipv4())
        {
            logger->warn("{}receiver activation interface IP is not IPv4 for multicast join board={} leg={} "
                         "interface_ip={} using_port={}",
                         prefix, board_index, leg, interface_ip.to_string(), join_port);
        }
        else if (join_port != leg)
        {
            logger->info(
                "{}receiver activation multicast join remapped board={} leg={} join_port={} interface_ip={} "
                "multicast_ip={}",
                prefix, board_index, leg, join_port, interface_ip.to_string(), ipv4_to_string(group));
        }
    }
    try
    {
        board.join_multicast_group(join_port, group);
    }
    catch (const std::exception& e)
    {
        if (logger)
        {
            logger->warn("{}receiver activation join multicast failed board={} leg={} ip={} err={}", prefix,
                         board_index, leg, ipv4_to_string(group), e.what());
        }
    }
}

// Source addresses that filter nothing: no address at all, and the broadcast address.
bool is_filtering_source(std::uint32_t source)
{
    return source != 0 && source != 0xFFFFFFFFu;
}

} // namespace

void DeviceMapping::apply_receiver_activation(RxStreamState& stream, EssenceKind essence,
                                              const StreamActivation& activation,
                                              std::shared_ptr<spdlog::logger> logger,
                                              const std::string& prefix)
{
    ScopedBoardLock lock(*hidden);
    const StreamAddress address = find_stream(*hidden, rx_channel_stream_type(stream.channel), essence);
    const bool was_running = stream.running;

    // Stopped before anything is written, so the hardware never runs on half-written legs.
    if (!activation.master_enable)
    {
        stream.running = false;
        hidden->stop_hardware_stream(address.index, address.base);
    }

    bool filter_by_source = false;
    for (std::size_t i = 0; i < activation.legs.size(); ++i)
    {
        const ActivationLeg& leg = activation.legs[i];
        if (leg.destination_ip)
        {
            check_ipv4_destination(*leg.destination_ip, stream.ipv6_supported, "receiver");
            check_leg_index(i, stream.leg_count);
            stream.destination_ips[i] = *leg.destination_ip;
            const std::uint32_t group = leg.destination_ip->to_ulong();
            if (is_ipv4_multicast(group))
            {
                join_receiver_group(*board, board_index, i, stream.interface_ips[i], group, logger.get(),
                                    prefix);
            }
            hidden->set_stream_property_from_index(address.index, address.base,
                                                   leg_property(TLX_ST2110_DESTINATION_IP_LEG0, i), group);
        }
        if (leg.source_ip)
        {
            if (!leg.source_ip->is_ipv4())
            {
                throw std::runtime_error("Runtime error: IPv6 source_ip for receiver is not implemented yet");
            }
            check_leg_index(i, stream.leg_count);
            stream.source_ips[i] = *leg.source_ip;
            const std::uint32_t source = leg.source_ip->to_ulong();
            if (is_filtering_source(source))
            {
                filter_by_source = true;
            }
            hidden->set_stream_property_from_index(address.index, address.base,
                                                   leg_property(TLX_ST2110_SOURCE_IP_LEG0, i), source);
        }
        if (leg.destination_port)
        {
            check_leg_index(i, stream.leg_count);
            stream.destination_ports[i] = static_cast<int>(*leg.destination_port);
            hidden->set_stream_property_from_index(address.index, address.base,
                                                   leg_property(TLX_ST2110_DESTINATION_PORT_LEG0, i),
                                                   *leg.destination_port);
        }
    }

    hidden->set_stream_property_from_index(address.index, address.base, TLX_ST2110_RX_FILTER_MODE,
                                           filter_by_source ? TLX_ST2110_RX_FILTER_DESTINATION_AND_SOURCE
                                                            : TLX_ST2110_RX_FILTER_DESTINATION);

    if (activation.master_enable)
    {
        if (was_running)
        {
            hidden->apply_stream_properties(address.index, address.base);
        }
        else
        {
            hidden->start_hardware_stream(address.index, address.base);
        }
    }
    stream.running = activation.master_enable;
    lock.release();
}

void DeviceMapping::apply_sender_activation(TxStreamState& stream, EssenceKind essence,
                                            const StreamActivation& activation,
                                            std::shared_ptr<spdlog::logger> /*logger*/,
                                            const std::string& /*prefix*/)
{
    ScopedBoardLock lock(*hidden);
    const StreamAddress address = find_stream(*hidden, tx_channel_stream_type(stream.channel), essence);
    const bool was_running = stream.running;

    if (!activation.master_enable)
    {
        stream.running = false;
        hidden->stop_hardware_stream(address.index, address.base);
    }

    for (std::size_t i = 0; i < activation.legs.size(); ++i)
    {
        const ActivationLeg& leg = activation.legs[i];
        if (leg.destination_ip)
        {
            check_ipv4_destination(*leg.destination_ip, stream.ipv6_supported, "sender");
            check_leg_index(i, stream.leg_count);
            stream.destination_ips[i] = *leg.destination_ip;
            hidden->set_stream_property_from_index(address.index, address.base,
                                                   leg_property(TLX_ST2110_DESTINATION_IP_LEG0, i),
                                                   leg.destination_ip->to_ulong());
        }
        if (leg.destination_port)
        {
            check_leg_index(i, stream.leg_count);
            stream.destination_ports[i] = static_cast<int>(*leg.destination_port);
            hidden->set_stream_property_from_index(address.index, address.base,
                                                   leg_property(TLX_ST2110_DESTINATION_PORT_LEG0, i),
                                                   *leg.destination_port);
        }
        if (leg.source_port)
        {
            check_leg_index(i, stream.leg_count);
            stream.source_ports[i] = static_cast<int>(*leg.source_port);
            hidden->set_stream_property_from_index(
                address.index, address.base, leg_property(TLX_ST2110_SOURCE_PORT_LEG0, i), *leg.source_port);
        }
        // A sender's source address is the address of its board port; a requested one changes nothing.
    }

    if (activation.master_enable)
    {
        if (was_running)
        {
            hidden->apply_stream_properties(address.index, address.base);
        }
        else
        {
            hidden->start_hardware_stream(address.index, address.base);
        }
    }
    stream.running = activation.master_enable;
    lock.release();
}

} // namespace quorvane::halvistra
