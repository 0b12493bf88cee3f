/*
 * Feeds JSON bodies written as text to the checks in nmos::schema_check and compares what they
 * throw with what each table row expects. J() parses the text, the check runs inside fault_of(),
 * and a violation comes back as its message, so that passing and failing checks can both be
 * compared as strings. An empty expected fault means the body must pass; otherwise the expected
 * text need only occur somewhere in the message. A separate test maps transport URNs to the kinds
 * that the check of staged bodies takes as an argument.
 */
#include <gtest/gtest.h>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include "nmos/schema_check.h"

namespace
{

using nmos::schema_check::transport_kind;

// Text that is not JSON throws the parser's own exception, not a violation, so a typo in a table
// ends the test with an error and is not mistaken for an expected fault.
web::json::value J(const char* text)
{
    return web::json::value::parse(utility::conversions::to_string_t(text));
}

// The fault text, or "" when the check passes.
template <typename Check>
std::string fault_of(Check check)
{
    // Only a violation becomes text. Any other exception passes through and fails the test, so a
    // check that breaks in some other way cannot count as a refusal.
    try
    {
        check();
        return {};
    }
    catch (const nmos::schema_check::violation& e)
    {
        return e.what();
    }
}

} // namespace

// What passes depends on who is patched as well as on the body: "auto" as connection_uri is good
// for a sender and refused for a receiver, and sender_id is an unknown member when a sender is
// patched. Some rows sit at or just past a bound: destination_port 65535 passes and 0 does not,
// fec_block_width 4 passes and 201 does not. A port of 5004.5 gets the same message as 0, although
// it lies within the range, because it is not a whole number.
TEST(NodeServerSchemaCheck, StagedPatchBodies)
{
    const struct
    {
        bool receiver;
        // The kind decides which parameters a leg may carry. For dash an empty array passes and a
        // single empty leg is refused, while unknown refuses even the empty array.
        transport_kind kind;
        const char* body;
        const char* fault; // "" when valid
    } cases[] = {
        // valid bodies, beyond the common ones the API tests send
        {true, transport_kind::rtp, "{}", ""},
        {true, transport_kind::rtp, "{\"sender_id\":null,\"transport_file\":{\"data\":null,\"type\":null}}",
         ""},
        {true, transport_kind::rtp,
         "{\"transport_params\":[{\"source_ip\":\"2001:db8::1\",\"multicast_ip\":\"ff3e::1234\",\"interface_"
         "ip\":\"auto\","
         "\"destination_port\":\"auto\",\"fec_mode\":\"auto\",\"rtcp_destination_port\":65535,\"ext_vendor_"
         "x\":1.5}]}",
         ""},
        {false, transport_kind::rtp,
         "{\"receiver_id\":\"6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf77\",\"transport_params\":[{\"source_port\":0,"
         "\"fec_type\":\"Reed-Solomon\",\"fec_block_width\":4,\"fec_block_height\":200,\"destination_ip\":"
         "\"auto\"}]}",
         ""},
        {false, transport_kind::websocket,
         "{\"transport_params\":[{\"connection_uri\":\"auto\","
         "\"connection_authorization\":false}]}",
         ""},
        {true, transport_kind::websocket, "{\"transport_params\":[{\"connection_uri\":\"wss://host:1/x\"}]}",
         ""},
        {true, transport_kind::mqtt,
         "{\"transport_params\":[{\"source_host\":\"broker.example-1.net\","
         "\"broker_protocol\":\"secure-mqtt\",\"broker_topic\":null}]}",
         ""},
        {true, transport_kind::dash, "{\"transport_params\":[]}", ""},
        // faults
        {true, transport_kind::rtp, "{\"transport_params\":[{\"source_ip\":\"auto\"}]}",
         "transport_params[0].source_ip: \"auto\" is neither an IPv4 nor an IPv6 address"},
        {true, transport_kind::rtp, "{\"transport_params\":[{\"interface_ip\":\"1.2.3.256\"}]}", "1.2.3.256"},
        {true, transport_kind::rtp, "{\"transport_params\":[{\"destination_port\":0}]}",
         "within from 1 to 65535"},
        {true, transport_kind::rtp, "{\"transport_params\":[{\"destination_port\":5004.5}]}",
         "within from 1 to 65535"},
        {true, transport_kind::rtp, "{\"transport_params\":[{\"fec_mode\":\"3D\"}]}", "\"3D\" is not one of"},
        {true, transport_kind::rtp, "{\"transport_params\":[{\"ext_\":1}]}",
         "unknown transport parameter \"ext_\""},
        {true, transport_kind::rtp, "{\"transport_params\":[{\"ext_x\":{}}]}",
         "ext_x: must be a string, boolean"},
        {true, transport_kind::rtp, "{\"transport_params\":[7]}", "transport_params[0]: must be an object"},
        {false, transport_kind::rtp, "{\"transport_params\":[{\"fec_block_width\":201}]}",
         "within from 4 to 200"},
        {false, transport_kind::rtp, "{\"transport_params\":[{\"fec_block_width\":\"auto\"}]}",
         "must be an integer"},
        {false, transport_kind::rtp, "{\"sender_id\":null}", "unknown member \"sender_id\""},
        {false, transport_kind::rtp, "{\"transport_file\":{\"data\":null,\"type\":null}}", "unknown member"},
        {true, transport_kind::websocket, "{\"transport_params\":[{\"connection_uri\":\"auto\"}]}",
         "is not a ws:// or wss:// URI"},
        {true, transport_kind::websocket, "{\"transport_params\":[{\"connection_uri\":\"http://host/\"}]}",
         "is not a ws:// or wss:// URI"},
        {true, transport_kind::mqtt, "{\"transport_params\":[{\"source_host\":\"-bad-.host\"}]}",
         "is neither a host name"},
        {true, transport_kind::mqtt, "{\"transport_params\":[{\"broker_authorization\":\"yes\"}]}",
         "must be true, false or \"auto\""},
        {true, transport_kind::dash, "{\"transport_params\":[{}]}",
         "DASH transports take no transport parameters"},
        {true, transport_kind::unknown, "{\"transport_params\":[]}", "has no IS-05 transport parameters"},
        {true, transport_kind::rtp, "{\"activation\":{\"mode\":null,\"requested_time\":null,\"when\":1}}",
         "activation: unknown member \"when\""},
        {true, transport_kind::rtp, "{\"activation\":{\"mode\":null,\"requested_time\":\"-1:0\"}}",
         "is not a TAI time"},
        {true, transport_kind::rtp, "null", "must be a JSON object, not null"},
    };
    for (const auto& c : cases)
    {
        // The lambda runs before fault_of() returns, so the row it captures by reference is still
        // there. Parsing inside it is harmless to the result, since a parse error is not a
        // violation.
        const auto fault =
            fault_of([&] { nmos::schema_check::check_staged_patch(J(c.body), c.receiver, c.kind); });
        // An empty expectation needs a branch of its own: find("") gives 0 for any string, so the
        // substring test below would accept every fault.
        if (std::string(c.fault).empty())
        {
            EXPECT_EQ("", fault) << c.body;
        }
        else
        {
            // This also fails when the check passes by mistake: fault is then "", in which no
            // non-empty text can be found.
            EXPECT_NE(std::string::npos, fault.find(c.fault)) << c.body << " gave: " << fault;
        }
    }
}

