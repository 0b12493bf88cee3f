#pragma once

#include "nmos/resources.h"
#include "nmos/settings.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#ifdef __GLIBC__
#include <pthread.h>
#endif

namespace nmos
{

#ifndef __GLIBC__
// Elsewhere the standard library's lock (slim reader/writer locks on Windows): the writer preference
// below is a glibc setting.
typedef std::shared_mutex model_mutex;
#else
// The model's reader/writer lock. Every Node API request takes it for reading from each server
// thread; a lock whose readers pass through an inner mutex makes those threads queue and sleep
// behind each other. The system's read/write lock lets readers in with one atomic operation, and is
// set to prefer writers so that a steady stream of reads cannot keep a change out (a waiting writer
// keeps new readers out, as before).
class model_mutex
{
public:
    model_mutex()
    {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        const int failed = pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        if (failed != 0)
        {
            throw std::system_error(failed, std::generic_category(), "cannot make the model's lock");
        }
    }
    ~model_mutex() { pthread_rwlock_destroy(&lock_); }
    model_mutex(const model_mutex&) = delete;
    model_mutex& operator=(const model_mutex&) = delete;

    void lock() { check(pthread_rwlock_wrlock(&lock_)); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    static void check(int result)
    {
        if (result != 0)
        {
            throw std::system_error(result, std::generic_category(), "cannot take the model's lock");
        }
    }

    pthread_rwlock_t lock_;
};
#endif

typedef std::shared_lock<model_mutex> read_lock;
typedef std::unique_lock<model_mutex> write_lock;

// The state of one NMOS node: its settings, its IS-04 resources and its IS-05 connection resources.
// Every thread that reads takes read_lock(), every thread that changes takes write_lock(); a change
// that others wait for is followed by notify(). The lock is not re-entrant.
struct node_model
{
    // The node settings (a JSON object; see settings.h). Written before the node server is made,
    // read afterwards.
    nmos::settings settings = web::json::value::object();

    // IS-04 Node API resources: node, devices, sources, flows, senders, receivers.
    resources node_resources;

    // IS-05 Connection API resources of the senders and receivers, under the same ids, with their
    // "constraints", "staged", "active" and (senders) "transportfile" members.
    resources connection_resources;

    // Set (under the write lock, then notify()) to ask the threads that wait on the condition to end.
    bool shutdown = false;

    mutable model_mutex mutex;
    // Waited on with a write_lock or read_lock held; any waiter wakes on notify().
    mutable std::condition_variable_any condition;
    // Waited on by the connection activation thread alone, with the write lock held. It wakes on
    // notify() too; a request that only hands it an activation wakes it alone with
    // notify_activation(), so that the waiters on condition do not all wake and contend for the
    // lock on the way.
    mutable std::condition_variable_any activation_condition;

    nmos::read_lock read_lock() const { return nmos::read_lock{mutex}; }
    nmos::write_lock write_lock() const { return nmos::write_lock{mutex}; }
    // Wakes every waiter; needs no lock.
    void notify() const
    {
        condition.notify_all();
        activation_condition.notify_all();
    }
    // Wakes the connection activation thread only; needs no lock.
    void notify_activation() const { activation_condition.notify_all(); }
};

} // namespace nmos
