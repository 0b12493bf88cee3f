#pragma once

#include "board/wrapper/Board.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

namespace quorvane::halvistra
{

// Every SDK lock and unlock of one opened board, made on one thread of the board's own.
//
// The SDK's lock belongs to the thread that took it, and only that thread can give it back. When
// the board refuses an unlock, the lock stays with that thread; were it the thread of a request, it
// might not come back to the board for hours, and the board would stay locked all that time. Taken
// here, the lock always belongs to the keeper's thread, which gives a lock the board would not
// release back on its own, within a few seconds of the board taking unlocks again, whichever
// request's work it was taken for.
//
// Callers see the SDK's rules: one holder at a time (others wait for it, as in TLQ_LockBoard), a
// second lock by the holder and an unlock by a thread that holds nothing fail as the SDK fails them.
// The thread is started at the first lock, so a board that is never locked costs none. What it costs
// a board that is locked: a lock and an unlock each wake the keeper and wait for it (bench_poll,
// bench_activation).
class BoardLockKeeper
{
public:
    explicit BoardLockKeeper(Quorvane::Wrapper::Board& board);
    // Gives back a lock still kept (one try: closing the board's handle afterwards releases it
    // anyway) and ends the thread.
    ~BoardLockKeeper();

    BoardLockKeeper(const BoardLockKeeper&) = delete;
    BoardLockKeeper& operator=(const BoardLockKeeper&) = delete;

    // Takes the board's lock for the calling thread. While a lock the board refused to release is
    // still kept, the keeper tries once to give it back; if the board still refuses, throws
    // BoardLockHeldElsewhere at once. SDK failures propagate as the wrapper's exceptions.
    void lock();
    // Gives the calling thread's lock back, trying a refused unlock again a few times briefly. The
    // failure of the last try is thrown, and the lock is then kept: the keeper tries again on its
    // own until the board lets it go. An unlock while a lock is kept (as a guard's second try
    // after a failed one) tries once to give it back and throws the board's refusal.
    void unlock();

private:
    enum class Job
    {
        none,
        lock,
        release,  // the holder's unlock, with its brief retries
        give_back // one try at a kept lock
    };

    // Runs a job on the keeper's thread and waits for it; rethrows its failure. `lock` is held.
    void run_job(std::unique_lock<std::mutex>& lock, Job job);
    void run();
    // Makes the SDK calls of the job in the slot, without the mutex, and notes their outcome.
    void serve(std::unique_lock<std::mutex>& lock);
    // One try at a kept lock, the keeper's own.
    void try_on_own(std::unique_lock<std::mutex>& lock);
    // The board refused the holder's unlock to the end: the lock is kept from now on.
    void note_kept();
    void note_given_back();

    Quorvane::Wrapper::Board& board_;

    std::mutex mutex_;
    // The keeper waits on work_ for a job or the stop; callers wait on state_ for the slot, for
    // their job's end and for the holder to let go.
    std::condition_variable work_;
    std::condition_variable state_;
    std::thread thread_;
    // Callers waiting for the slot or for the holder to let go.
    std::size_t waiting_ = 0;
    bool stopping_ = false;

    Job job_ = Job::none;
    std::thread::id job_caller_;
    bool job_done_ = false;
    std::exception_ptr job_error_;

    // The caller that holds the lock, if any; while kept_, none does.
    std::thread::id holder_;
    bool kept_ = false;
    std::chrono::steady_clock::duration retry_pause_{};
    std::chrono::steady_clock::time_point next_try_{};
};

} // namespace quorvane::halvistra
