// Binance USD-M market-data frames through dispatch_md_frame: any frame is read or
// refused; an event written fits the output and its own length, a mark price carries
// only the fields its mask names, and the funding table keeps whole-hour intervals of at
// most a day. An event read from a frame that a validating parser also takes (plain
// keys, none twice) agrees with that parser's reading of it.

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "binance_instruments.hpp"
#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/market_events.hpp"
#include "venues/binance_usdm/md_frames.hpp"

using namespace quovix;
using namespace quovix::venues::binance_usdm;

namespace {

// One hour in nanoseconds, the unit of the funding intervals.
constexpr int64_t kHourNs = 3'600'000'000'000;

// Lives across inputs, so the parser's counters and funding table carry over from frame to frame.
// inst must stay declared before parser, whose initialiser dereferences inst.index.
struct State {
  fuzz::BinanceInstruments inst;
  MdParser parser{*inst.index, fuzz::kBinanceVenue, 1 << 16};
  uint8_t* out = static_cast<uint8_t*>(::operator new (kMdOutputBytes, std::align_val_t{64}));
};

// Holds a mark price event to its mask in both directions: a named field has a usable value, an
// unnamed one is zero.
void check_mark_price(const uint8_t* out) {
  MarkPriceEvent ev;
  std::memcpy(&ev, out, sizeof ev);
  QUOVIX_FUZZ_CHECK(ev.head.header.type == EventType::MarkPrice);
  // Only the three low bits may be set, and at least one must be: 5 passes, while 0 and 8 fail.
  QUOVIX_FUZZ_CHECK(ev.mask != 0 && (ev.mask & ~7u) == 0);
  // Comparing the two truths catches a set bit with no price as well as a price whose bit is
  // clear.
  QUOVIX_FUZZ_CHECK(((ev.mask & kMarkHasMark) != 0) == (ev.mark > 0));
  QUOVIX_FUZZ_CHECK(((ev.mask & kMarkHasIndex) != 0) == (ev.index > 0));
  if ((ev.mask & kMarkHasFunding) != 0) {
    QUOVIX_FUZZ_CHECK(std::isfinite(ev.funding_rate));
    QUOVIX_FUZZ_CHECK(ev.funding_interval_ns > 0 && ev.next_funding_ns >= 0);
  } else {
    QUOVIX_FUZZ_CHECK(ev.funding_rate == 0.0 && ev.funding_interval_ns == 0 &&
                      ev.next_funding_ns == 0);
  }
  QUOVIX_FUZZ_CHECK(ev.head.sequence == 0 && ev.open_interest == 0);
}

namespace dom = simdjson::dom;

// Keys read as they stand, so a reference needs each one once.
using fuzz::unique_keys;

// Called on text from an event the parser under test accepted, so text that does not read is a
// failure, not a reason to skip.
int64_t fixed(std::string_view text) {
  const ParsedValue v = parse_fixed8(text);
  QUOVIX_FUZZ_CHECK(v.ok);
  return v.value;
}

// Wraps rather than overflows: a wrong reading must fail the check, not the sanitizer.
int64_t ms_ns(int64_t ms) {
  // Negative values survive the unsigned trip: -1 ms comes back as -1,000,000 ns.
  return static_cast<int64_t>(static_cast<uint64_t>(ms) * uint64_t{1'000'000});
}

// One side of a depth event against its array: every level kept in order up to the cap,
// the cut flag exactly when there were more.
void check_side(const dom::element& arr, const BookLevel* out, uint32_t kept, bool cut) {
  dom::array side;
  QUOVIX_FUZZ_CHECK(arr.get_array().get(side) == simdjson::SUCCESS);
  const std::size_t n = side.size();
  // A side of exactly kMaxLevelsPerSide levels is not cut; one more level sets the flag.
  QUOVIX_FUZZ_CHECK(cut == (n > venues::binance::kMaxLevelsPerSide));
  QUOVIX_FUZZ_CHECK(kept == (cut ? venues::binance::kMaxLevelsPerSide : n));
  if (cut) return;  // which ones stay is the cut's own rule, checked by the snapshot harness
  uint32_t i = 0;
  for (const dom::element level : side) {
    dom::array pair;
    // Elements past the price and quantity are tolerated, but a shorter level should not have been
    // accepted.
    QUOVIX_FUZZ_CHECK(level.get_array().get(pair) == simdjson::SUCCESS && pair.size() >= 2);
    std::string_view price, qty;
    QUOVIX_FUZZ_CHECK(pair.at(0).get_string().get(price) == simdjson::SUCCESS &&
                      pair.at(1).get_string().get(qty) == simdjson::SUCCESS);
    QUOVIX_FUZZ_CHECK(out[i].price == fixed(price) && out[i].qty == fixed(qty));
    ++i;
  }
}

// Reads the frame a second time with simdjson's DOM parser and compares field by field. Frames the
// reference cannot judge return early; past those exits, a missing or mistyped field is a failure.
// It relies on state.out still holding the event that r describes.
void check_against_dom(const State& state, const fuzz::Padded& frame, const MdParseResult& r) {
  if (frame.view().find('\\') != std::string_view::npos) return;
  static dom::parser* parser = new dom::parser;
  dom::element doc;
  dom::object root;
  // Passing false makes simdjson parse in place without a copy, which needs readable padding after
  // the text. The elements and string views below point into this parser's document and last until
  // its next parse.
  if (parser->parse(frame.data(), frame.size(), false).get(doc) != simdjson::SUCCESS) return;
  if (doc.get_object().get(root) != simdjson::SUCCESS || !unique_keys(root)) return;
  dom::object ev = root;
  std::string_view stream;
  // With a "stream" string the event is the object under "data"; otherwise the root itself is the
  // event. The inner object needs its own duplicate check.
  if (root["stream"].get_string().get(stream) == simdjson::SUCCESS) {
    QUOVIX_FUZZ_CHECK(root["data"].get_object().get(ev) == simdjson::SUCCESS);
  }
  if (!unique_keys(ev)) return;
  std::string_view symbol;
  QUOVIX_FUZZ_CHECK(ev["s"].get_string().get(symbol) == simdjson::SUCCESS);
  EventHeader head;
  std::memcpy(&head, state.out, sizeof head);
  // The caller has already bounded instrument by the table's count, so the cast does not change
  // it.
  QUOVIX_FUZZ_CHECK(static_cast<int32_t>(head.instrument) ==
                    state.inst.index->find(fuzz::kBinanceVenue, symbol));
  switch (r.event_type) {
    case kMdKindDepth: {
      BookEvent b;
      std::memcpy(&b, state.out, sizeof b);
      uint64_t first = 0, last = 0, prev = 0;
      int64_t t = 0;
      QUOVIX_FUZZ_CHECK(ev["U"].get_uint64().get(first) == simdjson::SUCCESS &&
                        first == b.first_update_id);
      QUOVIX_FUZZ_CHECK(ev["u"].get_uint64().get(last) == simdjson::SUCCESS &&
                        last == b.last_update_id);
      QUOVIX_FUZZ_CHECK(ev["pu"].get_uint64().get(prev) == simdjson::SUCCESS &&
                        prev == b.prev_update_id);
      QUOVIX_FUZZ_CHECK(ev["T"].get_int64().get(t) == simdjson::SUCCESS &&
                        ms_ns(t) == b.exchange_ns);
      // Bids come first and the asks follow directly: with 3 bids and 2 asks, the asks start at
      // index 3.
      const BookLevel* levels = reinterpret_cast<const BookLevel*>(state.out + kBookEventHeadBytes);
      check_side(ev["b"], levels, b.bid_count, (b.header.flags & kBookFlagBidsCut) != 0);
      check_side(ev["a"], levels + b.bid_count, b.ask_count,
                 (b.header.flags & kBookFlagAsksCut) != 0);
      break;
    }
    case kMdKindBookTicker: {
      BboEvent b;
      std::memcpy(&b, state.out, sizeof b);
      uint64_t u = 0;
      int64_t t = 0;
      std::string_view bp, bq, ap, aq;
      QUOVIX_FUZZ_CHECK(ev["u"].get_uint64().get(u) == simdjson::SUCCESS && u == b.head.sequence);
      QUOVIX_FUZZ_CHECK(ev["T"].get_int64().get(t) == simdjson::SUCCESS &&
                        ms_ns(t) == b.head.exchange_ns);
      // Keys differ only by case: lower-case b and a are prices, upper-case B and A quantities.
      QUOVIX_FUZZ_CHECK(ev["b"].get_string().get(bp) == simdjson::SUCCESS && fixed(bp) == b.bid_px);
      QUOVIX_FUZZ_CHECK(ev["B"].get_string().get(bq) == simdjson::SUCCESS &&
                        fixed(bq) == b.bid_qty);
      QUOVIX_FUZZ_CHECK(ev["a"].get_string().get(ap) == simdjson::SUCCESS && fixed(ap) == b.ask_px);
      QUOVIX_FUZZ_CHECK(ev["A"].get_string().get(aq) == simdjson::SUCCESS &&
                        fixed(aq) == b.ask_qty);
      break;
    }
    case kMdKindTrade: {
      TradeEvent tr;
      std::memcpy(&tr, state.out, sizeof tr);
      uint64_t id = 0;
      int64_t t = 0;
      bool maker = false;
      std::string_view p, q;
      // The one id fills both the trade id and the event's sequence.
      QUOVIX_FUZZ_CHECK(ev["a"].get_uint64().get(id) == simdjson::SUCCESS && id == tr.trade_id &&
                        id == tr.head.sequence);
      QUOVIX_FUZZ_CHECK(ev["T"].get_int64().get(t) == simdjson::SUCCESS &&
                        ms_ns(t) == tr.head.exchange_ns);
      QUOVIX_FUZZ_CHECK(ev["p"].get_string().get(p) == simdjson::SUCCESS && fixed(p) == tr.price);
      QUOVIX_FUZZ_CHECK(ev["q"].get_string().get(q) == simdjson::SUCCESS && fixed(q) == tr.qty);
      // A true "m" means the buyer was the maker, and the event must then carry side 1.
      QUOVIX_FUZZ_CHECK(ev["m"].get_bool().get(maker) == simdjson::SUCCESS &&
                        tr.side == (maker ? 1 : 0));
      break;
    }
    case kMdKindMarkPrice: {
      MarkPriceEvent m;
      std::memcpy(&m, state.out, sizeof m);
      int64_t e = 0, t = 0;
      std::string_view p, i, rate;
      // A time of zero or below is stored as 0, not as a negative timestamp.
      QUOVIX_FUZZ_CHECK(ev["E"].get_int64().get(e) == simdjson::SUCCESS &&
                        m.head.exchange_ns == (e > 0 ? ms_ns(e) : 0));
      QUOVIX_FUZZ_CHECK(ev["p"].get_string().get(p) == simdjson::SUCCESS &&
                        ev["i"].get_string().get(i) == simdjson::SUCCESS &&
                        ev["r"].get_string().get(rate) == simdjson::SUCCESS &&
                        ev["T"].get_int64().get(t) == simdjson::SUCCESS);
      const int64_t mark = fixed(p);
      const int64_t index = fixed(i);
      // Prices that are not positive are stored as 0, which matches the clear mask bit
      // check_mark_price asks for.
      QUOVIX_FUZZ_CHECK(m.mark == (mark > 0 ? mark : 0) && m.index == (index > 0 ? index : 0));
      if ((m.mask & kMarkHasFunding) != 0) {
        double want = 0;
        const auto got = std::from_chars(rate.data(), rate.data() + rate.size(), want);
        // The whole text must be consumed, so a number with trailing characters does not count as
        // a rate.
        QUOVIX_FUZZ_CHECK(got.ec == std::errc{} && got.ptr == rate.data() + rate.size());
        // Compares bits, so 0.0 and -0.0 differ here although == would call them equal.
        QUOVIX_FUZZ_CHECK(std::memcmp(&want, &m.funding_rate, sizeof want) == 0);
        QUOVIX_FUZZ_CHECK(m.next_funding_ns == (t > 0 ? ms_ns(t) : 0));
      } else if (!rate.empty() && head.instrument < kFundingSlots) {
        // A rate was there but not passed on: it was no finite number.
        double got = 0;
        (void)std::from_chars(rate.data(), rate.data() + rate.size(), got);
        // Text such as "inf" or "nan" passes. Where from_chars reads no number, got stays 0, which
        // is finite, and the check fails.
        QUOVIX_FUZZ_CHECK(!std::isfinite(got));
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State* state = new State;
  const fuzz::Padded frame(data, size);
  // A copy, since the call below changes the parser's own counters.
  const MdParseStats before = state->parser.stats;
  const MdParseResult r = dispatch_md_frame(state->parser, frame.size(), frame.data(), 1, 2,
                                            state->out, kMdOutputBytes);
  QUOVIX_FUZZ_CHECK(r.status <= kMdTooManyLevels);
  // Refused frames count too, so this comes before the status is looked at.
  QUOVIX_FUZZ_CHECK(state->parser.stats.frames == before.frames + 1);
  // Every slot is checked after every frame, refused or not, including slots no frame has set.
  // Eight hours passes; 0, 90 minutes and 25 hours fail.
  for (const FundingSlot& s : state->parser.funding) {
    QUOVIX_FUZZ_CHECK(s.interval_ns > 0 && s.interval_ns <= 24 * kHourNs &&
                      s.interval_ns % kHourNs == 0);
  }
  if (r.status != kMdOk) {
    QUOVIX_FUZZ_CHECK(r.length == 0 && r.event_type == 0);
    return 0;
  }
  // Lengths are whole 64-byte blocks: 64 or 128 passes, 100 does not.
  QUOVIX_FUZZ_CHECK(r.length != 0 && r.length <= kMdOutputBytes && r.length % 64 == 0);
  EventHeader head;
  std::memcpy(&head, state->out, sizeof head);
  QUOVIX_FUZZ_CHECK(head.length == r.length);
  QUOVIX_FUZZ_CHECK(head.venue == fuzz::kBinanceVenue);
  QUOVIX_FUZZ_CHECK(head.instrument < state->inst.table->count);
  switch (r.event_type) {
    case kMdKindDepth: {
      BookEvent ev;
      std::memcpy(&ev, state->out, sizeof ev);
      // These bounds must hold before check_against_dom uses the counts to step through the levels
      // in the buffer.
      QUOVIX_FUZZ_CHECK(ev.bid_count <= venues::binance::kMaxLevelsPerSide &&
                        ev.ask_count <= venues::binance::kMaxLevelsPerSide);
      QUOVIX_FUZZ_CHECK(book_event_length(ev.bid_count + ev.ask_count) == ev.header.length);
      QUOVIX_FUZZ_CHECK(ev.sequence == ev.last_update_id);
      break;
    }
    case kMdKindBookTicker:
    case kMdKindTrade:
      QUOVIX_FUZZ_CHECK(r.length == kEventBytes);
      break;
    case kMdKindMarkPrice:
      QUOVIX_FUZZ_CHECK(r.length == kEventBytes);
      check_mark_price(state->out);
      break;
    default:
      // An accepted frame must be one of the four kinds above.
      QUOVIX_FUZZ_CHECK(false);
  }
  // Runs last, once the header, length and counts it builds on have been checked.
  check_against_dom(*state, frame, r);
  return 0;
}
