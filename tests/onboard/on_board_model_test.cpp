// One board's on-board model: the choice of its settings, the enablement of its NMOS server with
// the certificate uploads, and node creation.

#include "onboard/on_board_commands.h"
#include "onboard_fixture.h"

namespace onboard_test
{
namespace
{

constexpr const char* board_serial = "0000000000000000000000002110A001";
const Uuid node_id = id_of(0x4e);

std::vector<std::uint32_t> numbers(const std::vector<std::pair<std::uint32_t, std::string>>& commands)
{
    std::vector<std::uint32_t> result;
    for (const auto& command : commands)
    {
        result.push_back(command.first);
    }
    return result;
}

// The logical names of the accepted chunk commands, one per chunk.
std::vector<std::string> chunk_names(const std::vector<std::pair<std::uint32_t, std::string>>& commands)
{
    std::vector<std::string> names;
    for (const auto& [number, text] : commands)
    {
        if (number == on_board_command::upload_certificate_chunk)
        {
            names.push_back(nlohmann::json::parse(text).at("logical_name").get<std::string>());
        }
    }
    return names;
}

int create_node(OnBoardModelInterface& model)
{
    return model.create_node(node_id, "label", "description", {}, {});
}

// ---------------------------------------------------------------------------------------------
// Choice of the board's entry
// ---------------------------------------------------------------------------------------------

TEST_F(OnBoardTest, EntryIsChosenBySerialSubstringElseByTheFirstEntryWithoutSerial)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> serials; // entry i gets host_ip 10.0.0.i
        std::string chosen_host_ip;
        bool by_default;
    };
    const Case cases[] = {
        {"serial in the middle of the board's text", {"FFFF", "10A0"}, "10.0.0.1", false},
        {"a matching entry wins over an earlier one without serial", {"", "2110A001"}, "10.0.0.1", false},
        {"lower-case hexadecimal never matches", {"2110a001", "", ""}, "10.0.0.1", true},
        {"the first entry without serial is the default", {"", "", "DEAD"}, "10.0.0.0", true},
        {"the whole serial text matches", {board_serial}, "10.0.0.0", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        configuration.service.nmos_on_board.clear();
        for (std::size_t i = 0; i < c.serials.size(); ++i)
        {
            configuration.service.nmos_on_board.push_back(
                on_board_entry(c.serials[i], "10.0.0." + std::to_string(i)));
        }
        sink->clear();
        auto model = make_model();
        EXPECT_EQ(model->settings().host_ip, c.chosen_host_ip);
        EXPECT_TRUE(
            sink->has(spdlog::level::debug,
                      std::string(c.by_default ? "[OnBoardModelInterface] Using default on-board config "
                                               : "[OnBoardModelInterface] Using on-board config ") +
                          "for board serial: " + board_serial));
    }
    EXPECT_TRUE(accepted(0).empty()) << "construction sends nothing";
}

TEST_F(OnBoardTest, NoApplicableEntryFailsConstruction)
{
    configuration.service.nmos_on_board = {on_board_entry("FFFF"), on_board_entry("2110a001")};
    try
    {
        make_model();
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "No nmos_on_board entry found; host_ip is required for on-board mode");
    }
    EXPECT_TRUE(
        sink->has(spdlog::level::err,
                  std::string("[OnBoardModelInterface] No matching nmos_on_board config for board serial: ") +
                      board_serial));
    // The interfaces given to the failed construction were released: the board is closed.
    EXPECT_EQ(sim::board_status(0).open_handles, 0u);

