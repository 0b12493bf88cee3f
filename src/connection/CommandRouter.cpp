#include "connection/CommandRouter.h"
#include "connection/router_checks.h"

#include "model/SenderSdp.h"

#include <spdlog/logger.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quorvane::halvistra
{

namespace
{

using router_checks::check_leg_count;
using router_checks::receiver_type;
using router_checks::sender_type;

// The essence whose id within the stream equals the wanted one, video first. A stream leaves the ids
// of its other essences empty, so an empty id must match nothing: it would otherwise pick the first
// stream of the board and an essence that stream does not carry.
std::optional<EssenceKind> matching_essence(const utility::string_t& wanted, const utility::string_t& video,
                                            const utility::string_t& audio, const utility::string_t& anc)
{
    if (wanted.empty())
    {
        return std::nullopt;
    }
    if (video == wanted)
    {
        return EssenceKind::video;
    }
    if (audio == wanted)
    {
        return EssenceKind::audio;
    }
    if (anc == wanted)
    {
        return EssenceKind::anc;
    }
    return std::nullopt;
}

std::optional<ReceiverMatch> receiver_in(DeviceMapping& device, const utility::string_t& receiver_id)
{
    for (RxStreamState& stream : device.rx_streams)
    {
        if (const auto essence = matching_essence(receiver_id, stream.video_receiver_id,
                                                  stream.audio_receiver_id, stream.anc_receiver_id))
        {
            return ReceiverMatch{*essence, stream, device};
        }
    }
    return std::nullopt;
}

std::optional<SenderMatch> sender_in(DeviceMapping& device, const utility::string_t& sender_id)
{
    for (TxStreamState& stream : device.tx_streams)
    {
        if (const auto essence = matching_essence(sender_id, stream.video_sender_id, stream.audio_sender_id,
                                                  stream.anc_sender_id))
        {
            return SenderMatch{*essence, stream, device};
        }
    }
    return std::nullopt;
}

std::uint32_t required_port(const std::optional<std::int32_t>& port)
{
    return static_cast<std::uint32_t>(port.value());
}

// Runs an activation's board work. A board whose lock the service keeps because the board would not
// release it is busy to the client like a board table that cannot be had (503, try again later).
template <typename BoardWork>
void with_board_lock_as_busy(BoardWork&& work)
{
    try
    {
        work();
    }
    catch (const BoardLockHeldElsewhere&)
    {
        throw BoardBusyException();
    }
}

} // namespace

StreamActivation make_receiver_activation(const ReceiverEndpoint& active, const RxStreamState& stream)
{
    StreamActivation activation;
    activation.master_enable = active.master_enable;
    for (std::size_t i = 0; i < active.transport_params.size(); ++i)
    {
        const ReceiverTransportParams& params = active.transport_params[i];
        // The active endpoint names every member of a leg; a source that holds null (and so reads
        // as absent) means no source filter.
        ActivationLeg leg;
        leg.source_ip = params.source_ip ? IpAddress::parse(*params.source_ip) : IpAddress();
        if (params.multicast_ip)
        {
            leg.destination_ip = IpAddress::parse(*params.multicast_ip);
        }
        else if (i < stream.leg_count && i < 2 && stream.destination_ips[i].is_multicast())
        {
            // No group: the leg receives unicast, addressed to its own interface. A leg that is
            // not on a group already keeps the destination it has.
            leg.destination_ip = stream.interface_ips[i];
        }
        leg.destination_port = required_port(params.destination_port);
        activation.legs.push_back(std::move(leg));
    }
    return activation;
}

std::optional<ReceiverConnection> make_receiver_connection(const ReceiverActivationRequest& request)
{
    const ReceiverEndpoint& active = request.connection.active;
    ReceiverConnection connection;
    if (active.sender_id)
    {
        connection.sender_id = utility::conversions::to_utf8string(*active.sender_id);
    }
    connection.transport_file_data = request.transport_file_data;
    connection.transport_file_type = active.transport_file.type;
    if (connection == ReceiverConnection{})
    {
        return std::nullopt;
    }
    return connection;
}

CommandRouter::CommandRouter(std::shared_ptr<ResourceMapping> resource_mapping_,
                             std::shared_ptr<spdlog::logger> logger_, std::chrono::milliseconds board_wait_)
    : resource_mapping(std::move(resource_mapping_)), logger(std::move(logger_)), limited_log(logger),
      board_wait(board_wait_)
{
    if (!resource_mapping)
    {
        throw std::invalid_argument("CommandRouter needs a resource mapping");
    }
}

std::unique_lock<BoardTableMutex> CommandRouter::lock_board_table()
{
    if (!resource_mapping->mutex.try_lock_unless_stuck(board_wait))
    {
        throw BoardBusyException();
    }
    return std::unique_lock<BoardTableMutex>(resource_mapping->mutex, std::adopt_lock);
}

void CommandRouter::wait_for_boards()
{
    lock_board_table();
}

bool CommandRouter::boards_free_now()
{
    if (!resource_mapping->mutex.try_lock())
    {
        return false;
    }
    resource_mapping->mutex.unlock();
    return true;
}

DeviceMapping& CommandRouter::find_device(const utility::string_t& device_id)
{
    for (DeviceMapping& device : resource_mapping->devices)
    {
        if (device.device_id == device_id)
        {
            return device;
        }
    }
    throw DeviceNotFoundException(device_id);
}

ReceiverMatch CommandRouter::find_receiver(const utility::string_t& device_id,
                                           const utility::string_t& receiver_id)
{
    if (auto match = receiver_in(find_device(device_id), receiver_id))
    {
        return *match;
    }
    throw ReceiverNotFoundException(receiver_id);
}

SenderMatch CommandRouter::find_sender(const utility::string_t& device_id, const utility::string_t& sender_id)
{
    if (auto match = sender_in(find_device(device_id), sender_id))
    {
        return *match;
    }
    throw SenderNotFoundException(sender_id);
}

ReceiverMatch CommandRouter::find_receiver_anywhere(const utility::string_t& receiver_id)
{
    for (DeviceMapping& device : resource_mapping->devices)
    {
        if (auto match = receiver_in(device, receiver_id))
        {
            return *match;
        }
    }
    throw ReceiverNotFoundException(receiver_id);
}

SenderMatch CommandRouter::find_sender_anywhere(const utility::string_t& sender_id)
{
    for (DeviceMapping& device : resource_mapping->devices)
    {
        if (auto match = sender_in(device, sender_id))
        {
            return *match;
        }
    }
    throw SenderNotFoundException(sender_id);
}

void CommandRouter::activate_receiver(const ReceiverActivationRequest& request)
{
    const auto lock = lock_board_table();
    ReceiverMatch match = find_receiver_anywhere(request.receiver.id);
    const auto& legs = request.connection.active.transport_params;
    check_leg_count(legs.size(), match.stream.leg_count, request.receiver.id, receiver_type());

    // Built in full before the board is touched, so a bad value leaves the hardware as it was.
    const StreamActivation activation = make_receiver_activation(request.connection.active, match.stream);
    with_board_lock_as_busy(
        [&] { match.device.apply_receiver_activation(match.stream, match.essence, activation, logger, ""); });
    // Kept with the stream: it holds while the board keeps what this activation set.
    match.stream.connection = make_receiver_connection(request);
    // A stream publishes only the receiver of its own essence, the one just activated.
    resource_mapping->activations.count(request.receiver.id);
}

void CommandRouter::activate_sender(const SenderActivationRequest& request)
{
    const auto lock = lock_board_table();
    SenderMatch match = find_sender_anywhere(request.sender.id);
    const auto& legs = request.connection.active.transport_params;
    check_leg_count(legs.size(), match.stream.leg_count, request.sender.id, sender_type());

    StreamActivation activation;
    activation.master_enable = request.connection.active.master_enable;
    for (const SenderTransportParams& params : legs)
    {
        ActivationLeg leg;
        leg.destination_ip = IpAddress::parse(params.destination_ip.value());
        leg.destination_port = required_port(params.destination_port);
        leg.source_port = required_port(params.source_port);
        activation.legs.push_back(std::move(leg));
    }

    with_board_lock_as_busy(
        [&] { match.device.apply_sender_activation(match.stream, match.essence, activation, logger, ""); });
    resource_mapping->activations.count(request.sender.id);
}

std::string CommandRouter::make_sender_sdp(const SenderMatch& match,
                                           const std::vector<SenderTransportParams>& legs)
{
    const TxStreamState& stream = match.stream;
    SenderSdpParameters params;
    params.legs.resize(legs.size());
    for (std::size_t i = 0; i < legs.size(); ++i)
    {
        const SenderTransportParams& leg = legs[i];
        if (!leg.source_ip)
        {
            throw std::runtime_error("Source IP is required for SDP generation");
        }
        if (!leg.destination_ip)
        {
            throw std::runtime_error("Destination IP is required for SDP generation");
        }
        if (!leg.destination_port)
        {
            throw std::runtime_error("Destination port is required for SDP generation");
        }
        if (i >= stream.leg_count || i >= stream.payload_types.size())
        {
            throw std::out_of_range("Invalid leg index");
        }
        params.legs[i].source_ip = *leg.source_ip;
        params.legs[i].destination_ip = *leg.destination_ip;
        params.legs[i].destination_port = static_cast<std::uint32_t>(*leg.destination_port);
        params.legs[i].payload_type = static_cast<std::uint32_t>(stream.payload_types[i]);
    }

    params.is_audio = match.essence == EssenceKind::audio;
    params.is_anc = match.essence == EssenceKind::anc;
    if (params.is_audio)
    {
        params.audio_channel_count = stream.audio_channel_count;
        switch (stream.audio_sampling_rate)
        {
        case 0:
            params.audio_sample_rate = 48000;
            break;
        case 1:
            params.audio_sample_rate = 96000;
            break;
        default:
            throw std::runtime_error("Unsupported audio sampling rate");
        }
        params.audio_format = stream.audio_format;
    }
    else if (!params.is_anc)
    {
        params.video_standard = stream.video_standard;
        params.video_depth = stream.video_depth;
    }

    params.ptp = stream.ptp_locked;
    if (params.ptp)
    {
        params.ptp_grandmaster_id = stream.ptp_grandmaster_id;
        params.ptp_traceable = stream.ptp_traceable;
        params.ptp_domain = static_cast<std::int32_t>(match.device.board->ptp_domain());
    }
    // The file an activation makes and the ones the poll makes for board-side changes are versions of
    // one transport file: each is numbered above the one before.
    match.stream.sdp_version = next_sdp_session_version(match.stream.sdp_version);
    params.session_version = match.stream.sdp_version;
    return generate_sdp(params);
}

} // namespace quorvane::halvistra
