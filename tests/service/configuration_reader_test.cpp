/*
 * Feeds configuration texts to the reader and compares the settings or the exact error that comes
 * out. The table tests go through read(), which turns standard exceptions into an outcome with a
 * kind and a message, so that a row can name its input and its expected end side by side. Helpers
 * add a valid "nmos" member where a case is about something else, because the reader refuses a
 * file without one. Several rows contain two mistakes at once and thereby fix which check comes
 * first. The last test reads the demo files from the source tree.
 */
#include "service/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvane::halvistra
{
namespace
{

// What reading a text ends with: a configuration, one of the reader's own two errors, or an error
// of the JSON library passed through unchanged.
struct Outcome
{
    enum Kind
    {
        ok,
        parse_error,      // std::runtime_error "Failed to parse configuration file: ..."
        validation_error, // std::runtime_error "Configuration validation failed: ..."
        library_error,    // nlohmann::json::exception, unchanged
        other,
    };
    // Keeps this value when read() does not recognise the ending: a runtime_error with neither
    // prefix, or some other standard exception. A test that expects a certain kind then fails and
    // prints the message.
    Kind kind = other;
    // Empty after a success. A validation error is stored without its prefix, the others with
    // their full text.
    std::string message;
    // Filled in when kind is ok; after an error it is still the default-constructed value.
    Configuration configuration;
};

Outcome read(const std::string& text)
{
    std::istringstream input(text);
    Outcome outcome;
    try
    {
        outcome.configuration = read_configuration(input);
        // Set after the reader has returned, so an exception leaves the kind to the handlers
        // below.
        outcome.kind = Outcome::ok;
    }
    catch (const nlohmann::json::exception& e)
    {
        // The library's exceptions derive from std::exception and not from std::runtime_error, so
        // this handler has to come before the last one, which would otherwise take them as
        // "other". A parse error that the reader let through unwrapped would end here too and fail
        // the syntax test.
        outcome.kind = Outcome::library_error;
        outcome.message = e.what();
    }
    catch (const std::runtime_error& e)
    {
        outcome.message = e.what();
        const std::string parse_prefix = "Failed to parse configuration file: ";
        const std::string validation_prefix = "Configuration validation failed: ";
        // Compares just the leading part of the message. One that is shorter than the prefix comes
        // out as unequal, without an exception.
        if (outcome.message.compare(0, parse_prefix.size(), parse_prefix) == 0)
        {
            outcome.kind = Outcome::parse_error;
        }
        else if (outcome.message.compare(0, validation_prefix.size(), validation_prefix) == 0)
        {
            outcome.kind = Outcome::validation_error;
            // The prefix has done its work once the kind is known, and without it the tables can
            // list the bare messages. The parse error keeps its prefix, because the syntax test
            // compares one such message in full.
            outcome.message.erase(0, validation_prefix.size());
        }
    }
    catch (const std::exception& e)
    {
        outcome.message = e.what();
    }
    return outcome;
}

// Has no outer braces, so with_nmos() can put more members beside it. The seed and the address are
// the two values a file must give when on-board mode is off.
const char* const valid_nmos = R"("nmos": {"uuid_seed": "ab-12", "host_ip": "127.0.0.1"})";

// A document with the valid "nmos" member and the given further members.
std::string with_nmos(const std::string& members = "")
{
    // An argument of "service": {} gives {"nmos": {...}, "service": {}}. With no argument the
    // comma is left out too, since a trailing comma would be a syntax error.
    return std::string("{") + valid_nmos + (members.empty() ? "" : ", " + members) + "}";
}

Configuration read_ok(const std::string& text)
{
    const Outcome outcome = read(text);
    // A failure here does not stop the caller, because the fatal assertions of GoogleTest need a
    // function that returns void. The caller then goes on with a default configuration, so further
    // failures after this one may just be its consequences.
    EXPECT_EQ(outcome.kind, Outcome::ok) << text << "\n-> " << outcome.message;
    return outcome.configuration;
}

TEST(ReadConfiguration, MinimalFileGetsEveryDefault)
{
    const Configuration c = read_ok(with_nmos());
    EXPECT_EQ(c.nmos.uuid_seed, "ab-12");
    EXPECT_EQ(c.nmos.host_ip, "127.0.0.1");
    EXPECT_EQ(c.nmos.node_label, "");
    // The default has the closing dot, the same form that normalize_domain() gives to "local" and
    // to an empty text.
    EXPECT_EQ(c.nmos.domain, "local.");
    EXPECT_EQ(c.nmos.node_api_port, 3212);
    EXPECT_EQ(c.nmos.connection_api_port, 3215);
    EXPECT_EQ(c.nmos.manifest_port, 3212);
    EXPECT_EQ(c.nmos.href_mode, HrefMode::automatic);
    EXPECT_FALSE(c.nmos.server_secure);
    EXPECT_FALSE(c.nmos.client_secure);
    EXPECT_EQ(c.nmos.registration_port, 3210);
    EXPECT_TRUE(c.nmos.server_certificates.empty());
    // Without a "service" member the poll runs every 5 s.
    EXPECT_EQ(c.service.model_polling_interval, 5.0);
    EXPECT_EQ(c.service.verbosity, "debug");
    EXPECT_EQ(c.service.max_log_files, 5);
    EXPECT_FALSE(c.service.on_board);
    EXPECT_TRUE(c.service.nmos_on_board.empty());
    EXPECT_TRUE(c.labels.empty());
}

TEST(ReadConfiguration, FullFile)
{
    // The text has comments of both kinds before, between and after the members, and unknown keys
    // in "nmos" and "service" that have to be skipped without an error.
    const Configuration c = read_ok(R"(
    // Line comment before the value
    {
        "nmos": {
            "node_label": "Studio A \u00e9",
            "node_description": "Halvistra node",
            "uuid_seed": "5A6E1C2D-0f3b",
            "domain": "studio.example.",
            "node_api_port": 8010,
            "connection_api_port": 8011,
            "manifest_port": 8012,
            "href_mode": " Address ",
            "client_secure": false,
            "server_secure": true,
            "hostname": "halvistra-01",
            "host_ip": "192.168.10.5",
            "registry_address": "192.168.10.2",
            "registration_port": 8235,
            "ca_certificate_file": "C:/certs/ca.pem",
            "server_certificates": [
                {"key_algorithm": "ECDSA", "private_key_file": "ec.key", "certificate_chain_file": "ec.pem"},
                {"key_algorithm": "rsa"}
            ],
            "unknown_key": [1, 2, 3]
        },
        /* block comment
           between members */
        "service": {"model_polling_interval_ms": 250, "verbosity": "info", "max_log_files": 9,
                    "on_board": false, "extra": null},
        "nmos_on_board": [
            {"serial_number": "00123", "host_ip": "10.0.0.1", "domain": "local", "href_mode": "both",
             "manifest_port": 9000, "server_secure": true, "client_secure": "ignored", "uuid_seed": 5,
             "server_certificates": [{"key_algorithm": "RSA", "private_key_file": "b.key"}]},
            {}
        ],
        "labels": [{"serial_number": "123", "device": {"label": "Board"}}]
    } // trailing comment
    /* and a block one */)");
    EXPECT_EQ(c.nmos.node_label, "Studio A \xc3\xa9");
    EXPECT_EQ(c.nmos.node_description, "Halvistra node");
    EXPECT_EQ(c.nmos.uuid_seed, "5A6E1C2D-0f3b");
    EXPECT_EQ(c.nmos.domain, "studio.example.");
    EXPECT_EQ(c.nmos.node_api_port, 8010);
    EXPECT_EQ(c.nmos.connection_api_port, 8011);
    EXPECT_EQ(c.nmos.manifest_port, 8012);
    // The file says " Address ": blanks around the word and its case do not count, and the
    // singular is taken as well as the "addresses" that the error message lists.
    EXPECT_EQ(c.nmos.href_mode, HrefMode::addresses);
    // This shows that a given value beats the derived one: server_secure is true in the same
    // member and would make client_secure true if the key were left out.
    EXPECT_FALSE(c.nmos.client_secure); // given explicitly
    EXPECT_TRUE(c.nmos.server_secure);
    EXPECT_EQ(c.nmos.hostname, "halvistra-01");
    EXPECT_EQ(c.nmos.host_ip, "192.168.10.5");
    EXPECT_EQ(c.nmos.registry_address, "192.168.10.2");
    EXPECT_EQ(c.nmos.registration_port, 8235);
    EXPECT_EQ(c.nmos.ca_certificate_file, "C:/certs/ca.pem");
    ASSERT_EQ(c.nmos.server_certificates.size(), 2u);
    // The names of the algorithms are matched without regard to case: "ECDSA" here, "rsa" and
    // "RSA" in the other entries.
    EXPECT_EQ(c.nmos.server_certificates[0].key_algorithm, KeyAlgorithm::ECDSA);
    EXPECT_EQ(c.nmos.server_certificates[0].private_key_file, "ec.key");
    EXPECT_EQ(c.nmos.server_certificates[0].certificate_chain_file, "ec.pem");
    EXPECT_EQ(c.nmos.server_certificates[1].key_algorithm, KeyAlgorithm::RSA);
    EXPECT_EQ(c.nmos.server_certificates[1].private_key_file, "");

    // The file counts in milliseconds and the setting in seconds: 250 becomes 0.25.
    EXPECT_DOUBLE_EQ(c.service.model_polling_interval, 0.25);
    EXPECT_EQ(c.service.verbosity, "info");
    EXPECT_EQ(c.service.max_log_files, 9);
    EXPECT_FALSE(c.service.on_board);

    ASSERT_EQ(c.service.nmos_on_board.size(), 2u);
    const OnBoardNodeSettings& entry = c.service.nmos_on_board[0];
    // The serial number is kept as text, so its leading zeros survive.
    EXPECT_EQ(entry.serial_number, "00123");
    EXPECT_EQ(entry.host_ip, "10.0.0.1");
    EXPECT_EQ(entry.domain, "local.");
    EXPECT_EQ(entry.href_mode, HrefMode::both);
    // An on-board entry takes a missing port from the built-in defaults and not from "nmos", where
    // the same file sets 8010 and 8011.
    EXPECT_EQ(entry.node_api_port, 3212);
    EXPECT_EQ(entry.connection_api_port, 3215);
    EXPECT_EQ(entry.manifest_port, 9000);
    EXPECT_EQ(entry.registration_port, 3210);
    // The same entry has a string for client_secure and a number for uuid_seed. Both would be type
    // errors in "nmos", but here these keys are not read, so they do no harm.
    EXPECT_TRUE(entry.server_secure);
    ASSERT_EQ(entry.server_certificates.size(), 1u);
    EXPECT_EQ(entry.server_certificates[0].key_algorithm, KeyAlgorithm::RSA);
    EXPECT_EQ(entry.server_certificates[0].private_key_file, "b.key");
    // This entry is an empty object. It passes without a host_ip because on_board is false; in
    // on-board mode the same gap is a validation error.
    const OnBoardNodeSettings& defaults = c.service.nmos_on_board[1];
    EXPECT_EQ(defaults.serial_number, "");
    EXPECT_EQ(defaults.domain, "local.");
    EXPECT_EQ(defaults.href_mode, HrefMode::automatic);
    EXPECT_EQ(defaults.manifest_port, 3212);

    ASSERT_EQ(c.labels.size(), 1u);
    EXPECT_EQ(c.labels[0].device.label, "Board");
}

TEST(ReadConfiguration, KeyConversions)
{
    struct Case
    {
        // Shown with any failure inside the check, whose lambda does not say which row it belongs
        // to.
        const char* name;
        std::string text;
        std::function<void(const Configuration&)> check;
    };
    // Each row changes one thing and checks the field it affects. Numbers are cut toward zero
    // before use: 1000.999 ms becomes 1000 ms and thus 1.0 s, 3212.9 becomes port 3212, and -7.9
    // becomes -7. A "server_certificates" or "nmos_on_board" that is not an array counts as
    // absent, although a wrong type for a plain key is an error.
    const Case cases[] = {
        {"service without polling key: 0.5 s", with_nmos(R"("service": {"verbosity": "info"})"),
         [](const Configuration& c) { EXPECT_EQ(c.service.model_polling_interval, 0.5); }},
        {"empty service: 0.5 s", with_nmos(R"("service": {})"),
         [](const Configuration& c) { EXPECT_EQ(c.service.model_polling_interval, 0.5); }},
        {"polling 100 ms", with_nmos(R"("service": {"model_polling_interval_ms": 100})"),
         [](const Configuration& c) { EXPECT_DOUBLE_EQ(c.service.model_polling_interval, 0.1); }},
        {"polling fraction cut", with_nmos(R"("service": {"model_polling_interval_ms": 1000.999})"),
         [](const Configuration& c) { EXPECT_DOUBLE_EQ(c.service.model_polling_interval, 1.0); }},
        {"server_secure gives client_secure default",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "server_secure": true}})",
         [](const Configuration& c)
         {
             EXPECT_TRUE(c.nmos.server_secure);
             // The key is missing from this text, so the value follows server_secure.
             EXPECT_TRUE(c.nmos.client_secure);
         }},
        {"client_secure alone",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "client_secure": true}})",
         [](const Configuration& c)
         {
             // The derivation goes one way: client_secure does not switch on the server side.
             EXPECT_FALSE(c.nmos.server_secure);
             EXPECT_TRUE(c.nmos.client_secure);
         }},
        {"fraction cut toward zero",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "node_api_port": 3212.9}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.node_api_port, 3212); }},
        {"true reads 1", R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "node_api_port": true}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.node_api_port, 1); }},
        {"exponent form",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "connection_api_port": 8e3}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.connection_api_port, 8000); }},
        {"registration port not range-checked",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "registration_port": -7.9}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.registration_port, -7); }},
        {"domain local", R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "domain": "local"}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.domain, "local."); }},
        {"domain empty", R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "domain": ""}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.domain, "local."); }},
        {"domain ending in .local",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "domain": "studio.local"}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.domain, "studio.local"); }},
        {"domain Local", R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "domain": "Local"}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.domain, "Local"); }},
        {"href_mode default with blanks",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "href_mode": " default\t"}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.href_mode, HrefMode::automatic); }},
        {"href_mode empty", R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "href_mode": ""}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.href_mode, HrefMode::automatic); }},
        {"capital Manifest is not covered",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "Manifest_url": 1}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.manifest_port, 3212); }},
        {"server_certificates object ignored",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "server_certificates": {"key_algorithm": "dsa"}}})",
         [](const Configuration& c) { EXPECT_TRUE(c.nmos.server_certificates.empty()); }},
        {"server_certificates null ignored",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "server_certificates": null}})",
         [](const Configuration& c) { EXPECT_TRUE(c.nmos.server_certificates.empty()); }},
        {"nmos_on_board object ignored", with_nmos(R"("nmos_on_board": {"host_ip": 5})"),
         [](const Configuration& c) { EXPECT_TRUE(c.service.nmos_on_board.empty()); }},
        {"nmos_on_board string ignored", with_nmos(R"("nmos_on_board": "x")"),
         [](const Configuration& c) { EXPECT_TRUE(c.service.nmos_on_board.empty()); }},
        {"unknown top-level members ignored", with_nmos(R"("Labels": 5, "extra": {"manifest": 1})"),
         [](const Configuration& c) { EXPECT_TRUE(c.labels.empty()); }},
        {"on-board mode with empty host_ip in nmos",
         R"({"nmos": {"uuid_seed": "a"}, "service": {"on_board": true},
             "nmos_on_board": [{"host_ip": "10.1.1.1"}]})",
         [](const Configuration& c)
         {
             // The missing host_ip in "nmos" is accepted here because on-board mode takes the
             // addresses from the entries. Without on_board the same "nmos" member is refused.
             EXPECT_TRUE(c.service.on_board);
             EXPECT_EQ(c.service.nmos_on_board.size(), 1u);
         }},
        {"host names in host_ip, as stored configurations have them",
         R"({"nmos": {"uuid_seed": "a", "host_ip": "nmos-a.studio.example"}, "service": {"on_board": true},
             "nmos_on_board": [{"host_ip": "localhost"}, {"host_ip": "board-2.studio.example"}]})",
         [](const Configuration& c)
         {
             EXPECT_EQ(c.nmos.host_ip, "nmos-a.studio.example");
             // If the entry is missing, at() throws and the test fails, where operator[] would
             // read past the end.
             EXPECT_EQ(c.service.nmos_on_board.at(1).host_ip, "board-2.studio.example");
         }},
        {"later duplicate key wins",
         R"({"nmos": {"uuid_seed": "zz", "uuid_seed": "ab", "host_ip": "192.0.2.1"}})",
         [](const Configuration& c) { EXPECT_EQ(c.nmos.uuid_seed, "ab"); }},
    };
    for (const Case& c : cases)
    {
        // Ends with each turn of the loop, so a failure carries the name of its own row only.
        SCOPED_TRACE(c.name);
        c.check(read_ok(c.text));
    }
}

