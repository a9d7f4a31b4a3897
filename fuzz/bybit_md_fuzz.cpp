// Bybit public market-data frames through the readers, dispatched as the md handler does
// (one On-Demand parse, "topic" read first, then the topic's reader, which reads "type"
// and "ts" in its own pass):
// any frame is read or refused; a result without events carries none, and an event
// written fits the buffer and its own length. Where a validating parser also takes the
// frame (plain keys, none twice), every result and every byte written agree with a plain
// reading of it by simdjson's DOM parser.
//
// The compact-text readers run on every frame too: a frame they take reads through the
// parser's readers to the same status, head, counters, ticker fields and event bytes, and
// a frame they leave counts nothing.
//
// The first input byte picks the shape: 0 mod 4 takes the rest as one book side, inside a
// frame of this harness's own (so the side's strings may carry escapes, and the reading
// is still compared); otherwise the rest is the whole frame.

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/bybit/md_frames.hpp"
#include "venues/bybit/replies.hpp"

using namespace quovix;
using namespace quovix::venues::bybit;

namespace {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// The same fixed venue, instrument and receive stamps go into both sets of readers and into the
// expected events, so an event that carries something else in those fields fails the comparison.
constexpr uint8_t kVenue = 4;
constexpr uint32_t kInstrument = 9;
// Not a whole number of milliseconds, while exchange times here are milliseconds times 1'000'000.
// A reader that swapped the receive and exchange times could not pass.
constexpr int64_t kRecvNs = 1'700'000'000'000'000'001;
constexpr int64_t kRecvTsc = 77;

// Lives across inputs. The event buffers are not cleared between frames, so bytes of an earlier
// event stay behind, and the counters keep growing, which is why they are compared as differences.
// Two parsers keep the DOM pass from reusing the On-Demand parser's buffers while an outcome is
// still being compared.
struct State {
  od::parser parser;
  dom::parser reference;
  MdFrameCounters counters;
  uint8_t* events =
      static_cast<uint8_t*>(::operator new (kMdEventBufferBytes, std::align_val_t{64}));
  // The compact-text readers write here, apart from the parser's readers, so that both event
  // images exist at the same time for the final memcmp.
  uint8_t* text_events =
      static_cast<uint8_t*>(::operator new (kMdEventBufferBytes, std::align_val_t{64}));
};

enum class Topic : uint8_t { None, Book, Top, Trades, Ticker, Other };

// The one-level prefix is tested first because "orderbook." matches it too. The closing dot
// matters: "orderbook.1.X" is Top, but "orderbook.100.X" fails the first test and is Book.
Topic topic_of(std::string_view t) {
  if (t.starts_with("orderbook.1.")) return Topic::Top;
  if (t.starts_with("orderbook.")) return Topic::Book;
  if (t.starts_with("publicTrade.")) return Topic::Trades;
  if (t.starts_with("tickers.")) return Topic::Ticker;
  return Topic::Other;
}

// What the readers produced for one frame.
struct Outcome {
  bool parsed = false;
  Topic topic = Topic::None;
  MdParseResult result;
  bool ok = false;  // top of book and ticker
  TopOfBookRecord top{};
  TickerFields ticker{};
  int64_t ts_ms = 0;
  bool snapshot = false;
  bool head_fault = false;  // no integer "ts" or no string "type": read no further
};

// Reads one frame with the parser's readers and leaves the events in s.events. Three ends are told
// apart: unreadable JSON (parsed and head_fault both false), a head fault (head_fault true, parsed
// false) and a frame that was read (parsed true).
Outcome run_readers(State& s, const fuzz::Padded& frame) {
  Outcome o;
  od::document doc;
  od::object root;
  // simdjson loads whole vector blocks and may read past the last byte, so the view also states
  // how much memory lies behind the frame.
  const simdjson::padded_string_view view(frame.data(), frame.size(),
                                          frame.size() + fuzz::kPadding);
  // On-Demand does not validate the whole document here. Passing this line only means the frame
  // starts out as an object; later errors show up when the fields are read.
  if (s.parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
    return o;
  }
  // A JSON error met on the way leaves the document unreadable; the handler drops such a
  // frame, and so does a topic frame without an integer "ts" or a string "type".
  std::string_view topic;
  const simdjson::error_code t = root.find_field_unordered("topic").get_string().get(topic);
  // A missing topic or one that is not a string is an ordinary case, since replies to requests
  // have none. Other errors mean broken JSON, and the frame is dropped.
  if (t != SUCCESS && t != simdjson::NO_SUCH_FIELD && t != simdjson::INCORRECT_TYPE) return o;
  o.parsed = true;
  if (t != SUCCESS) {
    o.result = parse_md_op_reply(s.counters, root, MdParseResult{});
    o.topic = Topic::None;
    o.ok = true;
    return o;
  }
  o.topic = topic_of(topic);
  MdFrameContext ctx;
  ctx.counters = &s.counters;
  ctx.instrument = kInstrument;
  ctx.venue = kVenue;
  ctx.recv_wall_ns = kRecvNs;
  ctx.recv_tsc = kRecvTsc;
  ctx.frame = frame.view();
  ctx.events = s.events;
  ctx.capacity = kMdEventBufferBytes;
  MdFrameHead head;
  // A head fault counts nothing in the readers.
  const MdFrameCounters before = s.counters;
  switch (o.topic) {
    case Topic::Book:
      o.result = parse_orderbook(ctx, head, MdParseResult{});
      break;
    case Topic::Trades:
      o.result = parse_public_trades(ctx, root, head, MdParseResult{});
      break;
    case Topic::Top:
      // The top-of-book and ticker readers answer with a bool, so o.result keeps its default value
      // for these two topics and check_shape sees it as a result without events.
      o.ok = parse_top_of_book(ctx.frame, head, o.top);
      break;
    case Topic::Ticker:
      o.ok = parse_ticker(ctx.frame, root, false, head, o.ticker);
      break;
    default:
      // No reader runs for a topic of no interest, so the head is marked good by hand. Otherwise
      // the test below would take the unread head for a fault.
      head.ok = true;
      break;
  }
  if (!head.ok) {
    QUOVIX_FUZZ_CHECK(std::memcmp(&before, &s.counters, sizeof before) == 0);
    QUOVIX_FUZZ_CHECK(o.result.status == MdParseStatus::Malformed || o.topic == Topic::Top ||
                      o.topic == Topic::Ticker);
    QUOVIX_FUZZ_CHECK(!o.ok);
    // With head_fault set, check_against_dom still looks at the frame, to confirm that the DOM
    // parser finds the head unusable too.
    o.parsed = false;
    o.head_fault = true;
    return o;
  }
  o.ts_ms = head.ts_ms;
  o.snapshot = head.snapshot;
  return o;
}

// Copies the bytes out instead of casting the pointer, so neither alignment nor aliasing rules
// matter. The caller keeps offset plus the size of T inside the buffer.
template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// Invariants of every result, whatever the frame.
void check_shape(const State& s, const Outcome& o) {
  const MdParseResult& r = o.result;
  QUOVIX_FUZZ_CHECK(static_cast<uint8_t>(r.status) <= 5 &&
                    r.status != MdParseStatus::Unsubscribed);
  // Frames that were not parsed, head faults, top of book and ticker come through here as well, so
  // a default MdParseResult has to meet these conditions.
  if (r.status != MdParseStatus::Events) {
    QUOVIX_FUZZ_CHECK(r.bytes == 0 && r.count == 0 && r.kind == 0);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.bytes != 0 && r.bytes <= kMdEventBufferBytes && r.bytes % 64 == 0);
  if (o.topic == Topic::Book) {
    BookEvent ev;
    std::memcpy(&ev, s.events, sizeof ev);
    QUOVIX_FUZZ_CHECK(r.count == 1 && r.kind == (o.snapshot ? 2 : 1));
    QUOVIX_FUZZ_CHECK(ev.header.length == r.bytes);
    // Each count is bounded before the next line adds them, so the sum cannot wrap round to a
    // length that happens to match.
    QUOVIX_FUZZ_CHECK(ev.bid_count <= kMaxBookSideLevels && ev.ask_count <= kMaxBookSideLevels);
    QUOVIX_FUZZ_CHECK(book_event_length(ev.bid_count + ev.ask_count) == r.bytes);
    // A book frame brings one update id, "u", which fills both ends of the range; there is no
    // previous id to carry, so that field is 0.
    QUOVIX_FUZZ_CHECK(ev.first_update_id == ev.last_update_id && ev.prev_update_id == 0);
    QUOVIX_FUZZ_CHECK(ev.header.flags == (o.snapshot ? kBookFlagSnapshot : 0));
  } else {
    QUOVIX_FUZZ_CHECK(o.topic == Topic::Trades && r.kind == kMdKindTrades);
    // 257 is the same limit check_trades stops at. Trades lie back to back in slots of
    // kEventBytes, so three trades must report exactly three slots.
    QUOVIX_FUZZ_CHECK(r.count >= 1 && r.count <= 257 && r.bytes == r.count * kEventBytes);
    for (uint32_t i = 0; i < r.count; ++i) {
      QUOVIX_FUZZ_CHECK(at<uint32_t>(s.events, i * kEventBytes) == kEventBytes);
      QUOVIX_FUZZ_CHECK(s.events[i * kEventBytes + 4] == 4);
    }
  }
}

// ---- the plain reading ----

// Keys read as they stand, so a reference needs each one once.
using fuzz::unique_keys;

// -1 malformed, -2 past capacity, else the count.
int32_t ref_levels(const dom::element& e, BookLevel* out, uint32_t capacity) {
  // Reads one side into out and stops at the first problem. Levels before that point have already
  // been written, so out is only meaningful when the result is not negative.
  dom::array arr;
  if (e.get_array().get(arr) != SUCCESS) return -1;
  uint32_t n = 0;
  for (const dom::element level : arr) {
    // Tested before the level is looked at, so a level too many gives -2 whatever it holds. With
    // capacity 2, two good levels pass, and a third gives -2 even if it is not an array. A bad
    // level inside the capacity gives -1 first.
    if (n == capacity) return -2;
    dom::array pair;
    if (level.get_array().get(pair) != SUCCESS || pair.size() < 2) return -1;
    std::string_view texts[2];
    std::size_t k = 0;
    // Members beyond the first two are not used, but they must still be strings: ["1","2","x"] is
    // a level, ["1","2",3] is malformed.
    for (const dom::element m : pair) {
      std::string_view t;
      if (m.get_string().get(t) != SUCCESS) return -1;
      if (k < 2) texts[k] = t;
      ++k;
    }
    // The reference takes the word of parse_fixed8 and parse_decimal for the number texts. What it
    // checks on its own is how the JSON around them is read.
    const ParsedValue price = parse_fixed8(texts[0]);
    const DecimalResult size = parse_decimal(texts[1]);
    if (!price.ok || !size.has_value) return -1;
    out[n++] = BookLevel{price.value, size.value()};
  }
  return static_cast<int32_t>(n);
}

// An unsigned member as the venue writes update ids: digits only.
bool ref_u64(const dom::object& o, const char* key, uint64_t& v) {
  dom::element e;
  if (o.at_key(key).get(e) != SUCCESS) return false;
  // Quoted numbers and doubles stop here, so "7" and 7.0 are both refused. A negative integer
  // passes this line and fails in get_uint64 on the next.
  if (!e.is_uint64() && !e.is_int64()) return false;
  if (e.get_uint64().get(v) != SUCCESS) return false;
  // DOM reads "-0" as the integer 0; the readers take no sign.
  return !(e.is_int64() && v == 0 && std::signbit(static_cast<double>(e.get_int64().value())));
}

// A time too large for nanoseconds becomes 0 and does not refuse the book: 9'223'372'036'854 ms
// still fits, one more overflows. check_trades treats the same overflow as malformed.
int64_t ref_ns(int64_t ms) {
  int64_t ns = 0;
  return __builtin_mul_overflow(ms, int64_t{1'000'000}, &ns) ? 0 : ns;
}

void check_book(const State& s, const Outcome& o, const dom::object& root) {
  // Allocated once and reused, so levels of earlier frames remain in it. Only the first nb + na
  // entries belong to this frame.
  static BookLevel* want = new BookLevel[2 * kMaxBookSideLevels];
  const MdParseResult& r = o.result;
  dom::object data;
  if (root.at_key("data").get_object().get(data) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Malformed);
    return;
  }
  // With a repeated key there is no single right reading, so nothing more is compared.
  if (!unique_keys(data)) return;
  dom::element side;
  int32_t nb = -1;
  int32_t na = -1;
  if (data.at_key("b").get(side) == SUCCESS) nb = ref_levels(side, want, kMaxBookSideLevels);
  if (nb >= 0 && data.at_key("a").get(side) == SUCCESS) {
    // The asks go straight after the bids, the way the event stores them, so one memcmp covers
    // both sides. They are read only after good bids, since nb is the offset.
    na = ref_levels(side, want + nb, kMaxBookSideLevels);
  }
  // Overflow is settled before "u" is looked at, so an overlong side gives Overflow even when the
  // update id is missing. Malformed bids come before an overflow in the asks, as na is then never
  // read.
  if (nb == -2 || (nb >= 0 && na == -2)) {
    QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Overflow);
    return;
  }
  uint64_t u = 0;
  if (nb < 0 || na < 0 || !ref_u64(data, "u", u)) {
    QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Malformed);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Events);
  uint64_t seq = 0;
  // Unlike "u", the sequence is optional; a missing or unusable one is expected as 0.
  if (!ref_u64(data, "seq", seq)) seq = 0;
  int64_t cts = 0;
  // "cts" stands at the root beside "ts", not inside "data". Without an integer there, the event
  // takes the time of the frame head.
  if (root.at_key("cts").get_int64().get(cts) != SUCCESS) cts = o.ts_ms;
  BookEvent ev;
  std::memcpy(&ev, s.events, sizeof ev);
  QUOVIX_FUZZ_CHECK(ev.header.type == (o.snapshot ? EventType::BookSnapshot : EventType::BookUpdate));
  QUOVIX_FUZZ_CHECK(ev.header.version == 1 && ev.header.venue == kVenue &&
                    ev.header.instrument == kInstrument);
  QUOVIX_FUZZ_CHECK(ev.bid_count == static_cast<uint32_t>(nb) &&
                    ev.ask_count == static_cast<uint32_t>(na));
  QUOVIX_FUZZ_CHECK(ev.sequence == seq && ev.first_update_id == u);
  QUOVIX_FUZZ_CHECK(ev.exchange_ns == ref_ns(cts));
  QUOVIX_FUZZ_CHECK(ev.receive_ns == kRecvNs && ev.receive_tsc == kRecvTsc && ev.decode_ticks == 0);
  const std::size_t end = kBookEventHeadBytes + std::size_t(nb + na) * sizeof(BookLevel);
  QUOVIX_FUZZ_CHECK(std::memcmp(s.events + kBookEventHeadBytes, want, end - kBookEventHeadBytes) ==
                    0);
  // The length is rounded up to a multiple of 64, and the buffer still holds older events. The
  // reader must clear the tail itself, or bytes of an earlier frame would go out with this one.
  for (std::size_t i = end; i < ev.header.length; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == 0);
  for (std::size_t i = 12; i < 24; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == 0);
}

