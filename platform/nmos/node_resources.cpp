/*
 * Builds the JSON descriptions of a node's IS-04 resources from ids, media parameters and the node
 * settings, and updates the subscription of a sender or receiver later on. Each maker starts from
 * a common core, adds the members of its kind, and wraps the result together with its type and id.
 * The functions share no state and do not touch the model: the caller inserts what they return,
 * and must see to it that the ids which link node, device, source, flow, sender and receiver
 * agree, as they are not checked here.
 */
#include "nmos/node_resources.h"

#include <stdexcept>
#include <string>

namespace nmos
{

namespace
{
// The library's string type is wide on Windows and narrow elsewhere. Converting at run time serves
// both, and also takes names held in variables, such as the peer key further down.
utility::string_t T(const char* text)
{
    return utility::conversions::to_string_t(text);
}

web::json::value text(const utility::string_t& value)
{
    return web::json::value::string(value);
}

// An empty id stands for "no reference" and must appear as JSON null, since an empty string would
// not be a valid id.
web::json::value id_or_null(const nmos::id& id)
{
    return id.empty() ? web::json::value::null() : text(id);
}

// Starts from an array value, so that an empty list is served as [] and not as null. Writing to
// the index just past the end makes the JSON array grow by one, which the other loops in these
// makers rely on too.
web::json::value text_array(const std::vector<utility::string_t>& values)
{
    web::json::value result = web::json::value::array();
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        result[i] = text(values[i]);
    }
    return result;
}

// The members every IS-04 resource starts with.
web::json::value make_resource_core(const nmos::id& id, const settings& settings)
{
    web::json::value data = web::json::value::object();
    data[T("id")] = text(id);
    data[T("version")] = text(make_version());
    // Label and description come from the settings, so all resources made with the same settings
    // carry the same texts; a caller that wants a different label has to change the resource's
    // data afterwards.
    data[T("label")] = text(fields::label(settings));
    data[T("description")] = text(fields::description(settings));
    data[T("tags")] = web::json::value::object();
    return data;
}

// The id is held twice, inside the data and beside it, and the two must be the same: each maker
// passes one id to both its core and this function.
resource make_resource(const type& type, const nmos::id& id, web::json::value data)
{
    return resource{is04_versions::v1_3, type, std::move(data), id};
}

// Holds what sources of every format share. An empty clock name becomes null, meaning the source
// is tied to no clock; any other name should be that of a clock in the node's "clocks", which is
// not checked here.
web::json::value make_source_core(const nmos::id& id, const nmos::id& device_id,
                                  const utility::string_t& clock_name, const rational& grain_rate,
                                  const utility::string_t& format, const settings& settings)
{
    web::json::value data = make_resource_core(id, settings);
    data[T("grain_rate")] = make_rational(grain_rate);
    data[T("caps")] = web::json::value::object();
    data[T("device_id")] = text(device_id);
    data[T("parents")] = web::json::value::array();
    data[T("clock_name")] = clock_name.empty() ? web::json::value::null() : text(clock_name);
    data[T("format")] = text(format);
    return data;
}

// Sets no rate, because that differs by format: the raw video flow adds "grain_rate", the raw
// audio flow "sample_rate", and the data flow adds neither.
web::json::value make_flow_core(const nmos::id& id, const nmos::id& source_id, const nmos::id& device_id,
                                const utility::string_t& format, const settings& settings)
{
    web::json::value data = make_resource_core(id, settings);
    data[T("source_id")] = text(source_id);
    data[T("device_id")] = text(device_id);
    data[T("parents")] = web::json::value::array();
    data[T("format")] = text(format);
    return data;
}

// The receiver starts unsubscribed: inactive, with a null sender. Its capabilities list exactly
// one media type, so a receiver that can take several needs its "caps" extended by the caller.
web::json::value make_receiver_core(const nmos::id& id, const nmos::id& device_id,
                                    const utility::string_t& transport,
                                    const std::vector<utility::string_t>& interfaces,
                                    const utility::string_t& format, const utility::string_t& media_type,
                                    const settings& settings)
{
    web::json::value data = make_resource_core(id, settings);
    data[T("device_id")] = text(device_id);
    data[T("transport")] = text(transport);
    data[T("interface_bindings")] = text_array(interfaces);
    web::json::value subscription = web::json::value::object();
    subscription[T("sender_id")] = web::json::value::null();
    subscription[T("active")] = web::json::value::boolean(false);
    data[T("subscription")] = subscription;
    data[T("format")] = text(format);
    web::json::value caps = web::json::value::object();
    caps[T("media_types")] = text_array({media_type});
    data[T("caps")] = caps;
    return data;
}

web::json::value make_component(const char* name, unsigned int width, unsigned int height,
                                unsigned int bit_depth)
{
    web::json::value component = web::json::value::object();
    component[T("name")] = text(T(name));
    component[T("width")] = web::json::value::number(width);
    component[T("height")] = web::json::value::number(height);
    component[T("bit_depth")] = web::json::value::number(bit_depth);
    return component;
}
} // namespace

