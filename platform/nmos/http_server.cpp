#include "nmos/http_server.h"

#include "nmos/http_connection_table.h"
#include "nmos/http_deadline_sweep.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif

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

// The answer of a deferred request: given once, by the first complete() or by the last copy's end.
struct deferred_response::state
{
    std::function<void(response)> deliver;
    std::atomic<bool> done{false};

    ~state()
    {
        if (!done.exchange(true) && deliver)
        {
            response res;
            set_error(res, 500, "internal error", "the request was dropped before it was answered");
            try
            {
                deliver(std::move(res));
            }
            catch (...)
            {
                // Nothing more can be done for that request.
            }
        }
    }
};

deferred_response::deferred_response(std::function<void(response)> deliver)
    : state_(std::make_shared<state>())
{
    state_->deliver = std::move(deliver);
}

bool deferred_response::complete(response res) const
{
    if (!state_ || state_->done.exchange(true))
    {
        return false;
    }
    if (state_->deliver)
    {
        state_->deliver(std::move(res));
    }
    return true;
}

namespace
{

using details::connection_table;
using details::deadline_sweep;
using details::executor_type;
using details::timed_connection;
using details::timer_type;
using details::tracked_connection;
using socket_type = net::basic_stream_socket<tcp, executor_type>;
using acceptor_type = net::basic_socket_acceptor<tcp, executor_type>;

// Whether the event loops of the server that made a connection still exist: a deferred answer is
// handed to its connection only while they do.
struct liveness
{
    std::mutex mutex;
    bool open = true;
};

// What every connection of one open server shares; outlives the connections.
struct shared_state
{
    server_options options;
    request_observer observer;
    // HTTPS when set.
    std::shared_ptr<ssl::context> tls;
    std::shared_ptr<liveness> live = std::make_shared<liveness>();
};

// A connection's stream: plain TCP, or TLS over TCP.
socket_type& lowest(socket_type& stream)
{
    return stream;
}
socket_type& lowest(ssl::stream<socket_type>& stream)
{
    return stream.next_layer();
}

template <typename Handler>
void handshake(socket_type&, Handler&& handler)
{
    handler(boost::system::error_code{});
}
template <typename Handler>
void handshake(ssl::stream<socket_type>& stream, Handler&& handler)
{
    stream.async_handshake(ssl::stream_base::server, std::forward<Handler>(handler));
}

// How often the deadlines of a loop's connections are checked at most: a timeout is met at most this
// late (or a quarter of the shortest timeout, when that is less).
const std::chrono::milliseconds sweep_period{250};

// How often the connections waiting for a place look for one.
const std::chrono::milliseconds wait_period{20};

// How long a closing connection keeps reading (and discarding) what the peer still sends, so that
// the peer gets our last answer rather than a reset caused by unread data.
const std::chrono::milliseconds linger_timeout{2000};

// The Date of an answer made now. Every answer carries one; the text is made again only when the
// second changes, by each server thread for itself, so that a request pays no formatting and no lock.
beast::string_view current_date()
{
    struct cached
    {
        std::time_t second = -1;
        std::string text;
    };
    thread_local cached date;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != date.second)
    {
        date.second = now;
        date.text = http_date(now);
    }
    return date.text;
}

bool iequals(beast::string_view a, beast::string_view b)
{
    return beast::iequals(a, b);
}

