#pragma once

#include "nmos/connection_api.h"
#include "nmos/http_router.h"

namespace slog
{
class base_gate;
} // namespace slog

namespace nmos
{

struct node_model;

// Mounts the IS-04 Node API v1.3 on the router: the API's base resources, "self", and the devices,
// sources, flows, senders and receivers with each of them by id, read from the model under its
// read lock and served as the model holds them.
// PUT receivers/{id}/target (deprecated, still served): a Sender object subscribes the receiver to
// that sender, {} unsubscribes it. The sender's transport file is fetched from its "manifest_href"
// (plain HTTP, no redirects, bounded in time and size; it must be SDP) and the receiver is connected
// through the Connection API's own road (`patcher`), as an immediate activation; 202 answers with
// the request's body. Without a patcher (no Connection API) the answer is 501. The fetch holds no
// server thread: a few run at once on threads of their own, and a request beyond those is answered
// 503. A transport file that cannot be had is answered 400 with one word for why (timeout, refused,
// not SDP, too large); the details go to `gate` (none when null).
void add_node_api(http::router& router, node_model& model, receiver_patcher patcher = {},
                  const slog::base_gate* gate = nullptr);

// Mounts the senders' manifests on the router: the transport file of each sender at the path of its
// "manifest_href", "/x-manifest/senders/{id}/manifest", served as the Connection API's
// /transportfile serves it.
void add_manifest_api(http::router& router, node_model& model);

} // namespace nmos
