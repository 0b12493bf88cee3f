#include "board/BoardCallWatch.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace quorvane::halvistra
{

namespace
{

struct Slot
{
    std::atomic<const char*> call{nullptr};
    std::atomic<std::uint32_t> board{0};
};

struct Registry
{
    std::mutex mutex;
    std::vector<std::shared_ptr<Slot>> slots;
};

// Never destroyed: threads may end, and leave the registry, after the static destructors ran.
Registry& registry()
{
    static Registry* const instance = new Registry();
    return *instance;
}

// The calling thread's slot, in the registry from the thread's first board call to its end.
class ThreadSlot
{
public:
    ThreadSlot()
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().slots.push_back(slot_);
    }

    ~ThreadSlot()
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        auto& slots = registry().slots;
        slots.erase(std::remove(slots.begin(), slots.end(), slot_), slots.end());
    }

    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    Slot& slot() { return *slot_; }

private:
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

Slot& this_threads_slot()
{
    thread_local ThreadSlot slot;
    return slot.slot();
}

} // namespace

BoardCallMark::BoardCallMark(std::uint32_t board, const char* call)
{
    Slot& slot = this_threads_slot();
    slot_ = &slot;
    // A call made inside another (an operation built on another) is the one that counts while it
    // runs; the outer one counts again after it.
    previous_call_ = slot.call.load(std::memory_order_relaxed);
    previous_board_ = slot.board.load(std::memory_order_relaxed);
    slot.board.store(board, std::memory_order_relaxed);
    slot.call.store(call, std::memory_order_release);
}

BoardCallMark::~BoardCallMark()
{
    Slot& slot = *static_cast<Slot*>(slot_);
    slot.board.store(previous_board_, std::memory_order_relaxed);
    slot.call.store(previous_call_, std::memory_order_release);
}

std::vector<BoardCallInProgress> board_calls_in_progress()
{
    std::vector<BoardCallInProgress> calls;
    std::lock_guard<std::mutex> lock(registry().mutex);
    for (const auto& slot : registry().slots)
    {
        if (const char* call = slot->call.load(std::memory_order_acquire))
        {
            calls.push_back(BoardCallInProgress{slot->board.load(std::memory_order_relaxed), call});
        }
    }
    return calls;
}

} // namespace quorvane::halvistra
