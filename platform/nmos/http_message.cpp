/*
 * Helpers for HTTP messages: header look-up and replacement, JSON error bodies, dates and reason
 * phrases. The look-ups and set_header share one name comparison, so they agree on which fields
 * are the same. set_error builds on set_header and json_quote, which leaves one Content-Type and
 * escapes whatever text it is given. The functions keep no state between calls.
 */
#include "nmos/http_message.h"

#include "nmos/utf8.h"

#include <algorithm>
#include <cstdio>

namespace nmos
{
namespace http
{

namespace
{
// Only A to Z change. Unlike tolower, this does not follow the process's locale, and bytes of 0x80
// and above pass through as they are.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool header_name_equals(const std::string& a, const std::string& b)
{
    // The sizes must be compared first: std::equal reads as many characters of b as a has, and
    // would run past the end of a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string request::header(const std::string& name) const
{
    for (const auto& field : headers)
    {
        if (header_name_equals(field.first, name))
        {
            return field.second;
        }
    }
    return {};
}

void response::set_header(std::string name, std::string value)
{
    // This has to come before name is moved into the new field, because the comparison still reads
    // it.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const header_field& field)
                                 { return header_name_equals(field.first, name); }),
                  headers.end());
    if (headers.capacity() == 0)
    {
        // Room for the usual few (type, CORS, one more) at once, rather than growing field by field.
        headers.reserve(4);
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string response::header(const std::string& name) const
{
    for (const auto& field : headers)
    {
        if (header_name_equals(field.first, name))
        {
            return field.second;
        }
    }
    return {};
}

std::string json_quote(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();)
    {
        // Unsigned, since a plain char may be negative for bytes of 0x80 and above and would then
        // pass for a control character below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80)
        {
            // Texts in errors may quote what a client sent; keep the answer valid JSON whatever it was.
            const std::size_t n = details::utf8_sequence_length(text, i);
            if (n == 0)
            {
                // One replacement escape for each bad byte. Stepping on by one byte keeps the loop
                // moving and lets it pick up again at the next character.
                out += "\\ufffd";
                ++i;
            }
            else
            {
                out.append(text, i, n);
                i += n;
            }
            continue;
        }
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20)
            {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            }
            else
            {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

// With status 404 and error "gone" the body is {"code":404,"error":"gone","debug":null}. Headers
// set earlier stay, apart from Content-Type, which is replaced.
void set_error(response& res, unsigned int status, const std::string& error, const std::string& debug)
{
    res.status = status;
    res.set_header("Content-Type", "application/json");
    res.body = "{\"code\":" + std::to_string(status) + ",\"error\":" + json_quote(error) +
               ",\"debug\":" + (debug.empty() ? std::string("null") : json_quote(debug)) + "}";
}

std::string http_date(std::time_t time)
{
    // The order matters: tm_wday counts from Sunday as 0 and tm_mon from January as 0.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
#if defined(_WIN32)
    ::gmtime_s(&utc, &time);
#else
    ::gmtime_r(&time, &utc);
#endif
    // The names are written here: strftime's %a and %b follow the process's locale.
    char text[64];
    // Time 0 has tm_wday 4, tm_mon 0 and tm_year 70, which gives "Thu, 01 Jan 1970 00:00:00 GMT".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7],
                  utc.tm_mday, months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// The texts are string literals, so the pointer stays valid and the caller frees nothing.
const char* reason_phrase(unsigned int status)
{
    switch (status)
    {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 423:
        return "Locked";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

} // namespace http
} // namespace nmos
