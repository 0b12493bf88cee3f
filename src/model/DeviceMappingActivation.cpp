// The hardware side of an IS-05 activation: stream stop or start, multicast joins and leaves and the
// per-leg stream properties, with the stored stream state kept in step with what was written. An
// activation either takes effect as a whole or leaves the stream as it found it: the legs are
// checked before the first board call, and a board failure part-way puts back what had changed.

#include "model/DeviceMapping.h"
#include "model/StreamActivation.h"
#include "tessaline/tessaline.h"

#include <cpprest/asyncrt_utils.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Every value of a receiver activation that the hardware cannot take, in the order the legs are
// written, so that the first one found is the one reported.
void check_receiver_legs(const RxStreamState& stream, const StreamActivation& activation)
{
    for (std::size_t i = 0; i < activation.legs.size(); ++i)
    {
        const ActivationLeg& leg = activation.legs[i];
        if (leg.destination_ip)
        {
            check_activation_destination(*leg.destination_ip, stream.ipv6_supported, false);
            check_leg_index(i, stream.leg_count);
        }
        if (leg.source_ip)
        {
            check_receiver_activation_source(*leg.source_ip);
            check_leg_index(i, stream.leg_count);
        }
        if (leg.destination_port)
        {
            check_leg_index(i, stream.leg_count);
        }
    }
}

