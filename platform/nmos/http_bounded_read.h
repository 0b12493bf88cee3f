#pragma once

#include <cstdint>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace nmos
{
namespace http
{

// Reads an answer into the parser, whose body limit it sets to `max_body_bytes`: an announced
// length beyond that ends the read with boost::beast::http::error::body_limit before any of the
// body is taken. The header is read on its own first because, when the body arrives in the same
// read as the header, the parser lets an announced length beyond its limit pass (and makes room for
// all of it); the limit set on the parser still bounds chunked answers and answers ended by a close.
template <typename Stream, typename Parser, typename Handler>
void async_read_bounded(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                        std::uint64_t max_body_bytes, Handler handler)
{
    namespace bhttp = boost::beast::http;
    parser.body_limit(max_body_bytes);
    bhttp::async_read_header(stream, buffer, parser,
                             [&stream, &buffer, &parser, max_body_bytes,
                              handler](const boost::system::error_code& ec, std::size_t) mutable
                             {
                                 if (ec || parser.is_done())
                                 {
                                     // A failure, or an answer without a body (to HEAD, say).
                                     return handler(ec);
                                 }
                                 const auto length = parser.content_length();
                                 if (length && *length > max_body_bytes)
                                 {
                                     return handler(boost::system::error_code(bhttp::error::body_limit));
                                 }
                                 bhttp::async_read(stream, buffer, parser,
                                                   [handler](const boost::system::error_code& ec,
                                                             std::size_t) mutable { handler(ec); });
                             });
}

} // namespace http
} // namespace nmos
