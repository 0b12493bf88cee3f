/*
 * Keeps the resources of an NMOS node model in step with the media streams it describes: nodes,
 * devices, sources, flows, senders and receivers. Each change is a lambda handed to run, which
 * takes the model's write lock, turns exceptions and refusals into a logged failure, and returns a
 * status. Senders and receivers exist twice under one id: as a node resource for discovery and as
 * a connection resource for control; they are added and erased as a pair. run_as_one holds the
 * lock across several such calls, so other threads see their changes together. Changes do not wake
 * waiting threads by themselves; callers finish with notify.
 */
#include "model/NmosCppModelInterface.h"

#include "nmos/capabilities.h"
#include "nmos/connection_resources.h"
#include "nmos/model.h"
#include "nmos/node_resources.h"
#include "service/IpAddress.h"

#include <algorithm>
#include <cpprest/asyncrt_utils.h>
#include <spdlog/spdlog.h>
#include <stdexcept>

namespace quorvane::halvistra
{

namespace
{
// utility::string_t is a wide string on Windows and a narrow one elsewhere, so text held in
// std::string is converted here before it reaches the library.
utility::string_t T(const std::string& text)
{
    return utility::conversions::to_string_t(text);
}

utility::string_t T(const char* text)
{
    return utility::conversions::to_string_t(text);
}

web::json::value text(const std::string& value)
{
    return web::json::value::string(T(value));
}

// Widened without sign, then reduced; a zero denominator throws "bad rational: zero denominator".
nmos::rational to_rational(const Rational& rate)
{
    // Both parts are widened before the rational is built, so the reduction runs on 64-bit values:
    // 50/2 is stored as 25/1, while 30000/1001 has no common factor and stays as it is.
    return nmos::rational(static_cast<std::int64_t>(rate.numerator),
                          static_cast<std::int64_t>(rate.denominator));
}

// Keeps order and length, so interface binding i still belongs to leg i after the conversion.
std::vector<utility::string_t> to_texts(const std::vector<std::string>& values)
{
    std::vector<utility::string_t> result;
    result.reserve(values.size());
    for (const auto& value : values)
    {
        result.push_back(T(value));
    }
    return result;
}

// The builders take the resource's label and description from the settings they are given.
nmos::settings settings_with(const nmos::settings& settings, const std::string& label,
                             const std::string& description)
{
    // The change is made on a copy because model_->settings is shared by all resources; writing
    // the label there would carry it over into whatever is built next.
    nmos::settings copy = settings;
    copy[T("label")] = text(label);
    copy[T("description")] = text(description);
    return copy;
}

// NMOS tag values are lists of strings even when there is one value, so a single text is wrapped
// in a one-element array. enum_constraint uses the same shape for its list of allowed values.
web::json::value tag(const std::string& value)
{
    web::json::value values = web::json::value::array();
    // Assigning through a non-const index makes a JSON array grow to fit, so index 0 can be
    // written on the empty array.
    values[0] = text(value);
    return values;
}

// Returns a reference to one of the library's constants, so callers may keep it for the whole
// operation.
const utility::string_t& transport_text(Transport transport)
{
    switch (transport)
    {
    case Transport::rtp:
        return nmos::transports::rtp;
    case Transport::rtp_mcast:
        return nmos::transports::rtp_mcast;
    case Transport::rtp_ucast:
        return nmos::transports::rtp_ucast;
    case Transport::dash:
        return nmos::transports::dash;
    case Transport::websocket:
        return nmos::transports::websocket;
    }
    // Reached when the enum holds a number with no enumerator, for instance after a cast. run
    // catches the exception, so the operation ends as failed before any resource is inserted.
    throw std::invalid_argument("Invalid transport");
}

// A video flow and the caps of a video receiver both take their text from here, so a flow's mode
// and a receiver's constraint on it are spelled alike and can be compared.
utility::string_t interlace_text(InterlaceMode mode)
{
    switch (mode)
    {
    case InterlaceMode::progressive:
        return T("progressive");
    case InterlaceMode::interlaced_tff:
        return T("interlaced_tff");
    case InterlaceMode::interlaced_bff:
        return T("interlaced_bff");
    case InterlaceMode::interlaced_psf:
        return T("interlaced_psf");
    }
    // As in transport_text, a value outside the enum ends the operation through the catch in run;
    // there is no default text.
    throw std::invalid_argument("Invalid interlace mode");
}

// Maps to the text a raw video flow carries. The switch has no default label, which lets a
// compiler warn when an enumerator is added without a case here.
utility::string_t colorspace_text(Colorspace colorspace)
{
    switch (colorspace)
    {
    case Colorspace::bt_601:
        return T("BT601");
    case Colorspace::bt_709:
        return T("BT709");
    case Colorspace::bt_2020:
        return T("BT2020");
    case Colorspace::bt_2100:
        return T("BT2100");
    }
    throw std::invalid_argument("Invalid colorspace");
}

// Called before the flow is built, so a value outside the enum throws while the model is still
// unchanged.
utility::string_t transfer_text(TransferCharacteristic transfer)
{
    switch (transfer)
    {
    case TransferCharacteristic::sdr:
        return T("SDR");
    case TransferCharacteristic::hlg:
        return T("HLG");
    case TransferCharacteristic::pq:
        return T("PQ");
    }
    throw std::invalid_argument("Invalid transfer characteristic");
}

// Allows exactly one value: for the text "a" the result is an object whose enum member is the
// array holding just "a".
web::json::value enum_constraint(const std::string& value)
{
    web::json::value constraint = web::json::value::object();
    constraint[T("enum")] = tag(value);
    return constraint;
}

// The JSON type is picked at compile time from the member's C++ type, and the branches not taken
// are discarded, so number() is never instantiated for a string.
template <typename Value>
web::json::value leg_value(const Value& value)
{
    if constexpr (std::is_same_v<Value, std::string>)
    {
        return text(value);
    }
    else if constexpr (std::is_same_v<Value, bool>)
    {
        // bool needs its own branch: passed to number() it would be promoted to an integer and
        // published as 1 or 0 instead of true or false.
        return web::json::value::boolean(value);
    }
    else
    {
        return web::json::value::number(value);
    }
}

// Writes one present member into the staged and then the active leg i, where those legs exist.
template <typename Value>
void write_leg_member(web::json::value& staged, web::json::value& active, std::size_t i, const char* name,
                      const LegParam<Value>& member)
{
    // A member that is not present keeps the value the resource builder gave it, so callers fill
    // in only what they know.
    if (!member.present)
    {
        return;
    }
    // The bounds are tested first because a non-const index past the end would grow the array and
    // so invent a leg. A record for a leg the resource lacks is skipped. Staged and active are
    // tested separately, so neither relies on the other's length.
    if (i < staged.size())
    {
        staged[i][T(name)] = leg_value(member.value);
    }
    if (i < active.size())
    {
        active[i][T(name)] = leg_value(member.value);
    }
}

// The overload for senders. apply_legs picks between the two by the type of its leg record; a
// further overload has to be declared above apply_legs for that template to find it.
void write_legs(web::json::value& staged, web::json::value& active, std::size_t i, const SenderLegParams& leg)
{
    write_leg_member(staged, active, i, "source_ip", leg.source_ip);
    write_leg_member(staged, active, i, "destination_ip", leg.destination_ip);
    write_leg_member(staged, active, i, "source_port", leg.source_port);
    write_leg_member(staged, active, i, "destination_port", leg.destination_port);
    write_leg_member(staged, active, i, "rtp_enabled", leg.rtp_enabled);
}

// The overload for receivers. A receiver has interface_ip and multicast_ip where a sender has
// destination_ip and source_port.
void write_legs(web::json::value& staged, web::json::value& active, std::size_t i,
                const ReceiverLegParams& leg)
{
    write_leg_member(staged, active, i, "interface_ip", leg.interface_ip);
    write_leg_member(staged, active, i, "multicast_ip", leg.multicast_ip);
    write_leg_member(staged, active, i, "source_ip", leg.source_ip);
    write_leg_member(staged, active, i, "destination_port", leg.destination_port);
    write_leg_member(staged, active, i, "rtp_enabled", leg.rtp_enabled);
}

// The initial leg values of a new connection resource: the address constraint of each leg (the
// sender's source IP, the receiver's interface IP), then the present members of each leg record.
template <typename Leg>
void apply_legs(nmos::resource& connection, const char* address_constraint,
                const std::vector<std::string>& addresses, const std::vector<Leg>& legs)
{
    // With neither addresses nor legs the resource stays exactly as its builder made it.
    if (addresses.empty() && legs.empty())
    {
        return;
    }
    auto& data = connection.data;
    auto& constraints = data[T("constraints")];
    // at() throws when transport_params is missing, where operator[] would add an empty member. A
    // resource of unexpected shape thus fails in run instead of being inserted half filled.
    auto& staged = data[T("staged")].at(T("transport_params"));
    auto& active = data[T("active")].at(T("transport_params"));
    // The leg records set the pace: an address with no leg record beside it is not used.
    for (std::size_t i = 0; i < legs.size(); ++i)
    {
        // Addresses may be fewer than legs. With two legs and one address, leg 0 gets the address
        // constraint and leg 1 gets none, while both still get their present members.
        if (i < addresses.size())
        {
            constraints[i][T(address_constraint)] = enum_constraint(addresses[i]);
        }
        write_legs(staged, active, i, legs[i]);
    }
}

// Activation refuses rtp_enabled false, so every leg's constraints say that true is the one value
// accepted; a controller then learns it from /constraints instead of from a refused PATCH.
void constrain_rtp_enabled(nmos::resource& connection)
{
    auto& constraints = connection.data[T("constraints")];
    // Walks the constraint entries the resource holds, not the leg records, so the rule also lands
    // on legs for which the caller passed no record. It is added beside an address constraint
    // already set by apply_legs.
    for (std::size_t i = 0; i < constraints.size(); ++i)
    {
        web::json::value constraint = web::json::value::object();
        // A missing member starts as null, and indexing null by number turns it into an array, so
        // this one line creates the enum list and its single entry.
        constraint[T("enum")][0] = web::json::value::boolean(true);
        constraints[i][T("rtp_enabled")] = std::move(constraint);
    }
}

void apply_master_enable(nmos::resource& connection, bool master_enable)
{
    // False writes nothing and leaves the values from the builder. True goes to active and staged
    // alike, so a new connection does not show a pending difference between them.
    if (master_enable)
    {
        connection.data[T("active")][T("master_enable")] = web::json::value::boolean(true);
        connection.data[T("staged")][T("master_enable")] = web::json::value::boolean(true);
    }
}

// Compares exact texts, without parsing: the empty text, all ones and all zeros count as no
// source. update_state then publishes null for a receiver's source_ip instead of a placeholder
// address.
bool is_unset_source(const std::string& address)
{
    return address.empty() || address == "255.255.255.255" || address == "0.0.0.0";
}

// A receiver's destination is published as its multicast_ip only when it is a group; a text that is
// no address is none.
bool is_multicast_destination(const std::string& address)
{
    // An empty text is answered without parsing. A failed parse becomes false here because
    // otherwise one odd address would leave through run and make the whole state update fail.
    try
    {
        return !address.empty() && IpAddress::parse(address).is_multicast();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// The peer an enabled sender or receiver is connected to, as its active endpoint names it (the
// receiver_id of a sender, the sender_id of a receiver); none when disabled or when it names none.
nmos::id active_peer(const nmos::resources& connection_resources, const nmos::id& id, bool active)
{
    const auto connection = nmos::find_resource(connection_resources, id);
    // The order of the tests matters: the iterator is compared with end() before it is
    // dereferenced, and the active member is confirmed before at() reads it below.
    if (!active || connection == connection_resources.end() || !connection->data.has_field(T("active")))
    {
        return {};
    }
    const auto& endpoint = connection->data.at(T("active"));
    // Sender and receiver name their peer under different keys. The type stored in the connection
    // resource decides, so callers need not say which kind the id belongs to.
    const auto peer = T(connection->type == nmos::types::sender ? "receiver_id" : "sender_id");
    // An unconnected endpoint holds null here, and as_string would throw on null. Testing for a
    // string first maps both a null and a missing member to the empty id.
    return endpoint.has_string_field(peer) ? endpoint.at(peer).as_string() : nmos::id{};
}

// An empty text when the resource went in; otherwise the refusal to log (its id is taken already).
std::string insert_new(nmos::resources& resources, nmos::resource resource, const char* kind)
{
    // A taken id is reported by a returned text, not by an exception, so run logs it as it stands,
    // for example "Failed to insert sender resource".
    if (!nmos::insert_resource(resources, std::move(resource), false).second)
    {
        return std::string("Failed to insert ") + kind + " resource";
    }
    return {};
}

// The connection resource of a new sender or receiver goes in with its initial legs and
// master_enable; the address constraint is the sender's source IP or the receiver's interface IP.
template <typename Leg>
std::string insert_connection(nmos::resources& resources, nmos::resource connection,
                              const char* address_constraint, const std::vector<std::string>& addresses,
                              const std::vector<Leg>& legs, bool master_enable, const char* kind)
{
    // All values are set while the resource is still a local object. Once it is in the container
    // it can be changed only through modify_resource. The rtp_enabled rule follows apply_legs so
    // that it covers each constraint entry present by then.
    apply_legs(connection, address_constraint, addresses, legs);
    constrain_rtp_enabled(connection);
    apply_master_enable(connection, master_enable);
    return insert_new(resources, std::move(connection), kind);
}

// A receiver states its constraint sets (none when the board gives no caps), its one media type and
// when its caps last changed.
void set_receiver_caps(nmos::resource& receiver, web::json::value constraint_sets,
                       const utility::string_t& media_type)
{
    // Overwrites the three members below whatever the builder put there. Other members of caps are
    // left alone.
    auto& caps = receiver.data[T("caps")];
    caps[T("constraint_sets")] = std::move(constraint_sets);
    caps[T("media_types")] = web::json::value::array({web::json::value::string(media_type)});
    // caps has a version of its own, a TAI time written as seconds, a colon and nanoseconds; it is
    // separate from the version of the receiver resource.
    caps[T("version")] = web::json::value::string(nmos::make_version(nmos::tai_now()));
}
} // namespace

// The model is held by plain pointer and not owned, so it must outlive this object. The logger is
// shared.
NmosCppModelInterface::NmosCppModelInterface(nmos::node_model& model, std::shared_ptr<spdlog::logger> logger,
                                             std::string product)
    : model_(&model), logger_(std::move(logger)), product_(std::move(product))
{
    // The member is tested, not the parameter, which has been moved from by now. Refusing null
    // here lets every failure path below use logger_ without checking it again.
    if (!logger_)
    {
        throw std::invalid_argument("NmosCppModelInterface needs a logger");
    }
}

NmosCppModelInterface::~NmosCppModelInterface() = default;

// Runs several operations as one change under a single write lock. It takes the lock without
// looking at holder_, so work must not call run_as_one again on the same thread. An exception from
// work itself passes to the caller; failures inside the operations show only in the statuses they
// return, which work has to look at.
void NmosCppModelInterface::run_as_one(const std::function<void()>& work)
{
    const auto lock = model_->write_lock();
    // While it holds the lock, the operations `work` calls on this thread do not take it again.
    struct Holding
    {
        std::atomic<std::thread::id>& holder;
        // Runs on a normal return and on an exception. The guard is declared after the lock and so
        // destroyed before it: holder_ is cleared while the lock is still held. In the other
        // order, another thread could take the lock and store its id, only to have it wiped by
        // this store.
        ~Holding() { holder.store(std::thread::id{}); }
    } holding{holder_};
    // Stored only once the lock is held, so holder_ never names a thread that is still waiting for
    // it.
    holder_.store(std::this_thread::get_id());
    work();
}

// The common frame of the operations that change the model. The operation returns an empty text
// for success or the refusal to log; name appears only in exception messages. It is called before
// run returns, which is why the lambdas can capture their arguments by reference.
template <typename Operation>
int NmosCppModelInterface::run(const char* name, Operation operation)
{
    std::string refused;
    try
    {
        // Starts without owning anything and stays so when run_as_one already holds the lock on
        // this thread. Because it lives inside the try block, a lock taken here is released before
        // any message is logged.
        nmos::write_lock lock;
        // The holder may change while this is read, but it can equal the calling thread's id only
        // if that thread stored it. Say thread A is in run_as_one: its add_sender passes straight
        // through, while a call from thread B goes on to wait for the lock.
        if (holder_.load() != std::this_thread::get_id())
        {
            lock = model_->write_lock();
        }
        refused = operation();
    }
    catch (const std::exception& e)
    {
        logger_->error("Exception in {}: {}", name, e.what());
        return model_status::failed;
    }
    catch (...)
    {
        // Catches what does not derive from std::exception, so nothing thrown by an operation gets
        // past the int status.
        logger_->error("Exception in {}: {}", name, "unknown exception");
        return model_status::failed;
    }
    if (!refused.empty())
    {
        logger_->error("{}", refused);
        return model_status::failed;
    }
    return model_status::done;
}

// The second argument is ignored: the base id comes back unchanged, so all boards given the same
// base id share one node.
Uuid NmosCppModelInterface::node_id_for_board(const Uuid& base_node_id, int)
{
    return base_node_id;
}

// Builds the clock and interface lists, lets the library make the node from them and the model's
// settings, then adjusts the label, description and tags before inserting it. An id already in the
// model is refused and the existing node stays.
int NmosCppModelInterface::create_node(const Uuid& node_id, const std::string& label,
                                       const std::string& description, const std::vector<ClockInfo>& clocks,
                                       const std::vector<InterfaceInfo>& interfaces)
{
    return run("create_node",
               [&]() -> std::string
               {
                   const auto id = uuid_to_string(node_id);

                   web::json::value clock_list = web::json::value::array();
                   for (std::size_t i = 0; i < clocks.size(); ++i)
                   {
                       const auto& clock = clocks[i];
                       // The last argument is the clock's locked state; it is fixed to true and
                       // not taken from ClockInfo. For an internal clock the name is the one field
                       // used, and the PTP fields are not read.
                       clock_list[i] = clock.is_ptp ? nmos::make_ptp_clock(T(clock.name), clock.ptp_traceable,
                                                                           T(clock.ptp_gmid), true)
                                                    : nmos::make_internal_clock(T(clock.name));
                   }

                   web::json::value interface_list = web::json::value::array();
                   for (std::size_t i = 0; i < interfaces.size(); ++i)
                   {
                       web::json::value entry = web::json::value::object();
                       entry[T("name")] = text(interfaces[i].name);
                       // The key is written even without a value, because IS-04 requires it and
                       // accepts null. The MAC address goes into port_id exactly as given, so the
                       // caller has to supply it in the form IS-04 expects.
                       entry[T("chassis_id")] = web::json::value::null();
                       entry[T("port_id")] = text(interfaces[i].mac_addr);
                       interface_list[i] = entry;
                   }

                   auto node = nmos::make_node(id, clock_list, interface_list, model_->settings);
                   // The node is made from the model's own settings, so its label and description
                   // are replaced afterwards; the other resources get theirs through
                   // settings_with.
                   node.data[T("label")] = text(label);
                   node.data[T("description")] = text(description);
                   // Without a product name the node keeps the tags its builder gave it. With one,
                   // the whole tags member is replaced, not merged.
                   if (!product_.empty())
                   {
                       web::json::value tags = web::json::value::object();
                       tags[T("urn:x-nmos:tag:asset:manufacturer/v1.0")] = tag("Quorvane");
                       tags[T("urn:x-nmos:tag:asset:product/v1.0")] = tag(product_);
                       web::json::value instance = web::json::value::array();
                       // The id is already a library string, so the array is filled by hand here;
                       // tag() takes a std::string.
                       instance[0] = web::json::value::string(id);
                       tags[T("urn:x-nmos:tag:asset:instance-id/v1.0")] = instance;
                       node.data[T("tags")] = tags;
                   }
                   return insert_new(model_->node_resources, std::move(node), "node");
               });
}

// The node is named by id only and its presence is not checked in this method. Unlike create_node,
// the tags are written whether or not their texts are empty.
int NmosCppModelInterface::create_device(const Uuid& node_id, const DeviceInfo& info)
{
    return run("create_device",
               [&]() -> std::string
               {
                   // The two empty lists are the device's senders and receivers. Those resources
                   // point to their device through the device id they are created with.
                   auto device =
                       nmos::make_device(uuid_to_string(info.id), uuid_to_string(node_id), {}, {},
                                         settings_with(model_->settings, info.label, info.description));
                   // A device can have several functions, so this tag is a list of its own. No
                   // functions gives an empty array, and the tag is still present.
                   web::json::value functions = web::json::value::array();
                   for (std::size_t i = 0; i < info.functions.size(); ++i)
                   {
                       functions[i] = text(info.functions[i]);
                   }
                   web::json::value tags = web::json::value::object();
                   tags[T("urn:x-nmos:tag:asset:manufacturer/v1.0")] = tag(info.manufacturer);
                   tags[T("urn:x-nmos:tag:asset:product/v1.0")] = tag(info.product);
                   tags[T("urn:x-nmos:tag:asset:instance-id/v1.0")] = tag(info.instance_id);
                   tags[T("urn:x-nmos:tag:asset:function/v1.0")] = functions;
                   device.data[T("tags")] = tags;
                   return insert_new(model_->node_resources, std::move(device), "device");
               });
}

int NmosCppModelInterface::remove_device(const Uuid& device_id)
{
    return erase("remove_device", device_id, false);
}

// Wakes the threads waiting on the model's condition. No other method here does so, which lets a
// caller make several changes and wake the waiters once at the end. It does not go through run and
// takes no lock itself.
int NmosCppModelInterface::notify()
{
    try
    {
        model_->notify();
    }
    catch (const std::exception& e)
    {
        logger_->error("Exception in notify: {}", e.what());
        return model_status::failed;
    }
    return model_status::done;
}

int NmosCppModelInterface::add_video_source(const Uuid& source_id, const Uuid& device_id,
                                            const std::string& clock_name, const std::string& description,
                                            const std::string& label, const Rational& grain_rate)
{
    return run("add_video_source",
               [&]() -> std::string
               {
                   // Conversions happen inside the lambda, so a zero denominator in the grain rate
                   // is caught by run and nothing is inserted. The other rates in this class are
                   // handled the same way.
                   auto source = nmos::make_video_source(uuid_to_string(source_id), uuid_to_string(device_id),
                                                         T(clock_name), to_rational(grain_rate),
                                                         settings_with(model_->settings, label, description));
                   return insert_new(model_->node_resources, std::move(source), "video source");
               });
}

int NmosCppModelInterface::remove_video_source(const Uuid& source_id)
{
    return erase("remove_video_source", source_id, false);
}

int NmosCppModelInterface::add_audio_source(const Uuid& source_id, const Uuid& device_id,
                                            const std::string& clock_name, const std::string& description,
                                            const std::string& label, const Rational& grain_rate,
                                            std::uint32_t channel_count,
                                            const std::vector<std::string>& channel_labels,
                                            const std::vector<std::string>& channel_symbols)
{
    return run("add_audio_source",
               [&]() -> std::string
               {
                   const auto id = uuid_to_string(source_id);
                   const auto device = uuid_to_string(device_id);
                   const auto rate = to_rational(grain_rate);

                   std::vector<nmos::channel> channels;
                   // The list is as long as the smaller of channel_count and the number of labels,
                   // and symbols may be fewer still. With a count of 8, two labels and one symbol,
                   // two channels result and the second has an empty symbol.
                   for (std::size_t i = 0; i < channel_count && i < channel_labels.size(); ++i)
                   {
                       channels.push_back(nmos::channel{
                           T(channel_labels[i]), i < channel_symbols.size() ? T(channel_symbols[i]) : T("")});
                   }
                   auto source = nmos::make_audio_source(id, device, T(clock_name), rate, channels,
                                                         settings_with(model_->settings, label, description));
                   return insert_new(model_->node_resources, std::move(source), "audio source");
               });
}

int NmosCppModelInterface::remove_audio_source(const Uuid& source_id)
{
    return erase("remove_audio_source", source_id, false);
}

int NmosCppModelInterface::add_anc_source(const Uuid& source_id, const Uuid& device_id,
                                          const std::string& clock_name, const std::string& description,
                                          const std::string& label, const Rational& grain_rate)
{
    return run("add_anc_source",
               [&]() -> std::string
               {
                   // Ancillary data is published as a generic source with the data format, so the
                   // format is passed explicitly here, unlike for video and audio.
                   auto source =
                       nmos::make_source(uuid_to_string(source_id), uuid_to_string(device_id), T(clock_name),
                                         to_rational(grain_rate), nmos::formats::data,
                                         settings_with(model_->settings, label, description));
                   return insert_new(model_->node_resources, std::move(source), "ANC source");
               });
}

int NmosCppModelInterface::remove_anc_source(const Uuid& source_id)
{
    return erase("remove_anc_source", source_id, false);
}

// The enums are turned into text before the flow is built, so an invalid one fails with the model
// untouched. The source and device are given by id and not looked up here.
int NmosCppModelInterface::add_video_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                                          const std::string& description, const std::string& label,
                                          const Rational& grain_rate, std::uint32_t frame_width,
                                          std::uint32_t frame_height, InterlaceMode interlace_mode,
                                          Colorspace colorspace,
                                          TransferCharacteristic transfer_characteristic,
                                          std::uint32_t bit_depth)
{
    return run("add_video_flow",
               [&]() -> std::string
               {
                   const auto id = uuid_to_string(flow_id);
                   const auto source = uuid_to_string(source_id);
                   const auto device = uuid_to_string(device_id);
                   const auto rate = to_rational(grain_rate);
                   const auto interlace = interlace_text(interlace_mode);
                   const auto colour = colorspace_text(colorspace);
                   const auto transfer = transfer_text(transfer_characteristic);
                   // The sampling is always 4:2:2 YCbCr, with no parameter for it. A bit_depth of
                   // 0 means not given and becomes 10; 8 or 12 is passed on as it is.
                   auto flow = nmos::make_raw_video_flow(
                       id, source, device, rate, frame_width, frame_height, interlace, colour, transfer,
                       nmos::samplings::YCbCr_4_2_2, bit_depth == 0 ? 10 : bit_depth,
                       settings_with(model_->settings, label, description));
                   return insert_new(model_->node_resources, std::move(flow), "video flow");
               });
}

int NmosCppModelInterface::remove_video_flow(const Uuid& flow_id)
{
    return erase("remove_video_flow", flow_id, false);
}

int NmosCppModelInterface::add_audio_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                                          const std::string& description, const std::string& label,
                                          const Rational& sample_rate, std::uint32_t bit_depth)
{
    return run("add_audio_flow",
               [&]() -> std::string
               {
                   // For audio the rate is the sample rate, so 48 kHz arrives as 48000/1.
                   auto flow = nmos::make_raw_audio_flow(uuid_to_string(flow_id), uuid_to_string(source_id),
                                                         uuid_to_string(device_id), to_rational(sample_rate),
                                                         bit_depth,
                                                         settings_with(model_->settings, label, description));
                   return insert_new(model_->node_resources, std::move(flow), "audio flow");
               });
}

int NmosCppModelInterface::remove_audio_flow(const Uuid& flow_id)
{
    return erase("remove_audio_flow", flow_id, false);
}

int NmosCppModelInterface::add_anc_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                                        const std::string& description, const std::string& label,
                                        const Rational& grain_rate)
{
    return run("add_anc_flow",
               [&]() -> std::string
               {
                   const auto id = uuid_to_string(flow_id);
                   const auto source = uuid_to_string(source_id);
                   const auto device = uuid_to_string(device_id);
                   const auto rate = to_rational(grain_rate);
                   auto flow = nmos::make_data_flow(id, source, device, nmos::media_types::video_smpte291,
                                                    settings_with(model_->settings, label, description));
                   // The data flow builder is not given a rate, so it is added to the JSON here,
                   // as a numerator and denominator object, before the flow goes in.
                   flow.data[T("grain_rate")] = nmos::make_rational(rate);
                   return insert_new(model_->node_resources, std::move(flow), "ANC flow");
               });
}

