#include "nmos/registration.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include "nmos/model.h"
#include "nmos/slog.h"

namespace nmos
{
namespace experimental
{

namespace
{

typedef std::chrono::steady_clock clock;

// Registration order: a resource goes after the one it refers to (IS-04 referential integrity).
int rank(const nmos::type& type)
{
    static const nmos::type order[] = {types::node, types::device, types::source,
                                       types::flow, types::sender, types::receiver};
    for (int i = 0; i < 6; ++i)
    {
        if (order[i] == type)
        {
            return i;
        }
    }
    return 6;
}

// The peer-to-peer TXT records that count the changes of each resource type.
struct ver_record
{
    nmos::type type;
    const char* key;
};
const std::array<ver_record, 6> ver_records = {{{types::node, "ver_slf"},
                                                {types::device, "ver_dvc"},
                                                {types::source, "ver_src"},
                                                {types::flow, "ver_flw"},
                                                {types::sender, "ver_snd"},
                                                {types::receiver, "ver_rcv"}}};

utility::string_t version_of(const resource& resource)
{
    static const auto key = utility::conversions::to_string_t("version");
    if (resource.data.is_object() && resource.data.has_field(key) && resource.data.at(key).is_string())
    {
        return resource.data.at(key).as_string();
    }
    return make_version(resource.updated);
}

std::string u8(const utility::string_t& text)
{
    return utility::conversions::to_utf8string(text);
}

// What a registry said about a refused request, for the log: its NMOS error text (and debug text),
// or the start of the body; each escaped and bounded, since the registry chose them.
std::string refusal_text(const http::client_response& res)
{
    try
    {
        const auto body = web::json::value::parse(utility::conversions::to_string_t(res.body));
        std::string text;
        const auto error = utility::conversions::to_string_t("error");
        const auto debug = utility::conversions::to_string_t("debug");
        if (body.has_field(error) && body.at(error).is_string())
        {
            text = slog::peer_text(u8(body.at(error).as_string()));
        }
        if (body.has_field(debug) && body.at(debug).is_string())
        {
            text += (text.empty() ? "" : " (") + slog::peer_text(u8(body.at(debug).as_string())) +
                    (text.empty() ? "" : ")");
        }
        if (!text.empty())
        {
            return text;
        }
    }
    catch (const std::exception&)
    {
    }
    return slog::peer_text(res.body);
}

enum class outcome
{
    done,    // the registry answered as expected
    lost,    // the registry no longer knows the node (404 heartbeat)
    refused, // the registry answered, but will not take the node (4xx)
    failed,  // no answer, or a server error (5xx)
    stopped  // shutdown
};

} // namespace

struct node_registration::impl
{
    nmos::node_model& model;
    api_finder finder;
    client_tls_provider client_tls;
    peer_to_peer_listener peer_to_peer_changed;
    behaviour_settings settings;
    slog::base_gate& gate;
    backoff pause;

    // What the registry in use holds: every resource posted (or refused) at the version posted.
    struct held
    {
        nmos::type type;
        utility::string_t version;
        bool refused = false;
    };
    std::map<nmos::id, held> registered;
    // Whether a registry holds the node, as far as the node knows.
    bool node_registered = false;
    nmos::id node_id;
    std::string current; // the registry in use, or last used

    // How the node advertises itself: as it starts (looking for a registry), peer-to-peer with the
    // ver_ records, or not at all while registered.
    enum class mode
    {
        looking,
        peer_to_peer,
        registered
    };
    mode advertising = mode::looking;
    std::map<std::string, unsigned int> ver;
    bool ver_initialised = false;
    std::array<std::uint64_t, ver_records.size()> ver_seen{}; // change counts, in the order of ver_records

    impl(nmos::node_model& model, api_finder finder, client_tls_provider client_tls,
         peer_to_peer_listener peer_to_peer_changed, const behaviour_settings& settings,
         slog::base_gate& gate)
        : model(model), finder(std::move(finder)), client_tls(std::move(client_tls)),
          peer_to_peer_changed(std::move(peer_to_peer_changed)), settings(settings), gate(gate),
          pause(settings)
    {
        for (const auto& record : ver_records)
        {
            ver[record.key] = 0;
        }
    }

