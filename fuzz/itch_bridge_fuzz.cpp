// The ITCH bridge under arbitrary message streams: raw bytes (any type, any length) and
// messages built from a few drawn fields so that references, locates and prices collide
// often, with resets and publications in between. After every datagram the books are
// compared with a plain reference written here from the message layouts (std::map levels,
// std::unordered_map orders, its own stock-locate map), and the engine's view rebuilt from
// the published snapshots and deltas must equal the reference's best levels.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../tests/support/itch_writer.hpp"
#include "fuzz_support.hpp"
#include "quovix/codecs/itch/itch_l2_bridge.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/msg_ring.hpp"

using namespace quovix;
namespace iw = quovix::test::itch;

namespace {

// Decodes the input into steps, each led by a control byte, and plays them on one long-lived
// bridge. Harness gives every message to the bridge and to Reference, then drains the ring into
// EngineView, so three states advance side by side. They are compared only after publish_changed,
// since the view lags behind the books until then. begin() has to come before the first step and
// end() after the last, because the bridge outlives the input and its locate mappings must be
// undone.
constexpr uint32_t kDepth = 3;
constexpr uint64_t kMaxOrders = 48;
// Quantities are held in units of 1e-8 share, so 5 shares are 500'000'000.
constexpr int64_t kShare = 100'000'000;
// The largest share count whose product with kShare fits an int64_t: 92'233'720'368 shares give
// 9'223'372'036'800'000'000, and one share more would overflow.
constexpr uint64_t kMaxShares = 92'233'720'368;
// Book 2 has no symbol, so no directory message can map a locate to it and it must stay empty.
const char* const kSymbols[] = {"AAPL", "MSFT", "", "IBM"};  // books 0..3
// ZZZZ belongs to no book; naming it takes a locate's mapping away.
const char* const kDirectory[] = {"AAPL", "MSFT", "IBM", "ZZZZ"};

// Reads n big-endian bytes, at most 8: the bytes 01 02 give 258.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Side 0 is bid and 1 is ask, as in the level arrays; qty is what remains of the order, not its
// first size.
struct RefOrder {
  uint8_t side;
  int64_t price;
  int64_t qty;
};

// Each level holds the sum of the remaining quantities of its orders, and a level or order that
// reaches zero is erased at once. Both add and take must keep the two maps in step.
struct RefBook {
  std::unordered_map<uint64_t, RefOrder> orders;
  std::map<int64_t, int64_t> levels[2];
  bool published = false;

  // The order must exist, as at() throws otherwise. The quantity is capped at what remains: taking
  // 7 from an order of 5 lowers the level by 5 and erases the order, and INT64_MAX removes any
  // order whole.
  void take(uint64_t ref, int64_t qty) {
    RefOrder& o = orders.at(ref);
    const int64_t t = std::min(qty, o.qty);
    o.qty -= t;
    auto it = levels[o.side].find(o.price);
    it->second -= t;
    if (it->second == 0) levels[o.side].erase(it);
    if (o.qty == 0) orders.erase(ref);
  }
  bool add(uint64_t ref, uint8_t side, int64_t price, int64_t qty) {
    // A refused add changes nothing, and the caller counts it as one inconsistency.
    if (qty <= 0 || orders.count(ref) != 0 || orders.size() >= kMaxOrders) return false;
    orders[ref] = {side, price, qty};
    levels[side][price] += qty;
    return true;
  }
  // Best first, at most n.
  std::vector<BookLevel> best(uint8_t side, std::size_t n) const {
    std::vector<BookLevel> out;
    // The map ascends by price, so the best bid is at its end and the best ask at its start.
    if (side == 0) {
      for (auto it = levels[0].rbegin(); it != levels[0].rend() && out.size() < n; ++it) {
        out.push_back({it->first, it->second});
      }
    } else {
      for (auto it = levels[1].begin(); it != levels[1].end() && out.size() < n; ++it) {
        out.push_back({it->first, it->second});
      }
    }
    return out;
  }
};

struct Reference {
  RefBook books[4];
  std::unordered_map<uint16_t, int> locate_book;  // absent = none
  uint64_t inconsistencies = 0;
  uint64_t trades = 0;

