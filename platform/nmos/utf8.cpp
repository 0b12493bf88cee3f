/*
 * Decodes one UTF-8 sequence: the lead byte sets the length, its payload bits and the smallest
 * code point that length may carry, then the continuation bytes are folded in and the result is
 * range-checked.
 */
#include "nmos/utf8.h"

#include <cstdint>

namespace nmos
{
namespace details
{

std::size_t utf8_sequence_length(std::string_view text, std::size_t i)
{
    // i must be below text.size(), as this byte is read before the length check.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
    {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    if ((c & 0xe0) == 0xc0)
    {
        length = 2;
        code = c & 0x1f;
        minimum = 0x80;
    }
    else if ((c & 0xf0) == 0xe0)
    {
        length = 3;
        code = c & 0x0f;
        minimum = 0x800;
    }
    else if ((c & 0xf8) == 0xf0)
    {
        length = 4;
        code = c & 0x07;
        minimum = 0x10000;
    }
    else
    {
        return 0;
    }
    if (text.size() - i < length)
    {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k)
    {
        const auto continuation = static_cast<unsigned char>(text[i + k]);
        if ((continuation & 0xc0) != 0x80)
        {
            return 0;
        }
        code = (code << 6) | (continuation & 0x3f);
    }
    // C0 80 decodes to 0, below 0x80, so it is refused as overlong.
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
    {
        return 0;
    }
    return length;
}

} // namespace details
} // namespace nmos
