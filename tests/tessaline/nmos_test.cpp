// The on-board NMOS node: commands, refusals, the event queue and its pending count.
#include "sim_test_support.h"

#include <cstring>

namespace
{

using NmosTest = SimTest;

const char* const k_id = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

uint32_t le32(const uint8_t* at)
{
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

uint32_t pending_by_memory(TLX_HANDLE h)
{
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t word = 0;
    EXPECT_EQ(TLQ_ReadBramStructure(h, 10, 0, &word, bytes, 4, 0), TLX_OK);
    EXPECT_EQ(word, 4u);
    return le32(bytes);
}

TEST_F(NmosTest, AcceptedCommandsAreKeptInOrder)
{
    Handle h(0);
    std::vector<uint8_t> response(TLQ_NMOS_RESPONSE_SIZE, 0xEE);
    ASSERT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_PROBE_SUPPORT, "{}", response.data(), TLQ_NMOS_RESPONSE_SIZE),
              TLX_OK);
    const auto reply = nlohmann::json::parse(reinterpret_cast<const char*>(response.data()));
    EXPECT_EQ(reply.at("result"), "ok");

    ASSERT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_ENABLE_SERVER, "{\"host_ip\":\"192.168.10.11\"}", nullptr, 0),
              TLX_OK);
    EXPECT_TRUE(tsim::board_status(0).nmos_server_enabled);
    ASSERT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_CREATE_NODE, "{\"label\":\"caf\xc3\xa9\"}", nullptr, 0), TLX_OK);
    ASSERT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_DISABLE_SERVER, "{}", nullptr, 0), TLX_OK);
    EXPECT_FALSE(tsim::board_status(0).nmos_server_enabled);

    const auto commands = tsim::nmos_commands(0);
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].command, 3u);
    EXPECT_EQ(commands[1].command, 0u);
    EXPECT_EQ(commands[1].request, "{\"host_ip\":\"192.168.10.11\"}");
    EXPECT_EQ(commands[2].request, "{\"label\":\"caf\xc3\xa9\"}");
    EXPECT_EQ(commands[3].command, 2u);
    tsim::clear_nmos_commands(0);
    EXPECT_TRUE(tsim::nmos_commands(0).empty());
}

TEST_F(NmosTest, EveryCommandButFiveIsAccepted)
{
    Handle h(0);
    for (uint32_t command = 0; command <= 34; ++command)
    {
        EXPECT_EQ(TLQ_NMOS_Call(h, command, "{}", nullptr, 0),
                  command == 5 ? TLX_ERR_NMOS_INVALID_COMMAND : TLX_OK)
            << command;
    }
    EXPECT_EQ(tsim::nmos_commands(0).size(), 34u);
}

TEST_F(NmosTest, RefusedCommandIsNotKeptUntilAcceptedAgain)
{
    Handle h(0);
    tsim::refuse_nmos_command(0, TLQ_NMOS_ADD_SENDER);
    EXPECT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_ADD_SENDER, "{\"id\":\"a\"}", nullptr, 0),
              TLX_ERR_NMOS_COMMAND_REFUSED);
    EXPECT_NE(last_error().find("refused command 20"), std::string::npos) << last_error();
    EXPECT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_REMOVE_SENDER, "{\"id\":\"a\"}", nullptr, 0), TLX_OK);
    tsim::refuse_nmos_command(0, TLQ_NMOS_PROBE_SUPPORT, TLX_ERR_NOT_READY);
    EXPECT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_PROBE_SUPPORT, "{}", nullptr, 0), TLX_ERR_NOT_READY);
    tsim::accept_nmos_command(0, TLQ_NMOS_ADD_SENDER);
    EXPECT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_ADD_SENDER, "{\"id\":\"b\"}", nullptr, 0), TLX_OK);

    const auto commands = tsim::nmos_commands(0);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].command, TLQ_NMOS_REMOVE_SENDER);
    EXPECT_EQ(commands[1].request, "{\"id\":\"b\"}");
    EXPECT_THROW(tsim::refuse_nmos_command(1, 0), tsim::ControlError); // board 1 has no node
}

