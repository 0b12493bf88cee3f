// Node server throughput, CPU and latency on loopback, each figure beside the same figure of a
// trivial Beast keep-alive server (bench/reference_http_server.h) measured in the same run:
//  - GET self and GET senders (576 senders) over 1 and 8 keep-alive connections (one client thread
//    each): requests per second, round-trip median and 99th percentile, and the server's CPU time
//    per request (the process's CPU time less the client threads' own);
//  - heap allocations per request on the server side (1 connection);
//  - PATCH activate_immediate of a receiver with callbacks that do nothing: latency median and p99.
// The reference answers the very bytes the node serves at each path, on as many threads as the
// node server runs. The two are measured in interleaved rounds (reference first in one round, node
// first in the next) and the medians of the rounds are reported, so that a machine shared with other
// work loads both alike.
// Run: make bench, then build/bench/bench/bench_node_server [--rounds N] [--seconds S]
//      [--only self1|self8|senders1|senders8|allocations|patch]... [--node-only]
// --node-only skips the reference (for profiling the node alone, e.g. under perf record).

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cpprest/asyncrt_utils.h>

#include "bench_stats.h"
#include "loopback_http_client.h"
#include "nmos/connection_resources.h"
#include "nmos/model.h"
#include "nmos/node_resources.h"
#include "nmos/node_server.h"
#include "nmos/slog.h"
#include "os/AllocatorTuning.h"
#include "reference_http_server.h"

// Heap allocations, counted only while a measurement asks for them: the whole process's, and the
// calling thread's own (so that the client's can be taken off).
#include "allocation_count.h"

namespace
{

using Clock = std::chrono::steady_clock;

// cpprest's string_t is a wide string on Windows and a UTF-8 std::string elsewhere, so every
// literal handed to the NMOS library goes through this conversion.
utility::string_t T(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

using bench::free_port;
using bench::load_average;
using bench::percentile;
using bench::process_cpu_seconds;
using client = bench::LoopbackHttpClient;

// These two paths are both what is requested from either server and the keys of the bodies handed
// to the reference, so the two uses must stay identical.
const std::string self_path = "/x-nmos/node/v1.3/self";
const std::string senders_path = "/x-nmos/node/v1.3/senders";
constexpr int sender_count = 576;

// As many threads as the node server runs by default; both servers get this many.
unsigned server_threads()
{
    // hardware_concurrency may return 0 when the count is unknown. The clamp turns 0 or 1 into 2,
    // leaves 6 as 6 and turns 16 into 8.
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

// The node under test. The constructor writes the settings, fills the model under its write lock,
// then builds and opens the server, so a finished object is already answering requests. If opening
// fails the constructor throws, and main builds a new object with newly chosen ports.
struct bench_node
{
    nmos::node_model model;
    slog::nil_gate gate;
    nmos::experimental::log_model log_model;
    // Declared after the model, gate and log model it is built on, so it is destroyed before them.
    // Keep that order when adding members.
    std::unique_ptr<nmos::server> server;
    unsigned short node_port = 0, connection_port = 0;
    // The same id names the receiver in node_resources and in connection_resources, and
    // patch_latency builds its path from it.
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
        // Called after the explicit values above, so that they are already present when the
        // defaults are filled in.
        nmos::insert_node_default_settings(s);

        const auto node = T("0b5b0b3c-7e43-4c0a-9a8d-0c1b6f0e7f11");
        const auto device = T("1c6c1c4d-8f54-4d1b-8b9e-1d2c7a1f8a22");
        const auto source = T("2d7d2d5e-9a65-4e2c-9caf-2e3d8b2a9b33");
        const auto flow = T("3e8e3e6f-ab76-4f3d-8dba-3f4e9c3bac44");
        // A node like the service's on one IP board: two clocks, two interfaces, asset tags.
        auto interfaces = web::json::value::array();
        for (int i = 0; i < 2; ++i)
        {
            auto entry = web::json::value::object();
            entry[T("name")] = web::json::value::string(T("vexa-0-" + std::to_string(i)));
            entry[T("chassis_id")] = web::json::value::null();
            entry[T("port_id")] = web::json::value::string(T("02-51-7a-00-00-0" + std::to_string(i + 1)));
            // Indexing a cpprest array past its end grows it, so writing entry 0 and then entry 1
            // appends to the empty array.
            interfaces[static_cast<std::size_t>(i)] = entry;
        }
        auto self =
            nmos::make_node(node,
                            web::json::value::array(
                                {nmos::make_internal_clock(T("clk0")),
                                 nmos::make_ptp_clock(T("clk1"), false, T("00-11-22-ff-fe-33-44-55"), true)}),
                            interfaces, s);
        self.data[T("label")] = web::json::value::string(T("Halvistra demo node"));
        self.data[T("description")] = web::json::value::string(T("Simulated boards on this machine"));
        auto tags = web::json::value::object();
        tags[T("urn:x-nmos:tag:asset:manufacturer/v1.0")] =
            web::json::value::array({web::json::value::string(T("Quorvane"))});
        tags[T("urn:x-nmos:tag:asset:product/v1.0")] =
            web::json::value::array({web::json::value::string(T("Halvistra 2.0.2"))});
        tags[T("urn:x-nmos:tag:asset:instance-id/v1.0")] =
            web::json::value::array({web::json::value::string(node)});
        self.data[T("tags")] = tags;
        // Held across all the inserts below, so the model is filled as one change.
        auto lock = model.write_lock();
        nmos::insert_resource(model.node_resources, std::move(self));
        std::vector<nmos::id> senders;
        for (int i = 0; i < sender_count; ++i)
        {
            // The id is derived from the node id and a name, "sender 0" to "sender 575", so each
            // run gets the same sender ids. The list is complete before the device is made,
            // because the device names its senders.
            senders.push_back(nmos::make_repeatable_id(node, T("sender " + std::to_string(i))));
        }
        // Resources go in parents first: node, device, source, flow, then senders and receiver.
        // insert_resource is used in its default form, which relies on related resources arriving
        // in that order.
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
                                                    nmos::make_manifest_href(id, s), {T("eth0"), T("eth1")},
                                                    s));
            // Each sender needs a second resource with the same id in the connection model, beside
            // the one in the node model. All senders share the single flow made above.
            nmos::insert_resource(model.connection_resources, nmos::make_connection_rtp_sender(id, false));
        }
        nmos::insert_resource(
            model.node_resources,
            nmos::make_video_receiver(receiver, device, nmos::transports::rtp_mcast, {T("eth0")}, s));
        auto connection_receiver = nmos::make_connection_rtp_receiver(receiver, false);
        // Restricts the interface address of the receiver's first leg to loopback. The resource is
        // edited here while still a local object, before it is moved into the model.
        connection_receiver.data[T("constraints")][0][T("interface_ip")][T("enum")] =
            web::json::value::array({web::json::value::string(T("127.0.0.1"))});
        nmos::insert_resource(model.connection_resources, std::move(connection_receiver));
        // Released before the server is built and opened, because its request handlers lock this
        // same model.
        lock.unlock();

