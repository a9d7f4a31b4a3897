// Coinbase Advanced Trade market-data frames through read_adv_md_frame, as the md handler
// calls it, with a full batch and with a small one: any frame is read or refused without a
// crash, nothing is written past the batch, a published batch is a run of whole events.
// The reader with its text pass and a second one with the parser's walk alone give the
// same result, the same counters and the same published bytes, byte for byte.
// Where a simdjson DOM reading of the same frame parses (and has no "-0", which the DOM
// reads as a number of another kind), a plain reference over the DOM gives the outcome,
// the control kind, the sequence number, the named instrument, the message, the products
// to resynchronise, the unknown products and every byte of the published events.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/coinbase/advanced_md_frames.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/text/decimal8.hpp"

using namespace quovix;
using namespace quovix::venues::coinbase;
using quovix::venues::event_load;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 9;
// Fixed clock values, so the wall time and counter in the event heads are the same in both readers
// and in the reference.
constexpr int64_t kWall = 1'700'000'000'000'000'001;
constexpr uint64_t kTsc = 77;
// Seven blocks of 64 bytes. Three trades of 128 fill 384, and the 64 left are too few for a
// fourth, so a short frame is enough to reach the full-batch paths.
constexpr std::size_t kSmallBatch = 448;

struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTC-USD");
    (void)index.insert(kVenue, 5, "ETH-USD");
    (void)index.insert(kVenue + 1, 6, "SOL-USD");
    // Both feeds are built alike over the same index, so the switch below is their one difference.
    // SOL-USD sits under another venue number and must therefore count as unknown here.
    feed = std::make_unique<AdvMdFeed>(index, kVenue, std::size_t{1} << 16);
    parser_feed = std::make_unique<AdvMdFeed>(index, kVenue, std::size_t{1} << 16);
    parser_feed->text_path = false;
  }
  // Declared before the feeds, so it is destroyed after them.
  InstrumentIndex index;
  std::unique_ptr<AdvMdFeed> feed;
  std::unique_ptr<AdvMdFeed> parser_feed;
  // The 64 bytes past the batch size are a guard zone that must keep its fill pattern.
  std::vector<uint8_t> batch = std::vector<uint8_t>(kAdvBatchBytes + 64);
  std::vector<uint8_t> parser_batch = std::vector<uint8_t>(kAdvBatchBytes + 64);
  // Each parse ends the life of the elements and views from the one before, including the views
  // held in a Ref.
  dom::parser reference;
};

// ---- the plain reference ----

struct Ref {
  uint8_t outcome = kAdvMdNothing;
  uint8_t control = kAdvControlNone;
  bool has_sequence = false;
  uint64_t sequence = 0;
  uint32_t instrument = kAdvNoInstrument;
  std::string_view message;
  // One flag per instrument index; an index used here must stay below 256.
  std::vector<bool> resync = std::vector<bool>(256, false);
  // Instruments with a book event in this frame. If the frame is thrown away later, those events
  // are lost and the instruments move to resync.
  std::vector<bool> written = std::vector<bool>(256, false);
  uint32_t unknown = 0;
  std::string_view unknown_product;
  std::vector<uint8_t> out;
  uint32_t events = 0;
  bool malformed = false;
  // Set when a trade does not fit: all further events of the frame are left unread, while the
  // frame's other members are still looked at.
  bool stop = false;
  // Set when a book event could not be written; unlike stop, reading goes on with the next event.
  bool dropped = false;
  bool skipped_snapshot = false;
};

// Copies the value in the host's byte order at any alignment. The caller must have sized the
// vector, since nothing is checked.
template <class T>
void put(std::vector<uint8_t>& v, std::size_t at, T x) {
  std::memcpy(v.data() + at, &x, sizeof x);
}

