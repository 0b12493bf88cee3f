#pragma once

#include "connection/NodeServer.h"
#include "model/ModelSynchronizer.h"
#include "model/ResourceMapping.h"
#include "service/Configuration.h"
#include "service/Poller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>

namespace quorvane::halvistra
{

// How the host makes and stops the parts whose order its stop and tear-down keep. real() gives the
// service's own; a test puts stand-ins in their place to watch that order.
struct ServiceHostParts
{
    std::function<std::unique_ptr<NodeServer>(const Configuration&, std::shared_ptr<NodeAdapter>,
                                              std::shared_ptr<spdlog::logger>)>
        node_server;
    // The in-process model interface over the node server's node model.
    std::function<std::shared_ptr<IModelInterface>(NodeServer&, std::shared_ptr<spdlog::logger>)>
        in_process_model;
    std::function<std::unique_ptr<Poller>(std::function<void()>, double, std::string)> poller;
    std::function<void(Poller&)> stop_poller;
    std::function<void(NodeServer&)> stop_node_server;
    // How long a stop may take, and what ends the process when it takes longer: a board call that
    // does not return must not keep the service from stopping. The real one flushes the standard
    // streams and ends the process at once, without waiting for anything.
    std::chrono::milliseconds stop_bound{std::chrono::seconds(10)};
    std::function<void(int exit_code)> exit_process;

    static ServiceHostParts real();
};

// The one object that owns the running system. Setup builds every part in a fixed order, run
// starts the pollers and waits for a stop request, and destruction releases the parts in the
// reverse order of their dependencies: the members are declared in that order, last destroyed
// first. Setup and run report failure only by throwing; request_stop is safe from any thread.
class ServiceHost
{
public:
    // Defaults only; builds nothing and does not throw.
    ServiceHost() : parts(ServiceHostParts::real()) {}
    explicit ServiceHost(ServiceHostParts parts) : parts(std::move(parts)) {}
    ~ServiceHost() = default;

    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;
    ServiceHost(ServiceHost&&) = delete;
    ServiceHost& operator=(ServiceHost&&) = delete;

    // Builds the system. The first failure is logged as "Failed to setup service: {}" and rethrown;
    // what was built so far is released by the destructor. A stop requested while setup runs is
    // kept, and setup must then return within `stop_bound` of it (a start-up board call may hang):
    // otherwise the stop is abandoned as in run.
    void setup();

    // Blocks from start to stop. A stop requested at any time before (during setup included) ends
    // the run at once: nothing is started, the boards are given back, and the same bound applies,
    // counted from the request. A failure is logged as "Failed to run service: {}" and rethrown.
    // The stop (the pollers, the node server, giving the boards back) may take `stop_bound`: what
    // still runs after that, the board calls that have not returned by name, is logged at error
    // level and the process ends with exit code 1 without waiting for it.
    void run();

    // Sets the stop flag and returns at once.
    void request_stop();

private:
    struct ConfigurationFile
    {
        std::filesystem::path path;
        bool deprecated_name = false;
    };

    ConfigurationFile find_configuration_file() const;
    void load_configuration(const std::filesystem::path& path);
    void make_main_logger_from_configuration();
    void log_start_banner(const ConfigurationFile& file);
    void make_model_side();
    void make_pollers();
    void run_until_stopped();
    void stop_before_start();
    void stop_parts();
    // Disables the boards' own nodes and hands the streams back to the hardware's automatic start.
    void give_boards_back();
    // Runs the stop steps on a thread of their own and abandons the stop when they take longer
    // than `bound`.
    void stop_within(std::chrono::milliseconds bound, std::function<void()> steps);
    // Logs what keeps the stop from finishing and ends the process.
    void abandon_stop(const std::shared_ptr<spdlog::logger>& log);

    // While setup runs, a thread of its own watches for a stop request, since the setup thread may
    // be inside a board call that does not return.
    void watch_setup_for_stop();
    void replace_logger(std::shared_ptr<spdlog::logger> new_logger);

    // One period of "nmos-poll" and of "nmos-async-poll".
    void poll_model();
    void drain_on_board_events();

    ServiceHostParts parts;
    // Guards what the setup watch shares with the setup thread: whether setup still runs, when the
    // watch saw a stop, and the logger while setup replaces it.
    std::mutex setup_watch_mutex;
    std::condition_variable setup_watch_wake;
    bool setup_running = false;
    std::optional<std::chrono::steady_clock::time_point> stop_seen_during_setup;
    std::shared_ptr<spdlog::logger> logger;
    Configuration configuration;
    std::atomic<bool> stop_requested{false};
    std::shared_ptr<ResourceMapping> resource_mapping;
    // In-process mode only. The node server owns the NMOS kit's node model that the model interface
    // changes, so it outlives the synchronizer, which holds the only model interface referring to it.
    std::shared_ptr<CommandRouter> command_router;
    std::shared_ptr<NodeAdapter> node_adapter;
    std::unique_ptr<NodeServer> node_server;
    std::shared_ptr<ModelSynchronizer> model_synchronizer;
    std::unique_ptr<Poller> model_poller;
    std::unique_ptr<Poller> on_board_event_poller;
};

} // namespace quorvane::halvistra
