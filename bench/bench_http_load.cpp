// A load client for a node that runs in a process of its own (bench/compare_builds.py drives it
// against two builds of the service executable in turn): one measurement per run, printed as one
// line of JSON.
//  - GET: `--connections` keep-alive connections (one thread each) send GET `--path` back to back
//    for `--seconds`: requests per second, round trip median and 99th percentile, and the server's
//    CPU time per request (the CPU clock of process `--pid`, so the client's own work is not in it);
//  - PATCH (`--patch RECEIVER`): PATCH .../staged with "activate_immediate" on that receiver, one
//    after another on one connection to `--connection-port` for `--seconds`: median and 99th
//    percentile; with `--connections N` above 0, N connections meanwhile load `--path` with GETs
//    (their rate is reported too).
// Run: build/bench/bench/bench_http_load --port P --pid PID --path /x-nmos/node/v1.3/self
//        [--connections N] [--seconds S] [--patch RECEIVER --connection-port P]

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "loopback_http_client.h"

namespace
{

using Clock = std::chrono::steady_clock;
using client = bench::LoopbackHttpClient;
using bench::percentile;

struct options_t
{
    unsigned short port = 0;
    unsigned short connection_port = 0;
    int pid = 0;
    std::string path;
    int connections = 1;
    double seconds = 2.0;
    std::string patch_receiver;
};

// CPU seconds of another process (every thread's), or -1 when it cannot be read.
double cpu_seconds_of(int pid)
{
    clockid_t clock{};
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0)
    {
        return -1;
    }
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// GETs of one path on keep-alive connections, one thread each, until told to stop.
class get_load
{
public:
    get_load(const options_t& o, int connections)
    {
        const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        latencies_.resize(static_cast<std::size_t>(connections));
        for (int i = 0; i < connections; ++i)
        {
            auto c = std::make_shared<client>(o.port);
            // Warm the connection (and the server's buffers) before the clock starts.
            for (int w = 0; w < 10; ++w)
            {
                check(c->send_for_status(request), o.path);
            }
            threads_.emplace_back(
                [this, c, request, path = o.path, &mine = latencies_[static_cast<std::size_t>(i)]]
                {
                    pthread_setname_np(pthread_self(), "load");
                    mine.reserve(1 << 18);
                    ++ready_;
                    while (!go_.load())
                    {
                        std::this_thread::yield();
                    }
                    while (!stop_.load())
                    {
                        const auto start = Clock::now();
                        check(c->send_for_status(request), path);
                        mine.push_back(seconds_since(start));
                    }
                });
        }
        while (ready_.load() < connections)
        {
            std::this_thread::yield();
        }
    }

    void start() { go_ = true; }

    // Stops the threads; all round trips, in seconds.
    std::vector<double> stop()
    {
        stop_ = true;
        for (auto& t : threads_)
        {
            t.join();
        }
        std::vector<double> all;
        for (const auto& mine : latencies_)
        {
            all.insert(all.end(), mine.begin(), mine.end());
        }
        return all;
    }

    static void check(int status, const std::string& path)
    {
        if (status != 200)
        {
            std::fprintf(stderr, "GET %s answered %d\n", path.c_str(), status);
            std::exit(1);
        }
    }

private:
    std::vector<std::vector<double>> latencies_;
    std::vector<std::thread> threads_;
    std::atomic<int> ready_{0};
    std::atomic<bool> go_{false};
    std::atomic<bool> stop_{false};
};

int run_get(const options_t& o)
{
    get_load load(o, o.connections);
    const double cpu_start = cpu_seconds_of(o.pid);
    const auto start = Clock::now();
    load.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    const auto all = load.stop();
    const double wall = seconds_since(start);
    const double cpu = cpu_seconds_of(o.pid) - cpu_start;
    const auto n = static_cast<double>(all.size());
    std::printf("{\"requests\": %zu, \"rate\": %.1f, \"cpu_us_per_request\": %.2f, \"p50_ms\": %.4f, "
                "\"p99_ms\": %.4f}\n",
                all.size(), n / wall, n > 0 ? cpu / n * 1e6 : 0.0, percentile(all, 0.5) * 1e3,
                percentile(all, 0.99) * 1e3);
    return 0;
}

int run_patch(const options_t& o)
{
    client c(o.connection_port);
    const std::string path = "/x-nmos/connection/v1.1/single/receivers/" + o.patch_receiver + "/staged";
    const auto patch = [&](int i) { return bench::timed_immediate_activation(c, path, i) / 1e3; };
    for (int i = 0; i < 20; ++i)
    {
        patch(i);
    }
    std::unique_ptr<get_load> load;
    if (o.connections > 0)
    {
        load = std::make_unique<get_load>(o, o.connections);
    }
    std::vector<double> latencies;
    const auto start = Clock::now();
    if (load)
    {
        load->start();
    }
    for (int i = 0; seconds_since(start) < o.seconds; ++i)
    {
        latencies.push_back(patch(1000 + i));
    }
    const double wall = seconds_since(start);
    const auto gets = load ? load->stop() : std::vector<double>{};
    std::printf("{\"patches\": %zu, \"p50_ms\": %.4f, \"p99_ms\": %.4f, \"get_rate\": %.1f}\n",
                latencies.size(), percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.99) * 1e3,
                static_cast<double>(gets.size()) / wall);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options_t o;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--port")
        {
            o.port = static_cast<unsigned short>(std::atoi(v));
        }
        else if (a == "--connection-port")
        {
            o.connection_port = static_cast<unsigned short>(std::atoi(v));
        }
        else if (a == "--pid")
        {
            o.pid = std::atoi(v);
        }
        else if (a == "--path")
        {
            o.path = v;
        }
        else if (a == "--connections")
        {
            o.connections = std::max(0, std::atoi(v));
        }
        else if (a == "--seconds")
        {
            o.seconds = std::max(0.1, std::atof(v));
        }
        else if (a == "--patch")
        {
            o.patch_receiver = v;
        }
        else
        {
            o.port = 0;
            break;
        }
    }
    const bool patching = !o.patch_receiver.empty();
    if (argc % 2 == 0 || o.port == 0 || o.pid == 0 || o.path.empty() ||
        (patching && o.connection_port == 0) || (!patching && o.connections == 0))
    {
        std::fprintf(stderr,
                     "usage: %s --port P --pid PID --path PATH [--connections N] [--seconds S] "
                     "[--patch RECEIVER --connection-port P]\n",
                     argv[0]);
        return 2;
    }
    try
    {
        return patching ? run_patch(o) : run_get(o);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
