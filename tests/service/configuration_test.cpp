/*
 * Pins down the configuration layer's defaults, its text parsers and writers, its range checks and
 * the exact error texts of Configuration::validate(). The early tests call the free functions
 * directly; the later ones start from valid_configuration(), apply a small change and compare the
 * outcome of validate(). Error texts are compared whole, so a changed word or bracket in a message
 * fails a test. Many validation cases put two errors into one configuration, and the message they
 * expect fixes which check runs first. The mode flag service.on_board decides whether the
 * in-process address or the on-board entries and labels are checked.
 */
#include "service/Configuration.h"

#include "message_of.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace quorvane::halvistra
{
namespace
{

using test_support::message_of;

TEST(ConfigurationDefaults, RecordsStartWithTheDocumentedValues)
{
    // A const object without an initialiser compiles only if its type has a default constructor of
    // its own or gives its plain fields default values, so a plain int that lost its default would
    // not pass unnoticed.
    const Configuration configuration;
    const NmosSettings& nmos = configuration.nmos;
    EXPECT_EQ(nmos.node_label, "");
    EXPECT_EQ(nmos.node_description, "");
    EXPECT_EQ(nmos.uuid_seed, "");
    EXPECT_EQ(nmos.domain, "local.");
    EXPECT_EQ(nmos.node_api_port, 3212);
    EXPECT_EQ(nmos.connection_api_port, 3215);
    // The manifest port shares its default with node_api_port. Validation therefore has to accept
    // equal ports, which the "equal ports pass" case below holds in place.
    EXPECT_EQ(nmos.manifest_port, 3212);
    EXPECT_EQ(nmos.href_mode, HrefMode::automatic);
    EXPECT_FALSE(nmos.client_secure);
    EXPECT_FALSE(nmos.server_secure);
    EXPECT_EQ(nmos.registration_port, 3210);
    EXPECT_TRUE(nmos.server_certificates.empty());

    const ServiceSettings& service = configuration.service;
    // This interval is in seconds, although the validation message speaks of
    // model_polling_interval_ms: 5.0 here means 5000 ms, and the lower limit of 100 ms is 0.1.
    EXPECT_EQ(service.model_polling_interval, 5.0);
    EXPECT_EQ(service.verbosity, "debug");
    EXPECT_EQ(service.max_log_files, 5);
    EXPECT_FALSE(service.on_board);
    EXPECT_TRUE(service.nmos_on_board.empty());
    EXPECT_TRUE(configuration.labels.empty());

    // An on-board entry carries its own copy of the network defaults. They are checked separately
    // because a change to the defaults in NmosSettings need not reach this type.
    const OnBoardNodeSettings entry;
    EXPECT_EQ(entry.registration_port, 3210);
    EXPECT_EQ(entry.domain, "local.");
    EXPECT_EQ(entry.node_api_port, 3212);
    EXPECT_EQ(entry.connection_api_port, 3215);
    EXPECT_EQ(entry.manifest_port, 3212);
    EXPECT_EQ(entry.href_mode, HrefMode::automatic);
    EXPECT_FALSE(entry.server_secure);
}

TEST(HrefModeText, Parse)
{
    // Surrounding blanks, tabs and line ends are dropped and case is ignored. Text with nothing
    // left after that selects automatic, as "auto" and "default" do. "address" is accepted as a
    // second spelling of "addresses".
    const std::pair<std::string, HrefMode> cases[] = {
        {"", HrefMode::automatic},
        {"auto", HrefMode::automatic},
        {" default\t", HrefMode::automatic},
        {"\r\n \t", HrefMode::automatic},
        {"DEFAULT", HrefMode::automatic},
        {"name", HrefMode::name},
        {"Name", HrefMode::name},
        {"addresses", HrefMode::addresses},
        {"ADDRESS", HrefMode::addresses},
        {"\nboth\r", HrefMode::both},
    };
    for (const auto& [text, mode] : cases)
    {
        EXPECT_EQ(parse_href_mode(text), mode) << text;
    }
}

TEST(HrefModeText, UnknownQuotesTheTextAsWritten)
{
    // Matching is on the whole word, so "names" and "autox" fail, and a blank inside a word is not
    // removed. The loop variable is a std::string so that the expected message can be built with
    // +.
    for (std::string text : {" Hostname\t", "nam e", "names", "autox", "\xc3\x84uto"})
    {
        // The message repeats the input with its blanks and capitals: " Hostname\t" appears with
        // the leading blank and the tab. parse_key_algorithm differs here and quotes the
        // normalised text.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { parse_href_mode(text); }),
                  "Unknown href_mode: " + text + ". Supported values are auto, name, addresses, both.");
    }
}

TEST(HrefModeText, WritersAndKitNumbers)
{
    // The numbers are the values to_nmos_href_mode must hand on, so they are written out instead
    // of being cast from the enum. Reordering the enumerators then cannot shift the expectations
    // along with the code.
    const std::tuple<HrefMode, const char*, int> cases[] = {
        {HrefMode::automatic, "auto", 0},
        {HrefMode::name, "name", 1},
        {HrefMode::addresses, "addresses", 2},
        {HrefMode::both, "both", 3},
    };
    for (const auto& [mode, text, number] : cases)
    {
        EXPECT_EQ(href_mode_to_string(mode), text);
        EXPECT_EQ(to_nmos_href_mode(mode), number);
        // Written text must read back as the same mode, so a new mode needs both its writer and
        // its parser entry.
        EXPECT_EQ(parse_href_mode(text), mode);
    }
    // The values lie just below, just above and far above the four known modes. Both conversions
    // must throw for them instead of returning a fallback text or number.
    for (int corrupted : {-1, 4, 100})
    {
        const auto mode = static_cast<HrefMode>(corrupted);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { href_mode_to_string(mode); }), "Unknown href mode");
        EXPECT_EQ(message_of<std::invalid_argument>([&] { to_nmos_href_mode(mode); }), "Unknown href mode");
    }
}

