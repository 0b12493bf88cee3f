// GET /self over 1, 8 and 64 keep-alive connections (one per thread) on a node with the default limits
// and nothing else, and over 8 while other connections are held:
//  - with no other connection, and while 1,000 idle keep-alive connections are held: idle connections
//    must cost the busy ones nothing. The idle ones come from 20 loopback addresses (50 each, within
//    the per-address bound) and that node takes up to 2,048 connections, so that it really holds all
//    of them;
//  - on a node with the default connection limits while four other
//    addresses flood it (64 connections each, which fills the listener; each opened again as soon as
//    the node closes or answers it; a third of them send a request header a byte at a time). The
//    measuring connections come from a fifth address and must get in and be served.
// Run: build/bench/bench/bench_idle_connections --benchmark_repetitions=5
//        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (interleaved repetitions, so that a machine shared with other work loads every case alike); the
// machine's core count and load average are printed first and last.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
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
#include "os/AllocatorTuning.h"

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

    explicit bench_node(const nmos::http::server_options& options)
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
        server = std::make_unique<nmos::server>(
            nmos::experimental::make_node_server(model, {}, log_model, gate, options));
        server->open().wait();
        node_port = server->bound_port(0);
    }
};

// Takes up to 2,048 connections (the idle cases), and one with the default limits (the flood cases).
bench_node* roomy = nullptr;
bench_node* standard = nullptr;
std::vector<int> idle;

const std::string self_request = "GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A socket bound to the loopback address, connecting to the port; non-blocking when asked (the
// connection is then still being made).
int connect_from(const std::string& source, unsigned short port, bool non_blocking)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (non_blocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0))
    {
        throw std::runtime_error("cannot open a connection from " + source);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        !(non_blocking && errno == EINPROGRESS))
    {
        throw std::runtime_error("cannot connect from " + source);
    }
    return fd;
}

// A connection from the address that has served one request and then waits, idle.
int idle_connection(const std::string& source)
{
    const int fd = connect_from(source, roomy->node_port, false);
    if (::send(fd, self_request.data(), self_request.size(), MSG_NOSIGNAL) !=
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

// Four addresses holding 64 connections each to the standard node, each opened again as soon as the
// node closes or answers it; every third one sends a request header that never ends, a byte every
// half second.
class flood
{
public:
    explicit flood(unsigned short port) : port_(port)
    {
        for (int a = 0; a < 4; ++a)
        {
            for (int i = 0; i < 64; ++i)
            {
                sources_.push_back("127.0.2." + std::to_string(a + 1));
                fds_.push_back({connect_from(sources_.back(), port_, true), POLLIN, 0});
            }
        }
        // Every connection made (and so queued for the node before any measuring one) before the
        // measurement starts.
        for (auto& p : fds_)
        {
            pollfd out{p.fd, POLLOUT, 0};
            ::poll(&out, 1, 5000);
        }
        thread_ = std::thread([this] { run(); });
    }

    ~flood()
    {
        stop_ = true;
        thread_.join();
        for (const auto& p : fds_)
        {
            ::close(p.fd);
        }
        std::printf("  (the flood's connections were closed or refused %zu times)\n", ended_);
    }

    flood(const flood&) = delete;
    flood& operator=(const flood&) = delete;

private:
    void run()
    {
        static const std::string header = "GET /x-nmos/node/v1.3/self HTTP/1.1\r\nX-Slow: ";
        std::size_t tick = 0;
        auto next_trickle = std::chrono::steady_clock::now();
        while (!stop_)
        {
            ::poll(fds_.data(), fds_.size(), 50);
            for (std::size_t i = 0; i < fds_.size(); ++i)
            {
                if (fds_[i].revents != 0)
                {
                    ::close(fds_[i].fd);
                    fds_[i].fd = connect_from(sources_[i], port_, true);
                    fds_[i].revents = 0;
                    ++ended_;
                }
            }
            if (std::chrono::steady_clock::now() >= next_trickle)
            {
                next_trickle += std::chrono::milliseconds(500);
                const char byte = tick < header.size() ? header[tick] : 'a';
                for (std::size_t i = 0; i < fds_.size(); i += 3)
                {
                    ::send(fds_[i].fd, &byte, 1, MSG_NOSIGNAL);
                }
                ++tick;
            }
        }
    }

    unsigned short port_;
    std::vector<std::string> sources_;
    std::vector<pollfd> fds_;
    std::size_t ended_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::unique_ptr<flood> running_flood;

void start_flood(const benchmark::State&)
{
    running_flood = std::make_unique<flood>(standard->node_port);
}

void stop_flood(const benchmark::State&)
{
    running_flood.reset();
}

// state.range(0): 0 measures the roomy node, 1 the standard one.
void BM_GetSelf(benchmark::State& state)
{
    bench::LoopbackHttpClient c((state.range(0) == 0 ? roomy : standard)->node_port);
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

BENCHMARK(BM_GetSelf)->Name("GetSelf/no_idle")->Arg(0)->Threads(8)->UseRealTime();
// The request path alone, at one, eight and 64 keep-alive connections, on a node with the default limits.
BENCHMARK(BM_GetSelf)
    ->Name("GetSelf/default_limits/connections")
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();
BENCHMARK(BM_GetSelf)
    ->Name("GetSelf/1000_idle")
    ->Arg(0)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(hold_idle)
    ->Teardown(drop_idle);
BENCHMARK(BM_GetSelf)
    ->Name("GetSelf/default_limits/four_address_flood")
    ->Arg(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(start_flood)
    ->Teardown(stop_flood);

int main(int argc, char** argv)
{
    // The service's allocator settings, before any thread starts: its request costs are measured.
    quorvane::halvistra::os::tune_allocator_for_a_small_service();
    std::printf("cores (hardware threads): %u  load average at start: %s\n",
                std::thread::hardware_concurrency(), bench::load_average().c_str());
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    nmos::http::server_options roomy_options;
    roomy_options.max_connections = 2048;
    bench_node r(roomy_options), s({});
    roomy = &r;
    standard = &s;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    roomy = standard = nullptr;
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
    return 0;
}