        // Callbacks that do nothing, so that the numbers are the server's own.
        nmos::experimental::node_implementation impl;
        impl.patch_validator_handler = [](const nmos::resource&, const nmos::resource&,
                                          const web::json::value&) {};
        impl.resolve_auto_handler = [](const nmos::resource&, const nmos::resource&, web::json::value&) {};
        impl.connection_activation_handler = [](const nmos::resource&, const nmos::resource&) {};
        // The service says a PATCH can go ahead at once whenever no board is busy, which none is
        // here: so the PATCH takes the service's usual path, staged on the server's thread.
        impl.ready_now_handler = [](const nmos::id&) { return true; };
        nmos::http::server_options options;
        options.threads = server_threads();
        server = std::make_unique<nmos::server>(
            nmos::experimental::make_node_server(model, impl, log_model, gate, options));
        // open() is asynchronous. Waiting makes sure the listeners are up before the first
        // request, and rethrows a failure to bind as an exception from this constructor.
        server->open().wait();
    }
};

std::string get_request(const std::string& path)
{
    // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed
    // for reuse. The empty line ends the headers, and there is no body.
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Reads the CPU clock of the calling thread alone. A client thread must therefore call it itself,
// at both ends of its loop, and only the difference is used.
double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(const std::vector<double>& values)
{
    return percentile(values, 0.5);
}

// One run's figures. report_load takes the median of each field separately over the rounds, so the
// numbers on one printed line may come from different rounds.
struct load_result
{
    double rate = 0;            // requests per second
    double cpu_per_request = 0; // seconds of the server's CPU per request
    double p50 = 0, p99 = 0;    // round trip, seconds
};

// Keeps `connections` keep-alive connections busy with one request after another for `seconds`.
load_result run_load(unsigned short port, const std::string& path, int connections, double seconds)
{
    const auto request = get_request(path);
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < connections; ++i)
    {
        clients.push_back(std::make_unique<client>(port));
        for (int w = 0; w < 20; ++w)
        {
            // Twenty untimed requests per connection, so that connecting and first-use costs fall
            // outside the measurement. Their status is not looked at; the timed loop checks its
            // own.
            clients.back()->send_for_status(request);
        }
    }
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    // The per-client vectors get their full size before any thread starts and are not resized
    // afterwards. Each thread writes only its own slot, and the slots are read after the joins, so
    // they need no lock.
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(connections), 0);
    std::vector<double> client_cpu(static_cast<std::size_t>(connections), 0);
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    // A plain variable shared with the clients. It is written before go is set and read only after
    // a client has seen go, and that atomic store and load make the write visible. Setting go
    // first would be a data race.
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                pthread_setname_np(pthread_self(), "client");
                auto& c = *clients[static_cast<std::size_t>(i)];
                auto& mine = latencies[static_cast<std::size_t>(i)];
                // Reserves 1,048,576 samples per client, so the vector does not reallocate inside
                // the timed loop until that many are stored. In a 2 s run that takes more than
                // 524,288 requests per second on one connection.
                mine.reserve(1 << 20);
                ++ready;
                while (!go.load())
                {
                }
                // Taken after the spin on go, so the waiting is not counted as this client's
                // request work.
                const double cpu_start = thread_cpu_seconds();
                std::uint64_t n = 0;
                for (;;)
                {
                    const auto start = Clock::now();
                    // The deadline is checked only between requests. One begun just before it
                    // still runs to its end and is counted, and the wall time, read after the
                    // joins, covers it too.
                    if (start >= deadline)
                    {
                        break;
                    }
                    if (c.send_for_status(request) != 200)
                    {
                        std::fprintf(stderr, "GET %s: not 200\n", path.c_str());
                        std::exit(1);
                    }
                    mine.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                    ++n;
                }
                counts[static_cast<std::size_t>(i)] = n;
                client_cpu[static_cast<std::size_t>(i)] = thread_cpu_seconds() - cpu_start;
            });
    }
    while (ready.load() < connections)
    {
        std::this_thread::yield();
    }
    // Read once every client is ready, so connecting, warming up and reserving memory stay out of
    // the process's CPU time.
    const double process_start = process_cpu_seconds();
    const auto start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads)
    {
        t.join();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double process = process_cpu_seconds() - process_start;
    std::uint64_t total = 0;
    double clients_cpu = 0;
    std::vector<double> all;
    for (int i = 0; i < connections; ++i)
    {
        total += counts[static_cast<std::size_t>(i)];
        clients_cpu += client_cpu[static_cast<std::size_t>(i)];
        all.insert(all.end(), latencies[static_cast<std::size_t>(i)].begin(),
                   latencies[static_cast<std::size_t>(i)].end());
    }
    load_result r;
    r.rate = static_cast<double>(total) / wall;
    // Both servers live in this process, but the one not under load gets no requests. With 3.0 s
    // for the process, 1.0 s for the clients and 100,000 requests the result is 20 us each. The
    // floor at zero absorbs small differences between the clocks, and a run with no requests gives
    // 0 instead of a division by zero.
    r.cpu_per_request = total ? std::max(0.0, process - clients_cpu) / static_cast<double>(total) : 0;
    r.p50 = percentile(all, 0.5);
    r.p99 = percentile(all, 0.99);
    return r;
}