template <typename Stream>
class session : public tracked_connection,
                public timed_connection,
                public std::enable_shared_from_this<session<Stream>>
{
    static constexpr bool is_tls = std::is_same<Stream, ssl::stream<socket_type>>::value;

public:
    session(Stream socket, std::shared_ptr<shared_state> state,
            std::shared_ptr<const request_handler> handler, std::shared_ptr<connection_table> table,
            std::string remote_address, std::shared_ptr<deadline_sweep> sweep)
        : tracked_connection(std::move(table), std::move(remote_address)), socket_(std::move(socket)),
          sweep_(std::move(sweep)), buffer_(state->options.max_header_bytes + 65536),
          state_(std::move(state)), handler_(std::move(handler))
    {
        boost::system::error_code ec;
        const auto local = lowest(socket_).local_endpoint(ec);
        if (!ec)
        {
            local_port_ = local.port();
        }
        request_.remote_address = this->address();
        request_.local_port = local_port_;
    }

    ~session() override { sweep_->remove(*this); }

    void start() override
    {
        net::dispatch(lowest(socket_).get_executor(),
                      [self = this->shared_from_this()] { self->begin([self] { self->read_request(); }); });
    }

    // Answers 503 and closes: the listener already has as many connections as it takes.
    void reject() override
    {
        net::dispatch(lowest(socket_).get_executor(), [self = this->shared_from_this()]
                      { self->begin([self] { self->fail(503, "too many connections; try again later"); }); });
    }

    void evict() override
    {
        net::post(lowest(socket_).get_executor(), [self = this->shared_from_this()] { self->close(); });
    }

private:
    // The TLS handshake (none for plain TCP), which counts against the first request's header
    // time; a connection whose handshake fails is closed without an answer.
    template <typename Next>
    void begin(Next next)
    {
        sweep_->add(*this);
        header_deadline_ = std::chrono::steady_clock::now() + state_->options.header_timeout;
        arm_until(header_deadline_);
        handshake(socket_,
                  [self = this->shared_from_this(), next](const boost::system::error_code& ec)
                  {
                      self->disarm();
                      if (ec)
                      {
                          self->close();
                          return;
                      }
                      if (is_tls)
                      {
                          self->handshake_done();
                      }
                      next();
                  });
    }

    // Timeouts cancel the pending operation instead of closing the socket, so that a request that
    // is late can still be answered (408) before the connection is closed.
    void arm(std::chrono::milliseconds timeout) { arm_until(std::chrono::steady_clock::now() + timeout); }

    void arm_until(std::chrono::steady_clock::time_point deadline)
    {
        timed_out_ = false;
        deadline_ = deadline;
    }

    void disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }

    void on_deadline() override
    {
        timed_out_ = true;
        boost::system::error_code ignored;
        lowest(socket_).cancel(ignored);
    }

    void read_request()
    {
        request_.method.clear();
        request_.target.clear();
        if (buffer_.size() != 0)
        {
            // A pipelined request: its header time starts now.
            if (!enter_header())
            {
                close();
                return;
            }
            restart_header_time();
            read_header();
            return;
        }
        // After the first request, a keep-alive connection waits idle and may give way to a new
        // connection meanwhile; the first request must come within the header time of the accept.
        if (first_request_)
        {
            arm_until(header_deadline_);
        }
        else
        {
            enter_idle();
            arm(state_->options.idle_timeout);
        }
        socket_.async_read_some(
            buffer_.prepare(8192),
            [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t n)
            {
                self->disarm();
                if (!self->enter_header())
                {
                    self->close();
                    return;
                }
                if (ec)
                {
                    // Nothing of a request had arrived: the connection ends quietly.
                    self->close();
                    return;
                }
                self->buffer_.commit(n);
                self->restart_header_time();
                self->read_header();
            });
    }

    void restart_header_time()
    {
        if (!first_request_)
        {
            header_deadline_ = std::chrono::steady_clock::now() + state_->options.header_timeout;
        }
    }

    void read_header()
    {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(state_->options.max_header_bytes));
        parser_->body_limit(state_->options.max_body_bytes);
        arm_until(header_deadline_);
        if (buffer_.size() != 0)
        {
            // The header is nearly always in the buffer already, having come in one piece: parsed here,
            // it is served at once instead of after a round through the event loop (a post, and one
            // more wait for events on the way).
            boost::system::error_code ec;
            buffer_.consume(parser_->put(buffer_.data(), ec));
            if (ec ? ec != bhttp::error::need_more : parser_->is_header_done())
            {
                on_header(ec);
                return;
            }
        }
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
        if (!header_done(!parser_->is_done()))
        {
            // It gave way to a new connection while its header came in.
            close();
            return;
        }
        first_request_ = false;
        const auto& msg = parser_->get();
        // Into the connection's own request, whose texts keep their room from one request to the next.
        request_.method.assign(msg.method_string().data(), msg.method_string().size());
        request_.target.assign(msg.target().data(), msg.target().size());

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
        body_start_ = std::chrono::steady_clock::now();
        read_body_part();
    }

    // Piece by piece, so that a chunked body's time grows with what has come.
    void read_body_part()
    {
        arm_until(body_deadline());
        bhttp::async_read_some(
            socket_, buffer_, *parser_,
            [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t)
            {
                self->disarm();
                if (ec)
                {
                    self->on_read_error(ec, "body");
                    return;
                }
                if (!self->parser_->is_done())
                {
                    self->body_progress(self->body_due());
                    self->read_body_part();
                    return;
                }
                if (!self->enter_busy())
                {
                    // It gave way to a new connection while its body came in.
                    self->close();
                    return;
                }
                self->handle();
            });
    }

    // A body must keep up a minimum rate as it comes, or a peer sending a byte now and then (or
    // announcing a large body and sending nothing) holds the connection for the whole body time: what
    // has come must have come by the end of the header time plus its length at that rate, and the
    // whole body never later than the body time after it began.
    std::chrono::steady_clock::time_point body_deadline() const
    {
        const auto& options = state_->options;
        const auto latest = body_start_ + options.body_timeout;
        if (options.min_body_rate == 0)
        {
            return latest;
        }
        // What has come so far, checked whenever more comes: a body that stops early is found out at
        // once, not at the end of the time its announced length would allow.
        const auto bytes = parser_->get().body().size();
        const double seconds = static_cast<double>(bytes) / static_cast<double>(options.min_body_rate);
        if (header_deadline_ >= latest ||
            seconds >= std::chrono::duration<double>(latest - header_deadline_).count())
        {
            return latest;
        }
        return header_deadline_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds));
    }

    // When what has come of the body would have been due at the minimum rate, counted from the end of
    // its header; with no rate, it is never ahead.
    std::chrono::steady_clock::time_point body_due() const
    {
        const auto rate = state_->options.min_body_rate;
        if (rate == 0)
        {
            return std::chrono::steady_clock::now();
        }
        const double seconds = static_cast<double>(parser_->get().body().size()) / static_cast<double>(rate);
        return body_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(std::min(seconds, 86400.0)));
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
        auto& req = request_;
        req.body = std::move(msg.body());
        // The fields of the last request are written over, so that their texts keep their room.
        std::size_t count = 0;
        for (const auto& field : msg)
        {
            if (count < req.headers.size())
            {
                req.headers[count].first.assign(field.name_string().data(), field.name_string().size());
                req.headers[count].second.assign(field.value().data(), field.value().size());
            }
            else
            {
                req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            ++count;
        }
        req.headers.resize(count);

        response res;
        bool deferred = false;
        // Called by the handler on this thread while it runs; the answer then comes through
        // on_deferred_answer, on this thread too.
        res.defer = [this, &deferred]
        {
            if (deferred)
            {
                throw std::logic_error("the answer of this request is already deferred");
            }
            deferred = true;
            return deferred_response(delivery());
        };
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
        if (deferred)
        {
            // Nothing more is read from the connection until the answer has been written, which keeps
            // pipelined answers in order (and the request in the parser until then).
            awaiting_answer_ = true;
            pending_ = std::move(req);
            // The next request is served in it again.
            req.remote_address = address();
            hold();
            return;
        }
        finish(req, std::move(res));
        // A large body is not kept while the connection waits for its next request.
        std::string().swap(req.body);
    }

    // How a deferred answer reaches this connection: posted to its thread while the server's event
    // loops exist, dropped otherwise (and when the connection has gone).
    std::function<void(response)> delivery()
    {
        std::weak_ptr<session> weak = this->shared_from_this();
        return [weak, executor = lowest(socket_).get_executor(), live = state_->live](response res)
        {
            std::lock_guard<std::mutex> lock(live->mutex);
            if (!live->open)
            {
                return;
            }
            net::post(executor,
                      [weak, res = std::move(res)]() mutable
                      {
                          if (const auto self = weak.lock())
                          {
                              self->on_deferred_answer(std::move(res));
                          }
                      });
        };
    }

    // Keeps the connection alive while it waits for a deferred answer (nothing else is pending on it
    // then): a wait of a timer of its own that never ends on its own, so that a server that closes
    // meanwhile drops it with the connection. Deferred answers are rare; other requests make no timer.
    void hold()
    {
        disarm();
        if (!hold_timer_)
        {
            hold_timer_.emplace(lowest(socket_).get_executor());
        }
        hold_timer_->expires_at(std::chrono::steady_clock::time_point::max());
        hold_timer_->async_wait([self = this->shared_from_this()](const boost::system::error_code&) {});
    }

    void on_deferred_answer(response res)
    {
        if (!awaiting_answer_)
        {
            return;
        }
        awaiting_answer_ = false;
        hold_timer_->cancel();
        const auto req = std::move(pending_);
        pending_ = request{};
        finish(req, std::move(res));
    }

    // Answers the request that is in the parser.
    void finish(const request& req, response res)
    {
        res.defer = nullptr;
        observe(req, res);
        const auto& msg = parser_->get();
        const bool keep = msg.keep_alive() && !res.close;
        write(std::move(res), keep, msg.version(), req.method == "HEAD");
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
        req.method = request_.method;
        req.target = request_.target;
        req.remote_address = address();
        req.local_port = local_port_;
        observe(req, res);
        write(std::move(res), false, 11, false);
    }

    void write(response res, bool keep_alive, unsigned version, bool head)
    {
        out_ = {};
        out_.version(version == 10 ? 10 : 11);
        out_.result(res.status);
        const char* const reason = reason_phrase(res.status);
        if (bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)) != reason)
        {
            // Only a phrase of our own is stored: the usual ones are known to the writer already.
            out_.reason(reason);
        }
        for (auto& field : res.headers)
        {
            out_.insert(field.first, field.second);
        }
        if (out_.find(bhttp::field::date) == out_.end())
        {
            out_.set(bhttp::field::date, current_date());
        }
        if (is_tls && out_.find(bhttp::field::strict_transport_security) == out_.end())
        {
            // Tells the client to come back over HTTPS only, for a year.
            out_.set(bhttp::field::strict_transport_security, "max-age=31536000");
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
    std::shared_ptr<deadline_sweep> sweep_;
    boost::optional<timer_type> hold_timer_;
    bool timed_out_ = false;
    std::chrono::steady_clock::time_point header_deadline_;
    std::chrono::steady_clock::time_point body_start_;
    bool first_request_ = true;
    beast::flat_buffer buffer_;
    boost::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    boost::optional<bhttp::response<bhttp::empty_body>> continue_;
    bhttp::response<bhttp::string_body> out_;
    bool keep_alive_ = false;
    std::array<char, 4096> discard_;
    std::shared_ptr<shared_state> state_;
    std::shared_ptr<const request_handler> handler_;
    unsigned short local_port_ = 0;
    // The request being served; it keeps the peer's address and this end's port throughout.
    request request_;
    // A deferred answer is awaited for this request.
    bool awaiting_answer_ = false;
    request pending_;
};

