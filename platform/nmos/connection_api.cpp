#include "nmos/connection_api.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "nmos/connection_resources.h"
#include "nmos/http_router.h"
#include "nmos/model.h"
#include "nmos/node_resources.h"
#include "nmos/node_server.h"
#include "nmos/request_jobs.h"
#include "nmos/rtp_transport_file.h"
#include "nmos/schema_check.h"
#include "nmos/server_json.h"
#include "nmos/slog.h"
#include "nmos/slog_repeat.h"
#include "nmos/tai.h"

namespace nmos
{

namespace
{

using server_json::key;
using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

// The answer to one staged PATCH (single, or one item of a bulk request).
struct patch_result
{
    unsigned int status = 200;
    web::json::value body;
    std::string error;
};

// Where the outcome of an immediate activation goes. Called once, by the activation thread, without
// the model's lock.
typedef std::function<void(patch_result)> outcome_delivery;

// An activation that waits for the activation thread.
struct pending_activation
{
    bool immediate = false;
    utility::string_t mode;
    std::chrono::system_clock::time_point due;
    std::uint64_t serial = 0; // tells a replaced activation from the one that was looked at
    std::string client;       // the address of the client that asked for it, for the log's limiter
    outcome_delivery deliver; // immediate activations: the requester's answer
};

// Scheduling is for salvos a little ahead, not for the far future; this also keeps every time
// well inside what the clock can represent.
const std::int64_t max_schedule_seconds = 100LL * 366 * 24 * 3600;

std::chrono::system_clock::time_point to_time_point(const tai& instant)
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(instant.seconds - tai_utc_offset_seconds) +
            std::chrono::nanoseconds(instant.nanoseconds)));
}

tai add(const tai& instant, const tai& offset)
{
    tai sum{instant.seconds + offset.seconds, instant.nanoseconds + offset.nanoseconds};
    if (sum.nanoseconds >= 1000000000)
    {
        sum.nanoseconds -= 1000000000;
        ++sum.seconds;
    }
    return sum;
}

std::chrono::nanoseconds to_duration(const tai& offset)
{
    return std::chrono::seconds(offset.seconds) + std::chrono::nanoseconds(offset.nanoseconds);
}

const char* kind_name(bool receiver)
{
    return receiver ? "receiver" : "sender";
}

patch_result error_result(unsigned int status, std::string error)
{
    patch_result result;
    result.status = status;
    result.error = std::move(error);
    return result;
}

// Asks the owner whether its callbacks can act now; the refusal's text when they cannot. Asked
// before the model's write lock is taken, so that a request refused for a busy device keeps no one
// else waiting while it finds that out.
std::optional<std::string> not_ready(const experimental::node_implementation& impl, const nmos::id& id,
                                     bool activating = false)
{
    if (impl.ready_check_handler)
    {
        try
        {
            impl.ready_check_handler(id, activating);
        }
        catch (const experimental::busy_error& e)
        {
            return std::string(e.what());
        }
    }
    return std::nullopt;
}

} // namespace

struct connection_activation_state
{
    std::map<nmos::id, pending_activation> pending;
    std::uint64_t next_serial = 1;
    // The resources whose owner's callbacks run at present, without the model's lock: one whose
    // activation is carried out, or one whose PATCH the owner checks. Another request for such a
    // resource waits until it is out of hand, and the activation thread leaves its due activation
    // pending until then, so that nothing interleaves with the half-done work.
    std::set<nmos::id> in_hand;
    // The requests that wait on the model's condition for a resource to come out of hand. Every
    // background thread of the node waits on that condition too, so it is notified only when one
    // of them is there to wake.
    std::size_t hand_waiters = 0;

    // The PATCH requests waiting for a PATCH thread, under their own mutex. At most one per
    // connection: a connection reads no further request until its deferred answer is given.
    std::mutex patch_mutex;
    std::condition_variable patch_wake;
    std::deque<request_job> patches;
    bool patches_closed = false;
};

std::shared_ptr<connection_activation_state> make_connection_activation_state()
{
    return std::make_shared<connection_activation_state>();
}

