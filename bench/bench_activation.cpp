// IS-05 receiver activation through the whole in-process service on the simulated board:
//  - latency of PATCH .../staged with "activate_immediate" on a receiver (HTTP in, kit staging and
//    validation, activation thread, "auto" resolution, command router, hardware activation on the
//    simulated board, HTTP answer), median and 99th percentile, while the poll runs every 100 ms;
//  - the poll's period and pass time while idle and during a burst of 100 back-to-back activations;
//  - a busy board (a poll pass held in a board call): 8 and 24 PATCHes sent at once, when the last is
//    refused against the router's 2 s board wait, GET /self meanwhile against GET /self on a free
//    board, and a bulk request of 30 entries.
// The service is put together as the host does it in in-process mode (command router, node adapter,
// node server, in-process model interface, model synchronizer, "nmos-poll" poller) on 4 boards
// with 12 RX and 12 TX channels each (144 senders, 144 receivers; --default-rig: the built-in rig),
// with the main logger at "info" into a null sink. The simulator records no SDK calls, as in the
// service.
// Run: make bench, then build/bench/bench/bench_activation [activations] [--default-rig]
// [--poll-ms N] (100 by default; a long interval shows the activation without the poll's share).
// The core count and the load average are printed.

#include "board/TlxBoardFactory.h"
#include "connection/CommandRouter.h"
#include "connection/NodeAdapter.h"
#include "connection/NodeServer.h"
#include "model/ModelSynchronizer.h"
#include "model/NmosCppModelInterface.h"
#include "model/ResourceMapping.h"
#include "os/AllocatorTuning.h"
#include "service/Poller.h"
#include "tessaline/simulator.h"

#include "bench_rigs.h"
#include "bench_stats.h"
#include "loopback_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace quorvane::halvistra;
using Clock = std::chrono::steady_clock;

using bench::free_port;
using bench::percentile;
using Client = bench::LoopbackHttpClient;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Start and end of every poll pass.
struct PollRecord
{
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> passes;

    std::vector<std::pair<Clock::time_point, Clock::time_point>> between(Clock::time_point from,
                                                                         Clock::time_point to)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::pair<Clock::time_point, Clock::time_point>> found;
        for (const auto& pass : passes)
        {
            if (pass.first >= from && pass.first <= to)
            {
                found.push_back(pass);
            }
        }
        return found;
    }
};

void report_polls(const char* what,
                  const std::vector<std::pair<Clock::time_point, Clock::time_point>>& passes)
{
    if (passes.size() < 2)
    {
        std::printf("%-34s too few passes (%zu)\n", what, passes.size());
        return;
    }
    std::vector<double> periods;
    std::vector<double> durations;
    for (std::size_t i = 0; i < passes.size(); ++i)
    {
        durations.push_back(ms(passes[i].second - passes[i].first));
        if (i > 0)
        {
            periods.push_back(ms(passes[i].first - passes[i - 1].first));
        }
    }
    std::printf(
        "%-34s passes %3zu  period median %7.2f ms  max %7.2f ms  pass median %6.2f ms  max %6.2f ms\n", what,
        passes.size(), percentile(periods, 0.5), percentile(periods, 1.0), percentile(durations, 0.5),
        percentile(durations, 1.0));
}

} // namespace