namespace media_types
{
// Puts the number in as it is, without a range check: 24 gives "audio/L24".
utility::string_t audio_l(unsigned int bit_depth)
{
    return utility::conversions::to_string_t("audio/L" + std::to_string(bit_depth));
}
} // namespace media_types

// The name is what sources refer to in their "clock_name". The result is one entry for the clocks
// array given to make_node, not an array itself.
web::json::value make_internal_clock(const utility::string_t& name)
{
    web::json::value clock = web::json::value::object();
    clock[T("name")] = text(name);
    clock[T("ref_type")] = text(T("internal"));
    return clock;
}

// Traceable and locked are a snapshot taken at the call; when the state of the clock changes, the
// node's data has to be updated with a new entry. The grandmaster id is written as given, so the
// caller must supply it in the form the IS-04 schema expects.
web::json::value make_ptp_clock(const utility::string_t& name, bool traceable, const utility::string_t& gmid,
                                bool locked)
{
    web::json::value clock = web::json::value::object();
    clock[T("name")] = text(name);
    clock[T("ref_type")] = text(T("ptp"));
    clock[T("traceable")] = web::json::value::boolean(traceable);
    clock[T("version")] = text(T("IEEE1588-2008"));
    clock[T("gmid")] = text(gmid);
    clock[T("locked")] = web::json::value::boolean(locked);
    return clock;
}

// The first host makes the node's "href", while each host gets an endpoint of its own on the same
// port: two hosts and port 3212 give one href and two endpoints.
resource make_node(const nmos::id& id, const web::json::value& clocks, const web::json::value& interfaces,
                   const settings& settings)
{
    const auto hosts = get_hosts(settings);
    const int port = fields::node_port(settings);

    web::json::value data = make_resource_core(id, settings);
    data[T("href")] = text(make_href(settings, hosts.front(), port, T("/")));
    const auto host_name = fields::host_name(settings);
    // The member is left out when no host name is set, rather than served as an empty string.
    if (!host_name.empty())
    {
        data[T("hostname")] = text(host_name);
    }
    data[T("caps")] = web::json::value::object();

    web::json::value api = web::json::value::object();
    api[T("versions")] = text_array({is04_versions::v1_3.name});
    web::json::value endpoints = web::json::value::array();
    for (std::size_t i = 0; i < hosts.size(); ++i)
    {
        web::json::value endpoint = web::json::value::object();
        endpoint[T("host")] = text(hosts[i]);
        endpoint[T("port")] = web::json::value::number(port);
        endpoint[T("protocol")] = text(http_scheme(settings));
        endpoints[i] = endpoint;
    }
    api[T("endpoints")] = endpoints;
    data[T("api")] = api;

    data[T("services")] = web::json::value::array();
    // Null is accepted as "none" and turned into an empty array, because both members must be
    // arrays. Anything else is taken over unchecked, so the caller has to pass arrays.
    data[T("clocks")] = clocks.is_null() ? web::json::value::array() : clocks;
    data[T("interfaces")] = interfaces.is_null() ? web::json::value::array() : interfaces;
    return make_resource(types::node, id, std::move(data));
}

// The sender and receiver ids are written as given, so a device made before its senders and
// receivers needs their ids to be fixed beforehand.
resource make_device(const nmos::id& id, const nmos::id& node_id, const std::vector<nmos::id>& senders,
                     const std::vector<nmos::id>& receivers, const settings& settings)
{
    web::json::value data = make_resource_core(id, settings);
    data[T("type")] = text(T("urn:x-nmos:device:generic"));
    data[T("node_id")] = text(node_id);
    data[T("senders")] = text_array(senders);
    data[T("receivers")] = text_array(receivers);

    web::json::value controls = web::json::value::array();
    const int connection_port = fields::connection_port(settings);
    // A negative connection port means there is no Connection API to point to, and "controls"
    // stays an empty array. Otherwise there is one control for each host, so that a controller can
    // reach the API through any of the addresses.
    if (connection_port >= 0)
    {
        const auto path = T("/x-nmos/connection/") + is05_versions::v1_1.name + T("/");
        // Counted by hand because the loop runs over the hosts themselves; it is also the index at
        // which the array grows.
        std::size_t index = 0;
        for (const auto& host : get_hosts(settings))
        {
            web::json::value control = web::json::value::object();
            control[T("href")] = text(make_href(settings, host, connection_port, path));
            control[T("type")] = text(T("urn:x-nmos:control:sr-ctrl/") + is05_versions::v1_1.name);
            controls[index++] = control;
        }
    }
    data[T("controls")] = controls;
    return make_resource(types::device, id, std::move(data));
}

