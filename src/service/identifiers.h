#pragma once

#include <array>
#include <cpprest/details/basic_types.h>
#include <cstdint>
#include <string>

namespace quorvane::halvistra
{

// An NMOS id as 16 bytes in the order of its text: the first two hexadecimal digits are byte 0.
using Uuid = std::array<std::uint8_t, 16>;

// The low 48 bits of the value, first byte of the text in bits 47-40, as "a1-b2-c3-d4-e5-f6".
std::string mac_to_string(std::uint64_t mac);

// Removes every leading '0'; an empty or all-zero text gives "0".
std::string strip_leading_zeros(const std::string& text);

// Accepts any placement of '-' as long as 32 hexadecimal digits remain, in either case.
// Throws std::invalid_argument "Invalid UUID string length" or "invalid stoul argument".
Uuid parse_uuid(const utility::string_t& text);

// Lower-case 8-4-4-4-12 text, 36 characters.
utility::string_t uuid_to_string(const Uuid& id);

// The node id of one board in on-board mode: the name-based id of "board-node-<index>" in the
// namespace of the base node id. Stable for the same base id and board index.
Uuid make_board_node_id(const Uuid& base_node_id, unsigned int board_index);

} // namespace quorvane::halvistra