TEST(KeyAlgorithmText, ParseAndWrite)
{
    // The same trimming and case folding as for href modes applies here, but the writer gives
    // capitals: "\trsa\r\n" parses to RSA, which is written back as "RSA".
    const std::pair<std::string, KeyAlgorithm> cases[] = {
        {"ecdsa", KeyAlgorithm::ECDSA},   {"ECDSA", KeyAlgorithm::ECDSA}, {" RSA ", KeyAlgorithm::RSA},
        {"\trsa\r\n", KeyAlgorithm::RSA}, {"Rsa", KeyAlgorithm::RSA},
    };
    for (const auto& [text, algorithm] : cases)
    {
        EXPECT_EQ(parse_key_algorithm(text), algorithm) << text;
    }
    EXPECT_EQ(key_algorithm_to_string(KeyAlgorithm::ECDSA), "ECDSA");
    EXPECT_EQ(key_algorithm_to_string(KeyAlgorithm::RSA), "RSA");
    // With two algorithms, -1 and 2 are the nearest values outside the known ones.
    for (int corrupted : {-1, 2})
    {
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { key_algorithm_to_string(static_cast<KeyAlgorithm>(corrupted)); }),
                  "Unknown key algorithm");
    }
}

TEST(KeyAlgorithmText, UnknownQuotesTheNormalisedText)
{
    // The quoted text is already trimmed and in lower case: " ED25519\t" shows up as "ed25519",
    // and "R SA" keeps its inner blank as "r sa". Unlike an href mode, an empty or blank text has
    // no default meaning and is an error with nothing between the colon and the full stop.
    const std::pair<std::string, std::string> cases[] = {
        {" ED25519\t", "Unkown key algorithm: ed25519. Supported algorithms are ECDSA and RSA."},
        {"", "Unkown key algorithm: . Supported algorithms are ECDSA and RSA."},
        {" \t ", "Unkown key algorithm: . Supported algorithms are ECDSA and RSA."},
        {"R SA", "Unkown key algorithm: r sa. Supported algorithms are ECDSA and RSA."},
        {"auto", "Unkown key algorithm: auto. Supported algorithms are ECDSA and RSA."},
    };
    for (const auto& [text, message] : cases)
    {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { parse_key_algorithm(text); }), message) << text;
    }
}

