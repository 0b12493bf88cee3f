#pragma once

// Loopback TCP ports for servers that tests and benchmarks start. Tests run side by side, so no
// port can be fixed. A port the kernel hands out for bind(0) lies in the ephemeral range, where every
// outgoing connection of every other test (some open a thousand at once) takes its local port too,
// so such a port could be gone again by the time the server binds it. Ports are therefore drawn at
// random below the ephemeral range and checked free. A process is never given the same port twice,
// which would make a node's two listeners clash.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace test_support
{

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
inline unsigned int ephemeral_port_start()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned int low = 0;
    if (!(range >> low) || low < 12000)
    {
        low = 32768;
    }
    return low;
}

inline unsigned short free_port()
{
    static std::mutex mutex;
    static std::set<unsigned short> given;
    static std::mt19937 random(std::random_device{}());
    std::lock_guard<std::mutex> lock(mutex);
    std::uniform_int_distribution<unsigned int> pick(10000, ephemeral_port_start() - 1);
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const auto port = static_cast<unsigned short>(pick(random));
        if (given.count(port) != 0)
        {
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
        {
            throw std::runtime_error("cannot open a socket to find a free port");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound)
        {
            given.insert(port);
            return port;
        }
    }
    throw std::runtime_error("cannot find a free loopback port below the ephemeral range");
}

} // namespace test_support
