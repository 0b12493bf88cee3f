// Helpers shared by the simulator tests.
#pragma once

#include "tessaline/simulator.h"
#include "tessaline/tessaline.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tsim = tessaline::sim;

// Default rig stream indexes of board 0: RX0 0..2, RX1 3..5, TX0 6..8, TX1 9..11 (video, audio, anc).
constexpr uint32_t k_rx0_video = 0;
constexpr uint32_t k_rx0_audio = 1;
constexpr uint32_t k_tx0_video = 6;
constexpr uint32_t k_st2110 = TLX_STREAM_BASE_ST2110;

// A board handle that closes itself.
class Handle
{
public:
    explicit Handle(uint32_t board)
    {
        EXPECT_EQ(TLX_OpenBoardHandle(board, &handle_, nullptr, 0), TLX_OK) << last_error();
    }
    ~Handle()
    {
        if (handle_ != nullptr)
        {
            TLX_CloseBoardHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    TLX_HANDLE get() const { return handle_; }
    operator TLX_HANDLE() const { return handle_; }

    static std::string last_error()
    {
        char buffer[TLX_LAST_ERROR_MESSAGE_SIZE] = {};
        TLX_GetLastErrorMessage(buffer, sizeof buffer);
        return buffer;
    }

private:
    TLX_HANDLE handle_ = nullptr;
};

inline std::string last_error()
{
    return Handle::last_error();
}

// Waits for a condition with a deadline; true when it came true.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every test starts from the built-in default rig, with nothing left of earlier tests.
class SimTest : public ::testing::Test
{
protected:
    // Calls are recorded, as the tests of the log read them.
    void SetUp() override
    {
        tsim::load_rig(tsim::Rig::default_rig());
        tsim::record_calls(true);
    }
};

inline uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}