  void apply(const uint8_t* m, std::size_t len) {
    if (len == 0) return;
    const char type = static_cast<char>(m[0]);
    int b = -1;
    // The locate is looked up before the length is judged, so a message for an unmapped locate is
    // dropped without any count. With fewer than 3 bytes there is no locate to read, and the
    // length test below ends it.
    if (type != 'R' && type != 'S' && len >= 3) {
      auto it = locate_book.find(static_cast<uint16_t>(be(m + 1, 2)));
      if (it == locate_book.end()) return;
      b = it->second;
    }
    const std::size_t need = iw::length_of(type);
    // Bytes beyond the needed length are tolerated; a shorter message has no effect.
    if (need == 0 || len < need) return;
    if (type == 'R') {
      const std::string stock(reinterpret_cast<const char*>(m + 11), 8);
      const auto locate = static_cast<uint16_t>(be(m + 1, 2));
      // The old mapping goes first, so a directory message with an unknown symbol leaves the
      // locate unmapped. Several locates may lead to the same book.
      locate_book.erase(locate);
      for (int i = 0; i < 4; ++i) {
        std::string padded = kSymbols[i];
        // Padded to 8 blanks, the empty symbol would match a blank stock field.
        if (padded.empty()) continue;
        padded.resize(8, ' ');
        if (padded == stock) locate_book[locate] = i;
      }
      return;
    }
    if (b < 0) return;
    RefBook& book = books[b];
    const uint64_t ref = be(m + 11, 8);
    auto printed = [&](int64_t qty) {
      // Trades count only once the book has been published, and what matters is that the quantity
      // is not zero, not how large it is.
      if (book.published && qty != 0) ++trades;
    };
    switch (type) {
      case 'A':
      case 'F': {
        // A side byte other than B or S drops the message without counting an inconsistency.
        if (m[19] != 'B' && m[19] != 'S') return;
        const auto qty = static_cast<int64_t>(be(m + 20, 4)) * kShare;
        // Wire prices have four decimals and books use eight: 100'000 on the wire is 10.0000 and
        // becomes 1'000'000'000.
        const auto price = static_cast<int64_t>(be(m + 32, 4)) * 10'000;
        if (!book.add(ref, m[19] == 'B' ? 0 : 1, price, qty)) ++inconsistencies;
        return;
      }
      case 'E':
      case 'C': {
        // Unlike a cancel, an execution of 0 shares for an unknown reference still counts as an
        // inconsistency.
        if (book.orders.count(ref) == 0) {
          ++inconsistencies;
          return;
        }
        const auto qty = static_cast<int64_t>(be(m + 19, 4)) * kShare;
        book.take(ref, qty);
        if (type == 'E' || m[31] == 'Y') printed(qty);
        return;
      }
      case 'X':
      case 'D': {
        const auto qty = type == 'X' ? static_cast<int64_t>(be(m + 19, 4)) * kShare : INT64_MAX;
        // Comes before the lookup, so a cancel of 0 shares is ignored even when the order is
        // unknown.
        if (qty == 0) return;
        if (book.orders.count(ref) == 0) {
          ++inconsistencies;
          return;
        }
        book.take(ref, qty);
        return;
      }
      case 'U': {
        auto it = book.orders.find(ref);
        if (it == book.orders.end()) {
          ++inconsistencies;
          return;
        }
        // The side is not in the message, so it is copied before take erases the order and ends
        // the iterator.
        const uint8_t side = it->second.side;
        // The old order leaves before the new one is added, so a replace may reuse its own
        // reference and works in a full book. If the add is then refused, say for 0 shares, the
        // old order stays gone and one inconsistency is counted.
        book.take(ref, INT64_MAX);
        const auto qty = static_cast<int64_t>(be(m + 27, 4)) * kShare;
        const auto price = static_cast<int64_t>(be(m + 31, 4)) * 10'000;
        if (!book.add(be(m + 19, 8), side, price, qty)) ++inconsistencies;
        return;
      }
      case 'P':
        if ((m[19] == 'B' || m[19] == 'S') && book.published) ++trades;  // even of 0 shares
        return;
      case 'Q': {
        const uint64_t shares = be(m + 11, 8);
        if (shares <= kMaxShares) printed(static_cast<int64_t>(shares));
        return;
      }
      default:
        return;
    }
  }
};

// What the engine would hold from the published events.
struct EngineView {
  std::map<int64_t, int64_t> levels[4][2];
  uint64_t trades = 0;

