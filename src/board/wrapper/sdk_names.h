#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace Quorvane::Wrapper
{

// The readable name of an id: the SDK's text, or the id's hexadecimal value ("0x%08X") when the SDK
// gives none, so a message still says what was read. A name is fetched for every property read and
// read only when the read fails, so it is held in place, without the heap; pass it on as it is made
// (a view of it lives as long as the name).
class SdkName
{
public:
    SdkName(const char* text, std::uint32_t id);

    std::string_view view() const { return text_ != nullptr ? std::string_view(text_) : generated_.data(); }
    operator std::string_view() const { return view(); }

private:
    const char* text_;
    std::array<char, 11> generated_{};
};

// The SDK's readable names of property and capability ids, one function per id family.
SdkName core_board_property_name(std::uint32_t id);
SdkName core_board_capability_name(std::uint32_t id);
SdkName core_channel_property_name(std::uint32_t id);
SdkName ip_board_property_name(std::uint32_t id);
SdkName ip_board_capability_name(std::uint32_t id);
SdkName ip_interface_property_name(std::uint32_t id);
SdkName sdi_board_property_name(std::uint32_t id);
SdkName sdi_board_capability_name(std::uint32_t id);
SdkName keyer_board_capability_name(std::uint32_t id);

} // namespace Quorvane::Wrapper
