/*
 * Runs a node's background work on the calling thread: it advertises the node's APIs over DNS-SD,
 * looks for a registry and a System API, and keeps their clients going until shutdown. The
 * settings are copied once and turned into timings, finders and a lazy TLS provider, which are
 * then handed to the two clients. The System API client gets a thread of its own, while
 * registration occupies the calling thread. Both clients use the same discovery object, TLS
 * context and generation counter, which are locals of one function, so they must be declared
 * before the clients and outlive them.
 */
#include "nmos/node_behaviour.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include <cpprest/asyncrt_utils.h>

#include "nmos/dnssd.h"
#include "nmos/model.h"
#include "nmos/registration.h"
#include "nmos/slog.h"
#include "nmos/system_api_client.h"
#include "nmos/tls.h"

namespace nmos
{
namespace experimental
{

namespace
{

// Rounds to the nearest millisecond, halves away from zero: 1.5 gives 1500 and 0.0625 (62.5 ms)
// gives 63.
std::chrono::milliseconds to_milliseconds(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// A number of seconds from the settings: missing gives the fallback; anything but a number in
// (0, 1e6] is reported and gives the fallback.
double seconds(const settings& settings, const char* key, double fallback, slog::base_gate& gate)
{
    // A missing key falls back silently, as does a settings value that is not an object; a key
    // that is present with a JSON null is reported like any other wrong type.
    const auto name = utility::conversions::to_string_t(key);
    if (!settings.is_object() || !settings.has_field(name))
    {
        return fallback;
    }
    const auto& value = settings.at(name);
    if (value.is_number())
    {
        const double number = value.as_double();
        if (number > 0 && number <= 1e6)
        {
            return number;
        }
    }
    slog::log(gate, slog::severities::error)
        << "Node setting \"" << key << "\" is " << utility::conversions::to_utf8string(value.serialize())
        << "; it must be a number of seconds above 0 (up to 1000000); using " << fallback;
    return fallback;
}

std::string bracketed(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string api_base(const std::string& scheme, const std::string& host, int port, const std::string& api)
{
    return scheme + "://" + bracketed(host) + ":" + std::to_string(port) + "/x-nmos/" + api;
}

// A setting that is read once; a wrong type is reported and gives the fallback.
template <typename Field, typename Value>
auto read_field(const Field& field, const settings& settings, Value fallback, slog::base_gate& gate)
    -> decltype(field(settings))
{
    try
    {
        return field(settings);
    }
    catch (const std::exception& e)
    {
        slog::log(gate, slog::severities::error) << e.what() << "; using the default";
        return fallback;
    }
}

// The host of the node's advertisements: the settings' host name, in the mDNS domain when it has
// no domain of its own.
std::string advertised_host(const std::string& host_name)
{
    // A name with a dot is taken as already having a domain: "cam1" becomes "cam1.local",
    // "cam1.example" stays as it is, and an empty name stays empty instead of becoming ".local".
    if (host_name.empty() || host_name.find('.') != std::string::npos)
    {
        return host_name;
    }
    return host_name + ".local";
}

} // namespace

// The values are read in order because some depend on earlier ones: a heartbeat of 2 s makes a
// missing request timeout 2 s as well, and the maximum wait is checked against the minimum already
// read. The settle limit is not read and keeps the default of its struct.
behaviour_settings read_behaviour_settings(const settings& settings, slog::base_gate& gate)
{
    behaviour_settings result;
    const double heartbeat = seconds(settings, fields::registration_heartbeat_interval.key, 5, gate);
    result.heartbeat_interval = to_milliseconds(heartbeat);
    result.registration_request_timeout =
        to_milliseconds(seconds(settings, fields::registration_request_timeout, heartbeat, gate));
    const double backoff_min = seconds(settings, fields::discovery_backoff_min, 1, gate);
    double backoff_max = seconds(settings, fields::discovery_backoff_max, 30, gate);
    // Keeps minimum <= maximum, which backoff relies on: with a minimum of 40 s and no maximum
    // given, the default of 30 s is raised to 40 s.
    if (backoff_max < backoff_min)
    {
        slog::log(gate, slog::severities::error)
            << "Node setting \"" << fields::discovery_backoff_max << "\" is below \""
            << fields::discovery_backoff_min << "\"; using " << backoff_min;
        backoff_max = backoff_min;
    }
    result.backoff_min = to_milliseconds(backoff_min);
    result.backoff_max = to_milliseconds(backoff_max);
    const double factor = seconds(settings, fields::discovery_backoff_factor, 1.5, gate);
    // A factor below 1 would make the waits shrink after each failure, so 0.5 is taken as 1, which
    // keeps the wait constant.
    result.backoff_factor = std::max(1.0, factor);
    result.system_poll_interval = to_milliseconds(seconds(settings, fields::system_poll_interval, 10, gate));
    result.system_request_timeout =
        to_milliseconds(seconds(settings, fields::system_request_timeout, 5, gate));
    return result;
}

backoff::backoff(const behaviour_settings& settings)
    : min_(settings.backoff_min), max_(settings.backoff_max), factor_(settings.backoff_factor), next_(min_)
{
}

// Returns the wait stored by the previous call and prepares the next one. With 1000 ms, a factor
// of 1.5 and a maximum of 30000 ms the calls return 1000, 1500, 2250, 3375, 5062 (5062.5 cut down)
// and so on, then stay at 30000.
std::chrono::milliseconds backoff::failed()
{
    const auto current = next_;
    const double grown = static_cast<double>(next_.count()) * factor_;
    // The product is bounded as a double before the cast, since converting a double too large for
    // long long is undefined. The bound of 1e12 ms lies far above the largest wait the settings
    // allow, 1e9 ms, so it does not affect the result.
    next_ = std::min(max_, std::chrono::milliseconds(static_cast<long long>(std::min(grown, 1e12))));
    return current;
}

void backoff::reset()
{
    next_ = min_;
}

// Sets up everything as locals in order of dependence, then blocks in the registration's run. On
// leaving, the locals go in reverse order: registration, the System API thread and client, and
// only then the discovery they use. An exception from the setup or from registration ends in the
// handler at the bottom.
void node_behaviour_thread(nmos::node_model& model, const node_implementation& implementation,
                           slog::base_gate& gate)
{
    try
    {
        nmos::settings settings;
        {
            // The lock covers the copy only. What follows works on this snapshot, so a later
            // change of the model's settings has no effect on the values read here.
            auto lock = model.read_lock();
            settings = model.settings;
        }
        const auto timing = read_behaviour_settings(settings, gate);
        const bool client_secure = read_field(fields::client_secure, settings, false, gate);
        const std::string scheme = client_secure ? "https" : "http";

        // The clients' trust is loaded when first needed, and again after a failure.
        std::mutex tls_mutex;
        // Shared by the registration on this thread and the System API client on its own, hence
        // the mutex. The pointer is set only after the context was built, so a loader that throws
        // leaves it null and the next call tries again.
        std::shared_ptr<boost::asio::ssl::context> tls;
        client_tls_provider client_tls;
        if (client_secure)
        {
            client_tls = [&]()
            {
                std::lock_guard<std::mutex> lock(tls_mutex);
                if (!tls)
                {
                    if (!implementation.load_ca_certificates_handler)
                    {
                        throw std::runtime_error("no loader of CA certificates is installed");
                    }
                    tls = make_client_tls_context(implementation.load_ca_certificates_handler());
                }
                return tls;
            };
        }

        // Changes of what DNS-SD finds wake the clients that wait on the model.
        std::atomic<std::uint64_t> generation{0};
        // Browsing and advertising in local. and in the configured domain.
        const auto domain = utility::conversions::to_utf8string(
            read_field(fields::domain, settings, utility::conversions::to_string_t("local."), gate));
        dnssd::discovery discovery(
            gate,
            [&]
            {
                // The counter is raised before the lock is taken and released. A waiter that
                // checks the counter under the model's lock has then either seen the new value or
                // is already waiting when the notification comes; without the empty locked block
                // the wake-up could fall between its check and its wait.
                ++generation;
                {
                    auto lock = model.write_lock();
                }
                model.notify();
            },
            timing.backoff_max, domain);
        const auto current_generation = [&generation] { return generation.load(); };

        // Advertisements of the node's APIs.
        const auto prefix = utility::conversions::to_utf8string(read_field(
            fields::service_name_prefix, settings, utility::conversions::to_string_t("nmos"), gate));
        const auto host_address = utility::conversions::to_utf8string(
            read_field(fields::host_address, settings, utility::string_t{}, gate));
        const auto host = advertised_host(utility::conversions::to_utf8string(
            read_field(fields::host_name, settings, utility::string_t{}, gate)));
        const dnssd::txt_records api_txt{
            {"api_proto", utility::conversions::to_utf8string(http_scheme(settings))}, {"api_auth", "false"}};
        // The fallback of -1 fails the range checks below, so a port that cannot be read means no
        // advertisement. Those checks also keep the casts to unsigned short from cutting off a
        // larger number.
        const int node_port = read_field(fields::node_port, settings, -1, gate);
        const int connection_port = read_field(fields::connection_port, settings, -1, gate);
        const auto node_txt = [&](const std::map<std::string, unsigned int>& ver_records)
        {
            // Keys are looked up in a fixed list, so the records keep their order and other keys
            // in the map are dropped: {"ver_slf": 3} gives api_proto, api_ver, api_auth and
            // ver_slf=3.
            dnssd::txt_records txt{api_txt[0], {"api_ver", "v1.3"}, api_txt[1]};
            for (const char* key : {"ver_slf", "ver_src", "ver_flw", "ver_dvc", "ver_snd", "ver_rcv"})
            {
                const auto found = ver_records.find(key);
                if (found != ver_records.end())
                {
                    txt.emplace_back(key, std::to_string(found->second));
                }
            }
            return txt;
        };
        const auto advertise_node = [&](const std::map<std::string, unsigned int>& ver_records)
        {
            if (node_port > 0 && node_port <= 65535)
            {
                discovery.advertise(dnssd::service_types::node,
                                    dnssd::service_name(prefix, "node", host_address, node_port), host,
                                    static_cast<unsigned short>(node_port), node_txt(ver_records));
            }
        };
        // As it starts, looking for a registry, the node is advertised without the ver_ records.
        advertise_node({});
        if (connection_port > 0 && connection_port <= 65535)
        {
            discovery.advertise(dnssd::service_types::connection,
                                dnssd::service_name(prefix, "connection", host_address, connection_port),
                                host, static_cast<unsigned short>(connection_port),
                                {api_txt[0], {"api_ver", "v1.1"}, api_txt[1]});
        }

        // Finding an API: the configured one, or the ones DNS-SD finds, best first.
        const auto make_finder = [&](const std::string& address, int port, std::vector<std::string> types,
                                     const std::string& api, const std::string& version)
        {
            api_finder finder;
            // A configured address wins over DNS-SD: the finder gives that one base URL each time,
            // and nothing is browsed for it.
            if (!address.empty())
            {
                const auto base = api_base(scheme, address, port, api + "/" + version);
                finder.find = [base] { return std::vector<std::string>{base}; };
                return finder;
            }
            for (const auto& type : types)
            {
                discovery.browse(type);
            }
            finder.discovered = true;
            finder.generation = current_generation;
            // With two service types, as for the registry, the search counts as settled only once
            // both browses are.
            finder.settled = [&discovery, types]
            {
                return std::all_of(types.begin(), types.end(),
                                   [&](const std::string& type) { return discovery.settled(type); });
            };
            // The lambdas outlive this call, so they copy the types and strings; only the
            // discovery is held by reference.
            finder.find = [&discovery, types, api, version, scheme]
            {
                std::vector<dnssd::resolved_service> found;
                for (const auto& type : types)
                {
                    const auto services = discovery.services(type);
                    found.insert(found.end(), services.begin(), services.end());
                }
                std::vector<std::string> bases;
                for (const auto& service : dnssd::select_services(found, version, scheme))
                {
                    const auto base = api_base(scheme, service.host, service.port, api + "/" + version);
                    // One API may be advertised under both registry service types, which would
                    // have it tried twice in a round. The first occurrence is kept, so the order
                    // of preference survives.
                    if (std::find(bases.begin(), bases.end(), base) == bases.end())
                    {
                        bases.push_back(base);
                    }
                }
                return bases;
            };
            return finder;
        };

        // The order of these declarations matters: the joiner is destroyed first and waits for the
        // thread, then the thread object goes, then the client the thread was running. Destroying
        // a std::thread that is still joinable would terminate the process.
        std::unique_ptr<system_api_client> system_client;
        std::thread system_thread;
        // The System API client ends with the model's shutdown, like everything here.
        struct joiner
        {
            std::thread& thread;
            ~joiner()
            {
                if (thread.joinable())
                {
                    thread.join();
                }
            }
        } join_system_thread{system_thread};
        // Without a handler nobody would receive the global parameters, so the System API is
        // neither browsed for nor contacted, and the joiner finds no thread to join.
        if (implementation.system_params_handler)
        {
            system_client.reset(new system_api_client(
                model,
                make_finder(utility::conversions::to_utf8string(
                                read_field(fields::system_address, settings, utility::string_t{}, gate)),
                            read_field(fields::system_port, settings, 3209, gate),
                            {dnssd::service_types::system}, "system", "v1.0"),
                client_tls, implementation.system_params_handler, timing, gate));
            system_thread = std::thread([&] { system_client->run(); });
        }

        node_registration registration(
            model,
            make_finder(utility::conversions::to_utf8string(
                            read_field(fields::registry_address, settings, utility::string_t{}, gate)),
                        read_field(fields::registration_port, settings, 3210, gate),
                        {dnssd::service_types::register_, dnssd::service_types::registration}, "registration",
                        "v1.3"),
            client_tls,
            [&](const std::optional<std::map<std::string, unsigned int>>& ver_records)
            {
                // No value and an empty map differ: no value withdraws the Node API's
                // advertisement, an empty map advertises it without ver_ records.
                if (ver_records)
                {
                    advertise_node(*ver_records);
                }
                else
                {
                    discovery.withdraw(dnssd::service_types::node);
                }
            },
            timing, gate);
        registration.run();
    }
    catch (const std::exception& e)
    {
        slog::log(gate, slog::severities::error)
            << "Node behaviour stopped: " << e.what()
            << "; registration, DNS-SD and the System API client are off";
        auto lock = model.read_lock();
        // Waits for shutdown so that the function returns no earlier after a failure than in
        // normal operation. The flag is tested under the lock, and the wait ends at once if it is
        // already set.
        model.condition.wait(lock, [&] { return model.shutdown; });
    }
}

} // namespace experimental
} // namespace nmos
