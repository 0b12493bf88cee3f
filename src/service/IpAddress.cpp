/*
 * Holds IPv4 and IPv6 addresses in one network-order byte array and converts them to and from text
 * and host-order integers. The factories and parse fill a zeroed IpAddress, and IPv4 sets just its
 * first four bytes; equality compares all sixteen, so the unused ones must stay zero. IPv4 text is
 * built by Ipv4Text, which to_string reaches through to_ulong, while IPv6 text goes through the C
 * library.
 */
#include "service/IpAddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <stdexcept>

namespace quorvane::halvistra
{

IpAddress IpAddress::from_ipv4_bytes(const std::array<std::uint8_t, 4>& network_order)
{
    IpAddress address;
    address.family = ipv4;
    std::memcpy(address.bytes.data(), network_order.data(), network_order.size());
    return address;
}

IpAddress IpAddress::from_ipv4_ulong(std::uint32_t host_order)
{
    // Each cast keeps the low eight bits after the shift: 0xC0A80001 gives 192, 168, 0, 1,
    // whatever the machine's byte order.
    return from_ipv4_bytes(
        {static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
         static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
}

IpAddress IpAddress::from_ipv6_bytes(const std::array<std::uint8_t, 16>& network_order)
{
    IpAddress address;
    address.family = ipv6;
    address.bytes = network_order;
    return address;
}

IpAddress IpAddress::parse(const std::string& text)
{
    // inet_pton reads a C string: a text with an embedded NUL would be judged by its first part
    // only, so such a text is refused as a whole.
    const bool has_nul = text.find('\0') != std::string::npos;
    IpAddress address;
    if (is_ipv6_text(text))
    {
        address.family = ipv6;
        if (has_nul || inet_pton(AF_INET6, text.c_str(), address.bytes.data()) != 1)
        {
            throw std::invalid_argument("Invalid IPv6 address: " + text);
        }
        return address;
    }
    address.family = ipv4;
    // inet_pton writes four bytes here, so bytes 4 to 15 keep their zeros. A host name or an empty
    // text has no colon and is therefore reported as an invalid IPv4 address.
    if (has_nul || inet_pton(AF_INET, text.c_str(), address.bytes.data()) != 1)
    {
        throw std::invalid_argument("Invalid IPv4 address: " + text);
    }
    return address;
}

std::string IpAddress::to_string() const
{
    if (family == ipv4)
    {
        // Dotted decimal is all inet_ntop would write, and it cannot fail for four bytes.
        return std::string(Ipv4Text(to_ulong()).view());
    }
    char buffer[65] = {};
    if (inet_ntop(AF_INET6, bytes.data(), buffer, sizeof(buffer)) == nullptr)
    {
        throw std::runtime_error("Failed to format IPv6 address");
    }
    return buffer;
}

std::uint32_t IpAddress::to_ulong() const
{
    if (family != ipv4)
    {
        throw std::runtime_error("Cannot convert IPv6 address to IPv4 ULONG");
    }
    // Widened before the shift: a plain uint8_t is promoted to signed int, where a first byte of
    // 128 or more would not fit after << 24.
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

bool IpAddress::is_multicast() const
{
    if (family == ipv4)
    {
        // First bytes 224 to 239 share the top bits 1110: 239 is 0xEF, and 0xEF & 0xF0 is 0xE0.
        return (bytes[0] & 0xF0) == 0xE0;
    }
    return bytes[0] == 0xFF;
}

Ipv4Text::Ipv4Text(std::uint32_t host_order)
{
    char* out = text_.data();
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        const auto octet = static_cast<unsigned>((host_order >> shift) & 0xFFu);
        if (octet >= 100)
        {
            *out++ = static_cast<char>('0' + octet / 100);
        }
        // Tests the whole octet, not the tens digit, so the inner zero of 105 is written: 105 / 10
        // is 10, and % 10 drops the hundreds to leave 0.
        if (octet >= 10)
        {
            *out++ = static_cast<char>('0' + octet / 10 % 10);
        }
        *out++ = static_cast<char>('0' + octet % 10);
        if (shift != 0)
        {
            *out++ = '.';
        }
    }
    size_ = static_cast<std::size_t>(out - text_.data());
}

bool operator==(const IpAddress& a, const IpAddress& b)
{
    // Every non-zero family is IPv6, so compare by kind rather than by the raw number.
    return (a.family == IpAddress::ipv4) == (b.family == IpAddress::ipv4) && a.bytes == b.bytes;
}

bool operator!=(const IpAddress& a, const IpAddress& b)
{
    return !(a == b);
}

std::string ipv4_to_string(std::uint32_t host_order)
{
    return std::string(Ipv4Text(host_order).view());
}

bool is_ipv4_multicast(std::uint32_t host_order)
{
    return (host_order & 0xF0000000u) == 0xE0000000u;
}

bool is_ipv6_text(const std::string& text)
{
    return text.find(':') != std::string::npos;
}

} // namespace quorvane::halvistra