void check_sender_legs(const TxStreamState& stream, const StreamActivation& activation)
{
    for (std::size_t i = 0; i < activation.legs.size(); ++i)
    {
        const ActivationLeg& leg = activation.legs[i];
        if (leg.destination_ip)
        {
            check_activation_destination(*leg.destination_ip, stream.ipv6_supported, true);
            check_leg_index(i, stream.leg_count);
        }
        if (leg.destination_port || leg.source_port)
        {
            check_leg_index(i, stream.leg_count);
        }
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

std::string hex(std::uint32_t value)
{
    char text[16] = {};
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// What one activation has changed on its stream so far, and how to put it back when a later step
// fails. The values to put back are read from the board before the first change, so the stream
// returns to what the hardware had, whatever the stored state says.
class StreamChanges
{
public:
    StreamChanges(IBoardHiddenInterface& hidden, IBoardInterface& board, StreamAddress address)
        : hidden_(hidden), board_(board), address_(address)
    {
    }

    // The reads are only for putting things back: a value the board does not give is not put back
    // (which is said at debug level, under the text `name("...")` makes), and the activation goes on.
    template <typename Name>
    void read_previous(const std::vector<std::uint32_t>& properties, spdlog::logger* logger, const Name& name)
    {
        const auto unreadable = [&](const std::string& what, const std::exception& e)
        {
            if (logger && logger->should_log(spdlog::level::debug))
            {
                logger->debug("{} value={} err={}", name("will not restore a value it cannot read"), what,
                              e.what());
            }
        };
        for (const std::uint32_t property : properties)
        {
            try
            {
                previous_[property] =
                    hidden_.get_stream_property_from_index(address_.index, address_.base, property, 0);
            }
            catch (const std::exception& e)
            {
                unreadable("property " + hex(property), e);
            }
        }
        try
        {
            previously_running_ = hidden_.is_hardware_stream_running(address_.index, address_.base);
        }
        catch (const std::exception& e)
        {
            unreadable("running state", e);
        }
    }

    // Each step is noted before it is tried: a step that fails may still have done part of its work.
    void write(std::uint32_t property, std::uint32_t value)
    {
        written_.push_back(property);
        hidden_.set_stream_property_from_index(address_.index, address_.base, property, value);
    }

    void stop()
    {
        stopped_ = true;
        hidden_.stop_hardware_stream(address_.index, address_.base);
    }

    // Apply to a stream that runs, start one that does not.
    void start_or_apply(bool running)
    {
        if (running)
        {
            applied_ = true;
            hidden_.apply_stream_properties(address_.index, address_.base);
        }
        else
        {
            started_ = true;
            hidden_.start_hardware_stream(address_.index, address_.base);
        }
    }

    // A group that no leg listened to before this activation.
    void joined(const MulticastJoin& join) { joined_.push_back(join); }

    // Puts back, last change first, what the activation changed and what was read before. Best
    // effort: a step that fails is logged at error level under the text `name("...")` makes (which
    // says which stream), and the others are still tried. The text is made only for a failed step.
    template <typename Name>
    void restore(spdlog::logger* logger, const Name& name) noexcept
    {
        const auto attempt = [&](const std::string& step, const auto& undo)
        {
            try
            {
                undo();
            }
            catch (const std::exception& e)
            {
                if (logger)
                {
                    logger->error("{} step={} err={}", name("restore failed"), step, e.what());
                }
            }
            catch (...)
            {
                if (logger)
                {
                    logger->error("{} step={} err=unknown failure", name("restore failed"), step);
                }
            }
        };
        for (auto join = joined_.rbegin(); join != joined_.rend(); ++join)
        {
            attempt("leave " + ipv4_to_string(join->group) + " port " + std::to_string(join->port),
                    [&] { board_.leave_multicast_group(join->port, join->group); });
        }
        for (auto property = written_.rbegin(); property != written_.rend(); ++property)
        {
            const auto previous = previous_.find(*property);
            if (previous == previous_.end())
            {
                continue;
            }
            attempt("property " + hex(*property),
                    [&]
                    {
                        hidden_.set_stream_property_from_index(address_.index, address_.base, *property,
                                                               previous->second);
                    });
        }
        if (stopped_ && previously_running_ == true)
        {
            attempt("start", [&] { hidden_.start_hardware_stream(address_.index, address_.base); });
        }
        else if (started_ && previously_running_ == false)
        {
            attempt("stop", [&] { hidden_.stop_hardware_stream(address_.index, address_.base); });
        }
        else if (applied_)
        {
            // The stream runs: what it runs with is the restored properties again.
            attempt("apply", [&] { hidden_.apply_stream_properties(address_.index, address_.base); });
        }
    }

private:
    IBoardHiddenInterface& hidden_;
    IBoardInterface& board_;
    StreamAddress address_;
    std::map<std::uint32_t, std::uint32_t> previous_;
    std::optional<bool> previously_running_;
    std::vector<std::uint32_t> written_;
    std::vector<MulticastJoin> joined_;
    bool stopped_ = false;
    bool started_ = false;
    bool applied_ = false;
};

// One activation of one stream under the board lock: the previous values are read, `write_legs`
// writes the legs (and whatever else the side writes before the start), and then the stream is
// started or its properties applied. A failure anywhere in that puts the stream and its stored
// state back and passes on; on success `on_success` runs, still under the lock. `name(what)`
// makes the text a failed restore step and the like are logged under; it may read the stream's
// channel and ids, which no activation changes.
//
// An activation whose board work all succeeded has taken effect, whatever the unlock after it
// says: it is reported as done, so that what the API shows is what the board does, and the unlock
// failure is logged.
template <typename State, typename Name, typename WriteLegs, typename OnSuccess>
void run_activation(IBoardInterface& board, IBoardHiddenInterface& hidden, State& stream,
                    std::uint32_t stream_type, EssenceKind essence, const StreamActivation& activation,
                    const std::vector<std::uint32_t>& properties, spdlog::logger* logger, const Name& name,
                    WriteLegs write_legs, OnSuccess on_success)
{
    ScopedBoardLock lock(hidden);
    const StreamAddress address = find_stream(hidden, stream_type, essence);
    const bool was_running = stream.running;
    StreamChanges changes(hidden, board, address);
    changes.read_previous(properties, logger, name);

    const State before = stream;
    try
    {
        // Stopped before anything is written, so the hardware never runs on half-written legs.
        if (!activation.master_enable)
        {
            stream.running = false;
            changes.stop();
        }
        write_legs(changes);
        if (activation.master_enable)
        {
            changes.start_or_apply(was_running);
        }
    }
    catch (...)
    {
        changes.restore(logger, name);
        stream = before;
        throw;
    }
    stream.running = activation.master_enable;
    on_success();
    try
    {
        lock.release();
    }
    catch (const std::exception& e)
    {
        if (logger)
        {
            logger->error("{} err={}", name("carried out, but the board lock could not be released"),
                          e.what());
        }
    }
}

// "<prefix><side> activation <what> board=<index> channel=<channel> <side>=<id>"
std::string activation_text(const std::string& prefix, const char* side, const char* what,
                            std::int32_t board_index, std::uint32_t channel, const utility::string_t& id)
{
    return prefix + side + " activation " + what + " board=" + std::to_string(board_index) +
           " channel=" + std::to_string(channel) + " " + side + "=" + utility::conversions::to_utf8string(id);
}

const utility::string_t& id_of(EssenceKind essence, const utility::string_t& video,
                               const utility::string_t& audio, const utility::string_t& anc)
{
    return essence == EssenceKind::video ? video : essence == EssenceKind::audio ? audio : anc;
}

} // namespace

void check_activation_destination(const IpAddress& destination, bool ipv6_supported, bool sender)
{
    if (!destination.is_ipv4())
    {
        const std::string side = sender ? "sender" : "receiver";
        throw std::runtime_error(ipv6_supported
                                     ? "Runtime error: IPv6 " + side + " activation is not implemented yet"
                                     : "Runtime error: IPv6 address received for " + side +
                                           " but stream does not support IPv6");
    }
}

void check_receiver_activation_source(const IpAddress& source)
{
    if (!source.is_ipv4())
    {
        throw std::runtime_error("Runtime error: IPv6 source_ip for receiver is not implemented yet");
    }
}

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

// The board port that receives the leg's multicast group: the port that carries the leg's
// interface address, or the port of the leg's own number when no port carries it. Nothing when
// the board has no such port; the leg's properties are still worth writing then.
std::optional<std::uint32_t> receiver_join_port(IBoardInterface& board, std::int32_t board_index,
                                                std::size_t leg, const IpAddress& interface_ip,
                                                std::uint32_t group, spdlog::logger* logger,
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
        return std::nullopt;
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
    return join_port;
}

// A failed join is only logged: the hardware may already receive the group, and the leg's
// properties are still worth writing.
bool join_group(IBoardInterface& board, std::int32_t board_index, std::size_t leg, const MulticastJoin& join,
                spdlog::logger* logger, const std::string& prefix)
{
    try
    {
        board.join_multicast_group(join.port, join.group);
        return true;
    }
    catch (const std::exception& e)
    {
        if (logger)
        {
            logger->warn("{}receiver activation join multicast failed board={} leg={} ip={} err={}", prefix,
                         board_index, leg, ipv4_to_string(join.group), e.what());
        }
        return false;
    }
}

bool held(const std::map<ReceiverLegKey, MulticastJoin>& joins, const MulticastJoin& join)
{
    return std::any_of(joins.begin(), joins.end(), [&](const auto& entry) { return entry.second == join; });
}

// Source addresses that filter nothing: no address at all, and the broadcast address.
bool is_filtering_source(std::uint32_t source)
{
    return source != 0 && source != 0xFFFFFFFFu;
}

// The properties an activation writes: a receiver's source filters and filter mode, a sender's
// source ports, and the destinations and destination ports of both.
std::vector<std::uint32_t> written_properties(const StreamActivation& activation, bool receiver)
{
    std::vector<std::uint32_t> properties;
    for (std::size_t i = 0; i < activation.legs.size(); ++i)
    {
        const ActivationLeg& leg = activation.legs[i];
        if (leg.destination_ip)
        {
            properties.push_back(leg_property(TLX_ST2110_DESTINATION_IP_LEG0, i));
        }
        if (receiver && leg.source_ip)
        {
            properties.push_back(leg_property(TLX_ST2110_SOURCE_IP_LEG0, i));
        }
        if (leg.destination_port)
        {
            properties.push_back(leg_property(TLX_ST2110_DESTINATION_PORT_LEG0, i));
        }
        if (!receiver && leg.source_port)
        {
            properties.push_back(leg_property(TLX_ST2110_SOURCE_PORT_LEG0, i));
        }
    }
    if (receiver)
    {
        properties.push_back(TLX_ST2110_RX_FILTER_MODE);
    }
    return properties;
}

} // namespace

void DeviceMapping::apply_receiver_activation(RxStreamState& stream, EssenceKind essence,
                                              const StreamActivation& activation,
                                              std::shared_ptr<spdlog::logger> logger,
                                              const std::string& prefix)
{
    check_receiver_legs(stream, activation);

    // The legs' groups as they stand once this activation has taken effect, and the ones its legs
    // gave up.
    std::map<ReceiverLegKey, MulticastJoin> joins = multicast_joins;
    std::vector<std::pair<std::size_t, MulticastJoin>> released;
    const auto give_up = [&](const ReceiverLegKey& key)
    {
        const auto found = joins.find(key);
        if (found != joins.end())
        {
            released.emplace_back(key.leg, found->second);
            joins.erase(found);
        }
    };

    // Leg i listens to `group` from now on: joins it (when the receiver is enabled and it is a
    // multicast group the board has a port for) and gives up the group it listened to before.
    const auto listen = [&](StreamChanges& changes, std::size_t i, std::uint32_t group)
    {
        const ReceiverLegKey key{stream.channel, essence, i};
        const auto found = joins.find(key);
        const std::optional<MulticastJoin> before =
            found == joins.end() ? std::nullopt : std::optional<MulticastJoin>(found->second);
        // What the leg listens to from now on. A disabled receiver listens to nothing. A leg whose
        // join failed still counts: the group is what the board should have joined, and a later
        // join of it (by this or another leg) must not be undone.
        std::optional<MulticastJoin> now;
        if (activation.master_enable && is_ipv4_multicast(group))
        {
            if (const auto port = receiver_join_port(*board, board_index, i, stream.interface_ips[i], group,
                                                     logger.get(), prefix))
            {
                now = MulticastJoin{*port, group};
                const bool wanted_already = held(multicast_joins, *now) || held(joins, *now);
                if (join_group(*board, board_index, i, *now, logger.get(), prefix) && !wanted_already)
                {
                    changes.joined(*now);
                }
            }
        }
        if (before != now)
        {
            give_up(key);
        }
        if (now)
        {
            joins[key] = *now;
        }
    };

    const auto write_legs = [&](StreamChanges& changes)
    {
        for (std::size_t i = 0; i < activation.legs.size(); ++i)
        {
            const ActivationLeg& leg = activation.legs[i];
            if (leg.destination_ip)
            {
                stream.destination_ips[i] = *leg.destination_ip;
                const std::uint32_t group = leg.destination_ip->to_ulong();
                listen(changes, i, group);
                changes.write(leg_property(TLX_ST2110_DESTINATION_IP_LEG0, i), group);
            }
            if (leg.source_ip)
            {
                stream.source_ips[i] = *leg.source_ip;
                changes.write(leg_property(TLX_ST2110_SOURCE_IP_LEG0, i), leg.source_ip->to_ulong());
            }
            if (leg.destination_port)
            {
                stream.destination_ports[i] = static_cast<int>(*leg.destination_port);
                changes.write(leg_property(TLX_ST2110_DESTINATION_PORT_LEG0, i), *leg.destination_port);
            }
        }
        // A leg the activation names no destination for keeps the one it has, and an enabled receiver
        // listens to it: a receiver enabled again after a disable joins its stored groups once more.
        // The board filters by source as long as any leg still names one.
        bool filter_by_source = false;
        for (std::size_t i = 0; i < stream.leg_count && i < 2; ++i)
        {
            if (activation.master_enable &&
                (i >= activation.legs.size() || !activation.legs[i].destination_ip))
            {
                listen(changes, i, stream.destination_ips[i].to_ulong());
            }
            if (is_filtering_source(stream.source_ips[i].to_ulong()))
            {
                filter_by_source = true;
            }
        }
        changes.write(TLX_ST2110_RX_FILTER_MODE, filter_by_source
                                                     ? TLX_ST2110_RX_FILTER_DESTINATION_AND_SOURCE
                                                     : TLX_ST2110_RX_FILTER_DESTINATION);
        if (!activation.master_enable)
        {
            for (std::size_t i = 0; i < stream.leg_count && i < 2; ++i)
            {
                give_up(ReceiverLegKey{stream.channel, essence, i});
            }
        }
    };

    // Groups are left only once the activation has taken effect: until then the stream may still
    // return to them.
    const auto leave_released = [&]
    {
        std::vector<MulticastJoin> left;
        for (const auto& [leg, join] : released)
        {
            if (held(joins, join) || std::find(left.begin(), left.end(), join) != left.end())
            {
                continue;
            }
            // Left or not, no leg listens to it any more: a failed leave is not worth a second try.
            left.push_back(join);
            try
            {
                board->leave_multicast_group(join.port, join.group);
            }
            catch (const std::exception& e)
            {
                if (logger)
                {
                    logger->warn("{}receiver activation leave multicast failed board={} leg={} ip={} err={}",
                                 prefix, board_index, leg, ipv4_to_string(join.group), e.what());
                }
            }
        }
        multicast_joins = std::move(joins);
    };

    const auto name = [&](const char* what)
    {
        return activation_text(
            prefix, "receiver", what, board_index, stream.channel,
            id_of(essence, stream.video_receiver_id, stream.audio_receiver_id, stream.anc_receiver_id));
    };
    run_activation(*board, *hidden, stream, rx_channel_stream_type(stream.channel), essence, activation,
                   written_properties(activation, true), logger.get(), name, write_legs, leave_released);
}

void DeviceMapping::apply_sender_activation(TxStreamState& stream, EssenceKind essence,
                                            const StreamActivation& activation,
                                            std::shared_ptr<spdlog::logger> logger, const std::string& prefix)
{
    check_sender_legs(stream, activation);

    const auto write_legs = [&](StreamChanges& changes)
    {
        for (std::size_t i = 0; i < activation.legs.size(); ++i)
        {
            const ActivationLeg& leg = activation.legs[i];
            if (leg.destination_ip)
            {
                stream.destination_ips[i] = *leg.destination_ip;
                changes.write(leg_property(TLX_ST2110_DESTINATION_IP_LEG0, i),
                              leg.destination_ip->to_ulong());
            }
            if (leg.destination_port)
            {
                stream.destination_ports[i] = static_cast<int>(*leg.destination_port);
                changes.write(leg_property(TLX_ST2110_DESTINATION_PORT_LEG0, i), *leg.destination_port);
            }
            if (leg.source_port)
            {
                stream.source_ports[i] = static_cast<int>(*leg.source_port);
                changes.write(leg_property(TLX_ST2110_SOURCE_PORT_LEG0, i), *leg.source_port);
            }
            // A sender's source address is the address of its board port; a requested one changes nothing.
        }
    };

    const auto name = [&](const char* what)
    {
        return activation_text(
            prefix, "sender", what, board_index, stream.channel,
            id_of(essence, stream.video_sender_id, stream.audio_sender_id, stream.anc_sender_id));
    };
    run_activation(*board, *hidden, stream, tx_channel_stream_type(stream.channel), essence, activation,
                   written_properties(activation, false), logger.get(), name, write_legs, [] {});
}

} // namespace quorvane::halvistra
