/*
 * Turns one user-channel frame into fixed-layout events while keeping the decoder's table of known
 * orders in step. decode parses and checks the whole frame, collects its members into one
 * UserRecord and picks a handler by the message type; the handlers write through a shared UfFrame,
 * whose result also holds the write position. An order enters the table through remember, from a
 * "received" message or an outside caller, and match, done and change act on orders found there.
 * Handlers that write events finish their checks, the room check last, before touching the table
 * or the work area, so a refused frame leaves both as they were.
 */
#include "venues/coinbase/exchange_user_frames.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/event_text.hpp"
#include "quovix/venues/events/md_event_head.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// 64 KiB reserved at construction, or max_bytes when that is smaller; a larger frame makes the
// parser grow.
constexpr std::size_t kUfInitialParserBytes = std::size_t{1} << 16;
// A 64-byte head and 64 bytes of payload; the acks, cancels and expiries written here share this
// length.
constexpr std::size_t kUfOrderEventBytes = 128;
// 24 characters, so a 36-character id leaves 12 for the hexadecimal digits that decode_client_oid
// reads.
constexpr std::string_view kUfOidPrefix = "71760000-0000-4000-8000-";

// simdjson's raw token can run on through the whitespace up to the next token, so the end is cut
// before quotes or digits are checked.
std::string_view uf_trim(std::string_view t) noexcept {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' ||
                        t.back() == '\n')) {
    t.remove_suffix(1);
  }
  return t;
}

// A key's raw bytes; a key holding an escape names none of the members read here.
std::string_view uf_key(od::field& f) noexcept {
  // raw() points just past the opening quote with no length given, so the closing quote has to be
  // looked for. The parser's indexing pass has already refused a frame with an unclosed string,
  // which bounds the scan.
  const char* k = f.key().raw();
  std::size_t n = 0;
  while (k[n] != '"' && k[n] != '\\') ++n;
  // The empty view matches no member name, so read_user_record passes over such a member.
  return k[n] == '"' ? std::string_view{k, n} : std::string_view{};
}

// A string value's raw text between its quotes (escapes left as they are); any other value
// gives an empty text. False only when the value is broken.
bool uf_raw_string(od::value v, std::string_view& out) noexcept {
  out = {};
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  // A null or a number where text is expected thus reads like an absent member, and each handler
  // decides whether it can do without it.
  if (type != od::json_type::string) return true;
  const std::string_view token = uf_trim(v.raw_json_token());
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  out = token.substr(1, token.size() - 2);
  return true;
}

// A text the log shows or the error table reads ("message", "reason"): unescaped, into the
// parser's string buffer, which lives as long as the frame's document.
bool uf_text(od::value v, std::string_view& out) noexcept {
  out = {};
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type != od::json_type::string) return true;
  return v.get_string().get(out) == SUCCESS;
}

// The digits at the start of t as a code; -1 when there are none or too many.
int64_t uf_leading_code(std::string_view t) noexcept {
  int64_t v = 0;
  std::size_t n = 0;
  while (n < t.size() && json_text::digit(t[n])) {
    // 18 digits fit an int64_t whatever they are, so the multiplication cannot overflow; a 19th
    // digit gives -1 instead of a cut-off code.
    if (n == 18) return -1;
    v = v * 10 + (t[n] - '0');
    ++n;
  }
  return n == 0 ? -1 : v;
}

// Accepts the code as a JSON number or as digits leading a string: 101 and "101:x" both give
// cancel_code 101. A number that is not a plain integer, or is too long, leaves the code at -1 and
// the frame is still accepted; uf_done then reports an ordinary cancel.
bool uf_cancel_reason(od::value v, UserRecord& r) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type == od::json_type::number) {
    const std::string_view token = uf_trim(v.raw_json_token());
    const std::size_t digits = token.size() - (!token.empty() && token[0] == '-' ? 1 : 0);
    int64_t code = 0;
    if (digits <= 19 && json_text::plain_int(token, code)) r.cancel_code = code;
    return true;
  }
  if (!uf_raw_string(v, r.cancel_reason)) return false;
  r.cancel_code = uf_leading_code(r.cancel_reason);
  return true;
}