// This reader has one bool for its answer, so a missing "data", a malformed level, an overlong
// side and a missing "u" all have to end in false.
void check_top(const Outcome& o, const dom::object& root) {
  dom::object data;
  BookLevel bids[2], asks[2];
  dom::element side;
  int32_t nb = -1, na = -1;
  uint64_t u = 0;
  const bool shape = root.at_key("data").get_object().get(data) == SUCCESS;
  if (shape && !unique_keys(data)) return;
  // Two levels per side is the limit. A third gives -2, which counts as a plain refusal here and
  // not as a separate overflow.
  if (shape && data.at_key("b").get(side) == SUCCESS) nb = ref_levels(side, bids, 2);
  if (nb >= 0 && data.at_key("a").get(side) == SUCCESS) na = ref_levels(side, asks, 2);
  // The order protects data: it was filled only if nb is not negative, so ref_u64 does not run on
  // an empty object.
  const bool want = nb >= 0 && na >= 0 && ref_u64(data, "u", u);
  QUOVIX_FUZZ_CHECK(o.ok == want);
  if (!want) return;
  int64_t cts = 0;
  if (root.at_key("cts").get_int64().get(cts) != SUCCESS) cts = o.ts_ms;
  QUOVIX_FUZZ_CHECK(o.top.bid_count == static_cast<uint32_t>(nb) &&
                    o.top.ask_count == static_cast<uint32_t>(na));
  QUOVIX_FUZZ_CHECK(std::memcmp(o.top.bids, bids, std::size_t(nb) * sizeof(BookLevel)) == 0);
  QUOVIX_FUZZ_CHECK(std::memcmp(o.top.asks, asks, std::size_t(na) * sizeof(BookLevel)) == 0);
  QUOVIX_FUZZ_CHECK(o.top.u == u && o.top.time_ms == cts);
}

