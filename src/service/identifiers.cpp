/*
 * Turns MAC numbers and 16-byte ids into lower-case hexadecimal text and reads id text back into
 * bytes. Both writers build their text one byte at a time through append_hex_byte, and the reader
 * takes its digits through hex_value. Deriving a board's node id uses both directions: the base id
 * is written as text, the NMOS library makes a name-based id from it, and the result is parsed
 * back. No state is kept between calls.
 */
#include "service/identifiers.h"

#include "nmos/id.h"

#include <cpprest/asyncrt_utils.h>
#include <stdexcept>

namespace quorvane::halvistra
{

namespace
{

constexpr char hex_digits[] = "0123456789abcdef";

// Gives -1 for any other character, which the caller must test before it shifts the value.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_hex_byte(std::string& out, std::uint8_t byte)
{
    out.push_back(hex_digits[byte >> 4]);
    out.push_back(hex_digits[byte & 0x0F]);
}

} // namespace

std::string mac_to_string(std::uint64_t mac)
{
    std::string text;
    text.reserve(17);
    // Shifts run 40, 32, down to 0; the cast keeps the low eight bits, so bits 48-63 never show.
    for (int shift = 40; shift >= 0; shift -= 8)
    {
        if (shift != 40)
        {
            text.push_back('-');
        }
        append_hex_byte(text, static_cast<std::uint8_t>(mac >> shift));
    }
    return text;
}

std::string strip_leading_zeros(const std::string& text)
{
    const auto first = text.find_first_not_of('0');
    if (first == std::string::npos)
    {
        return "0";
    }
    return text.substr(first);
}

Uuid parse_uuid(const utility::string_t& text)
{
    std::string digits;
    for (char c : utility::conversions::to_utf8string(text))
    {
        if (c != '-')
        {
            digits.push_back(c);
        }
    }
    // Counts whatever is not a dash, so a wrong character passes here and fails in the loop; the
    // check also keeps index 2 * n + 1 in range.
    if (digits.size() != 32)
    {
        throw std::invalid_argument("Invalid UUID string length");
    }
    Uuid id{};
    for (std::size_t n = 0; n < id.size(); ++n)
    {
        // Both characters of a pair must be hexadecimal digits: a lenient number conversion would
        // read "1z", " 1" or "+1" as a byte and turn a damaged id into a different, valid-looking one.
        const int high = hex_value(digits[2 * n]);
        const int low = hex_value(digits[2 * n + 1]);
        if (high < 0 || low < 0)
        {
            throw std::invalid_argument("invalid stoul argument");
        }
        // For example, "a1" gives (10 << 4) | 1, which is 0xa1.
        id[n] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return id;
}

utility::string_t uuid_to_string(const Uuid& id)
{
    std::string text;
    text.reserve(36);
    for (std::size_t n = 0; n < id.size(); ++n)
    {
        if (n == 4 || n == 6 || n == 8 || n == 10)
        {
            text.push_back('-');
        }
        append_hex_byte(text, id[n]);
    }
    return utility::conversions::to_string_t(text);
}

Uuid make_board_node_id(const Uuid& base_node_id, unsigned int board_index)
{
    const utility::string_t name_space = uuid_to_string(base_node_id);
    const utility::string_t name =
        utility::conversions::to_string_t("board-node-" + std::to_string(board_index));
    return parse_uuid(nmos::make_repeatable_id(name_space, name));
}

} // namespace quorvane::halvistra
