// Lighter market-data frames through read_md_frame, as the md feed calls it: any frame is
// read or refused without a crash, nothing is written past the event buffer, a published
// book event has the length its levels give, and the counters move by one outcome.
// The reader with its text pass and a second one with the parser's walk alone give the
// same result, the same counters and the same events, byte for byte.
// Where a simdjson DOM reading of the same frame parses (and has no "-0", which the DOM
// reads as a number of another kind), a plain reference over the DOM gives the outcome,
// the payload, the market, instrument, message and cut trades and every byte of the events.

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
#include "venues/lighter/md_frames.hpp"

using namespace quovix;
using namespace quovix::venues::lighter;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// The readers are built with this venue and head() writes it at offset 6, so the two must use the
// same constant.
constexpr uint8_t kVenue = 5;
// Far above 2^53 and ending in 1, so a trip through a double would change it and the byte
// comparison would show that.
constexpr int64_t kWall = 1'700'000'000'000'000'001;
constexpr uint64_t kTsc = 99;
// Capacity given to both readers. The entry point lets larger inputs through, so they still meet
// the readers, but check() does not hold those against the reference.
constexpr std::size_t kParserBytes = std::size_t{1} << 16;

// Both readers come from here with the same markets, venue and capacity, so text_path is the only
// setting in which they differ.
std::unique_ptr<MdReader> make_reader(const std::vector<int32_t>& markets, bool text_path) {
  auto r = std::make_unique<MdReader>(markets, kVenue, kParserBytes);
  r->text_path = text_path;
  return r;
}

// Lives for the whole process, so counters add up over inputs. Both readers must be handed each
// frame, or their counters drift apart and the comparison in check() fails.
struct State {
  // Markets 0, 1 and 7 have instruments.
  std::vector<int32_t> markets{4, 0, -1, -1, -1, -1, -1, 9};
  // Uses markets, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::unique_ptr<MdReader> reader = make_reader(markets, true);
  std::unique_ptr<MdReader> walk_reader = make_reader(markets, false);
  // The 64 bytes past kMdEventBytes are a guard: the reader is told only of kMdEventBytes, and
  // check() tests that the tail keeps its fill.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kMdEventBytes + 64);
  std::vector<uint8_t> walk_buffer = std::vector<uint8_t>(kMdEventBytes + 64);
  // Owns the strings and elements of the last parse; views taken from them end with the next
  // parse.
  dom::parser reference;
};

// ---- the plain reference ----

template <class T>
void put(std::vector<uint8_t>& v, std::size_t at, T x) {
  // memcpy allows any alignment. There is no bounds check, so the vector must already cover at +
  // sizeof x.
  std::memcpy(v.data() + at, &x, sizeof x);
}

// The defaults are the answer for a frame with no payload and no error. message points into the
// reference parser's strings, so a Ref must be used before the next parse.
struct Ref {
  MdOutcome outcome = MdOutcome::Nothing;
  MdPayload payload = MdPayload::None;
  uint32_t market = kMdNoMarket;
  uint32_t instrument = kMdNoInstrument;
  uint32_t trades_cut = 0;
  std::string_view message;
  std::vector<uint8_t> out;
};

struct Lv {
  int64_t p = 0, q = 0;
};

// Every price and size met must be a non-empty string that parses, even a repeated one, and the
// last one wins. Other keys are ignored. On false, out may be half written, which does no harm
// because the callers then give up the frame.
bool level_of(dom::element e, Lv& out) {
  dom::object o;
  if (e.get_object().get(o) != SUCCESS) return false;
  bool hp = false, hs = false;
  for (auto kv : o) {
    std::string_view t;
    if (kv.key == "price") {
      if (kv.value.get_string().get(t) != SUCCESS || t.empty()) return false;
      const DecimalResult d = parse_decimal(t);
      if (!d.has_value) return false;
      out.p = d.value();
      hp = true;
    } else if (kv.key == "size") {
      if (kv.value.get_string().get(t) != SUCCESS || t.empty()) return false;
      // Sizes go through the rounding parser while prices use parse_decimal; swapping them would
      // change which texts are refused.
      const DecimalResult d = parse_decimal_rounded(t);
      if (!d.has_value) return false;
      out.q = d.value();
      hs = true;
    }
  }
  return hp && hs;
}