// Legs and constraints are matched by position, so the two arrays must have the same length: one
// leg against the two entries here is refused before any value matters. The index in the message,
// as in transport_params[1], tells which leg broke its entry.
TEST(NodeServerSchemaCheck, ConstraintsOfEachLeg)
{
    const auto constraints = J("[{\"destination_port\":{\"minimum\":5000,\"maximum\":5100},"
                               "\"interface_ip\":{\"enum\":[\"192.168.1.10\",\"auto\"]},"
                               "\"rtp_enabled\":{},\"source_ip\":{\"pattern\":\"^10\\\\.\"},"
                               "\"ext_rate\":{\"enum\":[5004]}},"
                               "{\"destination_port\":{},\"rtp_enabled\":{\"enum\":[true]}}]");
    const struct
    {
        // The minimum itself is allowed: 5000 passes, 4999 does not. "auto" passes for
        // destination_port although it is no number between the bounds, whereas for interface_ip
        // the enum lists it.
        const char* params;
        const char* fault;
    } cases[] = {
        {"[{},{}]", ""},
        {"[{\"destination_port\":5000,\"interface_ip\":\"192.168.1.10\",\"source_ip\":\"10.1.1.1\"},{}]", ""},
        {"[{\"destination_port\":\"auto\",\"interface_ip\":\"auto\"},{\"rtp_enabled\":true}]", ""},
        {"[{\"ext_rate\":5004.0},{}]", ""}, // numbers compare by value
        {"[{}]", "must have 2 legs, as /constraints has, not 1"},
        {"[{\"destination_port\":4999},{}]",
         "transport_params[0].destination_port: 4999 is below the minimum 5000"},
        {"[{\"destination_port\":5101},{}]", "is above the maximum 5100"},
        {"[{\"interface_ip\":\"192.168.1.11\"},{}]", "is not among the allowed values"},
        {"[{\"source_ip\":\"11.0.0.1\"},{}]", "does not match the pattern"},
        {"[{},{\"rtp_enabled\":false}]",
         "transport_params[1].rtp_enabled: false is not among the allowed values"},
        {"[{},{\"interface_ip\":\"192.168.1.10\"}]",
         "transport_params[1].interface_ip: this parameter is not supported"},
    };
    for (const auto& c : cases)
    {
        const auto fault = fault_of([&] { nmos::schema_check::check_constraints(J(c.params), constraints); });
        if (std::string(c.fault).empty())
        {
            EXPECT_EQ("", fault) << c.params;
        }
        else
        {
            EXPECT_NE(std::string::npos, fault.find(c.fault)) << c.params << " gave: " << fault;
        }
    }
}

