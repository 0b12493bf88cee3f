#pragma once

#include <stdexcept>

#include <cpprest/json.h>

namespace nmos
{
namespace schema_check
{

// A request body that breaks the IS-05 v1.1 schema or the resource's constraints. The text names
// the member by its path in the body ("transport_params[1].destination_port") and the fault, so
// that a controller can show it as it stands.
class violation : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The transport families of IS-05 v1.1, each with its own transport parameters.
enum class transport_kind
{
    rtp,
    websocket,
    mqtt,
    dash,
    unknown
};

// The family of a transport URN: "urn:x-nmos:transport:rtp.mcast" is rtp; subclassifications and
// versions after the family's name are ignored.
transport_kind transport_kind_of(const utility::string_t& transport);

// The URN of the family ("urn:x-nmos:transport:rtp"), as the /transporttype endpoint gives it.
utility::string_t transport_base(const utility::string_t& transport);

// Checks the body of a PATCH of /single/senders/{id}/staged (receiver false) or of
// /single/receivers/{id}/staged (receiver true) against sender-stage-schema.json or
// receiver-stage-schema.json, the transport parameters against the schema of the resource's
// transport family. Formats (ipv4, ipv6, hostname, uri) are checked as well as types, ranges,
// enums, patterns and unknown members. Throws violation.
void check_staged_patch(const web::json::value& body, bool receiver, transport_kind kind);

// Checks the transport_params array of a request against the resource's /constraints array: the
// same number of legs, only constrained parameters, and each value (other than "auto", which the
// schemas allow wherever it is meant) within the constraint's enum, minimum, maximum and pattern.
// Throws violation.
void check_constraints(const web::json::value& transport_params, const web::json::value& constraints);

// Checks the body of a bulk POST (bulk-sender-post-schema.json, bulk-receiver-post-schema.json):
// an array of objects with exactly "id" (an NMOS id) and "params" (an object, checked later per
// resource). Throws violation.
void check_bulk_request(const web::json::value& body);

// Checks the body of a Node API PUT receivers/{id}/target (nodeapi-receiver-target.json): the empty
// object, or a Sender with the members that sender.json requires, of their types (ids as NMOS ids).
// Throws violation.
void check_receiver_target(const web::json::value& body);

// True for a valid IPv4 or IPv6 address text, as the "ipv4" and "ipv6" formats mean.
bool is_ip_address(const utility::string_t& text);

// True for an RFC 1123 host name, as the "hostname" format means: dot-separated labels of 1 to 63
// letters, digits and hyphens, none starting or ending with a hyphen, at most 253 characters.
bool is_hostname(const std::string& text);

} // namespace schema_check
} // namespace nmos