// Turns a trade id into 64 bits. Ids of digits keep their value, so "12" gives 12 and "007" gives
// the same key as "7". Other ids, the empty one included, are hashed with FNV-1a.
uint64_t ref_key(std::string_view id) {
  // Nineteen nines are still below 2^64, so the loop cannot overflow. Twenty digits might, so such
  // an id is hashed like text.
  if (!id.empty() && id.size() <= 19 &&
      id.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t v = 0;
    for (const char c : id) v = v * 10 + uint64_t(c - '0');
    return v;
  }
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : id) {
    // The cast keeps a byte above 0x7f from being sign-extended, which would flip the upper bits
    // of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Builds the expected events trade by trade and compares them in one go at the end. One malformed
// trade refuses the whole frame, even after good ones.
void check_trades(const State& s, const Outcome& o, const dom::object& root) {
  const MdParseResult& r = o.result;
  dom::array data;
  if (root.at_key("data").get_array().get(data) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Malformed);
    return;
  }
  static std::vector<uint8_t>& want = *new std::vector<uint8_t>(kMdEventBufferBytes);
  uint32_t n = 0;
  for (const dom::element e : data) {
    dom::object t;
    // Comes before the fields are read, because a repeated key leaves it open which value counts.
    // The rest of the frame is then not compared.
    if (e.get_object().get(t) == SUCCESS && !unique_keys(t)) return;
    int64_t t_ms = 0;
    std::string_view id, price, size, side;
    if (e.get_object().get(t) != SUCCESS || t.at_key("i").get_string().get(id) != SUCCESS ||
        t.at_key("T").get_int64().get(t_ms) != SUCCESS ||
        t.at_key("p").get_string().get(price) != SUCCESS ||
        t.at_key("v").get_string().get(size) != SUCCESS ||
        t.at_key("S").get_string().get(side) != SUCCESS) {
      QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Malformed);
      return;
    }
    const ParsedValue p = parse_fixed8(price);
    const DecimalResult v = parse_decimal(size);
    int64_t ns = 0;
    if (!p.ok || !v.has_value || __builtin_mul_overflow(t_ms, int64_t{1'000'000}, &ns)) {
      QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Malformed);
      return;
    }
    // This test stands after the checks above, so a bad 258th trade still makes the frame
    // malformed, while a 259th is not looked at.
    if (n == 257) break;  // the 258th is read, then the rest dropped
    uint64_t seq = 0;
    if (!ref_u64(t, "seq", seq)) seq = 0;
    // Starts from zero because whole slots are compared, so members not set below are expected to
    // be 0 in the reader's output.
    TradeEvent ev{};
    ev.head.header = EventHeader{128, EventType::Trade, 1, kVenue, 0, kInstrument};
    ev.head.sequence = seq;
    ev.head.exchange_ns = ns;
    ev.head.receive_ns = kRecvNs;
    ev.head.receive_tsc = kRecvTsc;
    ev.price = p.value;
    ev.qty = v.value();
    ev.trade_id = ref_key(id);
    // Only the exact text "Sell" gives 1. Other strings, "sell" and the empty one among them, give
    // 0 and are not refused.
    ev.side = side == "Sell" ? 1 : 0;
    std::memcpy(want.data() + std::size_t{n} * kEventBytes, &ev, sizeof ev);
    ++n;
  }
  // Reached only with an empty array, since each element either returns, breaks at the limit or
  // adds an event. An empty list is valid and carries nothing.
  if (n == 0) {
    QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Nothing);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Events && r.count == n);
  QUOVIX_FUZZ_CHECK(std::memcmp(s.events, want.data(), std::size_t{n} * kEventBytes) == 0);
}

