#include "quovix/core/ids.hpp"

#include <cstring>

namespace quovix {
namespace {

// Spreads the 8 nibbles of v into the 8 bytes of a word, most significant nibble in the
// lowest byte, and maps each to its lowercase hex digit without branches.
inline uint64_t hex_digits8(uint32_t v) noexcept {
  uint64_t x = v;
  x = ((x & 0x00000000ffff0000ULL) << 16) | (x & 0x000000000000ffffULL);
  x = ((x & 0x0000ff000000ff00ULL) << 8) | (x & 0x000000ff000000ffULL);
  x = ((x & 0x00f000f000f000f0ULL) << 4) | (x & 0x000f000f000f000fULL);
  // Now byte i (from the least significant) holds nibble i, least significant first.
  x = __builtin_bswap64(x);
  // Each byte b in 0..15: '0' + b, plus 39 more ('a' - '9' - 1) when b > 9.
  const uint64_t over9 = ((x + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
  return x + 0x3030303030303030ULL + over9 * 39;
}

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

uint64_t to_hex8(uint32_t v) noexcept { return hex_digits8(v); }

ClientOrderIdText format_client_order_id(ClientOrderId id) noexcept {
  ClientOrderIdText t;
  const uint64_t v = id.get();
  t.data[0] = 'q';
  t.data[1] = 'v';
  const uint64_t hi = hex_digits8(static_cast<uint32_t>((v >> 32) & 0xffff));
  const uint64_t lo = hex_digits8(static_cast<uint32_t>(v));
  // The high word spells 0000hhhh: only its last four digits belong to bits 47..32.
  std::memcpy(t.data + 2, reinterpret_cast<const char*>(&hi) + 4, 4);
  std::memcpy(t.data + 6, &lo, 8);
  t.len = kClientOrderIdTextLen;
  return t;
}

ParsedClientOrderId parse_client_order_id(std::string_view s) noexcept {
  if (s.size() != kClientOrderIdTextLen || s[0] != 'q' || s[1] != 'v') return {};
  uint64_t v = 0;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return {};
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (v == 0) return {};
  return {ClientOrderId{v}, true};
}

}  // namespace quovix