int NmosCppModelInterface::remove_anc_flow(const Uuid& flow_id)
{
    return erase("remove_anc_flow", flow_id, false);
}

// Inserts the node resource first and then the connection resource under the same id.
// remove_sender and the subscription updates rely on that shared id to find both. source_ips and
// legs are matched by index.
int NmosCppModelInterface::add_sender(const Uuid& sender_id, const Uuid& flow_id, const Uuid& device_id,
                                      const std::string& description, const std::string& label,
                                      Transport transport, const std::vector<std::string>& interface_bindings,
                                      const std::vector<std::string>& source_ips,
                                      const std::vector<SenderLegParams>& legs, bool master_enable)
{
    return run("add_sender",
               [&]() -> std::string
               {
                   const auto id = uuid_to_string(sender_id);
                   const auto flow = uuid_to_string(flow_id);
                   const auto device = uuid_to_string(device_id);
                   const auto& transport_urn = transport_text(transport);
                   const auto bindings = to_texts(interface_bindings);

                   // Derived from the sender id and the model's settings, which are read here
                   // under the lock.
                   const auto manifest_href = nmos::make_manifest_href(id, model_->settings);
                   auto sender = nmos::make_sender(id, flow, transport_urn, device, manifest_href, bindings,
                                                   settings_with(model_->settings, label, description));
                   // If the id is taken, the method stops before touching the connection
                   // resources, so the connection of the sender already there is not disturbed.
                   if (auto refused = insert_new(model_->node_resources, std::move(sender), "sender");
                       !refused.empty())
                   {
                       return refused;
                   }

                   // More than one leg record asks the library for a redundant pair of legs; none
                   // or one gives a single leg. The leg values are then written over the builder's
                   // defaults.
                   return insert_connection(
                       model_->connection_resources, nmos::make_connection_rtp_sender(id, legs.size() > 1),
                       "source_ip", source_ips, legs, master_enable, "sender connection");
               });
}

