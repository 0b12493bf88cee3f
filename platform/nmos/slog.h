#pragma once

#include <cpprest/base_uri.h>
#include <cpprest/details/basic_types.h>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>

// The kit's log layer: its code writes messages through a gate, which decides what is wanted and
// where it goes.
namespace slog
{

// Signed: higher is more severe.
typedef int severity;

namespace severities
{
const severity fatal = 40;
const severity error = 20;
const severity warning = 10;
const severity info = 0;
const severity more_info = -10;
const severity too_much_info = -40;
} // namespace severities

// One message: its text (UTF-8), its severity, and the HTTP request it concerns when the code that
// logs it stashed one.
class log_message
{
public:
    log_message(severity level, std::string text) : level_(level), text_(std::move(text)) {}

    severity level() const { return level_; }
    const std::string& text() const { return text_; }

    const std::optional<web::uri>& request_uri() const { return request_uri_; }
    const std::optional<utility::string_t>& http_method() const { return http_method_; }
    const std::optional<utility::string_t>& remote_address() const { return remote_address_; }

    log_message& stash_request_uri(web::uri uri)
    {
        request_uri_ = std::move(uri);
        return *this;
    }
    log_message& stash_http_method(utility::string_t method)
    {
        http_method_ = std::move(method);
        return *this;
    }
    log_message& stash_remote_address(utility::string_t address)
    {
        remote_address_ = std::move(address);
        return *this;
    }

private:
    severity level_;
    std::string text_;
    std::optional<web::uri> request_uri_;
    std::optional<utility::string_t> http_method_;
    std::optional<utility::string_t> remote_address_;
};

// Where the kit's messages go. Gates are called from any thread at the same time.
class base_gate
{
public:
    virtual ~base_gate() = default;

    // Whether messages of this severity are wanted; the kit does not build the others.
    virtual bool accepts_severity(severity level) const = 0;
    // Writes one message that was accepted.
    virtual void write_message(const log_message& message) const = 0;
};

// A gate that wants nothing.
class nil_gate : public base_gate
{
public:
    bool accepts_severity(severity) const override { return false; }
    void write_message(const log_message&) const override {}
};

// Builds one message with <<, and hands it to the gate when it ends (at the end of the full
// expression), only when the gate accepts its severity:
//   slog::log(gate, slog::severities::error) << "listener failed: " << e.what();
class log_statement
{
public:
    log_statement(const base_gate& gate, severity level)
        : gate_(gate), level_(level), wanted_(gate.accepts_severity(level))
    {
    }
    log_statement(const log_statement&) = delete;
    log_statement& operator=(const log_statement&) = delete;
    ~log_statement();

    log_statement& request(web::uri uri, utility::string_t method, utility::string_t remote_address);

    template <typename Value>
    log_statement& operator<<(const Value& value)
    {
        if (wanted_)
        {
            stream_ << value;
        }
        return *this;
    }

private:
    const base_gate& gate_;
    severity level_;
    bool wanted_;
    std::ostringstream stream_;
    std::optional<web::uri> request_uri_;
    std::optional<utility::string_t> http_method_;
    std::optional<utility::string_t> remote_address_;
};

inline log_statement log(const base_gate& gate, severity level)
{
    return log_statement(gate, level);
}

// A text that came from a peer (a request target, a header, a member of a request body), made safe
// to write into a log line: control characters (C0, DEL and the C1 range of UTF-8), the backslash
// and every byte that is not part of well-formed UTF-8 are written as escapes ("\n", "\x1b",
// "\u009b", "\\", "\x9b"), so a peer can neither start a forged line nor send terminal escape
// sequences. Everything else is kept as it is.
std::string escape_client_text(const std::string& text);

// How many characters of a text from a peer a log line shows.
const std::size_t peer_text_characters = 200;

// A text from a client or any other peer (a request, a registry's answer, a DNS-SD record, a fetched
// file) as a log line shows it: its first `max_characters` characters (UTF-8 sequences count as one),
// escaped as above, then "... (N bytes)" with the size of the whole text when that was not all. A
// peer decides how long its texts are; the log must not grow with them.
std::string peer_text(const std::string& text, std::size_t max_characters = peer_text_characters);

} // namespace slog
