#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::halvistra
{

// One IPv4 or IPv6 address as a value. The board SDK hands IPv4 addresses around as 32-bit
// integers in host order whose most significant byte is the first number of the dotted text;
// the conversions below are the only place that knows this.
struct IpAddress
{
    static constexpr int ipv4 = 0;
    static constexpr int ipv6 = 1;

    // 0 for IPv4; every other value is treated as IPv6.
    int family = ipv4;
    // Network order. An IPv4 address uses the first four bytes and keeps the others zero.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress from_ipv4_bytes(const std::array<std::uint8_t, 4>& network_order);
    // Bits 31-24 of the value become byte 0.
    static IpAddress from_ipv4_ulong(std::uint32_t host_order);
    static IpAddress from_ipv6_bytes(const std::array<std::uint8_t, 16>& network_order);

    // A text holding a colon is IPv6, every other text IPv4; the whole text must be an address.
    // Throws std::invalid_argument "Invalid IPv6 address: <text>" / "Invalid IPv4 address: <text>".
    static IpAddress parse(const std::string& text);

    // Dotted decimal for IPv4, the compressed lower-case form for IPv6.
    // Throws std::runtime_error "Failed to format IPv4 address" / "Failed to format IPv6 address".
    std::string to_string() const;

    // Byte 0 in bits 31-24. Throws std::runtime_error "Cannot convert IPv6 address to IPv4 ULONG".
    std::uint32_t to_ulong() const;

    // IPv4: 224.0.0.0 to 239.255.255.255; IPv6: ff00::/8.
    bool is_multicast() const;

    bool is_ipv4() const { return family == ipv4; }
};

// The dotted text of an IPv4 address (the text IpAddress::to_string gives), held in place: the
// poll makes one for every address of every stream leg it refreshes, so it neither goes through
// the C library's formatted output nor touches the heap.
class Ipv4Text
{
public:
    explicit Ipv4Text(std::uint32_t host_order);

    std::string_view view() const { return std::string_view(text_.data(), size_); }

private:
    std::array<char, 16> text_{}; // "255.255.255.255" at most
    std::size_t size_ = 0;
};

bool operator==(const IpAddress& a, const IpAddress& b);
bool operator!=(const IpAddress& a, const IpAddress& b);

// Dotted text of a host-order IPv4 value.
std::string ipv4_to_string(std::uint32_t host_order);

// True for 224.0.0.0 to 239.255.255.255, both ends included.
bool is_ipv4_multicast(std::uint32_t host_order);

// True when the text holds a colon; nothing else is examined.
bool is_ipv6_text(const std::string& text);

} // namespace quorvane::halvistra
