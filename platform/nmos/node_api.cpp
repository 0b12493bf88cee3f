#include "nmos/node_api.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nmos/http_client.h"
#include "nmos/model.h"
#include "nmos/request_jobs.h"
#include "nmos/schema_check.h"
#include "nmos/sdp.h"
#include "nmos/server_json.h"
#include "nmos/slog_repeat.h"

namespace nmos
{

namespace
{

using server_json::key;
using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

struct collection
{
    const char* path;       // "devices"
    const nmos::type* kind; // types::device
    const char* singular;   // "device", for error texts
};

const collection collections[] = {
    {"devices", &types::device, "device"},
    {"sources", &types::source, "source"},
    {"flows", &types::flow, "flow"},
    {"senders", &types::sender, "sender"},
    {"receivers", &types::receiver, "receiver"},
};

// Bounds of the fetch of a sender's transport file for PUT receivers/{id}/target, and how many of
// those requests are served at once (the others are answered 503).
const std::chrono::milliseconds manifest_timeout{5000};
const std::size_t manifest_max_bytes = 64 * 1024;
const std::size_t max_manifest_fetches = 4;

// The JSON text of a collection of one set, kept between requests: serialising every resource again
// for every GET is most of the cost of a list. The text is reused while the set's change count of
// the collection's type holds: every insertion, change or erasure of a resource of that type raises
// it.
class collection_cache
{
public:
    // Shared, so that the text is copied into an answer after the model's lock is let go.
    std::shared_ptr<const std::string> get(const resources& set, const nmos::type& kind)
    {
        const auto changes = change_count(set, kind);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (text_ && changes == changes_)
            {
                return text_;
            }
        }
        // Made from the resources' own texts, so that a change of one sender serializes that one.
        std::vector<std::shared_ptr<const std::string>> parts;
        std::size_t size = 2;
        for (const auto& r : set)
        {
            if (r.type == kind)
            {
                parts.push_back(data_text(r));
                size += parts.back()->size() + 1;
            }
        }
        auto text = std::make_shared<std::string>();
        text->reserve(size);
        *text += '[';
        for (const auto& part : parts)
        {
            if (text->size() > 1)
            {
                *text += ',';
            }
            *text += *part;
        }
        *text += ']';
        std::lock_guard<std::mutex> lock(mutex_);
        changes_ = changes;
        text_ = text;
        return text;
    }

private:
    std::mutex mutex_;
    std::uint64_t changes_ = 0;
    std::shared_ptr<const std::string> text_;
};

// Runs the slow part of PUT receivers/{id}/target (the fetch of the sender's transport file, then
// the connection) on threads of its own, at most `limit` requests at once, so that a sender that
// never answers holds none of the server's threads. The threads start when first needed and end
// with the worker, which first ends the fetches under way (a stop waits for no sender) and then
// finishes the requests it took.
class target_worker
{
public:
    explicit target_worker(std::size_t limit) : limit_(limit) {}

    ~target_worker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        fetches_.request();
        wake_.notify_all();
        for (auto& thread : threads_)
        {
            thread.join();
        }
    }

    target_worker(const target_worker&) = delete;
    target_worker& operator=(const target_worker&) = delete;

    http::fetch_stop& fetches() { return fetches_; }

    // False when `limit` requests are under way already.
    bool try_run(std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (under_way_ >= limit_)
        {
            return false;
        }
        if (threads_.size() <= under_way_)
        {
            threads_.emplace_back([this] { run(); });
        }
        ++under_way_;
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return true;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        serve_request_jobs(lock, wake_, jobs_, stopping_, [this] { --under_way_; });
    }

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<request_job> jobs_;
    std::vector<std::thread> threads_;
    std::size_t under_way_ = 0;
    bool stopping_ = false;
    http::fetch_stop fetches_;
};

const slog::nil_gate no_log;

// Connects (or disconnects) the receiver as an immediate activation through the Connection API's
// road; 202 answers with the request's body.
void connect(const receiver_patcher& patcher, const nmos::id& id, web::json::value patch,
             const web::json::value& body, http::response& res)
{
    auto activation = web::json::value::object(true);
    activation[key("mode")] = web::json::value::string(key("activate_immediate"));
    patch[key("activation")] = activation;
    const auto result = patcher(id, patch);
    if (result.first >= 400)
    {
        http::set_error(res, result.first, result.second);
        return;
    }
    server_json::set_body(res, 202, body);
}

