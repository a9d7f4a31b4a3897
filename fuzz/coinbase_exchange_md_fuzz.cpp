// Coinbase Exchange market-data frames through read_md_frame, as the md handler calls it:
// any frame is read or refused without a crash, nothing is written past the event buffer,
// a published event has the length its levels give, and the counters move by one outcome.
// The reader with its text pass and a second one with the parser's walk alone give the
// same result, the same counters and the same event, byte for byte.
// Where a simdjson DOM reading of the same frame parses (and has no "-0", which the DOM
// reads as a number of another kind), a plain reference over the DOM gives the outcome,
// the event type, the control kind, the instrument, the trade id, the message and reason
// and, for a trade or a book event, every byte the reader writes.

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
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/coinbase/exchange_md_frames.hpp"

using namespace quovix;
using namespace quovix::venues::coinbase;
using quovix::venues::event_load;
using quovix::venues::event_store;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// The reader under test looks products up under this venue, and the reference expects it in byte 6
// of an event. State also files SOL-USD under kVenue + 1, so a frame for SOL-USD has to come out
// as an unknown product.
constexpr uint8_t kVenue = 3;
constexpr int64_t kWall = 1'700'000'000'000'000'001;
constexpr uint64_t kTsc = 99;

// text_path false: the parser's walk alone.
std::unique_ptr<MdReader> make_reader(const InstrumentIndex& index, bool text_path) {
  auto r = std::make_unique<MdReader>(index, kVenue, std::size_t{1} << 16);
  r->text_path = text_path;
  return r;
}

// Lives on across inputs, so both readers' counters keep rising. Member initialisers run before
// the constructor body: the readers are built while the index is still empty and the products go
// in afterwards. The index is declared first because make_reader is handed a reference to it.
struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTC-USD");
    (void)index.insert(kVenue, 7, "ETH-USD");
    (void)index.insert(kVenue + 1, 8, "SOL-USD");
  }
  InstrumentIndex index;
  std::unique_ptr<MdReader> reader = make_reader(index, true);
  std::unique_ptr<MdReader> walk_reader = make_reader(index, false);
  // The 64 bytes past kExMdEventBytes are a guard strip: the reader is told the smaller capacity,
  // and check makes sure the strip keeps its fill byte.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kExMdEventBytes + 64);
  std::vector<uint8_t> walk_buffer = std::vector<uint8_t>(kExMdEventBytes + 64);
  dom::parser reference;
};

// ---- the plain reference ----

struct Lv {
  int64_t p, q;
};

// The defaults are already the answer for a missing or unlisted type, which returns them
// unchanged. The two views point into strings held by the DOM parser, so a Ref must be used before
// the next parse.
struct Ref {
  uint8_t outcome = kExMdControl;
  uint8_t event_type = 0;
  uint8_t control = kExMdControlNone;
  uint32_t instrument = kExMdNoInstrument;
  uint64_t trade_id = 0;
  std::string_view message, reason;
  std::vector<uint8_t> out;  // the bytes the reader writes
};

bool str(dom::element e, std::string_view& out) { return e.get_string().get(out) == SUCCESS; }

// A level or change: an array whose first n elements are strings.
bool strings(dom::element e, std::string_view* out, std::size_t n) {
  dom::array a;
  if (e.get_array().get(a) != SUCCESS) return false;
  std::size_t got = 0;
  for (dom::element x : a) {
    // The count is tested before the element is read, so what follows the first n elements may be
    // of another type: with n = 2, ["1","2",3] passes and ["1"] fails. On failure out may be
    // partly filled.
    if (got == n) break;
    if (!str(x, out[got])) return false;
    ++got;
  }
  return got == n;
}

