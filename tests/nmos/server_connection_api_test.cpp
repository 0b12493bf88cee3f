/*
 * Drives a running node server's connection API over HTTP and compares the answers with what its
 * callbacks were called with. recording_implementation supplies callbacks that write each call to
 * a recorder and throw on demand, and node_server_fixture runs the server around them. A test
 * typically sends a PATCH, reads the staged, active and IS-04 views back and then looks at the
 * log. The log keeps thread ids, because validation runs on the request's thread and the
 * activation callbacks on another. The recorder's log is under a mutex; the failures to throw are
 * not, so tests set them before or between requests.
 */
#include "server_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "nmos/busy_error.h"
#include "nmos/rtp_transport_file.h"
#include "nmos/tai.h"

using namespace server_test;

namespace
{

// What the callbacks were called with, in order, and on which thread.
struct call
{
    // The callback's short name: "validate", "parse", "resolve", "set_transport_file" or
    // "activate". The same names are the keys by which a test makes a callback throw.
    std::string what;
    std::thread::id thread;
    std::string id;
    // What the callback was handed: the staged endpoint for "validate", type and data for "parse",
    // the parameters before they are resolved for "resolve", the active endpoint for
    // "set_transport_file" and the data of the whole connection resource for "activate".
    web::json::value argument;
};

// Written by the server's threads and read by the test's thread. Its callers get copies of the
// log, so they hold no lock while they check it.
class recorder
{
public:
    // Runs on the thread of the callback itself, which is what makes the recorded thread id
    // meaningful. Waiters are woken at each call and count for themselves whether it was the one
    // they wait for.
    void add(const std::string& what, const nmos::id& id, const web::json::value& argument = {})
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({what, std::this_thread::get_id(), U8(id), argument});
        changed_.notify_all();
    }
    std::vector<call> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Takes its snapshot through calls() and does not lock again here: the mutex is not recursive.
    // The copy lives until the loop is over.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& c : calls())
        {
            out.push_back(c.what);
        }
        return out;
    }
    // Empties the log only. Failures set by the test stay in force, and counts given to wait_for
    // start from zero again.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // Waits until `what` has been called `count` times.
    bool wait_for(const std::string& what, std::size_t count = 1)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Calls already in the log count too, so it does not matter whether the callback ran
        // before or after the wait began. The result is false if the count is not reached within
        // wait_limit. Because it counts from the last clear(), a test waiting for its second
        // activation must pass 2.
        return changed_.wait_for(lock, wait_limit,
                                 [&]
                                 {
                                     return static_cast<std::size_t>(std::count_if(
                                                calls_.begin(), calls_.end(),
                                                [&](const call& c) { return c.what == what; })) >= count;
                                 });
    }

    // Failures to inject: the callback of that name throws this text.
    std::map<std::string, std::string> throws;
    // The callbacks named here throw the text as a busy_error.
    std::set<std::string> busy;

private:
    // Mutable because the const readers have to lock it as well.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<call> calls_;
};

// What the recording resolver puts in place of "auto" for interface_ip and source_ip.
const char* const resolved_interface = "127.0.0.1";
// What the recording resolver puts in place of "auto" for destination_ip.
const char* const sender_destination = "239.20.20.20";

// Callbacks that record and do what the service's do in substance.
nmos::experimental::node_implementation recording_implementation(recorder& r)
{
    nmos::experimental::node_implementation impl;
    // Looks the callback up at each call, so a test can change the failures while the server is
    // running. The handlers below hold a copy of this lambda, which refers to the recorder; the
    // recorder must therefore outlive the server.
    const auto maybe_throw = [&r](const std::string& what)
    {
        const auto found = r.throws.find(what);
        if (found != r.throws.end())
        {
            // A name listed in busy has an effect only if throws has a text for it, so a test that
            // wants a busy_error sets both.
            if (r.busy.count(what) != 0)
            {
                throw nmos::experimental::busy_error(found->second);
            }
            throw std::runtime_error(found->second);
        }
    };
    impl.patch_validator_handler =
        [&r, maybe_throw](const nmos::resource& res, const nmos::resource&, const web::json::value& staged)
    {
        // The call is recorded before it may throw, here and in the other callbacks. That is why a
        // failing callback is the last name in the log, which the failure tests rely on.
        r.add("validate", res.id, staged);
        maybe_throw("validate");
    };
    impl.transportfile_parser_handler = [&r, maybe_throw](const nmos::resource& res, const nmos::resource&,
                                                          const utility::string_t& type,
                                                          const utility::string_t& data)
    {
        auto arg = web::json::value::object();
        arg[T("type")] = web::json::value::string(type);
        arg[T("data")] = web::json::value::string(data);
        r.add("parse", res.id, arg);
        maybe_throw("parse");
        // One fixed leg, whatever the file says. Values that turn up in the staged endpoint can
        // then be traced to the parser, and a test need not send a complete SDP file. One leg
        // suits the video receiver, which accepts no other number.
        auto leg = web::json::value::object();
        leg[T("source_ip")] = web::json::value::string(T("10.0.0.1"));
        leg[T("multicast_ip")] = web::json::value::string(T("239.1.1.1"));
        // Left open on purpose of the flow: "auto" from a file goes through the resolve callback
        // like "auto" from a request.
        leg[T("interface_ip")] = web::json::value::string(T("auto"));
        leg[T("destination_port")] = web::json::value::number(5000);
        leg[T("rtp_enabled")] = web::json::value::boolean(true);
        return web::json::value::array({leg});
    };
    impl.resolve_auto_handler =
        [&r, maybe_throw](const nmos::resource& res, const nmos::resource&, web::json::value& params)
    {
        // Recorded before the changes below, so the log shows the parameters with "auto" still in
        // them.
        r.add("resolve", res.id, params);
        maybe_throw("resolve");
        for (std::size_t i = 0; i < params.size(); ++i)
        {
            for (const char* name : {"interface_ip", "source_ip"})
            {
                // A leg may lack the member or hold null in it, and as_string() throws on anything
                // but text, so both are ruled out before the comparison.
                if (params[i].has_field(T(name)) && params[i][T(name)].is_string() &&
                    params[i][T(name)].as_string() == T("auto"))
                {
                    params[i][T(name)] = web::json::value::string(T(resolved_interface));
                }
            }
            // Passes over legs without a destination_ip. Where it is present it has to be text, as
            // as_string() would throw on null.
            if (params[i].has_field(T("destination_ip")) &&
                params[i][T("destination_ip")].as_string() == T("auto"))
            {
                params[i][T("destination_ip")] = web::json::value::string(T(sender_destination));
            }
        }
    };
    impl.transportfile_setter_handler =
        [&r, maybe_throw](const nmos::resource& res, const nmos::resource& connection, web::json::value& file)
    {
        // By now the connection holds the active endpoint as it is going to be, so the callback
        // can write a file that matches it.
        r.add("set_transport_file", res.id, connection.data.at(T("active")));
        maybe_throw("set_transport_file");
        // The file is replaced only after the possible throw, so a failing callback leaves the
        // server's file as it was passed in.
        file = web::json::value::object();
        file[T("data")] = web::json::value::string(T("v=0\r\ns=activated\r\n"));
        file[T("type")] = web::json::value::string(T("application/sdp"));
    };
    impl.connection_activation_handler =
        [&r, maybe_throw](const nmos::resource& res, const nmos::resource& connection)
    {
        // Keeps the whole connection resource and not just the active endpoint; the tests take
        // "active" out of it and compare that with what the API serves.
        r.add("activate", res.id, connection.data);
        maybe_throw("activate");
    };
    return impl;
}

// Starts a fresh server for each test, with the recorder as its callbacks. The helpers build the
// paths and send the requests, on connection_port for the connection API and on node_port for the
// IS-04 resources.
struct NodeServerPatch : ::testing::Test
{
    // Declared before the server so that it is destroyed after it: the callbacks refer to it for
    // as long as the server's threads run.
    recorder calls;
    std::unique_ptr<node_server_fixture> f;

