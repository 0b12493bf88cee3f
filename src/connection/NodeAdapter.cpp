/*
 * Runs the service's side of the connection callbacks. A callback's connection resource is sorted
 * as a receiver's or a sender's, its JSON is parsed into a request record, and the router acts on
 * that record. Where the router fills in values, the record is turned back into JSON and assigned
 * over the caller's document after the router has returned. A failure is logged with the resource
 * id and rethrown, except in the receiver's transport-file step, which lets a busy board through
 * and logs the rest, and in the system parameters, which end it in the log.
 */
#include "connection/NodeAdapter.h"

#include "nmos/slog.h"

#include <cpprest/asyncrt_utils.h>
#include <spdlog/logger.h>

#include <stdexcept>
#include <utility>

InvalidConnectionResourceException::InvalidConnectionResourceException(const std::string& text)
    : std::runtime_error("Invalid connection resource: " + text)
{
}

namespace quorvane::halvistra
{

namespace
{

using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

// The JSON library's string type is wide on Windows and narrow elsewhere, so a literal is
// converted before it can serve as a key.
utility::string_t key(const char* name)
{
    return to_string_t(std::string(name));
}

} // namespace

// limited_log is made from the member, because logger_ has been moved from by then. This relies on
// logger being declared before limited_log, as members are initialised in the order of their
// declaration.
NodeAdapter::NodeAdapter(std::shared_ptr<CommandRouter> router_, std::shared_ptr<spdlog::logger> logger_)
    : router(std::move(router_)), logger(std::move(logger_)), limited_log(logger)
{
    // Refused here rather than on the first callback, which would run on one of the kit's threads.
    if (!router)
    {
        throw std::invalid_argument("NodeAdapter needs a command router");
    }
    if (!logger)
    {
        throw std::invalid_argument("NodeAdapter needs a logger");
    }
}

bool NodeAdapter::is_receiver_connection(const nmos::resource& connection_resource)
{
    const auto& data = connection_resource.data;
    // Tested first because at() would throw the JSON library's own exception for a missing key,
    // which says nothing of a connection resource.
    if (!data.has_field(key("active")))
    {
        throw InvalidConnectionResourceException("Connection resource does not have 'active' field");
    }
    // has_field is false for an "active" that is not an object: such a resource counts as a sender's.
    return data.at(key("active")).has_field(key("sender_id"));
}

void NodeAdapter::activate_connection(const utility::string_t& resource_id,
                                      const nmos::resource& connection_resource)
{
    // Converted outside the try block, so that the catch clause can still name the resource.
    const std::string id = to_utf8string(resource_id);
    try
    {
        // Only the id goes on: the router finds everything else in the board table.
        web::json::value resource = web::json::value::object(true);
        resource[key("id")] = web::json::value::string(resource_id);
        // Sorted inside the try block, so that a resource without "active" is logged like a
        // refusal by the router.
        if (is_receiver_connection(connection_resource))
        {
            // The resource document holds nothing but the id here, so the other fields of the
            // parsed receiver keep their defaults. What is to be activated comes from the
            // connection resource's "active" endpoint.
            const auto request = make_receiver_activation_request(resource, connection_resource.data);
            router->activate_receiver(request);
            logger->debug("Receiver connection activated for resource: {}", id);
        }
        else
        {
            const auto request = make_sender_activation_request(resource, connection_resource.data);
            router->activate_sender(request);
            logger->debug("Sender connection activated for resource: {}", id);
        }
    }
    catch (const std::exception& e)
    {
        // The bare throw passes on the original exception object. Throwing a copy of e would cut
        // it down to std::exception, and the kit could no longer tell a busy board, which it
        // answers with 503, from another failure.
        log_failed_activation(id, e);
        throw;
    }
}

void NodeAdapter::log_failed_activation(const std::string& id, const std::exception& e)
{
    limited_log.log(spdlog::level::err, "Failed to activate connection for resource {}: {}", id,
                    slog::peer_text(e.what()));
}

void NodeAdapter::log_failed_validation(const std::string& id, const std::exception& e)
{
    limited_log.log(spdlog::level::err, "Connection patch validation failed for resource {}: {}", id,
                    slog::peer_text(e.what()));
}

// The staged endpoint under test is passed beside the connection resource, which has a "staged"
// member of its own, so the router sees both. Nothing is written back: the request is const and
// the kit's documents are only read.
void NodeAdapter::validate_patch(const nmos::resource& resource, const nmos::resource& connection_resource,
                                 const web::json::value& endpoint_staged)
{
    const std::string id = to_utf8string(resource.id);
    try
    {
        if (is_receiver_connection(connection_resource))
        {
            const auto request =
                make_receiver_patch_request(resource.data, connection_resource.data, endpoint_staged);
            router->validate_receiver_patch(request);
            logger->debug("Receiver connection patch validated for resource: {}", id);
        }
        else
        {
            const auto request =
                make_sender_patch_request(resource.data, connection_resource.data, endpoint_staged);
            router->validate_sender_patch(request);
            logger->debug("Sender connection patch validated for resource: {}", id);
        }
    }
    catch (const std::exception& e)
    {
        log_failed_validation(id, e);
        throw;
    }
}

void NodeAdapter::resolve_auto(const nmos::resource& resource, const nmos::resource& connection_resource,
                               web::json::value& transport_params)
{
    const std::string id = to_utf8string(resource.id);
    try
    {
        if (is_receiver_connection(connection_resource))
        {
            // Not const, unlike the validation requests: the router puts the resolved values into
            // this same record, and they are read out of it below. A port that says "auto" is 0 in
            // the record, and one that is still 0 afterwards is written as "auto" again.
            auto request =
                make_receiver_auto_request(resource.data, connection_resource.data, transport_params);
            router->resolve_receiver_auto(request);
            // Assigned after the router has returned, so that a throw leaves the caller's
            // parameters as they were, with no leg half resolved.
            transport_params = receiver_transport_params_to_json(request.transport_params);
            logger->debug("Auto-resolved receiver transport params for resource: {}", id);
        }
        else
        {
            auto request =
                make_sender_auto_request(resource.data, connection_resource.data, transport_params);
            router->resolve_sender_auto(request);
            transport_params = sender_transport_params_to_json(request.transport_params);
            logger->debug("Auto-resolved sender transport params for resource: {}", id);
        }
    }
    catch (const std::exception& e)
    {
        limited_log.log(spdlog::level::err, "Failed to resolve auto transport params for resource {}: {}", id,
                        slog::peer_text(e.what()));
        throw;
    }
}

void NodeAdapter::set_transport_file(const nmos::resource& sender, const nmos::resource& connection_sender,
                                     web::json::value& endpoint_transportfile)
{
    const std::string id = to_utf8string(sender.id);
    try
    {
        auto request =
            make_sender_transport_file_request(sender.data, connection_sender.data, endpoint_transportfile);
        // The router changes the record's transport file in place; the caller's document is
        // replaced as a whole in the next step.
        router->transport_file_setter_sender(request);
        endpoint_transportfile = transport_file_to_json(request.transport_file);
        logger->debug("Transport file set for sender: {}", id);
    }
    catch (const std::exception& e)
    {
        limited_log.log(spdlog::level::err, "Failed to set transport file for sender {}: {}", id,
                        slog::peer_text(e.what()));
        throw;
    }
}

// The request goes on to the kit's own parser even when this step fails, so a failure is logged as
// a warning and not rethrown. A busy board is the exception to that. Its clause has to stand
// before the general one, as handlers are tried in order and the general one would swallow it.
void NodeAdapter::parse_transport_file(const nmos::resource& receiver,
                                       const nmos::resource& connection_receiver,
                                       const std::string& transport_file_type,
                                       const std::string& transport_file_data)
{
    try
    {
        const auto request = make_receiver_transport_file_request(receiver.data, connection_receiver.data,
                                                                  transport_file_type, transport_file_data);
        router->transport_file_parser_receiver(request);
    }
    catch (const BoardBusyException&)
    {
        // Refuses the request (503) rather than wait for the boards again in its validation.
        throw;
    }
    catch (const std::exception& e)
    {
        limited_log.log(spdlog::level::warn, "Failed to extract/apply SDP metadata for receiver {}: {}",
                        to_utf8string(receiver.id), slog::peer_text(e.what()));
    }
}

void NodeAdapter::wait_for_boards(const nmos::id& resource_id, bool activating)
{
    try
    {
        // The wait concerns the boards as a whole: the router is not given the resource id, which
        // serves the log line alone.
        router->wait_for_boards();
    }
    catch (const std::exception& e)
    {
        // The refusal comes before the callbacks that would have met the busy board; it is logged as
        // theirs would be, so that the controller's failure is as visible as it was in them.
        const std::string id = to_utf8string(resource_id);
        // The flag changes nothing about the wait or the rethrow; it picks which of the two log
        // lines a refusal gets.
        if (activating)
        {
            log_failed_activation(id, e);
        }
        else
        {
            log_failed_validation(id, e);
        }
        throw;
    }
}

bool NodeAdapter::boards_free_now()
{
    return router->boards_free_now();
}

void NodeAdapter::update_system_parameters(const web::uri& /*system_uri*/,
                                           const web::json::value& system_global)
{
    try
    {
        // A withdrawal ends here: the router is not called, so this step changes none of the
        // parameters it was given earlier.
        if (system_global.is_null())
        {
            logger->info("System parameters have been cleared/reset");
            return;
        }
        // Throws when a field is missing or is not an integer. As this happens before the router
        // is called, an incomplete document never reaches it in part.
        const SystemParameters parameters = system_parameters_from_json(system_global);
        router->update_system_parameters(parameters);
        logger->debug("System parameters updated successfully");
    }
    catch (const std::exception& e)
    {
        logger->error("Failed to update system parameters: {}", slog::peer_text(e.what()));
    }
}

} // namespace quorvane::halvistra
