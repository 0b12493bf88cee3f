// Names of the SDK's ids and status codes, and the text parsing shared by rigs and requests.
#include "tessaline/sim_internal.h"

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <unordered_set>

namespace tessaline::sim::detail
{

namespace
{

// The # operator takes the argument as it is spelled, before any macro expansion, so the text is
// exactly the identifier whose value is stored beside it. The two cannot drift apart when an id is
// renumbered.
#define TLX_NAMED(id)                                                                                        \
    IdName                                                                                                   \
    {                                                                                                        \
        id, #id                                                                                              \
    }

// This and the following tables are searched from the front by name_of() and id_of(). Order
// matters only if two entries share a value, in which case name_of() reports the earlier one.
const std::vector<IdName> core_board_properties = {
    TLX_NAMED(TLX_BOARD_FPGA0_VERSION),    TLX_NAMED(TLX_BOARD_ARM_VERSION),
    TLX_NAMED(TLX_BOARD_SERIAL_WORD0),     TLX_NAMED(TLX_BOARD_SERIAL_WORD1),
    TLX_NAMED(TLX_BOARD_RX_CHANNEL_COUNT), TLX_NAMED(TLX_BOARD_TX_CHANNEL_COUNT),
    TLX_NAMED(TLX_BOARD_SCP_VERSION),      TLX_NAMED(TLX_BOARD_SERIAL_WORD2),
    TLX_NAMED(TLX_BOARD_SERIAL_WORD3),     TLX_NAMED(TLX_BOARD_FPGA1_VERSION),
    TLX_NAMED(TLX_BOARD_SWITCH_VERSION),   TLX_NAMED(TLX_BOARD_SWITCH_CONFIG_VERSION),
};

const std::vector<IdName> core_capabilities = {
    TLX_NAMED(TLX_BOARDCAP_PASSIVE_LOOPBACK_COUNT),
    TLX_NAMED(TLX_BOARDCAP_WATCHDOG),
    TLX_NAMED(TLX_BOARDCAP_ACTIVE_LOOPBACK_COUNT),
    TLX_NAMED(TLX_BOARDCAP_BLACKBURST_COUNT),
    TLX_NAMED(TLX_BOARDCAP_WATCHDOG_EX),
    TLX_NAMED(TLX_BOARDCAP_FAN),
    TLX_NAMED(TLX_BOARDCAP_FIRMWARE_LOOPBACK_COUNT),
};

const std::vector<IdName> channel_properties = {TLX_NAMED(TLX_CHANNELTYPE)};

const std::vector<IdName> gateway_capabilities = {TLX_NAMED(TLX_GATEWAYCAP_GATEWAY_COUNT)};

const std::vector<IdName> ip_board_properties = {TLX_NAMED(TLX_IPBRD_IP_PRESENT)};

const std::vector<IdName> ip_capabilities = {
    TLX_NAMED(TLX_IPCAP_ST2110_VIDEO), TLX_NAMED(TLX_IPCAP_ST2110_AUDIO), TLX_NAMED(TLX_IPCAP_ST2110_ANC),
    TLX_NAMED(TLX_IPCAP_PORT_COUNT),   TLX_NAMED(TLX_IPCAP_PTP),          TLX_NAMED(TLX_IPCAP_DHCP),
    TLX_NAMED(TLX_IPCAP_VLAN),         TLX_NAMED(TLX_IPCAP_LLDP),         TLX_NAMED(TLX_IPCAP_LLDP_PRESET),
};

const std::vector<IdName> ip_interface_properties = {
    TLX_NAMED(TLX_IPIF_MAC_LOW),
    TLX_NAMED(TLX_IPIF_MAC_HIGH),
    TLX_NAMED(TLX_IPIF_IPV4_ADDRESS),
};

const std::vector<IdName> sdi_board_properties = {
    TLX_NAMED(TLX_SDIBRD_GENLOCK0_AVAILABLE),
    TLX_NAMED(TLX_SDIBRD_GENLOCK1_AVAILABLE),
};

const std::vector<IdName> sdi_capabilities = {
    TLX_NAMED(TLX_SDICAP_BLACKBURST_OUTPUT),
    TLX_NAMED(TLX_SDICAP_BLACKBURST),
};

const std::vector<IdName> keyer_capabilities = {TLX_NAMED(TLX_KEYER_BOARD_CAPABILITY)};

// These names also serve as the keys of "properties" in the JSON form of a stream, so changing an
// entry changes what clients of the control interface see.
const std::vector<IdName> stream_properties = {
    TLX_NAMED(TLX_ST2110_DUAL_LEG),
    TLX_NAMED(TLX_ST2110_PROCESSING_MODE_PROPERTY),
    TLX_NAMED(TLX_ST2110_DESTINATION_IP_LEG0),
    TLX_NAMED(TLX_ST2110_DESTINATION_IP_LEG1),
    TLX_NAMED(TLX_ST2110_DESTINATION_PORT_LEG0),
    TLX_NAMED(TLX_ST2110_DESTINATION_PORT_LEG1),
    TLX_NAMED(TLX_ST2110_SOURCE_PORT_LEG0),
    TLX_NAMED(TLX_ST2110_SOURCE_PORT_LEG1),
    TLX_NAMED(TLX_ST2110_PAYLOAD_TYPE_LEG0),
    TLX_NAMED(TLX_ST2110_PAYLOAD_TYPE_LEG1),
    TLX_NAMED(TLX_ST2110_SOURCE_IP_LEG0),
    TLX_NAMED(TLX_ST2110_SOURCE_IP_LEG1),
    TLX_NAMED(TLX_ST2110_RX_FILTER_MODE),
    TLX_NAMED(TLX_ST2110_NMOS_ENABLED),
    TLX_NAMED(TLX_VIDEO_STANDARD),
    TLX_NAMED(TLX_VIDEO_SAMPLING),
    TLX_NAMED(TLX_VIDEO_DEPTH),
    TLX_NAMED(TLX_VIDEO_TRANSFER_CHARACTERISTIC),
    TLX_NAMED(TLX_VIDEO_COLORIMETRY),
    TLX_NAMED(TLX_AUDIO_FORMAT),
    TLX_NAMED(TLX_AUDIO_SAMPLING_RATE),
    TLX_NAMED(TLX_AUDIO_CHANNEL_COUNT),
};

// Written out by hand because these entries carry short lower-case names, not identifiers.
// id_from_name() leaves this family out, so "sdi" is not found there.
const std::vector<IdName> channel_types = {
    {TLX_CHANNELTYPE_NONE, "none"},
    {TLX_CHANNELTYPE_VIRTUAL, "virtual"},
    {TLX_CHANNELTYPE_SDI, "sdi"},
    {TLX_CHANNELTYPE_SDI_BIDIR, "sdi_bidir"},
    {TLX_CHANNELTYPE_DV_CAPTURE, "dv_capture"},
    {TLX_CHANNELTYPE_ASI, "asi"},
    {TLX_CHANNELTYPE_DV, "dv"},
    {TLX_CHANNELTYPE_DV_BIDIR, "dv_bidir"},
    {TLX_CHANNELTYPE_SDI_MULTILINK, "sdi_multilink"},
    {TLX_CHANNELTYPE_IP, "ip"},
    {TLX_CHANNELTYPE_SDI_ASI, "sdi_asi"},
    {TLX_CHANNELTYPE_SDI_ASI_BIDIR, "sdi_asi_bidir"},
    {TLX_CHANNELTYPE_DV_LINK0, "dv_link0"},
    {TLX_CHANNELTYPE_DV_LINK1, "dv_link1"},
    {TLX_CHANNELTYPE_DV_LINK2, "dv_link2"},
    {TLX_CHANNELTYPE_DV_LINK3, "dv_link3"},
};

#undef TLX_NAMED

// The symbolic name and the readable sentence for one status code. Both point to string literals,
// so status_name() and status_text() can hand them out without copying.
struct StatusEntry
{
    const char* name;
    const char* text;
};

// Index = status code.
const StatusEntry statuses[] = {
    {"TLX_OK", "Success"},
    {"TLX_ERR_FAILED", "The operation failed"},
    {"TLX_ERR_BOARD_BUSY", "The board is busy"},
    {"TLX_ERR_INVALID_HANDLE", "Invalid or closed board handle"},
    {"TLX_ERR_TIMEOUT", "The operation timed out"},
    {"TLX_ERR_NOT_SUPPORTED", "Not supported by this board"},
    {"TLX_ERR_PROPERTY_NOT_AVAILABLE", "The property is not available on this board"},
    {"TLX_ERR_INVALID_PROPERTY", "Unknown property or capability id"},
    {"TLX_ERR_INVALID_VALUE", "Invalid value"},
    {"TLX_ERR_INVALID_CHANNEL", "Invalid channel"},
    {"TLX_ERR_INVALID_DIRECTION", "Invalid direction"},
    {"TLX_ERR_INVALID_INTERFACE", "Invalid IP interface"},
    {"TLX_ERR_NULL_POINTER", "A required pointer argument is null"},
    {"TLX_ERR_BUFFER_TOO_SMALL", "The buffer is too small"},
    {"TLX_ERR_INVALID_SIZE", "Invalid size"},
    {"TLX_ERR_INVALID_STREAM_TYPE", "Invalid stream type"},
    {"TLX_ERR_INVALID_STREAM_INDEX", "Invalid stream index"},
    {"TLX_ERR_INVALID_STREAM_BASE", "Invalid stream base"},
    {"TLX_ERR_STREAM_NOT_USED", "The stream is not in use"},
    {"TLX_ERR_STREAM_RUNNING", "The stream is running"},
    {"TLX_ERR_STREAM_NOT_RUNNING", "The stream is not running"},
    {"TLX_ERR_NOT_MULTICAST", "The address is not a multicast group"},
    {"TLX_ERR_MULTICAST_NOT_JOINED", "The multicast group is not joined"},
    {"TLX_ERR_MULTICAST_TABLE_FULL", "No room for another multicast group"},
    {"TLX_ERR_PTP_NOT_AVAILABLE", "PTP is not available on this board"},
    {"TLX_ERR_PTP_NOT_LOCKED", "PTP is not locked"},
    {"TLX_ERR_INVALID_PTP_CONFIGURATION", "Invalid PTP configuration"},
    {"TLX_ERR_VLAN_NOT_AVAILABLE", "VLAN interfaces are not available on this board"},
    {"TLX_ERR_NOT_LOCKED", "The board lock is not held by the caller"},
    {"TLX_ERR_ALREADY_LOCKED", "The board lock is already held by the caller"},
    {"TLX_ERR_NMOS_NOT_AVAILABLE", "The board runs no on-board NMOS node"},
    {"TLX_ERR_NMOS_INVALID_COMMAND", "Unknown on-board NMOS command"},
    {"TLX_ERR_NMOS_INVALID_REQUEST", "The on-board NMOS request is not a JSON object"},
    {"TLX_ERR_NMOS_COMMAND_REFUSED", "The on-board NMOS node refused the command"},
    {"TLX_ERR_INVALID_BOARD_INDEX", "No board with this index"},
    {"TLX_ERR_BOARD_OPEN_FAILED", "The board could not be opened"},
    {"TLX_ERR_DRIVER_NOT_LOADED", "The board driver is not loaded"},
    {"TLX_ERR_DRIVER_VERSION_MISMATCH", "The board driver version does not match the SDK"},
    {"TLX_ERR_FIRMWARE_VERSION_MISMATCH", "The board firmware version does not match the SDK"},
    {"TLX_ERR_OUT_OF_MEMORY", "Out of memory"},
    {"TLX_ERR_DEVICE_IO", "Board I/O error"},
    {"TLX_ERR_NMOS_QUEUE_EMPTY", "The on-board NMOS event queue is empty"},
    {"TLX_ERR_BOARD_REMOVED", "The board was removed"},
    {"TLX_ERR_FPGA_NOT_CONFIGURED", "The board FPGA is not configured"},
    {"TLX_ERR_HARDWARE_FAULT", "Hardware fault"},
    {"TLX_ERR_INVALID_BRAM_STRUCTURE", "Unknown board memory structure or range"},
    {"TLX_ERR_DMA_FAILED", "DMA transfer failed"},
    {"TLX_ERR_INTERRUPT_FAILED", "Interrupt handling failed"},
    {"TLX_ERR_LICENSE", "The board licence does not allow this"},
    {"TLX_ERR_OVER_TEMPERATURE", "The board is over temperature"},
    {"TLX_ERR_RESOURCE_IN_USE", "The resource is in use"},
    {"TLX_ERR_API_VERSION_MISMATCH", "The API version does not match the driver"},
    {"TLX_ERR_FLASH_CORRUPT", "The board flash memory is corrupt"},
    {"TLX_ERR_POWER_FAULT", "Board power fault"},
    {"TLX_ERR_CLOCK_FAULT", "Board clock fault"},
    {"TLX_ERR_WATCHDOG_EXPIRED", "The board watchdog expired"},
    {"TLX_ERR_BUS_FAULT", "Bus fault"},
    {"TLX_ERR_INTERNAL", "Internal SDK error"},
    {"TLX_ERR_NOT_READY", "The board is not ready"},
    {"TLX_ERR_INTERRUPTED", "The operation was interrupted"},
    {"TLX_ERR_LINK_DOWN", "The network link is down"},
    {"TLX_ERR_ACCESS_DENIED", "Access denied"},
    {"TLX_ERR_INCOMPATIBLE_BOARD", "The board is not compatible with this SDK"},
    {"TLX_ERR_STREAM_NOT_CONFIGURED", "The stream is not configured"},
    {"TLX_ERR_PROPERTY_READ_ONLY", "The property is read-only"},
    {"TLX_ERR_HANDLE_LIMIT", "Too many open board handles"},
    {"TLX_ERR_UNKNOWN", "Unknown error"},
};
// Catches a missing or surplus entry at build time, but not two entries in the wrong order. A new
// code must be inserted at the position that equals its number.
static_assert(sizeof(statuses) / sizeof(statuses[0]) == TLX_STATUS_LAST + 1, "one entry per status code");

// Supplies the first part of the text generated for ids that have no name in their table. It is
// not used for ids that are found.
const char* family_prefix(Family family)
{
    switch (family)
    {
    case Family::core_board_property:
        return "TLX_CORE_BOARDPROPERTY";
    case Family::core_capability:
        return "TLX_CORE_BOARD_CAPABILITY";
    case Family::channel_property:
        return "TLX_CORE_CHANNELPROPERTY";
    case Family::gateway_capability:
        return "TLX_CORE_GATEWAY_CAPABILITY";
    case Family::ip_board_property:
        return "TLX_IP_BRD_BOARDPROPERTY";
    case Family::ip_capability:
        return "TLX_IP_BOARD_CAPABILITY";
    case Family::ip_interface_property:
        return "TLX_IP_INTERFACEPROPERTY";
    case Family::sdi_board_property:
        return "TLX_SDI_BOARDPROPERTY";
    case Family::sdi_capability:
        return "TLX_SDI_BOARD_CAPABILITY";
    case Family::keyer_capability:
        return "TLX_KEYER_BOARD_CAPABILITY";
    case Family::stream_property:
        return "TLX_STREAM_PROPERTY";
    case Family::channel_type:
        return "TLX_CHANNELTYPE";
    }
    // Reached only for a value outside the enumeration. The switch has no default label, so
    // compilers can warn when a new family is added without a case.
    return "TLX_ID";
}

} // namespace

// Returns a reference to a table with static storage. It must be called after this file's tables
// have been constructed, so not from initialisers of other files that may run earlier.
const std::vector<IdName>& table(Family family)
{
    switch (family)
    {
    case Family::core_board_property:
        return core_board_properties;
    case Family::core_capability:
        return core_capabilities;
    case Family::channel_property:
        return channel_properties;
    case Family::gateway_capability:
        return gateway_capabilities;
    case Family::ip_board_property:
        return ip_board_properties;
    case Family::ip_capability:
        return ip_capabilities;
    case Family::ip_interface_property:
        return ip_interface_properties;
    case Family::sdi_board_property:
        return sdi_board_properties;
    case Family::sdi_capability:
        return sdi_capabilities;
    case Family::keyer_capability:
        return keyer_capabilities;
    case Family::stream_property:
        return stream_properties;
    case Family::channel_type:
        return channel_types;
    }
    // A value outside the enumeration gets the core board table, since a reference has to refer to
    // something.
    return core_board_properties;
}

// A linear search, which suits tables this small. Null means "no name", and callers choose their
// own substitute: stream_json() uses the hex form, to_string_or_generated() a prefixed one.
const char* name_of(Family family, uint32_t id)
{
    for (const auto& entry : table(family))
    {
        if (entry.id == id)
        {
            return entry.name;
        }
    }
    return nullptr;
}

// The match is exact and case-sensitive, with no trimming. An empty result lets parse_id() go on
// to the next family.
std::optional<uint32_t> id_of(Family family, const std::string& name)
{
    for (const auto& entry : table(family))
    {
        if (name == entry.name)
        {
            return entry.id;
        }
    }
    return std::nullopt;
}

// Never returns null, and the text stays valid for the life of the process: a known name is a
// literal and a generated one is interned.
const char* to_string_or_generated(Family family, uint32_t id)
{
    if (const char* name = name_of(family, id))
    {
        return name;
    }
    // An unnamed stream property 16 becomes "TLX_STREAM_PROPERTY(0x00000010)". The longest prefix
    // has 27 characters and the number part adds 12, so 64 bytes are enough. The buffer is local,
    // hence the intern() call below.
    char text[64];
    std::snprintf(text, sizeof text, "%s(0x%08X)", family_prefix(family), id);
    return intern(text);
}

// The comparison keeps the index inside the array. Codes past the last one share a single fixed
// text, unlike in status_text(), which includes the number.
const char* status_name(TLX_STATUS status)
{
    return status <= TLX_STATUS_LAST ? statuses[status].name : "TLX_ERR_UNDEFINED";
}

const char* status_text(TLX_STATUS status)
{
    if (status <= TLX_STATUS_LAST)
    {
        return statuses[status].text;
    }
    // A code past the table keeps its number in the text, for example "Undefined status 9999".
    // Each distinct code adds one interned string.
    char text[64];
    std::snprintf(text, sizeof text, "Undefined status %u", status);
    return intern(text);
}

// The numbers are positions in the status table: 2 is the busy board, 4 the timeout, 41 the empty
// event queue. The gaps count too: 3 (invalid handle) and 12 (null pointer) are not recoverable.
// TLX_OK and undefined codes also give false, so this is no test for success. Changing the order
// of the codes means revising these ranges.
bool is_recoverable(TLX_STATUS s)
{
    return s == 2 || (s >= 4 && s <= 11) || (s >= 13 && s <= 33) || s == 41 || s == 45 || s == 50 ||
           (s >= 58 && s <= 60) || s == 63 || s == 64;
}

// Returns the same pointer each time for equal text, so memory grows with the number of distinct
// texts and not with the number of calls.
const char* intern(const std::string& text)
{
    // Never freed: the C API promises these texts for the life of the process.
    static std::mutex mutex;
    static auto* texts = new std::unordered_set<std::string>();
    std::lock_guard<std::mutex> lock(mutex);
    // insert() yields the stored element whether it is new or was already there. The elements of
    // an unordered_set do not move when it grows, so pointers handed out earlier stay valid.
    return texts->insert(text).first->c_str();
}

// Always gives eight digits, so 255 becomes "0x000000FF". With the prefix and the terminating zero
// this needs 11 of the 16 bytes.
std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

namespace
{

// Reads the whole text as a decimal or 0x number. Signs, spaces and trailing characters make it
// fail. Although the result type is wider, a returned value always fits in 32 bits, which the
// callers rely on when they cast.
std::optional<uint64_t> parse_unsigned_text(const std::string& text)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    size_t pos = 0;
    int radix = 10;
    // At least one character must follow the prefix: "0x" alone is read as decimal and fails at
    // the "x". A leading zero does not mean octal, so "010" is 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        pos = 2;
        radix = 16;
    }
    uint64_t value = 0;
    for (; pos < text.size(); ++pos)
    {
        const char c = text[pos];
        int digit = -1;
        if (c >= '0' && c <= '9')
        {
            digit = c - '0';
        }
        else if (radix == 16 && c >= 'a' && c <= 'f')
        {
            digit = c - 'a' + 10;
        }
        else if (radix == 16 && c >= 'A' && c <= 'F')
        {
            digit = c - 'A' + 10;
        }
        if (digit < 0)
        {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Testing after every digit keeps the sum from overflowing: it is at most 0xFFFFFFFF
        // before a step, and sixteen times that plus 15 fits easily in 64 bits. "4294967296" is
        // refused at its last digit.
        if (value > 0xFFFFFFFFull)
        {
            return std::nullopt;
        }
    }
    return value;
}

} // namespace

