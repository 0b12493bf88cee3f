// The resource store of a simulated on-board NMOS node.
#include "tessaline/onboard_node.h"

#include "tessaline/sim_internal.h"

#include <array>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace tessaline::sim::detail
{

namespace
{

using Kind = OnboardNode::Kind;
using Refusal = OnboardNode::Refusal;

// ---------------------------------------------------------------------------------------------
// Request shapes: the members of each command's request and their JSON types
// ---------------------------------------------------------------------------------------------

enum class Type
{
    text,
    integer,
    boolean,
    object,
    texts,   // an array of texts
    objects, // an array of objects
    text_or_null,
};

// Declared ahead because the two types refer to each other: a shape is a list of members, and a
// member can point to the shape of what it holds.
struct Member;
using Shape = std::vector<Member>;

// One row of a shape. The defaults make a row of just a name and a type a required member with
// nothing checked inside it.
struct Member
{
    const char* name;
    Type type;
    bool required = true;
    const Shape* inner = nullptr; // members of the object, or of each object of the array
};

// Builds a row whose absence misfit() accepts. When the member is present its type still counts,
// so a null does not pass for a missing text.
Member optional(const char* name, Type type, const Shape* inner = nullptr)
{
    return Member{name, type, false, inner};
}

// The wording completes the phrase "must be ..." in misfit(), articles included.
const char* type_text(Type type)
{
    switch (type)
    {
    case Type::text:
        return "a text";
    case Type::integer:
        return "an integer";
    case Type::boolean:
        return "true or false";
    case Type::object:
        return "an object";
    case Type::texts:
        return "an array of texts";
    case Type::objects:
        return "an array of objects";
    case Type::text_or_null:
        return "a text or null";
    }
    return "?";
}

// Judges the type only, never the value or its range. An integer must be written as one: 25
// passes, 25.0 does not.
bool has_type(const nlohmann::json& value, Type type)
{
    // Takes one of the JSON library's own type tests and applies it to each element. An empty
    // array passes, since no element fails.
    const auto all = [&value](bool (nlohmann::json::*is)() const noexcept)
    {
        if (!value.is_array())
        {
            return false;
        }
        for (const auto& element : value)
        {
            if (!(element.*is)())
            {
                return false;
            }
        }
        return true;
    };
    switch (type)
    {
    case Type::text:
        return value.is_string();
    case Type::integer:
        return value.is_number_integer();
    case Type::boolean:
        return value.is_boolean();
    case Type::object:
        return value.is_object();
    case Type::texts:
        return all(&nlohmann::json::is_string);
    case Type::objects:
        return all(&nlohmann::json::is_object);
    case Type::text_or_null:
        return value.is_string() || value.is_null();
    }
    return false;
}

// The first member of `request` that the shape does not allow, as a reason; members the shape
// does not name are left alone.
std::optional<std::string> misfit(const nlohmann::json& request, const Shape& shape, const std::string& path)
{
    // Members are tried in the shape's order and the first misfit ends the search, so a request
    // with several faults reports only the earliest one. A request that is no object contains no
    // members, so it fails on the first required one.
    for (const Member& m : shape)
    {
        // The path grows with each level of nesting, so a reason points at the exact spot: a wrong
        // name in the second clock is reported as "clocks[1].name".
        const std::string where = path + m.name;
        if (!request.contains(m.name))
        {
            if (m.required)
            {
                return "\"" + where + "\" is required";
            }
            continue;
        }
        const auto& value = request.at(m.name);
        if (!has_type(value, m.type))
        {
            return "\"" + where + "\" must be " + type_text(m.type) + ", not " + value.dump();
        }
        // The type was checked just above, so the nested call can count on an object here, and on
        // an array of objects in the branch below.
        if (m.inner && m.type == Type::object)
        {
            if (auto bad = misfit(value, *m.inner, where + "."))
            {
                return bad;
            }
        }
        else if (m.inner)
        {
            for (size_t i = 0; i < value.size(); ++i)
            {
                if (auto bad = misfit(value[i], *m.inner, where + "[" + std::to_string(i) + "]."))
                {
                    return bad;
                }
            }
        }
    }
    return std::nullopt;
}

// The shapes are held by address in other shapes and in the command table, so they must live as
// long as the program, and a nested shape must be defined before the one that uses it.
const Shape rational{{"denominator", Type::integer}, {"numerator", Type::integer}};
const Shape certificate{{"certificate_chain_logical_name", Type::text},
                        {"key_algorithm", Type::text},
                        {"private_key_logical_name", Type::text}};
// The certificate members are optional here because they are needed only when "server_secure" is
// true. A shape cannot express such a condition, so enable() checks it.
const Shape enable_shape{optional("ca_certificate_logical_name", Type::text),
                         {"connection_api_port", Type::integer},
                         {"domain", Type::text},
                         {"host_ip", Type::text},
                         {"hostname", Type::text},
                         {"href_mode", Type::text},
                         {"manifest_port", Type::integer},
                         {"node_api_port", Type::integer},
                         {"node_description", Type::text},
                         {"node_label", Type::text},
                         {"registration_port", Type::integer},
                         {"registry_address", Type::text},
                         optional("server_certificates", Type::objects, &certificate),
                         {"server_secure", Type::boolean},
                         {"verbosity", Type::text}};
const Shape upload_shape{{"chunk_base64", Type::text},
                         {"chunk_index", Type::integer},
                         {"is_last", Type::boolean},
                         {"logical_name", Type::text}};
const Shape node_tags{{"instance_id", Type::text}, {"manufacturer", Type::text}, {"product", Type::text}};
// The two PTP members depend on "is_ptp"; create_node() demands them for a PTP clock.
const Shape clock{{"is_ptp", Type::boolean},
                  {"name", Type::text},
                  optional("ptp_gmid", Type::text),
                  optional("ptp_traceable", Type::boolean)};
const Shape network_interface{{"mac_address", Type::text}, {"name", Type::text}};
// A row with a nested shape has to spell out the required flag, since the shape comes after it in
// Member.
const Shape node_shape{{"asset_tags", Type::object, true, &node_tags},
                       {"clocks", Type::objects, true, &clock},
                       {"description", Type::text},
                       {"id", Type::text},
                       {"interfaces", Type::objects, true, &network_interface},
                       {"label", Type::text}};
const Shape device_tags{{"function", Type::text},
                        {"instance_id", Type::text},
                        {"manufacturer", Type::text},
                        {"product", Type::text}};
const Shape device_shape{{"asset_tags", Type::object, true, &device_tags},
                         {"id", Type::text},
                         {"label", Type::text},
                         {"node_id", Type::text}};
// Shared by the removals of all kinds; the kind and format to look for come from the command's
// rule.
const Shape removal_shape{{"id", Type::text}};
const Shape source_shape{{"clock_name", Type::text}, {"description", Type::text},
                         {"device_id", Type::text},  {"grain_rate", Type::object, true, &rational},
                         {"id", Type::text},         {"label", Type::text}};
const Shape audio_source_shape{{"channel_count", Type::integer},
                               {"channel_labels", Type::texts},
                               {"channel_symbols", Type::texts},
                               {"clock_name", Type::text},
                               {"description", Type::text},
                               {"device_id", Type::text},
                               {"grain_rate", Type::object, true, &rational},
                               {"id", Type::text},
                               {"label", Type::text}};
const Shape video_flow_shape{{"bit_depth", Type::integer},
                             {"colorspace", Type::text},
                             {"description", Type::text},
                             {"device_id", Type::text},
                             {"frame_height", Type::integer},
                             {"frame_width", Type::integer},
                             {"grain_rate", Type::object, true, &rational},
                             {"id", Type::text},
                             {"interlace_mode", Type::text},
                             {"label", Type::text},
                             {"source_id", Type::text},
                             {"transfer_characteristic", Type::text}};
const Shape audio_flow_shape{{"bit_depth", Type::integer}, {"description", Type::text},
                             {"device_id", Type::text},    {"id", Type::text},
                             {"label", Type::text},        {"sample_rate", Type::object, true, &rational},
                             {"source_id", Type::text}};
const Shape anc_flow_shape{
    {"description", Type::text}, {"device_id", Type::text}, {"grain_rate", Type::object, true, &rational},
    {"id", Type::text},          {"label", Type::text},     {"source_id", Type::text}};
// With every member optional, an empty object is a valid leg. A member that is given must still
// have the right type.
const Shape sender_leg{optional("destination_ip", Type::text), optional("destination_port", Type::integer),
                       optional("rtp_enabled", Type::boolean), optional("source_ip", Type::text),
                       optional("source_port", Type::integer)};
const Shape receiver_leg{optional("destination_port", Type::integer), optional("interface_ip", Type::text),
                         optional("multicast_ip", Type::text), optional("rtp_enabled", Type::boolean),
                         optional("source_ip", Type::text)};
const Shape sender_shape{{"description", Type::text},
                         {"device_id", Type::text},
                         {"flow_id", Type::text},
                         {"id", Type::text},
                         {"interface_bindings", Type::texts},
                         {"label", Type::text},
                         {"leg_count", Type::integer},
                         {"master_enable", Type::boolean},
                         {"transport", Type::text},
                         {"transport_params", Type::objects, true, &sender_leg}};
// The constraints are the receiver's own business: only their being an object is checked.
const Shape receiver_shape{optional("constraints", Type::object),
                           {"description", Type::text},
                           {"device_id", Type::text},
                           {"id", Type::text},
                           {"interface_bindings", Type::texts},
                           {"label", Type::text},
                           {"leg_count", Type::integer},
                           {"master_enable", Type::boolean},
                           {"transport", Type::text},
                           {"transport_params", Type::objects, true, &receiver_leg}};
const Shape clock_name_shape{{"clock_name", Type::text}, {"source_id", Type::text}};
const Shape sender_subscription_shape{{"active", Type::boolean}, {"sender_id", Type::text}};
const Shape receiver_subscription_shape{{"active", Type::boolean}, {"receiver_id", Type::text}};
// Differs from the leg used to add a receiver: it has "destination_ip" in place of "multicast_ip",
// names no "interface_ip", and lets "source_ip" be null.
const Shape receiver_state_leg{
    optional("destination_ip", Type::text), optional("destination_port", Type::integer),
    optional("rtp_enabled", Type::boolean), optional("source_ip", Type::text_or_null),
    optional("source_port", Type::integer)};
const Shape sender_state_shape{{"leg_count", Type::integer},
                               {"legs", Type::objects, true, &sender_leg},
                               {"master_enable", Type::boolean},
                               {"sender_id", Type::text}};
const Shape receiver_state_shape{{"leg_count", Type::integer},
                                 {"legs", Type::objects, true, &receiver_state_leg},
                                 {"master_enable", Type::boolean},
                                 {"receiver_id", Type::text}};

// ---------------------------------------------------------------------------------------------
// The command table
// ---------------------------------------------------------------------------------------------

enum class Action
{
    none, // no command
    enable,
    upload,
    disable,
    probe,
    create_node,
    add,
    remove,
    clock_name,
    subscription,
    state,
};

// What apply() needs to know about one command. A null shape means the request is not looked at,
// and an empty format means that the resource has none or that it does not matter. The defaults
// let a row stop after its last meaningful value.
struct Rule
{
    Action action = Action::none;
    const Shape* shape = nullptr;
    Kind kind = Kind::device;
    const char* format = "";
    const char* target = "id"; // the member that names the resource a removal or update is for
};

// The command number is the index, so the order of the rows is part of the interface: row 0
// enables the server and row 6 adds a device. A row inserted or dropped shifts the meaning of all
// that follow. A number without a command keeps its place with Action::none, as row 5 does.
const std::array<Rule, TLQ_NMOS_COMMAND_LAST + 1>& rules()
{
    static const std::array<Rule, TLQ_NMOS_COMMAND_LAST + 1> table{{
        {Action::enable, &enable_shape},
        {Action::upload, &upload_shape},
        {Action::disable},
        {Action::probe},
        {Action::create_node, &node_shape},
        {Action::none},
        {Action::add, &device_shape, Kind::device},
        {Action::remove, &removal_shape, Kind::device},
        {Action::add, &source_shape, Kind::source, "video"},
        {Action::remove, &removal_shape, Kind::source, "video"},
        {Action::add, &audio_source_shape, Kind::source, "audio"},
        {Action::remove, &removal_shape, Kind::source, "audio"},
        {Action::add, &source_shape, Kind::source, "anc"},
        {Action::remove, &removal_shape, Kind::source, "anc"},
        {Action::add, &video_flow_shape, Kind::flow, "video"},
        {Action::remove, &removal_shape, Kind::flow, "video"},
        {Action::add, &audio_flow_shape, Kind::flow, "audio"},
        {Action::remove, &removal_shape, Kind::flow, "audio"},
        {Action::add, &anc_flow_shape, Kind::flow, "anc"},
        {Action::remove, &removal_shape, Kind::flow, "anc"},
        {Action::add, &sender_shape, Kind::sender},
        {Action::remove, &removal_shape, Kind::sender},
        {Action::add, &receiver_shape, Kind::receiver, "video"},
        {Action::remove, &removal_shape, Kind::receiver, "video"},
        {Action::add, &receiver_shape, Kind::receiver, "audio"},
        {Action::remove, &removal_shape, Kind::receiver, "audio"},
        {Action::add, &receiver_shape, Kind::receiver, "anc"},
        {Action::remove, &removal_shape, Kind::receiver, "anc"},
        {Action::clock_name, &clock_name_shape, Kind::source, "video", "source_id"},
        {Action::clock_name, &clock_name_shape, Kind::source, "audio", "source_id"},
        {Action::clock_name, &clock_name_shape, Kind::source, "anc", "source_id"},
        {Action::subscription, &sender_subscription_shape, Kind::sender, "", "sender_id"},
        {Action::subscription, &receiver_subscription_shape, Kind::receiver, "", "receiver_id"},
        {Action::state, &sender_state_shape, Kind::sender, "", "sender_id"},
        {Action::state, &receiver_state_shape, Kind::receiver, "", "receiver_id"},
    }};
    return table;
}

// Used in refusals and, with an "s" added, as the key of the kind's list in resources(), so a
// changed word also changes the published JSON.
const char* kind_text(Kind kind)
{
    switch (kind)
    {
    case Kind::device:
        return "device";
    case Kind::source:
        return "source";
    case Kind::flow:
        return "flow";
    case Kind::sender:
        return "sender";
    case Kind::receiver:
        return "receiver";
    }
    return "?";
}

// The list of the node's resources that holds the kind: "devices", "sources", ...
std::string list_name(Kind kind)
{
    return std::string(kind_text(kind)) + "s";
}

// Gives "video source" for a source with the format "video", and plain "device" when the format is
// empty.
std::string resource_text(Kind kind, const std::string& format)
{
    return format.empty() ? kind_text(kind) : format + " " + kind_text(kind);
}

// For a well-formed request that the present state of the node does not allow, such as an id
// already taken or a missing parent.
Refusal refused(std::string reason)
{
    return Refusal{TLX_ERR_NMOS_COMMAND_REFUSED, std::move(reason)};
}

// For a request that is wrong in itself, whatever the node holds: a member missing, of the wrong
// type, or required by another member's value.
Refusal invalid(std::string reason)
{
    return Refusal{TLX_ERR_NMOS_INVALID_REQUEST, std::move(reason)};
}

// Throws if the member is absent or not a text, so it is meant for requests that have passed their
// shape check and for the stored node, which passed it earlier.
std::string text_of(const nlohmann::json& request, const char* member)
{
    return request.at(member).get<std::string>();
}

// The time of a change as an NMOS version; every call gives a later one than the call before, so
// that two changes in one clock tick still differ. Called with the state's mutex held.
std::string next_version_text()
{
    // One counter serves the stores of all boards, so versions also differ between boards. It has
    // no guard of its own, hence the need for the mutex.
    static int64_t last = 0;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // If the clock stands still or steps back, the count goes on by one nanosecond: with last at
    // 500 and now at 500 or 480, the result is 501.
    last = now > last ? now : last + 1;
    // Seconds and nanoseconds are two separate numbers, not a decimal fraction, so the second is
    // not padded: 2000000007 becomes "2:7".
    return std::to_string(last / 1000000000) + ":" + std::to_string(last % 1000000000);
}

} // namespace

// Gives the id its first version or replaces the one it had. Called after the change itself has
// been stored, for the node as well as for its resources.
void OnboardNode::new_version(const std::string& id)
{
    versions_[id] = next_version_text();
}

// Maps each id to its version, the node's own among them. Starting from an empty object makes a
// store without entries show {} and not null.
nlohmann::json OnboardNode::versions() const
{
    nlohmann::json shown = nlohmann::json::object();
    for (const auto& [id, version] : versions_)
    {
        shown[id] = version;
    }
    return shown;
}

// The size is tested first, so a number beyond the table is answered with false and never used as
// an index.
bool OnboardNode::known(uint32_t command)
{
    return command < rules().size() && rules()[command].action != Action::none;
}

// Carries out one command and returns nothing on success, or the reason it was turned down. Each
// path makes its checks before its first change, so a refusal leaves the store as it was. The
// caller must have asked known() first; the assert is gone in builds with NDEBUG.
std::optional<Refusal> OnboardNode::apply(uint32_t command, const nlohmann::json& request)
{
    assert(known(command));
    const Rule& rule = rules()[command];
    // This check comes before everything else because the code behind it reads required members
    // without testing for them.
    if (rule.shape)
    {
        if (auto bad = misfit(request, *rule.shape, ""))
        {
            return invalid(*bad);
        }
    }
    switch (rule.action)
    {
    case Action::none:
    case Action::probe:
        return std::nullopt;
    case Action::disable:
        // The node goes down with its server, files included.
        *this = OnboardNode{};
        return std::nullopt;
    case Action::enable:
        return enable(request);
    case Action::upload:
        return upload(request);
    case Action::create_node:
        return create_node(request);
    case Action::add:
        return add(rule.kind, rule.format, request);
    // These four act on a resource that must already exist, so they share the lookup below and
    // part ways again in the second switch.
    case Action::remove:
    case Action::clock_name:
    case Action::subscription:
    case Action::state:
        break;
    }

    // The format counts where the rule has one: the command that removes a video source refuses
    // the id of an audio source. Subscription and state rules have none and go by kind alone.
    if (auto missing = require(request, rule.target, rule.kind, rule.format))
    {
        return missing;
    }
    const std::string id = text_of(request, rule.target);
    // The lookup cannot fail after require(). The reference dies with the entry, so the removal
    // below must not touch it after the erase.
    auto& body = resources_.at(id).body;
    switch (rule.action)
    {
    // Returns at once and does not break, because new_version() at the end would bring back a
    // version entry for an id that is gone.
    case Action::remove:
        resources_.erase(id);
        versions_.erase(id);
        return std::nullopt;
    case Action::clock_name:
        body["clock_name"] = request.at("clock_name");
        break;
    case Action::subscription:
        // Replaces the whole subscription with an object that holds only "active".
        body["subscription"] = nlohmann::json{{"active", request.at("active")}};
        break;
    // Only Action::state gets here. The new state replaces the old one and is not merged with it,
    // so a leg member left out this time is gone.
    default:
    {
        nlohmann::json state = request;
        // The id is already in the body, so the state is stored without the member that named the
        // resource.
        state.erase(rule.target);
        body["state"] = std::move(state);
        break;
    }
    }
    new_version(id);
    return std::nullopt;
}

// Needs an enabled server and no node yet. A new node becomes possible again after empty() or,
// once the server has been enabled anew, after a disable.
std::optional<Refusal> OnboardNode::create_node(const nlohmann::json& request)
{
    if (!server_)
    {
        return refused("the node's server is not enabled");
    }
    if (node_)
    {
        return refused("the node exists already (" + text_of(*node_, "id") + ")");
    }
    const auto& clocks = request.at("clocks");
    for (size_t i = 0; i < clocks.size(); ++i)
    {
        // The shape check guarantees "is_ptp" but leaves the other two optional, so the link
        // between them is checked here. A clock that is not PTP may leave both out.
        if (clocks[i].at("is_ptp").get<bool>() &&
            (!clocks[i].contains("ptp_gmid") || !clocks[i].contains("ptp_traceable")))
        {
            return invalid("\"clocks[" + std::to_string(i) +
                           "]\" is a PTP clock and needs \"ptp_gmid\" and \"ptp_traceable\"");
        }
    }
    // The request is kept whole, including members its shape does not name, and comes out again in
    // resources().
    node_ = request;
    new_version(text_of(request, "id"));
    return std::nullopt;
}

// Resources go in from the top down: node, device, source, flow, sender. A receiver needs only its
// device. Each step checks that the parents named in the request are there.
std::optional<Refusal> OnboardNode::add(Kind kind, const char* format, const nlohmann::json& request)
{
    const std::string id = text_of(request, "id");
    // Ids are unique across the node and all kinds of resource. The node is not in resources_, so
    // it needs a test of its own.
    if (node_ && text_of(*node_, "id") == id)
    {
        return refused("id " + id + " is already on the node (the node)");
    }
    if (auto it = resources_.find(id); it != resources_.end())
    {
        return refused("id " + id + " is already on the node (" +
                       resource_text(it->second.kind, it->second.format) + ")");
    }
    if (kind == Kind::device)
    {
        const std::string node_id = text_of(request, "node_id");
        if (!node_ || text_of(*node_, "id") != node_id)
        {
            return refused("no node " + node_id + " on the board");
        }
    }
    else
    {
        // Parents are looked up without a format, so only their kind is checked. The tests on
        // `missing` make the first absent parent the one reported.
        std::optional<Refusal> missing = require(request, "device_id", Kind::device, "");
        if (!missing && kind == Kind::flow)
        {
            missing = require(request, "source_id", Kind::source, "");
        }
        if (!missing && kind == Kind::sender)
        {
            missing = require(request, "flow_id", Kind::flow, "");
        }
        if (missing)
        {
            return missing;
        }
    }
    resources_[id] = Resource{kind, format, request};
    new_version(id);
    return std::nullopt;
}

// Checks that the id in the given member belongs to a resource of this kind and, unless the format
// is empty, of this format. A resource of another kind or format gets the same answer as an absent
// one: "no video source X on the node".
std::optional<Refusal> OnboardNode::require(const nlohmann::json& request, const char* member, Kind kind,
                                            const std::string& format) const
{
    const std::string id = text_of(request, member);
    auto it = resources_.find(id);
    if (it == resources_.end() || it->second.kind != kind || (!format.empty() && it->second.format != format))
    {
        return refused("no " + resource_text(kind, format) + " " + id + " on the node");
    }
    return std::nullopt;
}

// Follows the order of a file's chunks and whether it is complete; the content itself is not kept.
// Chunks 0, 1 and 2, the last marked as such, move next_chunk to 1, 2 and 3 and then set complete.
std::optional<Refusal> OnboardNode::upload(const nlohmann::json& request)
{
    const std::string name = text_of(request, "logical_name");
    const auto index = request.at("chunk_index").get<int64_t>();
    const bool last = request.at("is_last").get<bool>();
    // A file of a single chunk is complete at once if that chunk is also the last. Restarting a
    // complete file makes it incomplete until its new last chunk arrives.
    if (index == 0)
    {
        // A file starts again from its first chunk; what was there before is gone.
        uploads_[name] = Upload{1, last};
        return std::nullopt;
    }
    auto it = uploads_.find(name);
    // A complete file takes no more chunks; only a new chunk 0 opens it again.
    if (it == uploads_.end() || it->second.complete)
    {
        return refused("chunk " + std::to_string(index) + " of \"" + name +
                       "\" comes with no upload of that file under way");
    }
    // A repeated or skipped chunk is refused, but the upload stays under way and still accepts the
    // chunk it was waiting for.
    if (it->second.next_chunk != index)
    {
        return refused("chunk " + std::to_string(index) + " of \"" + name + "\" comes out of order (chunk " +
                       std::to_string(it->second.next_chunk) + " is next)");
    }
    it->second.next_chunk += 1;
    it->second.complete = last;
    return std::nullopt;
}

// The files named in the settings must be uploaded in full beforehand. The settings are stored
// only after all checks, so a failed attempt leaves earlier ones in force.
std::optional<Refusal> OnboardNode::enable(const nlohmann::json& request)
{
    std::vector<std::string> files;
    if (request.contains("ca_certificate_logical_name"))
    {
        files.push_back(text_of(request, "ca_certificate_logical_name"));
    }
    // The names are collected even when "server_secure" is false, so a file that is named must
    // exist in either case.
    if (request.contains("server_certificates"))
    {
        for (const auto& certificate : request.at("server_certificates"))
        {
            files.push_back(text_of(certificate, "private_key_logical_name"));
            files.push_back(text_of(certificate, "certificate_chain_logical_name"));
        }
    }
    if (request.at("server_secure").get<bool>())
    {
        for (const char* member : {"ca_certificate_logical_name", "server_certificates"})
        {
            if (!request.contains(member))
            {
                return invalid(std::string("\"") + member + "\" is required when \"server_secure\" is true");
            }
        }
    }
    for (const auto& name : files)
    {
        auto it = uploads_.find(name);
        if (it == uploads_.end() || !it->second.complete)
        {
            return refused("the settings name \"" + name + "\", a file that was not uploaded");
        }
    }
    server_ = request;
    return std::nullopt;
}

// Keeps the server settings and the uploads, unlike a disable, so create_node() can follow without
// another enable.
void OnboardNode::empty()
{
    node_.reset();
    resources_.clear();
    versions_.clear();
}

// Builds a full copy of what the node holds. Uploads still under way are left out, and the server
// and node are null until they are set.
nlohmann::json OnboardNode::resources() const
{
    nlohmann::json files = nlohmann::json::array();
    for (const auto& [name, file] : uploads_)
    {
        if (file.complete)
        {
            files.push_back(name);
        }
    }
    nlohmann::json result{{"server", server_ ? *server_ : nlohmann::json(nullptr)},
                          {"files", std::move(files)},
                          {"node", node_ ? *node_ : nlohmann::json(nullptr)}};
    // Each kind gets its list up front, so a reader finds an empty array and not a missing key
    // when there are no such resources.
    for (Kind kind : {Kind::device, Kind::source, Kind::flow, Kind::sender, Kind::receiver})
    {
        result[list_name(kind)] = nlohmann::json::array();
    }
    for (const auto& [id, resource] : resources_)
    {
        nlohmann::json entry = resource.body;
        // The format comes from the command and is stored beside the body, so it is added to the
        // copy here. It replaces a "format" member that the request may have brought along.
        if (!resource.format.empty())
        {
            entry["format"] = resource.format;
        }
        result[list_name(resource.kind)].push_back(std::move(entry));
    }
    return result;
}

// Writes the nodes of all boards to the file named by the environment variable, and does nothing
// if that is unset or empty. The caller holds the state's lock, so the boards cannot change while
// they are read.
void publish_nmos_resources_locked(const State& s)
{
    const char* path = std::getenv("TESSALINE_SIM_NMOS_RESOURCES");
    if (path == nullptr || *path == 0)
    {
        return;
    }
    nlohmann::json boards = nlohmann::json::array();
    for (const auto& b : s.boards)
    {
        if (b->nmos_node)
        {
            nlohmann::json entry = b->nmos_store.resources();
            entry["board"] = b->index;
            boards.push_back(std::move(entry));
        }
    }
    // Written beside and renamed into place, so that a reader never sees half a file.
    const std::string scratch = std::string(path) + ".part";
    {
        // The stream lives only in this block, so the text is flushed and the file closed before
        // the rename.
        std::ofstream file(scratch, std::ios::trunc);
        // Written compactly on one line. With the replace handler, a text that is not valid UTF-8
        // gets replacement characters; the default handler would throw.
        file << nlohmann::json{{"boards", std::move(boards)}}.dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace)
             << "\n";
    }
    std::rename(scratch.c_str(), path);
}

} // namespace tessaline::sim::detail