// Stricter than the text members: a trade id of another type, or one that does not fit, makes the
// whole frame malformed. An absent one stays 0, which uf_match refuses.
bool uf_trade_id(od::value v, uint64_t& out) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS || type != od::json_type::number) return false;
  return json_text::plain_uint(uf_trim(v.raw_json_token()), out);
}

// Maps a member name to the view in r that receives it, or null for a name that is not kept.
// Switching on the length first means a key is compared with at most four names. A new name must
// go under the case for its exact length, or it will not be found.
std::string_view* uf_slot(UserRecord& r, std::string_view key) noexcept {
  switch (key.size()) {
    case 4:
      if (key == "type") return &r.type;
      if (key == "time") return &r.time;
      if (key == "size") return &r.size;
      if (key == "side") return &r.side;
      break;
    case 5:
      if (key == "price") return &r.price;
      if (key == "holds") return &r.holds;
      break;
    case 6:
      if (key == "reason") return &r.reason;
      break;
    case 7:
      if (key == "message") return &r.message;
      if (key == "updated") return &r.updated;
      break;
    case 8:
      if (key == "order_id") return &r.order_id;
      if (key == "new_size") return &r.new_size;
      if (key == "currency") return &r.currency;
      break;
    case 9:
      if (key == "available") return &r.available;
      if (key == "timestamp") return &r.timestamp;
      break;
    case 10:
      if (key == "product_id") return &r.product_id;
      if (key == "client_oid") return &r.client_oid;
      break;
    case 14:
      if (key == "maker_order_id") return &r.maker_order_id;
      if (key == "taker_order_id") return &r.taker_order_id;
      if (key == "maker_fee_rate") return &r.maker_fee_rate;
      if (key == "taker_fee_rate") return &r.taker_fee_rate;
      break;
    default:
      break;
  }
  return nullptr;
}

// Folds absent, unreadable and non-positive times into 0, the value the event head uses for no
// venue time.
int64_t uf_time_ns(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const int64_t ns = parse_utc_timestamp_ns(text);
  return ns > 0 ? ns : 0;
}

// (price x qty / 1e8) x rate / 1e8, each step truncating, in 128 bits; saturated.
int64_t uf_fee(int64_t price, int64_t qty, int64_t rate) noexcept {
  // With price 100 (10,000,000,000), quantity 0.5 (50,000,000) and rate 0.004 (400,000), the
  // notional is 5,000,000,000, which is 50, and the fee 20,000,000, which is 0.2.
  const __int128 notional = static_cast<__int128>(price) * qty / kFixedScale;
  const __int128 fee = notional * rate / kFixedScale;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(fee, kMin, kMax));
}

