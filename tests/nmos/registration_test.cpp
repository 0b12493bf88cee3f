// Registration with a registry (IS-04 v1.3 Registration API): a small registry of the test's own on
// loopback records every request and answers as a registry does, or as told.

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

#include "nmos/http_router.h"
#include "nmos/http_server.h"
#include "nmos/node_behaviour.h"
#include "nmos/registration.h"
#include "schema_validation.h"
#include "server_fixture.h"

namespace
{

using namespace server_test;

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

    explicit test_registry(unsigned short port = 0, nmos::http::server_options options = {})
    {
        options.address = "127.0.0.1";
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
        return "http://127.0.0.1:" + std::to_string(port_) + "/x-nmos/registration/v1.3";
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
            nmos::http::set_error(res, status, "told to");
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
            nmos::http::set_error(res, status, "told to");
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
            nmos::http::set_error(res, status, "told to");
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
    unsigned short port_ = 0;
    // Recursive, so that the conditions a test waits for can ask the registry what it holds.
    mutable std::recursive_mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::vector<registry_event> events_;
    std::map<std::string, entry> held_;
    override_function override_;
};

// Runs the node's behaviour on a thread of its own, as the node server does from open to close.
class behaviour_runner
{
public:
    behaviour_runner(nmos::node_model& model, slog::base_gate& gate,
                     nmos::experimental::node_implementation implementation = {})
        : model_(model), gate_(gate), implementation_(std::move(implementation))
    {
    }
    ~behaviour_runner() { stop(); }

    void start()
    {
        {
            auto lock = model_.write_lock();
            model_.shutdown = false;
        }
        thread_ = std::thread([this]
                              { nmos::experimental::node_behaviour_thread(model_, implementation_, gate_); });
    }

    void stop()
    {
        if (!thread_.joinable())
        {
            return;
        }
        {
            auto lock = model_.write_lock();
            model_.shutdown = true;
        }
        model_.notify();
        thread_.join();
    }

private:
    nmos::node_model& model_;
    slog::base_gate& gate_;
    nmos::experimental::node_implementation implementation_;
    std::thread thread_;
};

int rank(const std::string& type)
{
    static const std::vector<std::string> order{"node", "device", "source", "flow", "sender", "receiver"};
    const auto found = std::find(order.begin(), order.end(), type);
    return found == order.end() ? 99 : static_cast<int>(found - order.begin());
}

// The rank of the plural type of a DELETE path.
int plural_rank(const std::string& types)
{
    return rank(types.substr(0, types.size() - 1));
}

std::size_t count(const std::vector<registry_event>& events,
                  const std::function<bool(const registry_event&)>& what)
{
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), what));
}

void set_number(nmos::settings& settings, const char* key, double value)
{
    settings[T(key)] = web::json::value::number(value);
}

// Fast timing, so that heartbeats and back-off take milliseconds.
void write_fast_timing(nmos::settings& settings)
{
    set_number(settings, "registration_heartbeat_interval", 0.05);
    set_number(settings, "registration_request_timeout", 5);
    set_number(settings, "discovery_backoff_min", 0.02);
    set_number(settings, "discovery_backoff_max", 0.08);
    set_number(settings, "discovery_backoff_factor", 2);
}

const std::size_t node_resource_count = 10; // what build_node makes

class RegistrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        write_settings(model.settings, free_port(), free_port(), free_port());
        write_fast_timing(model.settings);
        build_node(model, ids);
    }

    void use_registry(unsigned short port)
    {
        model.settings[T("registry_address")] = web::json::value::string(T("127.0.0.1"));
        model.settings[T("registration_port")] = web::json::value::number(port);
    }

    // Waits until the registry holds every resource of the node.
    bool wait_registered(test_registry& registry)
    {
        return registry.wait_for([&](const std::vector<registry_event>&)
                                 { return registry.held_count() == node_resource_count; });
    }

    void change_label(const nmos::id& id, const char* label)
    {
        {
            auto lock = model.write_lock();
            nmos::modify_resource(model.node_resources, id,
                                  [&](nmos::resource& r)
                                  { r.data[T("label")] = web::json::value::string(T(label)); });
        }
        model.notify();
    }

    void erase(const nmos::id& id)
    {
        {
            auto lock = model.write_lock();
            nmos::erase_resource(model.node_resources, id);
        }
        model.notify();
    }

    std::string version_of(const nmos::id& id)
    {
        auto lock = model.read_lock();
        return U8(nmos::find_resource(model.node_resources, id)->data.at(T("version")).as_string());
    }

    nmos::node_model model;
    node_ids ids;
    recording_gate gate;
};

TEST_F(RegistrationTest, RegistersTheNodeThenEveryResourceInDependencyOrderWithValidBodies)
{
    test_registry registry;
    registry.start();
    use_registry(registry.port());
    behaviour_runner behaviour(model, gate);
    behaviour.start();
    ASSERT_TRUE(wait_registered(registry));
    behaviour.stop();

    std::vector<registry_event> posts;
    for (const auto& e : registry.events())
    {
        if (e.is_post())
        {
            posts.push_back(e);
        }
    }
    ASSERT_EQ(posts.size(), node_resource_count);
    EXPECT_EQ(posts.front().type, "node");
    EXPECT_EQ(posts.front().id, U8(ids.node));
    EXPECT_EQ(posts.front().status, 201u);
    for (std::size_t i = 1; i < posts.size(); ++i)
    {
        EXPECT_LE(rank(posts[i - 1].type), rank(posts[i].type))
            << posts[i - 1].type << " posted before " << posts[i].type;
        EXPECT_EQ(posts[i].status, 201u) << posts[i].type << " " << posts[i].id;
    }

    // What the node posts is what the Registration API takes.
    std::vector<schema_check::Case> cases;
    for (const auto& post : posts)
    {
        cases.push_back({post.type + " " + post.id,
                         schema_check::is04("registrationapi-resource-post-request.json"),
                         web::json::value::parse(T(post.body.c_str()))});
    }
    EXPECT_TRUE(schema_check::validate(cases));

    // Leaving: the node is deleted, which takes everything under it.
    const auto events = registry.events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().is_delete());
    EXPECT_EQ(events.back().path, "/x-nmos/registration/v1.3/resource/nodes/" + U8(ids.node));
    EXPECT_EQ(registry.held_count(), 0u);
}

