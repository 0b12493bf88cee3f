#pragma once

#include "model/DeviceMapping.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace quorvane::halvistra
{

// The board table's mutex. It locks like a timed mutex (so std::lock_guard and std::unique_lock
// take it as usual) and also tells a caller that waits with a deadline whether the holder it would
// wait for is one that another caller already gave up on.
//
// A holder that does not let go (a board call that does not return) would otherwise cost every
// request that comes after the first refused one the whole wait again: requests queue one behind
// the other, and each pays the full deadline. Once one wait has run out while the same holder kept
// the mutex throughout, later callers are refused at once, until that holder lets go.
//
// The hold is a flag under a plain mutex, waited for on a condition variable, rather than a
// std::timed_mutex: its timed lock goes through pthread_mutex_clocklock, which the thread checker
// does not see, so every contended timed wait would show it races that are not there.
class BoardTableMutex
{
public:
    BoardTableMutex() = default;
    BoardTableMutex(const BoardTableMutex&) = delete;
    BoardTableMutex& operator=(const BoardTableMutex&) = delete;

    void lock()
    {
        std::unique_lock<std::mutex> state(state_);
        free_.wait(state, [this] { return holder_ == 0; });
        take();
    }

    bool try_lock()
    {
        std::lock_guard<std::mutex> state(state_);
        if (holder_ != 0)
        {
            return false;
        }
        take();
        return true;
    }

    template <typename Rep, typename Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait)
    {
        std::unique_lock<std::mutex> state(state_);
        return take_within(state, wait);
    }

    void unlock()
    {
        {
            std::lock_guard<std::mutex> state(state_);
            holder_ = 0;
        }
        free_.notify_one();
    }

    // Takes the mutex within `wait`; false without waiting when a wait for the present holder has
    // already run out, and false after `wait` when this one does (and then later callers are not
    // kept waiting for the same holder).
    bool try_lock_unless_stuck(std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> state(state_);
        const std::uint64_t holder = holder_;
        if (holder != 0 && holder == stuck_)
        {
            return false;
        }
        if (take_within(state, wait))
        {
            return true;
        }
        // Only a holder that kept the mutex for the whole wait counts as stuck; one that took it
        // a moment ago, after another let go, may well be quick.
        if (holder_ == holder)
        {
            stuck_ = holder;
        }
        return false;
    }

private:
    template <typename Rep, typename Period>
    bool take_within(std::unique_lock<std::mutex>& state, const std::chrono::duration<Rep, Period>& wait)
    {
        // A free mutex is taken without reading the clock for a deadline.
        if (holder_ != 0 && !free_.wait_for(state, wait, [this] { return holder_ == 0; }))
        {
            return false;
        }
        take();
        return true;
    }

    // Under state_, with the mutex free.
    void take() { holder_ = ++holds_; }

    std::mutex state_;
    // Signalled when the mutex is let go.
    std::condition_variable free_;
    // The rest is read and written under state_ only.
    std::uint64_t holds_ = 0;
    // The number of the present hold; 0 while the mutex is free.
    std::uint64_t holder_ = 0;
    // A hold that a caller waited for in vain.
    std::uint64_t stuck_ = 0;
};

// How many activations each stream has taken, by the id of the sender or receiver it publishes.
//
// The poll reads a board under the board table's mutex but publishes what it read after letting go
// of it, under the model's lock; an activation can come in between, set the board and publish what
// it set. What the poll read is older then, and publishing it would put back on /active and in
// the transport file what the board no longer has (and the next pass, finding the board as the
// activation left it, would see nothing to publish). So an activation counts itself, under the
// board table's mutex and the model's lock, and the poll publishes what it read of a stream only
// while the count is the one it saw when it read the board.
class ActivationCounts
{
public:
    void count(const utility::string_t& id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[id];
    }

    std::uint64_t of(const utility::string_t& id) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = counts_.find(id);
        return found == counts_.end() ? 0 : found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<utility::string_t, std::uint64_t> counts_;
};

// The one shared table of the published boards.
//
// Lock rule: whoever reads or changes `devices`, anything an entry holds, or calls a board through
// an entry's interfaces, holds `mutex` for the whole operation. A board's own SDK lock is taken only
// inside it. The mutex is never held while the NMOS model is changed: where the kit's model lock is
// also needed, it is taken first.
//
// Entries are appended only while the boards are mapped at start-up, before anyone else can see
// the table; afterwards the vector never grows, so entry addresses stay valid for the service's life.
//
// The mutex can be waited for with a deadline: a caller that must answer a client in time (the
// command router, which runs while the kit holds its model lock) gives up on a board that is busy
// for too long, for instance one whose driver does not return from a call.
struct ResourceMapping
{
    BoardTableMutex mutex;
    std::vector<DeviceMapping> devices;
    // Takes no lock of the table's; see ActivationCounts.
    ActivationCounts activations;
};

} // namespace quorvane::halvistra
