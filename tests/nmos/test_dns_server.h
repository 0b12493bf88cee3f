#pragma once

// A small authoritative DNS server over UDP for the records of a test zone: enough for a DNS-SD
// daemon's unicast browsing (PTR, SRV, TXT) and for the host lookups that follow (A). It answers
// only from the records it holds: NXDOMAIN for a name it has nothing for, an empty answer for a type
// it lacks at a name it knows. It binds in the network namespace of the thread that makes it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dns_test
{

enum record_type : std::uint16_t
{
    a = 1,
    ptr = 12,
    txt = 16,
    srv = 33
};

class server
{
public:
    // Listens on the IPv4 address and port (53 is what resolvers and DNS-SD daemons ask).
    explicit server(const std::string& address, unsigned short port = 53)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::pipe2(wake_, O_CLOEXEC) != 0)
        {
            const auto error = errno;
            close_all();
            throw std::runtime_error("the test DNS server cannot listen on " + address + ":" +
                                     std::to_string(port) + " (errno " + std::to_string(error) + ")");
        }
        thread_ = std::thread([this] { run(); });
    }

    ~server()
    {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
        close_all();
    }

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    void add_ptr(const std::string& name, const std::string& target) { add(name, ptr, encode_name(target)); }

    void add_srv(const std::string& name, unsigned short port, const std::string& target,
                 unsigned short priority = 0, unsigned short weight = 0)
    {
        std::string data;
        put16(data, priority);
        put16(data, weight);
        put16(data, port);
        add(name, srv, data + encode_name(target));
    }

    // Each string one "key=value" item.
    void add_txt(const std::string& name, const std::vector<std::string>& items)
    {
        std::string data;
        for (const auto& item : items)
        {
            data += static_cast<char>(item.size());
            data += item;
        }
        add(name, txt, data);
    }

    void add_a(const std::string& name, const std::string& ipv4)
    {
        in_addr address{};
        if (::inet_pton(AF_INET, ipv4.c_str(), &address) != 1)
        {
            throw std::invalid_argument("not an IPv4 address: " + ipv4);
        }
        add(name, a, std::string(reinterpret_cast<const char*>(&address), 4));
    }

    // Every question asked so far: the name (lower case, with the final dot) and the type.
    std::vector<std::pair<std::string, std::uint16_t>> questions() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return questions_;
    }

    bool asked(const std::string& name, std::uint16_t type) const
    {
        const auto all = questions();
        return std::find(all.begin(), all.end(), std::make_pair(canonical(name), type)) != all.end();
    }

private:
    static void put16(std::string& out, unsigned int value)
    {
        out += static_cast<char>((value >> 8) & 0xFF);
        out += static_cast<char>(value & 0xFF);
    }

    static std::string canonical(std::string name)
    {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name.empty() || name.back() != '.')
        {
            name += '.';
        }
        return name;
    }

    // The wire form of a dotted name (the test's names have no dots inside their labels).
    static std::string encode_name(const std::string& name)
    {
        std::string out;
        std::size_t at = 0;
        const auto text = canonical(name);
        while (at < text.size())
        {
            const auto dot = text.find('.', at);
            const auto label = text.substr(at, dot - at);
            if (label.empty() || label.size() > 63)
            {
                throw std::invalid_argument("bad DNS name: " + name);
            }
            out += static_cast<char>(label.size());
            out += name.substr(at, label.size()); // the case as given
            at = dot + 1;
        }
        return out + '\0';
    }

    void add(const std::string& name, std::uint16_t type, const std::string& data)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[canonical(name)].emplace_back(type, data);
    }

    // The answer to one query, or nothing for a packet that is not one.
    std::string answer(const std::string& query)
    {
        if (query.size() < 12 || (static_cast<unsigned char>(query[2]) & 0x80) != 0)
        {
            return {};
        }
        // The first question: labels up to the root, then type and class.
        std::size_t at = 12;
        std::string name;
        for (;;)
        {
            if (at >= query.size())
            {
                return {};
            }
            const auto length = static_cast<unsigned char>(query[at]);
            if (length == 0)
            {
                ++at;
                break;
            }
            if (length > 63 || at + 1 + length > query.size())
            {
                return {};
            }
            name += query.substr(at + 1, length) + ".";
            at += 1 + length;
        }
        if (at + 4 > query.size())
        {
            return {};
        }
        const std::string question = query.substr(12, at + 4 - 12);
        const auto type = static_cast<std::uint16_t>((static_cast<unsigned char>(query[at]) << 8) |
                                                     static_cast<unsigned char>(query[at + 1]));
        name = canonical(name.empty() ? "." : name);

        std::vector<std::string> answers;
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            questions_.emplace_back(name, type);
            const auto found = records_.find(name);
            if (found != records_.end())
            {
                known = true;
                for (const auto& record : found->second)
                {
                    if (record.first == type)
                    {
                        std::string rr = encode_name(name);
                        put16(rr, type);
                        put16(rr, 1); // IN
                        put16(rr, ttl >> 16);
                        put16(rr, ttl & 0xFFFF);
                        put16(rr, static_cast<unsigned int>(record.second.size()));
                        answers.push_back(rr + record.second);
                    }
                }
            }
        }
        std::string reply = query.substr(0, 2); // the query's id
        // A response, authoritative, the query's "recursion desired" bit; NXDOMAIN for unknown names.
        reply += static_cast<char>(0x84 | (static_cast<unsigned char>(query[2]) & 0x01));
        reply += static_cast<char>(known ? 0x00 : 0x03);
        put16(reply, 1);
        put16(reply, static_cast<unsigned int>(answers.size()));
        put16(reply, 0);
        put16(reply, 0);
        reply += question;
        for (const auto& rr : answers)
        {
            reply += rr;
        }
        return reply;
    }

    void run()
    {
        for (;;)
        {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            {
                return;
            }
            if (fds[1].revents != 0)
            {
                return;
            }
            if (fds[0].revents == 0)
            {
                continue;
            }
            char buffer[1500];
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            const auto n =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n <= 0)
            {
                continue;
            }
            const auto reply = answer(std::string(buffer, static_cast<std::size_t>(n)));
            if (!reply.empty())
            {
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
            }
        }
    }

    void close_all()
    {
        for (int* fd : {&fd_, &wake_[0], &wake_[1]})
        {
            if (*fd >= 0)
            {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::pair<std::uint16_t, std::string>>> records_;
    std::vector<std::pair<std::string, std::uint16_t>> questions_;
    // The time to live of the answers, in seconds: an hour, as the daemon that caches the answers
    // lives no longer than its test.
    static constexpr std::uint32_t ttl = 3600;
};

} // namespace dns_test