namespace tessaline::sim
{

namespace
{

// Call with the state locked, and use the reference only while the lock is held. The index is
// tested before the board is looked at, and both failures give the same error.
detail::Board& node_board(detail::State& s, uint32_t board)
{
    if (board >= s.boards.size() || !s.boards[board]->nmos_node)
    {
        throw ControlError("board " + std::to_string(board) +
                           " does not exist or runs no on-board NMOS node");
    }
    return *s.boards[board];
}

} // namespace

// The result is a copy made under the lock, so the caller can use it after the lock is released.
nlohmann::json nmos_resources(uint32_t board)
{
    auto lock = detail::lock_state();
    return node_board(detail::state(), board).nmos_store.resources();
}

// The only way here to read the versions; the published file does not contain them.
nlohmann::json nmos_versions(uint32_t board)
{
    auto lock = detail::lock_state();
    return node_board(detail::state(), board).nmos_store.versions();
}

// Publishes before the lock is released, so no other change comes between the emptying and the
// file that shows it. A bad board number throws before anything is changed.
void empty_nmos_node(uint32_t board)
{
    auto lock = detail::lock_state();
    auto& s = detail::state();
    node_board(s, board).nmos_store.empty();
    detail::publish_nmos_resources_locked(s);
}

} // namespace tessaline::sim
