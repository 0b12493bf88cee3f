/*
 * Turns the receive streams of a board into receivers of the model, and keeps them in step with
 * snapshots of the board. A new stream gets its receiver from create_rx_stream; an existing one is
 * compared with its stored state in update_rx_stream, and publishes when its run state or
 * addresses differ. Neither touches the model directly: both append tasks that carry copies of the
 * values they need. A receiver's connection can outlive its stream through the parked map of the
 * DeviceMapping, filled by park_rx_connection and emptied by create_rx_stream.
 */
#include "model/ModelSynchronizer.h"

#include "nmos/id.h"
#include "service/identifiers.h"
#include "service/video_standards.h"

#include <stdexcept>

namespace quorvane::halvistra
{

namespace
{

// Whether a text is an address that a receiver joins as a group; anything unparsable is not.
bool is_multicast_text(const std::string& text)
{
    try
    {
        return IpAddress::parse(text).is_multicast();
    }
    catch (const std::exception&)
    {
        // A failed parse ends here as an ordinary no, so an empty or malformed destination costs
        // the leg its multicast_ip and does not stop the receiver from being made.
        return false;
    }
}

// Builds one entry for each leg in leg order, so entry i belongs to the same leg as entry i of the
// bindings and interface addresses in create_rx_stream. Fields that are not assigned keep their
// defaults.
std::vector<ReceiverLegParams> make_receiver_leg_params(const RxStreamState& state)
{
    std::vector<ReceiverLegParams> legs;
    for (std::uint32_t i = 0; i < state.leg_count; ++i)
    {
        const int leg = static_cast<int>(i);
        ReceiverLegParams params;
        params.interface_ip = {true, state.leg_interface_ip(leg)};
        // No source filter is published as none, not as a wildcard address.
        const std::string source = state.leg_source_ip(leg);
        if (!source.empty() && source != "0.0.0.0" && source != "255.255.255.255")
        {
            params.source_ip = {true, source};
        }
        params.destination_port = {true, state.leg_destination_port(leg)};
        params.rtp_enabled = {true, true};
        const std::string destination = state.leg_destination_ip(leg);
        if (is_multicast_text(destination))
        {
            // A unicast destination leaves multicast_ip at its default; the destination port above
            // is set in either case.
            params.multicast_ip = {true, destination};
        }
        legs.push_back(std::move(params));
    }
    return legs;
}

} // namespace

// The pass itself is the template sync_stream; this only fixes its state type to RxStreamState, so
// a change in the template reaches transmit streams too.
ModelSynchronizer::StreamOutcome
ModelSynchronizer::sync_rx_stream(std::uint32_t channel, std::uint32_t stream_index,
                                  std::uint32_t stream_base, DeviceMapping& entry, ModelTaskList& tasks,
                                  const std::string& model_name, const std::string& serial)
{
    return sync_stream<RxStreamState>(channel, stream_index, stream_base, entry, tasks, model_name, serial);
}

// Compares what the stream is set to receive, and leaves out whether it runs. update_rx_stream
// uses it to decide whether a connection still holds, create_rx_stream to decide whether a parked
// one may return.
bool rx_addresses_changed(const RxStreamState& state, const RxStreamSnapshot& snapshot)
{
    const std::uint32_t snapshot_legs = snapshot.dual_leg ? 2 : 1;
    // A different leg count is a change by itself. A state with two legs against a snapshot with
    // dual_leg false compares 1 with 2 and returns true before any address is looked at.
    if (snapshot_legs != state.leg_count)
    {
        return true;
    }
    const std::uint32_t source_ips[2] = {snapshot.source_ip0, snapshot.source_ip1};
    const std::uint32_t destination_ips[2] = {snapshot.destination_ip0, snapshot.destination_ip1};
    const std::uint32_t source_ports[2] = {snapshot.source_port0, snapshot.source_port1};
    const std::uint32_t destination_ports[2] = {snapshot.destination_port0, snapshot.destination_port1};
    // Past the check above leg_count is 1 or 2, so the index stays inside the local arrays. With
    // one leg the second slots are not compared, and leftover values there do not count as a
    // change.
    for (std::uint32_t i = 0; i < state.leg_count && i < 2; ++i)
    {
        if (source_ips[i] != state.source_ips[i].to_ulong() ||
            destination_ips[i] != state.destination_ips[i].to_ulong() ||
            source_ports[i] != static_cast<std::uint32_t>(state.source_ports[i]) ||
            destination_ports[i] != static_cast<std::uint32_t>(state.destination_ports[i]))
        {
            return true;
        }
    }
    return false;
}

bool rx_transport_changed(const RxStreamState& state, const RxStreamSnapshot& snapshot)
{
    // Wider than rx_addresses_changed: a plain start or stop counts here but not there, and that
    // difference is what lets update_rx_stream keep the connection over a restart.
    return snapshot.running != state.running || rx_addresses_changed(state, snapshot);
}

// Keeps a copy of the whole state, not just the connection, because create_rx_stream later
// compares the parked addresses with a new snapshot. A state that is not stale or has no
// connection is ignored, and a second one for the same channel and essence replaces the first.
void park_rx_connection(DeviceMapping& entry, const RxStreamState& state)
{
    if (state.stale && state.connection)
    {
        entry.parked_rx_connections[{state.channel, state.essence}] = state;
    }
}

void ModelSynchronizer::update_rx_stream(RxStreamState& state, const RxStreamSnapshot& snapshot,
                                         IBoardInterface& board, ModelTaskList& tasks)
{
    // Both answers must be taken before fill_from_snapshot overwrites the old values; after it
    // there would be no difference left to find.
    const bool changed = rx_transport_changed(state, snapshot);
    const bool moved = rx_addresses_changed(state, snapshot);

    // The port reads also come before the refill, so a read that throws leaves the old state for
    // the next pass to compare. The second port is read only for a dual-leg stream and is
    // otherwise given as 0.
    const std::uint32_t port0 = board.port_ip_address(0);
    const std::uint32_t port1 = snapshot.dual_leg ? board.port_ip_address(1) : 0;
    state.fill_from_snapshot(snapshot, port0, port1);

    // The state has been refreshed by now even when nothing is published, so fields outside the
    // comparison stay current without a task.
    if (!changed)
    {
        return;
    }
    logger_->trace("RX stream transport params or master_enable changed");
    // Changed on the board, not through IS-05: whatever the stream receives now, it is not what
    // the sender named by the last activation sends. Only a start or stop keeps the connection.
    std::optional<ReceiverConnection> connection;
    // An unset optional tells queue_receiver_state to leave the model's connection alone, while a
    // default ReceiverConnection overwrites it with an empty one. A stream that only stops gives
    // changed true and moved false, and takes the first path.
    if (moved)
    {
        state.connection.reset();
        connection = ReceiverConnection{};
    }
    for (const utility::string_t* id :
         {&state.video_receiver_id, &state.audio_receiver_id, &state.anc_receiver_id})
    {
        // create_rx_stream fills in just the id of the stream's own essence; the others stay empty
        // and are passed over.
        if (!id->empty())
        {
            queue_receiver_state(*id, state, tasks, connection);
        }
    }
}

// Puts all updates of one receiver into a single task, so that whatever
// unless_activated_since_read decides holds for them together. The id is parsed and the values are
// copied while queueing, so the task does not depend on the state object and a malformed id fails
// here.
void ModelSynchronizer::queue_receiver_state(const utility::string_t& receiver_id, const RxStreamState& state,
                                             ModelTaskList& tasks,
                                             const std::optional<ReceiverConnection>& connection) const
{
    tasks.push_back(unless_activated_since_read(
        receiver_id,
        [model = model_interface_, id = parse_uuid(receiver_id), running = state.running,
         legs = state.leg_lists(), connection]
        {
            model->update_receiver_state(id, running, legs.source_ips, legs.destination_ips,
                                         legs.source_ports, legs.destination_ports);
            // Before the subscription, which names the sender the connection names.
            if (connection)
            {
                model->update_receiver_connection(id, *connection);
            }
            model->update_receiver_subscription(id, running);
        }));
}

// Works out the receiver first and queues it last: until the parked connection is looked up,
// neither the task list nor the entry is altered, so a failed conversion or board read before then
// leaves both as they were.
RxStreamState ModelSynchronizer::create_rx_stream(DeviceMapping& entry, std::uint32_t channel,
                                                  std::uint32_t /*stream_index*/,
                                                  std::uint32_t /*stream_base*/, IBoardInterface& board,
                                                  IBoardHiddenInterface& /*hidden*/,
                                                  const RxStreamSnapshot& snapshot, ModelTaskList& tasks,
                                                  const std::string& model_name, const std::string& serial)
{
    const std::uint32_t port0 = board.port_ip_address(0);
    const std::uint32_t port1 = snapshot.dual_leg ? board.port_ip_address(1) : 0;
    RxStreamState state(snapshot, port0, port1);

    // Channel 3 of board 0 gives "0.rx.3". The name depends on the position alone, so a stream
    // recreated on the same channel passes the same text to make_stream_resource_id.
    const std::string stream_name = std::to_string(entry.board_index) + ".rx." + std::to_string(channel);

    std::vector<std::string> bindings;
    std::vector<std::string> interface_ips;
    for (std::uint32_t i = 0; i < state.leg_count; ++i)
    {
        bindings.push_back(interface_binding(entry.board_index, i));
        interface_ips.push_back(state.leg_interface_ip(static_cast<int>(i)));
    }

    // Points into the local state, so it may be used only until that state is returned. Each
    // branch below sets it together with add_receiver.
    utility::string_t* id_member = nullptr;
    ModelTask add_receiver;
    switch (state.essence)
    {
    case EssenceKind::video:
    {
        const VideoFormat format = video_standard_to_format(state.video_standard);
        const utility::string_t id = make_stream_resource_id("videoreceiver_", stream_name);
        auto [label, description] = make_resource_labels(model_name, serial, channel, StreamDirection::rx,
                                                         EssenceKind::video, ResourceKind::receiver);
        std::vector<ReceiverLegParams> legs = make_receiver_leg_params(state);
        const Uuid device_id = parse_uuid(entry.device_id);
        const std::uint32_t bit_depth = video_depth_to_bits(state.video_depth);
        // Interlaced receive caps are published bottom field first; senders' flows say top field first.
        const InterlaceMode interlace =
            format.interlaced ? InterlaceMode::interlaced_bff : InterlaceMode::progressive;
        // The structured bindings are copied through init-captures because C++17 does not let a
        // lambda capture them by name. The model call takes the description before the label, the
        // reverse of the order in the pair.
        add_receiver = [model = model_interface_, id = parse_uuid(id), device_id, description = description,
                        label = label, bindings, interface_ips, legs = std::move(legs),
                        width = static_cast<std::uint32_t>(format.width),
                        height = static_cast<std::uint32_t>(format.height),
                        rate = Rational{static_cast<std::uint32_t>(format.rate_numerator),
                                        static_cast<std::uint32_t>(format.rate_denominator)},
                        interlace, bit_depth, running = state.running]
        {
            model->add_video_receiver(id, device_id, description, label, Transport::rtp, bindings,
                                      interface_ips, legs, true, width, height, rate, interlace, bit_depth,
                                      running);
        };
        state.video_receiver_id = id;
        id_member = &state.video_receiver_id;
        break;
    }
    case EssenceKind::audio:
    {
        const Rational sample_rate = audio_rate_to_rational(state.audio_sampling_rate);
        const std::uint32_t bit_depth = audio_format_to_bit_depth(state.audio_format);
        const utility::string_t id = make_stream_resource_id("audioreceiver_", stream_name);
        auto [label, description] = make_resource_labels(model_name, serial, channel, StreamDirection::rx,
                                                         EssenceKind::audio, ResourceKind::receiver);
        std::vector<ReceiverLegParams> legs = make_receiver_leg_params(state);
        const Uuid device_id = parse_uuid(entry.device_id);
        add_receiver = [model = model_interface_, id = parse_uuid(id), device_id, description = description,
                        label = label, bindings, interface_ips, legs = std::move(legs),
                        channels = state.audio_channel_count, sample_rate, bit_depth, running = state.running]
        {
            model->add_audio_receiver(id, device_id, description, label, Transport::rtp, bindings,
                                      interface_ips, legs, true, channels, sample_rate, bit_depth, running);
        };
        state.audio_receiver_id = id;
        id_member = &state.audio_receiver_id;
        break;
    }
    case EssenceKind::anc:
    // An essence outside the known values is treated as anc, so id_member and add_receiver are set
    // on every path through the switch.
    default:
    {
        const utility::string_t id = make_stream_resource_id("ancreceiver_", stream_name);
        auto [label, description] = make_resource_labels(model_name, serial, channel, StreamDirection::rx,
                                                         EssenceKind::anc, ResourceKind::receiver);
        std::vector<ReceiverLegParams> legs = make_receiver_leg_params(state);
        const Uuid device_id = parse_uuid(entry.device_id);
        add_receiver = [model = model_interface_, id = parse_uuid(id), device_id, description = description,
                        label = label, bindings, interface_ips, legs = std::move(legs),
                        running = state.running]
        {
            model->add_anc_receiver(id, device_id, description, label, Transport::rtp, bindings,
                                    interface_ips, legs, running);
        };
        state.anc_receiver_id = id;
        id_member = &state.anc_receiver_id;
        break;
    }
    }

    // A connection kept aside when the stream's receiver went comes back with the receiver as long
    // as the board still receives what that connection set; either way it is used up.
    const auto parked = entry.parked_rx_connections.find({channel, state.essence});
    if (parked != entry.parked_rx_connections.end())
    {
        // Only addresses, ports and leg count decide, not the run state. A connection parked with
        // destination port 5000 returns if the snapshot still says 5000 and the rest matches; with
        // 5002 it is dropped.
        if (!rx_addresses_changed(parked->second, snapshot))
        {
            state.connection = parked->second.connection;
        }
        entry.parked_rx_connections.erase(parked);
    }

    // The receiver is queued ahead of its state, since the second task updates by id the receiver
    // that this one adds. Without a restored connection, state.connection is unset and that task
    // leaves the connection untouched.
    tasks.push_back(std::move(add_receiver));
    queue_receiver_state(*id_member, state, tasks, state.connection);
    return state;
}

} // namespace quorvane::halvistra