// Strings, fractions and integers above INT64_MAX all become 0. This suits times, where a bad
// value means "no time" and does not refuse the frame.
int64_t int_or_zero(dom::element e) {
  int64_t v = 0;
  return e.get_int64().get(v) == SUCCESS ? v : 0;
}

// Scales a time to nanoseconds, with 0 for "no time". 1'700'000'000'000 times 1'000'000 fits,
// while 10'000'000'000'000 times 1'000'000 is 10^19, past INT64_MAX, and gives 0.
int64_t times(int64_t v, int64_t k) {
  int64_t out = 0;
  return v > 0 && !__builtin_mul_overflow(v, k, &out) ? out : 0;
}

// Reads the digits after the last colon: "x:7" gives 7 and "x:007" also gives 7, while "x:", "x"
// and "x:7a" give kMdNoMarket.
uint32_t market_of(std::string_view ch) {
  const auto c = ch.rfind(':');
  if (c == std::string_view::npos || c + 1 == ch.size()) return kMdNoMarket;
  uint64_t v = 0;
  for (const char d : ch.substr(c + 1)) {
    if (d < '0' || d > '9') return kMdNoMarket;
    v = v * 10 + uint64_t(d - '0');
    // Tested after each digit, so v stays small and the next multiplication by ten cannot wrap,
    // however long the digits run.
    if (v >= kMdNoMarket) return kMdNoMarket;
  }
  return static_cast<uint32_t>(v);
}

// Market 0 gives 4, market 1 gives 0 and market 7 gives 9. Instrument 0 is valid, so the test is
// >= 0. A market past the table, or one holding -1, has no instrument.
uint32_t instrument_of(const State& s, uint64_t m) {
  return m < s.markets.size() && s.markets[m] >= 0 ? static_cast<uint32_t>(s.markets[m])
                                                   : kMdNoInstrument;
}

// Builds the 64-byte header that all event kinds share and sizes the whole event.
void head(std::vector<uint8_t>& out, uint32_t length, uint8_t type, uint8_t flags,
          uint32_t instrument, uint64_t seq, int64_t ns) {
  // Zeroes the full length first, so header gaps, an absent ticker side and the tail padding have
  // a defined value in the byte comparison.
  out.assign(length, 0);
  put<uint32_t>(out, 0, length);
  out[4] = type;
  out[5] = 1;
  out[6] = kVenue;
  out[7] = flags;
  put<uint32_t>(out, 8, instrument);
  put<uint64_t>(out, 24, seq);
  put<int64_t>(out, 32, ns);
  put<int64_t>(out, 40, kWall);
  put<uint64_t>(out, 48, kTsc);
}

