#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <cpprest/json.h>

#include "nmos/id.h"

#include "nmos/http_router.h"
#include "nmos/http_server.h"

namespace slog
{
class base_gate;
} // namespace slog

namespace nmos
{

struct node_model;

namespace experimental
{
struct node_implementation;
} // namespace experimental

// What the Connection API and the connection activation thread share: the activations that wait
// to be carried out and the outcomes of immediate ones. Guarded by the node model's lock.
struct connection_activation_state;

std::shared_ptr<connection_activation_state> make_connection_activation_state();

// Mounts the IS-05 Connection API v1.1 (single and bulk, senders and receivers) on the router.
// Everything it reads or writes of the model it reads under the model's read lock or writes under
// its write lock, which it lets go while the owner's callbacks run. A PATCH that can go ahead at
// once is served on the server's thread, any other on a PATCH thread; an immediate activation is
// handed to the activation thread, which answers it.
void add_connection_api(http::router& router, node_model& model,
                        std::shared_ptr<connection_activation_state> state,
                        std::shared_ptr<const experimental::node_implementation> implementation,
                        slog::base_gate& gate);

// Stages a body of a receiver's /staged PATCH and, when it asks for an immediate activation, waits for
// its outcome, exactly as the Connection API does (the same checks, callbacks and locks). Returns the
// status that PATCH would have had and, for 400 and above, the error text.
typedef std::function<std::pair<unsigned int, std::string>(const nmos::id& receiver_id,
                                                           const web::json::value& patch)>
    receiver_patcher;

receiver_patcher
make_receiver_patcher(node_model& model, std::shared_ptr<connection_activation_state> state,
                      std::shared_ptr<const experimental::node_implementation> implementation,
                      slog::base_gate& gate);

// The work of a PATCH thread: the Connection API's PATCH and bulk requests, whose callbacks may wait
// for the owner's hardware, run here rather than on the server's threads, so that no other
// request waits with them. Runs until the connection activation thread has ended (after the
// model's shutdown flag), then finishes what is queued.
void run_connection_patches(connection_activation_state& state);

// The connection activation thread's work: carries out the immediate and scheduled activations as
// they fall due, until the model's shutdown flag is set; it reads and writes the model under the
// write lock and lets it go while the owner's callbacks run. Then it fails the activations still
// waiting, so that no request waits for ever. `on_thread_start` (may be empty) is given the way to
// run work on this thread later, which runs between activations when due, as a server thread's
// (http::server_options::on_thread_start); it is called again with an empty way as the thread ends.
void run_connection_activation(
    node_model& model, connection_activation_state& state,
    const experimental::node_implementation& implementation, slog::base_gate& gate,
    const std::function<void(http::server_options::run_later_on_thread)>& on_thread_start = {});

} // namespace nmos
