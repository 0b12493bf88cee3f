#include "nmos/node_server.h"

#include <stdexcept>
#include <string>

#include "nmos/connection_api.h"
#include "nmos/model.h"
#include "nmos/node_api.h"
#include "nmos/node_behaviour.h"
#include "nmos/settings.h"
#include "nmos/slog.h"
#include "nmos/slog_repeat.h"
#include "nmos/tls.h"

namespace nmos
{
namespace experimental
{

namespace
{

// A port setting: -1 leaves the API out; anything else must be a TCP port.
int port_setting(const settings& settings, const fields::integer_field& field)
{
    const int port = field(settings);
    if (port != -1 && (port < 0 || port > 65535))
    {
        throw std::invalid_argument(std::string("node setting \"") + field.key + "\" is " +
                                    std::to_string(port) + "; it must be a TCP port from 0 to 65535, or -1");
    }
    return port;
}

// One message per request. Normal traffic stays below the info level; an answer that reports a
// failure of the node itself (5xx) is a warning. A client decides how many refusals, timeouts and
// 5xx answers the node gives, so those messages go through the limiter, one kind per status; and
// what the client sent is escaped and bounded before it reaches the log (the target by the gate,
// which takes it as a URI).
void log_request(slog::base_gate& gate, slog::repeat_limiter& limiter, const http::request& req,
                 const http::response& res)
{
    const auto severity = res.status >= 500 ? slog::severities::warning : slog::severities::more_info;
    if (!gate.accepts_severity(severity))
    {
        limiter.report_due(gate);
        return;
    }
    std::string text = std::to_string(res.status) + " " + http::reason_phrase(res.status);
    if (req.method.empty())
    {
        // The request never arrived in full (a refused connection, a timeout).
        text += " (no complete request)";
    }
    if (severity == slog::severities::warning || req.method.empty())
    {
        if (!limiter.admit(gate, text, severity, req.remote_address))
        {
            return;
        }
    }
    else
    {
        limiter.report_due(gate);
    }
    auto statement = slog::log(gate, severity);
    statement << text;
    if (req.method.empty())
    {
        return;
    }
    const auto method = slog::escape_client_text(req.method);
    try
    {
        statement.request(web::uri(utility::conversions::to_string_t(slog::escape_client_text(req.target))),
                          utility::conversions::to_string_t(method),
                          utility::conversions::to_string_t(req.remote_address));
    }
    catch (const std::exception&)
    {
        // A target that is no URI (it was answered 400) is logged in the text instead.
        statement << " [" << req.remote_address << "] " << slog::peer_text(req.method)
                  << " (malformed target)";
    }
}

} // namespace

nmos::server make_node_server(nmos::node_model& model, node_implementation implementation,
                              log_model& log_model, slog::base_gate& gate)
{
    return make_node_server(model, std::move(implementation), log_model, gate, http::server_options{});
}

nmos::server make_node_server(nmos::node_model& model, node_implementation implementation, log_model&,
                              slog::base_gate& gate, const http::server_options& options)
{
    const auto& settings = model.settings;
    const int node_port = port_setting(settings, fields::node_port);
    const int connection_port = port_setting(settings, fields::connection_port);
    const int manifest_port = port_setting(settings, fields::manifest_port);

    auto shared_implementation = std::make_shared<const node_implementation>(std::move(implementation));
    auto server_options = options;
    if (fields::server_secure(settings))
    {
        // HTTPS listeners: the certificates are loaded when the server opens.
        server_options.tls = [shared_implementation]
        {
            if (!shared_implementation->load_server_certificates_handler)
            {
                throw std::runtime_error(
                    "the node is to serve HTTPS but no server certificates loader is installed");
            }
            const auto dh_param = shared_implementation->load_dh_param_handler
                                      ? shared_implementation->load_dh_param_handler()
                                      : utility::string_t{};
            return make_server_tls_context(shared_implementation->load_server_certificates_handler(),
                                           dh_param);
        };
    }
    nmos::server server(model, server_options);

    std::shared_ptr<connection_activation_state> state;
    receiver_patcher patcher;
    if (connection_port >= 0)
    {
        state = make_connection_activation_state();
        patcher = make_receiver_patcher(model, state, shared_implementation, gate);
    }
    if (node_port >= 0)
    {
        add_node_api(server.api_router(static_cast<unsigned short>(node_port), "node"), model, patcher,
                     &gate);
    }
    if (connection_port >= 0)
    {
        add_connection_api(server.api_router(static_cast<unsigned short>(connection_port), "connection"),
                           model, state, shared_implementation, gate);
        server.add_thread_function(
            [&model, state, shared_implementation, &gate, on_thread_start = server_options.on_thread_start]
            { run_connection_activation(model, *state, *shared_implementation, gate, on_thread_start); });
        // Two: one PATCH waiting for a busy device leaves the other for the rest, and the model's
        // write lock lets only one of them work at a time anyway.
        for (int i = 0; i < 2; ++i)
        {
            server.add_thread_function([state] { run_connection_patches(*state); });
        }
    }
    if (manifest_port >= 0)
    {
        add_manifest_api(server.api_router(static_cast<unsigned short>(manifest_port), ""), model);
    }
    // Registration, DNS-SD and the System API client, from open to close.
    server.add_thread_function([&model, shared_implementation, &gate]
                               { node_behaviour_thread(model, *shared_implementation, gate); });
    auto limiter = std::make_shared<slog::repeat_limiter>();
    server.set_request_observer([&gate, limiter](const http::request& req, const http::response& res)
                                { log_request(gate, *limiter, req, res); });
    return server;
}

} // namespace experimental
} // namespace nmos
