#pragma once

// What the benchmarks need to talk to a node on loopback: a free port and a blocking keep-alive
// HTTP/1.1 client that reads answers by their Content-Length (no chunked answers: the node never
// sends them).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "free_port.h"

namespace bench
{

using test_support::free_port;

class LoopbackHttpClient
{
public:
    explicit LoopbackHttpClient(unsigned short port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        {
            throw std::runtime_error("cannot connect");
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LoopbackHttpClient() { ::close(fd_); }
    LoopbackHttpClient(const LoopbackHttpClient&) = delete;
    LoopbackHttpClient& operator=(const LoopbackHttpClient&) = delete;

    // Sends one request given whole and returns the status and body of its answer.
    std::pair<int, std::string> send_request(const std::string& request)
    {
        std::string body;
        const int status = round_trip(request, &body);
        return {status, body};
    }

    // The same, for the status alone: the answer's body is skipped, not copied, so that a
    // throughput measurement of large answers does not measure our own copying.
    int send_for_status(const std::string& request) { return round_trip(request, nullptr); }

    // Sends one request built from its parts (a JSON body when there is one).
    std::pair<int, std::string> exchange(const std::string& method, const std::string& path,
                                         const std::string& body)
    {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!body.empty())
        {
            request +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return send_request(request + "\r\n" + body);
    }

private:
    int round_trip(const std::string& request, std::string* body)
    {
        std::size_t sent = 0;
        while (sent < request.size())
        {
            const auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
            {
                throw std::runtime_error("send failed");
            }
            sent += static_cast<std::size_t>(n);
        }
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        {
            fill();
        }
        std::size_t length = 0;
        const auto length_at = buffer_.find("Content-Length: ");
        if (length_at != std::string::npos && length_at < end)
        {
            length = std::stoul(buffer_.substr(length_at + 16));
        }
        const int status = std::atoi(buffer_.c_str() + 9);
        while (buffer_.size() < end + 4 + length)
        {
            fill();
        }
        if (body != nullptr)
        {
            body->assign(buffer_, end + 4, length);
        }
        buffer_.erase(0, end + 4 + length);
        return status;
    }

    void fill()
    {
        char chunk[65536];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
        {
            throw std::runtime_error("connection ended");
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    int fd_;
    std::string buffer_;
};

// PATCH of a receiver's staged endpoint with "activate_immediate" and a multicast address that
// differs with `i`, so that each one changes the receiver. Ends the program unless it is answered
// 200; returns the round trip in milliseconds.
inline double timed_immediate_activation(LoopbackHttpClient& c, const std::string& staged_path, int i)
{
    const std::string body = R"({"master_enable": true, "activation": {"mode": "activate_immediate"},)"
                             R"( "transport_params": [{"multicast_ip": "239.50.)" +
                             std::to_string((i / 250) % 250) + "." + std::to_string(i % 250 + 1) +
                             R"(", "destination_port": 5004}]})";
    const auto start = std::chrono::steady_clock::now();
    const auto [status, answer] = c.exchange("PATCH", staged_path, body);
    const auto took = std::chrono::steady_clock::now() - start;
    if (status != 200)
    {
        std::fprintf(stderr, "PATCH answered %d: %s\n", status, answer.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(took).count();
}

} // namespace bench
