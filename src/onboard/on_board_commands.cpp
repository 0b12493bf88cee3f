/*
 * Turns requests for a board's NMOS node into compact JSON text and hands them to the board's
 * numbered command call. The on_board_json functions supply the pieces of a request;
 * send_on_board_request serialises the whole and passes it on, and send_on_board_command reduces
 * the outcome to done or failed. Leg lists are cut to max_legs, and enum values become fixed
 * words. Nothing is kept between calls, and a request that cannot be serialised stops before the
 * board is reached.
 */
#include "onboard/on_board_commands.h"

#include <cpprest/asyncrt_utils.h>

#include <algorithm>

namespace quorvane::halvistra
{

namespace on_board_command
{

const char* name(std::uint32_t command)
{
    // The index is the command number, so the entries must keep the order of the constants in the
    // header. The "unknown" at index 5 holds the place of the unused number; without it number 6,
    // create_device, would be logged as remove_device.
    static const char* const names[] = {
        "enable_server",
        "upload_certificate_chunk",
        "disable_server",
        "probe_support",
        "create_node",
        "unknown",
        "create_device",
        "remove_device",
        "add_video_source",
        "remove_video_source",
        "add_audio_source",
        "remove_audio_source",
        "add_anc_source",
        "remove_anc_source",
        "add_video_flow",
        "remove_video_flow",
        "add_audio_flow",
        "remove_audio_flow",
        "add_anc_flow",
        "remove_anc_flow",
        "add_sender",
        "remove_sender",
        "add_video_receiver",
        "remove_video_receiver",
        "add_audio_receiver",
        "remove_audio_receiver",
        "add_anc_receiver",
        "remove_anc_receiver",
        "update_video_source_clock_name",
        "update_audio_source_clock_name",
        "update_anc_source_clock_name",
        "update_sender_subscription",
        "update_receiver_subscription",
        "update_sender_state",
        "update_receiver_state",
    };
    // The last entry is number 34, so 35 and above give "unknown" instead of reading past the
    // table.
    return command < std::size(names) ? names[command] : "unknown";
}

} // namespace on_board_command

int send_on_board_command(IBoardHiddenInterface& board, std::uint32_t command, const nlohmann::json& request,
                          const std::shared_ptr<spdlog::logger>& logger)
{
    // The board's status and message are dropped here; a caller that needs the reason uses
    // send_on_board_request.
    return send_on_board_request(board, command, request, logger).accepted() ? model_status::done
                                                                             : model_status::failed;
}

NmosCallOutcome send_on_board_request(IBoardHiddenInterface& board, std::uint32_t command,
                                      const nlohmann::json& request,
                                      const std::shared_ptr<spdlog::logger>& logger)
{
    std::string text;
    try
    {
        // The library's defaults: compact, non-ASCII unescaped, invalid UTF-8 refused.
        text = request.dump();
    }
    catch (const nlohmann::json::exception& e)
    {
        // Sending a repaired text would put something on the board that nobody configured.
        if (logger)
        {
            logger->error(
                "[OnBoardModelInterface] Command {} ({}) not sent: its request holds a text that is not "
                "valid UTF-8 ({})",
                command, on_board_command::name(command), e.what());
        }
        // The exception ends here, so a bad text reaches the caller as an outcome that is not
        // accepted, with the library's message as the reason.
        return {-1, e.what()};
    }
    return board.nmos_command(command, text);
}

// Takes three bytes at a time as 24 bits and reads them as four 6-bit indexes into the alphabet:
// 0x4D 0x61 0x6E gives 19, 22, 5 and 46, which is "TWFu". A length of 0 reads no byte and gives an
// empty text.
std::string base64_encode(const std::uint8_t* bytes, std::size_t length)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Rounds up to whole groups, so 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, padding
    // included.
    text.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += alphabet[(group >> 6) & 0x3F];
        text += alphabet[group & 0x3F];
    }
    const std::size_t rest = length - i;
    if (rest == 1)
    {
        // One byte fills 8 of the 12 bits that two characters hold, and the low four stay zero:
        // 0x4D gives "TQ==".
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += "==";
    }
    else if (rest == 2)
    {
        // Two bytes fill 16 of the 18 bits that three characters hold, so one "=" completes the
        // group: 0x4D 0x61 gives "TWE=".
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += alphabet[(group >> 6) & 0x3F];
        text += '=';
    }
    return text;
}