TEST_F(NmosTest, ShortResponseBufferIsTruncatedAndTerminated)
{
    Handle h(0);
    uint8_t response[6];
    std::memset(response, 0xEE, sizeof response);
    ASSERT_EQ(TLQ_NMOS_Call(h, 3, "{}", response, 5), TLX_OK);
    EXPECT_EQ(response[4], 0);
    EXPECT_EQ(response[5], 0xEE);
}

TEST_F(NmosTest, QueueHandsOutTheOldestWithTheCountStillQueued)
{
    Handle h(0);
    EXPECT_EQ(pending_by_memory(h), 0u);
    tsim::push_event(0, tsim::system_changed_event(5, 4, 42));
    tsim::push_event(0, tsim::receiver_sdp_event(k_id, "v=0\r\n"));
    tsim::push_event(0, tsim::event_from_json({{"type", 4}}));
    EXPECT_EQ(pending_by_memory(h), 3u);
    EXPECT_EQ(tsim::board_status(0).pending_events, 3u);

    uint8_t record[TLQ_NMOS_ASYNC_EVENT_SIZE + 1];
    record[TLQ_NMOS_ASYNC_EVENT_SIZE] = 0x5A; // the read stays inside its 2076 bytes
    const uint32_t expected_types[] = {1, 7, 4};
    for (uint32_t i = 0; i < 3; ++i)
    {
        ASSERT_EQ(TLQ_NMOS_ReadAsyncQueue(h, record), TLX_OK);
        EXPECT_EQ(le32(record), expected_types[i]);
        EXPECT_EQ(le32(record + 4), 2 - i);
        EXPECT_EQ(pending_by_memory(h), 2 - i);
    }
    EXPECT_EQ(record[TLQ_NMOS_ASYNC_EVENT_SIZE], 0x5A);

    // An empty queue gives a record of type none.
    std::memset(record, 0x77, TLQ_NMOS_ASYNC_EVENT_SIZE);
    ASSERT_EQ(TLQ_NMOS_ReadAsyncQueue(h, record), TLX_OK);
    EXPECT_EQ(le32(record), 0u);
    EXPECT_EQ(le32(record + 4), 0u);
    EXPECT_EQ(record[100], 0);
}

// A refilled queue hands its records out in turn and never shrinks; turned off, it empties.
TEST_F(NmosTest, RefilledQueueNeverShrinksUntilTheRefillStops)
{
    Handle h(0);
    tsim::push_event(0, tsim::system_changed_event(5, 4, 42));
    tsim::push_event(0, tsim::event_from_json({{"type", 4}}));
    tsim::set_event_refill(0, true);

    uint8_t record[TLQ_NMOS_ASYNC_EVENT_SIZE];
    const uint32_t expected_types[] = {1, 4, 1, 4, 1};
    for (const uint32_t type : expected_types)
    {
        ASSERT_EQ(TLQ_NMOS_ReadAsyncQueue(h, record), TLX_OK);
        EXPECT_EQ(le32(record), type);
        EXPECT_EQ(le32(record + 4), 1u);
        EXPECT_EQ(pending_by_memory(h), 2u);
    }

    tsim::set_event_refill(0, false);
    for (const uint32_t type : {4u, 1u})
    {
        ASSERT_EQ(TLQ_NMOS_ReadAsyncQueue(h, record), TLX_OK);
        EXPECT_EQ(le32(record), type);
    }
    EXPECT_EQ(le32(record + 4), 0u);
    EXPECT_EQ(pending_by_memory(h), 0u);

    // A board without a node has no queue to refill.
    EXPECT_THROW(tsim::set_event_refill(1, true), tsim::ControlError);
}

TEST_F(NmosTest, PendingCountReadsInParts)
{
    Handle h(0);
    for (int i = 0; i < 0x103; ++i)
    {
        tsim::push_event(0, tsim::system_changed_event(5, 3, 0));
    }
    uint8_t bytes[2] = {};
    uint32_t word = 0;
    ASSERT_EQ(TLQ_ReadBramStructure(h, 10, 0, &word, bytes, 2, 0), TLX_OK);
    EXPECT_EQ(bytes[0], 0x03);
    EXPECT_EQ(bytes[1], 0x01);
    ASSERT_EQ(TLQ_ReadBramStructure(h, 10, 2, &word, bytes, 2, 0), TLX_OK);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(word, 2u);
}

