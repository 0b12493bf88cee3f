// The on-board NMOS node: commands, refusals, the event queue and its pending count.
#include "sim_test_support.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace
{

using NmosTest = SimTest;

// In a record these 16 bytes stand in the order of the text: the layout tests find 0x0a at byte 8
// and 0xf9 at byte 23.
const char* const k_id = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Reads byte by byte, so neither the host's byte order nor the alignment of `at` matters. Each
// byte is widened before its shift, since a promoted int shifted by 24 could run into the sign
// bit. Bytes 03 01 00 00 give 0x103.
uint32_t le32(const uint8_t* at)
{
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

// Reads the count of queued events without taking any of them, so it can be called between queue
// reads without changing what they return.
uint32_t pending_by_memory(TLX_HANDLE h)
{
    // Filled with ones so that a byte the call leaves unwritten shows up as a huge count and
    // cannot pass for zero.
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t word = 0;
    EXPECT_EQ(TLQ_ReadBramStructure(h, 10, 0, &word, bytes, 4, 0), TLX_OK);
    // `word` receives the number of bytes read, here all four.
    EXPECT_EQ(word, 4u);
    return le32(bytes);
}

// Requests with every member their command needs, as small as they can be.
nlohmann::json settings()
{
    return {{"connection_api_port", 3215},
            {"domain", "local."},
            {"host_ip", "192.168.10.11"},
            {"hostname", ""},
            {"href_mode", "auto"},
            {"manifest_port", 3212},
            {"node_api_port", 3212},
            {"node_description", ""},
            {"node_label", ""},
            {"registration_port", 3210},
            {"registry_address", ""},
            {"server_secure", false},
            {"verbosity", "info"}};
}

// Switching security on makes the certificate names count: the node accepts these settings only
// after ca_cert, server_chain_0 and server_key_0 have each been uploaded to the end.
nlohmann::json secure_settings()
{
    auto s = settings();
    s["server_secure"] = true;
    s["ca_certificate_logical_name"] = "ca_cert";
    // The outer braces make an array of one element. The list of name and value pairs inside
    // becomes an object, as in the other nested lists of these requests.
    s["server_certificates"] = {{{"certificate_chain_logical_name", "server_chain_0"},
                                 {"key_algorithm", "ECDSA"},
                                 {"private_key_logical_name", "server_key_0"}}};
    return s;
}

// Every chunk carries the same payload, because the upload tests turn on the name, the index and
// the last mark alone.
nlohmann::json chunk(const std::string& name, int index, bool last)
{
    return {{"chunk_base64", "AAEC"}, {"chunk_index", index}, {"is_last", last}, {"logical_name", name}};
}

// The one clock is not a PTP clock, so it needs no ptp_gmid; a test that sets is_ptp to true gets
// a refusal for the lack of it.
nlohmann::json node(const std::string& id)
{
    return {{"asset_tags", {{"instance_id", "2110A001"}, {"manufacturer", "Quorvane"}, {"product", "IPX"}}},
            {"clocks", {{{"is_ptp", false}, {"name", "clk0"}}}},
            {"description", ""},
            {"id", id},
            {"interfaces", {{{"mac_address", "02-51-7a-00-00-01"}, {"name", "eth0"}}}},
            {"label", "node"}};
}

// node_id must name the node the board already holds, or the command is refused.
nlohmann::json device(const std::string& id, const std::string& node_id)
{
    return {{"asset_tags", {{"function", "TX"}, {"instance_id", ""}, {"manufacturer", ""}, {"product", ""}}},
            {"id", id},
            {"label", "device"},
            {"node_id", node_id}};
}

// A whole rate over 1, so rate(50) is 50/1. Both parts are integers; the node refuses a numerator
// given as text.
nlohmann::json rate(int numerator)
{
    return {{"denominator", 1}, {"numerator", numerator}};
}

// Commands 8 and 12.
nlohmann::json source(const std::string& id, const std::string& device_id)
{
    return {{"clock_name", "clk0"},   {"description", ""}, {"device_id", device_id},
            {"grain_rate", rate(50)}, {"id", id},          {"label", "source"}};
}

// Both parents must be on the node first: the source named here and the device. A test that adds
// resources therefore goes node, device, source, flow, sender.
nlohmann::json video_flow(const std::string& id, const std::string& source_id, const std::string& device_id)
{
    return {{"bit_depth", 10},
            {"colorspace", "bt_709"},
            {"description", ""},
            {"device_id", device_id},
            {"frame_height", 1080},
            {"frame_width", 1920},
            {"grain_rate", rate(50)},
            {"id", id},
            {"interlace_mode", "progressive"},
            {"label", "flow"},
            {"source_id", source_id},
            {"transfer_characteristic", "sdr"}};
}

// leg_count agrees with the single entry in transport_params. The flow must already be on the
// node. A source_port may be left out, but is checked for its type when given.
nlohmann::json sender(const std::string& id, const std::string& flow_id, const std::string& device_id)
{
    return {{"description", ""},
            {"device_id", device_id},
            {"flow_id", flow_id},
            {"id", id},
            {"interface_bindings", {"eth0"}},
            {"label", "sender"},
            {"leg_count", 1},
            {"master_enable", true},
            {"transport", "rtp"},
            {"transport_params", {{{"rtp_enabled", true}, {"source_ip", "192.168.10.11"}}}}};
}

// Commands 22, 24 and 26.
nlohmann::json receiver(const std::string& id, const std::string& device_id)
{
    // The one leg is an empty object, so no transport parameter is needed for a receiver. The
    // request does not say video, audio or anc either: the command decides that, and the node
    // records it as "format".
    return {{"description", ""},
            {"device_id", device_id},
            {"id", id},
            {"interface_bindings", nlohmann::json::array()},
            {"label", "receiver"},
            {"leg_count", 1},
            {"master_enable", false},
            {"transport", "rtp"},
            {"transport_params", {nlohmann::json::object()}}};
}

// The id alone is not enough to find a resource: the command fixes the kind, so removing a video
// source with the audio command is refused.
nlohmann::json removal(const std::string& id)
{
    return {{"id", id}};
}

// Passes no response buffer, so the status is the whole answer. The text from dump() is a
// temporary that lives until the call has returned.
TLX_STATUS send(TLX_HANDLE h, uint32_t command, const nlohmann::json& request)
{
    return TLQ_NMOS_Call(h, command, request.dump().c_str(), nullptr, 0);
}

// One command and how the node answers it: accepted, or refused with a status and a part of
// the reason.
struct Step
{
    // The defaults let a table row of just a command and a request mean "accepted". A refused row
    // adds the status and a piece of the reason, which is searched for and not compared whole.
    Step(uint32_t c, nlohmann::json r, TLX_STATUS s = TLX_OK, std::string why = {})
        : command(c), request(std::move(r)), status(s), reason(std::move(why))
    {
    }

    uint32_t command;
    nlohmann::json request;
    TLX_STATUS status;
    std::string reason;
};

// Sends each step and checks its answer; a refused step must leave the node as it was and answer
// with status 255 and its reason, which the last error repeats.
void run(TLX_HANDLE h, const std::vector<Step>& steps)
{
    for (const auto& step : steps)
    {
        // Adds the command and its request to any failure below, which would otherwise give only a
        // line number shared by all the steps.
        SCOPED_TRACE(std::to_string(step.command) + " " + step.request.dump());
        // The snapshots are taken from board 0, so `h` has to be a handle of that board.
        const auto before = tsim::nmos_resources(0);
        const auto kept = tsim::nmos_commands(0).size();
        std::vector<uint8_t> response(TLQ_NMOS_RESPONSE_SIZE, 0);
        // A wrong status leaves run() at once, since later steps build on this one. It does not
        // end the calling test, which goes on to its own checks.
        ASSERT_EQ(TLQ_NMOS_Call(h, step.command, step.request.dump().c_str(), response.data(),
                                TLQ_NMOS_RESPONSE_SIZE),
                  step.status)
            << last_error();
        // The reply is read as a zero-terminated string, so the unused rest of the buffer never
        // reaches the parser.
        const auto reply = nlohmann::json::parse(reinterpret_cast<const char*>(response.data()));
        if (step.status == TLX_OK)
        {
            // Compared as a whole: an accepted command answers with these three members and no
            // others, and adds exactly one entry to the kept commands.
            EXPECT_EQ(reply, (nlohmann::json{{"command", step.command}, {"result", "ok"}, {"status", 0}}));
            EXPECT_EQ(tsim::nmos_commands(0).size(), kept + 1);
            continue;
        }
        EXPECT_EQ(reply.at("status"), 255);
        EXPECT_EQ(reply.at("result"), "error");
        const std::string reason = reply.at("error");
        EXPECT_NE(reason.find(step.reason), std::string::npos) << reason;
        // The full text is rebuilt from the reply, so the last error must carry the same reason
        // word for word, after the function's name and the command number.
        EXPECT_EQ(last_error(), "TLQ_NMOS_Call: the on-board node refused command " +
                                    std::to_string(step.command) + ": " + reason);
        // Holds for both kinds of refusal, which lets a table mix refused and accepted steps: the
        // next step meets the node as the last accepted one left it.
        EXPECT_EQ(tsim::nmos_resources(0), before);
        EXPECT_EQ(tsim::nmos_commands(0).size(), kept);
    }
}

// Refused is for a sound request that does not fit what the node holds, such as an unknown device.
// Invalid is for a request that is wrong in itself, with a member missing or of the wrong type.
constexpr TLX_STATUS k_refused = TLX_ERR_NMOS_COMMAND_REFUSED;
constexpr TLX_STATUS k_invalid = TLX_ERR_NMOS_INVALID_REQUEST;

TEST_F(NmosTest, AcceptedCommandsBuildTheNodeAndAreKeptInOrder)
{
    Handle h(0);
    const nlohmann::json clock{{"clock_name", "clk1"}, {"source_id", "s"}};
    // A receiver's leg may have a null source_ip. The same null in a sender's state is an invalid
    // request, as the member checks further down show.
    const nlohmann::json state{
        {"leg_count", 1},
        {"legs", {{{"destination_ip", "239.1.1.1"}, {"rtp_enabled", true}, {"source_ip", nullptr}}}},
        {"master_enable", true},
        {"receiver_id", "r"}};
    // Each step needs the ones before it: the server before the node, the node before its device,
    // then source, flow and sender. The three updates name resources added earlier in the list.
    run(h, {
               {TLQ_NMOS_PROBE_SUPPORT, nlohmann::json::object()},
               {TLQ_NMOS_ENABLE_SERVER, settings()},
               {TLQ_NMOS_CREATE_NODE, node("n")},
               {TLQ_NMOS_CREATE_DEVICE, device("d", "n")},
               {TLQ_NMOS_ADD_VIDEO_SOURCE, source("s", "d")},
               {TLQ_NMOS_ADD_VIDEO_FLOW, video_flow("f", "s", "d")},
               {TLQ_NMOS_ADD_SENDER, sender("t", "f", "d")},
               {TLQ_NMOS_ADD_AUDIO_RECEIVER, receiver("r", "d")},
               {TLQ_NMOS_UPDATE_VIDEO_SOURCE_CLOCK_NAME, clock},
               {TLQ_NMOS_UPDATE_SENDER_SUBSCRIPTION, {{"active", true}, {"sender_id", "t"}}},
               {TLQ_NMOS_UPDATE_RECEIVER_STATE, state},
           });
    EXPECT_TRUE(tsim::board_status(0).nmos_server_enabled);

    const auto commands = tsim::nmos_commands(0);
    ASSERT_EQ(commands.size(), 11u);
    EXPECT_EQ(commands[0].command, TLQ_NMOS_PROBE_SUPPORT);
    // The request is kept as the text that was sent, so it is compared with a dump and not with a
    // parsed value.
    EXPECT_EQ(commands[2].request, node("n").dump());
    EXPECT_EQ(commands[10].command, TLQ_NMOS_UPDATE_RECEIVER_STATE);

    // What the node holds is the request as sent, plus what later commands changed: the clock goes
    // from clk0 to clk1, and "format" comes from the kind of command that added the source.
    auto held_source = source("s", "d");
    held_source["clock_name"] = "clk1";
    held_source["format"] = "video";
    auto held_sender = sender("t", "f", "d");
    held_sender["subscription"] = {{"active", true}};
    auto held_receiver = receiver("r", "d");
    held_receiver["format"] = "audio";
    held_receiver["state"] = state;
    // receiver_id only picks the receiver to update; it is not part of the state stored with it.
    held_receiver["state"].erase("receiver_id");
    auto held_flow = video_flow("f", "s", "d");
    held_flow["format"] = "video";
    EXPECT_EQ(tsim::nmos_resources(0), (nlohmann::json{{"server", settings()},
                                                       {"files", nlohmann::json::array()},
                                                       {"node", node("n")},
                                                       {"devices", {device("d", "n")}},
                                                       {"sources", {held_source}},
                                                       {"flows", {held_flow}},
                                                       {"senders", {held_sender}},
                                                       {"receivers", {held_receiver}}}));

    // Disabling the server takes the whole node down.
    run(h, {{TLQ_NMOS_DISABLE_SERVER, nlohmann::json::object()}});
    EXPECT_FALSE(tsim::board_status(0).nmos_server_enabled);
    const auto emptied = tsim::nmos_resources(0);
    EXPECT_TRUE(emptied.at("server").is_null() && emptied.at("node").is_null());
    EXPECT_TRUE(emptied.at("devices").empty() && emptied.at("senders").empty());
    // Disabling took the node down but not the record of commands: run() has just seen that grow
    // from 11 to 12. Only this call empties it.
    tsim::clear_nmos_commands(0);
    EXPECT_TRUE(tsim::nmos_commands(0).empty());
}

TEST_F(NmosTest, EveryCommandChecksItsMembersAndTheirTypes)
{
    Handle h(0);
    // An empty object lacks every member, so each command that needs one must say so. Of the 35
    // numbers, 5 is no command, 2 and 3 need nothing, and the other 32 are invalid requests. No
    // server is enabled here, yet none answers "refused": members are checked before the node's
    // state.
    for (uint32_t command = 0; command <= 34; ++command)
    {
        const TLX_STATUS expected = command == 5                   ? TLX_ERR_NMOS_INVALID_COMMAND
                                    : command == 2 || command == 3 ? TLX_OK
                                                                   : k_invalid;
        EXPECT_EQ(TLQ_NMOS_Call(h, command, "{}", nullptr, 0), expected) << command;
        if (expected == k_invalid)
        {
            EXPECT_NE(last_error().find("\" is required"), std::string::npos) << last_error();
        }
    }

    auto text_rate = source("s", "d");
    // A number written as text is not converted, however readable it is.
    text_rate["grain_rate"]["numerator"] = "50";
    auto port_text = sender("t", "f", "d");
    port_text["transport_params"][0]["source_port"] = "5004";
    auto symbols = source("a", "d");
    symbols["channel_count"] = 2;
    symbols["channel_labels"] = {"L", "R"};
    // The first entry is good and the second is a number, so the check has to look at every
    // element and not just at the first.
    symbols["channel_symbols"] = {"L", 2};
    auto ptp = node("n");
    ptp["clocks"][0]["is_ptp"] = true;
    nlohmann::json null_source{{"leg_count", 1},
                               {"legs", {{{"rtp_enabled", true}, {"source_ip", nullptr}}}},
                               {"master_enable", true},
                               {"sender_id", "t"}};
    // Members the node does not know, and whatever the constraints hold, are the sender's business.
    auto constrained = receiver("r", "d");
    constrained["constraints"] = {{"rtp_enabled", {{"enum", {true}}}}, {"grain_rate", "any"}};
    constrained["future_member"] = 1;
    // Refused rows stand next to accepted ones with the same id: source "s" first comes with a bad
    // rate, then sound. The second is taken only because the first left nothing behind.
    run(h,
        {
            {TLQ_NMOS_ENABLE_SERVER, settings()},
            {TLQ_NMOS_CREATE_NODE, ptp, k_invalid, "\"clocks[0]\" is a PTP clock and needs \"ptp_gmid\""},
            {TLQ_NMOS_CREATE_NODE, node("n")},
            {TLQ_NMOS_CREATE_DEVICE, device("d", "n")},
            {TLQ_NMOS_ADD_VIDEO_SOURCE, text_rate, k_invalid,
             "\"grain_rate.numerator\" must be an integer, not \"50\""},
            {TLQ_NMOS_ADD_AUDIO_SOURCE, symbols, k_invalid, "\"channel_symbols\" must be an array of texts"},
            {TLQ_NMOS_ADD_VIDEO_SOURCE, source("s", "d")},
            {TLQ_NMOS_ADD_VIDEO_FLOW, video_flow("f", "s", "d")},
            {TLQ_NMOS_ADD_SENDER, port_text, k_invalid,
             "\"transport_params[0].source_port\" must be an integer"},
            {TLQ_NMOS_ADD_SENDER, sender("t", "f", "d")},
            {TLQ_NMOS_UPDATE_SENDER_STATE, null_source, k_invalid, "\"legs[0].source_ip\" must be a text,"},
            {TLQ_NMOS_ADD_VIDEO_RECEIVER, constrained},
            {TLQ_NMOS_UPDATE_SENDER_SUBSCRIPTION,
             {{"active", 1}, {"sender_id", "t"}},
             k_invalid,
             "\"active\" must be true or false"},
        });
}

TEST_F(NmosTest, RefusesWhatDoesNotFitWhatTheNodeHolds)
{
    Handle h(0);
    // Ids share one space across all kinds: a source cannot take the node's id "n", nor a receiver
    // the id "s" of a source. Lookups go by kind instead, so an audio command does not find video
    // source "s", and a receiver update does not find sender "t".
    run(h,
        {
            {TLQ_NMOS_CREATE_NODE, node("n"), k_refused, "the node's server is not enabled"},
            {TLQ_NMOS_ENABLE_SERVER, settings()},
            {TLQ_NMOS_CREATE_DEVICE, device("d", "n"), k_refused, "no node n on the board"},
            {TLQ_NMOS_CREATE_NODE, node("n")},
            {TLQ_NMOS_CREATE_NODE, node("n2"), k_refused, "the node exists already (n)"},
            {TLQ_NMOS_CREATE_DEVICE, device("d", "n2"), k_refused, "no node n2 on the board"},
            {TLQ_NMOS_CREATE_DEVICE, device("d", "n")},
            {TLQ_NMOS_CREATE_DEVICE, device("d", "n"), k_refused, "id d is already on the node (device)"},
            {TLQ_NMOS_ADD_ANC_SOURCE, source("n", "d"), k_refused, "id n is already on the node (the node)"},
            {TLQ_NMOS_ADD_ANC_SOURCE, source("s", "x"), k_refused, "no device x on the node"},
            {TLQ_NMOS_ADD_VIDEO_FLOW, video_flow("f", "s", "d"), k_refused, "no source s on the node"},
            {TLQ_NMOS_ADD_VIDEO_SOURCE, source("s", "d")},
            {TLQ_NMOS_ADD_ANC_RECEIVER, receiver("s", "d"), k_refused,
             "id s is already on the node (video source)"},
            {TLQ_NMOS_ADD_SENDER, sender("t", "f", "d"), k_refused, "no flow f on the node"},
            {TLQ_NMOS_ADD_VIDEO_FLOW, video_flow("f", "s", "d")},
            {TLQ_NMOS_ADD_SENDER, sender("t", "f", "d")},
            {TLQ_NMOS_REMOVE_AUDIO_SOURCE, removal("s"), k_refused, "no audio source s on the node"},
            {TLQ_NMOS_UPDATE_ANC_SOURCE_CLOCK_NAME,
             {{"clock_name", "clk1"}, {"source_id", "s"}},
             k_refused,
             "no anc source s on the node"},
            {TLQ_NMOS_UPDATE_RECEIVER_SUBSCRIPTION,
             {{"active", true}, {"receiver_id", "t"}},
             k_refused,
             "no receiver t on the node"},
            {TLQ_NMOS_REMOVE_SENDER, removal("t")},
            {TLQ_NMOS_REMOVE_SENDER, removal("t"), k_refused, "no sender t on the node"},
            {TLQ_NMOS_UPDATE_SENDER_STATE,
             {{"leg_count", 0},
              {"legs", nlohmann::json::array()},
              {"master_enable", false},
              {"sender_id", "t"}},
             k_refused,
             "no sender t on the node"},
            // A removed id may come again.
            {TLQ_NMOS_ADD_SENDER, sender("t", "f", "d")},
        });
    const auto held = tsim::nmos_resources(0);
    EXPECT_EQ(held.at("sources").size(), 1u);
    EXPECT_EQ(held.at("flows").size(), 1u);
    EXPECT_EQ(held.at("senders").size(), 1u);
    // Server, node, device, source, flow and sender make six; removing the sender and adding it
    // again make eight. The refused steps count for nothing.
    EXPECT_EQ(tsim::nmos_commands(0).size(), 8u);
}

TEST_F(NmosTest, UploadsComeInOrderAndTheSettingsNameOnlyUploadedFiles)
{
    Handle h(0);
    // Lacks a member that is needed only with server_secure set, so it counts as invalid, even
    // though by then ca_cert itself has been uploaded.
    auto without_ca = secure_settings();
    without_ca.erase("ca_certificate_logical_name");
    // Chunk 0 opens an upload and the one marked last closes it. A chunk out of order is refused
    // but does not break the upload: after the refused chunk 2, chunk 1 is still taken. A file
    // counts as uploaded only when closed, so server_chain_0 with its first chunk alone is still
    // missing to the settings.
    run(h,
        {
            {TLQ_NMOS_UPLOAD_CERTIFICATE_CHUNK, chunk("ca_cert", 1, true), k_refused,
             "chunk 1 of \"ca_cert\" comes with no upload of that file under way"},
            {TLQ_NMOS_UPLOAD_CERTIFICATE_CHUNK, chunk("ca_cert", 0, false)},
            {TLQ_NMOS_UPLOAD_CERTIFICATE_CHUNK, chunk("ca_cert", 2, false), k_refused,
             "chunk 2 of \"ca_cert\" comes out of order (chunk 1 is next)"},
            {TLQ_NMOS_UPLOAD_CERTIFICATE_CHUNK, chunk("ca_cert", 1, true)},
            {TLQ_NMOS_UPLOAD_CERTIFICATE_CHUNK, chunk("ca_cert", 2, true), k_refused,
             "no upload of that file under way"},
            {TLQ_NMOS_ENABLE_SERVER, secure_settings(), k_refused,
             "the settings name \"server_key_0\", a file that was not uploaded"},
            {TLQ_NMOS_UPLOAD_CERTIFICATE_CHUNK, chunk("server_key_0", 0, true)},
            {TLQ_NMOS_UPLOAD_CERTIFICATE_CHUNK, chunk("server_chain_0", 0, false)},
            {TLQ_NMOS_ENABLE_SERVER, secure_settings(), k_refused, "\"server_chain_0\", a file that was not"},
            // A file starts again from its first chunk.
            {TLQ_NMOS_UPLOAD_CERTIFICATE_CHUNK, chunk("server_chain_0", 0, true)},
            {TLQ_NMOS_ENABLE_SERVER, without_ca, k_invalid,
             "\"ca_certificate_logical_name\" is required when \"server_secure\" is true"},
            {TLQ_NMOS_ENABLE_SERVER, secure_settings()},
        });
    // Listed by name and not by time of upload: server_key_0 was finished before server_chain_0.
    EXPECT_EQ(tsim::nmos_resources(0).at("files"),
              (nlohmann::json{"ca_cert", "server_chain_0", "server_key_0"}));
    EXPECT_EQ(tsim::nmos_resources(0).at("server"), secure_settings());
    run(h, {{TLQ_NMOS_DISABLE_SERVER, nlohmann::json::object()}});
    // The uploaded files go with the server, so secure settings would need them uploaded afresh.
    EXPECT_TRUE(tsim::nmos_resources(0).at("files").empty());
}

TEST_F(NmosTest, RefusedCommandIsNotKeptUntilAcceptedAgain)
{
    Handle h(0);
    ASSERT_EQ(send(h, TLQ_NMOS_ENABLE_SERVER, settings()), TLX_OK);
    ASSERT_EQ(send(h, TLQ_NMOS_CREATE_NODE, node("n")), TLX_OK);
    // Makes the node refuse a command that is sound and fits its state. The message then ends at
    // the command number, with no colon and reason as the node's own refusals have.
    tsim::refuse_nmos_command(0, TLQ_NMOS_CREATE_DEVICE);
    EXPECT_EQ(send(h, TLQ_NMOS_CREATE_DEVICE, device("d", "n")), TLX_ERR_NMOS_COMMAND_REFUSED);
    EXPECT_EQ(last_error(), "TLQ_NMOS_Call: the on-board node refused command 6");
    // A refusal can carry a status of its own choice, which the call returns unchanged.
    tsim::refuse_nmos_command(0, TLQ_NMOS_PROBE_SUPPORT, TLX_ERR_NOT_READY);
    EXPECT_EQ(TLQ_NMOS_Call(h, TLQ_NMOS_PROBE_SUPPORT, "{}", nullptr, 0), TLX_ERR_NOT_READY);
    EXPECT_TRUE(tsim::nmos_resources(0).at("devices").empty());
    // Lifts the refusal for this command alone; the same request that failed above now goes
    // through.
    tsim::accept_nmos_command(0, TLQ_NMOS_CREATE_DEVICE);
    EXPECT_EQ(send(h, TLQ_NMOS_CREATE_DEVICE, device("d", "n")), TLX_OK);

    const auto commands = tsim::nmos_commands(0);
    // Enabling, creating the node and the second attempt at the device. The refused attempt and
    // the refused probe are not kept.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[2].command, TLQ_NMOS_CREATE_DEVICE);
    EXPECT_EQ(tsim::nmos_resources(0).at("devices").size(), 1u);
    EXPECT_THROW(tsim::refuse_nmos_command(1, 0), tsim::ControlError); // board 1 has no node
}

TEST_F(NmosTest, ControlShowsAndEmptiesTheNodeAndWritesItWhereAsked)
{
    // The process id in the name keeps test processes that run at the same time out of each
    // other's file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("tessaline-nmos-resources-" + std::to_string(::getpid()) + ".json");
    // Clears a file left by an earlier process with the same id, so that what is read later was
    // written by this test.
    std::filesystem::remove(file);
    ::setenv("TESSALINE_SIM_NMOS_RESOURCES", file.c_str(), 1);
    // Reads the file afresh on every call, so each use shows the state after the latest change. A
    // missing file fails the parse and with it the test.
    const auto written = [&file]
    {
        std::ifstream in(file);
        return nlohmann::json::parse(in).at("boards");
    };
    Handle h(0);
    ASSERT_EQ(send(h, TLQ_NMOS_ENABLE_SERVER, settings()), TLX_OK);
    ASSERT_EQ(send(h, TLQ_NMOS_CREATE_NODE, node("n")), TLX_OK);
    ASSERT_EQ(send(h, TLQ_NMOS_CREATE_DEVICE, device("d", "n")), TLX_OK);

    auto shown = tsim::handle_request({{"op", "nmos_resources"}, {"board", 0}});
    ASSERT_EQ(shown.at("ok"), true) << shown;
    // With "ok" taken out, the reply must equal the resources themselves, member for member.
    shown.erase("ok");
    EXPECT_EQ(shown, tsim::nmos_resources(0));
    EXPECT_EQ(shown.at("devices").size(), 1u);
    auto in_file = written();
    ASSERT_EQ(in_file.size(), 1u) << "board 1 runs no node";
    EXPECT_EQ(in_file[0].at("board"), 0);
    // An entry in the file is the same resources object with the board number added, so it matches
    // the reply once that is taken out.
    in_file[0].erase("board");
    EXPECT_EQ(in_file[0], shown);

    // Emptied behind the sender's back, the node refuses what needs its device, and takes a new
    // node on the server that is still up.
    ASSERT_EQ(tsim::handle_request({{"op", "empty_nmos_node"}, {"board", 0}}).at("ok"), true);
    const auto emptied = tsim::nmos_resources(0);
    EXPECT_TRUE(emptied.at("node").is_null() && emptied.at("devices").empty());
    EXPECT_EQ(emptied.at("server"), settings());
    // Emptying through the control interface rewrites the file as well, not only commands sent
    // through the SDK.
    EXPECT_EQ(written()[0].at("node"), nullptr);
    // Its device went with the node, though the sender had a good answer when it created it.
    EXPECT_EQ(send(h, TLQ_NMOS_ADD_VIDEO_SOURCE, source("s", "d")), k_refused);
    EXPECT_EQ(send(h, TLQ_NMOS_CREATE_NODE, node("n")), TLX_OK);
    EXPECT_EQ(tsim::handle_request({{"op", "nmos_resources"}, {"board", 1}}).at("ok"), false);

    ::unsetenv("TESSALINE_SIM_NMOS_RESOURCES");
    std::filesystem::remove(file);
}

TEST_F(NmosTest, ShortResponseBufferIsTruncatedAndTerminated)
{
    Handle h(0);
    // One byte more than the size passed to the call, so a write past the end lands on a known
    // value. Of the 5 bytes allowed, 4 hold text and the last holds the terminator.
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
    // Three events of different types, 1, 7 and 4, so that a wrong order of reading shows.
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
        // The count in a record leaves out the record itself: the three reads give 2, 1 and 0,
        // each equal to what the queue then holds.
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
    // Two queued records and five reads: each record goes back to the end, so the types alternate.
    const uint32_t expected_types[] = {1, 4, 1, 4, 1};
    for (const uint32_t type : expected_types)
    {
        ASSERT_EQ(TLQ_NMOS_ReadAsyncQueue(h, record), TLX_OK);
        EXPECT_EQ(le32(record), type);
        // The record says 1 while the queue still holds 2: its count is of the others, taken as if
        // the record had left for good.
        EXPECT_EQ(le32(record + 4), 1u);
        EXPECT_EQ(pending_by_memory(h), 2u);
    }

    tsim::set_event_refill(0, false);
    // The queue keeps the order the refill left. The fifth read put type 1 at the back, so type 4
    // comes out first.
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
    // 0x103 is 259 events, which needs two bytes with different values, 03 and then 01. A count
    // cut to one byte or given in the wrong order would show.
    for (int i = 0; i < 0x103; ++i)
    {
        tsim::push_event(0, tsim::system_changed_event(5, 3, 0));
    }
    uint8_t bytes[2] = {};
    uint32_t word = 0;
    ASSERT_EQ(TLQ_ReadBramStructure(h, 10, 0, &word, bytes, 2, 0), TLX_OK);
    EXPECT_EQ(bytes[0], 0x03);
    EXPECT_EQ(bytes[1], 0x01);
    // Offset 2 reads the upper half of the same four-byte count. The buffer still holds 03 and 01
    // from the first read, so the zero must be newly written.
    ASSERT_EQ(TLQ_ReadBramStructure(h, 10, 2, &word, bytes, 2, 0), TLX_OK);
    EXPECT_EQ(bytes[0], 0);
    // The size of this read, not the offset reached or the total so far.
    EXPECT_EQ(word, 2u);
}

TEST_F(NmosTest, EventsAreKeptPerBoardAcrossHandles)
{
    tsim::Rig rig = tsim::Rig::default_rig();
    // In the default rig board 1 has no node and so no queue. The changed rig is loaded before any
    // handle is opened, since loading ends the handles there are.
    rig.boards[1].nmos_node = true;
    tsim::load_rig(rig);
    Handle zero(0);
    Handle one(1);
    tsim::push_event(1, tsim::system_changed_event(5, 3, 0));
    EXPECT_EQ(pending_by_memory(zero), 0u);
    EXPECT_EQ(pending_by_memory(one), 1u);
    // Opened after the event was pushed and still sees it: the queue belongs to the board and not
    // to a handle.
    Handle one_again(1);
    EXPECT_EQ(pending_by_memory(one_again), 1u);
}

TEST_F(NmosTest, SystemChangedRecordLayout)
{
    // The type stands at byte 0 and the payload starts at byte 8. Bytes 4 to 7 are the count of
    // events still queued, which the queue read reports.
    const auto r = tsim::system_changed_event(7, 4, 99);
    EXPECT_EQ(le32(&r[0]), TLQ_NMOS_ASYNC_EVENT_SYSTEM_CHANGED);
    EXPECT_EQ(le32(&r[8]), 7u);
    EXPECT_EQ(le32(&r[12]), 4u);
    EXPECT_EQ(le32(&r[16]), 99u);
}

TEST_F(NmosTest, ReceiverActivationRecordLayout)
{
    // The leg count is left open, so it follows from the two legs given. The second leg has a port
    // and nothing else, to show that each part has a presence flag of its own.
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
    // The 8-byte seconds start at byte 26, which is not aligned, so they are copied out and not
    // read through a pointer.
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
    // A receiver leg takes 58 bytes, so the second starts at 57 + 58 = 115 and has its parts at
    // the same distances as the first.
    EXPECT_EQ(le32(&r[115 + 35]), 5006u);

    // The same record through the header's layout.
    TLQ_NMOS_ASYNC_EVENT event;
    std::memcpy(&event, r.data(), sizeof event);
    const uint32_t port = event.data.activation.legs.receiver[1].destination_port; // packed: read by value
    EXPECT_EQ(port, 5006u);
}

TEST_F(NmosTest, SenderActivationRecordLayoutWithIpv6)
{
    // The last argument states two legs while one is given.
    const auto r = tsim::activation_event(TLQ_NMOS_ASYNC_EVENT_SENDER_ACTIVATED, k_id, false,
                                          {tsim::EventLeg{"ff3e::1234", std::nullopt, 5004, 6000}},
                                          TLQ_NMOS_ADDRESS_FAMILY_IPV6, 2);
    EXPECT_EQ(r[38], 2); // a leg count that says more than the record carries
    EXPECT_EQ(r[39], 6);
    EXPECT_EQ(r[57], 1);
    EXPECT_EQ(r[58], 0xff);
    EXPECT_EQ(r[59], 0x3e);
    // The last two of the 16 address bytes, 58 + 14 and 58 + 15. The "::" between ff3e and 1234
    // stands for zeros.
    EXPECT_EQ(r[72], 0x12);
    EXPECT_EQ(r[73], 0x34);
    EXPECT_EQ(r[57 + 17], 1);
    // A sender's leg has no source address, so the ports follow the destination directly: source
    // port 6000 with its flag at 17, then destination port 5004 with its flag at 22.
    EXPECT_EQ(le32(&r[57 + 18]), 6000u);
    EXPECT_EQ(r[57 + 22], 1);
    EXPECT_EQ(le32(&r[57 + 23]), 5004u);
    // A sender leg takes 46 bytes against a receiver's 58, so its second leg starts at 57 + 46 =
    // 103.
    EXPECT_EQ(r[103], 0); // leg 1 absent
}

TEST_F(NmosTest, SdpRecordAndItsBounds)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\n";
    const auto r = tsim::receiver_sdp_event(k_id, sdp);
    EXPECT_EQ(le32(&r[0]), 7u);
    // The text's length follows the id at byte 24 and the text starts at byte 28, so a reader must
    // go by the length.
    EXPECT_EQ(le32(&r[24]), sdp.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[28]), sdp.size()), sdp);

    const std::string full(TLQ_NMOS_SDP_MAX_LENGTH, 'a');
    // The limit is inclusive: 2048 bytes fit, and one more is refused when the record is built,
    // not cut short.
    EXPECT_EQ(le32(&tsim::receiver_sdp_event(k_id, full)[24]), 2048u);
    EXPECT_THROW(tsim::receiver_sdp_event(k_id, full + "a"), tsim::ControlError);
    // A record may claim more than it holds, to exercise the reader's bound.
    EXPECT_EQ(le32(&tsim::receiver_sdp_event(k_id, sdp, 5000)[24]), 5000u);
}