    configuration.service.nmos_on_board = {on_board_entry()};
    configuration.service.nmos_on_board[0].href_mode = static_cast<HrefMode>(42);
    EXPECT_THROW(
        try { make_model(); } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unknown href mode");
            throw;
        },
        std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Enablement and node creation
// ---------------------------------------------------------------------------------------------

TEST_F(OnBoardTest, FirstNodeCreationEnablesTheServerThenSendsTheNode)
{
    auto& entry = configuration.service.nmos_on_board[0];
    entry.hostname = "ipx-0";
    entry.domain = "studio.";
    entry.href_mode = HrefMode::both;
    entry.node_api_port = 8080;
    entry.connection_api_port = 8081;
    entry.manifest_port = 8082;
    entry.registry_address = "192.168.10.1";
    entry.registration_port = 8235;
    entry.node_description = "On-board node";
    auto model = make_model();

    const std::vector<ClockInfo> clocks{{"clk0", false, "not sent", true},
                                        {"clk1", true, "00-11-22-33-44-55-66-77", false}};
    const std::vector<InterfaceInfo> interfaces{{"eth0", "02-00-00-00-00-01"}, {"eth1", "02-00-00-00-00-02"}};
    EXPECT_EQ(model->create_node(node_id, "Argument label", "Argument description", clocks, interfaces), 0);

    const auto sent = accepted(0);
    ASSERT_EQ(numbers(sent), (std::vector<std::uint32_t>{0, 4}));
    EXPECT_EQ(
        sent[0].second,
        R"({"connection_api_port":8081,"domain":"studio.","host_ip":"192.168.10.11","hostname":"ipx-0",)"
        R"("href_mode":"both","manifest_port":8082,"node_api_port":8080,"node_description":"On-board node",)"
        R"("node_label":"","registration_port":8235,"registry_address":"192.168.10.1","server_secure":false,)"
        R"("verbosity":"info"})");
    EXPECT_EQ(
        sent[1].second,
        std::string(R"({"asset_tags":{"instance_id":")") + board_serial +
            R"(","manufacturer":"Quorvane","product":"Test IPX on-board NMOS"},"clocks":[{"is_ptp":false,)"
            R"("name":"clk0"},{"is_ptp":true,"name":"clk1","ptp_gmid":"00-11-22-33-44-55-66-77",)"
            R"("ptp_traceable":false}],"description":"On-board node","id":")" +
            id_text_of(0x4e) +
            R"(","interfaces":[{"mac_address":"02-00-00-00-00-01","name":"eth0"},{"mac_address":)"
            R"("02-00-00-00-00-02","name":"eth1"}],"label":"Argument label"})");
    EXPECT_TRUE(
        sink->has(spdlog::level::info,
                  "[OnBoardModelInterface] On-board NMOS server enabled (host_ip=192.168.10.11, port=8080)"));
    EXPECT_TRUE(model->is_server_enabled());
    EXPECT_TRUE(sim::board_status(0).nmos_server_enabled);

    // Later node creations go straight to the node (here after the board's node lost its own).
    sim::empty_nmos_node(0);
    sim::clear_nmos_commands(0);
    EXPECT_EQ(create_node(*model), 0);
    EXPECT_EQ(numbers(accepted(0)), (std::vector<std::uint32_t>{4}));
}

TEST_F(OnBoardTest, UnreadableSerialFailsNodeCreationByStatus)
{
    auto model = make_model();
    sim::FailureRule rule;
    rule.function = "TLX_GetBoardPropertyEx";
    rule.board = 0;
    rule.always = true;
    sim::inject_failure(rule);
    EXPECT_EQ(create_node(*model), 255);
    EXPECT_EQ(numbers(accepted(0)), (std::vector<std::uint32_t>{0}))
        << "the server is up, the node is not sent";
    EXPECT_EQ(sink->count_containing(
                  "[OnBoardModelInterface] create_node: could not read the board's serial number: "),
              1);

    sim::clear_failures();
    EXPECT_EQ(create_node(*model), 0);
    EXPECT_EQ(numbers(accepted(0)), (std::vector<std::uint32_t>{0, 4}));
}

TEST_F(OnBoardTest, EntryLabelAndDescriptionWinOverTheArguments)
{
    configuration.service.nmos_on_board[0].node_label = "Entry label";
    auto model = make_model();
    EXPECT_EQ(model->create_node(node_id, "Argument label", "Argument description", {}, {}), 0);
    const auto node = nlohmann::json::parse(accepted(0).back().second);
    EXPECT_EQ(node.at("label"), "Entry label");
    EXPECT_EQ(node.at("description"), "Argument description");
    EXPECT_EQ(node.at("clocks"), nlohmann::json::array());
    EXPECT_EQ(node.at("interfaces"), nlohmann::json::array());
}

TEST_F(OnBoardTest, RefusedServerSettingsAreRetriedWholeAtTheNextNodeCreation)
{
    auto& entry = configuration.service.nmos_on_board[0];
    entry.server_secure = true;
    entry.ca_certificate_file = write_file("ca.pem", 100);
    entry.server_certificates = {
        {KeyAlgorithm::ECDSA, write_file("key.pem", 50), write_file("chain.pem", 60)}};
    auto model = make_model();

    sim::refuse_nmos_command(0, on_board_command::enable_server);
    EXPECT_EQ(create_node(*model), 255);
    EXPECT_TRUE(sink->has(spdlog::level::err, "[OnBoardModelInterface] TLQ_NMOS_Enable failed"));
    EXPECT_FALSE(model->is_server_enabled());
    EXPECT_EQ(numbers(accepted(0)), (std::vector<std::uint32_t>{1, 1, 1})) << "no node without a server";

    sim::accept_nmos_command(0, on_board_command::enable_server);
    sim::clear_nmos_commands(0);
    EXPECT_EQ(create_node(*model), 0);
    EXPECT_EQ(numbers(accepted(0)), (std::vector<std::uint32_t>{1, 1, 1, 0, 4}));
    EXPECT_EQ(chunk_names(accepted(0)),
              (std::vector<std::string>{"ca_cert", "server_key_0", "server_chain_0"}));
}

TEST_F(OnBoardTest, SecureServerUploadsTheFilesAndNamesThemInTheSettings)
{
    auto& entry = configuration.service.nmos_on_board[0];
    entry.server_secure = true;
    entry.ca_certificate_file = write_file("ca.pem", 10);
    entry.server_certificates = {
        {KeyAlgorithm::RSA, write_file("key0.pem", 20), write_file("chain0.pem", 30)},
        {KeyAlgorithm::ECDSA, write_file("key1.pem", 2000), write_file("chain1.pem", 40)}};
    auto model = make_model();
    EXPECT_EQ(create_node(*model), 0);

    const auto sent = accepted(0);
    ASSERT_EQ(numbers(sent), (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 1, 0, 4}));
    EXPECT_EQ(chunk_names(sent),
              (std::vector<std::string>{"ca_cert", "server_key_0", "server_chain_0", "server_key_1",
                                        "server_key_1", "server_chain_1"}));
    // A one-chunk file, byte for byte.
    const std::string ca = read_file(entry.ca_certificate_file);
    EXPECT_EQ(sent[0].second, R"({"chunk_base64":")" +
                                  base64_encode(reinterpret_cast<const std::uint8_t*>(ca.data()), ca.size()) +
                                  R"(","chunk_index":0,"is_last":true,"logical_name":"ca_cert"})");
    EXPECT_EQ(
        sent[6].second,
        R"({"ca_certificate_logical_name":"ca_cert","connection_api_port":3215,"domain":"local.",)"
        R"("host_ip":"192.168.10.11","hostname":"","href_mode":"auto","manifest_port":3212,"node_api_port":3212,)"
        R"("node_description":"","node_label":"","registration_port":3210,"registry_address":"",)"
        R"("server_certificates":[{"certificate_chain_logical_name":"server_chain_0","key_algorithm":"RSA",)"
        R"("private_key_logical_name":"server_key_0"},{"certificate_chain_logical_name":"server_chain_1",)"
        R"("key_algorithm":"ECDSA","private_key_logical_name":"server_key_1"}],"server_secure":true,)"
        R"("verbosity":"info"})");
    EXPECT_TRUE(sink->has(spdlog::level::info,
                          "[OnBoardModelInterface] On-board NMOS server enabled with HTTPS "
                          "(host_ip=192.168.10.11, port=3212, certs=2)"));
}

