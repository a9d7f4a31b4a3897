// The level-3 book under arbitrary adds and reductions (near the touch, far outside the
// window, off tick, duplicates, over-sized), compared after every operation with a
// std::map reference: every level's total, order count and arrival order, every order.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/book/l3_book.hpp"

using namespace quovix;

namespace {

// Applies one stream of random adds and reductions to the book and to a map-based reference, and
// walks both after each step. The first three input bytes keep the book small, so its window,
// order and overflow limits come within reach. An add is judged against what the reference held
// before it, and the reference takes the order only if the book did. Prices are whole multiples of
// this tick unless moved off it on purpose.
constexpr int64_t kTick = 10'000;

struct Order {
  uint8_t side;
  int64_t price;
  int64_t qty;
};

// Both maps must agree: each id in orders sits once in the fifo of its side and price. A price
// without orders has no entry, so the size of a fifo map is its number of levels.
struct Reference {
  std::map<uint64_t, Order> orders;
  std::map<int64_t, std::vector<uint64_t>> fifo[2];

  void add(uint64_t id, uint8_t side, int64_t price, int64_t qty) {
    orders[id] = Order{side, price, qty};
    fifo[side][price].push_back(id);
  }
  // Needs a known id and a positive quantity. With 50 left, reducing by 20 leaves 30 and keeps the
  // place in the queue; reducing by 50 or 60 removes the order.
  void reduce(uint64_t id, int64_t qty) {
    Order& o = orders.at(id);
    if (qty < o.qty) {
      o.qty -= qty;
      return;
    }
    auto& ids = fifo[o.side][o.price];
    ids.erase(std::find(ids.begin(), ids.end(), id));
    if (ids.empty()) fifo[o.side].erase(o.price);
    // Erased last, because o refers into this entry and its side and price are used above.
    orders.erase(id);
  }
};

void expect_same(const L3Book& book, const Reference& ref, std::vector<BookLevel>& scratch) {
  QUOVIX_FUZZ_CHECK(book.live_orders() == ref.orders.size());
  for (uint8_t side = 0; side < 2; ++side) {
    // A level needs at least one order and max_orders is at most 143, so the 4096 scratch entries
    // hold every level.
    const uint32_t n =
        book.best_levels(side, scratch.data(), static_cast<uint32_t>(scratch.size()));
    QUOVIX_FUZZ_CHECK(n == ref.fifo[side].size());
    uint32_t i = 0;
    // Must be called best price first, since i moves through scratch across the calls.
    auto check_level = [&](int64_t price, const std::vector<uint64_t>& ids) {
      int64_t total = 0;
      for (const uint64_t id : ids) total += ref.orders.at(id).qty;
      QUOVIX_FUZZ_CHECK(scratch[i].price == price && scratch[i].qty == total);
      ++i;
      L3Level lv{};
      QUOVIX_FUZZ_CHECK(book.level(side, price, lv));
      QUOVIX_FUZZ_CHECK(lv.count == ids.size() && lv.total == total);
      // Walks the queue by next while checking every prev, so a link broken in either direction
      // shows.
      uint32_t at = lv.first;
      uint32_t prev = kNullHandle;
      for (const uint64_t id : ids) {
        QUOVIX_FUZZ_CHECK(at != kNullHandle);
        QUOVIX_FUZZ_CHECK(book.order(at).id == id && book.order(at).prev == prev);
        prev = at;
        at = book.order(at).next;
      }
      QUOVIX_FUZZ_CHECK(at == kNullHandle && lv.last == prev);
    };
    if (side == 0) {
      for (auto it = ref.fifo[0].rbegin(); it != ref.fifo[0].rend(); ++it) {
        check_level(it->first, it->second);
      }
    } else {
      for (const auto& [price, ids] : ref.fifo[1]) check_level(price, ids);
    }
  }
  for (const auto& [id, o] : ref.orders) {
    const uint32_t at = book.find(id);
    QUOVIX_FUZZ_CHECK(at != kNullHandle);
    QUOVIX_FUZZ_CHECK(book.order(at).price == o.price && book.order(at).remaining() == o.qty &&
                      book.order(at).side() == o.side);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  L3BookConfig cfg;
  cfg.tick = kTick;
  // Gives a window of 64, 128, 192 or 256 ticks, 16 to 143 orders and 1 to 16 overflow entries.
  cfg.price_window_ticks = 64 * (1 + draw.byte() % 4);
  cfg.max_orders = 16 + draw.byte() % 128;
  cfg.overflow_capacity = 1 + draw.byte() % 16;
  L3Book book(cfg);
  Reference ref;
  std::vector<BookLevel> scratch(4096);
  int64_t mid = 50'000;
  uint64_t next_id = 1;
  while (!draw.empty()) {
    const uint8_t op = draw.byte();
    const auto step = static_cast<int8_t>(draw.byte());
    // Usually a drift of at most 3 ticks. With the top bit set the step reaches 2048 ticks, far
    // past the widest window.
    mid += (op & 0x80) != 0 ? step * 16 : step % 4;
    if (op % 3 != 0 || ref.orders.empty()) {
      // An even op with bit 0x40 gives side 2, which no book side has; it is priced like an ask.
      const auto side = static_cast<uint8_t>((op & 1) != 0 ? 1 : ((op & 0x40) != 0 ? 2 : 0));
      const int64_t offset = 1 + (draw.byte() % 40);
      int64_t price = (side == 0 ? mid - offset : mid + offset) * kTick;
      if ((op & 0x20) != 0 && (op & 0x10) != 0) price += 1;  // off tick
      // Ranges from -16 to 65519, so zero and negative quantities occur.
      int64_t qty = static_cast<int64_t>(draw.take<uint16_t>()) - 16;
      uint64_t id = next_id++;
      // Reusing the lowest live id provokes a duplicate.
      if ((op & 0x08) != 0 && !ref.orders.empty()) id = ref.orders.begin()->first;
      const L3AddResult r = book.add_order(id, side, price, qty);
      const bool known = ref.orders.count(id) != 0;
      // Each refusal must have its cause, but an add with several faults may report any one of
      // them.
      switch (r) {
        case L3AddResult::Added:
          QUOVIX_FUZZ_CHECK(!known && side <= 1 && qty > 0 && price % kTick == 0);
          QUOVIX_FUZZ_CHECK(ref.orders.size() < cfg.max_orders);
          ref.add(id, side, price, qty);
          break;
        case L3AddResult::Duplicate:
          QUOVIX_FUZZ_CHECK(known);
          break;
        case L3AddResult::BadSide:
          QUOVIX_FUZZ_CHECK(side > 1);
          break;
        case L3AddResult::Full:
          QUOVIX_FUZZ_CHECK(ref.orders.size() == cfg.max_orders);
          break;
        // The reference does not model the window or the overflow store, so only the comparison
        // below applies: the book must be unchanged.
        case L3AddResult::OverflowFull:
          break;
        case L3AddResult::OffTick:
          QUOVIX_FUZZ_CHECK(price % kTick != 0);
          break;
        case L3AddResult::BadQuantity:
          QUOVIX_FUZZ_CHECK(qty <= 0);
          break;
      }
    } else {
      // A known order, picked by the input, or an index that names none.
      auto it = ref.orders.begin();
      std::advance(it, draw.byte() % ref.orders.size());
      const int64_t qty = static_cast<int64_t>(draw.take<uint16_t>()) - 16;
      if ((op & 0x40) != 0) {
        // The reference is left alone, so the comparison below requires this call to change
        // nothing.
        book.reduce_order(static_cast<uint32_t>(cfg.max_orders + draw.byte()), qty);
      } else {
        const uint32_t at = book.find(it->first);
        QUOVIX_FUZZ_CHECK(at != kNullHandle);
        book.reduce_order(at, qty);
        // A quantity of zero or less must leave the book as it was, so it is not mirrored.
        if (qty > 0) ref.reduce(it->first, qty);
      }
    }
    expect_same(book, ref, scratch);
  }
  return 0;
}
