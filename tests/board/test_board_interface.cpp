/*
 * Runs board interfaces made by the factory against a simulated SDK and checks three things: the
 * values they return, the exceptions they throw and the SDK calls they cause. A test first loads
 * one or more board setups into the simulator, then opens a board, then acts on it and inspects
 * simulator state or the call log. Injected failures are armed just before the step they should
 * hit, because opening a board makes SDK calls of its own and would otherwise use them up. Where
 * the interface hides a detail, the tests reach through it to the wrapped board and its tree of
 * components.
 */
#include "board/TlxBoardFactory.h"
#include "board/TlxBoardInterface.h"
#include "board/wrapper/ApiException.h"
#include "board/wrapper/IpComponents.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace
{

using namespace quorvane::halvistra;
using board_test::SimulatedBoardTest;
using Quorvane::Wrapper::RecoverableApiException;
using Quorvane::Wrapper::UnavailableResource;
using Quorvane::Wrapper::UnrecoverableApiException;
namespace sim = tessaline::sim;
namespace Ip = Quorvane::Wrapper::BoardComponents::IpComponents;

class BoardInterfaceTest : public SimulatedBoardTest
{
protected:
    // Clears the call log after opening, so counts taken later cover only what the test itself
    // does. Tests that examine the calls made while opening use factory.open_board directly
    // instead.
    std::unique_ptr<IBoardInterface> open(std::uint32_t index = 0)
    {
        auto board = factory.open_board(index);
        sim::clear_call_log();
        return board;
    }

    // Gives access to the component tree behind the interface. The cast is to a reference, so
    // another implementation would raise std::bad_cast rather than yield null. The result refers
    // into the board, which must stay alive while it is used.
    static const Quorvane::Wrapper::Board& wrapped(IBoardInterface& board)
    {
        return dynamic_cast<TlxBoardInterface&>(board).board();
    }

    TlxBoardFactory factory;
};

TEST_F(BoardInterfaceTest, FactoryCountsOpensAndClosesBoards)
{
    load({board_test::ip_board(), board_test::plain_board()});
    EXPECT_EQ(2u, factory.board_count());

    // Index 1 is the plain board, the second one loaded, so an implementation that ignored the
    // index would fail the checks below.
    auto board = factory.open_board(1);
    ASSERT_NE(nullptr, board);
    EXPECT_EQ(1u, board->board_index());
    EXPECT_EQ("Test board", board->model_name());
    EXPECT_EQ(1u, sim::board_status(1).open_handles);
    board.reset();
    EXPECT_EQ(0u, sim::board_status(1).open_handles);
    // The log is not cleared in this test, so a single close also shows that counting the boards
    // and opening one closed no handle.
    EXPECT_EQ(1u, call_count("TLX_CloseBoardHandle"));
}

TEST_F(BoardInterfaceTest, FailedOpenGivesNoInterfaceAndLeavesNoHandle)
{
    load(board_test::ip_board());
    // Channel properties are read once the handle is already open, so this failure strikes a
    // half-built board, and the handle must still be released on the way out.
    fail("TLX_GetChannelProperty", TLX_ERR_DEVICE_IO);
    // Declared outside the throwing expression so it can be inspected afterwards: the exception
    // leaves before the assignment, and the pointer keeps its null value.
    std::unique_ptr<IBoardInterface> board;
    EXPECT_THROW(board = factory.open_board(0), UnrecoverableApiException);
    EXPECT_EQ(nullptr, board);
    EXPECT_EQ(0u, sim::board_status(0).open_handles);
    EXPECT_EQ(1u, call_count("TLX_CloseBoardHandle"));

    EXPECT_THROW(factory.open_board(7), UnrecoverableApiException) << "no such board";
}

TEST_F(BoardInterfaceTest, BoardCountFailureCarriesItsContext)
{
    load(board_test::ip_board());
    fail("TLX_GetApiInfo", TLX_ERR_TIMEOUT);
    try
    {
        factory.board_count();
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        // rfind with position 0 can match only at the very start, so it returns 0 for a message
        // with this prefix and npos otherwise. The text after the arrow is left unchecked. The
        // same prefix test is used throughout.
        EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to get the number of boards (API error 4 --> ", 0));
    }
}

TEST_F(BoardInterfaceTest, HiddenInterfaceRefusesABoardOfAnotherKind)
{
    // Stands in for any other implementation of the interface; none of its operations is used.
    class OtherBoard : public IBoardInterface
    {
    public:
        bool has_ip() override { return false; }
        bool supports_st2110() override { return false; }
        std::string model_name() override { return {}; }
        std::string serial_number() override { return {}; }
        std::uint32_t board_index() override { return 0; }
        std::uint32_t rx_channel_count() override { return 0; }
        std::uint32_t tx_channel_count() override { return 0; }
        void set_ptp_parameters(int, int) override {}
        bool is_ptp_locked() override { return false; }
        std::string ptp_grandmaster_id() override { return {}; }
        std::uint32_t ptp_domain() override { return 0; }
        void join_multicast_group(std::uint32_t, std::uint32_t) override {}
        void leave_multicast_group(std::uint32_t, std::uint32_t) override {}
        std::uint32_t port_count() override { return 0; }
        std::uint32_t port_ip_address(std::uint32_t) override { return 0; }
        std::uint64_t port_mac_address(std::uint32_t) override { return 0; }
    };
    OtherBoard other;
    // The factory can share a board only with its own kind of interface, so it has to check the
    // dynamic type of its argument. No board is loaded, as the refusal needs none.
    EXPECT_THROW(factory.open_board_hidden(other), std::invalid_argument);
}

TEST_F(BoardInterfaceTest, HiddenInterfacesShareTheBoardAndCloseNothing)
{
    load(board_test::ip_board());
    auto board = open();
    auto first = factory.open_board_hidden(*board);
    auto second = factory.open_board_hidden(*board);
    EXPECT_TRUE(sim::call_log().empty()) << "making a hidden interface calls no SDK function";

    // Locking through one view and unlocking through the other would leave the board locked if
    // each view had opened a handle of its own.
    first->lock_board();
    EXPECT_TRUE(sim::board_status(0).locked);
    second->unlock_board();
    EXPECT_FALSE(sim::board_status(0).locked) << "both views act on the same handle";

    // The hidden views go before the board whose handle they borrow. Their destruction must leave
    // that handle open; only the reset of the owning interface closes it.
    first.reset();
    second.reset();
    EXPECT_EQ(0u, call_count("TLX_CloseBoardHandle"));
    EXPECT_EQ(1u, sim::board_status(0).open_handles);
    board.reset();
    EXPECT_EQ(1u, call_count("TLX_CloseBoardHandle"));
}

// Every IP operation on a board without IP names the missing Ip component.
TEST_F(BoardInterfaceTest, BoardWithoutIpRefusesEveryIpOperation)
{
    load(board_test::plain_board());
    auto board = open();
    EXPECT_FALSE(board->has_ip());

    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"supports_st2110", [&] { board->supports_st2110(); }},
        {"set_ptp_parameters", [&] { board->set_ptp_parameters(1, 3); }},
        {"is_ptp_locked", [&] { board->is_ptp_locked(); }},
        {"ptp_grandmaster_id", [&] { board->ptp_grandmaster_id(); }},
        {"ptp_domain", [&] { board->ptp_domain(); }},
        {"join_multicast_group", [&] { board->join_multicast_group(0, 0xEF000001); }},
        {"leave_multicast_group", [&] { board->leave_multicast_group(0, 0xEF000001); }},
        {"port_count", [&] { board->port_count(); }},
        {"port_ip_address", [&] { board->port_ip_address(0); }},
        {"port_mac_address", [&] { board->port_mac_address(0); }},
    };
    for (const auto& [name, operation] : operations)
    {
        SCOPED_TRACE(name);
        try
        {
            operation();
            // ADD_FAILURE does not leave the test, so the remaining operations are still tried.
            // The trace above tells which one failed.
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const UnavailableResource& e)
        {
            EXPECT_STREQ("Quorvane::Wrapper::BoardComponents::Ip at index 0 does not exist", e.what());
        }
    }
    // The refusals come from the component lookup, before any SDK function is reached.
    EXPECT_TRUE(sim::call_log().empty());
}

