/*
 * Checks which components a board gets when it is opened, and which SDK reads decide that. The
 * tests describe a simulated board by its channels, properties and capabilities, open it, and then
 * look at the component map and at the logged reads. Some components, such as connectors and the
 * SDI interface, hold a further map of their own, which is checked in the same way. Two tests call
 * a creator directly, one of them with hand-written property managers, to pin down how the counted
 * loops behave. A last test covers the set of creators shared by the whole process.
 */
#include "board/wrapper/ApiException.h"
#include "board/wrapper/Board.h"
#include "board/wrapper/BoardComponents.h"
#include "board/wrapper/ComponentCreators.h"
#include "board/wrapper/IpComponents.h"
#include "sim_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <deque>
#include <thread>

namespace
{

using namespace Quorvane::Wrapper;
using namespace Quorvane::Wrapper::BoardComponents;
using board_test::SimulatedBoardTest;
namespace sim = tessaline::sim;

// Pads to eight upper-case digits to match the literals in the expected sequence, so 0x0100000D
// becomes "0100000D". A 32-bit id fits the buffer with room to spare.
std::string hex(std::uint64_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08llX", static_cast<unsigned long long>(value));
    return text;
}

// The property, capability and list reads of the log in a compact form: "P id" for a board
// property, "C id" for a capability, "CH direction/channel" for a channel type, "V records/count"
// for the VLAN list.
std::vector<std::string> read_sequence()
{
    std::vector<std::string> reads;
    for (const auto& call : sim::call_log())
    {
        // Calls to other functions, such as the one that opens the handle, are passed over, so the
        // sequence holds just the four kinds of read.
        if (call.function == "TLX_GetBoardPropertyEx")
        {
            reads.push_back("P " + hex(*call.arg("id")));
        }
        else if (call.function == "TLX_GetBoardCapability")
        {
            reads.push_back("C " + hex(*call.arg("id")));
        }
        else if (call.function == "TLX_GetChannelProperty")
        {
            // The property id is checked here because the compact form leaves it out. A read of
            // another channel property would otherwise look like a type read.
            EXPECT_EQ(TLX_CHANNELTYPE, *call.arg("id"));
            reads.push_back("CH " + std::to_string(*call.arg("direction")) + "/" +
                            std::to_string(*call.arg("channel")));
        }
        else if (call.function == "TLX_GetVlanInterfaces")
        {
            // The selector does not appear in the compact form either, so it is checked on the
            // spot.
            EXPECT_EQ(127u, *call.arg("selector"));
            reads.push_back("V " + std::to_string(*call.arg("records")) + "/" +
                            std::to_string(*call.arg("count")));
        }
    }
    return reads;
}

// Looks up by exact type. FpgaVersion and SwitchVersion, for example, are counted apart even
// though both describe versions.
template <class T>
std::size_t count_of(const IComponentMap& map)
{
    return map.components_of(typeid(T)).size();
}

sim::ChannelSetup channel_of_type(std::uint32_t type)
{
    sim::ChannelSetup channel;
    channel.type = type;
    return channel;
}

class ComponentCreationTest : public SimulatedBoardTest
{
};

// Compares the complete read sequence of one open, so an added, dropped or reordered read fails
// the test. A creator that starts to read something new needs its reads added here at the right
// place.
TEST_F(ComponentCreationTest, OpenReadsEverythingInTheCreatorsRunOrder)
{
    auto setup = board_test::ip_board(1);
    // One IP and one SDI input make the creators tell types apart: the board must get an Sdi
    // component, but neither Asi nor Dv.
    setup.rx_channels = {channel_of_type(TLX_CHANNELTYPE_IP), channel_of_type(TLX_CHANNELTYPE_SDI)};
    setup.tx_channels = {channel_of_type(TLX_CHANNELTYPE_IP)};
    setup.capabilities[TLX_IPCAP_LLDP] = sim::Reading::of(1);
    setup.capabilities[TLX_IPCAP_VLAN] = sim::Reading::of(1);
    setup.vlans.push_back(sim::VlanSetup{128 + 0 * 256 + 2 * 65536, 4, 0});
    setup.board_properties[TLX_SDIBRD_GENLOCK0_AVAILABLE] = sim::Reading::of(1);
    setup.capabilities[TLX_SDICAP_BLACKBURST] = sim::Reading::of(1);
    setup.capabilities[TLX_BOARDCAP_BLACKBURST_COUNT] = sim::Reading::of(2);
    // A recoverable failure here and a good value on the next line show that the two switch probes
    // are independent: the first component is missing and the second is present.
    setup.board_properties[TLX_BOARD_SWITCH_VERSION] = sim::Reading::failing(TLX_ERR_PROPERTY_NOT_AVAILABLE);
    setup.board_properties[TLX_BOARD_SWITCH_CONFIG_VERSION] = sim::Reading::of(7);
    setup.capabilities[TLX_BOARDCAP_FAN] = sim::Reading::of(1);
    setup.capabilities[TLX_KEYER_BOARD_CAPABILITY] = sim::Reading::of(2);
    setup.capabilities[TLX_BOARDCAP_PASSIVE_LOOPBACK_COUNT] = sim::Reading::of(1);
    // Just the second watchdog capability is set, which forces both to be read.
    setup.capabilities[TLX_BOARDCAP_WATCHDOG_EX] = sim::Reading::of(1);
    load(setup);

    Board board = Board::open(0);

    // One full pass over the channel types. The loop reads the count before each test of its end,
    // so two inputs cost three count reads and one output costs two.
    const std::vector<std::string> collect = {"P 0100000D", "CH 0/0",     "P 0100000D", "CH 0/1",
                                              "P 0100000D", "P 0100000E", "CH 1/0",     "P 0100000E"};
    std::vector<std::string> expected;
    const auto append = [&](const std::vector<std::string>& reads)
    { expected.insert(expected.end(), reads.begin(), reads.end()); };
    // 1, 2: connectors, the count read again before every test.
    append(
        {"P 0100000D", "CH 0/0", "P 0100000D", "CH 0/1", "P 0100000D", "P 0100000E", "CH 1/0", "P 0100000E"});
    // 3, 4: Asi and Dv each collect the channel types anew.
    append(collect);
    // The repeat is intended: a pass shared between two creators would save these reads and break
    // the expected order.
    append(collect);
    // 5: Ip, with one port and one VLAN interface.
    append({"P 0500001E", "C 0500000A", "C 05000009", "C 05000013", "C 0500000C", "C 0500000A", "C 05000009",
            "C 05000005", "C 05000006", "C 05000007", "C 05000016", "C 0500000F", "V 0/0", "V 1/1",
            "C 05000013", "C 0500000C"});
    // 6: Sdi; genlock 0 present, so the second test of the multicard sync stops at the first.
    append(collect);
    append({"P 02000009", "P 02000021", "P 02000009", "C 02000010", "C 01000018", "C 0200000F"});
    // 8 to 12: version probes, the switch ones before the ARM and SCP.
    append({"P 01000005", "P 01000077", "P 0100007A", "P 0100007C", "P 01000007", "P 0100003C"});
    // 13 to 17: fan, keyers and the loopbacks, their counts read n + 1 times.
    append({"C 01000023", "C 03000000", "C 03000000", "C 03000000", "C 01000007", "C 01000007", "C 01000013",
            "C 01000024"});
    // 19: watchdog, its second capability read only because the first is zero.
    append({"C 01000008", "C 0100001C"});

    // Compared before the component checks, which make no difference to it since the log is read
    // at this point.
    EXPECT_EQ(expected, read_sequence());

    const auto& map = board.components();
    EXPECT_EQ(2u, count_of<RxConnector>(map));
    EXPECT_EQ(1u, count_of<TxConnector>(map));
    EXPECT_EQ(0u, count_of<Asi>(map));
    EXPECT_EQ(0u, count_of<Dv>(map));
    EXPECT_EQ(1u, count_of<Ip>(map));
    EXPECT_EQ(1u, count_of<Sdi>(map));
    EXPECT_EQ(1u, count_of<ClockReconstruction>(map));
    // An ASSERT stops the test here if the component is missing, so the next line does not ask for
    // an index that does not exist. The other ASSERT checks on counts do the same job.
    ASSERT_EQ(1u, count_of<FpgaVersion>(map));
    EXPECT_EQ(VersionKind::fpga0, get_component<FpgaVersion>(map, 0).version_kind);
    EXPECT_EQ(0u, count_of<SwitchVersion>(map));
    EXPECT_EQ(1u, count_of<SwitchConfigVersion>(map));
    EXPECT_EQ(1u, count_of<ArmVersion>(map));
    EXPECT_EQ(0u, count_of<ScpVersion>(map));
    EXPECT_EQ(1u, count_of<Fan>(map));
    ASSERT_EQ(2u, count_of<Keyer>(map));
    // The second keyer has to carry index 1, its place in the loop.
    EXPECT_EQ(1u, get_component<Keyer>(map, 1).keyer_index);
    EXPECT_EQ(1u, count_of<PassiveLoopback>(map));
    EXPECT_EQ(0u, count_of<ActiveLoopback>(map));
    EXPECT_EQ(0u, count_of<FirmwareLoopback>(map));
    EXPECT_EQ(1u, count_of<TickEvent>(map));
    EXPECT_EQ(1u, count_of<Watchdog>(map));
    EXPECT_EQ(1u, count_of<PcieBenchmark>(map));

    // Genlocks, sync and blackbursts live in the Sdi component's own map, so a search of the
    // board's map is not the way to find them.
    const auto& sdi = *get_component<Sdi>(map, 0).components;
    ASSERT_EQ(1u, count_of<SdiComponents::Genlock>(sdi));
    EXPECT_EQ(0u, get_component<SdiComponents::Genlock>(sdi, 0).genlock_index);
    EXPECT_EQ(1u, count_of<SdiComponents::MulticardSync>(sdi));
    ASSERT_EQ(2u, count_of<SdiComponents::Blackburst>(sdi));
    EXPECT_EQ(1u, get_component<SdiComponents::Blackburst>(sdi, 1).index);
    EXPECT_EQ(0u, count_of<SdiComponents::BlackburstOutput>(sdi));
}

// Calls the two connector creators on their own, with the managers of an open board, so their
// count reads can be seen without those of the other creators.
TEST_F(ComponentCreationTest, ConnectorCountsAreReadOnceMoreThanTheChannels)
{
    auto setup = board_test::ip_board();
    setup.rx_channels = {channel_of_type(TLX_CHANNELTYPE_IP), channel_of_type(TLX_CHANNELTYPE_IP)};
    setup.tx_channels.clear();
    load(setup);
    Board board = Board::open(0);
    BoardComponentCreator creator;

    const auto count_reads = [](std::uint32_t id)
    {
        std::size_t n = 0;
        for (const auto& call : sim::call_log("TLX_GetBoardPropertyEx"))
        {
            n += *call.arg("id") == id ? 1 : 0;
        }
        return n;
    };

    // The open has already read the same counts several times, and those reads must not be added
    // to the ones measured here.
    sim::clear_call_log();
    EXPECT_EQ(2u, creator
                      .create_rx_connectors(&board.handle_manager(), &board.property_manager(),
                                            &board.channel_property_manager())
                      .size());
    // Two channels take three reads: the loop goes on at 0 and 1 and finds its end at 2.
    EXPECT_EQ(3u, count_reads(TLX_BOARD_RX_CHANNEL_COUNT));

    sim::clear_call_log();
    EXPECT_TRUE(creator
                    .create_tx_connectors(&board.handle_manager(), &board.property_manager(),
                                          &board.channel_property_manager())
                    .empty());
    // Even an empty list costs one read, the one that ends the loop before its first turn.
    EXPECT_EQ(1u, count_reads(TLX_BOARD_TX_CHANNEL_COUNT));
}

// A property manager whose counts come from a script, to see that loops ask again each time.
class ScriptedCounts : public IPropertyManager
{
public:
    explicit ScriptedCounts(std::deque<std::uint32_t> counts) : counts_(std::move(counts)) {}

