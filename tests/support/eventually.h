#pragma once

// Waits on a condition that another thread of the code under test brings about, with a deadline, so
// that a test neither sleeps for a guessed time nor hangs when the condition never comes.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support
{

// Whether the condition came true within a minute.
inline bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace test_support
