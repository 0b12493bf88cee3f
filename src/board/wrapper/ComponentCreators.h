/*
 * Declares the step that fills a board's component map: an interface of creators, its
 * implementation, and the function that runs them. A caller takes the shared set from
 * component_creators(), packs the board's managers into a BoardManagers, and passes the set's
 * board creator, those managers and the map to create_board_components. Ownership of each built
 * component moves through the returned pointer or list into the map. The managers travel as plain
 * pointers that own nothing, and components such as Ip keep them, so they have to outlive the
 * map's contents.
 */
#pragma once

#include "board/wrapper/ComponentMap.h"
#include "board/wrapper/managers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Wrapper
{

// Builds the components of a board from what its properties and capabilities say it has.
// Each creator returns nothing (an empty pointer), one component or a list of them.
class IBoardComponentCreator
{
public:
    // ComponentCreators deletes the implementation through a pointer to this interface, which is
    // defined behaviour only with a virtual destructor.
    virtual ~IBoardComponentCreator() = default;

    // The order of the returned list matters: the map appends components as they are added, so the
    // first one of a type gets index 0 and the next one index 1. Reordering the list changes which
    // component a given index finds.
    virtual ComponentList create_rx_connectors(IHandleManager* hm, IPropertyManager* pm,
                                               IChannelPropertyManager* chm) const = 0;
    virtual ComponentList create_tx_connectors(IHandleManager* hm, IPropertyManager* pm,
                                               IChannelPropertyManager* chm) const = 0;
    virtual std::unique_ptr<IComponent> create_asi(IHandleManager* hm, IPropertyManager* pm,
                                                   ICapabilityManager* cm,
                                                   IChannelPropertyManager* chm) const = 0;
    virtual std::unique_ptr<IComponent> create_dv(IHandleManager* hm, IPropertyManager* pm,
                                                  ICapabilityManager* cm,
                                                  IChannelPropertyManager* chm) const = 0;
    // The capability manager comes before the property manager here, the reverse of create_asi,
    // create_dv and create_sdi. The two are unrelated pointer types in the signature, so keep the
    // order in mind when adding a call or an override.
    virtual std::unique_ptr<IComponent> create_ip(IHandleManager* hm, ICapabilityManager* cm,
                                                  IPropertyManager* pm, IBytesPropertyManager* bpm) const = 0;
    virtual std::unique_ptr<IComponent> create_sdi(IHandleManager* hm, IPropertyManager* pm,
                                                   ICapabilityManager* cm,
                                                   IChannelPropertyManager* chm) const = 0;
    // Takes no capability manager, so a decision based on capabilities would need a change of
    // signature here, in the override and in the caller.
    virtual std::unique_ptr<IComponent> create_clock_reconstruction(IHandleManager* hm,
                                                                    IPropertyManager* pm) const = 0;
    // Returns a list, unlike the other version creators, so a board can have several of these or
    // none. An empty list adds nothing to the map.
    virtual ComponentList create_fpga_versions(IPropertyManager* pm) const = 0;
    // An empty pointer is a normal result that means the part is absent. The free add_component
    // skips it, whereas the map's own add_component throws on it.
    virtual std::unique_ptr<IComponent> create_arm_version(IPropertyManager* pm) const = 0;
    virtual std::unique_ptr<IComponent> create_scp_version(IPropertyManager* pm) const = 0;
    virtual std::unique_ptr<IComponent> create_switch_version(IPropertyManager* pm) const = 0;
    virtual std::unique_ptr<IComponent> create_switch_config_version(IPropertyManager* pm) const = 0;
    virtual std::unique_ptr<IComponent> create_fan(IPropertyManager* pm, ICapabilityManager* cm) const = 0;
    // Components are indexed by their dynamic type, not by the creator that made them. Two keyers
    // of one class get indexes 0 and 1; two of different classes would both get index 0.
    virtual ComponentList create_keyers(IPropertyManager* pm, ICapabilityManager* cm) const = 0;
    // The three loopback creators have identical signatures, so the compiler will not notice if
    // one is called in place of another.
    virtual ComponentList create_passive_loopbacks(IPropertyManager* pm, ICapabilityManager* cm) const = 0;
    virtual ComponentList create_active_loopbacks(IPropertyManager* pm, ICapabilityManager* cm) const = 0;
    virtual ComponentList create_firmware_loopbacks(IPropertyManager* pm, ICapabilityManager* cm) const = 0;
    virtual std::unique_ptr<IComponent> create_tick_event(IHandleManager* hm, IPropertyManager* pm) const = 0;
    virtual std::unique_ptr<IComponent> create_watchdog(IHandleManager* hm, IPropertyManager* pm,
                                                        ICapabilityManager* cm) const = 0;
    // The one creator that gets no property manager; the handle manager is all it has to work
    // with.
    virtual std::unique_ptr<IComponent> create_pcie_benchmark(IHandleManager* hm) const = 0;
};

// Holds no data and has const methods throughout, so one instance can serve many boards: whatever
// differs between boards arrives through the arguments. A field added here would be shared by all
// boards in the process.
class BoardComponentCreator : public IBoardComponentCreator
{
public:
    ComponentList create_rx_connectors(IHandleManager* hm, IPropertyManager* pm,
                                       IChannelPropertyManager* chm) const override;
    ComponentList create_tx_connectors(IHandleManager* hm, IPropertyManager* pm,
                                       IChannelPropertyManager* chm) const override;
    std::unique_ptr<IComponent> create_asi(IHandleManager* hm, IPropertyManager* pm, ICapabilityManager* cm,
                                           IChannelPropertyManager* chm) const override;
    std::unique_ptr<IComponent> create_dv(IHandleManager* hm, IPropertyManager* pm, ICapabilityManager* cm,
                                          IChannelPropertyManager* chm) const override;
    std::unique_ptr<IComponent> create_ip(IHandleManager* hm, ICapabilityManager* cm, IPropertyManager* pm,
                                          IBytesPropertyManager* bpm) const override;
    std::unique_ptr<IComponent> create_sdi(IHandleManager* hm, IPropertyManager* pm, ICapabilityManager* cm,
                                           IChannelPropertyManager* chm) const override;
    std::unique_ptr<IComponent> create_clock_reconstruction(IHandleManager* hm,
                                                            IPropertyManager* pm) const override;
    ComponentList create_fpga_versions(IPropertyManager* pm) const override;
    std::unique_ptr<IComponent> create_arm_version(IPropertyManager* pm) const override;
    std::unique_ptr<IComponent> create_scp_version(IPropertyManager* pm) const override;
    std::unique_ptr<IComponent> create_switch_version(IPropertyManager* pm) const override;
    std::unique_ptr<IComponent> create_switch_config_version(IPropertyManager* pm) const override;
    std::unique_ptr<IComponent> create_fan(IPropertyManager* pm, ICapabilityManager* cm) const override;
    ComponentList create_keyers(IPropertyManager* pm, ICapabilityManager* cm) const override;
    ComponentList create_passive_loopbacks(IPropertyManager* pm, ICapabilityManager* cm) const override;
    ComponentList create_active_loopbacks(IPropertyManager* pm, ICapabilityManager* cm) const override;
    ComponentList create_firmware_loopbacks(IPropertyManager* pm, ICapabilityManager* cm) const override;
    std::unique_ptr<IComponent> create_tick_event(IHandleManager* hm, IPropertyManager* pm) const override;
    std::unique_ptr<IComponent> create_watchdog(IHandleManager* hm, IPropertyManager* pm,
                                                ICapabilityManager* cm) const override;
    std::unique_ptr<IComponent> create_pcie_benchmark(IHandleManager* hm) const override;
};

// Creators of the other scopes of the wrapper; the service builds no components with them.
namespace GatewayComponents
{
class GatewayComponentCreator
{
};
} // namespace GatewayComponents

namespace StreamComponents
{
class StreamCoreComponentCreator
{
};
class StreamSdiComponentCreator
{
};
class StreamDvComponentCreator
{
};
class StreamSt2110ComponentCreator
{
};
} // namespace StreamComponents

namespace SlotComponents
{
class SlotSdiComponentCreator
{
};
class SlotDvComponentCreator
{
};
} // namespace SlotComponents

// One set for the whole process, shared by every board.
struct ComponentCreators
{
    // Held through the interface, the same type create_board_components accepts, so that function
    // does not depend on the concrete class.
    std::unique_ptr<IBoardComponentCreator> board;
    // This class and those of the members below have no virtual destructor. Each pointer must
    // therefore hold exactly the class it names, not one derived from it, or deleting it would be
    // undefined.
    std::unique_ptr<GatewayComponents::GatewayComponentCreator> gateway;
    std::unique_ptr<StreamComponents::StreamCoreComponentCreator> stream_core;
    std::unique_ptr<StreamComponents::StreamSdiComponentCreator> stream_sdi;
    std::unique_ptr<StreamComponents::StreamDvComponentCreator> stream_dv;
    std::unique_ptr<StreamComponents::StreamSt2110ComponentCreator> stream_st2110;
    std::unique_ptr<SlotComponents::SlotSdiComponentCreator> slot_sdi;
    std::unique_ptr<SlotComponents::SlotDvComponentCreator> slot_dv;
};

// Made on first use, safely from any thread, and kept until the process ends.
const ComponentCreators& component_creators();

// The managers a creator may need, all owned by the board being opened.
struct BoardManagers
{
    // The null defaults mean that a manager left out of an initializer is a null pointer rather
    // than an indeterminate one.
    IHandleManager* hm = nullptr;
    IPropertyManager* pm = nullptr;
    // Needed by the creators that deal with channels: RX and TX connectors, ASI, DV and SDI.
    IChannelPropertyManager* chm = nullptr;
    ICapabilityManager* cm = nullptr;
    // Of the creators, create_ip alone takes this one.
    IBytesPropertyManager* bpm = nullptr;
};

// Runs every creator in the board's fixed order and adds what each returns to the map, each
// component under its own type. Any exception ends the run.
void create_board_components(const IBoardComponentCreator& creator, const BoardManagers& managers,
                             IComponentMap& map);

// The channel types of every RX channel, then every TX channel.
std::vector<std::uint32_t> collect_channel_types(IPropertyManager* pm, IChannelPropertyManager* chm);

// A core board property that reads, and reads other than 0xFFFFFFFF. A recoverable failure
// counts as absent; every other failure propagates.
bool is_property_present(IPropertyManager* pm, std::uint32_t id, std::string_view name);

} // namespace Quorvane::Wrapper