// Reads one ticker member into f and reports its presence bit, or bit 0 for a key that is not
// tracked. The bit is set before the text is parsed, so check_ticker can ask for it with an empty
// text, which is accepted for each tracked key.
bool ref_ticker_value(std::string_view key, std::string_view text, TickerFields& f,
                      uint8_t& bit) {
  if (key == "markPrice" || key == "indexPrice") {
    bit = key == "markPrice" ? kTickerMarkPrice : kTickerIndexPrice;
    const ParsedValue v = parse_fixed8(text);
    (bit == kTickerMarkPrice ? f.mark_price : f.index_price) = v.value;
    return text.empty() || v.ok;
  }
  if (key == "fundingRate") {
    bit = kTickerFundingRate;
    if (text.empty()) return true;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), f.funding_rate);
    // The number must use up the whole text: "0.0001" passes, "0.0001x" stops early and is
    // refused.
    return r.ec == std::errc{} && r.ptr == text.data() + text.size();
  }
  if (key == "nextFundingTime" || key == "fundingIntervalHour") {
    const bool next = key == "nextFundingTime";
    bit = next ? kTickerNextFunding : kTickerFundingInterval;
    if (text.empty()) return true;
    const DecimalResult v = parse_int(text);
    if (!v.has_value) return false;
    if (next) {
      f.next_funding_ms = v.value();
      return true;
    }
    // Hours become nanoseconds, so 8 gives 28'800'000'000'000. Zero and negative hours are
    // refused, and so is 2'562'048 or more, which no longer fits in int64_t.
    return v.value() > 0 &&
           !__builtin_mul_overflow(v.value(), int64_t{3'600'000'000'000}, &f.funding_interval_ns);
  }
  if (key == "singleOpenInterest" || key == "openInterest") {
    bit = key == "openInterest" ? kTickerOpenInterest : kTickerSingleOpenInterest;
    const DecimalResult v = parse_decimal_rounded(text);
    (bit == kTickerOpenInterest ? f.open_interest : f.single_open_interest) = v.value();
    return text.empty() || v.has_value;
  }
  bit = 0;
  return true;
}

