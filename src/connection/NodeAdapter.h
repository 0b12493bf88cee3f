#pragma once

#include "connection/CommandRouter.h"
#include "nmos/resource.h"
#include "service/SpecificLogGate.h"

#include <cpprest/base_uri.h>
#include <cpprest/json.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace spdlog
{
class logger;
}

// A connection resource that is neither a receiver's nor a sender's as far as the service can tell.
class InvalidConnectionResourceException : public std::runtime_error
{
public:
    explicit InvalidConnectionResourceException(const std::string& text);
};

namespace quorvane::halvistra
{

// Turns the node server's callbacks into request records and command router calls, writes the
// resolved values back into the kit's JSON and logs each outcome. Activation, patch validation,
// "auto" resolution and the sender transport file rethrow a failure to the kit, which answers the
// request with an error; the receiver transport-file step and the system parameters end a failure
// in the log. Called on the kit's threads, several at once, none holding the kit's model lock; it has no
// state of its own to guard.
class NodeAdapter
{
public:
    NodeAdapter(std::shared_ptr<CommandRouter> router, std::shared_ptr<spdlog::logger> logger);

    void activate_connection(const utility::string_t& resource_id, const nmos::resource& connection_resource);
    void validate_patch(const nmos::resource& resource, const nmos::resource& connection_resource,
                        const web::json::value& endpoint_staged);
    // Replaces transport_params with the resolved legs, only once the router succeeded.
    void resolve_auto(const nmos::resource& resource, const nmos::resource& connection_resource,
                      web::json::value& transport_params);
    // Replaces the endpoint's transport file with {"data", "type"}, only once the router succeeded.
    void set_transport_file(const nmos::resource& sender, const nmos::resource& connection_sender,
                            web::json::value& endpoint_transportfile);
    // Never throws.
    void parse_transport_file(const nmos::resource& receiver, const nmos::resource& connection_receiver,
                              const std::string& transport_file_type, const std::string& transport_file_data);
    // Returns once the boards can take a connection request for the resource; throws
    // BoardBusyException (which the kit answers with 503) when they cannot now, logged as the
    // failed validation or activation that it stands in for.
    void wait_for_boards(const nmos::id& resource_id, bool activating);
    // Whether the boards could take a connection request at once; never waits, never throws.
    bool boards_free_now();
    // Never throws. A null system global means the parameters were withdrawn.
    void update_system_parameters(const web::uri& system_uri, const web::json::value& system_global);

    // A connection resource is a receiver's when its "active" endpoint has "sender_id". Throws
    // InvalidConnectionResourceException when there is no "active" endpoint at all.
    static bool is_receiver_connection(const nmos::resource& connection_resource);

private:
    // The lines of a refused activation or validation, whether the callback or the ready check
    // before it met the refusal.
    void log_failed_activation(const std::string& id, const std::exception& e);
    void log_failed_validation(const std::string& id, const std::exception& e);

    std::shared_ptr<CommandRouter> router;
    std::shared_ptr<spdlog::logger> logger;
    // A client decides how often its requests fail: their messages go through here.
    RepeatLimitedLogger limited_log;
};

} // namespace quorvane::halvistra
