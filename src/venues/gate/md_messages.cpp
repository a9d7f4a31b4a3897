/*
 * Turns one market-data frame into ring events in the caller's buffer and answers with a status, a
 * byte length and an event count. parse_md_frame tries the text path first; when that declines, it
 * starts over with the parser, gathers the envelope members in one pass and hands the frame object
 * to a channel reader. The readers share the context: output buffer, receive times, instrument
 * index and counters. Bytes may reach the buffer before a fault further on is found, so only the
 * returned result says what is valid there. The array readers and the final end-of-frame check put
 * the counters back from a copy when that happens.
 */
#include "venues/gate/md_messages.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "venues/gate/envelope.hpp"
#include "venues/gate/row_values.hpp"

#include "md_common.hpp"
#include "md_text.hpp"

namespace quovix::venues::gate {
namespace {

namespace od = simdjson::ondemand;
using namespace md_detail;
using simdjson::SUCCESS;

// A key no member has: an ordered look-up for it walks the rest of an object.
constexpr std::string_view kMmNoKey = "\x01";
// 65,536 bytes reserved up front, or max_bytes if that is smaller.
constexpr std::size_t kMmInitialParserBytes = std::size_t{1} << 16;

// The single byte of a one-character key, else 0: the book members are all of that form.
char mm_short_key(const od::raw_json_string& key) noexcept {
  // raw() points just past the opening quote. An empty key has its closing quote at p[0] and stops
  // the test there, before p[1] is read. The backslash test keeps an escaped quote from passing
  // for a one-character key. So "b" gives 'b', while "full" gives 0 because p[1] is 'u'.
  const char* p = key.raw();
  return p[0] != '"' && p[0] != '\\' && p[1] == '"' ? p[0] : '\0';
}

// "result" of the frame, as an object; false when missing or of another type.
bool mm_result_object(od::object& frame, od::object& result) noexcept {
  // The unordered look-up wraps round to the start of the object, so it finds "result" even after
  // the envelope pass has walked to the end.
  return frame.find_field_unordered("result").get_object().get(result) == SUCCESS;
}

// An integer or an integer text, not negative.
bool mm_unsigned_or_text(od::value v, uint64_t& out) noexcept {
  // Looking at the type does not consume the value, so the matching getter can still read it. A
  // negative or fractional JSON number fails in get_uint64; a negative text is caught by the sign
  // test before the cast.
  od::json_type t;
  if (v.type().get(t) != SUCCESS) return false;
  if (t == od::json_type::number) return v.get_uint64().get(out) == SUCCESS;
  std::string_view text;
  if (t != od::json_type::string || v.get_string().get(text) != SUCCESS) return false;
  const DecimalResult r = parse_int(text);
  if (!r.has_value || r.value() < 0) return false;
  out = static_cast<uint64_t>(r.value());
  return true;
}

// A member the readers take when it is of its type and pass over when it is not; a JSON
// fault makes the frame malformed.
enum class MmGot : uint8_t { Value, Other, Broken };

// Only INCORRECT_TYPE means a well-formed value of another kind, such as null. Other errors come
// from the JSON itself and make the frame malformed.
MmGot mm_string_or_other(od::value v, std::string_view& out) noexcept {
  const simdjson::error_code e = v.get_string().get(out);
  if (e == SUCCESS) return MmGot::Value;
  return e == simdjson::INCORRECT_TYPE ? MmGot::Other : MmGot::Broken;
}

// The type is asked for first, so that a number get_int64 refuses can be told from a value that is
// no number at all.
MmGot mm_int_or_other(od::value v, int64_t& out) noexcept {
  od::json_type t;
  if (v.type().get(t) != SUCCESS) return MmGot::Broken;
  if (t != od::json_type::number) return MmGot::Other;
  const simdjson::error_code e = v.get_int64().get(out);
  if (e == SUCCESS) return MmGot::Value;
  // A fractional or too large number is still a number: it counts as not an integer.
  double d = 0;
  // 1.5 fails as an integer but reads as a double, so it is Other; a number token that neither
  // getter can read is Broken.
  return v.get_double().get(d) == SUCCESS ? MmGot::Other : MmGot::Broken;
}

}  // namespace

// max_bytes becomes the parser's maximum capacity, which parse_md_frame compares with each frame's
// length before parsing. The smaller reservation made below does not lower that limit.
MdFrameDecoder::MdFrameDecoder(const InstrumentIndex* index, uint8_t venue_index,
                               std::size_t max_bytes)
    : parser(max_bytes), instruments(index), venue(venue_index) {
  // A failed reservation is not fatal: the parser grows with the first large frame.
  const simdjson::error_code reserved = parser.allocate(std::min(max_bytes, kMmInitialParserBytes));
  (void)reserved;
}

// Levels go to out as they are read, so after a negative return out may hold some of them; the
// caller must use the entries only with a count.
int parse_book_levels(od::value levels, BookLevel* out, uint32_t room) noexcept {
  od::array array;
  if (levels.get_array().get(array) != SUCCESS) return kLevelsMalformed;
  uint32_t n = 0;
  for (auto entry : array) {
    od::array level;
    if (std::move(entry).get_array().get(level) != SUCCESS) return kLevelsMalformed;
    // Tested when a further level turns up, so exactly 1,024 levels pass and the 1,025th gives
    // kLevelsTooMany. With room for exactly 1,024 both tests would hold, and this one decides the
    // code.
    if (n == kMaxSideLevels) return kLevelsTooMany;
    if (n == room) return kLevelsNoRoom;
    int at = 0;
    BookLevel l{0, 0};
    // at counts the elements read so far: 0 is the price, which must be a text, and 1 is the size.
    for (auto item : level) {
      od::value v;
      if (std::move(item).get(v) != SUCCESS) return kLevelsMalformed;
      if (at == 0) {
        std::string_view price;
        if (v.get_string().get(price) != SUCCESS) return kLevelsMalformed;
        const DecimalResult r = parse_decimal(price);
        if (!r.has_value) return kLevelsMalformed;
        l.price = r.value();
      } else {
        // The sign is asked for because value_quantity reports it, but a book level keeps just the
        // magnitude.
        bool non_negative = true;
        if (!value_quantity(v, l.qty, non_negative)) return kLevelsMalformed;
      }
      if (++at == 2) break;  // further elements are skipped by the array walk
    }
    // An empty level or one with a price alone ends with at below 2. It fails the whole side
    // rather than leaving a half-filled level.
    if (at != 2) return kLevelsMalformed;
    out[n++] = l;
  }
  return static_cast<int>(n);
}

// Takes the members in whatever order they come and writes levels straight behind the space for
// the event head. The head goes in last, through mm_book_event, since the counts, ids and snapshot
// flag are not known until the object has been read.
GateDecodeResult parse_obu(GateDecodeContext& ctx, od::object& frame, GateDecodeResult r) noexcept {
  GateFeedStats& stats = *ctx.stats;
  od::object result;
  if (ctx.out == nullptr || !mm_result_object(frame, result)) return mm_malformed(stats, r);
  // The frame's own time stands in when "result" has no "t".
  int64_t t = ctx.time_ms;
  std::string_view s;
  bool has_s = false;
  bool has_u = false;
  bool full = false;
  uint64_t first = 0;
  uint64_t last = 0;
  // -1 means the side has not been seen, 0 that it was given empty. The difference is needed to
  // spot a repeated side and to know which side came first.
  int nb = -1;
  int na = -1;
  bool asks_first = false;
  BookLevel* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  const uint32_t room = mm_level_room(ctx);

  for (auto member : result) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return mm_malformed(stats, r);
    const od::raw_json_string key = f.key();
    simdjson::error_code e = SUCCESS;
    switch (mm_short_key(key)) {
      case 't':
        e = f.value().get_int64().get(t);
        break;
      case 's':
        e = f.value().get_string().get(s);
        has_s = e == SUCCESS;
        break;
      case 'U':
        e = f.value().get_uint64().get(first);
        break;
      case 'u':
        e = f.value().get_uint64().get(last);
        has_u = e == SUCCESS;
        break;
      case 'b':
      case 'a': {
        const bool bids = mm_short_key(key) == 'b';
        int& mine = bids ? nb : na;
        const int other = bids ? na : nb;
        if (mine >= 0) return mm_malformed(stats, r);  // a side given twice
        // The second side starts right behind the first: after 3 bids the asks go to levels + 3
        // with room - 3. The subtraction cannot wrap, because the first side was held to the same
        // room.
        const uint32_t before = other > 0 ? static_cast<uint32_t>(other) : 0;
        const int n = parse_book_levels(f.value(), levels + before, room - before);
        if (n == kLevelsMalformed) return mm_malformed(stats, r);
        // Both remaining codes, too many levels and no room, count as one overflow. The head has
        // not been written at this point.
        if (n < 0) return mm_status(stats.overflow, kDecodeOverflow, r);
        mine = n;
        // With 2 asks read before 3 bids the buffer holds A A B B B, and mm_book_event rotates it
        // to B B B A A. The flag may also be set for an empty ask side, where no rotation is done.
        if (!bids && other < 0) asks_first = true;
        break;
      }
      default:
        // A member not asked for here is left unread, and the object walk steps over its value.
        if (key.unsafe_is_equal("full")) e = f.value().get_bool().get(full);
        break;
    }
    if (e != SUCCESS) return mm_malformed(stats, r);
  }
  // An update needs a nonzero "U", so a missing one and a literal 0 are treated alike. A snapshot
  // can do without it, as its first id is taken from "u".
  if (!has_s || !has_u || (!full && first == 0)) return mm_malformed(stats, r);
  const uint32_t bid_count = nb > 0 ? static_cast<uint32_t>(nb) : 0;
  const uint32_t ask_count = na > 0 ? static_cast<uint32_t>(na) : 0;
  int64_t exchange_ns = 0;
  // Fails when the nanoseconds leave int64_t, that is for times above 9,223,372,036,854 ms.
  if (!mm_time_ns(t, exchange_ns)) return mm_malformed(stats, r);
  // The contract is looked up only after the members have passed, so a bad frame counts as
  // malformed even if its contract is unknown too. "ob.BTC_USDT.50" is looked up as "BTC_USDT".
  const int32_t instrument = mm_find(ctx, mm_obu_contract(s));
  if (instrument < 0) return mm_status(stats.unknown_contract, kDecodeUnknownContract, r);
  const uint32_t length = book_event_length(bid_count + ask_count);
  // mm_level_room counted only the head and 16 bytes a level. The event length can also include a
  // cleared tail, so levels that fitted may still need more than the capacity.
  if (length > ctx.capacity) return mm_status(stats.overflow, kDecodeOverflow, r);
  mm_book_event(ctx, full, first, last, bid_count, ask_count, asks_first, exchange_ns,
                static_cast<uint32_t>(instrument), length);
  return mm_events(r, full ? kPayloadBookSnapshot : kPayloadBookUpdate, length, 1);
}