TEST_F(OnBoardTest, AtMostTenServerCertificatesAreUploadedAndAnnounced)
{
    auto& entry = configuration.service.nmos_on_board[0];
    entry.server_secure = true;
    entry.ca_certificate_file = write_file("ca.pem", 10);
    for (int i = 0; i < 12; ++i)
    {
        entry.server_certificates.push_back({KeyAlgorithm::ECDSA, write_file("key" + std::to_string(i), 10),
                                             write_file("chain" + std::to_string(i), 10)});
    }
    auto model = make_model();
    EXPECT_EQ(create_node(*model), 0);

    std::vector<std::string> expected{"ca_cert"};
    for (int i = 0; i < 10; ++i)
    {
        expected.push_back("server_key_" + std::to_string(i));
        expected.push_back("server_chain_" + std::to_string(i));
    }
    const auto sent = accepted(0);
    EXPECT_EQ(chunk_names(sent), expected);
    const auto settings = nlohmann::json::parse(sent.at(sent.size() - 2).second);
    const auto& certificates = settings.at("server_certificates");
    ASSERT_EQ(certificates.size(), 10u);
    EXPECT_EQ(certificates.back().at("private_key_logical_name"), "server_key_9");
    EXPECT_TRUE(sink->has(spdlog::level::info,
                          "[OnBoardModelInterface] On-board NMOS server enabled with HTTPS "
                          "(host_ip=192.168.10.11, port=3212, certs=10)"));
}

