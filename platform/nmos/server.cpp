/*
 * Runs the HTTP listeners and background threads of one node as a unit that can be opened, closed
 * and opened again. While closed, api_router() gathers one router per port; open() clears the
 * model's shutdown flag, starts a listener for each router and then the threads, and close() ends
 * the threads before the listeners. Both hold the mutex until the work is done, so the tasks they
 * return are already complete. A thread function must not call back into the server, because
 * close() joins it while holding that mutex.
 */
#include "nmos/server.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "nmos/model.h"

namespace nmos
{

// Lives on the heap, so moving the server does not move the maps that the listener and route
// lambdas point into.
struct server::impl
{
    node_model& model;
    http::server_options options;
    http::request_observer observer;
    std::map<unsigned short, std::unique_ptr<http::router>> routers;
    std::map<unsigned short, std::vector<std::string>> api_names;
    std::vector<std::function<void()>> thread_functions;

    mutable std::mutex mutex;
    // Declared after the routers, so it is destroyed before the routers its listener callbacks
    // use.
    std::unique_ptr<http::server> http;
    std::vector<std::thread> threads;

    impl(node_model& model, http::server_options options) : model(model), options(std::move(options)) {}

    void stop_threads()
    {
        {
            // The lock ends before notify() and join(): a thread that needs the model lock to see
            // the flag could otherwise never finish.
            auto lock = model.write_lock();
            model.shutdown = true;
        }
        model.notify();
        for (auto& thread : threads)
        {
            thread.join();
        }
        threads.clear();
    }

    void do_close()
    {
        if (!http && threads.empty())
        {
            return;
        }
        stop_threads();
        if (http)
        {
            http->close();
            http.reset();
        }
    }
};

namespace
{
std::string json_list(const std::vector<std::string>& names)
{
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        // "node" and "connection" give ["node/","connection/"]. Names go in unescaped, so they
        // must not contain quotes or backslashes.
        out += (i ? ",\"" : "\"") + names[i] + "/\"";
    }
    return out + "]";
}
} // namespace

server::server(node_model& model, http::server_options options) : impl_(new impl(model, std::move(options)))
{
}

server::server(server&& other) noexcept = default;
server& server::operator=(server&& other) noexcept
{
    if (this != &other)
    {
        // Null after a move, when the server may only be assigned to or destroyed. The lock's
        // block ends before the old impl, which owns the mutex, is destroyed.
        if (impl_)
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            impl_->do_close();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

server::~server()
{
    if (impl_)
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->do_close();
    }
}

http::router& server::api_router(unsigned short port, const std::string& api_name)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->http)
    {
        throw std::logic_error("cannot add an API to an open server");
    }
    auto& router = impl_->routers[port];
    auto& names = impl_->api_names[port];
    if (!router)
    {
        router.reset(new http::router);
        // The API base resources of the port: "/" lists "x-nmos/", "/x-nmos" the APIs on the port.
        router->add("GET", "/",
                    [](const http::request&, http::response& res, const http::route_parameters&)
                    { http::set_json(res, 200, "[\"x-nmos/\"]"); });
        // The names are read at request time through a reference that std::map keeps valid as
        // ports are added, so APIs mounted later are listed too.
        router->add("GET", "/x-nmos",
                    [&names](const http::request&, http::response& res, const http::route_parameters&)
                    { http::set_json(res, 200, json_list(names)); });
    }
    if (!api_name.empty() && std::find(names.begin(), names.end(), api_name) == names.end())
    {
        names.push_back(api_name);
    }
    return *router;
}

void server::add_thread_function(std::function<void()> function)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->thread_functions.push_back(std::move(function));
}

void server::set_request_observer(http::request_observer observer)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

pplx::task<void> server::open()
{
    try
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->http)
        {
            return pplx::task_from_result();
        }
        {
            // Cleared before any thread starts, or the flag left by an earlier close() would still
            // tell the new threads to end.
            auto model_lock = impl_->model.write_lock();
            impl_->model.shutdown = false;
        }
        // Kept local until its open() succeeds, so a throw before that leaves impl_->http null and
        // the server closed.
        auto http = std::make_unique<http::server>(impl_->options);
        for (auto& entry : impl_->routers)
        {
            auto* router = entry.second.get();
            http->add_listener(entry.first, [router](const http::request& req, http::response& res)
                               { router->handle(req, res); });
        }
        http->set_observer(impl_->observer);
        http->open();
        impl_->http = std::move(http);
        try
        {
            for (auto& function : impl_->thread_functions)
            {
                // Each thread gets a copy, so the list serves the next open() too; a function
                // added while open starts only then.
                impl_->threads.emplace_back(function);
            }
        }
        catch (...)
        {
            // Joins the threads already started and closes the listeners, which needs impl_->http
            // to be set before the loop.
            impl_->do_close();
            throw;
        }
        return pplx::task_from_result();
    }
    catch (...)
    {
        return pplx::task_from_exception<void>(std::current_exception());
    }
}

pplx::task<void> server::close()
{
    try
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->do_close();
        return pplx::task_from_result();
    }
    catch (...)
    {
        return pplx::task_from_exception<void>(std::current_exception());
    }
}

bool server::is_open() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->http != nullptr;
}

unsigned short server::bound_port(unsigned short port) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->http ? impl_->http->bound_port(port) : 0;
}

} // namespace nmos