TEST_F(NmosTest, EventsAreKeptPerBoardAcrossHandles)
{
    tsim::Rig rig = tsim::Rig::default_rig();
    rig.boards[1].nmos_node = true;
    tsim::load_rig(rig);
    Handle zero(0);
    Handle one(1);
    tsim::push_event(1, tsim::system_changed_event(5, 3, 0));
    EXPECT_EQ(pending_by_memory(zero), 0u);
    EXPECT_EQ(pending_by_memory(one), 1u);
    Handle one_again(1);
    EXPECT_EQ(pending_by_memory(one_again), 1u);
}

TEST_F(NmosTest, SystemChangedRecordLayout)
{
    const auto r = tsim::system_changed_event(7, 4, 99);
    EXPECT_EQ(le32(&r[0]), TLQ_NMOS_ASYNC_EVENT_SYSTEM_CHANGED);
    EXPECT_EQ(le32(&r[8]), 7u);
    EXPECT_EQ(le32(&r[12]), 4u);
    EXPECT_EQ(le32(&r[16]), 99u);
}

TEST_F(NmosTest, ReceiverActivationRecordLayout)
{
    const auto r =
        tsim::activation_event(TLQ_NMOS_ASYNC_EVENT_RECEIVER_ACTIVATED, k_id, true,
                               {tsim::EventLeg{"239.1.2.3", "10.0.0.9", 5004, std::nullopt},
                                tsim::EventLeg{std::nullopt, std::nullopt, 5006, std::nullopt}},
                               TLQ_NMOS_ADDRESS_FAMILY_IPV4, std::nullopt, false, 1234567890123ull, 500);
    EXPECT_EQ(le32(&r[0]), 5u);
    EXPECT_EQ(r[8], 0x0a);
    EXPECT_EQ(r[23], 0xf9);
    EXPECT_EQ(r[24], 1);
    EXPECT_EQ(r[25], 0);
    uint64_t seconds = 0;
    std::memcpy(&seconds, &r[26], 8);
    EXPECT_EQ(seconds, 1234567890123ull);
    EXPECT_EQ(le32(&r[34]), 500u);
    EXPECT_EQ(r[38], 2);
    EXPECT_EQ(r[39], TLQ_NMOS_ADDRESS_FAMILY_IPV4);
    // leg 0 at 57: destination present and in network order, source, port
    EXPECT_EQ(r[57], 1);
    EXPECT_EQ(r[58], 239);
    EXPECT_EQ(r[61], 3);
    EXPECT_EQ(r[57 + 17], 1);
    EXPECT_EQ(r[57 + 18], 10);
    EXPECT_EQ(r[57 + 21], 9);
    EXPECT_EQ(r[57 + 34], 1);
    EXPECT_EQ(le32(&r[57 + 35]), 5004u);
    // leg 1 at 115: only the port
    EXPECT_EQ(r[115], 0);
    EXPECT_EQ(r[115 + 17], 0);
    EXPECT_EQ(r[115 + 34], 1);
    EXPECT_EQ(le32(&r[115 + 35]), 5006u);

    // The same record through the header's layout.
    TLQ_NMOS_ASYNC_EVENT event;
    std::memcpy(&event, r.data(), sizeof event);
    const uint32_t port = event.data.activation.legs.receiver[1].destination_port; // packed: read by value
    EXPECT_EQ(port, 5006u);
}

TEST_F(NmosTest, SenderActivationRecordLayoutWithIpv6)
{
    const auto r = tsim::activation_event(TLQ_NMOS_ASYNC_EVENT_SENDER_ACTIVATED, k_id, false,
                                          {tsim::EventLeg{"ff3e::1234", std::nullopt, 5004, 6000}},
                                          TLQ_NMOS_ADDRESS_FAMILY_IPV6, 2);
    EXPECT_EQ(r[38], 2); // a leg count that says more than the record carries
    EXPECT_EQ(r[39], 6);
    EXPECT_EQ(r[57], 1);
    EXPECT_EQ(r[58], 0xff);
    EXPECT_EQ(r[59], 0x3e);
    EXPECT_EQ(r[72], 0x12);
    EXPECT_EQ(r[73], 0x34);
    EXPECT_EQ(r[57 + 17], 1);
    EXPECT_EQ(le32(&r[57 + 18]), 6000u);
    EXPECT_EQ(r[57 + 22], 1);
    EXPECT_EQ(le32(&r[57 + 23]), 5004u);
    EXPECT_EQ(r[103], 0); // leg 1 absent
}

