#pragma once
// Sums and products of venue figures held at the int64 edge instead of wrapping: a venue
// may send any number, and a wrapped wait or total turns into its opposite.

#include <cstdint>
#include <limits>

namespace quovix {

inline int64_t saturating_add(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return a > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t saturating_mul(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

}  // namespace quovix