TEST(PortRange, Bounds)
{
    // Both ends of the range are valid ports. The second argument is the field name that opens the
    // error message.
    EXPECT_NO_THROW(check_port_range(1, "p"));
    EXPECT_NO_THROW(check_port_range(65535, "p"));
    // The smallest int is written as a subtraction because 2147483648 does not fit a 32-bit int,
    // and the minus sign is applied only after the literal has been read. The case shows that
    // extreme negative values are printed unchanged.
    const std::pair<int, std::string> failures[] = {
        {0, "node_api_port must be between 1 and 65535, got: 0"},
        {65536, "node_api_port must be between 1 and 65535, got: 65536"},
        {-1, "node_api_port must be between 1 and 65535, got: -1"},
        {-2147483647 - 1, "node_api_port must be between 1 and 65535, got: -2147483648"},
    };
    for (const auto& [value, message] : failures)
    {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { check_port_range(value, "node_api_port"); }),
                  message);
    }
}

TEST(OnBoardTextLength, CountsBytes)
{
    // Empty text passes, so labels that were never set do not block on-board mode. The limit
    // itself is inclusive: 63 bytes pass and 64 fail.
    EXPECT_NO_THROW(check_on_board_text_length("", "ctx"));
    EXPECT_NO_THROW(check_on_board_text_length(std::string(63, 'a'), "ctx"));
    const std::string long_text(64, 'a');
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { check_on_board_text_length(long_text, "labels[0].device.label"); }),
              "labels[0].device.label: '" + long_text +
                  "' is longer than 63 characters (on-board NMOS limit)");
    // 32 two-byte characters: 32 characters, 64 bytes.
    std::string umlauts;
    for (int n = 0; n < 32; ++n)
    {
        umlauts += "\xc3\xa4";
    }
    // Counting characters would give 32 and pass; only a byte count reaches 64 and throws. The
    // message says "characters", but the limit is in bytes.
    EXPECT_THROW(check_on_board_text_length(umlauts, "ctx"), std::invalid_argument);
}

// A configuration that passes every check in in-process mode.
Configuration valid_configuration()
{
    // The seed has to be filled in because it starts empty and validate() rejects that. on_board
    // keeps its default of false, so tests of on-board mode must switch it on themselves.
    Configuration configuration;
    configuration.nmos.uuid_seed = "5a6e1c2d-0f3b-4e7a-9c1d-2b3a4c5d6e7f";
    configuration.nmos.host_ip = "127.0.0.1";
    return configuration;
}

// One row of a validation table: change edits a valid configuration in place, and message is the
// complete text expected from validate(). The name is printed on failure, since the rows share one
// assertion.
struct ValidationCase
{
    const char* name;
    std::function<void(Configuration&)> change;
    std::string message; // empty: passes
};

class Validation : public ::testing::Test
{
protected:
    // Runs the rows in order, each on a fresh valid configuration, so a change in one row cannot
    // affect the next. The EXPECT macros do not end the test, so later rows still run after a
    // failure. The changes are called before run() returns, which lets rows capture the caller's
    // locals by reference.
    static void run(const std::vector<ValidationCase>& cases)
    {
        for (const ValidationCase& c : cases)
        {
            Configuration configuration = valid_configuration();
            c.change(configuration);
            if (c.message.empty())
            {
                EXPECT_NO_THROW(configuration.validate()) << c.name;
            }
            else
            {
                EXPECT_EQ(message_of<std::invalid_argument>([&] { configuration.validate(); }), c.message)
                    << c.name;
            }
        }
    }
};

