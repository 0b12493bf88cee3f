#pragma once

#include <chrono>
#include <cpprest/details/basic_types.h>
#include <cstdint>

namespace nmos
{

// A TAI instant: seconds and nanoseconds since the epoch 1970-01-01 00:00:00 TAI.
struct tai
{
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0; // 0 to 999999999
};

bool operator==(const tai& lhs, const tai& rhs);
bool operator!=(const tai& lhs, const tai& rhs);
bool operator<(const tai& lhs, const tai& rhs);
bool operator>(const tai& lhs, const tai& rhs);
bool operator<=(const tai& lhs, const tai& rhs);
bool operator>=(const tai& lhs, const tai& rhs);

// TAI is ahead of UTC (the system clock) by the leap seconds, 37 since 2017.
constexpr std::int64_t tai_utc_offset_seconds = 37;

tai tai_from_time_point(const std::chrono::system_clock::time_point& time_point);
tai tai_now();

// The IS-04 version text: decimal seconds, ':' and decimal nanoseconds, e.g. "1700000037:123456789".
utility::string_t make_version(const tai& instant = tai_now());

// Reads a version text; throws std::invalid_argument naming the text when it is not
// "<seconds>:<nanoseconds>" with nanoseconds below one second.
tai parse_version(const utility::string_t& version);

// The given instant, or, when that is not later than the last instant this function returned in
// this process, one nanosecond after that one. Successive calls therefore strictly increase even
// when the clock does not move (or steps back); the node model stamps every change with it.
// Thread-safe.
tai strictly_increasing_update(const tai& candidate = tai_now());

} // namespace nmos