// A board whose presence property cannot be read still opens; it is treated like one that reports
// no IP, whichever of these statuses comes back.
TEST_F(BoardInterfaceTest, FailingIpPresenceReadMeansNoIp)
{
    for (const TLX_STATUS status : {TLX_ERR_PROPERTY_NOT_AVAILABLE, TLX_ERR_FAILED, TLX_ERR_UNKNOWN})
    {
        SCOPED_TRACE(status);
        auto setup = board_test::ip_board();
        setup.board_properties[TLX_IPBRD_IP_PRESENT] = sim::Reading::failing(status);
        load(setup);
        // Opened through the factory because the reads made during opening are the subject here,
        // and open() would erase them from the log. The board is destroyed at the end of each
        // round, before the next setup is loaded.
        auto board = factory.open_board(0);
        EXPECT_FALSE(board->has_ip());
        for (const auto& call : sim::call_log("TLX_GetBoardCapability"))
        {
            // The shift by 24 leaves the top byte of the id, which is 0x05 for IP capabilities.
            EXPECT_NE(0x05u, *call.arg("id") >> 24) << "no IP capability is read after the presence read";
        }
    }
}

TEST_F(BoardInterfaceTest, PortsHaveTheirOwnInterfaceIdsAndCountIsReadOnceMore)
{
    load(board_test::ip_board(2));
    auto board = factory.open_board(0);

    std::size_t count_reads = 0;
    for (const auto& call : sim::call_log("TLX_GetBoardCapability"))
    {
        count_reads += *call.arg("id") == TLX_IPCAP_PORT_COUNT ? 1 : 0;
    }
    // One read per port plus one, as when the count is asked for again at each loop check: 0 and 1
    // pass against a count of 2, and the check at 2 ends the loop.
    EXPECT_EQ(3u, count_reads);

    EXPECT_TRUE(board->has_ip());
    EXPECT_TRUE(board->supports_st2110());
    EXPECT_EQ(2u, board->port_count());
    const auto& ip = wrapped(*board).ip();
    for (std::uint32_t p = 0; p < 2; ++p)
    {
        const auto& port = Quorvane::Wrapper::get_component<Ip::Port>(*ip.components, p);
        // For a physical port the component index, port number and SDK interface id are all the
        // same number. The empty VLAN slot is what sets it apart from a VLAN interface.
        EXPECT_EQ(p, port.interface_id);
        EXPECT_EQ(p, port.port);
        EXPECT_EQ(p, port.property_manager->interface_id());
        EXPECT_FALSE(port.vlan_slot.has_value());
        EXPECT_TRUE(Quorvane::Wrapper::has_component<Ip::Multicast>(*port.components, 0));
        EXPECT_TRUE(Quorvane::Wrapper::has_component<Ip::PtpPort>(*port.components, 0));
    }

    sim::clear_call_log();
    EXPECT_EQ(0xC0A8010Bu, board->port_ip_address(1));
    const auto reads = calls("TLX_GetIpInterfaceProperty");
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(1u, *reads[0].arg("interface"));
    EXPECT_EQ(TLX_IPIF_IPV4_ADDRESS, *reads[0].arg("id"));

    try
    {
        // Index 2 is one past the last of the two ports. The lookup names the component type and
        // the index that was asked for.
        board->port_ip_address(2);
        FAIL() << "nothing thrown";
    }
    catch (const UnavailableResource& e)
    {
        EXPECT_STREQ("Quorvane::Wrapper::BoardComponents::IpComponents::Port at index 2 does not exist",
                     e.what());
    }
}

