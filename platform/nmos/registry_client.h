#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "nmos/http_client.h"

namespace boost
{
namespace asio
{
namespace ssl
{
class context;
} // namespace ssl
} // namespace asio
} // namespace boost

namespace nmos
{
namespace http
{

// How the node talks to the registry and the System API.
struct client_options
{
    // The whole exchange (name resolution, connection, TLS handshake, request and answer) must end
    // within this time.
    std::chrono::milliseconds timeout{5000};
    // An answer body larger than this is refused.
    std::size_t max_body_bytes = 1024 * 1024;
    // The trust for "https://" URLs (see make_client_tls_context): the peer's certificate chain must
    // verify against it and name the host of the URL. Without it an "https://" URL is refused; there
    // is no unverified TLS.
    std::shared_ptr<boost::asio::ssl::context> tls;
};

// Any answer the peer gave, whatever its status.
struct client_response
{
    unsigned int status = 0;
    std::string reason;
    std::string content_type;
    std::string location;
    std::string body;
};

// Sends one request on a connection of its own ("Connection: close") to an "http://" or "https://"
// URL; redirects are not followed. A non-empty body is sent as application/json; an empty body is
// sent without Content-Type. Throws client_error naming the method, the URL and the reason when no
// complete answer arrives (no such host, refused, timed out, TLS failure, answer too large).
client_response send_request(const std::string& method, const std::string& url, const std::string& body,
                             const client_options& options);

} // namespace http
} // namespace nmos
