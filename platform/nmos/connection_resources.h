#pragma once

#include "nmos/id.h"
#include "nmos/resource.h"

#include <cpprest/json.h>

// Builders of IS-05 v1.1 connection resources for RTP senders and receivers. The data of one holds
// "id", "version", "constraints" (one entry per leg), "staged" and "active" endpoints as the
// Connection API serves them, and for senders "transportfile" ({"data", "type"}). With smpte2022_7
// there are two legs (SMPTE ST 2022-7 redundancy), otherwise one.
namespace nmos
{

// {"mode": null, "requested_time": null, "activation_time": null}
web::json::value make_activation();

// One leg of transport parameters as a fresh endpoint holds it.
// Sender: {"source_ip": "auto", "destination_ip": "auto", "source_port": "auto",
//          "destination_port": "auto", "rtp_enabled": true}
// Receiver: {"source_ip": null, "multicast_ip": null, "interface_ip": "auto",
//            "destination_port": "auto", "rtp_enabled": true}
web::json::value make_connection_rtp_sender_transport_params();
web::json::value make_connection_rtp_receiver_transport_params();

// Staged and active endpoints start alike, with "master_enable" false, no peer, no activation.
// The transport file is {"data": <text>, "type": "application/sdp"}, or both null when the text is
// empty.
resource make_connection_rtp_sender(const nmos::id& id, bool smpte2022_7,
                                    const utility::string_t& transportfile = {});
resource make_connection_rtp_receiver(const nmos::id& id, bool smpte2022_7);

} // namespace nmos
