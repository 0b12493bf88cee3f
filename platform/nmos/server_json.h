#pragma once

// Small JSON helpers shared by the node server's APIs.

#include <stdexcept>
#include <string>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include "nmos/http_message.h"

namespace nmos
{
namespace server_json
{

// A JSON member name or text from a narrow literal, in the kit's text type.
inline utility::string_t key(const char* name)
{
    return utility::conversions::to_string_t(name);
}

// The UTF-8 JSON text of a value.
inline std::string text(const web::json::value& value)
{
    return utility::conversions::to_utf8string(value.serialize());
}

// Makes the answer the JSON text of the value with the given status.
inline void set_body(http::response& res, unsigned int status, const web::json::value& value)
{
    res.status = status;
    res.set_header("Content-Type", "application/json");
    res.body = text(value);
}

// A request body that is not a JSON text.
class bad_json : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// Parses a request body; throws bad_json naming the fault (empty body, syntax, nesting, encoding).
inline web::json::value parse_body(const std::string& body)
{
    if (body.find_first_not_of(" \t\r\n") == std::string::npos)
    {
        throw bad_json("the request has no body; a JSON body is required");
    }
    try
    {
        return web::json::value::parse(utility::conversions::to_string_t(body));
    }
    catch (const std::exception& e)
    {
        throw bad_json(std::string("the request body is not valid JSON: ") + e.what());
    }
}

} // namespace server_json
} // namespace nmos