namespace on_board_json
{

namespace
{

// Upper limit for add and state commands alike; further addresses, ports or records are dropped
// without an error.
constexpr std::size_t max_legs = 2;

bool receiver_source_is_unset(const std::string& text)
{
    return text.empty() || text == "0.0.0.0" || text == "255.255.255.255";
}

} // namespace

std::string id_text(const Uuid& id)
{
    return utility::conversions::to_utf8string(uuid_to_string(id));
}

// The fraction is not reduced here: 50/2 goes out as 50 and 2.
nlohmann::json rational(const Rational& rate)
{
    return nlohmann::json{{"numerator", rate.numerator}, {"denominator", rate.denominator}};
}

// The enums are compared as their byte value, so that a value that no enumerator names gets
// the default text instead of being refused.
const char* transport_text(Transport transport)
{
    switch (static_cast<std::uint8_t>(transport))
    {
    case 1:
        return "rtp_mcast";
    case 2:
        return "rtp_ucast";
    case 3:
        return "dash";
    case 4:
        return "websocket";
    default:
        return "rtp";
    }
}

const char* interlace_mode_text(InterlaceMode mode)
{
    switch (static_cast<std::uint8_t>(mode))
    {
    case 1:
        return "interlaced_tff";
    case 2:
        return "interlaced_bff";
    case 3:
        return "interlaced_psf";
    default:
        return "progressive";
    }
}

// Value 0 has a text of its own here, unlike in the transport, interlace and transfer tables,
// where 0 takes the default. The default covers 1 and everything above 3.
const char* colorspace_text(Colorspace colorspace)
{
    switch (static_cast<std::uint8_t>(colorspace))
    {
    case 0:
        return "bt_601";
    case 2:
        return "bt_2020";
    case 3:
        return "bt_2100";
    default:
        return "bt_709";
    }
}

const char* transfer_characteristic_text(TransferCharacteristic characteristic)
{
    switch (static_cast<std::uint8_t>(characteristic))
    {
    case 1:
        return "hlg";
    case 2:
        return "pq";
    default:
        return "sdr";
    }
}

const char* key_algorithm_text(KeyAlgorithm algorithm)
{
    return static_cast<std::uint8_t>(algorithm) == 0 ? "ECDSA" : "RSA";
}

namespace
{

// The lower bound of 1 makes an add command carry a leg even when both lists are empty. Three
// addresses and one record give max 3, cut to 2.
std::size_t add_leg_count(std::size_t address_count, std::size_t record_count)
{
    return std::clamp<std::size_t>(std::max(address_count, record_count), 1, max_legs);
}

nlohmann::json sender_leg(const SenderLegParams& leg)
{
    // Starts as an object because a default json value is null: a record with no member present
    // must give {}, not null. Each key is written only when its member is present, so a value
    // nobody set is left out rather than sent as a default.
    nlohmann::json json = nlohmann::json::object();
    if (leg.source_ip.present)
    {
        json["source_ip"] = leg.source_ip.value;
    }
    if (leg.destination_ip.present)
    {
        json["destination_ip"] = leg.destination_ip.value;
    }
    if (leg.source_port.present)
    {
        json["source_port"] = leg.source_port.value;
    }
    if (leg.destination_port.present)
    {
        json["destination_port"] = leg.destination_port.value;
    }
    if (leg.rtp_enabled.present)
    {
        json["rtp_enabled"] = leg.rtp_enabled.value;
    }
    return json;
}

// Follows the rule of sender_leg: absent members leave no key, and a record with none present
// gives {}.
nlohmann::json receiver_leg(const ReceiverLegParams& leg)
{
    nlohmann::json json = nlohmann::json::object();
    if (leg.interface_ip.present)
    {
        json["interface_ip"] = leg.interface_ip.value;
    }
    if (leg.multicast_ip.present)
    {
        json["multicast_ip"] = leg.multicast_ip.value;
    }
    if (leg.source_ip.present)
    {
        json["source_ip"] = leg.source_ip.value;
    }
    if (leg.destination_port.present)
    {
        json["destination_port"] = leg.destination_port.value;
    }
    if (leg.rtp_enabled.present)
    {
        json["rtp_enabled"] = leg.rtp_enabled.value;
    }
    return json;
}

} // namespace

// A record replaces the address at its index and is not merged with it, so a record without
// source_ip leaves that key out even when source_ips has an entry there. With two addresses and
// one record, leg 0 comes from the record and leg 1 is the second address with rtp_enabled true.
nlohmann::json sender_transport_params(const std::vector<std::string>& source_ips,
                                       const std::vector<SenderLegParams>& legs)
{
    nlohmann::json params = nlohmann::json::array();
    const std::size_t count = add_leg_count(source_ips.size(), legs.size());
    for (std::size_t i = 0; i < count; ++i)
    {
        if (i < legs.size())
        {
            params.push_back(sender_leg(legs[i]));
        }
        else if (i < source_ips.size())
        {
            params.push_back(nlohmann::json{{"source_ip", source_ips[i]}, {"rtp_enabled", true}});
        }
        else
        {
            params.push_back(nlohmann::json::object());
        }
    }
    return params;
}

nlohmann::json receiver_transport_params(const std::vector<std::string>& interface_ips,
                                         const std::vector<ReceiverLegParams>& legs)
{
    nlohmann::json params = nlohmann::json::array();
    const std::size_t count = add_leg_count(interface_ips.size(), legs.size());
    for (std::size_t i = 0; i < count; ++i)
    {
        if (i < legs.size())
        {
            params.push_back(receiver_leg(legs[i]));
        }
        else if (i < interface_ips.size())
        {
            params.push_back(nlohmann::json{{"interface_ip", interface_ips[i]}, {"rtp_enabled", true}});
        }
        else
        {
            params.push_back(nlohmann::json::object());
        }
    }
    return params;
}

// The lists may differ in length; a leg leaves out the keys whose list is too short. Two source
// addresses and one destination port give leg 0 both keys and leg 1 only its source_ip. Unlike
// add_leg_count there is no lower bound, so four empty lists give [].
nlohmann::json state_legs(StateSide side, const std::vector<std::string>& source_ips,
                          const std::vector<std::string>& destination_ips,
                          const std::vector<int>& source_ports, const std::vector<int>& destination_ports)
{
    const std::size_t count = std::min(max_legs, std::max({source_ips.size(), destination_ips.size(),
                                                           source_ports.size(), destination_ports.size()}));
    nlohmann::json legs = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i)
    {
        nlohmann::json leg{{"rtp_enabled", true}};
        if (i < source_ips.size())
        {
            if (side == StateSide::receiver && receiver_source_is_unset(source_ips[i]))
            {
                leg["source_ip"] = nullptr;
            }
            else
            {
                leg["source_ip"] = source_ips[i];
            }
        }
        if (i < destination_ips.size())
        {
            leg["destination_ip"] = destination_ips[i];
        }
        if (i < source_ports.size())
        {
            leg["source_port"] = source_ports[i];
        }
        if (i < destination_ports.size())
        {
            leg["destination_port"] = destination_ports[i];
        }
        legs.push_back(std::move(leg));
    }
    return legs;
}

} // namespace on_board_json

} // namespace quorvane::halvistra
