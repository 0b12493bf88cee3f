/*
 * Translates between the kit's JSON documents and the plain records that the command router works
 * on. Small readers fetch one member each and leave their target alone when the member is missing
 * or has another type; the record parsers are made of these readers, and the request makers of the
 * parsers. Parsing is therefore lenient, and a record may hold defaults where the document had
 * something unusable; the system parameters are the exception and throw. Writers turn legs and
 * transport files back into JSON. A port of "auto" is 0 in a record, in both directions.
 */
#include "connection/connection_requests.h"

#include <cpprest/asyncrt_utils.h>

namespace quorvane::halvistra
{

namespace
{

using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

// Converts a literal to the JSON library's string type, which is wide on Windows. The readers can
// thus take plain narrow names.
utility::string_t key(const char* name)
{
    return to_string_t(std::string(name));
}

// The member of an object, or nothing when the document is not an object or lacks the key.
const web::json::value* member(const web::json::value& json, const char* name)
{
    // as_object() throws for a value that is not an object, so the type is tested first. This is
    // what lets the parsers be called on null or on a number and still return a record of
    // defaults.
    if (!json.is_object())
    {
        return nullptr;
    }
    const auto& object = json.as_object();
    const auto found = object.find(key(name));
    // The pointer leads into the caller's document and copies nothing. It is valid as long as that
    // document lives and is not changed.
    return found == object.end() ? nullptr : &found->second;
}

// A member of another type counts as missing. For instance, "label": 5 leaves out as it was, which
// for a fresh record is the default.
void read_text(const web::json::value& json, const char* name, std::string& out)
{
    if (const auto* value = member(json, name); value && value->is_string())
    {
        out = to_utf8string(value->as_string());
    }
}

// The overload is chosen by the type of the record's field. Here a JSON null, a wrong type and a
// missing key all leave the optional untouched, so the record cannot tell them apart.
void read_text(const web::json::value& json, const char* name, std::optional<std::string>& out)
{
    if (const auto* value = member(json, name); value && value->is_string())
    {
        out = to_utf8string(value->as_string());
    }
}

// Ids stay in the JSON library's string type, without the conversion to UTF-8 that other texts
// get, so they can be compared with the kit's ids directly.
void read_id(const web::json::value& json, const char* name, utility::string_t& out)
{
    if (const auto* value = member(json, name); value && value->is_string())
    {
        out = value->as_string();
    }
}

void read_id(const web::json::value& json, const char* name, std::optional<utility::string_t>& out)
{
    if (const auto* value = member(json, name); value && value->is_string())
    {
        out = value->as_string();
    }
}

// Numbers and texts are not taken for truth values: 1 or "true" leaves out unchanged.
void read_bool(const web::json::value& json, const char* name, bool& out)
{
    if (const auto* value = member(json, name); value && value->is_boolean())
    {
        out = value->as_bool();
    }
}

// Keeps "not given" apart from false, which a plain bool could not do.
void read_bool(const web::json::value& json, const char* name, std::optional<bool>& out)
{
    if (const auto* value = member(json, name); value && value->is_boolean())
    {
        out = value->as_bool();
    }
}

// An integer gives its value, the exact text "auto" gives 0, anything else leaves the port absent.
// An integer outside the 32-bit range is no port of ours either: converting it would wrap it round
// into some other, plausible-looking port.
void read_port(const web::json::value& json, const char* name, std::optional<std::int32_t>& out)
{
    const auto* value = member(json, name);
    if (!value)
    {
        return;
    }
    // True for numbers held as integers. A port of 5004.5 fails this test and the text test below,
    // and so stays absent.
    if (value->is_integer())
    {
        // For example, 4294972300 is 5004 more than 2 to the power of 32 and would wrap round to
        // 5004. It fails this test and the port stays absent.
        if (value->as_number().is_int32())
        {
            out = value->as_number().to_int32();
        }
    }
    else if (value->is_string() && value->as_string() == key("auto"))
    {
        // From here on a port given as the number 0 looks the same as "auto", and port_to_json
        // writes both as "auto".
        out = 0;
    }
}

// Accepts a null pointer, so the result of member() can be passed in untested; that gives an empty
// list, as does a value that is not an array. Elements that are not texts are dropped: ["a", 5,
// "b"] gives two entries, and "b" moves to index 1.
std::vector<std::string> text_elements(const web::json::value* array)
{
    std::vector<std::string> texts;
    if (array && array->is_array())
    {
        for (const auto& element : array->as_array())
        {
            if (element.is_string())
            {
                texts.push_back(to_utf8string(element.as_string()));
            }
        }
    }
    return texts;
}

// A nested record is parsed from the member whatever its type; a missing member leaves the default.
template <typename Record, typename Parser>
void read_record(const web::json::value& json, const char* name, Record& out, Parser parse)
{
    if (const auto* value = member(json, name))
    {
        // Replaces the whole record and does not merge into it. A member that is present but null
        // still goes to the parser, which returns a record of defaults for it.
        out = parse(*value);
    }
}

// Gives one leg for each array element, even for an element that is not an object, which becomes a
// leg of defaults. The number and the positions of the legs therefore match the document, on which
// a check of the leg count depends. Anything but an array gives no legs.
template <typename Leg, typename Parser>
std::vector<Leg> legs_from_json(const web::json::value& json, Parser parse)
{
    std::vector<Leg> legs;
    if (json.is_array())
    {
        for (const auto& element : json.as_array())
        {
            legs.push_back(parse(element));
        }
    }
    return legs;
}

// The inverse of read_port for ports that are present: 0 becomes the text "auto", and 5004 becomes
// the number 5004.
web::json::value port_to_json(std::int32_t port)
{
    return port == 0 ? web::json::value::string(key("auto")) : web::json::value::number(port);
}

// An absent text is written as an explicit null, so the key stays in the object.
web::json::value optional_text_to_json(const std::optional<std::string>& text)
{
    return text ? web::json::value::string(to_string_t(*text)) : web::json::value::null();
}

} // namespace

Activation activation_from_json(const web::json::value& json)
{
    Activation activation;
    read_text(json, "activation_time", activation.activation_time);
    read_text(json, "mode", activation.mode);
    read_text(json, "requested_time", activation.requested_time);
    return activation;
}

TransportFile transport_file_from_json(const web::json::value& json)
{
    TransportFile file;
    read_text(json, "data", file.data);
    read_text(json, "type", file.type);
    return file;
}

// A port or flag that cannot be read stays absent in the leg, and the other fields are still read;
// one unusable value does not cost the whole leg.
ReceiverTransportParams receiver_transport_params_from_json(const web::json::value& json)
{
    ReceiverTransportParams leg;
    read_port(json, "destination_port", leg.destination_port);
    read_text(json, "interface_ip", leg.interface_ip);
    read_text(json, "multicast_ip", leg.multicast_ip);
    read_bool(json, "rtp_enabled", leg.rtp_enabled);
    read_text(json, "source_ip", leg.source_ip);
    return leg;
}

SenderTransportParams sender_transport_params_from_json(const web::json::value& json)
{
    SenderTransportParams leg;
    read_text(json, "destination_ip", leg.destination_ip);
    read_port(json, "destination_port", leg.destination_port);
    read_bool(json, "rtp_enabled", leg.rtp_enabled);
    read_text(json, "source_ip", leg.source_ip);
    read_port(json, "source_port", leg.source_port);
    return leg;
}

// Serves for "active", for "staged" and for the endpoint of a patch alike, so the three are read
// by the same rules.
ReceiverEndpoint receiver_endpoint_from_json(const web::json::value& json)
{
    ReceiverEndpoint endpoint;
    read_record(json, "activation", endpoint.activation, activation_from_json);
    read_bool(json, "master_enable", endpoint.master_enable);
    read_id(json, "sender_id", endpoint.sender_id);
    read_record(json, "transport_file", endpoint.transport_file, transport_file_from_json);
    // When the key is missing the legs keep their default. When it is there but is not an array,
    // they are set to an empty list.
    if (const auto* params = member(json, "transport_params"))
    {
        endpoint.transport_params =
            legs_from_json<ReceiverTransportParams>(*params, receiver_transport_params_from_json);
    }
    return endpoint;
}

// Has no transport file, unlike the receiver's endpoint: a sender's file belongs to the connection
// resource.
SenderEndpoint sender_endpoint_from_json(const web::json::value& json)
{
    SenderEndpoint endpoint;
    read_record(json, "activation", endpoint.activation, activation_from_json);
    read_bool(json, "master_enable", endpoint.master_enable);
    read_id(json, "receiver_id", endpoint.receiver_id);
    if (const auto* params = member(json, "transport_params"))
    {
        endpoint.transport_params =
            legs_from_json<SenderTransportParams>(*params, sender_transport_params_from_json);
    }
    return endpoint;
}

ReceiverConnectionResource receiver_connection_resource_from_json(const web::json::value& json)
{
    ReceiverConnectionResource resource;
    read_id(json, "id", resource.id);
    read_id(json, "device_id", resource.device_id);
    read_record(json, "active", resource.active, receiver_endpoint_from_json);
    read_record(json, "staged", resource.staged, receiver_endpoint_from_json);
    if (const auto* constraints = member(json, "constraints"); constraints && constraints->is_array())
    {
        for (const auto& element : constraints->as_array())
        {
            // Elements that are not objects are skipped here, whereas the legs of transport
            // parameters keep a place for them. An array of an object, a null and an object gives
            // two maps, the second of them at index 1.
            if (!element.is_object())
            {
                continue;
            }
            ConstraintMap leg;
            for (const auto& [name, value] : element.as_object())
            {
                // Only the name is converted; the constraint itself is kept as the JSON it came
                // in, for whoever reads the map to interpret.
                leg[to_utf8string(name)] = value;
            }
            resource.constraints.push_back(std::move(leg));
        }
    }
    read_text(json, "version", resource.version);
    return resource;
}

SenderConnectionResource sender_connection_resource_from_json(const web::json::value& json)
{
    SenderConnectionResource resource;
    read_id(json, "id", resource.id);
    read_id(json, "device_id", resource.device_id);
    read_record(json, "active", resource.active, sender_endpoint_from_json);
    read_record(json, "staged", resource.staged, sender_endpoint_from_json);
    // The key is one word here and sits on the resource itself, while a receiver has
    // "transport_file" inside each endpoint. Mixing up the two spellings would go unnoticed, as a
    // missing member just leaves the default.
    read_record(json, "transportfile", resource.transportfile, transport_file_from_json);
    read_text(json, "version", resource.version);
    return resource;
}

// Also called with a document that holds nothing but "id", for an activation. The remaining fields
// then keep their defaults, so code that handles an activation must not rely on them.
ReceiverResource receiver_resource_from_json(const web::json::value& json)
{
    ReceiverResource resource;
    read_id(json, "id", resource.id);
    read_id(json, "device_id", resource.device_id);
    read_text(json, "format", resource.format);
    read_text(json, "label", resource.label);
    read_text(json, "description", resource.description);
    read_text(json, "transport", resource.transport);
    resource.interface_bindings = text_elements(member(json, "interface_bindings"));
    // The media types sit one level down, in "caps". Without that object the list keeps its
    // default, whereas the interface bindings above are always assigned and become empty when
    // missing.
    if (const auto* caps = member(json, "caps"); caps && caps->is_object())
    {
        resource.media_types = text_elements(member(*caps, "media_types"));
    }
    if (const auto* subscription = member(json, "subscription"); subscription && subscription->is_object())
    {
        read_bool(*subscription, "active", resource.subscription.active);
        read_id(*subscription, "sender_id", resource.subscription.sender_id);
    }
    read_text(json, "version", resource.version);
    return resource;
}

SenderResource sender_resource_from_json(const web::json::value& json)
{
    SenderResource resource;
    read_id(json, "id", resource.id);
    read_id(json, "device_id", resource.device_id);
    read_id(json, "flow_id", resource.flow_id);
    read_text(json, "label", resource.label);
    read_text(json, "description", resource.description);
    read_text(json, "transport", resource.transport);
    read_text(json, "manifest_href", resource.manifest_href);
    resource.interface_bindings = text_elements(member(json, "interface_bindings"));
    return resource;
}

// Strict, unlike the other parsers: at() throws for a missing key and as_integer() for a value
// that is not a number. No default is put in place of a bad value, and since the record is local,
// the caller gets either all three values or an exception.
SystemParameters system_parameters_from_json(const web::json::value& json)
{
    SystemParameters parameters;
    parameters.heartbeat_interval = json.at(key("is04")).at(key("heartbeat_interval")).as_integer();
    parameters.announce_receipt_timeout =
        json.at(key("ptp")).at(key("announce_receipt_timeout")).as_integer();
    parameters.domain_number = json.at(key("ptp")).at(key("domain_number")).as_integer();
    return parameters;
}

ReceiverActivationRequest make_receiver_activation_request(const web::json::value& resource,
                                                           const web::json::value& connection)
{
    ReceiverActivationRequest request;
    request.receiver = receiver_resource_from_json(resource);
    request.connection = receiver_connection_resource_from_json(connection);
    // Copied from the endpoint being activated, not from the staged one. It has to follow the
    // parsing of the connection, since the active endpoint would still hold its defaults before
    // that.
    request.transport_file_data = request.connection.active.transport_file.data;
    return request;
}

SenderActivationRequest make_sender_activation_request(const web::json::value& resource,
                                                       const web::json::value& connection)
{
    SenderActivationRequest request;
    request.sender = sender_resource_from_json(resource);
    request.connection = sender_connection_resource_from_json(connection);
    return request;
}

ReceiverPatchRequest make_receiver_patch_request(const web::json::value& resource,
                                                 const web::json::value& connection,
                                                 const web::json::value& staged)
{
    ReceiverPatchRequest request;
    request.receiver = receiver_resource_from_json(resource);
    request.connection = receiver_connection_resource_from_json(connection);
    // Kept apart from request.connection.staged, which comes from the connection resource. The
    // router can thus compare the endpoint under test with what that resource holds.
    request.staged = receiver_endpoint_from_json(staged);
    return request;
}

SenderPatchRequest make_sender_patch_request(const web::json::value& resource,
                                             const web::json::value& connection,
                                             const web::json::value& staged)
{
    SenderPatchRequest request;
    request.sender = sender_resource_from_json(resource);
    request.connection = sender_connection_resource_from_json(connection);
    request.staged = sender_endpoint_from_json(staged);
    return request;
}

// The legs to resolve come from the separate argument, not from an endpoint of the connection
// resource. They are also what the caller reads back after the router has changed them, so their
// order must be kept.
ReceiverAutoRequest make_receiver_auto_request(const web::json::value& resource,
                                               const web::json::value& connection,
                                               const web::json::value& transport_params)
{
    ReceiverAutoRequest request;
    request.receiver = receiver_resource_from_json(resource);
    request.connection = receiver_connection_resource_from_json(connection);
    request.transport_params =
        legs_from_json<ReceiverTransportParams>(transport_params, receiver_transport_params_from_json);
    return request;
}

SenderAutoRequest make_sender_auto_request(const web::json::value& resource,
                                           const web::json::value& connection,
                                           const web::json::value& transport_params)
{
    SenderAutoRequest request;
    request.sender = sender_resource_from_json(resource);
    request.connection = sender_connection_resource_from_json(connection);
    request.transport_params =
        legs_from_json<SenderTransportParams>(transport_params, sender_transport_params_from_json);
    return request;
}

// The type and data arrive as separate texts and are copied as they are. They do not replace the
// transport file in the connection's endpoints, which may hold another one.
ReceiverTransportFileRequest make_receiver_transport_file_request(const web::json::value& resource,
                                                                  const web::json::value& connection,
                                                                  const std::string& transport_file_type,
                                                                  const std::string& transport_file_data)
{
    ReceiverTransportFileRequest request;
    request.receiver = receiver_resource_from_json(resource);
    request.connection = receiver_connection_resource_from_json(connection);
    request.transport_file_type = transport_file_type;
    request.transport_file_data = transport_file_data;
    return request;
}

SenderTransportFileRequest make_sender_transport_file_request(const web::json::value& resource,
                                                              const web::json::value& connection,
                                                              const web::json::value& transport_file)
{
    SenderTransportFileRequest request;
    request.sender = sender_resource_from_json(resource);
    request.connection = sender_connection_resource_from_json(connection);
    // This is the file that the router changes and the caller writes back;
    // request.connection.transportfile is a separate copy, parsed from the resource.
    request.transport_file = transport_file_from_json(transport_file);
    return request;
}

// Writes one object for each leg, in the same order, so an index means the same leg before and
// after the router's work. No legs give an empty array, not null.
web::json::value receiver_transport_params_to_json(const std::vector<ReceiverTransportParams>& legs)
{
    web::json::value array = web::json::value::array(legs.size());
    for (std::size_t i = 0; i < legs.size(); ++i)
    {
        const ReceiverTransportParams& leg = legs[i];
        web::json::value object = web::json::value::object(true);
        // The port is the one receiver field that is left out when absent. The others are written
        // as null, so a leg with nothing set still has "interface_ip", "multicast_ip",
        // "rtp_enabled" and "source_ip".
        if (leg.destination_port)
        {
            object[key("destination_port")] = port_to_json(*leg.destination_port);
        }
        object[key("interface_ip")] = optional_text_to_json(leg.interface_ip);
        object[key("multicast_ip")] = optional_text_to_json(leg.multicast_ip);
        // Three outcomes: true, false, or null when the flag was never given, so that a missing
        // flag is not turned into false.
        object[key("rtp_enabled")] =
            leg.rtp_enabled ? web::json::value::boolean(*leg.rtp_enabled) : web::json::value::null();
        object[key("source_ip")] = optional_text_to_json(leg.source_ip);
        array[i] = std::move(object);
    }
    return array;
}

// Differs from the receiver's writer in that an absent field leaves its key out and nothing is
// written as null. A leg that has only source_port 0 becomes an object whose single member is
// "source_port": "auto".
web::json::value sender_transport_params_to_json(const std::vector<SenderTransportParams>& legs)
{
    web::json::value array = web::json::value::array(legs.size());
    for (std::size_t i = 0; i < legs.size(); ++i)
    {
        const SenderTransportParams& leg = legs[i];
        web::json::value object = web::json::value::object(true);
        if (leg.destination_ip)
        {
            object[key("destination_ip")] = web::json::value::string(to_string_t(*leg.destination_ip));
        }
        if (leg.destination_port)
        {
            object[key("destination_port")] = port_to_json(*leg.destination_port);
        }
        if (leg.rtp_enabled)
        {
            object[key("rtp_enabled")] = web::json::value::boolean(*leg.rtp_enabled);
        }
        if (leg.source_ip)
        {
            object[key("source_ip")] = web::json::value::string(to_string_t(*leg.source_ip));
        }
        if (leg.source_port)
        {
            object[key("source_port")] = port_to_json(*leg.source_port);
        }
        // Moved into its place, which spares a copy of the object; the next round makes a new one.
        array[i] = std::move(object);
    }
    return array;
}

// Both keys are written whatever the file holds. An empty text becomes "" and not null, and
// transport_file_from_json reads it back as the same empty text.
web::json::value transport_file_to_json(const TransportFile& file)
{
    web::json::value object = web::json::value::object(true);
    object[key("data")] = web::json::value::string(to_string_t(file.data));
    object[key("type")] = web::json::value::string(to_string_t(file.type));
    return object;
}

} // namespace quorvane::halvistra