// Accepts unsigned and signed integers, booleans and number texts. A value of an accepted type
// that is out of range leaves its branch without returning, so it ends at the same error as a
// wrong type.
uint32_t parse_u32(const nlohmann::json& value, const std::string& what)
{
    if (value.is_number_unsigned())
    {
        const auto v = value.get<uint64_t>();
        if (v <= 0xFFFFFFFFull)
        {
            return static_cast<uint32_t>(v);
        }
    }
    else if (value.is_number_integer())
    {
        // The library stores parsed non-negative integers as unsigned, so this branch serves
        // parsed negative numbers and values built in C++ from signed types. -1 is refused here,
        // while a signed 5 is accepted.
        const auto v = value.get<int64_t>();
        if (v >= 0 && v <= 0xFFFFFFFFll)
        {
            return static_cast<uint32_t>(v);
        }
    }
    else if (value.is_boolean())
    {
        return value.get<bool>() ? 1 : 0;
    }
    else if (value.is_string())
    {
        if (auto v = parse_unsigned_text(value.get<std::string>()))
        {
            return static_cast<uint32_t>(*v);
        }
    }
    // Also reached for null, arrays, objects and floating-point numbers: 1.0 is refused even
    // though its value is whole.
    throw ControlError(what + ": expected an unsigned 32-bit number (decimal or 0x...), got " + value.dump());
}