// Subscribes the receiver to the sender of `body`, whose transport file is at `url`. The client is
// told only why the transport file could not be had, in one fixed word: the details (what answered
// at the address, and how) would make the node a probe of any host it reaches, so they go to the
// log alone.
void subscribe(const receiver_patcher& patcher, const nmos::id& id, const web::json::value& body,
               const std::string& url, http::fetch_stop& stop, slog::repeat_limiter& limiter,
               const slog::base_gate& gate, http::response& res)
{
    const std::string cannot = "cannot get the Sender's transport file";
    const auto refuse = [&](const char* word, const std::string& detail)
    {
        if (limiter.admit(gate, "cannot get a Sender's transport file", slog::severities::warning,
                          slog::current_client()))
        {
            slog::log(gate, slog::severities::warning)
                << "PUT target of the receiver " << to_utf8string(id) << ": " << cannot << " from "
                << slog::peer_text(url) << ": " << slog::peer_text(detail);
        }
        http::set_error(res, 400, cannot + ": " + word);
    };
    http::get_result file;
    try
    {
        file = http::get(url, manifest_timeout, manifest_max_bytes, &stop);
    }
    catch (const http::client_error& e)
    {
        switch (e.why())
        {
        case http::client_error::failure::bad_url:
            // Only what the client sent is in this text.
            http::set_error(res, 400, cannot + ": " + e.what());
            return;
        case http::client_error::failure::timeout:
            return refuse("timeout", e.what());
        case http::client_error::failure::too_large:
            return refuse("too large", e.what());
        case http::client_error::failure::refused:
            break;
        }
        return refuse("refused", e.what());
    }
    auto type = file.content_type.substr(0, file.content_type.find(';'));
    type.erase(type.find_last_not_of(' ') + 1);
    if (!type.empty() && !http::header_name_equals(type, "application/sdp"))
    {
        return refuse("not SDP", "the answer's Content-Type is " + type);
    }
    try
    {
        sdp::parse_session_description(file.body);
    }
    catch (const std::exception& e)
    {
        return refuse("not SDP", e.what());
    }
    auto transport_file = web::json::value::object(true);
    transport_file[key("data")] = web::json::value::string(to_string_t(file.body));
    transport_file[key("type")] = web::json::value::string(key("application/sdp"));
    auto patch = web::json::value::object(true);
    patch[key("sender_id")] = body.at(key("id"));
    patch[key("master_enable")] = web::json::value::boolean(true);
    patch[key("transport_file")] = transport_file;
    connect(patcher, id, std::move(patch), body, res);
}

} // namespace