    // One message about a request, with the request's details stashed.
    void report(slog::severity level, const std::string& method, const std::string& url,
                const std::string& text)
    {
        if (!gate.accepts_severity(level))
        {
            return;
        }
        slog::log_statement statement(gate, level);
        try
        {
            const web::uri uri(utility::conversions::to_string_t(url));
            statement.request(uri, utility::conversions::to_string_t(method), uri.host());
        }
        catch (const std::exception&)
        {
            // an unparsable URL is still named in the text
        }
        statement << text;
    }

    // One request to the registry, logged with its details. Empty when the registry failed (no
    // answer, or 5xx).
    std::optional<http::client_response> call(const std::string& method, const std::string& url,
                                              const std::string& body, const std::string& what)
    {
        http::client_options options;
        options.timeout = settings.registration_request_timeout;
        // The registry's address came from DNS-SD, or from the settings: either way shown bounded.
        const auto shown_url = slog::peer_text(url);
        try
        {
            if (url.compare(0, 8, "https://") == 0)
            {
                options.tls = client_tls ? client_tls() : nullptr;
            }
        }
        catch (const std::exception& e)
        {
            report(slog::severities::error, method, url,
                   "Registration: " + what + ": cannot set up TLS: " + slog::peer_text(e.what()));
            return std::nullopt;
        }
        try
        {
            auto res = http::send_request(method, url, body, options);
            if (res.status >= 500)
            {
                report(slog::severities::warning, method, url,
                       "Registration: " + what + ": " + method + " " + shown_url + " answered " +
                           std::to_string(res.status) + " " + slog::peer_text(res.reason) + ": " +
                           refusal_text(res));
                return std::nullopt;
            }
            if (res.status >= 400 && !(method == "DELETE" && res.status == 404))
            {
                report(slog::severities::error, method, url,
                       "Registration: " + what + ": " + method + " " + shown_url + " answered " +
                           std::to_string(res.status) + " " + slog::peer_text(res.reason) + ": " +
                           refusal_text(res));
            }
            else
            {
                report(slog::severities::more_info, method, url,
                       "Registration: " + what + ": " + method + " " + shown_url + " answered " +
                           std::to_string(res.status) + " " + slog::peer_text(res.reason));
            }
            return res;
        }
        catch (const std::exception& e)
        {
            report(slog::severities::warning, method, url,
                   "Registration: " + what + ": " + slog::peer_text(e.what()));
            return std::nullopt;
        }
    }

    static bool success(const http::client_response& res) { return res.status >= 200 && res.status < 300; }

    std::string resource_url(const std::string& base, const nmos::type& type, const nmos::id& id) const
    {
        return base + "/resource/" + u8(type.name) + "s/" + u8(id);
    }

    std::string describe(const nmos::type& type, const nmos::id& id) const
    {
        return u8(type.name) + " " + u8(id);
    }

    struct planned
    {
        int rank;
        nmos::id id;
        nmos::type type;
        utility::string_t version;
        web::json::value data;
    };

    // What the registry lacks, under the model lock: resources to post (the node alone until the
    // registry holds it) and resources to delete. With `first_only`, stops at the first found.
    bool plan(std::vector<planned>* deletes, std::vector<planned>* posts) const
    {
        bool any = false;
        for (const auto& resource : model.node_resources)
        {
            if (!node_registered && resource.type != types::node)
            {
                continue;
            }
            const auto found = registered.find(resource.id);
            const auto version = version_of(resource);
            if (found != registered.end() && found->second.version == version &&
                found->second.type == resource.type)
            {
                continue;
            }
            if (!posts)
            {
                return true;
            }
            any = true;
            posts->push_back(
                planned{rank(resource.type), resource.id, resource.type, version, resource.data});
        }
        for (const auto& entry : registered)
        {
            if (find_resource(model.node_resources, entry.first) == model.node_resources.end())
            {
                if (!deletes)
                {
                    return true;
                }
                any = true;
                deletes->push_back(planned{rank(entry.second.type), entry.first, entry.second.type, {}, {}});
            }
        }
        return any;
    }

    bool needs_sync() const { return plan(nullptr, nullptr); }