TEST(NormalizeDomain, Rule)
{
    // Four spellings become "local.": the empty text, ".local", "local" and "local.". The match is
    // exact, so other case or a leading blank keeps the text as it is, and so does a longer name
    // that merely ends in ".local".
    const std::pair<std::string, std::string> cases[] = {
        {"", "local."},     {".local", "local."}, {"local", "local."},    {"local.", "local."},
        {"LOCAL", "LOCAL"}, {" local", " local"}, {"a.local", "a.local"}, {"example.com", "example.com"},
    };
    for (const auto& [in, out] : cases)
    {
        EXPECT_EQ(normalize_domain(in), out) << in;
    }
}

TEST(ReadConfiguration, SyntaxErrors)
{
    // Comments and blanks alone do not make a document, and neither does a second value after the
    // first. The last row is well-formed JSON, but 1e400 is more than a double can hold, so the
    // parser itself refuses it. Compare 1e300 in the validation table, which parses and then fails
    // the integer range.
    for (const std::string text : {
             "",
             "// only a comment\n",
             "/* only a block comment */",
             "{\"nmos\": {\"uuid_seed\": \"a\", \"host_ip\": \"192.0.2.1\",}}",
             "{nmos: {}}",
             "{'nmos': {}}",
             "{} {}",
             "{} x",
             "{\"a\": 1",
             "/* unterminated comment",
             "{\"a\": 01}",
             "{\"a\": 1e400}",
         })
    {
        const Outcome outcome = read(text);
        EXPECT_EQ(outcome.kind, Outcome::parse_error) << text << "\n-> " << outcome.message;
        const std::string suffix = "\nPlease check JSON/JSONC syntax";
        // Has to stop the test when the message is too short: the subtraction below is unsigned
        // and would wrap to a huge position, at which substr() throws.
        ASSERT_GE(outcome.message.size(), suffix.size());
        EXPECT_EQ(outcome.message.substr(outcome.message.size() - suffix.size()), suffix);
    }
    // The parser's own text, with its position, sits between prefix and suffix.
    EXPECT_EQ(read("{\"a\": 1,}").message,
              "Failed to parse configuration file: [json.exception.parse_error.101] parse error at line 1, "
              "column 9: syntax error while parsing object key - unexpected '}'; expected string literal\n"
              "Please check JSON/JSONC syntax");
}

