#pragma once
// The engine's level-2 book of one instrument: up to 256 levels a side in fixed arrays,
// each side ordered so that its best level is the last one. Applied on the engine thread
// from book events (types 1 and 2); nothing here allocates, locks or throws.
//
//   L2Side (4,104 bytes)            L2Book (8,248 bytes)
//     0  4  level count               0     bids (ascending prices, best bid last)
//     4  4  zero                   4104     asks (descending prices, best ask last)
//     8     256 x {price, qty}     8208  8  sequence (field 80 of the last event)
//                                  8216  8  book time, ns
//                                  8224  8  crossed since, ns (0 = not crossed)
//                                  8232  1  bid cut   8233 ask cut   8234 valid

#include <cstddef>
#include <cstdint>

#include "quovix/core/book_event.hpp"

namespace quovix {

inline constexpr uint32_t kL2MaxLevels = 256;

struct L2Side {
  uint32_t count;
  uint32_t reserved;
  BookLevel levels[kL2MaxLevels];

  bool empty() const noexcept { return count == 0; }
  // The best level; only meaningful when the side is not empty.
  const BookLevel& best() const noexcept { return levels[count - 1]; }
};
static_assert(sizeof(L2Side) == 4104);
static_assert(offsetof(L2Side, levels) == 8);

struct alignas(64) L2Book {
  L2Side bids;
  L2Side asks;
  uint64_t sequence;
  int64_t book_time;
  int64_t crossed_since;
  uint8_t bid_cut;
  uint8_t ask_cut;
  uint8_t valid;
  uint8_t reserved[5];

  // Applies one book event. Returns false, leaving the book untouched, when the event's
  // level counts do not fit inside its own length (the ring guarantees only the length).
  bool apply(const BookEvent& event) noexcept;

  // Removes the level at index of one side, moving the levels above it down one place; an
  // index at or past the count does nothing.
  static void erase_level(L2Side& side, uint32_t index) noexcept;

  // For each side flagged cut in the event, drops the book's levels of that side that are
  // worse than every level of the side in the event, and marks the side cut.
  void cut_beyond(const BookEvent& event) noexcept;

  // Empty and not valid, as before its first snapshot (the level arrays keep their bytes).
  void reset() noexcept {
    bids.count = 0;
    asks.count = 0;
    sequence = 0;
    book_time = 0;
    crossed_since = 0;
    bid_cut = 0;
    ask_cut = 0;
    valid = 0;
  }

  bool two_sided() const noexcept { return bids.count != 0 && asks.count != 0; }
  // Both sides present and best ask <= best bid.
  bool crossed_or_locked() const noexcept {
    return two_sided() && asks.best().price <= bids.best().price;
  }
};
static_assert(sizeof(L2Book) == 8256);
static_assert(offsetof(L2Book, asks) == 4104);
static_assert(offsetof(L2Book, sequence) == 8208);
static_assert(offsetof(L2Book, book_time) == 8216);
static_assert(offsetof(L2Book, crossed_since) == 8224);
static_assert(offsetof(L2Book, bid_cut) == 8232);
static_assert(offsetof(L2Book, ask_cut) == 8233);
static_assert(offsetof(L2Book, valid) == 8234);

// Mid of the best levels, the sum halved with truncation towards zero.
constexpr int64_t l2_mid(int64_t best_bid, int64_t best_ask) noexcept {
  return static_cast<int64_t>((static_cast<__int128>(best_bid) + best_ask) / 2);
}

// Per-instrument price record read by the order checks (0 = not set).
struct PriceRecord {
  int64_t mid_ns;
  int64_t mid;
  int64_t last_trade;
  int64_t collar_low;
  int64_t collar_high;
  int64_t fat_finger_low;
  int64_t fat_finger_high;
};
static_assert(sizeof(PriceRecord) == 56);

// What the book handler does after applying an event.
enum class BookCheck : uint8_t {
  Usable,        // valid, two-sided and uncrossed: take the mid
  NotUsable,     // not valid, one-sided, or crossed within the grace period
  CrossedPull,   // crossed or locked for longer than the grace: pull the quotes
};

// Classifies the book at step time now_ns with the crossed grace in ns.
BookCheck check_book(const L2Book& book, int64_t now_ns, int64_t crossed_grace_ns) noexcept;

// Records the mid of a usable book at now_ns: the collar is cleared and, with
// collar_bps > 0 and best bid + best ask > 1, set to mid -/+ mid x bps / 10,000 (left at 0
// when mid + margin overflows).
void update_price_record(PriceRecord& record, int64_t now_ns, int64_t mid, int64_t best_bid,
                         int64_t best_ask, int64_t collar_bps) noexcept;

}  // namespace quovix
