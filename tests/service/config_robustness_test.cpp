// Whatever the configuration file holds, reading it ends in a Configuration or in one of the
// documented failures: the reader's two runtime errors, or the JSON library's type and iterator
// errors. Never a crash, a hang or any other exception.
#include "service/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::halvistra
{
namespace
{

using json = nlohmann::json;

// The bytes of a literal, NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N])
{
    // N counts the NUL that the compiler appends, so it is left off, while NULs written in the
    // literal stay. For "\0" N is 2 and the result is one NUL byte; a string built from the bare
    // pointer would be empty.
    return std::string(literal, N - 1);
}

// Empty when the outcome is a documented one; otherwise a description of what happened.
std::string undocumented_outcome(const std::string& text)
{
    std::istringstream input(text);
    try
    {
        // The configuration is dropped: here it matters how reading ends, not what was read.
        read_configuration(input);
        return {};
    }
    catch (const json::type_error&)
    {
        return {};
    }
    catch (const json::invalid_iterator&)
    {
        return {};
    }
    catch (const json::exception& e)
    {
        // Catches what is left of the library's errors, such as a parse error the reader did not
        // wrap. The two accepted kinds derive from the same base class, so their handlers have to
        // stand before this one.
        return std::string("JSON library error outside the documented kinds: ") + e.what();
    }
    catch (const std::runtime_error& e)
    {
        const std::string message = e.what();
        // Searching backwards from position 0 can match at the very start only, so this is a test
        // for a prefix and does not scan a long message.
        if (message.rfind("Failed to parse configuration file: ", 0) == 0 ||
            message.rfind("Configuration validation failed: ", 0) == 0)
        {
            return {};
        }
        return "runtime_error without a documented prefix: " + message;
    }
    catch (const std::exception& e)
    {
        // Anything else derived from std::exception ends here, for instance a failed allocation or
        // a std::out_of_range from a string operation.
        return std::string("undocumented exception: ") + e.what();
    }
}

// A document that uses every member the reader knows.
const char* const full_document = R"({
    "nmos": {
        "node_label": "label", "node_description": "description", "uuid_seed": "0123-abcd",
        "domain": "local", "node_api_port": 3212, "connection_api_port": 3215, "manifest_port": 3212,
        "href_mode": "auto", "server_secure": false, "client_secure": false, "hostname": "host",
        "host_ip": "127.0.0.1", "registry_address": "", "registration_port": 3210,
        "ca_certificate_file": "ca.pem",
        "server_certificates": [{"key_algorithm": "rsa", "private_key_file": "k", "certificate_chain_file": "c"}]
    },
    "service": {"model_polling_interval_ms": 1000, "verbosity": "info", "max_log_files": 3, "on_board": true},
    "nmos_on_board": [{
        "serial_number": "1", "node_label": "n", "node_description": "d", "hostname": "h", "host_ip": "10.0.0.1",
        "registry_address": "r", "registration_port": 3210, "domain": "local.", "node_api_port": 1,
        "connection_api_port": 2, "manifest_port": 3, "href_mode": "name", "server_secure": true,
        "ca_certificate_file": "ca", "server_certificates": [{"key_algorithm": "ecdsa"}]
    }],
    "labels": [{
        "serial_number": "123", "device": {"label": "l", "description": "d"},
        "tx": [{"channel": 0, "video": {"source": {"label": "a"}, "flow": {"label": "b"}, "sender": {"label": "c"}},
                "audio": {"sender": {"description": "x"}}, "anc": {}}],
        "rx": [{"channel": 1, "video": {"receiver": {"label": "r"}}}]
    }]
})";

// The truncation, type and byte tests all start from this document. If it were rejected as it
// stands, their variants could stop at that same early error and miss the code behind it.
TEST(ConfigurationRobustness, FullDocumentIsValid)
{
    std::istringstream input(full_document);
    const Configuration c = read_configuration(input);
    EXPECT_TRUE(c.service.on_board);
    EXPECT_EQ(c.labels.size(), 1u);
}

TEST(ConfigurationRobustness, EveryTruncation)
{
    const std::string text = full_document;
    // Starts with the empty text and stops one byte short of the whole document, which the test
    // above covers.
    for (std::size_t length = 0; length < text.size(); ++length)
    {
        const std::string truncated = text.substr(0, length);
        EXPECT_EQ(undocumented_outcome(truncated), "") << "length " << length;
    }
}

