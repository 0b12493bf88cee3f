#include "nmos/slog_repeat.h"

namespace slog
{

repeat_limiter::repeat_limiter(std::chrono::steady_clock::duration period, std::size_t burst, clock now)
    : period_(period), burst_(burst), now_(std::move(now))
{
}

bool repeat_limiter::admit(const base_gate& gate, const std::string& kind, severity level)
{
    std::vector<due_line> due;
    bool pass;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = now_();
        collect_due(now, due);
        auto found = kinds_.find(kind);
        if (found == kinds_.end())
        {
            found = kinds_.emplace(kind, kind_state{}).first;
            found->second.start = now;
        }
        auto& state = found->second;
        state.level = level;
        if (now - state.start >= period_ && state.left_out == 0)
        {
            state.start = now;
            state.written = 0;
        }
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
        log(gate, line.level) << "Left out " << line.left_out << " more \"" << line.kind
                              << "\" messages (at most " << burst_ << " are written every " << seconds
                              << " s)";
    }
}

} // namespace slog