// ---------------------------------------------------------------------------------------------
// Certificate upload
// ---------------------------------------------------------------------------------------------

TEST_F(OnBoardTest, FilesAreSentIn1024ByteChunks)
{
    struct Case
    {
        std::size_t size;
        std::vector<std::size_t> chunk_sizes;
    };
    const Case cases[] = {
        {1, {1}},          {1023, {1023}},       {1024, {1024}},
        {1025, {1024, 1}}, {2048, {1024, 1024}}, {3000, {1024, 1024, 952}},
    };
    auto model = make_model();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        sim::clear_nmos_commands(0);
        sink->clear();
        const std::string path = write_file("file" + std::to_string(c.size), c.size);
        const std::string bytes = read_file(path);
        EXPECT_EQ(model->upload_certificate(path, "server_chain_3"), 0);

        const auto sent = accepted(0);
        ASSERT_EQ(sent.size(), c.chunk_sizes.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < sent.size(); ++i)
        {
            EXPECT_EQ(sent[i].first, on_board_command::upload_certificate_chunk);
            const auto chunk = nlohmann::json::parse(sent[i].second);
            EXPECT_EQ(chunk.at("chunk_index"), i);
            EXPECT_EQ(chunk.at("is_last"), i + 1 == sent.size());
            EXPECT_EQ(chunk.at("logical_name"), "server_chain_3");
            EXPECT_EQ(chunk.at("chunk_base64"),
                      base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset,
                                    c.chunk_sizes[i]));
            offset += c.chunk_sizes[i];
        }
        const std::string size = std::to_string(c.size);
        EXPECT_TRUE(sink->has(spdlog::level::debug,
                              "[OnBoardModelInterface] Uploading certificate: server_chain_3 (" + size +
                                  " bytes, " + std::to_string(c.chunk_sizes.size()) + " chunks)"));
        EXPECT_TRUE(sink->has(spdlog::level::debug,
                              "[OnBoardModelInterface] Certificate uploaded successfully: server_chain_3 (" +
                                  size + " bytes)"));
    }
}

