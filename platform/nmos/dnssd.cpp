#include "nmos/dnssd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utility>

#include "nmos/slog.h"

#if defined(HALVISTRA_HAVE_DNSSD)
#include <dns_sd.h>
#endif

namespace nmos
{
namespace dnssd
{

namespace
{

// DNS labels (and so service instance names) are at most 63 bytes.
const std::size_t max_label_bytes = 63;

std::string cut_utf8(const std::string& text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
    {
        return text;
    }
    std::size_t end = max_bytes;
    // Step back over continuation bytes so that no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    {
        --end;
    }
    return text.substr(0, end);
}

// TXT record data: each record one length byte and "key=value"; records that do not fit in the
// 255 bytes one length byte allows are left out (the node's own records are far shorter).
std::string encode_txt(const txt_records& txt)
{
    std::string data;
    for (const auto& record : txt)
    {
        const auto item = record.first + "=" + record.second;
        if (item.size() > 255)
        {
            continue;
        }
        data += static_cast<char>(item.size());
        data += item;
    }
    if (data.empty())
    {
        // An empty TXT record set is one empty string.
        data.push_back('\0');
    }
    return data;
}

std::map<std::string, std::string> decode_txt(const unsigned char* data, std::size_t size)
{
    std::map<std::string, std::string> txt;
    std::size_t at = 0;
    while (at < size)
    {
        const std::size_t length = data[at++];
        if (length > size - at)
        {
            break; // truncated: keep what was whole
        }
        const std::string item(reinterpret_cast<const char*>(data + at), length);
        at += length;
        if (item.empty() || item.front() == '=')
        {
            continue;
        }
        const auto equals = item.find('=');
        auto key = item.substr(0, equals);
        // Keys compare without regard to case; the first occurrence counts.
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        txt.emplace(key, equals == std::string::npos ? std::string() : item.substr(equals + 1));
    }
    return txt;
}

std::string strip_final_dot(std::string host)
{
    if (!host.empty() && host.back() == '.')
    {
        host.pop_back();
    }
    return host;
}

} // namespace

bool is_local_domain(const std::string& domain)
{
    auto name = strip_final_dot(domain);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.empty() || name == "local";
}

std::string txt_value(const resolved_service& service, const std::string& key)
{
    const auto found = service.txt.find(key);
    return found == service.txt.end() ? std::string() : found->second;
}

int priority(const resolved_service& service)
{
    const auto text = txt_value(service, "pri");
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    {
        return INT_MAX;
    }
    return std::stoi(text);
}

std::vector<resolved_service> select_services(std::vector<resolved_service> services,
                                              const std::string& api_version, const std::string& api_proto)
{
    const auto serves = [&](const resolved_service& service)
    {
        if (txt_value(service, "api_proto") != api_proto || txt_value(service, "api_auth") == "true")
        {
            return false;
        }
        std::istringstream versions(txt_value(service, "api_ver"));
        std::string version;
        while (std::getline(versions, version, ','))
        {
            if (version == api_version)
            {
                return true;
            }
        }
        return false;
    };
    services.erase(std::remove_if(services.begin(), services.end(),
                                  [&](const resolved_service& service) { return !serves(service); }),
                   services.end());
    static thread_local std::mt19937 random{std::random_device{}()};
    std::shuffle(services.begin(), services.end(), random);
    std::stable_sort(services.begin(), services.end(),
                     [](const resolved_service& a, const resolved_service& b)
                     { return priority(a) < priority(b); });
    return services;
}

std::string service_name(const std::string& prefix, const std::string& api, const std::string& host,
                         unsigned short port)
{
    return cut_utf8(prefix + "_" + api + "_" + host + ":" + std::to_string(port), max_label_bytes);
}

struct advertisement
{
    std::string name;
    std::string host;
    unsigned short port = 0;
    txt_records txt;