int NmosCppModelInterface::remove_sender(const Uuid& sender_id)
{
    return erase("remove_sender", sender_id, true);
}

// Works like add_sender, with the interface addresses as the leg constraint. The format arguments
// describe what the receiver accepts and are used only when caps is true; otherwise an invalid
// grain rate or interlace mode is not even converted.
int NmosCppModelInterface::add_video_receiver(
    const Uuid& receiver_id, const Uuid& device_id, const std::string& description, const std::string& label,
    Transport transport, const std::vector<std::string>& interface_bindings,
    const std::vector<std::string>& interface_ips, const std::vector<ReceiverLegParams>& legs, bool caps,
    std::uint32_t frame_width, std::uint32_t frame_height, const Rational& grain_rate,
    InterlaceMode interlace_mode, std::uint32_t bit_depth, bool master_enable)
{
    return run(
        "add_video_receiver",
        [&]() -> std::string
        {
            const auto id = uuid_to_string(receiver_id);
            const auto device = uuid_to_string(device_id);
            const auto& transport_urn = transport_text(transport);
            const auto bindings = to_texts(interface_bindings);

            auto receiver = nmos::make_video_receiver(id, device, transport_urn, bindings,
                                                      settings_with(model_->settings, label, description));
            // Stays empty when caps is false, which publishes no format limits beyond the media
            // type.
            web::json::value constraint_sets = web::json::value::array();
            if (caps)
            {
                const auto rate = to_rational(grain_rate);
                const auto interlace = interlace_text(interlace_mode);
                web::json::value set = web::json::value::object();
                set[T("urn:x-nmos:cap:format:grain_rate")] = nmos::make_caps_rational_constraint({rate});
                set[T("urn:x-nmos:cap:format:frame_width")] =
                    nmos::make_caps_integer_constraint({frame_width});
                set[T("urn:x-nmos:cap:format:frame_height")] =
                    nmos::make_caps_integer_constraint({frame_height});
                set[T("urn:x-nmos:cap:format:interlace_mode")] =
                    nmos::make_caps_string_constraint({interlace}, {});
                // Zero means the depth is not known, and the constraint is left out so that any
                // depth matches. Publishing 0 would match no stream. In add_video_flow the same 0
                // becomes 10 instead.
                if (bit_depth != 0)
                {
                    set[T("urn:x-nmos:cap:format:component_depth")] =
                        nmos::make_caps_integer_constraint({bit_depth});
                }
                // All constraints go into one set because they must hold together; separate sets
                // would be alternatives, and a stream matching the width alone would then pass.
                constraint_sets[0] = set;
            }
            set_receiver_caps(receiver, constraint_sets, nmos::media_types::video_raw);

            // As in add_sender, a refused node resource ends the operation before the connection
            // resource is tried.
            if (auto refused = insert_new(model_->node_resources, std::move(receiver), "video receiver");
                !refused.empty())
            {
                return refused;
            }

            return insert_connection(model_->connection_resources,
                                     nmos::make_connection_rtp_receiver(id, legs.size() > 1), "interface_ip",
                                     interface_ips, legs, master_enable, "receiver connection");
        });
}

