#include "nmos/http_router.h"

#include <algorithm>

namespace nmos
{
namespace http
{

namespace
{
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

std::string percent_decode(const std::string& text, std::size_t begin, std::size_t end)
{
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        if (i + 2 >= end)
        {
            throw bad_target("bad percent-encoding in the request target: '%' without two hex digits");
        }
        const int h = hex_value(text[i + 1]);
        const int l = hex_value(text[i + 2]);
        if (h < 0 || l < 0)
        {
            throw bad_target("bad percent-encoding in the request target: '%" + text.substr(i + 1, 2) + "'");
        }
        out += static_cast<char>(h * 16 + l);
        i += 2;
    }
    return out;
}

std::string allow_list(const std::map<std::string, route_handler>& methods)
{
    std::vector<std::string> names;
    for (const auto& entry : methods)
    {
        names.push_back(entry.first);
    }
    if (methods.count("GET") && !methods.count("HEAD"))
    {
        names.push_back("HEAD");
    }
    names.push_back("OPTIONS");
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
    if (target.empty() || target[0] != '/')
    {
        throw bad_target("the request target must be a path beginning with '/'");
    }
    parsed_target out;
    auto end = target.find_first_of("?#");
    if (end == std::string::npos)
    {
        end = target.size();
    }
    else if (target[end] == '?')
    {
        out.query = target.substr(end + 1);
    }
    std::string path = target.substr(0, end);
    if (path.size() > 1 && path.back() == '/')
    {
        out.trailing_slash = true;
        path.pop_back();
        if (path == "/")
        {
            // "//": an empty segment, which no route takes
            out.segments.emplace_back();
            return out;
        }
    }
    if (path == "/")
    {
        return out;
    }
    std::size_t pos = 1;
    for (;;)
    {
        const auto slash = path.find('/', pos);
        const auto stop = slash == std::string::npos ? path.size() : slash;
        out.segments.push_back(percent_decode(path, pos, stop));
        if (slash == std::string::npos)
        {
            break;
        }
        pos = slash + 1;
    }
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
    return text[14] >= '1' && text[14] <= '5' &&
           (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

void router::add(const std::string& method, const std::string& pattern, route_handler handler)
{
    const auto parsed = parse_target(pattern);
    for (auto& r : routes_)
    {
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

const router::route* router::match(const std::vector<std::string>& segments,
                                   route_parameters& parameters) const
{
    for (const auto& r : routes_)
    {
        if (r.pattern.size() != segments.size())
        {
            continue;
        }
        bool fits = true;
        for (std::size_t i = 0; i < segments.size() && fits; ++i)
        {
            const auto& p = r.pattern[i];
            const bool parameter = p.size() > 2 && p.front() == '{' && p.back() == '}';
            fits = parameter ? !segments[i].empty() : p == segments[i];
        }
        if (fits)
        {
            parameters.clear();
            for (std::size_t i = 0; i < segments.size(); ++i)
            {
                const auto& p = r.pattern[i];
                if (p.size() > 2 && p.front() == '{' && p.back() == '}')
                {
                    parameters[p.substr(1, p.size() - 2)] = segments[i];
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
    try
    {
        parsed_target target;
        try
        {
            target = parse_target(req.target);
        }
        catch (const bad_target& e)
        {
            set_error(res, 400, e.what());
            add_cors_headers(req, res);
            return;
        }

        route_parameters parameters;
        const route* r = match(target.segments, parameters);
        if (!r)
        {
            set_error(res, 404, "no resource at " + req.target);
            add_cors_headers(req, res);
            return;
        }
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

        if (req.method == "OPTIONS")
        {
            res.status = 200;
            res.set_header("Allow", allow_list(r->methods));
            add_cors_headers(req, res);
            return;
        }
        auto method = r->methods.find(req.method);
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
        res = response{};
        set_error(res, 500, "internal error", e.what());
    }
    add_cors_headers(req, res);
}

} // namespace http
} // namespace nmos
