#pragma once
// Level-2 book events (types 1 update and 2 snapshot): a 96-byte head followed by the
// bid levels and then the ask levels, 16 bytes each. Written by the venue side, read by
// the engine's books.
//
//   0   4  length: the smallest multiple of 64 not below 96 + 16 x levels
//   4   1  type: 1 book update, 2 book snapshot
//   5   1  version, 1
//   6   1  venue index
//   7   1  flags: 4 whole-book snapshot, 64 bids cut, 128 asks cut
//   8   4  instrument index
//  12  12  zero from the producer (the engine's journal copy uses them)
//  24   8  sequence in the venue's book numbering (the last update id, as at 80)
//  32   8  exchange time, ns since the epoch (0 = none)
//  40   8  receive time, wall-clock ns
//  48   8  time-stamp counter at receipt (0 = not stamped)
//  56   4  ticks from receipt to publication
//  60   4  zero
//  64   4  bid level count
//  68   4  ask level count
//  72   8  first update id covered
//  80   8  last update id covered: the book's sequence after this event
//  88   8  previous update id (0 = the venue has none)
//  96  16  levels {price, quantity}, bids then asks; quantity 0 deletes the level

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quovix/core/events.hpp"

namespace quovix {

inline constexpr uint8_t kBookFlagSnapshot = 4;
inline constexpr uint8_t kBookFlagBidsCut = 64;
inline constexpr uint8_t kBookFlagAsksCut = 128;
inline constexpr uint32_t kBookEventHeadBytes = 96;

// One price level: price and quantity in 1e-8 units.
struct BookLevel {
  int64_t price;
  int64_t qty;

  friend constexpr bool operator==(const BookLevel&, const BookLevel&) = default;
};
static_assert(sizeof(BookLevel) == 16);

struct BookEvent {
  EventHeader header;
  uint8_t reserved0[12];
  uint64_t sequence;
  int64_t exchange_ns;
  int64_t receive_ns;
  uint64_t receive_tsc;
  uint32_t decode_ticks;
  uint32_t reserved1;
  uint32_t bid_count;
  uint32_t ask_count;
  uint64_t first_update_id;
  uint64_t last_update_id;
  uint64_t prev_update_id;
};
static_assert(sizeof(BookEvent) == kBookEventHeadBytes);
static_assert(offsetof(BookEvent, reserved0) == 12 && offsetof(BookEvent, sequence) == 24);
static_assert(offsetof(BookEvent, exchange_ns) == 32 && offsetof(BookEvent, receive_ns) == 40);
static_assert(offsetof(BookEvent, receive_tsc) == 48 && offsetof(BookEvent, decode_ticks) == 56);
static_assert(offsetof(BookEvent, reserved1) == 60 && offsetof(BookEvent, bid_count) == 64);
static_assert(offsetof(BookEvent, ask_count) == 68);
static_assert(offsetof(BookEvent, first_update_id) == 72);
static_assert(offsetof(BookEvent, last_update_id) == 80);
static_assert(offsetof(BookEvent, prev_update_id) == 88);

// Bytes of an event holding that many levels (both sides together).
constexpr uint32_t book_event_length(uint32_t levels) noexcept {
  return (levels * 16u + 159u) & ~uint32_t{63};
}
// Most levels an event can hold so that its length stays a 32-bit value.
inline constexpr uint32_t kBookEventMaxLevels = (0xFFFFFFC0u - kBookEventHeadBytes) / 16u;

inline BookLevel* book_event_levels(BookEvent& e) noexcept {
  return reinterpret_cast<BookLevel*>(reinterpret_cast<uint8_t*>(&e) + kBookEventHeadBytes);
}
inline const BookLevel* book_event_levels(const BookEvent& e) noexcept {
  return reinterpret_cast<const BookLevel*>(reinterpret_cast<const uint8_t*>(&e) +
                                            kBookEventHeadBytes);
}
inline const BookLevel* book_event_bids(const BookEvent& e) noexcept {
  return book_event_levels(e);
}
inline const BookLevel* book_event_asks(const BookEvent& e) noexcept {
  return book_event_levels(e) + e.bid_count;
}

// True when e is a book event whose levels lie within its length and within the
// available bytes, so a reader may walk them. Counts are not trusted on their own.
inline bool book_event_well_formed(const BookEvent& e, std::size_t available) noexcept {
  if (e.header.type != EventType::BookUpdate && e.header.type != EventType::BookSnapshot) {
    return false;
  }
  const uint64_t length = e.header.length;
  if (length % 64 != 0 || length > available) return false;
  const uint64_t levels = uint64_t{e.bid_count} + e.ask_count;
  return kBookEventHeadBytes + levels * 16u <= length;
}

// Writes a whole event at out, which has room for book_event_length(nb + na) bytes
// (nb + na at most kBookEventMaxLevels): the fields of head except length, version,
// counts and the zero fields, which are set here, then the bids, the asks and zeros up
// to the length.
// Returns the length.
inline uint32_t write_book_event(void* out, const BookEvent& head, const BookLevel* bids,
                                 uint32_t nb, const BookLevel* asks, uint32_t na) noexcept {
  auto* bytes = static_cast<uint8_t*>(out);
  const uint32_t length = book_event_length(nb + na);
  BookEvent h = head;
  h.header.length = length;
  h.header.version = kEventVersion;
  h.bid_count = nb;
  h.ask_count = na;
  std::memset(h.reserved0, 0, sizeof h.reserved0);
  h.reserved1 = 0;
  std::memcpy(bytes, &h, sizeof h);
  uint32_t at = kBookEventHeadBytes;
  if (nb != 0) std::memcpy(bytes + at, bids, std::size_t{nb} * sizeof(BookLevel));
  at += nb * static_cast<uint32_t>(sizeof(BookLevel));
  if (na != 0) std::memcpy(bytes + at, asks, std::size_t{na} * sizeof(BookLevel));
  at += na * static_cast<uint32_t>(sizeof(BookLevel));
  std::memset(bytes + at, 0, length - at);
  return length;
}

}  // namespace quovix