std::vector<uint8_t> ref_head(uint32_t length, uint8_t type, uint8_t flags, uint32_t instrument,
                              uint64_t sequence, int64_t exchange_ns) {
  // Starts zeroed, so the gaps at bytes 12 to 23 and 56 to 63 and the padding at the end are 0.
  // The final comparison is byte for byte and covers them too.
  std::vector<uint8_t> e(length, 0);
  put(e, 0, length);
  e[4] = type;
  e[5] = 1;
  e[6] = kVenue;
  e[7] = flags;
  put(e, 8, instrument);
  put(e, 24, sequence);
  put(e, 32, exchange_ns);
  put(e, 40, kWall);
  put(e, 48, kTsc);
  return e;
}

// The best n of a side by price (the earlier of equal prices first), in arrival order.
std::vector<BookLevel> ref_best(const std::vector<BookLevel>& all, std::size_t n, bool bids) {
  // Sorts indexes, not levels, so that arrival order can be restored: for bids 101, 100, 102 and n
  // = 2 the sort picks indexes 2 and 0, and the result is 101, 102.
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Has to be a stable sort, or the cut could keep the later of two equal prices.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return bids ? all[a].price > all[b].price : all[a].price < all[b].price;
  });
  // n must not exceed the number of levels: a larger n would add zeros that repeat index 0. The
  // caller cuts just those sides that are too long.
  order.resize(n);
  std::sort(order.begin(), order.end());
  std::vector<BookLevel> kept;
  for (const std::size_t i : order) kept.push_back(all[i]);
  return kept;
}

// Strict about the kind: numbers and null fail, and out then keeps its old value.
bool ref_text(dom::element e, std::string_view& out) { return e.get_string().get(out) == SUCCESS; }

