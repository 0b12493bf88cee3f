/*
 * Checks the text forms of identifiers: MAC addresses printed from an integer, numbers freed of
 * leading zeros, UUIDs written and parsed, and node ids derived from a base UUID and a board
 * index. One sample UUID serves the UUID tests both as bytes and as text, so a change in byte
 * order shows as a mismatch. Derived ids are compared with those the nmos library makes from the
 * same namespace and name, so the two have to stay in step.
 */
#include "service/identifiers.h"

#include "nmos/id.h"

#include "message_of.h"

#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorvane::halvistra
{
namespace
{

using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

using test_support::message_of;

// The bytes stand in the order of the text, 12 3e 45 67 first, with no field swapped.
const Uuid sample{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                  0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};

TEST(Identifiers, MacToString)
{
    EXPECT_EQ(mac_to_string(0xA1B2C3D4E5F6ull), "a1-b2-c3-d4-e5-f6");
    EXPECT_EQ(mac_to_string(0x000102030405ull), "00-01-02-03-04-05");
    EXPECT_EQ(mac_to_string(0), "00-00-00-00-00-00");
    // Only the low 48 bits are the address.
    EXPECT_EQ(mac_to_string(0xFFFF0A0B0C0D0E0Full), "0a-0b-0c-0d-0e-0f");
    EXPECT_EQ(mac_to_string(0xFFFFFFFFFFFFFFFFull), "ff-ff-ff-ff-ff-ff");
}

// One digit has to remain, so "000" and the empty text both give "0". Only zeros at the very front
// go: " 012" begins with a space and stays whole, while "0 12" loses one character. The rest need
// not be a number, as "0A0" shows.
TEST(Identifiers, StripLeadingZeros)
{
    const std::pair<std::string, std::string> cases[] = {
        {"000", "0"}, {"", "0"},        {"00120", "120"}, {"120", "120"},
        {"0", "0"},   {" 012", " 012"}, {"0 12", " 12"},  {"0A0", "A0"},
    };
    for (const auto& [text, expected] : cases)
    {
        EXPECT_EQ(strip_leading_zeros(text), expected) << '"' << text << '"';
    }
}

TEST(Identifiers, UuidTextRoundTrip)
{
    const utility::string_t text = uuid_to_string(sample);
    EXPECT_EQ(to_utf8string(text), "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(parse_uuid(text), sample);

    Uuid all{};
    for (std::size_t n = 0; n < all.size(); ++n)
    {
        // Gives 0x00, 0x11 and so on up to 15 * 17 = 0xff, so all bytes differ and a misplaced one
        // is visible in the text.
        all[n] = static_cast<std::uint8_t>(n * 17);
    }
    EXPECT_EQ(to_utf8string(uuid_to_string(all)), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(parse_uuid(uuid_to_string(all)), all);
}

// Dashes are skipped wherever they stand, at the ends and in pairs too; what counts is 32 hex
// digits in the right order.
TEST(Identifiers, ParseUuidAcceptsCaseAndAnyDashes)
{
    for (const char* text : {"123E4567-E89B-12D3-A456-426614174000", "123e4567e89b12d3a456426614174000",
                             "-123e-4567e89b12d3a4564266141740-00--", "1-2-3-e-4567e89b12d3a456426614174000"})
    {
        EXPECT_EQ(parse_uuid(to_string_t(text)), sample) << text;
    }
}

// The length is checked without the dashes and before the digits: the braces make 34 characters,
// which is reported as a wrong length and not as a bad digit.
TEST(Identifiers, ParseUuidFailures)
{
    struct Case
    {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-42661417400", "Invalid UUID string length"},   // 31 digits
        {"123e4567-e89b-12d3-a456-4266141740000", "Invalid UUID string length"}, // 33 digits
        {"", "Invalid UUID string length"},
        {"--------", "Invalid UUID string length"},
        {"{123e4567-e89b-12d3-a456-426614174000}", "Invalid UUID string length"},
        {"zz3e4567-e89b-12d3-a456-426614174000", "invalid stoul argument"},
        // Half a pair that is no digit is refused too, rather than read as a shorter number.
        {"1z3e4567-e89b-12d3-a456-426614174000", "invalid stoul argument"},
        {"+13e4567-e89b-12d3-a456-426614174000", "invalid stoul argument"},
        {" 13e4567-e89b-12d3-a456-426614174000", "invalid stoul argument"},
        {"123e4567-e89b-12d3-a456-42661417400\xc3", "invalid stoul argument"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { parse_uuid(to_string_t(c.text)); }), c.message)
            << c.text;
    }
}

// The same base and index give the same id on each call, and a change in either gives another id.
TEST(Identifiers, BoardNodeIds)
{
    const Uuid board0 = make_board_node_id(sample, 0);
    const Uuid board1 = make_board_node_id(sample, 1);
    EXPECT_NE(board0, board1);
    EXPECT_EQ(make_board_node_id(sample, 0), board0);
    EXPECT_NE(board0, sample);
    EXPECT_NE(make_board_node_id(Uuid{}, 0), board0);

    // The id is the kit's name-based id of "board-node-<index>" in the base id's namespace.
    const utility::string_t name_space = to_string_t("123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(uuid_to_string(board1), nmos::make_repeatable_id(name_space, to_string_t("board-node-1")));
    // The largest 32-bit index must appear in the name as an unsigned number, not as -1.
    EXPECT_EQ(uuid_to_string(make_board_node_id(sample, 4294967295u)),
              nmos::make_repeatable_id(name_space, to_string_t("board-node-4294967295")));
    // Name-based ids carry version 5 and the RFC 4122 variant.
    EXPECT_EQ(board0[6] >> 4, 5);
    // The mask keeps the top two bits, which must be binary 10; the lower six belong to the hash
    // and may have any value.
    EXPECT_EQ(board0[8] & 0xC0, 0x80);
}

} // namespace
} // namespace quorvane::halvistra
