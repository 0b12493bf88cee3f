// On-board event drain on the board simulator, with four IP boards that each run their own node:
//  - IdleDrainPass: one drain pass while every queue is empty (the every-20-ms cost the service
//    pays when nothing happens), with the SDK calls per pass from the simulator's call log and
//    whether the pass completes while another thread holds the board table's mutex;
//  - EventToActivation: a receiver activation pushed into board 0's queue until one drain pass
//    has applied it to the hardware.
// Run: build/<dir>/bench/bench_onboard_drain. The core count is printed.

#include "board/TlxBoardFactory.h"
#include "model/ModelSynchronizer.h"
#include "model/OnBoardAsyncEvent.h"
#include "model/ResourceMapping.h"
#include "onboard/PerBoardOnBoardModelInterface.h"
#include "service/Configuration.h"
#include "tessaline/simulator.h"

#include <benchmark/benchmark.h>
#include <cpprest/asyncrt_utils.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{

using namespace quorvane::halvistra;
namespace sim = tessaline::sim;

constexpr int board_count = 4;
constexpr int calls_sample = 100;

nlohmann::json ip_board(std::uint32_t n)
{
    nlohmann::json ports = nlohmann::json::array();
    for (std::uint32_t p = 0; p < 2; ++p)
    {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", n, p);
        ports.push_back({{"ipv4", "192.168." + std::to_string(10 * (p + 1)) + "." + std::to_string(n + 10)},
                         {"mac", mac}});
    }
    const nlohmann::json channel = {{"type", "ip"}, {"streams", {{{"essence", "video"}}}}};
    return {{"model", "IPX"},           {"serial", {0x2110A000u + n, 0u, 0u, 0u}},
            {"nmos_node", true},        {"ip", {{"ports", ports}}},
            {"rx_channels", {channel}}, {"tx_channels", {channel}}};
}

// The mapped rig, built once: mapping the boards dominates any single pass and is not measured.
struct Rig
{
    std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("halvistra", std::make_shared<spdlog::sinks::null_sink_mt>());
    std::shared_ptr<ResourceMapping> mapping = std::make_shared<ResourceMapping>();
    std::shared_ptr<ModelSynchronizer> sync;
    std::string receiver_id;
    // The drain's memory between passes, as the synchroniser keeps it; one pass at a time uses it.
    OnBoardDrainWarnings drain_warnings;

    Rig()
    {
        logger->set_level(spdlog::level::info);
        nlohmann::json boards = nlohmann::json::array();
        for (int b = 0; b < board_count; ++b)
        {
            boards.push_back(ip_board(static_cast<std::uint32_t>(b + 1)));
        }
        sim::load_rig(sim::Rig::from_json({{"boards", boards}}));
        Configuration configuration;
        configuration.service.on_board = true;
        // One entry without a serial serves every board.
        configuration.service.nmos_on_board.emplace_back();
        auto factory = std::make_shared<TlxBoardFactory>();
        sync = std::make_shared<ModelSynchronizer>(
            mapping, std::make_shared<PerBoardOnBoardModelInterface>(factory, configuration, logger), logger,
            factory, "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29", "", "", true, std::vector<LabelsEntry>{});
        sync->poll();
        if (mapping->devices.size() != static_cast<std::size_t>(board_count) ||
            mapping->devices[0].rx_streams.empty())
        {
            throw std::runtime_error("the rig did not map four boards with a receiver");
        }
        receiver_id =
            utility::conversions::to_utf8string(mapping->devices[0].rx_streams[0].video_receiver_id);
    }
};

Rig& rig()
{
    static Rig instance;
    return instance;
}

// True when an idle pass finishes while another thread holds the board table's mutex, i.e. the
// idle path never waits for it. A pass that blocks is let go once the mutex is released.
bool idle_pass_avoids_mutex(Rig& r)
{
    std::unique_lock held(r.mapping->mutex);
    auto pass = std::async(std::launch::async, [&r] { drain_on_board_async_queues(*r.mapping, r.logger, r.drain_warnings); });
    const bool finished = pass.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    held.unlock();
    pass.get();
    return finished;
}

void IdleDrainPass(benchmark::State& state)
{
    Rig& r = rig();
    const bool mutex_free = idle_pass_avoids_mutex(r);
    for (auto _ : state)
    {
        drain_on_board_async_queues(*r.mapping, r.logger, r.drain_warnings);
    }
    // Counted on a separate, untimed sample with calls recorded (the timed run records none, as the
    // service does not).
    sim::record_calls(true);
    for (int i = 0; i < calls_sample; ++i)
    {
        drain_on_board_async_queues(*r.mapping, r.logger, r.drain_warnings);
    }
    state.counters["sdk_calls_per_pass"] = static_cast<double>(sim::call_log().size()) / calls_sample;
    sim::record_calls(false);
    state.counters["boards"] = board_count;
    state.counters["completes_with_mutex_held"] = mutex_free ? 1 : 0;
}

void EventToActivation(benchmark::State& state)
{
    Rig& r = rig();
    sim::EventLeg leg;
    leg.destination_ip = "239.5.5.5";
    // Two alternating records, so each activation really changes the stream.
    sim::EventRecord records[2];
    for (int i = 0; i < 2; ++i)
    {
        leg.destination_port = 5010u + 2u * static_cast<unsigned>(i);
        records[i] =
            sim::activation_event(TLQ_NMOS_ASYNC_EVENT_RECEIVER_ACTIVATED, r.receiver_id, true, {leg});
    }
    std::size_t n = 0;
    for (auto _ : state)
    {
        sim::push_event(0, records[n++ & 1]);
        drain_on_board_async_queues(*r.mapping, r.logger, r.drain_warnings);
    }
    // push_event is not an SDK call, so the log holds only what the drain asked of the boards.
    sim::record_calls(true);
    for (int i = 0; i < calls_sample; ++i)
    {
        sim::push_event(0, records[n++ & 1]);
        drain_on_board_async_queues(*r.mapping, r.logger, r.drain_warnings);
    }
    state.counters["sdk_calls_per_event"] = static_cast<double>(sim::call_log().size()) / calls_sample;
    sim::record_calls(false);
    const auto stream = sim::StreamRef::of(sim::Direction::rx, 0, sim::Essence::video);
    const std::uint32_t expected_port = (n & 1) ? 5010u : 5012u;
    if (sim::pending_events(0) != 0 ||
        sim::stream_property(0, stream, TLX_ST2110_DESTINATION_PORT_LEG0) != expected_port)
    {
        state.SkipWithError("the last activation was not applied to the hardware");
    }
}

BENCHMARK(IdleDrainPass);
BENCHMARK(EventToActivation);

} // namespace

int main(int argc, char** argv)
{
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
