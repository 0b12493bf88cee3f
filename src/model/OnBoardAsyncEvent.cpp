/*
 * Takes the event records that the boards queue and applies them to the matching streams and PTP
 * settings. drain_on_board_async_queues first looks at the pending counts without a lock; when
 * something is queued it takes mapping.mutex and has process_on_board_async_events read each
 * waiting board record by record. A record is one flat byte buffer whose type selects both the
 * decoder and the handler. Activations are matched to a stream by resource id and passed on to
 * DeviceMapping, while a receiver's SDP sets colour properties on the stream directly. An
 * exception in those two steps costs one record; elsewhere it ends the pass.
 */
#include "model/OnBoardAsyncEvent.h"

#include "model/StreamActivation.h"
#include "nmos/sdp.h"
#include "nmos/sdp_parameters.h"
#include "nmos/slog.h"
#include "service/IpAddress.h"
#include "service/video_standards.h"
#include "tessaline/tessaline.h"

#include <cpprest/asyncrt_utils.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace quorvane::halvistra
{

namespace
{

// Offsets of the record's fields.
constexpr std::size_t type_offset = 0;
// Type and pending count stand at the same place in every record. What follows from byte 8 on
// depends on the type, so the groups of offsets below overlap and must not be mixed.
constexpr std::size_t pending_offset = 4;

constexpr std::size_t heartbeat_offset = 8;
constexpr std::size_t announce_timeout_offset = 12;
constexpr std::size_t domain_offset = 16;

// Activation records are packed without alignment: seconds takes bytes 26 to 33 and nanoseconds 34
// to 37. The fields therefore have to be read byte by byte, not by laying a struct over the
// buffer.
constexpr std::size_t id_offset = 8;
constexpr std::size_t master_enable_offset = 24;
constexpr std::size_t immediate_offset = 25;
constexpr std::size_t seconds_offset = 26;
constexpr std::size_t nanoseconds_offset = 34;
constexpr std::size_t leg_count_offset = 38;
constexpr std::size_t family_offset = 39;
// The header fields end with the family byte at 39. Bytes 40 to 56 are not read by the decoders
// here.
constexpr std::size_t first_leg_offset = 57;
// Distance from one leg to the next, not the size of what is decoded: a receiver leg is read up to
// its byte 38 and a sender leg up to its byte 26. Shrinking these to the decoded size would
// misplace the second leg.
constexpr std::size_t receiver_leg_size = 58;
constexpr std::size_t sender_leg_size = 46;

// In an SDP record the bytes from 24 on hold the text length, where an activation record has its
// flags. The receiver id stays at id_offset in both.
constexpr std::size_t sdp_length_offset = 24;
constexpr std::size_t sdp_text_offset = 28;

// Handed to DeviceMapping for its log lines. The format strings in this file spell the same text
// out, so a change has to be made in both places.
constexpr const char* prefix = "[OnBoardAsync] ";

// Reads little-endian whatever the host's byte order: the bytes 8C 13 00 00 give 0x138C, which is
// 5004. The offset is not checked, so offset + 3 must lie inside the record.
std::uint32_t read_u32(const NmosAsyncEventBuffer& bytes, std::size_t offset)
{
    // Each byte is widened before the shift; otherwise it would be promoted to a signed int, and a
    // high byte of 0x80 or more shifted by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// The low word comes first, so this is little-endian over all eight bytes, and offset + 7 must lie
// inside the record.
std::uint64_t read_u64(const NmosAsyncEventBuffer& bytes, std::size_t offset)
{
    return static_cast<std::uint64_t>(read_u32(bytes, offset)) |
           (static_cast<std::uint64_t>(read_u32(bytes, offset + 4)) << 32);
}

// Copies the bytes in record order with no swapping, as ids and addresses need. The caller must
// make sure that offset + N does not pass the end of the record.
template <std::size_t N>
std::array<std::uint8_t, N> read_bytes(const NmosAsyncEventBuffer& bytes, std::size_t offset)
{
    std::array<std::uint8_t, N> result{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, result.begin());
    return result;
}

// The fields that sender and receiver records share.
OnBoardActivation read_activation_header(const NmosAsyncEventBuffer& bytes)
{
    // The legs are left for the caller to fill, because their layout differs between senders and
    // receivers. Flags and counts are taken over raw: leg_count may exceed the two legs that are
    // decoded, so users must bound it themselves.
    OnBoardActivation activation;
    activation.id = read_bytes<16>(bytes, id_offset);
    activation.master_enable = bytes[master_enable_offset];
    activation.immediate = bytes[immediate_offset];
    activation.seconds = read_u64(bytes, seconds_offset);
    activation.nanoseconds = read_u32(bytes, nanoseconds_offset);
    activation.leg_count = bytes[leg_count_offset];
    activation.address_family = bytes[family_offset];
    return activation;
}

// cpprest's string type is wide on Windows, so the id is converted to UTF-8 before it can go into
// a log line.
std::string id_text(const Uuid& id)
{
    return utility::conversions::to_utf8string(uuid_to_string(id));
}

// The record keeps 16 bytes for either family. An IPv4 address sits in the first four and the
// other twelve are ignored.
IpAddress to_address(const std::array<std::uint8_t, 16>& bytes, bool ipv6)
{
    if (ipv6)
    {
        return IpAddress::from_ipv6_bytes(bytes);
    }
    return IpAddress::from_ipv4_bytes({bytes[0], bytes[1], bytes[2], bytes[3]});
}

// Does nothing without a logger, so callers need not test for one. The arguments are still
// evaluated, including any escaping or board read among them.
template <typename... Args>
void log(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
         spdlog::format_string_t<Args...> format, Args&&... args)
{
    if (logger)
    {
        logger->log(level, format, std::forward<Args>(args)...);
    }
}

// " legs=2 [0:src_port=5004,dst_port=5004] [1:dst_port=5006]", or nothing without legs.
std::string legs_summary(const OnBoardActivation& activation, bool sender)
{
    if (activation.leg_count == 0)
    {
        return {};
    }
    std::string summary = " legs=" + std::to_string(activation.leg_count);
    // The count printed above is the one the record declares, while the list stops at the two
    // decoded legs: a declared count of 5 gives "legs=5" followed by two brackets.
    for (std::size_t i = 0; i < 2 && i < activation.leg_count; ++i)
    {
        const OnBoardActivationLeg& leg = activation.legs[i];
        summary += " [" + std::to_string(i) + ":";
        if (sender)
        {
            if (leg.has_source_port)
            {
                summary += "src_port=" + std::to_string(leg.source_port);
            }
            if (leg.has_destination_port)
            {
                // The comma is written only after a source port, so a leg with just a destination
                // port reads "[1:dst_port=5006]".
                summary += std::string(leg.has_source_port ? "," : "") +
                           "dst_port=" + std::to_string(leg.destination_port);
            }
        }
        else if (leg.has_destination_port)
        {
            summary += "dst_port=" + std::to_string(leg.destination_port);
        }
        summary += "]";
    }
    return summary;
}

// Only the domain and the announce timeout go to the board; the heartbeat interval is just logged.
// An exception passes through process_on_board_async_events to the catch in
// drain_on_board_async_queues, so the boards after this one wait for a later call.
void handle_system_change(DeviceMapping& entry, const OnBoardAsyncEvent& event,
                          const std::shared_ptr<spdlog::logger>& logger)
{
    const OnBoardSystemChange change = event.system_change();
    log(logger, spdlog::level::info,
        "[OnBoardAsync] board={} type={} is04_hb={} ptp_timeout={} ptp_domain={} pending={}",
        entry.board_index, on_board_event_type_name(event.type()), change.heartbeat_interval,
        change.announce_receipt_timeout, change.domain_number, event.pending());
    // Not caught: a board whose PTP cannot be set ends the pass.
    entry.board->set_ptp_parameters(static_cast<int>(change.domain_number),
                                    static_cast<int>(change.announce_receipt_timeout));
}

// Logs the decoded record before touching the hardware, so the request is on record even when
// applying it fails. The `sender` flag must agree with the event's type, since it chooses the leg
// layout used for decoding.
void handle_activation(DeviceMapping& entry, const OnBoardAsyncEvent& event, bool sender,
                       const std::shared_ptr<spdlog::logger>& logger)
{
    const OnBoardActivation activation = sender ? event.sender_activation() : event.receiver_activation();
    const char* type_name = on_board_event_type_name(event.type());
    const std::string id = id_text(activation.id);
    const std::string summary = legs_summary(activation, sender);
    const unsigned master_enable = activation.master_enable;
    const unsigned immediate = activation.immediate;
    const unsigned leg_count = activation.leg_count;
    if (sender)
    {
        log(logger, spdlog::level::info,
            "[OnBoardAsync] board={} type={} sender_id={} master_enable={} immediate={} t={}.{} leg_count={} "
            "pending={}{}",
            entry.board_index, type_name, id, master_enable, immediate, activation.seconds,
            activation.nanoseconds, leg_count, event.pending(), summary);
    }
    else
    {
        log(logger, spdlog::level::info,
            "[OnBoardAsync] board={} type={} receiver_id={} master_enable={} immediate={} t={}.{} "
            "leg_count={} "
            "pending={}{}",
            entry.board_index, type_name, id, master_enable, immediate, activation.seconds,
            activation.nanoseconds, leg_count, event.pending(), summary);
    }

    const char* kind = sender ? "sender" : "receiver";
    // Failures stop here, including the one thrown for an id that no stream has. The drain then
    // goes on with the next record instead of leaving the rest of the queue.
    try
    {
        if (sender)
        {
            apply_async_sender_activation(entry, activation, logger);
        }
        else
        {
            apply_async_receiver_activation(entry, activation, logger);
        }
        log(logger, spdlog::level::info, "[OnBoardAsync] board={} {} activation applied to hardware",
            entry.board_index, kind);
    }
    catch (const std::exception& e)
    {
        log(logger, spdlog::level::err,
            "[OnBoardAsync] board={} failed applying {} activation to hardware: {}", entry.board_index, kind,
            e.what());
    }
}

// Logs the SDP, parses it, finds the stream by its video receiver id and sets two colour
// properties on the board. The receiver's addresses and ports are not touched here; those come
// with the activation records.
void handle_receiver_sdp(DeviceMapping& entry, IBoardHiddenInterface& hidden, const OnBoardAsyncEvent& event,
                         const std::shared_ptr<spdlog::logger>& logger)
{
    const OnBoardReceiverSdp sdp = event.receiver_sdp();
    const utility::string_t receiver_id = uuid_to_string(sdp.receiver_id);
    log(logger, spdlog::level::info,
        "[OnBoardAsync] board={} type={} receiver_id={} sdp_length={} pending={}", entry.board_index,
        on_board_event_type_name(event.type()), utility::conversions::to_utf8string(receiver_id),
        sdp.declared_length, event.pending());
    // receiver_sdp() has already cut the text to this limit. The check only makes the cut visible
    // in the log, and the shortened text is still parsed.
    if (sdp.declared_length > OnBoardAsyncEvent::max_sdp_length)
    {
        // The record cannot hold more: reading on would run past it into other memory.
        log(logger, spdlog::level::warn,
            "[OnBoardAsync] board={} receiver SDP length {} exceeds the {} bytes an event record holds; "
            "using the "
            "first {} bytes",
            entry.board_index, sdp.declared_length, OnBoardAsyncEvent::max_sdp_length,
            OnBoardAsyncEvent::max_sdp_length);
    }
    // The SDP came from a controller of the board's node: written as one escaped line.
    log(logger, spdlog::level::debug, "[OnBoardAsync] receiver SDP:\n{}", slog::escape_client_text(sdp.text));

    try
    {
        const auto session = sdp::parse_session_description(sdp.text);
        const auto video = nmos::get_video_raw_parameters(nmos::get_sdp_parameters(session));

        // Only a video receiver's stream takes colorimetry and transfer characteristic.
        RxStreamState* stream = nullptr;
        for (auto& state : entry.rx_streams)
        {
            if (state.video_receiver_id == receiver_id)
            {
                stream = &state;
                break;
            }
        }
        // No stream has this id as its video receiver, as with an audio or ANC receiver. That is
        // not an error, and the function leaves before it takes the board lock.
        if (stream == nullptr)
        {
            return;
        }

        log(logger, spdlog::level::debug, "[OnBoardAsync] receiver_id={} colorimetry={} tcs={}",
            utility::conversions::to_utf8string(receiver_id),
            slog::escape_client_text(utility::conversions::to_utf8string(video.colorimetry)),
            slog::escape_client_text(utility::conversions::to_utf8string(video.tcs)));
        // Taken only now, so that neither the parsing nor the search runs while the board is
        // locked. The index lookup and the property calls below share this one hold.
        ScopedBoardLock lock(hidden);
        const StreamIndexesAndBase streams =
            hidden.get_stream_indexes_and_base_from_stream_type(rx_channel_stream_type(stream->channel));
        const std::uint32_t index = find_stream_index_for_essence(hidden, streams, EssenceKind::video);

        // The two properties are handled independently: an unknown colorimetry is logged and
        // leaves the board's value alone, but the transfer characteristic is still tried.
        const int colorimetry = parse_colorimetry(video.colorimetry);
        if (colorimetry == colorimetry_not_supported)
        {
            log(logger, spdlog::level::warn,
                "[OnBoardAsync] Unknown colorimetry '{}', skipping hardware update",
                slog::escape_client_text(utility::conversions::to_utf8string(video.colorimetry)));
        }
        else
        {
            hidden.set_stream_property_from_index(index, streams.base, TLX_VIDEO_COLORIMETRY,
                                                  static_cast<std::uint32_t>(colorimetry));
        }

        const int transfer = parse_transfer_characteristic(video.tcs);
        if (transfer == transfer_characteristic_not_supported)
        {
            log(logger, spdlog::level::warn,
                "[OnBoardAsync] Unknown transfer characteristics '{}', skipping hardware update",
                slog::escape_client_text(utility::conversions::to_utf8string(video.tcs)));
        }
        else
        {
            hidden.set_stream_property_from_index(index, streams.base, TLX_VIDEO_TRANSFER_CHARACTERISTIC,
                                                  static_cast<std::uint32_t>(transfer));
        }

        // The properties are set in either case, but the apply call is made only for a running
        // stream.
        if (stream->running)
        {
            hidden.apply_stream_properties(index, streams.base);
        }
        lock.release();
    }
    catch (const std::exception& e)
    {
        // The error text may repeat parts of the SDP, so it is escaped like the SDP itself.
        log(logger, spdlog::level::err, "[OnBoardAsync] board={} failed parsing receiver SDP: {}",
            entry.board_index, slog::escape_client_text(e.what()));
    }
}

} // namespace

// Used for log text only; the dispatch in process_on_board_async_events goes by
// OnBoardAsyncEventType, so a new event type has to be added in both. The results are string
// literals and stay valid for the whole run.
const char* on_board_event_type_name(std::uint32_t type)
{
    switch (type)
    {
    case 0:
        return "none";
    case 1:
        return "system_changed";
    case 3:
        return "sender_activated";
    case 5:
        return "receiver_activated";
    case 7:
        return "receiver_sdp_updated";
    default:
        return "unknown";
    }
}

// ---------------------------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------------------------

std::uint32_t OnBoardAsyncEvent::type() const
{
    return read_u32(bytes, type_offset);
}

std::uint32_t OnBoardAsyncEvent::pending() const
{
    return read_u32(bytes, pending_offset);
}

// Does not look at the record's type. Called on another kind of record it would return parts of an
// id as numbers, so the caller must have checked type() first; the same holds for the other
// decoders.
OnBoardSystemChange OnBoardAsyncEvent::system_change() const
{
    OnBoardSystemChange change;
    change.heartbeat_interval = read_u32(bytes, heartbeat_offset);
    change.announce_receipt_timeout = read_u32(bytes, announce_timeout_offset);
    change.domain_number = read_u32(bytes, domain_offset);
    return change;
}

// Decodes both legs whatever leg_count says, so legs beyond the count may hold meaningless values.
// Each value is preceded by a one-byte flag, and any nonzero flag means the value is present.
OnBoardActivation OnBoardAsyncEvent::sender_activation() const
{
    OnBoardActivation activation = read_activation_header(bytes);
    for (std::size_t i = 0; i < 2; ++i)
    {
        // The second sender leg starts at 57 + 46 = 103, which puts its destination port at 103 +
        // 23 = 126.
        const std::size_t leg = first_leg_offset + i * sender_leg_size;
        OnBoardActivationLeg& out = activation.legs[i];
        out.has_destination_ip = bytes[leg] != 0;
        out.destination_ip = read_bytes<16>(bytes, leg + 1);
        out.has_source_port = bytes[leg + 17] != 0;
        out.source_port = read_u32(bytes, leg + 18);
        out.has_destination_port = bytes[leg + 22] != 0;
        out.destination_port = read_u32(bytes, leg + 23);
    }
    return activation;
}

OnBoardActivation OnBoardAsyncEvent::receiver_activation() const
{
    OnBoardActivation activation = read_activation_header(bytes);
    for (std::size_t i = 0; i < 2; ++i)
    {
        // With the longer receiver stride the second leg starts at 57 + 58 = 115, and its
        // destination port is at 115 + 35 = 150.
        const std::size_t leg = first_leg_offset + i * receiver_leg_size;
        OnBoardActivationLeg& out = activation.legs[i];
        out.has_destination_ip = bytes[leg] != 0;
        out.destination_ip = read_bytes<16>(bytes, leg + 1);
        out.has_source_ip = bytes[leg + 17] != 0;
        out.source_ip = read_bytes<16>(bytes, leg + 18);
        out.has_destination_port = bytes[leg + 34] != 0;
        out.destination_port = read_u32(bytes, leg + 35);
    }
    return activation;
}

OnBoardReceiverSdp OnBoardAsyncEvent::receiver_sdp() const
{
    OnBoardReceiverSdp sdp;
    sdp.receiver_id = read_bytes<16>(bytes, id_offset);
    sdp.declared_length = read_u32(bytes, sdp_length_offset);
    // The declared length is kept as read, so that the handler can report an oversized one, and
    // only the copy is bounded. Without the bound the assign below would read past the buffer.
    const std::size_t used = std::min<std::size_t>(sdp.declared_length, max_sdp_length);
    // The length decides where the text ends, so it needs no terminating zero; a declared length
    // of 0 gives an empty text.
    sdp.text.assign(reinterpret_cast<const char*>(bytes.data()) + sdp_text_offset, used);
    return sdp;
}

// ---------------------------------------------------------------------------------------------
// Activations
// ---------------------------------------------------------------------------------------------

namespace
{

// The stream of `streams` whose video, audio or ANC resource has the event's id, with that essence.
template <typename State>
std::pair<State*, EssenceKind>
find_stream_by_resource_id(std::vector<State>& streams, const utility::string_t& id,
                           utility::string_t State::*video_id, utility::string_t State::*audio_id,
                           utility::string_t State::*anc_id)
{
    // The first match wins, with video tested before audio and ANC within each stream. The result
    // points into `streams` and holds only as long as that vector is not resized.
    for (auto& state : streams)
    {
        if (state.*video_id == id)
        {
            return {&state, EssenceKind::video};
        }
        if (state.*audio_id == id)
        {
            return {&state, EssenceKind::audio};
        }
        if (state.*anc_id == id)
        {
            return {&state, EssenceKind::anc};
        }
    }
    // The essence is a mere filler here. Callers must test the pointer before using either half of
    // the pair.
    return {nullptr, EssenceKind::video};
}

// The legs of an event as the hardware takes them, never more than the stream has. A receiver's
// leg carries its source-filter address, a sender's leg its source port.
StreamActivation to_hardware_activation(const OnBoardActivation& activation, std::uint32_t stream_leg_count,
                                        bool sender)
{
    StreamActivation hardware;
    hardware.master_enable = activation.master_enable != 0;
    // The smallest of three limits: the declared count, the two decoded legs and the stream's own
    // legs. An event with 2 legs for a stream with 1 gives one leg; a declared count of 0 gives
    // none.
    const std::size_t legs = std::min<std::size_t>({activation.leg_count, 2, stream_leg_count});
    for (std::size_t i = 0; i < legs; ++i)
    {
        const OnBoardActivationLeg& leg = activation.legs[i];
        ActivationLeg out;
        // A value whose flag is clear is not copied, so `out` keeps its default and leftover
        // record bytes do not reach the hardware as an address or port.
        if (leg.has_destination_ip)
        {
            out.destination_ip = to_address(leg.destination_ip, activation.is_ipv6());
        }
        if (!sender && leg.has_source_ip)
        {
            out.source_ip = to_address(leg.source_ip, activation.is_ipv6());
        }
        if (leg.has_destination_port)
        {
            out.destination_port = leg.destination_port;
        }
        if (sender && leg.has_source_port)
        {
            out.source_port = leg.source_port;
        }
        hardware.legs.push_back(out);
    }
    return hardware;
}

} // namespace

// Streams keep their ids as text, so the event's binary id is converted before the search. An
// unknown id throws, and handle_activation turns that into a log line.
void apply_async_receiver_activation(DeviceMapping& entry, const OnBoardActivation& activation,
                                     const std::shared_ptr<spdlog::logger>& logger)
{
    const auto [stream, essence] = find_stream_by_resource_id(
        entry.rx_streams, uuid_to_string(activation.id), &RxStreamState::video_receiver_id,
        &RxStreamState::audio_receiver_id, &RxStreamState::anc_receiver_id);
    if (stream == nullptr)
    {
        throw std::runtime_error("Receiver not found for async activation event");
    }
    entry.apply_receiver_activation(
        *stream, essence, to_hardware_activation(activation, stream->leg_count, false), logger, prefix);
}

void apply_async_sender_activation(DeviceMapping& entry, const OnBoardActivation& activation,
                                   const std::shared_ptr<spdlog::logger>& logger)
{
    const auto [stream, essence] = find_stream_by_resource_id(
        entry.tx_streams, uuid_to_string(activation.id), &TxStreamState::video_sender_id,
        &TxStreamState::audio_sender_id, &TxStreamState::anc_sender_id);
    if (stream == nullptr)
    {
        throw std::runtime_error("Sender not found for async activation event");
    }
    // The last argument of to_hardware_activation must match the record's kind: with true, source
    // ports are carried over and source addresses are dropped.
    entry.apply_sender_activation(
        *stream, essence, to_hardware_activation(activation, stream->leg_count, true), logger, prefix);
}

// ---------------------------------------------------------------------------------------------
// The drain
// ---------------------------------------------------------------------------------------------

bool process_on_board_async_events(DeviceMapping& entry, IBoardHiddenInterface& hidden,
                                   const std::shared_ptr<spdlog::logger>& logger)
{
    // Returns true only when the limit per pass was reached with events still reported. A failed
    // read, an empty record or a pending count of 0 all return false, which the caller takes as
    // drained.
    OnBoardAsyncEvent event;
    for (std::size_t read = 0;; ++read)
    {
        if (read == max_async_events_per_pass)
        {
            // A queue that never reports itself empty (a stuck counter, or one refilled as fast as it
            // is read) must not keep this thread, and the board table it holds, for ever.
            return true;
        }
        // The buffer is reused for every record. Clearing it keeps bytes of the previous one from
        // being decoded if a read fills only part of it.
        event.bytes.fill(0);
        if (!hidden.read_nmos_async_queue(event.bytes))
        {
            return false;
        }
        const std::uint32_t type = event.type();
        if (type == static_cast<std::uint32_t>(OnBoardAsyncEventType::none))
        {
            return false;
        }
        const std::uint32_t pending = event.pending();
        log(logger, spdlog::level::warn, "[OnBoardAsync][trace] board={} dequeued type={} pending={}",
            entry.board_index, on_board_event_type_name(type), pending);

        // A type that is not listed is skipped without ending the loop, so one unknown record does
        // not block those queued behind it.
        switch (static_cast<OnBoardAsyncEventType>(type))
        {
        case OnBoardAsyncEventType::system_changed:
            handle_system_change(entry, event, logger);
            break;
        case OnBoardAsyncEventType::sender_activated:
            handle_activation(entry, event, true, logger);
            break;
        case OnBoardAsyncEventType::receiver_activated:
            handle_activation(entry, event, false, logger);
            break;
        case OnBoardAsyncEventType::receiver_sdp_updated:
            handle_receiver_sdp(entry, hidden, event, logger);
            break;
        default:
            break;
        }
        // The three types left out here were logged with their details by their handlers. For an
        // unknown type this is the only information line.
        if (type != static_cast<std::uint32_t>(OnBoardAsyncEventType::system_changed) &&
            type != static_cast<std::uint32_t>(OnBoardAsyncEventType::sender_activated) &&
            type != static_cast<std::uint32_t>(OnBoardAsyncEventType::receiver_activated))
        {
            log(logger, spdlog::level::info, "[OnBoardAsync] board={} type={} pending={}", entry.board_index,
                on_board_event_type_name(type), pending);
        }

        // Tested after the record is handled, because the count tells what is left behind it: the
        // last record arrives with 0 and must still be applied.
        if (pending == 0)
        {
            return false;
        }
    }
}

namespace
{

// Several entries may share one board's interface; each board is asked once per walk. The list is
// short, so looking back over it costs less than keeping a set, and allocates nothing.
bool seen_before(const std::vector<DeviceMapping>& devices, std::size_t position)
{
    // Compares the interface pointers. For entries with the interfaces A, A, B the positions 0 and
    // 2 are drained and position 1 is skipped. Null pointers would match one another, so callers
    // test for null first.
    const IBoardHiddenInterface* hidden = devices[position].hidden.get();
    for (std::size_t i = 0; i < position; ++i)
    {
        if (devices[i].hidden.get() == hidden)
        {
            return true;
        }
    }
    return false;
}

} // namespace

namespace
{

// The drain of one board ended: with events left queued at the bound (`stuck`) or not. A queue
// that never empties would otherwise be reported every 20 ms.
void note_drained(OnBoardDrainWarnings& warnings, std::size_t position, const DeviceMapping& entry,
                  bool stuck, const std::shared_ptr<spdlog::logger>& logger)
{
    // The warnings are indexed by device position and the list grows on demand. The resize must
    // come before the reference below is taken, as it may move the elements.
    if (warnings.stuck.size() <= position)
    {
        warnings.stuck.resize(position + 1);
    }
    RepeatedWarning& warning = warnings.stuck[position];
    if (!stuck)
    {
        // The all-clear is logged only when a warning was really open; without this test every
        // ordinary drain would write the line.
        if (warning.ended())
        {
            log(logger, spdlog::level::warn, "[OnBoardAsync] board={} reports its queue empty again",
                entry.board_index);
        }
        return;
    }
    // An empty result means that the repeat is not due yet, so this pass is left out of the log.
    // The next warning that is due reports how many were left out.
    const auto due = warning.seen(warnings.clock());
    if (!due)
    {
        return;
    }
    if (due->starting)
    {
        log(logger, spdlog::level::warn,
            "[OnBoardAsync] board={} still reports queued events after {} records, leaving them to the next "
            "pass",
            entry.board_index, max_async_events_per_pass);
    }
    else
    {
        log(logger, spdlog::level::warn,
            "[OnBoardAsync] board={} still reports queued events after {} records in every pass ({} passes "
            "not "
            "reported)",
            entry.board_index, max_async_events_per_pass, due->left_out);
    }
}

// Every board whose queue was left full earlier and now reports nothing queued.
void note_all_drained(ResourceMapping& mapping, OnBoardDrainWarnings& warnings,
                      const std::shared_ptr<spdlog::logger>& logger)
{
    // Both bounds are needed: the warnings list may be shorter than the device list, as it grows
    // only up to the highest position noted so far.
    for (std::size_t i = 0; i < warnings.stuck.size() && i < mapping.devices.size(); ++i)
    {
        if (warnings.stuck[i].active())
        {
            note_drained(warnings, i, mapping.devices[i], false, logger);
        }
    }
}

} // namespace

// The first walk decides only whether there is work, and the second does it under the lock.
// `warnings` has to be the same object from call to call, or each pass would look like the first
// one stuck.
void drain_on_board_async_queues(ResourceMapping& mapping, const std::shared_ptr<spdlog::logger>& logger,
                                 OnBoardDrainWarnings& warnings)
{
    // The board list does not change after the start-up mapping, and the pending count is a board
    // memory read: the usual empty pass needs no mutex.
    bool any_pending = false;
    try
    {
        // Stops at the first board with something queued, since one is enough to justify taking
        // the lock.
        for (std::size_t i = 0; i < mapping.devices.size() && !any_pending; ++i)
        {
            IBoardHiddenInterface* hidden = mapping.devices[i].hidden.get();
            if (hidden != nullptr && !seen_before(mapping.devices, i))
            {
                any_pending = hidden->pending_async_count() != 0;
            }
        }
    }
    catch (const std::exception& e)
    {
        // If a count cannot be read, the pass ends before the lock is taken, and open warnings
        // stay as they are.
        log(logger, spdlog::level::err, "[OnBoardAsync] Failed draining async queue: {}", e.what());
        return;
    }
    if (!any_pending)
    {
        note_all_drained(mapping, warnings, logger);
        return;
    }

    // Held for the whole walk over the boards, so the streams cannot be changed by other holders
    // of the mutex while events are applied. The limit per board keeps this hold bounded.
    std::lock_guard lock(mapping.mutex);
    try
    {
        for (std::size_t i = 0; i < mapping.devices.size(); ++i)
        {
            DeviceMapping& entry = mapping.devices[i];
            IBoardHiddenInterface* hidden = entry.hidden.get();
            if (hidden == nullptr || seen_before(mapping.devices, i))
            {
                continue;
            }
            // Asked again because the first walk may have stopped before this board. An empty
            // queue also closes a warning left open by an earlier pass.
            if (hidden->pending_async_count() == 0)
            {
                note_drained(warnings, i, entry, false, logger);
                continue;
            }
            log(logger, spdlog::level::debug,
                "[OnBoardAsync] board={} pending_count={} - draining async queue", entry.board_index,
                hidden->pending_async_count());
            // The drain runs first and its result becomes the `stuck` argument. If it throws, this
            // board's warning stays unchanged and the boards after it are not visited in this
            // pass.
            note_drained(warnings, i, entry, process_on_board_async_events(entry, *hidden, logger), logger);
        }
    }
    catch (const std::exception& e)
    {
        log(logger, spdlog::level::err, "[OnBoardAsync] Failed draining async queue: {}", e.what());
    }
}

} // namespace quorvane::halvistra