    void SetUp() override { f = std::make_unique<node_server_fixture>(recording_implementation(calls)); }

    std::string single(bool receiver, const nmos::id& id) const
    {
        return f->connection_base() + (receiver ? "/single/receivers/" : "/single/senders/") + U8(id);
    }
    reply patch(bool receiver, const nmos::id& id, const std::string& body) const
    {
        return request(f->connection_port, "PATCH", single(receiver, id) + "/staged", body);
    }
    // Gives the parsed body and drops the status. It serves reads that are expected to succeed;
    // tests that care about the status call request() directly.
    web::json::value get(const std::string& path) const
    {
        return request(f->connection_port, "GET", path).json();
    }
    web::json::value node_resource(const std::string& kind, const nmos::id& id) const
    {
        return request(f->node_port, "GET", f->node_base() + "/" + kind + "/" + U8(id)).json();
    }
};

// JSON documents compared as values: the order of an object's members does not count.
web::json::value canonical(const web::json::value& v)
{
    // Both sides of a comparison go through this, so a value built inside the process is compared
    // in the same form as one read from a response.
    return web::json::value::parse(v.serialize());
}

std::string text_of(const web::json::value& v, const char* name)
{
    return v.has_field(T(name)) && v.at(T(name)).is_string() ? U8(v.at(T(name)).as_string())
                                                             : std::string("<none>");
}

} // namespace

// A PATCH without an activation answers with the new staged endpoint and goes no further. The
// active endpoint is read before and after to show that it did not move.
TEST_F(NodeServerPatch, StagingWithoutActivationChangesOnlyTheStagedEndpoint)
{
    ASSERT_TRUE(f->server);
    const auto receiver = f->ids.video_receiver;
    const auto active_before = get(single(true, receiver) + "/active");
    const auto r = patch(true, receiver,
                         "{\"master_enable\":true,\"sender_id\":\"" + U8(f->ids.video_sender) +
                             "\",\"transport_params\":[{\"multicast_ip\":\"239.1.2.3\"}]}");
    ASSERT_EQ(200, r.status) << r.body;
    const auto staged = r.json();
    EXPECT_TRUE(staged.at(T("master_enable")).as_bool());
    EXPECT_EQ(U8(f->ids.video_sender), text_of(staged, "sender_id"));
    const auto leg = staged.at(T("transport_params")).at(0);
    EXPECT_EQ("239.1.2.3", text_of(leg, "multicast_ip"));
    EXPECT_EQ("auto", text_of(leg, "interface_ip")); // members not in the request stay
    // The request has no activation member, and the answer still shows one, with a null mode.
    EXPECT_TRUE(staged.at(T("activation")).at(T("mode")).is_null());
    EXPECT_EQ(staged, get(single(true, receiver) + "/staged"));
    EXPECT_EQ(active_before, get(single(true, receiver) + "/active"));
    // Just the validator ran: there was no file to parse and nothing to resolve or activate.
    EXPECT_EQ(std::vector<std::string>{"validate"}, calls.names());
}

// Runs a receiver and then a sender through one immediate activation each. The answer comes after
// the activation is over, so everything it changes can be read without waiting: the log, the
// active and staged endpoints, the transport file and the IS-04 resource.
TEST_F(NodeServerPatch, ImmediateActivationRunsTheCallbacksInOrderOnTheActivationThread)
{
    ASSERT_TRUE(f->server);
    // Collects the documents of both rounds; they are checked together in one run after the loop.
    schema_validation v;
    for (const bool receiver : {true, false})
    {
        calls.clear();
        const auto id = receiver ? f->ids.video_receiver : f->ids.video_sender;
        const auto kind = receiver ? "receivers" : "senders";
        const auto version_before = text_of(node_resource(kind, id), "version");
        // A receiver names its peer by sender_id and a sender by receiver_id. Each accepts its own
        // member only; a receiver given receiver_id is answered with 400, as a later test shows.
        const std::string peer = receiver ? "\"sender_id\":\"" + U8(f->ids.video_sender) + "\""
                                          : std::string("\"receiver_id\":null");
        const auto r =
            patch(receiver, id,
                  "{" + peer + ",\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}}");
        ASSERT_EQ(200, r.status) << r.body;
        const auto answer = r.json();
        const auto& activation = answer.at(T("activation"));
        EXPECT_EQ("activate_immediate", text_of(activation, "mode"));
        // An immediate activation asked for no time, so requested_time stays null, while
        // activation_time must hold the moment at which it took place.
        EXPECT_TRUE(activation.at(T("requested_time")).is_null());
        EXPECT_NO_THROW(nmos::parse_version(activation.at(T("activation_time")).as_string()));
        v.expect(std::string("is-05/APIs/schemas/") + (receiver ? "receiver" : "sender") +
                     "-response-schema.json",
                 r.body, "PATCH answer");

        // Only a sender serves a transport file, so the callback that writes it is missing from
        // the receiver's list.
        const std::vector<std::string> expected =
            receiver ? std::vector<std::string>{"validate", "resolve", "activate"}
                     : std::vector<std::string>{"validate", "resolve", "set_transport_file", "activate"};
        // Stops the test on a mismatch, because the lines below index into the log and would read
        // past the end of a shorter one.
        ASSERT_EQ(expected, calls.names());
        const auto log = calls.calls();
        // Entry 0 is the validator and entry 1 the first callback of the activation, so entry 1
        // fixes the thread that the later entries must share.
        const auto activation_thread = log[1].thread;
        EXPECT_NE(std::this_thread::get_id(), log[0].thread);
        EXPECT_NE(activation_thread, log[0].thread) << "the validator runs on the HTTP thread";
        for (std::size_t i = 1; i < log.size(); ++i)
        {
            EXPECT_EQ(activation_thread, log[i].thread) << log[i].what;
            EXPECT_EQ(U8(id), log[i].id);
        }
        // The activation handler sees the new active endpoint with "auto" resolved.
        const auto handed = log.back().argument.at(T("active"));
        // Receivers are checked on interface_ip and senders on source_ip, the local address of
        // either kind, which starts out as "auto".
        EXPECT_EQ(resolved_interface,
                  text_of(handed.at(T("transport_params")).at(0), receiver ? "interface_ip" : "source_ip"));
        // The recording resolver does not touch destination_port, so this number reaches the
        // handler without help from the callbacks.
        EXPECT_EQ(5004, handed.at(T("transport_params")).at(0).at(T("destination_port")).as_integer());

        const auto active = get(single(receiver, id) + "/active");
        // What the handler was given is what the API serves afterwards, so a device set up from
        // the callback and a controller reading /active see the same parameters.
        EXPECT_EQ(canonical(handed), canonical(active));
        EXPECT_EQ("activate_immediate", text_of(active.at(T("activation")), "mode"));
        const auto staged = get(single(receiver, id) + "/staged");
        EXPECT_TRUE(staged.at(T("activation")).at(T("mode")).is_null()) << "the staged mode returns to null";
        // Resolving works on the active copy. The staged endpoint keeps "auto", so a later
        // activation can resolve it afresh.
        EXPECT_EQ("auto",
                  text_of(staged.at(T("transport_params")).at(0), receiver ? "interface_ip" : "source_ip"));
        v.expect(std::string("is-05/APIs/schemas/") + (receiver ? "receiver" : "sender") +
                     "-response-schema.json",
                 U8(active.serialize()), "active after activation");

        // IS-04: the subscription follows and the version moves on.
        const auto resource = node_resource(kind, id);
        const auto& subscription = resource.at(T("subscription"));
        EXPECT_TRUE(subscription.at(T("active")).as_bool());
        if (receiver)
        {
            EXPECT_EQ(U8(f->ids.video_sender), text_of(subscription, "sender_id"));
        }
        else
        {
            EXPECT_TRUE(subscription.at(T("receiver_id")).is_null());
            const auto file = request(f->connection_port, "GET", single(false, id) + "/transportfile");
            EXPECT_EQ(200, file.status);
            // The text that the set_transport_file callback wrote, served with the type it gave.
            EXPECT_EQ("v=0\r\ns=activated\r\n", file.body);
            EXPECT_EQ("application/sdp", file.header("content-type"));
        }
        // Strictly later, not just different: clients use the version to tell which state of a
        // resource is newer.
        EXPECT_LT(nmos::parse_version(T(version_before.c_str())),
                  nmos::parse_version(resource.at(T("version")).as_string()));
        v.expect(std::string("is-04/APIs/schemas/") + (receiver ? "receiver" : "sender") + ".json",
                 U8(resource.serialize()), "IS-04 resource after activation");
    }
    const auto report = v.run();
    EXPECT_TRUE(report.empty()) << report;
}