// One thread's event loop and the sweep of the deadlines of its connections.
struct event_loop
{
    net::io_context* context;
    std::shared_ptr<deadline_sweep> sweep;
};

class listener : public std::enable_shared_from_this<listener>
{
public:
    // Accepts on `home`'s thread and spreads the connections over `loops`.
    listener(net::io_context& home, std::vector<event_loop> loops, std::size_t first,
             std::shared_ptr<shared_state> state, std::shared_ptr<const request_handler> handler)
        : acceptor_(home.get_executor()), retry_timer_(home.get_executor()), wait_timer_(home.get_executor()),
          loops_(std::move(loops)), next_(first), state_(std::move(state)), handler_(std::move(handler)),
          table_(std::make_shared<connection_table>())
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
        const auto& loop = loops_[next_++ % loops_.size()];
        acceptor_.async_accept(*loop.context,
                               [self = this->shared_from_this(),
                                sweep = loop.sweep](const boost::system::error_code& ec, socket_type socket)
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
                                   self->take(std::move(socket), sweep);
                                   self->accept();
                               });
    }

private:
    // Serves the connection, or answers 503 when it is one too many.
    void take(socket_type socket, const std::shared_ptr<deadline_sweep>& sweep)
    {
        boost::system::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec)
        {
            // Gone already.
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto address = remote.address().to_string();
        if (state_->tls)
        {
            serve(std::make_shared<session<ssl::stream<socket_type>>>(
                ssl::stream<socket_type>(std::move(socket), *state_->tls), state_, handler_, table_,
                std::move(address), sweep));
        }
        else
        {
            serve(std::make_shared<session<socket_type>>(std::move(socket), state_, handler_, table_,
                                                         std::move(address), sweep));
        }
    }

    void serve(const std::shared_ptr<tracked_connection>& session)
    {
        details::admissions out;
        const bool waits = tracked_connection::admit(*table_, state_->options, session, out);
        carry_out(out);
        if (waits)
        {
            watch_waiting();
        }
    }

    // Those that gave way close before those that take their places start.
    static void carry_out(details::admissions& out)
    {
        for (const auto& connection : out.evicted)
        {
            connection->evict();
        }
        for (const auto& connection : out.admitted)
        {
            connection->start();
        }
        for (const auto& connection : out.refused)
        {
            connection->reject();
        }
    }

