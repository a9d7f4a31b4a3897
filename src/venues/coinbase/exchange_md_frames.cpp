/*
 * Turns one market-data text frame into an event written in the caller's buffer, or into a result
 * that says why there is none, and builds the subscription texts. read_md_frame has a Frame filled
 * by the text pass or, if that declines, by the parser's walk, and decide then judges it as a
 * whole, because the members may come in any order. Prices and sizes of a book go into the buffer
 * while the type may still be unknown, so a refused frame can leave bytes there. The reader keeps
 * the parser, the spill areas and the last second between frames, so it serves one frame at a
 * time.
 */
#include "venues/coinbase/exchange_md_frames.hpp"

#include "exchange_md_common.hpp"

#include <cstring>
#include <limits>
#include <new>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/json_cursor.hpp"

namespace quovix::venues::coinbase {
// Named, so that the library's unity build keeps these apart from the other readers'.
namespace ex_md {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The stores in write_trade use offsetof and would silently follow a moved field; these stop the
// build when the event's layout itself changes.
static_assert(offsetof(TradeEvent, price) == 64 && offsetof(TradeEvent, qty) == 72);
static_assert(offsetof(TradeEvent, trade_id) == 80 && offsetof(TradeEvent, side) == 88);
static_assert(sizeof(TradeEvent) == 128);

// A value's JSON type; false (broken set) when the parser fails.
bool type_of(Frame& f, od::value& v, od::json_type& t) noexcept {
  if (v.type().get(t) != SUCCESS) {
    f.broken = true;
    return false;
  }
  return true;
}

// A string value: true with out; false for another type (bad, or broken when the parser
// failed).
bool text_of(Frame& f, od::value v, std::string_view& out) noexcept {
  od::json_type t;
  // A wrong type leaves broken unset, so the walk goes on and the product can still be read and
  // named in the result. A parser failure ends the walk.
  if (!type_of(f, v, t) || t != od::json_type::string) return false;
  // The view points into the parser's own string buffer and holds until the parser starts on its
  // next text.
  if (v.get_string().get(out) != SUCCESS) {
    f.broken = true;
    return false;
  }
  return true;
}

// The first two elements of a level or change array as strings; the rest skipped.
bool read_strings(Frame& f, od::array a, std::string_view* out, std::size_t n) noexcept {
  std::size_t got = 0;
  for (auto element : a) {
    if (got == n) break;
    od::value x;
    if (std::move(element).get(x) != SUCCESS) {
      f.broken = true;
      return false;
    }
    if (!text_of(f, x, out[got])) return false;
    ++got;
  }
  // Too few elements fail: a level of one string ends with got at 1 where n is 2.
  return got == n;
}

bool as_array(Frame& f, od::value v, od::array& a) noexcept {
  od::json_type t;
  if (!type_of(f, v, t) || t != od::json_type::array) return false;
  if (v.get_array().get(a) != SUCCESS) {
    f.broken = true;
    return false;
  }
  return true;
}

// "bids" or "asks" of a snapshot: the side starts again.
void read_levels(Frame& f, od::value v, Levels& s, bool bids) noexcept {
  // A repeated side replaces the earlier one, but bad_levels is not cleared: a good second "bids"
  // does not save a frame whose first was bad.
  s.count = 0;
  s.cut = false;
  od::array a;
  if (!as_array(f, v, a)) {
    f.bad_levels = true;
    return;
  }
  // Compared only from the second level on, so the first price is not held against this 0. The
  // order is strict: bids of 100.5, 100.4, 100.4 fail at the third.
  int64_t last = 0;
  for (auto element : a) {
    // Exactly kExMdSideLevels levels are a whole side; cut is set only when one more follows. The
    // levels after that are neither kept nor checked.
    if (s.count == kExMdSideLevels) {
      s.cut = true;
      return;
    }
    od::value x;
    od::array level;
    std::string_view t[2];
    int64_t size = 0;
    bool ok = std::move(element).get(x) == SUCCESS;
    if (!ok) f.broken = true;
    ok = ok && as_array(f, x, level) && read_strings(f, level, t, 2);
    const ParsedValue p = ok ? parse_fixed8(t[0]) : ParsedValue{};
    if (ok) {
      const DecimalResult q = ::quovix::parse_decimal(t[1]);
      ok = p.ok && q.has_value;
      size = q.value();
    }
    // Each level further from the touch than the one before.
    if (ok && s.count != 0) ok = bids ? p.value < last : p.value > last;
    if (!ok) {
      f.bad_levels = true;
      s.count = 0;
      return;
    }
    put_level(s.at, s.count++, p.value, size);
    last = p.value;
  }
}

// "changes": appended to the changes already read; the first bad one ends the reading.
void read_changes(Frame& f, od::value v) noexcept {
  od::array a;
  if (!as_array(f, v, a)) {
    f.bad_changes = true;
    return;
  }
  for (auto element : a) {
    od::value x;
    od::array change;
    std::string_view t[3];
    if (std::move(element).get(x) != SUCCESS) {
      f.broken = true;
      return;
    }
    if (!as_array(f, x, change) || !read_strings(f, change, t, 3)) {
      f.bad_changes = true;
      return;
    }
    const ParsedValue p = parse_fixed8(t[1]);
    const DecimalResult q = ::quovix::parse_decimal(t[2]);
    const bool buy = t[0] == "buy";
    if (!p.ok || !q.has_value || (!buy && t[0] != "sell")) {
      f.bad_changes = true;
      return;
    }
    // Both sides come mixed in one array and are parted here, each keeping its order: buy 10, sell
    // 11, buy 9 gives bids 10, 9 and asks 11.
    add_change(buy ? f.bid_changes : f.ask_changes, p.value, q.value());
  }
}

// An unsigned integer of at most 64 bits: no sign, fraction, exponent or leading zero.
void read_trade_id(Frame& f, od::value v) noexcept {
  od::json_type t;
  if (!type_of(f, v, t)) return;
  uint64_t id = 0;
  // A quoted number is refused as well. The id keeps its earlier value, but bad_member makes
  // decide refuse a frame of a known product that needs it.
  if (t != od::json_type::number || v.get_uint64().get(id) != SUCCESS) {
    f.bad_member = true;
    return;
  }
  f.has_trade_id = true;
  f.trade_id = id;
}

void string_member(Frame& f, od::value v, bool& has, std::string_view& out) noexcept {
  if (text_of(f, v, out)) {
    has = true;
  } else {
    f.bad_member = true;
  }
}

// "message" and "reason": empty unless a string.
void optional_text(Frame& f, od::value v, std::string_view& out) noexcept {
  out = {};
  std::string_view t;
  // A value of another type is no fault here, since these texts only explain a reply; a parser
  // failure still breaks the frame.
  if (text_of(f, v, t)) out = t;
}

void read_root(Frame& f, od::object root) noexcept {
  for (auto m : root) {
    od::field field;
    std::string_view key;
    if (std::move(m).get(field) != SUCCESS || field.unescaped_key().get(key) != SUCCESS) {
      f.broken = true;
      return;
    }
    od::value v = field.value();
    if (json_text::key_is(key, "type")) {
      if (text_of(f, v, f.type)) {
        f.has_type = true;
      } else {
        f.bad_type = true;
      }
    } else if (json_text::key_is(key, "product_id")) {
      string_member(f, v, f.has_product, f.product);
    } else if (json_text::key_is(key, "time")) {
      od::json_type t;
      std::string_view s;
      // A later "time" replaces an earlier one even when it is unusable itself.
      f.has_time = false;
      // A time that is not a string, or not one that unescapes, counts as absent.
      if (type_of(f, v, t) && t == od::json_type::string && v.get_string().get(s) == SUCCESS) {
        f.has_time = true;
        f.time = s;
      }
    } else if (json_text::key_is(key, "bids")) {
      f.has_bids = true;
      read_levels(f, v, f.bids, true);
    } else if (json_text::key_is(key, "asks")) {
      f.has_asks = true;
      read_levels(f, v, f.asks, false);
    } else if (json_text::key_is(key, "changes")) {
      f.has_changes = true;
      if (!f.bad_changes) read_changes(f, v);
    } else if (json_text::key_is(key, "trade_id") || json_text::key_is(key, "last_trade_id")) {
      // A match and a heartbeat name their trade under different keys but share one slot; decide
      // tells by the type what the id means. When both keys are present, the later one wins.
      read_trade_id(f, v);
    } else if (json_text::key_is(key, "price")) {
      string_member(f, v, f.has_price, f.price);
    } else if (json_text::key_is(key, "size")) {
      string_member(f, v, f.has_size, f.size);
    } else if (json_text::key_is(key, "side")) {
      string_member(f, v, f.has_side, f.side);
    } else if (json_text::key_is(key, "message")) {
      optional_text(f, v, f.message);
    } else if (json_text::key_is(key, "reason")) {
      optional_text(f, v, f.reason);
    }
    // After a parser failure the iteration has no dependable position left, so nothing more is
    // read.
    if (f.broken) return;
  }
}

// "time" as parse_utc_timestamp_ns reads it: the whole seconds by it (or as it read them
// for the frame before), a fraction of up to nine digits here (its own reading divides
// once a digit).
int64_t time_ns(MdReader& reader, const Frame& f) noexcept {
  if (!f.has_time) return 0;
  const std::string_view t = f.time;
  int64_t ns = -1;
  // The date and time to the second take 19 characters and the point sits at index 19, so the
  // fraction starts at 20.
  std::size_t i = 20;
  int64_t fraction = 0;
  if (t.size() > 21 && t[19] == '.') {
    int digits = 0;
    for (; i < t.size() && json_text::digit(t[i]); ++i, ++digits) {
      if (digits < 9) fraction = fraction * 10 + (t[i] - '0');
    }
    // Scales a short fraction to nanoseconds: ".123456Z" gives 123456 after six digits, and three
    // more rounds make it 123456000. Digits past the ninth were skipped, not rounded.
    for (; digits < 9; ++digits) fraction *= 10;
  }
  if (i > 20 && i < t.size() && t[i] == 'Z') {
    int64_t seconds_ns = reader.time_second_ns;
    // Frames of the same second share their first 19 characters, so the last converted second is
    // reused. A negative time_second_ns means none is stored yet.
    if (seconds_ns < 0 || std::memcmp(t.data(), reader.time_second, 19) != 0) {
      char whole[20];
      std::memcpy(whole, t.data(), 19);
      whole[19] = 'Z';
      seconds_ns = parse_utc_timestamp_ns(std::string_view(whole, 20));
      // A second that does not parse is not stored, so the text and its value in the reader always
      // belong together.
      if (seconds_ns >= 0) {
        std::memcpy(reader.time_second, whole, 19);
        reader.time_second_ns = seconds_ns;
      }
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (seconds_ns >= 0) {
      // The sum is tested before it is made, in whole seconds. At second 9223372036 a fraction of
      // 900000000 would pass the int64 range: the right side is then 9223372035, and the result is
      // -1.
      ns = seconds_ns / 1'000'000'000 > (kMax - fraction) / 1'000'000'000 ? -1
                                                                          : seconds_ns + fraction;
    }
  } else {
    // A time without a fraction, or with something other than Z after it, goes to the general
    // reading.
    ns = parse_utc_timestamp_ns(t);
  }
  // An unreadable time gives 0 just as a missing one does; neither refuses the frame.
  return ns < 0 ? 0 : ns;
}

// The results are built apart: inlined into the decision, the compiler clears them with a
// string instruction that costs more than the call.
[[gnu::noinline]] MdFrame malformed(MdReader& reader, uint32_t instrument,
                                    uint64_t trade_id = 0) noexcept {
  // Counted here and not by the callers, so that a refusal cannot be returned without being
  // counted.
  ++reader.counters.malformed;
  MdFrame r;
  r.outcome = kExMdMalformed;
  r.instrument = instrument;
  r.trade_id = trade_id;
  return r;
}

// Counts nothing: decide picks the counter, because heartbeats, replies and unknown types each
// have their own.
[[gnu::noinline]] MdFrame control(uint8_t kind, uint32_t instrument, uint64_t trade_id) noexcept {
  MdFrame r;
  r.outcome = kExMdControl;
  r.control = kind;
  r.instrument = instrument;
  r.trade_id = trade_id;
  return r;
}

[[gnu::noinline]] MdFrame published(uint8_t type, uint32_t bytes, uint32_t instrument,
                                    uint64_t trade_id) noexcept {
  MdFrame r;
  r.outcome = kExMdEvent;
  r.event_type = type;
  r.event_bytes = bytes;
  r.event_count = 1;
  r.instrument = instrument;
  r.trade_id = trade_id;
  return r;
}

MdFrame write_trade(MdReader& reader, const Frame& f, const MdReceipt& receipt, uint32_t instrument,
                    uint8_t* buffer) noexcept {
  // The text pass may have left a value instead of a text, and price_read says which of the two
  // union members is set. A missing price becomes a failed value, so one test below covers absent
  // and unreadable alike.
  const ParsedValue price = !f.has_price   ? ParsedValue{}
                            : f.price_read ? ParsedValue{f.price_value, true}
                                           : parse_fixed8(f.price);
  const DecimalResult size = !f.has_size   ? DecimalResult::fail(DecimalError{})
                             : f.size_read ? DecimalResult::of(f.size_value)
                                           : ::quovix::parse_decimal(f.size);
  const bool buy = f.has_side && f.side == "buy";
  // All is checked before the head is written, so a refused trade leaves no half-made event. The
  // id in the result is 0 when the frame had none.
  if (!f.has_trade_id || !price.ok || !size.has_value || !f.has_side ||
      (!buy && f.side != "sell")) {
    return malformed(reader, instrument, f.trade_id);
  }
  write_md_head(buffer, sizeof(TradeEvent), EventType::Trade, 0, receipt, instrument, f.trade_id,
                time_ns(reader, f));
  event_store<int64_t>(buffer, offsetof(TradeEvent, price), price.value);
  event_store<int64_t>(buffer, offsetof(TradeEvent, qty), size.value());
  event_store<uint64_t>(buffer, offsetof(TradeEvent, trade_id), f.trade_id);
  buffer[offsetof(TradeEvent, side)] = buy ? 1 : 0;
  ++reader.counters.trades;
  // The feed tells trades from book events by this number, so it must stay equal to
  // EventType::Trade.
  return published(4, sizeof(TradeEvent), instrument, f.trade_id);
}

MdFrame write_book(MdReader& reader, Frame& f, const MdReceipt& receipt, uint32_t instrument,
                   uint8_t* buffer) noexcept {
  const bool snapshot = kind_of(f.type) == Kind::Snapshot;
  // Levels and changes are written to the same places in the buffer, so a frame holding both has
  // overwritten one with the other and is refused. A snapshot may lack one side, which then counts
  // as empty.
  if (snapshot ? (!(f.has_bids || f.has_asks) || f.has_changes)
               : (!f.has_changes || f.has_bids || f.has_asks)) {
    return malformed(reader, instrument);
  }
  uint32_t nb = 0;
  uint32_t na = 0;
  uint8_t flags = 0;
  if (snapshot) {
    nb = f.bids.count;
    na = f.asks.count;
    flags = kBookFlagSnapshot;
    if (f.bids.cut || f.asks.cut) ++reader.counters.cut_snapshots;
  } else {
    // More than kExMdMaxSideLevels changes on a side: some were not kept, and publishing the rest
    // would leave the book wrong without a sign, so the update is withheld.
    if (f.bid_changes.overflow || f.ask_changes.overflow) {
      ++reader.counters.too_many_changes;
      MdFrame r;
      r.outcome = kExMdTooManyChanges;
      r.instrument = instrument;
      return r;
    }
    // The flags must be set before copy_side, which lowers count to what it kept: after it, a side
    // of 1,500 changes could no longer be told from one that fitted.
    if (f.bid_changes.count > kExMdSideLevels) flags |= kBookFlagBidsCut;
    if (f.ask_changes.count > kExMdSideLevels) flags |= kBookFlagAsksCut;
    (void)reader.copy_side(f.bid_changes, kLevelSideBids);
    (void)reader.copy_side(f.ask_changes, kLevelSideAsks);
    if (flags != 0) ++reader.counters.reduced_updates;
    nb = f.bid_changes.count;
    na = f.ask_changes.count;
  }
  // The asks were written behind room for a full bid side and must follow the last bid directly:
  // with 3 bids they move to 48 bytes after the head. With many levels the two ranges overlap,
  // hence memmove. A full bid side leaves them in place.
  if (na != 0 && nb != kExMdSideLevels) {
    std::memmove(buffer + kBookEventHeadBytes + std::size_t{nb} * 16, buffer + kExMdAskOffset,
                 std::size_t{na} * 16);
  }
  // The head comes last because it needs the final counts of both sides.
  const uint32_t length =
      write_book_head(buffer, snapshot ? EventType::BookSnapshot : EventType::BookUpdate, flags,
                      receipt, instrument, time_ns(reader, f), nb, na, 0, 0, 0);
  ++(snapshot ? reader.counters.snapshots : reader.counters.updates);
  return published(snapshot ? 2 : 1, length, instrument, 0);
}

MdFrame decide(MdReader& reader, Frame& f, const MdReceipt& receipt, uint8_t* buffer) noexcept {
  ExMdCounters& c = reader.counters;
  // Tested first: in a broken frame even a product already read is not relied on, so the result
  // names no instrument.
  if (f.broken || f.bad_type) return malformed(reader, kExMdNoInstrument);
  // A frame without a type is treated as one of an unknown type, not as malformed.
  const Kind kind = f.has_type ? kind_of(f.type) : Kind::Other;
  // The replies and unknown types are settled before the product is asked for, so they pass
  // without a product_id.
  if (kind == Kind::Subscriptions) {
    ++c.control_replies;
    MdFrame r = control(kExMdControlSubscriptions, kExMdNoInstrument, 0);
    r.message = f.message;
    r.reason = f.reason;
    return r;
  }
  if (kind == Kind::Error) {
    ++c.control_replies;
    MdFrame r = control(kExMdControlError, kExMdNoInstrument, 0);
    // The changed outcome is what makes the feed count a refusal by the venue apart from ordinary
    // control frames.
    r.outcome = kExMdRefused;
    r.message = f.message;
    r.reason = f.reason;
    return r;
  }
  if (kind == Kind::Other) {
    ++c.unknown_types;
    return control(kExMdControlNone, kExMdNoInstrument, 0);
  }
  // The changes are read before the product is known: their fault names none.
  if (!f.has_product || f.product.empty() || f.bad_changes) {
    return malformed(reader, kExMdNoInstrument);
  }
  const int32_t found = reader.index->find(reader.venue, f.product);
  if (found < 0) {
    ++c.unknown_products;
    MdFrame r;
    r.outcome = kExMdUnknownProduct;
    return r;
  }
  const auto instrument = static_cast<uint32_t>(found);
  // Checked after the lookup, although the fault was known before it, so that the result names the
  // product and the feed can resynchronise its book.
  if (f.bad_levels || f.bad_member) return malformed(reader, instrument, f.trade_id);
  if (kind == Kind::Heartbeat || kind == Kind::LastMatch) {
    if (!f.has_trade_id) return malformed(reader, instrument);
    const bool heartbeat = kind == Kind::Heartbeat;
    ++(heartbeat ? c.heartbeats : c.control_replies);
    return control(heartbeat ? kExMdControlHeartbeat : kExMdControlLastMatch, instrument,
                   f.trade_id);
  }
  if (kind == Kind::Match) return write_trade(reader, f, receipt, instrument, buffer);
  return write_book(reader, f, receipt, instrument, buffer);
}

// The parser's walk over the whole frame. Apart, so that the text pass does not pay for
// setting up the parser's objects.
[[gnu::noinline]] void walk_frame(MdReader& reader, Frame& f, std::size_t length,
                                  const char* text) noexcept {
  // decide copies both for a reply even when the frame holds neither, and a Frame starts with them
  // unset.
  f.message = {};
  f.reason = {};
  od::document doc;
  od::object root;
  // The capacity passed includes the readable bytes behind the text, because simdjson reads in
  // blocks past its end and would refuse a text without that padding.
  if (reader.parser.iterate(text, length, length + kExMdFramePadding).get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    f.broken = true;
    return;
  }
  read_root(f, root);
  // The object must end the text: a frame cut short or followed by more is broken.
  const char* rest = nullptr;
  if (!f.broken && doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) f.broken = true;
}

// Nothing read yet; the sides written in place from where the event puts them.
Frame fresh_frame(MdReader& reader, uint8_t* buffer) noexcept {
  Frame f;
  f.bids.at = buffer + kBookEventHeadBytes;
  // The number of bids is not known yet, so the asks start at a fixed place; write_book closes the
  // space between.
  f.asks.at = buffer + kExMdAskOffset;
  f.bid_changes = ExMdSideList{f.bids.at, &reader.bid_spill, 0, false};
  f.ask_changes = ExMdSideList{f.asks.at, &reader.ask_spill, 0, false};
  return f;
}

}  // namespace
}  // namespace ex_md

MdReader::MdReader(const InstrumentIndex& instruments, uint8_t venue_index,
                   std::size_t parser_bytes)
    : parser(kExMdParserMaxBytes), index(&instruments), venue(venue_index) {
  // Memory for parser_bytes is taken now so that frames up to that size need none later. The limit
  // given to the parser above is separate: a longer text than that is refused.
  if (parser.allocate(parser_bytes, kExMdParserDepth) != simdjson::SUCCESS) throw std::bad_alloc();
}

bool MdReader::copy_side(ExMdSideList& list, uint8_t side) noexcept {
  // A side that fits is already in place. A longer one lies whole in its spill area, and copy_out
  // brings at most kExMdSideLevels of it back, its return value becoming the new count.
  if (list.count > kExMdSideLevels) {
    list.count = static_cast<uint32_t>(list.spill->copy_out(
        list.count, side, reinterpret_cast<BookLevel*>(list.at), kExMdSideLevels));
  }
  return true;
}

MdFrame read_md_frame(MdReader& reader, std::size_t length, const char* text, int64_t wall_ns,
                      uint64_t tsc, uint8_t* buffer, std::size_t capacity) noexcept {
  using namespace ex_md;
  ++reader.counters.frames;
  // A byte-order mark is not JSON; skipped.
  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    // The end of the text stays where it was, so the readable bytes behind it are still enough.
    text += 3;
    length -= 3;
  }
  // The levels are written in place as they are read: a buffer without room for a whole
  // book event takes no frame.
  if (buffer == nullptr || capacity < kExMdEventBytes) return malformed(reader, kExMdNoInstrument);
  Frame f = fresh_frame(reader, buffer);
  const MdReceipt receipt{reader.venue, wall_ns, tsc};
  // The compact form the venue writes is read straight from the text; anything else, and
  // a frame the parser could not take, by the parser's walk from the start.
  if (reader.text_path && length <= kExMdParserMaxBytes && scan_frame(f, length, text)) {
    return decide(reader, f, receipt, buffer);
  }
  // The text pass may have set flags and counts before it gave up; kept, they would mix with the
  // walk's. Bytes it left in the buffer do no harm, since the counts start at 0 again.
  f = fresh_frame(reader, buffer);
  walk_frame(reader, f, length, text);
  return decide(reader, f, receipt, buffer);
}

