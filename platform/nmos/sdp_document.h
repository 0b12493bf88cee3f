#pragma once

// Reading members of a session description document (see sdp.h), shared by the SDP writer, the
// SDP parameter reader and the transport file reader, so that a bad document is reported the same
// way wherever it is read.

#include <cpprest/json.h>

#include <string>

namespace sdp
{
namespace details
{

// The document's member name of an ASCII key.
inline utility::string_t key(const char* name)
{
    return utility::conversions::to_string_t(std::string(name));
}

// A text of the document as UTF-8.
inline std::string utf8(const utility::string_t& text)
{
    return utility::conversions::to_utf8string(text);
}

// Throws std::invalid_argument "session description: '<path>' <what>".
[[noreturn]] void bad(const std::string& path, const std::string& what);

// The member of this name, or null when there is none or the value is not an object.
const web::json::value* find(const web::json::value& object, const char* name);

// The member of this name; "<path>.<name>" (or "<name>" at the top, where the path is empty)
// "is missing" when there is none.
const web::json::value& require(const web::json::value& object, const char* name, const std::string& path);

} // namespace details
} // namespace sdp