    bool same_but_txt(const advertisement& other) const
    {
        return name == other.name && host == other.host && port == other.port;
    }
    bool operator==(const advertisement& other) const { return same_but_txt(other) && txt == other.txt; }
};

#if defined(HALVISTRA_HAVE_DNSSD)

namespace
{

// A service type in a domain: what an advertisement or a browse is kept by. The empty domain is the
// DNS-SD service's own default, local. (multicast DNS).
typedef std::pair<std::string, std::string> type_in_domain;

} // namespace

struct discovery::impl
{
    slog::base_gate& gate;
    std::function<void()> on_change;
    std::chrono::milliseconds retry_interval;
    // Where to browse and advertise: the default domain, and the configured one when that is another.
    std::vector<std::string> domains;

    // Shared with the callers, under the mutex.
    mutable std::mutex mutex;
    std::map<std::string, advertisement> wanted_adverts; // by type
    std::set<std::string> wanted_browses;
    // By type and domain browsed, then by instance name.
    std::map<type_in_domain, std::map<std::string, resolved_service>> found;
    // Whether each browse has all it knows for now (see settled()); a browse not yet started by the
    // thread has no entry.
    std::map<type_in_domain, bool> browses_settled;
    bool stopping = false;
    bool is_available = true;

    int wake[2] = {-1, -1};
    std::thread thread;

    // The discovery thread's own state.
    struct advert_state
    {
        impl* owner = nullptr;
        std::string domain;
        advertisement advert;
        DNSServiceRef ref = nullptr;
        // The daemon has answered the registration. A TXT update sent before that answer can make
        // the daemon register the name a second time, which it then resolves as a name conflict
        // and renames the advertisement ("name #2").
        bool answered = false;
        bool advertised = false;
    };
    std::map<type_in_domain, advert_state> adverts;
    // The domains in which the DNS-SD service would not advertise (a multicast-only service cannot
    // publish into a unicast DNS zone): not asked again.
    std::set<std::string> refused_domains;
    std::map<type_in_domain, DNSServiceRef> browsers;
    struct resolve_operation
    {
        impl* owner;
        type_in_domain browse; // the type and the domain browsed
        std::string name;
        std::string domain; // the instance's domain, as browsing gave it
        DNSServiceRef ref = nullptr;
        bool finished = false;
    };
    std::list<resolve_operation> resolves;
    // The interfaces on which each instance is seen, by type and domain browsed, then name.
    std::map<type_in_domain, std::map<std::string, std::set<std::uint32_t>>> instances;
    struct browse_context
    {
        impl* owner;
        type_in_domain browse;
        // Browsing a unicast domain ends with an error when the zone has nothing of the type (or
        // does not answer); it is started again after the retry interval.
        bool failed = false;
        bool reported = false;
        std::chrono::steady_clock::time_point retry_at{};
        // The last answer of the browse came without "more coming": it has given all it knows for now,
        // once it has also been quiet for browse_quiet_time since last_answer.
        bool all_for_now = false;
        std::chrono::steady_clock::time_point last_answer{};
        // What the last update_settled() found: all for now and quiet since.
        bool quiet = false;
    };
    // Not every daemon says that more answers are coming (Avahi's compatibility library never does, so
    // the first answer would look like the last), and responders on a network answer a browse some
    // 20-120 ms apart: a browse counts as having all it knows only once it has been quiet this long.
    static constexpr std::chrono::milliseconds browse_quiet_time{250};
    std::map<type_in_domain, std::unique_ptr<browse_context>> browse_contexts;
    bool warned = false;
    bool changed = false;
    std::chrono::steady_clock::time_point retry_at{};

    impl(slog::base_gate& gate, std::function<void()> on_change, std::chrono::milliseconds retry_interval,
         const std::string& domain)
        : gate(gate), on_change(std::move(on_change)), retry_interval(retry_interval), domains{""}
    {
        if (!is_local_domain(domain))
        {
            domains.push_back(domain);
        }
    }

    void wake_thread() const
    {
        const char byte = 0;
        // A full pipe already holds a wake-up.
        (void)!::write(wake[1], &byte, 1);
    }

    void set_available(bool available)
    {
        std::lock_guard<std::mutex> lock(mutex);
        is_available = available;
    }

