#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nmos/http_server.h"

namespace nmos
{
namespace http
{
namespace details
{

class tracked_connection;

// The connections of one listener: how many, and those of each peer address in the order they
// came; and the new connections that wait for a place. When the listener is full, a stalled
// connection gives its place up first, else the newest served one that waits for its next request.
struct connection_table
{
    struct address_entry
    {
        std::size_t count = 0;
        std::list<tracked_connection*> connections;
    };

    struct waiting_connection
    {
        std::shared_ptr<tracked_connection> connection;
        std::chrono::steady_clock::time_point until;
    };

    std::mutex mutex;
    std::size_t count = 0;
    std::unordered_map<std::string, address_entry> addresses;
    // In the order they came.
    std::deque<waiting_connection> waiting;
    // Addresses remembered for a while, with until when (and in that order).
    struct lately
    {
        std::unordered_map<std::string, std::chrono::steady_clock::time_point> until;
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order;
    };
    // The addresses whose connections gave their places up lately because they stalled: a flood that
    // opens a new connection as soon as one goes waits behind the new connections of other addresses
    // that hold as many.
    lately stalled_lately;
    // The addresses whose served connections gave their places up lately while they waited for their
    // next request: likewise, and a flood that reopens them at once takes places only from its own.
    lately displaced_lately;
};

// What an admission decided, for the caller to carry out once the table's lock is let go.
struct admissions
{
    // Have their place: to be served.
    std::vector<std::shared_ptr<tracked_connection>> admitted;
    // Gave their place up (already out of the table): to be closed.
    std::vector<std::shared_ptr<tracked_connection>> evicted;
    // Found no place: to be answered 503.
    std::vector<std::shared_ptr<tracked_connection>> refused;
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
        // `header`.
        silent,
        // Waiting for a request header, or reading one: may give way to a new connection from an
        // address that holds at least two fewer (when it was never served), and to any new connection
        // once it has stalled (server_options::stall_timeout), before any connection that has been
        // served.
        header,
        // Reading a request body: gives way like `header`, since a body that trickles or stops holds
        // its place as long as a header does.
        body,
        // In the handler or writing the answer: never gives way.
        busy,
        // A keep-alive connection waiting for its next request: may give way to a new connection from
        // its own address or one that holds fewer, the newest first.
        idle,
        // Has given way; closes.
        evicted,
    };

    tracked_connection(std::shared_ptr<connection_table> table, std::string address);
    virtual ~tracked_connection();

    tracked_connection(const tracked_connection&) = delete;
    tracked_connection& operator=(const tracked_connection&) = delete;

    // Serves the connection, once admitted; on any thread.
    virtual void start() = 0;

    // Answers 503 and closes, when no place could be found for it; on any thread.
    virtual void reject() = 0;

    // Closes the connection on its own thread; called once it has given way to a new one.
    virtual void evict() = 0;

    // Admits a new connection, lets it wait, or refuses it. A new connection from an address at its
    // own bound takes the place of that address's longest idle connection, else is refused. One that
    // finds the listener full takes the place of the connection stalled longest, else of the newest
    // served connection waiting for its next request of an address that holds more (only of one whose
    // served connection made way lately, when its own did), else of one that has not sent its whole
    // request of an address that holds at least two more, else of its own address's idle one, else
    // waits (while others wait, it waits behind them). So an address that floods a listener cannot
    // keep a new address out, addresses that hold their share keep it, connections that only hold a
    // place never push out those that are served, and a flood of served connections that then hold
    // their places churns only its own. True while any connection waits.
    static bool admit(connection_table& table, const server_options& options,
                      const std::shared_ptr<tracked_connection>& connection, admissions& out);

    // Gives the waiting connections the places that came free or stalled since, in the order of their
    // rank (see server_options::admission_wait), and refuses those that have waited admission_wait.
    // True while any still wait.
    static bool admit_waiting(connection_table& table, const server_options& options, admissions& out);

