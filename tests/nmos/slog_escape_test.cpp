// The one helper through which every text that came from a client or a peer is written into a log
// line: escaped, and bounded.

#include <gtest/gtest.h>

#include <string>

#include "nmos/slog.h"
#include "server_fixture.h"

namespace
{

using server_test::holds_no_control;

TEST(EscapeClientText, WritesControlsAndTheBackslashAsEscapesAndKeepsEverythingElse)
{
    const struct
    {
        const char* name;
        // A std::string, because the NUL row needs an explicit length of 3; built from the bare
        // literal it would end after "a".
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "application/sdp", "application/sdp"},
        {"empty", "", ""},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"terminal escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"NUL inside the text", std::string("a\0b", 3), "a\\x00b"},
        {"other C0 controls", "\x01\x07\x08\x0b\x0c\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        // Without this, a client could send the two characters \ and n and have them read as an
        // escaped line end.
        {"backslash", "a\\nb", "a\\\\nb"},
        {"C1 next line (U+0085)", "a\xc2\x85z", "a\\u0085z"},
        {"C1 control sequence introducer (U+009B)",
         "\xc2\x9b"
         "31m",
         "\\u009b31m"},
        {"first and last C1 code points", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        {"no-break space (U+00A0) is no control", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"other UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
        {"printable ASCII kept", " !\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~",
         " !\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"},
        // Bytes that are not UTF-8: a lone 0x9b is a control sequence introducer to an 8-bit
        // terminal, and none of them may reach a log that readers take as UTF-8.
        {"lone C1 byte",
         "a\x9b"
         "2Jz",
         "a\\x9b2Jz"},
        {"lone byte above the C1 range", "a\xffz", "a\\xffz"},
        {"sequence cut off by the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"sequence cut off by ASCII", "\xe2\x82z", "\\xe2\\x82z"},
        {"overlong form of '/'", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(slog::escape_client_text(c.in), c.out) << c.name;
    }
}

TEST(EscapeClientText, NoControlCharacterOfAnyKindSurvives)
{
    for (int c = 0; c < 0x20; ++c)
    {
        // The count-and-character constructor keeps a NUL, so the first round really tests one.
        const std::string text = "x" + std::string(1, static_cast<char>(c)) + "y";
        EXPECT_TRUE(holds_no_control(slog::escape_client_text(text))) << c;
    }
    EXPECT_TRUE(holds_no_control(slog::escape_client_text("\x7f")));
    for (int c = 0x80; c <= 0x9f; ++c)
    {
        // The lead byte c2 with a second byte from 80 to 9f encodes U+0080 to U+009F, so these are
        // valid UTF-8 and still have to be escaped.
        const std::string text = "x\xc2" + std::string(1, static_cast<char>(c)) + "y";
        EXPECT_TRUE(holds_no_control(slog::escape_client_text(text))) << c;
    }
    // No byte from 0x80 up survives on its own either.
    for (int c = 0x80; c <= 0xff; ++c)
    {
        // Between two ASCII letters the byte has neither a lead byte before it nor a continuation
        // after it, so it cannot be part of valid UTF-8.
        const std::string escaped =
            slog::escape_client_text("x" + std::string(1, static_cast<char>(c)) + "y");
        EXPECT_EQ(escaped.find(static_cast<char>(c)), std::string::npos) << c;
    }
}

TEST(EscapeClientText, AForgedLogLineStaysInsideItsOwnLine)
{
    // The line feed is followed by what looks like the start of a genuine log line; written raw,
    // it would show up as an entry of its own.
    const std::string forged =
        "application/sdp\n[2026-01-01 00:00:00.000] [halvistra] [error] forged\r\n\x1b[2K";
    const auto escaped = slog::escape_client_text(forged);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(escaped.find('\r'), std::string::npos);
    EXPECT_EQ(escaped,
              "application/sdp\\n[2026-01-01 00:00:00.000] [halvistra] [error] forged\\r\\n\\x1b[2K");
}

// The bound counts characters of the input, while the size in the suffix counts its bytes. Five
// two-byte characters cut at 2 keep four bytes and report 10. Escaping comes after the cut and may
// lengthen the result: of the 12 bytes in the forged row the first four characters are kept, and
// they are shown as seven because the escape byte takes four.
TEST(PeerText, KeepsAShortTextAndCutsALongOneAfterItsCharactersWithTheWholeSize)
{
    const std::string e_acute = "\xc3\xa9";
    std::string accented;
    for (int i = 0; i < 5; ++i)
    {
        accented += e_acute;
    }
    const struct
    {
        const char* name;
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"empty", "", 4, ""},
        {"shorter than the bound", "abc", 4, "abc"},
        {"exactly the bound", "abcd", 4, "abcd"},
        {"one character over", "abcde", 4, "abcd... (5 bytes)"},
        // Characters, not bytes: five two-byte characters are ten bytes.
        {"multi-byte characters count as one", accented, 5, accented},
        {"a cut never splits a character", accented, 2, e_acute + e_acute + "... (10 bytes)"},
        {"escaped after the cut, counted before it", "\x1b[2J\r\nforged", 4, "\\x1b[2J... (12 bytes)"},
        {"a byte that is not UTF-8 is one character", "\x9b\x9b\x9b", 2, "\\x9b\\x9b... (3 bytes)"},
        {"a C1 control as UTF-8 is one character", "\xc2\x9b\xc2\x9b", 1, "\\u009b... (4 bytes)"},
        {"the default bound is 200 characters", std::string(201, 'a'), slog::peer_text_characters,
         std::string(200, 'a') + "... (201 bytes)"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(slog::peer_text(c.in, c.max), c.out) << c.name;
    }
}

TEST(PeerText, AHugeTextGivesAShortLineWithoutControls)
{
    std::string huge(900000, 'x');
    // Both controls lie within the first 200 characters, so they survive the cut and have to be
    // escaped.
    huge[100] = '\n';
    huge[150] = '\x1b';
    const auto shown = slog::peer_text(huge);
    // The 200 characters kept become 204, as the line feed takes two and the escape byte four, and
    // the suffix adds 18: 222 in all.
    EXPECT_LT(shown.size(), 300u);
    EXPECT_TRUE(holds_no_control(shown));
    EXPECT_NE(shown.find("... (900000 bytes)"), std::string::npos);
}

} // namespace
