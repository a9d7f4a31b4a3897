#pragma once
// Pieces of an order request written straight into a buffer sized for the longest request:
// fixed text, the engine's client order id (or its low 48 bits in hex), decimals and
// integers, each the same bytes as format_client_order_id, format_decimal8 and format_int. The venues' new-order writers
// patch these into text kept per instrument, so an order is one pass with no bound checks,
// no escaping and no calls. Nothing allocates; nothing here keeps state but OrderMsText.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quovix/core/ids.hpp"

namespace quovix::venues {

namespace order_text_detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline std::size_t digit_count(uint64_t v) noexcept {
  std::size_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}

// The decimal digits of v ending at end.
inline void digits_back(uint64_t v, char* end) noexcept {
  while (v >= 100) {
    const uint64_t q = v / 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + (v - q * 100) * 2, 2);
    v = q;
  }
  if (v >= 10) {
    std::memcpy(end - 2, kDigitPairs + v * 2, 2);
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
}

}  // namespace order_text_detail

// Bytes that need no escape in a JSON string nor in a query (RFC 3986 unreserved): what a
// template may hold as it is; anything else takes the venue's general builder.
inline bool plain_order_text(std::string_view text) noexcept {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (!keep) return false;
  }
  return true;
}

// Appends with no bound check: the caller sized the buffer for the longest request.
struct OrderTextCursor {
  char* p;

  template <std::size_t N>
  void lit(const char (&s)[N]) noexcept {
    std::memcpy(p, s, N - 1);
    p += N - 1;
  }
  void put(const char* s, std::size_t n) noexcept {
    std::memcpy(p, s, n);
    p += n;
  }
  void put(std::string_view s) noexcept { put(s.data(), s.size()); }
  // n bytes of a piece stored with at least 32 bytes after them, copied in whole 32-byte
  // blocks: a fixed-size copy is a few moves, a variable one a call. The bytes past n are
  // overwritten by what follows; the buffer's bound covers the last block.
  void block(const char* s, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; i += 32) std::memcpy(p + i, s + i, 32);
    p += n;
  }
  // n (at most 24) bytes of a 24-byte source, copied whole, for the same reason.
  void put24(const char* s, std::size_t n) noexcept {
    std::memcpy(p, s, 24);
    p += n;
  }
  // The low 48 bits of id as 12 lowercase hex digits, most significant first.
  void hex48(uint64_t id) noexcept {
    const uint64_t high = to_hex8(static_cast<uint32_t>((id >> 32) & 0xffff));
    const uint64_t low = to_hex8(static_cast<uint32_t>(id));
    const auto top = static_cast<uint32_t>(high >> 32);
    std::memcpy(p, &top, 4);
    std::memcpy(p + 4, &low, 8);
    p += 12;
  }
  // format_client_order_id's 14 characters: "qv" and the low 48 bits in lowercase hex.
  void order_id(uint64_t id) noexcept {
    static_assert(kClientOrderIdTextLen == 14);
    const uint64_t high = to_hex8(static_cast<uint32_t>((id >> 32) & 0xffff));
    const uint64_t low = to_hex8(static_cast<uint32_t>(id));
    const uint64_t head = uint64_t{'q'} | uint64_t{'v'} << 8 | (high >> 32) << 16;
    std::memcpy(p, &head, 8);
    std::memcpy(p + 6, &low, 8);
    p += 14;
  }
  // format_int's text of a value of at least 0.
  void uint(uint64_t v) noexcept {
    const std::size_t n = order_text_detail::digit_count(v);
    order_text_detail::digits_back(v, p + n);
    p += n;
  }
  // format_decimal8's text: the shortest decimal of value in 1e-8 units.
  void decimal8(int64_t value) noexcept {
    if (value < 0) *p++ = '-';
    const uint64_t mag =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    uint64_t frac = mag % 100'000'000;
    uint(mag / 100'000'000);
    if (frac == 0) return;
    std::size_t width = 8;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    *p++ = '.';
    // Leading zeros of the fraction first, then its digits over them.
    std::memset(p, '0', 8);
    order_text_detail::digits_back(frac, p + width);
    p += width;
  }
};

// The text of the last millisecond written: a batch's orders mostly share it.
struct OrderMsText {
  int64_t ms = -1;
  uint8_t len = 0;
  char text[24] = {};

  // format_int's text of ms (at least 0), in text[0, len).
  void set(int64_t now_ms) noexcept {
    if (now_ms == ms) return;
    ms = now_ms;
    OrderTextCursor c{text};
    c.uint(static_cast<uint64_t>(now_ms));
    len = static_cast<uint8_t>(c.p - text);
  }
};

}  // namespace quovix::venues
