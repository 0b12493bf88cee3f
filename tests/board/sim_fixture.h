/*
 * Describes simulated boards and gives tests a fixture that loads them and reads back what was
 * called. A test takes a setup from one of the two builders, changes what it needs and passes it
 * to load before the code under test opens the board. The rig, the call log and the failure rules
 * belong to the simulator and not to the fixture object, so they have to be reset between tests:
 * load replaces the rig and empties the log, and TearDown removes the rules.
 */
#pragma once

#include "tessaline/simulator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace board_test
{

namespace sim = tessaline::sim;

// An IP board with explicit capabilities, so that every test says what the open will find.
inline sim::BoardSetup ip_board(std::uint32_t ports = 2)
{
    sim::BoardSetup board;
    board.model = "Test IP board";
    board.ip = true;
    board.ptp = true;
    for (std::uint32_t p = 0; p < ports; ++p)
    {
        sim::PortSetup port;
        // Every port gets its own addresses, counted up from the port number: the last byte of the
        // IP address is 10 for port 0 and 11 for port 1, that of the MAC is A0 and A1.
        port.ipv4 = 0xC0A80100u + 10 + p;
        port.mac = 0x0012345678A0ull + p;
        port.ptp_locked = false;
        board.ports.push_back(port);
    }
    sim::ChannelSetup rx;
    rx.type = TLX_CHANNELTYPE_IP;
    board.rx_channels.push_back(rx);
    sim::ChannelSetup tx;
    tx.type = TLX_CHANNELTYPE_IP;
    board.tx_channels.push_back(tx);
    // The same number as the ports made above, so that the capability and the port list agree,
    // also for ip_board(0).
    board.capabilities[TLX_IPCAP_PORT_COUNT] = sim::Reading::of(ports);
    board.capabilities[TLX_IPCAP_PTP] = sim::Reading::of(1);
    board.capabilities[TLX_IPCAP_LLDP] = sim::Reading::of(0);
    board.capabilities[TLX_IPCAP_DHCP] = sim::Reading::of(0);
    board.capabilities[TLX_IPCAP_LLDP_PRESET] = sim::Reading::of(0);
    board.capabilities[TLX_IPCAP_VLAN] = sim::Reading::of(0);
    board.capabilities[TLX_IPCAP_ST2110_VIDEO] = sim::Reading::of(1);
    board.capabilities[TLX_IPCAP_ST2110_AUDIO] = sim::Reading::of(1);
    board.capabilities[TLX_IPCAP_ST2110_ANC] = sim::Reading::of(1);
    board.capabilities[TLX_BOARDCAP_FAN] = sim::Reading::of(0);
    board.capabilities[TLX_KEYER_BOARD_CAPABILITY] = sim::Reading::of(0);
    board.capabilities[TLX_BOARDCAP_PASSIVE_LOOPBACK_COUNT] = sim::Reading::of(0);
    board.capabilities[TLX_BOARDCAP_ACTIVE_LOOPBACK_COUNT] = sim::Reading::of(0);
    board.capabilities[TLX_BOARDCAP_FIRMWARE_LOOPBACK_COUNT] = sim::Reading::of(0);
    board.capabilities[TLX_BOARDCAP_WATCHDOG] = sim::Reading::of(0);
    board.capabilities[TLX_BOARDCAP_WATCHDOG_EX] = sim::Reading::of(0);
    board.board_properties[TLX_BOARD_FPGA0_VERSION] = sim::Reading::of(0x0102);
    // An absent part is a reading that holds the absent marker, not an entry left out of the map.
    board.board_properties[TLX_BOARD_FPGA1_VERSION] = sim::Reading::of(TLX_PROPERTY_ABSENT);
    board.board_properties[TLX_BOARD_SWITCH_VERSION] = sim::Reading::of(TLX_PROPERTY_ABSENT);
    board.board_properties[TLX_BOARD_SWITCH_CONFIG_VERSION] = sim::Reading::of(TLX_PROPERTY_ABSENT);
    board.board_properties[TLX_BOARD_ARM_VERSION] = sim::Reading::of(0x0203);
    board.board_properties[TLX_BOARD_SCP_VERSION] = sim::Reading::of(TLX_PROPERTY_ABSENT);
    return board;
}

// A board without IP and without channels.
inline sim::BoardSetup plain_board()
{
    // Built on ip_board(0), so the capability and version readings set there stay unless they are
    // replaced below.
    sim::BoardSetup board = ip_board(0);
    board.ip = false;
    board.ptp = false;
    board.ports.clear();
    board.rx_channels.clear();
    board.tx_channels.clear();
    board.board_properties[TLX_IPBRD_IP_PRESENT] = sim::Reading::of(0);
    board.model = "Test board";
    return board;
}

// Loads a fresh rig for every test and leaves no failure rule behind.
class SimulatedBoardTest : public ::testing::Test
{
protected:
    // The tests read the SDK calls that the code under test makes.
    SimulatedBoardTest() { sim::record_calls(true); }

    void load(const std::vector<sim::BoardSetup>& boards)
    {
        sim::Rig rig;
        rig.boards = boards;
        sim::load_rig(rig);
        // Emptied last, so that a test counts only the calls made after loading.
        sim::clear_call_log();
    }

    void load(const sim::BoardSetup& board) { load(std::vector<sim::BoardSetup>{board}); }

    // Runs also when a failed ASSERT has ended the test early. A derived fixture that overrides it
    // has to call it, or its rules would reach the next test.
    void TearDown() override { sim::clear_failures(); }

    // Returned by value: a log that a test has fetched stays as it was when the simulator's log is
    // cleared later.
    static std::vector<sim::CallRecord> calls(const std::string& function) { return sim::call_log(function); }

    static std::size_t call_count(const std::string& function) { return sim::call_log(function).size(); }

    // By default the next call of the function fails, once. With nth 2 the first call goes through
    // and the second fails; with always set every call fails until the rules are cleared.
    static void fail(const std::string& function, TLX_STATUS status, std::uint32_t nth = 1,
                     bool always = false, const std::string& last_error = "")
    {
        sim::FailureRule rule;
        rule.function = function;
        rule.status = status;
        rule.nth = nth;
        rule.always = always;
        rule.last_error = last_error;
        sim::inject_failure(rule);
    }
};

} // namespace board_test
