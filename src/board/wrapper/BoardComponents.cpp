/*
 * Constructors of the board components that need more than a plain member list. They fix the
 * direction of each connector, take over the maps of nested components, and turn an FPGA index
 * into a version kind. Asi and Dv fill their own map, while the channel connectors and Sdi receive
 * one that the creator has already filled.
 */
#include "board/wrapper/BoardComponents.h"

#include "board/wrapper/ApiException.h"

#include <utility>

namespace Quorvane::Wrapper::BoardComponents
{

Connector::Connector(std::uint32_t channel_index, std::uint32_t direction, IChannelPropertyManager* chm)
    : channel_index(channel_index), direction(direction), chm(chm)
{
}

// Takes ownership of the map, which may be empty when the channel's type has no connector of its
// own.
RxConnector::RxConnector(std::uint32_t channel_index, IChannelPropertyManager* chm,
                         std::unique_ptr<IComponentMap> map)
    : Connector(channel_index, direction_rx, chm), components(std::move(map))
{
}

TxConnector::TxConnector(std::uint32_t channel_index, IChannelPropertyManager* chm,
                         std::unique_ptr<IComponentMap> map)
    : Connector(channel_index, direction_tx, chm), components(std::move(map))
{
}

RxSdiConnector::RxSdiConnector(std::uint32_t channel_index, IChannelPropertyManager* chm)
    : Connector(channel_index, direction_rx, chm)
{
}

RxIpConnector::RxIpConnector(std::uint32_t channel_index, IChannelPropertyManager* chm)
    : Connector(channel_index, direction_rx, chm)
{
}

TxIpConnector::TxIpConnector(std::uint32_t channel_index, IChannelPropertyManager* chm)
    : Connector(channel_index, direction_tx, chm)
{
}

RxDvConnector::RxDvConnector(std::uint32_t channel_index, IChannelPropertyManager* chm, IHandleManager* hm)
    : Connector(channel_index, direction_rx, chm), hm(hm)
{
}

TxDvConnector::TxDvConnector(std::uint32_t channel_index, IChannelPropertyManager* chm, IHandleManager* hm)
    : Connector(channel_index, direction_tx, chm), hm(hm)
{
}

// The Gpio is added without a probe, so every Asi has one. The body can use components because the
// initializer list has already built it.
Asi::Asi(IHandleManager* hm, IPropertyManager* pm, ICapabilityManager* cm)
    : hm(hm), pm(pm), cm(cm), components(make_component_map())
{
    add_component(*components, std::make_unique<AsiComponents::Gpio>(hm));
}

// As with Asi, the nested component is unconditional: each Dv holds an Edid.
Dv::Dv(IHandleManager* hm, IPropertyManager* pm, ICapabilityManager* cm)
    : hm(hm), pm(pm), cm(cm), components(make_component_map())
{
    add_component(*components, std::make_unique<DvComponents::Edid>(hm, cm));
}

// What the map holds depends on the board, so create_sdi probes and fills it beforehand.
Sdi::Sdi(IHandleManager* hm, IPropertyManager* pm, ICapabilityManager* cm, std::unique_ptr<IComponentMap> map)
    : hm(hm), pm(pm), cm(cm), components(std::move(map))
{
}

namespace
{
// An index cannot simply be cast to a kind: index 1 would become VersionKind::arm, whose value is
// 1, whereas fpga1 is 3.
VersionKind fpga_version_kind(std::uint32_t fpga_index)
{
    switch (fpga_index)
    {
    case 0:
        return VersionKind::fpga0;
    case 1:
        return VersionKind::fpga1;
    default:
        throw UnavailableResource("Unsupported FPGA index");
    }
}
} // namespace

// The mapping runs before the base is constructed, so a bad index throws without leaving a
// component behind.
FpgaVersion::FpgaVersion(std::uint32_t fpga_index, IPropertyManager* pm)
    : ComponentVersion(fpga_version_kind(fpga_index), pm)
{
}

} // namespace Quorvane::Wrapper::BoardComponents