// One l2_data event; false makes the frame malformed.
bool ref_book_event(State& s, Ref& r, dom::object o, std::size_t capacity) {
  // The event is walked in the order of its members, so what was seen before updates decides how
  // updates is read.
  std::string_view type, product;
  bool type_seen = false, updates_seen = false;
  std::string_view levels_type;
  int32_t found = -1;
  int32_t named = -1;  // the last known product the event named, even if a later one is not
  std::vector<BookLevel> sides[2];
  bool cut[2] = {}, order_bad = false;
  int64_t exchange = 0;
  // Used for every refusal inside the event: an instrument already named can no longer be trusted
  // to be in step and is marked before the frame is given up.
  const auto bad = [&] {
    if (named >= 0) r.resync[static_cast<std::size_t>(named)] = true;
    return false;
  };
  for (const dom::key_value_pair kv : o) {
    const std::string_view k = kv.key;
    if (k == "type") {
      if (!ref_text(kv.value, type)) return bad();
      type_seen = true;
    } else if (k == "product_id") {
      if (!ref_text(kv.value, product)) return bad();
      found = s.index.find(kVenue, product);
      if (found >= 0) {
        // Set as soon as the name is known, so the instrument is reported even if the event is
        // refused afterwards.
        r.instrument = static_cast<uint32_t>(found);
        named = found;
      }
    } else if (k == "updates") {
      // type must come before updates, because a snapshot and an update follow different rules for
      // their levels. An event with the two swapped is malformed.
      if (!type_seen || (type != "snapshot" && type != "update")) return bad();
      dom::array levels;
      if (kv.value.get_array().get(levels) != SUCCESS) return bad();
      updates_seen = true;
      // Remembers the type these levels were read under; a later type member in the same event
      // does not change it.
      levels_type = type;
      // A repeated updates member replaces the earlier one completely, with its levels, cuts,
      // order flag and time.
      sides[0].clear();
      sides[1].clear();
      cut[0] = cut[1] = order_bad = false;
      exchange = 0;
      for (dom::element l : levels) {
        dom::object lo;
        if (l.get_object().get(lo) != SUCCESS) return bad();
        std::string_view side, price, qty, time;
        bool has_side = false;
        for (const dom::key_value_pair m : lo) {
          const std::string_view mk = m.key;
          // Maps a member name to the text it fills. Other names are skipped whatever their value,
          // while these four must be text.
          std::string_view* slot = mk == "side"           ? &side
                                   : mk == "price_level"  ? &price
                                   : mk == "new_quantity" ? &qty
                                   : mk == "event_time"   ? &time
                                                          : nullptr;
          if (slot == nullptr) continue;
          if (!ref_text(m.value, *slot)) return bad();
          has_side = has_side || slot == &side;
        }
        if (!has_side || (side != "bid" && side != "offer")) return bad();
        const int k2 = side == "bid" ? 0 : 1;
        // Comes before the numbers are parsed: once a snapshot side is cut, a bad price or
        // quantity further down that side no longer refuses the frame. A bad side name still does.
        if (levels_type == "snapshot" && cut[k2]) continue;
        const ParsedValue p = venues::parse_fixed8(price);
        const DecimalResult q = parse_decimal(qty);
        if (!p.ok || !q.has_value) return bad();
        if (levels_type == "snapshot") {
          std::vector<BookLevel>& v = sides[k2];
          // The first level over the limit has had its numbers parsed already, so it must still be
          // readable although it is not kept.
          if (v.size() == kAdvSideLevels) {
            cut[k2] = true;
            continue;
          }
          // Snapshot bids must fall strictly and offers rise strictly; a repeated price counts as
          // bad order. The flag is acted on after the walk, so the remaining levels are still
          // checked.
          if (!v.empty() && (k2 == 0 ? p.value >= v.back().price : p.value <= v.back().price)) {
            order_bad = true;
          }
          v.push_back(BookLevel{p.value, q.value()});
        } else {
          sides[k2].push_back(BookLevel{p.value, q.value()});
          // The last level with a time wins, and a negative result becomes 0.
          if (!time.empty()) exchange = std::max<int64_t>(0, parse_utc_timestamp_ns(time));
        }
      }
    }
  }
  if (!updates_seen || product.empty()) return bad();
  // Comes before the order test, so a badly ordered book of an unknown product is just counted and
  // the frame lives on.
  if (found < 0) {
    ++r.unknown;
    r.unknown_product = product;
    return true;
  }
  if (order_bad) return bad();
  const auto inst = static_cast<uint32_t>(found);
  const bool snapshot = levels_type == "snapshot";
  // An instrument that already needs a resync gets no further book events in this frame, since
  // they would follow a gap. Dropping keeps the frame valid.
  if (sides[0].size() > kAdvMaxSideLevels || sides[1].size() > kAdvMaxSideLevels ||
      r.resync[inst]) {
    r.dropped = true;
    r.resync[inst] = true;
    return true;
  }
  // Bit 4 marks a snapshot. For updates 64 marks cut bids and 128 cut offers, so 192 means both.
  // Snapshot sides were already capped during the walk and get no cut bit.
  uint8_t flags = snapshot ? 4 : 0;
  for (int k = 0; k < 2; ++k) {
    if (!snapshot && sides[k].size() > kAdvSideLevels) {
      sides[k] = ref_best(sides[k], kAdvSideLevels, k == 0);
      flags |= k == 0 ? 64 : 128;
    }
  }
  const auto nb = static_cast<uint32_t>(sides[0].size());
  const auto na = static_cast<uint32_t>(sides[1].size());
  // A fixed part of 96 bytes plus 16 per level, rounded up to whole blocks of 64: three levels
  // take 144 and become 192, and an event without levels takes 128.
  const uint32_t length = (96 + 16 * (nb + na) + 63) / 64 * 64;
  // out never grows past the capacity, so the subtraction cannot wrap. A smaller event after this
  // one may still fit and be written.
  if (capacity - r.out.size() < length) {
    r.dropped = true;
    r.resync[inst] = true;
    return true;
  }
  std::vector<uint8_t> e =
      ref_head(length, snapshot ? 2 : 1, flags, inst, 0, snapshot ? 0 : exchange);
  put(e, 64, nb);
  put(e, 68, na);
  // Levels start at 96, all bids before all offers, each as price then quantity; bytes 72 to 95
  // stay 0.
  std::size_t at = 96;
  for (const auto& side : sides) {
    for (const BookLevel& l : side) {
      put(e, at, l.price);
      put(e, at + 8, l.qty);
      at += 16;
    }
  }
  r.out.insert(r.out.end(), e.begin(), e.end());
  ++r.events;
  r.written[inst] = true;
  return true;
}

