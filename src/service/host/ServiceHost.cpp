#include "service/host/ServiceHost.h"

#include "board/BoardCallWatch.h"
#include "board/TlxBoardFactory.h"
#include "halvistra_version.h"
#include "model/NmosCppModelInterface.h"
#include "onboard/PerBoardOnBoardModelInterface.h"
#include "os/AllocatorTuning.h"
#include "service/ConfigurationReader.h"
#include "service/LogSetup.h"
#include "service/log_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace quorvane::halvistra
{

namespace
{

// The on-board event queues are drained at this period in on-board mode.
constexpr double on_board_event_poll_interval_seconds = 0.02;
constexpr std::chrono::milliseconds stop_flag_check_period{200};
// How often the running service looks whether a burst of requests has left freed memory to give back.
constexpr std::chrono::seconds freed_memory_check_period{5};

} // namespace

ServiceHostParts ServiceHostParts::real()
{
    ServiceHostParts parts;
    parts.node_server = [](const Configuration& configuration, std::shared_ptr<NodeAdapter> node_adapter,
                           std::shared_ptr<spdlog::logger> logger)
    { return std::make_unique<NodeServer>(configuration, std::move(node_adapter), std::move(logger)); };
    parts.in_process_model = [](NodeServer& node_server, std::shared_ptr<spdlog::logger> logger)
    {
        return std::make_shared<NmosCppModelInterface>(node_server.model(), std::move(logger),
                                                       HALVISTRA_PRODUCT_TEXT);
    };
    parts.poller = [](std::function<void()> task, double interval_seconds, std::string name)
    { return std::make_unique<Poller>(std::move(task), interval_seconds, std::move(name)); };
    parts.stop_poller = [](Poller& poller) { poller.stop(); };
    parts.stop_node_server = [](NodeServer& node_server) { node_server.stop(); };
    parts.exit_process = [](int exit_code)
    {
        std::fflush(nullptr);
        std::_Exit(exit_code);
    };
    return parts;
}

void ServiceHost::setup()
{
    {
        std::lock_guard<std::mutex> lock(setup_watch_mutex);
        setup_running = true;
    }
    std::thread watch([this] { watch_setup_for_stop(); });
    // Ends the watch however setup leaves, before the host's thread goes on.
    struct EndWatch
    {
        ServiceHost& host;
        std::thread& watch;
        ~EndWatch()
        {
            {
                std::lock_guard<std::mutex> lock(host.setup_watch_mutex);
                host.setup_running = false;
            }
            host.setup_watch_wake.notify_all();
            watch.join();
        }
    } end_watch{*this, watch};

    try
    {
        replace_logger(make_bootstrap_logger());
        const ConfigurationFile file = find_configuration_file();
        load_configuration(file.path);
        remove_old_log_files("logs", "txt", configuration.service.max_log_files, log_directory());
        make_main_logger_from_configuration();
        log_start_banner(file);
        make_model_side();
        make_pollers();
    }
    catch (const std::exception& e)
    {
        if (logger)
        {
            logger->error("Failed to setup service: {}", e.what());
        }
        else
        {
            std::cerr << "Failed to setup service: " << e.what() << std::endl;
        }
        throw;
    }
}

void ServiceHost::watch_setup_for_stop()
{
    std::unique_lock<std::mutex> lock(setup_watch_mutex);
    while (setup_running)
    {
        if (stop_requested.load())
        {
            // The stop is carried out when setup returns; a setup that does not return in time is
            // stuck, most likely in a board call, and is given up on like a stop that hangs.
            stop_seen_during_setup = std::chrono::steady_clock::now();
            if (logger)
            {
                logger->info("Stop requested during start-up; stopping once the start-up steps return");
            }
            if (!setup_watch_wake.wait_for(lock, parts.stop_bound, [this] { return !setup_running; }))
            {
                const std::shared_ptr<spdlog::logger> log = logger;
                lock.unlock();
                abandon_stop(log);
            }
            return;
        }
        setup_watch_wake.wait_for(lock, stop_flag_check_period, [this] { return !setup_running; });
    }
}

void ServiceHost::replace_logger(std::shared_ptr<spdlog::logger> new_logger)
{
    // The setup watch may log through it from its own thread.
    std::lock_guard<std::mutex> lock(setup_watch_mutex);
    logger = std::move(new_logger);
}

ServiceHost::ConfigurationFile ServiceHost::find_configuration_file() const
{
    const std::vector<fs::path> candidates = config_file_candidates();
    for (const fs::path& candidate : candidates)
    {
        if (!fs::exists(candidate))
        {
            continue;
        }
        // A directory in the place of "config.jsonc" is a mistake to report, not a reason to fall
        // back to "config.json".
        if (!fs::is_regular_file(candidate))
        {
            throw std::runtime_error("Config path is not a file: " + candidate.string());
        }
        return ConfigurationFile{candidate, candidate.filename() == fs::path("config.json")};
    }
    throw std::runtime_error("Config file not found. Tried: " + candidates[0].string() + " and " +
                             candidates[1].string());
}

void ServiceHost::load_configuration(const fs::path& path)
{
    logger->info("Loading configuration from: {}", path.string());
    std::ifstream input(path);
    if (!input.is_open())
    {
        throw std::runtime_error("Failed to open config file.");
    }
    configuration = read_configuration(input);
}

void ServiceHost::make_main_logger_from_configuration()
{
    // Runs after the log retention, so the new file is never counted among the old ones.
    replace_logger(make_main_logger(verbosity_to_level(configuration.service.verbosity)));
}

void ServiceHost::log_start_banner(const ConfigurationFile& file)
{
    logger->info("Quorvane Halvistra version {}", HALVISTRA_VERSION_TEXT);
    if (file.deprecated_name)
    {
        logger->warn("Deprecation notice: config.json is deprecated and will be removed in a future release. "
                     "Please migrate to config.jsonc. Loaded path: {}",
                     file.path.string());
    }
}

void ServiceHost::make_model_side()
{
    resource_mapping = std::make_shared<ResourceMapping>();
    auto board_factory = std::make_shared<TlxBoardFactory>();

    std::shared_ptr<IModelInterface> model_interface;
    if (!configuration.service.on_board)
    {
        command_router = std::make_shared<CommandRouter>(resource_mapping, logger);
        node_adapter = std::make_shared<NodeAdapter>(command_router, logger);
        // Prepares the node and installs its callbacks; nothing is opened before run.
        node_server = parts.node_server(configuration, node_adapter, logger);
        model_interface = parts.in_process_model(*node_server, logger);
    }
    else
    {
        // Each capable board runs its own node; the service has no router, adapter or server.
        logger->info("On-board NMOS model selected. Searching for a suitable board...");
        logger->info("On-board NMOS mode: creating per-board model interface...");
        model_interface =
            std::make_shared<PerBoardOnBoardModelInterface>(board_factory, configuration, logger);
    }

    // Creates the node and maps the boards; a refused node ends the setup.
    if (model_interface)
    {
        model_synchronizer = std::make_shared<ModelSynchronizer>(
            resource_mapping, std::move(model_interface), logger, std::move(board_factory),
            configuration.nmos.uuid_seed, configuration.nmos.node_label, configuration.nmos.node_description,
            configuration.service.on_board, configuration.labels);
    }
}

void ServiceHost::make_pollers()
{
    // The tasks reach the model side through the host on every call; neither poller starts here.
    model_poller =
        parts.poller([this] { poll_model(); }, configuration.service.model_polling_interval, "nmos-poll");
    if (configuration.service.on_board)
    {
        on_board_event_poller = parts.poller([this] { drain_on_board_events(); },
                                             on_board_event_poll_interval_seconds, "nmos-async-poll");
    }
}

void ServiceHost::poll_model()
{
    if (model_synchronizer)
    {
        model_synchronizer->poll();
    }
}

void ServiceHost::drain_on_board_events()
{
    if (model_synchronizer)
    {
        model_synchronizer->drain_on_board_async_queues();
    }
}

void ServiceHost::run()
{
    if (!logger || !model_poller)
    {
        throw std::logic_error("ServiceHost::run needs a successful ServiceHost::setup first");
    }
    try
    {
        run_until_stopped();
    }
    catch (const std::exception& e)
    {
        // The caller only turns the failure into an exit code or a stopped service: without this
        // line an operator would see the process end without a word.
        logger->error("Failed to run service: {}", e.what());
        throw;
    }
}

void ServiceHost::run_until_stopped()
{
    // A stop asked for before the run (while setup ran) is kept: the service never starts.
    if (stop_requested.load())
    {
        stop_before_start();
        return;
    }

    if (configuration.service.on_board)
    {
        logger->info("On-board mode: local NodeServer is disabled");
    }
    else if (node_server)
    {
        node_server->start();
    }

    model_poller->start();
    if (on_board_event_poller)
    {
        on_board_event_poller->start();
    }
    logger->info("Service started");

    os::FreedMemoryReturner freed_memory;
    auto next_freed_memory_check = std::chrono::steady_clock::now() + freed_memory_check_period;
    while (!stop_requested.load())
    {
        std::this_thread::sleep_for(stop_flag_check_period);
        if (std::chrono::steady_clock::now() >= next_freed_memory_check)
        {
            freed_memory.return_if_grown();
            next_freed_memory_check = std::chrono::steady_clock::now() + freed_memory_check_period;
        }
    }

    stop_within(parts.stop_bound, [this] { stop_parts(); });
    logger->info("Service stopped gracefully");
}

void ServiceHost::stop_before_start()
{
    logger->info("Stop requested during start-up; the service is not started");
    // The bound counts from the request, part of which setup may already have used.
    std::chrono::milliseconds bound = parts.stop_bound;
    {
        std::lock_guard<std::mutex> lock(setup_watch_mutex);
        if (stop_seen_during_setup)
        {
            bound -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          *stop_seen_during_setup);
        }
    }
    // Setup took the boards' streams from the hardware's automatic start; they go back to it.
    stop_within(std::max(bound, std::chrono::milliseconds(0)), [this] { give_boards_back(); });
    logger->info("Service stopped gracefully");
}