namespace
{

struct context
{
    node_model& model;
    std::shared_ptr<connection_activation_state> state;
    std::shared_ptr<const experimental::node_implementation> implementation;
    slog::base_gate& gate;
};

const type& type_of(bool receiver)
{
    return receiver ? types::receiver : types::sender;
}

// The connection resource of that kind with that id, or null.
const resource* find_connection(const node_model& model, bool receiver, const nmos::id& id)
{
    const auto found = find_resource(model.connection_resources, id);
    if (found == model.connection_resources.end() || found->type != type_of(receiver))
    {
        return nullptr;
    }
    return &*found;
}

void set_error_json(http::response& res, unsigned int status, const std::string& error)
{
    http::set_error(res, status, error);
}

// Gives a deferred answer (response::defer) from any thread.
typedef std::function<void(http::response)> answer_function;

// Defers the request's answer. The router's CORS headers are on the answer left in `res`, which the
// deferred one replaces; so the deferred one gets the same headers here.
answer_function deferred_answer(const http::request& req, http::response& res)
{
    return [later = res.defer(), method = req.method](http::response answer)
    {
        http::request cors;
        cors.method = method;
        http::add_cors_headers(cors, answer);
        later.complete(std::move(answer));
    };
}

// Answers the request from a PATCH thread (run_connection_patches): `work` runs there and answers,
// there or later.
void answer_from_patch_thread(context& ctx, answer_function answer,
                              std::function<void(const answer_function&)> work)
{
    auto& state = *ctx.state;
    {
        std::lock_guard<std::mutex> lock(state.patch_mutex);
        if (!state.patches_closed)
        {
            state.patches.push_back(
                // The client's address goes with the work, so its log lines are counted as its own.
                [answer, work = std::move(work), client = slog::current_client()]
                {
                    const slog::client_scope scope(client);
                    work(answer);
                });
            state.patch_wake.notify_one();
            return;
        }
    }
    http::response closing;
    set_error_json(closing, 503, "the node server is closing");
    answer(std::move(closing));
}

std::string not_found_text(bool receiver, const std::string& id)
{
    return std::string("no ") + kind_name(receiver) + " with the id " + id;
}

// Merges the members of each leg of `from` into the same leg of `into`, for the legs both have;
// with `only_constrained`, members that the leg's constraints do not list are left out.
void merge_legs(web::json::value& into, const web::json::value& from,
                const web::json::value* constraints = nullptr)
{
    if (!into.is_array() || !from.is_array())
    {
        return;
    }
    const auto legs = std::min(into.size(), from.size());
    for (std::size_t i = 0; i < legs; ++i)
    {
        const auto& leg = from.at(i);
        if (!leg.is_object())
        {
            continue;
        }
        for (const auto& member : leg.as_object())
        {
            if (constraints && (i >= constraints->size() || !constraints->at(i).is_object() ||
                                !constraints->at(i).has_field(member.first)))
            {
                continue;
            }
            into[i][member.first] = member.second;
        }
    }
}

// The legs of `legs` limited to the members their constraints list.
web::json::value constrained_only(const web::json::value& legs, const web::json::value& constraints)
{
    web::json::value out = web::json::value::array();
    if (!legs.is_array() || !constraints.is_array())
    {
        return out;
    }
    for (std::size_t i = 0; i < std::min(legs.size(), constraints.size()); ++i)
    {
        out[i] = web::json::value::object(true);
        if (!legs.at(i).is_object() || !constraints.at(i).is_object())
        {
            continue;
        }
        for (const auto& member : legs.at(i).as_object())
        {
            if (constraints.at(i).has_field(member.first))
            {
                out[i][member.first] = member.second;
            }
        }
    }
    return out;
}

// How long a request waits for another request, or an activation, that has the same resource in
// hand before it is refused: the bound within which a busy owner refuses requests too.
const auto in_hand_wait = std::chrono::seconds(2);

// Whether a request for the resource would have to wait: its owner's callbacks run for another
// request, or an immediate activation of it waits to be carried out.
bool resource_busy(const connection_activation_state& state, const nmos::id& id)
{
    if (state.in_hand.count(id) != 0)
    {
        return true;
    }
    const auto pending = state.pending.find(id);
    return pending != state.pending.end() && pending->second.immediate;
}

// Marks a resource in hand while the owner's callbacks run for it without the model's lock: the
// lock is let go on construction and taken again on destruction, when the mark goes and the
// requests that wait for the resource are woken.
class in_hand_scope
{
public:
    in_hand_scope(node_model& model, connection_activation_state& state, write_lock& lock, const nmos::id& id)
        : model_(model), state_(state), lock_(lock), id_(id)
    {
        state_.in_hand.insert(id_);
        lock_.unlock();
    }
    ~in_hand_scope()
    {
        lock_.lock();
        state_.in_hand.erase(id_);
        // The requests for the resource wait on the condition; the activation thread only when it
        // left an activation of the resource pending meanwhile.
        if (state_.hand_waiters > 0)
        {
            model_.condition.notify_all();
        }
        if (state_.pending.count(id_) != 0)
        {
            model_.notify_activation();
        }
    }
    in_hand_scope(const in_hand_scope&) = delete;
    in_hand_scope& operator=(const in_hand_scope&) = delete;

private:
    node_model& model_;
    connection_activation_state& state_;
    write_lock& lock_;
    nmos::id id_;
};

// Whether the connection resource and the IS-04 resource with that id are still the ones that
// were inserted at those stamps (not removed, nor removed and made anew, meanwhile).
bool same_resources(const node_model& model, const nmos::id& id, const tai& connection_created,
                    const tai& node_created)
{
    const auto connection = find_resource(model.connection_resources, id);
    const auto node = find_resource(model.node_resources, id);
    return connection != model.connection_resources.end() && node != model.node_resources.end() &&
           connection->created == connection_created && node->created == node_created;
}

// Stages one PATCH of a sender's or receiver's /staged endpoint. Runs with the write lock held, for
// a resource that no other request has in hand; lets the lock go while the owner's transport-file
// parser and patch validator run. An immediate activation is handed to the activation thread, which
// gives its outcome to `deliver`; the result then has status 0.
patch_result patch_staged(context& ctx, write_lock& lock, bool receiver, const nmos::id& id,
                          const web::json::value& patch, outcome_delivery deliver)
{
    auto& model = ctx.model;
    auto& state = *ctx.state;
    const auto& impl = *ctx.implementation;
    const auto id_text = to_utf8string(id);

    if (model.shutdown)
    {
        return error_result(503, "the node server is closing");
    }

    const resource* connection = find_connection(model, receiver, id);
    if (!connection)
    {
        return error_result(404, not_found_text(receiver, id_text));
    }
    const auto node_resource = find_resource(model.node_resources, id);
    if (node_resource == model.node_resources.end())
    {
        return error_result(404, not_found_text(receiver, id_text));
    }

    const auto& node_data = node_resource->data;
    const auto transport = node_data.has_string_field(key("transport"))
                               ? node_data.at(key("transport")).as_string()
                               : utility::string_t{};
    const auto kind = schema_check::transport_kind_of(transport);
    const auto constraints = connection->data.has_field(key("constraints"))
                                 ? connection->data.at(key("constraints"))
                                 : web::json::value::array();
    try
    {
        schema_check::check_staged_patch(patch, receiver, kind);
        if (patch.has_field(key("transport_params")))
        {
            schema_check::check_constraints(patch.at(key("transport_params")), constraints);
        }
    }
    catch (const schema_check::violation& e)
    {
        return error_result(400, e.what());
    }

    // The activation the request asks for: absent (stage only), null (stage, and cancel a scheduled
    // activation), or one of the three modes.
    const bool has_activation = patch.has_field(key("activation"));
    const web::json::value activation =
        has_activation ? patch.at(key("activation")) : web::json::value::null();
    const web::json::value mode = has_activation ? activation.at(key("mode")) : web::json::value::null();

    const auto scheduled = state.pending.find(id);
    if (scheduled != state.pending.end() && !(has_activation && mode.is_null()))
    {
        std::string when = "later";
        const auto& data = connection->data;
        if (data.has_object_field(key("staged")) &&
            data.at(key("staged")).has_object_field(key("activation")) &&
            data.at(key("staged")).at(key("activation")).has_string_field(key("activation_time")))
        {
            when = to_utf8string(
                data.at(key("staged")).at(key("activation")).at(key("activation_time")).as_string());
        }
        return error_result(423, std::string("the ") + kind_name(receiver) + " " + id_text +
                                     " is locked: an activation is scheduled for " + when +
                                     "; a PATCH with activation mode null cancels it");
    }

    // The activation: what the staged endpoint shows, and what the activation thread is given.
    // Checked in full before anything is staged or any callback runs.
    unsigned int status = 200;
    pending_activation next;
    bool activate = false;
    const bool cancel = has_activation && mode.is_null();
    auto staged_activation = make_activation();
    if (has_activation && !cancel)
    {
        const auto mode_text = to_utf8string(mode.as_string());
        next.mode = mode.as_string();
        staged_activation[key("mode")] = mode;
        if (mode_text == "activate_immediate")
        {
            next.immediate = true;
            next.due = std::chrono::system_clock::now();
        }
        else
        {
            if (!activation.has_string_field(key("requested_time")))
            {
                return error_result(
                    400, "activation.requested_time: a scheduled activation needs a requested time");
            }
            const auto requested_text = activation.at(key("requested_time")).as_string();
            tai requested;
            try
            {
                requested = parse_version(requested_text);
            }
            catch (const std::exception& e)
            {
                return error_result(400, "activation.requested_time: \"" + to_utf8string(requested_text) +
                                             "\" is not a TAI time this node can use: " + e.what());
            }
            const auto now = tai_now();
            tai activation_time;
            if (mode_text == "activate_scheduled_relative")
            {
                if (requested.seconds > max_schedule_seconds)
                {
                    return error_result(400, "activation.requested_time: \"" + to_utf8string(requested_text) +
                                                 "\" is too far in the future");
                }
                activation_time = add(now, requested);
                next.due =
                    std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(to_duration(requested));
            }
            else
            {
                if (requested.seconds > now.seconds + max_schedule_seconds)
                {
                    return error_result(400, "activation.requested_time: \"" + to_utf8string(requested_text) +
                                                 "\" is too far in the future");
                }
                activation_time = requested;
                next.due = to_time_point(requested);
            }
            staged_activation[key("requested_time")] = web::json::value::string(requested_text);
            staged_activation[key("activation_time")] =
                web::json::value::string(make_version(activation_time));
            status = 202;
        }
        activate = true;
    }

    auto staged = connection->data.has_field(key("staged")) ? connection->data.at(key("staged"))
                                                            : web::json::value::object(true);
    const auto peer = key(receiver ? "sender_id" : "receiver_id");
    if (patch.has_field(peer))
    {
        staged[peer] = patch.at(peer);
    }
    if (patch.has_field(key("master_enable")))
    {
        staged[key("master_enable")] = patch.at(key("master_enable"));
    }
    if (!staged.has_field(key("transport_params")))
    {
        staged[key("transport_params")] = web::json::value::array();
    }
    const bool parse_file = receiver && patch.has_field(key("transport_file")) &&
                            patch.at(key("transport_file")).at(key("data")).is_string();
    if (receiver && patch.has_field(key("transport_file")))
    {
        staged[key("transport_file")] = patch.at(key("transport_file"));
    }

    if (parse_file || impl.patch_validator_handler)
    {
        // The owner's callbacks may wait for its hardware: they get copies, and the model's lock is
        // let go meanwhile, so that no read of the node waits with them.
        const resource node_copy = *node_resource;
        const resource connection_copy = *connection;
        std::optional<patch_result> refused;
        {
            const in_hand_scope in_hand(model, state, lock, id);
            if (parse_file)
            {
                // The transport file sets the transport parameters, and those of the request override it.
                web::json::value parsed;
                try
                {
                    const auto& file = patch.at(key("transport_file"));
                    const auto& type = file.at(key("type")).as_string();
                    const auto& data = file.at(key("data")).as_string();
                    parsed = impl.transportfile_parser_handler
                                 ? impl.transportfile_parser_handler(node_copy, connection_copy, type, data)
                                 : parse_rtp_transport_file(node_copy, connection_copy, type, data, ctx.gate);
                    const auto usable = constrained_only(parsed, constraints);
                    try
                    {
                        if (usable.size() == constraints.size())
                        {
                            schema_check::check_constraints(usable, constraints);
                        }
                        merge_legs(staged[key("transport_params")], usable);
                    }
                    catch (const schema_check::violation& e)
                    {
                        refused = error_result(
                            400, std::string("the transport file does not fit the constraints: ") + e.what());
                    }
                }
                catch (const experimental::busy_error& e)
                {
                    refused = error_result(503, e.what());
                }
                catch (const std::exception& e)
                {
                    refused =
                        error_result(400, std::string("the transport file cannot be used: ") + e.what());
                }
            }
            if (!refused && patch.has_field(key("transport_params")))
            {
                merge_legs(staged[key("transport_params")], patch.at(key("transport_params")));
            }
            if (!refused && impl.patch_validator_handler)
            {
                try
                {
                    impl.patch_validator_handler(node_copy, connection_copy, staged);
                }
                catch (const experimental::busy_error& e)
                {
                    refused = error_result(503, e.what());
                }
                catch (const std::exception& e)
                {
                    refused = error_result(400, e.what());
                }
            }
        }
        if (refused)
        {
            return *refused;
        }
        if (model.shutdown)
        {
            return error_result(503, "the node server is closing");
        }
        if (!same_resources(model, id, connection_copy.created, node_copy.created))
        {
            return error_result(404, not_found_text(receiver, id_text));
        }
    }
    else if (patch.has_field(key("transport_params")))
    {
        merge_legs(staged[key("transport_params")], patch.at(key("transport_params")));
    }

    if (cancel)
    {
        state.pending.erase(id);
        staged[key("activation")] = make_activation();
    }
    else if (activate)
    {
        next.serial = state.next_serial++;
        next.client = slog::current_client();
        staged[key("activation")] = staged_activation;
    }

    modify_resource(model.connection_resources, id, [&](resource& r) { r.data[key("staged")] = staged; });
    if (!activate)
    {
        // Nothing waits for a staged endpoint (requests read it under the lock); a cancelled
        // scheduled activation concerns the activation thread alone.
        model.notify_activation();
        patch_result result;
        result.status = status;
        result.body = staged;
        return result;
    }

    const bool immediate = next.immediate;
    if (immediate)
    {
        next.deliver = std::move(deliver);
    }
    state.pending[id] = std::move(next);
    // Only the activation thread has anything to do with a new pending activation; the staged
    // endpoint the PATCH changed is read by requests, which take the lock, not wait for a
    // notification.
    model.notify_activation();
    patch_result result;
    result.status = immediate ? 0 : status;
    result.body = staged;
    return result;
}

// Resolves the "auto" values that the owner's resolver left, with the defaults the IS-05 RTP schemas
// give: ports 5004 and the FEC and RTCP offsets from them, addresses from the constraints' enums
// and from the RTP addresses. A value that has no default stays "auto", except that an enabled
// endpoint whose interface or destination cannot be resolved fails the activation.
void resolve_rtp_defaults(web::json::value& legs, const web::json::value& constraints, bool receiver,
                          bool enabled)
{
    if (!legs.is_array())
    {
        return;
    }
    for (std::size_t i = 0; i < legs.size(); ++i)
    {
        auto& leg = legs[i];
        if (!leg.is_object())
        {
            continue;
        }
        const auto is_auto = [&](const char* name)
        {
            return leg.has_field(key(name)) && leg.at(key(name)).is_string() &&
                   leg.at(key(name)).as_string() == key("auto");
        };
        const auto from_enum = [&](const char* name) -> bool
        {
            if (i < constraints.size() && constraints.at(i).has_field(key(name)))
            {
                const auto& constraint = constraints.at(i).at(key(name));
                if (constraint.has_array_field(key("enum")))
                {
                    for (const auto& value : constraint.at(key("enum")).as_array())
                    {
                        if (value.is_string() && value.as_string() != key("auto"))
                        {
                            leg[key(name)] = value;
                            return true;
                        }
                    }
                }
            }
            return false;
        };
        const auto required = [&](const char* name)
        {
            if (is_auto(name) && !from_enum(name) && enabled)
            {
                throw std::runtime_error("cannot resolve \"auto\" of transport_params[" + std::to_string(i) +
                                         "]." + name);
            }
        };
        const auto port = [&](const char* name, const char* base, int offset)
        {
            if (!is_auto(name))
            {
                return;
            }
            if (!base)
            {
                leg[key(name)] = web::json::value::number(5004 + offset);
                return;
            }
            if (leg.has_field(key(base)) && leg.at(key(base)).is_integer())
            {
                const int value = leg.at(key(base)).as_integer() + offset;
                if (value <= 65535)
                {
                    leg[key(name)] = web::json::value::number(value);
                }
            }
        };
        const auto address = [&](const char* name, const char* first, const char* second)
        {
            if (!is_auto(name))
            {
                return;
            }
            for (const char* from : {first, second})
            {
                if (from && leg.has_field(key(from)) && leg.at(key(from)).is_string() &&
                    leg.at(key(from)).as_string() != key("auto"))
                {
                    leg[key(name)] = leg.at(key(from));
                    return;
                }
            }
        };
        if (receiver)
        {
            required("interface_ip");
            port("destination_port", nullptr, 0);
            address("fec_destination_ip", "multicast_ip", "interface_ip");
            address("rtcp_destination_ip", "multicast_ip", "interface_ip");
            if (is_auto("fec_mode") && !from_enum("fec_mode"))
            {
                leg[key("fec_mode")] = web::json::value::string(key("2D"));
            }
        }
        else
        {
            required("source_ip");
            required("destination_ip");
            port("source_port", nullptr, 0);
            port("destination_port", nullptr, 0);
            address("fec_destination_ip", "destination_ip", nullptr);
            address("rtcp_destination_ip", "destination_ip", nullptr);
            port("fec1D_source_port", "source_port", 2);
            port("fec2D_source_port", "source_port", 4);
            port("rtcp_source_port", "source_port", 1);
        }
        port("fec1D_destination_port", "destination_port", 2);
        port("fec2D_destination_port", "destination_port", 4);
        port("rtcp_destination_port", "destination_port", 1);
    }
}

// Carries out one activation that fell due, on the activation thread. Called with the write lock held
// and the resource in hand; lets the lock go while the owner's callbacks run (on copies of the
// resources), so that no read of the node waits on the owner's hardware, and takes it again to put
// the outcome in the model. A refusal of the owner's ready check fails it with 503 before anything
// is done. Returns the outcome for the requester of an immediate activation.
patch_result carry_out(node_model& model, write_lock& lock, const experimental::node_implementation& impl,
                       slog::base_gate& gate, slog::repeat_limiter& limiter, const nmos::id& id,
                       const pending_activation& activation)
{
    const auto id_text = to_utf8string(id);
    // What the activation logs counts against the client that asked for it.
    const slog::client_scope client(activation.client);
    const auto connection_found = find_resource(model.connection_resources, id);
    const auto node_found = find_resource(model.node_resources, id);
    const std::string type_name = connection_found != model.connection_resources.end()
                                      ? to_utf8string(connection_found->type.name)
                                      : std::string("resource");

    // Called with the lock held; `still_there` tells whether the resource is the one the activation
    // began with.
    const auto fail = [&](const std::string& error, unsigned int status, bool still_there)
    {
        // The active endpoint stays as it was; the staged activation is over.
        if (still_there)
        {
            modify_resource(model.connection_resources, id,
                            [&](resource& r)
                            { r.data[key("staged")][key("activation")] = make_activation(); });
        }
        // A client can schedule failing activations at will.
        if (!activation.immediate && limiter.admit(gate, "Scheduled activation failed",
                                                   slog::severities::error, slog::current_client()))
        {
            slog::log(gate, slog::severities::error) << "Scheduled activation of " << type_name << " "
                                                     << id_text << " failed: " << slog::peer_text(error);
        }
        return error_result(status, error);
    };

    if (connection_found == model.connection_resources.end() || node_found == model.node_resources.end())
    {
        return fail("the resource " + id_text + " was removed before its activation", 500, true);
    }
    const bool receiver = connection_found->type == types::receiver;

    resource connection = *connection_found;
    resource node_resource = *node_found;
    const auto staged = connection.data.at(key("staged"));
    const bool enabled =
        staged.has_boolean_field(key("master_enable")) && staged.at(key("master_enable")).as_bool();
    const auto peer = key(receiver ? "sender_id" : "receiver_id");
    web::json::value active;
    std::optional<std::pair<std::string, unsigned int>> failure;
    lock.unlock();
    // Asked without the lock, so that a busy device keeps no request waiting; a refusal fails the
    // activation with 503 before anything is done.
    const auto refusal = not_ready(impl, id, true);
    // The activation takes effect now, after whatever the ready check waited for.
    const auto now = tai_now();
    const auto now_text = make_version(now);
    try
    {
        if (refusal)
        {
            throw experimental::busy_error(*refusal);
        }
        active = staged;
        auto active_activation = make_activation();
        active_activation[key("mode")] = web::json::value::string(activation.mode);
        if (!activation.immediate && staged.has_field(key("activation")) &&
            staged.at(key("activation")).has_field(key("requested_time")))
        {
            active_activation[key("requested_time")] = staged.at(key("activation")).at(key("requested_time"));
        }
        active_activation[key("activation_time")] = web::json::value::string(now_text);
        active[key("activation")] = active_activation;

        auto transport_params = staged.has_field(key("transport_params")) ? staged.at(key("transport_params"))
                                                                          : web::json::value::array();
        if (impl.resolve_auto_handler)
        {
            auto resolved = transport_params;
            impl.resolve_auto_handler(node_resource, connection, resolved);
            merge_legs(transport_params, resolved);
        }
        const auto& node_data = node_resource.data;
        if (node_data.has_string_field(key("transport")) &&
            schema_check::transport_kind_of(node_data.at(key("transport")).as_string()) ==
                schema_check::transport_kind::rtp)
        {
            resolve_rtp_defaults(transport_params,
                                 connection.data.has_field(key("constraints"))
                                     ? connection.data.at(key("constraints"))
                                     : web::json::value::array(),
                                 receiver, enabled);
        }
        active[key("transport_params")] = transport_params;
        connection.data[key("active")] = active;

        const auto peer_id =
            enabled && active.has_string_field(peer) ? active.at(peer).as_string() : utility::string_t{};
        set_resource_subscription(node_resource, enabled, peer_id, now);

        if (!receiver && impl.transportfile_setter_handler)
        {
            auto file = connection.data.has_field(key("transportfile"))
                            ? connection.data.at(key("transportfile"))
                            : web::json::value::object(true);
            impl.transportfile_setter_handler(node_resource, connection, file);
            connection.data[key("transportfile")] = file;
        }
        if (impl.connection_activation_handler)
        {
            impl.connection_activation_handler(node_resource, connection);
        }
    }
    catch (const experimental::busy_error& e)
    {
        failure.emplace(e.what(), 503);
    }
    catch (const std::exception& e)
    {
        failure.emplace(e.what(), 500);
    }
    catch (...)
    {
        failure.emplace("the activation failed for an unknown reason", 500);
    }
    lock.lock();
    if (model.shutdown)
    {
        return fail("the node server closed before the activation was carried out", 503, false);
    }

    // A resource removed meanwhile (or removed and made anew, by the poll when its board came back)
    // takes nothing of this activation.
    const bool still_there = same_resources(model, id, connection.created, node_resource.created);
    if (failure)
    {
        return fail(failure->first, failure->second, still_there);
    }
    if (!still_there)
    {
        return fail("the resource " + id_text + " was removed during its activation", 500, false);
    }

    // The answer of an immediate activation shows the staged endpoint with the time it took effect;
    // afterwards the staged activation returns to null.
    auto answered = staged;
    auto answered_activation = make_activation();
    answered_activation[key("mode")] = web::json::value::string(activation.mode);
    if (staged.has_field(key("activation")) && staged.at(key("activation")).has_field(key("requested_time")))
    {
        answered_activation[key("requested_time")] = staged.at(key("activation")).at(key("requested_time"));
    }
    answered_activation[key("activation_time")] = web::json::value::string(now_text);
    answered[key("activation")] = answered_activation;

    // Only what the activation set goes in: what the node changed meanwhile in other members of the
    // resources (the poll publishing the board, say) stays.
    modify_resource(model.connection_resources, id,
                    [&](resource& r)
                    {
                        r.data[key("active")] = connection.data.at(key("active"));
                        r.data[key("staged")][key("activation")] = make_activation();
                        if (connection.data.has_field(key("transportfile")))
                        {
                            r.data[key("transportfile")] = connection.data.at(key("transportfile"));
                        }
                    });
    modify_resource(model.node_resources, id,
                    [&](resource& r)
                    {
                        r.data[key("subscription")] = node_resource.data.at(key("subscription"));
                        r.data[key("version")] = node_resource.data.at(key("version"));
                    });
    patch_result result;
    result.body = answered;
    return result;
}

// A PATCH of a staged endpoint made where it may wait (a PATCH thread, the Node API's target
// worker): refused without the model's lock when the owner's callbacks cannot act now, else staged
// under the lock once no other request has the resource in hand (for at most in_hand_wait). As
// patch_staged, an immediate activation's outcome goes to `deliver` (the result has status 0).
patch_result stage_when_ready(context& ctx, bool receiver, const nmos::id& id, const web::json::value& patch,
                              outcome_delivery deliver)
{
    if (const auto refusal = not_ready(*ctx.implementation, id))
    {
        return error_result(503, *refusal);
    }
    auto& model = ctx.model;
    auto& state = *ctx.state;
    auto lock = model.write_lock();
    const auto deadline = std::chrono::steady_clock::now() + in_hand_wait;
    ++state.hand_waiters;
    const bool free = model.condition.wait_until(lock, deadline,
                                                 [&] { return model.shutdown || !resource_busy(state, id); });
    --state.hand_waiters;
    if (!free)
    {
        return error_result(503, std::string("another request for the ") + kind_name(receiver) + " " +
                                     to_utf8string(id) + " is under way; try again later");
    }
    return patch_staged(ctx, lock, receiver, id, patch, std::move(deliver));
}

// As stage_when_ready, and for an immediate activation waits for its outcome.
patch_result patch_when_ready(context& ctx, bool receiver, const nmos::id& id, const web::json::value& patch)
{
    auto outcome = std::make_shared<std::promise<patch_result>>();
    auto future = outcome->get_future();
    auto result = stage_when_ready(ctx, receiver, id, patch,
                                   [outcome](patch_result r) { outcome->set_value(std::move(r)); });
    if (result.status != 0)
    {
        return result;
    }
    // The activation thread answers every immediate activation it was given, when it is carried out
    // or when the server closes; a lost one is answered as closing.
    try
    {
        return future.get();
    }
    catch (const std::future_error&)
    {
        return error_result(503, "the node server closed before the activation was carried out");
    }
}

void set_patch_answer(http::response& answer, const patch_result& result)
{
    if (result.status >= 400)
    {
        set_error_json(answer, result.status, result.error);
    }
    else
    {
        server_json::set_body(answer, result.status, result.body);
    }
}

// The delivery of an immediate activation's outcome as the deferred answer.
outcome_delivery answer_outcome(answer_function answer)
{
    return [answer = std::move(answer)](patch_result outcome)
    {
        http::response res;
        set_patch_answer(res, outcome);
        answer(std::move(res));
    };
}

bool asks_immediate_activation(const web::json::value& patch)
{
    if (!patch.is_object() || !patch.has_object_field(key("activation")))
    {
        return false;
    }
    const auto& activation = patch.at(key("activation"));
    return activation.has_string_field(key("mode")) &&
           activation.at(key("mode")).as_string() == key("activate_immediate");
}

// A single PATCH on the server's thread, when it can go ahead without waiting: the owner says its
// callbacks can act at once, no other request has the resource in hand, and it brings no transport
// file to parse. An immediate activation
// is answered by the activation thread; nothing waits here for it. False when the PATCH must go to
// a PATCH thread, having done nothing.
bool patch_at_once(context& ctx, const http::request& req, http::response& res, bool receiver,
                   const nmos::id& id, const web::json::value& patch)
{
    const auto& impl = *ctx.implementation;
    // The transport-file parser may write into the owner's hardware, and a call there may not
    // return: such a PATCH never runs on the server's thread.
    if (receiver && patch.has_field(key("transport_file")))
    {
        return false;
    }
    if (!impl.ready_now_handler || !impl.ready_now_handler(id))
    {
        return false;
    }
    auto& model = ctx.model;
    // Nobody holds the model's lock while the owner's callbacks run, so this waits only for brief
    // changes of the model.
    auto lock = model.write_lock();
    if (model.shutdown || resource_busy(*ctx.state, id))
    {
        return false;
    }
    if (!asks_immediate_activation(patch))
    {
        const auto result = patch_staged(ctx, lock, receiver, id, patch, {});
        lock.unlock();
        set_patch_answer(res, result);
        return true;
    }
    // The activation thread answers; nothing waits here for it.
    auto answer = deferred_answer(req, res);
    const auto result = patch_staged(ctx, lock, receiver, id, patch, answer_outcome(answer));
    lock.unlock();
    if (result.status != 0)
    {
        http::response now;
        set_patch_answer(now, result);
        answer(std::move(now));
    }
    return true;
}

// GET handlers of one kind (senders or receivers).
void add_single_routes(http::router& router, const std::shared_ptr<context>& ctx, bool receiver)
{
    const std::string base =
        std::string("/x-nmos/connection/v1.1/single/") + (receiver ? "receivers" : "senders");

    router.add("GET", base,
               [ctx, receiver](const http::request&, http::response& res, const http::route_parameters&)
               {
                   auto lock = ctx->model.read_lock();
                   web::json::value ids = web::json::value::array();
                   std::size_t n = 0;
                   for (const auto& r : ctx->model.connection_resources)
                   {
                       if (r.type == type_of(receiver))
                       {
                           ids[n++] = web::json::value::string(r.id + key("/"));
                       }
                   }
                   lock.unlock();
                   server_json::set_body(res, 200, ids);
               });

    router.add("GET", base + "/{id}",
               [ctx, receiver](const http::request&, http::response& res, const http::route_parameters& p)
               {
                   const auto id = to_string_t(p.at("id"));
                   {
                       auto lock = ctx->model.read_lock();
                       if (!find_connection(ctx->model, receiver, id))
                       {
                           set_error_json(res, 404, not_found_text(receiver, p.at("id")));
                           return;
                       }
                   }
                   http::set_json(res, 200,
                                  receiver ? "[\"constraints/\",\"staged/\",\"active/\",\"transporttype/\"]"
                                           : "[\"constraints/\",\"staged/\",\"active/\",\"transportfile/\","
                                             "\"transporttype/\"]");
               });

    for (const char* endpoint : {"constraints", "staged", "active"})
    {
        router.add("GET", base + "/{id}/" + endpoint,
                   [ctx, receiver, endpoint](const http::request&, http::response& res,
                                             const http::route_parameters& p)
                   {
                       const auto id = to_string_t(p.at("id"));
                       auto lock = ctx->model.read_lock();
                       const auto* connection = find_connection(ctx->model, receiver, id);
                       if (!connection || !connection->data.has_field(key(endpoint)))
                       {
                           lock.unlock();
                           set_error_json(res, 404, not_found_text(receiver, p.at("id")));
                           return;
                       }
                       auto body = server_json::text(connection->data.at(key(endpoint)));
                       lock.unlock();
                       http::set_json(res, 200, std::move(body));
                   });
    }

    router.add("GET", base + "/{id}/transporttype",
               [ctx, receiver](const http::request&, http::response& res, const http::route_parameters& p)
               {
                   const auto id = to_string_t(p.at("id"));
                   auto lock = ctx->model.read_lock();
                   const auto* connection = find_connection(ctx->model, receiver, id);
                   const auto node_resource = find_resource(ctx->model.node_resources, id);
                   if (!connection || node_resource == ctx->model.node_resources.end() ||
                       !node_resource->data.has_string_field(key("transport")))
                   {
                       lock.unlock();
                       set_error_json(res, 404, not_found_text(receiver, p.at("id")));
                       return;
                   }
                   const auto base_urn =
                       schema_check::transport_base(node_resource->data.at(key("transport")).as_string());
                   lock.unlock();
                   server_json::set_body(res, 200, web::json::value::string(base_urn));
               });

    if (!receiver)
    {
        router.add("GET", base + "/{id}/transportfile",
                   [ctx](const http::request&, http::response& res, const http::route_parameters& p)
                   {
                       const auto id = to_string_t(p.at("id"));
                       auto lock = ctx->model.read_lock();
                       const auto* connection = find_connection(ctx->model, false, id);
                       if (!connection)
                       {
                           lock.unlock();
                           set_error_json(res, 404, not_found_text(false, p.at("id")));
                           return;
                       }
                       const auto& data = connection->data;
                       if (!data.has_object_field(key("transportfile")) ||
                           !data.at(key("transportfile")).has_string_field(key("data")))
                       {
                           lock.unlock();
                           set_error_json(res, 404, "the sender " + p.at("id") + " has no transport file");
                           return;
                       }
                       const auto& file = data.at(key("transportfile"));
                       res.status = 200;
                       res.body = to_utf8string(file.at(key("data")).as_string());
                       res.set_header("Content-Type", file.has_string_field(key("type"))
                                                          ? to_utf8string(file.at(key("type")).as_string())
                                                          : std::string("application/sdp"));
                       // Controllers must not cache a transport file: it changes with the sender.
                       res.set_header("Cache-Control", "no-cache");
                   });
    }

    router.add("PATCH", base + "/{id}/staged",
               [ctx, receiver](const http::request& req, http::response& res, const http::route_parameters& p)
               {
                   web::json::value patch;
                   try
                   {
                       patch = server_json::parse_body(req.body);
                   }
                   catch (const server_json::bad_json& e)
                   {
                       set_error_json(res, 400, e.what());
                       return;
                   }
                   auto* const c = ctx.get();
                   const auto id = to_string_t(p.at("id"));
                   if (patch_at_once(*c, req, res, receiver, id, patch))
                   {
                       return;
                   }
                   answer_from_patch_thread(
                       *c, deferred_answer(req, res),
                       [c, receiver, id, patch = std::move(patch)](const answer_function& answer)
                       {
                           const auto result =
                               stage_when_ready(*c, receiver, id, patch, answer_outcome(answer));
                           if (result.status != 0)
                           {
                               http::response now;
                               set_patch_answer(now, result);
                               answer(std::move(now));
                           }
                       });
               });
}

// The items of a bulk request, each as a single PATCH would be, in order.
void patch_bulk(context& ctx, bool receiver, const web::json::value& body, http::response& res)
{
    web::json::value results = web::json::value::array();
    std::size_t n = 0;
    for (const auto& item : body.as_array())
    {
        const auto id = item.at(key("id")).as_string();
        const patch_result result = patch_when_ready(ctx, receiver, id, item.at(key("params")));
        auto entry = web::json::value::object(true);
        entry[key("id")] = web::json::value::string(id);
        entry[key("code")] = web::json::value::number(result.status);
        if (result.status >= 400)
        {
            entry[key("error")] = web::json::value::string(to_string_t(result.error));
            entry[key("debug")] = web::json::value::null();
        }
        results[n++] = entry;
    }
    server_json::set_body(res, 200, results);
}

void add_bulk_route(http::router& router, const std::shared_ptr<context>& ctx, bool receiver)
{
    const std::string path =
        std::string("/x-nmos/connection/v1.1/bulk/") + (receiver ? "receivers" : "senders");
    router.add("POST", path,
               [ctx, receiver](const http::request& req, http::response& res, const http::route_parameters&)
               {
                   web::json::value body;
                   try
                   {
                       body = server_json::parse_body(req.body);
                       schema_check::check_bulk_request(body);
                   }
                   catch (const std::exception& e)
                   {
                       set_error_json(res, 400, e.what());
                       return;
                   }
                   auto* const c = ctx.get();
                   answer_from_patch_thread(
                       *c, deferred_answer(req, res),
                       [c, receiver, body = std::move(body)](const answer_function& answer)
                       {
                           http::response res;
                           patch_bulk(*c, receiver, body, res);
                           answer(std::move(res));
                       });
               });
}

} // namespace

