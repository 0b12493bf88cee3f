// The node server: node settings from the configuration, open and close, and the transport-file
// parser chain.

#include "board_table_fixture.h"
#include "free_port.h"

#include "connection/NodeServer.h"
#include "nmos/connection_resources.h"
#include "nmos/http_server.h"
#include "nmos/settings.h"
#include "tessaline/tessaline.h"

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

using namespace board_table_testing;
using ::testing::HasSubstr;

// The servers started here advertise themselves by DNS-SD; pointed at a system bus that does not
// exist, they can never reach a daemon of the machine and through it the network.
class NoSystemDnssd : public ::testing::Environment
{
public:
    // GoogleTest runs this once before the first test, so the variable is in place before a server
    // starts. The last argument, 1, replaces a value inherited from the shell.
    void SetUp() override
    {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/halvistra-no-dnssd", 1);
    }
};
::testing::Environment* const no_system_dnssd = ::testing::AddGlobalTestEnvironment(new NoSystemDnssd);

// Serializing keeps the JSON type visible in comparisons: the number 0 gives 0, while the string
// gives "0" with its quotes. Expected strings in these tests therefore carry escaped quotes.
std::string text_of(const web::json::value& value)
{
    return utility::conversions::to_utf8string(value.serialize());
}

// The common starting point, which tests copy and then change. The ports stay 0 here; tests that
// probe listeners put in real port numbers first.
Configuration base_configuration()
{
    Configuration configuration;
    // The two escaped bytes are one accented letter in UTF-8, so the label also checks that
    // non-ASCII text survives the conversion into the settings.
    configuration.nmos.node_label = "Node \xC3\xA9";
    configuration.nmos.node_description = "Described";
    configuration.nmos.uuid_seed = "5a6e1c2d-0f3b-4e7a-9c1d-2b3a4c5d6e7f";
    configuration.nmos.hostname = "studio-node";
    configuration.nmos.host_ip = "127.0.0.1";
    configuration.nmos.domain = "example.org";
    configuration.nmos.node_api_port = 0;
    configuration.nmos.connection_api_port = 0;
    configuration.nmos.manifest_port = 0;
    configuration.nmos.href_mode = HrefMode::addresses;
    return configuration;
}

// Starts from an empty object, so every key read back was put there by configure_node_settings.
// Its exceptions pass through to the caller, which the href mode test relies on.
nmos::settings settings_of(const Configuration& configuration)
{
    nmos::settings settings = web::json::value::object();
    NodeServer::configure_node_settings(settings, configuration);
    return settings;
}

// Asks the kit for its defaults at run time, so the tests compare against these and need no copies
// of the values.
nmos::settings kit_defaults()
{
    nmos::settings settings = web::json::value::object();
    nmos::insert_node_default_settings(settings);
    return settings;
}

// The value of a key, or "<absent>".
std::string setting(const nmos::settings& settings, const char* key)
{
    // The marker cannot be mistaken for a stored value: a JSON null reads as null, and a string
    // would come back in quotes.
    return settings.has_field(wide(key)) ? text_of(settings.at(wide(key))) : "<absent>";
}

TEST(NodeSettingsTest, TheConfiguredKeysReplaceTheKitDefaults)
{
    const auto settings = settings_of(base_configuration());
    EXPECT_EQ(setting(settings, "label"), "\"Node \xC3\xA9\"");
    EXPECT_EQ(setting(settings, "description"), "\"Described\"");
    EXPECT_EQ(setting(settings, "seed_id"), "\"5a6e1c2d-0f3b-4e7a-9c1d-2b3a4c5d6e7f\"");
    EXPECT_EQ(setting(settings, "domain"), "\"example.org\"");
    // The host name and the domain are joined with a dot: studio-node and example.org give
    // studio-node.example.org.
    EXPECT_EQ(setting(settings, "host_name"), "\"studio-node.example.org\"");
    // The single host_ip has to appear in two forms, as a one-element array here and as a plain
    // string under host_address.
    EXPECT_EQ(setting(settings, "host_addresses"), "[\"127.0.0.1\"]");
    EXPECT_EQ(setting(settings, "host_address"), "\"127.0.0.1\"");
    EXPECT_EQ(setting(settings, "node_port"), "0");
    // HrefMode::addresses is stored as the number 2, not as a name.
    EXPECT_EQ(setting(settings, "href_mode"), "2");
    EXPECT_EQ(setting(settings, "service_name_prefix"), "\"nmos-quorvane\"");
    EXPECT_EQ(setting(settings, "channelmapping_port"), "-1");
    EXPECT_EQ(setting(settings, "client_secure"), "false");
    EXPECT_EQ(setting(settings, "server_secure"), "false");

    // Keys that the configuration does not set keep the kit's defaults.
    const auto defaults = kit_defaults();
    for (const char* key : {"events_port", "registration_heartbeat_interval", "pri", "registry_address",
                            "registration_port", "ca_certificate_file", "server_certificates"})
    {
        SCOPED_TRACE(key);
        // Both sides go through setting(), so a key that the kit leaves out as well compares as
        // "<absent>" on both sides and passes.
        EXPECT_EQ(setting(settings, key), setting(defaults, key));
    }
}

