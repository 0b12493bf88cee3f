// Rig descriptions: the JSON format, the built-in default rig and the boards built from them.
#include "tessaline/sim_internal.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace tessaline::sim
{

using detail::Family;

namespace
{

// The default rig has an IP board and an SDI board, and takes the same from_json path as a user's
// file. default_rig() parses it without the comment option that from_file() turns on, so a comment
// written inside this text would make the parse throw. The first board gives no stream indexes, so
// its twelve streams are numbered 0 to 11 in rig order, receive channels first; the running video
// stream, first of the first transmit channel, gets index 6.
constexpr const char* k_default_rig = R"json({
  "boards": [
    {
      "model": "Quorvane IPX-22",
      "serial": ["0x2110A001", 0, 0, 0],
      "nmos_node": true,
      "board_properties": {
        "TLX_BOARD_FPGA0_VERSION": "0x00020001",
        "TLX_BOARD_ARM_VERSION": "0x00010003"
      },
      "ip": {
        "ptp": true,
        "ptp_configuration": { "domain_number": 127, "announce_receipt_timeout": 3 },
        "ports": [
          { "ipv4": "192.168.10.11", "mac": "02:51:7a:00:00:01", "ptp": { "state": 9, "locked": true } },
          { "ipv4": "192.168.20.11", "mac": "02:51:7a:00:00:02", "ptp": { "state": 9, "locked": true } }
        ]
      },
      "rx_channels": [
        { "type": "ip", "dual_leg": true,
          "streams": [ { "essence": "video" }, { "essence": "audio" }, { "essence": "anc" } ] },
        { "type": "ip",
          "streams": [ { "essence": "video" }, { "essence": "audio" }, { "essence": "anc" } ] }
      ],
      "tx_channels": [
        { "type": "ip",
          "streams": [ { "essence": "video", "running": true }, { "essence": "audio" }, { "essence": "anc" } ] },
        { "type": "ip",
          "streams": [ { "essence": "video" }, { "essence": "audio" }, { "essence": "anc" } ] }
      ]
    },
    {
      "model": "Quorvane SDX-4",
      "serial": ["0x5D140002", 0, 0, 0],
      "rx_channels": [ { "type": "sdi" }, { "type": "sdi" } ],
      "tx_channels": [ { "type": "sdi" }, { "type": "sdi" } ]
    }
  ]
}
)json";

// Refuses anything but an object whose members are all in the allowed list. The parsers here read
// most members as optional, so without this check a misspelled name would be ignored and its
// default used. A new member must therefore be added both to the list and to the code that reads
// it.
void check_members(const nlohmann::json& object, std::initializer_list<const char*> allowed,
                   const std::string& where)
{
    if (!object.is_object())
    {
        throw ControlError(where + ": expected a JSON object, got " + object.dump());
    }
    for (auto it = object.begin(); it != object.end(); ++it)
    {
        bool known = false;
        for (const char* name : allowed)
        {
            // The key is a std::string, so this compares the characters and not the pointers.
            known = known || it.key() == name;
        }
        if (!known)
        {
            throw ControlError(where + ": unknown member \"" + it.key() + "\"");
        }
    }
}

// Takes JSON true or false and nothing else: 0, 1 and "true" are refused with an error naming the
// member, and a member left out gives the fallback.
bool get_bool(const nlohmann::json& object, const char* name, bool fallback, const std::string& where)
{
    if (!object.contains(name))
    {
        return fallback;
    }
    const auto& v = object.at(name);
    if (!v.is_boolean())
    {
        throw ControlError(where + "." + name + ": expected true or false, got " + v.dump());
    }
    return v.get<bool>();
}

// A number member that may be left out; out keeps its value then.
template <class Number>
void read_u32(const nlohmann::json& object, const char* name, const std::string& where, Number& out)
{
    // Number is a template parameter because some targets are optional values. Such a target stays
    // empty when the member is missing, which lets build_board and build_channels tell "not given"
    // from a given 0.
    if (object.contains(name))
    {
        out = detail::parse_u32(object.at(name), where + "." + name);
    }
}

// Reads an optional member into a single byte, which may lie inside a larger block such as the PTP
// configuration; a missing member leaves the byte as it was.
void read_byte(const nlohmann::json& object, const char* name, const std::string& where, uint8_t& out)
{
    if (!object.contains(name))
    {
        return;
    }
    const auto v = detail::parse_u32(object.at(name), where + "." + name);
    // Checked before the narrowing cast, which would otherwise turn 256 into 0 without an error.
    if (v > 255)
    {
        throw ControlError(where + "." + name + ": must fit in one byte");
    }
    out = static_cast<uint8_t>(v);
}

// Reads an optional dotted address. The type check comes first because get<std::string>() on a
// number would throw the JSON library's own exception, without the path of the member.
void read_ipv4(const nlohmann::json& object, const char* name, const std::string& where, uint32_t& out)
{
    if (!object.contains(name))
    {
        return;
    }
    if (!object.at(name).is_string())
    {
        throw ControlError(where + "." + name + ": expected a dotted IPv4 text");
    }
    out = detail::parse_ipv4(object.at(name).get<std::string>(), where + "." + name);
}