TEST(NodeServerSchemaCheck, TransportFamilies)
{
    using nmos::schema_check::transport_base;
    using nmos::schema_check::transport_kind_of;
    // utility::string_t holds wide characters on Windows, so the literals are converted instead of
    // being passed as they are.
    const auto t = [](const char* s) { return utility::conversions::to_string_t(s); };
    EXPECT_EQ(transport_kind::rtp, transport_kind_of(t("urn:x-nmos:transport:rtp")));
    EXPECT_EQ(transport_kind::rtp, transport_kind_of(t("urn:x-nmos:transport:rtp.mcast")));
    EXPECT_EQ(transport_kind::websocket, transport_kind_of(t("urn:x-nmos:transport:websocket")));
    EXPECT_EQ(transport_kind::mqtt, transport_kind_of(t("urn:x-nmos:transport:mqtt")));
    EXPECT_EQ(transport_kind::dash, transport_kind_of(t("urn:x-nmos:transport:dash")));
    // Only a dot may follow the family name: rtp.mcast is still rtp, but a plain prefix match
    // would wrongly take rtpx for it too.
    EXPECT_EQ(transport_kind::unknown, transport_kind_of(t("urn:x-nmos:transport:rtpx")));
    // The namespace counts as well, not just the last part of the URN.
    EXPECT_EQ(transport_kind::unknown, transport_kind_of(t("urn:x-vendor:transport:rtp")));
    // The base loses the dot and what follows it; a URN without a dot comes back unchanged.
    EXPECT_EQ(t("urn:x-nmos:transport:rtp"), transport_base(t("urn:x-nmos:transport:rtp.ucast")));
    EXPECT_EQ(t("urn:x-nmos:transport:websocket"), transport_base(t("urn:x-nmos:transport:websocket")));
}

// For a target, {} is a case of its own: an object with any member must be a whole Sender, so one
// with only an id is refused for lacking "version". In the full Sender flow_id and manifest_href
// may be null and the label empty, whereas the params of a bulk entry must be an object and null
// is refused.
TEST(NodeServerSchemaCheck, BulkAndTargetBodies)
{
    const struct
    {
        // Picks the check that gets the body. The empty forms are not interchangeable: [] passes
        // as a bulk request and is refused as a target, and {} the other way round.
        bool bulk;
        const char* body;
        const char* fault;
    } cases[] = {
        {true, "[]", ""},
        {true, "[{\"id\":\"6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf77\",\"params\":{}}]", ""},
        {true, "{}", "must be a JSON array"},
        {true, "[{\"params\":{}}]", "\"id\" and \"params\" are both required"},
        {true, "[{\"id\":\"6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf77\",\"params\":null}]",
         "[0].params: must be an object"},
        {false, "{}", ""},
        {false,
         "{\"id\":\"6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf77\",\"version\":\"1:0\",\"label\":\"\","
         "\"description\":\"\","
         "\"tags\":{},\"flow_id\":null,\"transport\":\"urn:x-nmos:transport:rtp\",\"device_id\":"
         "\"1c6c1c4d-8f54-4d1b-8b9e-1d2c7a1f8a22\",\"manifest_href\":null,\"interface_bindings\":[],"
         "\"subscription\":{}}",
         ""},
        {false, "[]", "must be a JSON object (a Sender, or {})"},
        {false, "{\"id\":\"6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf77\"}",
         "the Sender lacks the member \"version\""},
    };
    for (const auto& c : cases)
    {
        const auto fault = fault_of(
            [&]
            {
                c.bulk ? nmos::schema_check::check_bulk_request(J(c.body))
                       : nmos::schema_check::check_receiver_target(J(c.body));
            });
        if (std::string(c.fault).empty())
        {
            EXPECT_EQ("", fault) << c.body;
        }
        else
        {
            EXPECT_NE(std::string::npos, fault.find(c.fault)) << c.body << " gave: " << fault;
        }
    }
}
