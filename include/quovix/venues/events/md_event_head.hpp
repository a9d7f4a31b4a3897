#pragma once
// What every venue's market-data reader writes the same way: the 64-byte head of a 128-byte
// event or of a book event (header, sequence, venue time and the frame's receive stamps;
// every other byte below 64 zero, 56..59 left 0 for the handler's decode ticks), a book
// event's head over levels already written in place behind it, the cut of a side longer
// than an event holds to the levels nearest the touch, and a venue time in milliseconds as
// the events' nanoseconds.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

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

// Which side a level cut keeps the best of: the highest bids, the lowest asks.
inline constexpr uint8_t kLevelSideAsks = 0;
inline constexpr uint8_t kLevelSideBids = 1;
inline constexpr std::size_t kSmallVectorLevels = 16384;

// Where a side's levels go once they pass what the event holds, with the scratch prices of
// the cut. The constructor allocates its levels up front; reserve grows it (keeping what
// it holds) only when asked for more than it ever held, so a reader that grows it sees an
// allocation only for a side longer than any before.
class SmallVector {
 public:
  explicit SmallVector(std::size_t levels = kSmallVectorLevels)
      : levels_(levels == 0 ? nullptr : std::make_unique<BookLevel[]>(levels)),
        prices_(levels == 0 ? nullptr : std::make_unique<int64_t[]>(levels)),
        capacity_(levels) {}

  BookLevel* data() noexcept { return levels_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }

  // Room for at least levels, doubling; false (nothing changed) when the memory is not
  // there. Never throws.
  bool reserve(std::size_t levels) noexcept {
    if (levels <= capacity_) return true;
    std::size_t want = capacity_ < 64 ? 64 : capacity_;
    while (want < levels) want *= 2;
    std::unique_ptr<BookLevel[]> l(new (std::nothrow) BookLevel[want]);
    std::unique_ptr<int64_t[]> p(new (std::nothrow) int64_t[want]);
    if (!l || !p) return false;
    if (capacity_ != 0) std::memcpy(l.get(), levels_.get(), capacity_ * sizeof(BookLevel));
    levels_ = std::move(l);
    prices_ = std::move(p);
    capacity_ = want;
    return true;
  }

  // The n levels held here into out: all, in order, when n <= capacity; otherwise the
  // capacity-th best price is selected (bids highest first, asks lowest first) and the
  // levels at or better than it are copied in arrival order until capacity are, so the
  // earlier of equal prices win. Returns the number copied.
  std::size_t copy_out(std::size_t n, uint8_t side, BookLevel* out, std::size_t capacity) noexcept {
    if (n > capacity_) n = capacity_;
    if (n <= capacity) {
      if (n != 0) std::memcpy(out, levels_.get(), n * sizeof(BookLevel));
      return n;
    }
    if (capacity == 0) return 0;
    // A selection over a copy of the prices, not a sort: linear on average.
    for (std::size_t i = 0; i < n; ++i) prices_[i] = levels_[i].price;
    int64_t* nth = prices_.get() + (capacity - 1);
    if (side == kLevelSideBids) {
      std::nth_element(prices_.get(), nth, prices_.get() + n, std::greater<int64_t>());
    } else {
      std::nth_element(prices_.get(), nth, prices_.get() + n);
    }
    const int64_t threshold = *nth;
    // Levels at the threshold price get only the room the better ones leave: a repeated
    // price earlier in the message must not push a better level out.
    std::size_t better = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int64_t p = levels_[i].price;
      better += (side == kLevelSideBids ? p > threshold : p < threshold) ? 1 : 0;
    }
    std::size_t tie_room = capacity - better;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < n && copied < capacity; ++i) {
      const BookLevel& l = levels_[i];
      const bool keep = side == kLevelSideBids ? l.price > threshold : l.price < threshold;
      if (keep) {
        out[copied++] = l;
      } else if (l.price == threshold && tie_room != 0) {
        --tie_room;
        out[copied++] = l;
      }
    }
    return copied;
  }

 private:
  std::unique_ptr<BookLevel[]> levels_;
  std::unique_ptr<int64_t[]> prices_;
  std::size_t capacity_ = 0;
};

// false when ms x 1,000,000 leaves the 64-bit range.
inline bool venue_ms_to_ns(int64_t ms, int64_t& ns) noexcept {
  return !__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns);
}

}  // namespace quovix::venues