// Members are applied in document order, so repeated keys need no special case: the last one
// decides. "markPrice":"1" followed by "markPrice":"" ends as emptied and not present.
void check_ticker(const Outcome& o, const dom::object& root) {
  dom::object data;
  if (root.at_key("data").get_object().get(data) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(!o.ok);
    return;
  }
  TickerFields want{};
  for (const dom::key_value_pair m : data) {
    uint8_t bit = 0;
    // A dry run on a copy finds out whether the key is tracked, leaving want untouched. Members
    // with other keys may then hold a value of any type without refusing the frame.
    TickerFields scratch = want;
    (void)ref_ticker_value(m.key, "", scratch, bit);
    if (bit == 0) continue;
    std::string_view text;
    if (m.value.get_string().get(text) != SUCCESS || !ref_ticker_value(m.key, text, want, bit)) {
      QUOVIX_FUZZ_CHECK(!o.ok);
      return;
    }
    if (text.empty()) {
      // A field is in present or in emptied, never in both, so setting one bit clears the other. A
      // field the frame does not mention is in neither.
      want.emptied |= bit;
      want.present &= static_cast<uint8_t>(~bit);
    } else {
      want.present |= bit;
      want.emptied &= static_cast<uint8_t>(~bit);
    }
  }
  QUOVIX_FUZZ_CHECK(o.ok);
  if (!ref_u64(root, "cs", want.cross_seq)) want.cross_seq = 0;
  const TickerFields& got = o.ticker;
  QUOVIX_FUZZ_CHECK(got.present == want.present && got.emptied == want.emptied &&
                    got.cross_seq == want.cross_seq);
  // Values are compared only where the present bit is set; what an absent or emptied field holds
  // is left open here.
  auto same = [&](uint8_t bit, int64_t a, int64_t b) {
    QUOVIX_FUZZ_CHECK((want.present & bit) == 0 || a == b);
  };
  same(kTickerMarkPrice, got.mark_price, want.mark_price);
  same(kTickerIndexPrice, got.index_price, want.index_price);
  same(kTickerNextFunding, got.next_funding_ms, want.next_funding_ms);
  same(kTickerFundingInterval, got.funding_interval_ns, want.funding_interval_ns);
  same(kTickerSingleOpenInterest, got.single_open_interest, want.single_open_interest);
  same(kTickerOpenInterest, got.open_interest, want.open_interest);
  QUOVIX_FUZZ_CHECK((want.present & kTickerFundingRate) == 0 ||
                    std::memcmp(&got.funding_rate, &want.funding_rate, sizeof(double)) == 0);
}