TEST_F(Validation, PortsSeedPollingVerbosityAndLogFiles)
{
    // The polling rows divide milliseconds by 1000.0 to get seconds: 99 gives 0.099 and fails,
    // while 100 gives 0.1 and must pass exactly at the limit. The seed with a NUL passes its
    // length of 5, because a string built from the bare literal would end at "ab", which is a
    // valid seed. Verbosity is matched exactly, so "WARN" fails although "warn" is a listed level.
    run({
        {"valid", [](Configuration&) {}, ""},
        {"node port 0", [](Configuration& c) { c.nmos.node_api_port = 0; },
         "node_api_port must be between 1 and 65535, got: 0"},
        {"node port 65535", [](Configuration& c) { c.nmos.node_api_port = 65535; }, ""},
        {"node port 65536", [](Configuration& c) { c.nmos.node_api_port = 65536; },
         "node_api_port must be between 1 and 65535, got: 65536"},
        {"two bad ports: node port first",
         [](Configuration& c)
         {
             // The connection port is set first, yet the node port is the one reported: the order
             // of the checks counts, not the order of assignment.
             c.nmos.connection_api_port = 0;
             c.nmos.node_api_port = -1;
         },
         "node_api_port must be between 1 and 65535, got: -1"},
        {"connection port", [](Configuration& c) { c.nmos.connection_api_port = 70000; },
         "connection_api_port must be between 1 and 65535, got: 70000"},
        {"manifest port", [](Configuration& c) { c.nmos.manifest_port = 0; },
         "manifest_port must be between 1 and 65535, got: 0"},
        {"equal ports pass",
         [](Configuration& c)
         { c.nmos.node_api_port = c.nmos.connection_api_port = c.nmos.manifest_port = 80; },
         ""},
        {"registration port is not checked", [](Configuration& c) { c.nmos.registration_port = 0; }, ""},
        {"port checked before seed",
         [](Configuration& c)
         {
             // Both the port and the seed are wrong here, and the port message has to win.
             c.nmos.manifest_port = 0;
             c.nmos.uuid_seed.clear();
         },
         "manifest_port must be between 1 and 65535, got: 0"},
        {"empty seed", [](Configuration& c) { c.nmos.uuid_seed.clear(); }, "uuid_seed cannot be empty"},
        {"empty seed in on-board mode",
         [](Configuration& c)
         {
             // The seed is needed in both modes, so switching to on-board must not skip this
             // check.
             c.nmos.uuid_seed.clear();
             c.service.on_board = true;
         },
         "uuid_seed cannot be empty"},
        {"single hyphen seed", [](Configuration& c) { c.nmos.uuid_seed = "-"; }, ""},
        {"upper-case seed", [](Configuration& c) { c.nmos.uuid_seed = "ABCDEF0123456789"; }, ""},
        {"seed with blank", [](Configuration& c) { c.nmos.uuid_seed = "ab cd"; },
         "uuid_seed contains invalid characters. Only hexadecimal digits and hyphens are allowed"},
        {"seed with g", [](Configuration& c) { c.nmos.uuid_seed = "abcg"; },
         "uuid_seed contains invalid characters. Only hexadecimal digits and hyphens are allowed"},
        {"seed with NUL", [](Configuration& c) { c.nmos.uuid_seed = std::string("ab\0cd", 5); },
         "uuid_seed contains invalid characters. Only hexadecimal digits and hyphens are allowed"},
        {"seed with trailing line feed", [](Configuration& c) { c.nmos.uuid_seed = "abcd\n"; },
         "uuid_seed contains invalid characters. Only hexadecimal digits and hyphens are allowed"},
        {"very long seed", [](Configuration& c) { c.nmos.uuid_seed = std::string(1000000, 'a'); }, ""},
        {"polling 99 ms", [](Configuration& c) { c.service.model_polling_interval = 99 / 1000.0; },
         "model_polling_interval_ms must be at least 100ms"},
        {"polling 100 ms", [](Configuration& c) { c.service.model_polling_interval = 100 / 1000.0; }, ""},
        {"polling negative", [](Configuration& c) { c.service.model_polling_interval = -1.0; },
         "model_polling_interval_ms must be at least 100ms"},
        {"verbosity warning", [](Configuration& c) { c.service.verbosity = "warning"; },
         "Invalid verbosity level: warning. Valid levels are: trace, debug, info, warn, error, fatal"},
        {"verbosity WARN", [](Configuration& c) { c.service.verbosity = "WARN"; },
         "Invalid verbosity level: WARN. Valid levels are: trace, debug, info, warn, error, fatal"},
        {"verbosity empty", [](Configuration& c) { c.service.verbosity = ""; },
         "Invalid verbosity level: . Valid levels are: trace, debug, info, warn, error, fatal"},
        {"verbosity fatal", [](Configuration& c) { c.service.verbosity = "fatal"; }, ""},
        {"verbosity trace", [](Configuration& c) { c.service.verbosity = "trace"; }, ""},
        {"max log files 0", [](Configuration& c) { c.service.max_log_files = 0; },
         "max_log_files must be at least 1, got: 0"},
        {"max log files -3", [](Configuration& c) { c.service.max_log_files = -3; },
         "max_log_files must be at least 1, got: -3"},
        {"max log files 1", [](Configuration& c) { c.service.max_log_files = 1; }, ""},
    });
}