// Adds nothing to the common core, so it suits formats without members of their own. Audio sources
// need their channels and go through make_audio_source instead.
resource make_source(const nmos::id& id, const nmos::id& device_id, const utility::string_t& clock_name,
                     const rational& grain_rate, const utility::string_t& format, const settings& settings)
{
    return make_resource(types::source, id,
                         make_source_core(id, device_id, clock_name, grain_rate, format, settings));
}

resource make_video_source(const nmos::id& id, const nmos::id& device_id, const utility::string_t& clock_name,
                           const rational& grain_rate, const settings& settings)
{
    return make_source(id, device_id, clock_name, grain_rate, formats::video, settings);
}

resource make_audio_source(const nmos::id& id, const nmos::id& device_id, const utility::string_t& clock_name,
                           const rational& grain_rate, const std::vector<channel>& channels,
                           const settings& settings)
{
    web::json::value data = make_source_core(id, device_id, clock_name, grain_rate, formats::audio, settings);
    web::json::value list = web::json::value::array();
    for (std::size_t i = 0; i < channels.size(); ++i)
    {
        web::json::value entry = web::json::value::object();
        entry[T("label")] = text(channels[i].label);
        // The symbol is optional for a channel, so an empty one is left out; the label is written
        // even when empty. The order of the channels is kept.
        if (!channels[i].symbol.empty())
        {
            entry[T("symbol")] = text(channels[i].symbol);
        }
        list[i] = entry;
    }
    data[T("channels")] = list;
    return make_resource(types::source, id, std::move(data));
}

// Describes the planes of a picture. In 4:2:2 the chroma planes have half the width and the full
// height: 1920x1080 at 10 bits gives Y 1920x1080 and Cb and Cr 960x1080 each, all at 10 bits. The
// halving is an integer division, so an odd width is rounded down.
web::json::value make_components(const sampling& sampling, unsigned int frame_width,
                                 unsigned int frame_height, unsigned int bit_depth)
{
    // Other samplings divide the planes differently, so they are refused with an exception instead
    // of being described with wrong sizes.
    if (sampling.name != samplings::YCbCr_4_2_2.name)
    {
        throw std::invalid_argument("unsupported sampling: \"" +
                                    utility::conversions::to_utf8string(sampling.name) + "\"");
    }
    web::json::value components = web::json::value::array();
    components[0] = make_component("Y", frame_width, frame_height, bit_depth);
    components[1] = make_component("Cb", frame_width / 2, frame_height, bit_depth);
    components[2] = make_component("Cr", frame_width / 2, frame_height, bit_depth);
    return components;
}

// Throws std::invalid_argument for a sampling that make_components does not support; as the
// resource is only made at the end, the caller is then left with nothing half built. The other
// video parameters are written unchecked.
resource make_raw_video_flow(const nmos::id& id, const nmos::id& source_id, const nmos::id& device_id,
                             const rational& grain_rate, unsigned int frame_width, unsigned int frame_height,
                             const utility::string_t& interlace_mode, const utility::string_t& colorspace,
                             const utility::string_t& transfer_characteristic, const sampling& sampling,
                             unsigned int bit_depth, const settings& settings)
{
    web::json::value data = make_flow_core(id, source_id, device_id, formats::video, settings);
    data[T("grain_rate")] = make_rational(grain_rate);
    data[T("frame_width")] = web::json::value::number(frame_width);
    data[T("frame_height")] = web::json::value::number(frame_height);
    data[T("interlace_mode")] = text(interlace_mode);
    data[T("colorspace")] = text(colorspace);
    data[T("transfer_characteristic")] = text(transfer_characteristic);
    data[T("media_type")] = text(media_types::video_raw);
    data[T("components")] = make_components(sampling, frame_width, frame_height, bit_depth);
    return make_resource(types::flow, id, std::move(data));
}

resource make_raw_audio_flow(const nmos::id& id, const nmos::id& source_id, const nmos::id& device_id,
                             const rational& sample_rate, unsigned int bit_depth, const settings& settings)
{
    web::json::value data = make_flow_core(id, source_id, device_id, formats::audio, settings);
    data[T("sample_rate")] = make_rational(sample_rate);
    // The media type and the "bit_depth" member come from the same argument and so cannot
    // disagree: 24 gives "audio/L24" and 24.
    data[T("media_type")] = text(media_types::audio_l(bit_depth));
    data[T("bit_depth")] = web::json::value::number(bit_depth);
    return make_resource(types::flow, id, std::move(data));
}