void check_op_reply(const Outcome& o, const dom::object& root) {
  bool success = false;
  std::string_view op, ret_msg, req_id;
  if (root.at_key("success").get_bool().get(success) != SUCCESS) success = false;
  if (root.at_key("ret_msg").get_string().get(ret_msg) != SUCCESS) ret_msg = {};
  if (root.at_key("req_id").get_string().get(req_id) != SUCCESS) req_id = {};
  const MdParseResult& r = o.result;
  // Without a string "op" the frame is ignored, whatever "success" says. With one, a missing or
  // non-boolean "success" counts as false, so {"op":"x"} alone is expected as Refused.
  if (root.at_key("op").get_string().get(op) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.status == MdParseStatus::Nothing && r.op == 0);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.status == (success ? MdParseStatus::Nothing : MdParseStatus::Refused));
  QUOVIX_FUZZ_CHECK(r.op == static_cast<uint8_t>(classify_op(op)) && r.success == success);
  QUOVIX_FUZZ_CHECK(r.ret_msg == ret_msg && r.req_id == req_id);
}

void check_against_dom(State& s, const fuzz::Padded& frame, const Outcome& o, bool plain_keys) {
  if (!o.parsed && !o.head_fault) return;
  // On-Demand matches keys by their raw bytes, while DOM unescapes them first. A key written with
  // an escape would be found by one and missed by the other, so frames with a backslash are left
  // out unless the keys are the harness's own.
  if (!plain_keys && frame.view().find('\\') != std::string_view::npos) return;
  dom::element doc;
  dom::object root;
  // The false tells simdjson not to copy the frame, which already has its padding. DOM validates
  // the whole text, so a frame can pass the readers and fail here; there is then nothing to
  // compare with.
  if (s.reference.parse(frame.data(), frame.size(), false).get(doc) != SUCCESS) return;
  if (doc.get_object().get(root) != SUCCESS || !unique_keys(root)) return;
  if (plain_keys) {
    // The side text may have closed the array and brought keys of its own.
    dom::object d;
    if (root.size() != 5 || root.at_key("data").get_object().get(d) != SUCCESS || d.size() != 3) {
      return;
    }
  }
  if (o.topic != Topic::None && o.topic != Topic::Other) {
    int64_t ts = 0;
    std::string_view type;
    const bool head = root.at_key("ts").get_int64().get(ts) == SUCCESS &&
                      root.at_key("type").get_string().get(type) == SUCCESS;
    // Works in both directions: the readers may neither refuse a usable head nor accept an
    // unusable one.
    QUOVIX_FUZZ_CHECK(head == !o.head_fault);
    if (!head) return;
    // Only the exact type "snapshot" counts as one; another string is read as an update and does
    // not refuse the frame.
    QUOVIX_FUZZ_CHECK(ts == o.ts_ms && (type == "snapshot") == o.snapshot);
  }
  switch (o.topic) {
    case Topic::None:
      check_op_reply(o, root);
      break;
    case Topic::Book:
      check_book(s, o, root);
      break;
    case Topic::Top:
      check_top(o, root);
      break;
    case Topic::Trades:
      check_trades(s, o, root);
      break;
    case Topic::Ticker:
      check_ticker(o, root);
      break;
    case Topic::Other:
      break;
  }
}