  // A snapshot replaces both sides of a book and an update patches single levels. The head is
  // copied out by memcpy, so the event pointer needs no particular alignment.
  void take(const uint8_t* e) {
    const auto type = static_cast<EventType>(e[4]);
    if (type == EventType::Trade) {
      ++trades;
      return;
    }
    if (type != EventType::BookUpdate && type != EventType::BookSnapshot) return;
    BookEvent head;
    std::memcpy(&head, e, sizeof head);
    QUOVIX_FUZZ_CHECK(book_event_well_formed(head, head.header.length));
    const uint32_t b = head.header.instrument;
    QUOVIX_FUZZ_CHECK(b < 4);
    if (type == EventType::BookSnapshot) {
      QUOVIX_FUZZ_CHECK(head.header.flags == kBookFlagSnapshot);
      QUOVIX_FUZZ_CHECK(head.header.length == book_event_length(head.bid_count + head.ask_count));
      levels[b][0].clear();
      levels[b][1].clear();
    }
    for (uint32_t i = 0; i < head.bid_count + head.ask_count; ++i) {
      // Levels start at byte 96 with 16 bytes each, price then quantity, bids before asks. Level 2
      // has its price at 128 and its quantity at 136.
      const int64_t price = fuzz::load_at<int64_t>(e, 96 + 16 * i);
      const int64_t qty = fuzz::load_at<int64_t>(e, 104 + 16 * i);
      auto& side = levels[b][i < head.bid_count ? 0 : 1];
      if (qty == 0) {
        // Quantity 0 removes a level. It is allowed only in an update, and the level must have
        // been announced before.
        QUOVIX_FUZZ_CHECK(type == EventType::BookUpdate && side.erase(price) == 1);
      } else {
        side[price] = qty;
      }
    }
  }
};

class Harness {
 public:
  Harness() : ring_(std::size_t{1} << 16) {
    writer_.ring = &ring_;
    itch::ItchBridgeConfig cfg;
    cfg.venue = 1;
    cfg.depth = kDepth;
    cfg.price_window_ticks = 64;
    cfg.max_orders = kMaxOrders;
    cfg.overflow_capacity = kMaxOrders;  // every outside level holds an order: never full
    bridge_ = std::make_unique<itch::ItchL2Bridge>(&writer_, cfg);
    // Instrument ids equal the book numbers, which lets Reference, EngineView and the bridge share
    // one index.
    for (uint32_t i = 0; i < 4; ++i) QUOVIX_FUZZ_CHECK(bridge_->add_instrument(i, kSymbols[i]));
  }

  // One bridge serves every input (building one per input would be most of the run):
  // a run starts from reset books and no mapped locate, and compares counter deltas.
  void begin() {
    ref_ = Reference{};
    view_ = EngineView{};
    bridge_->reset_books();
    drain();
    // Read after the reset, so that whatever the reset adds to the counters is not charged to this
    // run.
    base_ = bridge_->counters();
  }
  void end() {
    // The bridge alone gets these messages; putting them through ref_ as well would erase entries
    // from the map being walked.
    for (const auto& [locate, book] : ref_.locate_book) {
      const iw::Message unmap = iw::stock_directory(locate, 1, "ZZZZ");
      bridge_->apply_message(0, unmap.data(), unmap.size(), {});
      QUOVIX_FUZZ_CHECK(bridge_->locate_book(locate) == itch::ItchL2Bridge::kNoBook);
    }
  }

