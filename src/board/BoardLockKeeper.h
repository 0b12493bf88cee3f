#pragma once

#include "board/wrapper/Board.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvane::halvistra
{

// Every SDK lock and unlock of one opened board, made on a thread that is sure to come back to it.
//
// The SDK's lock belongs to the thread that took it, and only that thread can give it back. When
// the board refuses an unlock, the lock stays with that thread; were it a thread that might not come
// back to the board for hours, the board would stay locked all that time. So a thread that comes back
// to work of its own within moments (an event loop of the node server, the poller: see
// thread_revisit) takes and gives back the lock itself, and a lock it keeps is tried again on that
// thread later, on its own. Every other thread's lock is taken on a thread of the board's own, the
// keeper, which gives a lock the board would not release back on its own. Either way the lock is
// given back within a few seconds of the board taking unlocks again, whichever request's work it
// was taken for and whether or not anything else touches the board.
//
// Callers see the SDK's rules: one holder at a time (others wait for it, as in TLQ_LockBoard), a
// second lock by the holder and an unlock by a thread that holds nothing fail as the SDK fails them.
// The keeper's thread is started at the first lock it has to take, so a board that is never locked
// by such a thread costs none. What it costs: a lock and an unlock each wake the keeper and wait for
// it, where a thread that comes back pays nothing more than the SDK calls (bench_poll,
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
    // still kept, it is tried once to give it back where it can be (on the keeper, or on the calling
    // thread when that thread keeps it); if the board still refuses, or another thread that comes
    // back keeps it, throws BoardLockHeldElsewhere at once. SDK failures propagate as the wrapper's
    // exceptions.
    void lock();
    // Gives the calling thread's lock back, trying a refused unlock again a few times briefly. The
    // failure of the last try is thrown, and the lock is then kept: the thread that holds it (the
    // keeper, or the calling thread when it comes back) tries again on its own until the board lets
    // it go. An unlock while a lock is kept (as a guard's second try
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
    // The board refused the holder's unlock to the end: the lock is kept from now on, by `by`
    // (none: the keeper).
    void note_kept(std::thread::id by);
    // The calling thread, which comes back, takes or gives back the lock itself.
    void lock_here(std::unique_lock<std::mutex>& lock);
    void unlock_here(std::unique_lock<std::mutex>& lock);
    // One try at the kept lock, on the thread that keeps it: `by`, the calling thread, or none for
    // the keeper. `own`: that thread's own later try, which comes again (after a longer pause) while
    // the board refuses. The board's refusal is returned.
    std::exception_ptr give_back(std::unique_lock<std::mutex>& lock, std::thread::id by, bool own);
    // Has the calling thread try again, after the pause, at the lock it keeps.
    void revisit_later();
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

    // The caller that holds the lock, if any; while kept_, none does. here_: it took the SDK's lock
    // on its own thread.
    std::thread::id holder_;
    bool here_ = false;
    bool kept_ = false;
    // While kept_: the thread that keeps the SDK's lock, one that comes back; none: the keeper.
    std::thread::id kept_by_;
    // What a later try on a thread that comes back reaches the keeper by; emptied, under its mutex,
    // when the keeper goes, so that a try still to come does nothing.
    struct Presence
    {
        std::mutex mutex;
        BoardLockKeeper* keeper = nullptr;
    };
    std::shared_ptr<Presence> presence_;
    std::chrono::steady_clock::duration retry_pause_{};
    std::chrono::steady_clock::time_point next_try_{};
};

} // namespace quorvane::halvistra