// Replaces every value of the full document, one at a time, by values of every JSON type.
TEST(ConfigurationRobustness, WrongTypesEverywhere)
{
    const json document = json::parse(full_document);
    // Flattening gives one object whose keys are JSON pointers to the leaves, such as
    // "/labels/0/tx/0/channel". The empty "anc" object counts as a leaf too.
    const json flat = document.flatten();
    std::vector<json::json_pointer> paths;
    // Every leaf and every container on the way to it.
    for (const auto& item : flat.items())
    {
        json::json_pointer pointer(item.key());
        // Climbs from the leaf towards the root: "/service/on_board" adds itself and then
        // "/service". The root has an empty pointer and is left out. A container is added once for
        // each leaf below it, so "/service" with its four members is tried four times.
        while (!pointer.empty())
        {
            paths.push_back(pointer);
            pointer = pointer.parent_pointer();
        }
    }
    // The braces follow the library's rule for initializer lists: {1, 2} becomes an array, while a
    // list of pairs that start with a string becomes an object, here {"manifest": 1} and {"label":
    // null}. The number 4294967296 is 2^32, one more than 32 bits can hold.
    const json hostile_values[] = {
        nullptr,
        true,
        false,
        0,
        -1,
        1.5,
        -0.5,
        4294967296ull,
        1e300,
        -1e300,
        "",
        "manifest",
        " ",
        json::array(),
        json::object(),
        {1, 2},
        {{"manifest", 1}},
        {{"label", nullptr}},
        json::array({json::object()}),
    };
    std::size_t cases = 0;
    for (const json::json_pointer& path : paths)
    {
        for (const json& value : hostile_values)
        {
            // A fresh copy for each case keeps it to a single replaced value, so a failure points
            // at one path.
            json changed = document;
            changed[path] = value;
            // Dumping to text sends the changed document through the parser as well, the way a
            // file would come in.
            EXPECT_EQ(undocumented_outcome(changed.dump()), "") << path.to_string() << " = " << value.dump();
            ++cases;
        }
    }
    // Keeps the test from passing with next to nothing tried. With 19 values for each path, more
    // than 1000 cases take at least 53 paths (53 * 19 = 1007).
    EXPECT_GT(cases, 1000u);
}

// Every byte of the document replaced by characters that matter to the syntax or the encoding.
TEST(ConfigurationRobustness, ByteMutations)
{
    const std::string text = full_document;
    // The byte 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte sequence that the ASCII byte
    // after it does not complete.
    const char replacements[] = {'\0', '"', '{',  '}', '[', ']', ',',    ':',
                                 '/',  '*', '\\', '-', '9', 'e', '\xff', '\xc3'};
    for (std::size_t position = 0; position < text.size(); ++position)
    {
        for (char replacement : replacements)
        {
            std::string mutated = text;
            mutated[position] = replacement;
            // The replacement is printed as a number, because a NUL or a lone 0xff would garble
            // the message. Where char is signed, 0xff shows as -1.
            EXPECT_EQ(undocumented_outcome(mutated), "") << "byte " << position << " = " << int(replacement);
        }
    }
}