TEST(ReadConfiguration, ValidationErrors)
{
    // The rows follow the reader's checks and fix their order. A root that is not an object counts
    // as an empty configuration, so the first complaint is the seed. Fractions are cut before the
    // limits are tested: 99.99 ms counts as 99 and is below 100. The long label has 64 characters,
    // one too many. The port 4294970508 is 2^32 + 3212, so cutting it to 32 bits would give the
    // valid port 3212 and hide the mistake; hence the check on the number as it was read.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "uuid_seed cannot be empty"},
        {"[]", "uuid_seed cannot be empty"},
        {"[{\"nmos\": {\"uuid_seed\": \"a\"}}]", "uuid_seed cannot be empty"},
        {"\"text\"", "uuid_seed cannot be empty"},
        {"42", "uuid_seed cannot be empty"},
        {"null", "uuid_seed cannot be empty"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "manifest": 1}})",
         "nmos: unsupported key 'manifest'. Use only 'manifest_port'."},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "manifest_href": null}})",
         "nmos: unsupported key 'manifest_href'. Use only 'manifest_port'."},
        // Two offending keys: the one first in byte order ('M' < 'm' < 'x', '_' < 'p').
        {R"({"nmos": {"x_manifest": 1, "manifest_port2": 1, "manifest_": 2}})",
         "nmos: unsupported key 'manifest_'. Use only 'manifest_port'."},
        {R"({"nmos": {"Xmanifest": 1, "amanifest": 1}})",
         "nmos: unsupported key 'Xmanifest'. Use only 'manifest_port'."},
        // The key rule runs before any key is read, so a badly typed key is not reached.
        {R"({"nmos": {"node_api_port": "x", "the_manifest": 1}})",
         "nmos: unsupported key 'the_manifest'. Use only 'manifest_port'."},
        {with_nmos(R"("nmos_on_board": [{"host_ip": "10.1.1.2"}, {"manifest_url": 1}])"),
         "nmos_on_board: unsupported key 'manifest_url'. Use only 'manifest_port'."},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "node_api_port": false}})",
         "node_api_port must be between 1 and 65535, got: 0"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "node_api_port": 0, "connection_api_port": 0}})",
         "node_api_port must be between 1 and 65535, got: 0"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "manifest_port": 65536}})",
         "manifest_port must be between 1 and 65535, got: 65536"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "href_mode": " Hostname "}})",
         "Unknown href_mode:  Hostname . Supported values are auto, name, addresses, both."},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "server_certificates": [{}]}})",
         "Unkown key algorithm: . Supported algorithms are ECDSA and RSA."},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "server_certificates": [{"key_algorithm": " DSA "}]}})",
         "Unkown key algorithm: dsa. Supported algorithms are ECDSA and RSA."},
        {with_nmos(R"("nmos_on_board": [{"href_mode": "none"}])"),
         "Unknown href_mode: none. Supported values are auto, name, addresses, both."},
        {R"({"nmos": {"uuid_seed": "ab cd", "host_ip": "192.0.2.1"}})",
         "uuid_seed contains invalid characters. Only hexadecimal digits and hyphens are allowed"},
        {R"({"nmos": {"uuid_seed": "a"}})", "host_ip is required for out-of-board mode"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "999.1.1.1"}})",
         "host_ip is not an IP address or host name: 999.1.1.1"},
        {with_nmos(
             R"("service": {"on_board": true}, "nmos_on_board": [{"host_ip": "10.1.1.2"}, {"host_ip": "h_2"}])"),
         "nmos_on_board[1]: host_ip is not an IP address or host name: h_2"},
        {with_nmos(R"("service": {"model_polling_interval_ms": 99})"),
         "model_polling_interval_ms must be at least 100ms"},
        {with_nmos(R"("service": {"model_polling_interval_ms": 99.99})"),
         "model_polling_interval_ms must be at least 100ms"},
        {with_nmos(R"("service": {"verbosity": "warning"})"),
         "Invalid verbosity level: warning. Valid levels are: trace, debug, info, warn, error, fatal"},
        {with_nmos(R"("service": {"max_log_files": 0})"), "max_log_files must be at least 1, got: 0"},
        {with_nmos(
             R"("service": {"on_board": true}, "nmos_on_board": [{"host_ip": "10.1.1.2"}, {"serial_number": "2"}])"),
         "nmos_on_board[1]: host_ip is required"},
        {with_nmos(
             R"("service": {"on_board": true}, "nmos_on_board": [{"host_ip": "10.1.1.2", "node_api_port": 0}])"),
         "nmos_on_board[0].node_api_port must be between 1 and 65535, got: 0"},
        {with_nmos(R"("labels": {})"), "labels must be an array"},
        {with_nmos(R"("labels": [{"serial_number": "1", "comment": ""}])"),
         "labels[0]: unsupported key 'comment'"},
        {with_nmos(R"("service": {"on_board": true},
                      "labels": [{"serial_number": "1", "device": {"label": "0123456789012345678901234567890123456789012345678901234567890123"}}])"),
         "labels[0].device.label: '0123456789012345678901234567890123456789012345678901234567890123' is "
         "longer "
         "than 63 characters (on-board NMOS limit)"},
        // Numbers that do not fit a 32-bit integer are refused rather than wrapped or cut.
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "node_api_port": 4294970508}})",
         "nmos.node_api_port is out of range: 4294970508"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "manifest_port": -2147483649}})",
         "nmos.manifest_port is out of range: -2147483649"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "registration_port": 1e300}})",
         "nmos.registration_port is out of range: 1e+300"},
        {with_nmos(R"("service": {"model_polling_interval_ms": 18446744073709551615})"),
         "service.model_polling_interval_ms is out of range: 18446744073709551615"},
        {with_nmos(R"("nmos_on_board": [{}, {"connection_api_port": -3e10}])"),
         "nmos_on_board[1].connection_api_port is out of range: -30000000000.0"},
    };
    for (const auto& [text, message] : cases)
    {
        const Outcome outcome = read(text);
        EXPECT_EQ(outcome.kind, Outcome::validation_error) << text << "\n-> " << outcome.message;
        // The whole text is compared, including the index of the entry and the value as the reader
        // prints it, so a change of wording in the reader has to be made here too.
        EXPECT_EQ(outcome.message, message) << text;
    }
}