int NmosCppModelInterface::remove_video_receiver(const Uuid& receiver_id)
{
    return erase("remove_video_receiver", receiver_id, true);
}

// The audio counterpart of add_video_receiver. sample_depth matters even when caps is false,
// because the receiver's media type is derived from it.
int NmosCppModelInterface::add_audio_receiver(
    const Uuid& receiver_id, const Uuid& device_id, const std::string& description, const std::string& label,
    Transport transport, const std::vector<std::string>& interface_bindings,
    const std::vector<std::string>& interface_ips, const std::vector<ReceiverLegParams>& legs, bool caps,
    std::uint32_t channel_count, const Rational& sample_rate, std::uint32_t sample_depth, bool master_enable)
{
    return run(
        "add_audio_receiver",
        [&]() -> std::string
        {
            const auto id = uuid_to_string(receiver_id);
            const auto device = uuid_to_string(device_id);
            const auto& transport_urn = transport_text(transport);
            const auto bindings = to_texts(interface_bindings);

            auto receiver = nmos::make_audio_receiver(id, device, transport_urn, bindings, sample_depth,
                                                      settings_with(model_->settings, label, description));
            web::json::value constraint_sets = web::json::value::array();
            if (caps)
            {
                const auto rate = to_rational(sample_rate);
                web::json::value set = web::json::value::object();
                // Each constraint lists a single value, so the receiver announces exactly one
                // channel count, one rate and one depth. For 48 kHz, 24 bits and 8 channels, a
                // stream with 2 channels does not match.
                set[T("urn:x-nmos:cap:format:channel_count")] =
                    nmos::make_caps_integer_constraint({channel_count});
                set[T("urn:x-nmos:cap:format:sample_rate")] = nmos::make_caps_rational_constraint({rate});
                set[T("urn:x-nmos:cap:format:sample_depth")] =
                    nmos::make_caps_integer_constraint({sample_depth});
                constraint_sets[0] = set;
            }
            // The media type carries the depth: 24 gives audio/L24 and 16 gives audio/L16. It
            // replaces what the builder listed.
            set_receiver_caps(receiver, constraint_sets, nmos::media_types::audio_l(sample_depth));

            if (auto refused = insert_new(model_->node_resources, std::move(receiver), "audio receiver");
                !refused.empty())
            {
                return refused;
            }

            return insert_connection(model_->connection_resources,
                                     nmos::make_connection_rtp_receiver(id, legs.size() > 1), "interface_ip",
                                     interface_ips, legs, master_enable, "receiver connection");
        });
}