void add_node_api(http::router& router, node_model& model, receiver_patcher patcher,
                  const slog::base_gate* gate)
{
    router.add_parameter_check("id",
                               [](const std::string& id)
                               {
                                   return http::is_nmos_id(id)
                                              ? std::string()
                                              : "\"" + id + "\" is not a valid NMOS id (a lower-case UUID)";
                               });

    router.add("GET", "/x-nmos/node",
               [](const http::request&, http::response& res, const http::route_parameters&)
               { http::set_json(res, 200, "[\"v1.3/\"]"); });
    router.add("GET", "/x-nmos/node/v1.3",
               [](const http::request&, http::response& res, const http::route_parameters&)
               {
                   http::set_json(
                       res, 200,
                       "[\"self/\",\"sources/\",\"flows/\",\"devices/\",\"senders/\",\"receivers/\"]");
               });

    router.add("GET", "/x-nmos/node/v1.3/self",
               [&model](const http::request&, http::response& res, const http::route_parameters&)
               {
                   // Every thread of the server asks for the node's text at once under load: each keeps
                   // its own copy, made again only when the node has changed since, so that the shared
                   // text (whose look-up takes a lock of its own) is not passed from core to core on
                   // every request. Every change of a resource gives it a stamp that no other change in
                   // the process has, so the stamp tells whether the copy is still the node's.
                   struct copy
                   {
                       bool made = false;
                       tai updated;
                       std::string text;
                   };
                   thread_local copy mine;
                   bool found = false;
                   {
                       auto lock = model.read_lock();
                       for (const auto& r : model.node_resources)
                       {
                           if (r.type == types::node)
                           {
                               if (!mine.made || mine.updated != r.updated)
                               {
                                   mine.text = *data_text(r);
                                   mine.updated = r.updated;
                                   mine.made = true;
                               }
                               found = true;
                               break;
                           }
                       }
                   }
                   if (!found)
                   {
                       http::set_error(res, 503, "the node resource has not been made yet");
                       return;
                   }
                   // The copy is this thread's own: the answer's text is made from it outside the lock.
                   http::set_json(res, 200, mine.text);
               });

    for (const auto& c : collections)
    {
        const std::string base = std::string("/x-nmos/node/v1.3/") + c.path;
        const nmos::type* kind = c.kind;
        const std::string singular = c.singular;

        auto cache = std::make_shared<collection_cache>();
        router.add(
            "GET", base,
            [&model, kind, cache](const http::request&, http::response& res, const http::route_parameters&)
            {
                std::shared_ptr<const std::string> text;
                {
                    auto lock = model.read_lock();
                    text = cache->get(model.node_resources, *kind);
                }
                http::set_json(res, 200, *text);
            });

        router.add("GET", base + "/{id}",
                   [&model, kind, singular](const http::request&, http::response& res,
                                            const http::route_parameters& p)
                   {
                       std::shared_ptr<const std::string> text;
                       {
                           auto lock = model.read_lock();
                           const auto found = find_resource(model.node_resources, to_string_t(p.at("id")));
                           if (found != model.node_resources.end() && found->type == *kind)
                           {
                               text = data_text(*found);
                           }
                       }
                       if (!text)
                       {
                           http::set_error(res, 404, "no " + singular + " with the id " + p.at("id"));
                           return;
                       }
                       http::set_json(res, 200, *text);
                   });
    }

    auto worker = std::make_shared<target_worker>(max_manifest_fetches);
    auto limiter = std::make_shared<slog::repeat_limiter>();
    const slog::base_gate* const log = gate ? gate : &no_log;
    router.add(
        "PUT", "/x-nmos/node/v1.3/receivers/{id}/target",
        [&model, patcher, worker, limiter, log](const http::request& req, http::response& res,
                                                const http::route_parameters& p)
        {
            web::json::value body;
            try
            {
                body = server_json::parse_body(req.body);
                schema_check::check_receiver_target(body);
            }
            catch (const std::exception& e)
            {
                http::set_error(res, 400, e.what());
                return;
            }
            const auto id = to_string_t(p.at("id"));
            {
                auto lock = model.read_lock();
                const auto found = find_resource(model.node_resources, id);
                if (found == model.node_resources.end() || found->type != types::receiver)
                {
                    http::set_error(res, 404, "no receiver with the id " + p.at("id"));
                    return;
                }
            }
            if (!patcher)
            {
                http::set_error(res, 501, "this node connects receivers through the Connection API only");
                return;
            }
            const bool disconnect = body.size() == 0;
            if (!disconnect && !body.at(key("manifest_href")).is_string())
            {
                http::set_error(res, 400,
                                "the Sender has no manifest_href, so there is nothing to connect to");
                return;
            }
            // The fetch may take up to its whole time (a sender that accepts and never
            // answers), so it runs on the worker, and the answer comes from there.
            // The router puts its CORS headers on the answer left in `res`, which a deferred
            // answer replaces; so the deferred one gets the same headers here.
            const auto answer_later = [later = res.defer()](http::response answer)
            {
                http::request put;
                put.method = "PUT";
                http::add_cors_headers(put, answer);
                later.complete(std::move(answer));
            };
            // A disconnection waits for its activation, which may wait for the hardware: it
            // runs on the worker too.
            const auto url =
                disconnect ? std::string() : to_utf8string(body.at(key("manifest_href")).as_string());
            auto* const stop = &worker->fetches();
            const bool taken = worker->try_run(
                [patcher, id, body, url, disconnect, stop, answer_later, limiter, log,
                 client = req.remote_address]
                {
                    // The worker's thread serves this client now: what it logs counts as
                    // the client's.
                    const slog::client_scope scope(client);
                    http::response answer;
                    if (disconnect)
                    {
                        auto patch = web::json::value::object(true);
                        patch[key("sender_id")] = web::json::value::null();
                        patch[key("master_enable")] = web::json::value::boolean(false);
                        connect(patcher, id, std::move(patch), body, answer);
                    }
                    else
                    {
                        subscribe(patcher, id, body, url, *stop, *limiter, *log, answer);
                    }
                    answer_later(std::move(answer));
                });
            if (!taken)
            {
                http::response busy;
                http::set_error(busy, 503,
                                disconnect ? "too many target requests are under way at once; try again later"
                                           : "too many Senders' transport files are being fetched at once; "
                                             "try again later");
                answer_later(std::move(busy));
            }
        });
}

void add_manifest_api(http::router& router, node_model& model)
{
    router.add_parameter_check("id",
                               [](const std::string& id)
                               {
                                   return http::is_nmos_id(id)
                                              ? std::string()
                                              : "\"" + id + "\" is not a valid NMOS id (a lower-case UUID)";
                               });
    router.add("GET", "/x-manifest/senders/{id}/manifest",
               [&model](const http::request&, http::response& res, const http::route_parameters& p)
               {
                   const auto id = to_string_t(p.at("id"));
                   std::string data, type;
                   bool found = false;
                   {
                       auto lock = model.read_lock();
                       const auto connection = find_resource(model.connection_resources, id);
                       if (connection != model.connection_resources.end() &&
                           connection->type == types::sender &&
                           connection->data.has_object_field(key("transportfile")))
                       {
                           const auto& file = connection->data.at(key("transportfile"));
                           if (file.has_string_field(key("data")))
                           {
                               found = true;
                               data = to_utf8string(file.at(key("data")).as_string());
                               type = file.has_string_field(key("type"))
                                          ? to_utf8string(file.at(key("type")).as_string())
                                          : std::string("application/sdp");
                           }
                       }
                   }
                   if (!found)
                   {
                       http::set_error(res, 404, "no transport file for a sender with the id " + p.at("id"));
                       return;
                   }
                   res.status = 200;
                   res.body = std::move(data);
                   res.set_header("Content-Type", type);
                   res.set_header("Cache-Control", "no-cache");
               });
}

} // namespace nmos