// Takes one relative time and two absolute ones through to the end. A scheduled PATCH is answered
// with 202 before anything is activated, so this test waits, first for the callback and then for
// the staged endpoint, where the immediate one could read at once.
TEST_F(NodeServerPatch, ScheduledActivationsTakePlaceWhenDue)
{
    ASSERT_TRUE(f->server);
    // Taken before any request is sent. As an absolute time it is already past on arrival, and for
    // the relative case it is a lower bound for the computed activation time.
    const auto soon = nmos::tai_now();
    // Times are seconds and nanoseconds with a colon between them, so "0:100000000" is a tenth of
    // a second from the request's arrival.
    struct
    {
        std::string mode;
        std::string requested;
        nmos::id id;
    } cases[] = {
        {"activate_scheduled_relative", "0:100000000", f->ids.video_receiver},
        {"activate_scheduled_absolute", U8(nmos::make_version({soon.seconds, soon.nanoseconds})),
         f->ids.audio_receiver},
        {"activate_scheduled_absolute", "1000:0", f->ids.audio_sender}, // long past: at once
    };
    // Counts over the whole loop, because the log is not cleared between the cases.
    std::size_t activations = 0;
    for (const auto& c : cases)
    {
        const bool receiver = c.id != f->ids.audio_sender;
        const auto r = patch(receiver, c.id,
                             "{\"master_enable\":true,\"activation\":{\"mode\":\"" + c.mode +
                                 "\",\"requested_time\":\"" + c.requested + "\"}}");
        ASSERT_EQ(202, r.status) << r.body;
        const auto answered = r.json().at(T("activation"));
        EXPECT_EQ(c.mode, text_of(answered, "mode"));
        EXPECT_EQ(c.requested, text_of(answered, "requested_time"));
        if (c.mode == "activate_scheduled_absolute")
        {
            // An absolute time is taken over as the activation time, while a relative one has to
            // be added to the time of the request first.
            EXPECT_EQ(c.requested, text_of(answered, "activation_time"));
        }
        else
        {
            EXPECT_LT(soon, nmos::parse_version(answered.at(T("activation_time")).as_string()));
        }

        // The number waited for grows by one a round; waiting for 1 each time would be satisfied
        // by an earlier round's call.
        ASSERT_TRUE(calls.wait_for("activate", ++activations)) << c.mode;
        // The callbacks of this activation: after the PATCH's validation, in order, on the activation
        // thread.
        const auto log = calls.calls();
        std::vector<std::string> tail;
        // Starts at this round's first call, counted from the end: 3 calls for a receiver and 4
        // for the sender, whose transport file is written too. Activate is the last call of an
        // activation, so once it is in the log the others are as well.
        for (auto i = log.size() - (receiver ? 3 : 4); i < log.size(); ++i)
        {
            tail.push_back(log[i].what);
            // Compares neighbours within the activation only. For a receiver i is then just the
            // last index, resolve against activate; for the sender it is the last two. The step
            // from validate to resolve is left out because the thread changes there.
            if (i > log.size() - (receiver ? 2 : 3))
            {
                EXPECT_EQ(log[i - 1].thread, log[i].thread) << c.mode;
            }
        }
        EXPECT_EQ(receiver
                      ? std::vector<std::string>({"validate", "resolve", "activate"})
                      : std::vector<std::string>({"validate", "resolve", "set_transport_file", "activate"}),
                  tail)
            << c.mode;
        // The first call of the round is the validator, which ran on the request's thread.
        EXPECT_NE(log[log.size() - (receiver ? 3 : 4)].thread, log.back().thread);
        // The activation thread has written the model before the callback's copy is discarded; wait
        // for the staged endpoint to show it is over.
        web::json::value staged;
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        do
        {
            // Polls until the mode is null again, the sign that the activation is finished and the
            // resource unlocked. After wait_limit the loop gives up and the expectation below
            // reports it.
            staged = get(single(receiver, c.id) + "/staged");
        } while (!staged.at(T("activation")).at(T("mode")).is_null() &&
                 std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(staged.at(T("activation")).at(T("mode")).is_null());
        const auto active = get(single(receiver, c.id) + "/active");
        // The active endpoint keeps the mode and the requested time as a record of how it came
        // about, while the staged one is reset.
        EXPECT_EQ(c.mode, text_of(active.at(T("activation")), "mode"));
        EXPECT_EQ(c.requested, text_of(active.at(T("activation")), "requested_time"));
        EXPECT_TRUE(active.at(T("master_enable")).as_bool());
    }
}

// The activation thread that sleeps until a scheduled activation an hour away is woken by every new
// activation that falls due sooner, immediate or scheduled, and by the cancellation.
TEST_F(NodeServerPatch, ActivationsDueSoonerThanAWaitingScheduleAreCarriedOutAtOnce)
{
    ASSERT_TRUE(f->server);
    // 3600 seconds, far longer than the test runs, so this activation is waiting throughout.
    ASSERT_EQ(202, patch(true, f->ids.video_receiver,
                         "{\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":"
                         "\"3600:0\"}}")
                       .status);

    const auto immediate = patch(true, f->ids.audio_receiver,
                                 "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}}");
    // The answer to an immediate activation comes only once it is done. A thread that slept on
    // until the hour was over would show here as a request that gets no timely answer.
    ASSERT_EQ(200, immediate.status) << immediate.body;
    EXPECT_TRUE(get(single(true, f->ids.audio_receiver) + "/active").at(T("master_enable")).as_bool());

    ASSERT_EQ(202, patch(false, f->ids.audio_sender,
                         "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_scheduled_absolute\","
                         "\"requested_time\":\"1000:0\"}}")
                       .status);
    // The second "activate" is the sender's; the first came from the audio receiver just above.
    ASSERT_TRUE(calls.wait_for("activate", 2));
    EXPECT_TRUE(get(single(false, f->ids.audio_sender) + "/active").at(T("master_enable")).as_bool());

    // A null mode cancels the waiting activation.
    ASSERT_EQ(200, patch(true, f->ids.video_receiver, "{\"activation\":{\"mode\":null}}").status);
    const auto names = calls.names();
    // One immediate and one overdue activation make two; a third would be the cancelled one.
    EXPECT_EQ(2, std::count(names.begin(), names.end(), "activate"))
        << "the hour-away activation was cancelled, not carried out";
}

// Between the scheduling PATCH and its activation only a PATCH that cancels is accepted, so what
// was scheduled cannot be changed under way.
TEST_F(NodeServerPatch, AScheduledActivationLocksTheResourceUntilCancelled)
{
    ASSERT_TRUE(f->server);
    const auto id = f->ids.video_receiver;
    ASSERT_EQ(
        202,
        patch(true, id,
              "{\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"3600:0\"}}")
            .status);
    // A plain change and another activation are both refused with 423, and the text must say how
    // to get out of the lock.
    for (const auto& body : {std::string("{\"master_enable\":true}"),
                             std::string("{\"activation\":{\"mode\":\"activate_immediate\"}}")})
    {
        const auto r = patch(true, id, body);
        EXPECT_EQ(423, r.status) << body;
        EXPECT_NE(std::string::npos, U8(r.json().at(T("error")).as_string()).find("cancels")) << r.body;
    }
    const auto cancelled = patch(true, id, "{\"master_enable\":true,\"activation\":{\"mode\":null}}");
    ASSERT_EQ(200, cancelled.status) << cancelled.body;
    const auto staged = cancelled.json();
    // Cancelling sets the whole activation back to its initial state, the times along with the
    // mode.
    EXPECT_EQ(canonical(nmos::make_activation()), canonical(staged.at(T("activation"))));
    EXPECT_TRUE(staged.at(T("master_enable")).as_bool())
        << "the cancelling PATCH may change other parameters";
    EXPECT_EQ(200, patch(true, id, "{\"master_enable\":false}").status) << "no longer locked";
    // The locked requests reached no callback, and nothing was activated.
    EXPECT_EQ(std::vector<std::string>(3, "validate"), calls.names());
}

// The parameters are put together in layers: the parsed file goes over what was staged, and the
// request's own transport_params go over the file. The parser gives port 5000 and the request
// 6000, so 6000 is staged, while both addresses come from the file.
TEST_F(NodeServerPatch, ATransportFileSetsTheParametersAndTheRequestsOnesWin)
{
    ASSERT_TRUE(f->server);
    // Escaped twice: the compiler leaves \r\n as four characters for the JSON text, and the JSON
    // parser turns them into a real line end, which is what the callback is checked for further
    // down.
    const std::string sdp = "v=0\\r\\ns=x\\r\\n";
    const auto r = patch(true, f->ids.video_receiver,
                         "{\"transport_file\":{\"data\":\"" + sdp +
                             "\",\"type\":\"application/sdp\"},"
                             "\"transport_params\":[{\"destination_port\":6000}]}");
    ASSERT_EQ(200, r.status) << r.body;
    const auto staged = r.json();
    const auto leg = staged.at(T("transport_params")).at(0);
    EXPECT_EQ("239.1.1.1", text_of(leg, "multicast_ip"));
    EXPECT_EQ("10.0.0.1", text_of(leg, "source_ip"));
    EXPECT_EQ(6000, leg.at(T("destination_port")).as_integer());
    EXPECT_EQ("application/sdp", text_of(staged.at(T("transport_file")), "type"));
    // The file has to be parsed first, since the validator is given the result of the merge.
    ASSERT_EQ((std::vector<std::string>{"parse", "validate"}), calls.names());
    const auto parsed = calls.calls()[0].argument;
    EXPECT_EQ("application/sdp", text_of(parsed, "type"));
    EXPECT_EQ("v=0\r\ns=x\r\n", text_of(parsed, "data"));
    // The validator sees the staged endpoint as patched.
    EXPECT_EQ(canonical(staged), canonical(calls.calls()[1].argument));

    // Null data stages the file and leaves the parameters alone.
    calls.clear();
    const auto cleared =
        patch(true, f->ids.video_receiver, "{\"transport_file\":{\"data\":null,\"type\":null}}");
    ASSERT_EQ(200, cleared.status);
    // The leg still has the file's addresses and the request's port: taking the file away does not
    // undo what it set.
    EXPECT_EQ(leg, cleared.json().at(T("transport_params")).at(0));
    EXPECT_EQ(std::vector<std::string>{"validate"}, calls.names());
}

// The fixture is built without callbacks, so the built-in parser handles the file. The audio
// receiver is used because it has two legs, one for each stream of the DUP group; that the file
// describes video does not matter to the parser here.
TEST(NodeServerConnectionApi, WithoutAParserTheKitsRtpParserReadsTheTransportFile)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    // The mids tie the media descriptions to the group, PRIMARY for the first leg and SECONDARY
    // for the second. They differ in address and port, so legs in the wrong order would show.
    const std::string sdp =
        "v=0\\r\\no=- 1 1 IN IP4 10.0.0.1\\r\\ns=x\\r\\nt=0 0\\r\\n"
        "a=group:DUP PRIMARY SECONDARY\\r\\n"
        "m=video 5010 RTP/AVP 96\\r\\nc=IN IP4 239.1.1.1/32\\r\\na=rtpmap:96 raw/90000\\r\\n"
        "a=source-filter: incl IN IP4 239.1.1.1 10.0.0.9\\r\\na=mid:PRIMARY\\r\\n"
        "m=video 5012 RTP/AVP 96\\r\\nc=IN IP4 239.2.1.1/32\\r\\na=rtpmap:96 raw/90000\\r\\n"
        "a=mid:SECONDARY\\r\\n";
    const auto r =
        request(f.connection_port, "PATCH",
                f.connection_base() + "/single/receivers/" + f.id(f.ids.audio_receiver) + "/staged",
                "{\"transport_file\":{\"data\":\"" + sdp + "\",\"type\":\"application/sdp\"}}");
    ASSERT_EQ(200, r.status) << r.body;
    const auto legs = r.json().at(T("transport_params"));
    ASSERT_EQ(2u, legs.size());
    EXPECT_EQ("239.1.1.1", text_of(legs.at(0), "multicast_ip"));
    // The source comes from the source-filter line of the first stream.
    EXPECT_EQ("10.0.0.9", text_of(legs.at(0), "source_ip"));
    EXPECT_EQ(5010, legs.at(0).at(T("destination_port")).as_integer());
    EXPECT_EQ("239.2.1.1", text_of(legs.at(1), "multicast_ip"));
    EXPECT_EQ(5012, legs.at(1).at(T("destination_port")).as_integer());

    const auto bad =
        request(f.connection_port, "PATCH",
                f.connection_base() + "/single/receivers/" + f.id(f.ids.audio_receiver) + "/staged",
                "{\"transport_file\":{\"data\":\"not sdp\",\"type\":\"application/sdp\"}}");
    // A file that cannot be parsed is the client's mistake and gives 400, not a server error.
    EXPECT_EQ(400, bad.status) << bad.body;
    const auto json =
        request(f.connection_port, "PATCH",
                f.connection_base() + "/single/receivers/" + f.id(f.ids.audio_receiver) + "/staged",
                "{\"transport_file\":{\"data\":\"{}\",\"type\":\"application/json\"}}");
    // A type other than SDP is refused with 400 too, however well formed its data is.
    EXPECT_EQ(400, json.status) << json.body;
}