// Gathers both sides first and writes the event only once everything has been checked. Unlike the
// book reader it accepts a repeated member, and the later one counts.
GateDecodeResult parse_book_ticker(GateDecodeContext& ctx, od::object& frame,
                                   GateDecodeResult r) noexcept {
  GateFeedStats& stats = *ctx.stats;
  od::object result;
  if (ctx.out == nullptr || !mm_result_object(frame, result)) return mm_malformed(stats, r);
  int64_t t = ctx.time_ms;
  uint64_t u = 0;
  std::string_view s;
  bool has_s = false;
  std::string_view side_text[2];  // bid, ask
  int64_t size[2] = {0, 0};
  // A bad size is only noted here, because whether it matters depends on the side's price, which
  // may come later in the object.
  bool size_bad[2] = {false, false};
  for (auto member : result) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return mm_malformed(stats, r);
    const char k = mm_short_key(f.key());
    bool ok = true;
    switch (k) {
      case 't':
        ok = f.value().get_int64().get(t) == SUCCESS;
        break;
      case 'u':
        ok = mm_unsigned_or_text(f.value(), u);
        break;
      case 's':
        ok = f.value().get_string().get(s) == SUCCESS;
        has_s = ok;
        break;
      case 'b':
      case 'a':
        // The comparison serves as the index: false is 0 for the bid, true is 1 for the ask.
        ok = f.value().get_string().get(side_text[k == 'a']) == SUCCESS;
        break;
      case 'B':
      case 'A': {
        bool non_negative = true;
        const int i = k == 'A';
        size_bad[i] = !value_quantity(f.value(), size[i], non_negative);
        break;
      }
      default:
        break;
    }
    if (!ok) return mm_malformed(stats, r);
  }
  if (!has_s) return mm_malformed(stats, r);
  int64_t px[2] = {0, 0};
  int64_t qty[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // No price text, absent or empty, means no such side: price and quantity stay 0 and its size
    // is ignored, readable or not. With a price present, an unreadable size makes the frame
    // malformed.
    if (side_text[i].empty()) continue;
    const DecimalResult p = parse_decimal(side_text[i]);
    if (!p.has_value || size_bad[i]) return mm_malformed(stats, r);
    px[i] = p.value();
    qty[i] = size[i];
  }
  int64_t exchange_ns = 0;
  if (!mm_time_ns(t, exchange_ns)) return mm_malformed(stats, r);
  const int32_t instrument = mm_find(ctx, s);
  if (instrument < 0) return mm_status(stats.unknown_contract, kDecodeUnknownContract, r);
  if (ctx.capacity < kEventBytes) return mm_status(stats.overflow, kDecodeOverflow, r);
  BboEvent e{};
  mm_head(reinterpret_cast<uint8_t*>(&e), kEventBytes, EventType::TopOfBook, 0, ctx,
          static_cast<uint32_t>(instrument), u, exchange_ns);
  e.bid_px = px[0];
  e.bid_qty = qty[0];
  e.ask_px = px[1];
  e.ask_qty = qty[1];
  // The copy stops at reserved, so the bytes of the slot behind it keep whatever the buffer held.
  std::memcpy(ctx.out, &e, offsetof(BboEvent, reserved));
  ++stats.book_tickers;
  return mm_events(r, kPayloadBookTicker, kEventBytes, 1);
}

