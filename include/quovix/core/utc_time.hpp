#pragma once
// UTC time text of venue messages and logs, by the proleptic Gregorian calendar.
// No C library time functions: they read the time zone and the locale.

#include <array>
#include <cstdint>
#include <string_view>

namespace quovix {

// 'YYYY-MM-DDTHH:MM:SS[.fraction]Z' (a blank may stand for the 'T'; text after the
// 'Z' is ignored) as nanoseconds since 1970-01-01, or -1 when the text is
// malformed, before 1970 or beyond the 64-bit nanosecond range.
int64_t parse_utc_timestamp_ns(std::string_view text) noexcept;

// 'YYYY-MM-DDTHH:MM:SS.mmmZ', 24 characters, no terminator. Times outside
// years 0000 to 9999 are clamped to the nearest end of that range.
std::array<char, 24> format_utc_timestamp_ms(int64_t ms) noexcept;

}  // namespace quovix