// An exception from the validator becomes a 400 with its text as the error. The staged endpoint is
// compared as a whole, so a change stored before validation and not taken back would be noticed.
TEST_F(NodeServerPatch, AValidatorThatThrowsRefusesThePatchWithItsText)
{
    ASSERT_TRUE(f->server);
    calls.throws["validate"] = "Interface IP does not match stream IP";
    const auto before = get(single(true, f->ids.video_receiver) + "/staged");
    const auto r = patch(true, f->ids.video_receiver,
                         "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}}");
    EXPECT_EQ(400, r.status);
    EXPECT_EQ("Interface IP does not match stream IP", U8(r.json().at(T("error")).as_string()));
    EXPECT_EQ(before, get(single(true, f->ids.video_receiver) + "/staged"));
    // The request asked for an immediate activation, yet no activation callback ran: validation
    // decides first.
    EXPECT_EQ(std::vector<std::string>{"validate"}, calls.names());
}

// Lets each callback of an activation fail in turn. A sender is used because it is the kind that
// runs all three. Whatever step fails, the active endpoint, the transport file and the IS-04
// resource must stay as they were, so their new values may be stored only after the last callback
// has returned.
TEST_F(NodeServerPatch, AFailingActivationCallbackAnswers500AndLeavesActiveAsItWas)
{
    ASSERT_TRUE(f->server);
    for (const std::string failing : {"resolve", "set_transport_file", "activate"})
    {
        // Replaces the whole map, so the callback that failed in the round before works again.
        calls.throws = {{failing, failing + " failed on the board"}};
        calls.clear();
        const auto id = f->ids.audio_sender;
        const auto active_before = get(single(false, id) + "/active");
        const auto file_before =
            request(f->connection_port, "GET", single(false, id) + "/transportfile").body;
        const auto resource_before = node_resource("senders", id);
        const auto r =
            patch(false, id, "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}}");
        EXPECT_EQ(500, r.status) << failing;
        EXPECT_EQ(failing + " failed on the board", U8(r.json().at(T("error")).as_string()));
        EXPECT_EQ(active_before, get(single(false, id) + "/active")) << failing;
        EXPECT_EQ(file_before, request(f->connection_port, "GET", single(false, id) + "/transportfile").body);
        EXPECT_EQ(resource_before, node_resource("senders", id)) << failing;
        const auto staged = get(single(false, id) + "/staged");
        // The mode is reset although the activation failed; otherwise the resource would look as
        // if an activation were still pending.
        EXPECT_TRUE(staged.at(T("activation")).at(T("mode")).is_null()) << failing;
        EXPECT_TRUE(staged.at(T("master_enable")).as_bool()) << "what was staged stays staged";
        // The failing callback is the last one in the log, so the ones after it were not run.
        EXPECT_EQ(failing, calls.names().back());
    }
}