Ref reference(State& s, dom::object o) {
  Ref r;
  // The walk just collects, because members come in any order; the verdict follows afterwards.
  // These flags are not reset by a later good member, and their precedence matters: bad_type beats
  // everything, bad_changes is judged before the product lookup, bad_levels and bad_member after
  // it. So an unknown product with bad bids is unknown, but with bad changes it is malformed.
  bool bad_type = false, bad_member = false, bad_changes = false, bad_levels = false;
  bool has_type = false, has_product = false, has_time = false, has_id = false;
  bool has_bids = false, has_asks = false, has_changes = false;
  bool has_price = false, has_size = false, has_side = false;
  std::string_view type, product, time, price, size, side, message, reason;
  uint64_t id = 0;
  // cb takes the buy changes and ca the sell changes. Repeated "changes" members add up here,
  // while a repeated "bids" or "asks" replaces the earlier list.
  std::vector<Lv> bids, asks, cb, ca;
  bool bids_cut = false, asks_cut = false;
  const auto text_member = [&](dom::element v, bool& has, std::string_view& out) {
    if (str(v, out)) {
      has = true;
    } else {
      bad_member = true;
    }
  };
  // Prices must move strictly away from the best one: asks (up) rise, bids fall. Asks at 10, 11,
  // 11 are refused at the third level because equal prices do not pass either comparison.
  const auto levels = [&](dom::element v, std::vector<Lv>& side_levels, bool& cut, bool up) {
    side_levels.clear();
    cut = false;
    dom::array a;
    if (v.get_array().get(a) != SUCCESS) {
      bad_levels = true;
      return;
    }
    for (dom::element x : a) {
      // Tested before the element is looked at, so a malformed level beyond the limit does not
      // spoil the frame.
      if (side_levels.size() == kExMdSideLevels) {
        cut = true;
        return;
      }
      std::string_view t[2];
      bool ok = strings(x, t, 2);
      const ParsedValue p = ok ? parse_fixed8(t[0]) : ParsedValue{};
      const DecimalResult q = ok ? parse_decimal(t[1]) : DecimalResult::fail(DecimalError{});
      ok = ok && p.ok && q.has_value;
      if (ok && !side_levels.empty())
        ok = up ? p.value > side_levels.back().p : p.value < side_levels.back().p;
      if (!ok) {
        bad_levels = true;
        side_levels.clear();
        return;
      }
      side_levels.push_back({p.value, q.value()});
    }
  };
  for (auto kv : o) {
    const std::string_view k = kv.key;
    dom::element v = kv.value;
    if (k == "type") {
      if (str(v, type)) {
        has_type = true;
      } else {
        bad_type = true;
      }
    } else if (k == "product_id") {
      text_member(v, has_product, product);
    } else if (k == "time") {
      // Assigned rather than set once: a later "time" that is not a string takes back an earlier
      // good one. That does not make the frame malformed; the event just carries time 0.
      has_time = str(v, time);
    } else if (k == "bids") {
      has_bids = true;
      levels(v, bids, bids_cut, false);
    } else if (k == "asks") {
      has_asks = true;
      levels(v, asks, asks_cut, true);
    } else if (k == "changes") {
      has_changes = true;
      dom::array a;
      if (bad_changes) continue;
      if (v.get_array().get(a) != SUCCESS) {
        bad_changes = true;
        continue;
      }
      // Entries read before a bad one stay in cb and ca, which does no harm because bad_changes
      // ends the frame before either list is used.
      for (dom::element x : a) {
        std::string_view t[3];
        if (!strings(x, t, 3)) {
          bad_changes = true;
          break;
        }
        const ParsedValue p = parse_fixed8(t[1]);
        const DecimalResult q = parse_decimal(t[2]);
        if (!p.ok || !q.has_value || (t[0] != "buy" && t[0] != "sell")) {
          bad_changes = true;
          break;
        }
        (t[0] == "buy" ? cb : ca).push_back({p.value, q.value()});
      }
    } else if (k == "trade_id" || k == "last_trade_id") {
      // Both keys feed one id and the last wins. The DOM types an integer as INT64 when it fits
      // and as UINT64 only above that, so 5 takes the second branch, 9223372036854775808 the
      // first, and -1 or 1.5 marks the frame bad.
      uint64_t x = 0;
      if (v.type() == dom::element_type::UINT64 && v.get_uint64().get(x) == SUCCESS) {
        has_id = true;
        id = x;
      } else if (v.type() == dom::element_type::INT64 && v.get_int64().value_unsafe() >= 0) {
        has_id = true;
        id = static_cast<uint64_t>(v.get_int64().value_unsafe());
      } else {
        bad_member = true;
      }
    } else if (k == "price") {
      text_member(v, has_price, price);
    } else if (k == "size") {
      text_member(v, has_size, size);
    } else if (k == "side") {
      text_member(v, has_side, side);
    } else if (k == "message") {
      // Cleared first, so a later "message" of another type leaves it empty instead of keeping the
      // earlier text.
      message = {};
      (void)str(v, message);
    } else if (k == "reason") {
      reason = {};
      (void)str(v, reason);
    }
  }
  const auto bad = [&](uint32_t instrument, uint64_t trade_id) {
    r.outcome = kExMdMalformed;
    r.instrument = instrument;
    r.trade_id = trade_id;
    return r;
  };
  if (bad_type) return bad(kExMdNoInstrument, 0);
  // Decided before bad_member and bad_levels are consulted: an error frame with a numeric "price"
  // is still a refusal, not malformed. These two types are the ones whose message and reason are
  // reported.
  if (has_type && (type == "subscriptions" || type == "error")) {
    r.control = type == "error" ? kExMdControlError : kExMdControlSubscriptions;
    r.outcome = type == "error" ? kExMdRefused : kExMdControl;
    r.message = message;
    r.reason = reason;
    return r;
  }
  const bool book = type == "snapshot" || type == "l2update";
  if (!has_type || !(book || type == "match" || type == "last_match" || type == "heartbeat")) {
    return r;
  }
  if (!has_product || product.empty() || bad_changes) return bad(kExMdNoInstrument, 0);
  const int32_t found = s.index.find(kVenue, product);
  if (found < 0) {
    r.outcome = kExMdUnknownProduct;
    return r;
  }
  const auto instrument = static_cast<uint32_t>(found);
  if (bad_levels || bad_member) return bad(instrument, id);
  r.instrument = instrument;
  // A missing or unreadable time becomes 0 and the frame is still taken.
  int64_t ns = has_time ? parse_utc_timestamp_ns(time) : 0;
  if (ns < 0) ns = 0;
  if (type == "heartbeat" || type == "last_match") {
    if (!has_id) return bad(instrument, 0);
    r.control = type == "heartbeat" ? kExMdControlHeartbeat : kExMdControlLastMatch;
    r.trade_id = id;
    return r;
  }
  // Header shared by trades and books. Bytes 12 to 23 and 56 to 63 are not stored to, so they are
  // expected as zeros.
  std::vector<uint8_t> head(64, 0);
  const auto put_head = [&](uint32_t length, uint8_t t, uint8_t flags, uint64_t seq) {
    event_store<uint32_t>(head.data(), 0, length);
    head[4] = t;
    head[5] = 1;
    head[6] = kVenue;
    head[7] = flags;
    event_store<uint32_t>(head.data(), 8, instrument);
    event_store<uint64_t>(head.data(), 24, seq);
    event_store<int64_t>(head.data(), 32, ns);
    event_store<int64_t>(head.data(), 40, kWall);
    event_store<uint64_t>(head.data(), 48, kTsc);
  };
  if (type == "match") {
    const ParsedValue p = has_price ? parse_fixed8(price) : ParsedValue{};
    const DecimalResult q = has_size ? parse_decimal(size) : DecimalResult::fail(DecimalError{});
    if (!has_id || !p.ok || !q.has_value || !has_side || (side != "buy" && side != "sell")) {
      return bad(instrument, id);
    }
    put_head(128, 4, 0, id);
    r.out = head;
    // The header announces 128 bytes, but the comparison stops after the side byte: 64 of header,
    // 8 each for price, size and id, then 1, which makes 89.
    r.out.resize(89, 0);
    event_store<int64_t>(r.out.data(), 64, p.value);
    event_store<int64_t>(r.out.data(), 72, q.value());
    event_store<uint64_t>(r.out.data(), 80, id);
    r.out[88] = side == "buy" ? 1 : 0;
    r.outcome = kExMdEvent;
    r.event_type = 4;
    r.trade_id = id;
    return r;
  }
  const bool snapshot = type == "snapshot";
  // A snapshot needs at least one side and no changes; an update needs changes and neither side.
  // Presence is what counts, so "bids":[] alone makes a snapshot with no levels. The refusal
  // reports trade id 0 even if the frame had one.
  if (snapshot ? (!(has_bids || has_asks) || has_changes)
               : (!has_changes || has_bids || has_asks)) {
    return bad(instrument, 0);
  }
  uint8_t flags = 4;
  if (!snapshot) {
    // Judged on the number of changes before reduce shortens a list, so a side over this limit
    // drops the whole frame. The instrument is still reported.
    if (cb.size() > kExMdMaxSideLevels || ca.size() > kExMdMaxSideLevels) {
      r.outcome = kExMdTooManyChanges;
      return r;
    }
    flags = 0;
    // The 1,024 best prices, the threshold's own taken in order.
    const auto reduce = [](std::vector<Lv>& v, bool high) {
      if (v.size() <= kExMdSideLevels) return false;
      std::vector<int64_t> ps;
      for (const Lv& l : v) ps.push_back(l.p);
      std::sort(ps.begin(), ps.end());
      if (high) std::reverse(ps.begin(), ps.end());
      // With a limit of 3 and bids 9, 10, 9, 9, the sorted prices are 10, 9, 9, 9 and the
      // threshold is 9. One price is better, so there is room for two at the threshold, and 9, 10,
      // 9 is kept in arrival order. Keeping arrival order matters because the bytes are compared.
      const int64_t th = ps[kExMdSideLevels - 1];
      std::size_t better = 0;
      for (const Lv& l : v) better += (high ? l.p > th : l.p < th) ? 1 : 0;
      std::size_t room = kExMdSideLevels - better;
      std::vector<Lv> kept;
      for (const Lv& l : v) {
        if (high ? l.p > th : l.p < th) {
          kept.push_back(l);
        } else if (l.p == th && room != 0) {
          --room;
          kept.push_back(l);
        }
      }
      v = kept;
      return true;
    };
    if (reduce(cb, true)) flags |= 64;
    if (reduce(ca, false)) flags |= 128;
    bids = cb;
    asks = ca;
  }
  const auto n = static_cast<uint32_t>(bids.size() + asks.size());
  const uint32_t length = book_event_length(n);
  put_head(length, snapshot ? 2 : 1, flags, 0);
  r.out = head;
  r.out.resize(length, 0);
  event_store<uint32_t>(r.out.data(), 64, static_cast<uint32_t>(bids.size()));
  event_store<uint32_t>(r.out.data(), 68, static_cast<uint32_t>(asks.size()));
  // Levels follow the 96-byte head at 16 bytes each, bids before asks: with two bids and one ask
  // the bids sit at 96 and 112 and the ask at 128.
  std::size_t at = 96;
  for (const auto* side_levels : {&bids, &asks}) {
    for (const Lv& l : *side_levels) {
      event_store<int64_t>(r.out.data(), at, l.p);
      event_store<int64_t>(r.out.data(), at + 8, l.q);
      at += 16;
    }
  }
  r.outcome = kExMdEvent;
  r.event_type = snapshot ? 2 : 1;
  return r;
}