TEST_F(RegistrationTest, HeartbeatsKeepTheNodeAndA404HeartbeatRegistersEverythingAgainInOrder)
{
    test_registry registry;
    registry.start();
    use_registry(registry.port());
    behaviour_runner behaviour(model, gate);
    behaviour.start();
    ASSERT_TRUE(wait_registered(registry));

    const auto heartbeat_of_node = [&](const registry_event& e)
    { return e.is_heartbeat() && e.id == U8(ids.node) && e.status == 200; };
    ASSERT_TRUE(registry.wait_for([&](const std::vector<registry_event>& events)
                                  { return count(events, heartbeat_of_node) >= 3; }));
    for (const auto& e : registry.events())
    {
        if (e.is_heartbeat())
        {
            EXPECT_EQ(e.path, "/x-nmos/registration/v1.3/health/nodes/" + U8(ids.node));
        }
    }

    // The registry garbage-collects the node: the next heartbeat is answered 404.
    const auto before = registry.forget();
    ASSERT_TRUE(registry.wait_for(
        [&](const std::vector<registry_event>& events)
        { return events.size() > before && registry.held_count() == node_resource_count; }));
    const auto events = registry.events();
    std::vector<registry_event> after(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(after.front().is_heartbeat());
    EXPECT_EQ(after.front().status, 404u);
    std::vector<registry_event> posts;
    for (const auto& e : after)
    {
        if (e.is_post())
        {
            posts.push_back(e);
        }
    }
    ASSERT_EQ(posts.size(), node_resource_count);
    EXPECT_EQ(posts.front().type, "node");
    for (std::size_t i = 1; i < posts.size(); ++i)
    {
        EXPECT_LE(rank(posts[i - 1].type), rank(posts[i].type));
        EXPECT_EQ(posts[i].status, 201u) << "refused: " << posts[i].type << " " << posts[i].id;
    }
}

TEST_F(RegistrationTest, FollowsTheModelNewVersionsArePostedAndErasedResourcesDeletedChildrenFirst)
{
    test_registry registry;
    registry.start();
    use_registry(registry.port());
    behaviour_runner behaviour(model, gate);
    behaviour.start();
    ASSERT_TRUE(wait_registered(registry));

    // A changed sender is posted again with its new version, and the registry answers 200 (update).
    change_label(ids.video_sender, "renamed");
    const auto version = version_of(ids.video_sender);
    ASSERT_TRUE(registry.wait_for([&](const std::vector<registry_event>&)
                                  { return registry.held_version(U8(ids.video_sender)) == version; }));
    const auto events = registry.events();
    const auto update =
        std::find_if(events.rbegin(), events.rend(),
                     [&](const registry_event& e) { return e.is_post() && e.id == U8(ids.video_sender); });
    ASSERT_NE(update, events.rend());
    EXPECT_EQ(update->status, 200u);
    EXPECT_NE(update->body.find("renamed"), std::string::npos);

    // One erased receiver: one DELETE.
    erase(ids.video_receiver);
    ASSERT_TRUE(registry.wait_for([&](const std::vector<registry_event>&)
                                  { return !registry.holds(U8(ids.video_receiver)); }));
    {
        const auto all = registry.events();
        EXPECT_EQ(count(all, [&](const registry_event& e)
                        { return e.is_delete() && e.id == U8(ids.video_receiver); }),
                  1u);
    }

    // The device with everything under it: children are deleted before the device.
    const auto before = registry.events().size();
    erase(ids.device);
    ASSERT_TRUE(registry.wait_for([&](const std::vector<registry_event>&)
                                  { return !registry.holds(U8(ids.device)); }));
    // Wait for the deletions to settle: only the node is left.
    ASSERT_TRUE(
        registry.wait_for([&](const std::vector<registry_event>&) { return registry.held_count() == 1; }));
    const auto all = registry.events();
    std::vector<registry_event> deletes;
    for (std::size_t i = before; i < all.size(); ++i)
    {
        if (all[i].is_delete())
        {
            deletes.push_back(all[i]);
        }
    }
    ASSERT_FALSE(deletes.empty());
    EXPECT_EQ(deletes.back().id, U8(ids.device));
    for (std::size_t i = 1; i < deletes.size(); ++i)
    {
        EXPECT_GE(plural_rank(deletes[i - 1].type), plural_rank(deletes[i].type));
    }
    for (const auto& d : deletes)
    {
        EXPECT_EQ(d.status, 204u) << d.path;
        EXPECT_NE(d.id, U8(ids.video_receiver)) << "deleted twice";
    }

    // A resource that comes back is posted again.
    {
        auto lock = model.write_lock();
        auto device = nmos::make_device(ids.device, ids.node, {}, {}, model.settings);
        nmos::insert_resource(model.node_resources, std::move(device));
    }
    model.notify();
    ASSERT_TRUE(registry.wait_for([&](const std::vector<registry_event>&)
                                  { return registry.holds(U8(ids.device)); }));
}

TEST_F(RegistrationTest, HeartbeatsGoOnWhileTheModelKeepsChanging)
{
    test_registry registry;
    registry.start();
    use_registry(registry.port());
    behaviour_runner behaviour(model, gate);
    behaviour.start();
    ASSERT_TRUE(wait_registered(registry));

    // The sender changes again each time the registry takes it, so that the registration always has
    // something to post; heartbeats must still go out.
    std::atomic<bool> changing{true};
    std::atomic<int> changes{0};
    const auto sender = U8(ids.video_sender);
    registry.set_override(
        [&](const registry_event& e) -> unsigned int
        {
            if (changing && e.is_post() && e.id == sender)
            {
                change_label(ids.video_sender, ++changes % 2 ? "odd" : "even");
            }
            return 0;
        });
    const auto heartbeats = [](const std::vector<registry_event>& events)
    { return count(events, [](const registry_event& e) { return e.is_heartbeat() && e.status == 200; }); };
    const auto before = heartbeats(registry.events());
    change_label(ids.video_sender, "start");
    // Both go on together: on a loaded machine either may be the slower.
    const bool beating = registry.wait_for([&](const std::vector<registry_event>& events)
                                           { return heartbeats(events) >= before + 3 && changes > 3; });
    changing = false;
    EXPECT_TRUE(beating) << changes << " changes";
}

TEST_F(RegistrationTest, ARefusedResourceIsNotPostedAgainUntilItChanges)
{
    test_registry registry;
    const auto receiver = U8(ids.audio_receiver);
    registry.set_override([&](const registry_event& e) -> unsigned int
                          { return e.is_post() && e.id == receiver ? 400 : 0; });
    registry.start();
    use_registry(registry.port());
    behaviour_runner behaviour(model, gate);
    behaviour.start();
    ASSERT_TRUE(registry.wait_for([&](const std::vector<registry_event>&)
                                  { return registry.held_count() == node_resource_count - 1; }));
    // Several heartbeats later the refused receiver has still been tried once only.
    const auto heartbeats = [&](const std::vector<registry_event>& events)
    { return count(events, [](const registry_event& e) { return e.is_heartbeat(); }); };
    const auto seen = heartbeats(registry.events());
    ASSERT_TRUE(registry.wait_for([&](const std::vector<registry_event>& events)
                                  { return heartbeats(events) >= seen + 3; }));
    const auto posts_of_receiver = [&]
    {
        return count(registry.events(),
                     [&](const registry_event& e) { return e.is_post() && e.id == receiver; });
    };
    EXPECT_EQ(posts_of_receiver(), 1u);
    EXPECT_TRUE(gate.wait_for("answered 400"));

    // Corrected, it is posted again.
    registry.set_override({});
    change_label(ids.audio_receiver, "fixed");
    ASSERT_TRUE(
        registry.wait_for([&](const std::vector<registry_event>&) { return registry.holds(receiver); }));
    EXPECT_EQ(posts_of_receiver(), 2u);
}

TEST_F(RegistrationTest, ARegistryThatStillHoldsTheNodeAtFirstRegistrationIsClearedFirst)
{
    test_registry registry;
    registry.hold("node", U8(ids.node));
    registry.hold("device", "00000000-0000-4000-8000-000000000001", U8(ids.node));
    registry.start();
    use_registry(registry.port());
    behaviour_runner behaviour(model, gate);
    behaviour.start();
    ASSERT_TRUE(wait_registered(registry));
    // The stale device went with the node.
    EXPECT_FALSE(registry.holds("00000000-0000-4000-8000-000000000001"));

    const auto events = registry.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(events[0].is_post());
    EXPECT_EQ(events[0].type, "node");
    EXPECT_EQ(events[0].status, 200u);
    EXPECT_TRUE(events[1].is_delete());
    EXPECT_EQ(events[1].id, U8(ids.node));
    EXPECT_TRUE(events[2].is_post());
    EXPECT_EQ(events[2].type, "node");
    EXPECT_EQ(events[2].status, 201u);
}

TEST_F(RegistrationTest, BacksOffWhileTheRegistryIsDownThenRegisters)
{
    // Nothing listens on the registry's port at first.
    const auto port = free_port();
    use_registry(port);
    behaviour_runner behaviour(model, gate);
    behaviour.start();

    // The pauses grow by the factor up to the maximum: 0.02, 0.04, 0.08, 0.08 s.
    for (const char* pause : {"trying again in 0.02 s", "trying again in 0.04 s", "trying again in 0.08 s"})
    {
        ASSERT_TRUE(gate.wait_for(pause)) << pause;
    }
    ASSERT_TRUE(gate.wait_for_count("trying again in 0.08 s", 2));
    for (const auto& m : gate.messages())
    {
        EXPECT_EQ(m.text.find("trying again in 0.16 s"), std::string::npos) << "the pause passed its maximum";
    }
    // Each failure names the registry's request.
    bool named = false;
    for (const auto& m : gate.messages())
    {
        named = named || (m.method == "POST" && m.uri.find(std::to_string(port)) != std::string::npos);
    }
    EXPECT_TRUE(named);

    test_registry registry(port);
    registry.start();
    ASSERT_TRUE(wait_registered(registry));
}

TEST_F(RegistrationTest, AfterAFailingRegistryTheFirstRequestIsAHeartbeatAndTheResourcesStay)
{
    test_registry registry;
    registry.start();
    use_registry(registry.port());
    behaviour_runner behaviour(model, gate);
    behaviour.start();
    ASSERT_TRUE(wait_registered(registry));

    // The registry fails heartbeats for a while (503), then works again.
    std::atomic<int> failures{0};
    registry.set_override(
        [&](const registry_event& e) -> unsigned int
        {
            if (e.is_heartbeat() && failures < 3)
            {
                ++failures;
                return 503;
            }
            return 0;
        });
    ASSERT_TRUE(registry.wait_for(
        [&](const std::vector<registry_event>& events)
        {
            return count(events,
                         [](const registry_event& e) { return e.is_heartbeat() && e.status == 503; }) == 3 &&
                   events.back().is_heartbeat() && events.back().status == 200;
        }));
    // No resource was posted again: the registry still held them.
    EXPECT_EQ(count(registry.events(), [](const registry_event& e) { return e.is_post(); }),
              node_resource_count);
    EXPECT_TRUE(gate.wait_for("503"));
}

TEST(RegistrationFallback, RegistriesAreTriedInTheOrderGivenAndTheFirstThatWorksIsUsed)
{
    nmos::node_model model;
    node_ids ids;
    write_settings(model.settings, free_port(), free_port(), free_port());
    write_fast_timing(model.settings);
    build_node(model, ids);
    recording_gate gate;

    test_registry failing;
    failing.set_override([](const registry_event&) -> unsigned int { return 500; });
    failing.start();
    test_registry working;
    working.start();
    const auto down = "http://127.0.0.1:" + std::to_string(free_port()) + "/x-nmos/registration/v1.3";

    nmos::experimental::api_finder finder;
    finder.find = [&] { return std::vector<std::string>{down, failing.base(), working.base()}; };
    const auto timing = nmos::experimental::read_behaviour_settings(model.settings, gate);
    nmos::experimental::node_registration registration(model, finder, {}, {}, timing, gate);
    std::thread thread([&] { registration.run(); });
    const bool registered = working.wait_for([&](const std::vector<registry_event>&)
                                             { return working.held_count() == node_resource_count; });
    {
        auto lock = model.write_lock();
        model.shutdown = true;
    }
    model.notify();
    thread.join();
    ASSERT_TRUE(registered);
    EXPECT_EQ(failing.held_count(), 0u);
    ASSERT_FALSE(failing.events().empty());
    EXPECT_TRUE(gate.wait_for("trying " + working.base()));
}

TEST(RegistrationPeerToPeer, WithNoRegistryFoundTheVerRecordsCountChangesUntilARegistryAppears)
{
    nmos::node_model model;
    node_ids ids;
    write_settings(model.settings, free_port(), free_port(), free_port());
    write_fast_timing(model.settings);
    build_node(model, ids);
    recording_gate gate;

    test_registry registry;
    registry.start();
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> registry_found{false};
    nmos::experimental::api_finder finder;
    finder.discovered = true;
    finder.generation = [&] { return generation.load(); };
    finder.find = [&]
    { return registry_found ? std::vector<std::string>{registry.base()} : std::vector<std::string>{}; };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::map<std::string, unsigned int>> adverts;
    const auto listener = [&](const std::map<std::string, unsigned int>& ver)
    {
        std::lock_guard<std::mutex> lock(mutex);
        adverts.push_back(ver);
        changed.notify_all();
    };
    const auto wait_advert = [&](const std::function<bool(const std::map<std::string, unsigned int>&)>& what)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return !adverts.empty() && what(adverts.back()); });
    };

    const auto timing = nmos::experimental::read_behaviour_settings(model.settings, gate);
    nmos::experimental::node_registration registration(model, finder, {}, listener, timing, gate);
    std::thread thread([&] { registration.run(); });

    const std::map<std::string, unsigned int> zero{{"ver_slf", 0}, {"ver_src", 0}, {"ver_flw", 0},
                                                   {"ver_dvc", 0}, {"ver_snd", 0}, {"ver_rcv", 0}};
    EXPECT_TRUE(wait_advert([&](const std::map<std::string, unsigned int>& ver) { return ver == zero; }));

    // A sender changes, then a receiver goes: each bumps its own counter only.
    {
        auto lock = model.write_lock();
        nmos::modify_resource(model.node_resources, ids.video_sender,
                              [](nmos::resource& r)
                              { r.data[T("label")] = web::json::value::string(T("x")); });
    }
    model.notify();
    EXPECT_TRUE(
        wait_advert([](const std::map<std::string, unsigned int>& ver) { return ver.at("ver_snd") == 1; }));
    {
        auto lock = model.write_lock();
        nmos::erase_resource(model.node_resources, ids.video_receiver);
    }
    model.notify();
    EXPECT_TRUE(wait_advert(
        [](const std::map<std::string, unsigned int>& ver)
        {
            return ver.at("ver_rcv") == 1 && ver.at("ver_snd") == 1 && ver.at("ver_src") == 0 &&
                   ver.at("ver_slf") == 0;
        }));

    // A registry is found: the node registers and the ver_ records are withdrawn.
    registry_found = true;
    ++generation;
    {
        auto lock = model.write_lock();
    }
    model.notify();
    EXPECT_TRUE(wait_advert([](const std::map<std::string, unsigned int>& ver) { return ver.empty(); }));
    EXPECT_TRUE(registry.holds(U8(ids.node)));

    {
        auto lock = model.write_lock();
        model.shutdown = true;
    }
    model.notify();
    thread.join();
}

TEST(RegistrationSettings, BadTimingSettingsAreReportedByNameAndTheDefaultsUsed)
{
    recording_gate gate;
    auto settings = web::json::value::object();
    settings[T("registration_heartbeat_interval")] = web::json::value::string(T("5"));
    settings[T("discovery_backoff_min")] = web::json::value::number(-1);
    settings[T("system_poll_interval")] = web::json::value::number(0.25);
    const auto timing = nmos::experimental::read_behaviour_settings(settings, gate);
    EXPECT_EQ(timing.heartbeat_interval, std::chrono::milliseconds(5000));
    EXPECT_EQ(timing.registration_request_timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(timing.backoff_min, std::chrono::milliseconds(1000));
    EXPECT_EQ(timing.system_poll_interval, std::chrono::milliseconds(250));
    EXPECT_TRUE(gate.wait_for("\"registration_heartbeat_interval\""));
    EXPECT_TRUE(gate.wait_for("\"discovery_backoff_min\""));
    for (const auto& m : gate.messages())
    {
        EXPECT_EQ(m.text.find("system_poll_interval"), std::string::npos);
    }
}

} // namespace
