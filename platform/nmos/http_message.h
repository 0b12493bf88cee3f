#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nmos
{
namespace http
{

// One HTTP header field; names keep the case the peer sent, look-ups ignore case.
typedef std::pair<std::string, std::string> header_field;

// True when two header names are equal ignoring ASCII case.
bool header_name_equals(const std::string& a, const std::string& b);

// A request as the API layers see it: the transport has already bounded its size and parsed it.
struct request
{
    std::string method; // as sent, e.g. "GET"
    std::string target; // the request target as sent, e.g. "/x-nmos/node/v1.3/self?x=1"
    std::string body;
    std::vector<header_field> headers;
    std::string remote_address; // the peer's address, without the port
    unsigned short local_port = 0;

    // The value of the first header of that name, or an empty text.
    std::string header(const std::string& name) const;
};

class deferred_response;

struct response
{
    unsigned int status = 200;
    std::vector<header_field> headers;
    std::string body;
    // Ask the transport to close the connection once this response has been written.
    bool close = false;
    // Set by the transport while a handler runs. A handler that would otherwise block its thread
    // (on a slow peer, say) calls it, returns at once and completes the answer later from any
    // thread; what it left in this response is then ignored. Empty outside a transport.
    std::function<deferred_response()> defer;

    // Replaces every header of that name with one field.
    void set_header(std::string name, std::string value);
    std::string header(const std::string& name) const;
};

// The answer to a request whose handler deferred it (response::defer). Copies share one answer:
// the first complete() of any copy sends it, later calls do nothing. When the last copy goes
// without an answer given, the client gets a 500. Safe to complete after the connection or the
// server has gone (the answer is then dropped).
class deferred_response
{
public:
    deferred_response() = default;
    // The transport's side: `deliver` takes the answer to its connection, from any thread.
    explicit deferred_response(std::function<void(response)> deliver);

    // True when this call gave the answer.
    bool complete(response res) const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

// Makes the answer an NMOS error: the JSON object {"code", "error", "debug"} that every NMOS API
// returns for a status of 400 and above; an empty debug text is written as null.
void set_error(response& res, unsigned int status, const std::string& error, const std::string& debug = {});

// A JSON string literal (quoted and escaped) of a UTF-8 text.
std::string json_quote(const std::string& text);

// The reason phrase of a status code, e.g. "Not Found"; "Unknown" for codes not listed.
const char* reason_phrase(unsigned int status);

// The HTTP date of a moment (IMF-fixdate, always in GMT and English whatever the locale), e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t time);

// Serves one request; runs on a transport thread, which serves other connections too: it may wait
// briefly (for the node model's lock, say), and defers its answer (response::defer) rather than
// wait on anything slow. An exception that escapes becomes a 500 answer.
typedef std::function<void(const request&, response&)> request_handler;

// Told about every request once its answer is known, before the answer is written; for logging.
typedef std::function<void(const request&, const response&)> request_observer;

} // namespace http
} // namespace nmos