// Field by field: the struct has padding. The rate bit for bit, so that a NaN read from
// "nan" matches itself.
bool same_ticker(const TickerFields& a, const TickerFields& b) {
  return a.mark_price == b.mark_price && a.index_price == b.index_price &&
         std::memcmp(&a.funding_rate, &b.funding_rate, sizeof a.funding_rate) == 0 &&
         a.next_funding_ms == b.next_funding_ms && a.funding_interval_ns == b.funding_interval_ns &&
         a.single_open_interest == b.single_open_interest && a.open_interest == b.open_interest &&
         a.present == b.present && a.emptied == b.emptied && a.cross_seq == b.cross_seq;
}

// What the compact-text readers made of one frame.
struct TextOutcome {
  bool read = false;
  Topic topic = Topic::None;
  MdParseResult result;
  MdFrameHead head;
  TickerFields ticker{};
  MdFrameCounters counters;
};

// Runs the compact-text reader for the frame's topic with counters and an event buffer of its own,
// so nothing it does shows in the state of the parser's readers.
TextOutcome run_text_readers(State& s, const fuzz::Padded& frame) {
  TextOutcome t;
  MdFrameContext ctx;
  ctx.counters = &t.counters;
  ctx.instrument = kInstrument;
  ctx.venue = kVenue;
  ctx.recv_wall_ns = kRecvNs;
  ctx.recv_tsc = kRecvTsc;
  ctx.frame = frame.view();
  ctx.events = s.text_events;
  ctx.capacity = kMdEventBufferBytes;
  t.topic = topic_of(md_text_topic(ctx.frame));
  switch (t.topic) {
    case Topic::Book:
      t.read = parse_orderbook_text(ctx, t.head, MdParseResult{}, t.result);
      break;
    case Topic::Trades:
      t.read = parse_public_trades_text(ctx, t.head, MdParseResult{}, t.result);
      break;
    case Topic::Ticker:
      t.read = parse_ticker_text(ctx.frame, t.head, t.ticker);
      break;
    // Top of book has no compact-text reader in this switch, so read stays false for it, as for
    // unknown topics.
    default:
      break;
  }
  return t;
}

