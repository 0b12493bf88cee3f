/*
 * Limits how often messages are written to the log, and remembers per thread which client address
 * is being served. Both limiter entry points collect the due lines under the mutex into a local
 * vector and write them after releasing it, so logging holds up no other thread's counting. kinds_
 * holds the counts by kind and client, clients_ the number of such entries per address, and
 * pending_ the number of entries with something left out; the three must change together.
 */
#include "nmos/slog_repeat.h"

#include <utility>

namespace slog
{

repeat_limiter::repeat_limiter(std::chrono::steady_clock::duration period, std::size_t burst, clock now,
                               std::size_t max_clients)
    : period_(period), burst_(burst), now_(std::move(now)), max_clients_(max_clients)
{
}

bool repeat_limiter::admit(const base_gate& gate, const std::string& kind, severity level,
                           const std::string& client)
{
    std::vector<due_line> due;
    bool pass;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = now_();
        collect_due(now, due);
        auto k = key_for(kind, client, now);
        auto found = kinds_.find(k);
        if (found == kinds_.end())
        {
            // clients_ holds an address as long as kinds_ has an entry for it: two kinds from one
            // address make its number 2, and forget_idle drops the address when both are gone.
            if (std::get<1>(k) == whose::address)
            {
                ++clients_[std::get<2>(k)];
            }
            found = kinds_.emplace(std::move(k), kind_state{}).first;
            found->second.start = now;
        }
        auto& state = found->second;
        // The latest message sets the severity, written or not, so a due line carries that of the
        // last one counted.
        state.level = level;
        if (now - state.start >= period_ && state.left_out == 0)
        {
            state.start = now;
            state.written = 0;
        }
        // With a burst of 5, messages 1 to 5 of a period pass; the sixth raises left_out from 0 to
        // 1, and that step alone adds to pending_.
        pass = state.written < burst_;
        if (pass)
        {
            ++state.written;
        }
        else if (state.left_out++ == 0)
        {
            ++pending_;
        }
    }
    write(gate, due);
    return pass;
}

void repeat_limiter::report_due(const base_gate& gate)
{
    // Most calls find nothing left out and go without the lock. A message counted meanwhile is
    // reported by a later call, as it would be had this call taken the lock first.
    if (pending_ == 0)
    {
        return;
    }
    std::vector<due_line> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_ == 0)
        {
            return;
        }
        collect_due(now_(), due);
    }
    write(gate, due);
}

repeat_limiter::key repeat_limiter::key_for(const std::string& kind, const std::string& client,
                                            std::chrono::steady_clock::time_point now)
{
    if (client.empty())
    {
        return key(kind, whose::nobody, std::string());
    }
    if (clients_.count(client) == 0 && clients_.size() >= max_clients_)
    {
        // Only a newcomer finding every place taken pays for the search of one to free.
        forget_idle(now);
    }
    // Tested again because forget_idle may have freed a place. A known address keeps its place
    // even when all are taken; with max_clients_ at 0, every address falls to the_rest.
    if (clients_.count(client) != 0 || clients_.size() < max_clients_)
    {
        return key(kind, whose::address, client);
    }
    return key(kind, whose::the_rest, std::string());
}

void repeat_limiter::forget_idle(std::chrono::steady_clock::time_point now)
{
    for (auto entry = kinds_.begin(); entry != kinds_.end();)
    {
        const auto& state = entry->second;
        // An entry with something left out stays even after its period, or its count would be lost
        // unreported and pending_ would never return to 0.
        if (state.left_out != 0 || now - state.start < period_)
        {
            ++entry;
            continue;
        }
        if (std::get<1>(entry->first) == whose::address)
        {
            const auto client = clients_.find(std::get<2>(entry->first));
            if (client != clients_.end() && --client->second == 0)
            {
                clients_.erase(client);
            }
        }
        entry = kinds_.erase(entry);
    }
}

void repeat_limiter::collect_due(std::chrono::steady_clock::time_point now, std::vector<due_line>& due)
{
    if (pending_ == 0)
    {
        return;
    }
    for (auto& entry : kinds_)
    {
        auto& state = entry.second;
        if (state.left_out != 0 && now - state.start >= period_)
        {
            due.push_back({entry.first, state.left_out, state.level});
            --pending_;
            // The line just due opens the next period; what follows it is counted afresh.
            state.left_out = 0;
            state.written = 0;
            state.start = now;
        }
    }
}

void repeat_limiter::write(const base_gate& gate, const std::vector<due_line>& due) const
{
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(period_).count();
    for (const auto& line : due)
    {
        auto statement = log(gate, line.level);
        statement << "Left out " << line.left_out << " more \"" << std::get<0>(line.of) << "\" messages";
        switch (std::get<1>(line.of))
        {
        case whose::address:
            statement << " from " << peer_text(std::get<2>(line.of));
            break;
        case whose::the_rest:
            statement << " from the clients beyond the " << max_clients_ << " counted apart";
            break;
        case whose::nobody:
            break;
        }
        statement << " (at most " << burst_ << " are written every " << seconds << " s)";
    }
}

namespace
{
thread_local std::string current_client_address;
}

const std::string& current_client()
{
    return current_client_address;
}

// Scopes must end on the thread that began them and in reverse order, since each one puts back the
// thread-local address it moved out.
client_scope::client_scope(std::string address) : previous_(std::move(current_client_address))
{
    current_client_address = std::move(address);
}

client_scope::~client_scope()
{
    current_client_address = std::move(previous_);
}

} // namespace slog