    // Hands out the scripted counts in order and then keeps repeating the last one, so a loop may
    // ask more often than the script is long. An empty script gives 0. The id is ignored, which
    // lets the same class serve inputs and outputs.
    std::uint32_t get_property(std::uint32_t, std::string_view, bool) const override
    {
        ++reads;
        const std::uint32_t value = counts_.empty() ? 0 : counts_.front();
        if (counts_.size() > 1)
        {
            counts_.pop_front();
        }
        return value;
    }
    void set_property(std::uint32_t, std::string_view, std::uint32_t, const std::string&) override {}

    // Mutable, like the script below, because the interface makes get_property() const while the
    // fake has to remember its calls.
    mutable int reads = 0;

private:
    mutable std::deque<std::uint32_t> counts_;
};

// Gives the same type for each channel, so the connector loops can run without a simulated board
// and the count is the one thing that varies.
class IpChannels : public IChannelPropertyManager
{
public:
    std::uint32_t get_channel_property(std::uint32_t, std::uint32_t, std::uint32_t,
                                       std::string_view) const override
    {
        return TLX_CHANNELTYPE_IP;
    }
    void set_channel_property(std::uint32_t, std::uint32_t, std::uint32_t, std::string_view, std::uint32_t,
                              const std::string&) override
    {
    }
};

// The handle manager is passed as null, so this test also depends on the creators not using it
// while they build connectors.
TEST(CountedLoopTest, LoopFollowsACountThatChangesWhileItRuns)
{
    BoardComponentCreator creator;
    IpChannels channels;

    // The reads give 4, 4 and 1. The loop runs for 0 and 1, then finds that 2 is not below 1 and
    // stops with two connectors. A count read once up front would have made four.
    ScriptedCounts shrinking({4, 4, 1});
    EXPECT_EQ(2u, creator.create_rx_connectors(nullptr, &shrinking, &channels).size());
    EXPECT_EQ(3, shrinking.reads);

    // The first read gives 1 and lets channel 0 through. The later reads give 3, so channels 1 and
    // 2 follow and the fourth read ends the loop.
    ScriptedCounts growing({1, 3});
    EXPECT_EQ(3u, creator.create_tx_connectors(nullptr, &growing, &channels).size());
    EXPECT_EQ(4, growing.reads);
}

// Expected results for one channel type used on both an input and an output. The pointers come
// from typeid, whose objects last until the program ends, so the rows can keep them.
struct ChannelTypeCase
{
    std::uint32_t type;
    const std::type_info* rx_child; // null: none
    const std::type_info* tx_child;
    bool asi;
    bool dv;
    bool sdi;
};

// Names the case in test output rather than dumping its bytes.
void PrintTo(const ChannelTypeCase& c, std::ostream* os)
{
    *os << "type " + std::to_string(c.type);
}

class ChannelTypeTest : public SimulatedBoardTest, public ::testing::WithParamInterface<ChannelTypeCase>
{
};

TEST_P(ChannelTypeTest, TypeDecidesConnectorsAndInterfaceComponents)
{
    const auto& c = GetParam();
    auto setup = board_test::ip_board();
    // One channel per direction with the same type, so the connectors at index 0 are the ones
    // under test and no other channel can bring in an interface component.
    setup.rx_channels = {channel_of_type(c.type)};
    setup.tx_channels = {channel_of_type(c.type)};
    load(setup);
    Board board = Board::open(0);
    const auto& map = board.components();

    const auto& rx = *get_component<RxConnector>(map, 0).components;
    const auto& tx = *get_component<TxConnector>(map, 0).components;
    // The count is checked as well as the type, so an extra child next to the right one is also
    // caught.
    EXPECT_EQ(c.rx_child ? 1u : 0u, rx.component_count());
    if (c.rx_child)
    {
        EXPECT_TRUE(rx.has_component(*c.rx_child, 0));
    }
    EXPECT_EQ(c.tx_child ? 1u : 0u, tx.component_count());
    if (c.tx_child)
    {
        EXPECT_TRUE(tx.has_component(*c.tx_child, 0));
    }
    EXPECT_EQ(c.asi, has_component<Asi>(map, 0));
    EXPECT_EQ(c.dv, has_component<Dv>(map, 0));
    EXPECT_EQ(c.sdi, has_component<Sdi>(map, 0));
    if (c.asi)
    {
        // An interface component must also come with its own content, not with an empty map.
        EXPECT_TRUE(has_component<AsiComponents::Gpio>(*get_component<Asi>(map, 0).components, 0));
    }
    if (c.dv)
    {
        EXPECT_TRUE(has_component<DvComponents::Edid>(*get_component<Dv>(map, 0).components, 0));
    }
}

// Marks a row where the connector must exist but have no child.
const std::type_info* const none = nullptr;

// The connector child and the interface component are decided separately. Type 4 gives a Dv
// component but no child, while types 12 and 15 give Dv children but no Dv component. Types 10 and
// 11 count as both ASI and SDI. The SDI rows have a child on the input side only.
INSTANTIATE_TEST_SUITE_P(
    Types, ChannelTypeTest,
    ::testing::Values(
        ChannelTypeCase{0, none, none, false, false, false},
        ChannelTypeCase{1, none, none, false, false, false},
        ChannelTypeCase{2, &typeid(RxSdiConnector), none, false, false, true},
        ChannelTypeCase{3, &typeid(RxSdiConnector), none, false, false, true},
        ChannelTypeCase{4, none, none, false, true, false},
        ChannelTypeCase{5, none, none, true, false, false},
        ChannelTypeCase{6, &typeid(RxDvConnector), &typeid(TxDvConnector), false, true, false},
        ChannelTypeCase{7, &typeid(RxDvConnector), &typeid(TxDvConnector), false, true, false},
        ChannelTypeCase{8, &typeid(RxSdiConnector), none, false, false, true},
        ChannelTypeCase{9, &typeid(RxIpConnector), &typeid(TxIpConnector), false, false, false},
        ChannelTypeCase{10, &typeid(RxSdiConnector), none, true, false, true},
        ChannelTypeCase{11, &typeid(RxSdiConnector), none, true, false, true},
        ChannelTypeCase{12, &typeid(RxDvConnector), &typeid(TxDvConnector), false, false, false},
        ChannelTypeCase{15, &typeid(RxDvConnector), &typeid(TxDvConnector), false, false, false},
        ChannelTypeCase{16, none, none, false, false, false}),
    [](const ::testing::TestParamInfo<ChannelTypeCase>& info)
    { return "Type" + std::to_string(info.param.type); });

// One answer to a version property and whether the component must exist after it.
struct VersionCase
{
    std::string name;
    std::uint32_t property_id;
    const std::type_info* component;
    sim::Reading reading;
    bool present;
};

void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class VersionProbeTest : public SimulatedBoardTest, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(VersionProbeTest, AbsentValueAndRecoverableFailureMeanAbsent)
{
    const auto& c = GetParam();
    auto setup = board_test::ip_board();
    setup.board_properties[c.property_id] = c.reading;
    load(setup);
    Board board = Board::open(0);
    // Both FPGA versions are stored under the one type FpgaVersion, so the rows that expect
    // absence also rely on the default board having no second FPGA.
    EXPECT_EQ(c.present, board.components().has_component(*c.component, 0));
}

// Zero is a valid version and gives a component. Just the value TLX_PROPERTY_ABSENT means absent,
// and 0xFFFFFFFE still counts as present. Recoverable failures such as "not ready" are treated as
// absence and leave the open successful.
INSTANTIATE_TEST_SUITE_P(
    Probes, VersionProbeTest,
    ::testing::Values(
        VersionCase{"Fpga0Present", TLX_BOARD_FPGA0_VERSION, &typeid(FpgaVersion), sim::Reading::of(0), true},
        VersionCase{"Fpga0AllOnes", TLX_BOARD_FPGA0_VERSION, &typeid(FpgaVersion),
                    sim::Reading::of(TLX_PROPERTY_ABSENT), false},
        VersionCase{"Fpga0Recoverable", TLX_BOARD_FPGA0_VERSION, &typeid(FpgaVersion),
                    sim::Reading::failing(TLX_ERR_PROPERTY_NOT_AVAILABLE), false},
        VersionCase{"ArmAlmostAllOnes", TLX_BOARD_ARM_VERSION, &typeid(ArmVersion),
                    sim::Reading::of(0xFFFFFFFEu), true},
        VersionCase{"ArmRecoverable", TLX_BOARD_ARM_VERSION, &typeid(ArmVersion),
                    sim::Reading::failing(TLX_ERR_NOT_READY), false},
        VersionCase{"ScpPresent", TLX_BOARD_SCP_VERSION, &typeid(ScpVersion), sim::Reading::of(1), true},
        VersionCase{"SwitchPresent", TLX_BOARD_SWITCH_VERSION, &typeid(SwitchVersion), sim::Reading::of(1),
                    true},
        VersionCase{"SwitchConfigAllOnes", TLX_BOARD_SWITCH_CONFIG_VERSION, &typeid(SwitchConfigVersion),
                    sim::Reading::of(TLX_PROPERTY_ABSENT), false}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST_F(ComponentCreationTest, SecondFpgaGivesKindThree)
{
    auto setup = board_test::ip_board();
    setup.board_properties[TLX_BOARD_FPGA0_VERSION] = sim::Reading::failing(TLX_ERR_PROPERTY_NOT_AVAILABLE);
    setup.board_properties[TLX_BOARD_FPGA1_VERSION] = sim::Reading::of(3);
    load(setup);
    Board board = Board::open(0);
    ASSERT_EQ(1u, count_of<FpgaVersion>(board.components()));
    // The second FPGA sits at position 0 because the first one is missing. Code that needs to know
    // which FPGA it has must therefore look at version_kind, not at the position.
    EXPECT_EQ(VersionKind::fpga1, get_component<FpgaVersion>(board.components(), 0).version_kind);
}

// The counterpart of the recoverable rows above: an unrecoverable failure of the same kind of
// probe is not taken for absence but ends the open.
TEST_F(ComponentCreationTest, UnrecoverableVersionProbeAbortsTheOpen)
{
    auto setup = board_test::ip_board();
    setup.board_properties[TLX_BOARD_ARM_VERSION] = sim::Reading::failing(TLX_ERR_FAILED);
    load(setup);
    EXPECT_THROW(Board::open(0), UnrecoverableApiException);
}

// The first five values go into the board, the last four are what the Sdi map must hold.
struct SdiCase
{
    std::string name;
    std::uint32_t genlock0;
    std::uint32_t genlock1;
    std::uint32_t blackburst;
    std::uint32_t blackburst_count;
    std::uint32_t blackburst_output;
    // The expected genlock indexes in map order, not a count: {1} means that genlock 1 stands
    // alone at position 0.
    std::vector<std::uint32_t> genlocks;
    bool multicard_sync;
    std::size_t blackbursts;
    bool output;
};

void PrintTo(const SdiCase& c, std::ostream* os)
{
    *os << c.name;
}

class SdiMapTest : public SimulatedBoardTest, public ::testing::WithParamInterface<SdiCase>
{
};

TEST_P(SdiMapTest, SdiPropertiesAndCapabilitiesFillTheMap)
{
    const auto& c = GetParam();
    auto setup = board_test::ip_board();
    // Without an SDI channel the board gets no Sdi component, and there would be no inner map to
    // check.
    setup.rx_channels = {channel_of_type(TLX_CHANNELTYPE_SDI_BIDIR)};
    setup.board_properties[TLX_SDIBRD_GENLOCK0_AVAILABLE] = sim::Reading::of(c.genlock0);
    setup.board_properties[TLX_SDIBRD_GENLOCK1_AVAILABLE] = sim::Reading::of(c.genlock1);
    setup.capabilities[TLX_SDICAP_BLACKBURST] = sim::Reading::of(c.blackburst);
    setup.capabilities[TLX_BOARDCAP_BLACKBURST_COUNT] = sim::Reading::of(c.blackburst_count);
    setup.capabilities[TLX_SDICAP_BLACKBURST_OUTPUT] = sim::Reading::of(c.blackburst_output);
    load(setup);
    Board board = Board::open(0);

    const auto& sdi = *get_component<Sdi>(board.components(), 0).components;
    std::vector<std::uint32_t> genlocks;
    for (const auto& genlock : sdi.components_of(typeid(SdiComponents::Genlock)))
    {
        // The cast relies on the lookup by typeid, which asks for components of just this type.
        genlocks.push_back(static_cast<const SdiComponents::Genlock&>(*genlock).genlock_index);
    }
    EXPECT_EQ(c.genlocks, genlocks);
    EXPECT_EQ(c.multicard_sync, has_component<SdiComponents::MulticardSync>(sdi, 0));
    EXPECT_EQ(c.blackbursts, count_of<SdiComponents::Blackburst>(sdi));
    EXPECT_EQ(c.output, has_component<SdiComponents::BlackburstOutput>(sdi, 0));
}

// Either genlock is enough for the multicard sync. A blackburst count of 3 gives three components
// when the capability is set and none when it is 0. The output follows its own capability, as the
// last row shows with no blackbursts present.
INSTANTIATE_TEST_SUITE_P(
    Maps, SdiMapTest,
    ::testing::Values(SdiCase{"Nothing", 0, 0, 0, 3, 0, {}, false, 0, false},
                      SdiCase{"SecondGenlockOnly", 0, 1, 0, 0, 0, {1}, true, 0, false},
                      SdiCase{"BothGenlocks", 1, 1, 0, 0, 1, {0, 1}, true, 0, true},
                      SdiCase{"BlackburstsNeedTheCapability", 0, 0, 1, 3, 0, {}, false, 3, false},
                      SdiCase{"CountWithoutCapability", 0, 0, 0, 3, 1, {}, false, 0, true}),
    [](const ::testing::TestParamInfo<SdiCase>& info) { return info.param.name; });

struct WatchdogCase
{
    std::uint32_t watchdog;
    std::uint32_t watchdog_ex;
    bool present;
    // How many of the two watchdog capabilities the open reads: one if the first settles the
    // matter, otherwise two.
    std::size_t capability_reads;
};

void PrintTo(const WatchdogCase& c, std::ostream* os)
{
    *os << std::to_string(c.watchdog) + "/" + std::to_string(c.watchdog_ex);
}

class WatchdogTest : public SimulatedBoardTest, public ::testing::WithParamInterface<WatchdogCase>
{
};

TEST_P(WatchdogTest, EitherCapabilityGivesAWatchdog)
{
    const auto& c = GetParam();
    auto setup = board_test::ip_board();
    setup.capabilities[TLX_BOARDCAP_WATCHDOG] = sim::Reading::of(c.watchdog);
    setup.capabilities[TLX_BOARDCAP_WATCHDOG_EX] = sim::Reading::of(c.watchdog_ex);
    load(setup);
    Board board = Board::open(0);
    EXPECT_EQ(c.present, has_component<Watchdog>(board.components(), 0));

    // The log is not cleared after the open, since the reads to be counted happen during it.
    std::size_t reads = 0;
    for (const auto& call : sim::call_log("TLX_GetBoardCapability"))
    {
        const auto id = *call.arg("id");
        reads += (id == TLX_BOARDCAP_WATCHDOG || id == TLX_BOARDCAP_WATCHDOG_EX) ? 1 : 0;
    }
    EXPECT_EQ(c.capability_reads, reads);
}

// A non-zero first capability makes the second read unnecessary, so {1, 1} costs one read just
// like {1, 0}. With {0, 0} both are read before the watchdog is ruled out.
INSTANTIATE_TEST_SUITE_P(Capabilities, WatchdogTest,
                         ::testing::Values(WatchdogCase{0, 0, false, 2}, WatchdogCase{1, 0, true, 1},
                                           WatchdogCase{0, 1, true, 2}, WatchdogCase{1, 1, true, 1}));

// The three counts differ from one another, so a creator that read the wrong capability would give
// a wrong number of components. The passive count is left unset and must give none.
TEST_F(ComponentCreationTest, LoopbacksAndKeyersCarryTheirIndexes)
{
    auto setup = board_test::ip_board();
    setup.capabilities[TLX_KEYER_BOARD_CAPABILITY] = sim::Reading::of(1);
    setup.capabilities[TLX_BOARDCAP_ACTIVE_LOOPBACK_COUNT] = sim::Reading::of(2);
    setup.capabilities[TLX_BOARDCAP_FIRMWARE_LOOPBACK_COUNT] = sim::Reading::of(3);
    load(setup);
    Board board = Board::open(0);
    const auto& map = board.components();

    EXPECT_EQ(1u, count_of<Keyer>(map));
    ASSERT_EQ(2u, count_of<ActiveLoopback>(map));
    EXPECT_EQ(LoopbackKind::active, get_component<ActiveLoopback>(map, 1).loopback_kind);
    EXPECT_EQ(1u, get_component<ActiveLoopback>(map, 1).index);
    ASSERT_EQ(3u, count_of<FirmwareLoopback>(map));
    EXPECT_EQ(LoopbackKind::firmware, get_component<FirmwareLoopback>(map, 2).loopback_kind);
    EXPECT_EQ(0u, count_of<PassiveLoopback>(map));
}

TEST(ComponentCreatorsTest, OneSetForTheWholeProcessWhicheverThreadAsksFirst)
{
    std::vector<const ComponentCreators*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes to its own element and the vector keeps its size, so no lock is needed.
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (std::size_t i = 0; i < seen.size(); ++i)
    {
        threads.emplace_back([&seen, i] { seen[i] = &component_creators(); });
    }
    for (auto& thread : threads)
    {
        // The results may be read only after the joins, which make the threads' writes visible
        // here.
        thread.join();
    }
    for (const auto* creators : seen)
    {
        // The same address from eight threads and from this one shows that a single set was built,
        // even if several threads asked at the same time.
        EXPECT_EQ(&component_creators(), creators);
    }
    const auto& creators = component_creators();
    EXPECT_NE(nullptr, creators.board);
    EXPECT_NE(nullptr, creators.gateway);
    EXPECT_NE(nullptr, creators.stream_core);
    EXPECT_NE(nullptr, creators.stream_sdi);
    EXPECT_NE(nullptr, creators.stream_dv);
    EXPECT_NE(nullptr, creators.stream_st2110);
    EXPECT_NE(nullptr, creators.slot_sdi);
    EXPECT_NE(nullptr, creators.slot_dv);
}

} // namespace
