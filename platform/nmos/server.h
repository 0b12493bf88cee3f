#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pplx/pplxtasks.h>

#include "nmos/http_router.h"
#include "nmos/http_server.h"

namespace nmos
{

struct node_model;

// The servers of one node: HTTP listeners, one per distinct port, each with the router of the APIs
// mounted on that port, and background threads that run while the server is open. Made by
// nmos::experimental::make_node_server; opened and closed by its owner. Movable, not copyable.
class server
{
public:
    explicit server(node_model& model, http::server_options options = {});
    server(server&& other) noexcept;
    server& operator=(server&& other) noexcept;
    // Closes the server when it is open.
    ~server();

    // The router of a port, for the API named (e.g. "node", "connection"); APIs on the same port share
    // one router and one listener. The router also answers "/" and "/x-nmos" on that port, listing the
    // named APIs (an empty name is not listed). Only while the server is closed.
    http::router& api_router(unsigned short port, const std::string& api_name);

    // Background work: each function runs on a thread of its own from open to close, and must return
    // soon after the model's shutdown flag has been set and notified (close does both).
    void add_thread_function(std::function<void()> function);

    // Told about every answered request (for the per-request log message).
    void set_request_observer(http::request_observer observer);

    // Binds every port and starts the threads. The task holds the failure (a port that cannot be
    // bound, for example) and rethrows it on wait(); nothing stays open then.
    pplx::task<void> open();

    // Ends the threads (shutdown flag and notify), then stops the listeners, dropping their
    // connections. Closing a closed server completes at once.
    pplx::task<void> close();

    bool is_open() const;

    // The port the listener configured for `port` is bound to while open (differs for port 0).
    unsigned short bound_port(unsigned short port) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace nmos
