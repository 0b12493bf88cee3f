#pragma once

#include "nmos/resources.h"
#include "nmos/settings.h"

#include <boost/thread/shared_mutex.hpp>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace nmos
{

typedef std::shared_lock<boost::shared_mutex> read_lock;
typedef std::unique_lock<boost::shared_mutex> write_lock;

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

    mutable boost::shared_mutex mutex;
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