    // Takes every waiting connection out, for the caller to let go once the table's lock is let go
    // (the server closes).
    static std::vector<std::shared_ptr<tracked_connection>> drop_waiting(connection_table& table);

protected:
    // The connection waits for its next request and may give way to a new one meanwhile.
    void enter_idle();

    // The TLS handshake is done: the stall time of the first request counts from now.
    void handshake_done();

    // A request has begun to arrive: from `silent` or `idle` (its first bytes came) or `busy` (they
    // were already there, behind the last request) to `header`; false when the connection gave way
    // first. The stall time of a later request counts from now, of the first from the accept (or the
    // end of the TLS handshake).
    bool enter_header();

    // The request header is in: to `busy`, or to `body` when a body is still to come; false when the
    // connection gave way first.
    bool header_done(bool body_follows);

    // Part of the body came; it would have been due by `on_schedule` at the minimum rate (when that is
    // later than now, it is ahead). The body's stall time counts from the earlier of the two.
    void body_progress(std::chrono::steady_clock::time_point on_schedule);

    // The request body is in; false when the connection gave way first.
    bool enter_busy();

    const std::string& address() const { return address_; }

private:
    void join_table(connection_table::address_entry& entry, const std::shared_ptr<tracked_connection>& self);
    void leave_table();

    enum class place
    {
        found,
        none,
        // Its address holds as many as it may, none of them idle.
        over_own_bound,
    };
    static place find_place(connection_table& table, const server_options& options,
                            const std::string& address, std::shared_ptr<tracked_connection>& victim);
    static std::size_t held_by(const connection_table& table, const std::string& address);
    static std::size_t rank(const connection_table& table, const std::string& address,
                            std::chrono::steady_clock::time_point now);
    static void remember(connection_table::lately& lately, const server_options& options,
                         const std::string& address);
    static bool remembered(const connection_table::lately& lately, const std::string& address,
                           std::chrono::steady_clock::time_point now);
    static void wait_for_place(connection_table& table, const server_options& options,
                               const std::shared_ptr<tracked_connection>& connection,
                               std::chrono::steady_clock::time_point now, admissions& out);
    static bool give_places(connection_table& table, const server_options& options,
                            std::chrono::steady_clock::time_point now, admissions& out);

    static std::shared_ptr<tracked_connection> take(tracked_connection& candidate, phase from);
    static std::shared_ptr<tracked_connection>
    take_unfinished_or_own(connection_table& table, connection_table::address_entry* own, std::size_t mine);
    template <typename ForEachCandidate, typename Wanted, typename Key>
    static std::shared_ptr<tracked_connection> take_first(ForEachCandidate for_each_candidate, Wanted wanted,
                                                          Key key, std::chrono::steady_clock::rep before,
                                                          bool& seen);
    static std::shared_ptr<tracked_connection> take_idle(connection_table::address_entry& entry);
    static std::shared_ptr<tracked_connection> take_newest_idle(connection_table& table, std::size_t mine,
                                                                bool only_displaced,
                                                                std::chrono::steady_clock::time_point now);
    static std::shared_ptr<tracked_connection> take_longest_stalled(connection_table& table,
                                                                    std::chrono::steady_clock::rep before,
                                                                    bool& any_unfinished);
    static std::shared_ptr<tracked_connection> take_oldest_unfinished(connection_table::address_entry& entry);

    std::shared_ptr<connection_table> table_;
    const std::string address_;
    std::atomic<phase> phase_{phase::silent};
    // Since when the connection has been idle, or its request has been due (see stall_timeout).
    std::atomic<std::chrono::steady_clock::rep> since_;
    // A request of this connection has come in full (written by its own thread before it leaves
    // `header` or `body`, read by a newcomer that saw that phase).
    std::atomic<bool> served_{false};
    // Set while the connection holds a place in the table (guarded by its mutex).
    std::weak_ptr<tracked_connection> self_;
    // When it was given its place (a count of the steady clock).
    std::chrono::steady_clock::rep admitted_ = 0;
    connection_table::address_entry* entry_ = nullptr;
    std::list<tracked_connection*>::iterator position_;
};

} // namespace details
} // namespace http
} // namespace nmos
