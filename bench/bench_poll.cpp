// One poll pass of the model synchronizer over simulated boards with 12 RX and 12 TX channels
// each, every channel carrying NMOS-enabled video, audio and ANC streams, on 4 boards (144
// senders) and on 64 boards (2,304 senders):
//  - the steady pass (nothing changed since the last one): time, SDK calls, model operations and
//    heap allocations per pass;
//  - the first pass (everything created) on the in-process model over the kit's node model.
// Before the timed runs, the SDK calls of one steady pass of each rig are counted from the
// simulator's call log (recorded for that pass only: the timed passes record none, as in the
// service), per pass and per stream, and split into the poll frame (identity reads, board lock,
// stream listings, NMOS-enabled reads, presence test) and the stream mirroring (state, snapshot,
// port and PTP reads). With HALVISTRA_BENCH_CALL_LOG=<prefix> set, the calls of that pass are also
// written, one a line in order, to <prefix>-<boards>.txt, so that two builds can be compared with
// diff.
// Run: make bench, then build/bench/bench/bench_poll. The machine's core count and load are printed
// first. For a profiler, `bench_poll --steady-passes <boards> <passes>` runs only that many steady
// passes on that rig (inside run_steady_passes, e.g. callgrind's --toggle-collect=*run_steady_passes*).

#include "board/TlxBoardFactory.h"
#include "model/ModelSynchronizer.h"
#include "model/NmosCppModelInterface.h"
#include "model/ResourceMapping.h"
#include "nmos/model.h"
#include "nmos/settings.h"
#include "service/ThreadRevisit.h"
#include "tessaline/simulator.h"

#include "bench_rigs.h"
#include "bench_stats.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <string>
#include <thread>
#include <vector>

// Heap allocations of the whole process, to see whether a steady pass allocates more as passes go by.
#include "allocation_count.h"

namespace
{

using namespace quorvane::halvistra;
namespace sim = tessaline::sim;

const char* const seed = "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29";

std::shared_ptr<spdlog::logger> quiet_logger()
{
    auto logger =
        std::make_shared<spdlog::logger>("halvistra", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::info);
    return logger;
}

// Counts the model operations and does nothing else.
class CountingModel : public IModelInterface
{
public:
    std::uint64_t operations = 0;

    Uuid node_id_for_board(const Uuid& base, int) override { return base; }
    int create_node(const Uuid&, const std::string&, const std::string&, const std::vector<ClockInfo>&,
                    const std::vector<InterfaceInfo>&) override
    {
        return count();
    }
    int create_device(const Uuid&, const DeviceInfo&) override { return count(); }
    int remove_device(const Uuid&) override { return count(); }
    int notify() override { return count(); }
    int add_video_source(const Uuid&, const Uuid&, const std::string&, const std::string&, const std::string&,
                         const Rational&) override
    {
        return count();
    }
    int remove_video_source(const Uuid&) override { return count(); }
    int add_audio_source(const Uuid&, const Uuid&, const std::string&, const std::string&, const std::string&,
                         const Rational&, std::uint32_t, const std::vector<std::string>&,
                         const std::vector<std::string>&) override
    {
        return count();
    }
    int remove_audio_source(const Uuid&) override { return count(); }
    int add_anc_source(const Uuid&, const Uuid&, const std::string&, const std::string&, const std::string&,
                       const Rational&) override
    {
        return count();
    }
    int remove_anc_source(const Uuid&) override { return count(); }
    int add_video_flow(const Uuid&, const Uuid&, const Uuid&, const std::string&, const std::string&,
                       const Rational&, std::uint32_t, std::uint32_t, InterlaceMode, Colorspace,
                       TransferCharacteristic, std::uint32_t) override
    {
        return count();
    }
    int remove_video_flow(const Uuid&) override { return count(); }
    int add_audio_flow(const Uuid&, const Uuid&, const Uuid&, const std::string&, const std::string&,
                       const Rational&, std::uint32_t) override
    {
        return count();
    }
    int remove_audio_flow(const Uuid&) override { return count(); }
    int add_anc_flow(const Uuid&, const Uuid&, const Uuid&, const std::string&, const std::string&,
                     const Rational&) override
    {
        return count();
    }
    int remove_anc_flow(const Uuid&) override { return count(); }
    int add_sender(const Uuid&, const Uuid&, const Uuid&, const std::string&, const std::string&, Transport,
                   const std::vector<std::string>&, const std::vector<std::string>&,
                   const std::vector<SenderLegParams>&, bool) override
    {
        return count();
    }
    int remove_sender(const Uuid&) override { return count(); }
    int add_video_receiver(const Uuid&, const Uuid&, const std::string&, const std::string&, Transport,
                           const std::vector<std::string>&, const std::vector<std::string>&,
                           const std::vector<ReceiverLegParams>&, bool, std::uint32_t, std::uint32_t,
                           const Rational&, InterlaceMode, std::uint32_t, bool) override
    {
        return count();
    }
    int remove_video_receiver(const Uuid&) override { return count(); }
    int add_audio_receiver(const Uuid&, const Uuid&, const std::string&, const std::string&, Transport,
                           const std::vector<std::string>&, const std::vector<std::string>&,
                           const std::vector<ReceiverLegParams>&, bool, std::uint32_t, const Rational&,
                           std::uint32_t, bool) override
    {
        return count();
    }
    int remove_audio_receiver(const Uuid&) override { return count(); }
    int add_anc_receiver(const Uuid&, const Uuid&, const std::string&, const std::string&, Transport,
                         const std::vector<std::string>&, const std::vector<std::string>&,
                         const std::vector<ReceiverLegParams>&, bool) override
    {
        return count();
    }
    int remove_anc_receiver(const Uuid&) override { return count(); }
    int update_sender_connection_sdp(const Uuid&, const std::string&) override { return count(); }
    int update_video_source_clock_name(const Uuid&, const std::string&) override { return count(); }
    int update_audio_source_clock_name(const Uuid&, const std::string&) override { return count(); }
    int update_anc_source_clock_name(const Uuid&, const std::string&) override { return count(); }
    int update_sender_state(const Uuid&, bool, const std::vector<std::string>&,
                            const std::vector<std::string>&, const std::vector<int>&,
                            const std::vector<int>&) override
    {
        return count();
    }
    int update_receiver_state(const Uuid&, bool, const std::vector<std::string>&,
                              const std::vector<std::string>&, const std::vector<int>&,
                              const std::vector<int>&) override
    {
        return count();
    }
    int update_sender_subscription(const Uuid&, bool) override { return count(); }
    int update_receiver_subscription(const Uuid&, bool) override { return count(); }

private:
    int count()
    {
        ++operations;
        return 0;
    }
};

struct SteadyRig
{
    int boards;
    std::shared_ptr<ResourceMapping> mapping = std::make_shared<ResourceMapping>();
    std::shared_ptr<CountingModel> model = std::make_shared<CountingModel>();
    std::unique_ptr<ModelSynchronizer> sync;

