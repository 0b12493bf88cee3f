#pragma once

// The "nmos" section of the host tests' configurations. A host that runs opens the node's
// listeners, and tests run side by side, so every configuration gets loopback ports of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvane::halvistra::test
{

inline int free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
    {
        throw std::runtime_error("cannot open a socket to find a free port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

inline std::string test_nmos_section()
{
    const auto node_port = std::to_string(free_loopback_port());
    const auto connection_port = std::to_string(free_loopback_port());
    return R"("nmos": {"uuid_seed": "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29", "host_ip": "127.0.0.1", )"
           R"("node_api_port": )" +
           node_port + R"(, "manifest_port": )" + node_port + R"(, "connection_api_port": )" +
           connection_port + "}";
}

} // namespace quorvane::halvistra::test
