// Node server throughput and latency on loopback:
//  - GET self and GET senders (100 senders) over 1 and 8 keep-alive connections (one per thread);
//  - PATCH activate_immediate of a receiver with callbacks that do nothing: latency median and p99.
// Run: build/bench/bench/bench_node_server (make bench); the machine's core count is printed first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <cpprest/asyncrt_utils.h>

#include "loopback_http_client.h"
#include "nmos/connection_resources.h"
#include "nmos/model.h"
#include "nmos/node_resources.h"
#include "nmos/node_server.h"
#include "nmos/slog.h"

namespace
{

utility::string_t T(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

using bench::free_port;
using client = bench::LoopbackHttpClient;

struct bench_node
{
    nmos::node_model model;
    slog::nil_gate gate;
    nmos::experimental::log_model log_model;
    std::unique_ptr<nmos::server> server;
    unsigned short node_port = 0, connection_port = 0;
    nmos::id receiver = T("8d3d8dbe-facb-4e8c-a20f-8e9deb8afb99");

    bench_node()
    {
        node_port = free_port();
        connection_port = free_port();
        auto& s = model.settings;
        s = web::json::value::object();
        s[T("label")] = web::json::value::string(T("bench node"));
        s[T("host_address")] = web::json::value::string(T("127.0.0.1"));
        s[T("host_addresses")] = web::json::value::array({web::json::value::string(T("127.0.0.1"))});
        s[T("node_port")] = web::json::value::number(node_port);
        s[T("connection_port")] = web::json::value::number(connection_port);
        s[T("manifest_port")] = web::json::value::number(node_port);
        nmos::insert_node_default_settings(s);

        const auto node = T("0b5b0b3c-7e43-4c0a-9a8d-0c1b6f0e7f11");
        const auto device = T("1c6c1c4d-8f54-4d1b-8b9e-1d2c7a1f8a22");
        const auto source = T("2d7d2d5e-9a65-4e2c-9caf-2e3d8b2a9b33");
        const auto flow = T("3e8e3e6f-ab76-4f3d-8dba-3f4e9c3bac44");
        auto lock = model.write_lock();
        nmos::insert_resource(model.node_resources,
                              nmos::make_node(node,
                                              web::json::value::array({nmos::make_internal_clock(T("clk0"))}),
                                              web::json::value::array(), s));
        std::vector<nmos::id> senders;
        for (int i = 0; i < 100; ++i)
        {
            senders.push_back(nmos::make_repeatable_id(node, T("sender " + std::to_string(i))));
        }
        nmos::insert_resource(model.node_resources, nmos::make_device(device, node, senders, {receiver}, s));
        nmos::insert_resource(model.node_resources,
                              nmos::make_video_source(source, device, T("clk0"), {50, 1}, s));
        nmos::insert_resource(model.node_resources,
                              nmos::make_raw_video_flow(flow, source, device, {50, 1}, 1920, 1080,
                                                        T("progressive"), T("BT709"), T("SDR"),
                                                        nmos::samplings::YCbCr_4_2_2, 10, s));
        for (const auto& id : senders)
        {
            nmos::insert_resource(model.node_resources,
                                  nmos::make_sender(id, flow, nmos::transports::rtp_mcast, device,
                                                    nmos::make_manifest_href(id, s), {T("eth0")}, s));
            nmos::insert_resource(model.connection_resources, nmos::make_connection_rtp_sender(id, false));
        }
        nmos::insert_resource(
            model.node_resources,
            nmos::make_video_receiver(receiver, device, nmos::transports::rtp_mcast, {T("eth0")}, s));
        auto connection_receiver = nmos::make_connection_rtp_receiver(receiver, false);
        connection_receiver.data[T("constraints")][0][T("interface_ip")][T("enum")] =
            web::json::value::array({web::json::value::string(T("127.0.0.1"))});
        nmos::insert_resource(model.connection_resources, std::move(connection_receiver));
        lock.unlock();

        // Callbacks that do nothing, so that the numbers are the server's own.
        nmos::experimental::node_implementation impl;
        impl.patch_validator_handler = [](const nmos::resource&, const nmos::resource&,
                                          const web::json::value&) {};
        impl.resolve_auto_handler = [](const nmos::resource&, const nmos::resource&, web::json::value&) {};
        impl.connection_activation_handler = [](const nmos::resource&, const nmos::resource&) {};
        server = std::make_unique<nmos::server>(
            nmos::experimental::make_node_server(model, impl, log_model, gate));
        server->open().wait();
    }
};

bench_node* node = nullptr;

std::string get_request(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void run_gets(benchmark::State& state, const std::string& path)
{
    client c(node->node_port);
    const auto request = get_request(path);
    for (auto _ : state)
    {
        if (c.send_for_status(request) != 200)
        {
            state.SkipWithError("not 200");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GetSelf(benchmark::State& state)
{
    run_gets(state, "/x-nmos/node/v1.3/self");
}

void BM_GetSenders100(benchmark::State& state)
{
    run_gets(state, "/x-nmos/node/v1.3/senders");
}

void BM_PatchActivateImmediate(benchmark::State& state)
{
    client c(node->connection_port);
    const auto path = "/x-nmos/connection/v1.1/single/receivers/" +
                      utility::conversions::to_utf8string(node->receiver) + "/staged";
    std::vector<double> micros;
    micros.reserve(100000);
    int port = 5000;
    for (auto _ : state)
    {
        const auto body = "{\"master_enable\":true,\"transport_params\":[{\"destination_port\":" +
                          std::to_string(port++ % 60000 + 1) +
                          "}],\"activation\":{\"mode\":\"activate_immediate\"}}";
        const auto request = "PATCH " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto start = std::chrono::steady_clock::now();
        const int status = c.send_for_status(request);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (status != 200)
        {
            state.SkipWithError("not 200");
            break;
        }
    }
    if (!micros.empty())
    {
        std::sort(micros.begin(), micros.end());
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}

} // namespace

BENCHMARK(BM_GetSelf)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetSenders100)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PatchActivateImmediate)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv)
{
    std::printf("cores (hardware threads): %u\n", std::thread::hardware_concurrency());
    bench_node n;
    node = &n;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    node = nullptr;
    return 0;
}