TEST_F(NmosTest, JsonEventsMatchTheBuilders)
{
    // Compares whole records, so a byte the JSON path sets differently fails here even if no
    // layout test looks at it.
    EXPECT_EQ(tsim::event_from_json({{"type", "system_changed"},
                                     {"heartbeat_interval", 7},
                                     {"announce_receipt_timeout", 4},
                                     {"domain_number", 99}}),
              tsim::system_changed_event(7, 4, 99));
    // The id is spliced into the raw text between two literals. Members left out, such as the
    // address family and the time, must get the same defaults as the builder's.
    EXPECT_EQ(tsim::event_from_json(nlohmann::json::parse(R"({"type": "receiver_activated", "id": ")" +
                                                          std::string(k_id) + R"(", "master_enable": false,
        "legs": [{"destination_ip": "239.1.2.3", "source_ip": "10.0.0.9", "destination_port": 5004}]})")),
              tsim::activation_event(TLQ_NMOS_ASYNC_EVENT_RECEIVER_ACTIVATED, k_id, false,
                                     {tsim::EventLeg{"239.1.2.3", "10.0.0.9", 5004, std::nullopt}}));
    EXPECT_EQ(tsim::event_from_json({{"type", "receiver_sdp_updated"}, {"id", k_id}, {"sdp", "v=0"}}),
              tsim::receiver_sdp_event(k_id, "v=0"));
    // Nine bytes taken as they stand: the first four read as type 3, and the ninth lands at byte
    // 8, where the payload begins.
    const auto raw = tsim::event_from_json({{"raw", "0300000000000000ff"}});
    EXPECT_EQ(le32(&raw[0]), 3u);
    EXPECT_EQ(raw[8], 0xff);
}

TEST_F(NmosTest, BadEventsAreRefusedWithTheirReason)
{
    // The reason is a fragment to look for, enough to show that the intended check refused the
    // event and not some other one.
    struct Case
    {
        const char* json;
        const char* reason;
    };
    // Apart from the fault it is there for, each case is complete enough to get that far: the leg
    // cases carry a good id, since a bad one is refused as well.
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
            // Parsing stands inside the try, but a mistake in the JSON text itself throws another
            // type, which the handler does not take; the test then fails instead of counting it as
            // a refusal.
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