// Two numbers overflow only when they have the same sign, so the sign of b alone tells which limit
// to return.
int64_t uf_saturating_add(int64_t a, int64_t b) noexcept {
  int64_t s = 0;
  if (!__builtin_add_overflow(a, b, &s)) return s;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// 0 is buy and 1 is sell, so flipping the lowest bit gives the opposite side, as uf_match does for
// the taker. Other text, including other letter cases, is refused and leaves out unchanged.
bool uf_side(std::string_view side, uint8_t& out) noexcept {
  if (side == "buy") {
    out = 0;
  } else if (side == "sell") {
    out = 1;
  } else {
    return false;
  }
  return true;
}

// The output side of one decode call. r.bytes is both the total reported to the caller and the
// offset of the next event in out, so it must advance together with r.count.
struct UfFrame {
  UserDecoder& d;
  UserDecodeResult& r;
  uint8_t* out;
  std::size_t capacity;
  int64_t wall_ns;
  uint64_t tsc;

  bool room(std::size_t bytes) const noexcept {
    // The first comparison keeps the unsigned subtraction from wrapping round to a huge amount of
    // room.
    return capacity >= r.bytes && capacity - r.bytes >= bytes;
  }
  // The next length bytes, counted as one event; room checked first.
  uint8_t* take(uint32_t length) noexcept {
    uint8_t* ev = out + r.bytes;
    r.bytes += length;
    ++r.count;
    return ev;
  }
  // The next event of length bytes, head written and payload zeroed; room checked first.
  uint8_t* next(uint32_t length, EventType type, uint32_t instrument, int64_t venue_ns) noexcept {
    uint8_t* ev = take(length);
    write_md_head(ev, length, type, 0, MdReceipt{d.venue, wall_ns, tsc}, instrument, 0, venue_ns);
    std::memset(ev + 64, 0, length - 64);
    return ev;
  }
};

// Sets the status only; the outcome, byte and event counts stay as they were.
UserDecodeResult& uf_status(UserDecodeResult& r, uint8_t status) noexcept {
  r.status = status;
  return r;
}

// Writes an ack, cancel or expiry; the caller has checked for kUfOrderEventBytes of room. An ack
// gets no filled quantity, so those bytes keep the zeros that next() put there.
void uf_order_event(UfFrame& fr, EventType type, uint64_t client_order_id, int32_t instrument,
                    std::string_view order_id, int64_t venue_ns, int64_t filled) noexcept {
  uint8_t* ev = fr.next(kUfOrderEventBytes, type, static_cast<uint32_t>(instrument), venue_ns);
  event_store<uint64_t>(ev, kUserClientIdAt, client_order_id);
  put_event_text(ev, kUserVenueIdAt, kUserVenueIdLenAt, order_id);
  if (type != EventType::OrderAck) event_store<int64_t>(ev, kUserFilledAt, filled);
}

// Enters a new order of this system in the table and writes its ack.
void uf_received(UfFrame& fr, const UserRecord& m) noexcept {
  UserDecoder& d = fr.d;
  ++d.counters.received;
  // The client id is checked first, so an order placed by other means on the same account counts
  // as unknown before its product or side can make the frame an error.
  const std::optional<uint64_t> cid = decode_client_oid(m.client_oid);
  if (!cid) {
    ++d.counters.unknown_orders;
    uf_status(fr.r, kUserNothing);
    return;
  }
  const int32_t instrument =
      d.symbols != nullptr && !m.product_id.empty() ? d.symbols->find(d.venue, m.product_id) : -1;
  if (instrument < 0) {
    ++d.counters.unknown_products;
    uf_status(fr.r, kUserUnknownProduct);
    return;
  }
  uint8_t side = 0;
  if (m.order_id.empty() || !uf_side(m.side, side)) {
    ++d.counters.malformed;
    uf_status(fr.r, kUserMalformed);
    return;
  }
  // This must come before remember, or a frame refused for room would still have changed the
  // table.
  if (!fr.room(kUfOrderEventBytes)) {
    ++d.counters.no_room;
    uf_status(fr.r, kUserNoRoom);
    return;
  }
  // A size that does not parse is recorded as 0. Fills of that order then report 0 remaining until
  // a "change" message or a later remember supplies a size.
  const DecimalResult size = parse_decimal(m.size);
  (void)d.remember(m.order_id, *cid, instrument, side, size ? size.value() : 0, 0);
  uf_order_event(fr, EventType::OrderAck, *cid, instrument, m.order_id,
                 uf_time_ns(m.time), 0);
  fr.r.status = kUserEvents;
  fr.r.outcome = kUserOutcomeAck;
}

// One party to a trade. slot is its place in the known-order table, and kKnownOrderSlots, one past
// the last slot, means the order is not known here.
struct UfMatchSide {
  std::string_view order_id;
  std::string_view fee_rate;
  FillLiquidity liquidity;
  uint8_t side;
  std::size_t slot;
};

// Writes one fill for each side of the trade whose order is in the table, so a trade between two
// of our own orders gives two events, maker first.
void uf_match(UfFrame& fr, const UserRecord& m) noexcept {
  UserDecoder& d = fr.d;
  const ParsedValue price = parse_fixed8(m.price);
  const DecimalResult size = parse_decimal(m.size);
  uint8_t side = 0;
  if (!price.ok || !size || m.trade_id == 0 || !uf_side(m.side, side)) {
    ++d.counters.malformed;
    uf_status(fr.r, kUserMalformed);
    return;
  }
  // The message's side is taken as the maker's, and the taker gets the opposite one.
  UfMatchSide sides[2] = {
      {m.maker_order_id, m.maker_fee_rate, FillLiquidity::Maker, side, kKnownOrderSlots},
      {m.taker_order_id, m.taker_fee_rate, FillLiquidity::Taker, static_cast<uint8_t>(side ^ 1),
       kKnownOrderSlots}};
  // Both sides are looked up before anything changes, so the room needed for one or two fills is
  // known in advance.
  std::size_t ours = 0;
  for (UfMatchSide& s : sides) {
    const uint64_t key = uuid_key(s.order_id);
    if (key != 0) s.slot = KnownOrderSlots::find(d.orders, key);
    if (s.slot != kKnownOrderSlots) ++ours;
  }
  if (ours == 0) {
    ++d.counters.unknown_orders;
    uf_status(fr.r, kUserNothing);
    return;
  }
  // Checking for both fills together prevents a frame from writing the first and then failing on
  // the second with one order already updated.
  if (!fr.room(ours * kFillEventBytes)) {
    ++d.counters.no_room;
    uf_status(fr.r, kUserNoRoom);
    return;
  }
  char trade_id[kIntMaxChars];
  const std::size_t trade_id_len = format_uint_digits(m.trade_id, trade_id);
  const int64_t venue_ns = uf_time_ns(m.time);
  for (const UfMatchSide& s : sides) {
    if (s.slot == kKnownOrderSlots) continue;
    KnownOrder& o = d.orders[s.slot];
    // The table is updated first because the event reports the quantity after this trade. With
    // size 1.0, 0.3 already filled and a trade of 0.2, cumulative becomes 0.5 and remaining 0.5.
    o.filled = uf_saturating_add(o.filled, size.value());
    const ParsedValue rate = parse_fixed8(s.fee_rate);
    FillFields fill;
    fill.client_order_id = ClientOrderId{o.client_order_id};
    fill.venue_order_id = s.order_id;
    fill.trade_id = {trade_id, trade_id_len};
    fill.side = s.side;
    fill.price = price.value;
    fill.qty = size.value();
    fill.cumulative = o.filled;
    // Remaining stops at 0 when the size is unknown or the fills have passed it.
    fill.remaining = o.size > o.filled ? o.size - o.filled : 0;
    // A fee rate that does not parse gives a fee of 0; the fill itself is still reported.
    fill.fee = uf_fee(price.value, size.value(), rate.ok ? rate.value : 0);
    fill.fee_asset = FeeAsset::Quote;
    fill.liquidity = s.liquidity;
    fill.flags = 0;  // live: neither replayed nor held
    write_fill_event(
        fr.take(kFillEventBytes),
        StreamStamp{d.venue, static_cast<uint32_t>(o.instrument), venue_ns, fr.wall_ns, fr.tsc},
        fill);
    ++d.counters.fills;
  }
  fr.r.status = kUserEvents;
  fr.r.outcome = kUserOutcomeFills;
}

// Takes a finished order out of the table. A cancel or expiry also writes an event carrying the
// quantity filled so far.
void uf_done(UfFrame& fr, const UserRecord& m) noexcept {
  UserDecoder& d = fr.d;
  ++d.counters.done;
  const uint64_t key = uuid_key(m.order_id);
  const std::size_t at = key != 0 ? KnownOrderSlots::find(d.orders, key) : kKnownOrderSlots;
  if (at == kKnownOrderSlots) {
    ++d.counters.unknown_orders;
    uf_status(fr.r, kUserNothing);
    return;
  }
  const bool canceled = m.reason == "canceled";
  // Room matters just for the canceled case: an order that ended otherwise writes nothing and can
  // be removed even when the work area is full.
  if (canceled && !fr.room(kUfOrderEventBytes)) {
    ++d.counters.no_room;
    uf_status(fr.r, kUserNoRoom);
    return;
  }
  // A copy, not a reference: the removal can move other entries into this slot, and the event
  // below still needs the old values.
  const KnownOrder o = d.orders[at];
  KnownOrderSlots::erase_at(d.orders, at);
  --d.order_count;
  if (!canceled) {
    uf_status(fr.r, kUserNothing);  // the fills came with the "match" messages
    return;
  }
  // Expiry arrives as a cancel with its own code, and is told apart here so that it gets a
  // different event type and outcome.
  const bool expired = m.cancel_code == kCancelReasonExpired;
  uf_order_event(fr, expired ? EventType::OrderStatus : EventType::OrderCanceled,
                 o.client_order_id, o.instrument, m.order_id, uf_time_ns(m.time), o.filled);
  fr.r.status = kUserEvents;
  fr.r.outcome = expired ? kUserOutcomeExpired : kUserOutcomeCanceled;
}

// Updates the size of a known order after a resize. It writes no event, so the status is the same
// whether or not the order is found.
void uf_change(UfFrame& fr, const UserRecord& m) noexcept {
  UserDecoder& d = fr.d;
  ++d.counters.change;
  uf_status(fr.r, kUserNothing);
  const uint64_t key = uuid_key(m.order_id);
  const std::size_t at = key != 0 ? KnownOrderSlots::find(d.orders, key) : kKnownOrderSlots;
  const DecimalResult new_size = parse_decimal(m.new_size);
  if (at == kKnownOrderSlots || !new_size) {
    ++d.counters.unknown_orders;
    return;
  }
  KnownOrder& o = d.orders[at];
  // new_size is handled as the quantity still open, while the table holds the full size. With 0.3
  // filled and a new size of 0.5 the entry becomes 0.8, and uf_match then derives 0.5 remaining.
  o.size = uf_saturating_add(new_size.value(), o.filled);
}

int64_t uf_time_ms(std::string_view text) noexcept {
  const int64_t ns = uf_time_ns(text);
  return ns > 0 ? ns / 1'000'000 : 0;
}

// Writes one currency's balance. It does not use the known-order table.
void uf_balance(UfFrame& fr, const UserRecord& m) noexcept {
  UserDecoder& d = fr.d;
  ++d.counters.balance;
  // Fraction digits past the eighth are dropped here instead of failing the message. The total is
  // the sum of the two truncated values, so it equals free plus locked exactly.
  const TruncatedDecimal available = parse_decimal_truncated(m.available);
  const TruncatedDecimal holds = parse_decimal_truncated(m.holds);
  int64_t total = 0;
  if (!available.ok || !holds.ok || m.currency.empty() ||
      __builtin_add_overflow(available.value, holds.value, &total)) {
    ++d.counters.malformed;
    uf_status(fr.r, kUserMalformed);
    return;
  }
  // A currency code longer than 8 characters is passed over as ignored, not treated as an error.
  if (m.currency.size() > 8) {
    ++d.counters.ignored;
    uf_status(fr.r, kUserNothing);
    return;
  }
  if (!fr.room(kEventBytes)) {
    ++d.counters.no_room;
    uf_status(fr.r, kUserNoRoom);
    return;
  }
  // "updated" is preferred; "timestamp" serves when it is absent or unreadable, and the time is 0
  // when neither can be read.
  int64_t time_ms = uf_time_ms(m.updated);
  if (time_ms <= 0) time_ms = uf_time_ms(m.timestamp);
  BalanceValues values;
  values.free = available.value;
  values.locked = holds.value;
  values.total = total;
  values.equity = total;
  BalanceRecord row;
  make_venue_event(row, VenueId{d.venue}, m.currency, values, time_ms, 0);
  row.wall_ns = fr.wall_ns;
  // The row brings its own head, so it is copied whole instead of going through next(). The
  // receive TSC is stored after the copy, which would otherwise overwrite it.
  uint8_t* ev = fr.out + fr.r.bytes;
  std::memcpy(ev, &row, sizeof row);
  event_store<uint64_t>(ev, offsetof(MarketDataHead, receive_tsc), fr.tsc);
  fr.r.bytes += kEventBytes;
  ++fr.r.count;
  fr.r.status = kUserEvents;
  fr.r.outcome = kUserOutcomeBalance;
}

// For a frame refused before any handler has run: the result goes back to its defaults, so no
// bytes or events are reported.
UserDecodeResult& uf_malformed(UserDecoder& d, UserDecodeResult& r) noexcept {
  ++d.counters.malformed;
  r = UserDecodeResult{};
  r.status = kUserMalformed;
  return r;
}

}  // namespace

