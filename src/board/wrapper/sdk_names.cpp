#include "board/wrapper/sdk_names.h"

#include "tessaline/tessaline.h"

#include <cstdio>

namespace Quorvane::Wrapper
{

namespace
{

std::string name_or_id(const char* text, std::uint32_t id)
{
    if (text != nullptr)
    {
        return text;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<unsigned int>(id));
    return buffer;
}

} // namespace

std::string core_board_property_name(std::uint32_t id)
{
    return name_or_id(TLX_CORE_BOARDPROPERTY_ToString(id), id);
}

std::string core_board_capability_name(std::uint32_t id)
{
    return name_or_id(TLX_CORE_BOARD_CAPABILITY_ToString(id), id);
}

std::string core_channel_property_name(std::uint32_t id)
{
    return name_or_id(TLX_CORE_CHANNELPROPERTY_ToString(id), id);
}

std::string ip_board_property_name(std::uint32_t id)
{
    return name_or_id(TLX_IP_BRD_BOARDPROPERTY_ToString(id), id);
}

std::string ip_board_capability_name(std::uint32_t id)
{
    return name_or_id(TLX_IP_BOARD_CAPABILITY_ToString(id), id);
}

std::string ip_interface_property_name(std::uint32_t id)
{
    return name_or_id(TLX_IP_INTERFACEPROPERTY_ToString(id), id);
}

std::string sdi_board_property_name(std::uint32_t id)
{
    return name_or_id(TLX_SDI_BOARDPROPERTY_ToString(id), id);
}

std::string sdi_board_capability_name(std::uint32_t id)
{
    return name_or_id(TLX_SDI_BOARD_CAPABILITY_ToString(id), id);
}

std::string keyer_board_capability_name(std::uint32_t id)
{
    return name_or_id(TLX_KEYER_BOARD_CAPABILITY_ToString(id), id);
}

} // namespace Quorvane::Wrapper
