#include "nmos/slog.h"

namespace slog
{

log_statement::~log_statement()
{
    if (!wanted_)
    {
        return;
    }
    try
    {
        log_message message(level_, stream_.str());
        if (request_uri_)
        {
            message.stash_request_uri(*request_uri_);
        }
        if (http_method_)
        {
            message.stash_http_method(*http_method_);
        }
        if (remote_address_)
        {
            message.stash_remote_address(*remote_address_);
        }
        gate_.write_message(message);
    }
    catch (...)
    {
        // logging must never take down the code that logs
    }
}

log_statement& log_statement::request(web::uri uri, utility::string_t method,
                                      utility::string_t remote_address)
{
    request_uri_ = std::move(uri);
    http_method_ = std::move(method);
    remote_address_ = std::move(remote_address);
    return *this;
}

std::string escape_client_text(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c)
        {
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7f)
        {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f)
        {
            // U+0080 to U+009F: terminals take some of these as controls (0x9b starts a sequence).
            const auto next = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[next >> 4];
            out += hex[next & 0xf];
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace slog
