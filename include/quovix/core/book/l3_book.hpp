#pragma once
// Order-by-order book of one instrument, kept on the thread of the venue that feeds it.
//
// Prices are tick indices (price / tick). A window of W slots per side holds the levels
// near the touch as plain array entries, with one occupancy bit per slot, so adding to
// or taking from a level is an array access and the next best level is a bit scan.
// Levels outside the window sit in a small sorted overflow list per side; the window
// moves (recentres) when the touch leaves it. Orders are 32-bit indices into a fixed
// pool of records, linked per level in arrival order, and found by id through an
// open-addressing index kept at most half full. The index holds only the 32-bit record
// indices (the id is compared in the record, which the caller reads next anyway), so
// four times as many slots share a cache line as with the id beside each. Nothing
// allocates after construction.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quovix/core/assert.hpp"
#include "quovix/core/book_event.hpp"

namespace quovix {

// "No order" in every 32-bit order link and in the result of find.
inline constexpr uint32_t kNullHandle = 0xFFFFFFFFu;

enum class L3AddResult : uint8_t {
  Added = 0,
  Duplicate = 1,     // an order with this id is already in the book
  BadSide = 2,       // the side is neither 0 (bid) nor 1 (ask)
  Full = 3,          // no free order record
  OverflowFull = 4,  // outside the window, and that side's overflow list is full
  OffTick = 5,       // not a multiple of the tick (or beyond +-2^61 ticks)
  BadQuantity = 6,   // not above 0
};

struct L3BookConfig {
  int64_t tick = 10'000;                 // 0.0001 in 1e-8 units
  uint64_t price_window_ticks = 65'536;  // W: at least 64, a multiple of 64
  uint64_t max_orders = 262'144;         // order records: above 0, below kNullHandle
  uint32_t overflow_capacity = 1'024;    // C: levels per side outside the window
};

// One resting order in 32 bytes, two to a cache line: the side rides in the top bit of
// the quantity word, which a positive int64 quantity leaves clear. A free record's word
// is 0, and its `next` links the free records.
struct L3Order {
  static constexpr uint64_t kAskBit = uint64_t{1} << 63;
  uint64_t id;
  int64_t price;
  uint64_t qty_side;  // remaining quantity | kAskBit for an ask
  uint32_t prev;
  uint32_t next;

  int64_t remaining() const noexcept { return static_cast<int64_t>(qty_side & ~kAskBit); }
  uint8_t side() const noexcept { return static_cast<uint8_t>(qty_side >> 63); }
  bool is_free() const noexcept { return qty_side == 0; }
};
static_assert(sizeof(L3Order) == 32);

// What a level holds: its total, its order count and the ends of its arrival-order list.
struct L3Level {
  int64_t total;
  uint32_t count;
  uint32_t first;
  uint32_t last;
};

class L3Book {
 public:
  static constexpr uint8_t kBid = 0;
  static constexpr uint8_t kAsk = 1;
  // Tick indices are kept within +-2^61 so that no difference of two of them overflows.
  static constexpr int64_t kMaxTickIndex = int64_t{1} << 61;

  explicit L3Book(const L3BookConfig& cfg);
  ~L3Book();
  L3Book(const L3Book&) = delete;
  L3Book& operator=(const L3Book&) = delete;

  // A refused add leaves the book exactly as it was.
  L3AddResult add_order(uint64_t id, uint8_t side, int64_t price, int64_t qty) noexcept;
  // Index of the order with this id, or kNullHandle.
  uint32_t find(uint64_t id) const noexcept {
    const uint64_t h = home(id);
    for (uint64_t d = 0; d <= max_probe_; ++d) {
      const uint32_t at = index_[(h + d) & index_mask_];
      if (at == kNullHandle || orders_[at].id == id) return at;
    }
    return kNullHandle;
  }
  // Takes qty off the order (an execution, a partial cancel or, with its remaining
  // quantity, a delete). Taking more than remains removes the order and only its
  // remaining quantity from its level. A quantity not above 0, an index out of range or
  // of a free record changes nothing.
  void reduce_order(uint32_t order, int64_t qty) noexcept;
  // Every order gone, as when the book was built: the index and the free list hold no
  // order, no level is left in the window or the overflow lists, no best, no window.
  // Costs a walk of the live orders and the occupied levels, not of the whole storage;
  // nothing is reallocated. The statistics (updates, recentres) keep counting.
  void clear() noexcept;
  // Starts loading the index slot where find(id) begins, for a lookup a little later.
  void prefetch(uint64_t id) const noexcept { __builtin_prefetch(&index_[home(id)]); }

  // The best levels of a side, best first, at most max of them: {price, total}.
  uint32_t best_levels(uint8_t side, BookLevel* out, uint32_t max) const noexcept;
  // The level at price on side, wherever it is kept; false when there is none.
  bool level(uint8_t side, int64_t price, L3Level& out) const noexcept;
  const L3Order& order(uint32_t index) const noexcept { return orders_[index]; }