public:
    // The waiting connections, which the server lets go as it closes (they hold the table).
    std::vector<std::shared_ptr<tracked_connection>> drop_waiting()
    {
        return tracked_connection::drop_waiting(*table_);
    }

private:
    // While connections wait, looks a few times a tenth of a second for places that came free (their
    // connections ended) or stalled; a new connection and a request pay nothing for it.
    void watch_waiting()
    {
        if (watching_)
        {
            return;
        }
        watching_ = true;
        wait_timer_.expires_after(wait_period);
        wait_timer_.async_wait(
            [self = this->shared_from_this()](const boost::system::error_code& ec)
            {
                self->watching_ = false;
                if (ec)
                {
                    return;
                }
                details::admissions out;
                const bool more =
                    tracked_connection::admit_waiting(*self->table_, self->state_->options, out);
                carry_out(out);
                if (more)
                {
                    self->watch_waiting();
                }
            });
    }

    acceptor_type acceptor_;
    timer_type retry_timer_;
    // Armed while connections wait for a place (on the accepting thread, like watching_).
    timer_type wait_timer_;
    bool watching_ = false;
    std::vector<event_loop> loops_;
    std::size_t next_;
    std::shared_ptr<shared_state> state_;
    std::shared_ptr<const request_handler> handler_;
    std::shared_ptr<connection_table> table_;
};

