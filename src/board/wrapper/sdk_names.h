#pragma once

#include <cstdint>
#include <string>

namespace Quorvane::Wrapper
{

// The SDK's readable names of property and capability ids, one function per id family. An id
// the SDK gives no text for is named by its hexadecimal value, so a message still says what
// was read.
std::string core_board_property_name(std::uint32_t id);
std::string core_board_capability_name(std::uint32_t id);
std::string core_channel_property_name(std::uint32_t id);
std::string ip_board_property_name(std::uint32_t id);
std::string ip_board_capability_name(std::uint32_t id);
std::string ip_interface_property_name(std::uint32_t id);
std::string sdi_board_property_name(std::uint32_t id);
std::string sdi_board_capability_name(std::uint32_t id);
std::string keyer_board_capability_name(std::uint32_t id);

} // namespace Quorvane::Wrapper
