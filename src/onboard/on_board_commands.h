#pragma once

// The numbered commands through which the service builds and updates the NMOS node that runs on
// a board, and their JSON encoding. Every command goes from the service to the board; the only
// thing learnt from the board is whether it accepted the command.

#include "board/IBoardHiddenInterface.h"
#include "model/IModelInterface.h"
#include "service/Configuration.h"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::halvistra
{

// Command numbers of the board's on-board NMOS call. Number 5 has no use and is never sent.
namespace on_board_command
{
constexpr std::uint32_t enable_server = 0;
constexpr std::uint32_t upload_certificate_chunk = 1;
constexpr std::uint32_t disable_server = 2;
constexpr std::uint32_t probe_support = 3;
constexpr std::uint32_t create_node = 4;
constexpr std::uint32_t create_device = 6;
constexpr std::uint32_t remove_device = 7;
constexpr std::uint32_t add_video_source = 8;
constexpr std::uint32_t remove_video_source = 9;
constexpr std::uint32_t add_audio_source = 10;
constexpr std::uint32_t remove_audio_source = 11;
constexpr std::uint32_t add_anc_source = 12;
constexpr std::uint32_t remove_anc_source = 13;
constexpr std::uint32_t add_video_flow = 14;
constexpr std::uint32_t remove_video_flow = 15;
constexpr std::uint32_t add_audio_flow = 16;
constexpr std::uint32_t remove_audio_flow = 17;
constexpr std::uint32_t add_anc_flow = 18;
constexpr std::uint32_t remove_anc_flow = 19;
constexpr std::uint32_t add_sender = 20;
constexpr std::uint32_t remove_sender = 21;
constexpr std::uint32_t add_video_receiver = 22;
constexpr std::uint32_t remove_video_receiver = 23;
constexpr std::uint32_t add_audio_receiver = 24;
constexpr std::uint32_t remove_audio_receiver = 25;
constexpr std::uint32_t add_anc_receiver = 26;
constexpr std::uint32_t remove_anc_receiver = 27;
constexpr std::uint32_t update_video_source_clock_name = 28;
constexpr std::uint32_t update_audio_source_clock_name = 29;
constexpr std::uint32_t update_anc_source_clock_name = 30;
constexpr std::uint32_t update_sender_subscription = 31;
constexpr std::uint32_t update_receiver_subscription = 32;
constexpr std::uint32_t update_sender_state = 33;
constexpr std::uint32_t update_receiver_state = 34;

// The command's name ("add_video_source"), or "unknown" for a number that is none.
const char* name(std::uint32_t command);
} // namespace on_board_command

// Serialises the request (compact text, members in key order at every level, non-ASCII texts
// unescaped), hands it to the board once and returns 0 when the board accepted it, 255 when it
// refused it or the call failed. A request holding a text that is not valid UTF-8 cannot be
// serialised: it is not sent, the result is 255 and, when a logger is given, an error names the
// command.
int send_on_board_command(IBoardHiddenInterface& board, std::uint32_t command, const nlohmann::json& request,
                          const std::shared_ptr<spdlog::logger>& logger = nullptr);
// The same, telling why the board did not accept the command; a request that cannot be
// serialised gives a negative status.
NmosCallOutcome send_on_board_request(IBoardHiddenInterface& board, std::uint32_t command,
                                      const nlohmann::json& request,
                                      const std::shared_ptr<spdlog::logger>& logger = nullptr);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(const std::uint8_t* bytes, std::size_t length);

// The pieces the requests are made of.
namespace on_board_json
{

// Lower-case 8-4-4-4-12 text.
std::string id_text(const Uuid& id);
// {"denominator": d, "numerator": n}
nlohmann::json rational(const Rational& rate);

// Enum texts; a value outside its table gets the default text ("rtp", "progressive", "bt_709",
// "sdr", "RSA").
const char* transport_text(Transport transport);
const char* interlace_mode_text(InterlaceMode mode);
const char* colorspace_text(Colorspace colorspace);
const char* transfer_characteristic_text(TransferCharacteristic characteristic);
const char* key_algorithm_text(KeyAlgorithm algorithm);

// The "transport_params" of an add command: one or two legs, as many as the longer list holds
// (one when both are empty); a leg comes from its record when there is one, else from its
// address text alone ("source_ip" for a sender, "interface_ip" for a receiver), else it is
// empty.
nlohmann::json sender_transport_params(const std::vector<std::string>& source_ips,
                                       const std::vector<SenderLegParams>& legs);
nlohmann::json receiver_transport_params(const std::vector<std::string>& interface_ips,
                                         const std::vector<ReceiverLegParams>& legs);

// The "legs" of a connection state command: as many as the longest of the four lists holds, at
// most two and possibly none. For a receiver, a source address that is empty, "0.0.0.0" or
// "255.255.255.255" stands for no source filter and is sent as null.
enum class StateSide
{
    sender,
    receiver,
};
nlohmann::json state_legs(StateSide side, const std::vector<std::string>& source_ips,
                          const std::vector<std::string>& destination_ips,
                          const std::vector<int>& source_ports, const std::vector<int>& destination_ports);

} // namespace on_board_json

} // namespace quorvane::halvistra
