#pragma once

// A search for registries (or System APIs) as DNS-SD gives it, in the test's hands: what it finds, and
// when browsing has settled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nmos/model.h"
#include "nmos/registration.h"

namespace server_test
{

class settling_finder
{
public:
    // Until settle(), the search finds `early` and has not settled.
    settling_finder(nmos::node_model& model, std::vector<std::string> early)
        : model_(model), found_(std::move(early))
    {
    }

    nmos::experimental::api_finder finder()
    {
        nmos::experimental::api_finder finder;
        finder.discovered = true;
        finder.generation = [this] { return generation_.load(); };
        finder.settled = [this]
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++asked_;
            asked_changed_.notify_all();
            return settled_;
        };
        finder.find = [this]
        {
            std::lock_guard<std::mutex> lock(mutex_);
            return found_;
        };
        return finder;
    }

    // Waits until the client has asked whether the search has settled, or `or_else` holds (what a
    // client that does not wait does instead). False at the deadline.
    template <typename Condition>
    bool wait_asked(Condition or_else)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (asked_ == 0 && !or_else())
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return false;
            }
            asked_changed_.wait_for(lock, std::chrono::milliseconds(10));
        }
        return true;
    }

    // What the search finds from now on; a change, as DNS-SD tells it.
    void find(std::vector<std::string> found, bool settled)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            found_ = std::move(found);
            settled_ = settled;
        }
        ++generation_;
        {
            auto lock = model_.write_lock();
        }
        model_.notify();
    }

private:
    nmos::node_model& model_;
    std::mutex mutex_;
    std::condition_variable asked_changed_;
    std::vector<std::string> found_;
    bool settled_ = false;
    std::size_t asked_ = 0;
    std::atomic<std::uint64_t> generation_{0};
};

} // namespace server_test