// max_bytes becomes the parser's capacity limit, the same limit decode compares a frame's length
// with.
UserDecoder::UserDecoder(const InstrumentIndex* index, uint8_t venue_index, std::size_t max_bytes)
    : parser(max_bytes), symbols(index), venue(venue_index) {
  // A failed reservation is not fatal: the parser grows with the first large frame.
  const simdjson::error_code reserved =
      parser.allocate(std::min(max_bytes, kUfInitialParserBytes), kUserFrameMaxDepth);
  (void)reserved;
}

bool UserDecoder::remember(std::string_view venue_order_id, uint64_t client_order_id,
                           int32_t instrument, uint8_t side, int64_t size,
                           int64_t filled) noexcept {
  // Key 0 stands for an id that gives no key, so it is refused before the table is searched.
  const uint64_t key = uuid_key(venue_order_id);
  if (key == 0) return false;
  std::size_t at = KnownOrderSlots::find(orders, key);
  if (at == kKnownOrderSlots) {
    // The limit applies to new orders alone; a known order can still be updated when the table is
    // full. 7,168 of 8,192 slots is seven eighths, which leaves free slots for searches to end on.
    if (order_count >= kKnownOrderLimit) {
      ++counters.overflow;
      return false;
    }
    at = KnownOrderSlots::place(orders, key);
    orders[at] = KnownOrder{key, client_order_id, size, filled, instrument, side, 1};
    ++order_count;
    return true;
  }
  KnownOrder& o = orders[at];
  o.client_order_id = client_order_id;
  o.instrument = instrument;
  o.side = side;
  // A size of 0 means unknown and must not erase a known one. The filled quantity only grows here,
  // so an older report cannot take back fills already counted.
  if (size > 0) o.size = size;
  if (filled > o.filled) o.filled = filled;
  return true;
}