TEST(NodeSettingsTest, RegistryKeysOnlyUnderTheirConditions)
{
    const auto defaults = kit_defaults();
    struct Case
    {
        const char* address;
        int port;
        // The expected values own their text because setting() returns a temporary string; a
        // pointer into it would dangle once the table is built.
        std::string expected_address;
        std::string expected_port;
    };
    const Case cases[] = {
        {"", 3210, setting(defaults, "registry_address"), setting(defaults, "registration_port")},
        {"10.0.0.9", 8235, "\"10.0.0.9\"", "8235"},
        {"10.0.0.9", 0, "\"10.0.0.9\"", setting(defaults, "registration_port")},
        {"10.0.0.9", -4, "\"10.0.0.9\"", setting(defaults, "registration_port")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        Configuration configuration = base_configuration();
        configuration.nmos.registry_address = c.address;
        configuration.nmos.registration_port = c.port;
        const auto settings = settings_of(configuration);
        EXPECT_EQ(setting(settings, "registry_address"), c.expected_address);
        EXPECT_EQ(setting(settings, "registration_port"), c.expected_port);
    }
}

// The CA file is written when either the client or the server side is secure, the certificate list
// when the server side is. The same CA path is configured in every case, so the first case shows
// that it is left out when both flags are false.
TEST(NodeSettingsTest, TlsKeysOnlyUnderTheirConditions)
{
    const auto defaults = kit_defaults();
    struct Case
    {
        bool client_secure;
        bool server_secure;
        std::vector<ServerCertificate> certificates;
        std::string ca;
        std::string server_certificates;
    };
    ServerCertificate ecdsa{KeyAlgorithm::ECDSA, "/k/ecdsa.key", "/k/ecdsa.pem"};
    ServerCertificate rsa{KeyAlgorithm::RSA, "/k/rsa.key", "/k/rsa.pem"};
    // The third case has a secure server without certificates: the list is still written, as an
    // empty array in place of the default. The last one also fixes the order of the certificates,
    // which must stay as configured.
    const Case cases[] = {
        {false,
         false,
         {ecdsa},
         setting(defaults, "ca_certificate_file"),
         setting(defaults, "server_certificates")},
        {true, false, {ecdsa}, "\"/k/ca.pem\"", setting(defaults, "server_certificates")},
        {false, true, {}, "\"/k/ca.pem\"", "[]"},
        {true,
         true,
         {ecdsa, rsa},
         "\"/k/ca.pem\"",
         R"([{"key_algorithm":"ECDSA","private_key_file":"/k/ecdsa.key","certificate_chain_file":"/k/ecdsa.pem"},)"
         R"({"key_algorithm":"RSA","private_key_file":"/k/rsa.key","certificate_chain_file":"/k/rsa.pem"}])"},
    };
    for (const Case& c : cases)
    {
        // The flags print as digits, so a failure with only the client secure is traced as 10.
        SCOPED_TRACE(std::to_string(c.client_secure) + std::to_string(c.server_secure));
        Configuration configuration = base_configuration();
        configuration.nmos.client_secure = c.client_secure;
        configuration.nmos.server_secure = c.server_secure;
        configuration.nmos.ca_certificate_file = "/k/ca.pem";
        configuration.nmos.server_certificates = c.certificates;
        const auto settings = settings_of(configuration);
        EXPECT_EQ(setting(settings, "ca_certificate_file"), c.ca);
        EXPECT_EQ(setting(settings, "server_certificates"), c.server_certificates);
        EXPECT_EQ(setting(settings, "client_secure"), c.client_secure ? "true" : "false");
    }
}

// A domain that already begins with a dot gets no second one, so .example.org gives
// studio.example.org and a lone dot gives "studio.". An empty domain and exactly "local." leave
// the name bare. That comparison is case-sensitive, which is why LOCAL. is appended.
TEST(NodeSettingsTest, HostNameTakesTheDomainUnlessItIsLocalDot)
{
    struct Case
    {
        const char* domain;
        const char* host_name;
    };
    const Case cases[] = {
        {"example.org", "studio.example.org"},
        {".example.org", "studio.example.org"},
        {"local", "studio.local"},
        {"local.", "studio"},
        {"", "studio"},
        {"LOCAL.", "studio.LOCAL."},
        {".", "studio."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(NodeServer::host_name_with_domain("studio", c.domain), c.host_name);
        Configuration configuration = base_configuration();
        configuration.nmos.hostname = "studio";
        configuration.nmos.domain = c.domain;
        // Repeats the check through the configuration, so that the settings are known to use the
        // same rule as the helper; the added quotes are those of the JSON string.
        EXPECT_EQ(setting(settings_of(configuration), "host_name"), std::string("\"") + c.host_name + "\"");
    }
}

TEST(NodeSettingsTest, AnHrefModeOutsideItsEnumFailsTheConstruction)
{
    Configuration configuration = base_configuration();
    // 9 names no enumerator. The value must be refused while the settings are written, so the
    // exception is expected from configure_node_settings, with no server constructed here.
    configuration.nmos.href_mode = static_cast<HrefMode>(9);
    EXPECT_THROW(settings_of(configuration), std::invalid_argument);
}

class NodeServerTest : public BoardTableTest
{
protected:
    // Shared ownership lets one test build several servers in turn on the same adapter.
    std::shared_ptr<NodeAdapter> adapter;

    void SetUp() override
    {
        load({ip_board({ip_channel({stream_json("video"), stream_json("audio")})}, {})});
        // This is the path a server's handlers take to the boards: adapter, then router, then the
        // board table in mapping, which load() has set up from the rig above.
        adapter = std::make_shared<NodeAdapter>(std::make_shared<CommandRouter>(mapping, logger), logger);
    }
};

TEST_F(NodeServerTest, ConstructionWritesTheSettingsIntoTheNodeModelAndOpensNothing)
{
    NodeServer server(base_configuration(), adapter, logger);
    // The settings can be read without start(). The System API test depends on this, because it
    // changes them between construction and start.
    EXPECT_EQ(setting(server.model().settings, "host_name"), "\"studio-node.example.org\"");
    EXPECT_EQ(setting(server.model().settings, "channelmapping_port"), "-1");
}

// Whether a listener could take the loopback port now.
bool port_is_free(unsigned short port)
{
    // The acceptor's constructor opens, binds and listens, and throws system_error when one of
    // these fails, so any such failure counts as a port that is not free.
    try
    {
        boost::asio::io_context io;
        // The probe is local, so it gives the port back on return and does not block a server
        // started afterwards. The answer holds for the moment of the call.
        boost::asio::ip::tcp::acceptor probe(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        return true;
    }
    catch (const boost::system::system_error&)
    {
        return false;
    }
}

TEST_F(NodeServerTest, StartsStopsAndClosesAgainWhenDestroyed)
{
    Configuration configuration = base_configuration();
    configuration.nmos.node_api_port = test_support::free_port();
    // With the manifest on the node API's port there are two distinct ports to watch, the two in
    // the array below.
    configuration.nmos.manifest_port = configuration.nmos.node_api_port;
    configuration.nmos.connection_api_port = test_support::free_port();
    // The casts are needed because braces refuse a narrowing conversion from a wider integer.
    const unsigned short ports[] = {static_cast<unsigned short>(configuration.nmos.node_api_port),
                                    static_cast<unsigned short>(configuration.nmos.connection_api_port)};
    const auto listening = [&ports]
    {
        const bool node = !port_is_free(ports[0]);
        const bool connection = !port_is_free(ports[1]);
        // Reports a half-open server. Without this check, one open and one closed port would
        // return false and look the same as fully closed.
        EXPECT_EQ(node, connection);
        return node && connection;
    };

    {
        NodeServer server(configuration, adapter, logger);
        EXPECT_FALSE(listening()) << "construction opens nothing";
        server.start();
        EXPECT_TRUE(listening());
        // The destructor still runs at the end of this block, so closing a server that has already
        // been stopped must be harmless.
        server.stop();
        EXPECT_FALSE(listening());
    }
    {
        // Never started: the destructor's close must still complete.
        NodeServer server(configuration, adapter, logger);
    }
    {
        NodeServer server(configuration, adapter, logger);
        // There is no stop() in this block on purpose: the check after the brace sees what the
        // destructor alone has closed.
        server.start();
        EXPECT_TRUE(listening());
    }
    EXPECT_FALSE(listening()) << "destroying a started server closes its listeners";
}

// IS-09 end to end inside the process: the kit's System API client, started with the node, fetches
// the global parameters and hands them to the handler the node server installed, and through the
// adapter and the router they reach the board's PTP settings.
TEST_F(NodeServerTest, SystemParametersFromASystemApiReachTheBoardsPtpSettings)
{
    const std::uint8_t domain = 42;
    const std::uint8_t announce_timeout = 5;
    // The two bytes must differ from the served values beforehand, or the wait below would end at
    // once and prove nothing.
    ASSERT_NE(tsim::ptp_configuration(0)[16], domain);
    ASSERT_NE(tsim::ptp_configuration(0)[29], announce_timeout);

    nmos::http::server_options options;
    options.address = "127.0.0.1";
    options.threads = 1;
    nmos::http::server system_api(options);
    // Port 0 lets the system choose a free port, which bound_port() reports after open(). The
    // handler captures the two values by reference, so they must outlive the serving.
    system_api.add_listener(
        0,
        [&](const nmos::http::request& request, nmos::http::response& response)
        {
            // Any other path gets a 404, so the parameters can arrive only if the client asks for
            // exactly this one.
            if (request.target != "/x-nmos/system/v1.0/global")
            {
                response.status = 404;
                return;
            }
            response.set_header("Content-Type", "application/json");
            // std::to_string promotes the 8-bit values to int, so the body carries the digits 5
            // and 42 and not single characters.
            response.body =
                R"({"id": "3b8be755-08ff-452b-b217-c9151eb21193", "version": "1441812152:154331951",
                "label": "studio", "description": "", "tags": {}, "is04": {"heartbeat_interval": 5},
                "ptp": {"announce_receipt_timeout": )" +
                std::to_string(announce_timeout) + R"(, "domain_number": )" + std::to_string(domain) + "}}";
        });
    system_api.open();

    NodeServer server(base_configuration(), adapter, logger);
    // The address and port have to be in the model before start(), since the client begins its
    // work with the node.
    server.model().settings[wide("system_address")] = web::json::value::string(wide("127.0.0.1"));
    server.model().settings[wide("system_port")] = web::json::value::number(system_api.bound_port(0));
    server.start();

    // The fetch runs in the background, so the test polls the board every 10 ms and leaves as soon
    // as both bytes match. The 30 seconds are a limit for failure, after which the expectations
    // below report the last values read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto ptp = tsim::ptp_configuration(0);
    while ((ptp[16] != domain || ptp[29] != announce_timeout) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ptp = tsim::ptp_configuration(0);
    }
    // The node stops first, so its client is no longer running when the server it queries closes.
    server.stop();
    system_api.close();
    EXPECT_EQ(ptp[16], domain);
    EXPECT_EQ(ptp[29], announce_timeout);
    EXPECT_TRUE(sink->has(spdlog::level::debug, "System parameters updated successfully"));
}

TEST_F(NodeServerTest, AFailureToOpenReachesTheCallerOfStart)
{
    boost::asio::io_context io;
    // Binding to port 0 takes a free port and holds it for the rest of the test. The server is
    // then given that number, so its node API cannot open.
    boost::asio::ip::tcp::acceptor taken(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    Configuration configuration = base_configuration();
    configuration.nmos.node_api_port = taken.local_endpoint().port();
    configuration.nmos.manifest_port = configuration.nmos.node_api_port;

    NodeServer server(configuration, adapter, logger);
    // The error has to come out of start() itself and not stay on a background thread. The
    // server's destructor then runs after a failed start and must cope with it.
    EXPECT_THROW(server.start(), std::exception);
}

TEST_F(NodeServerTest, RefusesAMissingAdapter)
{
    // The null adapter is refused in the constructor, before a handler could use it.
    EXPECT_THROW(NodeServer(base_configuration(), nullptr, logger), std::invalid_argument);
}

// The destination comes from the c= and m= lines and the source from the source-filter line; TCS
// and colorimetry are what the colour step reads.
const std::string video_sdp =
    "v=0\r\n"
    "o=- 1 1 IN IP4 192.168.10.20\r\n"
    "s=Test\r\n"
    "t=0 0\r\n"
    "m=video 5004 RTP/AVP 96\r\n"
    "c=IN IP4 239.10.0.9/32\r\n"
    "a=source-filter: incl IN IP4 239.10.0.9 192.168.10.20\r\n"
    "a=rtpmap:96 raw/90000\r\n"
    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=50; depth=10; "
    "TCS=HLG; colorimetry=BT2020; PM=2110GPM; SSN=ST2110-20:2017\r\n";

TEST_F(NodeServerTest, TheTransportFileParserRunsTheColourStepThenTheKitsParser)
{
    // The id given here must match the id of the receiver resource below, because the colour step
    // finds the stream to change by it.
    add_rx(0, 0, EssenceKind::video, "rx");
    NodeServer server(base_configuration(), adapter, logger);
    const nmos::resource receiver(nmos::is04_versions::v1_3, nmos::types::receiver,
                                  web::json::value::parse(wide(R"({"id": "rx", "device_id": "device-0"})")),
                                  wide("rx"));
    const auto connection_receiver = nmos::make_connection_rtp_receiver(wide("rx"), false);

    // One call has two effects: it writes the colour properties to the board and returns the
    // transport parameters for the kit.
    const auto params = server.transportfile_parser_handler(receiver, connection_receiver,
                                                            wide("application/sdp"), wide(video_sdp));

    EXPECT_EQ(text_of(params),
              R"([{"destination_port":5004,"interface_ip":"auto","multicast_ip":"239.10.0.9",)"
              R"("rtp_enabled":true,"source_ip":"192.168.10.20"}])");
    // BT2020 is stored as 2 and, in the next check, HLG as 1.
    EXPECT_EQ(tsim::stream_property(0, rx_stream(0, tsim::Essence::video), TLX_VIDEO_COLORIMETRY), 2u);
    EXPECT_EQ(tsim::stream_property(0, rx_stream(0, tsim::Essence::video), TLX_VIDEO_TRANSFER_CHARACTERISTIC),
              1u);

    // The kit refuses a type it does not read even though the service's own step only warned.
    EXPECT_THROW(
        server.transportfile_parser_handler(receiver, connection_receiver, wide("text/plain"), wide("x")),
        std::exception);
    EXPECT_TRUE(sink->has(spdlog::level::warn,
                          "Failed to extract/apply SDP metadata for receiver rx: Unsupported "
                          "transport file type: text/plain"));
}

TEST_F(NodeServerTest, HandlersForwardToTheAdapter)
{
    add_rx(0, 0, EssenceKind::audio, "rx");
    NodeServer server(base_configuration(), adapter, logger);
    const nmos::resource receiver(nmos::is04_versions::v1_3, nmos::types::receiver,
                                  web::json::value::parse(wide(R"({"id": "rx", "device_id": "device-0"})")),
                                  wide("rx"));
    const auto connection_receiver = nmos::make_connection_rtp_receiver(wide("rx"), false);

    web::json::value params = web::json::value::parse(wide(R"([{"destination_port": "auto"}])"));
    // The handler replaces "auto" inside params itself, so the result is read from the same
    // object; this audio receiver gets 5006.
    server.resolve_auto_handler(receiver, connection_receiver, params);
    EXPECT_EQ(text_of(params[0][wide("destination_port")]), "5006");

    // A patch that switches RTP off is refused with an exception, which is how the validator
    // reports a request it does not accept.
    EXPECT_THROW(server.patch_validator_handler(
                     receiver, connection_receiver,
                     web::json::value::parse(wide(R"({"transport_params": [{"rtp_enabled": false}]})"))),
                 std::runtime_error);

    // Works on a copy, leaving the resource used by the calls above as it was. The active part is
    // filled in by hand because no kit runs here to do it before the handler is called.
    auto activated = connection_receiver;
    activated.data[wide("active")][wide("master_enable")] = web::json::value::boolean(true);
    activated.data[wide("active")][wide("transport_params")] =
        web::json::value::parse(wide(R"([{"multicast_ip": "239.77.0.1", "destination_port": 5006}])"));
    server.connection_activation_handler(receiver, activated);
    // Reads the simulated board and not the resource, so the activation must have gone through to
    // the hardware side.
    EXPECT_EQ(tsim::stream_property(0, rx_stream(0, tsim::Essence::audio), TLX_ST2110_DESTINATION_IP_LEG0),
              ipv4("239.77.0.1"));

    // A null value stands for system parameters that are gone; the handler must accept it and
    // report a reset without trying to read PTP fields from it.
    server.system_params_handler(web::uri(), web::json::value::null());
    EXPECT_TRUE(sink->has(spdlog::level::info, "System parameters have been cleared/reset"));
}

} // namespace
