#pragma once

// A small registry of the tests' own on loopback (IS-04 v1.3 Registration API): it records every
// request and answers as a registry does, or as told.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nmos/http_router.h"
#include "nmos/http_server.h"
#include "server_fixture.h"

namespace server_test
{

// What build_node makes, and so what a registry holds of a node once it is registered.
const std::size_t node_resource_count = 10;

// One request the registry got, and its answer.
struct registry_event
{
    std::string method;
    std::string path;
    std::string type; // POST resource: the type posted; DELETE: the plural type of the path
    std::string id;   // the resource (or node, for heartbeats) concerned
    std::string version;
    std::string body;
    unsigned int status = 0;

    bool is_heartbeat() const { return method == "POST" && path.find("/health/nodes/") != std::string::npos; }
    bool is_post() const { return method == "POST" && !is_heartbeat(); }
    bool is_delete() const { return method == "DELETE"; }
};

// A Registration API v1.3 that keeps what it is given with the referential integrity checks of a
// registry (a child needs its parent; deleting a parent deletes its children).
class test_registry
{
public:
    // Answers a request with this status instead of the normal one when it returns non-zero.
    typedef std::function<unsigned int(const registry_event&)> override_function;

    explicit test_registry(unsigned short port = 0, const std::string& address = "127.0.0.1")
    {
        nmos::http::server_options options;
        options.address = address;
        address_ = address;
        options.threads = 2;
        server_.reset(new nmos::http::server(options));
        router_.add("POST", "/x-nmos/registration/v1.3/resource",
                    [this](const nmos::http::request& req, nmos::http::response& res,
                           const nmos::http::route_parameters&) { post_resource(req, res); });
        router_.add("DELETE", "/x-nmos/registration/v1.3/resource/{type}/{id}",
                    [this](const nmos::http::request& req, nmos::http::response& res,
                           const nmos::http::route_parameters& params)
                    { delete_resource(req, res, params); });
        router_.add("POST", "/x-nmos/registration/v1.3/health/nodes/{id}",
                    [this](const nmos::http::request& req, nmos::http::response& res,
                           const nmos::http::route_parameters& params) { heartbeat(req, res, params); });
        server_->add_listener(port, [this](const nmos::http::request& req, nmos::http::response& res)
                              { router_.handle(req, res); });
        port_ = port;
    }

    ~test_registry() { server_->close(); }

    void start()
    {
        server_->open();
        port_ = server_->bound_port(port_);
    }
    void stop() { server_->close(); }

    unsigned short port() const { return port_; }

    void set_override(override_function function)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        override_ = std::move(function);
    }

    // The error and debug texts of the answers that the override gives ("told to" and none unless set).
    void set_override_texts(std::string error, std::string debug)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        override_error_ = std::move(error);
        override_debug_ = std::move(debug);
    }

    // Garbage collection: the registry forgets everything.
    // Answers how many requests came before it: a heartbeat may arrive at any moment.
    std::size_t forget()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        held_.clear();
        return events_.size();
    }

    // Puts a resource in the registry as if it had been registered before.
    void hold(const std::string& type, const std::string& id, const std::string& parent = {})
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        held_[id] = {type, parent, "0:0"};
    }

    std::vector<registry_event> events() const
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return events_;
    }

    std::size_t held_count() const
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return held_.size();
    }

    bool holds(const std::string& id) const
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return held_.count(id) != 0;
    }

    std::string held_version(const std::string& id) const
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto found = held_.find(id);
        return found == held_.end() ? std::string() : found->second.version;
    }

    // Waits until the events satisfy the condition.
    bool wait_for(const std::function<bool(const std::vector<registry_event>&)>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return condition(events_); });
    }

    std::string base() const
    {
        return "http://" + address_ + ":" + std::to_string(port_) + "/x-nmos/registration/v1.3";
    }

private:
    struct entry
    {
        std::string type;
        std::string parent;
        std::string version;
    };

    unsigned int overridden(const registry_event& event) { return override_ ? override_(event) : 0; }

    void record(registry_event event, nmos::http::response& res)
    {
        event.status = res.status;
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    void post_resource(const nmos::http::request& req, nmos::http::response& res)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        registry_event event{"POST", req.target, {}, {}, {}, req.body, 0};
        web::json::value body;
        try
        {
            body = web::json::value::parse(T(req.body.c_str()));
            event.type = U8(body.at(T("type")).as_string());
            event.id = U8(body.at(T("data")).at(T("id")).as_string());
            event.version = U8(body.at(T("data")).at(T("version")).as_string());
        }
        catch (const std::exception& e)
        {
            nmos::http::set_error(res, 400, std::string("bad body: ") + e.what());
            return record(event, res);
        }
        if (const auto status = overridden(event))
        {
            nmos::http::set_error(res, status, override_error_, override_debug_);
            return record(event, res);
        }
        std::string parent;
        std::string parent_type;
        if (event.type == "device")
        {
            parent = U8(body.at(T("data")).at(T("node_id")).as_string());
            parent_type = "node";
        }
        else if (event.type != "node")
        {
            parent = U8(body.at(T("data")).at(T("device_id")).as_string());
            parent_type = "device";
        }
        if (!parent.empty() && (held_.count(parent) == 0 || held_[parent].type != parent_type))
        {
            nmos::http::set_error(res, 400, "parent " + parent + " is not registered");
            return record(event, res);
        }
        const bool update = held_.count(event.id) != 0;
        held_[event.id] = {event.type, parent, event.version};
        nmos::http::set_json(res, update ? 200 : 201, U8(body.at(T("data")).serialize()));
        res.set_header("Location", "/x-nmos/registration/v1.3/resource/" + event.type + "s/" + event.id);
        record(event, res);
    }

    void erase(const std::string& id)
    {
        held_.erase(id);
        std::vector<std::string> children;
        for (const auto& e : held_)
        {
            if (e.second.parent == id)
            {
                children.push_back(e.first);
            }
        }
        for (const auto& child : children)
        {
            erase(child);
        }
    }

    void delete_resource(const nmos::http::request& req, nmos::http::response& res,
                         const nmos::http::route_parameters& params)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        registry_event event{"DELETE", req.target, params.at("type"), params.at("id"), {}, {}, 0};
        if (const auto status = overridden(event))
        {
            nmos::http::set_error(res, status, override_error_, override_debug_);
            return record(event, res);
        }
        if (held_.count(event.id) == 0)
        {
            nmos::http::set_error(res, 404, "not registered");
            return record(event, res);
        }
        erase(event.id);
        res.status = 204;
        record(event, res);
    }

    void heartbeat(const nmos::http::request& req, nmos::http::response& res,
                   const nmos::http::route_parameters& params)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        registry_event event{"POST", req.target, "node", params.at("id"), {}, {}, 0};
        if (const auto status = overridden(event))
        {
            nmos::http::set_error(res, status, override_error_, override_debug_);
            return record(event, res);
        }
        if (held_.count(event.id) == 0 || held_[event.id].type != "node")
        {
            nmos::http::set_error(res, 404, "no such node");
            return record(event, res);
        }
        nmos::http::set_json(res, 200, "{\"health\": \"1700000000\"}");
        record(event, res);
    }

    std::unique_ptr<nmos::http::server> server_;
    nmos::http::router router_;
    std::string address_;
    unsigned short port_ = 0;
    // Recursive, so that the conditions a test waits for can ask the registry what it holds.
    mutable std::recursive_mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::vector<registry_event> events_;
    std::map<std::string, entry> held_;
    override_function override_;
    std::string override_error_ = "told to";
    std::string override_debug_;
};

} // namespace server_test