// Every held connection takes a descriptor, and the soft limit is often far below the hard one.
void raise_descriptor_limit()
{
#if defined(__unix__) || defined(__APPLE__)
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       rlimit limit{};
                       if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
                       {
                           limit.rlim_cur = limit.rlim_max;
                           ::setrlimit(RLIMIT_NOFILE, &limit);
                       }
                   });
#endif
}

} // namespace

struct server::impl
{
    server_options options;
    request_observer observer;
    std::map<unsigned short, std::shared_ptr<const request_handler>> handlers;
    std::map<unsigned short, unsigned short> bound_ports;

    mutable std::mutex mutex;
    std::shared_ptr<shared_state> state;
    // One event loop per thread. The listeners accept on the first, which therefore goes first when
    // they are destroyed: a pending accept holds a socket of the loop it accepts into.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<executor_type>> work;
    // The deadline sweep of each loop; those that still have connections are let go with them.
    std::vector<std::shared_ptr<deadline_sweep>> sweeps;
    std::vector<std::shared_ptr<listener>> listeners;
    std::vector<std::thread> threads;

    bool is_open() const { return !contexts.empty(); }

    void stop()
    {
        if (contexts.empty())
        {
            return;
        }
        {
            // From now on deferred answers go nowhere.
            std::lock_guard<std::mutex> lock(state->live->mutex);
            state->live->open = false;
        }
        for (auto& context : contexts)
        {
            context->stop();
        }
        for (auto& thread : threads)
        {
            thread.join();
        }
        threads.clear();
        work.clear();
        for (auto& l : listeners)
        {
            // Let go now, while their loops still exist.
            l->drop_waiting();
        }
        listeners.clear();
        // Before the loops: a sweep's timer must not outlive its loop.
        sweeps.clear();
        // Destroying a loop destroys its pending operations and with them the connections.
        for (auto& context : contexts)
        {
            context.reset();
        }
        contexts.clear();
        state.reset();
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
    if (impl_->is_open())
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
    if (impl_->is_open())
    {
        return;
    }
    raise_descriptor_limit();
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
    impl_->state = state;
    const auto& o = impl_->options;
    const auto period = std::clamp(
        std::min({o.header_timeout, o.idle_timeout, o.body_timeout, o.write_timeout, linger_timeout}) / 4,
        std::chrono::milliseconds(1), sweep_period);
    std::vector<event_loop> loops;
    for (unsigned i = 0; i < threads; ++i)
    {
        impl_->contexts.push_back(std::make_unique<net::io_context>(1));
        impl_->work.push_back(net::make_work_guard(impl_->contexts.back()->get_executor()));
        impl_->sweeps.push_back(
            std::make_shared<deadline_sweep>(impl_->contexts.back()->get_executor(), period));
        loops.push_back({impl_->contexts.back().get(), impl_->sweeps.back()});
    }
    try
    {
        std::size_t first = 0;
        for (const auto& entry : impl_->handlers)
        {
            auto l = std::make_shared<listener>(*loops.front().context, loops, first++, state, entry.second);
            l->bind(impl_->options.address, entry.first);
            impl_->bound_ports[entry.first] = l->port();
            impl_->listeners.push_back(l);
        }
        for (auto& l : impl_->listeners)
        {
            l->accept();
        }
        for (const auto& loop : loops)
        {
            impl_->threads.emplace_back(
                [context = loop.context, on_start = impl_->options.on_thread_start]
                {
                    if (on_start)
                    {
                        on_start(
                            [context](std::chrono::milliseconds delay, std::function<void()> task)
                            {
                                auto timer = std::make_shared<net::steady_timer>(*context, delay);
                                timer->async_wait(
                                    [timer, task = std::move(task)](const boost::system::error_code& error)
                                    {
                                        if (!error)
                                        {
                                            task();
                                        }
                                    });
                            });
                    }
                    for (;;)
                    {
                        try
                        {
                            context->run();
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
        // The sweeps go before their loops.
        loops.clear();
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
    return impl_->is_open();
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
