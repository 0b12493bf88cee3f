/*
 * Polls System APIs for the global configuration and tells a handler about changes. Each round of
 * run() asks the finder for candidates, tries them with fetch() until one gives a JSON object,
 * passes a new or changed object on through deliver(), then sleeps in wait(). The delivered value
 * links the rounds, since it decides whether the handler is called at all. A failed fetch or a
 * throwing handler is logged and does not end the loop. The handler runs on the thread that called
 * run().
 */
#include "nmos/system_api_client.h"

#include <optional>
#include <string>
#include <vector>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include "nmos/model.h"
#include "nmos/registry_client.h"
#include "nmos/slog.h"

namespace nmos
{
namespace experimental
{

namespace
{
typedef std::chrono::steady_clock clock;
}

// The model and the gate are held by reference and must outlive the client; the settings are
// copied, so later changes to the caller's do not reach it.
struct system_api_client::impl
{
    nmos::node_model& model;
    api_finder finder;
    client_tls_provider client_tls;
    system_params_callback handler;
    behaviour_settings settings;
    slog::base_gate& gate;
    backoff pause;

    // What the handler was last given: nothing yet, a global resource, or null (cleared).
    std::optional<web::json::value> delivered;
    // The base URL of the last delivery, kept so that a later null can name the API whose
    // configuration is withdrawn.
    std::string delivered_from;
    // Keeps "none found" to one log line until a fetch succeeds again, however many rounds find
    // nothing.
    bool none_found_reported = false;

    impl(nmos::node_model& model, api_finder finder, client_tls_provider client_tls,
         system_params_callback handler, const behaviour_settings& settings, slog::base_gate& gate)
        : model(model), finder(std::move(finder)), client_tls(std::move(client_tls)),
          handler(std::move(handler)), settings(settings), gate(gate), pause(settings)
    {
    }

    void report(slog::severity level, const std::string& url, const std::string& text)
    {
        if (!gate.accepts_severity(level))
        {
            return;
        }
        slog::log_statement statement(gate, level);
        try
        {
            const web::uri uri(utility::conversions::to_string_t(url));
            statement.request(uri, utility::conversions::to_string_t("GET"), uri.host());
        }
        catch (const std::exception&)
        {
            // an unparsable URL is still named in the text
        }
        statement << text;
    }

    // The global configuration resource of one System API, or nothing when it cannot give one.
    std::optional<web::json::value> fetch(const std::string& base)
    {
        const auto url = base + "/global";
        http::client_options options;
        options.timeout = settings.system_request_timeout;
        // The System API's address came from DNS-SD, or from the settings: either way shown bounded.
        const auto shown_url = slog::peer_text(url);
        try
        {
            if (url.compare(0, 8, "https://") == 0)
            {
                // Asked for at each https fetch and inside the try, so a provider that throws a
                // std::exception counts as a failed API and the next one is tried.
                options.tls = client_tls ? client_tls() : nullptr;
            }
            const auto res = http::send_request("GET", url, {}, options);
            if (res.status != 200)
            {
                report(slog::severities::warning, url,
                       "System API: GET " + shown_url + " answered " + std::to_string(res.status) + " " +
                           slog::peer_text(res.reason));
                return std::nullopt;
            }
            web::json::value global;
            try
            {
                global = web::json::value::parse(utility::conversions::to_string_t(res.body));
            }
            catch (const std::exception& e)
            {
                report(slog::severities::warning, url,
                       "System API: GET " + shown_url +
                           " answered with no valid JSON: " + slog::peer_text(e.what()));
                return std::nullopt;
            }
            // Null is refused here with the other non-objects, so a null in delivered can only
            // mean that the configuration was cleared.
            if (!global.is_object())
            {
                report(slog::severities::warning, url,
                       "System API: GET " + shown_url + " answered with JSON that is not an object");
                return std::nullopt;
            }
            report(slog::severities::more_info, url, "System API: GET " + shown_url + " answered 200 OK");
            return global;
        }
        catch (const std::exception& e)
        {
            report(slog::severities::warning, url, "System API: " + slog::peer_text(e.what()));
            return std::nullopt;
        }
    }