TEST_F(OnBoardTest, RefusedChunkStopsTheFileAndTheNextNodeCreationStartsOver)
{
    auto& entry = configuration.service.nmos_on_board[0];
    entry.server_secure = true;
    entry.ca_certificate_file = write_file("ca.pem", 3000);
    entry.server_certificates = {
        {KeyAlgorithm::ECDSA, write_file("key.pem", 10), write_file("chain.pem", 10)}};
    auto model = make_model();

    sim::FailureRule rule;
    rule.function = "TLQ_NMOS_Call";
    rule.board = 0;
    rule.nth = 2;
    sim::inject_failure(rule);
    EXPECT_EQ(create_node(*model), 255);
    EXPECT_EQ(chunk_names(accepted(0)), (std::vector<std::string>{"ca_cert"}));
    EXPECT_EQ(sim::call_log("TLQ_NMOS_Call").size(), 2u) << "no chunk after the refused one";
    EXPECT_TRUE(
        sink->has(spdlog::level::err, "[OnBoardModelInterface] Failed to upload certificate chunk (file=" +
                                          entry.ca_certificate_file + ", chunk=1)"));
    EXPECT_TRUE(sink->has(spdlog::level::err, "[OnBoardModelInterface] Failed to upload CA certificate"));
    EXPECT_EQ(sink->count_containing("Uploading certificate: ca_cert (3000 bytes, 3 chunks)"), 1);

    sim::clear_failures();
    sim::clear_nmos_commands(0);
    EXPECT_EQ(create_node(*model), 0);
    const auto sent = accepted(0);
    EXPECT_EQ(chunk_names(sent),
              (std::vector<std::string>{"ca_cert", "ca_cert", "ca_cert", "server_key_0", "server_chain_0"}));
    EXPECT_EQ(nlohmann::json::parse(sent[0].second).at("chunk_index"), 0);
}

TEST_F(OnBoardTest, RefusedFirstChunkLogsNoProgress)
{
    auto model = make_model();
    sim::refuse_nmos_command(0, on_board_command::upload_certificate_chunk);
    const std::string path = write_file("ca.pem", 10);
    EXPECT_EQ(model->upload_certificate(path, "ca_cert"), 255);
    EXPECT_TRUE(
        sink->has(spdlog::level::err,
                  "[OnBoardModelInterface] Failed to upload certificate chunk (file=" + path + ", chunk=0)"));
    EXPECT_EQ(sink->count_containing("Uploading certificate"), 0);
}

