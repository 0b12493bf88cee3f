#include "nmos/http_client.h"

#include "nmos/http_bounded_read.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cpprest/base_uri.h>

namespace nmos
{
namespace http
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

get_result get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body_bytes)
{
    const auto fail = [&](const std::string& why,
                          client_error::failure kind = client_error::failure::bad_url) -> client_error
    { return client_error("GET " + url + ": " + why, kind); };

    web::uri uri;
    try
    {
        uri = web::uri(utility::conversions::to_string_t(url));
    }
    catch (const std::exception& e)
    {
        throw fail(std::string("not a URL: ") + e.what());
    }
    if (utility::conversions::to_utf8string(uri.scheme()) != "http")
    {
        throw fail("only http:// URLs can be fetched");
    }
    auto host = utility::conversions::to_utf8string(uri.host());
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty())
    {
        throw fail("the URL has no host");
    }
    const auto port = std::to_string(uri.port() > 0 ? uri.port() : 80);
    auto target = utility::conversions::to_utf8string(uri.resource().to_string());
    if (target.empty())
    {
        target = "/";
    }

    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    beast::flat_buffer buffer;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, utility::conversions::to_utf8string(uri.host()) + ":" + port);
    req.set(bhttp::field::connection, "close");
    bhttp::response_parser<bhttp::string_body> parser;
    boost::system::error_code result = net::error::timed_out;
    bool done = false;

    const auto finish = [&](const boost::system::error_code& ec)
    {
        result = ec;
        done = true;
    };
    resolver.async_resolve(host, port,
                           [&](const boost::system::error_code& ec, tcp::resolver::results_type endpoints)
                           {
                               if (ec)
                               {
                                   return finish(ec);
                               }
                               stream.async_connect(
                                   endpoints,
                                   [&](const boost::system::error_code& ec, const tcp::endpoint&)
                                   {
                                       if (ec)
                                       {
                                           return finish(ec);
                                       }
                                       bhttp::async_write(
                                           stream, req,
                                           [&](const boost::system::error_code& ec, std::size_t)
                                           {
                                               if (ec)
                                               {
                                                   return finish(ec);
                                               }
                                               async_read_bounded(stream, buffer, parser, max_body_bytes,
                                                                  [&](const boost::system::error_code& ec)
                                                                  { finish(ec); });
                                           });
                                   });
                           });
    ioc.run_for(timeout);
    if (!done)
    {
        throw fail("no answer within " + std::to_string(timeout.count()) + " ms",
                   client_error::failure::timeout);
    }
    if (result == bhttp::error::body_limit || result == bhttp::error::header_limit ||
        result == bhttp::error::buffer_overflow)
    {
        throw fail("the answer is larger than " + std::to_string(max_body_bytes) + " bytes",
                   client_error::failure::too_large);
    }
    if (result)
    {
        throw fail(result.message(), client_error::failure::refused);
    }
    const auto& res = parser.get();
    if (res.result_int() != 200)
    {
        throw fail("the answer is " + std::to_string(res.result_int()) + " " + std::string(res.reason()),
                   client_error::failure::refused);
    }
    return get_result{std::string(res[bhttp::field::content_type]), res.body()};
}

} // namespace http
} // namespace nmos