// What one element of a result array came to.
enum class MmRow : uint8_t { Next, Full, Malformed };

// The frame's "result" array, element by element into row(od::object&). False for a frame
// without one or a broken element or row: every count the frame made is taken back. Full
// stops at a full event buffer, keeping what was written.
template <class Row>
[[gnu::always_inline]] inline bool mm_result_rows(GateDecodeContext& ctx, od::object& frame,
                                                  const Row& row) noexcept {
  GateFeedStats& stats = *ctx.stats;
  od::array result;
  if (ctx.out == nullptr ||
      frame.find_field_unordered("result").get_array().get(result) != SUCCESS) {
    return false;
  }
  // Taken before the first row. If two trades are counted and the third is broken, both counts are
  // undone here and the caller then adds a single malformed frame.
  const GateFeedStats before = stats;
  for (auto element : result) {
    od::object object;
    const MmRow next =
        std::move(element).get_object().get(object) == SUCCESS ? row(object) : MmRow::Malformed;
    if (next == MmRow::Malformed) {
      stats = before;
      return false;
    }
    if (next == MmRow::Full) break;
  }
  return true;
}

// The row lambda reads, checks and writes one trade; mm_result_rows drives it over the array.
// bytes and count live outside the lambda and carry the write position from row to row.
GateDecodeResult parse_trades(GateDecodeContext& ctx, od::object& frame,
                              GateDecodeResult r) noexcept {
  GateFeedStats& stats = *ctx.stats;
  std::size_t bytes = 0;
  uint32_t count = 0;
  const auto row = [&](od::object& trade) __attribute__((always_inline)) {
    uint64_t id = 0;
    // A trade without "create_time_ms" takes the frame's time.
    int64_t time_ms = ctx.time_ms;
    std::string_view price_text;
    std::string_view contract;
    int64_t qty = 0;
    bool non_negative = true;
    uint8_t got = 0;  // 1 price, 2 size, 4 contract
    bool ok = true;
    for (auto member : trade) {
      od::field f;
      if (std::move(member).get(f) != SUCCESS) {
        ok = false;
        break;
      }
      const od::raw_json_string key = f.key();
      if (key.unsafe_is_equal("id")) {
        ok = f.value().get_uint64().get(id) == SUCCESS;
      } else if (key.unsafe_is_equal("create_time_ms")) {
        ok = f.value().get_int64().get(time_ms) == SUCCESS;
      } else if (key.unsafe_is_equal("price")) {
        ok = f.value().get_string().get(price_text) == SUCCESS;
        got |= 1;
      } else if (key.unsafe_is_equal("size")) {
        ok = value_quantity(f.value(), qty, non_negative);
        got |= 2;
      } else if (key.unsafe_is_equal("contract")) {
        ok = f.value().get_string().get(contract) == SUCCESS;
        got |= 4;
      }
      if (!ok) break;
    }
    int64_t price = 0;
    int64_t exchange_ns = 0;
    // A price text is checked even when the trade turns out to lack another member, so an
    // unreadable price fails the frame rather than being passed over.
    if (ok && (got & 1) != 0) {
      const DecimalResult p = parse_decimal(price_text);
      ok = p.has_value;
      price = p.value();
    }
    if (ok) ok = mm_time_ns(time_ms, exchange_ns);
    if (!ok) return MmRow::Malformed;
    // 7 is all three bits. A trade with price and size only has 1 + 2 = 3 and is passed over
    // without touching a counter.
    if (got != 7) return MmRow::Next;
    const int32_t instrument = mm_find(ctx, contract);
    if (instrument < 0) {
      ++stats.unknown_contract;
      return MmRow::Next;
    }
    // bytes grows only after this test, so it never exceeds the capacity and the subtraction
    // cannot wrap. With 256 bytes two 128-byte events fit; a third finds 0 left and stops the
    // walk.
    if (ctx.capacity - bytes < kEventBytes) {
      ++stats.overflow;
      return MmRow::Full;
    }
    TradeEvent e{};
    mm_head(reinterpret_cast<uint8_t*>(&e), kEventBytes, EventType::Trade, 0, ctx,
            static_cast<uint32_t>(instrument), id, exchange_ns);
    e.price = price;
    e.qty = qty;
    e.trade_id = id;
    // The direction is carried by the size's sign: -5 is stored as the quantity of 5 with side 1.
    e.side = non_negative ? 0 : 1;
    std::memcpy(ctx.out + bytes, &e, offsetof(TradeEvent, reserved));
    bytes += kEventBytes;
    ++count;
    ++stats.trades;
    return MmRow::Next;
  };
  if (!mm_result_rows(ctx, frame, row)) return mm_malformed(stats, r);
  if (count == 0) {
    // Set directly rather than through mm_status, because each unknown contract was already
    // counted in its row. An array that held no complete trade gives the same status.
    r.status = kDecodeUnknownContract;
    return r;
  }
  return mm_events(r, kPayloadTrades, bytes, count);
}