// The pointer leads into the table itself. Removing any order can move entries, so it should not
// be kept across an erase or a decode.
const KnownOrder* UserDecoder::find(std::string_view venue_order_id) const noexcept {
  const uint64_t key = uuid_key(venue_order_id);
  if (key == 0) return nullptr;
  const std::size_t at = KnownOrderSlots::find(orders, key);
  return at == kKnownOrderSlots ? nullptr : &orders[at];
}

// order_count drops only when an entry was really removed; remember relies on it for its limit.
bool UserDecoder::erase(uint64_t key) noexcept {
  if (key == 0 || !KnownOrderSlots::erase(orders, key)) return false;
  --order_count;
  return true;
}

// Reads the members in the order they arrive, without knowing the message type yet. When a text
// member is repeated the last one wins, and members not kept are skipped by the parser.
bool read_user_record(od::object& object, UserRecord& r) noexcept {
  r = UserRecord{};
  for (auto member : object) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const std::string_view key = uf_key(f);
    if (key == "trade_id") {
      if (!uf_trade_id(f.value(), r.trade_id)) return false;
    } else if (key == "cancel_reason") {
      if (!uf_cancel_reason(f.value(), r)) return false;
    } else if (key == "message" || key == "reason") {
      if (!uf_text(f.value(), key == "message" ? r.message : r.reason)) return false;
    } else if (std::string_view* slot = uf_slot(r, key); slot != nullptr) {
      if (!uf_raw_string(f.value(), *slot)) return false;
    }
  }
  return true;
}

