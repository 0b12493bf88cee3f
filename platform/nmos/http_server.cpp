#include "nmos/http_server.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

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

// What every connection of one open server shares; outlives the connections.
struct shared_state
{
    server_options options;
    request_observer observer;
    std::atomic<std::size_t> connections{0};
    // HTTPS when set.
    std::shared_ptr<ssl::context> tls;
};

// A connection's stream: plain TCP, or TLS over TCP.
tcp::socket& lowest(tcp::socket& stream)
{
    return stream;
}
tcp::socket& lowest(ssl::stream<tcp::socket>& stream)
{
    return stream.next_layer();
}

template <typename Handler>
void handshake(tcp::socket&, Handler&& handler)
{
    handler(boost::system::error_code{});
}
template <typename Handler>
void handshake(ssl::stream<tcp::socket>& stream, Handler&& handler)
{
    stream.async_handshake(ssl::stream_base::server, std::forward<Handler>(handler));
}

// How long a closing connection keeps reading (and discarding) what the peer still sends, so that
// the peer gets our last answer rather than a reset caused by unread data.
const std::chrono::milliseconds linger_timeout{2000};

bool iequals(beast::string_view a, beast::string_view b)
{
    return beast::iequals(a, b);
}

template <typename Stream>
class session : public std::enable_shared_from_this<session<Stream>>
{
public:
    session(Stream socket, std::shared_ptr<shared_state> state,
            std::shared_ptr<const request_handler> handler, bool counted)
        : socket_(std::move(socket)), timer_(socket_.get_executor()),
          buffer_(state->options.max_header_bytes + 65536), state_(std::move(state)),
          handler_(std::move(handler)), counted_(counted)
    {
        boost::system::error_code ec;
        const auto remote = lowest(socket_).remote_endpoint(ec);
        if (!ec)
        {
            remote_address_ = remote.address().to_string();
        }
        const auto local = lowest(socket_).local_endpoint(ec);
        if (!ec)
        {
            local_port_ = local.port();
        }
    }

    ~session()
    {
        if (counted_)
        {
            --state_->connections;
        }
    }

    void start()
    {
        net::dispatch(socket_.get_executor(),
                      [self = this->shared_from_this()] { self->begin([self] { self->read_request(); }); });
    }

    // Answers 503 and closes: the node already has as many connections as it takes.
    void reject()
    {
        net::dispatch(socket_.get_executor(), [self = this->shared_from_this()]
                      { self->begin([self] { self->fail(503, "too many connections; try again later"); }); });
    }

private:
    // The TLS handshake (none for plain TCP), bounded like a request header; a connection whose
    // handshake fails is closed without an answer.
    template <typename Next>
    void begin(Next next)
    {
        arm(state_->options.header_timeout);
        handshake(socket_,
                  [self = this->shared_from_this(), next](const boost::system::error_code& ec)
                  {
                      self->disarm();
                      if (ec)
                      {
                          self->close();
                          return;
                      }
                      next();
                  });
    }

    // Timeouts cancel the pending operation instead of closing the socket, so that a request that
    // is late can still be answered (408) before the connection is closed.
    void arm(std::chrono::milliseconds timeout)
    {
        timed_out_ = false;
        const auto generation = ++timer_generation_;
        timer_.expires_after(timeout);
        timer_.async_wait(
            [self = this->shared_from_this(), generation](const boost::system::error_code& ec)
            {
                if (!ec && generation == self->timer_generation_)
                {
                    self->timed_out_ = true;
                    boost::system::error_code ignored;
                    lowest(self->socket_).cancel(ignored);
                }
            });
    }

    void disarm()
    {
        ++timer_generation_;
        timer_.cancel();
    }

    void read_request()
    {
        method_.clear();
        target_.clear();
        if (buffer_.size() == 0)
        {
            arm(state_->options.idle_timeout);
            socket_.async_read_some(
                buffer_.prepare(8192),
                [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t n)
                {
                    self->disarm();
                    if (ec)
                    {
                        // Nothing of a request had arrived: an idle keep-alive connection ends quietly.
                        self->close();
                        return;
                    }
                    self->buffer_.commit(n);
                    self->read_header();
                });
        }
        else
        {
            read_header();
        }
    }

