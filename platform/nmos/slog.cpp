/*
 * Hands finished log statements to their gate and makes text from peers fit for a log line. A
 * statement collects its text and request details while the expression runs, and its destructor
 * builds the message and writes it. peer_text() cuts a text first and then passes it to
 * escape_client_text(), so a cut cannot split an escape.
 */
#include "nmos/slog.h"

#include "nmos/utf8.h"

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
    // Stored even when the severity is not wanted; the destructor then drops them with the
    // statement.
    request_uri_ = std::move(uri);
    http_method_ = std::move(method);
    remote_address_ = std::move(remote_address);
    return *this;
}

std::string escape_client_text(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    const auto hex_byte = [](std::string& out, const char* prefix, unsigned char c)
    {
        out += prefix;
        out += hex[c >> 4];
        out += hex[c & 0xf];
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Unsigned, because a plain char may be negative from 0x80 up, which would break the range
        // tests and the hex index.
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
            hex_byte(out, "\\x", c);
            continue;
        }
        if (c < 0x80)
        {
            out += static_cast<char>(c);
            continue;
        }
        const auto length = nmos::details::utf8_sequence_length(text, i);
        if (length == 0)
        {
            // Not UTF-8: a lone byte from 0x80 to 0x9f is a C1 control to a terminal that reads
            // 8-bit text, and any such byte breaks a reader that expects UTF-8.
            hex_byte(out, "\\x", c);
        }
        else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
        {
            // U+0080 to U+009F: terminals take some of these as controls (0x9b starts a sequence).
            hex_byte(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
            // Skips the second byte, already written as part of the escape; the loop's own ++i
            // passes the first.
            ++i;
        }
        else
        {
            out.append(text, i, length);
            // One less than the length because the loop adds one: a three-byte sequence at 4
            // leaves i at 6, and the next round starts at 7.
            i += length - 1;
        }
    }
    return out;
}

// The limit counts characters before escaping, so the result can be longer: 200 escape bytes
// become 800 characters. "abcdef" with a limit of 4 gives "abcd... (6 bytes)".
std::string peer_text(const std::string& text, std::size_t max_characters)
{
    std::size_t end = 0;
    for (std::size_t characters = 0; end < text.size() && characters < max_characters; ++characters)
    {
        const auto length = nmos::details::utf8_sequence_length(text, end);
        // A byte that starts no valid sequence counts as one character, which also keeps the loop
        // moving.
        end += length == 0 ? 1 : length;
    }
    if (end == text.size())
    {
        return escape_client_text(text);
    }
    return escape_client_text(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace slog