// Returns a channel in which this one text is set, so that a row can place it directly inside a
// list of channels.
ChannelLabels channel_with_video_source_label(const std::string& label)
{
    ChannelLabels channel;
    channel.video.source.label = label;
    return channel;
}

TEST_F(Validation, ModeSpecificChecks)
{
    const std::string text63(63, 'x');
    const std::string text64(64, 'x');
    std::string umlauts; // 32 characters, 64 bytes
    for (int n = 0; n < 32; ++n)
    {
        umlauts += "\xc3\xb6";
    }
    // Clearing host_ip along with the mode switch makes the on-board rows prove that the
    // in-process address is not needed there. The row that uses this lambda alone also shows that
    // an empty list of entries is valid.
    const auto on_board = [](Configuration& c)
    {
        c.service.on_board = true;
        c.nmos.host_ip.clear();
    };
    // The address is the one field an entry needs beyond its defaults to pass; rows then break a
    // single field of it.
    const auto entry_with_ip = []
    {
        OnBoardNodeSettings entry;
        entry.host_ip = "10.0.0.1";
        return entry;
    };

    run({
        {"in-process without host_ip", [](Configuration& c) { c.nmos.host_ip.clear(); },
         "host_ip is required for out-of-board mode"},
        {"in-process without host_ip, on-board entries have one",
         [&](Configuration& c)
         {
             // An address in an on-board entry does not stand in for the missing in-process one.
             c.nmos.host_ip.clear();
             c.service.nmos_on_board = {entry_with_ip()};
         },
         "host_ip is required for out-of-board mode"},
        {"in-process ignores on-board entries", [](Configuration& c) { c.service.nmos_on_board.resize(2); },
         ""},
        {"in-process ignores label lengths",
         [&](Configuration& c)
         {
             // A 64-byte label passes while on_board is false, because the length limit belongs to
             // on-board mode.
             c.labels.resize(1);
             c.labels[0].device.label = text64;
         },
         ""},
        {"on-board without entries", on_board, ""},
        {"on-board, second entry without host_ip",
         [&](Configuration& c)
         {
             // The first entry is valid, so the index in the message must be 1, counted from zero.
             on_board(c);
             c.service.nmos_on_board = {entry_with_ip(), OnBoardNodeSettings{}};
         },
         "nmos_on_board[1]: host_ip is required"},
        {"on-board entry ports before its host_ip",
         [&](Configuration& c)
         {
             // This entry has no host_ip and a bad port. The port is reported, so within an entry
             // the ports are checked before the address is required.
             on_board(c);
             c.service.nmos_on_board = {OnBoardNodeSettings{}};
             c.service.nmos_on_board[0].manifest_port = 0;
         },
         "nmos_on_board[0].manifest_port must be between 1 and 65535, got: 0"},
        {"on-board entries in order",
         [&](Configuration& c)
         {
             // Entry 0 lacks its address and entry 1 has a bad port. The message names entry 0, so
             // one entry's ports and missing address are dealt with before the next entry is
             // looked at.
             on_board(c);
             c.service.nmos_on_board = {OnBoardNodeSettings{}, entry_with_ip()};
             c.service.nmos_on_board[1].node_api_port = 0;
         },
         "nmos_on_board[0]: host_ip is required"},
        {"on-board entry node port",
         [&](Configuration& c)
         {
             on_board(c);
             c.service.nmos_on_board = {entry_with_ip(), entry_with_ip()};
             c.service.nmos_on_board[1].node_api_port = 65536;
         },
         "nmos_on_board[1].node_api_port must be between 1 and 65535, got: 65536"},
        {"on-board entry connection port",
         [&](Configuration& c)
         {
             on_board(c);
             c.service.nmos_on_board = {entry_with_ip()};
             c.service.nmos_on_board[0].connection_api_port = -5;
         },
         "nmos_on_board[0].connection_api_port must be between 1 and 65535, got: -5"},
        {"on-board label of 63 bytes",
         [&](Configuration& c)
         {
             on_board(c);
             c.labels.resize(1);
             c.labels[0].device.label = text63;
             c.labels[0].device.description = text63;
         },
         ""},
        {"on-board label of 64 bytes",
         [&](Configuration& c)
         {
             on_board(c);
             c.labels.resize(1);
             c.labels[0].device.description = text64;
         },
         ("labels[0].device.description: '" + text64 +
          "' is longer than 63 characters (on-board NMOS limit)")},
        {"on-board label of 32 two-byte characters",
         [&](Configuration& c)
         {
             // The entry and the channel before the long text stay empty and pass, so the path
             // must read labels[1].tx[1]. The text has 32 characters but 64 bytes.
             on_board(c);
             c.labels.resize(2);
             c.labels[1].tx = {ChannelLabels{}, channel_with_video_source_label(umlauts)};
         },
         ("labels[1].tx[1].video.source.label: '" + umlauts +
          "' is longer than 63 characters (on-board NMOS limit)")},
        {"on-board: entries checked before labels",
         [&](Configuration& c)
         {
             // The entry without an address and the 64-byte label are both wrong; the entry is
             // reported because entries come before labels.
             on_board(c);
             c.service.nmos_on_board = {OnBoardNodeSettings{}};
             c.labels.resize(1);
             c.labels[0].device.label = text64;
         },
         "nmos_on_board[0]: host_ip is required"},
    });
}