// A busy_error gives 503 whichever callback throws it, where another exception gives 400 from the
// validator and 500 during an activation. A controller can tell from this that the same request
// may work later.
TEST_F(NodeServerPatch, ACallbackThatIsBusyAnswers503WithItsTextAndChangesNothing)
{
    ASSERT_TRUE(f->server);
    const std::string busy_text = "the board is busy; try again later";
    // The parser and the validator run before anything is staged; the others during the activation.
    for (const std::string failing : {"parse", "validate", "resolve", "activate"})
    {
        SCOPED_TRACE(failing);
        calls.throws = {{failing, busy_text}};
        // Turns the failure into a busy_error; the line above only supplies the text.
        calls.busy = {failing};
        calls.clear();
        const auto id = f->ids.video_receiver;
        const auto staged_before = get(single(true, id) + "/staged");
        const auto active_before = get(single(true, id) + "/active");
        // Carries a transport file so that the parser is called at all. Its data is not complete
        // SDP, which does no harm because the recording parser does not read it.
        const auto r = patch(true, id,
                             "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"},"
                             "\"transport_file\":{\"data\":\"v=0\\r\\n\",\"type\":\"application/sdp\"}}");
        EXPECT_EQ(503, r.status) << r.body;
        EXPECT_EQ(busy_text, U8(r.json().at(T("error")).as_string()));
        // Holds in all rounds: even "activate", the last callback, runs before the active endpoint
        // is replaced.
        EXPECT_EQ(active_before, get(single(true, id) + "/active"));
        const auto staged = get(single(true, id) + "/staged");
        EXPECT_TRUE(staged.at(T("activation")).at(T("mode")).is_null());
        if (failing == "parse" || failing == "validate")
        {
            EXPECT_EQ(staged_before, staged) << "nothing is staged";
        }
        // Nothing ran after the busy callback.
        EXPECT_EQ(failing, calls.names().back());
    }
    calls.throws.clear();
    calls.busy.clear();
    const auto r = patch(true, f->ids.video_receiver,
                         "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}}");
    EXPECT_EQ(200, r.status) << "once the board is free again: " << r.body;
}

// Follows the ready check through the three ways it is asked: by a single PATCH, by each entry of
// a bulk request and once more by the activation thread. In each the refusal must come back as 503
// with the check's text and leave the active endpoint alone.
TEST(NodeServerConnectionApi, TheReadyCheckIsAskedWithoutTheModelLockAndItsRefusalIsA503)
{
    recorder calls;
    const std::string busy_text = "the board is busy; try again later";
    // Declared empty before the callback that refers to it and filled further down. The callback
    // can use it because checks are made only once requests arrive.
    std::unique_ptr<node_server_fixture> f;
    // Guards the three values below, which the test's thread changes and the checks read on the
    // server's threads.
    std::mutex checks_mutex;
    std::size_t checks = 0;
    std::size_t refuse_from = 1; // the number of the first check refused
    bool lock_always_free = true;
    auto impl = recording_implementation(calls);
    impl.ready_check_handler = [&](const nmos::id&, bool)
    {
        // The check itself could not take the model's lock if its caller held it: the lock would
        // stay taken for as long as the check waits. Another thread may hold it for a moment.
        bool free = false;
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (!free && std::chrono::steady_clock::now() < deadline)
        {
            // Tries again until it succeeds or the time is up, since another thread may hold the
            // lock for a moment. Only a lock that stays taken throughout counts as held by the
            // caller.
            free = f->model->mutex.try_lock();
            if (free)
            {
                // Given back at once, as the check only asks whether the lock could be had.
                f->model->mutex.unlock();
            }
            else
            {
                std::this_thread::yield();
            }
        }
        std::lock_guard<std::mutex> lock(checks_mutex);
        // Stays false once a single check has found the lock taken, so one look at the end covers
        // all checks.
        lock_always_free = lock_always_free && free;
        // Checks are numbered from 1 and refused from refuse_from on: with 1 all are refused, with
        // checks + 2 the next one passes and the one after it is refused.
        if (++checks >= refuse_from)
        {
            throw nmos::experimental::busy_error(busy_text);
        }
    };
    f = std::make_unique<node_server_fixture>(impl);
    ASSERT_TRUE(f->server);
    const auto single = f->connection_base() + "/single/receivers/" + U8(f->ids.video_receiver);
    const auto active_before = request(f->connection_port, "GET", single + "/active").json();
    const auto staged_before = request(f->connection_port, "GET", single + "/staged").json();
    const std::string activation =
        "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}}";

    // Refused before anything runs: a single PATCH, and each entry of a bulk request.
    auto r = request(f->connection_port, "PATCH", single + "/staged", activation);
    EXPECT_EQ(503, r.status) << r.body;
    EXPECT_EQ(busy_text, U8(r.json().at(T("error")).as_string()));
    const auto entry = "{\"id\":\"" + U8(f->ids.video_receiver) + "\",\"params\":" + activation + "}";
    // The same entry twice, so the check is asked two times. The bulk request itself answers 200
    // and the refusals are in the code of each entry.
    r = request(f->connection_port, "POST", f->connection_base() + "/bulk/receivers",
                "[" + entry + "," + entry + "]");
    ASSERT_EQ(200, r.status) << r.body;
    const auto results = r.json();
    for (const auto& result : results.as_array())
    {
        EXPECT_EQ(503, result.at(T("code")).as_integer());
        EXPECT_EQ(busy_text, U8(result.at(T("error")).as_string()));
    }
    // Not even the validator ran: the check comes before it.
    EXPECT_TRUE(calls.names().empty());
    EXPECT_EQ(staged_before, request(f->connection_port, "GET", single + "/staged").json());

    // The PATCH passes its check; the activation thread asks again and is refused.
    {
        std::lock_guard<std::mutex> lock(checks_mutex);
        // Lets the PATCH's own check through and refuses the one made by the activation thread,
        // which is the second from here.
        refuse_from = checks + 2;
    }
    r = request(f->connection_port, "PATCH", single + "/staged", activation);
    EXPECT_EQ(503, r.status) << r.body;
    EXPECT_EQ(busy_text, U8(r.json().at(T("error")).as_string()));
    EXPECT_EQ((std::vector<std::string>{"validate"}), calls.names()) << "no activation callback ran";
    EXPECT_EQ(active_before, request(f->connection_port, "GET", single + "/active").json());

    {
        std::lock_guard<std::mutex> lock(checks_mutex);
        // The largest value of the type, a number that the count does not reach, so from here on
        // no check is refused.
        refuse_from = static_cast<std::size_t>(-1);
        // One for the first PATCH, two for the bulk entries and two for the PATCH that was refused
        // at its activation.
        EXPECT_EQ(checks, 5u);
        EXPECT_TRUE(lock_always_free);
    }
    r = request(f->connection_port, "PATCH", single + "/staged", activation);
    EXPECT_EQ(200, r.status) << "once ready again: " << r.body;
}

