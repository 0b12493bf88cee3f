#pragma once

#include "connection/NodeAdapter.h"
#include "nmos/model.h"
#include "nmos/node_server.h"
#include "nmos/server.h"
#include "service/Configuration.h"
#include "service/SpecificLogGate.h"

#include <cpprest/base_uri.h>
#include <cpprest/json.h>

#include <memory>

namespace spdlog
{
class logger;
}

namespace quorvane::halvistra
{

// The one in-process NMOS node: the kit's node model, its server and the callbacks through which
// the kit hands IS-05 and IS-09 requests to the NodeAdapter. Construction writes the node settings
// from the configuration's "nmos" section and makes the server, but opens nothing.
//
// Members are declared in the order of their release, last first: the adapter goes before the
// server, and the node model last, so no kit thread can reach a handler that is being torn down.
class NodeServer
{
public:
    // The configuration is read during construction only. Throws whatever the kit's set-up throws.
    NodeServer(Configuration configuration, std::shared_ptr<NodeAdapter> node_adapter,
               std::shared_ptr<spdlog::logger> logger);
    // Closes the server (again, when it was stopped) and waits for it.
    virtual ~NodeServer();

    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    // Opens every listener and background thread and waits; a failure to open is rethrown.
    void start();
    // Closes the server and waits; a failure to close is rethrown.
    void stop();

    // The node model the kit serves; NmosCppModelInterface works on it and must be released first.
    nmos::node_model& model() { return node_model; }

    // The handlers the kit calls; each forwards to the NodeAdapter.
    void system_params_handler(const web::uri& system_uri, const web::json::value& system_global);
    void resolve_auto_handler(const nmos::resource& resource, const nmos::resource& connection_resource,
                              web::json::value& transport_params);
    void transportfile_setter_handler(const nmos::resource& sender, const nmos::resource& connection_sender,
                                      web::json::value& endpoint_transportfile);
    void connection_activation_handler(const nmos::resource& resource,
                                       const nmos::resource& connection_resource);
    void patch_validator_handler(const nmos::resource& resource, const nmos::resource& connection_resource,
                                 const web::json::value& endpoint_staged);
    // The service's colorimetry step first (it never fails the request), then the kit's own RTP
    // transport-file parser, whose result is the transport parameters.
    web::json::value transportfile_parser_handler(const nmos::resource& receiver,
                                                  const nmos::resource& connection_receiver,
                                                  const utility::string_t& transport_file_type,
                                                  const utility::string_t& transport_file_data);

    // The kit's node settings for a configuration, written over the kit's defaults.
    static void configure_node_settings(nmos::settings& settings, const Configuration& configuration);

    // "hostname", followed by "." and the domain unless the domain is empty or exactly "local.";
    // a domain that starts with '.' brings its own.
    static std::string host_name_with_domain(const std::string& hostname, const std::string& domain);

private:
    void install_callbacks();

    nmos::node_model node_model;
    nmos::experimental::log_model log_model;
    SpecificLogGate log_gate;
    nmos::experimental::node_implementation node_implementation;
    std::unique_ptr<nmos::server> server;
    std::shared_ptr<NodeAdapter> node_adapter;
};

} // namespace quorvane::halvistra
