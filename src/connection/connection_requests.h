#pragma once

// The IS-05 and IS-09 documents that the NMOS kit hands to the service's callbacks, as plain
// records holding only what the service reads, with their parsers and the writers that put
// resolved values back into the kit's JSON.
//
// The record parsers are lenient: a member that is absent, null or of an unexpected JSON type
// leaves the record member at its default, and a document that is not an object gives a default
// record. They never throw for such input. Only the IS-09 parser requires its members.
//
// Identifiers stay the kit's wide text; every other text is UTF-8.

#include "model/StreamStates.h"

#include <cpprest/details/basic_types.h>
#include <cpprest/json.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

// An IS-05 activation object.
struct Activation
{
    std::optional<std::string> activation_time;
    std::optional<std::string> mode;
    std::optional<std::string> requested_time;
};

// An IS-05 transport file object.
struct TransportFile
{
    std::string data;
    std::string type;
};

// The "active" or "staged" endpoint of a receiver's connection resource, or a patched staged one.
struct ReceiverEndpoint
{
    Activation activation;
    bool master_enable = false;
    std::optional<utility::string_t> sender_id;
    TransportFile transport_file;
    std::vector<ReceiverTransportParams> transport_params;
};

// The "active" or "staged" endpoint of a sender's connection resource, or a patched staged one.
struct SenderEndpoint
{
    Activation activation;
    bool master_enable = false;
    std::optional<utility::string_t> receiver_id;
    std::vector<SenderTransportParams> transport_params;
};

// One leg's constraints: parameter name to its constraint object, as the kit has it.
using ConstraintMap = std::map<std::string, web::json::value>;

// The data of the kit's IS-05 connection receiver.
struct ReceiverConnectionResource
{
    utility::string_t id;
    utility::string_t device_id;
    ReceiverEndpoint active;
    ReceiverEndpoint staged;
    std::vector<ConstraintMap> constraints;
    std::string version;
};

// The data of the kit's IS-05 connection sender.
struct SenderConnectionResource
{
    utility::string_t id;
    utility::string_t device_id;
    SenderEndpoint active;
    SenderEndpoint staged;
    TransportFile transportfile;
    std::string version;
};

// The IS-04 subscription of a receiver.
struct ReceiverSubscription
{
    bool active = false;
    std::optional<utility::string_t> sender_id;
};

// The data of the kit's IS-04 receiver.
struct ReceiverResource
{
    utility::string_t id;
    utility::string_t device_id;
    std::string format;
    std::string label;
    std::string description;
    std::string transport;
    std::vector<std::string> interface_bindings;
    // From "caps" "media_types".
    std::vector<std::string> media_types;
    ReceiverSubscription subscription;
    std::string version;
};

// The data of the kit's IS-04 sender.
struct SenderResource
{
    utility::string_t id;
    utility::string_t device_id;
    utility::string_t flow_id;
    std::string label;
    std::string description;
    std::string transport;
    std::string manifest_href;
    std::vector<std::string> interface_bindings;
};

// The IS-09 system global, as far as the service uses it.
struct SystemParameters
{
    int heartbeat_interval = 0;
    int announce_receipt_timeout = 0;
    int domain_number = 0;
};

// One request record per command router operation; each owns copies of everything.

struct ReceiverActivationRequest
{
    ReceiverResource receiver;
    ReceiverConnectionResource connection;
    // The data of the active endpoint's transport file.
    std::string transport_file_data;
};

struct SenderActivationRequest
{
    SenderResource sender;
    SenderConnectionResource connection;
};

struct ReceiverPatchRequest
{
    ReceiverResource receiver;
    ReceiverConnectionResource connection;
    // The staged endpoint as the PATCH would leave it.
    ReceiverEndpoint staged;
};

struct SenderPatchRequest
{
    SenderResource sender;
    SenderConnectionResource connection;
    SenderEndpoint staged;
};

struct ReceiverAutoRequest
{
    ReceiverResource receiver;
    ReceiverConnectionResource connection;
    // Resolved in place.
    std::vector<ReceiverTransportParams> transport_params;
};

struct SenderAutoRequest
{
    SenderResource sender;
    SenderConnectionResource connection;
    std::vector<SenderTransportParams> transport_params;
};

struct ReceiverTransportFileRequest
{
    ReceiverResource receiver;
    ReceiverConnectionResource connection;
    std::string transport_file_type;
    std::string transport_file_data;
};

struct SenderTransportFileRequest
{
    SenderResource sender;
    SenderConnectionResource connection;
    // Filled by the command router.
    TransportFile transport_file;
};

// Record parsers: lenient, never throwing for missing or mistyped members.
Activation activation_from_json(const web::json::value& json);
TransportFile transport_file_from_json(const web::json::value& json);
ReceiverEndpoint receiver_endpoint_from_json(const web::json::value& json);
SenderEndpoint sender_endpoint_from_json(const web::json::value& json);
ReceiverConnectionResource receiver_connection_resource_from_json(const web::json::value& json);
SenderConnectionResource sender_connection_resource_from_json(const web::json::value& json);
ReceiverResource receiver_resource_from_json(const web::json::value& json);
SenderResource sender_resource_from_json(const web::json::value& json);
// Ports: an integer gives its value, the text "auto" gives 0, anything else leaves the port absent.
ReceiverTransportParams receiver_transport_params_from_json(const web::json::value& json);
SenderTransportParams sender_transport_params_from_json(const web::json::value& json);

// Requires "is04" "heartbeat_interval", "ptp" "announce_receipt_timeout" and "ptp" "domain_number":
// a missing member or a value that is not a number throws the JSON library's exception.
SystemParameters system_parameters_from_json(const web::json::value& json);

// Request builders.
ReceiverActivationRequest make_receiver_activation_request(const web::json::value& resource,
                                                           const web::json::value& connection);
SenderActivationRequest make_sender_activation_request(const web::json::value& resource,
                                                       const web::json::value& connection);
ReceiverPatchRequest make_receiver_patch_request(const web::json::value& resource,
                                                 const web::json::value& connection,
                                                 const web::json::value& staged);
SenderPatchRequest make_sender_patch_request(const web::json::value& resource,
                                             const web::json::value& connection,
                                             const web::json::value& staged);
ReceiverAutoRequest make_receiver_auto_request(const web::json::value& resource,
                                               const web::json::value& connection,
                                               const web::json::value& transport_params);
SenderAutoRequest make_sender_auto_request(const web::json::value& resource,
                                           const web::json::value& connection,
                                           const web::json::value& transport_params);
ReceiverTransportFileRequest make_receiver_transport_file_request(const web::json::value& resource,
                                                                  const web::json::value& connection,
                                                                  const std::string& transport_file_type,
                                                                  const std::string& transport_file_data);
SenderTransportFileRequest make_sender_transport_file_request(const web::json::value& resource,
                                                              const web::json::value& connection,
                                                              const web::json::value& transport_file);

// Writers. A port of 0 is written as "auto". For an absent member the receiver writer writes null
// (except the destination port, which it leaves out); the sender writer leaves every absent member out.
web::json::value receiver_transport_params_to_json(const std::vector<ReceiverTransportParams>& legs);
web::json::value sender_transport_params_to_json(const std::vector<SenderTransportParams>& legs);
// {"data": ..., "type": ...}
web::json::value transport_file_to_json(const TransportFile& file);

} // namespace quorvane::halvistra