    void failed(const char* what, DNSServiceErrorType error)
    {
        retry_at = std::chrono::steady_clock::now() + retry_interval;
        set_available(false);
        if (!warned)
        {
            warned = true;
            slog::log(gate, slog::severities::warning)
                << "DNS-SD is not available (" << what << " failed with error " << error
                << "); the node goes on without DNS-SD advertisement and discovery, and tries again every "
                << retry_interval.count() / 1000.0 << " s";
        }
        else
        {
            slog::log(gate, slog::severities::more_info)
                << "DNS-SD is still not available (" << what << " failed with error " << error << ")";
        }
    }

    void succeeded()
    {
        bool was_unavailable = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            was_unavailable = !is_available;
            is_available = true;
        }
        if (was_unavailable && warned)
        {
            // A later outage is worth a warning of its own.
            warned = false;
            slog::log(gate, slog::severities::info) << "DNS-SD is available again";
        }
    }

    bool may_try() const { return std::chrono::steady_clock::now() >= retry_at; }

    static void DNSSD_API on_registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                        const char* name, const char* type, const char*, void* context)
    {
        auto* state = static_cast<advert_state*>(context);
        state->answered = true;
        auto* self = state->owner;
        if (error != kDNSServiceErr_NoError && !state->domain.empty())
        {
            self->refuse(state->domain, error);
        }
        else if (error != kDNSServiceErr_NoError)
        {
            slog::log(self->gate, slog::severities::error)
                << "DNS-SD advertisement of " << (type ? type : "?") << " \"" << (name ? name : "?")
                << "\" failed with error " << error;
        }
        else
        {
            state->advertised = true;
            slog::log(self->gate, slog::severities::info)
                << "Advertised " << (type ? type : "?") << " \"" << (name ? name : "?") << "\" by DNS-SD"
                << (state->domain.empty() ? "" : " in " + state->domain);
        }
    }

    // The DNS-SD service would not advertise in a domain: every advertisement there would be refused
    // alike, so one message says so and none is tried there again.
    void refuse(const std::string& domain, DNSServiceErrorType error)
    {
        if (refused_domains.insert(domain).second)
        {
            slog::log(gate, slog::severities::warning)
                << "DNS-SD cannot advertise in the domain " << domain << " (error " << error
                << "); the advertisements stay in local. only";
        }
    }

    static void DNSSD_API on_browsed(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index,
                                     DNSServiceErrorType error, const char* name, const char*,
                                     const char* domain, void* context)
    {
        auto* browse = static_cast<browse_context*>(context);
        auto* self = browse->owner;
        const auto& type = browse->browse.first;
        browse->all_for_now = (flags & kDNSServiceFlagsMoreComing) == 0;
        browse->last_answer = std::chrono::steady_clock::now();
        if ((error != kDNSServiceErr_NoError || name == nullptr) && !browse->browse.second.empty())
        {
            browse->failed = true;
            slog::log(self->gate, browse->reported ? slog::severities::more_info : slog::severities::info)
                << "DNS-SD: nothing found for " << type << " in " << browse->browse.second << " (error "
                << error << "); looking again every " << self->retry_interval.count() / 1000.0 << " s";
            browse->reported = true;
            return;
        }
        if (error != kDNSServiceErr_NoError || name == nullptr)
        {
            slog::log(self->gate, slog::severities::warning)
                << "DNS-SD browsing for " << type << " failed with error " << error;
            return;
        }
        slog::log(self->gate, slog::severities::more_info)
            << "DNS-SD: " << type << " \"" << slog::peer_text(name) << "\" "
            << ((flags & kDNSServiceFlagsAdd) ? "found" : "gone") << " on interface " << interface_index
            << " in " << slog::peer_text(domain ? domain : "?");
        auto& interfaces = self->instances[browse->browse][name];
        if ((flags & kDNSServiceFlagsAdd) != 0)
        {
            const bool first = interfaces.empty();
            interfaces.insert(interface_index);
            if (first)
            {
                self->resolve(browse->browse, name, domain ? domain : "", interface_index);
                // Not settled until the new instance is resolved: a caller that looks now must wait.
                std::lock_guard<std::mutex> lock(self->mutex);
                self->browses_settled[browse->browse] = false;
            }
            return;
        }
        interfaces.erase(interface_index);
        if (interfaces.empty())
        {
            self->instances[browse->browse].erase(name);
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->found[browse->browse].erase(name) != 0)
            {
                self->changed = true;
            }
        }
    }

    static void DNSSD_API on_resolved(DNSServiceRef, DNSServiceFlags, std::uint32_t,
                                      DNSServiceErrorType error, const char*, const char* host,
                                      std::uint16_t port, std::uint16_t txt_length, const unsigned char* txt,
                                      void* context)
    {
        auto* operation = static_cast<resolve_operation*>(context);
        auto* self = operation->owner;
        const auto& type = operation->browse.first;
        operation->finished = true;
        if (error != kDNSServiceErr_NoError || host == nullptr)
        {
            slog::log(self->gate, slog::severities::warning)
                << "DNS-SD cannot resolve " << type << " \"" << slog::peer_text(operation->name)
                << "\" (error " << error << ")";
            return;
        }
        // The instance may have gone while it was being resolved. What is logged as found can be
        // found by then.
        const auto browsed = self->instances.find(operation->browse);
        if (browsed != self->instances.end() && browsed->second.count(operation->name) != 0)
        {
            resolved_service service;
            service.name = operation->name;
            service.type = type;
            service.domain = operation->domain;
            service.host = strip_final_dot(host);
            service.port = ntohs(port);
            service.txt = decode_txt(txt, txt_length);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->found[operation->browse][operation->name] = std::move(service);
            self->changed = true;
        }
        slog::log(self->gate, slog::severities::more_info)
            << "DNS-SD: " << type << " \"" << slog::peer_text(operation->name) << "\" is at "
            << slog::peer_text(host) << ":" << ntohs(port);
    }

    void resolve(const type_in_domain& browse, const std::string& name, const std::string& domain,
                 std::uint32_t interface_index)
    {
        resolves.push_back(resolve_operation{this, browse, name, domain});
        auto& operation = resolves.back();
        // What unicast DNS finds is on no interface of its own, which the service reports as its
        // local-only index; resolving asks on any interface then.
        if (interface_index == kDNSServiceInterfaceIndexLocalOnly)
        {
            interface_index = kDNSServiceInterfaceIndexAny;
        }
        const auto error =
            DNSServiceResolve(&operation.ref, 0, interface_index, name.c_str(), browse.first.c_str(),
                              domain.c_str(), &impl::on_resolved, &operation);
        if (error != kDNSServiceErr_NoError)
        {
            operation.ref = nullptr;
            operation.finished = true;
            slog::log(gate, slog::severities::warning)
                << "DNS-SD cannot resolve " << browse.first << " \"" << slog::peer_text(name) << "\" (error "
                << error << ")";
        }
    }

    void register_advert(const std::string& type, advert_state& state)
    {
        const auto txt = encode_txt(state.advert.txt);
        state.owner = this;
        state.answered = false;
        state.advertised = false;
        const auto error = DNSServiceRegister(
            &state.ref, 0, 0, state.advert.name.c_str(), type.c_str(),
            state.domain.empty() ? nullptr : state.domain.c_str(),
            state.advert.host.empty() ? nullptr : state.advert.host.c_str(), htons(state.advert.port),
            static_cast<std::uint16_t>(txt.size()), txt.data(), &impl::on_registered, &state);
        if (error != kDNSServiceErr_NoError)
        {
            state.ref = nullptr;
            if (state.domain.empty())
            {
                failed("advertising", error);
            }
            else
            {
                // Asked only while the service takes the advertisement in local.: not an outage.
                refuse(state.domain, error);
            }
            return;
        }
        succeeded();
    }

    void start_browse(const type_in_domain& browse)
    {
        auto& context = browse_contexts[browse];
        if (!context)
        {
            context.reset(new browse_context{this, browse});
        }
        DNSServiceRef ref = nullptr;
        const auto error = DNSServiceBrowse(&ref, 0, 0, browse.first.c_str(),
                                            browse.second.empty() ? nullptr : browse.second.c_str(),
                                            &impl::on_browsed, context.get());
        if (error != kDNSServiceErr_NoError)
        {
            failed("browsing", error);
            return;
        }
        succeeded();
        browsers[browse] = ref;
        context->all_for_now = false;
        std::lock_guard<std::mutex> lock(mutex);
        browses_settled[browse] = false;
    }

    // Brings what settled() tells in line with the browses and the resolves under way. A browse that
    // settles counts as a change, so that a caller waiting for it wakes.
    void update_settled(const std::set<std::string>& browses)
    {
        std::map<type_in_domain, bool> now;
        for (const auto& type : browses)
        {
            for (const auto& domain : domains)
            {
                // A browse that is not running has nothing more to give until it runs again.
                now[{type, domain}] = true;
            }
        }
        const auto time = std::chrono::steady_clock::now();
        for (const auto& entry : browsers)
        {
            auto& context = *browse_contexts.at(entry.first);
            context.quiet = context.all_for_now && time - context.last_answer >= browse_quiet_time;
            now[entry.first] = context.quiet;
        }
        for (const auto& operation : resolves)
        {
            if (!operation.finished)
            {
                now[operation.browse] = false;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : now)
        {
            auto& settled = browses_settled[entry.first];
            if (entry.second && !settled)
            {
                changed = true;
            }
            settled = entry.second;
        }
    }

    void end_advert(advert_state& state, const std::string& type)
    {
        if (state.ref)
        {
            DNSServiceRefDeallocate(state.ref);
            state.ref = nullptr;
            if (state.advertised)
            {
                slog::log(gate, slog::severities::info)
                    << "Withdrew " << type << " \"" << state.advert.name << "\" from DNS-SD"
                    << (state.domain.empty() ? "" : " in " + state.domain);
            }
        }
        state.advertised = false;
    }

    // Brings the advertisements and browses in line with what the callers want.
    void reconcile(const std::map<std::string, advertisement>& wanted, const std::set<std::string>& browses)
    {
        for (auto it = adverts.begin(); it != adverts.end();)
        {
            if (wanted.count(it->first.first) == 0 || refused_domains.count(it->first.second) != 0)
            {
                end_advert(it->second, it->first.first);
                it = adverts.erase(it);
            }
            else
            {
                ++it;
            }
        }
        for (const auto& entry : wanted)
        {
            for (const auto& domain : domains)
            {
                if (refused_domains.count(domain) != 0)
                {
                    continue;
                }
                if (!domain.empty())
                {
                    // Another domain is asked once the service has taken the advertisement in local.,
                    // so that a failure there is the domain's, not an outage of the service.
                    const auto local = adverts.find({entry.first, ""});
                    if (local == adverts.end() || !local->second.ref)
                    {
                        continue;
                    }
                }
                auto& state = adverts[{entry.first, domain}];
                state.domain = domain;
                if (state.ref && !(state.advert == entry.second))
                {
                    if (state.advert.same_but_txt(entry.second))
                    {
                        if (!state.answered)
                        {
                            // Sent once the daemon has answered: its answer wakes this loop.
                            continue;
                        }
                        const auto txt = encode_txt(entry.second.txt);
                        const auto error = DNSServiceUpdateRecord(
                            state.ref, nullptr, 0, static_cast<std::uint16_t>(txt.size()), txt.data(), 0);
                        if (error == kDNSServiceErr_NoError)
                        {
                            state.advert = entry.second;
                            continue;
                        }
                    }
                    DNSServiceRefDeallocate(state.ref);
                    state.ref = nullptr;
                }
                state.advert = entry.second;
                if (!state.ref && may_try())
                {
                    register_advert(entry.first, state);
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (const auto& type : browses)
        {
            for (const auto& domain : domains)
            {
                const type_in_domain browse{type, domain};
                const auto context = browse_contexts.find(browse);
                if (browsers.count(browse) == 0 && may_try() &&
                    (context == browse_contexts.end() || now >= context->second->retry_at))
                {
                    start_browse(browse);
                }
            }
        }
    }

    // A browse has ended: drop it, and what it had found.
    void drop_browser(const type_in_domain& browse)
    {
        DNSServiceRefDeallocate(browsers[browse]);
        browsers.erase(browse);
        instances.erase(browse);
        std::lock_guard<std::mutex> lock(mutex);
        const auto browsed = found.find(browse);
        if (browsed != found.end())
        {
            changed = changed || !browsed->second.empty();
            found.erase(browsed);
        }
    }

    void run()
    {
        for (;;)
        {
            std::map<std::string, advertisement> wanted;
            std::set<std::string> browses;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                {
                    break;
                }
                wanted = wanted_adverts;
                browses = wanted_browses;
            }
            reconcile(wanted, browses);

            // What to wait on: the wake-up pipe and every operation in progress.
            std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
            std::vector<std::function<void()>> handlers{nullptr};
            for (auto& entry : adverts)
            {
                if (entry.second.ref)
                {
                    fds.push_back({DNSServiceRefSockFD(entry.second.ref), POLLIN, 0});
                    auto* state = &entry.second;
                    handlers.push_back(
                        [this, state]
                        {
                            if (DNSServiceProcessResult(state->ref) != kDNSServiceErr_NoError)
                            {
                                DNSServiceRefDeallocate(state->ref);
                                state->ref = nullptr;
                                failed("advertising", kDNSServiceErr_Unknown);
                            }
                        });
                }
            }
            for (auto& entry : browsers)
            {
                fds.push_back({DNSServiceRefSockFD(entry.second), POLLIN, 0});
                const auto browse = entry.first;
                handlers.push_back(
                    [this, browse]
                    {
                        auto& context = *browse_contexts.at(browse);
                        const auto error = DNSServiceProcessResult(browsers[browse]);
                        // A unicast browse that ended (see on_browsed) is dropped and started again after
                        // the retry interval; its callbacks run only inside this call, so here is the one
                        // place to see that.
                        const bool browse_failed = std::exchange(context.failed, false);
                        if (error != kDNSServiceErr_NoError)
                        {
                            drop_browser(browse);
                            failed("browsing", kDNSServiceErr_Unknown);
                        }
                        else if (browse_failed)
                        {
                            drop_browser(browse);
                            context.retry_at = std::chrono::steady_clock::now() + retry_interval;
                        }
                    });
            }
            for (auto& operation : resolves)
            {
                if (operation.ref && !operation.finished)
                {
                    fds.push_back({DNSServiceRefSockFD(operation.ref), POLLIN, 0});
                    auto* op = &operation;
                    handlers.push_back(
                        [op]
                        {
                            if (DNSServiceProcessResult(op->ref) != kDNSServiceErr_NoError)
                            {
                                op->finished = true;
                            }
                        });
                }
            }
            // When to look again without being woken: the retry after a failure, the end of a quiet time.
            const auto now = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> wake_at;
            const auto wake_by = [&](std::chrono::steady_clock::time_point at)
            { wake_at = wake_at ? std::min(*wake_at, at) : at; };
            for (const auto& entry : browsers)
            {
                // Also when that time has passed since the last look: the look is still to be made.
                const auto& context = *browse_contexts.at(entry.first);
                if (context.all_for_now && !context.quiet)
                {
                    wake_by(context.last_answer + browse_quiet_time);
                }
            }
            bool incomplete = false;
            for (const auto& type : browses)
            {
                for (const auto& domain : domains)
                {
                    if (browsers.count({type, domain}) != 0)
                    {
                        continue;
                    }
                    const auto context = browse_contexts.find({type, domain});
                    if (context != browse_contexts.end() && context->second->retry_at > now)
                    {
                        wake_by(context->second->retry_at);
                    }
                    else
                    {
                        incomplete = true;
                    }
                }
            }
            for (const auto& entry : adverts)
            {
                incomplete = incomplete || !entry.second.ref;
            }
            if (incomplete)
            {
                wake_by(retry_at);
            }
            int timeout = -1;
            if (wake_at)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at - now);
                timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR)
            {
                slog::log(gate, slog::severities::error)
                    << "DNS-SD: waiting for the DNS-SD service failed (errno " << errno << "); DNS-SD stops";
                break;
            }
            if (ready > 0)
            {
                if (fds[0].revents != 0)
                {
                    char buffer[64];
                    while (::read(wake[0], buffer, sizeof buffer) > 0)
                    {
                    }
                }
                for (std::size_t i = 1; i < fds.size(); ++i)
                {
                    if (fds[i].revents != 0)
                    {
                        handlers[i]();
                    }
                }
            }
            for (auto it = resolves.begin(); it != resolves.end();)
            {
                if (it->finished)
                {
                    if (it->ref)
                    {
                        DNSServiceRefDeallocate(it->ref);
                    }
                    it = resolves.erase(it);
                }
                else
                {
                    ++it;
                }
            }
            update_settled(browses);
            bool notify = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                notify = changed;
                changed = false;
            }
            if (notify && on_change)
            {
                try
                {
                    on_change();
                }
                catch (...)
                {
                    // a listener's failure must not end discovery
                }
            }
        }
        for (auto& operation : resolves)
        {
            if (operation.ref)
            {
                DNSServiceRefDeallocate(operation.ref);
            }
        }
        resolves.clear();
        for (auto& entry : browsers)
        {
            DNSServiceRefDeallocate(entry.second);
        }
        browsers.clear();
        for (auto& entry : adverts)
        {
            if (entry.second.ref)
            {
                DNSServiceRefDeallocate(entry.second.ref);
            }
        }
        adverts.clear();
    }
};

