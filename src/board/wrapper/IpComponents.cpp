/*
 * Implements the IP parts of a board as thin wrappers over SDK calls, plus the arithmetic that
 * packs a port and a VLAN slot into one interface id. Each SDK call takes the handle from the
 * handle manager at the time of the call and passes its status to check_sdk_status with a message.
 * make_vlan_interface ties the pieces together: it computes the id, then gives it to the property
 * managers and to the components in the new interface's map.
 */
#include "board/wrapper/IpComponents.h"

#include "board/wrapper/check_sdk_status.h"
#include "board/wrapper/sdk_names.h"

#include <cstring>
#include <utility>

namespace Quorvane::Wrapper::BoardComponents
{

Ip::Ip(IHandleManager* hm, IPropertyManager* pm, IBytesPropertyManager* bpm, ICapabilityManager* cm,
       std::unique_ptr<IComponentMap> map)
    : hm(hm), pm(pm), bpm(bpm), cm(cm), components(std::move(map))
{
}

namespace IpComponents
{

PtpConfiguration Ptp::get_configuration() const
{
    TLX_PTP_CONFIGURATION block{};
    const SdkStatus status = TLX_GetPTPConfiguration(hm->get_handle(), &block);
    check_sdk_status(status, "Failed to get PTP configuration");
    PtpConfiguration configuration{};
    // PtpConfiguration is sized by sizeof the SDK block, so this copies the block exactly. The
    // status check comes first, so that a reported failure is handled before the data is used.
    std::memcpy(configuration.data(), &block, configuration.size());
    return configuration;
}

// Writes the whole block, not single fields. To change one value, such as the byte at
// ptp_domain_number_offset, start from get_configuration and alter that byte, or the other
// settings are overwritten too.
void Ptp::set_configuration(const PtpConfiguration& configuration)
{
    TLX_PTP_CONFIGURATION block{};
    std::memcpy(&block, configuration.data(), configuration.size());
    const SdkStatus status = TLX_SetPTPConfiguration(hm->get_handle(), &block);
    check_sdk_status(status, "Failed to set PTP configuration");
}

Interface::Interface(std::unique_ptr<PortPropertyManager> property_manager,
                     std::unique_ptr<PortBytesPropertyManager> bytes_property_manager,
                     std::unique_ptr<IComponentMap> map, std::uint32_t port,
                     std::optional<std::uint32_t> vlan_slot, std::optional<std::uint32_t> vlan_extra_byte)
    : property_manager(std::move(property_manager)),
      bytes_property_manager(std::move(bytes_property_manager)), components(std::move(map)), port(port),
      vlan_slot(vlan_slot), vlan_extra_byte(vlan_extra_byte)
{
}

std::uint32_t Interface::ip_address() const
{
    return property_manager->get_property(TLX_IPIF_IPV4_ADDRESS,
                                          ip_interface_property_name(TLX_IPIF_IPV4_ADDRESS), false);
}

std::uint64_t Interface::mac_address() const
{
    // Both halves are widened to 64 bits before they are joined, since shifting a 32-bit value by
    // 32 is undefined. A high part of 0xAABB and a low part of 0xCCDDEEFF give 0xAABBCCDDEEFF.
    const std::uint64_t high = property_manager->get_property(
        TLX_IPIF_MAC_HIGH, ip_interface_property_name(TLX_IPIF_MAC_HIGH), false);
    const std::uint64_t low =
        property_manager->get_property(TLX_IPIF_MAC_LOW, ip_interface_property_name(TLX_IPIF_MAC_LOW), false);
    return (high << 32) + low;
}

// Passes no VLAN values to the base, so vlan_slot and vlan_extra_byte stay empty; that tells a
// port from an interface made by make_vlan_interface.
Port::Port(std::unique_ptr<PortPropertyManager> property_manager,
           std::unique_ptr<PortBytesPropertyManager> bytes_property_manager,
           std::unique_ptr<IComponentMap> map, std::uint32_t port, std::uint32_t interface_id,
           IHandleManager* hm)
    : Interface(std::move(property_manager), std::move(bytes_property_manager), std::move(map), port),
      interface_id(interface_id), hm(hm)
{
}

void Multicast::join_group(std::uint32_t group)
{
    // The interface id may be a port or a packed VLAN id, so membership applies to that one
    // interface.
    const SdkStatus status = TLX_JoinMulticastGroup(hm->get_handle(), interface_id, group);
    check_sdk_status(status, "Failed to join multicast group");
}

void Multicast::leave_group(std::uint32_t group)
{
    const SdkStatus status = TLX_LeaveMulticastGroup(hm->get_handle(), interface_id, group);
    check_sdk_status(status, "Failed to leave multicast group");
}

PtpPortState PtpPort::get_port_state() const
{
    std::uint32_t state = 0;
    std::uint32_t locked = 0;
    const SdkStatus status = TLX_GetPTPPortStateEx(hm->get_handle(), interface_id, &state, &locked);
    check_sdk_status(status, "Failed to get PTP port state");
    // Any lock value other than 0 counts as locked; the state number is handed on unchanged.
    return PtpPortState{state, locked != 0};
}

std::uint32_t vlan_interface_id(std::uint32_t port, std::uint32_t slot)
{
    // Port 1 with slot 2 gives 128 + 256 + 131072 = 131456. With a slot, the port must stay below
    // 256, or it carries into the slot: port 256 with slot 1 gives the same id as port 0 with slot
    // 2.
    return slot != 0 ? 128u + port * 256u + slot * 65536u : port;
}

VlanAddress vlan_address_of(std::uint32_t interface_id)
{
    // Ids below 128 are ports; the SDK's ids are signed, so the wrapped-around ones are too.
    const auto id = static_cast<std::int32_t>(interface_id);
    if (id < 128)
    {
        // Negative ids end here as well: 0x80000080 comes back whole as the port, with slot 0.
        return VlanAddress{interface_id, 0};
    }
    // Undoes vlan_interface_id: 131456 - 128 = 131328, whose bits 8 to 15 give port 1 and whose
    // upper 16 bits give slot 2.
    const std::uint32_t offset = interface_id - 128u;
    return VlanAddress{(offset >> 8) & 0xFFu, (offset >> 16) & 0xFFFFu};
}

std::unique_ptr<Interface> make_vlan_interface(IHandleManager* hm, const ICapabilityManager* cm,
                                               std::uint32_t port, std::uint32_t slot,
                                               std::uint32_t extra_byte)
{
    const std::uint32_t id = vlan_interface_id(port, slot);
    auto property_manager = std::make_unique<PortPropertyManager>(hm, id);
    auto bytes_property_manager = std::make_unique<PortBytesPropertyManager>(hm, id);
    auto map = make_component_map();
    // Multicast is added unconditionally, while LLDP and DHCP depend on a nonzero board
    // capability, so callers should ask has_component before fetching those two.
    add_component(*map, std::make_unique<Multicast>(id, hm));
    if (cm->get_capability(TLX_IPCAP_LLDP, ip_board_capability_name(TLX_IPCAP_LLDP)) != 0)
    {
        add_component(*map, std::make_unique<Lldp>(id, hm));
    }
    if (cm->get_capability(TLX_IPCAP_DHCP, ip_board_capability_name(TLX_IPCAP_DHCP)) != 0)
    {
        add_component(*map, std::make_unique<Dhcp>(id, hm));
    }
    // The slot is stored even when it is 0, in which case the id used above is simply the port
    // number.
    return std::make_unique<Interface>(std::move(property_manager), std::move(bytes_property_manager),
                                       std::move(map), port, slot, extra_byte);
}

} // namespace IpComponents
} // namespace Quorvane::Wrapper::BoardComponents
