#include "quovix/core/ids.hpp"

#include <cstring>

namespace quovix {
namespace {

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

ClientOrderIdText format_client_order_id(ClientOrderId id) noexcept {
  ClientOrderIdText t;
  const uint64_t v = id.get();
  t.data[0] = 'q';
  t.data[1] = 'v';
  const uint64_t hi = to_hex8(static_cast<uint32_t>((v >> 32) & 0xffff));
  const uint64_t lo = to_hex8(static_cast<uint32_t>(v));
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
