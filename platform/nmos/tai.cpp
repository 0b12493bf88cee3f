/*
 * Converts between system clock times, TAI instants and version text, and hands out instants that
 * strictly increase within the process. Comparison and text work on the pair of seconds and
 * nanoseconds, while the increasing updates use one 64-bit count of nanoseconds, so that a single
 * atomic can hold the last value. The two forms agree in order only while nanoseconds stay between
 * 0 and 999999999.
 */
#include "nmos/tai.h"

#include <atomic>
#include <cpprest/asyncrt_utils.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

namespace nmos
{

namespace
{
constexpr std::int64_t nanoseconds_per_second = 1000000000;

std::int64_t to_nanoseconds(const tai& instant)
{
    return instant.seconds * nanoseconds_per_second + instant.nanoseconds;
}

tai from_nanoseconds(std::int64_t count)
{
    return tai{count / nanoseconds_per_second, count % nanoseconds_per_second};
}

// The largest count, 9223372036854775807, has 9223372036 whole seconds; one less, 9223372035,
// leaves room for any nanoseconds below a second.
constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / nanoseconds_per_second - 1;

std::atomic<std::int64_t> most_recent_update{0};

[[noreturn]] void throw_invalid_version(const std::string& text)
{
    throw std::invalid_argument("invalid version: \"" + text + "\"");
}

// The digits of text[begin, end) as a number no greater than limit.
std::int64_t parse_decimal(const std::string& text, std::size_t begin, std::size_t end, std::int64_t limit)
{
    if (begin >= end)
    {
        throw_invalid_version(text);
    }
    std::int64_t value = 0;
    for (std::size_t i = begin; i < end; ++i)
    {
        const char c = text[i];
        // The bound is tested before multiplying, so the value cannot overflow. With limit
        // 999999999, 99999999 followed by 9 is accepted, while 100000000 followed by any digit is
        // refused. A sign or a space is refused too.
        if (c < '0' || c > '9' || value > (limit - (c - '0')) / 10)
        {
            throw_invalid_version(text);
        }
        value = value * 10 + (c - '0');
    }
    return value;
}
} // namespace

bool operator==(const tai& lhs, const tai& rhs)
{
    return lhs.seconds == rhs.seconds && lhs.nanoseconds == rhs.nanoseconds;
}
bool operator!=(const tai& lhs, const tai& rhs)
{
    return !(lhs == rhs);
}
bool operator<(const tai& lhs, const tai& rhs)
{
    return std::tie(lhs.seconds, lhs.nanoseconds) < std::tie(rhs.seconds, rhs.nanoseconds);
}
bool operator>(const tai& lhs, const tai& rhs)
{
    return rhs < lhs;
}
bool operator<=(const tai& lhs, const tai& rhs)
{
    return !(rhs < lhs);
}
bool operator>=(const tai& lhs, const tai& rhs)
{
    return !(lhs < rhs);
}

tai tai_from_time_point(const std::chrono::system_clock::time_point& time_point)
{
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time_point.time_since_epoch()).count();
    // floor division, so that instants before the epoch keep nanoseconds in range
    std::int64_t seconds = since_epoch / nanoseconds_per_second;
    std::int64_t nanoseconds = since_epoch % nanoseconds_per_second;
    if (nanoseconds < 0)
    {
        // One nanosecond before the epoch gives 0 and -1, corrected here to -1 and 999999999; with
        // the offset added, the result is 36 seconds and 999999999 nanoseconds.
        nanoseconds += nanoseconds_per_second;
        --seconds;
    }
    return tai{seconds + tai_utc_offset_seconds, nanoseconds};
}

tai tai_now()
{
    return tai_from_time_point(std::chrono::system_clock::now());
}

utility::string_t make_version(const tai& instant)
{
    // The nanoseconds are not padded: 5 s and 7 ns give "5:7", which parse_version reads back as
    // the same instant.
    return utility::conversions::to_string_t(std::to_string(instant.seconds) + ":" +
                                             std::to_string(instant.nanoseconds));
}

tai parse_version(const utility::string_t& version)
{
    const std::string text = utility::conversions::to_utf8string(version);
    const auto colon = text.find(':');
    if (colon == std::string::npos)
    {
        throw_invalid_version(text);
    }
    // seconds are bounded so that the instant still fits in 64-bit nanoseconds
    const std::int64_t seconds = parse_decimal(text, 0, colon, max_seconds);
    const std::int64_t nanoseconds = parse_decimal(text, colon + 1, text.size(), nanoseconds_per_second - 1);
    return tai{seconds, nanoseconds};
}

tai strictly_increasing_update(const tai& candidate)
{
    const std::int64_t wanted = to_nanoseconds(candidate);
    std::int64_t previous = most_recent_update.load();
    std::int64_t next = 0;
    do
    {
        // If 5 s was returned last and 3 s is wanted, the result is 5 s and 1 ns. A failed
        // exchange loads the value now stored into previous, so next is worked out again from it.
        next = wanted > previous ? wanted : previous + 1;
    } while (!most_recent_update.compare_exchange_weak(previous, next));
    return from_nanoseconds(next);
}

} // namespace nmos