    void deliver(const std::string& base, const web::json::value& global)
    {
        // Recorded before the handler runs, so a handler that throws is not called again with the
        // same resource on the next poll. base may be delivered_from itself, which std::string
        // assignment allows.
        delivered = global;
        delivered_from = base;
        if (global.is_null())
        {
            slog::log(gate, slog::severities::info)
                << "System API: the global configuration is no longer available";
        }
        else
        {
            slog::log(gate, slog::severities::info)
                << "System API: new global configuration from " << slog::peer_text(base);
        }
        try
        {
            web::uri uri;
            // A base that does not parse leaves uri empty, and the handler is still called with
            // the resource.
            try
            {
                uri = web::uri(utility::conversions::to_string_t(base));
            }
            catch (const std::exception&)
            {
            }
            handler(uri, global);
        }
        catch (const std::exception& e)
        {
            slog::log(gate, slog::severities::error)
                << "System API: the system parameters handler failed: " << slog::peer_text(e.what());
        }
        catch (...)
        {
            slog::log(gate, slog::severities::error) << "System API: the system parameters handler failed";
        }
    }

    std::uint64_t generation() const { return finder.current_generation(); }

    // Waits for the next look: the deadline, a change of what was found, or shutdown.
    void wait(std::uint64_t seen_generation, std::chrono::milliseconds wait)
    {
        const auto deadline = clock::now() + wait;
        auto lock = model.read_lock();
        // The predicate is tested before the first sleep, so a generation that has already moved
        // on from seen_generation ends the wait at once.
        model.condition.wait_until(lock, deadline,
                                   [&] { return model.shutdown || generation() != seen_generation; });
    }

    bool stopping() const
    {
        auto lock = model.read_lock();
        return model.shutdown;
    }

    void run()
    {
        // The first search, and the one after every System API failed, waits for discovery to
        // settle; the polls between take what is known.
        bool settle = true;
        while (!stopping())
        {
            // Read before the search: a change that comes while searching or fetching then differs
            // from this value and cuts the following wait short. Read afterwards, it would go
            // unnoticed until the deadline.
            const auto seen_generation = generation();
            const auto apis = settle ? finder.find_settled(model, settings.discovery_settle_limit, gate,
                                                           "System API", "a System API")
                                     : finder.find_or_log(gate, "System API", "a System API");

            // When one fails, the next is the best known by then, found since the search too.
            std::optional<web::json::value> global;
            std::string from;
            std::vector<std::string> tried;
            for (auto base = apis.empty() ? std::string() : apis.front(); !base.empty();
                 base = finder.next_untried(tried, gate, "System API", "a System API"))
            {
                // Noted before the fetch, so that next_untried is told of this base if it fails.
                // An empty string from the finder ends the round.
                tried.push_back(base);
                global = fetch(base);
                if (global)
                {
                    from = base;
                    break;
                }
            }
            settle = !global;

            if (global)
            {
                none_found_reported = false;
                pause.reset();
                // Only the content is compared, so the same resource from another API causes no
                // call. An unset delivered lets the first one through.
                if (!delivered || *delivered != *global)
                {
                    deliver(from, *global);
                }
                wait(seen_generation, settings.system_poll_interval);
                continue;
            }
            // With nothing delivered yet, or null delivered already, there is nothing to withdraw;
            // hence null goes out once per loss and not at start-up.
            if (delivered && !delivered->is_null())
            {
                deliver(delivered_from, web::json::value::null());
            }
            if (apis.empty())
            {
                if (!none_found_reported)
                {
                    none_found_reported = true;
                    slog::log(gate, slog::severities::info) << "System API: none found";
                }
                // With finder.discovered set, the wait is backoff_max at once and the backoff does
                // not advance; without it, the next pause of the backoff is taken.
                wait(seen_generation, finder.discovered ? settings.backoff_max : pause.failed());
                continue;
            }
            const auto pause_time = pause.failed();
            slog::log(gate, slog::severities::warning)
                << "System API: no System API gave the global configuration; trying again in "
                << pause_time.count() / 1000.0 << " s";
            wait(seen_generation, pause_time);
        }
    }
};

system_api_client::system_api_client(nmos::node_model& model, api_finder finder,
                                     client_tls_provider client_tls, system_params_callback handler,
                                     const behaviour_settings& settings, slog::base_gate& gate)
    : impl_(new impl(model, std::move(finder), std::move(client_tls), std::move(handler), settings, gate))
{
}

// Defined here, where impl is complete; a unique_ptr cannot delete the type that the header only
// declares.
system_api_client::~system_api_client() = default;

void system_api_client::run()
{
    impl_->run();
}

} // namespace experimental
} // namespace nmos