    void read_header()
    {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(state_->options.max_header_bytes));
        parser_->body_limit(state_->options.max_body_bytes);
        arm(state_->options.header_timeout);
        bhttp::async_read_header(socket_, buffer_, *parser_,
                                 [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                                   std::size_t) { self->on_header(ec); });
    }

    void on_header(const boost::system::error_code& ec)
    {
        disarm();
        if (ec)
        {
            on_read_error(ec, "header");
            return;
        }
        const auto& msg = parser_->get();
        method_ = std::string(msg.method_string());
        target_ = std::string(msg.target());

        if (parser_->is_done())
        {
            handle();
            return;
        }
        if (msg.version() >= 11 && iequals(msg[bhttp::field::expect], "100-continue"))
        {
            // The client waits for this before it sends the body.
            continue_.emplace(bhttp::status::continue_, msg.version());
            arm(state_->options.write_timeout);
            bhttp::async_write(
                socket_, *continue_,
                [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t)
                {
                    self->disarm();
                    if (ec)
                    {
                        self->close();
                        return;
                    }
                    self->read_body();
                });
            return;
        }
        read_body();
    }

    void read_body()
    {
        arm(state_->options.body_timeout);
        bhttp::async_read(socket_, buffer_, *parser_,
                          [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t)
                          {
                              self->disarm();
                              if (ec)
                              {
                                  self->on_read_error(ec, "body");
                                  return;
                              }
                              self->handle();
                          });
    }

    void on_read_error(const boost::system::error_code& ec, const char* part)
    {
        if (timed_out_)
        {
            fail(408, std::string("the request ") + part + " did not arrive in time");
        }
        else if (ec == bhttp::error::body_limit)
        {
            fail(413, "the request body is larger than " + std::to_string(state_->options.max_body_bytes) +
                          " bytes");
        }
        else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        {
            fail(431, "the request header is larger than " +
                          std::to_string(state_->options.max_header_bytes) + " bytes");
        }
        else if (ec == bhttp::error::partial_message)
        {
            fail(400, std::string("truncated request: the connection ended inside the request ") + part);
        }
        else if (ec == bhttp::error::end_of_stream ||
                 ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category())
        {
            // The peer went away (or the socket failed): nobody to answer.
            close();
        }
        else
        {
            fail(400, "malformed request: " + ec.message());
        }
    }

    void handle()
    {
        auto& msg = parser_->get();
        request req;
        req.method = method_;
        req.target = target_;
        req.body = std::move(msg.body());
        req.headers.reserve(std::distance(msg.begin(), msg.end()));
        for (const auto& field : msg)
        {
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        req.remote_address = remote_address_;
        req.local_port = local_port_;

        response res;
        try
        {
            (*handler_)(req, res);
        }
        catch (const std::exception& e)
        {
            res = response{};
            set_error(res, 500, "internal error", e.what());
        }
        catch (...)
        {
            res = response{};
            set_error(res, 500, "internal error");
        }
        const bool keep_alive = msg.keep_alive() && !res.close;
        const unsigned version = msg.version();
        observe(req, res);
        write(std::move(res), keep_alive, version, req.method == "HEAD");
    }

    void observe(const request& req, const response& res)
    {
        if (state_->observer)
        {
            try
            {
                state_->observer(req, res);
            }
            catch (...)
            {
                // Logging must never take a connection down.
            }
        }
    }

    // Answers a request that could not be read in full, then closes the connection.
    void fail(unsigned int status, const std::string& text)
    {
        response res;
        set_error(res, status, text);
        request req;
        req.method = method_;
        req.target = target_;
        req.remote_address = remote_address_;
        req.local_port = local_port_;
        observe(req, res);
        write(std::move(res), false, 11, false);
    }

    void write(response res, bool keep_alive, unsigned version, bool head)
    {
        out_ = {};
        out_.version(version == 10 ? 10 : 11);
        out_.result(res.status);
        out_.reason(reason_phrase(res.status));
        for (auto& field : res.headers)
        {
            out_.insert(field.first, field.second);
        }
        out_.body() = std::move(res.body);
        out_.keep_alive(keep_alive);
        out_.prepare_payload();
        if (head)
        {
            // HEAD answers carry the length of the body that GET would have sent, but no body.
            const auto length = out_.body().size();
            out_.body().clear();
            out_.content_length(length);
        }
        keep_alive_ = keep_alive;
        arm(state_->options.write_timeout);
        bhttp::async_write(socket_, out_,
                           [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t)
                           {
                               self->disarm();
                               if (ec)
                               {
                                   self->close();
                                   return;
                               }
                               if (!self->keep_alive_)
                               {
                                   self->linger();
                                   return;
                               }
                               self->read_request();
                           });
    }

    void linger()
    {
        boost::system::error_code ignored;
        lowest(socket_).shutdown(tcp::socket::shutdown_send, ignored);
        arm(linger_timeout);
        drain();
    }

    void drain()
    {
        socket_.async_read_some(
            net::buffer(discard_),
            [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t)
            {
                if (ec)
                {
                    self->disarm();
                    self->close();
                    return;
                }
                self->drain();
            });
    }

    void close()
    {
        boost::system::error_code ignored;
        lowest(socket_).close(ignored);
    }

    Stream socket_;
    net::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    bool timed_out_ = false;
    beast::flat_buffer buffer_;
    boost::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    boost::optional<bhttp::response<bhttp::empty_body>> continue_;
    bhttp::response<bhttp::string_body> out_;
    bool keep_alive_ = false;
    std::array<char, 4096> discard_;
    std::shared_ptr<shared_state> state_;
    std::shared_ptr<const request_handler> handler_;
    bool counted_;
    std::string remote_address_;
    unsigned short local_port_ = 0;
    std::string method_;
    std::string target_;
};

