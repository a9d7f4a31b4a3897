#pragma once
// Builders of TotalView-ITCH 5.0 messages for tests and loopback fakes, written from the
// message layouts alone (all integers big-endian, prices with 4 implied decimals,
// alphanumeric fields left-aligned and padded with spaces). Header-only and free of
// the code under test, so a fake built from these checks the readers independently.
//
// Every message starts with type (1), stock locate (2), tracking number (2) and a
// 48-bit timestamp in ns since midnight (6); the type's fields follow from byte 11.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quovix::test::itch {

using Message = std::vector<uint8_t>;

// ITCH 5.0 length of a message type, 0 for a byte that is no type.
constexpr std::size_t length_of(char type) noexcept {
  switch (type) {
    case 'S': return 12;
    case 'R': return 39;
    case 'H': return 25;
    case 'Y': return 20;
    case 'L': return 26;
    case 'V': return 35;
    case 'W': return 12;
    case 'K': return 28;
    case 'J': return 35;
    case 'h': return 21;
    case 'A': return 36;
    case 'F': return 40;
    case 'E': return 31;
    case 'C': return 36;
    case 'X': return 23;
    case 'D': return 19;
    case 'U': return 35;
    case 'P': return 44;
    case 'Q': return 40;
    case 'B': return 19;
    case 'I': return 50;
    case 'N': return 20;
    case 'O': return 48;
    default: return 0;
  }
}

// Every ITCH 5.0 type, the book messages first.
inline constexpr char kAllTypes[] = {'R', 'S', 'A', 'F', 'E', 'C', 'X', 'D', 'U', 'P', 'Q', 'H',
                                     'Y', 'L', 'V', 'W', 'K', 'J', 'h', 'B', 'I', 'N', 'O'};

// Big-endian field writers at an offset of a message.
inline void put_u8(Message& m, std::size_t at, uint8_t v) { m.at(at) = v; }
inline void put_be(Message& m, std::size_t at, uint64_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) m.at(at + i) = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}
inline void put_u16(Message& m, std::size_t at, uint16_t v) { put_be(m, at, v, 2); }
inline void put_u32(Message& m, std::size_t at, uint32_t v) { put_be(m, at, v, 4); }
inline void put_u48(Message& m, std::size_t at, uint64_t v) { put_be(m, at, v, 6); }
inline void put_u64(Message& m, std::size_t at, uint64_t v) { put_be(m, at, v, 8); }
// Text left-aligned in a field of width bytes, spaces after it (cut at width).
inline void put_alpha(Message& m, std::size_t at, std::string_view text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) m.at(at + i) = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// A message of the type's length with its common head; the other fields zero.
inline Message message(char type, uint16_t locate, uint64_t timestamp_ns, uint16_t tracking = 0) {
  // An unknown type still gets a head, for tests of it.
  const std::size_t n = length_of(type);
  Message m(n != 0 ? n : 11, 0);
  m[0] = static_cast<uint8_t>(type);
  put_u16(m, 1, locate);
  put_u16(m, 3, tracking);
  put_u48(m, 5, timestamp_ns);
  return m;
}

// 'S': event code 'O' start of messages, 'S' systems, 'Q' market hours, 'M', 'E', 'C'.
inline Message system_event(uint64_t ts, char code, uint16_t locate = 0) {
  Message m = message('S', locate, ts);
  put_u8(m, 11, static_cast<uint8_t>(code));
  return m;
}

// 'R' with the stock and plain defaults for the listing fields.
inline Message stock_directory(uint16_t locate, uint64_t ts, std::string_view stock,
                               uint32_t round_lot = 100) {
  Message m = message('R', locate, ts);
  put_alpha(m, 11, stock, 8);
  put_u8(m, 19, 'Q');  // market category: Nasdaq Global Select
  put_u8(m, 20, 'N');  // financial status: normal
  put_u32(m, 21, round_lot);
  put_u8(m, 25, 'N');    // round lots only
  put_u8(m, 26, 'C');    // issue classification: common stock
  put_alpha(m, 27, "Z", 2);  // issue sub-type
  put_u8(m, 29, 'P');    // authenticity: live
  put_u8(m, 30, 'N');    // short sale threshold
  put_u8(m, 31, ' ');    // IPO flag
  put_u8(m, 32, '1');    // LULD tier
  put_u8(m, 33, 'N');    // ETP flag
  put_u32(m, 34, 0);     // ETP leverage
  put_u8(m, 38, 'N');    // inverse
  return m;
}