void add_connection_api(http::router& router, node_model& model,
                        std::shared_ptr<connection_activation_state> state,
                        std::shared_ptr<const experimental::node_implementation> implementation,
                        slog::base_gate& gate)
{
    auto ctx = std::make_shared<context>(context{model, std::move(state), std::move(implementation), gate});

    router.add_parameter_check("id",
                               [](const std::string& id)
                               {
                                   return http::is_nmos_id(id)
                                              ? std::string()
                                              : "\"" + id + "\" is not a valid NMOS id (a lower-case UUID)";
                               });

    const auto list = [](const char* json)
    {
        const std::string body = json;
        return [body](const http::request&, http::response& res, const http::route_parameters&)
        { http::set_json(res, 200, body); };
    };
    router.add("GET", "/x-nmos/connection", list("[\"v1.1/\"]"));
    router.add("GET", "/x-nmos/connection/v1.1", list("[\"bulk/\",\"single/\"]"));
    router.add("GET", "/x-nmos/connection/v1.1/bulk", list("[\"senders/\",\"receivers/\"]"));
    router.add("GET", "/x-nmos/connection/v1.1/single", list("[\"senders/\",\"receivers/\"]"));
    add_bulk_route(router, ctx, false);
    add_bulk_route(router, ctx, true);
    add_single_routes(router, ctx, false);
    add_single_routes(router, ctx, true);
}