// An array member that may be left out, each element parsed where the error texts can name it.
template <class Parse>
auto parse_list(const nlohmann::json& object, const char* name, const std::string& where, Parse parse)
{
    // The call inside decltype is not evaluated; it serves to name the element type that parse
    // returns. A missing member gives an empty list, the same result as an empty array.
    std::vector<decltype(parse(object, where))> items;
    if (!object.contains(name))
    {
        return items;
    }
    const auto& list = object.at(name);
    if (!list.is_array())
    {
        throw ControlError(where + "." + name + ": expected an array");
    }
    for (size_t i = 0; i < list.size(); ++i)
    {
        // The index becomes part of the path handed down, so an error deep in the rig reads like
        // "rig.boards[0].rx_channels[1].streams[2].essence: ...".
        items.push_back(parse(list[i], where + "." + name + "[" + std::to_string(i) + "]"));
    }
    return items;
}

// Turns a status name or number into a status. Names are found by comparing the text with
// status_name() of each status up to TLX_STATUS_LAST; a text that matches none goes on to
// parse_u32, as a number does.
TLX_STATUS parse_status(const nlohmann::json& value, const std::string& what)
{
    if (value.is_string())
    {
        const auto text = value.get<std::string>();
        for (TLX_STATUS s = 0; s <= TLX_STATUS_LAST; ++s)
        {
            if (text == detail::status_name(s))
            {
                return s;
            }
        }
    }
    const auto status = detail::parse_u32(value, what);
    if (status == TLX_OK)
    {
        throw ControlError(what + ": a failing status must not be 0");
    }
    return status;
}

// Collects hexadecimal digits into the low 48 bits, first digit highest, skipping ':' and '-'
// wherever they stand. "02:51:7a:00:00:01" gives 0x02517A000001, and "02517A000001" gives the
// same.
uint64_t parse_mac(const std::string& text, const std::string& what)
{
    uint64_t mac = 0;
    int digits = 0;
    for (char c : text)
    {
        int d = -1;
        if (c >= '0' && c <= '9')
        {
            d = c - '0';
        }
        else if (c >= 'a' && c <= 'f')
        {
            d = c - 'a' + 10;
        }
        else if (c >= 'A' && c <= 'F')
        {
            d = c - 'A' + 10;
        }
        else if (c == ':' || c == '-')
        {
            continue;
        }
        if (d < 0)
        {
            // A count of -1 can't equal 12, so the length check below also refuses a text with a
            // foreign character.
            digits = -1;
            break;
        }
        mac = (mac << 4) | static_cast<uint64_t>(d);
        ++digits;
    }
    // Separators aren't counted, so this asks for exactly six bytes. It also refuses longer texts,
    // whose first digits may already have been shifted out of the 64-bit value.
    if (digits != 12)
    {
        throw ControlError(what + ": \"" + text + "\" is not a MAC address of six bytes");
    }
    return mac;
}

// Turns each pair of digits into one byte, in text order; an empty text gives no bytes. The number
// of bytes is left for the caller to check.
std::vector<uint8_t> parse_hex_bytes(const std::string& text, const std::string& what)
{
    std::vector<uint8_t> bytes;
    // Without this an odd text would end in a single digit, which would be read as a whole byte.
    if (text.size() % 2 != 0)
    {
        throw ControlError(what + ": hexadecimal text must have an even number of digits");
    }
    for (size_t i = 0; i < text.size(); i += 2)
    {
        // Two digits at most reach parse_u32, so the value fits the byte it is cast to.
        const auto byte = detail::parse_u32(nlohmann::json("0x" + text.substr(i, 2)), what);
        bytes.push_back(static_cast<uint8_t>(byte));
    }
    return bytes;
}

// Builds a map of readings from an object whose keys stand for ids of the given families. If two
// keys resolve to the same id, the one visited later replaces the earlier.
std::map<uint32_t, Reading> parse_readings(const nlohmann::json& object,
                                           std::initializer_list<Family> families, const std::string& where)
{
    std::map<uint32_t, Reading> readings;
    if (!object.is_object())
    {
        throw ControlError(where + ": expected a JSON object, got " + object.dump());
    }
    for (auto it = object.begin(); it != object.end(); ++it)
    {
        const std::string what = where + "." + it.key();
        const auto id = detail::parse_id(nlohmann::json(it.key()), families, what);
        readings[id] = detail::reading_from_json(it.value(), what);
    }
    return readings;
}

uint32_t property_value(const nlohmann::json& value, const std::string& what)
{
    if (value.is_string() && value.get<std::string>().find('.') != std::string::npos)
    {
        return detail::parse_ipv4(value.get<std::string>(), what);
    }
    return detail::parse_u32(value, what);
}

// Parses one stream. Index and processing mode stay empty when left out, because their values
// depend on the rest of the board or on the essence and are filled in by build_board and
// build_channels.
StreamSetup parse_stream(const nlohmann::json& j, const std::string& where)
{
    check_members(j,
                  {"index", "essence", "used", "second_word", "processing_mode", "fourth_word", "fifth_word",
                   "running", "properties"},
                  where);
    StreamSetup s;
    read_u32(j, "index", where, s.index);
    if (j.contains("essence"))
    {
        s.essence = detail::parse_essence(j.at("essence"), where + ".essence");
    }
    read_u32(j, "used", where, s.used);
    read_u32(j, "second_word", where, s.second_word);
    read_u32(j, "processing_mode", where, s.processing_mode);
    read_u32(j, "fourth_word", where, s.fourth_word);
    read_u32(j, "fifth_word", where, s.fifth_word);
    s.running = get_bool(j, "running", false, where);
    if (j.contains("properties"))
    {
        const auto& props = j.at("properties");
        if (!props.is_object())
        {
            throw ControlError(where + ".properties: expected a JSON object");
        }
        for (auto it = props.begin(); it != props.end(); ++it)
        {
            const std::string what = where + ".properties." + it.key();
            const auto id = detail::parse_id(nlohmann::json(it.key()), {Family::stream_property}, what);
            // Stream properties are plain numbers, unlike board, channel and port properties,
            // which are readings that can also carry a failing status.
            s.properties[id] = property_value(it.value(), what);
        }
    }
    return s;
}

