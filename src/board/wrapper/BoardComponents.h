/*
 * Component types that describe the parts of a board as plain records: an index or kind where one
 * is needed, plus the managers through which the part is reached. Containers such as RxConnector,
 * Asi, Dv and Sdi own a further map, so the components form a tree below the board's own map.
 * Manager pointers are borrowed, nested maps are owned. The types do no hardware access
 * themselves; the creators decide which of them exist.
 */
#pragma once

#include "board/wrapper/ComponentMap.h"

#include <cstdint>
#include <memory>

namespace Quorvane::Wrapper
{

// Forward declarations are enough because the components only store pointers. Code that calls
// through such a pointer has to include the managers' own header.
class IHandleManager;
class IPropertyManager;
class IChannelPropertyManager;
class ICapabilityManager;

// What a board offers besides its IP side. These components record what the open found; the
// managers they refer to belong to the Board and outlive them.
namespace BoardComponents
{

// Direction of a channel as the SDK numbers it.
constexpr std::uint32_t direction_rx = 0;
constexpr std::uint32_t direction_tx = 1;

// Common part of the channel components and of the typed connectors nested in them. Both levels
// carry the same channel index and direction, so either can address the channel by itself.
class Connector : public IComponent
{
public:
    Connector(std::uint32_t channel_index, std::uint32_t direction, IChannelPropertyManager* chm);

    // Counted from 0 separately for each direction, so receive channel 0 and transmit channel 0
    // both exist on a board that has both. Only the pair with direction identifies a channel.
    std::uint32_t channel_index;
    std::uint32_t direction;
    IChannelPropertyManager* chm;
};

// One channel of the board, holding at most one connector of the channel's kind.
class RxConnector : public Connector
{
public:
    RxConnector(std::uint32_t channel_index, IChannelPropertyManager* chm,
                std::unique_ptr<IComponentMap> map);

    // Empty for a channel type without a receive connector, for example TLX_CHANNELTYPE_ASI.
    std::unique_ptr<IComponentMap> components;
};

// Counterpart for transmit channels. There is no SDI connector for this direction, so an SDI
// output is a TxConnector with an empty map.
class TxConnector : public Connector
{
public:
    TxConnector(std::uint32_t channel_index, IChannelPropertyManager* chm,
                std::unique_ptr<IComponentMap> map);

    std::unique_ptr<IComponentMap> components;
};

class RxSdiConnector : public Connector
{
public:
    RxSdiConnector(std::uint32_t channel_index, IChannelPropertyManager* chm);
};

class RxIpConnector : public Connector
{
public:
    RxIpConnector(std::uint32_t channel_index, IChannelPropertyManager* chm);
};

class TxIpConnector : public Connector
{
public:
    TxIpConnector(std::uint32_t channel_index, IChannelPropertyManager* chm);
};

// The DV connectors keep the handle manager as well, which the SDI and IP connectors do without.
class RxDvConnector : public Connector
{
public:
    RxDvConnector(std::uint32_t channel_index, IChannelPropertyManager* chm, IHandleManager* hm);

    IHandleManager* hm;
};

class TxDvConnector : public Connector
{
public:
    TxDvConnector(std::uint32_t channel_index, IChannelPropertyManager* chm, IHandleManager* hm);

    IHandleManager* hm;
};

namespace AsiComponents
{
class Gpio : public IComponent
{
public:
    explicit Gpio(IHandleManager* hm) : hm(hm) {}

    IHandleManager* hm;
};
} // namespace AsiComponents

// Exists once for the whole board when at least one channel can carry ASI, whichever channel that
// is.
class Asi : public IComponent
{
public:
    Asi(IHandleManager* hm, IPropertyManager* pm, ICapabilityManager* cm);

    IHandleManager* hm;
    IPropertyManager* pm;
    ICapabilityManager* cm;
    // Built by the constructor and holding the Gpio from the start.
    std::unique_ptr<IComponentMap> components;
};

namespace DvComponents
{
class Edid : public IComponent
{
public:
    Edid(IHandleManager* hm, ICapabilityManager* cm) : hm(hm), cm(cm) {}

    IHandleManager* hm;
    ICapabilityManager* cm;
};
} // namespace DvComponents

// Board-wide like Asi, and present when a channel has one of the DV types that create_dv lists.
class Dv : public IComponent
{
public:
    Dv(IHandleManager* hm, IPropertyManager* pm, ICapabilityManager* cm);

    IHandleManager* hm;
    IPropertyManager* pm;
    ICapabilityManager* cm;
    std::unique_ptr<IComponentMap> components;
};

namespace SdiComponents
{
// One genlock input that the board reported as available.
class Genlock : public IComponent
{
public:
    Genlock(std::uint32_t genlock_index, IPropertyManager* pm, ICapabilityManager* cm)
        : genlock_index(genlock_index), pm(pm), cm(cm)
    {
    }

    // 0 or 1. The two are probed separately, so a board may have index 1 without index 0; do not
    // take it for a position in a list.
    std::uint32_t genlock_index;
    IPropertyManager* pm;
    ICapabilityManager* cm;
};

// Created when at least one of the two genlocks is available.
class MulticardSync : public IComponent
{
public:
    explicit MulticardSync(IPropertyManager* pm) : pm(pm) {}

    IPropertyManager* pm;
};

class Blackburst : public IComponent
{
public:
    Blackburst(std::uint32_t index, IPropertyManager* pm) : index(index), pm(pm) {}