int NmosCppModelInterface::remove_audio_receiver(const Uuid& receiver_id)
{
    return erase("remove_audio_receiver", receiver_id, true);
}

// Takes no caps argument: an ancillary data receiver is limited by its media type alone.
int NmosCppModelInterface::add_anc_receiver(const Uuid& receiver_id, const Uuid& device_id,
                                            const std::string& description, const std::string& label,
                                            Transport transport,
                                            const std::vector<std::string>& interface_bindings,
                                            const std::vector<std::string>& interface_ips,
                                            const std::vector<ReceiverLegParams>& legs, bool master_enable)
{
    return run("add_anc_receiver",
               [&]() -> std::string
               {
                   const auto id = uuid_to_string(receiver_id);
                   const auto device = uuid_to_string(device_id);
                   const auto& transport_urn = transport_text(transport);
                   const auto bindings = to_texts(interface_bindings);

                   auto receiver = nmos::make_data_receiver(
                       id, device, transport_urn, bindings, nmos::media_types::video_smpte291,
                       settings_with(model_->settings, label, description));
                   // The empty array is passed on purpose, so the receiver states constraint_sets
                   // as empty and still gets its media type and caps version.
                   set_receiver_caps(receiver, web::json::value::array(), nmos::media_types::video_smpte291);

                   if (auto refused = insert_new(model_->node_resources, std::move(receiver), "ANC receiver");
                       !refused.empty())
                   {
                       return refused;
                   }

                   return insert_connection(
                       model_->connection_resources, nmos::make_connection_rtp_receiver(id, legs.size() > 1),
                       "interface_ip", interface_ips, legs, master_enable, "ANC receiver connection");
               });
}