// Parses one channel. Whether its base fits its streams isn't decided here but in build_channels,
// which knows the defaults.
ChannelSetup parse_channel(const nlohmann::json& j, const std::string& where)
{
    check_members(j, {"type", "base", "dual_leg", "streams", "properties"}, where);
    ChannelSetup c;
    if (j.contains("type"))
    {
        c.type = detail::parse_id(j.at("type"), {Family::channel_type}, where + ".type");
    }
    read_u32(j, "base", where, c.base);
    c.dual_leg = get_bool(j, "dual_leg", false, where);
    c.streams = parse_list(j, "streams", where, parse_stream);
    if (j.contains("properties"))
    {
        c.properties = parse_readings(j.at("properties"), {Family::channel_property}, where + ".properties");
    }
    return c;
}

// Parses one network port. Its place in the "ports" array becomes its interface id in build_board,
// so reordering the array renumbers the interfaces.
PortSetup parse_port(const nlohmann::json& j, const std::string& where)
{
    check_members(j, {"ipv4", "mac", "ptp", "properties"}, where);
    PortSetup p;
    read_ipv4(j, "ipv4", where, p.ipv4);
    if (j.contains("mac"))
    {
        if (!j.at("mac").is_string())
        {
            throw ControlError(where + ".mac: expected a text such as \"02:00:00:00:00:01\"");
        }
        p.mac = parse_mac(j.at("mac").get<std::string>(), where + ".mac");
    }
    if (j.contains("ptp"))
    {
        const auto& ptp = j.at("ptp");
        check_members(ptp, {"state", "locked"}, where + ".ptp");
        read_u32(ptp, "state", where + ".ptp", p.ptp_state);
        // A "ptp" object without "locked" means locked. Without a "ptp" object, both PTP fields
        // keep the defaults of PortSetup.
        p.ptp_locked = get_bool(ptp, "locked", true, where + ".ptp");
    }
    if (j.contains("properties"))
    {
        p.properties =
            parse_readings(j.at("properties"), {Family::ip_interface_property}, where + ".properties");
    }
    return p;
}

VlanSetup parse_vlan(const nlohmann::json& j, const std::string& where)
{
    check_members(j, {"interface_id", "priority", "ipv4"}, where);
    VlanSetup v;
    // Tested by hand because read_u32 accepts a missing member and would leave the default id in
    // place.
    if (!j.contains("interface_id"))
    {
        throw ControlError(where + ": interface_id is required");
    }
    read_u32(j, "interface_id", where, v.interface_id);
    read_byte(j, "priority", where, v.priority);
    read_ipv4(j, "ipv4", where, v.ipv4);
    return v;
}