int main(int argc, char** argv)
{
    // The service's allocator settings, before any thread starts: its request costs are measured.
    quorvane::halvistra::os::tune_allocator_for_a_small_service();
    int activations = 500;
    bool default_rig = false;
    double poll_seconds = 0.1;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string(argv[i]) == "--default-rig")
        {
            default_rig = true;
        }
        else if (std::string(argv[i]) == "--poll-ms" && i + 1 < argc)
        {
            poll_seconds = std::max(1, std::atoi(argv[++i])) / 1000.0;
        }
        else
        {
            activations = std::max(10, std::atoi(argv[i]));
        }
    }
    std::printf("cores: %u  load average: %s  rig: %s  polling interval: %.0f ms\n",
                std::thread::hardware_concurrency(), bench::load_average().c_str(),
                default_rig ? "built-in" : "4 boards, 144 senders, 144 receivers", poll_seconds * 1000);

    tessaline::sim::load_rig(default_rig ? tessaline::sim::Rig::default_rig() : bench::four_board_rig());
    auto logger =
        std::make_shared<spdlog::logger>("halvistra", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::info);

    Configuration configuration;
    configuration.nmos.uuid_seed = "5a6e1c2d-0f3b-4e7a-9c1d-2b3a4c5d6e7f";
    configuration.nmos.hostname = "localhost";
    configuration.nmos.host_ip = "127.0.0.1";
    configuration.nmos.node_api_port = free_port();
    configuration.nmos.manifest_port = configuration.nmos.node_api_port;
    configuration.nmos.connection_api_port = free_port();
    configuration.nmos.href_mode = HrefMode::addresses;

    auto mapping = std::make_shared<ResourceMapping>();
    auto router = std::make_shared<CommandRouter>(mapping, logger);
    auto adapter = std::make_shared<NodeAdapter>(router, logger);
    auto server = std::make_unique<NodeServer>(configuration, adapter, logger);
    auto synchronizer = std::make_shared<ModelSynchronizer>(
        mapping, std::make_shared<NmosCppModelInterface>(server->model(), logger, "Halvistra 2.0.2"), logger,
        std::make_shared<TlxBoardFactory>(), configuration.nmos.uuid_seed, "", "", false,
        std::vector<LabelsEntry>{});

    PollRecord polls;
    Poller poller(
        [&]
        {
            const auto start = Clock::now();
            synchronizer->poll();
            const auto end = Clock::now();
            std::lock_guard<std::mutex> lock(polls.mutex);
            polls.passes.emplace_back(start, end);
        },
        poll_seconds, "nmos-poll");
    server->start();
    poller.start();

    // Wait for the first pass to publish the receivers, then take RX channel 1's video receiver.
    utility::string_t receiver_id;
    while (receiver_id.empty())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mapping->mutex);
        for (const auto& device : mapping->devices)
        {
            for (const auto& stream : device.rx_streams)
            {
                if (stream.channel == 1 && stream.essence == EssenceKind::video)
                {
                    receiver_id = stream.video_receiver_id;
                }
            }
        }
    }
    const std::string path = "/x-nmos/connection/v1.1/single/receivers/" +
                             utility::conversions::to_utf8string(receiver_id) + "/staged";
    Client client(static_cast<unsigned short>(configuration.nmos.connection_api_port));
    // The mapping knows the receiver before the pass's model tasks have published it.
    const auto published_by = Clock::now() + std::chrono::seconds(30);
    while (client.exchange("GET", path, "").first != 200)
    {
        if (Clock::now() > published_by)
        {
            std::fprintf(stderr, "the receiver was not published in time\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const auto patch = [&](int i) { return bench::timed_immediate_activation(client, path, i); };

    // Warm-up, then the latency run at a relaxed pace (about 50 per second), so that requests
    // meet the poll at every phase of its period.
    for (int i = 0; i < 20; ++i)
    {
        patch(i);
    }
    std::vector<double> latencies;
    for (int i = 0; i < activations; ++i)
    {
        latencies.push_back(patch(1000 + i));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("PATCH activate_immediate (receiver) n=%d  median %.3f ms  p99 %.3f ms  max %.3f ms\n",
                activations, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));

    // Poll period idle, then during bursts of 100 back-to-back activations.
    const auto idle_from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto idle_to = Clock::now();
    report_polls("poll, idle (3 s):", polls.between(idle_from, idle_to));

    std::vector<double> burst_latencies;
    const auto burst_from = Clock::now();
    for (int burst = 0; burst < 5; ++burst)
    {
        for (int i = 0; i < 100; ++i)
        {
            burst_latencies.push_back(patch(5000 + burst * 100 + i));
        }
    }
    const auto burst_to = Clock::now();
    std::printf("burst: 5 x 100 activations in %.1f ms  median %.3f ms  p99 %.3f ms\n",
                ms(burst_to - burst_from), percentile(burst_latencies, 0.5),
                percentile(burst_latencies, 0.99));
    report_polls("poll, during the bursts:", polls.between(burst_from, burst_to));

    // A busy board: a poll pass held in a board call keeps the board table. PATCHes sent at once
    // are refused 503; the last refusal against the router's 2 s board wait, and GET /self while
    // they are refused against GET /self on a free board, measured here in the same run.
    const auto node_port = static_cast<unsigned short>(configuration.nmos.node_api_port);
    const auto connection_port = static_cast<unsigned short>(configuration.nmos.connection_api_port);
    Client reader(node_port);
    const auto get_self = [&]
    {
        const auto start = Clock::now();
        if (reader.exchange("GET", "/x-nmos/node/v1.3/self", "").first != 200)
        {
            std::fprintf(stderr, "GET /self was not answered 200\n");
            std::exit(1);
        }
        return ms(Clock::now() - start);
    };
    // As long as a busy case lasts (the 2 s board wait), so that the percentiles compare.
    std::vector<double> free_gets;
    for (const auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;)
    {
        free_gets.push_back(get_self());
    }
    std::printf("GET /self, free board (2 s): n=%zu  median %.3f ms  p99 %.3f ms  max %.3f ms\n",
                free_gets.size(), percentile(free_gets, 0.5), percentile(free_gets, 0.99),
                percentile(free_gets, 1.0));
    // Each case gets a pass of its own held: a hold the router has already waited for in vain is
    // refused at once, and a released pass may be caught again further on.
    const auto hold_a_pass = [&]
    {
        const auto passes_done = [&]
        {
            std::lock_guard<std::mutex> lock(polls.mutex);
            return polls.passes.size();
        };
        tessaline::sim::release_held_calls();
        const auto before = passes_done();
        while (passes_done() == before)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        tessaline::sim::hold_call({"TLQ_GetStreamPropertyFromIndex", std::nullopt, std::chrono::minutes(10)});
        while (tessaline::sim::held_calls().empty())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const std::string refused_body =
        R"({"master_enable": true, "activation": {"mode": "activate_immediate"},)"
        R"( "transport_params": [{"multicast_ip": "239.51.0.1", "destination_port": 5004}]})";
    for (const int count : {8, 24})
    {
        hold_a_pass();
        std::atomic<bool> refusing{true};
        std::vector<double> busy_gets;
        std::thread watcher(
            [&]
            {
                while (refusing)
                {
                    busy_gets.push_back(get_self());
                }
            });
        std::vector<double> answers(static_cast<std::size_t>(count));
        std::vector<std::thread> senders;
        for (int i = 0; i < count; ++i)
        {
            senders.emplace_back(
                [&, i]
                {
                    Client patcher(connection_port);
                    const auto start = Clock::now();
                    const auto [status, answer] = patcher.exchange("PATCH", path, refused_body);
                    if (status != 503)
                    {
                        std::fprintf(stderr, "PATCH for a busy board answered %d: %s\n", status,
                                     answer.c_str());
                        std::exit(1);
                    }
                    answers[static_cast<std::size_t>(i)] = ms(Clock::now() - start);
                });
        }
        for (auto& sender : senders)
        {
            sender.join();
        }
        refusing = false;
        watcher.join();
        const double last = percentile(answers, 1.0);
        std::printf("busy board, %2d PATCHes at once: all 503, last after %.0f ms (%.2f x the 2 s wait)\n"
                    "  GET /self meanwhile: n=%zu  median %.3f ms  p99 %.3f ms  max %.3f ms"
                    "  (median %.2f x, p99 %.2f x, max %.2f x the free board's)\n",
                    count, last, last / 2000.0, busy_gets.size(), percentile(busy_gets, 0.5),
                    percentile(busy_gets, 0.99), percentile(busy_gets, 1.0),
                    percentile(busy_gets, 0.5) / percentile(free_gets, 0.5),
                    percentile(busy_gets, 0.99) / percentile(free_gets, 0.99),
                    percentile(busy_gets, 1.0) / percentile(free_gets, 1.0));
    }
    hold_a_pass();
    {
        const std::string id = utility::conversions::to_utf8string(receiver_id);
        std::string bulk = "[";
        for (int i = 0; i < 30; ++i)
        {
            bulk += std::string(i ? "," : "") + R"({"id": ")" + id + R"(", "params": )" + refused_body + "}";
        }
        bulk += "]";
        Client bulk_client(connection_port);
        const auto start = Clock::now();
        const auto [status, answer] =
            bulk_client.exchange("POST", "/x-nmos/connection/v1.1/bulk/receivers", bulk);
        const double took = ms(Clock::now() - start);
        if (status != 200 || answer.find("503") == std::string::npos)
        {
            std::fprintf(stderr, "bulk request for a busy board answered %d: %s\n", status, answer.c_str());
            return 1;
        }
        std::printf("busy board, a bulk request of 30: answered after %.0f ms (%.2f x the 2 s wait)\n", took,
                    took / 2000.0);
    }
    tessaline::sim::release_held_calls();

    poller.stop();
    server->stop();
    return 0;
}