    outcome post(const std::string& base, const planned& item, std::optional<http::client_response>& res)
    {
        web::json::value body = web::json::value::object();
        body[utility::conversions::to_string_t("type")] = web::json::value::string(item.type.name);
        body[utility::conversions::to_string_t("data")] = item.data;
        res = call("POST", base + "/resource", u8(body.serialize()),
                   "registering " + describe(item.type, item.id));
        return res ? outcome::done : outcome::failed;
    }

    // The node first: a registry that answers 200 to the node's first registration still holds an
    // old record of it, which is deleted so that what the registry holds is what the node has.
    outcome register_node(const std::string& base, const planned& item)
    {
        std::optional<http::client_response> res;
        if (post(base, item, res) == outcome::failed)
        {
            return outcome::failed;
        }
        if (res->status == 200)
        {
            slog::log(gate, slog::severities::info)
                << "Registration: the registry at " << slog::peer_text(base) << " still held the node "
                << u8(item.id) << " from before; deleting it and registering again";
            if (!call("DELETE", resource_url(base, item.type, item.id), {},
                      "clearing " + describe(item.type, item.id)))
            {
                return outcome::failed;
            }
            if (post(base, item, res) == outcome::failed)
            {
                return outcome::failed;
            }
        }
        if (!success(*res))
        {
            return outcome::refused;
        }
        node_registered = true;
        node_id = item.id;
        registered[item.id] = held{item.type, item.version};
        slog::log(gate, slog::severities::info) << "Registration: registered the node " << u8(item.id)
                                                << " with the registry at " << slog::peer_text(base);
        set_peer_to_peer(false);
        return outcome::done;
    }

    // Brings the registry in step with the model; stops early (leaving the rest for the next call)
    // when the heartbeat falls due, so that a long registration cannot let the node expire.
    outcome sync(const std::string& base, clock::time_point heartbeat_due)
    {
        const auto heartbeat_is_due = [&] { return node_registered && clock::now() >= heartbeat_due; };
        std::vector<planned> deletes;
        std::vector<planned> posts;
        {
            auto lock = model.read_lock();
            plan(&deletes, &posts);
        }
        // Children before parents when deleting, parents before children when posting.
        std::stable_sort(deletes.begin(), deletes.end(),
                         [](const planned& a, const planned& b) { return a.rank > b.rank; });
        std::stable_sort(posts.begin(), posts.end(),
                         [](const planned& a, const planned& b) { return a.rank < b.rank; });

        for (const auto& item : deletes)
        {
            const auto found = registered.find(item.id);
            if (found != registered.end() && !found->second.refused)
            {
                if (!call("DELETE", resource_url(base, item.type, item.id), {},
                          "deleting " + describe(item.type, item.id)))
                {
                    return outcome::failed;
                }
            }
            registered.erase(item.id);
            if (item.type == types::node)
            {
                // The registry removes everything under the node with it.
                node_registered = false;
                registered.clear();
                return outcome::done;
            }
            if (heartbeat_is_due())
            {
                return outcome::done;
            }
        }
        for (const auto& item : posts)
        {
            if (item.type == types::node && (!node_registered || item.id != node_id))
            {
                if (node_registered)
                {
                    // A new node replaces the one registered: its resources go with it.
                    call("DELETE", resource_url(base, types::node, node_id), {},
                         "deleting " + describe(types::node, node_id));
                    node_registered = false;
                    registered.clear();
                }
                const auto result = register_node(base, item);
                if (result != outcome::done)
                {
                    return result;
                }
                continue;
            }
            if (!node_registered)
            {
                continue;
            }
            std::optional<http::client_response> res;
            if (post(base, item, res) == outcome::failed)
            {
                return outcome::failed;
            }
            // A refused resource is not posted again until it changes.
            registered[item.id] = held{item.type, item.version, !success(*res)};
            if (heartbeat_is_due())
            {
                return outcome::done;
            }
        }
        return outcome::done;
    }

    outcome heartbeat(const std::string& base)
    {
        const auto res = call("POST", base + "/health/nodes/" + u8(node_id), {}, "heartbeat");
        if (!res)
        {
            return outcome::failed;
        }
        if (res->status == 404)
        {
            slog::log(gate, slog::severities::warning)
                << "Registration: the registry at " << slog::peer_text(base) << " no longer knows the node "
                << u8(node_id) << "; registering everything again";
            return outcome::lost;
        }
        return success(*res) ? outcome::done : outcome::refused;
    }

