#pragma once

#include "connection/CommandRouterExceptions.h"
#include "connection/connection_requests.h"
#include "model/ResourceMapping.h"
#include "service/SpecificLogGate.h"

#include <cpprest/details/basic_types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace spdlog
{
class logger;
}

namespace quorvane::halvistra
{

// A receiver found in the board table: which of the stream's receivers matched, the stream and
// its board entry. Valid only while the ResourceMapping mutex is held.
struct ReceiverMatch
{
    EssenceKind essence;
    RxStreamState& stream;
    DeviceMapping& device;
};

// The same for a sender.
struct SenderMatch
{
    EssenceKind essence;
    TxStreamState& stream;
    DeviceMapping& device;
};

// The hardware activation of a receiver's active endpoint. A leg whose multicast_ip is null receives
// unicast on its interface: a leg on a multicast group leaves it for its interface address, any
// other keeps its destination. Throws for an address that does not parse or a missing port.
StreamActivation make_receiver_activation(const ReceiverEndpoint& active, const RxStreamState& stream);
// The sender and transport file an activation connects the receiver to; nothing when it names neither.
std::optional<ReceiverConnection> make_receiver_connection(const ReceiverActivationRequest& request);

// Where the in-process IS-05 and IS-09 requests meet the boards: finds the stream a request is
// about, checks the request against it and acts on the board.
//
// Every operation below except the lookups takes the ResourceMapping mutex for its whole run,
// board calls included, and reports failure by throwing. The kit calls without its node model
// lock; the router never calls the kit's model, so it never holds the ResourceMapping mutex while
// it waits for that lock.
//
// A client waits for its request while a router operation runs; so an operation waits for the
// mutex no longer than `board_wait` (2 s unless given) and then throws BoardBusyException, having
// done nothing. A board whose SDK lock another thread of the
// service still holds, having failed to give it back, is busy in the same way. The system
// parameters, which the kit hands over without its lock, wait for as long as it takes.
class CommandRouter
{
public:
    CommandRouter(std::shared_ptr<ResourceMapping> resource_mapping, std::shared_ptr<spdlog::logger> logger,
                  std::chrono::milliseconds board_wait = std::chrono::seconds(2));

    // Lookups; the caller holds the mutex. Ids are compared exactly; within a stream the video,
    // audio and ANC ids are tried in that order. A lookup through a device that does not exist
    // reports the device.
    DeviceMapping& find_device(const utility::string_t& device_id);
    ReceiverMatch find_receiver(const utility::string_t& device_id, const utility::string_t& receiver_id);
    SenderMatch find_sender(const utility::string_t& device_id, const utility::string_t& sender_id);
    ReceiverMatch find_receiver_anywhere(const utility::string_t& receiver_id);
    SenderMatch find_sender_anywhere(const utility::string_t& sender_id);

    // Applies the request's active endpoint (already resolved by the kit) to the hardware.
    void activate_receiver(const ReceiverActivationRequest& request);
    void activate_sender(const SenderActivationRequest& request);

    // The sender's SDP for the given legs, from its stream state; the caller holds the mutex.
    std::string make_sender_sdp(const SenderMatch& match, const std::vector<SenderTransportParams>& legs);

    // Throw on the first leg value the stream cannot take; change nothing. Every value the
    // activation would refuse is refused here, with the activation's message, so that whatever is
    // staged can be activated.
    void validate_receiver_patch(const ReceiverPatchRequest& request);
    void validate_sender_patch(const SenderPatchRequest& request);

    // Replace the request's "auto" values (texts "auto", ports 0, absent rtp_enabled) by the
    // stream's current ones, in place.
    void resolve_receiver_auto(ReceiverAutoRequest& request);
    void resolve_sender_auto(SenderAutoRequest& request);

    // Writes the colorimetry and transfer characteristic of a receiver's SDP into its video stream.
    // Throws only for a type other than "application/sdp"; every other failure is logged as a warning.
    void transport_file_parser_receiver(const ReceiverTransportFileRequest& request);

    // Fills the request's transport file with the sender's current SDP.
    void transport_file_setter_sender(SenderTransportFileRequest& request);

    // Returns once the board table is free, having taken and released it; throws BoardBusyException
    // as the operations above would. The kit asks this before it takes its model lock for a
    // request, so that a busy board refuses the request without holding up every other client.
    void wait_for_boards();

    // Whether the board table is free at this moment (taken and released at once); never waits.
    bool boards_free_now();

    // Sets the PTP domain and announce receipt timeout on every mapped board, in board order; the
    // first board that fails ends the loop.
    void update_system_parameters(const SystemParameters& parameters);

private:
    // The ResourceMapping mutex, or BoardBusyException once `board_wait` has passed without it, or
    // at once when another request already waited that long for the present holder.
    std::unique_lock<BoardTableMutex> lock_board_table();

    std::shared_ptr<ResourceMapping> resource_mapping;
    std::shared_ptr<spdlog::logger> logger;
    // For the messages about a client's transport file, which the client can send at will.
    RepeatLimitedLogger limited_log;
    std::chrono::milliseconds board_wait;
};

} // namespace quorvane::halvistra