TEST_F(BoardInterfaceTest, PortOptionsFollowTheCapabilities)
{
    auto setup = board_test::ip_board(1);
    setup.capabilities[TLX_IPCAP_LLDP] = sim::Reading::of(1);
    setup.capabilities[TLX_IPCAP_DHCP] = sim::Reading::of(1);
    setup.capabilities[TLX_IPCAP_LLDP_PRESET] = sim::Reading::of(1);
    // Only audio is switched off; video and ancillary data keep the fixture's values, which shows
    // that each essence follows its own capability.
    setup.capabilities[TLX_IPCAP_ST2110_AUDIO] = sim::Reading::of(0);
    load(setup);
    auto board = factory.open_board(0);
    const auto& ip = wrapped(*board).ip();
    const auto& port = *Quorvane::Wrapper::get_component<Ip::Port>(*ip.components, 0).components;
    EXPECT_TRUE(Quorvane::Wrapper::has_component<Ip::Lldp>(port, 0));
    EXPECT_TRUE(Quorvane::Wrapper::has_component<Ip::Dhcp>(port, 0));
    // The preset hangs on the IP component itself, while LLDP and DHCP hang on the port, so the
    // lookups start from different containers.
    EXPECT_TRUE(Quorvane::Wrapper::has_component<Ip::LldpPreset>(*ip.components, 0));
    const auto& essences = *Quorvane::Wrapper::get_component<Ip::Ip2110>(*ip.components, 0).components;
    EXPECT_TRUE(Quorvane::Wrapper::has_component<Ip::Ip2110Video>(essences, 0));
    EXPECT_FALSE(Quorvane::Wrapper::has_component<Ip::Ip2110Audio>(essences, 0));
    EXPECT_TRUE(Quorvane::Wrapper::has_component<Ip::Ip2110Anc>(essences, 0));
}

