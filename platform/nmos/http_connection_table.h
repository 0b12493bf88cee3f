#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nmos/http_server.h"

namespace nmos
{
namespace http
{
namespace details
{

class tracked_connection;

// The connections of one listener: how many, and those of each peer address in the order they
// came. When the listener is full, the address holding the most connections gives one up.
struct connection_table
{
    struct address_entry
    {
        std::size_t count = 0;
        std::list<tracked_connection*> connections;
    };

    std::mutex mutex;
    std::size_t count = 0;
    std::unordered_map<std::string, address_entry> addresses;
};

// A connection's place in its listener's table. Its phase is written by the connection's own thread
// without the table's lock (a request pays no lock for it); a new connection that needs the place
// takes it with a compare-and-swap from the phase it saw, so either the connection moves on or it
// gives way, never both. Everything else but the peer address is guarded by the table's mutex.
class tracked_connection
{
public:
    enum class phase : std::uint8_t
    {
        // Nothing of a first request has come yet (the TLS handshake included): gives way like
        // `header`, and to any new connection once silent for a while (silence_limit), before any
        // connection that has been served.
        silent,
        // Waiting for a request header, or reading one: may give way to a new connection from an
        // address that holds at least two fewer.
        header,
        // Reading a request body: gives way like `header`, since a body that trickles or stops holds
        // its place as long as a header does.
        body,
        // In the handler or writing the answer: never gives way.
        busy,
        // A keep-alive connection waiting for its next request: may give way to a new connection from
        // its own address or one that holds fewer.
        idle,
        // Has given way; closes.
        evicted,
    };

    // How long a new connection may send nothing before it gives way to any newcomer. A client that
    // means to talk sends its request at once; one that stays silent only holds a place.
    static constexpr std::chrono::milliseconds silence_limit{1000};

    tracked_connection(std::shared_ptr<connection_table> table, std::string address);
    virtual ~tracked_connection();

    tracked_connection(const tracked_connection&) = delete;
    tracked_connection& operator=(const tracked_connection&) = delete;

    // Closes the connection on its own thread; called once it has given way to a new one.
    virtual void evict() = 0;

    // Admits a new connection, or refuses it (false). A new connection from an address at its own
    // bound takes the place of that address's longest idle connection. One that finds the listener
    // full takes the place of a connection silent past silence_limit, else of a connection of the
    // address that holds the most (take_from_heaviest). So an address that floods a listener cannot
    // keep a new address out, addresses that hold their share keep it, and connections that only hold
    // a place never push out those that are served. The one that gives way, if any, is left in
    // `victim` (already out of the table) for the caller to evict.
    static bool admit(connection_table& table, const server_options& options,
                      const std::shared_ptr<tracked_connection>& connection,
                      std::shared_ptr<tracked_connection>& victim);

protected:
    // The connection waits for its next request and may give way to a new one meanwhile.
    void enter_idle();

    // The TLS handshake is done: the silence of a connection that has sent nothing more counts from now.
    void handshake_done();

    // A request has begun to arrive: from `silent` or `idle` (its first bytes came) or `busy` (they
    // were already there, behind the last request) to `header`; false when the connection gave way
    // first.
    bool enter_header();

    // The request header is in: to `busy`, or to `body` when a body is still to come; false when the
    // connection gave way first.
    bool header_done(bool body_follows);

    // The request body is in; false when the connection gave way first.
    bool enter_busy();

    const std::string& address() const { return address_; }

private:
    void join_table(connection_table::address_entry& entry, const std::shared_ptr<tracked_connection>& self);
    void leave_table();

    static std::shared_ptr<tracked_connection> take(tracked_connection& candidate, phase from);
    static std::shared_ptr<tracked_connection> take_from_heaviest(connection_table& table,
                                                                  const connection_table::address_entry* own,
                                                                  std::size_t mine, bool spare_served);
    template <typename ForEachCandidate>
    static std::shared_ptr<tracked_connection> take_longest(ForEachCandidate for_each_candidate, phase wanted,
                                                            std::chrono::steady_clock::rep before,
                                                            bool& seen);
    static std::shared_ptr<tracked_connection> take_idle(connection_table::address_entry& entry);
    static std::shared_ptr<tracked_connection> take_longest_silent(connection_table& table, bool& any_silent);
    static std::shared_ptr<tracked_connection> take_oldest_unfinished(connection_table::address_entry& entry,
                                                                      bool spare_served);

    std::shared_ptr<connection_table> table_;
    const std::string address_;
    std::atomic<phase> phase_{phase::silent};
    // Since when the connection has been silent or idle.
    std::atomic<std::chrono::steady_clock::rep> since_;
    // A request of this connection has come in full (written by its own thread before it leaves
    // `header` or `body`, read by a newcomer that saw that phase).
    std::atomic<bool> served_{false};
    // Set while the connection holds a place in the table (guarded by its mutex).
    std::weak_ptr<tracked_connection> self_;
    connection_table::address_entry* entry_ = nullptr;
    std::list<tracked_connection*>::iterator position_;
};

} // namespace details
} // namespace http
} // namespace nmos