// One trade; false makes the frame malformed.
bool ref_trade(State& s, Ref& r, dom::object t, std::size_t capacity) {
  // Filled by position in keys; a repeated key overwrites, and an absent one stays empty.
  std::string_view f[6];
  const char* keys[6] = {"trade_id", "product_id", "price", "size", "side", "time"};
  for (const dom::key_value_pair kv : t) {
    for (int i = 0; i < 6; ++i) {
      if (kv.key == keys[i] && !ref_text(kv.value, f[i])) return false;
    }
  }
  // Looked up before the other fields are judged: a trade of an unknown product is skipped even
  // with a bad price, and it does not add to the unknown count.
  const int32_t inst = s.index.find(kVenue, f[1]);
  if (inst < 0) return true;
  const ParsedValue p = venues::parse_fixed8(f[2]);
  const DecimalResult q = parse_decimal(f[3]);
  const DecimalResult id = parse_int(f[0]);
  if (!p.ok || !q.has_value || !id.has_value) return false;
  if (f[4] != "BUY" && f[4] != "SELL") return false;
  // A trade takes exactly 128 bytes. When it does not fit the reading stops without marking a
  // resync, and the trades already written are still published.
  if (capacity - r.out.size() < 128) {
    r.stop = true;
    return true;
  }
  // The trade id goes in twice, as the head's sequence and as a field of the body at byte 80.
  std::vector<uint8_t> e =
      ref_head(128, 4, 0, static_cast<uint32_t>(inst), static_cast<uint64_t>(id.value()),
               std::max<int64_t>(0, parse_utc_timestamp_ns(f[5])));
  put(e, 64, p.value);
  put(e, 72, q.value());
  put(e, 80, id.value());
  e[88] = f[4] == "BUY" ? 1 : 0;
  r.out.insert(r.out.end(), e.begin(), e.end());
  ++r.events;
  return true;
}

void ref_events(State& s, Ref& r, dom::element v, bool books, std::size_t capacity) {
  dom::array events;
  if (v.get_array().get(events) != SUCCESS) {
    r.malformed = true;
    return;
  }
  for (dom::element ev : events) {
    dom::object o;
    if (ev.get_object().get(o) != SUCCESS) {
      r.malformed = true;
      return;
    }
    if (books) {
      if (!ref_book_event(s, r, o, capacity)) {
        r.malformed = true;
        return;
      }
      continue;
    }
    // Reset for each event and dependent on member order: a type that comes after trades has no
    // effect on them.
    bool snapshot = false;
    for (const dom::key_value_pair kv : o) {
      if (kv.key == "type") {
        std::string_view t;
        if (!ref_text(kv.value, t)) {
          r.malformed = true;
          return;
        }
        snapshot = t == "snapshot";
      } else if (kv.key == "trades") {
        // Snapshot trades are skipped unread, so even a value that is not an array does not refuse
        // the frame.
        if (snapshot) {
          r.skipped_snapshot = true;
          continue;
        }
        dom::array trades;
        if (kv.value.get_array().get(trades) != SUCCESS) {
          r.malformed = true;
          return;
        }
        for (dom::element t : trades) {
          dom::object to;
          if (t.get_object().get(to) != SUCCESS || !ref_trade(s, r, to, capacity)) {
            r.malformed = true;
            return;
          }
          if (r.stop) return;
        }
      }
    }
  }
}