// Refuses empty text, a missing digit on either side of the point, an exponent, and values outside
// int64_t once scaled.
TruncatedDecimal parse_decimal_truncated(std::string_view text) noexcept {
  if (text.empty()) return {};
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos && text.size() - dot - 1 > 8) {
    // Dropped digits are checked before the cut. "1.123456789" becomes "1.12345678", which gives
    // 112345678, while "1.12345678x" is refused.
    for (std::size_t i = dot + 9; i < text.size(); ++i) {
      if (!json_text::digit(text[i])) return {};
    }
    text = text.substr(0, dot + 9);
  }
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return {};
  }
  // Accumulate as a negative number so that the lowest value fits.
  int64_t v = 0;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  for (; i < text.size() && text[i] != '.'; ++i, ++int_digits) {
    if (!json_text::digit(text[i]) || __builtin_mul_overflow(v, int64_t{10}, &v) ||
        __builtin_sub_overflow(v, int64_t{text[i] - '0'}, &v)) {
      return {};
    }
  }
  int frac_digits = 0;
  int64_t frac = 0;
  const bool has_point = i < text.size();
  if (has_point) {
    for (++i; i < text.size(); ++i, ++frac_digits) {
      if (!json_text::digit(text[i])) return {};
      // At most 8 digits are left after the cut above, so this cannot overflow.
      frac = frac * 10 + (text[i] - '0');
    }
  }
  // ".5" and "5." both stop here, as does a lone sign followed by a point.
  if (int_digits == 0 || (has_point && frac_digits == 0)) return {};
  // Scales a short fraction to eight places: the 5 of "0.5" becomes 50,000,000.
  for (int k = frac_digits; k < 8; ++k) frac *= 10;
  if (__builtin_mul_overflow(v, kFixedScale, &v) || __builtin_sub_overflow(v, frac, &v)) return {};
  if (!negative) {
    // The lowest value has no positive counterpart, so "-92233720368.54775808" is accepted and the
    // same text without the sign is not.
    if (v == std::numeric_limits<int64_t>::min()) return {};
    v = -v;
  }
  return {v, true};
}