// Collects the fields in document order into locals, then decides. A bad field anywhere wins, then
// an error member, then book, ticker and trades in that order, so a frame with both a book and
// trades counts as a book.
Ref reference(const State& s, dom::object o) {
  Ref r;
  bool broken = false, has_error = false, has_type = false, has_channel = false;
  bool has_book = false, has_ticker = false, has_trades = false;
  bool has_bids = false, has_asks = false, has_nonce = false, has_begin = false;
  bool has_a = false, has_b = false;
  std::string_view type, channel, message;
  int64_t ts = 0, upd = 0, book_upd = 0;
  uint64_t nonce = 0, begin = 0;
  std::vector<Lv> bids, asks;
  Lv a, b;
  std::vector<uint8_t> trades;
  uint32_t ntrades = 0, cut = 0;
  const auto side = [&](dom::element v, std::vector<Lv>& lv, bool& has) {
    has = true;
    // A repeated side replaces the earlier one instead of adding to it.
    lv.clear();
    dom::array arr;
    if (v.get_array().get(arr) != SUCCESS) return false;
    for (dom::element x : arr) {
      Lv l;
      if (!level_of(x, l)) return false;
      lv.push_back(l);
    }
    return true;
  };
  // False means the whole frame is malformed. A trade that is valid but gives no event returns
  // true.
  const auto trade = [&](dom::element x) {
    dom::object t;
    if (x.get_object().get(t) != SUCCESS) return false;
    bool hp = false, hs = false, hm = false;
    Lv pq;
    int64_t market = 0, when = 0;
    uint64_t id = 0;
    bool maker_ask = false;
    for (auto kv : t) {
      std::string_view txt;
      if (kv.key == "price" || kv.key == "size") {
        if (kv.value.get_string().get(txt) != SUCCESS || txt.empty()) return false;
        const DecimalResult d = kv.key == "price" ? parse_decimal(txt) : parse_decimal_rounded(txt);
        if (!d.has_value) return false;
        (kv.key == "price" ? pq.p : pq.q) = d.value();
        (kv.key == "price" ? hp : hs) = true;
      } else if (kv.key == "market_id") {
        if (kv.value.get_int64().get(market) != SUCCESS) return false;
        hm = true;
      } else if (kv.key == "timestamp") {
        // A timestamp of the wrong type only leaves the event without a time; unlike the id or the
        // market it does not refuse the frame.
        when = int_or_zero(kv.value);
      } else if (kv.key == "trade_id") {
        if (kv.value.get_uint64().get(id) != SUCCESS) return false;
      } else if (kv.key == "is_maker_ask") {
        if (kv.value.get_bool().get(maker_ask) != SUCCESS) return false;
      }
    }
    // id starts at 0, so a missing trade_id is refused by the same test as a zero one.
    if (!hp || !hs || !hm || market < 0 || id == 0) return false;
    const uint32_t instrument = instrument_of(s, static_cast<uint64_t>(market));
    // Stands before the limit, so trades of unmapped markets are neither published nor counted as
    // cut.
    if (instrument == kMdNoInstrument) return true;
    // Reached only after validation: a bad trade beyond the limit still makes the frame malformed.
    if (ntrades == kMdMaxTrades) {
      ++cut;
      return true;
    }
    std::vector<uint8_t> e;
    // The trade id serves as the sequence number and is stored again at offset 80.
    head(e, 128, 4, 0, instrument, id, times(when, 1'000'000));
    put<int64_t>(e, 64, pq.p);
    put<int64_t>(e, 72, pq.q);
    put<uint64_t>(e, 80, id);
    // An absent is_maker_ask reads as false and gives 1.
    e[88] = maker_ask ? 0 : 1;
    trades.insert(trades.end(), e.begin(), e.end());
    ++ntrades;
    return true;
  };
  for (auto kv : o) {
    const std::string_view k = kv.key;
    dom::element v = kv.value;
    bool ok = true;
    if (k == "type") {
      // A type that is not a string breaks the frame; an absent one merely means it is not a
      // subscription reply.
      ok = has_type = v.get_string().get(type) == SUCCESS;
    } else if (k == "channel") {
      ok = has_channel = v.get_string().get(channel) == SUCCESS;
    } else if (k == "timestamp") {
      ts = int_or_zero(v);
    } else if (k == "last_updated_at") {
      upd = int_or_zero(v);
    } else if (k == "order_book") {
      // Nothing is cleared here, so with a repeated order_book the later object overrides only the
      // members it carries.
      has_book = true;
      dom::object bo;
      ok = v.get_object().get(bo) == SUCCESS;
      if (ok) {
        for (auto m : bo) {
          if (m.key == "bids") {
            ok = side(m.value, bids, has_bids);
          } else if (m.key == "asks") {
            ok = side(m.value, asks, has_asks);
          } else if (m.key == "nonce") {
            // Negative nonces fail get_uint64 and make the frame malformed.
            ok = has_nonce = m.value.get_uint64().get(nonce) == SUCCESS;
          } else if (m.key == "begin_nonce") {
            ok = has_begin = m.value.get_uint64().get(begin) == SUCCESS;
          } else if (m.key == "last_updated_at") {
            book_upd = int_or_zero(m.value);
          }
          if (!ok) break;
        }
      }
    } else if (k == "ticker") {
      has_ticker = true;
      dom::object to;
      ok = v.get_object().get(to) == SUCCESS;
      if (ok) {
        for (auto m : to) {
          if (m.key != "a" && m.key != "b") continue;
          bool& has = m.key == "a" ? has_a : has_b;
          // A null side counts as absent, even after an earlier value for the same key.
          has = !m.value.is_null();
          if (has) ok = level_of(m.value, m.key == "a" ? a : b);
          if (!ok) break;
        }
      }
    } else if (k == "trades" || k == "liquidation_trades") {
      // Both keys append to one list in document order and share the kMdMaxTrades limit.
      has_trades = true;
      dom::array arr;
      ok = v.get_array().get(arr) == SUCCESS;
      if (ok) {
        for (dom::element x : arr) {
          if (!(ok = trade(x))) break;
        }
      }
    } else if (k == "error") {
      has_error = true;
      // Cleared so that a repeated error without a text does not keep the earlier message. The
      // shape of an error member never makes the frame malformed.
      message = {};
      dom::object eo;
      if (v.get_object().get(eo) == SUCCESS) {
        for (auto m : eo) {
          std::string_view t;
          if (m.key == "message" && m.value.get_string().get(t) == SUCCESS) message = t;
        }
      }
    }
    if (!ok) {
      broken = true;
      break;
    }
  }
  // Returns before payload or market is set, so a malformed frame names neither.
  if (broken) {
    r.outcome = MdOutcome::Malformed;
    return r;
  }
  if (has_error) {
    r.outcome = MdOutcome::VenueError;
    r.message = message;
    return r;
  }
  // The prefix has 11 characters. It tells a snapshot from an update for books, and holds back
  // trades.
  const bool subscribed = has_type && type.substr(0, 11) == "subscribed/";
  // last_updated_at is scaled by 1000, timestamp by 1'000'000. The second is used when the first
  // is missing, not positive or overflows.
  const int64_t msg_ns = times(upd, 1000) != 0 ? times(upd, 1000) : times(ts, 1'000'000);
  if (has_book) {
    r.payload = MdPayload::Book;
    r.market = has_channel ? market_of(channel) : kMdNoMarket;
    r.instrument = instrument_of(s, r.market);
    // Comes before the test for missing members: 1025 bids without a nonce give TooManyLevels,
    // with market and instrument still filled in.
    if (bids.size() > 1024 || asks.size() > 1024) {
      r.outcome = MdOutcome::TooManyLevels;
      return r;
    }
    // Only an update needs begin_nonce. The result is reset so that payload and market do not leak
    // into a malformed answer.
    if (!has_bids || !has_asks || !has_nonce || (!subscribed && !has_begin)) {
      r = Ref{};
      r.outcome = MdOutcome::Malformed;
      return r;
    }
    if (r.instrument == kMdNoInstrument) {
      r.outcome = MdOutcome::Unmapped;
      return r;
    }
    const std::size_t n = bids.size() + asks.size();
    // 96 bytes of header and fixed fields plus 16 per level, rounded up to 64. Three levels need
    // 144, and (144 + 63) / 64 * 64 gives 192.
    const auto length = static_cast<uint32_t>((96 + 16 * n + 63) / 64 * 64);
    const int64_t book_ns = times(book_upd, 1000);
    // A snapshot is type 2 with flag 4, an update type 1 with no flags. The book's own time is
    // preferred to the message's.
    head(r.out, length, subscribed ? 2 : 1, subscribed ? 4 : 0, r.instrument, nonce,
         book_ns != 0 ? book_ns : msg_ns);
    put<uint32_t>(r.out, 64, static_cast<uint32_t>(bids.size()));
    put<uint32_t>(r.out, 68, static_cast<uint32_t>(asks.size()));
    // The first sequence covered, the last, and the one before. An update with begin_nonce 10 and
    // nonce 12 stores 11, 12 and 10; a snapshot with nonce 12 stores 12, 12 and 0.
    put<uint64_t>(r.out, 72, subscribed ? nonce : begin + 1);
    put<uint64_t>(r.out, 80, nonce);
    put<uint64_t>(r.out, 88, subscribed ? 0 : begin);
    std::size_t at = 96;
    // Bids first, then asks, in frame order; the counts at 64 and 68 mark where one ends.
    for (const auto* lv : {&bids, &asks}) {
      for (const Lv& l : *lv) {
        put<int64_t>(r.out, at, l.p);
        put<int64_t>(r.out, at + 8, l.q);
        at += 16;
      }
    }
    r.outcome = MdOutcome::Events;
    return r;
  }
  if (has_ticker) {
    r.payload = MdPayload::Ticker;
    r.market = has_channel ? market_of(channel) : kMdNoMarket;
    const uint32_t instrument = instrument_of(s, r.market);
    if (instrument == kMdNoInstrument) {
      r.outcome = MdOutcome::Unmapped;
      return r;
    }
    r.instrument = instrument;
    // Tickers carry no nonce, so the sequence is 0.
    head(r.out, 128, 3, 0, instrument, 0, msg_ns);
    if (has_b) {
      put<int64_t>(r.out, 64, b.p);
      put<int64_t>(r.out, 72, b.q);
    }
    if (has_a) {
      put<int64_t>(r.out, 80, a.p);
      put<int64_t>(r.out, 88, a.q);
    }
    r.outcome = MdOutcome::Events;
    return r;
  }
  if (has_trades) {
    r.payload = MdPayload::Trades;
    // Set before the early return, so cut trades are reported even when the frame publishes
    // nothing.
    r.trades_cut = cut;
    // Trades in a subscription reply are validated but not published: the outcome stays Nothing
    // while the payload says Trades.
    if (subscribed || ntrades == 0) return r;
    r.outcome = MdOutcome::Events;
    r.out = trades;
  }
  return r;
}