// Heap allocations on the server's side per request (1 connection).
double allocations_per_request(unsigned short port, const std::string& path, int requests)
{
    client c(port);
    const auto request = get_request(path);
    for (int i = 0; i < 50; ++i)
    {
        // Fifty uncounted requests first, so allocations made once per connection or on first use
        // do not inflate the per-request figure.
        c.send_for_status(request);
    }
    // The counters are not reset; the figure comes from differences against these two readings.
    // The requests are sent from this thread, so its own count is the client's share.
    const std::uint64_t mine_before = bench::thread_allocations;
    const std::uint64_t all_before = bench::allocations.load();
    bench::counting_allocations = true;
    for (int i = 0; i < requests; ++i)
    {
        c.send_for_status(request);
    }
    bench::counting_allocations = false;
    // If the process total grows by 50,000 and this thread's by 10,000 over 2000 requests, the
    // server side made 40,000 allocations, or 20 per request.
    const std::uint64_t server =
        (bench::allocations.load() - all_before) - (bench::thread_allocations - mine_before);
    return static_cast<double>(server) / requests;
}

struct options_t
{
    int rounds = 5;
    double seconds = 2.0;
    std::set<std::string> only;
    bool node_only = false;

    // Without any --only every section runs. Names are compared exactly and not checked against a
    // list, so an unknown one selects no section.
    bool wants(const std::string& name) const { return only.empty() || only.count(name) != 0; }
};