TEST_F(OnBoardTest, EnablementStopsAtTheFirstMissingSetting)
{
    struct Case
    {
        const char* what;
        std::function<void(OnBoardNodeSettings&)> configure;
        std::vector<std::string> uploaded;
        std::vector<std::string> errors; // in order, with "@" for the scratch directory
    };
    const std::string missing = (scratch / "missing.pem").string();
    const std::vector<Case> cases = {
        {"no CA file configured",
         [](OnBoardNodeSettings& e) { e.ca_certificate_file.clear(); },
         {},
         {"server_secure=true but ca_certificate_file is empty"}},
        {"CA file missing",
         [&](OnBoardNodeSettings& e) { e.ca_certificate_file = missing; },
         {},
         {"Failed to open certificate file: " + missing, "Failed to upload CA certificate"}},
        {"CA file empty",
         [&](OnBoardNodeSettings& e) { e.ca_certificate_file = write_file("empty.pem", ""); },
         {},
         {"Certificate file is empty: " + (scratch / "empty.pem").string(),
          "Failed to upload CA certificate"}},
        {"CA path is a directory",
         [&](OnBoardNodeSettings& e) { e.ca_certificate_file = scratch.string(); },
         {},
         {"Failed to open certificate file: " + scratch.string(), "Failed to upload CA certificate"}},
        {"no server certificate",
         [](OnBoardNodeSettings& e) { e.server_certificates.clear(); },
         {"ca_cert"},
         {"server_secure=true but no server_certificates configured"}},
        {"second key missing",
         [&](OnBoardNodeSettings& e) { e.server_certificates[1].private_key_file = missing; },
         {"ca_cert", "server_key_0", "server_chain_0"},
         {"Failed to open certificate file: " + missing, "Failed to upload server certificate [1] key"}},
        {"first chain empty",
         [&](OnBoardNodeSettings& e)
         { e.server_certificates[0].certificate_chain_file = write_file("c.pem", ""); },
         {"ca_cert", "server_key_0"},
         {"Certificate file is empty: " + (scratch / "c.pem").string(),
          "Failed to upload server certificate [0] chain"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        OnBoardNodeSettings entry = on_board_entry();
        entry.server_secure = true;
        entry.ca_certificate_file = write_file("ca.pem", 10);
        entry.server_certificates = {{KeyAlgorithm::ECDSA, write_file("k0", 10), write_file("c0", 10)},
                                     {KeyAlgorithm::ECDSA, write_file("k1", 10), write_file("c1", 10)}};
        c.configure(entry);
        configuration.service.nmos_on_board = {entry};
        auto model = make_model();
        sim::clear_nmos_commands(0);
        sink->clear();

        EXPECT_EQ(create_node(*model), 255);
        const auto sent = accepted(0);
        EXPECT_EQ(chunk_names(sent), c.uploaded);
        EXPECT_EQ(sent.size(), c.uploaded.size()) << "neither settings nor node";
        std::vector<std::string> errors;
        for (const auto& [level, text] : sink->messages)
        {
            if (level == spdlog::level::err)
            {
                errors.push_back(text);
            }
        }
        std::vector<std::string> expected;
        for (const auto& e : c.errors)
        {
            expected.push_back("[OnBoardModelInterface] " + e);
        }
        EXPECT_EQ(errors, expected);
        EXPECT_FALSE(model->is_server_enabled());
    }
}

TEST_F(OnBoardTest, KeyBytesNeverReachTheLog)
{
    const std::string secret =
        "-----BEGIN PRIVATE KEY-----\nTOP-SECRET-KEY-MATERIAL\n-----END PRIVATE KEY-----\n";
    auto& entry = configuration.service.nmos_on_board[0];
    entry.server_secure = true;
    entry.ca_certificate_file = write_file("ca.pem", 10);
    entry.server_certificates = {
        {KeyAlgorithm::ECDSA, write_file("key.pem", secret), write_file("chain.pem", 10)}};
    const std::string encoded =
        base64_encode(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());

    // A successful upload, then one whose key chunk is refused.
    auto model = make_model();
    EXPECT_EQ(create_node(*model), 0);
    auto refused = make_model();
    sim::refuse_nmos_command(0, on_board_command::upload_certificate_chunk);
    EXPECT_EQ(refused->upload_certificate(entry.server_certificates[0].private_key_file, "server_key_0"),
              255);

    EXPECT_GT(sink->size(), 0u);
    EXPECT_EQ(sink->count_containing("TOP-SECRET"), 0);
    EXPECT_EQ(sink->count_containing(encoded.substr(0, 16)), 0);
    // The board got it whole.
    EXPECT_EQ(nlohmann::json::parse(accepted(0)[1].second).at("chunk_base64"), encoded);
}

TEST_F(OnBoardTest, WithoutLoggerEveryOperationBehavesTheSame)
{
    auto& entry = configuration.service.nmos_on_board[0];
    entry.server_secure = true;
    entry.ca_certificate_file = (scratch / "missing.pem").string();
    entry.server_certificates = {
        {KeyAlgorithm::ECDSA, write_file("key.pem", 10), write_file("chain.pem", 10)}};
    auto model = make_model(0, nullptr, false);
    EXPECT_EQ(create_node(*model), 255);
    EXPECT_EQ(model->add_video_source(id_of(1), id_of(2), "clk0", "", "\xFF", {25, 1}), 255);

    configuration.service.nmos_on_board[0].ca_certificate_file = write_file("ca.pem", 1500);
    auto working = make_model(0, nullptr, false);
    EXPECT_EQ(create_node(*working), 0);
    EXPECT_EQ(numbers(accepted(0)), (std::vector<std::uint32_t>{1, 1, 1, 1, 0, 4}));
    EXPECT_EQ(sink->size(), 0u);

    configuration.service.nmos_on_board = {on_board_entry("nothing matches")};
    EXPECT_THROW(make_model(0, nullptr, false), std::runtime_error);
}

} // namespace
} // namespace onboard_test