class listener : public std::enable_shared_from_this<listener>
{
public:
    listener(net::io_context& ioc, std::shared_ptr<shared_state> state,
             std::shared_ptr<const request_handler> handler)
        : ioc_(ioc), acceptor_(ioc), retry_timer_(ioc), state_(std::move(state)), handler_(std::move(handler))
    {
    }

    // Throws std::runtime_error naming the port and the reason.
    void bind(const std::string& address, unsigned short port)
    {
        boost::system::error_code ec;
        const auto addr = net::ip::make_address(address, ec);
        if (ec)
        {
            throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": bad address '" +
                                     address + "': " + ec.message());
        }
        const tcp::endpoint endpoint(addr, port);
        const auto check = [&](const char* what)
        {
            if (ec)
            {
                throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + what +
                                         " failed: " + ec.message());
            }
        };
        acceptor_.open(endpoint.protocol(), ec);
        check("open");
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        check("setting the address reuse option");
        acceptor_.bind(endpoint, ec);
        check("bind");
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
        check("listen");
    }

    unsigned short port() const
    {
        boost::system::error_code ec;
        const auto endpoint = acceptor_.local_endpoint(ec);
        return ec ? 0 : endpoint.port();
    }

    void accept()
    {
        acceptor_.async_accept(
            net::make_strand(ioc_),
            [self = this->shared_from_this()](const boost::system::error_code& ec, tcp::socket socket)
            {
                if (ec == net::error::operation_aborted)
                {
                    return;
                }
                if (ec)
                {
                    // Out of descriptors, for example: back off rather than spin.
                    self->retry_timer_.expires_after(std::chrono::milliseconds(100));
                    self->retry_timer_.async_wait(
                        [self](const boost::system::error_code& ec)
                        {
                            if (!ec)
                            {
                                self->accept();
                            }
                        });
                    return;
                }
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                const auto count = ++self->state_->connections;
                const bool counted = count <= self->state_->options.max_connections;
                if (!counted)
                {
                    --self->state_->connections;
                }
                if (self->state_->tls)
                {
                    serve(std::make_shared<session<ssl::stream<tcp::socket>>>(
                              ssl::stream<tcp::socket>(std::move(socket), *self->state_->tls), self->state_,
                              self->handler_, counted),
                          counted);
                }
                else
                {
                    serve(std::make_shared<session<tcp::socket>>(std::move(socket), self->state_,
                                                                 self->handler_, counted),
                          counted);
                }
                self->accept();
            });
    }

