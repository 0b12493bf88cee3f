/*
 * Converts the href mode and key algorithm settings between text and enum, and checks a whole
 * configuration against the rules the service needs. Configuration::validate runs the checks
 * shared by both modes first, then those of on-board or out-of-board mode, and changes nothing.
 * The first broken rule ends the run with std::invalid_argument, so the order of the checks
 * decides which problem is reported. The helpers pass a growing context text down, so that the
 * message names the setting at fault.
 */
#include "service/Configuration.h"

#include "nmos/schema_check.h"
#include "nmos/slog.h"
#include "service/IpAddress.h"

#include <stdexcept>

namespace quorvane::halvistra
{

namespace
{

// Removes blanks, tabs and line ends at both ends and lower-cases ASCII letters.
std::string normalise_enum_text(const std::string& text)
{
    static const char* const blanks = " \t\n\r";
    const auto first = text.find_first_not_of(blanks);
    // Blank text becomes empty, which parse_href_mode takes as automatic and parse_key_algorithm
    // refuses.
    if (first == std::string::npos)
    {
        return {};
    }
    // A character that is not blank exists at this point, so the search cannot fail. For " RSA\n"
    // first is 1 and last is 3, which keeps three characters.
    const auto last = text.find_last_not_of(blanks);
    std::string result = text.substr(first, last - first + 1);
    for (char& c : result)
    {
        // The plain range test does not depend on the locale, and bytes outside ASCII stay as they
        // are.
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

// Tests single characters, not the 8-4-4-4-12 shape, so a seed such as "abc-1" passes.
bool is_uuid_seed_character(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

void check_resource_label_lengths(const ResourceLabel& label, const std::string& context)
{
    check_on_board_text_length(label.label, context + ".label");
    check_on_board_text_length(label.description, context + ".description");
}

// Checks all four roles whatever the direction, so an overlong receiver label under tx is refused
// too.
void check_essence_label_lengths(const EssenceLabels& essence, const std::string& context)
{
    check_resource_label_lengths(essence.source, context + ".source");
    check_resource_label_lengths(essence.flow, context + ".flow");
    check_resource_label_lengths(essence.sender, context + ".sender");
    check_resource_label_lengths(essence.receiver, context + ".receiver");
}

void check_channel_label_lengths(const std::vector<ChannelLabels>& channels, const std::string& context)
{
    for (std::size_t j = 0; j < channels.size(); ++j)
    {
        // The index completes the path shown in the message, for example
        // "labels[0].tx[1].video.flow.label".
        const std::string channel_context = context + "[" + std::to_string(j) + "]";
        check_essence_label_lengths(channels[j].video, channel_context + ".video");
        check_essence_label_lengths(channels[j].audio, channel_context + ".audio");
        check_essence_label_lengths(channels[j].anc, channel_context + ".anc");
    }
}

// The text is advertised to controllers as it is written, so anything that is neither an IPv4 or
// IPv6 address text nor a host name would reach them as a broken endpoint. A name whose last label
// is all digits is no host name (RFC 1123 keeps that form for addresses), so a dotted run of
// numbers that is no valid address ("999.1.1.1") is refused too.
bool is_host_name(const std::string& text)
{
    if (!nmos::schema_check::is_hostname(text))
    {
        return false;
    }
    const auto last_label = text.substr(text.rfind('.') + 1);
    return last_label.find_first_not_of("0123456789") != std::string::npos;
}

// The parsed address is discarded; only whether parsing throws matters. The host name test runs
// just for texts that are no address.
void check_host_ip_text(const std::string& text, const std::string& name)
{
    try
    {
        IpAddress::parse(text);
    }
    catch (const std::invalid_argument&)
    {
        if (!is_host_name(text))
        {
            // Escaped, so that a NUL or a line end in the text cannot hide what is wrong with it.
            throw std::invalid_argument(
                name + " is not an IP address or host name: " + slog::escape_client_text(text));
        }
    }
}

} // namespace

HrefMode parse_href_mode(const std::string& text)
{
    const std::string value = normalise_enum_text(text);
    if (value.empty() || value == "auto" || value == "default")
        return HrefMode::automatic;
    if (value == "name")
        return HrefMode::name;
    if (value == "addresses" || value == "address")
        return HrefMode::addresses;
    if (value == "both")
        return HrefMode::both;
    // Quotes the text as it was given, before trimming and lower-casing.
    throw std::invalid_argument("Unknown href_mode: " + text +
                                ". Supported values are auto, name, addresses, both.");
}

std::string href_mode_to_string(HrefMode mode)
{
    switch (mode)
    {
    case HrefMode::automatic:
        return "auto";
    case HrefMode::name:
        return "name";
    case HrefMode::addresses:
        return "addresses";
    case HrefMode::both:
        return "both";
    }
    // Reached only by a value that no enumerator names. The switch has no default, so compilers
    // that warn about unhandled enumerators can point here when one is added.
    throw std::invalid_argument("Unknown href mode");
}

// The enumerator's own number is the result, so reordering HrefMode would change what callers
// receive.
int to_nmos_href_mode(HrefMode mode)
{
    const int number = static_cast<int>(mode);
    if (number < 0 || number > 3)
    {
        throw std::invalid_argument("Unknown href mode");
    }
    return number;
}

KeyAlgorithm parse_key_algorithm(const std::string& text)
{
    const std::string value = normalise_enum_text(text);
    if (value == "ecdsa")
        return KeyAlgorithm::ECDSA;
    if (value == "rsa")
        return KeyAlgorithm::RSA;
    // "Unkown" is the message's established spelling; operators and scripts match on it.
    throw std::invalid_argument("Unkown key algorithm: " + value +
                                ". Supported algorithms are ECDSA and RSA.");
}

std::string key_algorithm_to_string(KeyAlgorithm algorithm)
{
    switch (algorithm)
    {
    case KeyAlgorithm::ECDSA:
        return "ECDSA";
    case KeyAlgorithm::RSA:
        return "RSA";
    }
    throw std::invalid_argument("Unknown key algorithm");
}

// The int parameter lets a value such as 70000 arrive unchanged and be refused; a 16-bit one would
// turn it into 4464. Port 0 is refused as well.
void check_port_range(int value, const std::string& name)
{
    if (value < 1 || value > 65535)
    {
        throw std::invalid_argument(name + " must be between 1 and 65535, got: " + std::to_string(value));
    }
}

// Exactly 63 bytes still pass. A letter such as "é" takes two bytes in UTF-8, so 31 of them fit
// and 32, at 64 bytes, do not.
void check_on_board_text_length(const std::string& text, const std::string& context)
{
    // The boards' own nodes count bytes, not characters.
    constexpr std::size_t max_bytes = 63;
    if (text.size() > max_bytes)
    {
        throw std::invalid_argument(context + ": '" + text + "' is longer than " + std::to_string(max_bytes) +
                                    " characters (on-board NMOS limit)");
    }
}

void Configuration::validate() const
{
    check_port_range(nmos.node_api_port, "node_api_port");
    check_port_range(nmos.connection_api_port, "connection_api_port");
    check_port_range(nmos.manifest_port, "manifest_port");

    if (nmos.uuid_seed.empty())
    {
        throw std::invalid_argument("uuid_seed cannot be empty");
    }
    // A plain scan rather than a regular expression: it gives the same answer and its cost does
    // not grow with the stack for a long seed.
    for (char c : nmos.uuid_seed)
    {
        if (!is_uuid_seed_character(c))
        {
            throw std::invalid_argument(
                "uuid_seed contains invalid characters. Only hexadecimal digits and hyphens are allowed");
        }
    }

    // The setting is held in seconds, while the limit and the message use milliseconds: 0.05
    // becomes 50 and is refused, 0.1 becomes 100 and passes.
    if (service.model_polling_interval * 1000.0 < 100.0)
    {
        throw std::invalid_argument("model_polling_interval_ms must be at least 100ms");
    }

    static const char* const levels[] = {"trace", "debug", "info", "warn", "error", "fatal"};
    bool known_level = false;
    for (const char* level : levels)
    {
        // The comparison is exact, with no trimming or lower-casing, so "INFO" and "warning" are
        // refused.
        known_level = known_level || service.verbosity == level;
    }
    if (!known_level)
    {
        throw std::invalid_argument("Invalid verbosity level: " + service.verbosity +
                                    ". Valid levels are: trace, debug, info, warn, error, fatal");
    }

    if (service.max_log_files < 1)
    {
        throw std::invalid_argument("max_log_files must be at least 1, got: " +
                                    std::to_string(service.max_log_files));
    }

    // Only the settings of the active mode are checked below: on-board mode ignores nmos.host_ip,
    // and out-of-board mode ignores the nmos_on_board entries and the label lengths. An empty
    // nmos_on_board list passes, as the loops have nothing to visit.
    if (service.on_board)
    {
        for (std::size_t i = 0; i < service.nmos_on_board.size(); ++i)
        {
            const OnBoardNodeSettings& entry = service.nmos_on_board[i];
            const std::string context = "nmos_on_board[" + std::to_string(i) + "]";
            check_port_range(entry.node_api_port, context + ".node_api_port");
            check_port_range(entry.connection_api_port, context + ".connection_api_port");
            check_port_range(entry.manifest_port, context + ".manifest_port");
            if (entry.host_ip.empty())
            {
                throw std::invalid_argument(context + ": host_ip is required");
            }
        }
        for (std::size_t i = 0; i < labels.size(); ++i)
        {
            const LabelsEntry& entry = labels[i];
            const std::string context = "labels[" + std::to_string(i) + "]";
            check_resource_label_lengths(entry.device, context + ".device");
            check_channel_label_lengths(entry.tx, context + ".tx");
            check_channel_label_lengths(entry.rx, context + ".rx");
        }
        // A separate pass, so missing addresses, bad ports and overlong labels in any entry are
        // reported before a malformed host_ip. The first loop has already refused empty texts.
        for (std::size_t i = 0; i < service.nmos_on_board.size(); ++i)
        {
            check_host_ip_text(service.nmos_on_board[i].host_ip,
                               "nmos_on_board[" + std::to_string(i) + "]: host_ip");
        }
    }
    else
    {
        if (nmos.host_ip.empty())
        {
            throw std::invalid_argument("host_ip is required for out-of-board mode");
        }
        check_host_ip_text(nmos.host_ip, "host_ip");
    }
}

} // namespace quorvane::halvistra