  int64_t tick() const noexcept { return tick_; }
  int64_t window_ticks() const noexcept { return window_; }
  int64_t window_base() const noexcept { return base_; }
  bool window_set() const noexcept { return window_set_ != 0; }
  // Slot of the side's best in-window level, or -1.
  int64_t best_slot(uint8_t side) const noexcept { return best_[side]; }
  uint32_t overflow_count(uint8_t side) const noexcept { return ovf_count_[side]; }
  uint32_t overflow_capacity() const noexcept { return ovf_cap_; }
  uint64_t order_capacity() const noexcept { return order_cap_; }
  uint64_t updates() const noexcept { return updates_; }
  uint64_t live_orders() const noexcept { return live_; }
  uint32_t recentres() const noexcept { return recentres_; }
  uint32_t recentres_refused() const noexcept { return recentres_refused_; }

 private:
  struct Overflow {
    int64_t tick;  // tick index
    L3Level level;
  };
  // Config violations are bugs of the caller, whose settings are validated beforehand.
  static const L3BookConfig& checked(const L3BookConfig& cfg) noexcept {
    QUOVIX_ASSERT(cfg.price_window_ticks >= 64 && cfg.price_window_ticks % 64 == 0);
    QUOVIX_ASSERT(cfg.max_orders > 0 && cfg.max_orders < kNullHandle);
    QUOVIX_ASSERT(cfg.tick > 0);
    QUOVIX_ASSERT(cfg.overflow_capacity > 0);
    return cfg;
  }

  // price / tick without a divide instruction: the shift takes the tick's power of two,
  // the multiplication by the modular inverse of its odd part divides exactly. A price
  // that is not a multiple yields a quotient outside the range a multiple can have, so
  // the same range check refuses it (and any tick index beyond kMaxTickIndex).
  bool tick_index(int64_t price, int64_t& ti) const noexcept {
    if ((static_cast<uint64_t>(price) & tick_low_mask_) != 0) return false;
    ti = static_cast<int64_t>(static_cast<uint64_t>(price >> tick_shift_) * tick_inverse_);
    return ti >= -tick_bound_ && ti <= tick_bound_;
  }
  // Feeds number their orders in sequence, so ids a little apart land a few slots apart:
  // the live orders share cache lines and a new order's slot follows the last one's. The
  // bits above the index size are folded in, so ids a multiple of its size apart do not
  // all meet in one slot.
  uint64_t home(uint64_t id) const noexcept { return (id ^ (id >> index_bits_)) & index_mask_; }
  void unindex(uint64_t id, uint32_t index) noexcept;
  void append(L3Level& lv, uint32_t index, L3Order& o) noexcept;
  void unlink(L3Level& lv, L3Order& o) noexcept;
  void release(uint32_t index, L3Order& o) noexcept;

  bool add_outside(uint32_t index, L3Order& o, int64_t ti) noexcept;
  void reduce_outside(uint32_t index, L3Order& o, int64_t ti, int64_t qty) noexcept;
  void recenter() noexcept;
  bool side_best(uint8_t side, int64_t& ti) const noexcept;
  void move_side(uint8_t side, int64_t dist, int64_t new_base) noexcept;
  // Position of ti in the side's overflow list, or where it would go; found tells which.
  uint32_t overflow_search(uint8_t side, int64_t ti, bool& found) const noexcept;

  int64_t highest_bit(const uint64_t* bits) const noexcept;
  int64_t lowest_bit(const uint64_t* bits) const noexcept;
  int64_t next_lower_bit(const uint64_t* bits, int64_t slot) const noexcept;
  int64_t next_higher_bit(const uint64_t* bits, int64_t slot) const noexcept;
  uint32_t bits_in(const uint64_t* bits, int64_t lo, int64_t hi) const noexcept;

  int64_t tick_;
  unsigned tick_shift_ = 0;     // trailing zero bits of the tick
  uint64_t tick_low_mask_ = 0;  // (1 << tick_shift_) - 1
  uint64_t tick_inverse_ = 1;   // of the tick's odd part, modulo 2^64
  int64_t tick_bound_ = 0;      // largest |tick index| accepted
  int64_t window_;              // W
  uint64_t words_;              // W / 64
  uint64_t order_cap_;
  uint32_t ovf_cap_;  // C
  int64_t base_ = 0;
  uint8_t window_set_ = 0;
  int64_t best_[2] = {-1, -1};
  uint64_t updates_ = 0;
  uint64_t live_ = 0;
  uint32_t recentres_ = 0;
  uint32_t recentres_refused_ = 0;
  uint32_t free_head_ = kNullHandle;

  // A zeroed block from alloc_buffer, released (unmapped when mapped) with its owner.
  struct Block {
    void* ptr = nullptr;
    std::size_t mapped = 0;
    void* allocate(std::size_t bytes);
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();
  };

  // Declared in the order of creation, so teardown runs in reverse.
  Block level_blocks_[2];
  L3Level* levels_[2] = {nullptr, nullptr};
  std::unique_ptr<uint64_t[]> bits_[2];
  std::unique_ptr<Overflow[]> ovf_[2];
  std::unique_ptr<Overflow[]> spare_[2];
  uint32_t ovf_count_[2] = {0, 0};
  std::unique_ptr<Overflow[]> scratch_;

  Block order_block_;
  L3Order* orders_ = nullptr;
  Block index_block_;
  uint32_t* index_ = nullptr;  // record indices, kNullHandle = empty
  uint64_t index_mask_ = 0;
  unsigned index_bits_ = 0;  // log2 of the index size
  // No entry sits further than this from its home. Ids in sequence fill long runs of
  // slots, each at its home: a lookup or a deletion stops this far along, not at the
  // run's end.
  uint64_t max_probe_ = 0;
};

}  // namespace quovix