// Support for ST 2110 is decided apart from the essences: with all three at 0 the component is
// still created, just with no children. Code that finds it must not assume that an essence exists.
TEST_F(BoardInterfaceTest, NoEssenceCapabilityStillGivesAnEmptyIp2110)
{
    auto setup = board_test::ip_board();
    setup.capabilities[TLX_IPCAP_ST2110_VIDEO] = sim::Reading::of(0);
    setup.capabilities[TLX_IPCAP_ST2110_AUDIO] = sim::Reading::of(0);
    setup.capabilities[TLX_IPCAP_ST2110_ANC] = sim::Reading::of(0);
    load(setup);
    auto board = factory.open_board(0);
    EXPECT_TRUE(board->supports_st2110());
    const auto& ip = wrapped(*board).ip();
    EXPECT_EQ(0u,
              Quorvane::Wrapper::get_component<Ip::Ip2110>(*ip.components, 0).components->component_count());
}

// With no ports, the lock query has nothing to ask and answers false, whereas a multicast call
// names a port that does not exist and throws.
TEST_F(BoardInterfaceTest, IpBoardWithoutPortsCountsNone)
{
    auto setup = board_test::ip_board(0);
    load(setup);
    auto board = open();
    EXPECT_EQ(0u, board->port_count());
    EXPECT_FALSE(board->is_ptp_locked());
    EXPECT_THROW(board->join_multicast_group(0, 0xEF000001), UnavailableResource);
}

TEST_F(BoardInterfaceTest, MacIsHighPropertyAboveLowProperty)
{
    auto setup = board_test::ip_board(1);
    setup.ports[0].properties[TLX_IPIF_MAC_HIGH] = sim::Reading::of(1);
    setup.ports[0].properties[TLX_IPIF_MAC_LOW] = sim::Reading::of(2);
    load(setup);
    auto board = open();

    // The high value 1 moves up 32 bits and the low value 2 is added: 4294967296 + 2 = 4294967298.
    // The 64-bit type is needed before the shift, since shifting a 32-bit integer by 32 is
    // undefined.
    EXPECT_EQ(2u + (std::uint64_t{1} << 32), board->port_mac_address(0));
    const auto reads = calls("TLX_GetIpInterfaceProperty");
    ASSERT_EQ(2u, reads.size());
    EXPECT_EQ(TLX_IPIF_MAC_HIGH, *reads[0].arg("id")) << "the high part is read first";
    EXPECT_EQ(TLX_IPIF_MAC_LOW, *reads[1].arg("id"));
}

TEST_F(BoardInterfaceTest, MacOfARealPortKeepsAllSixBytes)
{
    auto setup = board_test::ip_board(2);
    // Splits into 0xA1B2 above 0xC3D4E5F6. The low part has its top bit set, so treating it as
    // signed while widening would overwrite the high bytes with ones.
    setup.ports[1].mac = 0xA1B2C3D4E5F6ull;
    load(setup);
    auto board = open();
    EXPECT_EQ(0xA1B2C3D4E5F6ull, board->port_mac_address(1));
}