TEST_F(Validation, HostIpMustBeAnIpAddressTextOrAHostName)
{
    const auto in_process_ip = [](const std::string& ip)
    { return [ip](Configuration& c) { c.nmos.host_ip = ip; }; };
    const auto on_board_ips = [](std::vector<std::string> ips)
    {
        // The returned lambda keeps its own copy of the list, since the parameter ips may be gone
        // by the time run() calls it.
        return [ips](Configuration& c)
        {
            c.service.on_board = true;
            c.nmos.host_ip.clear();
            for (const std::string& ip : ips)
            {
                // An empty text leaves the entry without an address. With {"a_1", ""} the error
                // names entry 1, so missing addresses are looked for across the entries before any
                // address text is judged.
                OnBoardNodeSettings entry;
                entry.host_ip = ip;
                c.service.nmos_on_board.push_back(entry);
            }
        };
    };
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters.
    // Adding one "b" gives a last label of 62, still within the label limit, so that row fails on
    // the total length alone.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // The refused text follows this prefix. A NUL and a line end appear as the visible escapes
    // \x00 and \n, while blanks and bytes beyond ASCII are repeated unchanged.
    const std::string refused = "host_ip is not an IP address or host name: ";
    run({
        {"IPv4", in_process_ip("192.0.2.1"), ""},
        {"IPv6", in_process_ip("2001:db8::1"), ""},
        {"IPv6 loopback", in_process_ip("::1"), ""},
        {"IPv4-mapped IPv6", in_process_ip("::ffff:192.0.2.1"), ""},
        {"a single-label host name", in_process_ip("localhost"), ""},
        {"a dotted host name", in_process_ip("nmos-a.studio.example"), ""},
        {"labels may begin with a digit", in_process_ip("2110-gw.3rd-floor.example"), ""},
        {"capitals", in_process_ip("NMOS-A.Studio.Example"), ""},
        {"a label of 63 characters", in_process_ip(label63 + ".example"), ""},
        {"253 characters", in_process_ip(name253), ""},
        {"254 characters", in_process_ip(name253 + "b"), refused + name253 + "b"},
        {"a label of 64 characters", in_process_ip(label63 + "a.example"), refused + label63 + "a.example"},
        {"number out of range", in_process_ip("999.1.1.1"), refused + "999.1.1.1"},
        {"a number past 255", in_process_ip("256.0.0.1"), refused + "256.0.0.1"},
        {"three numbers", in_process_ip("10.0.1"), refused + "10.0.1"},
        {"a last label of digits", in_process_ip("studio.2110"), refused + "studio.2110"},
        {"a label that begins with a hyphen", in_process_ip("-nmos.example"), refused + "-nmos.example"},
        {"a label that ends with a hyphen", in_process_ip("nmos-.example"), refused + "nmos-.example"},
        {"an underscore", in_process_ip("nmos_a.example"), refused + "nmos_a.example"},
        {"an empty label", in_process_ip("nmos..example"), refused + "nmos..example"},
        {"a dot at the end", in_process_ip("nmos.example."), refused + "nmos.example."},
        {"a dot at the start", in_process_ip(".example"), refused + ".example"},
        {"a letter beyond ASCII",
         in_process_ip("st\xc3\xbc"
                       "dio"),
         refused + "st\xc3\xbc"
                   "dio"},
        {"a blank around it", in_process_ip(" 10.0.0.1"), refused + " 10.0.0.1"},
        {"a blank inside a name", in_process_ip("nmos a"), refused + "nmos a"},
        {"two gaps in IPv6", in_process_ip("1::2::3"), refused + "1::2::3"},
        {"a port after it", in_process_ip("10.0.0.1:80"), refused + "10.0.0.1:80"},
        {"a port after a name", in_process_ip("localhost:80"), refused + "localhost:80"},
        {"a URL", in_process_ip("http://nmos.example/"), refused + "http://nmos.example/"},
        {"a NUL inside", in_process_ip(std::string("10.0.0.1\0x", 10)), refused + "10.0.0.1\\x00x"},
        {"a line end after it", in_process_ip("10.0.0.1\n"), refused + "10.0.0.1\\n"},
        {"checked after the other checks",
         [](Configuration& c)
         {
             // The address is present but malformed, and the log file count is still what gets
             // reported: judging the address text comes after the other checks.
             c.nmos.host_ip = "999.1.1.1";
             c.service.max_log_files = 0;
         },
         "max_log_files must be at least 1, got: 0"},
        {"in-process ignores the on-board entries' addresses",
         [](Configuration& c)
         {
             // With on_board false the entries are not looked at, so even a malformed address in
             // one of them passes.
             c.service.nmos_on_board.resize(1);
             c.service.nmos_on_board[0].host_ip = "999.1.1.1";
         },
         ""},
        {"on-board entries", on_board_ips({"10.0.0.1", "fe80::1", "board-2.studio.example"}), ""},
        {"on-board entry names itself", on_board_ips({"10.0.0.1", "999.1.1.1"}),
         "nmos_on_board[1]: " + refused + "999.1.1.1"},
        {"on-board: the first bad entry", on_board_ips({"a_1", "b_2"}),
         "nmos_on_board[0]: " + refused + "a_1"},
        {"on-board: a missing host_ip of a later entry comes first", on_board_ips({"a_1", ""}),
         "nmos_on_board[1]: host_ip is required"},
        {"on-board: label lengths come first",
         [&](Configuration& c)
         {
             // The inner call builds the change and applies it to c at once; the long label is
             // then added on top. The label error wins over the malformed address "a_1".
             on_board_ips({"a_1"})(c);
             c.labels.resize(1);
             c.labels[0].device.label = std::string(64, 'x');
         },
         "labels[0].device.label: '" + std::string(64, 'x') +
             "' is longer than 63 characters (on-board NMOS limit)"},
        {"on-board ignores the in-process address",
         [&](Configuration& c)
         {
             // The malformed in-process address is set after the mode switch has cleared it, and
             // it must still be ignored.
             on_board_ips({"10.0.0.1"})(c);
             c.nmos.host_ip = "999.1.1.1";
         },
         ""},
    });
}

