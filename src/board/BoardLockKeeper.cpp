#include "board/BoardLockKeeper.h"

#include "board/BoardCallWatch.h"
#include "board/IBoardHiddenInterface.h"
#include "board/wrapper/ApiException.h"
#include "board/wrapper/board_calls.h"
#include "board/wrapper/check_sdk_status.h"
#include "service/ThreadRevisit.h"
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

// The holder's unlock: a refusal is tried again a few times briefly; the last try's failure is the
// one returned.
std::exception_ptr sdk_unlock_with_retries(const Wrapper::Board& board)
{
    std::exception_ptr error = sdk_unlock(board);
    for (const std::chrono::milliseconds pause : unlock_retry_pauses)
    {
        if (!error)
        {
            break;
        }
        std::this_thread::sleep_for(pause);
        error = sdk_unlock(board);
    }
    return error;
}

// The board says the thread holds no lock of it.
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

BoardLockKeeper::BoardLockKeeper(Wrapper::Board& board)
    : board_(board), presence_(std::make_shared<Presence>())
{
    presence_->keeper = this;
}

BoardLockKeeper::~BoardLockKeeper()
{
    {
        // A later try still to come on a thread that keeps the lock finds nobody; one under way
        // ends first. Closing the board's handle after this releases such a lock.
        std::lock_guard<std::mutex> lock(presence_->mutex);
        presence_->keeper = nullptr;
    }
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
            // A lock of the holder's own goes to the board too, from the thread that holds the SDK's
            // lock, so that the board refuses it as already held.
            if (holder_ == me ? here_ : thread_revisit::available())
            {
                lock_here(lock);
            }
            else
            {
                run_job(lock, Job::lock);
            }
            return;
        }
        if (kept_by_ == std::thread::id())
        {
            try
            {
                run_job(lock, Job::give_back);
            }
            catch (const std::exception&)
            {
                // Still refused: said below.
            }
        }
        else if (kept_by_ == me)
        {
            give_back(lock, me, false);
        }
        // Else another thread keeps it, and only that thread can try: it does, on its own.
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
        if (here_)
        {
            unlock_here(lock);
        }
        else
        {
            run_job(lock, Job::release);
        }
    }
    else if (holder_ == std::thread::id() && kept_ && kept_by_ == me)
    {
        // A guard's second try after a failed unlock of this thread's own.
        if (const std::exception_ptr error = give_back(lock, me, false))
        {
            std::rethrow_exception(error);
        }
    }
    else if (holder_ == std::thread::id() && (!kept_ || kept_by_ == std::thread::id()))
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
        else if (!kept_ || kept_by_ != std::thread::id())
        {
            work_.wait(lock);
        }
        else if (std::chrono::steady_clock::now() < next_try_)
        {
            work_.wait_until(lock, next_try_);
        }
        else
        {
            give_back(lock, std::thread::id(), true);
        }
    }
    if ((kept_ && kept_by_ == std::thread::id()) || (holder_ != std::thread::id() && !here_))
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
        error = sdk_unlock_with_retries(board_);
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
            note_kept(std::thread::id());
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

void BoardLockKeeper::lock_here(std::unique_lock<std::mutex>& lock)
{
    const std::thread::id me = std::this_thread::get_id();
    const bool second = holder_ == me;
    // Held for the call, so that others wait for it as they wait for a holder.
    holder_ = me;
    here_ = true;
    lock.unlock();
    std::exception_ptr error;
    try
    {
        Wrapper::lock_board(board_);
    }
    catch (...)
    {
        error = std::current_exception();
    }
    lock.lock();
    if (error)
    {
        if (!second)
        {
            holder_ = std::thread::id();
            here_ = false;
            if (waiting_ > 0)
            {
                state_.notify_all();
            }
        }
        std::rethrow_exception(error);
    }
}

void BoardLockKeeper::unlock_here(std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    std::exception_ptr error = sdk_unlock_with_retries(board_);
    lock.lock();
    holder_ = std::thread::id();
    here_ = false;
    if (error && !holds_none(error))
    {
        note_kept(std::this_thread::get_id());
        revisit_later();
    }
    if (waiting_ > 0)
    {
        state_.notify_all();
    }
    if (error)
    {
        std::rethrow_exception(error);
    }
}

std::exception_ptr BoardLockKeeper::give_back(std::unique_lock<std::mutex>& lock, std::thread::id by,
                                              bool own)
{
    lock.unlock();
    std::exception_ptr error;
    {
        const BoardCallMark mark(board_.board_index(), "unlock_board");
        error = sdk_unlock(board_);
    }
    lock.lock();
    if (!kept_ || kept_by_ != by)
    {
        return error;
    }
    if (!error || holds_none(error))
    {
        note_given_back();
        if (waiting_ > 0)
        {
            state_.notify_all();
        }
        return nullptr;
    }
    if (own)
    {
        retry_pause_ = std::min<std::chrono::steady_clock::duration>(2 * retry_pause_, longest_keeper_pause);
        if (by == std::thread::id())
        {
            next_try_ = std::chrono::steady_clock::now() + retry_pause_;
        }
        else
        {
            revisit_later();
        }
    }
    return error;
}

void BoardLockKeeper::revisit_later()
{
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(retry_pause_);
    thread_revisit::later_on_this_thread(
        pause,
        [presence = presence_]
        {
            const std::lock_guard<std::mutex> gone(presence->mutex);
            if (BoardLockKeeper* keeper = presence->keeper)
            {
                std::unique_lock<std::mutex> lock(keeper->mutex_);
                if (keeper->kept_ && keeper->kept_by_ == std::this_thread::get_id())
                {
                    keeper->give_back(lock, std::this_thread::get_id(), true);
                }
            }
        });
}

void BoardLockKeeper::note_kept(std::thread::id by)
{
    kept_ = true;
    kept_by_ = by;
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
    kept_by_ = std::thread::id();
    if (const auto log = main_log())
    {
        log->info("Board {} has given its lock back", board_.board_index());
    }
}

} // namespace quorvane::halvistra
