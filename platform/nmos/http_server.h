#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nmos/http_message.h"

namespace boost
{
namespace asio
{
namespace ssl
{
class context;
} // namespace ssl
} // namespace asio
} // namespace boost

namespace nmos
{
namespace http
{

// Limits and timeouts of the HTTP/1.1 transport. The defaults suit a node that a handful of
// controllers talk to; each bound protects the node from one misbehaving or hostile peer. The
// connection limits hold for each listener on its own, so that a flood of one port leaves the
// others reachable. The timeouts are checked a few times a second, not to the millisecond: one
// may end up to a quarter of the shortest timeout late (250 ms at most).
struct server_options
{
    // The address the listeners bind to; the default takes every IPv4 interface.
    std::string address = "0.0.0.0";
    // Threads that run the connections; 0 picks a small number from the machine's cores.
    unsigned int threads = 0;
    // Connections of one listener. A new connection beyond this many takes the place of the connection
    // that has stalled for longest (see stall_timeout); else of the newest connection waiting for its
    // next keep-alive request of the addresses that hold more connections than the new one's; else of
    // the oldest connection that has not sent a whole request yet (header or body) and was never
    // served of the address that holds the most, when that address holds at least two more than the
    // new one's; else of its own address's connection that has waited longest for its next request.
    // While connections that have not sent a whole request are there, a connection that has been
    // served gives way only to its own address (or once it stalls in its next request). When none can give
    // way, the new one waits for a place (see admission_wait). So a new address is admitted while any address
    // holds more than its share, no address takes the room of one that holds fewer, and connections that only
    // hold a place never push out served ones. Served connections give way newest first because a connection
    // that has kept its place since before its rivals came is one its client keeps using; and an address
    // whose served connection made way lately (within header_timeout and admission_wait) takes the place of a
    // served connection only from another address in that case. So many addresses that are each served once
    // and then hold their places, reopening them as they go, churn only their own connections, and a
    // controller's long-kept connections and a newcomer's stay.
    std::size_t max_connections = 256;
    // Connections of one listener from one peer address: a new one beyond this many takes the place
    // of the address's own longest-idle connection, else it is answered 503; 0: no bound of its own.
    std::size_t max_connections_per_address = 64;
    // A connection that has not sent a whole request has stalled when it has made no progress for this
    // long: its request header (the TLS handshake included) is not in this long after it began, however
    // much of it came, or its body has fallen this far behind min_body_rate (or, with no rate, has
    // sent nothing for this long). A client that means to talk sends its header at once; a stalled
    // connection only holds a place, and gives way to any new connection before every other one, except
    // to one of an address whose connection stalled and gave its place up lately (within
    // header_timeout and admission_wait): a flood that opens a new connection as soon as one goes
    // would otherwise keep every place young and leave none for newcomers.
    std::chrono::milliseconds stall_timeout{1000};
    // How long a new connection that finds its listener full, with none to give way, waits for a
    // place before it is answered 503 and closed; 0: it is answered at once. Places that come free or
    // stall go to the waiting connections of the addresses that hold the fewest first (an address
    // whose connection stalled, or was served and made way while it waited for its next request,
    // lately counts one more), then to those that came first, before any connection that comes later.
    // At most max_connections wait: one more is refused unless it comes before the last in that
    // order, which then is. A connection beyond its own address's bound is refused at once.
    std::chrono::milliseconds admission_wait{2000};
    // A request line and header fields larger than this are answered 431.
    std::size_t max_header_bytes = 16 * 1024;
    // A body larger than this is answered 413 (before it is read when the length is announced).
    std::size_t max_body_bytes = 1024 * 1024;
    // A keep-alive connection with no request started within this time is closed.
    std::chrono::milliseconds idle_timeout{60000};
    // A new connection must deliver its first request header (after the TLS handshake, which counts)
    // within this time of its accept, and a later request its header within this time of its first
    // byte; else 408 when part of a request came, a quiet close when nothing came.
    std::chrono::milliseconds header_timeout{5000};
    // A request body that does not arrive in full within this time is answered 408.
    std::chrono::milliseconds body_timeout{30000};
    // Bytes per second that a request body must keep up as it comes: it is answered 408 when, by the
    // end of its header time plus what has come so far at this rate, no more has come; 0: only the
    // body time bounds it.
    std::size_t min_body_rate = 500;
    // A peer that does not take the answer within this time is disconnected.
    std::chrono::milliseconds write_timeout{30000};
    // HTTPS: called when the server opens, for the TLS context of every listener (a throw fails the
    // open); empty: plain HTTP. Every HTTPS answer carries "Strict-Transport-Security: max-age=31536000".
    std::function<std::shared_ptr<boost::asio::ssl::context>()> tls;
    // Called on each thread that runs connections as it starts (and on the node server's activation
    // thread), with the way to run a task on that same thread after a delay (the task is dropped if
    // the server closes first): for work begun in a handler or callback that must be finished on the
    // thread it began on. Empty: nothing is called.
    using run_later_on_thread =
        std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
    std::function<void(run_later_on_thread)> on_thread_start;
};

// HTTP/1.1 server over Boost.Beast: one listener per port, keep-alive connections whose requests
// (pipelined or not) are served one after the other and answered in order. Each thread runs its own
// event loop and every connection stays on one of them, so a request wakes one thread only. A
// handler runs on its connection's thread; one that would wait on something slow defers its answer
// (response::defer) instead.
class server
{
public:
    explicit server(server_options options = {});
    ~server();

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Adds a listener; only while the server is closed. Port 0 asks the system for a free port.
    // A port given twice throws std::invalid_argument.
    void add_listener(unsigned short port, request_handler handler);

    // Called for every answered request, transport-level refusals included (for logging).
    void set_observer(request_observer observer);

    // Binds every listener and starts the threads. A port that cannot be bound throws
    // std::runtime_error naming the port and the system's reason; nothing is left open then. The
    // first open raises the process's soft limit of open files to its hard limit, since every held
    // connection takes a descriptor.
    void open();

    // Stops accepting, drops every connection and joins the threads; waits for handlers that run.
    // Deferred answers completed afterwards go nowhere. Closing a closed server does nothing.
    void close();

    bool is_open() const;

    // The port a listener is bound to (differs from the one given for port 0), while open.
    unsigned short bound_port(unsigned short port) const;

    const server_options& options() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace http
} // namespace nmos