// The fixture gets two server threads and six PATCHes, all of which end up in a check that waits.
// If a waiting check occupied a server thread, both would be taken and the two GETs would get no
// answer until the release.
TEST(NodeServerConnectionApi, PatchesHeldInTheReadyCheckLeaveTheServerThreadsToOtherRequests)
{
    // A ready check that waits for a busy board must not keep the server's threads from the reads:
    // more PATCHes than the server has threads are held in their checks while GETs are answered.
    const std::string busy_text = "the board is busy; try again later";
    recorder calls;
    std::mutex held_mutex;
    std::condition_variable held_changed;
    std::size_t held = 0;
    bool released = false;
    auto impl = recording_implementation(calls);
    impl.ready_check_handler = [&](const nmos::id&, bool)
    {
        std::unique_lock<std::mutex> lock(held_mutex);
        ++held;
        held_changed.notify_all();
        // Waits on a flag, so a check that begins after the release passes straight through. Each
        // ends in a refusal, so none of the PATCHes goes on to change anything.
        held_changed.wait(lock, [&] { return released; });
        throw nmos::experimental::busy_error(busy_text);
    };
    // Lets go the checks that wait now and those that are still to come, as the flag stays set.
    const auto release = [&]
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        released = true;
        held_changed.notify_all();
    };
    nmos::http::server_options options;
    options.threads = 2;
    node_server_fixture f(impl, options);
    ASSERT_TRUE(f.server);
    const auto single = f.connection_base() + "/single/receivers/" + U8(f.ids.video_receiver);
    const std::string activation =
        "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}}";

    std::vector<std::unique_ptr<connection>> patches;
    // 2 * 2 + 2 = 6 requests. Each has a connection of its own, because its answer stays out until
    // the release.
    for (unsigned int i = 0; i < 2 * options.threads + 2; ++i)
    {
        patches.push_back(std::make_unique<connection>(f.connection_port));
        patches.back()->send(make_request("PATCH", single + "/staged", activation));
    }
    {
        std::unique_lock<std::mutex> lock(held_mutex);
        // One held check is enough to go on; how many of the six are held at the same time is left
        // open.
        if (!held_changed.wait_for(lock, wait_limit, [&] { return held > 0; }))
        {
            // The release takes the same mutex, so it has to be given up first. The release itself
            // must come before FAIL, which leaves the test at once: a check still waiting would
            // have nobody left to wake it.
            lock.unlock();
            release();
            FAIL() << "no PATCH reached its ready check";
        }
    }
    const auto self = request(f.node_port, "GET", f.node_base() + "/self");
    const auto active = request(f.connection_port, "GET", single + "/active");
    // The GETs were answered before this line, while the checks were still waiting. The PATCHes
    // can be read only after it.
    release();
    EXPECT_EQ(200, self.status) << "GET /self while PATCHes are held";
    EXPECT_EQ(200, active.status) << "GET /active while PATCHes are held";
    for (auto& patch : patches)
    {
        const auto answer = patch->read();
        EXPECT_EQ(503, answer.status) << answer.body;
    }
    EXPECT_TRUE(calls.names().empty()) << "no callback ran for a refused PATCH";
}

