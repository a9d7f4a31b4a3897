#pragma once
// Typed ids and the short text form of client order ids.

#include <compare>
#include <cstdint>
#include <string_view>

namespace quovix {

// An integer that only compares with ids of the same tag; None marks "no id".
template <class Tag, class Rep, Rep None>
struct StrongId {
  using rep_type = Rep;
  static constexpr Rep kNone = None;

  Rep value = None;

  constexpr StrongId() noexcept = default;
  constexpr explicit StrongId(Rep v) noexcept : value(v) {}

  static constexpr StrongId none() noexcept { return StrongId{}; }
  constexpr Rep get() const noexcept { return value; }
  constexpr bool is_none() const noexcept { return value == None; }
  constexpr explicit operator bool() const noexcept { return value != None; }

  friend constexpr bool operator==(StrongId, StrongId) = default;
  friend constexpr auto operator<=>(StrongId, StrongId) = default;
};

struct VenueTag {};
struct InstrumentTag {};
struct ClientOrderTag {};

using VenueId = StrongId<VenueTag, uint8_t, 255>;
using InstrumentId = StrongId<InstrumentTag, uint32_t, 4294967295u>;
using ClientOrderId = StrongId<ClientOrderTag, uint64_t, 0>;

static_assert(sizeof(VenueId) == 1 && sizeof(InstrumentId) == 4 && sizeof(ClientOrderId) == 8);

// "qv" and 12 lowercase hex digits of bits 47..0 of the id, in 16 zero-padded bytes.
struct ClientOrderIdText {
  char data[16] = {};
  uint8_t len = 0;

  constexpr std::string_view view() const noexcept { return {data, len}; }
};
inline constexpr uint8_t kClientOrderIdTextLen = 14;

ClientOrderIdText format_client_order_id(ClientOrderId id) noexcept;

struct ParsedClientOrderId {
  ClientOrderId id;
  bool ok = false;
};
// Accepts only texts that format_client_order_id can write, with a non-zero id.
ParsedClientOrderId parse_client_order_id(std::string_view text) noexcept;

// 8 lowercase hex digits of v, most significant first, packed in memory order.
inline uint64_t to_hex8(uint32_t v) noexcept {
  // Spreads the 8 nibbles of v into the 8 bytes of a word, most significant nibble in the
  // lowest byte, and maps each to its lowercase hex digit without branches; inline, so
  // that an order writer's loop makes no call for it.
  uint64_t x = v;
  x = ((x & 0x00000000ffff0000ULL) << 16) | (x & 0x000000000000ffffULL);
  x = ((x & 0x0000ff000000ff00ULL) << 8) | (x & 0x000000ff000000ffULL);
  x = ((x & 0x00f000f000f000f0ULL) << 4) | (x & 0x000f000f000f000fULL);
  x = __builtin_bswap64(x);
  // Each byte b in 0..15: '0' + b, plus 39 more ('a' - '9' - 1) when b > 9.
  const uint64_t over9 = ((x + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
  return x + 0x3030303030303030ULL + over9 * 39;
}

}  // namespace quovix
