#pragma once

#include <functional>

#include <cpprest/base_uri.h>
#include <cpprest/json.h>

#include "nmos/busy_error.h"
#include "nmos/resource.h"
#include "nmos/server.h"
#include "nmos/server_certificates.h"

namespace slog
{
class base_gate;
} // namespace slog

namespace nmos
{

struct node_model;

namespace experimental
{

// The node's log model. The node serves no logging API, so it holds nothing; the server keeps it in
// its signature so that the owner decides its lifetime.
struct log_model
{
};

// IS-09: the System API's global parameters arrived or changed (JSON null: they are gone).
typedef std::function<void(const web::uri& system_uri, const web::json::value& system_global)>
    system_params_callback;

// IS-05 receiver PATCH with a transport file: returns the transport_params array that the file gives
// (one object per leg). A throw refuses the PATCH (400 with the exception's text).
typedef std::function<web::json::value(
    const nmos::resource& receiver, const nmos::resource& connection_receiver,
    const utility::string_t& transport_file_type, const utility::string_t& transport_file_data)>
    transportfile_parser_callback;

// IS-05 PATCH: the staged endpoint as it would be after the request (transport file applied); a throw
// refuses the PATCH (400 with the exception's text) and nothing is staged.
typedef std::function<void(const nmos::resource& resource, const nmos::resource& connection_resource,
                           const web::json::value& endpoint_staged)>
    patch_validator_callback;

// IS-05 activation: replaces "auto" values of the transport_params array (in and out) with the values
// the sender or receiver will use. A throw fails the activation.
typedef std::function<void(const nmos::resource& resource, const nmos::resource& connection_resource,
                           web::json::value& transport_params)>
    resolve_auto_callback;

// IS-05 sender activation: sets the sender's transport file ({"data", "type"}, in and out) for the
// new active parameters. A throw fails the activation.
typedef std::function<void(const nmos::resource& sender, const nmos::resource& connection_sender,
                           web::json::value& endpoint_transportfile)>
    transportfile_setter_callback;

// IS-05 activation: the new active endpoint (in the connection resource) is to be applied. A throw
// fails the activation, and the active endpoint stays as it was.
typedef std::function<void(const nmos::resource& resource, const nmos::resource& connection_resource)>
    connection_activation_callback;

// IS-05 PATCH and activation: asked before the node model's write lock is taken for a request that
// will call the callbacks above, and without any of the kit's locks. It returns once they can act,
// or throws busy_error (the request is then refused with 503 and the exception's text, nothing
// having changed) when they cannot act now. Waiting here, unlike waiting in the callbacks, keeps no
// other client waiting. It is told the resource the request is for, and whether the activation
// itself asks (a staged activation about to be carried out) rather than a PATCH.
typedef std::function<void(const nmos::id& resource_id, bool activating)> ready_check_callback;

// IS-05 PATCH: asked without any of the kit's locks, and without waiting, whether the callbacks above
// could act for the resource at once. True lets the server's thread serve the PATCH itself (its
// patch validator, then a moment's wait for an immediate activation), so the validator must not
// wait for the hardware beyond what the ready check would; false (or no handler) sends it to a
// thread of the kit's own, where the ready check may wait. A PATCH that brings a receiver's
// transport file always goes there: the parser may act on the hardware.
typedef std::function<bool(const nmos::id& resource_id)> ready_now_callback;

// The callbacks through which a node's owner takes part in what the node server does. Every slot may
// stay empty; the server then does without: no TLS loaders, no IS-09 delivery, the kit's own RTP
// transport-file parser, no extra validation, its own "auto" defaults from the schemas and the
// constraints, the transport file left as it is, and activations that change only the model.
//
// Threads and locks: the transport-file parser and the patch validator run on the thread that
// serves the PATCH (the HTTP thread when the ready-now check allows, else a PATCH thread of the kit;
// for a Node API PUT receivers/{id}/target, the target worker), the resolver, the setter and the
// activation handler on the connection activation thread. None of them runs with the node model's
// lock held: each gets copies of the resources, and while it runs the kit keeps every other PATCH
// and activation of that resource out. So a callback may wait for the hardware without holding up
// the node's reads, and must not rely on the model staying as it was. The order of an activation
// is: resolver, active endpoint and IS-04 subscription written (in the copies), setter (senders),
// activation handler; then the active endpoint, transport file and subscription go into the model
// (nothing, if the resource was removed meanwhile).
struct node_implementation
{
    load_server_certificates_callback load_server_certificates_handler;
    load_dh_param_callback load_dh_param_handler;
    load_ca_certificates_callback load_ca_certificates_handler;
    system_params_callback system_params_handler;
    resolve_auto_callback resolve_auto_handler;
    transportfile_setter_callback transportfile_setter_handler;
    connection_activation_callback connection_activation_handler;
    patch_validator_callback patch_validator_handler;
    transportfile_parser_callback transportfile_parser_handler;
    ready_check_callback ready_check_handler;
    ready_now_callback ready_now_handler;
};

// Makes the node's server from the settings in the model ("node_port", "connection_port",
// "manifest_port"; -1 leaves an API out; equal ports share one listener): the IS-04 Node API v1.3,
// the IS-05 Connection API v1.1 with the connection activation thread, and the senders' manifests.
// Nothing is opened: the caller opens the returned server and waits for it. One message per request
// goes to the gate at "more info" severity (a 5xx answer at "warning"), with the request URI,
// method and remote address stashed.
nmos::server make_node_server(nmos::node_model& model, node_implementation implementation,
                              log_model& log_model, slog::base_gate& gate);

// As above, with the transport's limits and timeouts given.
nmos::server make_node_server(nmos::node_model& model, node_implementation implementation,
                              log_model& log_model, slog::base_gate& gate,
                              const http::server_options& options);

} // namespace experimental
} // namespace nmos
