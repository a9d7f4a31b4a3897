// The engine's level-2 book under arbitrary snapshots and updates (with cut sides and a
// side filling up), compared after every event with a std::map model of its rules; and
// L2Book::apply on raw event bytes, which it must refuse unless they are well formed.

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/l2_book.hpp"

using namespace quovix;

namespace {

// Feeds the same events to the book and to a price-ordered map and checks that they agree. The
// first input byte picks the path: 0xFF hands the remaining bytes to the book as one event, while
// other values build a run of well-formed events from small draws. On that second path the model
// clears on a snapshot, then places the levels, then cuts, and both sides are compared before the
// next event is built. Event buffers are made of these 64-byte aligned blocks and read in place as
// a BookEvent.
struct alignas(64) Block {
  uint8_t b[64];
};

using Side = std::map<int64_t, int64_t>;

// A price already held is changed or removed without touching cut. A new price on a full side sets
// cut, whichever level loses: with 100 as the lowest bid, a new 99 is dropped, while 101 evicts
// 100.
void model_place(Side& side, uint8_t& cut, bool ask, int64_t p, int64_t q) {
  auto it = side.find(p);
  if (it != side.end()) {
    if (q != 0) {
      it->second = q;
    } else {
      side.erase(it);
    }
    return;
  }
  // Must come before the full test, or removing an unknown price would evict a level and set cut.
  if (q == 0) return;
  if (side.size() == kL2MaxLevels) {
    cut = 1;
    auto worst = ask ? std::prev(side.end()) : side.begin();
    if (ask ? p > worst->first : p < worst->first) return;
    side.erase(worst);
  }
  side.emplace(p, q);
}

// Drops what lies beyond the worst price the event names, keeping that price itself. Bids 105, 103
// and 101 with an event naming 104 and 103 lose 101. Removals (quantity 0) count towards the worst
// price too.
void model_cut(Side& side, bool ask, const std::vector<BookLevel>& in) {
  if (in.empty()) return;
  int64_t worst = in[0].price;
  for (const BookLevel& l : in) worst = ask ? std::max(worst, l.price) : std::min(worst, l.price);
  for (auto it = side.begin(); it != side.end();) {
    it = (ask ? it->first > worst : it->first < worst) ? side.erase(it) : std::next(it);
  }
}

// The book keeps its levels worst first, so asks are compared from the highest price down and bids
// from the lowest up.
void expect_side(const L2Side& got, const Side& want, bool ask) {
  QUOVIX_FUZZ_CHECK(got.count == want.size());
  uint32_t i = 0;
  if (ask) {
    for (auto it = want.rbegin(); it != want.rend(); ++it, ++i) {
      QUOVIX_FUZZ_CHECK(got.levels[i].price == it->first && got.levels[i].qty == it->second);
    }
  } else {
    for (auto it = want.begin(); it != want.end(); ++it, ++i) {
      QUOVIX_FUZZ_CHECK(got.levels[i].price == it->first && got.levels[i].qty == it->second);
    }
  }
}

void raw_event(fuzz::Draw& draw) {
  // Rounded down to whole blocks: 200 bytes left give 192, or three blocks.
  const std::size_t len = draw.left() & ~std::size_t{63};
  if (len < sizeof(BookEvent)) return;
  std::vector<Block> bytes(len / 64);
  std::memcpy(bytes.data(), draw.bytes(len).data(), len);
  auto* ev = reinterpret_cast<BookEvent*>(bytes.data());
  // The length is overwritten with the buffer's real size, so only the other fields stay
  // arbitrary.
  ev->header.length = static_cast<uint32_t>(len);
  auto book = std::make_unique<L2Book>();
  std::memset(book.get(), 0, sizeof(L2Book));
  if (book->apply(*ev)) {
    // The sum is taken in 64 bits so that two large counts cannot wrap into a small one. Each
    // level takes 16 bytes behind the event head.
    QUOVIX_FUZZ_CHECK(uint64_t{ev->bid_count} + ev->ask_count <= (len - sizeof(BookEvent)) / 16);
    QUOVIX_FUZZ_CHECK(book->bids.count <= kL2MaxLevels && book->asks.count <= kL2MaxLevels);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  const uint8_t mode = draw.byte();
  if (mode == 0xFF) {
    raw_event(draw);
    return 0;
  }
  // A price range wide enough to fill a side when the input asks for it.
  const int64_t spread = (mode & 1) != 0 ? 1024 : 32;
  auto book = std::make_unique<L2Book>();
  std::memset(book.get(), 0, sizeof(L2Book));
  Side bids, asks;
  uint8_t bid_cut = 0;
  uint8_t ask_cut = 0;
  uint64_t seq = 0;
  while (!draw.empty()) {
    const uint8_t flags_byte = draw.byte();
    const bool snapshot = (flags_byte & 1) != 0;
    uint8_t flags = snapshot ? kBookFlagSnapshot : 0;
    if (!snapshot) flags |= flags_byte & (kBookFlagBidsCut | kBookFlagAsksCut);
    const uint32_t n = draw.byte() % 64;
    std::vector<BookLevel> b, a;
    for (uint32_t k = 0; k < n && !draw.empty(); ++k) {
      // Bit 0 picks the side, bit 15 a removal, and the bits between the price. With spread 32,
      // 0x8007 is an ask removal at 10,003 million: 0x8007 >> 1 is 16387, and 16387 % 32 is 3.
      const uint16_t w = draw.take<uint16_t>();
      const int64_t price = (10'000 + static_cast<int64_t>(w >> 1) % spread) * 1'000'000;
      const int64_t qty = (w & 0x8000) != 0 ? 0 : static_cast<int64_t>(draw.byte()) + 1;
      ((w & 1) != 0 ? a : b).push_back({price, qty});
    }
    const auto nb = static_cast<uint32_t>(b.size());
    const auto na = static_cast<uint32_t>(a.size());
    std::vector<Block> bytes(book_event_length(nb + na) / 64);
    BookEvent head{};
    head.header.type = snapshot ? EventType::BookSnapshot : EventType::BookUpdate;
    head.header.flags = flags;
    head.receive_ns = static_cast<int64_t>(++seq);
    head.last_update_id = seq;
    write_book_event(bytes.data(), head, b.data(), nb, a.data(), na);
    QUOVIX_FUZZ_CHECK(book->apply(*reinterpret_cast<const BookEvent*>(bytes.data())));

    if (snapshot) {
      bids.clear();
      asks.clear();
      bid_cut = 0;
      ask_cut = 0;
    }
    // Levels are placed in event order, so a price named twice ends with its later quantity.
    // Cutting comes after this, as the new levels help decide what a full side evicts.
    for (const BookLevel& l : b) model_place(bids, bid_cut, false, l.price, l.qty);
    for (const BookLevel& l : a) model_place(asks, ask_cut, true, l.price, l.qty);
    // A cut flag on a side without levels changes nothing, because there is no worst price to cut
    // at.
    if ((flags & kBookFlagBidsCut) != 0 && !b.empty()) {
      model_cut(bids, false, b);
      bid_cut = 1;
    }
    if ((flags & kBookFlagAsksCut) != 0 && !a.empty()) {
      model_cut(asks, true, a);
      ask_cut = 1;
    }
    expect_side(book->bids, bids, false);
    expect_side(book->asks, asks, true);
    QUOVIX_FUZZ_CHECK(book->bid_cut == bid_cut && book->ask_cut == ask_cut);
    QUOVIX_FUZZ_CHECK(book->sequence == seq);
    if (snapshot) QUOVIX_FUZZ_CHECK(book->valid == 1);
  }
  return 0;
}