    // Works with one registry until it fails or the node stops. `healthy` is set once the registry
    // holds everything and the node waits for the next heartbeat.
    outcome serve(const std::string& base, bool& healthy)
    {
        if (base != current)
        {
            slog::log(gate, slog::severities::info)
                << "Registration: using the registry at " << slog::peer_text(base);
            current = base;
        }
        if (node_registered)
        {
            // Another registry of the same system may already hold the node: ask before registering.
            const auto result = heartbeat(base);
            if (result == outcome::failed || result == outcome::refused)
            {
                return result;
            }
            if (result == outcome::lost)
            {
                node_registered = false;
                registered.clear();
            }
        }
        else
        {
            registered.clear();
        }

        auto next_heartbeat = clock::now() + settings.heartbeat_interval;
        auto lock = model.read_lock();
        for (;;)
        {
            if (model.shutdown)
            {
                return outcome::stopped;
            }
            // A due heartbeat goes first, so that a model that keeps changing cannot starve it.
            if (node_registered && clock::now() >= next_heartbeat)
            {
                lock.unlock();
                const auto result = heartbeat(base);
                if (result == outcome::failed || result == outcome::refused)
                {
                    return result;
                }
                if (result == outcome::lost)
                {
                    node_registered = false;
                    registered.clear();
                }
                next_heartbeat += settings.heartbeat_interval;
                if (next_heartbeat <= clock::now())
                {
                    next_heartbeat = clock::now() + settings.heartbeat_interval;
                }
                lock.lock();
                continue;
            }
            if (needs_sync())
            {
                const bool was_registered = node_registered;
                lock.unlock();
                const auto result = sync(base, next_heartbeat);
                if (result != outcome::done)
                {
                    return result;
                }
                if (!was_registered && node_registered)
                {
                    next_heartbeat = clock::now() + settings.heartbeat_interval;
                }
                lock.lock();
                continue;
            }
            if (node_registered && !healthy)
            {
                healthy = true;
                pause.reset();
            }
            // Woken by any change of the model, by shutdown, or when the heartbeat is due.
            model.condition.wait_until(lock, node_registered ? next_heartbeat
                                                             : clock::now() + settings.backoff_max);
        }
    }

    // Under the model lock: counts the changes of each resource type since the last look.
    bool count_changes()
    {
        std::array<std::uint64_t, ver_records.size()> now{};
        for (std::size_t i = 0; i < now.size(); ++i)
        {
            now[i] = change_count(model.node_resources, ver_records[i].type);
        }
        bool changed = false;
        if (ver_initialised)
        {
            for (std::size_t i = 0; i < now.size(); ++i)
            {
                if (now[i] != ver_seen[i])
                {
                    auto& count = ver[ver_records[i].key];
                    count = (count + 1) % 256;
                    changed = true;
                }
            }
        }
        ver_initialised = true;
        ver_seen = now;
        return changed;
    }

    void set_peer_to_peer(bool on)
    {
        const auto next = on ? mode::peer_to_peer : mode::registered;
        if (next == advertising)
        {
            return;
        }
        const bool was_peer_to_peer = advertising == mode::peer_to_peer;
        advertising = next;
        if (on)
        {
            auto lock = model.read_lock();
            count_changes();
        }
        if (on || was_peer_to_peer)
        {
            slog::log(gate, slog::severities::info)
                << (on ? "Registration: no registry found; the node runs peer-to-peer"
                       : "Registration: the node is registered; peer-to-peer advertisement ends");
        }
        if (peer_to_peer_changed)
        {
            // A registered node that serves only this API version does not advertise itself.
            peer_to_peer_changed(on ? std::optional<std::map<std::string, unsigned int>>(ver) : std::nullopt);
        }
    }

    std::uint64_t generation() const { return finder.current_generation(); }

    // No registry to use: waits for one to be found (counting resource changes for the peer-to-peer
    // advertisement meanwhile), for the next look, or for shutdown.
    void wait_for_registry(std::uint64_t seen_generation, std::chrono::milliseconds wait)
    {
        const auto deadline = clock::now() + wait;
        auto lock = model.read_lock();
        while (!model.shutdown && generation() == seen_generation && clock::now() < deadline)
        {
            if (advertising == mode::peer_to_peer && count_changes())
            {
                const auto records = ver;
                lock.unlock();
                if (peer_to_peer_changed)
                {
                    peer_to_peer_changed(records);
                }
                lock.lock();
                continue;
            }
            model.condition.wait_until(lock, deadline);
        }
    }

