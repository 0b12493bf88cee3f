#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "nmos/slog.h"

namespace slog
{

// Keeps messages that a peer can make the node repeat at will (a refused connection, a request
// that timed out) from flooding the log. Messages are counted by kind and by client: in each
// period of a kind and client, the first `burst` messages are written and the rest only counted;
// once the period is over, the next message that goes through the limiter (of any kind) first
// writes a line saying how many of that kind and client were left out. So one client's flood
// spends its own allowance and not that of another controller whose failures an operator must see.
// At most `max_clients` client addresses are counted apart at a time; messages from further
// addresses share one allowance per kind, so many addresses cannot make the log grow without bound
// either. An address gives up its place once its periods are over with nothing left out.
// Thread-safe.
class repeat_limiter
{
public:
    typedef std::function<std::chrono::steady_clock::time_point()> clock;

    explicit repeat_limiter(std::chrono::steady_clock::duration period = std::chrono::seconds(10),
                            std::size_t burst = 5, clock now = &std::chrono::steady_clock::now,
                            std::size_t max_clients = 16);

    // Whether a message of the kind (a fixed text naming it, never client text) at that severity,
    // caused by the client at that address ("" when no client is known), may be written now. Either
    // way, the lines due on the kinds whose period is over are written first, to the gate.
    bool admit(const base_gate& gate, const std::string& kind, severity level,
               const std::string& client = std::string());

    // Writes the lines due, for a message that is not limited itself.
    void report_due(const base_gate& gate);

private:
    // Whom a count belongs to: one address, no client at all, or the addresses past max_clients.
    enum class whose
    {
        address,
        nobody,
        the_rest
    };
    // (kind, whose, address): the address is empty unless whose is address.
    typedef std::tuple<std::string, whose, std::string> key;

    struct kind_state
    {
        std::chrono::steady_clock::time_point start;
        std::size_t written = 0;
        std::size_t left_out = 0;
        severity level = severities::warning;
    };
    struct due_line
    {
        key of;
        std::size_t left_out;
        severity level;
    };

    // Under the mutex: the key a message of the kind from the client is counted under, taking a
    // place for a new address when one is free.
    key key_for(const std::string& kind, const std::string& client, std::chrono::steady_clock::time_point now);
    // Under the mutex: forgets the counts whose period is over with nothing left out, which frees
    // the places of addresses no longer heard from.
    void forget_idle(std::chrono::steady_clock::time_point now);
    // Under the mutex: takes the counts of the kinds whose period is over.
    void collect_due(std::chrono::steady_clock::time_point now, std::vector<due_line>& due);
    void write(const base_gate& gate, const std::vector<due_line>& due) const;

    const std::chrono::steady_clock::duration period_;
    const std::size_t burst_;
    const clock now_;
    const std::size_t max_clients_;
    std::mutex mutex_;
    std::map<key, kind_state> kinds_;
    // The addresses counted apart, with the number of kinds each has a count of.
    std::map<std::string, std::size_t> clients_;
    // Kinds with a count not yet written. Changed under the mutex only; report_due reads it before
    // taking the mutex, so that requests pass without the lock while nothing is left out.
    std::atomic<std::size_t> pending_{0};
};

// The address of the client whose request the calling thread is serving, for the limiters to count
// its messages apart; "" when the thread serves none.
const std::string& current_client();

// Makes `address` the calling thread's current client until it ends, then restores the one before.
class client_scope
{
public:
    explicit client_scope(std::string address);
    ~client_scope();
    client_scope(const client_scope&) = delete;
    client_scope& operator=(const client_scope&) = delete;

private:
    std::string previous_;
};

} // namespace slog
