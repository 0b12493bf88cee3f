#pragma once

// The node's behaviour run on a thread of its own, as the node server runs it, and the shutdown that
// ends such a thread.

#include <thread>
#include <utility>

#include "nmos/model.h"
#include "nmos/node_behaviour.h"

namespace server_test
{

// Sets the model's shutdown flag, wakes what waits on the model, and joins the thread (if it runs).
inline void shut_down(nmos::node_model& model, std::thread& thread)
{
    if (!thread.joinable())
    {
        return;
    }
    {
        auto lock = model.write_lock();
        model.shutdown = true;
    }
    model.notify();
    thread.join();
}

// Runs the node's behaviour on a thread of its own, as the node server does from open to close.
class behaviour_runner
{
public:
    behaviour_runner(nmos::node_model& model, slog::base_gate& gate,
                     nmos::experimental::node_implementation implementation = {})
        : model_(model), gate_(gate), implementation_(std::move(implementation))
    {
    }
    ~behaviour_runner() { stop(); }

    void start()
    {
        {
            auto lock = model_.write_lock();
            model_.shutdown = false;
        }
        thread_ = std::thread([this]
                              { nmos::experimental::node_behaviour_thread(model_, implementation_, gate_); });
    }

    void stop() { shut_down(model_, thread_); }

private:
    nmos::node_model& model_;
    slog::base_gate& gate_;
    nmos::experimental::node_implementation implementation_;
    std::thread thread_;
};

} // namespace server_test
