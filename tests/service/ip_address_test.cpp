/*
 * Checks that IP addresses keep one meaning across their three forms: text, raw bytes and a 32-bit
 * host-order number. Each test builds an address through parse or one of the from_ functions, then
 * reads it back through to_string, to_ulong or is_multicast. The system's inet_ntop serves as the
 * reference for IPv4 text. Failure tests pin down the exception type and its exact wording, so
 * rewording a message in the library breaks them. The tests share no state and can run in any
 * order.
 */
#include "service/IpAddress.h"

#include "message_of.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorvane::halvistra
{
namespace
{

// The octets fill the first four places in reading order and the other twelve stay zero. Comparing
// against the whole array therefore also checks that an IPv4 address leaves nothing in the tail.
std::array<std::uint8_t, 16> ipv4_bytes(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return {a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

using test_support::message_of;

TEST(IpAddress, ParsesMulticastIpv4AndConvertsToHostOrder)
{
    const IpAddress address = IpAddress::parse("239.1.2.3");
    EXPECT_EQ(address.family, IpAddress::ipv4);
    EXPECT_EQ(address.bytes, ipv4_bytes(239, 1, 2, 3));
    EXPECT_EQ(address.to_ulong(), 0xEF010203u);
    EXPECT_TRUE(address.is_multicast());
    EXPECT_EQ(address.to_string(), "239.1.2.3");
}

TEST(IpAddress, HostOrderValueRoundTrips)
{
    for (std::uint32_t value : {0u, 0x7F000001u, 0xC0A80001u, 0xE0000000u, 0xFFFFFFFFu, 0x01020304u})
    {
        const IpAddress address = IpAddress::from_ipv4_ulong(value);
        EXPECT_EQ(address.to_ulong(), value);
        // Parsing the written text must give back an equal address, so to_string and parse are
        // checked as inverses for each of these values.
        EXPECT_EQ(IpAddress::parse(address.to_string()), address);
        EXPECT_EQ(ipv4_to_string(value), address.to_string());
    }
    EXPECT_EQ(IpAddress::from_ipv4_ulong(0xC0A80001u).bytes, ipv4_bytes(192, 168, 0, 1));
    EXPECT_EQ(ipv4_to_string(0xC0A80001u), "192.168.0.1");
}

// The text is made without inet_ntop; it must still be exactly what inet_ntop writes, for every
// octet value (one, two and three digits, zeros) in every position.
TEST(IpAddress, Ipv4TextIsWhatInetNtopWrites)
{
    for (int position = 0; position < 4; ++position)
    {
        for (std::uint32_t octet = 0; octet < 256; ++octet)
        {
            for (const std::uint32_t others : {0x00000000u, 0xFFFFFFFFu, 0x0A0A0A0Au})
            {
                // Position 0 is the leftmost octet and sits in the top byte: the shift is 24 for
                // position 0 and 0 for position 3.
                const int shift = 8 * (3 - position);
                // Clears one byte of the background value and puts the tested octet there. With
                // position 1, octet 5 and others 0x0A0A0A0A, the shift is 16 and the value is
                // 0x0A050A0A, or 10.5.10.10.
                const std::uint32_t value = (others & ~(0xFFu << shift)) | (octet << shift);
                // inet_ntop reads its input in network order, so the bytes are split off from the
                // top down instead of passing the host-order integer's memory.
                const std::array<std::uint8_t, 4> bytes = {
                    static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
                char expected[INET_ADDRSTRLEN] = {};
                ASSERT_NE(inet_ntop(AF_INET, bytes.data(), expected, sizeof(expected)), nullptr);
                EXPECT_EQ(IpAddress::from_ipv4_ulong(value).to_string(), expected);
                EXPECT_EQ(Ipv4Text(value).view(), expected);
            }
        }
    }
}

TEST(IpAddress, FromBytes)
{
    const IpAddress v4 = IpAddress::from_ipv4_bytes({10, 0, 0, 7});
    EXPECT_EQ(v4.family, IpAddress::ipv4);
    EXPECT_EQ(v4.bytes, ipv4_bytes(10, 0, 0, 7));
    EXPECT_EQ(v4.to_string(), "10.0.0.7");

    const IpAddress v6 = IpAddress::from_ipv6_bytes({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(v6.family, IpAddress::ipv6);
    EXPECT_EQ(v6.to_string(), "ff02::1");
    EXPECT_TRUE(v6.is_multicast());
}

TEST(IpAddress, Ipv6)
{
    const IpAddress multicast = IpAddress::parse("ff02::1");
    EXPECT_EQ(multicast.family, IpAddress::ipv6);
    EXPECT_TRUE(multicast.is_multicast());

    const IpAddress loopback = IpAddress::parse("::1");
    EXPECT_EQ(loopback.family, IpAddress::ipv6);
    EXPECT_FALSE(loopback.is_multicast());
    EXPECT_EQ(loopback.to_string(), "::1");

    for (const IpAddress& address : {multicast, loopback})
    {
        // The 128-bit address has no ULONG form, so the conversion must throw rather than return
        // part of it.
        EXPECT_EQ(message_of<std::runtime_error>([&] { address.to_ulong(); }),
                  "Cannot convert IPv6 address to IPv4 ULONG");
    }
    // The text form is the compressed lower-case one.
    EXPECT_EQ(IpAddress::parse("FE80:0:0:0:0:0:0:ABCD").to_string(), "fe80::abcd");
}

TEST(IpAddress, AnyNonZeroFamilyIsIpv6)
{
    IpAddress address = IpAddress::parse("ff02::1");
    // Only the family changes, while the bytes stay those of ff02::1. The same results as before
    // show that a value other than 0 is handled as IPv6.
    address.family = 7;
    EXPECT_TRUE(address.is_multicast());
    EXPECT_EQ(address.to_string(), "ff02::1");
    EXPECT_THROW(address.to_ulong(), std::runtime_error);
}

TEST(IpAddress, ParseFailuresNameTheText)
{
    struct Case
    {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "Invalid IPv4 address: "},
        {"256.1.1.1", "Invalid IPv4 address: 256.1.1.1"},
        {"1.2.3", "Invalid IPv4 address: 1.2.3"},
        {" 1.2.3.4", "Invalid IPv4 address:  1.2.3.4"},
        {"1.2.3.4 ", "Invalid IPv4 address: 1.2.3.4 "},
        {"localhost", "Invalid IPv4 address: localhost"},
        // A NUL inside the text is refused (what() shows the message up to the NUL).
        {std::string("1.2.3.4\0x", 9), "Invalid IPv4 address: 1.2.3.4"},
        // A colon makes it IPv6, whatever else the text holds.
        {"1.2.3.4:80", "Invalid IPv6 address: 1.2.3.4:80"},
        {":", "Invalid IPv6 address: :"},
        {"ff02::1::2", "Invalid IPv6 address: ff02::1::2"},
        {"gg::1", "Invalid IPv6 address: gg::1"},
    };
    for (const Case& c : cases)
    {
        // Streaming the text names the failing row, since the rows share this one assertion.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { IpAddress::parse(c.text); }), c.message) << c.text;
    }
}

TEST(IpAddress, Ipv4MulticastBoundaries)
{
    struct Case
    {
        const char* text;
        bool multicast;
    };
    const Case cases[] = {
        {"223.255.255.255", false}, {"224.0.0.0", true}, {"239.255.255.255", true},
        {"240.0.0.0", false},       {"0.0.0.0", false},  {"255.255.255.255", false},
    };
    for (const Case& c : cases)
    {
        const IpAddress address = IpAddress::parse(c.text);
        EXPECT_EQ(is_ipv4_multicast(address.to_ulong()), c.multicast) << c.text;
        EXPECT_EQ(address.is_multicast(), c.multicast) << c.text;
    }
}

TEST(IpAddress, Ipv6TextIsAnyTextWithAColon)
{
    EXPECT_TRUE(is_ipv6_text("::1"));
    // Only the colon counts here. Whether the text is a valid address is left to parse, which
    // refuses such text with the IPv6 message.
    EXPECT_TRUE(is_ipv6_text("not an address:"));
    EXPECT_FALSE(is_ipv6_text("192.168.0.1"));
    EXPECT_FALSE(is_ipv6_text(""));
}

} // namespace
} // namespace quorvane::halvistra
