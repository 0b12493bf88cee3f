// GET /self over 8 keep-alive connections (one per thread), with no other connection and while
// 1,000 idle keep-alive connections are held: idle connections must cost the busy ones nothing.
// The idle ones come from 20 loopback addresses (50 each, within the per-address bound) and the
// server takes up to 2,048 connections, so that it really holds all of them.
// Run: build/bench/bench/bench_idle_connections; the machine's core count is printed first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <cpprest/asyncrt_utils.h>

#include "bench_stats.h"
#include "loopback_http_client.h"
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

const int idle_count = 1000;
const int idle_addresses = 20;

struct bench_node
{
    nmos::node_model model;
    slog::nil_gate gate;
    nmos::experimental::log_model log_model;
    std::unique_ptr<nmos::server> server;
    unsigned short node_port = 0;

    bench_node()
    {
        auto& s = model.settings;
        s = web::json::value::object();
        s[T("label")] = web::json::value::string(T("bench node"));
        s[T("host_address")] = web::json::value::string(T("127.0.0.1"));
        s[T("host_addresses")] = web::json::value::array({web::json::value::string(T("127.0.0.1"))});
        s[T("node_port")] = web::json::value::number(0); // the system picks a free port
        s[T("connection_port")] = web::json::value::number(-1);
        s[T("manifest_port")] = web::json::value::number(-1);
        nmos::insert_node_default_settings(s);
        {
            auto lock = model.write_lock();
            nmos::insert_resource(
                model.node_resources,
                nmos::make_node(T("0b5b0b3c-7e43-4c0a-9a8d-0c1b6f0e7f11"),
                                web::json::value::array({nmos::make_internal_clock(T("clk0"))}),
                                web::json::value::array(), s));
        }
        nmos::http::server_options options;
        options.max_connections = 2048;
        server = std::make_unique<nmos::server>(
            nmos::experimental::make_node_server(model, {}, log_model, gate, options));
        server->open().wait();
        node_port = server->bound_port(0);
    }
};

bench_node* node = nullptr;
std::vector<int> idle;

const std::string self_request = "GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A connection from the address that has served one request and then waits, idle.
int idle_connection(const std::string& source)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(node->node_port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        ::send(fd, self_request.data(), self_request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(self_request.size()))
    {
        throw std::runtime_error("cannot open an idle connection from " + source);
    }
    // The answer: its header and a body that ends the JSON object.
    std::string answer;
    char chunk[4096];
    while (answer.find("\r\n\r\n") == std::string::npos || answer.back() != '}')
    {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
        {
            throw std::runtime_error("an idle connection was refused");
        }
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    return fd;
}

void hold_idle(const benchmark::State&)
{
    for (int i = 0; i < idle_count; ++i)
    {
        idle.push_back(idle_connection("127.0.1." + std::to_string(1 + i % idle_addresses)));
    }
}

void drop_idle(const benchmark::State&)
{
    for (const int fd : idle)
    {
        ::close(fd);
    }
    idle.clear();
}

void BM_GetSelf(benchmark::State& state)
{
    bench::LoopbackHttpClient c(node->node_port);
    // The whole process: the server and the clients.
    const double cpu_before = bench::process_cpu_seconds();
    for (auto _ : state)
    {
        if (c.send_for_status(self_request) != 200)
        {
            state.SkipWithError("not 200");
            break;
        }
    }
    const double cpu = bench::process_cpu_seconds() - cpu_before;
    state.SetItemsProcessed(state.iterations());
    state.counters["idle_connections"] =
        benchmark::Counter(static_cast<double>(idle.size()), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0)
    {
        // Thread 0 spans the whole run: the process's CPU over every thread's requests.
        state.counters["process_cpu_us_per_request"] = benchmark::Counter(
            cpu * 1e6 / static_cast<double>(state.iterations() * static_cast<std::size_t>(state.threads())));
    }
}

} // namespace

BENCHMARK(BM_GetSelf)->Name("GetSelf/no_idle")->Threads(8)->UseRealTime();
BENCHMARK(BM_GetSelf)
    ->Name("GetSelf/1000_idle")
    ->Threads(8)
    ->UseRealTime()
    ->Setup(hold_idle)
    ->Teardown(drop_idle);

int main(int argc, char** argv)
{
    std::printf("cores (hardware threads): %u\n", std::thread::hardware_concurrency());
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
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
