// The one helper through which every text that came from a peer is written into a log line.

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
        const std::string text = "x" + std::string(1, static_cast<char>(c)) + "y";
        EXPECT_TRUE(holds_no_control(slog::escape_client_text(text))) << c;
    }
    EXPECT_TRUE(holds_no_control(slog::escape_client_text("\x7f")));
    for (int c = 0x80; c <= 0x9f; ++c)
    {
        const std::string text = "x\xc2" + std::string(1, static_cast<char>(c)) + "y";
        EXPECT_TRUE(holds_no_control(slog::escape_client_text(text))) << c;
    }
}

TEST(EscapeClientText, AForgedLogLineStaysInsideItsOwnLine)
{
    const std::string forged =
        "application/sdp\n[2026-01-01 00:00:00.000] [halvistra] [error] forged\r\n\x1b[2K";
    const auto escaped = slog::escape_client_text(forged);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(escaped.find('\r'), std::string::npos);
    EXPECT_EQ(escaped,
              "application/sdp\\n[2026-01-01 00:00:00.000] [halvistra] [error] forged\\r\\n\\x1b[2K");
}

} // namespace