void ServiceHost::stop_within(std::chrono::milliseconds bound, std::function<void()> steps)
{
    // On a thread of its own, so that a part that hangs in a board call cannot hold the stop.
    std::future<void> stopping = std::async(std::launch::async, std::move(steps));
    if (stopping.wait_for(bound) != std::future_status::ready)
    {
        abandon_stop(logger);
    }
    stopping.get();
}

void ServiceHost::stop_parts()
{
    parts.stop_poller(*model_poller);
    if (on_board_event_poller)
    {
        parts.stop_poller(*on_board_event_poller);
    }
    if (node_server)
    {
        parts.stop_node_server(*node_server);
    }
    give_boards_back();
}

void ServiceHost::give_boards_back()
{
    if (model_synchronizer)
    {
        model_synchronizer->disable_on_board_nmos_on_all_boards();
    }
}

void ServiceHost::abandon_stop(const std::shared_ptr<spdlog::logger>& log)
{
    const auto error = [&log](const std::string& text)
    {
        if (log)
        {
            log->error(text);
        }
        else
        {
            std::cerr << text << std::endl;
        }
    };
    error(fmt::format("Service stop did not finish within {} ms; exiting without waiting for what still runs",
                      parts.stop_bound.count()));
    for (const BoardCallInProgress& call : board_calls_in_progress())
    {
        error(fmt::format("Board {} has not returned from the board call {}; not waiting for it", call.board,
                          call.call));
    }
    if (log)
    {
        log->flush();
    }
    parts.exit_process(1);
}

void ServiceHost::request_stop()
{
    stop_requested.exchange(true);
}

} // namespace quorvane::halvistra