// The media type is left to the caller, as data flows have no single one; the format is fixed.
resource make_data_flow(const nmos::id& id, const nmos::id& source_id, const nmos::id& device_id,
                        const utility::string_t& media_type, const settings& settings)
{
    web::json::value data = make_flow_core(id, source_id, device_id, formats::data, settings);
    data[T("media_type")] = text(media_type);
    return make_resource(types::flow, id, std::move(data));
}

// Gives the value to pass to make_sender as its manifest_href: null when the port is negative,
// which means no manifest is served.
web::json::value make_manifest_href(const nmos::id& sender_id, const settings& settings)
{
    const int port = fields::manifest_port(settings);
    if (port < 0)
    {
        return web::json::value::null();
    }
    // The path has to stay the same as the one add_manifest_api mounts, or the URL would lead
    // nowhere. Only one host is used, because a sender has room for a single manifest URL.
    return text(make_href(settings, get_host(settings), port,
                          T("/x-manifest/senders/") + sender_id + T("/manifest")));
}

// A sender may exist without a flow, so an empty flow id becomes null, whereas the device id is
// written as text in any case. The manifest_href must be a JSON string or null, such as
// make_manifest_href returns.
resource make_sender(const nmos::id& id, const nmos::id& flow_id, const utility::string_t& transport,
                     const nmos::id& device_id, const web::json::value& manifest_href,
                     const std::vector<utility::string_t>& interfaces, const settings& settings)
{
    web::json::value data = make_resource_core(id, settings);
    data[T("caps")] = web::json::value::object();
    data[T("flow_id")] = id_or_null(flow_id);
    data[T("transport")] = text(transport);
    data[T("device_id")] = text(device_id);
    data[T("manifest_href")] = manifest_href;
    data[T("interface_bindings")] = text_array(interfaces);
    web::json::value subscription = web::json::value::object();
    subscription[T("receiver_id")] = web::json::value::null();
    // A new sender is inactive and has no receiver; set_resource_subscription changes both members
    // later.
    subscription[T("active")] = web::json::value::boolean(false);
    data[T("subscription")] = subscription;
    return make_resource(types::sender, id, std::move(data));
}

resource make_video_receiver(const nmos::id& id, const nmos::id& device_id,
                             const utility::string_t& transport,
                             const std::vector<utility::string_t>& interfaces, const settings& settings)
{
    return make_resource(types::receiver, id,
                         make_receiver_core(id, device_id, transport, interfaces, formats::video,
                                            media_types::video_raw, settings));
}

// The receiver offers only the bit depth given here: with 24 it lists "audio/L24" and no other
// media type.
resource make_audio_receiver(const nmos::id& id, const nmos::id& device_id,
                             const utility::string_t& transport,
                             const std::vector<utility::string_t>& interfaces, unsigned int bit_depth,
                             const settings& settings)
{
    return make_resource(types::receiver, id,
                         make_receiver_core(id, device_id, transport, interfaces, formats::audio,
                                            media_types::audio_l(bit_depth), settings));
}

// Takes the media type from the caller, where the video receiver has a fixed one and the audio
// receiver derives it from the bit depth.
resource make_data_receiver(const nmos::id& id, const nmos::id& device_id, const utility::string_t& transport,
                            const std::vector<utility::string_t>& interfaces,
                            const utility::string_t& media_type, const settings& settings)
{
    return make_resource(
        types::receiver, id,
        make_receiver_core(id, device_id, transport, interfaces, formats::data, media_type, settings));
}

// Changes the resource in place and takes no lock, so for a resource that lives in the model the
// caller must hold the write lock. The kind is checked before anything is written, so a wrong type
// throws and leaves the data as it was.
void set_resource_subscription(resource& node_resource, bool active, const nmos::id& target_id,
                               const tai& when)
{
    // Each side names its peer: a sender records the receiver, a receiver the sender. The unused
    // key must not be written, since it is not part of that resource's subscription.
    const char* peer_key = nullptr;
    if (node_resource.type == types::sender)
    {
        peer_key = "receiver_id";
    }
    else if (node_resource.type == types::receiver)
    {
        peer_key = "sender_id";
    }
    else
    {
        throw std::invalid_argument("set_resource_subscription: resource " +
                                    utility::conversions::to_utf8string(node_resource.id) +
                                    " is neither a sender nor a receiver");
    }
    auto& subscription = node_resource.data[T("subscription")];
    subscription[T("active")] = web::json::value::boolean(active);
    // The peer may be unknown while the subscription is active, as with a multicast sender: active
    // true with an empty target gives "receiver_id" null.
    subscription[T(peer_key)] = id_or_null(target_id);
    // A change must come with a new version, by which IS-04 clients notice it. It is made from the
    // time passed in, not from the current time, so it can match the moment of the activation.
    node_resource.data[T("version")] = text(make_version(when));
}

} // namespace nmos
