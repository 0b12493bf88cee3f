// Texts that came from a controller reach the log escaped and bounded: no request can start a
// forged log line, send a terminal escape sequence through the log or grow it by its own size; and
// the failures a controller can cause at will are written a few times, then counted.

#include "board_table_fixture.h"

#include "connection/NodeAdapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

using namespace board_table_testing;

// Throws on malformed text, so a typing error in a test's JSON fails that test instead of yielding
// an empty value.
web::json::value json(const std::string& text)
{
    return web::json::value::parse(wide(text));
}

// The id is pasted into the JSON as it is, so it must hold no quote or backslash. The device id is
// the one that load gives the first board.
nmos::resource resource(const nmos::type& type, const std::string& id)
{
    return nmos::resource(nmos::is04_versions::v1_3, type,
                          json(R"({"id": ")" + id + R"(", "device_id": "device-0"})"), wide(id));
}

// The connection side of a receiver or sender: it carries the same id as its resource, and the
// data is entirely the caller's.
nmos::resource connection(const nmos::type& type, const std::string& id, const std::string& data)
{
    return nmos::resource(nmos::is05_versions::v1_1, type, json(data), wide(id));
}

// The cast matters where char is signed: the bytes of UTF-8 text from 0x80 up would be negative
// there and count as below 0x20. Controls encoded in two bytes, such as U+009B, are not detected
// here; the comparison with the whole expected message covers that one.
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
        // The router shares the fixture's mapping, so the ids "rx" and "tx" lead to the streams
        // just added, and both objects log to the sink that the tests read.
        adapter = std::make_shared<NodeAdapter>(std::make_shared<CommandRouter>(mapping, logger), logger);
        // Drops whatever the setup logged, so a test sees only the lines of its own requests.
        sink->clear();
    }
};

TEST_F(ClientTextLogTest, EveryLogLineThatCarriesAClientTextHasItsControlsEscaped)
{
    const auto rx_connection = connection(nmos::types::receiver, "rx", R"({"active": {"sender_id": null}})");
    // Begins with a line break followed by a log prefix, so written raw it would look like a
    // separate entry.
    const std::string forged_line = "\n[2026-01-01 00:00:00.000] [halvistra] [error] forged";
    // The lambdas capture the locals by reference and run further down in this same test. Each
    // message is the complete expected text, in which a doubled backslash stands for one visible
    // backslash in the log.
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
             // The bytes c2 9b are U+009B in UTF-8, a control that terminals may take as the start
             // of an escape sequence. The literal is split because a hex escape would otherwise
             // swallow the digit 2 after it.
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
             // Here too the JSON parser makes a real carriage return and line feed of the \r\n,
             // which the log must show as visible escapes.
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
        // Without this a line from an earlier case could satisfy the check of a later one.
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
            // Looks at each line the request produced, not just the expected one, so a raw copy of
            // the text in a second message fails as well.
            EXPECT_FALSE(holds_control(entry.second)) << entry.second;
        }
    }
}

TEST_F(ClientTextLogTest, AFailureAClientCanRepeatAtWillIsWrittenAFewTimesThenCounted)
{
    const auto rx = resource(nmos::types::receiver, "rx");
    const auto rx_connection = connection(nmos::types::receiver, "rx", R"({"active": {"sender_id": null}})");
    const auto tx_connection = connection(nmos::types::sender, "tx", R"({"active": {"receiver_id": null,
        "master_enable": true, "transport_params": [{"destination_ip": "not an address",
        "destination_port": 5004, "source_port": 5004}]}})");
    // The requests differ in what they get wrong, so that each reaches its own message: an
    // unsupported type, for example, is reported differently from a supported type with unreadable
    // content.
    const struct
    {
        const char* start; // of every message of the kind
        std::function<void()> request;
    } cases[] = {
        {"Failed to extract/apply SDP metadata for receiver rx: ",
         [&] { adapter->parse_transport_file(rx, rx_connection, "text/plain", "v=0"); }},
        {"Failed to parse receiver transport file: ",
         [&] { adapter->parse_transport_file(rx, rx_connection, "application/sdp", "not an SDP"); }},
        {"Unsupported RX SDP colorimetry ",
         [&] {
             adapter->parse_transport_file(rx, rx_connection, "application/sdp", video_sdp("BT9999", "SDR"));
         }},
        {"Connection patch validation failed for resource rx: ",
         [&] {
             adapter->validate_patch(rx, rx_connection,
                                     json(R"({"transport_params": [{"rtp_enabled": false}]})"));
         }},
        {"Failed to activate connection for resource tx: ",
         [&] { adapter->activate_connection(wide("tx"), tx_connection); }},
        {"Failed to resolve auto transport params for resource rx: ",
         [&]
         {
             // Built anew for each request, as resolve_auto may change its argument. The list has
             // two legs while the receiver's channel was set up with one.
             web::json::value params = json("[{}, {}]");
             adapter->resolve_auto(rx, rx_connection, params);
         }},
        {"Failed to set transport file for sender nobody: ",
         [&]
         {
             // No stream was mapped under the id "nobody".
             web::json::value file = json("{}");
             adapter->set_transport_file(resource(nmos::types::sender, "nobody"), tx_connection, file);
         }},
    };
    // The exact limit is left open: from 1 to 19 written lines out of 20 requests pass.
    const std::size_t requests = 20;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.start);
        sink->clear();
        for (std::size_t i = 0; i < requests; ++i)
        {
            try
            {
                c.request();
            }
            catch (const std::exception&)
            {
                // Refused requests are answered by the kit; only the log is looked at here.
            }
        }
        std::size_t written = 0;
        for (const auto& entry : sink->entries())
        {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test that does not scan the rest of the message.
            written += entry.second.rfind(c.start, 0) == 0 ? 1 : 0;
        }
        // The adapter is shared by all the cases, so this also shows that the repeats of one kind
        // do not silence the first line of the next.
        EXPECT_GE(written, 1u) << testing::PrintToString(sink->entries());
        EXPECT_LT(written, requests) << testing::PrintToString(sink->entries());
    }
}

TEST_F(ClientTextLogTest, AHugeClientTextIsWrittenAsItsStartAndItsSize)
{
    const std::string type(900000, 'x');
    // Not wrapped in a try block: an unsupported type must be logged and the call must return
    // normally.
    adapter->parse_transport_file(
        resource(nmos::types::receiver, "rx"),
        connection(nmos::types::receiver, "rx", R"({"active": {"sender_id": null}})"), type, "v=0");
    const auto warnings = sink->at(spdlog::level::warn);
    // Stops the test here if the count is wrong, since the next check reads the first element.
    ASSERT_EQ(warnings.size(), 1u);
    // The limit applies to the error text without the words logged before it. "Unsupported
    // transport file type: " has 33 characters, so 167 of the x's fit into the first 200, and the
    // size given is 33 + 900000 = 900033.
    EXPECT_EQ(warnings[0],
              "Failed to extract/apply SDP metadata for receiver rx: Unsupported transport file type: " +
                  std::string(200 - 33, 'x') + "... (900033 bytes)");
}

} // namespace