int NmosCppModelInterface::remove_anc_receiver(const Uuid& receiver_id)
{
    return erase("remove_anc_receiver", receiver_id, true);
}

// Replaces the SDP text that the sender's connection resource offers as its transport file. The
// text is stored as given, without parsing, and an empty one is stored as an empty string.
int NmosCppModelInterface::update_sender_connection_sdp(const Uuid& sender_id, const std::string& sdp)
{
    return run("update_sender_connection_sdp",
               [&]() -> std::string
               {
                   const auto id = uuid_to_string(sender_id);
                   const auto data = T(sdp);
                   // The result is not looked at, so an id that is not in the model changes
                   // nothing and still ends as done. The other update methods treat an unknown id
                   // the same way.
                   nmos::modify_resource(model_->connection_resources, id,
                                         [&](nmos::resource& connection)
                                         {
                                             // Data and type are set in one modification under the
                                             // lock, so a reader does not meet new data with an
                                             // old type.
                                             auto& transport_file = connection.data[T("transportfile")];
                                             transport_file[T("data")] = web::json::value::string(data);
                                             transport_file[T("type")] =
                                                 web::json::value::string(T("application/sdp"));
                                         });
                   return {};
               });
}

// The three clock updates share one implementation and differ in the name used for logging. The
// kind of source behind the id is not checked.
int NmosCppModelInterface::update_video_source_clock_name(const Uuid& source_id,
                                                          const std::string& clock_name)
{
    return update_source_clock_name("update_video_source_clock_name", source_id, clock_name);
}

