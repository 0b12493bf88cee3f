// Registration with a registry (IS-04 v1.3 Registration API), against the test registry.

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>

#include "behaviour_runner.h"
#include "nmos/http_router.h"
#include "nmos/http_server.h"
#include "nmos/node_behaviour.h"
#include "nmos/registration.h"
#include "schema_validation.h"
#include "server_fixture.h"
#include "settling_finder.h"
#include "test_registry.h"

namespace
{

using namespace server_test;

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

// Runs a node_registration on a thread of its own until the end of the scope.
class registration_runner
{
public:
    registration_runner(nmos::node_model& model, const nmos::experimental::api_finder& finder,
                        nmos::experimental::peer_to_peer_listener listener, slog::base_gate& gate)
        : model_(model),
          registration_(model, finder, {}, std::move(listener),
                        nmos::experimental::read_behaviour_settings(model.settings, gate), gate),
          thread_([this] { registration_.run(); })
    {
    }
    ~registration_runner() { shut_down(model_, thread_); }

private:
    nmos::node_model& model_;
    nmos::experimental::node_registration registration_;
    std::thread thread_;
};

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
    bool registered = false;
    {
        registration_runner runner(model, finder, {}, gate);
        registered = working.wait_for([&](const std::vector<registry_event>&)
                                      { return working.held_count() == node_resource_count; });
    }
    ASSERT_TRUE(registered);
    EXPECT_EQ(failing.held_count(), 0u);
    ASSERT_FALSE(failing.events().empty());
    EXPECT_TRUE(gate.wait_for("trying " + working.base()));
}

// Registries found by DNS-SD: the first search waits until browsing has settled, so that the node
// takes the best registry rather than the first one resolved; when the browsing never says so, the
// wait is bounded.
class RegistrationSearch : public RegistrationTest
{
protected:
    void SetUp() override
    {
        RegistrationTest::SetUp();
        worse.start();
        best.start();
    }

    bool registered_with(test_registry& registry)
    {
        return registry.wait_for([&](const std::vector<registry_event>&)
                                 { return registry.held_count() == node_resource_count; });
    }

    // A heartbeat the registry answered with success after the last resource it took: by then the
    // node has seen everything held and counts the registry as one it worked with.
    bool heartbeat_answered(test_registry& registry)
    {
        return registry.wait_for(
            [&](const std::vector<registry_event>& events)
            {
                const auto last_post = std::find_if(events.rbegin(), events.rend(),
                                                    [](const registry_event& e) { return e.is_post(); });
                return registry.held_count() == node_resource_count &&
                       std::any_of(events.rbegin(), last_post,
                                   [](const registry_event& e) { return e.is_heartbeat() && e.status == 200; });
            });
    }

    test_registry worse;
    test_registry best;
};

TEST_F(RegistrationSearch, TheFirstSearchWaitsForBrowsingToSettleAndTakesTheBestRegistry)
{
    // The worse registry was resolved first; the best one is found by the time browsing settles.
    settling_finder search(model, {worse.base()});
    registration_runner runner(model, search.finder(), {}, gate);
    ASSERT_TRUE(search.wait_asked([&] { return !worse.events().empty(); }));
    search.find({best.base(), worse.base()}, true);
    ASSERT_TRUE(registered_with(best));
    EXPECT_TRUE(worse.events().empty());
}

TEST_F(RegistrationSearch, BrowsingThatNeverSettlesDelaysTheFirstSearchOnlyBriefly)
{
    settling_finder search(model, {best.base(), worse.base()});
    registration_runner runner(model, search.finder(), {}, gate);
    ASSERT_TRUE(registered_with(best));
    EXPECT_TRUE(worse.events().empty());
}

// When the registry in use fails, the node turns at once to the best other one it knows, one found
// while it used the first too; a registry that failed before another one worked is tried again at
// once as well. Only when every registry known has failed does the node pause.
TEST_F(RegistrationSearch, TheRegistryInUseGivesWayAtOnceToAnotherOneKnown)
{
    settling_finder search(model, {best.base()});
    search.find({best.base()}, true);
    registration_runner runner(model, search.finder(), {}, gate);
    ASSERT_TRUE(registered_with(best));
    ASSERT_TRUE(heartbeat_answered(best));

    search.find({best.base(), worse.base()}, true);
    best.set_override([](const registry_event&) -> unsigned int { return 500; });
    ASSERT_TRUE(registered_with(worse));
    EXPECT_TRUE(gate.wait_for("cannot be used; trying " + worse.base()));

    // The node has worked with the registry (a heartbeat answered after everything was held) before
    // that one fails: only then does the one that failed earlier count as worth trying again at once.
    ASSERT_TRUE(heartbeat_answered(worse));
    best.set_override({});
    best.forget();
    worse.set_override([](const registry_event&) -> unsigned int { return 500; });
    ASSERT_TRUE(registered_with(best));
    EXPECT_TRUE(gate.wait_for("cannot be used; trying " + best.base()));
    EXPECT_EQ(gate.count("no registry can be used"), 0u);
}

