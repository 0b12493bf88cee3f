#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "nmos/http_message.h"

namespace nmos
{
namespace http
{

// A request target that cannot be taken apart: not in origin form, or a bad percent-encoding.
class bad_target : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// The path of a request target split at '/' into percent-decoded segments. "/a/b/" gives the
// segments "a", "b" with a trailing slash; "/" gives no segment. A doubled '/' leaves an empty
// segment, which no route matches.
struct parsed_target
{
    std::vector<std::string> segments;
    bool trailing_slash = false;
    std::string query; // still encoded, without the '?'
};

// Throws bad_target with a text naming the fault.
parsed_target parse_target(const std::string& target);

// True for the lower-case UUID text that NMOS ids must have (version 1 to 5, RFC 4122 variant).
bool is_nmos_id(const std::string& text);

// The values of the "{name}" segments of the route that matched, by name.
typedef std::map<std::string, std::string> route_parameters;

typedef std::function<void(const request&, response&, const route_parameters&)> route_handler;

// Checks a route parameter; returns an empty text when it is acceptable, else why not (the
// request is then answered 404 with that text, as no such resource can exist).
typedef std::function<std::string(const std::string&)> parameter_check;

// Dispatches requests by path and method over a table of routes. Besides the routes' own answers it
// gives the ones every NMOS API shares: 400 for a bad target, 404 for an unknown path, 405 with
// "Allow" for a method the path does not take, OPTIONS pre-flight answers, HEAD as GET without a
// body, CORS headers on every answer, and paths with or without a trailing slash alike.
class router
{
public:
    // No route is longer than this (add throws std::invalid_argument).
    static constexpr std::size_t max_route_segments = 15;

    // pattern: "/x-nmos/node/{version}/senders/{id}"; "{name}" segments match any one segment.
    void add(const std::string& method, const std::string& pattern, route_handler handler);

    // A check for every parameter of that name (in any route).
    void add_parameter_check(const std::string& name, parameter_check check);

    void handle(const request& req, response& res) const;

private:
    struct route
    {
        std::vector<std::string> pattern;
        std::map<std::string, route_handler> methods;
    };

    // Returns the route whose pattern fits the segments (filling the parameters), or null.
    const route* match(const std::string_view* segments, std::size_t count,
                       route_parameters& parameters) const;

    std::vector<route> routes_;
    std::map<std::string, parameter_check> checks_;
};

// Adds the CORS headers that every NMOS answer carries.
void add_cors_headers(const request& req, response& res);

// Makes the answer a JSON body (Content-Type application/json) with the given status.
void set_json(response& res, unsigned int status, std::string body);

} // namespace http
} // namespace nmos
