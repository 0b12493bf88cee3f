#pragma once

#include <memory>

#include "nmos/node_behaviour.h"
#include "nmos/node_server.h"
#include "nmos/registration.h"

namespace slog
{
class base_gate;
} // namespace slog

namespace nmos
{

struct node_model;

namespace experimental
{

// The IS-09 v1.0 client: fetches the global configuration resource ("<base>/global") from the best
// System API that answers, and calls the handler with the API's base URL and the resource when it
// first arrives and whenever it changes (fetched again every poll interval). When no System API
// gives it any more (none found, or none answers), the handler gets JSON null, once. A System API
// that fails makes the client try the next one; when all fail it waits with a growing pause.
class system_api_client
{
public:
    system_api_client(nmos::node_model& model, api_finder finder, client_tls_provider client_tls,
                      system_params_callback handler, const behaviour_settings& settings,
                      slog::base_gate& gate);
    ~system_api_client();

    // Runs until the model's shutdown flag is set and notified.
    void run();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace experimental
} // namespace nmos
