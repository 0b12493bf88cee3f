/*
 * Translates a session description between SDP text and a JSON document, in both directions.
 * Reading cuts the text into checked lines, walks them once with a single cursor, and hands each
 * line to a parser for its type; rank tables enforce the order of the fields, and the first fault
 * throws sdp_parse_error with the line's number. Writing visits the members in that same order,
 * checks each value before it is put into a line, and throws std::invalid_argument with the path
 * of the faulty member. The two directions are tied by the member names and by the shape of each
 * value, so a change to one needs the matching change in the other. No state is kept between
 * calls.
 */
#include "nmos/sdp.h"

#include "nmos/sdp_document.h"
#include "nmos/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace sdp
{
namespace
{
using web::json::value;

using details::key;

// Copies the bytes, so the JSON value owns its text and may outlive the SDP text that the view
// points into.
value text_value(std::string_view utf8)
{
    return value::string(utility::conversions::to_string_t(std::string(utf8)));
}

std::string decimal(std::uint64_t number)
{
    return std::to_string(number);
}

// The start of a line for an error message: at most 60 bytes, control and non-ASCII bytes escaped,
// so that a message never carries line breaks or broken text into a log.
std::string excerpt(std::string_view line)
{
    // The limit counts input bytes. An escaped byte takes four characters, so a result has at most
    // 60 * 4 + 3 = 243 characters.
    constexpr std::size_t limit = 60;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    std::size_t i = 0;
    for (; i < line.size() && i < limit; ++i)
    {
        const auto c = static_cast<unsigned char>(line[i]);
        // The backslash is escaped too, so that a literal "\x09" in the input can't be mistaken
        // for an escaped tab. Multi-byte characters are escaped byte by byte, which is why the cut
        // at the limit can't leave half a character.
        if (c < 0x20 || c >= 0x7f || c == '\\')
        {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    // A line of exactly 60 bytes was shown whole and gets no dots.
    if (i < line.size())
    {
        out += "...";
    }
    return out;
}

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF), as every text of the JSON document must be.
bool is_utf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();)
    {
        const std::size_t length = nmos::details::utf8_sequence_length(s, i);
        // A length of 0 stands for an ill-formed sequence. Returning here also matters for the
        // loop, which would not advance on it.
        if (length == 0)
        {
            return false;
        }
        i += length;
    }
    return true;
}

// Space and tab are the only separators. The other control characters have been refused by
// split_lines before any field is parsed.
bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
    {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back()))
    {
        s.remove_suffix(1);
    }
    return s;
}

// Runs of blanks count as one separator and blanks at either end are dropped, so no word is ever
// empty: " 0  0 " gives "0" and "0". The words are views into `s` and live no longer than its
// text.
std::vector<std::string_view> split_words(std::string_view s)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size())
    {
        while (i < s.size() && is_space(s[i]))
        {
            ++i;
        }
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i]))
        {
            ++i;
        }
        // Trailing blanks bring the index to the end with nothing after them; that must not add an
        // empty word, since callers check the number of words.
        if (i > start)
        {
            words.push_back(s.substr(start, i - start));
        }
    }
    return words;
}

// Unsigned decimal without sign or spaces, at most `maximum`.
bool parse_uint(std::string_view s, std::uint64_t maximum, std::uint64_t& out)
{
    if (s.empty())
    {
        return false;
    }
    std::uint64_t n = 0;
    for (const char c : s)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, as n * 10 + digit <= maximum holds exactly when n
        // <= (maximum - digit) / 10. With maximum 255 and n = 25, the digit 5 passes (25 <= 25)
        // and the digit 6 fails (25 > 24). `maximum` must be at least 9, or the subtraction could
        // wrap.
        if (n > (maximum - digit) / 10)
        {
            return false;
        }
        n = n * 10 + digit;
    }
    // Written on success only. Leading zeros are accepted, so "007" gives 7.
    out = n;
    return true;
}

// Decimal number "digits" or "digits.digits", read without the C library so that the process
// locale cannot change the decimal point; the nearest double, as the writer's shortest form reads
// back to the same value.
bool parse_decimal(std::string_view s, double& out)
{
    const auto point = s.find('.');
    const auto whole = s.substr(0, point);
    // Without a point the fraction is taken as "0", so that "20" passes the digit test below,
    // while "1." has an empty fraction and is refused.
    const auto fraction = point == std::string_view::npos ? std::string_view("0") : s.substr(point + 1);
    const auto digits = [](std::string_view part)
    { return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos; };
    // std::from_chars would also take a minus sign, "inf" and "nan"; requiring digits on both
    // sides of the point rules them out first.
    if (!digits(whole) || !digits(fraction))
    {
        return false;
    }
    double number = 0;
    const auto result = std::from_chars(s.data(), s.data() + s.size(), number, std::chars_format::fixed);
    // Digits alone are not enough: a number too large for a double is reported through ec, and the
    // whole text must have been consumed.
    if (result.ec != std::errc() || result.ptr != s.data() + s.size() || !std::isfinite(number))
    {
        return false;
    }
    out = number;
    return true;
}