TEST(ConfigurationRobustness, HostileInputs)
{
    // Holds the member without the outer braces, so that an input can add further members after it
    // and get past the checks on "nmos".
    const std::string valid_nmos = R"("nmos": {"uuid_seed": "ab", "host_ip": "192.0.2.1"})";
    // Deep enough that code making one nested call for each level would be likely to run out of
    // stack, which would end the whole test program and not just this case.
    const std::size_t depth = 200000;
    std::vector<std::string> inputs = {
        // Deeply nested values, at the root and where the reader looks.
        std::string(depth, '['),
        std::string(depth, '[') + std::string(depth, ']'),
        [&]
        {
            std::string s;
            for (std::size_t n = 0; n < depth; ++n)
                s += "{\"a\":";
            return s + "1" + std::string(depth, '}');
        }(),
        "{" + valid_nmos + R"(, "labels": [{"serial_number": "1", "device": {"label": )" +
            std::string(depth, '[') + std::string(depth, ']') + "}}]}",
        R"({"nmos": )" + std::string(depth, '[') + std::string(depth, ']') + "}",
        "{" + valid_nmos + R"(, "nmos_on_board": [)" + std::string(depth, '[') + std::string(depth, ']') +
            "]}",
        // Huge numbers.
        R"({"nmos": {"uuid_seed": "ab", "host_ip": "192.0.2.1", "node_api_port": 1e309}})",
        R"({"nmos": {"uuid_seed": "ab", "host_ip": "192.0.2.1", "node_api_port": -1e309}})",
        R"({"nmos": {"uuid_seed": "ab", "host_ip": "192.0.2.1", "node_api_port": 123456789012345678901234567890}})",
        R"({"nmos": {"uuid_seed": "ab", "host_ip": "192.0.2.1", "node_api_port": -123456789012345678901234567890}})",
        R"({"nmos": {"uuid_seed": "ab", "host_ip": "192.0.2.1", "node_api_port": 4.9e-324}})",
        "{" + valid_nmos + R"(, "service": {"model_polling_interval_ms": -2147483648}})",
        "{" + valid_nmos +
            R"(, "labels": [{"serial_number": "1", "tx": [{"channel": 18446744073709551616}]}]})",
        "{" + valid_nmos +
            R"(, "labels": [{"serial_number": "1", "tx": [{"channel": 18446744073709551615}]}]})",
        // Invalid UTF-8 and bad escapes.
        "{\"nmos\": {\"uuid_seed\": \"ab\", \"host_ip\": \"192.0.2.1\", \"node_label\": \"\xff\xfe\"}}",
        "{\"nmos\": {\"uuid_seed\": \"ab\", \"host_ip\": \"192.0.2.1\", \"node_label\": \"\xc0\xaf\"}}",
        "{\"nmos\": {\"uuid_seed\": \"ab\", \"host_ip\": \"192.0.2.1\", \"node_label\": \"\xed\xa0\x80\"}}",
        "{\"nmos\": {\"uuid_seed\": \"ab\", \"host_ip\": \"192.0.2.1\", \"node_label\": \"\xc3\"}}",
        R"({"nmos": {"uuid_seed": "ab", "host_ip": "192.0.2.1", "node_label": "\ud800"}})",
        R"({"nmos": {"uuid_seed": "ab", "host_ip": "192.0.2.1", "node_label": "\u00"}})",
        "\xef\xbb\xbf{" + valid_nmos + "}", // byte order mark
        bytes("\xff\xfe{\0\"\0n\0"),        // UTF-16 text
        // NUL bytes inside and outside strings.
        bytes("{\"nmos\": {\"uuid_seed\": \"a\0b\", \"host_ip\": \"192.0.2.1\"}}"),
        bytes("{\"nmos\": {\"uuid_seed\": \"ab\", \"host_ip\": \"192.0.2.1\"}}\0"),
        bytes("\0"),
        R"({"nmos": {"uuid_seed": "a\u0000b", "host_ip": "192.0.2.1"}})",
        R"({"nmos": {"uuid_seed": "ab", "host_ip": "x\u0000y"}})",
        // Huge texts.
        "{\"nmos\": {\"uuid_seed\": \"" + std::string(5000000, 'a') + "\", \"host_ip\": \"192.0.2.1\"}}",
        "{\"nmos\": {\"uuid_seed\": \"" + std::string(5000000, 'a') + "g\", \"host_ip\": \"192.0.2.1\"}}",
        "{" + valid_nmos +
            R"(, "service": {"on_board": true}, "labels": [{"serial_number": "1", "device": {"label": ")" +
            std::string(1000000, 'x') + "\"}}]}",
        std::string(1000000, ' '),
        "/*" + std::string(1000000, '*'),
        std::string(100000, '/'),
        // Comments in odd places.
        "{/**/\"nmos\"/**/:/**/{}/**/}",
        "{\"nmos\": {\"uuid_seed\": \"ab\" // comment\n, \"host_ip\": \"192.0.2.1\"}}",
        "{\"nmos\": {\"uuid_seed\": \"a/*not a comment*/b\", \"host_ip\": \"192.0.2.1\"}}",
        "{} /",
        "{} /* ",
        "{} //",
    };
    for (const std::string& input : inputs)
    {
        // Some inputs are megabytes long, so a failure shows the first 120 bytes.
        EXPECT_EQ(undocumented_outcome(input), "") << input.substr(0, 120);
    }
}

} // namespace
} // namespace quorvane::halvistra