Ref reference(State& s, dom::object root, std::size_t capacity) {
  Ref r;
  std::string_view channel;
  bool has_channel = false;
  // Members are taken in document order, so events that come before channel are passed over.
  for (const dom::key_value_pair kv : root) {
    const std::string_view k = kv.key;
    if (k == "channel") {
      if (ref_text(kv.value, channel)) {
        has_channel = true;
      } else {
        r.malformed = true;
      }
    } else if (k == "message") {
      // Cleared first, so a second message that is not text leaves an empty one and not the
      // earlier text.
      r.message = {};
      (void)ref_text(kv.value, r.message);
    } else if (k == "sequence_num") {
      uint64_t v = 0;
      int64_t sv = 0;
      // The DOM gives INT64 to integers that fit it and UINT64 to larger ones, so both kinds are
      // accepted. Negative numbers, fractions and text are malformed.
      if (kv.value.type() == dom::element_type::UINT64 && kv.value.get_uint64().get(v) == SUCCESS) {
        r.has_sequence = true;
        r.sequence = v;
      } else if (kv.value.type() == dom::element_type::INT64 &&
                 kv.value.get_int64().get(sv) == SUCCESS && sv >= 0) {
        r.has_sequence = true;
        r.sequence = static_cast<uint64_t>(sv);
      } else {
        r.malformed = true;
      }
    } else if (k == "type") {
      std::string_view t;
      if (!ref_text(kv.value, t)) {
        r.malformed = true;
      } else if (t == "error") {
        // Stays set: a later type member with another value does not take the error back.
        r.control = kAdvControlError;
      }
    } else if (k == "events" && !r.malformed && !r.stop && has_channel &&
               (channel == "l2_data" || channel == "market_trades")) {
      ref_events(s, r, kv.value, channel == "l2_data", capacity);
    }
  }
  const auto nothing = [&](uint8_t outcome) {
    r.outcome = outcome;
    // Events already built are discarded with the frame, so their instruments have missed data and
    // join the ones to resynchronise.
    for (std::size_t i = 0; i < 256; ++i) r.resync[i] = r.resync[i] || r.written[i];
    r.out.clear();
  };
  // The order of the branches is the order of precedence: an error frame is refused even if
  // malformed, and one written event is enough to publish although others were dropped.
  if (r.control == kAdvControlError) {
    nothing(kAdvMdRefused);
  } else if (r.malformed) {
    nothing(kAdvMdMalformed);
  } else if (r.events != 0) {
    r.outcome = kAdvMdPublish;
  } else if (r.dropped) {
    r.outcome = kAdvMdDropped;
  } else if (r.unknown != 0) {
    r.outcome = kAdvMdNothing;
  } else if (has_channel && channel == "heartbeats") {
    r.control = kAdvControlHeartbeat;
  } else if (has_channel && channel == "subscriptions") {
    r.control = kAdvControlSubscriptions;
  } else if (!r.skipped_snapshot && !has_channel && !r.has_sequence) {
    // An object with neither a channel nor a sequence number is not accepted as a frame; either
    // one alone is enough.
    r.outcome = kAdvMdMalformed;
  }
  return r;
}

