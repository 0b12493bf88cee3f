#pragma once

// The "nmos" section of the host tests' configurations. A host that runs opens the node's
// listeners, and tests run side by side, so every configuration gets loopback ports of its own.

#include <string>

#include "free_port.h"

namespace quorvane::halvistra::test
{

inline std::string test_nmos_section()
{
    const auto node_port = std::to_string(test_support::free_port());
    const auto connection_port = std::to_string(test_support::free_port());
    return R"("nmos": {"uuid_seed": "5a0e4f76-3d1c-4b8e-9f21-7c6d5e4b3a29", "host_ip": "127.0.0.1", )"
           R"("node_api_port": )" +
           node_port + R"(, "manifest_port": )" + node_port + R"(, "connection_api_port": )" +
           connection_port + "}";
}

} // namespace quorvane::halvistra::test
