/*
 * Builds the starting JSON of IS-05 sender and receiver connection resources and wraps it in a
 * resource. The two resource builders at the end take the leg count from the redundancy flag, get
 * the part common to both kinds from make_connection_core, then fill one endpoint and store it as
 * both staged and active. The leg count sizes the constraints and the transport parameters alike,
 * so entry i of one describes leg i of the other. Nothing is shared between calls.
 */
#include "nmos/connection_resources.h"

#include "nmos/tai.h"
#include "nmos/type.h"

#include <cpprest/asyncrt_utils.h>

namespace nmos
{

namespace
{
// The string type of cpprest is wide on Windows and narrow elsewhere, so literals go through this
// conversion to compile on both.
utility::string_t T(const char* text)
{
    return utility::conversions::to_string_t(text);
}

web::json::value text(const char* value)
{
    return web::json::value::string(T(value));
}

// Writing one past the end of a cpprest array grows it, so the loop appends. The entries are
// independent copies: changing one leg later leaves the other alone. A count of 0 gives an empty
// array, not null.
web::json::value repeat(const web::json::value& value, std::size_t count)
{
    web::json::value result = web::json::value::array();
    for (std::size_t i = 0; i < count; ++i)
    {
        result[i] = value;
    }
    return result;
}

// An empty object under a parameter's name means in IS-05 that the parameter is unconstrained.
web::json::value make_constraints(std::initializer_list<const char*> parameters)
{
    web::json::value constraints = web::json::value::object();
    for (const char* parameter : parameters)
    {
        constraints[T(parameter)] = web::json::value::object();
    }
    return constraints;
}

web::json::value make_null_transport_file()
{
    web::json::value transport_file = web::json::value::object();
    transport_file[T("data")] = web::json::value::null();
    transport_file[T("type")] = web::json::value::null();
    return transport_file;
}

// The version is taken at the time of the call, so building the same id again can give a different
// one.
web::json::value make_connection_core(const nmos::id& id, std::size_t legs,
                                      const web::json::value& constraints)
{
    web::json::value data = web::json::value::object();
    data[T("id")] = web::json::value::string(id);
    data[T("version")] = web::json::value::string(make_version());
    data[T("constraints")] = repeat(constraints, legs);
    return data;
}
} // namespace

web::json::value make_activation()
{
    web::json::value activation = web::json::value::object();
    activation[T("mode")] = web::json::value::null();
    activation[T("requested_time")] = web::json::value::null();
    activation[T("activation_time")] = web::json::value::null();
    return activation;
}

web::json::value make_connection_rtp_sender_transport_params()
{
    web::json::value leg = web::json::value::object();
    leg[T("source_ip")] = text("auto");
    leg[T("destination_ip")] = text("auto");
    leg[T("source_port")] = text("auto");
    leg[T("destination_port")] = text("auto");
    leg[T("rtp_enabled")] = web::json::value::boolean(true);
    return leg;
}

web::json::value make_connection_rtp_receiver_transport_params()
{
    web::json::value leg = web::json::value::object();
    // In IS-05 a null multicast_ip stands for unicast reception, while "auto" leaves the choice to
    // the device.
    leg[T("source_ip")] = web::json::value::null();
    leg[T("multicast_ip")] = web::json::value::null();
    leg[T("interface_ip")] = text("auto");
    leg[T("destination_port")] = text("auto");
    leg[T("rtp_enabled")] = web::json::value::boolean(true);
    return leg;
}

resource make_connection_rtp_sender(const nmos::id& id, bool smpte2022_7,
                                    const utility::string_t& transportfile)
{
    const std::size_t legs = smpte2022_7 ? 2 : 1;
    // These names must stay the same as the keys of the sender's transport parameters; a parameter
    // added there needs its entry here too.
    web::json::value data = make_connection_core(
        id, legs,
        make_constraints({"source_ip", "destination_ip", "source_port", "destination_port", "rtp_enabled"}));

    web::json::value endpoint = web::json::value::object();
    endpoint[T("receiver_id")] = web::json::value::null();
    endpoint[T("master_enable")] = web::json::value::boolean(false);
    endpoint[T("activation")] = make_activation();
    endpoint[T("transport_params")] = repeat(make_connection_rtp_sender_transport_params(), legs);
    // Both assignments copy the endpoint, so staging a change later does not alter what is active.
    data[T("staged")] = endpoint;
    data[T("active")] = endpoint;

    if (transportfile.empty())
    {
        data[T("transportfile")] = make_null_transport_file();
    }
    else
    {
        web::json::value file = web::json::value::object();
        file[T("data")] = web::json::value::string(transportfile);
        file[T("type")] = text("application/sdp");
        data[T("transportfile")] = file;
    }
    return resource{is05_versions::v1_1, types::sender, std::move(data), id};
}

resource make_connection_rtp_receiver(const nmos::id& id, bool smpte2022_7)
{
    const std::size_t legs = smpte2022_7 ? 2 : 1;
    // The receiver has multicast_ip and interface_ip where the sender has destination_ip, so the
    // two lists cannot be shared.
    web::json::value data = make_connection_core(
        id, legs,
        make_constraints({"source_ip", "multicast_ip", "interface_ip", "destination_port", "rtp_enabled"}));

    web::json::value endpoint = web::json::value::object();
    endpoint[T("sender_id")] = web::json::value::null();
    endpoint[T("master_enable")] = web::json::value::boolean(false);
    endpoint[T("activation")] = make_activation();
    endpoint[T("transport_file")] = make_null_transport_file();
    endpoint[T("transport_params")] = repeat(make_connection_rtp_receiver_transport_params(), legs);
    data[T("staged")] = endpoint;
    data[T("active")] = endpoint;
    return resource{is05_versions::v1_1, types::receiver, std::move(data), id};
}

} // namespace nmos
