/*
 * Sets up the NMOS node from the configuration and links it to the NodeAdapter. The constructor
 * keeps a fixed order: the settings, then the callbacks, some of which are made from those
 * settings, then the server made from both. start() opens that server, and stop() or the
 * destructor closes it. While it is open, the kit's threads enter through the callbacks, which
 * capture this object and pass the request to the adapter. The transport-file callback goes
 * further and hands the file to the kit's RTP parser afterwards.
 */
#include "connection/NodeServer.h"

#include "service/ThreadRevisit.h"

#include "nmos/http_server.h"
#include "nmos/rtp_transport_file.h"
#include "nmos/settings.h"
#include "nmos/tls.h"

#include <cpprest/asyncrt_utils.h>

#include <stdexcept>
#include <utility>

namespace quorvane::halvistra
{

namespace
{

using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

utility::string_t key(const char* name)
{
    return to_string_t(std::string(name));
}

// Configuration texts are UTF-8 in narrow strings and are converted to the JSON library's string
// type here.
web::json::value text(const std::string& value)
{
    return web::json::value::string(to_string_t(value));
}

} // namespace

std::string NodeServer::host_name_with_domain(const std::string& hostname, const std::string& domain)
{
    std::string host_name = hostname;
    // Only the exact text "local." is left out. Host "node1" with "local." stays "node1", while
    // "local" without the final dot gives "node1.local".
    if (!domain.empty() && domain != "local.")
    {
        // front() needs a non-empty string, which the test above ensures. Both "example.com" and
        // ".example.com" give "node1.example.com".
        if (domain.front() != '.')
        {
            host_name += '.';
        }
        host_name += domain;
    }
    return host_name;
}

void NodeServer::configure_node_settings(nmos::settings& settings, const Configuration& configuration)
{
    // Has to come first: the assignments below overwrite the kit's defaults, and a setting that is
    // not assigned keeps its default.
    nmos::insert_node_default_settings(settings);

    const NmosSettings& nmos = configuration.nmos;
    settings[key("label")] = text(nmos.node_label);
    settings[key("description")] = text(nmos.node_description);
    settings[key("seed_id")] = text(nmos.uuid_seed);
    settings[key("domain")] = text(nmos.domain);
    settings[key("host_name")] = text(host_name_with_domain(nmos.hostname, nmos.domain));
    // Only the configured address: the machine may have others that controllers must not be sent to.
    web::json::value host_addresses = web::json::value::array(1);
    host_addresses[0] = text(nmos.host_ip);
    settings[key("host_addresses")] = host_addresses;
    // The same address as the single element of the list above, so that the two settings cannot
    // disagree.
    settings[key("host_address")] = text(nmos.host_ip);
    settings[key("node_port")] = web::json::value::number(nmos.node_api_port);
    settings[key("connection_port")] = web::json::value::number(nmos.connection_api_port);
    settings[key("manifest_port")] = web::json::value::number(nmos.manifest_port);
    settings[key("href_mode")] = web::json::value::number(to_nmos_href_mode(nmos.href_mode));
    settings[key("service_name_prefix")] = text("nmos-quorvane");
    settings[key("channelmapping_port")] = web::json::value::number(-1);
    // Without a registry address neither registry setting is touched, so a configured registration
    // port has no effect by itself.
    if (!nmos.registry_address.empty())
    {
        settings[key("registry_address")] = text(nmos.registry_address);
        // A port of 0 or less counts as not configured. With an address and port 0, the address
        // alone is written and the port setting stays as the defaults left it.
        if (nmos.registration_port > 0)
        {
            settings[key("registration_port")] = web::json::value::number(nmos.registration_port);
        }
    }
    settings[key("client_secure")] = web::json::value::boolean(nmos.client_secure);
    settings[key("server_secure")] = web::json::value::boolean(nmos.server_secure);
    // Either direction is enough for the CA file to be written: a node that is secure only as a
    // client still gets it, though it gets no server certificates.
    if (nmos.client_secure || nmos.server_secure)
    {
        settings[key("ca_certificate_file")] = text(nmos.ca_certificate_file);
    }
    if (nmos.server_secure)
    {
        // The array is sized up front and filled by index, so the certificates keep the order of
        // the configuration. An empty list gives an empty array, not a missing setting.
        web::json::value certificates = web::json::value::array(nmos.server_certificates.size());
        for (std::size_t i = 0; i < nmos.server_certificates.size(); ++i)
        {
            const ServerCertificate& certificate = nmos.server_certificates[i];
            // The true asks the JSON library to keep the fields in the order in which they are
            // added.
            web::json::value entry = web::json::value::object(true);
            entry[key("key_algorithm")] = text(key_algorithm_to_string(certificate.key_algorithm));
            entry[key("private_key_file")] = text(certificate.private_key_file);
            entry[key("certificate_chain_file")] = text(certificate.certificate_chain_file);
            certificates[i] = std::move(entry);
        }
        settings[key("server_certificates")] = certificates;
    }
}

NodeServer::NodeServer(Configuration configuration, std::shared_ptr<NodeAdapter> node_adapter_,
                       std::shared_ptr<spdlog::logger> logger)
    : log_gate(std::move(logger)), node_adapter(std::move(node_adapter_))
{
    // Checked once here because the callbacks use the adapter without testing it, and they run
    // later on the kit's threads, where the caller that passed null could not be told.
    if (!node_adapter)
    {
        throw std::invalid_argument("NodeServer needs a node adapter");
    }
    configure_node_settings(node_model.settings, configuration);
    install_callbacks();
    // The kit reads the settings and takes its copy of the callbacks here, so both come first.
    // An activation, or a request served on one of the server's threads, may take a board's lock
    // there: those threads come back to their own work, so a lock one of them keeps can be given
    // back on it later, and they need not hand the lock over to a thread of the board's.
    nmos::http::server_options options;
    // Captures nothing, so it does not depend on this object. It leaves each server thread with
    // its own run_later function, which is how work can be brought back to that same thread.
    options.on_thread_start = [](nmos::http::server_options::run_later_on_thread run_later)
    { thread_revisit::set_for_this_thread(std::move(run_later)); };
    // The server is given the model, the log model and the log gate that are members of this
    // object, not temporaries, since the kit goes on using them after this call.
    server = std::make_unique<nmos::server>(
        nmos::experimental::make_node_server(node_model, node_implementation, log_model, log_gate, options));
}

NodeServer::~NodeServer()
{
    try
    {
        if (server)
        {
            // Runs in the destructor's body, before any member is destroyed, so a request that is
            // still being served finds the adapter alive. wait() rethrows a failure to close, and
            // the catch clause must hold it back: an exception that leaves a destructor ends the
            // program.
            server->close().wait();
        }
    }
    catch (...)
    {
        // A destructor cannot report it; the kit has already logged what went wrong.
    }
}

void NodeServer::start()
{
    // open() returns a task. Waiting for it keeps the caller here until the node is up and brings
    // a failure to the caller as an exception.
    server->open().wait();
}

void NodeServer::stop()
{
    server->close().wait();
}

// Must run after the settings are written and before the server is made. A handler set later would
// not reach the server, which works with its own copy of the callbacks.
void NodeServer::install_callbacks()
{
    // Made after the settings were written, so that they read the configured files.
    node_implementation.load_server_certificates_handler =
        nmos::make_load_server_certificates_handler(node_model.settings, log_gate);
    node_implementation.load_dh_param_handler =
        nmos::make_load_dh_param_handler(node_model.settings, log_gate);
    node_implementation.load_ca_certificates_handler =
        nmos::make_load_ca_certificates_handler(node_model.settings, log_gate);

    // This callback and those below capture this, so they are tied to the object's address. The
    // class can be neither copied nor moved, which keeps that address valid until the destructor
    // has closed the server.
    node_implementation.system_params_handler =
        [this](const web::uri& system_uri, const web::json::value& system_global)
    { system_params_handler(system_uri, system_global); };
    node_implementation.resolve_auto_handler = [this](const nmos::resource& resource,
                                                      const nmos::resource& connection_resource,
                                                      web::json::value& transport_params)
    { resolve_auto_handler(resource, connection_resource, transport_params); };
    node_implementation.transportfile_setter_handler = [this](const nmos::resource& sender,
                                                              const nmos::resource& connection_sender,
                                                              web::json::value& endpoint_transportfile)
    { transportfile_setter_handler(sender, connection_sender, endpoint_transportfile); };
    node_implementation.connection_activation_handler =
        [this](const nmos::resource& resource, const nmos::resource& connection_resource)
    { connection_activation_handler(resource, connection_resource); };
    node_implementation.patch_validator_handler = [this](const nmos::resource& resource,
                                                         const nmos::resource& connection_resource,
                                                         const web::json::value& endpoint_staged)
    { patch_validator_handler(resource, connection_resource, endpoint_staged); };
    node_implementation.transportfile_parser_handler =
        [this](const nmos::resource& receiver, const nmos::resource& connection_receiver,
               const utility::string_t& transport_file_type, const utility::string_t& transport_file_data)
    {
        return transportfile_parser_handler(receiver, connection_receiver, transport_file_type,
                                            transport_file_data);
    };
    // Goes straight to the adapter. A BoardBusyException thrown there passes through to the kit,
    // which then refuses the request before the validation or activation callback is called.
    node_implementation.ready_check_handler = [this](const nmos::id& id, bool activating)
    { node_adapter->wait_for_boards(id, activating); };
    // The id is ignored: the answer is the same for each resource, as the adapter asks about the
    // boards as a whole.
    node_implementation.ready_now_handler = [this](const nmos::id&)
    { return node_adapter->boards_free_now(); };
}

void NodeServer::system_params_handler(const web::uri& system_uri, const web::json::value& system_global)
{
    node_adapter->update_system_parameters(system_uri, system_global);
}

void NodeServer::resolve_auto_handler(const nmos::resource& resource,
                                      const nmos::resource& connection_resource,
                                      web::json::value& transport_params)
{
    node_adapter->resolve_auto(resource, connection_resource, transport_params);
}

void NodeServer::transportfile_setter_handler(const nmos::resource& sender,
                                              const nmos::resource& connection_sender,
                                              web::json::value& endpoint_transportfile)
{
    node_adapter->set_transport_file(sender, connection_sender, endpoint_transportfile);
}

// Passes on the id alone and not the resource, because an activation request is made from the id
// and the connection resource.
void NodeServer::connection_activation_handler(const nmos::resource& resource,
                                               const nmos::resource& connection_resource)
{
    node_adapter->activate_connection(resource.id, connection_resource);
}

void NodeServer::patch_validator_handler(const nmos::resource& resource,
                                         const nmos::resource& connection_resource,
                                         const web::json::value& endpoint_staged)
{
    node_adapter->validate_patch(resource, connection_resource, endpoint_staged);
}

web::json::value NodeServer::transportfile_parser_handler(const nmos::resource& receiver,
                                                          const nmos::resource& connection_receiver,
                                                          const utility::string_t& transport_file_type,
                                                          const utility::string_t& transport_file_data)
{
    // Comes before the kit's parser. Most failures end in the adapter's log and the parser still
    // runs, but a busy board's exception leaves here, so the file is not parsed at all.
    node_adapter->parse_transport_file(receiver, connection_receiver, to_utf8string(transport_file_type),
                                       to_utf8string(transport_file_data));
    // Gets the type and data as the kit delivered them, not the converted copies. Its result is
    // returned unchanged, and what it throws goes back to the kit.
    return nmos::parse_rtp_transport_file(receiver, connection_receiver, transport_file_type,
                                          transport_file_data, log_gate);
}

} // namespace quorvane::halvistra