// Parses one board and checks the form of its members. Rules that span several members, such as
// unique stream indexes, are left to build_board.
BoardSetup parse_board(const nlohmann::json& j, const std::string& where)
{
    check_members(j,
                  {"model", "serial", "nmos_node", "auto_start", "prevent_auto_detection", "board_properties",
                   "capabilities", "ip", "rx_channels", "tx_channels"},
                  where);
    BoardSetup b;
    // A null model counts as one left out: both keep the default of BoardSetup.
    if (j.contains("model") && !j.at("model").is_null())
    {
        if (!j.at("model").is_string())
        {
            throw ControlError(where + ".model: expected a text or null");
        }
        b.model = j.at("model").get<std::string>();
    }
    if (j.contains("serial"))
    {
        const auto& serial = j.at("serial");
        // Serial words can be given as an array, word 0 first, or as one text of 32 digits, word 3
        // first. Any other length or type ends in the error below.
        if (serial.is_array() && serial.size() == 4)
        {
            for (size_t i = 0; i < 4; ++i)
            {
                b.serial[i] = detail::parse_u32(serial[i], where + ".serial[" + std::to_string(i) + "]");
            }
        }
        else if (serial.is_string() && serial.get<std::string>().size() == 32)
        {
            // The text as the board shows it: word 3 first.
            const auto text = serial.get<std::string>();
            for (size_t i = 0; i < 4; ++i)
            {
                // Each group of eight digits is one word, and the first group goes to serial[3]. A
                // text ending in "2110A001" therefore gives word 0 the value 0x2110A001, the same
                // as an array starting with "0x2110A001".
                b.serial[3 - i] =
                    detail::parse_u32(nlohmann::json("0x" + text.substr(i * 8, 8)), where + ".serial");
            }
        }
        else
        {
            throw ControlError(where +
                               ".serial: expected four numbers (words 0 to 3) or 32 hexadecimal digits");
        }
    }
    b.nmos_node = get_bool(j, "nmos_node", false, where);
    b.auto_start = get_bool(j, "auto_start", true, where);
    b.prevent_auto_detection = get_bool(j, "prevent_auto_detection", false, where);
    if (j.contains("board_properties"))
    {
        b.board_properties = parse_readings(
            j.at("board_properties"),
            {Family::core_board_property, Family::sdi_board_property, Family::ip_board_property},
            where + ".board_properties");
    }
    if (j.contains("capabilities"))
    {
        b.capabilities =
            parse_readings(j.at("capabilities"),
                           {Family::core_capability, Family::sdi_capability, Family::ip_capability,
                            Family::keyer_capability, Family::gateway_capability},
                           where + ".capabilities");
    }
    // The presence of "ip" is what makes an IP board; an empty object is enough, and gives one
    // with PTP on, no ports and the default PTP configuration.
    if (j.contains("ip"))
    {
        const auto& ip = j.at("ip");
        const std::string w = where + ".ip";
        check_members(ip, {"ports", "ptp", "ptp_configuration", "vlans"}, w);
        b.ip = true;
        b.ptp = get_bool(ip, "ptp", true, w);
        b.ports = parse_list(ip, "ports", w, parse_port);
        // Defaults first, then the raw bytes, then the single members. A rig can thus give a full
        // block and still change the domain in it; in another order the block would wipe out the
        // single values.
        b.ptp_configuration = default_ptp_configuration();
        if (ip.contains("ptp_configuration"))
        {
            const auto& cfg = ip.at("ptp_configuration");
            const std::string wc = w + ".ptp_configuration";
            check_members(cfg, {"bytes", "domain_number", "announce_receipt_timeout"}, wc);
            if (cfg.contains("bytes"))
            {
                if (!cfg.at("bytes").is_string())
                {
                    throw ControlError(wc + ".bytes: expected 80 hexadecimal digits");
                }
                const auto bytes = parse_hex_bytes(cfg.at("bytes").get<std::string>(), wc + ".bytes");
                // std::copy below writes as many bytes as were parsed into a block of fixed size,
                // so a longer list must not get past this check.
                if (bytes.size() != TLX_PTP_CONFIGURATION_SIZE)
                {
                    throw ControlError(wc + ".bytes: expected 40 bytes, got " + std::to_string(bytes.size()));
                }
                std::copy(bytes.begin(), bytes.end(), b.ptp_configuration.begin());
            }
            // The block is the byte image of TLX_PTP_CONFIGURATION, so offsetof gives the position
            // of a member in it. This works for members one byte wide, as read_byte writes a
            // single byte.
            read_byte(cfg, "domain_number", wc,
                      b.ptp_configuration[offsetof(TLX_PTP_CONFIGURATION, domain_number)]);
            read_byte(cfg, "announce_receipt_timeout", wc,
                      b.ptp_configuration[offsetof(TLX_PTP_CONFIGURATION, announce_receipt_timeout)]);
        }
        b.vlans = parse_list(ip, "vlans", w, parse_vlan);
    }
    b.rx_channels = parse_list(j, "rx_channels", where, parse_channel);
    b.tx_channels = parse_list(j, "tx_channels", where, parse_channel);
    return b;
}

} // namespace

// Makes property_value, which is local to this source, callable from the rest of the simulator, so
// that a property value is read by the same rules there as in a rig.
uint32_t detail::parse_property_value(const nlohmann::json& value, const std::string& what)
{
    return property_value(value, what);
}

// Accepts a plain value, {"value": n}, {"status": s} or "absent". A status makes the read itself
// fail, while "absent" is a read that succeeds and returns TLX_PROPERTY_ABSENT.
Reading detail::reading_from_json(const nlohmann::json& value, const std::string& what)
{
    // Tested before the plain values, since property_value would try to read the word as a number.
    if (value.is_string() && value.get<std::string>() == "absent")
    {
        return Reading::of(TLX_PROPERTY_ABSENT);
    }
    if (value.is_object())
    {
        check_members(value, {"value", "status"}, what);
        // When both members are given the status wins and the value isn't looked at.
        if (value.contains("status"))
        {
            return Reading::failing(parse_status(value.at("status"), what + ".status"));
        }
        if (value.contains("value"))
        {
            return Reading::of(property_value(value.at("value"), what + ".value"));
        }
        throw ControlError(what + ": expected {\"value\": n} or {\"status\": s}");
    }
    return Reading::of(property_value(value, what));
}

// Fills the structure member by member and returns its byte image, the form in which boards keep
// it and in which parse_board changes single bytes.
std::array<uint8_t, TLX_PTP_CONFIGURATION_SIZE> default_ptp_configuration(uint8_t domain,
                                                                          uint8_t announce_timeout)
{
    TLX_PTP_CONFIGURATION c;
    // The structure is copied out as raw bytes, so any padding or member not set below must hold a
    // fixed value for two default blocks to compare equal.
    std::memset(&c, 0, sizeof c);
    c.profile = 0;
    c.mode = 0;
    // PTP gives message intervals as powers of two in seconds: -2 is a quarter of a second, and
    // the -3 of the next two is an eighth.
    c.log_announce_interval = -2;
    c.log_sync_interval = -3;
    c.log_delay_request_interval = -3;
    c.delay_mechanism = 0;
    c.priority1 = 128;
    c.priority2 = 128;
    c.clock_class = 248;
    c.clock_accuracy = 0xFE;
    c.domain_number = domain;
    c.transport = 0;
    c.dscp_event = 46;
    c.dscp_general = 0;
    c.ttl = 1;
    c.utc_offset = 37;
    c.follower_only = 1;
    c.announce_receipt_timeout = announce_timeout;
    c.sync_receipt_timeout = 3;
    std::array<uint8_t, TLX_PTP_CONFIGURATION_SIZE> block{};
    // Copies the size of the structure, so TLX_PTP_CONFIGURATION must not grow beyond
    // TLX_PTP_CONFIGURATION_SIZE; if it were smaller, the rest of the block would stay 0.
    std::memcpy(block.data(), &c, sizeof c);
    return block;
}