private:
    // Serves the connection, or answers 503 when it is one too many.
    template <typename Session>
    static void serve(const std::shared_ptr<Session>& session, bool counted)
    {
        if (counted)
        {
            session->start();
        }
        else
        {
            session->reject();
        }
    }

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_timer_;
    std::shared_ptr<shared_state> state_;
    std::shared_ptr<const request_handler> handler_;
};

} // namespace

struct server::impl
{
    server_options options;
    request_observer observer;
    std::map<unsigned short, std::shared_ptr<const request_handler>> handlers;
    std::map<unsigned short, unsigned short> bound_ports;

    mutable std::mutex mutex;
    std::unique_ptr<net::io_context> ioc;
    std::vector<std::shared_ptr<listener>> listeners;
    std::vector<std::thread> threads;

    void stop()
    {
        if (!ioc)
        {
            return;
        }
        ioc->stop();
        for (auto& thread : threads)
        {
            thread.join();
        }
        threads.clear();
        listeners.clear();
        // Destroying the context destroys the pending operations and with them the connections.
        ioc.reset();
        bound_ports.clear();
    }
};

server::server(server_options options) : impl_(new impl)
{
    impl_->options = std::move(options);
}

server::~server()
{
    close();
}

void server::add_listener(unsigned short port, request_handler handler)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->ioc)
    {
        throw std::logic_error("cannot add a listener to an open server");
    }
    if (!impl_->handlers.emplace(port, std::make_shared<const request_handler>(std::move(handler))).second)
    {
        throw std::invalid_argument("port " + std::to_string(port) + " already has a listener");
    }
}

void server::set_observer(request_observer observer)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

void server::open()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->ioc)
    {
        return;
    }
    auto state = std::make_shared<shared_state>();
    state->options = impl_->options;
    state->observer = impl_->observer;
    if (impl_->options.tls)
    {
        // Made now, so that the certificates are read when the server opens; a failure fails the open.
        state->tls = impl_->options.tls();
        if (!state->tls)
        {
            throw std::runtime_error("the TLS set-up of the listeners gave no TLS context");
        }
    }

    unsigned threads = impl_->options.threads;
    if (threads == 0)
    {
        threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    }
    impl_->ioc = std::make_unique<net::io_context>(static_cast<int>(threads));
    try
    {
        for (const auto& entry : impl_->handlers)
        {
            auto l = std::make_shared<listener>(*impl_->ioc, state, entry.second);
            l->bind(impl_->options.address, entry.first);
            impl_->bound_ports[entry.first] = l->port();
            impl_->listeners.push_back(l);
        }
        for (auto& l : impl_->listeners)
        {
            l->accept();
        }
        for (unsigned i = 0; i < threads; ++i)
        {
            impl_->threads.emplace_back(
                [ioc = impl_->ioc.get()]
                {
                    for (;;)
                    {
                        try
                        {
                            ioc->run();
                            return;
                        }
                        catch (...)
                        {
                            // A handler that throws out of the transport must not end the thread.
                        }
                    }
                });
        }
    }
    catch (...)
    {
        impl_->stop();
        throw;
    }
}

void server::close()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop();
}

bool server::is_open() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->ioc != nullptr;
}

unsigned short server::bound_port(unsigned short port) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const auto found = impl_->bound_ports.find(port);
    return found == impl_->bound_ports.end() ? 0 : found->second;
}

const server_options& server::options() const
{
    return impl_->options;
}

} // namespace http
} // namespace nmos
