// Texts that came from a controller reach the log with their control characters escaped: no
// request can start a forged log line or send a terminal escape sequence through the log.

#include "board_table_fixture.h"

#include "connection/NodeAdapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

using namespace board_table_testing;

web::json::value json(const std::string& text)
{
    return web::json::value::parse(wide(text));
}

nmos::resource resource(const nmos::type& type, const std::string& id)
{
    return nmos::resource(nmos::is04_versions::v1_3, type,
                          json(R"({"id": ")" + id + R"(", "device_id": "device-0"})"), wide(id));
}

nmos::resource connection(const nmos::type& type, const std::string& id, const std::string& data)
{
    return nmos::resource(nmos::is05_versions::v1_1, type, json(data), wide(id));
}

bool holds_control(const std::string& text)
{
    for (const char c : text)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        {
            return true;
        }
    }
    return false;
}

class ClientTextLogTest : public BoardTableTest
{
protected:
    std::shared_ptr<NodeAdapter> adapter;

    void SetUp() override
    {
        load({ip_board({ip_channel({stream_json("video")})}, {ip_channel({stream_json("video")})})});
        add_rx(0, 0, EssenceKind::video, "rx");
        add_tx(0, 0, EssenceKind::video, "tx");
        adapter = std::make_shared<NodeAdapter>(std::make_shared<CommandRouter>(mapping, logger), logger);
        sink->clear();
    }
};

TEST_F(ClientTextLogTest, EveryLogLineThatCarriesAClientTextHasItsControlsEscaped)
{
    const auto rx_connection = connection(nmos::types::receiver, "rx", R"({"active": {"sender_id": null}})");
    const std::string forged_line = "\n[2026-01-01 00:00:00.000] [halvistra] [error] forged";
    const struct
    {
        const char* name;
        std::function<void()> request;
        spdlog::level::level_enum level;
        std::string message;
    } cases[] = {
        {"transport file type",
         [&]
         {
             adapter->parse_transport_file(resource(nmos::types::receiver, "rx"), rx_connection,
                                           "application/sdp" + forged_line, "v=0");
         },
         spdlog::level::warn,
         "Failed to extract/apply SDP metadata for receiver rx: Unsupported transport file type: "
         "application/sdp\\n[2026-01-01 00:00:00.000] [halvistra] [error] forged"},
        {"colorimetry of a receiver's SDP",
         [&]
         {
             adapter->parse_transport_file(resource(nmos::types::receiver, "rx"), rx_connection,
                                           "application/sdp",
                                           video_sdp("\xc2\x9b"
                                                     "2JBT709",
                                                     "PQ"));
         },
         spdlog::level::warn,
         "Unsupported RX SDP colorimetry '\\u009b2JBT709' - keeping current hardware value"},
        {"staged receiver parameter",
         [&]
         {
             adapter->validate_patch(resource(nmos::types::receiver, "rx"), rx_connection,
                                     json(R"({"transport_params": [{"interface_ip": "1.2.3.4\u001b[2J"}]})"));
         },
         spdlog::level::err,
         "Connection patch validation failed for resource rx: Invalid IPv4 address: 1.2.3.4\\x1b[2J"},
        {"activated sender parameter",
         [&]
         {
             adapter->activate_connection(
                 wide("tx"), connection(nmos::types::sender, "tx", R"({"active": {"receiver_id": null,
                                                "master_enable": true, "transport_params": [{"destination_ip":
                                                "239.1.1.1\r\nforged", "destination_port": 5004, "source_port": 5004}]}})"));
         },
         spdlog::level::err,
         "Failed to activate connection for resource tx: Invalid IPv4 address: 239.1.1.1\\r\\nforged"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sink->clear();
        try
        {
            c.request();
        }
        catch (const std::exception&)
        {
            // Refused requests are answered by the kit; only the log is looked at here.
        }
        EXPECT_TRUE(sink->has(c.level, c.message)) << testing::PrintToString(sink->entries());
        for (const auto& entry : sink->entries())
        {
            EXPECT_FALSE(holds_control(entry.second)) << entry.second;
        }
    }
}

} // namespace