// One counter for each way a frame can end. The frames counter is left out, since it moves for
// every frame and check tests it separately.
uint64_t counted(const ExMdCounters& c) {
  return c.snapshots + c.updates + c.trades + c.heartbeats + c.control_replies + c.unknown_types +
         c.malformed + c.unknown_products + c.too_many_changes;
}

void check(State& s, const quovix::fuzz::Padded& in) {
  std::fill(s.buffer.begin(), s.buffer.end(), uint8_t{0xA5});
  const ExMdCounters before = s.reader->counters;
  const MdFrame r =
      read_md_frame(*s.reader, in.size(), in.data(), kWall, kTsc, s.buffer.data(), kExMdEventBytes);
  QUOVIX_FUZZ_CHECK(
      quovix::fuzz::untouched(s.buffer.data(), kExMdEventBytes, s.buffer.size(), 0xA5));
  QUOVIX_FUZZ_CHECK(s.reader->counters.frames == before.frames + 1);
  QUOVIX_FUZZ_CHECK(counted(s.reader->counters) == counted(before) + 1);
  if (r.outcome == kExMdEvent) {
    QUOVIX_FUZZ_CHECK(r.event_count == 1 && r.event_bytes <= kExMdEventBytes);
    QUOVIX_FUZZ_CHECK(event_load<uint32_t>(s.buffer.data(), 0) == r.event_bytes);
    if (r.event_type != 4) {
      const uint32_t n =
          event_load<uint32_t>(s.buffer.data(), 64) + event_load<uint32_t>(s.buffer.data(), 68);
      QUOVIX_FUZZ_CHECK(r.event_bytes == book_event_length(n));
    }
  } else {
    // A frame without an event must leave these at zero, which also makes the byte comparison
    // further down cover nothing.
    QUOVIX_FUZZ_CHECK(r.event_count == 0 && r.event_bytes == 0 && r.event_type == 0);
  }

  // The parser's walk alone: the same answer.
  std::fill(s.walk_buffer.begin(), s.walk_buffer.end(), uint8_t{0x5A});
  const MdFrame w = read_md_frame(*s.walk_reader, in.size(), in.data(), kWall, kTsc,
                                  s.walk_buffer.data(), kExMdEventBytes);
  QUOVIX_FUZZ_CHECK(r.outcome == w.outcome && r.event_type == w.event_type);
  QUOVIX_FUZZ_CHECK(r.reserved == w.reserved && r.event_bytes == w.event_bytes);
  QUOVIX_FUZZ_CHECK(r.event_count == w.event_count && r.control == w.control);
  QUOVIX_FUZZ_CHECK(r.instrument == w.instrument && r.trade_id == w.trade_id);
  QUOVIX_FUZZ_CHECK(r.message == w.message && r.reason == w.reason);
  // The totals can be compared whole because both readers have been given the same frames since
  // the start; a frame shown to one alone would break this for the rest of the run.
  QUOVIX_FUZZ_CHECK(
      std::memcmp(&s.reader->counters, &s.walk_reader->counters, sizeof(ExMdCounters)) == 0);
  // A trade's bytes past its side byte are not the reader's (0xA5 and 0x5A as filled).
  const std::size_t written = r.event_type == 4 ? 89 : r.event_bytes;
  // The two buffers were filled with different bytes, so a byte that neither reader wrote shows up
  // as a difference here.
  QUOVIX_FUZZ_CHECK(std::memcmp(s.buffer.data(), s.walk_buffer.data(), written) == 0);

  std::string_view frame = in.view();
  if (frame.find("-0") != std::string_view::npos) return;
  const char* data = in.data();
  std::size_t size = in.size();
  if (frame.substr(0, 3) == "\xEF\xBB\xBF") {
    data += 3;
    size -= 3;
  }
  dom::element root;
  // The last argument tells simdjson not to copy the input, so it reads in place and depends on
  // the padding behind the frame. A frame the DOM refuses gets no further check.
  if (s.reference.parse(data, size, false).get(root) != SUCCESS) return;
  dom::object o;
  if (root.get_object().get(o) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.outcome == kExMdMalformed);
    return;
  }
  const Ref want = reference(s, o);
  QUOVIX_FUZZ_CHECK(r.outcome == want.outcome);
  QUOVIX_FUZZ_CHECK(r.event_type == want.event_type);
  QUOVIX_FUZZ_CHECK(r.control == want.control);
  QUOVIX_FUZZ_CHECK(r.instrument == want.instrument);
  QUOVIX_FUZZ_CHECK(r.trade_id == want.trade_id);
  QUOVIX_FUZZ_CHECK(r.message == want.message && r.reason == want.reason);
  if (r.outcome == kExMdEvent) {
    // The length comes from the reference: 89 bytes for a trade, the whole event for a book, its
    // zero bytes included.
    QUOVIX_FUZZ_CHECK(std::memcmp(s.buffer.data(), want.out.data(), want.out.size()) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State s;
  if (size > (std::size_t{1} << 20)) return 0;
  const quovix::fuzz::Padded in(data, size);
  check(s, in);
  return 0;
}