    // Runs from 0 up to the board's blackburst count, exclusive.
    std::uint32_t index;
    IPropertyManager* pm;
};

class BlackburstOutput : public IComponent
{
public:
    explicit BlackburstOutput(IPropertyManager* pm) : pm(pm) {}

    IPropertyManager* pm;
};
} // namespace SdiComponents

// Exists when a channel in either direction is of an SDI type.
class Sdi : public IComponent
{
public:
    Sdi(IHandleManager* hm, IPropertyManager* pm, ICapabilityManager* cm, std::unique_ptr<IComponentMap> map);

    IHandleManager* hm;
    IPropertyManager* pm;
    ICapabilityManager* cm;
    std::unique_ptr<IComponentMap> components;
};

// Created for every board without a probe, so its presence does not show that the board supports
// it. The same holds for TickEvent and PcieBenchmark.
class ClockReconstruction : public IComponent
{
public:
    ClockReconstruction(IHandleManager* hm, IPropertyManager* pm) : hm(hm), pm(pm) {}

    IHandleManager* hm;
    IPropertyManager* pm;
};

class TickEvent : public IComponent
{
public:
    TickEvent(IHandleManager* hm, IPropertyManager* pm) : hm(hm), pm(pm) {}

    IHandleManager* hm;
    IPropertyManager* pm;
};

// Which firmware or hardware part a version component reports.
enum class VersionKind : std::uint32_t
{
    fpga0 = 0,
    arm = 1,
    scp = 2,
    // Not next to fpga0, which is why FpgaVersion maps its index through a switch instead of
    // casting it.
    fpga1 = 3,
    switch_chip = 4,
    switch_config = 5,
};

// Stores which version is meant, not the version itself. The derived classes only fix the kind,
// and one is created only if the board reports the matching property as present.
class ComponentVersion : public IComponent
{
public:
    ComponentVersion(VersionKind version_kind, IPropertyManager* pm) : version_kind(version_kind), pm(pm) {}

    VersionKind version_kind;
    IPropertyManager* pm;
};

class FpgaVersion : public ComponentVersion
{
public:
    // FPGA 0 or 1; any other index throws UnavailableResource "Unsupported FPGA index".
    FpgaVersion(std::uint32_t fpga_index, IPropertyManager* pm);
};

class ArmVersion : public ComponentVersion
{
public:
    explicit ArmVersion(IPropertyManager* pm) : ComponentVersion(VersionKind::arm, pm) {}
};

class ScpVersion : public ComponentVersion
{
public:
    explicit ScpVersion(IPropertyManager* pm) : ComponentVersion(VersionKind::scp, pm) {}
};

class SwitchVersion : public ComponentVersion
{
public:
    explicit SwitchVersion(IPropertyManager* pm) : ComponentVersion(VersionKind::switch_chip, pm) {}
};

class SwitchConfigVersion : public ComponentVersion
{
public:
    explicit SwitchConfigVersion(IPropertyManager* pm) : ComponentVersion(VersionKind::switch_config, pm) {}
};

class Fan : public IComponent
{
public:
    explicit Fan(IPropertyManager* pm) : pm(pm) {}

    IPropertyManager* pm;
};

// One of the keyers counted by the board's keyer capability; keyer_index starts at 0.
class Keyer : public IComponent
{
public:
    Keyer(std::uint32_t keyer_index, IPropertyManager* pm, ICapabilityManager* cm)
        : keyer_index(keyer_index), pm(pm), cm(cm)
    {
    }

    std::uint32_t keyer_index;
    IPropertyManager* pm;
    ICapabilityManager* cm;
};

enum class LoopbackKind : std::uint32_t
{
    passive = 0,
    active = 1,
    firmware = 2,
};

// The index counts within one kind. Two passive loopbacks and one active one are passive 0,
// passive 1 and active 0, so kind and index are needed together.
class Loopback : public IComponent
{
public:
    Loopback(LoopbackKind loopback_kind, std::uint32_t index, IPropertyManager* pm)
        : loopback_kind(loopback_kind), index(index), pm(pm)
    {
    }

    LoopbackKind loopback_kind;
    std::uint32_t index;
    IPropertyManager* pm;
};

class PassiveLoopback : public Loopback
{
public:
    PassiveLoopback(std::uint32_t index, IPropertyManager* pm) : Loopback(LoopbackKind::passive, index, pm) {}
};

class ActiveLoopback : public Loopback
{
public:
    ActiveLoopback(std::uint32_t index, IPropertyManager* pm) : Loopback(LoopbackKind::active, index, pm) {}
};

class FirmwareLoopback : public Loopback
{
public:
    FirmwareLoopback(std::uint32_t index, IPropertyManager* pm) : Loopback(LoopbackKind::firmware, index, pm)
    {
    }
};

// Present when the board reports either of the two watchdog capabilities; which one it was is not
// recorded.
class Watchdog : public IComponent
{
public:
    Watchdog(IHandleManager* hm, IPropertyManager* pm) : hm(hm), pm(pm) {}

    IHandleManager* hm;
    IPropertyManager* pm;
};

class PcieBenchmark : public IComponent
{
public:
    explicit PcieBenchmark(IHandleManager* hm) : hm(hm) {}

    IHandleManager* hm;
};

} // namespace BoardComponents
} // namespace Quorvane::Wrapper
