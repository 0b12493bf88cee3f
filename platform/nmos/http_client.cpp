#include "nmos/http_client.h"

#include "nmos/http_bounded_read.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cpprest/base_uri.h>
#include <memory>
#include <thread>
#include <vector>

namespace nmos
{
namespace http
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace
{

using endpoints = std::vector<tcp::endpoint>;
using lookup_handler = std::function<void(const boost::system::error_code&, endpoints)>;

// A host name looked up on a thread of its own. The system's resolver cannot be interrupted, and it
// may take far longer than a fetch may last (every name server and every attempt with its own
// wait), so the fetch does not wait for it: when the fetch ends it lets go of the lookup, and the
// thread finishes whenever the resolver answers, touching nothing but this state.
class name_lookup
{
public:
    // The handler runs on the io_context, unless the fetch has let go by the time of the answer.
    // Throws std::system_error when no thread can be had.
    static std::shared_ptr<name_lookup> start(net::io_context& ioc, const std::string& host,
                                              const std::string& port, lookup_handler handler)
    {
        auto lookup = std::make_shared<name_lookup>();
        lookup->ioc_ = &ioc;
        lookup->handler_ = std::move(handler);
        std::thread(
            [lookup, host, port]
            {
                net::io_context own;
                tcp::resolver resolver(own);
                boost::system::error_code ec;
                endpoints found;
                for (const auto& entry : resolver.resolve(host, port, ec))
                {
                    found.push_back(entry.endpoint());
                }
                std::lock_guard<std::mutex> lock(lookup->mutex_);
                if (lookup->ioc_)
                {
                    net::post(*lookup->ioc_,
                              [handler = std::move(lookup->handler_), ec, found = std::move(found)]() mutable
                              { handler(ec, std::move(found)); });
                }
            })
            .detach();
        return lookup;
    }

    // After this the handler is never called, and the io_context may go.
    void let_go()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ioc_ = nullptr;
        handler_ = nullptr;
    }

private:
    std::mutex mutex_;
    net::io_context* ioc_ = nullptr;
    lookup_handler handler_;
};

} // namespace

void fetch_stop::request()
{
    // The ends run under the lock, so that a fetch that leaves meanwhile is not ended after it went.
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
    for (const auto& entry : under_way_)
    {
        entry.second();
    }
}

bool fetch_stop::enter(std::uint64_t& ticket, std::function<void()> end)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (requested_)
    {
        return false;
    }
    ticket = next_ticket_++;
    under_way_.emplace(ticket, std::move(end));
    return true;
}

void fetch_stop::leave(std::uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    under_way_.erase(ticket);
}

bool fetch_stop::requested() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

get_result get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body_bytes,
               fetch_stop* stop)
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
    if (uri.port() > 65535)
    {
        // Cut to 16 bits it would name another port.
        throw fail("the URL's port is out of range");
    }
    const auto port_number = static_cast<unsigned short>(uri.port() > 0 ? uri.port() : 80);
    const auto port = std::to_string(port_number);
    auto target = utility::conversions::to_utf8string(uri.resource().to_string());
    if (target.empty())
    {
        target = "/";
    }

    net::io_context ioc;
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
    const auto exchange = [&](const endpoints& found)
    {
        stream.async_connect(found,
                             [&](const boost::system::error_code& ec, const tcp::endpoint&)
                             {
                                 if (ec)
                                 {
                                     return finish(ec);
                                 }
                                 bhttp::async_write(stream, req,
                                                    [&](const boost::system::error_code& ec, std::size_t)
                                                    {
                                                        if (ec)
                                                        {
                                                            return finish(ec);
                                                        }
                                                        async_read_bounded(
                                                            stream, buffer, parser, max_body_bytes,
                                                            [&](const boost::system::error_code& ec)
                                                            { finish(ec); });
                                                    });
                             });
    };

    // Both let go before the io_context goes (they are destroyed before it).
    struct registration
    {
        fetch_stop* stop = nullptr;
        std::uint64_t ticket = 0;
        std::shared_ptr<name_lookup> lookup;
        ~registration()
        {
            if (lookup)
            {
                lookup->let_go();
            }
            if (stop)
            {
                stop->leave(ticket);
            }
        }
    } held;
    if (stop)
    {
        if (!stop->enter(held.ticket, [&ioc] { ioc.stop(); }))
        {
            throw fail("stopped before it began", client_error::failure::timeout);
        }
        held.stop = stop;
    }

    boost::system::error_code not_address;
    const auto address = net::ip::make_address(host, not_address);
    // Keeps the io_context running while the lookup has nothing of it to do; let go only once the
    // exchange is under way, as the io_context stops when its last work ends.
    auto waiting_for_lookup = net::make_work_guard(ioc);
    if (!not_address)
    {
        exchange(endpoints{tcp::endpoint(address, port_number)});
        waiting_for_lookup.reset();
    }
    else
    {
        try
        {
            held.lookup = name_lookup::start(ioc, host, port,
                                             [&](const boost::system::error_code& ec, const endpoints& found)
                                             {
                                                 if (ec)
                                                 {
                                                     finish(ec);
                                                 }
                                                 else
                                                 {
                                                     exchange(found);
                                                 }
                                                 waiting_for_lookup.reset();
                                             });
        }
        catch (const std::system_error& e)
        {
            throw fail(std::string("cannot look up the host: ") + e.what(), client_error::failure::refused);
        }
    }
    ioc.run_for(timeout);
    if (!done)
    {
        if (stop && stop->requested())
        {
            throw fail("stopped before the answer came", client_error::failure::timeout);
        }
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
