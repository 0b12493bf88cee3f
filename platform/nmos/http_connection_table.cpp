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

bool tracked_connection::admit(connection_table& table, const server_options& options,
                               const std::shared_ptr<tracked_connection>& connection,
                               std::shared_ptr<tracked_connection>& victim)
{
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.addresses.find(connection->address_);
    const std::size_t mine = found == table.addresses.end() ? 0 : found->second.count;
    if (options.max_connections_per_address != 0 && mine >= options.max_connections_per_address)
    {
        victim = take_idle(found->second);
        if (!victim)
        {
            return false;
        }
    }
    else if (table.count >= options.max_connections)
    {
        // While connections that only hold a place are there, those that have been served keep theirs.
        bool any_silent = false;
        victim = take_longest_silent(table, any_silent);
        if (!victim)
        {
            victim = take_from_heaviest(table, found == table.addresses.end() ? nullptr : &found->second,
                                        mine, any_silent);
        }
        if (!victim)
        {
            return false;
        }
    }
    // Looked up again: the one that gave way may have been the last of its address.
    connection->join_table(table.addresses[connection->address_], connection);
    return true;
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
    for (auto from : {phase::idle, phase::silent})
    {
        auto expected = from;
        if (phase_.compare_exchange_strong(expected, phase::header, std::memory_order_acq_rel))
        {
            return true;
        }
        if (expected == phase::busy)
        {
            // Nothing takes a busy connection's place, so no other thread writes the phase now.
            phase_.store(phase::header, std::memory_order_release);
            return true;
        }
        if (expected == phase::evicted)
        {
            return false;
        }
    }
    return false;
}

bool tracked_connection::header_done(bool body_follows)
{
    if (!body_follows)
    {
        served_.store(true, std::memory_order_relaxed);
    }
    auto expected = phase::header;
    return phase_.compare_exchange_strong(expected, body_follows ? phase::body : phase::busy,
                                          std::memory_order_acq_rel);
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

// A connection of the address that holds the most, else of the next, and so on. `own` is the new
// connection's address, which holds `mine`. An idle connection gives way to a new one from its own
// address or from one that holds fewer; one that has not sent its whole request yet (header or body)
// only to an address that holds at least two fewer (a move that leaves its own address still holding
// no fewer than the other). With `spare_served`, connections that have been served give way only to
// their own address.
std::shared_ptr<tracked_connection>
tracked_connection::take_from_heaviest(connection_table& table, const connection_table::address_entry* own,
                                       std::size_t mine, bool spare_served)
{
    std::vector<connection_table::address_entry*> heaviest;
    heaviest.reserve(table.addresses.size());
    for (auto& entry : table.addresses)
    {
        heaviest.push_back(&entry.second);
    }
    std::sort(heaviest.begin(), heaviest.end(),
              [](const auto* a, const auto* b) { return a->count > b->count; });
    for (auto* entry : heaviest)
    {
        if (entry == own || (entry->count > mine && !spare_served))
        {
            if (auto taken = take_idle(*entry))
            {
                return taken;
            }
        }
        if (entry->count > mine + 1)
        {
            if (auto taken = take_oldest_unfinished(*entry, spare_served))
            {
                return taken;
            }
        }
    }
    return nullptr;
}

// The connection in phase `wanted` that has been in it longest, since no later than `before` (a
// count of the steady clock); `seen` is set when any connection is in that phase.
template <typename ForEachCandidate>
std::shared_ptr<tracked_connection>
tracked_connection::take_longest(ForEachCandidate for_each_candidate, phase wanted,
                                 std::chrono::steady_clock::rep before, bool& seen)
{
    // Each round either takes one or sees one fewer such connection (one that moved on or ends).
    for (;;)
    {
        tracked_connection* longest = nullptr;
        auto since = before;
        for_each_candidate(
            [&](tracked_connection* candidate)
            {
                if (candidate->phase_.load(std::memory_order_acquire) != wanted)
                {
                    return;
                }
                seen = true;
                const auto candidate_since = candidate->since_.load(std::memory_order_relaxed);
                if (candidate_since < since)
                {
                    longest = candidate;
                    since = candidate_since;
                }
            });
        if (!longest)
        {
            return nullptr;
        }
        if (auto taken = take(*longest, wanted))
        {
            return taken;
        }
    }
}

// The connection of the listener that has been silent longest, when that is longer than the silence
// limit. `any_silent` tells whether the listener holds silent connections at all.
std::shared_ptr<tracked_connection> tracked_connection::take_longest_silent(connection_table& table,
                                                                            bool& any_silent)
{
    const auto before =
        now_count() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(silence_limit).count() +
        1;
    return take_longest(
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
        phase::silent, before, any_silent);
}

std::shared_ptr<tracked_connection> tracked_connection::take_idle(connection_table::address_entry& entry)
{
    bool seen = false;
    return take_longest(
        [&entry](const auto& visit)
        {
            for (auto* candidate : entry.connections)
            {
                visit(candidate);
            }
        },
        phase::idle, std::numeric_limits<std::chrono::steady_clock::rep>::max(), seen);
}

std::shared_ptr<tracked_connection>
tracked_connection::take_oldest_unfinished(connection_table::address_entry& entry, bool spare_served)
{
    for (auto* candidate : entry.connections)
    {
        const auto seen = candidate->phase_.load(std::memory_order_acquire);
        if (seen != phase::silent && seen != phase::header && seen != phase::body)
        {
            continue;
        }
        if (spare_served && candidate->served_.load(std::memory_order_relaxed))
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