int NmosCppModelInterface::update_audio_source_clock_name(const Uuid& source_id,
                                                          const std::string& clock_name)
{
    return update_source_clock_name("update_audio_source_clock_name", source_id, clock_name);
}

int NmosCppModelInterface::update_anc_source_clock_name(const Uuid& source_id, const std::string& clock_name)
{
    return update_source_clock_name("update_anc_source_clock_name", source_id, clock_name);
}

// The four lists run in parallel, entry i describing leg i. This updates the connection resource
// only; the subscription in the node resource follows through update_sender_subscription.
int NmosCppModelInterface::update_sender_state(const Uuid& sender_id, bool master_enable,
                                               const std::vector<std::string>& source_ips,
                                               const std::vector<std::string>& destination_ips,
                                               const std::vector<int>& source_ports,
                                               const std::vector<int>& destination_ports)
{
    return update_state("update_sender_state", true, sender_id, master_enable, source_ips, destination_ips,
                        source_ports, destination_ports);
}

// For a receiver, destination_ips are the addresses it listens to and are published as
// multicast_ip. source_ips may hold placeholders, which become null.
int NmosCppModelInterface::update_receiver_state(const Uuid& receiver_id, bool master_enable,
                                                 const std::vector<std::string>& source_ips,
                                                 const std::vector<std::string>& destination_ips,
                                                 const std::vector<int>& source_ports,
                                                 const std::vector<int>& destination_ports)
{
    return update_state("update_receiver_state", false, receiver_id, master_enable, source_ips,
                        destination_ips, source_ports, destination_ports);
}

int NmosCppModelInterface::update_sender_subscription(const Uuid& sender_id, bool active)
{
    return update_subscription("update_sender_subscription", sender_id, active);
}

// Call this after update_receiver_connection when the sender changes: the peer is read from the
// active endpoint at the time of the call, so an earlier call would publish the previous
// sender_id.
int NmosCppModelInterface::update_receiver_subscription(const Uuid& receiver_id, bool active)
{
    return update_subscription("update_receiver_subscription", receiver_id, active);
}

// Records which sender a receiver is connected to and the transport file it was given. It changes
// neither the leg values nor master_enable; update_receiver_state does that.
int NmosCppModelInterface::update_receiver_connection(const Uuid& receiver_id,
                                                      const ReceiverConnection& connection)
{
    return run("update_receiver_connection",
               [&]() -> std::string
               {
                   const auto id = uuid_to_string(receiver_id);
                   // Empty texts become null, the JSON form for no value. active_peer depends on
                   // this, since it takes any string as a peer and null as none.
                   const auto text_or_null = [](const std::string& value)
                   { return value.empty() ? web::json::value::null() : text(value); };
                   web::json::value transport_file = web::json::value::object();
                   transport_file[T("data")] = text_or_null(connection.transport_file_data);
                   transport_file[T("type")] = text_or_null(connection.transport_file_type);
                   nmos::modify_resource(model_->connection_resources, id,
                                         [&](nmos::resource& resource)
                                         {
                                             // Both endpoints get the same values, so staged does
                                             // not show an old sender or file as if it were still
                                             // waiting to be activated.
                                             for (const char* endpoint : {"active", "staged"})
                                             {
                                                 auto& data = resource.data[T(endpoint)];
                                                 data[T("sender_id")] = text_or_null(connection.sender_id);
                                                 data[T("transport_file")] = transport_file;
                                             }
                                         });
                   return {};
               });
}

