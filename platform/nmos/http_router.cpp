/*
 * Answers requests from a table of routes: the path is split into segments, matched against the
 * patterns in the order they were added, its parameters are checked, and the method then picks the
 * handler. Patterns and request paths go through the same splitting, so both treat slashes and
 * percent-encoding alike. handle reads the table without a lock, so all routes and checks must be
 * added before requests are served on other threads.
 */
#include "nmos/http_router.h"

#include "nmos/slog_repeat.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace nmos
{
namespace http
{

namespace
{
// Returns -1 for anything but a hex digit, which percent_decode tests for.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each escape becomes one byte: "%2F" gives 2 * 16 + 15 = 47, a '/'. A '+' stays a '+', and the
// result need not be valid UTF-8.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%4" the '%' is at 1, and 1 + 2 reaches the
        // size of 3, so it is refused.
        if (i + 2 >= text.size())
        {
            throw bad_target("bad percent-encoding in the request target: '%' without two hex digits");
        }
        const int h = hex_value(text[i + 1]);
        const int l = hex_value(text[i + 2]);
        if (h < 0 || l < 0)
        {
            throw bad_target("bad percent-encoding in the request target: '%" +
                             std::string(text.substr(i + 1, 2)) + "'");
        }
        out += static_cast<char>(h * 16 + l);
        // Steps over the two digits; the loop's own ++i steps over the '%'.
        i += 2;
    }
    return out;
}

// The path of a request target in origin form, without its query or fragment; throws bad_target
// for any other form.
std::string_view target_path(const std::string& target)
{
    if (target.empty() || target[0] != '/')
    {
        throw bad_target("the request target must be a path beginning with '/'");
    }
    // The view points into target, which must outlive it. Without '?' or '#' the search gives npos
    // and the view covers the whole target.
    return std::string_view(target).substr(0, target.find_first_of("?#"));
}

// Calls segment(text) for every segment of a path, still percent-encoded, as parse_target splits
// it; returns whether the path ends with a slash.
template <typename Segment>
bool split_path(std::string_view path, Segment segment)
{
    bool trailing_slash = false;
    // Only one slash is taken off, so "/a//" still yields "a" and an empty segment. The size test
    // keeps "/" itself from counting as a trailing slash.
    if (path.size() > 1 && path.back() == '/')
    {
        trailing_slash = true;
        path.remove_suffix(1);
        if (path == "/")
        {
            // "//": an empty segment, which no route takes
            segment(std::string_view());
            return trailing_slash;
        }
    }
    // The root has no segments; the loop below would report an empty one for it.
    if (path == "/")
    {
        return trailing_slash;
    }
    // Starts after the leading '/', which target_path has made sure of.
    std::size_t pos = 1;
    for (;;)
    {
        const auto slash = path.find('/', pos);
        const auto stop = slash == std::string_view::npos ? path.size() : slash;
        segment(path.substr(pos, stop - pos));
        if (slash == std::string_view::npos)
        {
            break;
        }
        pos = slash + 1;
    }
    return trailing_slash;
}

// "{}" has no name between its braces, so it counts as literal text.
bool is_parameter(const std::string& pattern_segment)
{
    return pattern_segment.size() > 2 && pattern_segment.front() == '{' && pattern_segment.back() == '}';
}

std::string allow_list(const std::map<std::string, route_handler>& methods)
{
    std::vector<std::string> names;
    for (const auto& entry : methods)
    {
        names.push_back(entry.first);
    }
    // handle falls back to GET for a HEAD request, so HEAD is listed wherever GET is.
    if (methods.count("GET") && !methods.count("HEAD"))
    {
        names.push_back("HEAD");
    }
    names.push_back("OPTIONS");
    // A route may have OPTIONS registered as well, hence the removal of duplicates. GET and PUT
    // alone give "GET, HEAD, OPTIONS, PUT".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string out;
    for (const auto& name : names)
    {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}
} // namespace

parsed_target parse_target(const std::string& target)
{
    const auto path = target_path(target);
    parsed_target out;
    // The path stops at the first '?' or '#', so a target whose '#' comes first has no query.
    if (path.size() < target.size() && target[path.size()] == '?')
    {
        out.query = target.substr(path.size() + 1);
    }
    // Decoding comes after splitting, so an encoded slash does not divide a segment: "/a%2Fb" is
    // the single segment "a/b".
    out.trailing_slash =
        split_path(path, [&](std::string_view segment) { out.segments.push_back(percent_decode(segment)); });
    return out;
}

bool is_nmos_id(const std::string& text)
{
    if (text.size() != 36)
    {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        // The hyphens of the 8-4-4-4-12 layout.
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (c != '-')
                return false;
        }
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant's leading bits 10 allow only 8, 9, a and b.
    return text[14] >= '1' && text[14] <= '5' &&
           (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

void router::add(const std::string& method, const std::string& pattern, route_handler handler)
{
    // The pattern is parsed like a target, so "/a/" and "/a" name the same route, and a malformed
    // pattern throws bad_target.
    const auto parsed = parse_target(pattern);
    if (parsed.segments.size() > max_route_segments)
    {
        throw std::invalid_argument("route " + pattern + " has more than " +
                                    std::to_string(max_route_segments) + " segments");
    }
    for (auto& r : routes_)
    {
        // Methods of one pattern gather in one route, which the Allow list and the 405 answer rely
        // on; adding a method again replaces its handler. Parameter names count: "/a/{x}" and
        // "/a/{y}" are two routes, and the one added first takes every path that fits.
        if (r.pattern == parsed.segments)
        {
            r.methods[method] = std::move(handler);
            return;
        }
    }
    route r;
    r.pattern = parsed.segments;
    r.methods[method] = std::move(handler);
    routes_.push_back(std::move(r));
}

void router::add_parameter_check(const std::string& name, parameter_check check)
{
    checks_[name] = std::move(check);
}

// The first fit wins, so a literal route such as "/a/b" must be added before "/a/{x}" to be
// reached.
const router::route* router::match(const std::string_view* segments, std::size_t count,
                                   route_parameters& parameters) const
{
    for (const auto& r : routes_)
    {
        if (r.pattern.size() != count)
        {
            continue;
        }
        bool fits = true;
        for (std::size_t i = 0; i < count && fits; ++i)
        {
            const auto& p = r.pattern[i];
            fits = is_parameter(p) ? !segments[i].empty() : segments[i] == p;
        }
        if (fits)
        {
            // Filled only once the whole pattern fits, so a route that fails halfway leaves no
            // values behind. The values are copies and do not depend on the segments.
            parameters.clear();
            for (std::size_t i = 0; i < count; ++i)
            {
                const auto& p = r.pattern[i];
                if (is_parameter(p))
                {
                    parameters[p.substr(1, p.size() - 2)] = std::string(segments[i]);
                }
            }
            return &r;
        }
    }
    return nullptr;
}

void add_cors_headers(const request& req, response& res)
{
    res.set_header("Access-Control-Allow-Origin", "*");
    if (req.method == "OPTIONS")
    {
        res.set_header("Access-Control-Allow-Methods", "GET, PUT, POST, PATCH, HEAD, OPTIONS, DELETE");
        // A pre-flight request is granted the very headers it asks for; the fixed pair is for one
        // that names none.
        const auto requested = req.header("Access-Control-Request-Headers");
        res.set_header("Access-Control-Allow-Headers",
                       requested.empty() ? "Content-Type, Accept" : requested);
        res.set_header("Access-Control-Max-Age", "3600");
    }
}

void set_json(response& res, unsigned int status, std::string body)
{
    res.status = status;
    res.set_header("Content-Type", "application/json");
    res.body = std::move(body);
}

void router::handle(const request& req, response& res) const
{
    // What a handler logs about the request is limited per client, so one client's refusals do
    // not use up what another's may write.
    const slog::client_scope client(req.remote_address);
    try
    {
        // Every request comes through here: the segments are looked at where they stand in the
        // target, and copied only when they are percent-encoded and must be decoded.
        std::array<std::string_view, max_route_segments + 1> segments;
        std::size_t count = 0;
        parsed_target decoded;
        try
        {
            const auto path = target_path(req.target);
            if (path.find('%') == std::string_view::npos)
            {
                split_path(path,
                           [&](std::string_view segment)
                           {
                               // Segments beyond the array are counted but not stored. A path of
                               // 20 leaves count at 20, and the size test before match turns it
                               // into a 404.
                               if (count < segments.size())
                               {
                                   segments[count] = segment;
                               }
                               ++count;
                           });
            }
            else
            {
                // The views stored below point into decoded's strings, which is why decoded is
                // declared outside this block and must live until match has returned.
                decoded = parse_target(req.target);
                count = decoded.segments.size();
                for (std::size_t i = 0; i < count && i < segments.size(); ++i)
                {
                    segments[i] = decoded.segments[i];
                }
            }
        }
        catch (const bad_target& e)
        {
            // Caught here because bad_target is also a std::exception and would otherwise end as a
            // 500 in the outer handler.
            set_error(res, 400, e.what());
            add_cors_headers(req, res);
            return;
        }

        route_parameters parameters;
        // A path longer than every route fits none of them.
        const route* r = count < segments.size() ? match(segments.data(), count, parameters) : nullptr;
        if (!r)
        {
            set_error(res, 404, "no resource at " + req.target);
            add_cors_headers(req, res);
            return;
        }
        // The checks come before the method is looked at, so a refused value gives 404 even for
        // OPTIONS. They run in order of parameter name, and the first fault is the answer.
        for (const auto& parameter : parameters)
        {
            const auto check = checks_.find(parameter.first);
            if (check != checks_.end())
            {
                const auto fault = check->second(parameter.second);
                if (!fault.empty())
                {
                    set_error(res, 404, fault);
                    add_cors_headers(req, res);
                    return;
                }
            }
        }

        // Answered before the look-up in methods, so a handler registered for OPTIONS is not
        // called.
        if (req.method == "OPTIONS")
        {
            res.status = 200;
            res.set_header("Allow", allow_list(r->methods));
            add_cors_headers(req, res);
            return;
        }
        auto method = r->methods.find(req.method);
        // A HEAD handler of the route's own comes first. The GET handler still sees "HEAD" as the
        // method, and any body it sets stays in the response.
        if (method == r->methods.end() && req.method == "HEAD")
        {
            method = r->methods.find("GET");
        }
        if (method == r->methods.end())
        {
            set_error(res, 405, "method " + req.method + " is not allowed on " + req.target);
            res.set_header("Allow", allow_list(r->methods));
            add_cors_headers(req, res);
            return;
        }
        method->second(req, res, parameters);
    }
    catch (const std::exception& e)
    {
        // Starts afresh, so headers or a body set before the exception do not mix with the error.
        res = response{};
        set_error(res, 500, "internal error", e.what());
    }
    // Runs after the handler, so these values replace any it set under the same names.
    add_cors_headers(req, res);
}

} // namespace http
} // namespace nmos
