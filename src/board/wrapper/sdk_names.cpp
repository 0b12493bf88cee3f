/*
 * Turns numeric board, channel and interface ids into text by asking the SDK's own string function
 * for that id family. Each lookup hands both the returned pointer and the id to SdkName, so the
 * number is still at hand when the pointer is null. The SDK's text is kept as a pointer, not
 * copied.
 */
#include "board/wrapper/sdk_names.h"

#include "tessaline/tessaline.h"

#include <cstdio>

namespace Quorvane::Wrapper
{

SdkName::SdkName(const char* text, std::uint32_t id) : text_(text)
{
    if (text_ == nullptr)
    {
        // Ten characters and the terminator fill the 11-byte array exactly: id 42 gives
        // "0x0000002A".
        std::snprintf(generated_.data(), generated_.size(), "0x%08X", static_cast<unsigned int>(id));
    }
}

SdkName core_board_property_name(std::uint32_t id)
{
    return SdkName(TLX_CORE_BOARDPROPERTY_ToString(id), id);
}

SdkName core_board_capability_name(std::uint32_t id)
{
    return SdkName(TLX_CORE_BOARD_CAPABILITY_ToString(id), id);
}

SdkName core_channel_property_name(std::uint32_t id)
{
    return SdkName(TLX_CORE_CHANNELPROPERTY_ToString(id), id);
}

SdkName ip_board_property_name(std::uint32_t id)
{
    return SdkName(TLX_IP_BRD_BOARDPROPERTY_ToString(id), id);
}

SdkName ip_board_capability_name(std::uint32_t id)
{
    return SdkName(TLX_IP_BOARD_CAPABILITY_ToString(id), id);
}

SdkName ip_interface_property_name(std::uint32_t id)
{
    return SdkName(TLX_IP_INTERFACEPROPERTY_ToString(id), id);
}

SdkName sdi_board_property_name(std::uint32_t id)
{
    return SdkName(TLX_SDI_BOARDPROPERTY_ToString(id), id);
}

SdkName sdi_board_capability_name(std::uint32_t id)
{
    return SdkName(TLX_SDI_BOARD_CAPABILITY_ToString(id), id);
}

SdkName keyer_board_capability_name(std::uint32_t id)
{
    return SdkName(TLX_KEYER_BOARD_CAPABILITY_ToString(id), id);
}

} // namespace Quorvane::Wrapper