  void apply(const uint8_t* m, std::size_t len) {
    ++sequence_;
    bridge_->apply_message(sequence_, m, len, {sequence_, 1});
    ref_.apply(m, len);
    drain();
  }
  void reset() {
    bridge_->reset_books();
    // Only the books start over. Locate mappings and the counts of trades and inconsistencies
    // carry on, on both sides.
    for (auto& b : ref_.books) b = RefBook{};
    // Cleared before the drain, so events caused by the reset itself land on an empty view.
    for (auto& b : view_.levels) b[0].clear(), b[1].clear();
    drain();
  }
  void publish_all() {
    QUOVIX_FUZZ_CHECK(bridge_->publish_all());
    for (auto& b : ref_.books) b.published = true;
    drain();
  }
  void end_datagram() {
    bridge_->publish_changed();
    drain();
    compare();
  }

 private:
  void drain() {
    while (const uint8_t* e = ring_.front()) {
      view_.take(e);
      // Popped only after take has read the event, which still lies in the ring.
      ring_.pop();
    }
  }
  void compare() {
    const itch::ItchBridgeCounters& c = bridge_->counters();
    QUOVIX_FUZZ_CHECK(c.inconsistencies - base_.inconsistencies == ref_.inconsistencies);
    QUOVIX_FUZZ_CHECK(c.events_lost == base_.events_lost);
    QUOVIX_FUZZ_CHECK(view_.trades == ref_.trades && c.trades - base_.trades == ref_.trades);
    for (const auto& [locate, book] : ref_.locate_book) {
      QUOVIX_FUZZ_CHECK(bridge_->locate_book(locate) == book);
    }
    // Room for 98 levels, while 48 orders make at most 48 per side, so a surplus level shows up
    // instead of being cut off.
    std::vector<BookLevel> got(2 * kMaxOrders + 2);
    for (uint16_t b = 0; b < 4; ++b) {
      const RefBook& rb = ref_.books[b];
      const L3Book& book = bridge_->book(b);
      QUOVIX_FUZZ_CHECK(book.live_orders() == rb.orders.size());
      for (uint8_t side = 0; side < 2; ++side) {
        const std::vector<BookLevel> want = rb.best(side, got.size());
        const uint32_t n = book.best_levels(side, got.data(), static_cast<uint32_t>(got.size()));
        QUOVIX_FUZZ_CHECK(n == want.size() && std::equal(want.begin(), want.end(), got.begin()));
        // Until its first publication the engine has nothing to hold for this book.
        if (!rb.published) continue;
        const std::vector<BookLevel> top = rb.best(side, kDepth);
        const auto& seen = view_.levels[b][side];
        // Equal sizes, plus every wanted level found below, prove that the view has no stale level
        // left. The live order count does the same for the orders.
        QUOVIX_FUZZ_CHECK(seen.size() == top.size());
        for (const BookLevel& lv : top) {
          auto it = seen.find(lv.price);
          QUOVIX_FUZZ_CHECK(it != seen.end() && it->second == lv.qty);
        }
      }
      for (const auto& [id, o] : rb.orders) {
        const uint32_t at = book.find(id);
        QUOVIX_FUZZ_CHECK(at != kNullHandle);
        QUOVIX_FUZZ_CHECK(book.order(at).price == o.price && book.order(at).remaining() == o.qty &&
                          book.order(at).side() == o.side);
      }
    }
  }

