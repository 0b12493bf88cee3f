#include "board/BoardLockKeeper.h"

#include "board/BoardCallWatch.h"
#include "board/IBoardHiddenInterface.h"
#include "board/wrapper/ApiException.h"
#include "board/wrapper/board_calls.h"
#include "board/wrapper/check_sdk_status.h"
#include "tessaline/tessaline.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quorvane::halvistra
{

namespace Wrapper = Quorvane::Wrapper;

namespace
{

// A board that refuses to release its lock once often releases it a moment later. Giving up at
// once would leave it kept; trying for long would hold up the caller, which holds the board table
// meanwhile. These are the pauses before each further try.
constexpr std::array<std::chrono::milliseconds, 3> unlock_retry_pauses{
    std::chrono::milliseconds(5), std::chrono::milliseconds(20), std::chrono::milliseconds(50)};

// Then the keeper tries on its own: soon at first, and at least every two seconds for as long as
// the board refuses.
constexpr std::chrono::milliseconds first_keeper_pause(250);
constexpr std::chrono::milliseconds longest_keeper_pause(2000);

// The service's main log; none in a process that has not made it (the tests of this layer).
std::shared_ptr<spdlog::logger> main_log()
{
    return spdlog::get("halvistra");
}

std::exception_ptr sdk_unlock(const Wrapper::Board& board)
{
    try
    {
        Wrapper::unlock_board(board);
        return nullptr;
    }
    catch (...)
    {
        return std::current_exception();
    }
}

// The board says the keeper holds no lock of it.
bool holds_none(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const Wrapper::ApiException& e)
    {
        return e.code == static_cast<int>(TLX_ERR_NOT_LOCKED);
    }
    catch (...)
    {
        return false;
    }
}

} // namespace

BoardLockKeeper::BoardLockKeeper(Wrapper::Board& board) : board_(board) {}

BoardLockKeeper::~BoardLockKeeper()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    if (thread_.joinable())
    {
        thread_.join();
    }
}

void BoardLockKeeper::lock()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    for (;;)
    {
        // While another caller holds the lock this one waits, as it would in TLQ_LockBoard.
        ++waiting_;
        state_.wait(
            lock,
            [&] { return kept_ || holder_ == me || (holder_ == std::thread::id() && job_ == Job::none); });
        --waiting_;
        if (!kept_)
        {
            // A lock of the holder's own goes to the board too, which refuses it as already held.
            run_job(lock, Job::lock);
            return;
        }
        try
        {
            run_job(lock, Job::give_back);
        }
        catch (const std::exception&)
        {
            // Still refused: said below.
        }
        if (kept_)
        {
            throw BoardLockHeldElsewhere(board_.board_index());
        }
    }
}

void BoardLockKeeper::unlock()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (holder_ == me)
    {
        run_job(lock, Job::release);
    }
    else if (holder_ == std::thread::id())
    {
        // A kept lock is tried once more; without one, the board answers that nothing is held.
        run_job(lock, Job::give_back);
    }
    else
    {
        // The board's lock is another caller's, not this thread's to give back.
        Wrapper::check_sdk_status(TLX_ERR_NOT_LOCKED, "Failed to unlock board");
    }
}

void BoardLockKeeper::run_job(std::unique_lock<std::mutex>& lock, Job job)
{
    if (!thread_.joinable())
    {
        thread_ = std::thread([this] { run(); });
    }
    ++waiting_;
    state_.wait(lock, [&] { return job_ == Job::none; });
    --waiting_;
    job_ = job;
    job_caller_ = std::this_thread::get_id();
    job_done_ = false;
    job_error_ = nullptr;
    // Woken without the mutex, so that the keeper does not wake only to wait for it.
    lock.unlock();
    work_.notify_one();
    lock.lock();
    state_.wait(lock, [&] { return job_done_; });
    const std::exception_ptr error = std::move(job_error_);
    job_ = Job::none;
    job_done_ = false;
    job_error_ = nullptr;
    // The slot is free, and the holder may have changed.
    if (waiting_ > 0)
    {
        state_.notify_all();
    }
    if (error)
    {
        std::rethrow_exception(error);
    }
}

void BoardLockKeeper::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
        if (job_ != Job::none && !job_done_)
        {
            serve(lock);
        }
        else if (stopping_)
        {
            break;
        }
        else if (!kept_)
        {
            work_.wait(lock);
        }
        else if (std::chrono::steady_clock::now() < next_try_)
        {
            work_.wait_until(lock, next_try_);
        }
        else
        {
            try_on_own(lock);
        }
    }
    if (kept_ || holder_ != std::thread::id())
    {
        // Given back at the stop, if the board lets it go; closing the board's handle after this
        // releases it in any case.
        lock.unlock();
        const BoardCallMark mark(board_.board_index(), "unlock_board");
        sdk_unlock(board_);
    }
}

void BoardLockKeeper::serve(std::unique_lock<std::mutex>& lock)
{
    const Job job = job_;
    lock.unlock();
    std::exception_ptr error;
    switch (job)
    {
    case Job::lock:
        try
        {
            Wrapper::lock_board(board_);
        }
        catch (...)
        {
            error = std::current_exception();
        }
        break;
    case Job::release:
        error = sdk_unlock(board_);
        for (const std::chrono::milliseconds pause : unlock_retry_pauses)
        {
            if (!error)
            {
                break;
            }
            std::this_thread::sleep_for(pause);
            // The last try's failure is the one the caller sees.
            error = sdk_unlock(board_);
        }
        break;
    case Job::give_back:
    case Job::none:
        error = sdk_unlock(board_);
        break;
    }
    lock.lock();

    switch (job)
    {
    case Job::lock:
        if (!error)
        {
            holder_ = job_caller_;
        }
        break;
    case Job::release:
        holder_ = std::thread::id();
        if (error && !holds_none(error))
        {
            note_kept();
        }
        break;
    case Job::give_back:
    case Job::none:
        if (kept_ && (!error || holds_none(error)))
        {
            note_given_back();
        }
        break;
    }
    // Handed over whole, so that the caller alone holds the failure and ends its life on its own
    // thread. A copy kept here would be released on this thread while the caller reads it: safe, as
    // the count is atomic, but inside the C++ runtime, where the thread checker cannot see it.
    job_error_ = std::move(error);
    job_done_ = true;
    lock.unlock();
    state_.notify_all();
    lock.lock();
}

void BoardLockKeeper::try_on_own(std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    std::exception_ptr error;
    {
        const BoardCallMark mark(board_.board_index(), "unlock_board");
        error = sdk_unlock(board_);
    }
    lock.lock();
    if (!kept_)
    {
        return;
    }
    if (!error || holds_none(error))
    {
        note_given_back();
        state_.notify_all();
        return;
    }
    retry_pause_ = std::min<std::chrono::steady_clock::duration>(2 * retry_pause_, longest_keeper_pause);
    next_try_ = std::chrono::steady_clock::now() + retry_pause_;
}

void BoardLockKeeper::note_kept()
{
    kept_ = true;
    retry_pause_ = first_keeper_pause;
    next_try_ = std::chrono::steady_clock::now() + retry_pause_;
    if (const auto log = main_log())
    {
        log->warn(
            "Board {} has kept its lock: the board refused to release it. Requests for the board are "
            "refused as busy until the service has given the lock back, which it tries every few seconds",
            board_.board_index());
    }
}

void BoardLockKeeper::note_given_back()
{
    kept_ = false;
    if (const auto log = main_log())
    {
        log->info("Board {} has given its lock back", board_.board_index());
    }
}

} // namespace quorvane::halvistra