// Parses all boards and then test-builds them, so a Rig returned from here has passed both the
// checks on form and those on consistency. Errors leave as ControlError with the path of the
// faulty part.
Rig Rig::from_json(const nlohmann::json& json)
{
    check_members(json, {"boards"}, "rig");
    Rig rig;
    if (!json.contains("boards") || !json.at("boards").is_array())
    {
        throw ControlError("rig.boards: expected an array of boards");
    }
    const auto& boards = json.at("boards");
    for (size_t i = 0; i < boards.size(); ++i)
    {
        rig.boards.push_back(parse_board(boards[i], "rig.boards[" + std::to_string(i) + "]"));
    }
    // Build every board once so that a rig with inconsistent streams is refused here.
    for (size_t i = 0; i < rig.boards.size(); ++i)
    {
        // The built board is dropped; the call is made for the exceptions it throws on duplicate
        // stream indexes, unusable stream bases and clashing VLAN ids.
        detail::build_board(rig.boards[i], static_cast<uint32_t>(i));
    }
    return rig;
}

Rig Rig::from_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
    {
        throw ControlError("cannot open rig file \"" + path + "\"");
    }
    nlohmann::json json;
    try
    {
        // The last two arguments make syntax errors throw and let the file contain comments, which
        // plain JSON doesn't allow.
        json = nlohmann::json::parse(in, nullptr, true, true);
    }
    catch (const nlohmann::json::exception& e)
    {
        throw ControlError("rig file \"" + path + "\" is not valid JSON: " + e.what());
    }
    try
    {
        return from_json(json);
    }
    catch (const ControlError& e)
    {
        // Thrown anew to put the file name in front of the path within the rig, which from_json
        // can't know.
        throw ControlError("rig file \"" + path + "\": " + e.what());
    }
}

const char* Rig::default_rig_json()
{
    return k_default_rig;
}

Rig Rig::default_rig()
{
    return from_json(nlohmann::json::parse(k_default_rig));
}

} // namespace tessaline::sim