// 'A': side 'B' or 'S', price in 0.0001 steps.
inline Message add_order(uint16_t locate, uint64_t ts, uint64_t reference, char side,
                         uint32_t shares, std::string_view stock, uint32_t price) {
  Message m = message('A', locate, ts);
  put_u64(m, 11, reference);
  put_u8(m, 19, static_cast<uint8_t>(side));
  put_u32(m, 20, shares);
  put_alpha(m, 24, stock, 8);
  put_u32(m, 32, price);
  return m;
}

// 'F': as 'A' with the market participant's attribution.
inline Message add_order_mpid(uint16_t locate, uint64_t ts, uint64_t reference, char side,
                              uint32_t shares, std::string_view stock, uint32_t price,
                              std::string_view mpid) {
  Message m = message('F', locate, ts);
  put_u64(m, 11, reference);
  put_u8(m, 19, static_cast<uint8_t>(side));
  put_u32(m, 20, shares);
  put_alpha(m, 24, stock, 8);
  put_u32(m, 32, price);
  put_alpha(m, 36, mpid, 4);
  return m;
}

// 'E'.
inline Message order_executed(uint16_t locate, uint64_t ts, uint64_t reference, uint32_t shares,
                              uint64_t match) {
  Message m = message('E', locate, ts);
  put_u64(m, 11, reference);
  put_u32(m, 19, shares);
  put_u64(m, 23, match);
  return m;
}

// 'C': printable 'Y' or 'N'.
inline Message order_executed_with_price(uint16_t locate, uint64_t ts, uint64_t reference,
                                         uint32_t shares, uint64_t match, char printable,
                                         uint32_t price) {
  Message m = message('C', locate, ts);
  put_u64(m, 11, reference);
  put_u32(m, 19, shares);
  put_u64(m, 23, match);
  put_u8(m, 31, static_cast<uint8_t>(printable));
  put_u32(m, 32, price);
  return m;
}

// 'X'.
inline Message order_cancel(uint16_t locate, uint64_t ts, uint64_t reference, uint32_t shares) {
  Message m = message('X', locate, ts);
  put_u64(m, 11, reference);
  put_u32(m, 19, shares);
  return m;
}

// 'D'.
inline Message order_delete(uint16_t locate, uint64_t ts, uint64_t reference) {
  Message m = message('D', locate, ts);
  put_u64(m, 11, reference);
  return m;
}

// 'U'.
inline Message order_replace(uint16_t locate, uint64_t ts, uint64_t original, uint64_t replacement,
                             uint32_t shares, uint32_t price) {
  Message m = message('U', locate, ts);
  put_u64(m, 11, original);
  put_u64(m, 19, replacement);
  put_u32(m, 27, shares);
  put_u32(m, 31, price);
  return m;
}

// 'P' (a non-displayed order's execution): side 'B' or 'S'.
inline Message trade(uint16_t locate, uint64_t ts, uint64_t reference, char side, uint32_t shares,
                     std::string_view stock, uint32_t price, uint64_t match) {
  Message m = message('P', locate, ts);
  put_u64(m, 11, reference);
  put_u8(m, 19, static_cast<uint8_t>(side));
  put_u32(m, 20, shares);
  put_alpha(m, 24, stock, 8);
  put_u32(m, 32, price);
  put_u64(m, 36, match);
  return m;
}

// 'Q': cross type 'O' opening, 'C' closing, 'H' halted or IPO, 'I' intraday.
inline Message cross_trade(uint16_t locate, uint64_t ts, uint64_t shares, std::string_view stock,
                           uint32_t price, uint64_t match, char cross_type = 'O') {
  Message m = message('Q', locate, ts);
  put_u64(m, 11, shares);
  put_alpha(m, 19, stock, 8);
  put_u32(m, 27, price);
  put_u64(m, 31, match);
  put_u8(m, 39, static_cast<uint8_t>(cross_type));
  return m;
}

// Any type at its length, fields zero (for the types a reader only counts).
inline Message other(char type, uint16_t locate, uint64_t ts) { return message(type, locate, ts); }

// Appends the message behind its 2-byte big-endian length, as MoldUDP64 message blocks
// and GLIMPSE sequenced data carry it.
inline void append_with_length(std::vector<uint8_t>& out, const Message& m) {
  out.push_back(static_cast<uint8_t>(m.size() >> 8));
  out.push_back(static_cast<uint8_t>(m.size()));
  out.insert(out.end(), m.begin(), m.end());
}

}  // namespace quovix::test::itch