void check(State& s, const quovix::fuzz::Padded& in, std::size_t capacity) {
  // The two batches get different patterns. A byte that a reader counts as published but never
  // writes would be 0xA5 in one and 0x5A in the other, and the comparison of the bytes would fail.
  std::fill(s.batch.begin(), s.batch.end(), uint8_t{0xA5});
  const AdvMdFrame r =
      read_adv_md_frame(*s.feed, in.size(), in.data(), kWall, kTsc, s.batch.data(), capacity);
  // Nothing past the capacity, whatever the frame.
  QUOVIX_FUZZ_CHECK(quovix::fuzz::untouched(s.batch.data(), capacity, s.batch.size(), 0xA5));
  if (r.outcome == kAdvMdPublish) {
    QUOVIX_FUZZ_CHECK(r.events != 0 && r.bytes <= capacity);
    std::size_t at = 0;
    for (uint32_t i = 0; i < r.events; ++i) {
      // Tested before the length is loaded, so the load stays inside the published bytes. The next
      // check keeps at from passing r.bytes, so the subtraction cannot wrap.
      QUOVIX_FUZZ_CHECK(r.bytes - at >= 128);
      const auto length = event_load<uint32_t>(s.batch.data(), at);
      QUOVIX_FUZZ_CHECK(length % 64 == 0 && length >= 128 && length <= r.bytes - at);
      at += length;
    }
    // The events must fill the published bytes exactly, with nothing left behind the last one.
    QUOVIX_FUZZ_CHECK(at == r.bytes);
  } else {
    QUOVIX_FUZZ_CHECK(r.events == 0 && r.bytes == 0);
  }

  // The parser's walk alone: the same answer.
  std::fill(s.parser_batch.begin(), s.parser_batch.end(), uint8_t{0x5A});
  const AdvMdFrame p = read_adv_md_frame(*s.parser_feed, in.size(), in.data(), kWall, kTsc,
                                         s.parser_batch.data(), capacity);
  QUOVIX_FUZZ_CHECK(r.outcome == p.outcome && r.event_kind == p.event_kind);
  QUOVIX_FUZZ_CHECK(r.reserved == p.reserved && r.bytes == p.bytes && r.events == p.events);
  QUOVIX_FUZZ_CHECK(r.control == p.control && r.has_sequence == p.has_sequence);
  QUOVIX_FUZZ_CHECK(r.sequence == p.sequence && r.instrument == p.instrument);
  QUOVIX_FUZZ_CHECK(r.message == p.message);
  QUOVIX_FUZZ_CHECK(std::memcmp(r.resync.bits, p.resync.bits, sizeof r.resync.bits) == 0);
  QUOVIX_FUZZ_CHECK(r.unknown_products == p.unknown_products);
  QUOVIX_FUZZ_CHECK(r.unknown_product == p.unknown_product);
  // The counters add up over all inputs so far, so both feeds must be given the same calls in the
  // same order.
  QUOVIX_FUZZ_CHECK(
      std::memcmp(&s.feed->counters, &s.parser_feed->counters, sizeof(AdvMdCounters)) == 0);
  QUOVIX_FUZZ_CHECK(std::memcmp(s.batch.data(), s.parser_batch.data(), r.bytes) == 0);

  const std::string_view frame = in.view();
  // A search over the raw text, so -0.5 ends the check here as well; the two readers have been
  // compared by then.
  if (frame.find("-0") != std::string_view::npos) return;
  dom::element root;
  if (s.reference.parse(in.data(), in.size(), false).get(root) != SUCCESS) return;
  dom::object o;
  if (root.get_object().get(o) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.outcome == kAdvMdMalformed);
    return;
  }
  // The views in want point into the reference parser's memory, so every comparison has to be done
  // before its next parse.
  const Ref want = reference(s, o, capacity);
  QUOVIX_FUZZ_CHECK(r.outcome == want.outcome);
  QUOVIX_FUZZ_CHECK(r.control == want.control);
  QUOVIX_FUZZ_CHECK(r.has_sequence == want.has_sequence && r.sequence == want.sequence);
  QUOVIX_FUZZ_CHECK(r.instrument == want.instrument);
  QUOVIX_FUZZ_CHECK(r.message == want.message);
  QUOVIX_FUZZ_CHECK(r.unknown_products == want.unknown);
  QUOVIX_FUZZ_CHECK(r.unknown_product == want.unknown_product);
  for (uint32_t i = 0; i < 256; ++i) QUOVIX_FUZZ_CHECK(r.resync.has(i) == want.resync[i]);
  if (r.outcome == kAdvMdPublish) {
    QUOVIX_FUZZ_CHECK(r.events == want.events);
    QUOVIX_FUZZ_CHECK(r.bytes == want.out.size());
    QUOVIX_FUZZ_CHECK(std::memcmp(s.batch.data(), want.out.data(), r.bytes) == 0);
    // The kind is checked against the type byte of the first event, where 4 is a trade.
    QUOVIX_FUZZ_CHECK(r.event_kind == (s.batch[4] == 4 ? kAdvMdKindTrade : kAdvMdKindBook));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept, so the feeds carry their state from one input to the next.
  static State s;
  if (size > (std::size_t{1} << 20)) return 0;
  const quovix::fuzz::Padded in(data, size);
  check(s, in, kAdvBatchBytes);
  // The same frame goes through both feeds again, now with little room, which reaches the dropped
  // and stopped paths.
  check(s, in, kSmallBatch);
  return 0;
}