discovery::discovery(slog::base_gate& gate, std::function<void()> on_change,
                     std::chrono::milliseconds retry_interval, const std::string& domain)
    : impl_(new impl(gate, std::move(on_change), retry_interval, domain))
{
    // The compatibility layer of some DNS-SD services writes a warning to the console on first use.
    static std::once_flag quiet;
    std::call_once(quiet, [] { ::setenv("AVAHI_COMPAT_NOWARN", "1", 1); });
    if (::pipe(impl_->wake) != 0)
    {
        throw std::runtime_error("DNS-SD: cannot make the wake-up pipe");
    }
    for (int fd : impl_->wake)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    impl_->thread = std::thread([this] { impl_->run(); });
}

discovery::~discovery()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake_thread();
    impl_->thread.join();
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

void discovery::advertise(const std::string& type, const std::string& name, const std::string& host,
                          unsigned short port, const txt_records& txt)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto& wanted = impl_->wanted_adverts[type];
        const advertisement advert{cut_utf8(name, max_label_bytes), host, port, txt};
        if (wanted == advert)
        {
            return;
        }
        wanted = advert;
    }
    impl_->wake_thread();
}

void discovery::withdraw(const std::string& type)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->wanted_adverts.erase(type) == 0)
        {
            return;
        }
    }
    impl_->wake_thread();
}

