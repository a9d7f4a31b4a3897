#pragma once
// Deribit sends prices and amounts as JSON numbers, sometimes in exponent form, so the
// readers here take the raw number text and scale it to 1e-8 units with rounding. This is
// not the foundation's strict quovix::parse_fixed8 (no exponent, at most 8 decimals):
// call these qualified. Pure, no allocation, no logging, no exceptions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace quovix::venues::deribit {

struct Fixed8 {
  int64_t value = 0;
  bool ok = false;
};

// [-]digits[.digits][(e|E)[+|-]digits] followed only by spaces, tabs, CR or LF. At most 36
// significant digits are kept; the result is rounded half away from zero at 1e-8, 0 below
// 1e-38 of scale; a magnitude above 2^63 - 1 is refused.
Fixed8 parse_fixed8(std::size_t length, const char* text) noexcept;
inline Fixed8 parse_fixed8(std::string_view text) noexcept {
  return parse_fixed8(text.size(), text.data());
}

namespace fixed8_detail {
inline constexpr uint64_t kMax = 9'223'372'036'854'775'807ull;
// clang-format off
inline constexpr uint64_t kPow10[20] = {
    1ull, 10ull, 100ull, 1'000ull, 10'000ull, 100'000ull, 1'000'000ull, 10'000'000ull,
    100'000'000ull, 1'000'000'000ull, 10'000'000'000ull, 100'000'000'000ull,
    1'000'000'000'000ull, 10'000'000'000'000ull, 100'000'000'000'000ull,
    1'000'000'000'000'000ull, 10'000'000'000'000'000ull, 100'000'000'000'000'000ull,
    1'000'000'000'000'000'000ull, 10'000'000'000'000'000'000ull};
// kMax / 10^k: the largest mantissa that scales by 10^k.
inline constexpr uint64_t kLimit[9] = {
    kMax, kMax / 10, kMax / 100, kMax / 1'000, kMax / 10'000, kMax / 100'000,
    kMax / 1'000'000, kMax / 10'000'000, kMax / 100'000'000};
// clang-format on
inline bool digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }
}  // namespace fixed8_detail

// The common form alone, [-]digits[.digits] with at most 19 digits, from p up to the first
// character that is not part of it: true with out set and p moved there when the number
// is of that form and fits; false (p kept) for anything else, which parse_fixed8 decides.
// The value is parse_fixed8's for the same text.
[[gnu::always_inline]] inline bool parse_fixed8_plain(const char*& p, const char* end,
                                                      int64_t& out) noexcept {
  using namespace fixed8_detail;
  const char* q = p;
  const bool neg = q < end && *q == '-';
  if (neg) ++q;
  const char* s = q;
  uint64_t m = 0;
  for (; q < end && digit(*q); ++q) m = m * 10 + static_cast<unsigned>(*q - '0');
  const auto whole = q - s;
  long fraction = 0;
  if (q < end && *q == '.') {
    const char* f = ++q;
    for (; q < end && digit(*q); ++q) m = m * 10 + static_cast<unsigned>(*q - '0');
    fraction = q - f;
    if (fraction == 0) return false;
  }
  if (whole == 0 || whole + fraction > 19) return false;
  uint64_t v = 0;
  if (fraction <= 8) {
    if (m > kLimit[8 - fraction]) return false;
    v = m * kPow10[8 - fraction];
  } else {
    const uint64_t d = kPow10[fraction - 8];
    const uint64_t w = m / d;
    v = w + (m - w * d >= d / 2 ? 1 : 0);
  }
  const auto signed_v = static_cast<int64_t>(v);
  out = neg ? -signed_v : signed_v;
  p = q;
  return true;
}

// read_fixed8 results.
inline constexpr int kFixed8Read = 0;
inline constexpr int kFixed8Absent = 1;  // missing, a look-up error, or null
inline constexpr int kFixed8Bad = 2;     // not a number that fits (a quoted number included)

// The current value's raw text through parse_fixed8.
int read_fixed8(simdjson::ondemand::value value, int64_t& out) noexcept;
int read_fixed8(simdjson::simdjson_result<simdjson::ondemand::value> value, int64_t& out) noexcept;
// The same 64 bits as read_fixed8 (a negative number is not refused here).
int read_fixed8_unsigned(simdjson::ondemand::value value, uint64_t& out) noexcept;
int read_fixed8_unsigned(simdjson::simdjson_result<simdjson::ondemand::value> value,
                         uint64_t& out) noexcept;

// A member look-up's result: true and out set when it is a number parse_fixed8 takes;
// false with out unchanged otherwise.
bool get_fixed8(simdjson::simdjson_result<simdjson::ondemand::value> value, int64_t& out) noexcept;
bool get_fixed8_member(simdjson::ondemand::object& object, std::string_view key,
                       int64_t& out) noexcept;
// The unescaped text of a string member; out unchanged for anything else. Allocates
// (REST and start-up readers only).
bool get_string_member(simdjson::ondemand::object& object, std::string_view key, std::string& out);

}  // namespace quovix::venues::deribit
