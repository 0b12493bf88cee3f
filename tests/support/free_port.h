#pragma once

// Loopback TCP ports for servers that tests and benchmarks start. Tests run side by side, so no
// port can be fixed: the kernel names one that is free at the moment of asking. It could name the
// same port twice to one process once the first is closed again, which would make a node's two
// listeners clash; a process is therefore never given the same port twice.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stdexcept>

namespace test_support
{

inline unsigned short free_port()
{
    static std::mutex mutex;
    static std::set<unsigned short> given;
    std::lock_guard<std::mutex> lock(mutex);
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
        {
            throw std::runtime_error("cannot open a socket to find a free port");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        ::close(fd);
        if (!bound)
        {
            throw std::runtime_error("cannot find a free loopback port");
        }
        if (given.insert(ntohs(address.sin_port)).second)
        {
            return ntohs(address.sin_port);
        }
    }
    throw std::runtime_error("cannot find a loopback port that this process was not given before");
}

} // namespace test_support