TEST_F(BoardInterfaceTest, FailingAddressReadNamesTheProperty)
{
    auto setup = board_test::ip_board(1);
    setup.ports[0].properties[TLX_IPIF_IPV4_ADDRESS] = sim::Reading::failing(TLX_ERR_LINK_DOWN);
    load(setup);
    auto board = open();
    try
    {
        board->port_ip_address(0);
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        // The property name comes from the SDK's own conversion function, so the test follows its
        // spelling. The 60 is the numeric value of the link-down status.
        const std::string expected = std::string("Failed to get property ") +
                                     TLX_IP_INTERFACEPROPERTY_ToString(TLX_IPIF_IPV4_ADDRESS) +
                                     " (API error 60 --> ";
        EXPECT_EQ(0u, std::string(e.what()).rfind(expected, 0)) << e.what();
    }
}

TEST_F(BoardInterfaceTest, PtpParametersChangeOnlyBytes16And29)
{
    auto setup = board_test::ip_board();
    // Fills byte i with 101 + i, so byte 16 starts as 117 and byte 29 as 130. Neighbouring bytes
    // all differ, and a shifted or cleared byte would show in the comparison of the whole block.
    std::iota(setup.ptp_configuration.begin(), setup.ptp_configuration.end(), std::uint8_t{101});
    load(setup);
    auto board = open();
    auto expected = setup.ptp_configuration;

    // The change is a read, an edit of two bytes and a write back, hence one get and one set.
    // Writing a fresh block instead would lose the other settings.
    board->set_ptp_parameters(127, 3);
    expected[16] = 127;
    expected[29] = 3;
    EXPECT_EQ(expected, sim::ptp_configuration(0));
    EXPECT_EQ(1u, call_count("TLX_GetPTPConfiguration"));
    EXPECT_EQ(1u, call_count("TLX_SetPTPConfiguration"));
    EXPECT_EQ(127u, board->ptp_domain());

    // Only the low eight bits of each value reach the block.
    board->set_ptp_parameters(0x100 + 5, 0x200 + 4);
    expected[16] = 5;
    expected[29] = 4;
    EXPECT_EQ(expected, sim::ptp_configuration(0));
}