// Removes the node resource and, for senders and receivers, the connection resource with the same
// id. Both go under one lock, so no other thread sees one without the other.
int NmosCppModelInterface::erase(const char* name, const Uuid& id, bool with_connection)
{
    return run(name,
               [&]() -> std::string
               {
                   const auto text_id = uuid_to_string(id);
                   // The number of erased resources is ignored, so removing an id that is not
                   // there is no failure and a removal can be repeated.
                   nmos::erase_resource(model_->node_resources, text_id, true);
                   if (with_connection)
                   {
                       nmos::erase_resource(model_->connection_resources, text_id, true);
                   }
                   return {};
               });
}

int NmosCppModelInterface::update_source_clock_name(const char* name, const Uuid& source_id,
                                                    const std::string& clock_name)
{
    return run(name,
               [&]() -> std::string
               {
                   const auto id = uuid_to_string(source_id);
                   const auto clock = T(clock_name);
                   nmos::modify_resource(model_->node_resources, id,
                                         [&](nmos::resource& source)
                                         {
                                             source.data[T("clock_name")] = web::json::value::string(clock);
                                             // The version moves with the clock name, since it is
                                             // how readers of the node's resources tell that a
                                             // source has changed.
                                             source.data[T("version")] = web::json::value::string(
                                                 nmos::make_version(nmos::tai_now()));
                                         });
                   return {};
               });
}

// Copies the connection state of a sender or receiver into its node resource, where discovery
// clients read it.
int NmosCppModelInterface::update_subscription(const char* name, const Uuid& id, bool active)
{
    return run(name,
               [&]() -> std::string
               {
                   const auto text_id = uuid_to_string(id);
                   // The subscription names the peer /active names, so the two never disagree.
                   const nmos::id peer = active_peer(model_->connection_resources, text_id, active);
                   // The peer was read from the connection resources above and is written to the
                   // node resources here. One lock covers both steps, so the active endpoint
                   // cannot change in between. For an inactive resource the peer is the empty id.
                   nmos::modify_resource(
                       model_->node_resources, text_id,
                       [&](nmos::resource& resource)
                       { nmos::set_resource_subscription(resource, active, peer, nmos::tai_now()); });
                   return {};
               });
}

// Writes the state reported for a sender or receiver into its connection resource as if it had
// just been activated: active gets the new values, staged is brought level with it, and an
// immediate activation is recorded.
int NmosCppModelInterface::update_state(const char* name, bool is_sender, const Uuid& id, bool master_enable,
                                        const std::vector<std::string>& source_ips,
                                        const std::vector<std::string>& destination_ips,
                                        const std::vector<int>& source_ports,
                                        const std::vector<int>& destination_ports)
{
    return run(
        name,
        [&]() -> std::string
        {
            const auto text_id = uuid_to_string(id);
            // The time is taken once, so the resource's version and the times in its activation
            // record are identical.
            const auto version = web::json::value::string(nmos::make_version(nmos::tai_now()));
            // Only legs described by all four lists are written, which keeps the indexing below in
            // range. With two entries in three lists and one in the fourth, leg 0 is updated and
            // leg 1 keeps its old values.
            const std::size_t legs = std::min(
                {source_ips.size(), destination_ips.size(), source_ports.size(), destination_ports.size()});

            nmos::modify_resource(
                model_->connection_resources, text_id,
                [&](nmos::resource& connection)
                {
                    auto& data = connection.data;
                    data[T("version")] = version;
                    auto& active = data[T("active")];
                    auto& staged = data[T("staged")];
                    // Set before the legs and independent of them, so empty lists still switch the
                    // connection on or off.
                    active[T("master_enable")] = web::json::value::boolean(master_enable);
                    staged[T("master_enable")] = web::json::value::boolean(master_enable);

                    auto& active_legs = active.at(T("transport_params"));
                    auto& staged_legs = staged.at(T("transport_params"));
                    // The resource's own leg count is a second limit: entries beyond it are
                    // ignored, because indexing past the end would add legs.
                    for (std::size_t i = 0; i < legs && i < active_legs.size(); ++i)
                    {
                        auto& leg = active_legs[i];
                        if (is_sender)
                        {
                            // A sender's addresses are published as reported, placeholders
                            // included; only the receiver branch replaces them.
                            leg[T("source_ip")] = text(source_ips[i]);
                            leg[T("destination_ip")] = text(destination_ips[i]);
                            leg[T("source_port")] = web::json::value::number(source_ports[i]);
                            leg[T("destination_port")] = web::json::value::number(destination_ports[i]);
                        }
                        else
                        {
                            // Null says that no particular source is selected, as for a group
                            // joined without a source filter.
                            leg[T("source_ip")] = is_unset_source(source_ips[i]) ? web::json::value::null()
                                                                                 : text(source_ips[i]);
                            // The group the board listens to, as the receiver was made with it.
                            leg[T("multicast_ip")] = is_multicast_destination(destination_ips[i])
                                                         ? text(destination_ips[i])
                                                         : web::json::value::null();
                            leg[T("destination_port")] = web::json::value::number(destination_ports[i]);
                        }
                        // Copies the whole active leg, including members not touched above such as
                        // rtp_enabled, so the staged leg ends up equal to the active one.
                        staged_legs[i] = leg;
                    }

                    web::json::value activation = web::json::value::object();
                    activation[T("mode")] = web::json::value::string(T("activate_immediate"));
                    activation[T("requested_time")] = version;
                    activation[T("activation_time")] = version;
                    // Stored in active alone; the activation member of staged is left as it was.
                    active[T("activation")] = activation;
                });
            return {};
        });
}

} // namespace quorvane::halvistra