// Tries a text first as a name in each family, in the order given, and then as a number. Numbers
// are not checked against the families, so ids missing from the tables can still be used.
uint32_t parse_id(const nlohmann::json& value, std::initializer_list<Family> families,
                  const std::string& what)
{
    if (value.is_string())
    {
        const auto text = value.get<std::string>();
        for (auto family : families)
        {
            if (auto id = id_of(family, text))
            {
                return *id;
            }
        }
        if (auto v = parse_unsigned_text(text))
        {
            return static_cast<uint32_t>(*v);
        }
        // Reached when the text is neither a known name nor a 32-bit number, so a misspelt name
        // and an oversized number give the same message.
        throw ControlError(what + ": unknown id name \"" + text + "\"");
    }
    return parse_u32(value, what);
}

uint32_t parse_ipv4(const std::string& text, const std::string& what)
{
    in_addr address{};
    // inet_pton() takes only the full form with four decimal parts. Host names and shortened forms
    // such as "10.1" are refused.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
    {
        throw ControlError(what + ": \"" + text + "\" is not a dotted IPv4 address");
    }
    return ntohl(address.s_addr);
}

std::string ipv4_text(uint32_t address)
{
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

// Accepts exactly the words that essence_name() produces, so an essence taken from a stream reply
// can be sent back. Case matters, and numbers are refused.
Essence parse_essence(const nlohmann::json& value, const std::string& what)
{
    if (value.is_string())
    {
        const auto text = value.get<std::string>();
        if (text == "video")
        {
            return Essence::video;
        }
        if (text == "audio")
        {
            return Essence::audio;
        }
        if (text == "anc")
        {
            return Essence::anc;
        }
        if (text == "other")
        {
            return Essence::other;
        }
    }
    throw ControlError(what + ": expected \"video\", \"audio\", \"anc\" or \"other\", got " + value.dump());
}

// Accepts the same two words that stream_json() writes for "direction". A value that is not a
// string falls through to the same error as an unknown word.
Direction parse_direction(const nlohmann::json& value, const std::string& what)
{
    if (value.is_string())
    {
        const auto text = value.get<std::string>();
        if (text == "rx")
        {
            return Direction::rx;
        }
        if (text == "tx")
        {
            return Direction::tx;
        }
    }
    throw ControlError(what + ": expected \"rx\" or \"tx\", got " + value.dump());
}

} // namespace tessaline::sim::detail

namespace tessaline::sim
{

// Looks through the property and capability families in a fixed order and returns the first match.
// Channel types are left out. An unknown name gives an empty result rather than an exception, and
// number texts are not parsed.
std::optional<uint32_t> id_from_name(const std::string& name)
{
    using detail::Family;
    for (auto family : {Family::core_board_property, Family::core_capability, Family::channel_property,
                        Family::gateway_capability, Family::ip_board_property, Family::ip_capability,
                        Family::ip_interface_property, Family::sdi_board_property, Family::sdi_capability,
                        Family::keyer_capability, Family::stream_property})
    {
        if (auto id = detail::id_of(family, name))
        {
            return id;
        }
    }
    return std::nullopt;
}

std::string essence_name(Essence e)
{
    switch (e)
    {
    case Essence::video:
        return "video";
    case Essence::audio:
        return "audio";
    case Essence::anc:
        return "anc";
    case Essence::other:
        return "other";
    }
    // A value outside the enumeration is reported as "other", so the result is always a word that
    // parse_essence() accepts.
    return "other";
}

} // namespace tessaline::sim
