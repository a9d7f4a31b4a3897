#pragma once
// Text into an event buffer, as the user-channel readers stage their events: a length
// byte beside at most 40 bytes, and unsigned ids as decimal digits. Hot path: no
// allocation.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quovix::venues {

inline constexpr std::size_t kEventTextMax = 40;

// Up to 40 bytes of text at `at` of event, its length at len_at.
inline void put_event_text(uint8_t* event, std::size_t at, std::size_t len_at,
                           std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), kEventTextMax);
  if (n != 0) std::memcpy(event + at, text.data(), n);
  event[len_at] = static_cast<uint8_t>(n);
}

// Decimal digits of v into out (room for 20; ids may use all 64 bits), no terminator;
// their count.
inline std::size_t format_uint_digits(uint64_t v, char* out) noexcept {
  char rev[20];
  std::size_t n = 0;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}

}  // namespace quovix::venues