void discovery::browse(const std::string& type)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->wanted_browses.insert(type).second)
        {
            return;
        }
    }
    impl_->wake_thread();
}

std::vector<resolved_service> discovery::services(const std::string& type) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<resolved_service> services;
    // Every domain browsed for the type, in the order of the domains, then of the names.
    for (auto browsed = impl_->found.lower_bound({type, ""});
         browsed != impl_->found.end() && browsed->first.first == type; ++browsed)
    {
        for (const auto& entry : browsed->second)
        {
            services.push_back(entry.second);
        }
    }
    return services;
}

bool discovery::settled(const std::string& type) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->wanted_browses.count(type) == 0)
    {
        return true;
    }
    for (const auto& domain : impl_->domains)
    {
        const auto browse = impl_->browses_settled.find({type, domain});
        if (browse == impl_->browses_settled.end() || !browse->second)
        {
            return false;
        }
    }
    return true;
}

bool discovery::available() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->is_available;
}

#else

// Built without a DNS-SD library: nothing is advertised or found, and the gate is told once.
struct discovery::impl
{
};

discovery::discovery(slog::base_gate& gate, std::function<void()>, std::chrono::milliseconds,
                     const std::string&)
    : impl_(new impl)
{
    slog::log(gate, slog::severities::warning)
        << "DNS-SD is not available (built without a DNS-SD library); the node goes on without DNS-SD "
           "advertisement and discovery";
}

discovery::~discovery() = default;

void discovery::advertise(const std::string&, const std::string&, const std::string&, unsigned short,
                          const txt_records&)
{
}

void discovery::withdraw(const std::string&) {}

void discovery::browse(const std::string&) {}

std::vector<resolved_service> discovery::services(const std::string&) const
{
    return {};
}

bool discovery::settled(const std::string&) const
{
    return true;
}

bool discovery::available() const
{
    return false;
}

#endif

} // namespace dnssd
} // namespace nmos