TEST_F(BoardInterfaceTest, FailedPtpReadWritesNothing)
{
    load(board_test::ip_board());
    auto board = open();
    fail("TLX_GetPTPConfiguration", TLX_ERR_PTP_NOT_AVAILABLE);
    try
    {
        board->set_ptp_parameters(1, 3);
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to get PTP configuration (API error 24 --> ", 0));
    }
    // A write after a failed read would send a block that was never filled from the board, so the
    // exception has to leave before it.
    EXPECT_EQ(0u, call_count("TLX_SetPTPConfiguration"));

    // The read failure armed earlier was used up by its one call, so this attempt passes the read
    // and fails at the write.
    fail("TLX_SetPTPConfiguration", TLX_ERR_INVALID_PTP_CONFIGURATION);
    try
    {
        board->set_ptp_parameters(1, 3);
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to set PTP configuration (API error 26 --> ", 0));
    }
}

// Unlike a board without IP, which throws, a board with IP but no PTP quietly ignores the setting
// and returns false, an empty string or 0. Callers cannot tell from is_ptp_locked alone whether
// PTP exists.
TEST_F(BoardInterfaceTest, BoardWithoutPtpAnswersFromNothing)
{
    auto setup = board_test::ip_board();
    setup.capabilities[TLX_IPCAP_PTP] = sim::Reading::of(0);
    // The simulated port claims to be locked, so a false answer proves that the port was not
    // consulted.
    setup.ports[0].ptp_locked = true;
    load(setup);
    auto board = open();

    board->set_ptp_parameters(1, 3);
    EXPECT_FALSE(board->is_ptp_locked());
    EXPECT_EQ("", board->ptp_grandmaster_id());
    EXPECT_EQ(0u, board->ptp_domain());
    EXPECT_TRUE(sim::call_log().empty());
}

TEST_F(BoardInterfaceTest, PtpLockIsAnyLockedPort)
{
    load(board_test::ip_board(2));
    auto board = open();
    EXPECT_EQ("00-00-00-00-00-00-00-00", board->ptp_grandmaster_id());
    EXPECT_TRUE(sim::call_log().empty()) << "the grandmaster id is not read from the board";

    EXPECT_FALSE(board->is_ptp_locked());
    // With nothing locked, both ports must be asked before the answer can be false.
    EXPECT_EQ(2u, call_count("TLX_GetPTPPortStateEx"));

    // Locks port 1 of board 0. Port 0 is asked first and is not locked, so the search still takes
    // two calls.
    sim::set_ptp_lock(0, 1, true);
    sim::clear_call_log();
    EXPECT_TRUE(board->is_ptp_locked());
    EXPECT_EQ(2u, call_count("TLX_GetPTPPortStateEx"));

    sim::set_ptp_lock(0, 0, true);
    sim::clear_call_log();
    EXPECT_TRUE(board->is_ptp_locked());
    // A fatal assertion, because the next line indexes the first recorded call and needs it to
    // exist.
    ASSERT_EQ(1u, call_count("TLX_GetPTPPortStateEx")) << "stops at the first locked port";
    EXPECT_EQ(0u, *calls("TLX_GetPTPPortStateEx")[0].arg("interface"));

    // A failed state read is reported instead of counting as an unlocked port.
    fail("TLX_GetPTPPortStateEx", TLX_ERR_DEVICE_IO);
    try
    {
        board->is_ptp_locked();
        FAIL() << "nothing thrown";
    }
    catch (const UnrecoverableApiException& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to get PTP port state (API error 40 --> ", 0));
    }
}

TEST_F(BoardInterfaceTest, MulticastJoinAndLeaveOnThePortsInterface)
{
    load(board_test::ip_board(2));
    auto board = open();
    board->join_multicast_group(1, 0xEF010203);
    EXPECT_EQ(std::set<std::uint32_t>{0xEF010203}, sim::multicast_groups(0, 1));
    EXPECT_TRUE(sim::multicast_groups(0, 0).empty());
    board->leave_multicast_group(1, 0xEF010203);
    EXPECT_TRUE(sim::multicast_groups(0, 1).empty());

    fail("TLX_JoinMulticastGroup", TLX_ERR_MULTICAST_TABLE_FULL);
    try
    {
        board->join_multicast_group(0, 0xEF010203);
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to join multicast group (API error 23 --> ", 0));
    }
    fail("TLX_LeaveMulticastGroup", TLX_ERR_MULTICAST_NOT_JOINED);
    try
    {
        board->leave_multicast_group(0, 0xEF010203);
        FAIL() << "nothing thrown";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to leave multicast group (API error 22 --> ", 0));
    }
    // Port 2 is past the end of a two-port board, so the lookup throws its own exception type
    // instead of an API error.
    EXPECT_THROW(board->join_multicast_group(2, 0xEF010203), UnavailableResource);
}

TEST_F(BoardInterfaceTest, VlanInterfacesFromTheList)
{
    auto setup = board_test::ip_board(3);
    setup.capabilities[TLX_IPCAP_VLAN] = sim::Reading::of(1);
    setup.capabilities[TLX_IPCAP_LLDP] = sim::Reading::of(1);
    // A VLAN id is 128 plus the port times 256 plus the slot times 65536. The first is 128 + 512 +
    // 196608 = 197248, for port 2 and slot 3; the second is 128 + 256 = 384, for port 1 and slot
    // 0.
    setup.vlans = {sim::VlanSetup{128 + 2 * 256 + 3 * 65536, 7, 0}, sim::VlanSetup{128 + 256, 9, 0}};
    load(setup);
    auto board = factory.open_board(0);

    const auto vlan_calls = calls("TLX_GetVlanInterfaces");
    ASSERT_EQ(2u, vlan_calls.size());
    // The list is fetched in two steps: a call without a record array obtains the count, then a
    // second call passes an array with room for two.
    EXPECT_EQ(0u, *vlan_calls[0].arg("records"));
    EXPECT_EQ(1u, *vlan_calls[1].arg("records"));
    EXPECT_EQ(2u, *vlan_calls[1].arg("count"));

    const auto& ip = wrapped(*board).ip();
    const auto& interfaces = ip.components->components_of(typeid(Ip::Interface));
    ASSERT_EQ(2u, interfaces.size());
    // The static cast is valid because the list was looked up by the type Interface; its entries
    // are held through a base type.
    const auto& slotted = static_cast<const Ip::Interface&>(*interfaces[0]);
    EXPECT_EQ(2u, slotted.port);
    EXPECT_EQ(3u, slotted.vlan_slot);
    EXPECT_EQ(7u, slotted.vlan_extra_byte);
    EXPECT_EQ(128u + 2 * 256 + 3 * 65536, slotted.property_manager->interface_id());
    // Child components must carry the full VLAN id as well, or a multicast join would act on the
    // physical port instead.
    EXPECT_EQ(128u + 2 * 256 + 3 * 65536,
              Quorvane::Wrapper::get_component<Ip::Multicast>(*slotted.components, 0).interface_id);
    EXPECT_TRUE(Quorvane::Wrapper::has_component<Ip::Lldp>(*slotted.components, 0));
    EXPECT_FALSE(Quorvane::Wrapper::has_component<Ip::PtpPort>(*slotted.components, 0));

    // Slot 0 of a VLAN id addresses its port.
    const auto& unslotted = static_cast<const Ip::Interface&>(*interfaces[1]);
    EXPECT_EQ(1u, unslotted.port);
    EXPECT_EQ(0u, unslotted.vlan_slot);
    EXPECT_EQ(9u, unslotted.vlan_extra_byte);
    // The property manager uses plain 1 here, not the id 384 from the list.
    EXPECT_EQ(1u, unslotted.property_manager->interface_id());

    EXPECT_EQ(3u, board->port_count()) << "VLAN interfaces are no ports";
}

// A count of zero ends the enumeration after the first call, leaving no interface components and
// no error.
TEST_F(BoardInterfaceTest, NoVlansMeansNoSecondListCall)
{
    auto setup = board_test::ip_board();
    setup.capabilities[TLX_IPCAP_VLAN] = sim::Reading::of(1);
    load(setup);
    auto board = factory.open_board(0);
    EXPECT_EQ(1u, call_count("TLX_GetVlanInterfaces"));
    EXPECT_TRUE(wrapped(*board).ip().components->components_of(typeid(Ip::Interface)).empty());
}

TEST_F(BoardInterfaceTest, RefusedVlanCountIsToleratedButRefusedListIsNot)
{
    auto setup = board_test::ip_board();
    setup.capabilities[TLX_IPCAP_VLAN] = sim::Reading::of(1);
    // One VLAN exists, so a list call would follow if the count call succeeded. The single logged
    // call therefore shows that the refusal ended the enumeration.
    setup.vlans = {sim::VlanSetup{5, 0, 0}};
    load(setup);
    fail("TLX_GetVlanInterfaces", TLX_ERR_NOT_SUPPORTED);
    auto board = factory.open_board(0);
    EXPECT_TRUE(board->has_ip());
    EXPECT_EQ(1u, call_count("TLX_GetVlanInterfaces"));

    // Releases the first board so that the handle count at the end speaks only for the failed
    // open.
    board.reset();
    sim::clear_call_log();
    // The 2 puts the failure on the second call: the count succeeds and the list is refused. Once
    // VLANs are known to exist, they cannot be left out silently, so opening fails and its handle
    // is closed.
    fail("TLX_GetVlanInterfaces", TLX_ERR_NOT_SUPPORTED, 2);
    try
    {
        factory.open_board(0);
        FAIL() << "the open succeeded";
    }
    catch (const RecoverableApiException& e)
    {
        EXPECT_EQ(0u,
                  std::string(e.what()).rfind("Failed to get existing VLAN interfaces (API error 5 --> ", 0));
    }
    EXPECT_EQ(0u, sim::board_status(0).open_handles);
}

TEST_F(BoardInterfaceTest, SerialNumberAndModelThroughTheInterface)
{
    auto setup = board_test::ip_board();
    setup.serial = {0x11, 0x22, 0x33, 0x44};
    setup.model.reset();
    load(setup);
    auto board = open();
    // The four serial words are joined from last to first, each padded to eight hexadecimal
    // digits: 0x44 gives 00000044 at the front and 0x11 gives 00000011 at the end.
    EXPECT_EQ("00000044000000330000002200000011", board->serial_number());
    // The setup has no model name, and the interface answers with this fallback text instead of
    // throwing.
    EXPECT_EQ("Unknown", board->model_name());
}

} // namespace
