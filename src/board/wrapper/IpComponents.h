#pragma once

#include "board/wrapper/ComponentMap.h"
#include "board/wrapper/managers.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace Quorvane::Wrapper
{
namespace BoardComponents
{

// The network side of an IP board: its map holds the PTP, port, ST 2110 and VLAN components.
class Ip : public IComponent
{
public:
    Ip(IHandleManager* hm, IPropertyManager* pm, IBytesPropertyManager* bpm, ICapabilityManager* cm,
       std::unique_ptr<IComponentMap> map);

    IHandleManager* hm;
    IPropertyManager* pm;
    IBytesPropertyManager* bpm;
    ICapabilityManager* cm;
    std::unique_ptr<IComponentMap> components;
};

namespace IpComponents
{

// The board's PTP configuration block, passed to and from the SDK as it is.
using PtpConfiguration = std::array<std::uint8_t, sizeof(TLX_PTP_CONFIGURATION)>;

constexpr std::size_t ptp_domain_number_offset = 16;
constexpr std::size_t ptp_announce_receipt_timeout_offset = 29;

class Ptp : public IComponent
{
public:
    explicit Ptp(IHandleManager* hm) : hm(hm) {}

    PtpConfiguration get_configuration() const;
    void set_configuration(const PtpConfiguration& configuration);

    IHandleManager* hm;
};

// An IP interface: a network port or a VLAN interface on one.
class Interface : public IComponent
{
public:
    Interface(std::unique_ptr<PortPropertyManager> property_manager,
              std::unique_ptr<PortBytesPropertyManager> bytes_property_manager,
              std::unique_ptr<IComponentMap> map, std::uint32_t port,
              std::optional<std::uint32_t> vlan_slot = std::nullopt,
              std::optional<std::uint32_t> vlan_extra_byte = std::nullopt);

    // First octet in the most significant byte.
    std::uint32_t ip_address() const;
    // The MAC address in the low 48 bits.
    std::uint64_t mac_address() const;

    std::unique_ptr<PortPropertyManager> property_manager;
    std::unique_ptr<PortBytesPropertyManager> bytes_property_manager;
    std::unique_ptr<IComponentMap> components;
    std::uint32_t port;
    std::optional<std::uint32_t> vlan_slot;
    std::optional<std::uint32_t> vlan_extra_byte;
};

class Port : public Interface
{
public:
    Port(std::unique_ptr<PortPropertyManager> property_manager,
         std::unique_ptr<PortBytesPropertyManager> bytes_property_manager, std::unique_ptr<IComponentMap> map,
         std::uint32_t port, std::uint32_t interface_id, IHandleManager* hm);

    std::uint32_t interface_id;
    IHandleManager* hm;
};

class Multicast : public IComponent
{
public:
    Multicast(std::uint32_t interface_id, IHandleManager* hm) : interface_id(interface_id), hm(hm) {}

    // group: an IPv4 address, first octet in the most significant byte.
    void join_group(std::uint32_t group);
    void leave_group(std::uint32_t group);

    std::uint32_t interface_id;
    IHandleManager* hm;
};

struct PtpPortState
{
    std::uint32_t state = 0;
    bool locked = false;
};

class PtpPort : public IComponent
{
public:
    PtpPort(std::uint32_t interface_id, IHandleManager* hm, PortPropertyManager* property_manager)
        : interface_id(interface_id), hm(hm), property_manager(property_manager)
    {
    }

    PtpPortState get_port_state() const;

    std::uint32_t interface_id;
    IHandleManager* hm;
    PortPropertyManager* property_manager;
};

class Lldp : public IComponent
{
public:
    Lldp(std::uint32_t interface_id, IHandleManager* hm) : interface_id(interface_id), hm(hm) {}

    std::uint32_t interface_id;
    IHandleManager* hm;
};

class Dhcp : public IComponent
{
public:
    Dhcp(std::uint32_t interface_id, IHandleManager* hm) : interface_id(interface_id), hm(hm) {}

    std::uint32_t interface_id;
    IHandleManager* hm;
};

class LldpPreset : public IComponent
{
public:
    explicit LldpPreset(IHandleManager* hm) : hm(hm) {}

    IHandleManager* hm;
};

// ST 2110 support; its map holds one component per essence the board can carry.
class Ip2110 : public IComponent
{
public:
    Ip2110(ICapabilityManager* cm, std::unique_ptr<IComponentMap> map) : cm(cm), components(std::move(map)) {}

    ICapabilityManager* cm;
    std::unique_ptr<IComponentMap> components;
};

class Ip2110EssenceComponent : public IComponent
{
public:
    Ip2110EssenceComponent(ICapabilityManager* cm, IHandleManager* hm) : cm(cm), hm(hm) {}

    ICapabilityManager* cm;
    IHandleManager* hm;
};

class Ip2110Video : public Ip2110EssenceComponent
{
public:
    using Ip2110EssenceComponent::Ip2110EssenceComponent;
};

class Ip2110Audio : public Ip2110EssenceComponent
{
public:
    using Ip2110EssenceComponent::Ip2110EssenceComponent;
};

class Ip2110Anc : public Ip2110EssenceComponent
{
public:
    using Ip2110EssenceComponent::Ip2110EssenceComponent;
};

// Interface id of a VLAN interface: 128 + port * 256 + slot * 65536 for a slot other than 0,
// otherwise the port itself.
std::uint32_t vlan_interface_id(std::uint32_t port, std::uint32_t slot);

// The port and slot of an interface id of the SDK's VLAN list.
struct VlanAddress
{
    std::uint32_t port = 0;
    std::uint32_t slot = 0;
};
VlanAddress vlan_address_of(std::uint32_t interface_id);

std::unique_ptr<Interface> make_vlan_interface(IHandleManager* hm, const ICapabilityManager* cm,
                                               std::uint32_t port, std::uint32_t slot,
                                               std::uint32_t extra_byte);

} // namespace IpComponents
} // namespace BoardComponents
} // namespace Quorvane::Wrapper