// A scheduled activation has been answered with 202 long before it fails, so the client cannot be
// told in the answer. The failure goes to the log instead, and the resource must be free for the
// next request.
TEST_F(NodeServerPatch, AFailingScheduledActivationIsLoggedAndCleared)
{
    ASSERT_TRUE(f->server);
    calls.throws["activate"] = "board refused";
    const auto id = f->ids.video_receiver;
    const auto active_before = get(single(true, id) + "/active");
    // A relative time of zero is due as soon as it arrives, but still takes the scheduled path
    // with its 202.
    ASSERT_EQ(202,
              patch(true, id,
                    "{\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"0:0\"}}")
                  .status);
    // The log message is the sign to wait for, as the recorder's entry is made before the callback
    // throws.
    ASSERT_TRUE(f->gate.wait_for("failed: board refused"));
    bool found = false;
    for (const auto& m : f->gate.messages())
    {
        // Compares the whole text, where the wait above looked for a part, so the kind and the id
        // of the resource are checked too.
        if (m.text == "Scheduled activation of receiver " + U8(id) + " failed: board refused")
        {
            found = true;
            EXPECT_EQ(slog::severities::error, m.severity);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(get(single(true, id) + "/staged").at(T("activation")).at(T("mode")).is_null());
    EXPECT_EQ(active_before, get(single(true, id) + "/active"));
}

// A client can schedule failing activations as often as it likes: a few are logged, the rest
// counted, and what the failure says is escaped and bounded.
TEST_F(NodeServerPatch, RepeatedFailingScheduledActivationsAreLoggedAFewTimesShortAndEscaped)
{
    ASSERT_TRUE(f->server);
    // Holds a line end followed by what looks like the head of another log entry, and 5000 more
    // characters. Written as it is, it would appear as two entries, the second one made up.
    calls.throws["activate"] =
        "board refused\n[2026-01-01 00:00:00.000] [error] forged" + std::string(5000, 'x');
    const auto id = f->ids.video_receiver;
    const std::size_t activations = 12;
    for (std::size_t i = 1; i <= activations; ++i)
    {
        ASSERT_EQ(
            202,
            patch(true, id,
                  "{\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"0:0\"}}")
                .status);
        // Waits for the activation of this round, so the twelve run one after the other and not as
        // a pile.
        ASSERT_TRUE(calls.wait_for("activate", i));
    }
    // Served once the last activation has finished with the model.
    get(single(true, id) + "/staged");
    std::size_t logged = 0;
    for (const auto& m : f->gate.messages())
    {
        // Searching backwards from position 0 finds a match only at the start, so this is a test
        // for a prefix. The double backslash stands for a backslash and an n: the line end must
        // appear escaped in the message.
        if (m.text.rfind("Scheduled activation of receiver " + U8(id) + " failed: board refused\\n[2026",
                         0) == 0)
        {
            ++logged;
            EXPECT_TRUE(holds_no_control(m.text)) << m.text;
            // The text thrown has over 5000 characters, so the message must have been cut.
            EXPECT_LT(m.text.size(), 400u) << m.text;
        }
    }
    // At least one message, so the failure is not silent, and fewer than the twelve activations,
    // so they were not all logged one by one.
    EXPECT_GE(logged, 1u);
    EXPECT_LT(logged, activations);
}

// Each body has something wrong that can be seen without asking a callback. The answer must be 400
// with an error that names the member or the rule concerned, so a controller's developer can find
// it.
TEST_F(NodeServerPatch, BadPatchBodiesAre400WithATextNamingTheFault)
{
    ASSERT_TRUE(f->server);
    const struct
    {
        const char* body;
        // A part of the error text, which is searched for and not compared whole.
        const char* fault;
    } cases[] = {
        {"{\"master_enable\":", "not valid JSON"},
        {"", "no body"},
        {"[]", "must be a JSON object"},
        {"{\"master_enable\":\"yes\"}", "master_enable: must be a boolean"},
        {"{\"sender_id\":\"abc\"}", "sender_id: \"abc\" is not an NMOS id"},
        {"{\"receiver_id\":null}", "unknown member \"receiver_id\""},
        {"{\"colour\":\"blue\"}", "unknown member \"colour\""},
        {"{\"activation\":{}}", "activation: the member \"mode\" is required"},
        {"{\"activation\":{\"mode\":\"now\"}}", "activation.mode: \"now\" is not one of"},
        {"{\"activation\":{\"mode\":\"activate_scheduled_relative\"}}", "needs a requested time"},
        {"{\"activation\":{\"mode\":\"activate_scheduled_absolute\",\"requested_time\":\"1.5\"}}",
         "is not a TAI time"},
        {"{\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"1:1000000000\"}}",
         "activation.requested_time"},
        {"{\"activation\":{\"mode\":\"activate_scheduled_relative\",\"requested_time\":\"5000000000:0\"}}",
         "too far in the future"},
        {"{\"activation\":{\"mode\":\"activate_scheduled_absolute\",\"requested_time\":\"99999999999:0\"}}",
         "is not a TAI time this node can use"},
        {"{\"transport_params\":{}}", "transport_params: must be an array"},
        {"{\"transport_params\":[]}", "must have 1 leg"},
        {"{\"transport_params\":[{},{}]}", "must have 1 leg"},
        {"{\"transport_params\":[{\"destination_port\":70000}]}",
         "destination_port: must be within from 1 to 65535"},
        {"{\"transport_params\":[{\"destination_port\":\"5004\"}]}", "the only text allowed is \"auto\""},
        {"{\"transport_params\":[{\"multicast_ip\":\"239.1.1\"}]}", "is neither an IPv4 nor an IPv6 address"},
        {"{\"transport_params\":[{\"interface_ip\":\"10.9.9.9\"}]}", "is not among the allowed values"},
        {"{\"transport_params\":[{\"rtcp_enabled\":true}]}", "not supported here"},
        {"{\"transport_params\":[{\"source_port\":5004}]}", "unknown transport parameter \"source_port\""},
        {"{\"transport_file\":{\"data\":\"v=0\"}}", "\"data\" and \"type\" are both required"},
        {"{\"transport_file\":{\"data\":\"v=0\",\"type\":null}}", "both be strings or both be null"},
    };
    for (const auto& c : cases)
    {
        // All of them go to the video receiver, which has one leg; that is why both no legs and
        // two are refused.
        const auto r = patch(true, f->ids.video_receiver, c.body);
        EXPECT_EQ(400, r.status) << c.body;
        const auto error = U8(r.json().at(T("error")).as_string());
        EXPECT_NE(std::string::npos, error.find(c.fault)) << c.body << " gave: " << error;
    }
    // The refused bodies were stopped before the validator, so a validator can count on
    // well-formed staged data.
    EXPECT_TRUE(calls.names().empty()) << "nothing reached the validator";
}

TEST_F(NodeServerPatch, PatchesOfUnknownResourcesAre404)
{
    ASSERT_TRUE(f->server);
    // The id exists, but as a receiver: the kind in the path counts as well.
    EXPECT_EQ(404, patch(false, f->ids.video_receiver, "{}").status) << "a receiver's id is no sender";
    EXPECT_EQ(404, patch(true, T("00000000-0000-4000-8000-000000000000"), "{}").status);
    // An id that is not even well formed gives 404 like an unknown one, since it is part of the
    // path.
    EXPECT_EQ(
        404, request(f->connection_port, "PATCH", f->connection_base() + "/single/receivers/xyz/staged", "{}")
                 .status);
    // Receivers have no transport file to serve, so the path exists for senders only.
    EXPECT_EQ(
        404,
        request(f->connection_port, "GET", single(true, f->ids.video_receiver) + "/transportfile").status);
    // Here the path exists and only the method is wrong, so the answer is 405 and not 404.
    EXPECT_EQ(
        405,
        request(f->connection_port, "POST", single(true, f->ids.video_receiver) + "/staged", "{}").status);
}

// Entries are answered on their own and in the order of the request: one that works, one with an
// unknown id and one with a bad parameter give 200, 404 and 400 inside a single answer of 200.
TEST_F(NodeServerPatch, BulkRequestsAnswerEachItemAsASinglePatchWould)
{
    ASSERT_TRUE(f->server);
    const auto body =
        "[{\"id\":\"" + U8(f->ids.video_receiver) +
        "\",\"params\":{\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}}},"
        "{\"id\":\"00000000-0000-4000-8000-000000000000\",\"params\":{}},"
        "{\"id\":\"" +
        U8(f->ids.audio_receiver) + "\",\"params\":{\"master_enable\":\"yes\"}}]";
    const auto r = request(f->connection_port, "POST", f->connection_base() + "/bulk/receivers", body);
    ASSERT_EQ(200, r.status) << r.body;
    const auto results = r.json();
    ASSERT_EQ(3u, results.size());
    EXPECT_EQ(200, results.at(0).at(T("code")).as_integer());
    EXPECT_EQ(404, results.at(1).at(T("code")).as_integer());
    EXPECT_EQ(400, results.at(2).at(T("code")).as_integer());
    EXPECT_NE(std::string::npos, U8(results.at(2).at(T("error")).as_string()).find("master_enable"));
    // The first entry took effect although the two after it failed; a bulk request is not all or
    // nothing.
    EXPECT_EQ("activate_immediate",
              text_of(get(single(true, f->ids.video_receiver) + "/active").at(T("activation")), "mode"));
    schema_validation v;
    v.expect("is-05/APIs/schemas/bulk-response-schema.json", r.body, "bulk answer");
    const auto report = v.run();
    EXPECT_TRUE(report.empty()) << report;

    // These are wrong in the envelope and not in the parameters: no array, no params, an id that
    // is no id, a null id, params of the wrong type with an extra member. They refuse the whole
    // request, whereas a well-formed but unknown id above cost just its own entry.
    for (const auto& bad :
         {std::string("{}"), "[{\"id\":\"" + U8(f->ids.video_sender) + "\"}]",
          std::string("[{\"id\":\"x\",\"params\":{}}]"), std::string("[{\"id\":null,\"params\":{}}]"),
          "[{\"id\":\"" + U8(f->ids.video_sender) + "\",\"params\":[],\"more\":1}]"})
    {
        EXPECT_EQ(400,
                  request(f->connection_port, "POST", f->connection_base() + "/bulk/senders", bad).status)
            << bad;
    }
    const auto get_bulk = request(f->connection_port, "GET", f->connection_base() + "/bulk/senders");
    EXPECT_EQ(405, get_bulk.status);
    // A 405 names the methods that do work on the path.
    EXPECT_EQ("OPTIONS, POST", get_bulk.header("allow"));
}

// Two threads send 15 immediate activations each to the same receiver. Every request uses a port
// number of its own, so a mixed result can be seen: an answer with another request's port is a
// mismatch, and two activation callbacks running at once are an overlap.
TEST_F(NodeServerPatch, TwoControllersPatchingOneReceiverAreSerialised)
{
    ASSERT_TRUE(f->server);
    // Each activation must see the parameters its own request staged, and no two overlap.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto impl = recording_implementation(calls);
    // Replaces the recording handler, so "activate" does not appear in this test's log.
    impl.connection_activation_handler = [&](const nmos::resource&, const nmos::resource&)
    {
        // The counter is above 1 only if a second call comes in before the first has left. The
        // yield below gives another thread the chance to do so.
        if (++inside > 1)
            ++overlaps;
        std::this_thread::yield();
        --inside;
    };
    // Stops the server that SetUp started before the one with the counting handler takes its
    // place.
    f.reset();
    f = std::make_unique<node_server_fixture>(impl);
    ASSERT_TRUE(f->server);

    const int per_controller = 15;
    std::atomic<int> mismatches{0}, failures{0};
    const auto controller = [&](int base_port)
    {
        connection c(f->connection_port); // one keep-alive connection per controller
        for (int i = 0; i < per_controller; ++i)
        {
            // Gives 10000 to 10014 for one controller and 20000 to 20014 for the other, with no
            // number used twice.
            const int port = base_port + i;
            const auto leg = "{\"destination_port\":" + std::to_string(port) + "}";
            // Both legs get the same port, since the audio receiver has two; legs with different
            // ports would come from two requests.
            c.send(make_request("PATCH", single(true, f->ids.audio_receiver) + "/staged",
                                "{\"master_enable\":true,\"transport_params\":[" + leg + "," + leg +
                                    "],\"activation\":{\"mode\":\"activate_immediate\"}}"));
            const auto r = c.read();
            if (r.status != 200)
            {
                ++failures;
                // An answer that is not 200 has no parameters to compare, so it is counted once as
                // a failure and not again as a mismatch.
                continue;
            }
            const auto answer = r.json();
            for (std::size_t leg = 0; leg < 2; ++leg)
            {
                if (answer.at(T("transport_params")).at(leg).at(T("destination_port")).as_integer() != port)
                    ++mismatches;
            }
        }
    };
    std::thread a(controller, 10000), b(controller, 20000);
    a.join();
    b.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, mismatches.load());
    EXPECT_EQ(0, overlaps.load());
    // Counts resolve because the handler above does not record: 2 * 15 = 30 activations, one
    // resolve each.
    EXPECT_TRUE(calls.wait_for("resolve", 2 * per_controller));

    // The active endpoint is whole: both legs from one request, resolved.
    const auto active = get(single(true, f->ids.audio_receiver) + "/active");
    const auto legs = active.at(T("transport_params"));
    const int port = legs.at(0).at(T("destination_port")).as_integer();
    EXPECT_EQ(port, legs.at(1).at(T("destination_port")).as_integer());
    // The last activation is the last request of one of the two controllers, so the port is 10014
    // or 20014, depending on which finished later.
    EXPECT_TRUE(port == 10000 + per_controller - 1 || port == 20000 + per_controller - 1) << port;
    EXPECT_EQ(resolved_interface, text_of(legs.at(0), "interface_ip"));
}

// An activation callback that does not return until released, as a board call that hangs would.
struct held_activation
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    // Reports that the callback has been reached and then blocks it. The wait tests a flag, so a
    // call that comes after the release returns at once.
    void hold()
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    // Returns false if the callback is not reached within wait_limit, so a test can fail instead
    // of hanging.
    bool wait_entered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, wait_limit, [&] { return entered; });
    }
    // Has to be called on every way out of a test once a callback may be waiting, as hold() has no
    // time limit.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Holds one activation inside its callback and shows that the model stays usable meanwhile: reads
