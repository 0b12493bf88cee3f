#pragma once

// IS-05 transport parameters of an RTP receiver from an SDP transport file.

#include "nmos/resource.h"
#include "nmos/slog.h"

#include <cpprest/json.h>

#include <cstddef>

namespace nmos
{

// The transport_params array of an RTP receiver for a session description document (nmos/sdp.h).
// Each leg is {"source_ip", "multicast_ip", "interface_ip": "auto", "destination_port",
// "rtp_enabled"}: multicast_ip is the connection address when it is a multicast address (null
// otherwise), source_ip the first source of an including RFC 4570 source filter for that address
// (null without one), destination_port the media port; a media port of 0 gives a disabled leg.
// The legs are the media descriptions in order or, when the session has a "DUP" group (RFC 7104),
// the grouped media descriptions in group order. With `receiver_legs` above 0 the result has
// exactly that many legs: a DUP group is cut to it (its streams are copies), missing legs are
// disabled ({"source_ip": null, "multicast_ip": null, "interface_ip": "auto", "destination_port":
// "auto", "rtp_enabled": false}), and more media descriptions than legs without a DUP group fail.
// Throws nmos::sdp_processing_error (nmos/sdp_parameters.h) naming what does not fit, and
// std::invalid_argument when the document is not of the form of nmos/sdp.h.
web::json::value get_rtp_receiver_transport_params(const web::json::value& session_description,
                                                   std::size_t receiver_legs = 0);

// The kit's transport-file parser for RTP receivers: the type must be "application/sdp"; the data
// is parsed (sdp::parse_session_description) and turned into transport_params as above, with as
// many legs as the connection receiver has (its "constraints" array). Throws
// sdp::sdp_parse_error for malformed text and nmos::sdp_processing_error for anything else that
// does not fit; the gate is not written to.
web::json::value parse_rtp_transport_file(const nmos::resource& receiver,
                                          const nmos::resource& connection_receiver,
                                          const utility::string_t& transport_file_type,
                                          const utility::string_t& transport_file_data,
                                          slog::base_gate& gate);

} // namespace nmos
