/*
 * Decides which components a board has by asking it. create_board_components calls the creator's
 * methods in a fixed order, and each reads properties, capabilities or channel types and returns a
 * component, a list or null, which then goes into the board's map. Components keep the raw manager
 * pointers they are given, so the managers must outlive the map. Except for the IP presence and
 * version probes, a failed read is not caught here and ends the open. Many answers are read again
 * instead of being stored, so reordering or merging calls changes what the board is asked.
 */
#include "board/wrapper/ComponentCreators.h"

#include "board/wrapper/ApiException.h"
#include "board/wrapper/BoardComponents.h"
#include "board/wrapper/IpComponents.h"
#include "board/wrapper/check_sdk_status.h"
#include "board/wrapper/sdk_names.h"

#include <algorithm>
#include <exception>
#include <initializer_list>

namespace Quorvane::Wrapper
{

using namespace BoardComponents;

namespace
{

// The connector creators name the channel type by its fixed name, without asking the SDK.
const std::string channel_type_name = "TLX_CHANNELTYPE";

std::uint32_t core_property(IPropertyManager* pm, std::uint32_t id)
{
    return pm->get_property(id, core_board_property_name(id), false);
}

std::uint32_t core_capability(ICapabilityManager* cm, std::uint32_t id)
{
    return cm->get_capability(id, core_board_capability_name(id));
}

std::uint32_t ip_capability(ICapabilityManager* cm, std::uint32_t id)
{
    return cm->get_capability(id, ip_board_capability_name(id));
}

// True as soon as one channel matches; a board without channels has an empty list and gives false.
bool has_any_type(const std::vector<std::uint32_t>& types, std::initializer_list<std::uint32_t> wanted)
{
    return std::any_of(types.begin(), types.end(),
                       [&](std::uint32_t type)
                       { return std::find(wanted.begin(), wanted.end(), type) != wanted.end(); });
}

// The two combined SDI and ASI types count as SDI here and also lead to an Asi component. Plain
// TLX_CHANNELTYPE_ASI does not count, so it alone creates neither an SDI connector nor an Sdi.
bool is_sdi_type(std::uint32_t type)
{
    return type == TLX_CHANNELTYPE_SDI || type == TLX_CHANNELTYPE_SDI_BIDIR ||
           type == TLX_CHANNELTYPE_SDI_MULTILINK || type == TLX_CHANNELTYPE_SDI_ASI ||
           type == TLX_CHANNELTYPE_SDI_ASI_BIDIR;
}

bool is_dv_connector_type(std::uint32_t type)
{
    // The link types are tested as a range, so this relies on the SDK numbering LINK0 to LINK3 in
    // one run with nothing else between them.
    return type == TLX_CHANNELTYPE_DV || type == TLX_CHANNELTYPE_DV_BIDIR ||
           (type >= TLX_CHANNELTYPE_DV_LINK0 && type <= TLX_CHANNELTYPE_DV_LINK3);
}

// The template parameter hides the class BoardComponents::Loopback within this function. It stands
// for one of the derived types, which are built from an index and pm alone.
template <class Loopback>
ComponentList create_loopbacks(IPropertyManager* pm, ICapabilityManager* cm, std::uint32_t count_id)
{
    ComponentList loopbacks;
    // The capability is read before each test: a count of 2 takes three reads and gives the
    // indexes 0 and 1. If the answer changed between reads, the loop would follow the newest one.
    for (std::uint32_t index = 0; index < core_capability(cm, count_id); ++index)
    {
        loopbacks.push_back(std::make_unique<Loopback>(index, pm));
    }
    return loopbacks;
}

// A board-wide component that exists when any channel is of one of the given types.
template <class Component>
std::unique_ptr<IComponent> create_for_channel_types(IHandleManager* hm, IPropertyManager* pm,
                                                     ICapabilityManager* cm, IChannelPropertyManager* chm,
                                                     std::initializer_list<std::uint32_t> types)
{
    // Walks all channels of the board anew on each call, so create_asi and create_dv each cost a
    // full round of reads.
    if (has_any_type(collect_channel_types(pm, chm), types))
    {
        return std::make_unique<Component>(hm, pm, cm);
    }
    return nullptr;
}

// The value read is only tested for presence and then dropped. The component keeps pm and its
// kind, not the version number.
template <class Version>
std::unique_ptr<IComponent> create_version(IPropertyManager* pm, std::uint32_t id)
{
    if (is_property_present(pm, id, core_board_property_name(id)))
    {
        return std::make_unique<Version>(pm);
    }
    return nullptr;
}

// Takes the list by value and moves the components out one by one, so the map receives them in
// list order, that is, by rising index.
void add_all(IComponentMap& map, ComponentList components)
{
    for (auto& component : components)
    {
        add_component(map, std::move(component));
    }
}

} // namespace

// Lists receive channels first and then transmit channels, without marking where one group ends.
// That is enough for the callers, which only ask whether a type occurs. With 4 receive and 2
// transmit channels it makes 5 + 3 count reads and 6 type reads.
std::vector<std::uint32_t> collect_channel_types(IPropertyManager* pm, IChannelPropertyManager* chm)
{
    std::vector<std::uint32_t> types;
    for (std::uint32_t channel = 0; channel < core_property(pm, TLX_BOARD_RX_CHANNEL_COUNT); ++channel)
    {
        // The name comes from core_channel_property_name here, unlike in the connector creators,
        // which use the fixed text.
        types.push_back(chm->get_channel_property(channel, direction_rx, TLX_CHANNELTYPE,
                                                  core_channel_property_name(TLX_CHANNELTYPE)));
    }
    for (std::uint32_t channel = 0; channel < core_property(pm, TLX_BOARD_TX_CHANNEL_COUNT); ++channel)
    {
        types.push_back(chm->get_channel_property(channel, direction_tx, TLX_CHANNELTYPE,
                                                  core_channel_property_name(TLX_CHANNELTYPE)));
    }
    return types;
}

// A property can be missing in two ways: the read succeeds with TLX_PROPERTY_ABSENT, or it fails
// with a recoverable exception. Both give false. Other exceptions pass through, so a real failure
// is not mistaken for a missing part. A value of 0 counts as present unless it equals the absent
// marker.
bool is_property_present(IPropertyManager* pm, std::uint32_t id, std::string_view name)
{
    try
    {
        return pm->get_property(id, name, false) != TLX_PROPERTY_ABSENT;
    }
    catch (const RecoverableApiException&)
    {
        return false;
    }
}

// Gives one RxConnector per receive channel, whatever its type, so the position in the list equals
// the channel index.
ComponentList BoardComponentCreator::create_rx_connectors(IHandleManager* hm, IPropertyManager* pm,
                                                          IChannelPropertyManager* chm) const
{
    ComponentList connectors;
    // The count is read again before every test: the board may report a different one.
    for (std::uint32_t channel = 0; channel < core_property(pm, TLX_BOARD_RX_CHANNEL_COUNT); ++channel)
    {
        const std::uint32_t type =
            chm->get_channel_property(channel, direction_rx, TLX_CHANNELTYPE, channel_type_name);
        // The branches below add at most one connector. For a type that matches none of them the
        // map stays empty, and the channel is still listed.
        auto map = make_component_map();
        if (is_sdi_type(type))
        {
            add_component(*map, std::make_unique<RxSdiConnector>(channel, chm));
        }
        else if (is_dv_connector_type(type))
        {
            add_component(*map, std::make_unique<RxDvConnector>(channel, chm, hm));
        }
        else if (type == TLX_CHANNELTYPE_IP)
        {
            add_component(*map, std::make_unique<RxIpConnector>(channel, chm));
        }
        // The map is moved in last, because the branches above still fill it.
        connectors.push_back(std::make_unique<RxConnector>(channel, chm, std::move(map)));
    }
    return connectors;
}

// Works like create_rx_connectors, but has no SDI branch: an SDI output yields a TxConnector with
// nothing inside.
ComponentList BoardComponentCreator::create_tx_connectors(IHandleManager* hm, IPropertyManager* pm,
                                                          IChannelPropertyManager* chm) const
{
    ComponentList connectors;
    for (std::uint32_t channel = 0; channel < core_property(pm, TLX_BOARD_TX_CHANNEL_COUNT); ++channel)
    {
        const std::uint32_t type =
            chm->get_channel_property(channel, direction_tx, TLX_CHANNELTYPE, channel_type_name);
        auto map = make_component_map();
        if (is_dv_connector_type(type))
        {
            add_component(*map, std::make_unique<TxDvConnector>(channel, chm, hm));
        }
        else if (type == TLX_CHANNELTYPE_IP)
        {
            add_component(*map, std::make_unique<TxIpConnector>(channel, chm));
        }
        connectors.push_back(std::make_unique<TxConnector>(channel, chm, std::move(map)));
    }
    return connectors;
}

std::unique_ptr<IComponent> BoardComponentCreator::create_asi(IHandleManager* hm, IPropertyManager* pm,
                                                              ICapabilityManager* cm,
                                                              IChannelPropertyManager* chm) const
{
    // Either kind of ASI channel is enough, alone or combined with SDI, in either direction.
    return create_for_channel_types<Asi>(
        hm, pm, cm, chm, {TLX_CHANNELTYPE_ASI, TLX_CHANNELTYPE_SDI_ASI, TLX_CHANNELTYPE_SDI_ASI_BIDIR});
}

std::unique_ptr<IComponent> BoardComponentCreator::create_dv(IHandleManager* hm, IPropertyManager* pm,
                                                             ICapabilityManager* cm,
                                                             IChannelPropertyManager* chm) const
{
    // This list is not the one in is_dv_connector_type. Capture counts here but gets no connector,
    // while a channel of a single link type gets a connector but does not by itself create a Dv.
    return create_for_channel_types<Dv>(
        hm, pm, cm, chm, {TLX_CHANNELTYPE_DV_CAPTURE, TLX_CHANNELTYPE_DV, TLX_CHANNELTYPE_DV_BIDIR});
}

// Builds the whole IP tree, or returns null for a board without IP. Only the presence question
// tolerates a failure; once IP is known to be present, a failing capability read is passed on and
// ends the open.
std::unique_ptr<IComponent> BoardComponentCreator::create_ip(IHandleManager* hm, ICapabilityManager* cm,
                                                             IPropertyManager* pm,
                                                             IBytesPropertyManager* bpm) const
{
    using namespace IpComponents;

    std::uint32_t present = 0;
    try
    {
        present = pm->get_property(TLX_IPBRD_IP_PRESENT, ip_board_property_name(TLX_IPBRD_IP_PRESENT), false);
    }
    catch (const std::exception&)
    {
        // A board that cannot say whether it has IP is treated as one without.
        present = 0;
    }
    if (present == 0)
    {
        return nullptr;
    }

    auto map = make_component_map();
    // The PTP capability is used twice: here for the one board-wide Ptp, and again in the loop for
    // a PtpPort on each port.
    if (ip_capability(cm, TLX_IPCAP_PTP) != 0)
    {
        add_component(*map, std::make_unique<Ptp>(hm));
    }

    // No separate test for a zero count: the first loop test is it, so n ports cost n + 1 reads.
    for (std::uint32_t port = 0; port < ip_capability(cm, TLX_IPCAP_PORT_COUNT); ++port)
    {
        // Each port gets property managers of its own, bound to the port number, instead of
        // sharing the board's.
        auto property_manager = std::make_unique<PortPropertyManager>(hm, port);
        auto bytes_property_manager = std::make_unique<PortBytesPropertyManager>(hm, port);
        auto port_map = make_component_map();
        // Multicast needs no capability, so it is present on each port; the three below depend on
        // what the board reports.
        add_component(*port_map, std::make_unique<Multicast>(port, hm));
        if (ip_capability(cm, TLX_IPCAP_LLDP) != 0)
        {
            add_component(*port_map, std::make_unique<Lldp>(port, hm));
        }
        if (ip_capability(cm, TLX_IPCAP_DHCP) != 0)
        {
            add_component(*port_map, std::make_unique<Dhcp>(port, hm));
        }
        if (ip_capability(cm, TLX_IPCAP_PTP) != 0)
        {
            // Must come before property_manager is moved into the Port, as get() would return null
            // afterwards. The pointer passed here survives the move, because only ownership
            // changes hands.
            add_component(*port_map, std::make_unique<PtpPort>(port, hm, property_manager.get()));
        }
        add_component(*map,
                      std::make_unique<Port>(std::move(property_manager), std::move(bytes_property_manager),
                                             std::move(port_map), port, port, hm));
    }

    // The essences have a map of their own, which ends up inside the Ip2110 component and not
    // directly under Ip.
    auto essences = make_component_map();
    if (ip_capability(cm, TLX_IPCAP_ST2110_VIDEO) != 0)
    {
        add_component(*essences, std::make_unique<Ip2110Video>(cm, hm));
    }
    if (ip_capability(cm, TLX_IPCAP_ST2110_AUDIO) != 0)
    {
        add_component(*essences, std::make_unique<Ip2110Audio>(cm, hm));
    }
    if (ip_capability(cm, TLX_IPCAP_ST2110_ANC) != 0)
    {
        add_component(*essences, std::make_unique<Ip2110Anc>(cm, hm));
    }
    // Added even if none of the three essences is supported, so an Ip2110 with an empty map is
    // possible. Callers have to look for the essence itself.
    add_component(*map, std::make_unique<Ip2110>(cm, std::move(essences)));

    if (ip_capability(cm, TLX_IPCAP_LLDP_PRESET) != 0)
    {
        add_component(*map, std::make_unique<LldpPreset>(hm));
    }

    // VLAN interfaces that already exist on the board are picked up in two calls, the first for
    // their number and the second for the records.
    if (ip_capability(cm, TLX_IPCAP_VLAN) != 0)
    {
        // Starts at 0 because the status of the first call is ignored. If the SDK refuses and
        // leaves count alone, the VLAN part is skipped.
        std::uint32_t count = 0;
        // Only the count matters here; a board without VLANs may refuse the question.
        (void)TLX_GetVlanInterfaces(hm->get_handle(), TLX_VLAN_SELECT_ALL, nullptr, &count);
        if (count != 0)
        {
            // Sized by the first answer and zeroed. count is not zero here, so front() is valid.
            std::vector<TLX_VLAN_INTERFACE> records(count, TLX_VLAN_INTERFACE{});
            records.front().record_size = sizeof(TLX_VLAN_INTERFACE);
            // Goes in as the room in the array and is read back as the number of records. A
            // separate variable keeps count as the true size of the vector.
            std::uint32_t filled = count;
            const SdkStatus status =
                TLX_GetVlanInterfaces(hm->get_handle(), TLX_VLAN_SELECT_ALL, records.data(), &filled);
            // Unlike the first call, this one must succeed, since the board has just reported
            // interfaces.
            check_sdk_status(status, "Failed to get existing VLAN interfaces");
            // The number may change between the two calls. With room for 3, an answer of 5 is cut
            // to 3 so that the loop stays inside the vector, and an answer of 2 leaves the unused
            // record out.
            const std::uint32_t used = std::min(filled, count);
            for (std::uint32_t i = 0; i < used; ++i)
            {
                // The interface id encodes both the port and the slot on that port, so it is split
                // before the component is built.
                const VlanAddress address = vlan_address_of(records[i].interface_id);
                add_component(*map,
                              make_vlan_interface(hm, cm, address.port, address.slot, records[i].priority));
            }
        }
    }

    return std::make_unique<Ip>(hm, pm, bpm, cm, std::move(map));
}

// Returns null unless some channel is of an SDI type. The SDI properties and capabilities are read
// only after that test, so a board without SDI is never asked for them.
std::unique_ptr<IComponent> BoardComponentCreator::create_sdi(IHandleManager* hm, IPropertyManager* pm,
                                                              ICapabilityManager* cm,
                                                              IChannelPropertyManager* chm) const
{
    const auto types = collect_channel_types(pm, chm);
    if (std::none_of(types.begin(), types.end(), is_sdi_type))
    {
        return nullptr;
    }

    // Both helpers capture the manager pointer by value and look up the SDI name that belongs to
    // the id.
    const auto sdi_property = [pm](std::uint32_t id)
    { return pm->get_property(id, sdi_board_property_name(id), false); };
    const auto sdi_capability = [cm](std::uint32_t id)
    { return cm->get_capability(id, sdi_board_capability_name(id)); };

    auto map = make_component_map();
    // The two genlocks are independent, and the component keeps the number it was probed under.
    if (sdi_property(TLX_SDIBRD_GENLOCK0_AVAILABLE) != 0)
    {
        add_component(*map, std::make_unique<SdiComponents::Genlock>(0, pm, cm));
    }
    if (sdi_property(TLX_SDIBRD_GENLOCK1_AVAILABLE) != 0)
    {
        add_component(*map, std::make_unique<SdiComponents::Genlock>(1, pm, cm));
    }
    // Asks the board again instead of remembering the answers above. The second question is
    // skipped if the first says yes, so genlock 0 being available makes three availability reads
    // in all, and otherwise there are four.
    if (sdi_property(TLX_SDIBRD_GENLOCK0_AVAILABLE) != 0 || sdi_property(TLX_SDIBRD_GENLOCK1_AVAILABLE) != 0)
    {
        add_component(*map, std::make_unique<SdiComponents::MulticardSync>(pm));
    }
    if (sdi_capability(TLX_SDICAP_BLACKBURST) != 0)
    {
        // The capability says whether blackburst exists, and a core capability says how many. The
        // count is read once here, unlike in the channel and loopback loops. A count of 0 adds
        // nothing.
        const std::uint32_t count = core_capability(cm, TLX_BOARDCAP_BLACKBURST_COUNT);
        for (std::uint32_t index = 0; index < count; ++index)
        {
            add_component(*map, std::make_unique<SdiComponents::Blackburst>(index, pm));
        }
    }
    if (sdi_capability(TLX_SDICAP_BLACKBURST_OUTPUT) != 0)
    {
        add_component(*map, std::make_unique<SdiComponents::BlackburstOutput>(pm));
    }
    return std::make_unique<Sdi>(hm, pm, cm, std::move(map));
}

// No probe is made and the result is never null.
std::unique_ptr<IComponent> BoardComponentCreator::create_clock_reconstruction(IHandleManager* hm,
                                                                               IPropertyManager* pm) const
{
    return std::make_unique<ClockReconstruction>(hm, pm);
}

// Each FPGA is probed by its own property, so the list may hold none, either or both. Since it may
// hold only FPGA 1, the index is passed explicitly and does not follow from the position.
ComponentList BoardComponentCreator::create_fpga_versions(IPropertyManager* pm) const
{
    ComponentList versions;
    if (is_property_present(pm, TLX_BOARD_FPGA0_VERSION, core_board_property_name(TLX_BOARD_FPGA0_VERSION)))
    {
        versions.push_back(std::make_unique<FpgaVersion>(0, pm));
    }
    if (is_property_present(pm, TLX_BOARD_FPGA1_VERSION, core_board_property_name(TLX_BOARD_FPGA1_VERSION)))
    {
        versions.push_back(std::make_unique<FpgaVersion>(1, pm));
    }
    return versions;
}

// Returns null if the version property is absent or its read fails recoverably, as do the three
// methods after it.
std::unique_ptr<IComponent> BoardComponentCreator::create_arm_version(IPropertyManager* pm) const
{
    return create_version<ArmVersion>(pm, TLX_BOARD_ARM_VERSION);
}

std::unique_ptr<IComponent> BoardComponentCreator::create_scp_version(IPropertyManager* pm) const
{
    return create_version<ScpVersion>(pm, TLX_BOARD_SCP_VERSION);
}

std::unique_ptr<IComponent> BoardComponentCreator::create_switch_version(IPropertyManager* pm) const
{
    return create_version<SwitchVersion>(pm, TLX_BOARD_SWITCH_VERSION);
}

std::unique_ptr<IComponent> BoardComponentCreator::create_switch_config_version(IPropertyManager* pm) const
{
    return create_version<SwitchConfigVersion>(pm, TLX_BOARD_SWITCH_CONFIG_VERSION);
}

std::unique_ptr<IComponent> BoardComponentCreator::create_fan(IPropertyManager* pm,
                                                              ICapabilityManager* cm) const
{
    if (core_capability(cm, TLX_BOARDCAP_FAN) != 0)
    {
        return std::make_unique<Fan>(pm);
    }
    return nullptr;
}

// The capability value is itself the number of keyers and is read before each test. A value of 2
// gives keyers 0 and 1 after three reads, and 0 gives an empty list after one.
ComponentList BoardComponentCreator::create_keyers(IPropertyManager* pm, ICapabilityManager* cm) const
{
    ComponentList keyers;
    for (std::uint32_t index = 0;
         index < cm->get_capability(TLX_KEYER_BOARD_CAPABILITY,
                                    keyer_board_capability_name(TLX_KEYER_BOARD_CAPABILITY));
         ++index)
    {
        keyers.push_back(std::make_unique<Keyer>(index, pm, cm));
    }
    return keyers;
}

// The three loopback methods differ only in the component type and the capability that holds the
// count, so each kind is numbered from 0.
ComponentList BoardComponentCreator::create_passive_loopbacks(IPropertyManager* pm,
                                                              ICapabilityManager* cm) const
{
    return create_loopbacks<PassiveLoopback>(pm, cm, TLX_BOARDCAP_PASSIVE_LOOPBACK_COUNT);
}

ComponentList BoardComponentCreator::create_active_loopbacks(IPropertyManager* pm,
                                                             ICapabilityManager* cm) const
{
    return create_loopbacks<ActiveLoopback>(pm, cm, TLX_BOARDCAP_ACTIVE_LOOPBACK_COUNT);
}

ComponentList BoardComponentCreator::create_firmware_loopbacks(IPropertyManager* pm,
                                                               ICapabilityManager* cm) const
{
    return create_loopbacks<FirmwareLoopback>(pm, cm, TLX_BOARDCAP_FIRMWARE_LOOPBACK_COUNT);
}

std::unique_ptr<IComponent> BoardComponentCreator::create_tick_event(IHandleManager* hm,
                                                                     IPropertyManager* pm) const
{
    return std::make_unique<TickEvent>(hm, pm);
}

std::unique_ptr<IComponent> BoardComponentCreator::create_watchdog(IHandleManager* hm, IPropertyManager* pm,
                                                                   ICapabilityManager* cm) const
{
    // The second capability is read only when the first is 0. Either one is enough, and the
    // resulting component is the same.
    if (core_capability(cm, TLX_BOARDCAP_WATCHDOG) != 0 || core_capability(cm, TLX_BOARDCAP_WATCHDOG_EX) != 0)
    {
        return std::make_unique<Watchdog>(hm, pm);
    }
    return nullptr;
}

// Created without asking the board; it needs the handle manager alone.
std::unique_ptr<IComponent> BoardComponentCreator::create_pcie_benchmark(IHandleManager* hm) const
{
    return std::make_unique<PcieBenchmark>(hm);
}

// Gives all callers the same set of creators. The reference stays valid until static objects are
// destroyed at exit, so callers may hold it but do not own it.
const ComponentCreators& component_creators()
{
    // A function-local static is built once, even when boards are opened from several threads.
    static const ComponentCreators creators{
        std::make_unique<BoardComponentCreator>(),
        std::make_unique<GatewayComponents::GatewayComponentCreator>(),
        std::make_unique<StreamComponents::StreamCoreComponentCreator>(),
        std::make_unique<StreamComponents::StreamSdiComponentCreator>(),
        std::make_unique<StreamComponents::StreamDvComponentCreator>(),
        std::make_unique<StreamComponents::StreamSt2110ComponentCreator>(),
        std::make_unique<SlotComponents::SlotSdiComponentCreator>(),
        std::make_unique<SlotComponents::SlotDvComponentCreator>(),
    };
    return creators;
}

// Adds to the map as it goes and catches nothing, so an exception leaves the map partly filled and
// the caller has to discard it, as Board::open does. The pointers in m must be set, since the
// creators use them without a test.
void create_board_components(const IBoardComponentCreator& creator, const BoardManagers& m,
                             IComponentMap& map)
{
    // The versions of the switch are probed before those of the ARM and SCP; the order of the
    // reads is part of how a board is opened.
    add_all(map, creator.create_rx_connectors(m.hm, m.pm, m.chm));
    add_all(map, creator.create_tx_connectors(m.hm, m.pm, m.chm));
    // From here on, a single creator may return null for a part the board lacks. The result is
    // handed to add_component as it is, without a test at this level.
    add_component(map, creator.create_asi(m.hm, m.pm, m.cm, m.chm));
    add_component(map, creator.create_dv(m.hm, m.pm, m.cm, m.chm));
    add_component(map, creator.create_ip(m.hm, m.cm, m.pm, m.bpm));
    // Walks the channel types for the third time, after create_asi and create_dv.
    add_component(map, creator.create_sdi(m.hm, m.pm, m.cm, m.chm));
    add_component(map, creator.create_clock_reconstruction(m.hm, m.pm));
    // The FPGA versions come as a list because there can be two of them; the other versions are
    // single components.
    add_all(map, creator.create_fpga_versions(m.pm));
    add_component(map, creator.create_switch_version(m.pm));
    add_component(map, creator.create_switch_config_version(m.pm));
    add_component(map, creator.create_arm_version(m.pm));
    add_component(map, creator.create_scp_version(m.pm));
    add_component(map, creator.create_fan(m.pm, m.cm));
    add_all(map, creator.create_keyers(m.pm, m.cm));
    add_all(map, creator.create_passive_loopbacks(m.pm, m.cm));
    add_all(map, creator.create_active_loopbacks(m.pm, m.cm));
    add_all(map, creator.create_firmware_loopbacks(m.pm, m.cm));
    // This one and the PCIe benchmark are unconditional; between them only the watchdog still
    // questions the board.
    add_component(map, creator.create_tick_event(m.hm, m.pm));
    add_component(map, creator.create_watchdog(m.hm, m.pm, m.cm));
    add_component(map, creator.create_pcie_benchmark(m.hm));
}

} // namespace Quorvane::Wrapper
