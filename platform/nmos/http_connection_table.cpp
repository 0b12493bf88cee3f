#include "nmos/http_connection_table.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace nmos
{
namespace http
{
namespace details
{

namespace
{
std::chrono::steady_clock::rep now_count()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}
} // namespace

tracked_connection::tracked_connection(std::shared_ptr<connection_table> table, std::string address)
    : table_(std::move(table)), address_(std::move(address)), since_(now_count())
{
}

tracked_connection::~tracked_connection()
{
    std::lock_guard<std::mutex> lock(table_->mutex);
    leave_table();
}

std::size_t tracked_connection::held_by(const connection_table& table, const std::string& address)
{
    const auto found = table.addresses.find(address);
    return found == table.addresses.end() ? 0 : found->second.count;
}

// The order in which waiting connections get places, lowest first: how many its address holds, one
// more when a connection of that address gave its place up lately (it stalled, or it was served and
// then made way while it waited for its next request).
std::size_t tracked_connection::rank(const connection_table& table, const std::string& address,
                                     std::chrono::steady_clock::time_point now)
{
    const bool lately =
        remembered(table.stalled_lately, address, now) || remembered(table.displaced_lately, address, now);
    return held_by(table, address) + (lately ? 1 : 0);
}

bool tracked_connection::remembered(const connection_table::lately& lately, const std::string& address,
                                    std::chrono::steady_clock::time_point now)
{
    const auto found = lately.until.find(address);
    return found != lately.until.end() && found->second > now;
}

// Remembered for as long as a connection of the address may hold a place before its header and then
// wait for another; at most four times as many addresses as places.
void tracked_connection::remember(connection_table::lately& lately, const server_options& options,
                                  const std::string& address)
{
    const auto now = std::chrono::steady_clock::now();
    const auto until = now + options.header_timeout + options.admission_wait;
    lately.until[address] = until;
    lately.order.emplace_back(until, address);
    while (!lately.order.empty() &&
           (lately.order.front().first <= now || lately.order.size() > 4 * options.max_connections))
    {
        const auto found = lately.until.find(lately.order.front().second);
        // Not when it was remembered again since.
        if (found != lately.until.end() && found->second == lately.order.front().first)
        {
            lately.until.erase(found);
        }
        lately.order.pop_front();
    }
}

// A place for a new connection from `address`: free, or given up by `victim`.
tracked_connection::place tracked_connection::find_place(connection_table& table,
                                                         const server_options& options,
                                                         const std::string& address,
                                                         std::shared_ptr<tracked_connection>& victim)
{
    const auto found = table.addresses.find(address);
    const std::size_t mine = found == table.addresses.end() ? 0 : found->second.count;
    if (options.max_connections_per_address != 0 && mine >= options.max_connections_per_address)
    {
        victim = take_idle(found->second);
        return victim ? place::found : place::over_own_bound;
    }
    if (table.count < options.max_connections)
    {
        return place::found;
    }
    // While connections that only hold a place are there, those that have been served keep theirs.
    bool any_unfinished = false;
    // An address whose connection stalled lately takes no stalled place: a flood that opens a new
    // connection as soon as one goes would keep every place young, and newcomers would find none.
    const auto now = std::chrono::steady_clock::now();
    const auto before = remembered(table.stalled_lately, address, now)
                            ? std::numeric_limits<std::chrono::steady_clock::rep>::min()
                            : (now - options.stall_timeout).time_since_epoch().count();
    victim = take_longest_stalled(table, before, any_unfinished);
    if (victim)
    {
        remember(table.stalled_lately, options, victim->address_);
        return place::found;
    }
    // Served connections that wait for their next request give way newest first: a connection that
    // has kept its place since before its rivals came is one its client keeps using. An address whose
    // served connection made way lately takes places only from others in that case, so a flood that
    // reopens its connections as they go churns only its own and leaves a newcomer's alone.
    if (!any_unfinished)
    {
        victim = take_newest_idle(table, mine, remembered(table.displaced_lately, address, now), now);
        if (victim)
        {
            remember(table.displaced_lately, options, victim->address_);
            return place::found;
        }
    }
    victim = take_unfinished_or_own(table, found == table.addresses.end() ? nullptr : &found->second, mine);
    return victim ? place::found : place::none;
}

bool tracked_connection::admit(connection_table& table, const server_options& options,
                               const std::shared_ptr<tracked_connection>& connection, admissions& out)
{
    std::lock_guard<std::mutex> lock(table.mutex);
    std::shared_ptr<tracked_connection> victim;
    // Behind those that wait, unless it only takes the place of its own address's idle connection.
    const auto found =
        table.waiting.empty() || (options.max_connections_per_address != 0 &&
                                  held_by(table, connection->address_) >= options.max_connections_per_address)
            ? find_place(table, options, connection->address_, victim)
            : place::none;
    if (found == place::found)
    {
        // Looked up again: the one that gave way may have been the last of its address.
        connection->join_table(table.addresses[connection->address_], connection);
        out.admitted.push_back(connection);
        if (victim)
        {
            out.evicted.push_back(std::move(victim));
        }
        return false;
    }
    if (found == place::over_own_bound || options.admission_wait.count() <= 0)
    {
        out.refused.push_back(connection);
        return !table.waiting.empty();
    }
    const auto now = std::chrono::steady_clock::now();
    wait_for_place(table, options, connection, now, out);
    // At once: it may rank before those that wait already.
    return give_places(table, options, now, out);
}

// Those waiting get places in the order of their rank, the first to come of those of the same rank.
// A connection refused for a place in the queue is the last in that order.
void tracked_connection::wait_for_place(connection_table& table, const server_options& options,
                                        const std::shared_ptr<tracked_connection>& connection,
                                        std::chrono::steady_clock::time_point now, admissions& out)
{
    if (table.waiting.size() >= options.max_connections)
    {
        auto last = table.waiting.end();
        std::size_t most = 0;
        for (auto it = table.waiting.begin(); it != table.waiting.end(); ++it)
        {
            const auto its = rank(table, it->connection->address_, now);
            if (last == table.waiting.end() || its >= most)
            {
                last = it;
                most = its;
            }
        }
        if (rank(table, connection->address_, now) >= most)
        {
            out.refused.push_back(connection);
            return;
        }
        out.refused.push_back(std::move(last->connection));
        table.waiting.erase(last);
    }
    table.waiting.push_back({connection, now + options.admission_wait});
}

bool tracked_connection::admit_waiting(connection_table& table, const server_options& options,
                                       admissions& out)
{
    std::lock_guard<std::mutex> lock(table.mutex);
    return give_places(table, options, std::chrono::steady_clock::now(), out);
}

bool tracked_connection::give_places(connection_table& table, const server_options& options,
                                     std::chrono::steady_clock::time_point now, admissions& out)
{
    for (auto it = table.waiting.begin(); it != table.waiting.end();)
    {
        if (it->until <= now)
        {
            out.refused.push_back(std::move(it->connection));
            it = table.waiting.erase(it);
        }
        else
        {
            ++it;
        }
    }
    while (!table.waiting.empty())
    {
        auto first = table.waiting.begin();
        std::size_t fewest = rank(table, first->connection->address_, now);
        for (auto it = std::next(first); it != table.waiting.end() && fewest != 0; ++it)
        {
            const auto its = rank(table, it->connection->address_, now);
            if (its < fewest)
            {
                first = it;
                fewest = its;
            }
        }
        auto& connection = first->connection;
        std::shared_ptr<tracked_connection> victim;
        const auto found = find_place(table, options, connection->address_, victim);
        if (found == place::none)
        {
            // Those behind it rank no better: they wait for the next place, not jump ahead.
            break;
        }
        if (found == place::found)
        {
            connection->join_table(table.addresses[connection->address_], connection);
            out.admitted.push_back(std::move(connection));
            if (victim)
            {
                out.evicted.push_back(std::move(victim));
            }
        }
        else
        {
            out.refused.push_back(std::move(connection));
        }
        table.waiting.erase(first);
    }
    return !table.waiting.empty();
}

std::vector<std::shared_ptr<tracked_connection>> tracked_connection::drop_waiting(connection_table& table)
{
    std::lock_guard<std::mutex> lock(table.mutex);
    std::vector<std::shared_ptr<tracked_connection>> dropped;
    for (auto& waiting : table.waiting)
    {
        dropped.push_back(std::move(waiting.connection));
    }
    table.waiting.clear();
    return dropped;
}

void tracked_connection::enter_idle()
{
    since_.store(now_count(), std::memory_order_relaxed);
    phase_.store(phase::idle, std::memory_order_release);
}

void tracked_connection::handshake_done()
{
    since_.store(now_count(), std::memory_order_relaxed);
}

bool tracked_connection::enter_header()
{
    auto seen = phase_.load(std::memory_order_acquire);
    for (;;)
    {
        switch (seen)
        {
        case phase::busy:
            since_.store(now_count(), std::memory_order_relaxed);
            // Nothing takes a busy connection's place, so no other thread writes the phase now.
            phase_.store(phase::header, std::memory_order_release);
            return true;
        case phase::idle:
            // Written first: a newcomer that sees `header` sees its request's own start.
            since_.store(now_count(), std::memory_order_relaxed);
            break;
        case phase::silent:
            break;
        default:
            // Gave way.
            return false;
        }
        if (phase_.compare_exchange_strong(seen, phase::header, std::memory_order_acq_rel))
        {
            return true;
        }
    }
}

bool tracked_connection::header_done(bool body_follows)
{
    if (body_follows)
    {
        since_.store(now_count(), std::memory_order_relaxed);
    }
    else
    {
        served_.store(true, std::memory_order_relaxed);
    }
    auto expected = phase::header;
    return phase_.compare_exchange_strong(expected, body_follows ? phase::body : phase::busy,
                                          std::memory_order_acq_rel);
}

void tracked_connection::body_progress(std::chrono::steady_clock::time_point on_schedule)
{
    since_.store(std::min(on_schedule.time_since_epoch().count(), now_count()), std::memory_order_relaxed);
}

bool tracked_connection::enter_busy()
{
    served_.store(true, std::memory_order_relaxed);
    auto expected = phase::body;
    return phase_.compare_exchange_strong(expected, phase::busy, std::memory_order_acq_rel);
}

void tracked_connection::join_table(connection_table::address_entry& entry,
                                    const std::shared_ptr<tracked_connection>& self)
{
    self_ = self;
    entry_ = &entry;
    admitted_ = now_count();
    position_ = entry.connections.insert(entry.connections.end(), this);
    ++entry.count;
    ++table_->count;
}

void tracked_connection::leave_table()
{
    if (!entry_)
    {
        return;
    }
    entry_->connections.erase(position_);
    --table_->count;
    if (--entry_->count == 0)
    {
        table_->addresses.erase(address_);
    }
    entry_ = nullptr;
}

// Takes a connection that agrees to give way (its phase was `from`) out of the table; null when
// it has moved on, or is ending already (it then leaves the table on its own). The caller holds
// the table's lock and looks no further into the address entry (it may be gone).
std::shared_ptr<tracked_connection> tracked_connection::take(tracked_connection& candidate, phase from)
{
    if (!candidate.phase_.compare_exchange_strong(from, phase::evicted, std::memory_order_acq_rel))
    {
        return nullptr;
    }
    // Locked after the swap: a connection locked here and let go again could end under the
    // table's lock, which its destructor takes.
    auto taken = candidate.self_.lock();
    if (taken)
    {
        taken->leave_table();
    }
    return taken;
}

// A connection that gives way to a new one from an address that holds `mine` (`own` is that
// address's entry, if any), when no served one of another address does: one that has not sent a
// whole request yet (header or body) of an address that holds at least two more (a move that leaves
// that address still holding no fewer than the other), the heaviest address first; else the
// address's own connection that has waited longest for its next request.
std::shared_ptr<tracked_connection>
tracked_connection::take_unfinished_or_own(connection_table& table, connection_table::address_entry* own,
                                           std::size_t mine)
{
    std::vector<connection_table::address_entry*> heaviest;
    heaviest.reserve(table.addresses.size());
    for (auto& entry : table.addresses)
    {
        if (entry.second.count > mine + 1)
        {
            heaviest.push_back(&entry.second);
        }
    }
    std::sort(heaviest.begin(), heaviest.end(),
              [](const auto* a, const auto* b) { return a->count > b->count; });
    for (auto* entry : heaviest)
    {
        if (auto taken = take_oldest_unfinished(*entry))
        {
            return taken;
        }
    }
    return own ? take_idle(*own) : nullptr;
}

// The connection in a phase that `wanted` accepts that comes first in the order of `key` (lowest
// first), below `before`; `seen` is set when any connection is in such a phase.
template <typename ForEachCandidate, typename Wanted, typename Key>
std::shared_ptr<tracked_connection>
tracked_connection::take_first(ForEachCandidate for_each_candidate, Wanted wanted, Key key,
                               std::chrono::steady_clock::rep before, bool& seen)
{
    // Each round either takes one or sees one fewer such connection (one that moved on or ends).
    for (;;)
    {
        tracked_connection* first = nullptr;
        auto first_phase = phase::evicted;
        auto lowest = before;
        for_each_candidate(
            [&](tracked_connection* candidate)
            {
                const auto candidate_phase = candidate->phase_.load(std::memory_order_acquire);
                if (!wanted(candidate_phase))
                {
                    return;
                }
                seen = true;
                const auto candidate_key = key(*candidate);
                if (candidate_key < lowest)
                {
                    first = candidate;
                    first_phase = candidate_phase;
                    lowest = candidate_key;
                }
            });
        if (!first)
        {
            return nullptr;
        }
        if (auto taken = take(*first, first_phase))
        {
            return taken;
        }
    }
}

// The connection of the listener that has stalled longest: it has not sent a whole request and has
// made no progress since earlier than `before` (a count of the steady clock). `any_unfinished` tells whether
// the listener holds connections that have not sent a whole request at all.
std::shared_ptr<tracked_connection>
tracked_connection::take_longest_stalled(connection_table& table, std::chrono::steady_clock::rep before,
                                         bool& any_unfinished)
{
    return take_first(
        [&table](const auto& visit)
        {
            for (auto& entry : table.addresses)
            {
                for (auto* candidate : entry.second.connections)
                {
                    visit(candidate);
                }
            }
        },
        [](phase seen) { return seen == phase::silent || seen == phase::header || seen == phase::body; },
        [](const tracked_connection& c) { return c.since_.load(std::memory_order_relaxed); }, before,
        any_unfinished);
}

std::shared_ptr<tracked_connection> tracked_connection::take_idle(connection_table::address_entry& entry)
{
    bool seen = false;
    return take_first(
        [&entry](const auto& visit)
        {
            for (auto* candidate : entry.connections)
            {
                visit(candidate);
            }
        },
        [](phase seen) { return seen == phase::idle; },
        [](const tracked_connection& c) { return c.since_.load(std::memory_order_relaxed); },
        std::numeric_limits<std::chrono::steady_clock::rep>::max(), seen);
}

std::shared_ptr<tracked_connection>
tracked_connection::take_newest_idle(connection_table& table, std::size_t mine, bool only_displaced,
                                     std::chrono::steady_clock::time_point now)
{
    bool seen = false;
    return take_first(
        [&table, mine, only_displaced, now](const auto& visit)
        {
            for (auto& entry : table.addresses)
            {
                if (entry.second.count > mine &&
                    (!only_displaced || remembered(table.displaced_lately, entry.first, now)))
                {
                    for (auto* candidate : entry.second.connections)
                    {
                        visit(candidate);
                    }
                }
            }
        },
        [](phase seen) { return seen == phase::idle; },
        // Admitted latest first.
        [](const tracked_connection& c) { return -c.admitted_; },
        std::numeric_limits<std::chrono::steady_clock::rep>::max(), seen);
}

// The oldest connection of the address that has not sent a whole request yet, of those never served:
// a served one that is sending its next request is in use (it gives way only once it stalls).
std::shared_ptr<tracked_connection>
tracked_connection::take_oldest_unfinished(connection_table::address_entry& entry)
{
    for (auto* candidate : entry.connections)
    {
        const auto seen = candidate->phase_.load(std::memory_order_acquire);
        if (seen != phase::silent && seen != phase::header && seen != phase::body)
        {
            continue;
        }
        if (candidate->served_.load(std::memory_order_relaxed))
        {
            continue;
        }
        if (auto taken = take(*candidate, seen))
        {
            return taken;
        }
    }
    return nullptr;
}

} // namespace details
} // namespace http
} // namespace nmos