  MsgRing ring_;
  RingWriter writer_;
  std::unique_ptr<itch::ItchL2Bridge> bridge_;
  Reference ref_;
  EngineView view_;
  itch::ItchBridgeCounters base_{};
  // Runs on across inputs, since begin() does not set it back.
  uint64_t sequence_ = 0;
};

// A message of one of the book-relevant types from a few drawn fields.
iw::Message build(fuzz::Draw& d, uint8_t ctl) {
  static constexpr char kTypes[] = {'R', 'S', 'A', 'F', 'E', 'C', 'X', 'D', 'U', 'P', 'Q', 'H'};
  const char type = kTypes[d.byte() % sizeof kTypes];
  const auto locate = static_cast<uint16_t>(d.byte() % 5);
  // 24 references against 48 places: built messages collide often but cannot fill a book by
  // themselves.
  const uint64_t ref = d.byte() % 24;
  const uint8_t s = d.byte();
  // Mostly 0 to 119 shares; 240 to 255 give 100'000 to 1'600'000.
  const uint32_t shares = s < 240 ? s % 120 : 100'000u * (s - 239u);
  const int64_t step = (ctl & 0x40) != 0 ? 40 : 1;  // far prices leave the window
  const auto price = static_cast<uint32_t>(100'000 + static_cast<int8_t>(d.byte()) * step);
  const uint8_t flag = d.byte();
  // With this bit the side is the raw flag byte, usually neither B nor S.
  const char side = (ctl & 0x20) != 0 ? static_cast<char>(flag) : (flag & 1) != 0 ? 'S' : 'B';
  const char printable = (flag & 2) != 0 ? 'Y' : 'N';
  iw::Message m;
  switch (type) {
    case 'R': m = iw::stock_directory(locate, 1, kDirectory[flag % 4]); break;
    case 'S': m = iw::system_event(1, static_cast<char>(flag)); break;
    case 'A': m = iw::add_order(locate, 1, ref, side, shares, "AAPL", price); break;
    case 'F': m = iw::add_order_mpid(locate, 1, ref, side, shares, "AAPL", price, "GSCO"); break;
    case 'E': m = iw::order_executed(locate, 1, ref, shares, ref); break;
    case 'C':
      m = iw::order_executed_with_price(locate, 1, ref, shares, ref, printable,
                                        (flag & 4) != 0 ? 0 : price);
      break;
    case 'X': m = iw::order_cancel(locate, 1, ref, shares); break;
    case 'D': m = iw::order_delete(locate, 1, ref); break;
    case 'U': m = iw::order_replace(locate, 1, ref, d.byte() % 24, shares, price); break;
    case 'P': m = iw::trade(locate, 1, ref, side, shares, "AAPL", price, ref); break;
    case 'Q': {
      // Covers both sides of the overflow limit, as well as zero and the largest 64-bit count.
      const uint64_t big[] = {shares, 0, kMaxShares, kMaxShares + 1, ~uint64_t{0}};
      m = iw::cross_trade(locate, 1, big[flag % 5], "AAPL", price, ref);
      break;
    }
    default: m = iw::other(type, locate, 1); break;
  }
  if ((ctl & 0x10) != 0) m.pop_back();  // one byte short
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  h.begin();
  fuzz::Draw d(data, size);
  while (!d.empty()) {
    const uint8_t ctl = d.byte();
    // The low three bits choose the step, and bit 3 matters only for step 6. For example, 0x86
    // publishes all books and then ends the datagram, while 0x8E resets them and ends it.
    switch (ctl & 7) {
      case 0: {  // raw bytes as one message
        const std::string_view raw = d.bytes(d.byte() % 64);
        std::vector<uint8_t> copy(raw.begin(), raw.end());  // exact length, for overreads
        h.apply(copy.empty() ? nullptr : copy.data(), copy.size());
        break;
      }
      case 6:
        if ((ctl & 8) != 0) {
          h.reset();
        } else {
          h.publish_all();
        }
        break;
      default: {
        const iw::Message m = build(d, ctl);
        h.apply(m.data(), m.size());
        break;
      }
    }
    if ((ctl & 0x80) != 0) h.end_datagram();
  }
  // Compares once more, so steps after the last datagram end are checked too.
  h.end_datagram();
  h.end();
  return 0;
}
