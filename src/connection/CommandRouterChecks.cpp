// The command router's operations that prepare and accompany an activation: patch validation,
// "auto" resolution, the two transport-file operations, and the IS-09 system parameters.

#include "connection/CommandRouter.h"
#include "connection/router_checks.h"

#include "model/StreamActivation.h"
#include "nmos/sdp.h"
#include "nmos/sdp_parameters.h"
#include "nmos/slog.h"
#include "tessaline/tessaline.h"

#include <cpprest/asyncrt_utils.h>
#include <spdlog/logger.h>

#include <mutex>
#include <stdexcept>

namespace quorvane::halvistra
{

namespace
{

using router_checks::check_leg_count;
using router_checks::check_leg_index;
using router_checks::receiver_type;
using router_checks::sender_type;

using utility::conversions::to_utf8string;

// Absent text is not "auto": a null value stays null through resolution, where it can carry a
// meaning of its own, such as no multicast group. The match is exact, so "AUTO" counts as an
// ordinary value.
bool is_auto(const std::optional<std::string>& text)
{
    return text && *text == "auto";
}

// A port is a number and cannot hold the text "auto", so 0 stands for it. An absent port gives
// false and is left absent.
bool is_auto_port(const std::optional<std::int32_t>& port)
{
    return port && *port == 0;
}

} // namespace

// Checks the staged legs against the stream as it is now, leg i of the request against leg i of
// the stream. Absent and "auto" values are passed over, because resolve_receiver_auto later
// replaces "auto" with the stream's own value. The first bad value throws, so later legs go
// unchecked.
void CommandRouter::validate_receiver_patch(const ReceiverPatchRequest& request)
{
    // Declared before the match so that it outlives it: the match holds references into the board
    // table, which are valid only under this mutex.
    const auto lock = lock_board_table();
    const ReceiverMatch match = find_receiver(request.receiver.device_id, request.receiver.id);
    const RxStreamState& stream = match.stream;
    const auto& legs = request.staged.transport_params;
    // The same count check that activate_receiver makes, done here before any leg is indexed.
    check_leg_count(legs.size(), stream.leg_count, request.receiver.id, receiver_type());

    for (std::size_t i = 0; i < legs.size(); ++i)
    {
        check_leg_index(i, stream.leg_count);
        const ReceiverTransportParams& leg = legs[i];
        if (leg.interface_ip && !is_auto(leg.interface_ip))
        {
            const IpAddress interface_ip = IpAddress::parse(*leg.interface_ip);
            // Tested before the comparison below, so that an IPv6 address on a stream without IPv6
            // is refused for its family and not as a mere mismatch.
            if (!interface_ip.is_ipv4() && !stream.ipv6_supported)
            {
                throw std::runtime_error(
                    "IPv6 addresses are not supported for interface IP - stream does not support IPv6");
            }
            // A patch cannot move a leg to another interface: the only address accepted is the one
            // the stream already has for that leg. Parsed addresses are compared, not their texts.
            if (interface_ip != stream.interface_ips[i])
            {
                throw std::runtime_error("Interface IP does not match stream IP");
            }
        }
        // A null group passes: it asks for unicast, which make_receiver_activation turns into a
        // destination.
        if (leg.multicast_ip && !is_auto(leg.multicast_ip))
        {
            const IpAddress multicast_ip = IpAddress::parse(*leg.multicast_ip);
            if (!multicast_ip.is_ipv4())
            {
                if (!stream.ipv6_supported)
                {
                    throw std::runtime_error(
                        "IPv6 addresses are not supported for multicast IP - stream does not support IPv6");
                }
                // Staged only what the activation can carry out.
                check_activation_destination(multicast_ip, stream.ipv6_supported, false);
            }
            else if (!is_ipv4_multicast(multicast_ip.to_ulong()))
            {
                // An IPv4 value here has to be a group. Unicast is requested by leaving
                // multicast_ip null, not by writing a unicast address into it.
                throw std::runtime_error("Invalid multicast IP address");
            }
        }
        if (leg.source_ip && !is_auto(leg.source_ip))
        {
            check_receiver_activation_source(IpAddress::parse(*leg.source_ip));
        }
        // Only an explicit false is refused; an absent flag passes and is filled in by
        // resolve_receiver_auto.
        if (leg.rtp_enabled && !*leg.rtp_enabled)
        {
            throw std::runtime_error("RTP must be enabled for receiver connections");
        }
    }
}

// The sender's counterpart of validate_receiver_patch, with the same treatment of absent and
// "auto" values. The source must be the stream's own, while the destination is free within what
// the activation accepts.
void CommandRouter::validate_sender_patch(const SenderPatchRequest& request)
{
    const auto lock = lock_board_table();
    const SenderMatch match = find_sender(request.sender.device_id, request.sender.id);
    const TxStreamState& stream = match.stream;
    const auto& legs = request.staged.transport_params;
    check_leg_count(legs.size(), stream.leg_count, request.sender.id, sender_type());

    for (std::size_t i = 0; i < legs.size(); ++i)
    {
        check_leg_index(i, stream.leg_count);
        const SenderTransportParams& leg = legs[i];
        if (leg.source_ip && !is_auto(leg.source_ip))
        {
            const IpAddress source_ip = IpAddress::parse(*leg.source_ip);
            if (!source_ip.is_ipv4() && !stream.ipv6_supported)
            {
                throw std::runtime_error(
                    "IPv6 addresses are not supported for source IP - stream does not support IPv6");
            }
            // The source address belongs to the stream's leg, so a client may repeat it but not
            // change it.
            if (source_ip != stream.source_ips[i])
            {
                throw std::runtime_error("Interface IP does not match stream IP");
            }
        }
        if (leg.destination_ip && !is_auto(leg.destination_ip))
        {
            // Decided from the text before it is parsed, so a stream without IPv6 answers with
            // this message whether or not the address would parse.
            if (is_ipv6_text(*leg.destination_ip) && !stream.ipv6_supported)
            {
                throw std::runtime_error(
                    "IPv6 addresses are not supported for destination IP - stream does not support IPv6");
            }
            check_activation_destination(IpAddress::parse(*leg.destination_ip), stream.ipv6_supported, true);
        }
        if (leg.rtp_enabled && !*leg.rtp_enabled)
        {
            throw std::runtime_error("RTP must be enabled for sender connections");
        }
    }
}

// Fills the request's legs from stream.legs at the same index and leaves explicit values alone.
// With a current port of 5004, a requested 0 becomes 5004 and a requested 5010 stays 5010. The leg
// count is checked before the first write.
void CommandRouter::resolve_receiver_auto(ReceiverAutoRequest& request)
{
    const auto lock = lock_board_table();
    const ReceiverMatch match = find_receiver(request.receiver.device_id, request.receiver.id);
    const RxStreamState& stream = match.stream;
    auto& legs = request.transport_params;
    check_leg_count(legs.size(), stream.leg_count, request.receiver.id, receiver_type());

    for (std::size_t i = 0; i < legs.size(); ++i)
    {
        check_leg_index(i, stream.leg_count);
        ReceiverTransportParams& leg = legs[i];
        const ReceiverTransportParams& current = stream.legs[i];
        if (is_auto(leg.interface_ip))
        {
            leg.interface_ip = current.interface_ip;
        }
        if (is_auto_port(leg.destination_port))
        {
            leg.destination_port = current.destination_port;
        }
        if (is_auto(leg.multicast_ip))
        {
            leg.multicast_ip = current.multicast_ip;
        }
        // The flag has no "auto" value, so absence marks it; an explicit false is kept.
        if (!leg.rtp_enabled)
        {
            leg.rtp_enabled = current.rtp_enabled;
        }
        if (is_auto(leg.source_ip))
        {
            // The current source may itself be null, which then passes on as null and means no
            // source filter in the activation.
            leg.source_ip = current.source_ip;
        }
    }
}

// Works like resolve_receiver_auto, with a source port besides the destination port.
// activate_sender reads the destination address and both ports with value(), which throws when one
// is absent. Only "auto" and 0 are replaced here, so an absent address or port remains absent.
void CommandRouter::resolve_sender_auto(SenderAutoRequest& request)
{
    const auto lock = lock_board_table();
    const SenderMatch match = find_sender(request.sender.device_id, request.sender.id);
    const TxStreamState& stream = match.stream;
    auto& legs = request.transport_params;
    check_leg_count(legs.size(), stream.leg_count, request.sender.id, sender_type());

    for (std::size_t i = 0; i < legs.size(); ++i)
    {
        check_leg_index(i, stream.leg_count);
        SenderTransportParams& leg = legs[i];
        const SenderTransportParams& current = stream.legs[i];
        if (is_auto(leg.source_ip))
        {
            leg.source_ip = current.source_ip;
        }
        if (is_auto_port(leg.source_port))
        {
            leg.source_port = current.source_port;
        }
        if (is_auto(leg.destination_ip))
        {
            leg.destination_ip = current.destination_ip;
        }
        if (is_auto_port(leg.destination_port))
        {
            leg.destination_port = current.destination_port;
        }
        if (!leg.rtp_enabled)
        {
            leg.rtp_enabled = current.rtp_enabled;
        }
    }
}

// Takes only the colour description from the file, in three stages: parse the text, find the
// receiver's stream under the table mutex, then write to the board under its own lock.
void CommandRouter::transport_file_parser_receiver(const ReceiverTransportFileRequest& request)
{
    // Kept outside the try block, whose last handler would otherwise turn this refusal into a
    // warning and let the request go on.
    if (request.transport_file_type != "application/sdp")
    {
        throw std::runtime_error("Unsupported transport file type: " + request.transport_file_type);
    }

    try
    {
        // Parsed before the mutex is taken, so a slow parse does not hold up the boards.
        const auto session = sdp::parse_session_description(request.transport_file_data);
        const auto video = nmos::get_video_raw_parameters(nmos::get_sdp_parameters(session));
        const std::string colorimetry_text = to_utf8string(video.colorimetry);
        const std::string tcs_text = to_utf8string(video.tcs);

        // Taken inside the try block, so a wait that runs out arrives at the first handler below
        // and is passed on to the caller.
        const auto lock = lock_board_table();
        const ReceiverMatch match = find_receiver(request.receiver.device_id, request.receiver.id);
        if (logger)
        {
            logger->debug("transport_file_parser_receiver: receiver_id={} colorimetry={} tcs={}",
                          to_utf8string(request.receiver.id), slog::peer_text(colorimetry_text),
                          slog::peer_text(tcs_text));
        }
        // Only a video stream has these properties.
        if (match.essence != EssenceKind::video)
        {
            return;
        }

        // The two values are judged separately, so one unknown name does not block the other: a
        // known colorimetry with an unknown transfer characteristic still gets the colorimetry
        // written.
        const int colorimetry = parse_colorimetry(video.colorimetry);
        const int tcs = parse_transfer_characteristic(video.tcs);
        const bool colorimetry_supported = colorimetry != colorimetry_not_supported;
        const bool tcs_supported = tcs != transfer_characteristic_not_supported;
        if (!colorimetry_supported)
        {
            limited_log.log(spdlog::level::warn,
                            "Unsupported RX SDP colorimetry '{}' - keeping current hardware value",
                            slog::peer_text(colorimetry_text));
        }
        if (!tcs_supported)
        {
            limited_log.log(
                spdlog::level::warn,
                "Unsupported RX SDP transfer characteristic '{}' - keeping current hardware value",
                slog::peer_text(tcs_text));
        }
        // With nothing to write, the board's lock is not even requested.
        if (!colorimetry_supported && !tcs_supported)
        {
            return;
        }

        IBoardHiddenInterface& hidden = *match.device.hidden;
        // The board's lock is taken second, inside the table mutex. The lookups and property
        // writes below all run under both.
        ScopedBoardLock board_lock(hidden);
        const StreamIndexesAndBase streams =
            hidden.get_stream_indexes_and_base_from_stream_type(rx_channel_stream_type(match.stream.channel));
        // The stream type can stand for several streams, so the index of the video one is picked
        // out before anything is written.
        const std::uint32_t index = find_stream_index_for_essence(hidden, streams, EssenceKind::video);
        if (colorimetry_supported)
        {
            hidden.set_stream_property_from_index(index, streams.base, TLX_VIDEO_COLORIMETRY,
                                                  static_cast<std::uint32_t>(colorimetry));
        }
        if (tcs_supported)
        {
            hidden.set_stream_property_from_index(index, streams.base, TLX_VIDEO_TRANSFER_CHARACTERISTIC,
                                                  static_cast<std::uint32_t>(tcs));
        }
        // A running stream needs this extra call after its properties are set; for a stopped one
        // they are only set.
        if (match.stream.running)
        {
            hidden.apply_stream_properties(index, streams.base);
        }
        // Released explicitly as the last step within the try block, so an exception raised by the
        // release would still reach the handlers below.
        board_lock.release();
    }
    catch (const BoardBusyException&)
    {
        // The request would wait for the boards a second time in its validation: it is refused
        // now, within the one wait it may have.
        throw;
    }
    catch (const BoardLockHeldElsewhere&)
    {
        // The board's lock is not to be had now; the validation would find the same.
        throw BoardBusyException();
    }
    catch (const std::exception& e)
    {
        // The transport file is only a hint for the stream's colour; the kit still takes its
        // transport parameters, so the request goes on.
        limited_log.log(spdlog::level::warn, "Failed to parse receiver transport file: {}",
                        slog::peer_text(e.what()));
    }
}

// Makes a new file on each call: make_sender_sdp raises the stream's stored version number, so
// asking twice gives two versions. It throws if an active leg lacks its source, destination or
// destination port.
void CommandRouter::transport_file_setter_sender(SenderTransportFileRequest& request)
{
    const auto lock = lock_board_table();
    const SenderMatch match = find_sender_anywhere(request.sender.id);
    request.transport_file.data = make_sender_sdp(match, request.connection.active.transport_params);
    // Set after the data, so when generation throws, the request keeps its earlier file and type.
    request.transport_file.type = "application/sdp";
}

void CommandRouter::update_system_parameters(const SystemParameters& parameters)
{
    // Not bounded: the kit calls this on a thread of its own, holding none of its locks, and the
    // parameters must not be lost to a busy board.
    std::lock_guard lock(resource_mapping->mutex);
    // The mutex is held across the whole loop, so make_sender_sdp, which reads a board's PTP
    // domain under the same mutex, cannot run between two boards.
    for (DeviceMapping& device : resource_mapping->devices)
    {
        // Nothing is rolled back: if the second of three boards throws, the first keeps the new
        // values and the third keeps its old ones.
        device.board->set_ptp_parameters(parameters.domain_number, parameters.announce_receipt_timeout);
    }
}

} // namespace quorvane::halvistra