// Every label text is checked under its full context, including the resource kinds that the
// direction does not use; the position in the list names the channel, not its number.
TEST(ValidationLabelContexts, EveryTextIsNamed)
{
    const std::string long_text(64, 'y');
    using Setter = std::function<void(LabelsEntry&)>;
    // Builds a setter that puts the long text into one field, chosen by direction, position,
    // essence and resource kind. The inner lambda copies its arguments because it runs after
    // channel_setter has returned.
    const auto channel_setter = [&](bool tx, std::size_t position, int essence, int kind, bool description)
    {
        return Setter(
            [=](LabelsEntry& entry)
            {
                auto& list = tx ? entry.tx : entry.rx;
                // Growing the list to position + 1 leaves the channels before it with empty texts,
                // which pass, so the chosen one is the first to fail.
                list.resize(position + 1);
                list[position].channel = 7; // not the position
                // Essence 0 is video, 1 is audio and anything else anc. Kinds 0 to 2 below are
                // source, flow and sender, and anything else is receiver.
                EssenceLabels& e = essence == 0   ? list[position].video
                                   : essence == 1 ? list[position].audio
                                                  : list[position].anc;
                ResourceLabel& r = kind == 0   ? e.source
                                   : kind == 1 ? e.flow
                                   : kind == 2 ? e.sender
                                               : e.receiver;
                (description ? r.description : r.label) = long_text;
            });
    };
    // For example, (true, 2, 2, 2, false) grows tx to three channels and fills the sender label of
    // anc in the last one, which must be reported as labels[0].tx[2].anc.sender.label. The row
    // with a receiver under tx covers a kind that direction does not use.
    const std::pair<Setter, std::string> cases[] = {
        {[&](LabelsEntry& e) { e.device.label = long_text; }, "labels[0].device.label"},
        {channel_setter(true, 1, 0, 0, false), "labels[0].tx[1].video.source.label"},
        {channel_setter(true, 0, 1, 1, true), "labels[0].tx[0].audio.flow.description"},
        {channel_setter(true, 2, 2, 2, false), "labels[0].tx[2].anc.sender.label"},
        {channel_setter(true, 0, 0, 3, false), "labels[0].tx[0].video.receiver.label"},
        {channel_setter(false, 0, 2, 3, true), "labels[0].rx[0].anc.receiver.description"},
        {channel_setter(false, 3, 0, 0, false), "labels[0].rx[3].video.source.label"},
    };
    for (const auto& [set, context] : cases)
    {
        Configuration configuration = valid_configuration();
        // Label lengths are checked only in on-board mode. The list of entries stays empty, which
        // is valid, so the long text is the one error left to report.
        configuration.service.on_board = true;
        configuration.labels.resize(1);
        set(configuration.labels[0]);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { configuration.validate(); }),
                  context + ": '" + long_text + "' is longer than 63 characters (on-board NMOS limit)");
    }
}

} // namespace
} // namespace quorvane::halvistra
