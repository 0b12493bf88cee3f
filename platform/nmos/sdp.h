#pragma once

// Session descriptions (RFC 4566) as JSON documents, and their text form.
//
// The document form, shared by the writer and the parser (members marked "opt" are present only
// when the text has the field; numbers are JSON integers unless noted):
//
// {
//   "protocol_version": 0,
//   "origin": {"user_name": text, "session_id": uint64, "session_version": uint64,
//              "network_type": "IN", "address_type": "IP4", "unicast_address": text},
//   "session_name": text,
//   "session_information": text,                    opt (i=)
//   "uri": text,                                    opt (u=)
//   "email_addresses": [text, ...],                 opt (e=)
//   "phone_numbers": [text, ...],                   opt (p=)
//   "connection_data": connection,                  opt (session-level c=)
//   "bandwidth_information": [bandwidth, ...],      opt (b=)
//   "time_descriptions": [{"start_time": uint64, "stop_time": uint64,
//                          "repeat_times": [text, ...] (opt, r=)}, ...],   at least one (t=)
//   "time_zone_adjustments": text,                  opt (z=)
//   "encryption_key": text,                         opt (k=)
//   "attributes": [attribute, ...],                 opt (session-level a=)
//   "media_descriptions": [media, ...]              opt
// }
//
// connection: {"network_type": "IN", "address_type": "IP4" | "IP6" | other,
//              "connection_address": text, "ttl": uint (opt, IP4 only),
//              "number_of_addresses": uint (opt)}
// bandwidth:  {"bandwidth_type": text, "bandwidth": uint64}
// media:      {"media": {"media_type": text, "port": uint, "port_count": uint (opt),
//                        "protocol": text, "formats": [text, ...]},
//              "media_title": text (opt), "connection_data": [connection, ...] (opt),
//              "bandwidth_information": [bandwidth, ...] (opt), "encryption_key": text (opt),
//              "attributes": [attribute, ...] (opt)}
// attribute:  {"name": text} for a property attribute ("a=recvonly"), or {"name": text, "value": v}.
//   The parser gives these names a structured value; every other name keeps its value as text:
//   "rtpmap"        {"payload_type": uint, "encoding_name": text, "clock_rate": uint,
//                    "encoding_parameters": uint (opt)}
//   "fmtp"          {"format": text, "parameters": [{"name": text, "value": text}, ...]}
//                   (a parameter written without "=" has the value "")
//   "ptime", "maxptime", "framerate"   number (may be fractional)
//   "mid"           text
//   "group"         {"semantics": text, "mids": [text, ...]}                (RFC 5888)
//   "source-filter" {"filter_mode": "incl" | "excl", "network_type": text, "address_types": text,
//                    "destination_address": text, "source_addresses": [text, ...]} (RFC 4570)
//   "ts-refclk"     {"clock_source": "ptp", "ptp_version": text, "ptp_server": text (opt)
//                    | "traceable": true (opt)}, or {"clock_source": text,
//                    "clock_parameters": text (opt)} for other clock sources   (RFC 7273)
//   "mediaclk"      {"clock_source": text, "clock_parameters": text (opt)}   (RFC 7273)
//   The writer accepts a text value for any name and writes it as it stands.

#include <cpprest/json.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace sdp
{

// A session description text that is not well-formed. The message names the line number, what is
// wrong and the start of the offending line (control bytes escaped).
class sdp_parse_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Longest line, in bytes without its line end, that the parser accepts. The longest lines of
// real ST 2110 descriptions (format parameters, channel orders) stay far below it.
constexpr std::size_t max_line_length = 4096;

// Renders a session description document as RFC 4566 text: fields in the RFC's order, each line
// ended by CRLF. Throws std::invalid_argument naming the member when the document is not of the
// form above, or when a value would break the line structure (a line end or NUL in a text, white
// space in a token).
std::string make_session_description(const web::json::value& session_description);

// Parses RFC 4566 text (UTF-8; lines ended by CRLF or LF, the last line end optional, empty lines
// ignored) into the document form above. Fields must come in the order the RFC gives; attributes
// in any order. Unknown attributes are kept; unknown field letters are refused, as the RFC asks.
// Throws sdp_parse_error for anything malformed.
web::json::value parse_session_description(const std::string& text);

} // namespace sdp
