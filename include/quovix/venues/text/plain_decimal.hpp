#pragma once
// The plain decimal form venues write prices and sizes in, read from unpadded text (the
// padded reader is json_text::plain_fixed8_padded). Market-data hot path: no allocation.

#include <cstddef>
#include <cstdint>

#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/json_cursor.hpp"

namespace quovix::venues::json_text {

// From p: digits without a leading zero (or a lone 0), then optionally a point and 1 to 8
// digits, at most ten before the point (so the value fits). Its value in 1e-8 units and where
// it stops, or null for any other form, which the general readers take; what this reads,
// parse_decimal and parse_decimal_rounded read to the same value.
[[gnu::always_inline]] inline const char* plain_fixed8(const char* p, const char* end,
                                                       int64_t& v) noexcept {
  static constexpr int64_t kScale[9] = {100'000'000, 10'000'000, 1'000'000, 100'000, 10'000,
                                        1'000,       100,        10,        1};
  const char* const s = p;
  uint64_t whole = 0;
  for (; p < end && digit(*p); ++p) whole = whole * 10 + static_cast<unsigned>(*p - '0');
  const auto n = p - s;
  if (n == 0 || n > 10 || (n > 1 && *s == '0')) return nullptr;
  uint64_t frac = 0;
  std::ptrdiff_t places = 0;
  if (p < end && *p == '.') {
    const char* const f = ++p;
    // A ninth digit already refuses the form: the count stops there.
    for (; p < end && digit(*p) && p - f < 9; ++p)
      frac = frac * 10 + static_cast<unsigned>(*p - '0');
    places = p - f;
    if (places == 0 || places > 8) return nullptr;
  }
  v = static_cast<int64_t>(whole) * kFixedScale + static_cast<int64_t>(frac) * kScale[places];
  return p;
}

}  // namespace quovix::venues::json_text