void report_load(const options_t& o, const char* what, const std::string& path, std::size_t bytes,
                 int connections, unsigned short reference_port, unsigned short node_port)
{
    // Index 0 is the reference and index 1 the node, here and in names below. Each round adds one
    // value per server measured.
    std::vector<double> rate[2], cpu[2], p50[2], p99[2];
    for (int round = 0; round < o.rounds; ++round)
    {
        for (int k = 0; k < 2; ++k)
        {
            // Reference first in even rounds, node first in odd ones.
            const int which = (round % 2 == 0) ? k : 1 - k;
            if (which == 0 && o.node_only)
            {
                // Leaves the reference's vectors empty, which is how the printing below knows to
                // leave out its row and the ratio line.
                continue;
            }
            const auto r = run_load(which == 0 ? reference_port : node_port, path, connections, o.seconds);
            rate[which].push_back(r.rate);
            cpu[which].push_back(r.cpu_per_request);
            p50[which].push_back(r.p50);
            p99[which].push_back(r.p99);
        }
    }
    std::printf("%s (%zu bytes), %d connection%s, medians of %d interleaved rounds of %.1f s:\n", what, bytes,
                connections, connections == 1 ? "" : "s", o.rounds, o.seconds);
    const char* names[2] = {"reference", "node"};
    for (int which = 0; which < 2; ++which)
    {
        if (rate[which].empty())
        {
            continue;
        }
        std::printf("  %-10s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  CPU %7.1f us/request\n", names[which],
                    median(rate[which]), median(p50[which]) * 1e3, median(p99[which]) * 1e3,
                    median(cpu[which]) * 1e6);
    }
    if (!rate[0].empty())
    {
        // Each ratio divides two medians; it is not the median of per-round ratios. A rate above 1
        // means the node is faster, while for p50 and CPU below 1 is better.
        std::printf("  node/reference: rate %.2f  p50 %.2f  CPU per request %.2f\n",
                    median(rate[1]) / median(rate[0]), median(p50[1]) / median(p50[0]),
                    median(cpu[1]) / median(cpu[0]));
    }
    // Stdout is usually fully buffered when it goes to a pipe or file, so this shows each result
    // as soon as its section ends.
    std::fflush(stdout);
}