TEST_F(NmosTest, SdpRecordAndItsBounds)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\n";
    const auto r = tsim::receiver_sdp_event(k_id, sdp);
    EXPECT_EQ(le32(&r[0]), 7u);
    EXPECT_EQ(le32(&r[24]), sdp.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[28]), sdp.size()), sdp);

    const std::string full(TLQ_NMOS_SDP_MAX_LENGTH, 'a');
    EXPECT_EQ(le32(&tsim::receiver_sdp_event(k_id, full)[24]), 2048u);
    EXPECT_THROW(tsim::receiver_sdp_event(k_id, full + "a"), tsim::ControlError);
    // A record may claim more than it holds, to exercise the reader's bound.
    EXPECT_EQ(le32(&tsim::receiver_sdp_event(k_id, sdp, 5000)[24]), 5000u);
}

TEST_F(NmosTest, JsonEventsMatchTheBuilders)
{
    EXPECT_EQ(tsim::event_from_json({{"type", "system_changed"},
                                     {"heartbeat_interval", 7},
                                     {"announce_receipt_timeout", 4},
                                     {"domain_number", 99}}),
              tsim::system_changed_event(7, 4, 99));
    EXPECT_EQ(tsim::event_from_json(nlohmann::json::parse(R"({"type": "receiver_activated", "id": ")" +
                                                          std::string(k_id) + R"(", "master_enable": false,
        "legs": [{"destination_ip": "239.1.2.3", "source_ip": "10.0.0.9", "destination_port": 5004}]})")),
              tsim::activation_event(TLQ_NMOS_ASYNC_EVENT_RECEIVER_ACTIVATED, k_id, false,
                                     {tsim::EventLeg{"239.1.2.3", "10.0.0.9", 5004, std::nullopt}}));
    EXPECT_EQ(tsim::event_from_json({{"type", "receiver_sdp_updated"}, {"id", k_id}, {"sdp", "v=0"}}),
              tsim::receiver_sdp_event(k_id, "v=0"));
    const auto raw = tsim::event_from_json({{"raw", "0300000000000000ff"}});
    EXPECT_EQ(le32(&raw[0]), 3u);
    EXPECT_EQ(raw[8], 0xff);
}

TEST_F(NmosTest, BadEventsAreRefusedWithTheirReason)
{
    struct Case
    {
        const char* json;
        const char* reason;
    };
    for (const auto& c : {
             Case{R"("system_changed")", "expected a JSON object"},
             Case{R"({})", "\"type\" is required"},
             Case{R"({"type": "fire"})", "event.type"},
             Case{R"({"type": "receiver_activated"})", "event.id"},
             Case{R"({"type": "receiver_activated", "id": "not-a-uuid"})", "not a UUID"},
             Case{R"({"type": "sender_activated", "id": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                      "legs": [{"source_ip": "10.0.0.1"}]})",
                  "a sender leg has no source_ip"},
             Case{R"({"type": "receiver_activated", "id": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                      "legs": [{"destination_ip": "239.1.1"}]})",
                  "not a dotted IPv4 address"},
             Case{R"({"type": "receiver_activated", "id": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                      "legs": [{}, {}, {}]})",
                  "at most two legs"},
             Case{R"({"type": "receiver_activated", "id": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                      "legs": [{"port": 1}]})",
                  "unknown member \"port\""},
             Case{R"({"raw": "abc"})", "hexadecimal"},
         })
    {
        try
        {
            tsim::event_from_json(nlohmann::json::parse(c.json));
            ADD_FAILURE() << "accepted " << c.json;
        }
        catch (const tsim::ControlError& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

} // namespace
