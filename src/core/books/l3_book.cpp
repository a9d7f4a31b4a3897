#include "quovix/core/book/l3_book.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "quovix/core/buffer.hpp"

namespace quovix {
namespace {

constexpr L3Level kEmptyLevel{0, 0, kNullHandle, kNullHandle};

// Bids are better when higher, asks when lower.
inline bool better(uint8_t side, int64_t a, int64_t b) noexcept {
  return side == L3Book::kBid ? a > b : a < b;
}

}  // namespace

L3Book::L3Book(const L3BookConfig& cfg)
    : tick_(checked(cfg).tick),
      window_(static_cast<int64_t>(cfg.price_window_ticks)),
      words_(cfg.price_window_ticks / 64),
      order_cap_(cfg.max_orders),
      ovf_cap_(cfg.overflow_capacity) {
  tick_shift_ = static_cast<unsigned>(std::countr_zero(static_cast<uint64_t>(tick_)));
  tick_low_mask_ = (uint64_t{1} << tick_shift_) - 1;
  const uint64_t odd = static_cast<uint64_t>(tick_) >> tick_shift_;
  uint64_t inverse = odd;  // Newton's iteration: 3, 6, 12, 24, 48, 96 correct bits
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  QUOVIX_ASSERT(inverse * odd == 1);
  tick_inverse_ = inverse;
  // Below INT64_MAX / odd every quotient times odd is exact, so congruence means equality.
  tick_bound_ = std::min(static_cast<int64_t>(INT64_MAX / odd), kMaxTickIndex);

  for (int s = 0; s < 2; ++s) {
    levels_[s] = static_cast<L3Level*>(
        level_blocks_[s].allocate(static_cast<std::size_t>(window_) * sizeof(L3Level)));
    std::fill_n(levels_[s], window_, kEmptyLevel);
    bits_[s] = std::make_unique<uint64_t[]>(words_);
    ovf_[s] = std::make_unique<Overflow[]>(ovf_cap_);
    spare_[s] = std::make_unique<Overflow[]>(ovf_cap_);
  }
  scratch_ = std::make_unique<Overflow[]>(ovf_cap_);

  orders_ = static_cast<L3Order*>(order_block_.allocate(order_cap_ * sizeof(L3Order)));
  for (uint64_t i = 0; i < order_cap_; ++i) {
    orders_[i].prev = kNullHandle;
    orders_[i].next = i + 1 < order_cap_ ? static_cast<uint32_t>(i + 1) : kNullHandle;
    orders_[i].qty_side = 0;
  }
  free_head_ = 0;

  const uint64_t index_cap = std::bit_ceil(std::max<uint64_t>(2 * order_cap_, 4));
  index_ = static_cast<uint32_t*>(index_block_.allocate(index_cap * sizeof(uint32_t)));
  std::fill_n(index_, index_cap, kNullHandle);
  index_mask_ = index_cap - 1;
  index_bits_ = static_cast<unsigned>(std::countr_zero(index_cap));
}

L3Book::~L3Book() = default;

void* L3Book::Block::allocate(std::size_t bytes) {
  ptr = alloc_buffer(bytes, mapped);
  return ptr;
}

L3Book::Block::~Block() { free_buffer(ptr, mapped); }

// The slot holding the record index is found without reading any record. Backward-shift
// deletion: later entries of the probe run move into the hole unless their home lies
// cyclically after the hole and at or before their own slot. An entry more than
// max_probe_ past the hole has its home after the hole, as have all beyond it.
void L3Book::unindex(uint64_t id, uint32_t index) noexcept {
  uint64_t hole = home(id);
  for (uint64_t d = 0;; ++d, hole = (hole + 1) & index_mask_) {
    if (d > max_probe_ || index_[hole] == kNullHandle) return;  // not indexed
    if (index_[hole] == index) break;
  }
  uint64_t j = hole;
  for (uint64_t past = 1; past <= max_probe_; ++past) {
    j = (j + 1) & index_mask_;
    if (index_[j] == kNullHandle) break;
    const uint64_t k = home(orders_[index_[j]].id);
    const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
    if (!stays) {
      index_[hole] = index_[j];
      hole = j;
      past = 0;
    }
  }
  index_[hole] = kNullHandle;
}

inline void L3Book::append(L3Level& lv, uint32_t index, L3Order& o) noexcept {
  o.prev = lv.last;
  o.next = kNullHandle;
  if (lv.last != kNullHandle) {
    orders_[lv.last].next = index;
  } else {
    lv.first = index;
  }
  lv.last = index;
  lv.total += o.remaining();
  ++lv.count;
}

inline void L3Book::unlink(L3Level& lv, L3Order& o) noexcept {
  if (o.prev != kNullHandle) {
    orders_[o.prev].next = o.next;
  } else {
    lv.first = o.next;
  }
  if (o.next != kNullHandle) {
    orders_[o.next].prev = o.prev;
  } else {
    lv.last = o.prev;
  }
  --lv.count;
}

inline void L3Book::release(uint32_t index, L3Order& o) noexcept {
  unindex(o.id, index);
  o.qty_side = 0;
  o.prev = kNullHandle;
  o.next = free_head_;
  free_head_ = index;
  --live_;
  if (live_ == 0) max_probe_ = 0;  // the index is empty
}

L3AddResult L3Book::add_order(uint64_t id, uint8_t side, int64_t price, int64_t qty) noexcept {
  if (qty <= 0) return L3AddResult::BadQuantity;
  int64_t ti = 0;
  if (!tick_index(price, ti)) return L3AddResult::OffTick;
  if (side > kAsk) return L3AddResult::BadSide;
  if (free_head_ == kNullHandle) return L3AddResult::Full;

  // A duplicate lies within max_probe_ of the home; the free slot may lie further on.
  const uint64_t h = home(id);
  uint64_t step = 0;
  for (; index_[(h + step) & index_mask_] != kNullHandle; ++step) {
    if (step <= max_probe_ && orders_[index_[(h + step) & index_mask_]].id == id) {
      return L3AddResult::Duplicate;
    }
  }
  const uint64_t slot = (h + step) & index_mask_;
  if (step > max_probe_) max_probe_ = step;
  const uint32_t index = free_head_;
  L3Order& o = orders_[index];
  free_head_ = o.next;
  index_[slot] = index;
  o.id = id;
  o.price = price;
  o.qty_side = static_cast<uint64_t>(qty) | (side == kAsk ? L3Order::kAskBit : 0);
  o.prev = kNullHandle;
  o.next = kNullHandle;

  if (live_ == 0 || window_set_ == 0) {
    base_ = ti - window_ / 2;
    window_set_ = 1;
  }
  const int64_t d = ti - base_;
  if (d >= 0 && d < window_) {
    L3Level& lv = levels_[side][d];
    append(lv, index, o);
    if (lv.count == 1) bits_[side][d >> 6] |= uint64_t{1} << (d & 63);
    if (best_[side] < 0 || better(side, d, best_[side])) best_[side] = d;
  } else if (!add_outside(index, o, ti)) {
    index_[slot] = kNullHandle;  // the last of its probe run: nothing to shift back
    o.qty_side = 0;
    o.next = free_head_;
    free_head_ = index;
    return L3AddResult::OverflowFull;
  }
  ++updates_;
  ++live_;
  return L3AddResult::Added;
}

uint32_t L3Book::overflow_search(uint8_t side, int64_t ti, bool& found) const noexcept {
  const Overflow* list = ovf_[side].get();
  uint32_t lo = 0;
  uint32_t hi = ovf_count_[side];
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (better(side, list[mid].tick, ti)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  found = lo < ovf_count_[side] && list[lo].tick == ti;
  return lo;
}

bool L3Book::add_outside(uint32_t index, L3Order& o, int64_t ti) noexcept {
  const uint8_t side = o.side();
  bool found = false;
  const uint32_t at = overflow_search(side, ti, found);
  Overflow* list = ovf_[side].get();
  if (!found) {
    if (ovf_count_[side] == ovf_cap_) return false;
    std::move_backward(list + at, list + ovf_count_[side], list + ovf_count_[side] + 1);
    list[at] = {ti, kEmptyLevel};
    ++ovf_count_[side];
  }
  append(list[at].level, index, o);
  if (at == 0) {
    const bool beyond = side == kBid ? ti >= base_ + window_ : ti < base_;
    if (beyond || best_[side] < 0) recenter();
  }
  return true;
}

void L3Book::reduce_order(uint32_t index, int64_t qty) noexcept {
  if (qty <= 0 || index >= order_cap_) return;
  L3Order& o = orders_[index];
  if (o.is_free()) return;
  ++updates_;
  int64_t ti = 0;
  (void)tick_index(o.price, ti);  // the price was checked when the order came in
  const int64_t d = ti - base_;
  if (d < 0 || d >= window_) {
    reduce_outside(index, o, ti, qty);
    return;
  }
  const uint8_t side = o.side();
  L3Level& lv = levels_[side][d];
  const int64_t remaining = o.remaining();
  const int64_t take = qty < remaining ? qty : remaining;
  o.qty_side -= static_cast<uint64_t>(take);  // the side bit stays: take <= remaining
  lv.total -= take;
  if (take < remaining) return;
  unlink(lv, o);
  release(index, o);
  if (lv.count != 0) return;
  lv = kEmptyLevel;
  bits_[side][d >> 6] &= ~(uint64_t{1} << (d & 63));
  if (best_[side] != d) return;
  best_[side] =
      side == kBid ? next_lower_bit(bits_[side].get(), d) : next_higher_bit(bits_[side].get(), d);
  if (best_[side] < 0 && ovf_count_[side] != 0) recenter();
}

void L3Book::clear() noexcept {
  // Releasing order by order keeps the index's probe runs intact until the last entry
  // goes, so no slot of the (large) index has to be visited unless it held an order.
  auto drop_level = [this](L3Level& lv) {
    for (uint32_t i = lv.first; i != kNullHandle;) {
      L3Order& o = orders_[i];
      const uint32_t next = o.next;
      release(i, o);
      i = next;
    }
    lv = kEmptyLevel;
  };
  for (int s = 0; s < 2; ++s) {
    uint64_t* bits = bits_[s].get();
    for (uint64_t k = 0; k < words_; ++k) {
      for (uint64_t word = bits[k]; word != 0; word &= word - 1) {
        drop_level(levels_[s][k * 64 + static_cast<uint64_t>(std::countr_zero(word))]);
      }
      bits[k] = 0;
    }
    Overflow* list = ovf_[s].get();
    for (uint32_t i = 0; i < ovf_count_[s]; ++i) drop_level(list[i].level);
    ovf_count_[s] = 0;
    best_[s] = -1;
  }
  QUOVIX_ASSERT(live_ == 0);
  base_ = 0;
  window_set_ = 0;
}

void L3Book::reduce_outside(uint32_t index, L3Order& o, int64_t ti, int64_t qty) noexcept {
  const uint8_t side = o.side();
  bool found = false;
  const uint32_t at = overflow_search(side, ti, found);
  QUOVIX_ASSERT(found);
  Overflow* list = ovf_[side].get();
  L3Level& lv = list[at].level;
  const int64_t remaining = o.remaining();
  const int64_t take = qty < remaining ? qty : remaining;
  o.qty_side -= static_cast<uint64_t>(take);
  lv.total -= take;
  if (take < remaining) return;
  unlink(lv, o);
  release(index, o);
  if (lv.count != 0) return;
  std::move(list + at + 1, list + ovf_count_[side], list + at);
  --ovf_count_[side];
  if (at == 0 && ovf_count_[side] != 0 && best_[side] < 0) recenter();
}

// The side's touch as a tick index: its best overflow level when that lies beyond the
// window on the better side or nothing of the side is in the window, else its best slot.
bool L3Book::side_best(uint8_t side, int64_t& ti) const noexcept {
  if (ovf_count_[side] != 0) {
    const int64_t first = ovf_[side][0].tick;
    const bool beyond = side == kBid ? first >= base_ + window_ : first < base_;
    if (beyond || best_[side] < 0) {
      ti = first;
      return true;
    }
  }
  if (best_[side] < 0) return false;
  ti = base_ + best_[side];
  return true;
}

void L3Book::recenter() noexcept {
  int64_t b = 0;
  int64_t a = 0;
  const bool has_bid = side_best(kBid, b);
  const bool has_ask = side_best(kAsk, a);
  const int64_t w = window_;
  int64_t centre = 0;
  if (!has_bid && !has_ask) return;
  if (has_bid != has_ask) {
    const int64_t t = has_bid ? b : a;
    if (t - base_ >= 0 && t - base_ < w) return;
    centre = t;
  } else {
    const int64_t spread = a - b;
    if (b - base_ >= w) {  // the market left through the top
      if (spread < w - 2) {
        centre = b + spread / 2;
      } else if (a - base_ < w) {
        return;
      } else {
        centre = b;
      }
    } else if (a - base_ < 0) {  // ... or through the bottom
      if (spread < w - 2) {
        centre = b + spread / 2;
      } else if (b - base_ >= 0) {
        return;
      } else {
        centre = a;
      }
    } else {
      if (a - base_ < w || spread >= w - 2) return;
      centre = b + spread / 2;
    }
  }
  const int64_t new_base = centre - w / 2;
  if (new_base == base_) return;
  const int64_t dist = new_base - base_;

  // Refuse when either side would have more levels outside the window than C.
  for (uint8_t side = 0; side < 2; ++side) {
    uint64_t outside = 0;
    if (dist > 0) {
      outside += bits_in(bits_[side].get(), 0, std::min(dist, w));
    } else {
      outside += bits_in(bits_[side].get(), std::max(w + dist, int64_t{0}), w);
    }
    const Overflow* list = ovf_[side].get();
    for (uint32_t i = 0; i < ovf_count_[side]; ++i) {
      const int64_t d = list[i].tick - new_base;
      if (d < 0 || d >= w) ++outside;
    }
    if (outside > ovf_cap_) {
      ++recentres_refused_;
      return;
    }
  }
  move_side(kBid, dist, new_base);
  move_side(kAsk, dist, new_base);
  best_[kBid] = highest_bit(bits_[kBid].get());
  best_[kAsk] = lowest_bit(bits_[kAsk].get());
  ++recentres_;
  base_ = new_base;
}

// Shifts the side's slots by dist (new slot = old slot - dist), collects the levels that
// leave into the scratch list, brings overflow levels that fall inside into their slots
// and merges what stays outside with the leavers into the spare list, best first.
void L3Book::move_side(uint8_t side, int64_t dist, int64_t new_base) noexcept {
  L3Level* levels = levels_[side];
  uint64_t* bits = bits_[side].get();
  Overflow* scratch = scratch_.get();
  uint32_t n = 0;
  const int64_t w = window_;
  // Walk in the direction of the move so a target slot is always vacated before use.
  const bool down = dist > 0;
  for (uint64_t k = 0; k < words_; ++k) {
    const uint64_t wi = down ? k : words_ - 1 - k;
    uint64_t word = bits[wi];
    if (word == 0) continue;
    bits[wi] = 0;
    while (word != 0) {
      const int bit = down ? std::countr_zero(word) : 63 - std::countl_zero(word);
      word &= ~(uint64_t{1} << bit);
      const int64_t s = static_cast<int64_t>(wi * 64) + bit;
      const int64_t t = s - dist;
      if (t >= 0 && t < w) {
        levels[t] = levels[s];
        bits[t >> 6] |= uint64_t{1} << (t & 63);
      } else {
        scratch[n++] = {base_ + s, levels[s]};
      }
      levels[s] = kEmptyLevel;
    }
  }
  // Collected in slot order of the walk; make them best first.
  if ((side == kBid) == down) std::reverse(scratch, scratch + n);

  Overflow* list = ovf_[side].get();
  Overflow* out = spare_[side].get();
  uint32_t kept = 0;  // overflow levels still outside, compacted at the front of list
  for (uint32_t i = 0; i < ovf_count_[side]; ++i) {
    const int64_t t = list[i].tick - new_base;
    if (t >= 0 && t < w) {
      levels[t] = list[i].level;
      bits[t >> 6] |= uint64_t{1} << (t & 63);
    } else {
      list[kept++] = list[i];
    }
  }
  uint32_t i = 0;
  uint32_t j = 0;
  uint32_t m = 0;
  while (i < kept && j < n) {
    out[m++] = better(side, list[i].tick, scratch[j].tick) ? list[i++] : scratch[j++];
  }
  while (i < kept) out[m++] = list[i++];
  while (j < n) out[m++] = scratch[j++];
  ovf_[side].swap(spare_[side]);
  ovf_count_[side] = m;
}

int64_t L3Book::highest_bit(const uint64_t* bits) const noexcept {
  for (uint64_t k = words_; k-- > 0;) {
    if (bits[k] != 0) return static_cast<int64_t>(k * 64 + 63 - std::countl_zero(bits[k]));
  }
  return -1;
}

int64_t L3Book::lowest_bit(const uint64_t* bits) const noexcept {
  for (uint64_t k = 0; k < words_; ++k) {
    if (bits[k] != 0) return static_cast<int64_t>(k * 64 + std::countr_zero(bits[k]));
  }
  return -1;
}

int64_t L3Book::next_lower_bit(const uint64_t* bits, int64_t slot) const noexcept {
  if (slot <= 0) return -1;
  const auto below = static_cast<uint64_t>(slot - 1);
  uint64_t k = below >> 6;
  uint64_t word = bits[k] & (~uint64_t{0} >> (63 - (below & 63)));
  for (;;) {
    if (word != 0) return static_cast<int64_t>(k * 64 + 63 - std::countl_zero(word));
    if (k == 0) return -1;
    word = bits[--k];
  }
}

int64_t L3Book::next_higher_bit(const uint64_t* bits, int64_t slot) const noexcept {
  const auto above = static_cast<uint64_t>(slot + 1);
  if (above >= words_ * 64) return -1;
  uint64_t k = above >> 6;
  uint64_t word = bits[k] & (~uint64_t{0} << (above & 63));
  for (;;) {
    if (word != 0) return static_cast<int64_t>(k * 64 + std::countr_zero(word));
    if (++k == words_) return -1;
    word = bits[k];
  }
}

// Set bits among slots [lo, hi).
uint32_t L3Book::bits_in(const uint64_t* bits, int64_t lo, int64_t hi) const noexcept {
  uint32_t n = 0;
  for (int64_t s = lo; s < hi;) {
    const uint64_t k = static_cast<uint64_t>(s) >> 6;
    const int first = static_cast<int>(s & 63);
    const int64_t span = std::min<int64_t>(64 - first, hi - s);
    uint64_t word = bits[k] >> first;
    if (span < 64) word &= (uint64_t{1} << span) - 1;
    n += static_cast<uint32_t>(std::popcount(word));
    s += span;
  }
  return n;
}

uint32_t L3Book::best_levels(uint8_t side, BookLevel* out, uint32_t max) const noexcept {
  if (side > kAsk) return 0;
  uint32_t n = 0;
  const Overflow* list = ovf_[side].get();
  const uint32_t count = ovf_count_[side];
  uint32_t i = 0;
  // Overflow levels better than the window come first in the list.
  for (; i < count && n < max; ++i) {
    const bool beyond = side == kBid ? list[i].tick >= base_ + window_ : list[i].tick < base_;
    if (!beyond) break;
    out[n++] = {list[i].tick * tick_, list[i].level.total};
  }
  // The window's levels from the best slot on, a bitmap word at a time.
  const uint64_t* bits = bits_[side].get();
  const L3Level* levels = levels_[side];
  const int64_t best = best_[side];
  if (best >= 0 && n < max) {
    auto k = static_cast<uint64_t>(best) >> 6;
    const unsigned at = static_cast<unsigned>(best & 63);
    if (side == kBid) {
      for (uint64_t word = bits[k] & (~uint64_t{0} >> (63 - at));;) {
        for (; word != 0 && n < max; word &= ~(uint64_t{1} << (63 - std::countl_zero(word)))) {
          const auto slot = static_cast<int64_t>(k * 64 + 63 - std::countl_zero(word));
          out[n++] = {(base_ + slot) * tick_, levels[slot].total};
        }
        if (n == max || k == 0) break;
        word = bits[--k];
      }
    } else {
      for (uint64_t word = bits[k] & (~uint64_t{0} << at);;) {
        for (; word != 0 && n < max; word &= word - 1) {
          const auto slot = static_cast<int64_t>(k * 64 + std::countr_zero(word));
          out[n++] = {(base_ + slot) * tick_, levels[slot].total};
        }
        if (n == max || ++k == words_) break;
        word = bits[k];
      }
    }
  }
  for (; i < count && n < max; ++i) out[n++] = {list[i].tick * tick_, list[i].level.total};
  return n;
}

bool L3Book::level(uint8_t side, int64_t price, L3Level& out) const noexcept {
  int64_t ti = 0;
  if (side > kAsk || !tick_index(price, ti)) return false;
  const int64_t d = ti - base_;
  if (window_set_ != 0 && d >= 0 && d < window_) {
    out = levels_[side][d];
    return out.count != 0;
  }
  bool found = false;
  const uint32_t at = overflow_search(side, ti, found);
  if (found) out = ovf_[side][at].level;
  return found;
}

}  // namespace quovix