TEST(ReadConfiguration, IntegerLimitsThatFit)
{
    // Takes the lowest and the highest 32-bit integer, the neighbours of the values refused in the
    // table above. Neither key has a narrower limit on that side: the registration port is not
    // held to the port range, and max_log_files has just a lower bound.
    const Configuration c =
        read_ok(R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "registration_port": -2147483648},
                                        "service": {"max_log_files": 2147483647, "model_polling_interval_ms": 2147483647.9}})");
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the negated
    // literal would have a wider type.
    EXPECT_EQ(c.nmos.registration_port, -2147483647 - 1);
    EXPECT_EQ(c.service.max_log_files, 2147483647);
    // The text has 2147483647.9. Its fraction is cut and does not count as out of range, which
    // leaves 2147483647 ms, or 2147483.647 s.
    EXPECT_DOUBLE_EQ(c.service.model_polling_interval, 2147483.647);
}

TEST(ReadConfiguration, LibraryErrorsPassUnchanged)
{
    // A null does not stand for a missing key: where a number or a string is wanted, it is a type
    // error. For an "nmos" of the wrong type the message depends on whether the search for
    // unsupported keys finds anything to visit. Null and an empty array have no elements, so that
    // search passes and the later value() call fails with 306. A string, a number, true or [{}]
    // gives the loop one element, and asking it for its key fails with 207. The entries of
    // "nmos_on_board" behave alike.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "node_api_port": "3212"}})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "node_api_port": null}})",
         "[json.exception.type_error.302] type must be number, but is null"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "hostname": null}})",
         "[json.exception.type_error.302] type must be string, but is null"},
        {R"({"nmos": {"uuid_seed": 5, "host_ip": "192.0.2.1"}})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "server_secure": 1}})",
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "client_secure": "true"}})",
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "server_certificates": [5]}})",
         "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"nmos": {"uuid_seed": "a", "host_ip": "192.0.2.1", "server_certificates": [{"key_algorithm": 1}]}})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"nmos": null})", "[json.exception.type_error.306] cannot use value() with null"},
        {R"({"nmos": []})", "[json.exception.type_error.306] cannot use value() with array"},
        {R"({"nmos": "x"})",
         "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
        {R"({"nmos": 5})", "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
        {R"({"nmos": true})",
         "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
        {R"({"nmos": [{}]})",
         "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
        {with_nmos(R"("service": [])"), "[json.exception.type_error.306] cannot use value() with array"},
        {with_nmos(R"("service": "fast")"), "[json.exception.type_error.306] cannot use value() with string"},
        {with_nmos(R"("service": null)"), "[json.exception.type_error.306] cannot use value() with null"},
        {with_nmos(R"("service": {"verbosity": 3})"),
         "[json.exception.type_error.302] type must be string, but is number"},
        {with_nmos(R"("service": {"on_board": "yes"})"),
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {with_nmos(R"("service": {"max_log_files": [5]})"),
         "[json.exception.type_error.302] type must be number, but is array"},
        {with_nmos(R"("nmos_on_board": [null])"),
         "[json.exception.type_error.306] cannot use value() with null"},
        {with_nmos(R"("nmos_on_board": [[]])"),
         "[json.exception.type_error.306] cannot use value() with array"},
        {with_nmos(R"("nmos_on_board": ["10.0.0.1"])"),
         "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
        {with_nmos(R"("nmos_on_board": [{"host_ip": 10}])"),
         "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const auto& [text, message] : cases)
    {
        const Outcome outcome = read(text);
        EXPECT_EQ(outcome.kind, Outcome::library_error) << text << "\n-> " << outcome.message;
        // These texts, with their numbers, come from the JSON library. A library release that
        // words them differently fails here without any change in the reader.
        EXPECT_EQ(outcome.message, message) << text;
    }
}

TEST(ReadConfiguration, ReadsTheStreamToItsEnd)
{
    // The line break and the comment come after the closing brace, so a reader that stopped at the
    // end of the document would leave them in the stream.
    std::istringstream input(with_nmos() + "\n// end\n");
    read_configuration(input);
    // A stream read exactly to its last byte need not have its end flag set yet, so peeking for a
    // further character is accepted as proof as well.
    EXPECT_TRUE(input.eof() || input.peek() == std::char_traits<char>::eof());
}

// The example files shipped in config/ must stay valid.
TEST(ShippedConfigurations, DemoFilesReadAndValidate)
{
    {
        // The macro has to come from the build. It makes the path independent of the directory in
        // which the tests are started.
        std::ifstream file(std::string(HALVISTRA_SOURCE_DIR) + "/config/demo.jsonc");
        // Stops here if the file cannot be opened: the reader would otherwise see an empty text
        // and report a syntax error that hides the real cause.
        ASSERT_TRUE(file.is_open());
        // Calls the reader directly and not through read(), so an error in the file leaves as an
        // exception and fails the test with the reader's own message.
        const Configuration c = read_configuration(file);
        EXPECT_NO_THROW(c.validate());
        EXPECT_FALSE(c.service.on_board);
        EXPECT_EQ(c.nmos.host_ip, "127.0.0.1");
        EXPECT_FALSE(c.nmos.uuid_seed.empty());
    }
    {
        std::ifstream file(std::string(HALVISTRA_SOURCE_DIR) + "/config/onboard-demo.jsonc");
        ASSERT_TRUE(file.is_open());
        const Configuration c = read_configuration(file);
        EXPECT_NO_THROW(c.validate());
        EXPECT_TRUE(c.service.on_board);
        // Must hold before the entry is used, since operator[] on an empty list is undefined
        // behaviour.
        ASSERT_EQ(c.service.nmos_on_board.size(), 1u);
        EXPECT_FALSE(c.service.nmos_on_board[0].host_ip.empty());
    }
}

} // namespace
} // namespace quorvane::halvistra