    explicit SteadyRig(int board_count) : boards(board_count)
    {
        sim::load_rig(bench::ip_rig(board_count));
        sync = std::make_unique<ModelSynchronizer>(mapping, model, quiet_logger(),
                                                   std::make_shared<TlxBoardFactory>(), seed, "", "", false,
                                                   std::vector<LabelsEntry>{});
        sync->poll(); // everything created
    }

    std::size_t stream_count() const
    {
        std::size_t count = 0;
        for (const DeviceMapping& entry : mapping->devices)
        {
            count += entry.rx_streams.size() + entry.tx_streams.size();
        }
        return count;
    }
};

// The simulator holds one rig at a time, so a rig of another size replaces the last one (whose
// board handles the new rig no longer knows).
std::unique_ptr<SteadyRig>& current_steady_rig()
{
    static std::unique_ptr<SteadyRig> rig;
    return rig;
}

SteadyRig& steady_rig(int boards)
{
    std::unique_ptr<SteadyRig>& rig = current_steady_rig();
    if (!rig || rig->boards != boards)
    {
        rig.reset();
        rig = std::make_unique<SteadyRig>(boards);
    }
    return *rig;
}

// Which part of the pass a logged SDK call belongs to.
std::string category(const sim::CallRecord& call)
{
    const std::string& f = call.function;
    if (f == "TLX_GetBoardModel" || f == "TLX_GetBoardPropertyEx")
    {
        return "frame: identity reads (model name, serial words)";
    }
    if (f == "TLQ_LockBoard" || f == "TLQ_UnlockBoard")
    {
        return "frame: board lock and unlock";
    }
    if (f == "TLQ_GetStreamIndexesAndBaseFromStreamType")
    {
        return "frame: stream listings";
    }
    if (f == "TLQ_GetStreamPropertyFromIndex" &&
        call.arg("id") == std::optional<std::uint64_t>(TLX_ST2110_NMOS_ENABLED))
    {
        return "frame: NMOS-enabled reads";
    }
    if (f == "TLQ_GetStreamState")
    {
        return "mirroring: stream state (incl. presence test)";
    }
    if (f == "TLQ_GetStreamPropertyFromIndex")
    {
        return "mirroring: snapshot properties";
    }
    if (f == "TLQ_IsHardwareStreamRunning")
    {
        return "mirroring: running flag";
    }
    if (f == "TLX_GetIpInterfaceProperty")
    {
        return "mirroring: port addresses";
    }
    if (f == "TLX_GetPTPPortStateEx")
    {
        return "mirroring: PTP lock";
    }
    return "other: " + f;
}

void report_steady_pass_costs(int boards)
{
    SteadyRig& rig = steady_rig(boards);
    sim::record_calls(true);
    const std::uint64_t operations_before = rig.model->operations;
    rig.sync->poll();
    const auto log = sim::call_log();
    std::map<std::string, std::size_t> counts;
    for (const auto& call : log)
    {
        ++counts[category(call)];
    }
    const std::size_t streams = rig.stream_count();
    std::printf("%d boards, %zu streams: SDK calls in one steady pass: %zu, %.2f a stream (model operations: "
                "%llu)\n",
                boards, streams, log.size(), static_cast<double>(log.size()) / static_cast<double>(streams),
                static_cast<unsigned long long>(rig.model->operations - operations_before));
    for (const auto& [name, count] : counts)
    {
        std::printf("  %-52s %6zu  %6.3f a stream\n", name.c_str(), count,
                    static_cast<double>(count) / static_cast<double>(streams));
    }
    if (const char* prefix = std::getenv("HALVISTRA_BENCH_CALL_LOG"); prefix != nullptr && *prefix != 0)
    {
        const std::string path = std::string(prefix) + "-" + std::to_string(boards) + ".txt";
        std::ofstream out(path);
        for (const auto& call : log)
        {
            out << call.to_string() << "\n";
        }
        std::printf("  calls written to %s\n", path.c_str());
    }
    sim::record_calls(false);

    // Allocations of successive steady passes: the same number every time, nothing that piles up.
    std::printf("  heap allocations of 5 successive steady passes:");
    for (int i = 0; i < 5; ++i)
    {
        const std::uint64_t before = bench::allocations.load();
        rig.sync->poll();
        std::printf(" %llu", static_cast<unsigned long long>(bench::allocations.load() - before));
    }
    std::printf("\n\n");
}

void steady_pass(benchmark::State& state, int boards)
{
    SteadyRig& rig = steady_rig(boards);
    const std::uint64_t operations_before = rig.model->operations;
    const std::uint64_t allocations_before = bench::allocations.load();
    for (auto _ : state)
    {
        rig.sync->poll();
    }
    const double passes = static_cast<double>(state.iterations());
    state.counters["model_ops_per_pass"] =
        static_cast<double>(rig.model->operations - operations_before) / passes;
    state.counters["allocs_per_pass"] =
        static_cast<double>(bench::allocations.load() - allocations_before) / passes;
}

void BM_SteadyPass(benchmark::State& state)
{
    steady_pass(state, bench::rig_board_count);
}
BENCHMARK(BM_SteadyPass)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_SteadyPass64Boards(benchmark::State& state)
{
    steady_pass(state, bench::large_rig_board_count);
}
BENCHMARK(BM_SteadyPass64Boards)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_FirstPass(benchmark::State& state)
{
    // It loads rigs of its own.
    current_steady_rig().reset();
    std::uint64_t resources = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto node_model = std::make_unique<nmos::node_model>();
        nmos::insert_node_default_settings(node_model->settings);
        sim::load_rig(bench::four_board_rig());
        auto mapping = std::make_shared<ResourceMapping>();
        auto logger = quiet_logger();
        auto model = std::make_shared<NmosCppModelInterface>(*node_model, logger, "Halvistra 2.0.2");
        auto sync =
            std::make_unique<ModelSynchronizer>(mapping, model, logger, std::make_shared<TlxBoardFactory>(),
                                                seed, "", "", false, std::vector<LabelsEntry>{});
        state.ResumeTiming();

        sync->poll();

        state.PauseTiming();
        resources = node_model->node_resources.size() + node_model->connection_resources.size();
        sync.reset();
        model.reset();
        mapping.reset();
        node_model.reset();
        state.ResumeTiming();
    }
    state.counters["resources"] = static_cast<double>(resources);
}
BENCHMARK(BM_FirstPass)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Kept out of line under its own name, so that a profiler can count only the passes.
__attribute__((noinline)) void run_steady_passes(SteadyRig& rig, int passes)
{
    for (int i = 0; i < passes; ++i)
    {
        rig.sync->poll();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The service runs its passes on the poller's thread, which comes back to its own work and so
    // takes the boards' locks itself: so does this thread. Nothing is left to it for later here,
    // since no board refuses an unlock.
    std::vector<std::function<void()>> never_due;
    thread_revisit::set_for_this_thread([&never_due](std::chrono::milliseconds, std::function<void()> work)
                                        { never_due.push_back(std::move(work)); });
    if (argc == 4 && std::strcmp(argv[1], "--steady-passes") == 0)
    {
        run_steady_passes(steady_rig(std::atoi(argv[2])), std::atoi(argv[3]));
        return 0;
    }
    std::printf("cores: %u, load average: %s\n\n", std::thread::hardware_concurrency(),
                bench::load_average().c_str());
    report_steady_pass_costs(bench::rig_board_count);
    report_steady_pass_costs(bench::large_rig_board_count);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
