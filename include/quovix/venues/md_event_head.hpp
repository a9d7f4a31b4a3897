#pragma once
// What every venue's market-data reader writes the same way: the 64-byte head of a 128-byte
// event or of a book event (header, sequence, venue time and the frame's receive stamps;
// every other byte below 64 zero, 56..59 left 0 for the handler's decode ticks), a book
// event's head over levels already written in place behind it, and a venue time in
// milliseconds as the events' nanoseconds.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/market_events.hpp"

namespace quovix::venues {

// The frame's receipt, stamped into each of its events.
struct MdReceipt {
  uint8_t venue = 0;
  int64_t wall_ns = 0;
  uint64_t tsc = 0;
};

namespace md_head_detail {
inline void store8(uint8_t* at, std::size_t offset, uint64_t v) noexcept {
  std::memcpy(at + offset, &v, sizeof v);
}
}  // namespace md_head_detail

// The 64-byte head at `at`, every byte of it (the zeros too) as one of eight 8-byte stores:
// a record built and then copied costs string moves per event on some targets.
inline void write_md_head(uint8_t* at, uint32_t length, EventType type, uint8_t flags,
                          const MdReceipt& r, uint32_t instrument, uint64_t sequence,
                          int64_t exchange_ns) noexcept {
  static_assert(std::endian::native == std::endian::little);
  using md_head_detail::store8;
  store8(at, 0,
         uint64_t{length} | uint64_t{static_cast<uint8_t>(type)} << 32 |
             uint64_t{kEventVersion} << 40 | uint64_t{r.venue} << 48 | uint64_t{flags} << 56);
  store8(at, 8, instrument);
  store8(at, 16, 0);
  store8(at, offsetof(MarketDataHead, sequence), sequence);
  store8(at, offsetof(MarketDataHead, exchange_ns), static_cast<uint64_t>(exchange_ns));
  store8(at, offsetof(MarketDataHead, receive_ns), static_cast<uint64_t>(r.wall_ns));
  store8(at, offsetof(MarketDataHead, receive_tsc), r.tsc);
  store8(at, offsetof(MarketDataHead, decode_ticks), 0);
}

// A book event at out over the nb + na levels already written behind its head: the head,
// the counts and update ids, zeros from the levels' end up to the length, which it
// returns; out holds book_event_length(nb + na) bytes.
inline uint32_t write_book_head(uint8_t* out, EventType type, uint8_t flags, const MdReceipt& r,
                                uint32_t instrument, int64_t exchange_ns, uint32_t nb, uint32_t na,
                                uint64_t first, uint64_t last, uint64_t prev) noexcept {
  using md_head_detail::store8;
  const uint32_t length = book_event_length(nb + na);
  write_md_head(out, length, type, flags, r, instrument, last, exchange_ns);
  store8(out, offsetof(BookEvent, bid_count), uint64_t{nb} | uint64_t{na} << 32);
  store8(out, offsetof(BookEvent, first_update_id), first);
  store8(out, offsetof(BookEvent, last_update_id), last);
  store8(out, offsetof(BookEvent, prev_update_id), prev);
  const uint32_t used = kBookEventHeadBytes + (nb + na) * 16u;
  std::memset(out + used, 0, length - used);
  return length;
}

// false when ms x 1,000,000 leaves the 64-bit range.
inline bool venue_ms_to_ns(int64_t ms, int64_t& ns) noexcept {
  return !__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns);
}

}  // namespace quovix::venues
