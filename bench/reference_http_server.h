/*
 * Serves a fixed table of JSON bodies on loopback. The constructor starts listening on the first
 * context, and each accepted connection becomes a session bound to the next context in turn. A
 * session then drives itself: read a request, look up its target, write the answer, and read again
 * while the connection is kept alive. Sessions share only the table, which is const, so they need
 * no lock.
 */
#pragma once

// The reference that the node server's figures are divided by: a trivial HTTP/1.1 keep-alive server
// over Beast in its fastest form, one io_context per thread with the connections spread over them
// in turn, so that a connection's requests never leave its thread. It answers a fixed body per path
// (the same bytes the node serves there) and 404 elsewhere; it parses and builds its messages the
// way any Beast server does, and does nothing else.

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bench
{

// Needs at least one thread, since the acceptor lives on the first context.
class ReferenceHttpServer
{
public:
    // bodies: path -> the JSON text answered there.
    ReferenceHttpServer(unsigned threads, std::map<std::string, std::string> bodies)
        : bodies_(std::make_shared<const std::map<std::string, std::string>>(std::move(bodies)))
    {
        for (unsigned i = 0; i < threads; ++i)
        {
            contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        }
        acceptor_ = std::make_unique<tcp::acceptor>(
            *contexts_[0], tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        // The first accept is queued before any thread runs. Later ones start from its handler on
        // the first context's thread, so next_ needs no lock.
        accept();
        for (auto& context : contexts_)
        {
            // Without the guard, run() would return at once on a context that has no connection
            // yet, and its thread would end.
            guards_.emplace_back(boost::asio::make_work_guard(*context));
            threads_.emplace_back(
                [ioc = context.get()]
                {
                    pthread_setname_np(pthread_self(), "reference");
                    ioc->run();
                });
        }
    }

    // stop() makes run() return despite the guards, so the joins can finish.
    ~ReferenceHttpServer()
    {
        for (auto& context : contexts_)
        {
            context->stop();
        }
        for (auto& thread : threads_)
        {
            thread.join();
        }
    }

    ReferenceHttpServer(const ReferenceHttpServer&) = delete;
    ReferenceHttpServer& operator=(const ReferenceHttpServer&) = delete;

    unsigned short port() const { return acceptor_->local_endpoint().port(); }

private:
    using tcp = boost::asio::ip::tcp;

    // Each pending operation's handler holds a shared pointer to the session. When an error or a
    // closing answer starts no new operation, the last pointer goes and the socket closes with it.
    class Session : public std::enable_shared_from_this<Session>
    {
    public:
        Session(tcp::socket socket, std::shared_ptr<const std::map<std::string, std::string>> bodies)
            : socket_(std::move(socket)), bodies_(std::move(bodies))
        {
        }

        void read()
        {
            // Beast needs an empty message to read into. buffer_ is kept, as it may already hold
            // the start of the next request.
            request_ = {};
            boost::beast::http::async_read(
                socket_, buffer_, request_,
                [self = shared_from_this()](boost::system::error_code ec, std::size_t)
                {
                    if (!ec)
                    {
                        self->answer();
                    }
                });
        }

    private:
        void answer()
        {
            namespace http = boost::beast::http;
            response_ = {};
            // Set before keep_alive(), which picks the Connection header by version: HTTP/1.0
            // needs an explicit keep-alive, 1.1 only an explicit close.
            response_.version(request_.version());
            response_.keep_alive(request_.keep_alive());
            // The whole target must match, query string included; the method is not looked at.
            const auto found = bodies_->find(std::string(request_.target()));
            if (found == bodies_->end())
            {
                response_.result(http::status::not_found);
            }
            else
            {
                response_.result(http::status::ok);
                response_.set(http::field::content_type, "application/json");
                response_.body() = found->second;
            }
            // Sets Content-Length from the body, so it must follow the body's assignment; a 404
            // gets 0.
            response_.prepare_payload();
            http::async_write(socket_, response_,
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t)
                              {
                                  if (!ec && self->response_.keep_alive())
                                  {
                                      self->read();
                                  }
                              });
        }

        tcp::socket socket_;
        std::shared_ptr<const std::map<std::string, std::string>> bodies_;
        boost::beast::flat_buffer buffer_;
        boost::beast::http::request<boost::beast::http::string_body> request_;
        boost::beast::http::response<boost::beast::http::string_body> response_;
    };

    void accept()
    {
        // With 3 threads, connections go to contexts 0, 1, 2, 0 and so on.
        auto& context = *contexts_[next_++ % contexts_.size()];
        acceptor_->async_accept(context,
                                [this](boost::system::error_code ec, tcp::socket socket)
                                {
                                    if (ec)
                                    {
                                        return;
                                    }
                                    // Passing ec keeps a failure here from throwing out of run().
                                    socket.set_option(tcp::no_delay(true), ec);
                                    std::make_shared<Session>(std::move(socket), bodies_)->read();
                                    accept();
                                });
    }

    std::shared_ptr<const std::map<std::string, std::string>> bodies_;
    // Declared before the guards and the acceptor, so that it is destroyed after them.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::size_t next_ = 0;
    std::vector<std::thread> threads_;
};

} // namespace bench