// The shortest fixed-point text that reads back to the same double.
std::string format_decimal(double number)
{
    // Fixed notation never uses an exponent, so the extremes are long: about 309 digits for the
    // largest double and about 326 characters for the smallest. 400 bytes hold every finite value,
    // which is why the error code is not looked at. 0.125 gives "0.125" and 1.0 gives "1".
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

// ---------------------------------------------------------------------------------------------
// Parser

struct Line
{
    // Counted from 1 and including blank lines, so that it matches what a text editor shows.
    std::size_t number = 0;
    char type = 0;
    // What follows "<type>=". Like `text`, it is a view into the string given to split_lines,
    // which must stay alive and unchanged while the Line is in use.
    std::string_view value;
    // The whole line without its line end, kept for error messages.
    std::string_view text;
};

[[noreturn]] void fail(std::size_t number, const std::string& what, std::string_view text)
{
    throw sdp_parse_error("SDP line " + decimal(number) + ": " + what + " in \"" + excerpt(text) + "\"");
}

[[noreturn]] void fail(const Line& line, const std::string& what)
{
    fail(line.number, what, line.text);
}

// Goes through excerpt, so a part of the input that is named in a message is shortened and escaped
// as the line itself is.
std::string quoted(std::string_view s)
{
    return "'" + excerpt(s) + "'";
}

// Cuts the text into lines and checks their bytes, so that the field parsers can rely on clean
// UTF-8 without control characters other than tab. Blank lines are counted but not returned, and
// the last line needs no line end.
std::vector<Line> split_lines(const std::string& text)
{
    std::vector<Line> lines;
    std::size_t pos = 0;
    std::size_t number = 0;
    while (pos < text.size())
    {
        ++number;
        std::size_t end = text.find('\n', pos);
        std::size_t next = end + 1;
        // Without a further newline, `end + 1` has wrapped to 0; both positions are set to the end
        // of the text, which also ends the loop.
        if (end == std::string::npos)
        {
            end = text.size();
            next = end;
        }
        std::size_t stop = end;
        // Takes off one carriage return, so "\r\n" and "\n" are both accepted as line ends. A
        // second one stays in the line and is refused below. The test against `pos` keeps an empty
        // line from looking at the line before it.
        if (stop > pos && text[stop - 1] == '\r')
        {
            --stop;
        }
        const std::string_view line(text.data() + pos, stop - pos);
        pos = next;

        // The length is checked before the bytes are scanned; a line of exactly max_line_length
        // bytes passes.
        if (line.size() > max_line_length)
        {
            fail(number,
                 "line of " + decimal(line.size()) + " bytes exceeds the limit of " +
                     decimal(max_line_length) + " bytes",
                 line);
        }
        for (const char c : line)
        {
            if (c == '\0')
            {
                fail(number, "NUL byte", line);
            }
            if (c == '\r')
            {
                fail(number, "carriage return inside the line", line);
            }
            // No field of a session description has a use for control characters, and every
            // text may end up in a log.
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            {
                fail(number, "control character in the line", line);
            }
        }
        // Checking the whole line once is enough for all its fields: they are cut at ASCII
        // characters, which never occur inside a multi-byte sequence, so the pieces are valid too.
        if (!is_utf8(line))
        {
            fail(number, "text is not valid UTF-8", line);
        }
        if (line.empty())
        {
            continue;
        }
        // A line of just "s=" passes with an empty value; whether that is acceptable is up to the
        // parser of the field.
        if (line.size() < 2 || line[1] != '=')
        {
            fail(number, "expected a line of the form <type>=<value>", line);
        }
        // Lets through all lower-case letters. Which of them have a meaning, and where, is decided
        // by session_rank and media_rank.
        if (line[0] < 'a' || line[0] > 'z')
        {
            fail(number, "invalid line type " + quoted(line.substr(0, 1)), line);
        }
        lines.push_back(Line{number, line[0], line.substr(2), line});
    }
    return lines;
}

// Reads "IN IP4 addr/32/2" as ttl 32 and number_of_addresses 2, and "IN IP6 addr/3" as
// number_of_addresses 3, since IP6 has no TTL in this place. Members for parts that are not given
// are left out.
value parse_connection(const Line& line)
{
    const auto words = split_words(line.value);
    if (words.size() != 3)
    {
        fail(line, "connection data needs <nettype> <addrtype> <connection-address>");
    }
    value connection = value::object();
    connection[key("network_type")] = text_value(words[0]);
    connection[key("address_type")] = text_value(words[1]);

    const std::string_view address_type = words[1];
    std::string_view address = words[2];
    std::vector<std::string_view> parts;
    // Only these two types use '/' as a separator. For other address types the text is kept whole,
    // slashes included.
    if (address_type == "IP4" || address_type == "IP6")
    {
        std::size_t slash;
        while ((slash = address.find('/')) != std::string_view::npos)
        {
            parts.push_back(address.substr(0, slash));
            address.remove_prefix(slash + 1);
        }
    }
    // The rest after the last '/' is always added, so there is at least one part and parts[0]
    // exists. A trailing '/' leaves an empty part here, which the number checks below refuse.
    parts.push_back(address);
    if (parts[0].empty())
    {
        fail(line, "empty connection address");
    }
    connection[key("connection_address")] = text_value(parts[0]);

    // Index of the part that would hold the number of addresses: 1, or 2 once an IP4 TTL has been
    // taken.
    std::size_t next = 1;
    std::uint64_t number = 0;
    if (address_type == "IP4" && parts.size() > 1)
    {
        if (!parse_uint(parts[1], 255, number))
        {
            fail(line, "invalid TTL " + quoted(parts[1]));
        }
        connection[key("ttl")] = value::number(number);
        next = 2;
    }
    // The address and a count, plus the TTL for IP4. Without this check further parts would be
    // dropped silently.
    const std::size_t max_parts = address_type == "IP4" ? 3 : 2;
    if (parts.size() > max_parts)
    {
        fail(line, "too many '/' parts in the connection address");
    }
    if (parts.size() > next)
    {
        if (!parse_uint(parts[next], std::numeric_limits<std::uint32_t>::max(), number) || number == 0)
        {
            fail(line, "invalid number of addresses " + quoted(parts[next]));
        }
        connection[key("number_of_addresses")] = value::number(number);
    }
    return connection;
}

// Splits at the first ':', so "AS:5000" gives the type "AS" and the bandwidth 5000. Blanks are not
// trimmed: "AS: 5000" fails, because parse_uint takes digits only.
value parse_bandwidth(const Line& line)
{
    const auto colon = line.value.find(':');
    if (colon == std::string_view::npos || colon == 0)
    {
        fail(line, "bandwidth needs <bwtype>:<bandwidth>");
    }
    const auto type = line.value.substr(0, colon);
    for (const char c : type)
    {
        if (is_space(c))
        {
            fail(line, "invalid bandwidth type " + quoted(type));
        }
    }
    std::uint64_t bandwidth = 0;
    if (!parse_uint(line.value.substr(colon + 1), std::numeric_limits<std::uint64_t>::max(), bandwidth))
    {
        fail(line, "invalid bandwidth " + quoted(line.value.substr(colon + 1)));
    }
    value result = value::object();
    result[key("bandwidth_type")] = text_value(type);
    result[key("bandwidth")] = value::number(bandwidth);
    return result;
}

// Needs exactly six words, so a user name with a blank in it is refused. The two session numbers
// may use the full 64-bit range and are stored as integers, not as doubles, which would lose
// digits above 2^53.
value parse_origin(const Line& line)
{
    const auto words = split_words(line.value);
    if (words.size() != 6)
    {
        fail(line, "origin needs <username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address>");
    }
    std::uint64_t id = 0;
    std::uint64_t version = 0;
    if (!parse_uint(words[1], std::numeric_limits<std::uint64_t>::max(), id))
    {
        fail(line, "invalid session id " + quoted(words[1]));
    }
    if (!parse_uint(words[2], std::numeric_limits<std::uint64_t>::max(), version))
    {
        fail(line, "invalid session version " + quoted(words[2]));
    }
    value origin = value::object();
    origin[key("user_name")] = text_value(words[0]);
    origin[key("session_id")] = value::number(id);
    origin[key("session_version")] = value::number(version);
    origin[key("network_type")] = text_value(words[3]);
    origin[key("address_type")] = text_value(words[4]);
    origin[key("unicast_address")] = text_value(words[5]);
    return origin;
}

// The times are kept as the numbers in the text, without conversion. "0 0" is accepted, and no
// order between start and stop is checked.
value parse_timing(const Line& line)
{
    const auto words = split_words(line.value);
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    if (words.size() != 2)
    {
        fail(line, "timing needs <start-time> <stop-time>");
    }
    if (!parse_uint(words[0], std::numeric_limits<std::uint64_t>::max(), start))
    {
        fail(line, "invalid start time " + quoted(words[0]));
    }
    if (!parse_uint(words[1], std::numeric_limits<std::uint64_t>::max(), stop))
    {
        fail(line, "invalid stop time " + quoted(words[1]));
    }
    value timing = value::object();
    timing[key("start_time")] = value::number(start);
    timing[key("stop_time")] = value::number(stop);
    return timing;
}

// Reads "video 5004/2 RTP/AVP 96" as media_type "video", port 5004, port_count 2, protocol
// "RTP/AVP" and formats ["96"].
value parse_media(const Line& line)
{
    const auto words = split_words(line.value);
    if (words.size() < 4)
    {
        fail(line, "media needs <media> <port> <proto> <fmt> ...");
    }
    value media = value::object();
    media[key("media_type")] = text_value(words[0]);

    auto port = words[1];
    const auto slash = port.find('/');
    std::uint64_t number = 0;
    // The count is taken off first, so that what remains in `port` is a plain number. Without a
    // '/' no port_count member is made. A count of 0 is refused, a port of 0 is not.
    if (slash != std::string_view::npos)
    {
        const auto count = port.substr(slash + 1);
        if (!parse_uint(count, 65535, number) || number == 0)
        {
            fail(line, "invalid port count " + quoted(count));
        }
        media[key("port_count")] = value::number(number);
        port = port.substr(0, slash);
    }
    if (!parse_uint(port, 65535, number))
    {
        fail(line, "invalid port " + quoted(port));
    }
    media[key("port")] = value::number(number);
    media[key("protocol")] = text_value(words[2]);
    value formats = value::array();
    // The check for four words above means that there is at least one format. Formats stay text,
    // as they need not be numbers for every protocol.
    for (std::size_t i = 3; i < words.size(); ++i)
    {
        formats[formats.size()] = text_value(words[i]);
    }
    media[key("formats")] = formats;
    return media;
}

// The value of a known attribute, structured; `text` is what follows "name:".
value parse_rtpmap(const Line& line, std::string_view text)
{
    const auto words = split_words(text);
    if (words.size() != 2)
    {
        fail(line, "rtpmap needs <payload type> <encoding name>/<clock rate>[/<encoding parameters>]");
    }
    std::uint64_t number = 0;
    if (!parse_uint(words[0], 127, number))
    {
        fail(line, "invalid RTP payload type " + quoted(words[0]));
    }
    value rtpmap = value::object();
    rtpmap[key("payload_type")] = value::number(number);

    // "L24/48000/8" is taken apart from the left: the name up to the first '/', then the clock
    // rate, then the encoding parameters.
    auto rest = words[1];
    const auto first = rest.find('/');
    if (first == std::string_view::npos || first == 0)
    {
        fail(line, "rtpmap needs <encoding name>/<clock rate>");
    }
    rtpmap[key("encoding_name")] = text_value(rest.substr(0, first));
    rest.remove_prefix(first + 1);
    // Without a second '/' this is npos, and substr then gives the whole rest as the rate. A third
    // '/' would end up in the encoding parameters and fail there as a non-digit.
    const auto second = rest.find('/');
    const auto rate = rest.substr(0, second);
    if (!parse_uint(rate, std::numeric_limits<std::uint32_t>::max(), number) || number == 0)
    {
        fail(line, "invalid clock rate " + quoted(rate));
    }
    rtpmap[key("clock_rate")] = value::number(number);
    if (second != std::string_view::npos)
    {
        const auto parameters = rest.substr(second + 1);
        if (!parse_uint(parameters, std::numeric_limits<std::uint32_t>::max(), number) || number == 0)
        {
            fail(line, "invalid encoding parameters " + quoted(parameters));
        }
        rtpmap[key("encoding_parameters")] = value::number(number);
    }
    return rtpmap;
}

// Reads "96 width=1920; interlace" as the format "96" and the parameters width = "1920" and
// interlace = "". The parameters form an array rather than an object, which keeps their order and
// any repeated names.
value parse_fmtp(const Line& line, std::string_view text)
{
    // Must come before the search for a blank: with a leading space, as in "a=fmtp: 96 ...", the
    // format would otherwise come out empty.
    text = trim(text);
    auto space = text.find_first_of(" \t");
    const auto format = text.substr(0, space);
    if (format.empty())
    {
        fail(line, "fmtp needs <format> <format specific parameters>");
    }
    value parameters = value::array();
    std::string_view rest = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    while (!rest.empty())
    {
        const auto semicolon = rest.find(';');
        const auto item = trim(rest.substr(0, semicolon));
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        // Empty items come from a trailing or doubled ';' and are skipped rather than refused.
        if (item.empty())
        {
            continue;
        }
        // Only the first '=' separates, so a value may contain more of them: "x=abc==" gives
        // "abc==".
        const auto equals = item.find('=');
        const auto name = trim(item.substr(0, equals));
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
        {
            fail(line, "invalid format parameter " + quoted(item));
        }
        value parameter = value::object();
        parameter[key("name")] = text_value(name);
        // "interlace" and "interlace=" both give an empty value, so the difference is not kept;
        // the writer puts out the bare name for either.
        parameter[key("value")] =
            text_value(equals == std::string_view::npos ? std::string_view() : trim(item.substr(equals + 1)));
        parameters[parameters.size()] = parameter;
    }
    value fmtp = value::object();
    fmtp[key("format")] = text_value(format);
    fmtp[key("parameters")] = parameters;
    return fmtp;
}

// "DUP a b" gives the semantics "DUP" and the mids ["a", "b"]. A group without any tags is
// accepted and gets an empty array.
value parse_group(const Line& line, std::string_view text)
{
    const auto words = split_words(text);
    if (words.empty())
    {
        fail(line, "group needs <semantics> [<identification-tag> ...]");
    }
    value mids = value::array();
    for (std::size_t i = 1; i < words.size(); ++i)
    {
        mids[mids.size()] = text_value(words[i]);
    }
    value group = value::object();
    group[key("semantics")] = text_value(words[0]);
    group[key("mids")] = mids;
    return group;
}

// The first four words have fixed meanings and the rest are sources, so five words mean at least
// one source. The space that usually follows the colon of this attribute is absorbed by
// split_words.
value parse_source_filter(const Line& line, std::string_view text)
{
    const auto words = split_words(text);
    if (words.size() < 5)
    {
        fail(line, "source-filter needs <filter-mode> <nettype> <address-types> <dest-address> <src-list>");
    }
    if (words[0] != "incl" && words[0] != "excl")
    {
        fail(line, "invalid source filter mode " + quoted(words[0]));
    }
    value sources = value::array();
    // The sources start after mode, network type, address types and destination.
    for (std::size_t i = 4; i < words.size(); ++i)
    {
        sources[sources.size()] = text_value(words[i]);
    }
    value filter = value::object();
    filter[key("filter_mode")] = text_value(words[0]);
    filter[key("network_type")] = text_value(words[1]);
    filter[key("address_types")] = text_value(words[2]);
    filter[key("destination_address")] = text_value(words[3]);
    filter[key("source_addresses")] = sources;
    return filter;
}

// "<source>[=<parameters>]", the common shape of the two clock attributes.
void split_clock(const Line& line, std::string_view text, std::string_view& source,
                 std::string_view& parameters, bool& has_parameters)
{
    // Blanks around the whole text are dropped, but blanks next to the '=' are not: "ptp =x" has a
    // blank in its source and is refused.
    text = trim(text);
    const auto equals = text.find('=');
    source = text.substr(0, equals);
    // Kept apart from `parameters`, since an empty view alone could not tell "sender" (valid, no
    // parameters) from "sender=" (refused below).
    has_parameters = equals != std::string_view::npos;
    parameters = has_parameters ? text.substr(equals + 1) : std::string_view();
    if (source.empty() || source.find_first_of(" \t") != std::string_view::npos)
    {
        fail(line, "invalid clock source " + quoted(source));
    }
    if (has_parameters && parameters.empty())
    {
        fail(line, "empty clock parameters after " + quoted(source));
    }
}

// For the source "ptp" the parameters are split further: "ptp=V:traceable" gives ptp_version "V"
// and traceable true, "ptp=V:S:0" gives ptp_version "V" and ptp_server "S:0". For other sources
// they are kept as one text.
value parse_ts_refclk(const Line& line, std::string_view text)
{
    std::string_view source;
    std::string_view parameters;
    bool has_parameters = false;
    split_clock(line, text, source, parameters, has_parameters);
    value refclk = value::object();
    refclk[key("clock_source")] = text_value(source);
    if (source == "ptp")
    {
        if (!has_parameters)
        {
            fail(line, "PTP reference clock needs a PTP version");
        }
        // Only the first ':' separates, because the server part may itself contain colons.
        const auto colon = parameters.find(':');
        const auto version = parameters.substr(0, colon);
        if (version.empty() || version.find_first_of(" \t") != std::string_view::npos)
        {
            fail(line, "invalid PTP version " + quoted(version));
        }
        refclk[key("ptp_version")] = text_value(version);
        if (colon != std::string_view::npos)
        {
            const auto server = parameters.substr(colon + 1);
            if (server.empty() || server.find_first_of(" \t") != std::string_view::npos)
            {
                fail(line, "invalid PTP server " + quoted(server));
            }
            // The word takes the place of a server, so a parsed clock has either `traceable` or
            // `ptp_server`, never both. `traceable` is stored only when true.
            if (server == "traceable")
            {
                refclk[key("traceable")] = value::boolean(true);
            }
            else
            {
                refclk[key("ptp_server")] = text_value(server);
            }
        }
    }
    else if (has_parameters)
    {
        refclk[key("clock_parameters")] = text_value(parameters);
    }
    return refclk;
}

// "direct=0" gives clock_source "direct" and clock_parameters "0"; "sender" gives the source
// alone. The parameters are not interpreted.
value parse_mediaclk(const Line& line, std::string_view text)
{
    std::string_view source;
    std::string_view parameters;
    bool has_parameters = false;
    split_clock(line, text, source, parameters, has_parameters);
    value mediaclk = value::object();
    mediaclk[key("clock_source")] = text_value(source);
    if (has_parameters)
    {
        mediaclk[key("clock_parameters")] = text_value(parameters);
    }
    return mediaclk;
}

// Gives one of three shapes: a name alone for a flag such as "a=recvonly", a name with a string
// for an attribute not known here, and a name with a structured or numeric value for a known one.
// The first ':' separates the name, so values may contain colons.
value parse_attribute(const Line& line)
{
    const auto colon = line.value.find(':');
    const auto name = line.value.substr(0, colon);
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
    {
        fail(line, "invalid attribute name " + quoted(name));
    }
    value attribute = value::object();
    attribute[key("name")] = text_value(name);

    // This list and the chain of branches below must agree: the last branch takes whatever is left
    // as mediaclk. A new name needs an entry here, its own branch, and a case in
    // render_attribute_value.
    const bool known = name == "rtpmap" || name == "fmtp" || name == "ptime" || name == "maxptime" ||
                       name == "framerate" || name == "mid" || name == "group" || name == "source-filter" ||
                       name == "ts-refclk" || name == "mediaclk";
    if (colon == std::string_view::npos)
    {
        if (known)
        {
            fail(line, "attribute '" + std::string(name) + "' needs a value");
        }
        return attribute;
    }
    const auto text = line.value.substr(colon + 1);
    if (!known)
    {
        // Stored without trimming, so that the writer gives back the same text. "a=x:" keeps an
        // empty value and thus stays distinct from the flag "a=x".
        attribute[key("value")] = text_value(text);
        return attribute;
    }
    // Spares the parsers below a text of nothing but blanks.
    if (trim(text).empty())
    {
        fail(line, "attribute '" + std::string(name) + "' needs a value");
    }

    value result;
    if (name == "rtpmap")
    {
        result = parse_rtpmap(line, text);
    }
    else if (name == "fmtp")
    {
        result = parse_fmtp(line, text);
    }
    else if (name == "ptime" || name == "maxptime" || name == "framerate")
    {
        double number = 0;
        // Only digits with an optional fraction pass, such as "1" or "0.125"; a sign, an exponent
        // or a blank inside is refused.
        if (!parse_decimal(trim(text), number))
        {
            fail(line, "invalid " + std::string(name) + " " + quoted(text));
        }
        result = value::number(number);
    }
    else if (name == "mid")
    {
        const auto mid = trim(text);
        // The id has to be a single word, since group lines list the ids separated by blanks.
        if (mid.find_first_of(" \t") != std::string_view::npos)
        {
            fail(line, "invalid media stream id " + quoted(mid));
        }
        result = text_value(mid);
    }
    else if (name == "group")
    {
        result = parse_group(line, text);
    }
    else if (name == "source-filter")
    {
        result = parse_source_filter(line, text);
    }
    else if (name == "ts-refclk")
    {
        result = parse_ts_refclk(line, text);
    }
    else
    {
        result = parse_mediaclk(line, text);
    }
    attribute[key("value")] = result;
    return attribute;
}

// Makes the array with its first element, so a list without entries is an absent member and not an
// empty array.
void append(value& object, const char* name, const value& element)
{
    const auto k = key(name);
    if (!object.has_field(k))
    {
        object[k] = value::array();
    }
    auto& array = object[k];
    // Assigning at index size() extends the JSON array by one element.
    array[array.size()] = element;
}

// Rank of a session-level field in the order the RFC fixes; 'r' shares the rank of 't'.
int session_rank(char type)
{
    // The position in the string is the rank: 'v' is 0, 'c' is 7, 't' is 9 and 'a' is 12. An
    // unknown type gives -1. As 'r' shares the rank of 't', the two may alternate (t, r, t, r)
    // without the rank falling.
    static const std::string_view order = "vosiuepcbtzka";
    if (type == 'r')
    {
        return static_cast<int>(order.find('t'));
    }
    const auto pos = order.find(type);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

int media_rank(char type)
{
    // 'm' is included so that it has a rank as the previous line when the first field of a media
    // section is checked.
    static const std::string_view order = "micbka";
    const auto pos = order.find(type);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Serves both levels. 'c' may be repeated in a media description only; at session level
// parse_session_description limits it with a flag of its own.
bool repeatable(char type)
{
    return type == 'e' || type == 'p' || type == 'b' || type == 't' || type == 'r' || type == 'c' ||
           type == 'a';
}

std::string field(char type)
{
    return std::string("'") + type + "='";
}

} // namespace

// Works in three stages on the same list of lines: the fixed start of v, o and s, the session
// fields up to the first 'm', and then one section for each 'm'. Either the whole document is
// returned or an exception is thrown.
web::json::value parse_session_description(const std::string& text)
{
    const auto lines = split_lines(text);
    // Also the case for a text of blank lines only, as split_lines drops them. From here on
    // lines.back() exists, which end_of_text needs.
    if (lines.empty())
    {
        throw sdp_parse_error("SDP text is empty");
    }
    // For a line that is missing at the end there is no line to quote, so the message gives the
    // number of the last one that is not blank.
    const auto end_of_text = [&](const std::string& what) -> sdp_parse_error
    { return sdp_parse_error("SDP: " + what + " (text ends at line " + decimal(lines.back().number) + ")"); };

    if (lines[0].type != 'v')
    {
        fail(lines[0], "the description must start with a 'v=' line");
    }
    // Compared as text, so "00" or a trailing blank is refused as well.
    if (lines[0].value != "0")
    {
        fail(lines[0], "unsupported protocol version " + quoted(lines[0].value));
    }
    // The number of lines is tested before lines[1] is read. The two cases also get different
    // messages: the text has ended, or another line stands in this place.
    if (lines.size() < 2 || lines[1].type != 'o')
    {
        if (lines.size() < 2)
        {
            throw end_of_text("missing 'o=' line");
        }
        fail(lines[1], "expected the 'o=' line after 'v='");
    }
    auto origin = parse_origin(lines[1]);
    if (lines.size() < 3 || lines[2].type != 's')
    {
        if (lines.size() < 3)
        {
            throw end_of_text("missing 's=' line");
        }
        fail(lines[2], "expected the 's=' line after 'o='");
    }

    value description = value::object();
    description[key("protocol_version")] = value::number(0);
    description[key("origin")] = origin;
    // "s= " is how the RFC writes a session without a name
    description[key("session_name")] =
        text_value(lines[2].value == " " ? std::string_view() : lines[2].value);

    std::size_t i = 3;
    // The type of the line before, against which order and repetition are checked.
    char previous = 's';
    bool timing = false;
    bool session_connection = false;
    for (; i < lines.size() && lines[i].type != 'm'; ++i)
    {
        const auto& line = lines[i];
        const int rank = session_rank(line.type);
        if (rank < 0)
        {
            fail(line, "unknown line type " + field(line.type));
        }
        // The rank alone would let an 'r' follow a 'b', as it ranks like 't'. This check also
        // guarantees that time_descriptions has an entry when the 'r' case below looks up the last
        // one.
        if (line.type == 'r' && previous != 't' && previous != 'r')
        {
            fail(line, "'r=' line must follow a 't=' line");
        }
        const int previous_rank = session_rank(previous);
        // The rank may stay equal or rise, but not fall: a 'b' (8) after a 't' (9) is refused.
        // Equal neighbours must be of a repeatable type. The flag is needed for 'c' because
        // repeatable() allows it for the sake of the media sections.
        if (rank < previous_rank || (line.type == previous && !repeatable(line.type)) ||
            (line.type == 'c' && session_connection))
        {
            fail(line, field(line.type) + " line out of order or repeated (after " + field(previous) + ")");
        }
        switch (line.type)
        {
        case 'i':
            description[key("session_information")] = text_value(line.value);
            break;
        case 'u':
            description[key("uri")] = text_value(line.value);
            break;
        case 'e':
            append(description, "email_addresses", text_value(line.value));
            break;
        case 'p':
            append(description, "phone_numbers", text_value(line.value));
            break;
        case 'c':
            description[key("connection_data")] = parse_connection(line);
            session_connection = true;
            break;
        case 'b':
            append(description, "bandwidth_information", parse_bandwidth(line));
            break;
        case 't':
            append(description, "time_descriptions", parse_timing(line));
            timing = true;
            break;
        case 'r':
        {
            auto& times = description[key("time_descriptions")];
            // A repeat line belongs to the 't' line it follows, which is the last entry so far.
            // `times` is a reference, so the entry is changed in place.
            append(times[times.size() - 1], "repeat_times", text_value(line.value));
            break;
        }
        case 'z':
            description[key("time_zone_adjustments")] = text_value(line.value);
            break;
        case 'k':
            description[key("encryption_key")] = text_value(line.value);
            break;
        case 'a':
            append(description, "attributes", parse_attribute(line));
            break;
        default:
            // v, o and s again
            fail(line, field(line.type) + " line out of order or repeated");
        }
        previous = line.type;
    }
    // Can only be decided once all session fields are read. The fault is reported at the first 'm'
    // line if there is one, otherwise at the end of the text.
    if (!timing)
    {
        if (i < lines.size())
        {
            fail(lines[i], "missing 't=' line before the first media description");
        }
        throw end_of_text("missing 't=' line");
    }

    // `i` stands on an 'm' line at the start of each round, as both inner loops stop only there or
    // at the end of the text.
    while (i < lines.size())
    {
        const auto& media_line = lines[i];
        value media = value::object();
        media[key("media")] = parse_media(media_line);
        bool media_connection = false;
        // Starts the order afresh, so each media section may have its own i, c, b, k and a lines.
        previous = 'm';
        for (++i; i < lines.size() && lines[i].type != 'm'; ++i)
        {
            const auto& line = lines[i];
            const int rank = media_rank(line.type);
            if (rank < 0)
            {
                fail(line, field(line.type) + " line not allowed in a media description");
            }
            if (rank < media_rank(previous) || (line.type == previous && !repeatable(line.type)))
            {
                fail(line,
                     field(line.type) + " line out of order or repeated (after " + field(previous) + ")");
            }
            switch (line.type)
            {
            case 'i':
                media[key("media_title")] = text_value(line.value);
                break;
            case 'c':
                // An array here, while the session level holds a single object under the same
                // name. The writer relies on this difference.
                append(media, "connection_data", parse_connection(line));
                media_connection = true;
                break;
            case 'b':
                append(media, "bandwidth_information", parse_bandwidth(line));
                break;
            case 'k':
                media[key("encryption_key")] = text_value(line.value);
                break;
            // media_rank has refused all other types, and an 'm' ends the loop, so only 'a' can
            // arrive here.
            default: // 'a'
                append(media, "attributes", parse_attribute(line));
                break;
            }
            previous = line.type;
        }
        // Checked after the section's last line, because its 'c' lines come after the 'm' line.
        // The message still shows the 'm' line, which identifies the section.
        if (!media_connection && !session_connection)
        {
            fail(media_line, "media description without connection data, and none at session level");
        }
        append(description, "media_descriptions", media);
    }
    return description;
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace details
{

// Does not return, so functions can end with a call to it. A message reads: session description:
// 'origin.session_id' is missing.
[[noreturn]] void bad(const std::string& path, const std::string& what)
{
    throw std::invalid_argument("session description: '" + path + "' " + what);
}

// Gives nullptr for an absent member and also when `object` is no JSON object, so a parent of the
// wrong type is reported as a missing member. A member that is null counts as present and is left
// to the type checks. The pointer refers into `object`.
const value* find(const value& object, const char* name)
{
    if (!object.is_object())
    {
        return nullptr;
    }
    const auto& fields = object.as_object();
    const auto it = fields.find(key(name));
    return it == fields.end() ? nullptr : &it->second;
}

// `path` is the path of `object`, not of the member, and is empty for the top level: the member
// "origin" is then named "origin", and "port" under "media_descriptions[0].media" is
// "media_descriptions[0].media.port".
const value& require(const value& object, const char* name, const std::string& path)
{
    const auto* member = find(object, name);
    if (member == nullptr)
    {
        bad(path.empty() ? std::string(name) : path + "." + name, "is missing");
    }
    return *member;
}

} // namespace details

namespace
{
using details::bad;
using details::find;
using details::require;

std::string join(const std::string& path, const char* name)
{
    return path.empty() ? std::string(name) : path + "." + name;
}

std::string index(const std::string& path, std::size_t i)
{
    return path + "[" + decimal(i) + "]";
}

// Text that must stay on its line.
std::string text_of(const value& v, const std::string& path)
{
    if (!v.is_string())
    {
        bad(path, "must be a string");
    }
    auto text = utility::conversions::to_utf8string(v.as_string());
    for (const char c : text)
    {
        // A line end inside a value would start a new SDP line in the output, so one member could
        // add fields of its own.
        if (c == '\r' || c == '\n' || c == '\0')
        {
            bad(path, "must not contain a line end or NUL");
        }
    }
    if (!is_utf8(text))
    {
        bad(path, "is not valid UTF-8");
    }
    return text;
}

// A word between spaces: no white space or control bytes, not empty.
std::string token_of(const value& v, const std::string& path)
{
    auto text = text_of(v, path);
    if (text.empty())
    {
        bad(path, "must not be empty");
    }
    for (const char c : text)
    {
        // char may be signed; without the cast the bytes of non-ASCII characters could be negative
        // and would be refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
        {
            bad(path, "must not contain spaces or control characters");
        }
    }
    return text;
}

std::uint64_t uint_of(const value& v, const std::string& path, std::uint64_t maximum)
{
    // The order matters: as_number needs a number, and is_uint64 has to rule out negative values
    // and fractions before to_uint64 is used. A number held as a double is refused even if it is
    // whole.
    if (!v.is_number() || !v.as_number().is_uint64() || v.as_number().to_uint64() > maximum)
    {
        bad(path, "must be an integer from 0 to " + decimal(maximum));
    }
    return v.as_number().to_uint64();
}

std::string number_of(const value& v, const std::string& path)
{
    if (!v.is_number())
    {
        bad(path, "must be a number");
    }
    const double number = v.as_double();
    // Refuses what parse_decimal could not read back: signs, infinities and NaN. Integers are
    // accepted as well, so 1 is written as "1".
    if (!std::isfinite(number) || number < 0)
    {
        bad(path, "must be a finite number not below 0");
    }
    return format_decimal(number);
}

const web::json::array& array_of(const value& v, const std::string& path)
{
    if (!v.is_array())
    {
        bad(path, "must be an array");
    }
    return v.as_array();
}

// The tokens of a list that must not be empty, each after a space, as a line's tail.
std::string spaced_tokens(const value& object, const char* name, const std::string& path, const char* what)
{
    // ["96", "97"] gives " 96 97". The leading space lets the caller append the result directly.
    // An empty list is refused because the line would lack a field that the parser requires.
    const auto list_path = join(path, name);
    const auto& list = array_of(require(object, name, path), list_path);
    if (list.size() == 0)
    {
        bad(list_path, std::string("must name at least one ") + what);
    }
    std::string text;
    std::size_t i = 0;
    for (const auto& token : list)
    {
        text += " " + token_of(token, index(list_path, i++));
    }
    return text;
}

// Upper limits for uint_of, the same as those the parser sets for these fields, so that a number
// that was read is not too large to be written.
constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();

void line(std::string& out, char type, const std::string& text)
{
    out += type;
    out += '=';
    out += text;
    // Each line ends with CR LF, the last one included. The parser takes a bare LF too.
    out += "\r\n";
}

// The address type is fetched first because the checks on ttl and number_of_addresses depend on
// it. A ttl of 32 and a count of 2 give "IN IP4 addr/32/2".
std::string render_connection(const value& c, const std::string& path)
{
    const auto address_type = token_of(require(c, "address_type", path), join(path, "address_type"));
    std::string text = token_of(require(c, "network_type", path), join(path, "network_type")) + " " +
                       address_type + " " +
                       token_of(require(c, "connection_address", path), join(path, "connection_address"));
    if (const auto* ttl = find(c, "ttl"))
    {
        // For other types the first number after '/' does not mean a TTL; in an IP6 line it would
        // be read as the number of addresses.
        if (address_type != "IP4")
        {
            bad(join(path, "ttl"), "is only allowed with the address type IP4");
        }
        text += "/" + decimal(uint_of(*ttl, join(path, "ttl"), 255));
    }
    if (const auto* count = find(c, "number_of_addresses"))
    {
        // The opposite case: in an IP4 line the first number is the TTL, so a count on its own
        // would be read back as one.
        if (address_type == "IP4" && find(c, "ttl") == nullptr)
        {
            bad(join(path, "number_of_addresses"), "needs a ttl with the address type IP4");
        }
        text += "/" + decimal(uint_of(*count, join(path, "number_of_addresses"), u32));
    }
    return text;
}

void render_bandwidths(std::string& out, const value& object, const std::string& path)
{
    if (const auto* list = find(object, "bandwidth_information"))
    {
        const auto list_path = join(path, "bandwidth_information");
        std::size_t i = 0;
        for (const auto& b : array_of(*list, list_path))
        {
            const auto p = index(list_path, i++);
            const auto type = token_of(require(b, "bandwidth_type", p), join(p, "bandwidth_type"));
            // The line is split at its first ':' when read, so a colon in the type would move part
            // of it into the number.
            if (type.find(':') != std::string::npos)
            {
                bad(join(p, "bandwidth_type"), "must not contain ':'");
            }
            line(out, 'b',
                 type + ":" + decimal(uint_of(require(b, "bandwidth", p), join(p, "bandwidth"), u64)));
        }
    }
}

std::string render_attribute_value(const std::string& name, const value& v, const std::string& path)
{
    // Comes before the general string case, which would let spaces in the id through.
    if (name == "mid")
    {
        // the id is a token, as the group lines name it between spaces
        return token_of(v, path);
    }
    // Applies to known names as well: a caller may give an fmtp or rtpmap as finished text, which
    // is then written as it stands, without a check of its structure.
    if (v.is_string())
    {
        return text_of(v, path);
    }
    if (name == "rtpmap")
    {
        std::string text =
            decimal(uint_of(require(v, "payload_type", path), join(path, "payload_type"), 127)) + " ";
        const auto encoding = token_of(require(v, "encoding_name", path), join(path, "encoding_name"));
        // The parser ends the name at the first '/', so the rest would be taken for the clock
        // rate.
        if (encoding.find('/') != std::string::npos)
        {
            bad(join(path, "encoding_name"), "must not contain '/'");
        }
        text +=
            encoding + "/" + decimal(uint_of(require(v, "clock_rate", path), join(path, "clock_rate"), u32));
        if (const auto* parameters = find(v, "encoding_parameters"))
        {
            text += "/" + decimal(uint_of(*parameters, join(path, "encoding_parameters"), u32));
        }
        return text;
    }
    if (name == "fmtp")
    {
        std::string text = token_of(require(v, "format", path), join(path, "format"));
        const auto list_path = join(path, "parameters");
        std::size_t i = 0;
        for (const auto& parameter : array_of(require(v, "parameters", path), list_path))
        {
            const auto p = index(list_path, i);
            const auto parameter_name = token_of(require(parameter, "name", p), join(p, "name"));
            // Either character would end the name early when the line is read. The value may
            // contain '=', as only the first one separates, but not ';', which starts the next
            // parameter.
            if (parameter_name.find_first_of(";=") != std::string::npos)
            {
                bad(join(p, "name"), "must not contain ';' or '='");
            }
            const auto parameter_value = text_of(require(parameter, "value", p), join(p, "value"));
            if (parameter_value.find(';') != std::string::npos)
            {
                bad(join(p, "value"), "must not contain ';'");
            }
            // The first parameter is set off from the format by a space, the later ones from each
            // other by "; ": "96 a=1; b". This is why the index is advanced only at the end of the
            // loop.
            text += (i == 0 ? " " : "; ") + parameter_name;
            if (!parameter_value.empty())
            {
                text += "=" + parameter_value;
            }
            ++i;
        }
        return text;
    }
    if (name == "ptime" || name == "maxptime" || name == "framerate")
    {
        return number_of(v, path);
    }
    if (name == "group")
    {
        std::string text = token_of(require(v, "semantics", path), join(path, "semantics"));
        // Not done with spaced_tokens, since a group without any mids is allowed and the parser
        // accepts it as well.
        const auto list_path = join(path, "mids");
        std::size_t i = 0;
        for (const auto& mid : array_of(require(v, "mids", path), list_path))
        {
            text += " " + token_of(mid, index(list_path, i++));
        }
        return text;
    }
    if (name == "source-filter")
    {
        const auto mode = token_of(require(v, "filter_mode", path), join(path, "filter_mode"));
        if (mode != "incl" && mode != "excl")
        {
            bad(join(path, "filter_mode"), "must be \"incl\" or \"excl\"");
        }
        // RFC 4570 puts a space between the colon and the filter mode.
        std::string text =
            " " + mode + " " + token_of(require(v, "network_type", path), join(path, "network_type")) + " " +
            token_of(require(v, "address_types", path), join(path, "address_types")) + " " +
            token_of(require(v, "destination_address", path), join(path, "destination_address"));
        return text + spaced_tokens(v, "source_addresses", path, "source address");
    }
    if (name == "ts-refclk" || name == "mediaclk")
    {
        const auto source = token_of(require(v, "clock_source", path), join(path, "clock_source"));
        // The parser splits at the first '=', so one in the source would be read as the start of
        // the parameters.
        if (source.find('=') != std::string::npos)
        {
            bad(join(path, "clock_source"), "must not contain '='");
        }
        // Only ts-refclk gives "ptp" a structure of version and server. A mediaclk with that
        // source takes the general path below, as it does when read.
        if (name == "ts-refclk" && source == "ptp")
        {
            const auto version = token_of(require(v, "ptp_version", path), join(path, "ptp_version"));
            if (version.find(':') != std::string::npos)
            {
                bad(join(path, "ptp_version"), "must not contain ':'");
            }
            std::string text = "ptp=" + version;
            const auto* traceable = find(v, "traceable");
            if (traceable != nullptr && !traceable->is_boolean())
            {
                bad(join(path, "traceable"), "must be a boolean");
            }
            // A `traceable` of false counts the same as an absent one, so it may stand beside a
            // ptp_server.
            if (traceable != nullptr && traceable->as_bool())
            {
                // Both would have to go into the one place after the version, so the choice is
                // left to the caller instead of dropping one.
                if (find(v, "ptp_server") != nullptr)
                {
                    bad(path, "must not have both a ptp_server and traceable");
                }
                text += ":traceable";
            }
            else if (const auto* server = find(v, "ptp_server"))
            {
                text += ":" + token_of(*server, join(path, "ptp_server"));
            }
            return text;
        }
        std::string text = source;
        if (const auto* parameters = find(v, "clock_parameters"))
        {
            const auto p = text_of(*parameters, join(path, "clock_parameters"));
            // "source=" with nothing after it is refused by split_clock; without parameters the
            // member has to be absent.
            if (p.empty())
            {
                bad(join(path, "clock_parameters"), "must not be empty");
            }
            text += "=" + p;
        }
        return text;
    }
    // Reached by attributes with no structure known here whose value is not a string.
    bad(path, "must be a string for the attribute '" + name + "'");
}

void render_attributes(std::string& out, const value& object, const std::string& path)
{
    const auto* list = find(object, "attributes");
    if (list == nullptr)
    {
        return;
    }
    const auto list_path = join(path, "attributes");
    std::size_t i = 0;
    for (const auto& attribute : array_of(*list, list_path))
    {
        const auto p = index(list_path, i++);
        const auto name = token_of(require(attribute, "name", p), join(p, "name"));
        // A colon in the name would be read as the start of the value.
        if (name.find(':') != std::string::npos)
        {
            bad(join(p, "name"), "must not contain ':'");
        }
        // The presence of the member decides the form, not its content: an empty string still
        // gives "name:", while a flag without the member gives "name".
        if (const auto* v = find(attribute, "value"))
        {
            line(out, 'a', name + ":" + render_attribute_value(name, *v, join(p, "value")));
        }
        else
        {
            line(out, 'a', name);
        }
    }
}

// Writes one line for each element of the list and nothing if the member is absent. render_text
// does the same for a member that holds a single text.
void render_texts(std::string& out, char type, const value& object, const char* name, const std::string& path)
{
    if (const auto* list = find(object, name))
    {
        const auto list_path = join(path, name);
        std::size_t i = 0;
        for (const auto& text : array_of(*list, list_path))
        {
            line(out, type, text_of(text, index(list_path, i++)));
        }
    }
}

void render_text(std::string& out, char type, const value& object, const char* name, const std::string& path)
{
    if (const auto* text = find(object, name))
    {
        line(out, type, text_of(*text, join(path, name)));
    }
}

} // namespace

// The order of the calls below is the order of the lines and has to match session_rank and
// media_rank, or the parser would refuse the result. A failed check throws before anything is
// returned, so a caller never gets a partial text.
std::string make_session_description(const web::json::value& d)
{
    if (!d.is_object())
    {
        throw std::invalid_argument("session description: must be a JSON object");
    }
    std::string out;
    std::uint64_t version = 0;
    if (const auto* v = find(d, "protocol_version"))
    {
        // With a maximum of 0, only 0 is accepted. The member may also be absent, which gives 0.
        version = uint_of(*v, "protocol_version", 0);
    }
    line(out, 'v', decimal(version));

    const auto& o = require(d, "origin", "");
    // The six fields in the order in which parse_origin reads them. Each is a single token, as a
    // space in one would shift the others.
    line(out, 'o',
         token_of(require(o, "user_name", "origin"), "origin.user_name") + " " +
             decimal(uint_of(require(o, "session_id", "origin"), "origin.session_id", u64)) + " " +
             decimal(uint_of(require(o, "session_version", "origin"), "origin.session_version", u64)) + " " +
             token_of(require(o, "network_type", "origin"), "origin.network_type") + " " +
             token_of(require(o, "address_type", "origin"), "origin.address_type") + " " +
             token_of(require(o, "unicast_address", "origin"), "origin.unicast_address"));

    // Must be present but may be empty; the parser makes an empty name of "s= ", so this case
    // comes back unchanged.
    auto name = text_of(require(d, "session_name", ""), "session_name");
    // A session without a meaningful name is written "s= ", as the RFC asks.
    line(out, 's', name.empty() ? std::string(" ") : name);
    render_text(out, 'i', d, "session_information", "");
    render_text(out, 'u', d, "uri", "");
    render_texts(out, 'e', d, "email_addresses", "");
    render_texts(out, 'p', d, "phone_numbers", "");
    if (const auto* c = find(d, "connection_data"))
    {
        line(out, 'c', render_connection(*c, "connection_data"));
    }
    render_bandwidths(out, d, "");

    const auto* times = find(d, "time_descriptions");
    // An absent list and an empty one are treated alike. array_of also checks the type here, which
    // is why the loop below can use as_array directly.
    if (times == nullptr || array_of(*times, "time_descriptions").size() == 0)
    {
        // every description needs a time; an unbounded session is what the callers mean
        line(out, 't', "0 0");
    }
    else
    {
        std::size_t i = 0;
        for (const auto& t : times->as_array())
        {
            const auto p = index("time_descriptions", i++);
            line(out, 't',
                 decimal(uint_of(require(t, "start_time", p), join(p, "start_time"), u64)) + " " +
                     decimal(uint_of(require(t, "stop_time", p), join(p, "stop_time"), u64)));
            // Written directly after their own 't' line, since the parser adds repeat lines to the
            // latest one.
            render_texts(out, 'r', t, "repeat_times", p);
        }
    }
    render_text(out, 'z', d, "time_zone_adjustments", "");
    render_text(out, 'k', d, "encryption_key", "");
    render_attributes(out, d, "");

    if (const auto* list = find(d, "media_descriptions"))
    {
        std::size_t i = 0;
        for (const auto& media : array_of(*list, "media_descriptions"))
        {
            const auto p = index("media_descriptions", i++);
            // Two paths are needed: the fields of the 'm' line lie in the nested object "media",
            // while title, connections, bandwidths, key and attributes are its siblings under `p`.
            const auto mp = join(p, "media");
            const auto& m = require(media, "media", p);
            std::string text = token_of(require(m, "media_type", mp), join(mp, "media_type")) + " " +
                               decimal(uint_of(require(m, "port", mp), join(mp, "port"), 65535));
            if (const auto* count = find(m, "port_count"))
            {
                text += "/" + decimal(uint_of(*count, join(mp, "port_count"), 65535));
            }
            text += " " + token_of(require(m, "protocol", mp), join(mp, "protocol"));
            // The result brings its own leading space and holds at least one format, so the line
            // has the four fields that parse_media asks for.
            text += spaced_tokens(m, "formats", mp, "format");
            line(out, 'm', text);
            render_text(out, 'i', media, "media_title", p);
            // A list at this level, with one 'c' line for each element, unlike the single object
            // at session level.
            if (const auto* connections = find(media, "connection_data"))
            {
                const auto cp = join(p, "connection_data");
                std::size_t c = 0;
                for (const auto& connection : array_of(*connections, cp))
                {
                    line(out, 'c', render_connection(connection, index(cp, c++)));
                }
            }
            render_bandwidths(out, media, p);
            render_text(out, 'k', media, "encryption_key", p);
            render_attributes(out, media, p);
        }
    }
    return out;
}

} // namespace sdp