    void wait_for_shutdown(std::chrono::milliseconds wait)
    {
        const auto deadline = clock::now() + wait;
        auto lock = model.read_lock();
        model.condition.wait_until(lock, deadline, [this] { return model.shutdown; });
    }

    bool stopping() const
    {
        auto lock = model.read_lock();
        return model.shutdown;
    }

    void run()
    {
        while (!stopping())
        {
            const auto seen_generation = generation();
            const auto registries = finder.find_settled(model, settings.discovery_settle_limit, gate,
                                                        "Registration", "a registry");
            if (registries.empty())
            {
                if (finder.discovered)
                {
                    set_peer_to_peer(true);
                }
                wait_for_registry(seen_generation, finder.discovered ? settings.backoff_max : pause.failed());
                continue;
            }
            // The registries tried since the last one that worked, best first. When one fails, the
            // next is the best known by then: one found while the node used another counts too.
            std::vector<std::string> tried;
            for (auto next = registries.front(); !next.empty();)
            {
                bool healthy = false;
                const auto result = serve(next, healthy);
                if (result == outcome::stopped)
                {
                    unregister();
                    return;
                }
                if (healthy)
                {
                    tried.clear();
                }
                tried.push_back(next);
                const auto failed = next;
                next = finder.next_untried(tried, gate, "Registration", "a registry");
                if (!next.empty())
                {
                    slog::log(gate, slog::severities::warning)
                        << "Registration: the registry at " << slog::peer_text(failed)
                        << " cannot be used; trying " << slog::peer_text(next);
                }
            }
            const auto wait = pause.failed();
            slog::log(gate, slog::severities::warning)
                << "Registration: no registry can be used; trying again in " << wait.count() / 1000.0 << " s";
            wait_for_shutdown(wait);
        }
        unregister();
    }

    // Leaves the registry cleanly: deleting the node deletes everything under it.
    void unregister()
    {
        if (!node_registered || current.empty())
        {
            return;
        }
        if (call("DELETE", resource_url(current, types::node, node_id), {}, "unregistering the node"))
        {
            slog::log(gate, slog::severities::info) << "Registration: unregistered the node " << u8(node_id)
                                                    << " from the registry at " << slog::peer_text(current);
        }
        node_registered = false;
        registered.clear();
    }
};

std::vector<std::string> api_finder::find_or_log(slog::base_gate& gate, const std::string& what,
                                                 const std::string& api) const
{
    try
    {
        return find ? find() : std::vector<std::string>{};
    }
    catch (const std::exception& e)
    {
        slog::log(gate, slog::severities::error) << what << ": cannot look for " << api << ": " << e.what();
        return {};
    }
}

std::vector<std::string> api_finder::find_settled(nmos::node_model& model, std::chrono::milliseconds limit,
                                                  slog::base_gate& gate, const std::string& what,
                                                  const std::string& api) const
{
    if (settled)
    {
        const auto deadline = clock::now() + limit;
        auto lock = model.read_lock();
        model.condition.wait_until(lock, deadline, [&] { return model.shutdown || settled(); });
    }
    return find_or_log(gate, what, api);
}

std::string api_finder::next_untried(const std::vector<std::string>& tried, slog::base_gate& gate,
                                     const std::string& what, const std::string& api) const
{
    for (const auto& base : find_or_log(gate, what, api))
    {
        if (std::find(tried.begin(), tried.end(), base) == tried.end())
        {
            return base;
        }
    }
    return {};
}

node_registration::node_registration(nmos::node_model& model, api_finder finder,
                                     client_tls_provider client_tls, peer_to_peer_listener peer_to_peer,
                                     const behaviour_settings& settings, slog::base_gate& gate)
    : impl_(
          new impl(model, std::move(finder), std::move(client_tls), std::move(peer_to_peer), settings, gate))
{
}

node_registration::~node_registration() = default;

void node_registration::run()
{
    impl_->run();
}

} // namespace experimental
} // namespace nmos