// Sums the outcome counters; check() wants this sum to grow by exactly one per frame.
uint64_t counted(const MdReaderCounters& c) {
  return c.snapshots + c.updates + c.tickers + c.trade_frames + c.nothing + c.malformed +
         c.venue_errors + c.too_many_levels + c.unmapped;
}

// Takes copies so that text_pass, which depends on the route taken, can be cleared before the
// bytes are compared.
bool same_counters(MdReaderCounters a, MdReaderCounters b) {
  a.text_pass = 0;
  b.text_pass = 0;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void check(State& s, const quovix::fuzz::Padded& in) {
  std::fill(s.buffer.begin(), s.buffer.end(), uint8_t{0xA5});
  const MdReaderCounters before = s.reader->counters;
  const MdFrame r =
      read_md_frame(*s.reader, in.size(), in.data(), kWall, kTsc, s.buffer.data(), kMdEventBytes);
  QUOVIX_FUZZ_CHECK(quovix::fuzz::untouched(s.buffer.data(), kMdEventBytes, s.buffer.size(), 0xA5));
  QUOVIX_FUZZ_CHECK(s.reader->counters.frames == before.frames + 1);
  QUOVIX_FUZZ_CHECK(counted(s.reader->counters) == counted(before) + 1);
  if (r.outcome == MdOutcome::Events) {
    QUOVIX_FUZZ_CHECK(r.event_count != 0 && r.event_bytes <= kMdEventBytes);
    // Tests the first event's length field: a book fills the whole output, other events are 128
    // bytes each.
    QUOVIX_FUZZ_CHECK(quovix::fuzz::load_at<uint32_t>(s.buffer.data(), 0) ==
                      (r.payload == MdPayload::Book ? r.event_bytes : 128u));
    if (r.payload == MdPayload::Book) {
      const uint32_t n = quovix::fuzz::load_at<uint32_t>(s.buffer.data(), 64) +
                         quovix::fuzz::load_at<uint32_t>(s.buffer.data(), 68);
      QUOVIX_FUZZ_CHECK(r.event_count == 1 && r.event_bytes == book_event_length(n));
    } else {
      QUOVIX_FUZZ_CHECK(r.event_bytes == 128 * r.event_count);
    }
  } else {
    QUOVIX_FUZZ_CHECK(r.event_count == 0 && r.event_bytes == 0);
  }

  // The parser's walk alone: the same answer.
  std::fill(s.walk_buffer.begin(), s.walk_buffer.end(), uint8_t{0x5A});
  const MdFrame w = read_md_frame(*s.walk_reader, in.size(), in.data(), kWall, kTsc,
                                  s.walk_buffer.data(), kMdEventBytes);
  QUOVIX_FUZZ_CHECK(r.outcome == w.outcome && r.payload == w.payload);
  QUOVIX_FUZZ_CHECK(r.event_count == w.event_count && r.event_bytes == w.event_bytes);
  QUOVIX_FUZZ_CHECK(r.market == w.market && r.instrument == w.instrument);
  QUOVIX_FUZZ_CHECK(r.trades_cut == w.trades_cut && r.message == w.message);
  QUOVIX_FUZZ_CHECK(same_counters(s.reader->counters, s.walk_reader->counters));
  // The two buffers were filled with different bytes, so a byte inside the events that a reader
  // left unwritten shows up as a difference here.
  QUOVIX_FUZZ_CHECK(std::memcmp(s.buffer.data(), s.walk_buffer.data(), r.event_bytes) == 0);

  const std::string_view frame = in.view();
  // A plain text search, so it also passes over frames holding "-0.5" or "-0" inside a string;
  // that costs coverage, not correctness.
  if (frame.find("-0") != std::string_view::npos || in.size() > kParserBytes) return;
  dom::element root;
  // The false makes simdjson read in place, so the input needs its padding. A frame the DOM
  // refuses proves nothing about the reader, and the check ends there.
  if (s.reference.parse(in.data(), in.size(), false).get(root) != SUCCESS) return;
  dom::object o;
  if (root.get_object().get(o) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.outcome == MdOutcome::Malformed);
    return;
  }
  const Ref want = reference(s, o);
  QUOVIX_FUZZ_CHECK(r.outcome == want.outcome);
  // The other fields of a malformed frame are not held against the reference.
  if (r.outcome == MdOutcome::Malformed) return;
  QUOVIX_FUZZ_CHECK(r.payload == want.payload);
  QUOVIX_FUZZ_CHECK(r.market == want.market && r.instrument == want.instrument);
  QUOVIX_FUZZ_CHECK(r.trades_cut == want.trades_cut && r.message == want.message);
  if (r.outcome == MdOutcome::Events) {
    QUOVIX_FUZZ_CHECK(r.event_bytes == want.out.size());
    QUOVIX_FUZZ_CHECK(std::memcmp(s.buffer.data(), want.out.data(), want.out.size()) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State s;
  // The limit is sixteen times kParserBytes, so frames too large for the readers' capacity are
  // tried as well.
  if (size > (std::size_t{1} << 20)) return 0;
  const quovix::fuzz::Padded in(data, size);
  check(s, in);
  return 0;
}