// What the registration tells the node's advertisement, in order.
class advert_log
{
public:
    typedef std::optional<std::map<std::string, unsigned int>> advert;

    nmos::experimental::peer_to_peer_listener listener()
    {
        return [this](const advert& ver)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            adverts_.push_back(ver);
            changed_.notify_all();
        };
    }

    // Waits until the last advert satisfies the condition.
    bool wait_last(const std::function<bool(const advert&)>& what)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return !adverts_.empty() && what(adverts_.back()); });
    }

    std::vector<advert> all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return adverts_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<advert> adverts_;
};

bool withdrawn(const advert_log::advert& advert)
{
    return !advert;
}

// A registry for the node, and what the registration tells the node's advertisement.
class RegistrationPeerToPeer : public RegistrationTest
{
protected:
    void SetUp() override
    {
        RegistrationTest::SetUp();
        registry.start();
    }

    test_registry registry;
    advert_log adverts;
};

TEST_F(RegistrationPeerToPeer,
       WithNoRegistryFoundTheVerRecordsCountChangesUntilARegistryAppearsAndAfterItGoes)
{
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> registry_found{false};
    nmos::experimental::api_finder finder;
    finder.discovered = true;
    finder.generation = [&] { return generation.load(); };
    finder.find = [&]
    { return registry_found ? std::vector<std::string>{registry.base()} : std::vector<std::string>{}; };
    const auto found_changed = [&]
    {
        ++generation;
        {
            auto lock = model.write_lock();
        }
        model.notify();
    };

    registration_runner runner(model, finder, adverts.listener(), gate);

    const std::map<std::string, unsigned int> zero{{"ver_slf", 0}, {"ver_src", 0}, {"ver_flw", 0},
                                                   {"ver_dvc", 0}, {"ver_snd", 0}, {"ver_rcv", 0}};
    EXPECT_TRUE(adverts.wait_last([&](const advert_log::advert& ver) { return ver == zero; }));

    // A sender changes, then a receiver goes: each bumps its own counter only, not the device's
    // (whose set of sub-resources changed, not its document).
    change_label(ids.video_sender, "x");
    EXPECT_TRUE(
        adverts.wait_last([](const advert_log::advert& ver) { return ver && ver->at("ver_snd") == 1; }));
    erase(ids.video_receiver);
    EXPECT_TRUE(adverts.wait_last(
        [](const advert_log::advert& ver)
        {
            return ver && ver->at("ver_rcv") == 1 && ver->at("ver_snd") == 1 && ver->at("ver_src") == 0 &&
                   ver->at("ver_slf") == 0 && ver->at("ver_dvc") == 0;
        }));

    // A registry is found: the node registers and its advertisement is withdrawn.
    registry_found = true;
    found_changed();
    EXPECT_TRUE(adverts.wait_last(withdrawn));
    EXPECT_TRUE(registry.holds(U8(ids.node)));
    EXPECT_TRUE(gate.wait_for("peer-to-peer advertisement ends"));

    // A change while registered is counted too.
    change_label(ids.video_sender, "y");

    // The registry goes: the node runs peer-to-peer again, advertised with the records.
    registry_found = false;
    registry.stop();
    found_changed();
    EXPECT_TRUE(adverts.wait_last([](const advert_log::advert& ver)
                                  { return ver && ver->size() == 6 && ver->at("ver_snd") == 2; }));
    EXPECT_EQ(gate.count("the node runs peer-to-peer"), 2u);
}

// A node that registers at once was advertised only as it started, without the ver_ records: that
// advertisement is withdrawn too, whether the registry was found (true) or configured (false).
class RegistrationAtOnce : public RegistrationPeerToPeer, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RegistrationAtOnce, ANodeRegisteredAtOnceWithdrawsItsAdvertisement)
{
    nmos::experimental::api_finder finder;
    finder.discovered = GetParam();
    finder.find = [&] { return std::vector<std::string>{registry.base()}; };
    {
        registration_runner runner(model, finder, adverts.listener(), gate);
        EXPECT_TRUE(adverts.wait_last(withdrawn));
        EXPECT_TRUE(registry.wait_for([](const std::vector<registry_event>& events)
                                      { return !events.empty() && events.back().is_heartbeat(); }));
    }
    EXPECT_EQ(adverts.all().size(), 1u);
    // No peer-to-peer advertisement ended: there was none.
    EXPECT_EQ(gate.count("peer-to-peer"), 0u);
}

INSTANTIATE_TEST_SUITE_P(FoundOrConfigured, RegistrationAtOnce, ::testing::Bool());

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
