/*
 * Publishes each transmit stream of a board as a source, a flow and a sender, together with the
 * SDP file that describes the sender. create_tx_stream queues the adding of all three, then the
 * file, then the running state; update_tx_stream later queues just what a new snapshot or a
 * changed PTP lock calls for. The stream's state carries the session version, the lock and the
 * resource ids from one pass to the next. Board reads and SDP generation come before the first
 * task is queued, so a failure there publishes nothing by halves.
 */
#include "model/ModelSynchronizer.h"

#include "model/SenderSdp.h"
#include "nmos/id.h"
#include "service/identifiers.h"
#include "service/video_standards.h"

#include <optional>
#include <stdexcept>

namespace quorvane::halvistra
{

namespace
{

// Sets every address and port of a leg without condition, unlike the receiver's counterpart, where
// the source and the multicast address may be left out.
std::vector<SenderLegParams> make_sender_leg_params(const TxStreamState& state)
{
    std::vector<SenderLegParams> legs;
    for (std::uint32_t i = 0; i < state.leg_count; ++i)
    {
        const int leg = static_cast<int>(i);
        SenderLegParams params;
        params.source_ip = {true, state.leg_source_ip(leg)};
        params.destination_ip = {true, state.leg_destination_ip(leg)};
        params.source_port = {true, state.leg_source_port(leg)};
        params.destination_port = {true, state.leg_destination_port(leg)};
        params.rtp_enabled = {true, true};
        legs.push_back(std::move(params));
    }
    return legs;
}

// The parts of a sender's SDP input that do not depend on the essence.
SenderSdpParameters make_sender_sdp_parameters(const TxStreamState& state, IBoardInterface& board)
{
    SenderSdpParameters params;
    // The legs are sized first so that the loop can assign by index. It fills at most two; a
    // further leg would keep its default values.
    params.legs.resize(state.leg_count);
    for (std::uint32_t i = 0; i < state.leg_count && i < 2; ++i)
    {
        SenderSdpLeg& leg = params.legs[i];
        leg.source_ip = state.source_ips[i].to_string();
        leg.destination_ip = state.destination_ips[i].to_string();
        leg.destination_port = static_cast<std::uint32_t>(state.destination_ports[i]);
        leg.payload_type = static_cast<std::uint32_t>(state.payload_types[i]);
    }
    // The version is taken as it stands. Raising it is the job of make_next_sender_sdp, which has
    // to do so before it calls one of the make functions.
    params.session_version = state.sdp_version;
    params.ptp = state.ptp_locked;
    // Without a lock the PTP fields keep their defaults, even if the state still holds a
    // grandmaster from an earlier lock. The domain is read from the board here, so making a file
    // can fail on a board read as well as on bad parameters.
    if (params.ptp)
    {
        params.ptp_grandmaster_id = state.ptp_grandmaster_id;
        params.ptp_traceable = state.ptp_traceable;
        params.ptp_domain = static_cast<std::int32_t>(board.ptp_domain());
    }
    return params;
}

} // namespace

// Fixes the state type of the shared template sync_stream to TxStreamState and passes the rest
// through.
ModelSynchronizer::StreamOutcome
ModelSynchronizer::sync_tx_stream(std::uint32_t channel, std::uint32_t stream_index,
                                  std::uint32_t stream_base, DeviceMapping& entry, ModelTaskList& tasks,
                                  const std::string& model_name, const std::string& serial)
{
    return sync_stream<TxStreamState>(channel, stream_index, stream_base, entry, tasks, model_name, serial);
}

// Video is the case without a flag: neither is_audio nor is_anc is set, only the standard and the
// depth are added to the common parts.
std::string make_video_sender_sdp(const TxStreamState& state, IBoardInterface& board)
{
    SenderSdpParameters params = make_sender_sdp_parameters(state, board);
    params.video_standard = state.video_standard;
    params.video_depth = state.video_depth;
    return generate_sdp(params);
}

std::string make_audio_sender_sdp(const TxStreamState& state, IBoardInterface& board)
{
    SenderSdpParameters params = make_sender_sdp_parameters(state, board);
    params.is_audio = true;
    params.audio_channel_count = state.audio_channel_count;
    // Just the numerator is passed on, so a rate of 48000/1 goes in as 48000. A rate with another
    // denominator would lose it here.
    params.audio_sample_rate = audio_rate_to_rational(state.audio_sampling_rate).numerator;
    params.audio_format = state.audio_format;
    return generate_sdp(params);
}

std::string make_anc_sender_sdp(const TxStreamState& state, IBoardInterface& board)
{
    // Ancillary data adds nothing but its flag to the common parts; no format is taken from the
    // state.
    SenderSdpParameters params = make_sender_sdp_parameters(state, board);
    params.is_anc = true;
    return generate_sdp(params);
}

namespace
{

// The sender's next transport file, made from the stream's state under a raised session version.
std::string make_next_sender_sdp(TxStreamState& state, IBoardInterface& board)
{
    // The raised version is written into the state before the file is generated, so a failure
    // leaves it raised. update_tx_stream therefore puts back a saved copy, and create_tx_stream
    // drops its local state with the exception.
    state.sdp_version = next_sdp_session_version(state.sdp_version);
    switch (state.essence)
    {
    case EssenceKind::video:
        return make_video_sender_sdp(state, board);
    case EssenceKind::audio:
        return make_audio_sender_sdp(state, board);
    case EssenceKind::anc:
    // An unknown essence gets an anc file, the same choice that create_tx_stream makes for the
    // resources.
    default:
        return make_anc_sender_sdp(state, board);
    }
}

// Whether the refreshed state would give the sender's transport file other lines: an address or a
// port of a leg, the payload type its rtpmap names, or the reference clock the PTP lock chooses.
bool tx_sdp_changed(const TxStreamState& state, const TxStreamSnapshot& snapshot, std::uint32_t port0_ip,
                    std::uint32_t port1_ip, bool ptp_locked)
{
    if (ptp_locked != state.ptp_locked ||
        snapshot.payload_types[0] != static_cast<std::uint32_t>(state.payload_types[0]))
    {
        return true;
    }
    // The port addresses come in as arguments, so the comparison uses the very values that the
    // refill will store. Source ports are missing on purpose of the file's content:
    // make_sender_sdp_parameters writes none, so a new source port alone needs no new file.
    const std::uint32_t port_ips[2] = {port0_ip, port1_ip};
    const std::uint32_t destination_ips[2] = {snapshot.destination_ip0, snapshot.destination_ip1};
    const std::uint32_t destination_ports[2] = {snapshot.destination_port0, snapshot.destination_port1};
    for (std::uint32_t i = 0; i < state.leg_count && i < 2; ++i)
    {
        if (port_ips[i] != state.source_ips[i].to_ulong() ||
            destination_ips[i] != state.destination_ips[i].to_ulong() ||
            destination_ports[i] != static_cast<std::uint32_t>(state.destination_ports[i]))
        {
            return true;
        }
    }
    return false;
}

} // namespace

// Decides whether the sender's state has to be published again; tx_sdp_changed answers separately
// for the file. A source port going from 5000 to 5002 is a change here but not there, while a new
// payload type is a change there but not here.
bool tx_transport_changed(const TxStreamState& state, const TxStreamSnapshot& snapshot,
                          IBoardInterface& board)
{
    const std::uint32_t snapshot_legs = snapshot.dual_leg ? 2 : 1;
    // Returning here spares the board reads in the loop, and past this point leg_count is 1 or 2,
    // which keeps the index inside the arrays.
    if (snapshot.running != state.running || snapshot_legs != state.leg_count)
    {
        return true;
    }
    const std::uint32_t destination_ips[2] = {snapshot.destination_ip0, snapshot.destination_ip1};
    const std::uint32_t source_ports[2] = {snapshot.source_port0, snapshot.source_port1};
    const std::uint32_t destination_ports[2] = {snapshot.destination_port0, snapshot.destination_port1};
    for (std::uint32_t i = 0; i < state.leg_count && i < 2; ++i)
    {
        // A sender sends from its port's address, so a readdressed port is a transport change.
        if (board.port_ip_address(i) != state.source_ips[i].to_ulong() ||
            destination_ips[i] != state.destination_ips[i].to_ulong() ||
            source_ports[i] != static_cast<std::uint32_t>(state.source_ports[i]) ||
            destination_ports[i] != static_cast<std::uint32_t>(state.destination_ports[i]))
        {
            return true;
        }
    }
    return false;
}

void ModelSynchronizer::update_tx_stream(TxStreamState& state, const TxStreamSnapshot& snapshot,
                                         IBoardInterface& board, ModelTaskList& tasks)
{
    // Every board read comes before the state is touched: a read that fails leaves the state as it
    // was, and the change it missed is still seen by the next pass.
    const bool changed = tx_transport_changed(state, snapshot, board);
    const std::uint32_t port0 = board.port_ip_address(0);
    const std::uint32_t port1 = snapshot.dual_leg ? board.port_ip_address(1) : 0;
    const bool locked = board.is_ptp_locked();
    // The lock is compared apart from the transport, because tx_transport_changed does not look at
    // it and it also affects the source's clock.
    const bool lock_changed = locked != state.ptp_locked;
    std::string grandmaster;
    std::uint32_t board_index = 0;
    // The index and the grandmaster are needed only for a changed lock, so an ordinary pass saves
    // these reads.
    if (lock_changed)
    {
        board_index = board.board_index();
        if (locked)
        {
            grandmaster = board.ptp_grandmaster_id();
        }
    }

    // Has to run before the refill and before ptp_locked is assigned, as it compares the old state
    // with the new values.
    const bool sdp_changed = tx_sdp_changed(state, snapshot, port0, port1, locked);
    // Kept until the new transport file is made: a file that cannot be made leaves the state as it
    // was, so the next pass finds the change again.
    std::optional<TxStreamState> before;
    // The copy is made only when a file will be generated, since that is the one step after the
    // refill that is rolled back.
    if (sdp_changed)
    {
        before = state;
    }

    state.fill_from_snapshot(snapshot, port0, port1);
    if (lock_changed)
    {
        // The clock name and the lock flag are set together, and before the file is made, because
        // the file takes its reference clock from the state. When the lock is lost the old
        // grandmaster id stays, but an unlocked file does not use it.
        state.clock_name = clock_name(static_cast<std::int32_t>(board_index), locked);
        state.ptp_locked = locked;
        if (locked)
        {
            state.ptp_grandmaster_id = std::move(grandmaster);
        }
    }
    std::string sdp;
    if (sdp_changed)
    {
        try
        {
            sdp = make_next_sender_sdp(state, board);
        }
        catch (...)
        {
            // Brings back the old addresses, lock and session version in one step. No task has
            // been queued so far, so the state and the model still agree when the exception
            // leaves.
            state = std::move(*before);
            throw;
        }
    }

    // Clock tasks are queued directly, without unless_activated_since_read, as they change a
    // source and not the sender's transport. A changed lock also makes sdp_changed true, so the
    // function goes on to publish the file and the sender state as well.
    if (lock_changed)
    {
        logger_->info("PTP lock status changed for device {} - updating source clock reference from {} to {}",
                      board_index, locked ? "internal" : "PTP", locked ? "PTP" : "internal");
        if (!state.video_source_id.empty())
        {
            tasks.push_back([model = model_interface_, id = parse_uuid(state.video_source_id),
                             clock = state.clock_name] { model->update_video_source_clock_name(id, clock); });
        }
        if (!state.audio_source_id.empty())
        {
            tasks.push_back([model = model_interface_, id = parse_uuid(state.audio_source_id),
                             clock = state.clock_name] { model->update_audio_source_clock_name(id, clock); });
        }
        if (!state.anc_source_id.empty())
        {
            tasks.push_back([model = model_interface_, id = parse_uuid(state.anc_source_id),
                             clock = state.clock_name] { model->update_anc_source_clock_name(id, clock); });
        }
    }

    // Either answer is enough to go on. If only the payload type goes from 96 to 97, changed is
    // false and sdp_changed true: the file and the sender state are both queued, but the trace
    // line is not written.
    if (!changed && !sdp_changed)
    {
        return;
    }
    if (changed)
    {
        logger_->trace("TX stream transport params or master_enable changed");
    }
    // Only the sender of the stream's own essence has an id, so the loop queues for one sender
    // although it looks at three.
    for (const utility::string_t* id : {&state.video_sender_id, &state.audio_sender_id, &state.anc_sender_id})
    {
        if (id->empty())
        {
            continue;
        }
        // As an activation does: the transport file first, then the state and the subscription,
        // whose new version tells a controller to fetch the file again.
        if (sdp_changed)
        {
            // Each task gets its own copy of the file text, so the local string may go out of
            // scope before the task runs.
            tasks.push_back(unless_activated_since_read(*id,
                                                        [model = model_interface_, id = parse_uuid(*id), sdp]
                                                        { model->update_sender_connection_sdp(id, sdp); }));
        }
        queue_sender_state(*id, state, tasks);
    }
}

// Shared by the first publication and every later update, so both send the same values in the same
// order: addresses and ports, then the subscription. Everything is copied into the task, and later
// changes to the state do not reach it.
void ModelSynchronizer::queue_sender_state(const utility::string_t& sender_id, const TxStreamState& state,
                                           ModelTaskList& tasks) const
{
    tasks.push_back(unless_activated_since_read(
        sender_id,
        [model = model_interface_, id = parse_uuid(sender_id), running = state.running,
         legs = state.leg_lists()]
        {
            model->update_sender_state(id, running, legs.source_ips, legs.destination_ips, legs.source_ports,
                                       legs.destination_ports);
            model->update_sender_subscription(id, running);
        }));
}

// Builds the state, derives all values from it and then queues five tasks: source, flow, sender,
// transport file, sender state. The returned state holds the ids and the session version that
// update_tx_stream goes on from.
TxStreamState ModelSynchronizer::create_tx_stream(DeviceMapping& entry, std::uint32_t channel,
                                                  std::uint32_t /*stream_index*/,
                                                  std::uint32_t /*stream_base*/, IBoardInterface& board,
                                                  IBoardHiddenInterface& /*hidden*/,
                                                  const TxStreamSnapshot& snapshot, ModelTaskList& tasks,
                                                  const std::string& model_name, const std::string& serial)
{
    const std::uint32_t port0 = board.port_ip_address(0);
    const std::uint32_t port1 = snapshot.dual_leg ? board.port_ip_address(1) : 0;
    TxStreamState state(snapshot, port0, port1);

    const std::string stream_name = std::to_string(entry.board_index) + ".tx." + std::to_string(channel);

    // A new stream starts with the lock state of the pass that makes it.
    const auto board_index = static_cast<std::int32_t>(board.board_index());
    const bool locked = board.is_ptp_locked();
    state.clock_name = clock_name(board_index, locked);
    state.ptp_locked = locked;
    // The grandmaster is asked for only under a lock; otherwise the id stays as the constructor
    // left it, and the SDP does not use it.
    if (locked)
    {
        state.ptp_grandmaster_id = board.ptp_grandmaster_id();
    }

    std::vector<std::string> bindings;
    std::vector<std::string> source_ips;
    // Both lists are filled in leg order, so their entries match those that make_sender_leg_params
    // makes from the same state.
    for (std::uint32_t i = 0; i < state.leg_count; ++i)
    {
        bindings.push_back(interface_binding(entry.board_index, i));
        source_ips.push_back(state.leg_source_ip(static_cast<int>(i)));
    }

    // Everything that can fail is worked out before the first task is queued.
    const char* prefix = state.essence == EssenceKind::video   ? "video"
                         : state.essence == EssenceKind::audio ? "audio"
                                                               : "anc";
    // Folds every value other than video and audio into anc, by the same rule as the prefix above.
    // The switch further down can therefore do without a default and still queue a source and a
    // flow.
    const EssenceKind essence = state.essence == EssenceKind::video || state.essence == EssenceKind::audio
                                    ? state.essence
                                    : EssenceKind::anc;
    // Stays zero unless the stream is audio; the other branches do not read it.
    Rational sample_rate{};
    std::uint32_t audio_bit_depth = 0;
    if (essence == EssenceKind::audio)
    {
        sample_rate = audio_rate_to_rational(state.audio_sampling_rate);
        audio_bit_depth = audio_format_to_bit_depth(state.audio_format);
    }

    // For an audio stream on channel 2 of board 0 the name is "0.tx.2" and the prefixes are
    // "audiosource_", "audioflow_" and "audiosender_". The prefix is what tells the three ids of
    // one stream apart.
    const utility::string_t source_id = make_stream_resource_id(std::string(prefix) + "source_", stream_name);
    const utility::string_t flow_id = make_stream_resource_id(std::string(prefix) + "flow_", stream_name);
    const utility::string_t sender_id = make_stream_resource_id(std::string(prefix) + "sender_", stream_name);

    VideoFormat format;
    // The default of 25/1 is what an anc source and flow are published with. Video replaces it
    // with the rate of its standard, audio with its sample rate.
    Rational grain_rate{25, 1};
    std::vector<std::string> channel_labels;
    std::vector<std::string> channel_symbols;
    if (essence == EssenceKind::video)
    {
        format = video_standard_to_format(state.video_standard);
        grain_rate = Rational{static_cast<std::uint32_t>(format.rate_numerator),
                              static_cast<std::uint32_t>(format.rate_denominator)};
    }
    else if (essence == EssenceKind::audio)
    {
        grain_rate = sample_rate;
        // Counts from 1 for the reader of the labels: two channels give "Channel 1" and "Channel
        // 2", and a count of 0 gives an empty list.
        for (std::uint32_t i = 1; i <= state.audio_channel_count; ++i)
        {
            channel_labels.push_back("Channel " + std::to_string(i));
        }
        // The symbols follow the channel-order that the sender's SDP writes, so that both say the
        // same channels.
        channel_symbols = audio_channel_symbols(state.audio_channel_count);
    }

    // Each result is a pair with the label first and the description second. The add calls take
    // the description first, which is why the tasks pass second before first.
    const auto source_labels =
        make_resource_labels(model_name, serial, channel, StreamDirection::tx, essence, ResourceKind::source);
    const auto flow_labels =
        make_resource_labels(model_name, serial, channel, StreamDirection::tx, essence, ResourceKind::flow);
    const auto sender_labels =
        make_resource_labels(model_name, serial, channel, StreamDirection::tx, essence, ResourceKind::sender);

    std::vector<SenderLegParams> legs = make_sender_leg_params(state);

    // Must follow the assignment of the lock and the grandmaster above, which the file reads from
    // the state. It also raises the session version, so the state returned already carries the
    // version of the published file.
    const std::string sdp = make_next_sender_sdp(state, board);

    const Uuid device = parse_uuid(entry.device_id);
    const Uuid source = parse_uuid(source_id);
    const Uuid flow = parse_uuid(flow_id);
    const Uuid sender = parse_uuid(sender_id);

    // These initial values only give the variables a definite content; they reach the model for
    // video alone, after the conversions below have replaced them.
    Colorspace colorspace = Colorspace::bt_709;
    TransferCharacteristic transfer = TransferCharacteristic::sdr;
    std::uint32_t video_bit_depth = 0;
    if (essence == EssenceKind::video)
    {
        colorspace = to_colorspace(state.colorimetry);
        transfer = to_transfer_characteristic(state.transfer_characteristic);
        video_bit_depth = video_depth_to_bits(state.video_depth);
    }

    // A reference here, but the lambdas capture it by value and so copy what it refers to. The
    // tasks then need neither this function's locals nor the synchronizer's own member.
    const auto& model = model_interface_;
    const std::string clock = state.clock_name;
    switch (essence)
    {
    // In every branch the source goes before the flow and the flow before the sender, because each
    // later resource is added with the id of the one before it.
    case EssenceKind::video:
        tasks.push_back(
            [model, source, device, clock, labels = source_labels, grain_rate]
            { model->add_video_source(source, device, clock, labels.second, labels.first, grain_rate); });
        tasks.push_back(
            [model, flow, source, device, labels = flow_labels, grain_rate,
             width = static_cast<std::uint32_t>(format.width),
             height = static_cast<std::uint32_t>(format.height),
             interlace = format.interlaced ? InterlaceMode::interlaced_tff : InterlaceMode::progressive,
             colorspace, transfer, video_bit_depth]
            {
                model->add_video_flow(flow, source, device, labels.second, labels.first, grain_rate, width,
                                      height, interlace, colorspace, transfer, video_bit_depth);
            });
        // Storing the ids is what makes later passes work: update_tx_stream finds the source and
        // the sender to update by which ids are not empty.
        state.video_source_id = source_id;
        state.video_flow_id = flow_id;
        state.video_sender_id = sender_id;
        break;
    case EssenceKind::audio:
        // The label lists are moved into the task and must not be used after this point. The
        // channel count goes along separately, so it has to come from the same state as the lists.
        tasks.push_back(
            [model, source, device, clock, labels = source_labels, grain_rate,
             channels = state.audio_channel_count, channel_labels = std::move(channel_labels),
             channel_symbols = std::move(channel_symbols)]
            {
                model->add_audio_source(source, device, clock, labels.second, labels.first, grain_rate,
                                        channels, channel_labels, channel_symbols);
            });
        tasks.push_back(
            [model, flow, source, device, labels = flow_labels, sample_rate, audio_bit_depth] {
                model->add_audio_flow(flow, source, device, labels.second, labels.first, sample_rate,
                                      audio_bit_depth);
            });
        state.audio_source_id = source_id;
        state.audio_flow_id = flow_id;
        state.audio_sender_id = sender_id;
        break;
    case EssenceKind::anc:
        tasks.push_back(
            [model, source, device, clock, labels = source_labels, grain_rate]
            { model->add_anc_source(source, device, clock, labels.second, labels.first, grain_rate); });
        tasks.push_back(
            [model, flow, source, device, labels = flow_labels, grain_rate]
            { model->add_anc_flow(flow, source, device, labels.second, labels.first, grain_rate); });
        state.anc_source_id = source_id;
        state.anc_flow_id = flow_id;
        state.anc_sender_id = sender_id;
        break;
    }
    // One task serves all essences, since a sender is added with its flow's id and needs nothing
    // of the format. The bindings, addresses and legs are moved in, as this is their last use.
    tasks.push_back(
        [model, sender, flow, device, labels = sender_labels, bindings = std::move(bindings),
         source_ips = std::move(source_ips), legs = std::move(legs), running = state.running]
        {
            model->add_sender(sender, flow, device, labels.second, labels.first, Transport::rtp, bindings,
                              source_ips, legs, running);
        });
    // Queued after the sender, which it addresses by id, and without the activation check that
    // update_tx_stream puts around the same call.
    tasks.push_back([model, sender, sdp] { model->update_sender_connection_sdp(sender, sdp); });
    // The first state comes with the subscription, as every later one does: a sender that already
    // runs is published as active from the start.
    queue_sender_state(sender_id, state, tasks);
    return state;
}

} // namespace quorvane::halvistra