// are answered with the old state, another receiver can be staged, and the same receiver is
// refused with 503. The activation must therefore run its callback without the model's lock and
// look the resource up again afterwards, which the second round checks by removing it.
TEST(NodeServerConnectionApi, AnActivationHeldInItsCallbackHoldsUpNoReadAndNoOtherResource)
{
    // The video receiver's activation handler waits; the audio receiver's does not. Each case says
    // what happens to the video receiver while its activation is held.
    enum class meanwhile
    {
        nothing,
        // The resource is erased from both parts of the model while its callback is still running.
        removed,
    };
    for (const auto what : {meanwhile::nothing, meanwhile::removed})
    {
        SCOPED_TRACE(what == meanwhile::nothing ? "left alone" : "removed while held");
        recorder calls;
        held_activation held;
        std::unique_ptr<node_server_fixture> f;
        auto impl = recording_implementation(calls);
        // A copy of the recording handler, taken before it is replaced, so the new one can hold
        // first and then record as usual.
        const auto recording = impl.connection_activation_handler;
        impl.connection_activation_handler = [&](const nmos::resource& res, const nmos::resource& connection)
        {
            if (res.id == f->ids.video_receiver)
            {
                held.hold();
            }
            recording(res, connection);
        };
        f = std::make_unique<node_server_fixture>(impl);
        ASSERT_TRUE(f->server);
        const auto video = f->connection_base() + "/single/receivers/" + U8(f->ids.video_receiver);
        const auto audio = f->connection_base() + "/single/receivers/" + U8(f->ids.audio_receiver);
        const auto active_before = request(f->connection_port, "GET", video + "/active").json();
        const std::string activation =
            "{\"master_enable\":true,\"activation\":{\"mode\":\"activate_immediate\"}}";

        // Sends on its own connection and leaves the answer unread, because it comes only after
        // the release. The requests below use other connections.
        connection hung(f->connection_port);
        hung.send(make_request("PATCH", video + "/staged", activation));
        if (!held.wait_entered())
        {
            // Released before FAIL leaves the round, or a callback that arrives late would wait
            // for ever.
            held.release();
            FAIL() << "the activation never reached its callback";
        }
        // Reads of both APIs are answered, and show the receiver as it was.
        EXPECT_EQ(200, request(f->node_port, "GET", f->node_base() + "/self").status);
        EXPECT_EQ(
            200,
            request(f->node_port, "GET", f->node_base() + "/receivers/" + U8(f->ids.video_receiver)).status);
        // The new parameters are not visible yet: the active endpoint changes only after the
        // callback has returned.
        EXPECT_EQ(active_before, request(f->connection_port, "GET", video + "/active").json());
        // Another resource is staged (its activation would wait its turn on the one activation
        // thread); the same one is refused within its bound, untouched.
        EXPECT_EQ(200,
                  request(f->connection_port, "PATCH", audio + "/staged", "{\"master_enable\":true}").status);
        const auto same =
            request(f->connection_port, "PATCH", video + "/staged", "{\"master_enable\":false}");
        EXPECT_EQ(503, same.status) << same.body;
        EXPECT_EQ("another request for the receiver " + U8(f->ids.video_receiver) +
                      " is under way; try again later",
                  U8(same.json().at(T("error")).as_string()));
        if (what == meanwhile::removed)
        {
            // The lock lasts to the end of this block and is free before the release. That it can
            // be had here at all shows that the waiting callback does not hold it.
            auto lock = f->model->write_lock();
            nmos::erase_resource(f->model->connection_resources, f->ids.video_receiver);
            nmos::erase_resource(f->model->node_resources, f->ids.video_receiver);
        }
        held.release();

        const auto answer = hung.read();
        if (what == meanwhile::nothing)
        {
            EXPECT_EQ(200, answer.status) << answer.body;
            const auto active = request(f->connection_port, "GET", video + "/active").json();
            EXPECT_TRUE(active.at(T("master_enable")).as_bool());
            EXPECT_FALSE(active.at(T("activation")).at(T("activation_time")).is_null());
            const auto receiver =
                request(f->node_port, "GET", f->node_base() + "/receivers/" + U8(f->ids.video_receiver))
                    .json();
            // The IS-04 side has followed too, so the activation was completed in both parts of
            // the model.
            EXPECT_TRUE(receiver.at(T("subscription")).at(T("active")).as_bool());
        }
        else
        {
            // The callback itself succeeded, but there is nothing left to store its result in, so
            // the client gets an error that says why.
            EXPECT_EQ(500, answer.status) << answer.body;
            EXPECT_EQ("the resource " + U8(f->ids.video_receiver) + " was removed during its activation",
                      U8(answer.json().at(T("error")).as_string()));
            auto lock = f->model->read_lock();
            // Writing the finished activation back by inserting it would bring the removed
            // receiver to life again.
            EXPECT_EQ(f->model->connection_resources.end(),
                      nmos::find_resource(f->model->connection_resources, f->ids.video_receiver))
                << "nothing of the activation comes back into the model";
        }
    }
}