receiver_patcher
make_receiver_patcher(node_model& model, std::shared_ptr<connection_activation_state> state,
                      std::shared_ptr<const experimental::node_implementation> implementation,
                      slog::base_gate& gate)
{
    auto ctx = std::make_shared<context>(context{model, std::move(state), std::move(implementation), gate});
    return [ctx](const nmos::id& receiver_id, const web::json::value& patch)
    {
        const auto result = patch_when_ready(*ctx, true, receiver_id, patch);
        return std::make_pair(result.status, result.error);
    };
}

void run_connection_activation(
    node_model& model, connection_activation_state& state,
    const experimental::node_implementation& implementation, slog::base_gate& gate,
    const std::function<void(http::server_options::run_later_on_thread)>& on_thread_start)
{
    slog::repeat_limiter limiter;
    // Work the owner's callbacks left to be done on this thread later, with when. Only this thread
    // leaves work here (from its callbacks or from such work), so it needs no lock.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> later;
    struct thread_end
    {
        const std::function<void(http::server_options::run_later_on_thread)>& on_thread_start;
        ~thread_end()
        {
            if (on_thread_start)
            {
                on_thread_start(nullptr);
            }
        }
    } end_of_thread{on_thread_start};
    if (on_thread_start)
    {
        on_thread_start([&later](std::chrono::milliseconds delay, std::function<void()> work)
                        { later.emplace_back(std::chrono::steady_clock::now() + delay, std::move(work)); });
    }
    auto lock = model.write_lock();
    while (!model.shutdown)
    {
        const auto steady_now = std::chrono::steady_clock::now();
        const auto first_due = std::find_if(later.begin(), later.end(),
                                            [&](const auto& entry) { return entry.first <= steady_now; });
        if (first_due != later.end())
        {
            auto work = std::move(first_due->second);
            later.erase(first_due);
            lock.unlock();
            try
            {
                work();
            }
            catch (...)
            {
                // The work reports its own failures; one that escapes must not end the activations.
            }
            lock.lock();
            continue;
        }
        const auto now = std::chrono::system_clock::now();
        std::vector<std::pair<std::chrono::system_clock::time_point, nmos::id>> due;
        bool has_next = false;
        std::chrono::system_clock::time_point next;
        for (const auto& entry : later)
        {
            const auto when = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        entry.first - steady_now);
            if (!has_next || when < next)
            {
                has_next = true;
                next = when;
            }
        }
        for (const auto& entry : state.pending)
        {
            if (state.in_hand.count(entry.first) != 0)
            {
                // A request has the resource in hand; it wakes this thread when it is done.
                continue;
            }
            if (entry.second.due <= now)
            {
                due.emplace_back(entry.second.due, entry.first);
            }
            else if (!has_next || entry.second.due < next)
            {
                has_next = true;
                next = entry.second.due;
            }
        }
        if (!due.empty())
        {
            std::sort(due.begin(), due.end());
            for (const auto& entry : due)
            {
                auto pending = state.pending.find(entry.second);
                if (model.shutdown || pending == state.pending.end() ||
                    state.in_hand.count(entry.second) != 0)
                {
                    continue;
                }
                auto activation = std::move(pending->second);
                state.pending.erase(pending);
                // In hand from here to its outcome: a PATCH of the same resource waits for it (for a
                // while), and neither sees nor disturbs the half-done activation.
                state.in_hand.insert(entry.second);
                auto outcome =
                    carry_out(model, lock, implementation, gate, limiter, entry.second, activation);
                state.in_hand.erase(entry.second);
                if (model.shutdown && !activation.immediate)
                {
                    modify_resource(model.connection_resources, entry.second,
                                    [&](resource& r)
                                    { r.data[key("staged")][key("activation")] = make_activation(); });
                }
                if (activation.deliver)
                {
                    // Hands the answer on (to the requester's thread, or the connection's), which
                    // is quick; so the lock is not let go and taken again for it.
                    activation.deliver(std::move(outcome));
                }
                model.notify();
            }
            continue;
        }
        if (has_next)
        {
            model.activation_condition.wait_until(lock, next);
        }
        else
        {
            model.activation_condition.wait(lock);
        }
    }
    // Nothing carries out what still waits: scheduled activations are dropped with the server, and
    // the staged endpoints stop showing them; the requesters of immediate ones are answered.
    std::vector<outcome_delivery> unanswered;
    for (auto& entry : state.pending)
    {
        if (!entry.second.immediate)
        {
            modify_resource(model.connection_resources, entry.first,
                            [&](resource& r)
                            { r.data[key("staged")][key("activation")] = make_activation(); });
        }
        if (entry.second.deliver)
        {
            unanswered.push_back(std::move(entry.second.deliver));
        }
    }
    state.pending.clear();
    model.notify();
    lock.unlock();
    for (auto& deliver : unanswered)
    {
        deliver(error_result(503, "the node server closed before the activation was carried out"));
    }

    // The PATCH threads finish what is queued and end.
    {
        std::lock_guard<std::mutex> patch_lock(state.patch_mutex);
        state.patches_closed = true;
    }
    state.patch_wake.notify_all();
}

void run_connection_patches(connection_activation_state& state)
{
    std::unique_lock<std::mutex> lock(state.patch_mutex);
    serve_request_jobs(lock, state.patch_wake, state.patches, state.patches_closed);
}

} // namespace nmos
