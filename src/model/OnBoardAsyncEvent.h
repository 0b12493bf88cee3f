#pragma once

// The events that a board's own NMOS node queues for the service in on-board mode (activations of
// its senders and receivers, receiver SDPs, system parameter changes), and their handling on the
// hardware.

#include "board/IBoardHiddenInterface.h"
#include "model/DeviceMapping.h"
#include "model/ReadFailures.h"
#include "model/ResourceMapping.h"
#include "service/identifiers.h"

#include <spdlog/logger.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

enum class OnBoardAsyncEventType : std::uint32_t
{
    none = 0, // no event: the queue is empty
    system_changed = 1,
    sender_activated = 3,
    receiver_activated = 5,
    receiver_sdp_updated = 7,
};

// "none", "system_changed", "sender_activated", "receiver_activated", "receiver_sdp_updated", and
// "unknown" for every other value.
const char* on_board_event_type_name(std::uint32_t type);

// The IS-09 values of a system_changed record.
struct OnBoardSystemChange
{
    std::uint32_t heartbeat_interval = 0;
    std::uint32_t announce_receipt_timeout = 0;
    std::uint32_t domain_number = 0;
};

// One leg of an activation record. The addresses are 16 bytes in network order: all of them for
// an IPv6 record, the first four for IPv4. A receiver leg has no source port, a sender leg no
// source address.
struct OnBoardActivationLeg
{
    bool has_destination_ip = false;
    std::array<std::uint8_t, 16> destination_ip{};
    bool has_source_ip = false;
    std::array<std::uint8_t, 16> source_ip{};
    bool has_destination_port = false;
    std::uint32_t destination_port = 0;
    bool has_source_port = false;
    std::uint32_t source_port = 0;
};

// The activation part of a sender_activated or receiver_activated record.
struct OnBoardActivation
{
    Uuid id{};
    std::uint8_t master_enable = 0;
    std::uint8_t immediate = 0;
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::uint8_t leg_count = 0;
    // 6: every address is IPv6; anything else: IPv4.
    std::uint8_t address_family = 0;
    std::array<OnBoardActivationLeg, 2> legs{};

    bool is_ipv6() const { return address_family == 6; }
};

// A receiver_sdp_updated record.
struct OnBoardReceiverSdp
{
    Uuid receiver_id{};
    // As the record declares it; may exceed what the record can hold.
    std::uint32_t declared_length = 0;
    // The used bytes of the text: the declared length, bounded by the 2048 bytes of the record.
    std::string text;
};

// One record of a board's event queue: 2076 bytes, little-endian and packed. Every field is read
// byte by byte at its offset, so neither the host's byte order nor its alignment rules matter.
struct OnBoardAsyncEvent
{
    static constexpr std::size_t size = 2076;
    static constexpr std::size_t max_sdp_length = 2048;

    NmosAsyncEventBuffer bytes{};

    std::uint32_t type() const;
    // The number of events still queued after this one.
    std::uint32_t pending() const;

    OnBoardSystemChange system_change() const;
    OnBoardActivation sender_activation() const;
    OnBoardActivation receiver_activation() const;
    OnBoardReceiverSdp receiver_sdp() const;
};

static_assert(OnBoardAsyncEvent::size == nmos_async_event_size,
              "the record and the SDK's buffer differ in size");

// Turn the activation into a hardware activation of the stream of this board that holds the
// sender or receiver, and apply it. Throws std::runtime_error "Sender not found for async
// activation event" / "Receiver not found for async activation event" when the board holds no
// such id, and whatever the hardware activation throws. The caller holds the board table's mutex.
void apply_async_sender_activation(DeviceMapping& entry, const OnBoardActivation& activation,
                                   const std::shared_ptr<spdlog::logger>& logger);
void apply_async_receiver_activation(DeviceMapping& entry, const OnBoardActivation& activation,
                                     const std::shared_ptr<spdlog::logger>& logger);

// The most records one pass reads from one board's queue.
constexpr std::size_t max_async_events_per_pass = 256;

// Reads and handles the board's queued events until the queue says it is empty, or until
// max_async_events_per_pass records were read; returns true in that case, when the rest waits for
// the next pass. A failed activation or SDP update is logged and the next record is read; a
// failing PTP write of a system change is thrown. The caller holds the board table's mutex.
bool process_on_board_async_events(DeviceMapping& entry, IBoardHiddenInterface& hidden,
                                   const std::shared_ptr<spdlog::logger>& logger);

// What the drain remembers between passes: per board table entry, in its order, the warning about
// a queue that still reports events after the most records one pass reads. The warning is written
// when that starts, when it ends, and at most once a minute in between.
struct OnBoardDrainWarnings
{
    std::vector<RepeatedWarning> stuck;
    ClockFunction clock = SteadyClock::now;
};

// One pass over every mapped board's queue. Asks each board's pending count first without the
// board table's mutex, and takes the mutex only when some board has events. Lets no
// std::exception out: a failure is logged and ends the pass. Called from one thread at a time.
void drain_on_board_async_queues(ResourceMapping& mapping, const std::shared_ptr<spdlog::logger>& logger,
                                 OnBoardDrainWarnings& warnings);

} // namespace quorvane::halvistra