namespace ex_md {
namespace {

std::string channel_text(std::string_view type, std::span<const std::string_view> products,
                         uint8_t depth_channel, bool trades) {
  const std::string_view depth = depth_channel == 1 ? "level2" : "level2_batch";
  std::size_t room = 96;
  for (const std::string_view p : products) room += 6 * p.size() + 3;
  std::string out(room, '\0');
  JsonWriter w(out.data(), out.size());
  w.begin_object().key("type").string_value(type).key("product_ids").begin_array();
  for (const std::string_view p : products) w.string_value(p);
  w.end_array().key("channels").begin_array().string_value(depth);
  // A resubscription names the depth channel alone, so the trades and heartbeats run on and their
  // ids stay comparable.
  if (trades) w.string_value("matches").string_value("heartbeat");
  w.end_array().end_object();
  // A text the writer could not finish becomes empty instead of a cut piece of JSON.
  out.resize(w.ok() ? w.size() : 0);
  return out;
}

}  // namespace
}  // namespace ex_md

std::string exchange_md_subscribe_text(std::span<const std::string_view> products,
                                       uint8_t depth_channel) {
  return ex_md::channel_text("subscribe", products, depth_channel, true);
}

std::array<std::string, 2> exchange_md_resubscribe_texts(std::string_view product,
                                                         uint8_t depth_channel) {
  const std::span<const std::string_view> one(&product, 1);
  // The order is fixed: the unsubscribe first, then the subscribe that brings a new snapshot.
  return {ex_md::channel_text("unsubscribe", one, depth_channel, false),
          ex_md::channel_text("subscribe", one, depth_channel, false)};
}

}  // namespace quovix::venues::coinbase
