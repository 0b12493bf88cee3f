/*
 * Performs one blocking HTTP/1.1 exchange and returns the answer or throws client_error.
 * send_request splits the URL, fills in an exchange over a plain or TLS stream, starts it, and
 * runs a private io_context on the calling thread for at most the timeout. The exchange's
 * callbacks chain resolving, connecting, handshaking, writing and reading; each either starts the
 * next step or calls finish. They record their progress in stage, done and result, which conclude
 * reads once the run is over. The request and the body limit must be set before start, because the
 * callbacks use them without further checks.
 */
#include "nmos/registry_client.h"

#include "nmos/http_bounded_read.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cpprest/asyncrt_utils.h>
#include <cpprest/base_uri.h>
#include <functional>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace nmos
{
namespace http
{

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace
{

struct target
{
    bool secure = false;
    std::string host;       // without brackets
    std::string host_field; // for the Host header, with brackets for IPv6
    std::string port;
    std::string path;
};

// Throws whatever fail builds, so that every message carries the caller's method and URL.
target parse_url(const std::string& url, const std::function<client_error(const std::string&)>& fail)
{
    web::uri uri;
    try
    {
        uri = web::uri(utility::conversions::to_string_t(url));
    }
    catch (const std::exception& e)
    {
        throw fail(std::string("not a URL: ") + e.what());
    }
    target t;
    const auto scheme = utility::conversions::to_utf8string(uri.scheme());
    if (scheme == "https")
    {
        t.secure = true;
    }
    else if (scheme != "http")
    {
        throw fail("only http:// and https:// URLs are supported");
    }
    t.host_field = utility::conversions::to_utf8string(uri.host());
    t.host = t.host_field;
    // Name resolution, the address test and the certificate check take the bare address, while the
    // Host header keeps the brackets.
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']')
    {
        t.host = t.host.substr(1, t.host.size() - 2);
    }
    if (t.host.empty())
    {
        throw fail("the URL has no host");
    }
    // An explicit port above 0 wins; otherwise the scheme decides, 443 for https and 80 for http.
    t.port = std::to_string(uri.port() > 0 ? uri.port() : (t.secure ? 443 : 80));
    t.path = utility::conversions::to_utf8string(uri.resource().to_string());
    if (t.path.empty())
    {
        // The request line needs a non-empty target.
        t.path = "/";
    }
    return t;
}

bool is_ip_address(const std::string& host)
{
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// Runs the whole exchange on one stream (a TCP stream, or TLS over one); `handshake` is called
// between connecting and writing the request.
template <typename Stream>
struct exchange
{
    net::io_context& ioc;
    // Owned by the caller; it must outlive the exchange, as must the io_context.
    Stream& stream;
    tcp::resolver resolver;
    // A member, like req and parser, because the asynchronous operations use it after the function
    // that started them has returned.
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    bhttp::response_parser<bhttp::string_body> parser;
    std::uint64_t max_body_bytes = 0;
    // Holds a real outcome only once done is true.
    boost::system::error_code result = net::error::timed_out;
    // The step under way, quoted in error messages; each step sets it before starting its
    // operation.
    const char* stage = "resolving the host";
    // Still false after the io_context has run for the timeout means that time ran out.
    bool done = false;

    exchange(net::io_context& ioc, Stream& stream) : ioc(ioc), stream(stream), resolver(ioc) {}

    void finish(const boost::system::error_code& ec)
    {
        result = ec;
        done = true;
    }

    // The handlers capture this, so the exchange must not move or be destroyed while the
    // io_context still runs them. The handshake receives a continuation and must call it once with
    // its error code.
    template <typename Handshake>
    void start(const target& t, Handshake handshake)
    {
        resolver.async_resolve(
            t.host, t.port,
            [this, handshake](const boost::system::error_code& ec, tcp::resolver::results_type endpoints)
            {
                if (ec)
                {
                    return finish(ec);
                }
                stage = "connecting";
                // The lowest layer is the TCP stream for both stream types, so the same code
                // connects with and without TLS.
                beast::get_lowest_layer(stream).async_connect(
                    endpoints,
                    [this, handshake](const boost::system::error_code& ec, const tcp::endpoint&)
                    {
                        if (ec)
                        {
                            return finish(ec);
                        }
                        stage = "in the TLS handshake";
                        handshake(
                            [this](const boost::system::error_code& ec)
                            {
                                if (ec)
                                {
                                    return finish(ec);
                                }
                                write();
                            });
                    });
            });
    }

    // Reached only after a successful handshake; the read that follows ends the exchange through
    // finish, whether it succeeds or not.
    void write()
    {
        stage = "sending the request";
        bhttp::async_write(stream, req,
                           [this](const boost::system::error_code& ec, std::size_t)
                           {
                               if (ec)
                               {
                                   return finish(ec);
                               }
                               stage = "reading the answer";
                               async_read_bounded(stream, buffer, parser, max_body_bytes,
                                                  [this](const boost::system::error_code& ec)
                                                  { finish(ec); });
                           });
    }
};

std::string describe(const boost::system::error_code& ec)
{
    std::string text = ec.message();
    if (ec.category() == net::error::get_ssl_category())
    {
        // OpenSSL's own reason (e.g. "certificate verify failed") says more than the generic text.
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        // Skips the reason when the message already contains it, so that it is not printed twice.
        if (reason != nullptr && text.find(reason) == std::string::npos)
        {
            text += " (" + std::string(reason) + ")";
        }
    }
    return text;
}

} // namespace

client_response send_request(const std::string& method, const std::string& url, const std::string& body,
                             const client_options& options)
{
    const auto fail = [&](const std::string& why) { return client_error(method + " " + url + ": " + why); };
    const auto t = parse_url(url, fail);

    const auto verb = bhttp::string_to_verb(method);
    // Checked before anything is sent; Beast's request refuses the unknown verb.
    if (verb == bhttp::verb::unknown)
    {
        throw fail("unknown method");
    }
    if (t.secure && !options.tls)
    {
        throw fail("https:// needs the trusted certificate authorities, and none are configured");
    }

    // Declared before the stream and the exchange, so it is destroyed after them. Handlers still
    // pending after a timeout are then discarded without being run.
    net::io_context ioc;
    const auto prepare = [&](auto& ex)
    {
        ex.req.method(verb);
        ex.req.target(t.path);
        ex.req.version(11);
        ex.req.set(bhttp::field::host, t.host_field + ":" + t.port);
        ex.req.set(bhttp::field::connection, "close");
        ex.req.set(bhttp::field::accept, "application/json");
        if (!body.empty())
        {
            ex.req.set(bhttp::field::content_type, "application/json");
            ex.req.body() = body;
        }
        // Derives Content-Length from the body, so it must come after the body is set.
        ex.req.prepare_payload();
        ex.max_body_bytes = options.max_body_bytes;
        // A HEAD answer announces a length but carries no body.
        ex.parser.skip(verb == bhttp::verb::head);
    };
    const auto conclude = [&](auto& ex)
    {
        // Tested before result, which still holds its initial value here. A stall while connecting
        // reads "no answer within 5000 ms (connecting)" with the default timeout.
        if (!ex.done)
        {
            throw fail("no answer within " + std::to_string(options.timeout.count()) + " ms (" + ex.stage +
                       ")");
        }
        // Singled out so that the message can name the configured limit.
        if (ex.result == bhttp::error::body_limit)
        {
            throw fail("the answer is larger than " + std::to_string(options.max_body_bytes) + " bytes");
        }
        if (ex.result)
        {
            throw fail(describe(ex.result) + " (" + ex.stage + ")");
        }
        const auto& res = ex.parser.get();
        client_response out;
        out.status = res.result_int();
        out.reason = std::string(res.reason());
        // A header the answer lacks yields an empty string.
        out.content_type = std::string(res[bhttp::field::content_type]);
        out.location = std::string(res[bhttp::field::location]);
        out.body = res.body();
        return out;
    };

    if (!t.secure)
    {
        beast::tcp_stream stream(ioc);
        exchange<beast::tcp_stream> ex(ioc, stream);
        prepare(ex);
        // Plain HTTP has no handshake, so the continuation runs at once with success.
        ex.start(t, [](auto&& next) { next(boost::system::error_code{}); });
        // Returns early once the exchange has no work left.
        ioc.run_for(options.timeout);
        return conclude(ex);
    }

    beast::ssl_stream<beast::tcp_stream> stream(ioc, *options.tls);
    // The server name extension carries DNS names only, not address literals.
    if (!is_ip_address(t.host))
    {
        // Server name indication, for servers that hold certificates for several names.
        if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
        {
            throw fail("cannot set the TLS server name");
        }
    }
    // The certificate must verify against the configured authorities and name the host we asked for.
    stream.set_verify_mode(ssl::verify_peer);
    // Takes the host without brackets, and must be installed before start begins the handshake.
    stream.set_verify_callback(ssl::host_name_verification(t.host));
    exchange<beast::ssl_stream<beast::tcp_stream>> ex(ioc, stream);
    prepare(ex);
    ex.start(t,
             [&stream](auto&& next)
             {
                 stream.async_handshake(ssl::stream_base::client,
                                        [next](const boost::system::error_code& ec) mutable { next(ec); });
             });
    ioc.run_for(options.timeout);
    return conclude(ex);
}

} // namespace http
} // namespace nmos