namespace tessaline::sim::detail
{

namespace
{

// The position in a table is the channel number and the entry its stream type. No number occurs
// twice across the two tables, and channel_of_stream_type relies on that to find one direction and
// channel. A missing entry would silently become 0, which is already the type of receive channel
// 0.
const uint32_t k_rx_types[TLX_MAX_CHANNELS_PER_DIRECTION] = {0, 1, 9, 10, 20, 21, 22, 23, 44, 45, 46, 47};
const uint32_t k_tx_types[TLX_MAX_CHANNELS_PER_DIRECTION] = {2, 3, 11, 12, 33, 34, 35, 36, 48, 49, 50, 51};

bool is_video_property(uint32_t id)
{
    return id == TLX_VIDEO_STANDARD || id == TLX_VIDEO_SAMPLING || id == TLX_VIDEO_DEPTH ||
           id == TLX_VIDEO_TRANSFER_CHARACTERISTIC || id == TLX_VIDEO_COLORIMETRY;
}

bool is_audio_property(uint32_t id)
{
    return id == TLX_AUDIO_FORMAT || id == TLX_AUDIO_SAMPLING_RATE || id == TLX_AUDIO_CHANNEL_COUNT;
}

// Numbers the essences for the default addresses and ports, so that the video, audio and ancillary
// streams of one channel don't share a destination.
uint32_t essence_ordinal(Essence e)
{
    switch (e)
    {
    case Essence::video:
        return 0;
    case Essence::audio:
        return 1;
    case Essence::anc:
        return 2;
    case Essence::other:
        return 3;
    }
    // An enum can hold a value outside its named ones, and leaving the function without a return
    // would be undefined behaviour.
    return 3;
}

// Gives a stream a full set of ST 2110 properties derived from its place on the board. Direction,
// channel, essence and processing mode must already be set in the stream, and the rig's own
// properties must be applied afterwards, as these assignments overwrite.
void add_default_stream_properties(Stream& s, uint32_t board, bool dual_leg)
{
    const uint32_t e = essence_ordinal(s.essence);
    const uint32_t third = (s.direction == Direction::tx ? 128u : 0u) + s.channel;
    const uint32_t leg0 = (239u << 24) | ((10u + board % 100u) << 16) | (third << 8) | (1u + e);
    const uint32_t leg1 = (239u << 24) | ((110u + board % 100u) << 16) | (third << 8) | (1u + e);
    const uint32_t port = 5004u + 2u * e;
    const uint32_t payload = s.essence == Essence::video   ? 96u
                             : s.essence == Essence::audio ? 97u
                             : s.essence == Essence::anc   ? 100u
                                                           : 98u;
    auto& p = s.properties;
    // The flag is the sole difference between one and two legs here; the leg 1 properties below
    // are filled in either way.
    p[TLX_ST2110_DUAL_LEG] = dual_leg ? 1u : 0u;
    p[TLX_ST2110_PROCESSING_MODE_PROPERTY] = s.state.processing_mode;
    p[TLX_ST2110_DESTINATION_IP_LEG0] = leg0;
    p[TLX_ST2110_DESTINATION_IP_LEG1] = leg1;
    p[TLX_ST2110_DESTINATION_PORT_LEG0] = port;
    p[TLX_ST2110_DESTINATION_PORT_LEG1] = port;
    p[TLX_ST2110_SOURCE_PORT_LEG0] = s.direction == Direction::tx ? port : 0u;
    p[TLX_ST2110_SOURCE_PORT_LEG1] = s.direction == Direction::tx ? port : 0u;
    p[TLX_ST2110_PAYLOAD_TYPE_LEG0] = payload;
    p[TLX_ST2110_PAYLOAD_TYPE_LEG1] = payload;
    p[TLX_ST2110_SOURCE_IP_LEG0] = 0u;
    p[TLX_ST2110_SOURCE_IP_LEG1] = 0u;
    p[TLX_ST2110_RX_FILTER_MODE] = TLX_ST2110_RX_FILTER_DESTINATION;
    p[TLX_ST2110_NMOS_ENABLED] = 1u;
    if (s.essence == Essence::video)
    {
        p[TLX_VIDEO_STANDARD] = TLX_VIDEO_STANDARD_1080P50;
        p[TLX_VIDEO_SAMPLING] = TLX_VIDEO_SAMPLING_YCBCR_422;
        p[TLX_VIDEO_DEPTH] = TLX_VIDEO_DEPTH_10BIT;
        p[TLX_VIDEO_TRANSFER_CHARACTERISTIC] = TLX_VIDEO_TRANSFER_CHARACTERISTIC_SDR;
        p[TLX_VIDEO_COLORIMETRY] = TLX_VIDEO_COLORIMETRY_BT709;
    }
    else if (s.essence == Essence::audio)
    {
        p[TLX_AUDIO_FORMAT] = TLX_AUDIO_FORMAT_PCM24;
        p[TLX_AUDIO_SAMPLING_RATE] = TLX_AUDIO_SAMPLING_RATE_48K;
        p[TLX_AUDIO_CHANNEL_COUNT] = 8u;
    }
}

// Appends the channels of one direction to channels and their streams to board.streams.
// pending_setups grows in step, so its entry i describes board.streams[i]; build_board needs that
// to assign the indexes once both directions are in. The entries point into setups, which must
// stay alive and unchanged until then.
void build_channels(Board& board, const std::vector<ChannelSetup>& setups, Direction direction,
                    std::vector<Channel>& channels, std::vector<StreamSetup const*>& pending_setups)
{
    const char* dir_name = direction == Direction::rx ? "rx_channels" : "tx_channels";
    for (size_t c = 0; c < setups.size(); ++c)
    {
        const auto& setup = setups[c];
        Channel channel;
        channel.properties = setup.properties;
        // Set after the rig's channel properties, so the "type" member wins over a channel type
        // listed among them.
        channel.properties[TLX_CHANNELTYPE] = Reading::of(setup.type);
        // An IP channel falls back to the ST 2110 base and other types to 0. The base is checked
        // below if the channel has streams, so an SDI channel without streams needs none.
        channel.base =
            setup.base ? *setup.base : (setup.type == TLX_CHANNELTYPE_IP ? TLX_STREAM_BASE_ST2110 : 0u);
        const std::string where =
            "board " + std::to_string(board.index) + " " + dir_name + "[" + std::to_string(c) + "]";
        // The stream type tables end at TLX_MAX_CHANNELS_PER_DIRECTION. Channels past that number
        // are allowed as long as they carry no streams, so the tables are not read beyond their
        // end for a stream built here.
        if (!setup.streams.empty() && c >= TLX_MAX_CHANNELS_PER_DIRECTION)
        {
            throw ControlError(where +
                               ": channels from number 12 on have no stream type and cannot carry streams");
        }
        if (!setup.streams.empty() && !is_known_stream_base(channel.base))
        {
            throw ControlError(where + ": stream base " + hex32(channel.base) +
                               " is not a stream base (give the channel a \"base\")");
        }
        for (const auto& stream_setup : setup.streams)
        {
            Stream s;
            s.base = channel.base;
            s.direction = direction;
            s.channel = static_cast<uint32_t>(c);
            s.essence = stream_setup.essence;
            s.running = stream_setup.running;
            s.state.used = stream_setup.used;
            s.state.second_word = stream_setup.second_word;
            s.state.processing_mode = stream_setup.processing_mode ? *stream_setup.processing_mode
                                                                   : processing_mode_of(stream_setup.essence);
            s.state.fourth_word = stream_setup.fourth_word;
            s.state.fifth_word = stream_setup.fifth_word;
            add_default_stream_properties(s, board.index, setup.dual_leg);
            // Applied after the defaults so that a property given in the rig replaces the derived
            // one.
            for (const auto& [id, value] : stream_setup.properties)
            {
                s.properties[id] = value;
            }
            // The size before the push is the position the stream is about to get. Channels keep
            // positions rather than pointers, which would dangle when board.streams grows; the two
            // pushes must stay in this order.
            channel.streams.push_back(board.streams.size());
            board.streams.push_back(std::move(s));
            pending_setups.push_back(&stream_setup);
        }
        channels.push_back(std::move(channel));
    }
}

} // namespace

// Plain table lookup without a range check: channel must be below TLX_MAX_CHANNELS_PER_DIRECTION,
// here and in tx_stream_type.
uint32_t rx_stream_type(uint32_t channel)
{
    return k_rx_types[channel];
}

uint32_t tx_stream_type(uint32_t channel)
{
    return k_tx_types[channel];
}

// The reverse of the two lookups above, by searching both tables: type 9 gives receive channel 2,
// type 33 transmit channel 4, and a number in neither table gives nullopt.
std::optional<std::pair<Direction, uint32_t>> channel_of_stream_type(uint32_t stream_type)
{
    for (uint32_t c = 0; c < TLX_MAX_CHANNELS_PER_DIRECTION; ++c)
    {
        if (k_rx_types[c] == stream_type)
        {
            return std::make_pair(Direction::rx, c);
        }
        if (k_tx_types[c] == stream_type)
        {
            return std::make_pair(Direction::tx, c);
        }
    }
    return std::nullopt;
}

bool is_known_stream_base(uint32_t base)
{
    return base == TLX_STREAM_BASE_ST2110 || base == TLX_STREAM_BASE_VIDEO || base == TLX_STREAM_BASE_AUDIO ||
           base == TLX_STREAM_BASE_ANC;
}

// The mode a stream gets when the rig names none; Essence::other has no mode of its own and gets
// 0.
uint32_t processing_mode_of(Essence essence)
{
    switch (essence)
    {
    case Essence::video:
        return TLX_ST2110_PROCESSING_MODE_VIDEO;
    case Essence::audio:
        return TLX_ST2110_PROCESSING_MODE_AUDIO;
    case Essence::anc:
        return TLX_ST2110_PROCESSING_MODE_ANC;
    case Essence::other:
        return 0;
    }
    return 0;
}

// Tells whether a property makes sense for a stream of this essence. A false result has two
// meanings, which known separates: the id is no stream property at all, or it belongs to another
// essence. known is written in all cases and must not be null.
bool stream_property_applies(uint32_t id, Essence essence, bool* known)
{
    *known = name_of(Family::stream_property, id) != nullptr;
    if (!*known)
    {
        return false;
    }
    if (is_video_property(id))
    {
        return essence == Essence::video;
    }
    if (is_audio_property(id))
    {
        return essence == Essence::audio;
    }
    // What is neither a video nor an audio property, such as an address or a port, applies to any
    // essence.
    return true;
}

// Builds the working state of a board from its description, mostly in layers: defaults, then
// values derived from the description, then the rig's overrides. It throws ControlError when the
// parts contradict each other, and Rig::from_json uses that as its final check.
std::shared_ptr<Board> build_board(const BoardSetup& setup, uint32_t index)
{
    auto board = std::make_shared<Board>();
    Board& b = *board;
    b.index = index;
    b.model = setup.model;
    b.ip = setup.ip;
    // PTP needs an IP board, so the setting has no effect on a board without "ip".
    b.ptp = setup.ip && setup.ptp;
    b.nmos_node = setup.nmos_node;
    b.ptp_configuration = setup.ptp_configuration;
    b.vlans = setup.vlans;
    for (uint32_t base :
         {TLX_STREAM_BASE_ST2110, TLX_STREAM_BASE_VIDEO, TLX_STREAM_BASE_AUDIO, TLX_STREAM_BASE_ANC})
    {
        b.auto_start[base] = setup.auto_start;
        b.prevent_auto_detection[base] = setup.prevent_auto_detection;
    }

    // Board properties: what the rig describes, then the rig's overrides.
    const Reading absent = Reading::failing(TLX_ERR_PROPERTY_NOT_AVAILABLE);
    // Reading a version the rig doesn't give fails with a status instead of returning 0. In the
    // default rig the first board overrides the FPGA0 and ARM versions, and the other four keep
    // failing.
    for (uint32_t id : {TLX_BOARD_FPGA0_VERSION, TLX_BOARD_FPGA1_VERSION, TLX_BOARD_ARM_VERSION,
                        TLX_BOARD_SCP_VERSION, TLX_BOARD_SWITCH_VERSION, TLX_BOARD_SWITCH_CONFIG_VERSION})
    {
        b.properties[id] = absent;
    }
    b.properties[TLX_BOARD_SERIAL_WORD0] = Reading::of(setup.serial[0]);
    b.properties[TLX_BOARD_SERIAL_WORD1] = Reading::of(setup.serial[1]);
    b.properties[TLX_BOARD_SERIAL_WORD2] = Reading::of(setup.serial[2]);
    b.properties[TLX_BOARD_SERIAL_WORD3] = Reading::of(setup.serial[3]);
    b.properties[TLX_BOARD_RX_CHANNEL_COUNT] = Reading::of(static_cast<uint32_t>(setup.rx_channels.size()));
    b.properties[TLX_BOARD_TX_CHANNEL_COUNT] = Reading::of(static_cast<uint32_t>(setup.tx_channels.size()));
    b.properties[TLX_SDIBRD_GENLOCK0_AVAILABLE] = Reading::of(0);
    b.properties[TLX_SDIBRD_GENLOCK1_AVAILABLE] = Reading::of(0);
    b.properties[TLX_IPBRD_IP_PRESENT] = Reading::of(setup.ip ? 1u : 0u);
    // Overrides come last and may contradict what was built: a rig can make the board report a
    // channel count other than its real one, or a failing status for it.
    for (const auto& [id, reading] : setup.board_properties)
    {
        b.properties[id] = reading;
    }

    for (auto family : {Family::core_capability, Family::sdi_capability, Family::keyer_capability,
                        Family::gateway_capability, Family::ip_capability})
    {
        // Each capability in the tables gets an entry reading 0, so one the board lacks reads as
        // "no" rather than as unknown.
        for (const auto& entry : table(family))
        {
            b.capabilities[entry.id] = Reading::of(0);
        }
    }
    if (setup.ip)
    {
        b.capabilities[TLX_IPCAP_ST2110_VIDEO] = Reading::of(1);
        b.capabilities[TLX_IPCAP_ST2110_AUDIO] = Reading::of(1);
        b.capabilities[TLX_IPCAP_ST2110_ANC] = Reading::of(1);
        b.capabilities[TLX_IPCAP_PORT_COUNT] = Reading::of(static_cast<uint32_t>(setup.ports.size()));
        b.capabilities[TLX_IPCAP_PTP] = Reading::of(setup.ptp ? 1u : 0u);
        b.capabilities[TLX_IPCAP_VLAN] = Reading::of(setup.vlans.empty() ? 0u : 1u);
    }
    for (const auto& [id, reading] : setup.capabilities)
    {
        b.capabilities[id] = reading;
    }

    // Channels and streams; indexes given by the rig first, the others in rig order.
    std::vector<StreamSetup const*> stream_setups;
    // Receive before transmit: this order fixes the positions in b.streams and with them the
    // indexes handed out below.
    build_channels(b, setup.rx_channels, Direction::rx, b.rx, stream_setups);
    build_channels(b, setup.tx_channels, Direction::tx, b.tx, stream_setups);
    // Holds (base, index) pairs, because an index has to be unique within its base and not on the
    // whole board.
    std::set<std::pair<uint32_t, uint32_t>> taken;
    for (size_t i = 0; i < b.streams.size(); ++i)
    {
        // Given indexes are reserved in a pass of their own, so that automatic numbering can't
        // take one that a later stream asks for. With three streams of one base, the last asking
        // for 0, the first two get 1 and 2.
        if (stream_setups[i]->index)
        {
            auto& s = b.streams[i];
            s.index = *stream_setups[i]->index;
            if (!taken.insert({s.base, s.index}).second)
            {
                throw ControlError("board " + std::to_string(index) + ": two streams have index " +
                                   std::to_string(s.index) + " with base " + hex32(s.base));
            }
        }
    }
    uint32_t next = 0;
    for (size_t i = 0; i < b.streams.size(); ++i)
    {
        if (!stream_setups[i]->index)
        {
            auto& s = b.streams[i];
            // Ends because the set is finite; the pair found is free, so the insert below can't
            // collide.
            while (taken.count({s.base, next}) != 0)
            {
                ++next;
            }
            s.index = next;
            taken.insert({s.base, next});
        }
    }

    if (setup.ip)
    {
        for (size_t p = 0; p < setup.ports.size(); ++p)
        {
            const auto& port = setup.ports[p];
            Interface itf;
            itf.is_port = true;
            itf.port = static_cast<uint32_t>(p);
            // The 48-bit address is split into its low 32 and high 16 bits: 02:51:7a:00:00:01
            // reads as 0x7A000001 and 0x0251.
            itf.properties[TLX_IPIF_MAC_LOW] = Reading::of(static_cast<uint32_t>(port.mac & 0xFFFFFFFFull));
            itf.properties[TLX_IPIF_MAC_HIGH] =
                Reading::of(static_cast<uint32_t>((port.mac >> 32) & 0xFFFFull));
            itf.properties[TLX_IPIF_IPV4_ADDRESS] = Reading::of(port.ipv4);
            for (const auto& [id, reading] : port.properties)
            {
                itf.properties[id] = reading;
            }
            itf.ptp_state = port.ptp_state;
            itf.ptp_locked = port.ptp_locked;
            b.interfaces[static_cast<uint32_t>(p)] = itf;
        }
        // Comes after the ports because a VLAN looks up its port in b.interfaces, and because its
        // id is checked against theirs.
        for (const auto& vlan : setup.vlans)
        {
            if (b.interfaces.count(vlan.interface_id) != 0)
            {
                // Such a record adds nothing: the port keeps the address and properties it got
                // above. Any other id already in use belongs to an earlier VLAN record or clashes
                // with a port, and is refused.
                if (vlan.interface_id < 128 && b.interfaces[vlan.interface_id].is_port)
                {
                    continue; // a record naming the port itself
                }
                throw ControlError("board " + std::to_string(index) +
                                   ": two VLAN records have interface id " +
                                   std::to_string(vlan.interface_id));
            }
            Interface itf;
            // Ids from 128 on carry the port number in the eight bits above the lowest eight, once
            // 128 is taken off: 384 - 128 = 256, and 256 >> 8 is port 1. A lower id is taken as
            // the port number itself.
            itf.port = vlan.interface_id < 128 ? vlan.interface_id : ((vlan.interface_id - 128) >> 8) & 0xFF;
            Reading mac_low = Reading::of(0);
            Reading mac_high = Reading::of(0);
            // A VLAN shows the MAC address of its port, including one the rig has overridden
            // through the port's properties. If no such port exists the record is still accepted,
            // with a MAC address of 0.
            if (auto it = b.interfaces.find(itf.port); it != b.interfaces.end() && it->second.is_port)
            {
                mac_low = it->second.properties[TLX_IPIF_MAC_LOW];
                mac_high = it->second.properties[TLX_IPIF_MAC_HIGH];
            }
            itf.properties[TLX_IPIF_MAC_LOW] = mac_low;
            itf.properties[TLX_IPIF_MAC_HIGH] = mac_high;
            itf.properties[TLX_IPIF_IPV4_ADDRESS] = Reading::of(vlan.ipv4);
            b.interfaces[vlan.interface_id] = itf;
        }
    }
    return board;
}

} // namespace tessaline::sim::detail