// Latency of PATCH .../staged with activate_immediate, median and p99, in seconds.
std::pair<double, double> patch_latency(const bench_node& node, int activations)
{
    client c(node.connection_port);
    const auto path = "/x-nmos/connection/v1.1/single/receivers/" +
                      utility::conversions::to_utf8string(node.receiver) + "/staged";
    std::vector<double> seconds;
    // The first 50 PATCHes are warm-up and are not recorded, so the result rests on exactly
    // `activations` samples.
    for (int i = 0; i < activations + 50; ++i)
    {
        // The port changes with each request, so every PATCH asks for something different from the
        // last. With 1000 activations it runs from 5000 to 6049, and the modulo keeps any count
        // within 5000 to 64999. The single transport_params entry matches the receiver's one leg.
        const auto body = "{\"master_enable\":true,\"transport_params\":[{\"destination_port\":" +
                          std::to_string(5000 + i % 60000) +
                          "}],\"activation\":{\"mode\":\"activate_immediate\"}}";
        const auto request = "PATCH " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
        // Started after the body and request are built, so composing the strings is not part of
        // the latency.
        const auto start = Clock::now();
        const int status = c.send_for_status(request);
        if (status != 200)
        {
            std::fprintf(stderr, "PATCH answered %d\n", status);
            std::exit(1);
        }
        if (i >= 50)
        {
            seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    return {percentile(seconds, 0.5), percentile(seconds, 0.99)};
}

} // namespace

int main(int argc, char** argv)
{
    // The service's allocator settings, before any thread starts: its request costs are measured.
    quorvane::halvistra::os::tune_allocator_for_a_small_service();
    // Counted only where a figure asks for it: an always-on count would tax both servers' threads.
    bench::counting_allocations = false;
    options_t o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
        {
            // atoi gives 0 for text that is not a number, which becomes 1 round; --seconds
            // likewise falls back to 0.1. An option given last without its value fails the argc
            // test and ends at the usage message.
            o.rounds = std::max(1, std::atoi(argv[++i]));
        }
        else if (a == "--seconds" && i + 1 < argc)
        {
            o.seconds = std::max(0.1, std::atof(argv[++i]));
        }
        else if (a == "--only" && i + 1 < argc)
        {
            o.only.insert(argv[++i]);
        }
        else if (a == "--node-only")
        {
            o.node_only = true;
        }
        else
        {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--seconds S] "
                         "[--only self1|self8|senders1|senders8|allocations|patch]... [--node-only]\n",
                         argv[0]);
            return 2;
        }
    }

    std::printf("cores (hardware threads): %u  load average at start: %s  server threads: %u\n",
                std::thread::hardware_concurrency(), load_average().c_str(), server_threads());
    // A port found free can be taken by another program before the node binds it: try again.
    std::unique_ptr<bench_node> made;
    // Each attempt runs the whole constructor again and so picks new ports. Attempts 1 to 4 report
    // the error and go on; the fifth rethrows, which ends the program because nothing above
    // catches it.
    for (int attempt = 1; !made; ++attempt)
    {
        try
        {
            made = std::make_unique<bench_node>();
        }
        catch (const std::exception& e)
        {
            if (attempt == 5)
            {
                throw;
            }
            std::fprintf(stderr, "node server not opened (%s); trying other ports\n", e.what());
        }
    }
    const bench_node& node = *made;
    // Fetched from the running node before any measurement. The reference is then given these
    // bodies, so both servers send payloads of the same size.
    std::map<std::string, std::string> bodies;
    {
        client c(node.node_port);
        for (const auto& path : {self_path, senders_path})
        {
            const auto [status, body] = c.send_request(get_request(path));
            if (status != 200)
            {
                std::fprintf(stderr, "GET %s answered %d\n", path.c_str(), status);
                return 1;
            }
            bodies[path] = body;
        }
    }
    const auto self_bytes = bodies[self_path].size();
    const auto senders_bytes = bodies[senders_path].size();
    // Built even with --node-only, but then no section sends it a request.
    bench::ReferenceHttpServer reference(server_threads(), bodies);

    const std::string senders_what = "GET senders (" + std::to_string(sender_count) + " senders)";
    if (o.wants("self1"))
    {
        report_load(o, "GET self", self_path, self_bytes, 1, reference.port(), node.node_port);
    }
    if (o.wants("self8"))
    {
        report_load(o, "GET self", self_path, self_bytes, 8, reference.port(), node.node_port);
    }
    if (o.wants("senders1"))
    {
        report_load(o, senders_what.c_str(), senders_path, senders_bytes, 1, reference.port(),
                    node.node_port);
    }
    if (o.wants("senders8"))
    {
        report_load(o, senders_what.c_str(), senders_path, senders_bytes, 8, reference.port(),
                    node.node_port);
    }
    if (o.wants("allocations"))
    {
        for (const auto& path : {self_path, senders_path})
        {
            // With --node-only the printed reference figure is 0.0, which means not measured.
            const double reference_allocations =
                o.node_only ? 0 : allocations_per_request(reference.port(), path, 2000);
            const double node_allocations = allocations_per_request(node.node_port, path, 2000);
            std::printf("heap allocations per request (server side), GET %s: reference %.1f  node %.1f\n",
                        path.c_str(), reference_allocations, node_allocations);
        }
    }
    if (o.wants("patch"))
    {
        std::vector<double> reference_p50;
        std::vector<double> p50, p99;
        for (int round = 0; round < o.rounds; ++round)
        {
            if (!o.node_only)
            {
                // A short GET run, a quarter of the usual time (0.5 s at the default 2 s), taken
                // in the same round as the PATCHes. Only its median is kept, as a yardstick for a
                // plain loopback round trip on this machine at that moment.
                reference_p50.push_back(run_load(reference.port(), self_path, 1, o.seconds / 4).p50);
            }
            // Each call opens a new connection and repeats its own 50 warm-up requests, so the
            // rounds do not depend on each other's connection.
            const auto [m, p] = patch_latency(node, 1000);
            p50.push_back(m);
            p99.push_back(p);
        }
        std::printf("PATCH activate_immediate (callbacks that do nothing), medians of %d rounds of 1000: "
                    "p50 %.3f ms  p99 %.3f ms\n",
                    o.rounds, median(p50) * 1e3, median(p99) * 1e3);
        // Empty only with --node-only, when there is no reference median to divide by.
        if (!reference_p50.empty())
        {
            std::printf(
                "  as a ratio to the reference's GET self round trip (p50 %.3f ms): p50 %.1f  p99 %.1f\n",
                median(reference_p50) * 1e3, median(p50) / median(reference_p50),
                median(p99) / median(reference_p50));
        }
    }
    std::printf("load average at the end: %s\n", load_average().c_str());
    return 0;
}