// More lenient than the other readers: a known member of another type is passed over, and mark,
// index and funding are each left out on their own when unusable. Broken JSON still fails the
// whole frame.
GateDecodeResult parse_tickers(GateDecodeContext& ctx, od::object& frame,
                               const FundingTables& funding, GateDecodeResult r) noexcept {
  GateFeedStats& stats = *ctx.stats;
  std::size_t bytes = 0;
  uint32_t count = 0;
  const auto row = [&](od::object& ticker) __attribute__((always_inline)) {
    int64_t t = ctx.time_ms;
    int64_t next_apply_s = 0;
    int64_t interval_s = 0;
    std::string_view contract;
    std::string_view mark_text;
    std::string_view index_text;
    std::string_view rate_text;
    bool ok = true;
    for (auto member : ticker) {
      od::field f;
      if (std::move(member).get(f) != SUCCESS) {
        ok = false;
        break;
      }
      const od::raw_json_string key = f.key();
      // Starting from Other lets keys that are not listed below pass without being read.
      MmGot got = MmGot::Other;
      if (key.unsafe_is_equal("t")) {
        int64_t v = 0;
        got = mm_int_or_other(f.value(), v);
        // Goes through v so that a "t" of another type leaves the frame's time in place.
        if (got == MmGot::Value) t = v;
      } else if (key.unsafe_is_equal("contract")) {
        got = mm_string_or_other(f.value(), contract);
      } else if (key.unsafe_is_equal("mark_price")) {
        got = mm_string_or_other(f.value(), mark_text);
      } else if (key.unsafe_is_equal("index_price")) {
        got = mm_string_or_other(f.value(), index_text);
      } else if (key.unsafe_is_equal("funding_rate")) {
        got = mm_string_or_other(f.value(), rate_text);
      } else if (key.unsafe_is_equal("funding_interval")) {
        got = mm_int_or_other(f.value(), interval_s);
        // Zero sends the code below to the funding table, also when a repeated member of another
        // type follows a good one.
        if (got != MmGot::Value) interval_s = 0;
      } else if (key.unsafe_is_equal("funding_next_apply")) {
        got = mm_int_or_other(f.value(), next_apply_s);
        if (got != MmGot::Value) next_apply_s = 0;
      }
      if (got == MmGot::Broken) {
        ok = false;
        break;
      }
    }
    if (!ok) return MmRow::Malformed;
    if (contract.empty()) return MmRow::Next;
    const int32_t instrument = mm_find(ctx, contract);
    if (instrument < 0) {
      ++stats.unknown_contract;
      return MmRow::Next;
    }
    MarkPriceEvent e{};
    const ParsedValue mark = parse_fixed8(mark_text);
    // A price that does not read, or is zero or negative, leaves its mask bit clear instead of
    // failing the ticker.
    if (mark.ok && mark.value > 0) {
      e.mark = mark.value;
      e.mask |= kMarkHasMark;
    }
    const ParsedValue index = parse_fixed8(index_text);
    if (index.ok && index.value > 0) {
      e.index = index.value;
      e.mask |= kMarkHasIndex;
    }
    double rate = 0;
    const auto [end, ec] = std::from_chars(rate_text.data(), rate_text.data() + rate_text.size(),
                                           rate, std::chars_format::general);
    // The end test refuses text with something behind the number, such as "0.0001x". The finite
    // test is needed because from_chars also accepts "inf" and "nan".
    if (!rate_text.empty() && ec == std::errc{} && end == rate_text.data() + rate_text.size() &&
        std::isfinite(rate)) {
      // The mask keeps the index inside the tables' 256 entries.
      const auto slot = static_cast<uint32_t>(instrument) & 255u;
      int64_t interval = 0;
      // 28,800 s becomes 28,800,000,000,000 ns. An absent, zero or negative interval, or one that
      // overflows in nanoseconds, is replaced by the table's, which is already in nanoseconds.
      if (interval_s < 1 || __builtin_mul_overflow(interval_s, int64_t{1'000'000'000}, &interval)) {
        interval = funding.interval_ns[slot];
      }
      int64_t next = 0;
      if (next_apply_s < 1 || __builtin_mul_overflow(next_apply_s, int64_t{1'000'000'000}, &next)) {
        // The table holds milliseconds, hence the factor of 1,000,000 here against 1,000,000,000
        // for the ticker's seconds. If neither source gives a usable time, the event carries 0.
        const int64_t table_ms = funding.next_ms[slot];
        if (table_ms < 1 || __builtin_mul_overflow(table_ms, int64_t{1'000'000}, &next)) next = 0;
      }
      e.funding_rate = rate;
      e.funding_interval_ns = interval;
      e.next_funding_ns = next;
      e.mask |= kMarkHasFunding;
    }
    if (e.mask == 0) return MmRow::Next;
    int64_t exchange_ns = 0;
    // A time of zero or less is not an error here: the event goes out with an exchange time of 0.
    if (t > 0 && !mm_time_ns(t, exchange_ns)) {
      return MmRow::Malformed;
    }
    if (ctx.capacity - bytes < kEventBytes) {
      ++stats.overflow;
      return MmRow::Full;
    }
    // mm_head writes only the leading MarketDataHead bytes, so it can come after the prices,
    // funding values and mask without disturbing them. Tickers have no update id, so the sequence
    // is 0.
    mm_head(reinterpret_cast<uint8_t*>(&e), kEventBytes, EventType::MarkPrice, 0, ctx,
            static_cast<uint32_t>(instrument), 0, exchange_ns);
    std::memcpy(ctx.out + bytes, &e, offsetof(MarkPriceEvent, reserved));
    bytes += kEventBytes;
    ++count;
    ++stats.tickers;
    return MmRow::Next;
  };
  if (!mm_result_rows(ctx, frame, row)) return mm_malformed(stats, r);
  // Tickers for unknown contracts end here too. The rows counted those contracts, and the frame
  // itself counts as ignored.
  if (count == 0) return mm_status(stats.ignored, kDecodeNothing, r);
  return mm_events(r, kPayloadTickers, bytes, count);
}

GateDecodeResult parse_md_frame(MdFrameDecoder& decoder, const FundingTables& funding,
                                std::size_t length, const char* text, int64_t recv_wall_ns,
                                int64_t recv_tsc, uint8_t* out, std::size_t capacity) noexcept {
  GateFeedStats& stats = decoder.stats;
  // Counted before any check, and before the copy that a late fault restores, so a rejected frame
  // still counts as a frame.
  ++stats.frames;
  GateDecodeResult r;
  if (text == nullptr || length > decoder.parser.max_capacity()) return mm_malformed(stats, r);
  GateDecodeContext ctx;
  ctx.stats = &stats;
  ctx.instruments = decoder.instruments;
  ctx.venue = decoder.venue;
  ctx.recv_wall_ns = recv_wall_ns;
  ctx.recv_tsc = recv_tsc;
  ctx.out = out;
  ctx.capacity = capacity;

  // A false return means start again with the parser, not that the frame is bad. The text path may
  // have written into out by then, but it moves a counter only when it succeeds, so there is
  // nothing to undo.
  if (decoder.text_path && md_text::read_frame(ctx, length, text, r)) return r;

  od::document doc;
  od::object frame;
  // The parser may read past the end of the text, so the view's capacity tells it that
  // kFramePadding more bytes can be read. The frame is not copied.
  const simdjson::padded_string_view view(text, length, length + kFramePadding);
  if (decoder.parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(frame) != SUCCESS) {
    return mm_malformed(stats, r);
  }
  const GateFeedStats before = stats;
  // The envelope members, in one pass whatever their order ("result" often comes before
  // "event"): an absent one, or one of another type, is empty. The reader then goes back
  // for "result", skipped once on the way.
  ctx.time_ms = 0;
  std::string_view channel;
  std::string_view event;
  for (auto member : frame) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return mm_malformed(stats, r);
    const od::raw_json_string key = f.key();
    simdjson::error_code e = SUCCESS;
    if (key.unsafe_is_equal("time_ms")) {
      e = f.value().get_int64().get(ctx.time_ms);
      if (e != SUCCESS) ctx.time_ms = 0;
    } else if (key.unsafe_is_equal("channel")) {
      e = f.value().get_string().get(channel);
    } else if (key.unsafe_is_equal("event")) {
      e = f.value().get_string().get(event);
    }
    // A wrong type is let through and leaves the member empty; the frame then falls to
    // classify_envelope or to an ignored channel. Other errors mean broken JSON.
    if (e != SUCCESS && e != simdjson::INCORRECT_TYPE) return mm_malformed(stats, r);
  }
  r.channel = channel;

  if (event == "update" || event == "all") {
    if (channel == "futures.obu") {
      r = parse_obu(ctx, frame, r);
    } else if (channel == "futures.book_ticker") {
      r = parse_book_ticker(ctx, frame, r);
    } else if (channel == "futures.trades") {
      r = parse_trades(ctx, frame, r);
    } else if (channel == "futures.tickers") {
      r = parse_tickers(ctx, frame, funding, r);
    } else {
      r = mm_status(stats.ignored, kDecodeNothing, r);
    }
  } else {
    r = classify_envelope(stats, frame, channel, event, r);
  }
  // These two results carry no events, and a reader may have stopped in the middle of the object,
  // so the end check is skipped and their counters stand.
  if (r.status == kDecodeMalformed || r.status == kDecodeOverflow) return r;

  // On-Demand reads only what it is asked for: the rest of the frame must still be JSON
  // and end with the root object, or a frame cut short could pass for the one it began.
  const char* rest = nullptr;
  // The ordered search goes on from where the reader stopped and should reach the closing brace
  // without a match. The location must then be out of bounds; text left behind the root object
  // makes the frame malformed.
  if (frame.find_field(kMmNoKey).error() != simdjson::NO_SUCH_FIELD ||
      doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    stats = before;
    // A fresh result drops the length, count and channel already filled in, so events sitting in
    // the buffer are not reported.
    return mm_malformed(stats, GateDecodeResult{});
  }
  return r;
}

}  // namespace quovix::venues::gate