void check_text_readers(const State& s, const TextOutcome& t, const Outcome& o,
                        const MdFrameCounters& before) {
  // The counters are compared as eleven 64-bit words. A counter added to the struct means changing
  // these arrays and the loop bound below.
  uint64_t text[11], was[11], now[11];
  std::memcpy(text, &t.counters, sizeof text);
  std::memcpy(was, &before, sizeof was);
  std::memcpy(now, &s.counters, sizeof now);
  if (!t.read) {
    for (const uint64_t c : text) QUOVIX_FUZZ_CHECK(c == 0);
    return;
  }
  QUOVIX_FUZZ_CHECK(o.parsed && !o.head_fault && o.topic == t.topic);
  QUOVIX_FUZZ_CHECK(t.head.ok && t.head.ts_ms == o.ts_ms && t.head.snapshot == o.snapshot);
  // The text counters started fresh for this frame, the shared ones did not. If a shared counter
  // went from 40 to 41, the text one must be 1.
  for (int i = 0; i < 11; ++i) QUOVIX_FUZZ_CHECK(text[i] == now[i] - was[i]);
  if (t.topic == Topic::Ticker) {
    QUOVIX_FUZZ_CHECK(o.ok && same_ticker(t.ticker, o.ticker));
    return;
  }
  const MdParseResult& a = t.result;
  const MdParseResult& b = o.result;
  // A text reader may take a book or trade frame only when it gives events. Malformed, overlong
  // and empty ones must be left to the parser's readers.
  QUOVIX_FUZZ_CHECK(a.status == MdParseStatus::Events && b.status == a.status);
  QUOVIX_FUZZ_CHECK(a.kind == b.kind && a.bytes == b.bytes && a.count == b.count);
  QUOVIX_FUZZ_CHECK(std::memcmp(s.text_events, s.events, a.bytes) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State* state = new State;
  fuzz::Draw draw(data, size);
  const uint8_t mode = draw.byte();
  std::string text;
  const bool side_only = mode % 4 == 0;
  if (side_only) {
    text = R"({"topic":"orderbook.50.BTCUSDT","ts":1,"type":"delta","data":{"b":)";
    // The bytes go in as they are, so they need not form a side: they can close the array, add
    // members or break the JSON altogether.
    text += draw.rest();
    text += R"(,"a":[["1","2"]],"u":3}})";
  } else {
    text = draw.rest();
  }
  const fuzz::Padded frame(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const TextOutcome t = run_text_readers(*state, frame);
  // Taken right before run_readers, so the difference in check_text_readers is the work of this
  // one frame.
  const MdFrameCounters before = state->counters;
  const Outcome o = run_readers(*state, frame);
  check_text_readers(*state, t, o, before);
  // Must come before the DOM comparison: check_book walks the event up to header.length, and it is
  // this check that ties that length to the buffer size.
  check_shape(*state, o);
  check_against_dom(*state, frame, o, side_only);
  return 0;
}
