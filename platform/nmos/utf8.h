#pragma once

#include <cstddef>
#include <string_view>

namespace nmos
{
namespace details
{

// Length of the well-formed UTF-8 sequence that starts at byte i of the text (1 to 4), or 0 when the
// bytes there are not one: a stray continuation byte, a cut-off sequence, an overlong form, a
// surrogate or a value above U+10FFFF. Both the JSON writer and the SDP parser rely on this one rule.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

} // namespace details
} // namespace nmos