std::optional<uint64_t> decode_client_oid(std::string_view text) noexcept {
  // The exact length leaves 12 digits, or 48 bits, so the shifts below cannot push a digit out. An
  // id ending in "00000000002a" gives 42.
  if (text.size() != 36 || text.substr(0, kUfOidPrefix.size()) != kUfOidPrefix) return {};
  uint64_t v = 0;
  for (std::size_t i = kUfOidPrefix.size(); i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return {};
    }
    v = v << 4 | digit;
  }
  // 0 marks an order that is not this system's in the table, so it cannot serve as a client order
  // id.
  if (v == 0) return {};
  return v;
}

// Nothing reaches the handlers until the whole frame has been read, so an error late in the text
// cannot leave events or table changes behind.
UserDecodeResult UserDecoder::decode(const char* text, std::size_t length, int64_t wall_ns,
                                     uint64_t tsc, uint8_t* out, std::size_t capacity) noexcept {
  ++counters.frames;
  UserDecodeResult r;
  if (text == nullptr || length > parser.max_capacity()) return uf_malformed(*this, r);
  od::document doc;
  od::object root;
  // Parses the caller's bytes without copying them. The promised capacity means the parser may
  // read up to kUserFramePadding bytes past length, so the buffer must extend that far.
  const simdjson::padded_string_view view(text, length, length + kUserFramePadding);
  UserRecord m;
  if (parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS ||
      !read_user_record(root, m)) {
    return uf_malformed(*this, r);
  }
  // On-Demand reads only what it is asked for: behind the root object there must be nothing.
  const char* rest = nullptr;
  // Once the object has been read to its end, a clean frame has no tokens left. Text such as
  // {"type":"done"} {} is refused here.
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return uf_malformed(*this, r);
  // A null out counts as no capacity, so a message that needs to write an event ends in
  // kUserNoRoom and the pointer is not used.
  UfFrame fr{*this, r, out, out != nullptr ? capacity : 0, wall_ns, tsc};
  if (m.type == "subscriptions" || m.type == "heartbeat" || m.type == "error") {
    ++counters.control;
    r.status = kUserNothing;
    if (m.type == "heartbeat") {
      r.control = kUserControlHeartbeat;
    } else {
      // message and reason were unescaped into the parser's own buffer, which the next decode
      // reuses, so the caller must read or copy them before then.
      r.control = m.type == "error" ? kUserControlError : kUserControlSubscriptions;
      r.message = m.message;
      r.reason = m.reason;
    }
  } else if (m.type == "received") {
    uf_received(fr, m);
  } else if (m.type == "match") {
    uf_match(fr, m);
  } else if (m.type == "done") {
    uf_done(fr, m);
  } else if (m.type == "change") {
    uf_change(fr, m);
  } else if (m.type == "balance") {
    uf_balance(fr, m);
  } else {
    // Message types without a handler are counted and passed over, so a new kind of message does
    // not count as malformed.
    ++counters.ignored;
    r.status = kUserNothing;
  }
  return r;
}

}  // namespace quovix::venues::coinbase
