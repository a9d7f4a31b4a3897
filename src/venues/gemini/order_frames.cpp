/*
 * Turns one frame of the order socket into an engine event, a balance list kept in the decoder, or
 * the fields of a reply. read_order_frame walks the root object once, and of_member collects what
 * it finds in an OfFrame. Since members come in any order, "e" decides what the frame is only
 * after the walk; of_order_event then checks the update and writes the event. A value of an
 * unexpected type reads as empty or 0, while a structural error makes the frame malformed.
 * make_balance_row and balance_time_ms serve the step after, from a balance entry to a row.
 */
#include "venues/gemini/order_frames.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/gemini/errors.hpp"

namespace quovix::venues::gemini {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr std::size_t kOfInitialParserBytes = std::size_t{1} << 16;

// Cancels that the venue makes for the order's own terms: reported as an order status,
// not as a cancel the engine asked for.
constexpr std::string_view kOfStatusReasons[] = {
    "MakerOrCancelWouldTake", "FillOrKillWouldNotFill", "ImmediateOrCancelWouldPost",
    "SelfCrossPrevented",     "ExceedsPriceLimits",     "AuctionCancelled",
};

bool of_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

// A number's raw token without the blanks the parser leaves behind it.
std::string_view of_token(od::value& v) noexcept {
  std::string_view t = v.raw_json_token();
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.remove_suffix(1);
  }
  return t;
}

// True when t is a JSON integer: an optional "-", then 0 or digits without a leading zero.
bool of_json_integer(std::string_view t) noexcept {
  std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  if (i == t.size()) return false;
  if (t[i] == '0' && t.size() - i > 1) return false;
  for (; i < t.size(); ++i) {
    if (!of_digit(t[i])) return false;
  }
  return true;
}

// What a member's value gave, or that the frame broke on it.
enum class OfRead : uint8_t { Ok, Broken };

// A string's unescaped text; a number's token; anything else empty.
struct OfScalar {
  std::string_view text;
  // Tells the number 12 from the string "12", which leave the same text; the integer reads accept
  // only the number.
  bool is_number = false;
};

// An object, array, boolean or null is no error here: it gives Ok with empty text, so a member of
// an unexpected type does not by itself fail the frame. Broken is kept for what the parser reports
// as an error.
OfRead of_scalar(od::value v, OfScalar& out) noexcept {
  out = OfScalar{};
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return OfRead::Broken;
  if (type == od::json_type::string) {
    return v.get_string().get(out.text) == SUCCESS ? OfRead::Ok : OfRead::Broken;
  }
  if (type == od::json_type::number) {
    out.text = of_token(v);
    out.is_number = true;
  }
  return OfRead::Ok;
}

// The text form of a scalar (json_scalar_text): a number's leading "-" and digits.
std::string_view of_text_of(const OfScalar& s) noexcept {
  if (!s.is_number) return s.text;
  std::size_t n = 0;
  while (n < s.text.size() && (s.text[n] == '-' || of_digit(s.text[n]))) ++n;
  return s.text.substr(0, n);
}

// The text a decimal is read from: a string's text, or a number given as a plain JSON
// integer. A number with a fraction or an exponent gives no text: cut at its integer
// part it would read as another quantity ("1.5" as 1).
std::string_view of_decimal_of(const OfScalar& s) noexcept {
  if (!s.is_number) return s.text;
  return of_json_integer(s.text) ? s.text : std::string_view{};
}

// A JSON integer within 64 bits, else 0.
int64_t of_int_of(const OfScalar& s) noexcept {
  // A quoted integer gives 0 as well: "E":"5" counts as no time at all.
  if (!s.is_number || !of_json_integer(s.text)) return 0;
  const DecimalResult r = parse_int(s.text);
  return r ? r.value() : 0;
}

// Out of range gives 0 instead of a truncated value: a status of 4294967496 cut to 32 bits would
// come out as 200, the success status.
int32_t of_int32_of(const OfScalar& s) noexcept {
  const int64_t v = of_int_of(s);
  return v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()
             ? 0
             : static_cast<int32_t>(v);
}

// The one-character key of a field, or 0 for any other key (escaped keys included).
char of_short_key(const od::raw_json_string& key) noexcept {
  // The raw key starts after its opening quote. An empty key has its closing quote at k[0], and
  // the order of the tests then keeps k[1] from being read. The backslash test refuses a key that
  // begins with an escaped quote, which would otherwise pass for a one-character key. "id" fails
  // at k[1].
  const char* k = key.raw();
  return k[0] != '"' && k[0] != '\\' && k[1] == '"' ? k[0] : 0;
}

// The members of a frame as read; texts are views into the frame or the parser.
struct OfFrame {
  std::string_view e, s, c, i, x, r, side, q, z, fill_qty, price, trade_id, fee;
  bool maker = false;
  // Set by the key alone: an "X" that is null counts as an unknown status and is ignored, while a
  // missing "X" makes the update malformed.
  bool has_x = false;
  int64_t event_ns = 0;
  int64_t transaction_ns = 0;
  int64_t update_ns = 0;
  bool balances = false;
  bool has_id = false;
  std::string_view id_text;
  int64_t id_number = -1;
  int32_t status = 0;
  int32_t error_code = 0;
  std::string_view error_message;
  std::string_view result_order_id;
};

OfRead of_text(od::value v, std::string_view& out) noexcept {
  OfScalar s;
  if (of_scalar(v, s) != OfRead::Ok) return OfRead::Broken;
  out = of_text_of(s);
  return OfRead::Ok;
}

OfRead of_decimal(od::value v, std::string_view& out) noexcept {
  OfScalar s;
  if (of_scalar(v, s) != OfRead::Ok) return OfRead::Broken;
  out = of_decimal_of(s);
  return OfRead::Ok;
}

OfRead of_int(od::value v, int64_t& out) noexcept {
  OfScalar s;
  if (of_scalar(v, s) != OfRead::Ok) return OfRead::Broken;
  out = of_int_of(s);
  return OfRead::Ok;
}

OfRead of_int32(od::value v, int32_t& out) noexcept {
  OfScalar s;
  if (of_scalar(v, s) != OfRead::Ok) return OfRead::Broken;
  out = of_int32_of(s);
  return OfRead::Ok;
}

// "result" of a reply: the venue order id under either spelling.
OfRead of_result(od::value v, OfFrame& f) noexcept {
  od::object o;
  if (v.get_object().get(o) != SUCCESS) return OfRead::Ok;
  for (auto member : o) {
    od::field m;
    if (std::move(member).get(m) != SUCCESS) return OfRead::Broken;
    const od::raw_json_string key = m.key();
    if (key.unsafe_is_equal("orderId") || key.unsafe_is_equal("order_id")) {
      if (of_text(m.value(), f.result_order_id) != OfRead::Ok) return OfRead::Broken;
    }
  }
  return OfRead::Ok;
}

// Fills error_code and error_message from an object. An "error" of another type leaves them as
// they were, and the reply is still judged by its status.
OfRead of_error(od::value v, OfFrame& f) noexcept {
  od::object o;
  if (v.get_object().get(o) != SUCCESS) return OfRead::Ok;
  for (auto member : o) {
    od::field m;
    if (std::move(member).get(m) != SUCCESS) return OfRead::Broken;
    const od::raw_json_string key = m.key();
    OfRead got = OfRead::Ok;
    if (key.unsafe_is_equal("code")) {
      got = of_int32(m.value(), f.error_code);
    } else if (key.unsafe_is_equal("msg")) {
      got = of_text(m.value(), f.error_message);
    }
    if (got != OfRead::Ok) return got;
  }
  return OfRead::Ok;
}

OfRead of_balances(OrderDecoder& d, od::value v, OfFrame& f) noexcept {
  od::array list;
  // Clearing first makes a second "B" replace the list instead of adding to it, and a second "B"
  // that is no array takes back the first.
  d.balance_count = 0;
  d.balances_incomplete = false;
  f.balances = false;
  if (v.get_array().get(list) != SUCCESS) return OfRead::Ok;
  if (!read_balance_entries(d, list)) return OfRead::Broken;
  f.balances = true;
  return OfRead::Ok;
}

OfRead of_member(OrderDecoder& d, od::field& m, OfFrame& f) noexcept {
  const od::raw_json_string key = m.key();
  // One switch settles the one-character keys; longer ones give 0 and fall through to the
  // comparisons below. Case matters: 's' is the symbol and 'S' the side, 'z' the remaining
  // quantity and 'Z' that of the fill.
  switch (of_short_key(key)) {
    case 'e':
      return of_text(m.value(), f.e);
    case 'E':
      return of_int(m.value(), f.event_ns);
    case 'T':
      return of_int(m.value(), f.transaction_ns);
    case 'u':
      return of_int(m.value(), f.update_ns);
    case 's':
      return of_text(m.value(), f.s);
    case 'c':
      return of_text(m.value(), f.c);
    case 'i':
      return of_text(m.value(), f.i);
    case 'X':
      f.has_x = true;
      return of_text(m.value(), f.x);
    case 'r':
      return of_text(m.value(), f.r);
    case 'S':
      return of_text(m.value(), f.side);
    case 'm': {
      bool b = false;
      f.maker = m.value().get_bool().get(b) == SUCCESS && b;
      return OfRead::Ok;
    }
    case 'q':
      return of_decimal(m.value(), f.q);
    case 'z':
      return of_decimal(m.value(), f.z);
    case 'Z':
      return of_decimal(m.value(), f.fill_qty);
    case 'L':
      return of_decimal(m.value(), f.price);
    case 't':
      return of_text(m.value(), f.trade_id);
    case 'n':
      return of_decimal(m.value(), f.fee);
    case 'B':
      return of_balances(d, m.value(), f);
    default:
      break;
  }
  if (key.unsafe_is_equal("id")) {
    od::value v = m.value();
    OfScalar s;
    if (of_scalar(v, s) != OfRead::Ok) return OfRead::Broken;
    f.has_id = true;
    f.id_text = of_text_of(s);
    f.id_number = -1;
    // The number 12 gives text "12" and value 12, the string "12" gives value -1, and 12.5 gives
    // text "12" with value -1.
    if (s.is_number && of_json_integer(s.text)) {
      const DecimalResult n = parse_int(s.text);
      if (n) f.id_number = n.value();
    }
    return OfRead::Ok;
  }
  if (key.unsafe_is_equal("status")) return of_int32(m.value(), f.status);
  if (key.unsafe_is_equal("result")) return of_result(m.value(), f);
  if (key.unsafe_is_equal("error")) return of_error(m.value(), f);
  // The value of an unknown key stays unread; the parser steps over it when the loop in
  // read_order_frame asks for the next member.
  return OfRead::Ok;
}

// Text cut to 40 bytes at `at`, its length at len_at.
void of_put_text(uint8_t* out, std::size_t at, std::size_t len_at, std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), kOrderEventTextMax);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(out + at, text.data(), n);
  out[len_at] = static_cast<uint8_t>(n);
}

// The result is reset whole, so no field of a half-read frame reaches the caller. Entries already
// put into the decoder's balance list stay there, so the result's count, now 0, is the one to go
// by.
void of_malformed(OrderFrameResult& r, OrderDecoder& d) noexcept {
  ++d.stats.malformed;
  r = OrderFrameResult{};
  r.kind = OrderFrameKind::Malformed;
}

// The match is exact and case-sensitive; any other reason, an empty one included, makes the cancel
// an OrderCanceled.
bool of_status_reason(std::string_view r) noexcept {
  for (const std::string_view s : kOfStatusReasons) {
    if (r == s) return true;
  }
  return false;
}

// The order update into out; false when a fill lacks its quantity, price or trade id.
// Counts the update's kind (an unknown status as ignored).
bool of_order_event(OrderFrameResult& r, OrderDecoder& d, const OfFrame& f, int64_t wall_ns,
                    uint64_t tsc, uint8_t* out) noexcept {
  int32_t instrument = -1;
  if (!f.s.empty() && d.symbols != nullptr) instrument = d.symbols->find(d.venue, f.s);
  const ParsedClientOrderId parsed = parse_client_order_id(f.c);
  // An id that does not parse still yields an event, with client id 0. The count goes up even if
  // the update is then ignored or found malformed.
  const uint64_t client_id = parsed.ok ? parsed.id.get() : 0;
  if (!parsed.ok) ++d.stats.unknown_client_ids;

  EventType type;
  uint32_t size = kEventBytes;
  uint8_t kind;
  int64_t price = 0;
  int64_t fill_qty = 0;
  if (f.x == "NEW" || f.x == "OPEN") {
    type = EventType::OrderAck;
    kind = kOrderEventAcknowledged;
    ++d.stats.acknowledgements;
  } else if (f.x == "PARTIALLY_FILLED" || f.x == "FILLED") {
    // The checks come before the counter and before anything is written to out, so a refused fill
    // counts as malformed and not as a fill.
    fill_qty = Qty::parse_or_zero(f.fill_qty);
    const DecimalResult p = parse_decimal(f.price);
    if (fill_qty <= 0 || !p || f.trade_id.empty()) return false;
    price = p.value();
    type = EventType::Fill;
    size = kFillEventBytes;
    kind = kOrderEventFill;
    ++d.stats.fills;
  } else if (f.x == "CANCELED") {
    type = of_status_reason(f.r) ? EventType::OrderStatus : EventType::OrderCanceled;
    kind = kOrderEventCanceled;
    ++d.stats.cancels;
  } else if (f.x == "REJECTED") {
    type = EventType::OrderReject;
    kind = kOrderEventRejected;
    ++d.stats.rejects;
  } else {
    // True means handled here: out is untouched and event_present stays 0.
    ++d.stats.ignored;
    r.kind = OrderFrameKind::Ignored;
    return true;
  }

  const uint32_t index = instrument < 0 ? kNoInstrumentIndex : static_cast<uint32_t>(instrument);
  const int64_t venue_ns = f.transaction_ns != 0 ? f.transaction_ns : f.event_ns;
  r.kind = OrderFrameKind::Event;
  r.event_kind = kind;
  r.event_size = size;
  r.event_present = 1;
  if (type == EventType::Fill) {
    const int64_t q = Qty::parse_or_zero(f.q);
    const int64_t z = Qty::parse_or_zero(f.z);
    FillFields fill;
    fill.client_order_id = ClientOrderId{client_id};
    fill.venue_order_id = f.i;
    fill.trade_id = f.trade_id;
    fill.side = f.side == "SELL" ? 1 : 0;
    fill.price = price;
    fill.qty = fill_qty;
    // With "q" 10 and "z" 4 the cumulative quantity is 6. The overflow test matters when "z" is
    // negative, as a large "q" minus it can leave the 64-bit range.
    if (q > 0 && __builtin_sub_overflow(q, z, &fill.cumulative)) fill.cumulative = 0;
    fill.remaining = z;
    const DecimalResult fee = parse_decimal(f.fee);
    fill.fee = fee ? fee.value() : 0;
    fill.liquidity = f.maker ? FillLiquidity::Maker : FillLiquidity::Taker;
    write_fill_event(out, StreamStamp{d.venue, index, venue_ns, wall_ns, tsc}, fill);
    return true;
  }
  // Clears what an earlier event may have left, so a short text has zeros behind it and fields not
  // stored below read as 0.
  std::memset(out, 0, size);
  const EventHeader h{size, type, kEventVersion, d.venue, 0, index};
  std::memcpy(out, &h, sizeof h);
  event_store<int64_t>(out, kOrderEventTimeAt, venue_ns);
  event_store<int64_t>(out, kOrderEventWallAt, wall_ns);
  event_store<uint64_t>(out, kOrderEventTscAt, tsc);
  event_store<uint64_t>(out, kOrderEventClientIdAt, client_id);
  switch (type) {
    case EventType::OrderAck:
      of_put_text(out, kOrderEventVenueIdAt, kOrderEventVenueIdLenAt, f.i);
      break;
    case EventType::OrderCanceled:
    case EventType::OrderStatus:
      of_put_text(out, kOrderEventVenueIdAt, kOrderEventVenueIdLenAt, f.i);
      event_store<int64_t>(out, kOrderEventQtyAt, Qty::parse_or_zero(f.fill_qty));
      break;
    case EventType::OrderReject:
      // Classified from the full reason, while the copy below is cut to 40 bytes, so a long text
      // does not lose its class.
      out[kRejectReasonAt] = static_cast<uint8_t>(packed_reason(classify_reason(f.r)));
      of_put_text(out, kRejectTextAt, kRejectTextLenAt, f.r);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

// The index is kept as a pointer and must outlive the decoder; it may be null, and events then
// carry no instrument. The first reservation is the smaller of 64 KiB and max_bytes.
OrderDecoder::OrderDecoder(const InstrumentIndex* index, uint8_t venue_index, std::size_t max_bytes)
    : parser(max_bytes), symbols(index), venue(venue_index) {
  // A failed reservation is not fatal: the parser grows with the first large frame.
  const simdjson::error_code reserved =
      parser.allocate(std::min(max_bytes, kOfInitialParserBytes), kOrderFrameMaxDepth);
  (void)reserved;
}

std::string_view json_scalar_text(od::value value) noexcept {
  OfScalar s;
  return of_scalar(value, s) == OfRead::Ok ? of_text_of(s) : std::string_view{};
}

// Starts the list afresh on each call. On false the entries read so far remain in the decoder, so
// a caller has to heed the return value, as of_balances does.
bool read_balance_entries(OrderDecoder& d, od::array& list) noexcept {
  d.balance_count = 0;
  d.balances_incomplete = false;
  for (auto element : list) {
    od::value v;
    if (std::move(element).get(v) != SUCCESS) return false;
    od::object o;
    const simdjson::error_code opened = v.get_object().get(o);
    // An element that is no object costs only itself; any other error means the structure is
    // broken and reading cannot go on.
    if (opened == simdjson::INCORRECT_TYPE) {
      d.balances_incomplete = true;
      continue;
    }
    if (opened != SUCCESS) return false;
    BalanceEntry entry;
    bool has_free = false;
    bool has_current = false;
    for (auto member : o) {
      od::field m;
      if (std::move(member).get(m) != SUCCESS) return false;
      const char k = of_short_key(m.key());
      if (k != 'a' && k != 'f' && k != 'c') continue;
      OfScalar s;
      if (of_scalar(m.value(), s) != OfRead::Ok) return false;
      if (k == 'a') {
        entry.asset = of_text_of(s);
        continue;
      }
      // A number is read whole here: balances have no integer-only rule to keep.
      const DecimalResult r = parse_decimal_rounded(s.text);
      // Value and presence flag are chosen together, so a repeated key replaces both: "f":"2"
      // followed by an unreadable "f" ends as 0 and missing, and the entry is dropped.
      int64_t& value = k == 'f' ? entry.free : entry.current;
      bool& has = k == 'f' ? has_free : has_current;
      has = static_cast<bool>(r);
      value = r ? r.value() : 0;
    }
    // A balance of zero passes, because presence is tracked apart from the value.
    if (entry.asset.empty() || !has_free || !has_current) {
      d.balances_incomplete = true;
    } else if (d.balance_count < kMaxBalanceEntries) {
      d.balances[d.balance_count++] = entry;
    } else {
      d.balances_incomplete = true;
    }
  }
  return true;
}

void read_order_frame(OrderFrameResult& r, OrderDecoder& d, std::size_t length, const char* text,
                      int64_t wall_ns, uint64_t tsc, uint8_t* out) noexcept {
  ++d.stats.frames;
  r = OrderFrameResult{};
  if (text == nullptr || length > d.parser.max_capacity()) return of_malformed(r, d);
  od::document doc;
  od::object root;
  // The view promises the parser that kOrderFramePadding bytes after the text are readable, since
  // simdjson may load whole blocks past the end. The caller's buffer has to keep that promise.
  const simdjson::padded_string_view view(text, length, length + kOrderFramePadding);
  if (d.parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
    return of_malformed(r, d);
  }
  OfFrame f;
  for (auto member : root) {
    od::field m;
    if (std::move(member).get(m) != SUCCESS || of_member(d, m, f) != OfRead::Ok) {
      return of_malformed(r, d);
    }
  }
  // On-Demand reads only what it is asked for: what follows the root object must be
  // nothing at all.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return of_malformed(r, d);

  if (f.e == "orderUpdate") {
    if (!f.has_x) return of_malformed(r, d);
    if (!of_order_event(r, d, f, wall_ns, tsc, out)) return of_malformed(r, d);
    return;
  }
  if (f.e == "balanceUpdate") {
    if (!f.balances) return of_malformed(r, d);
    ++d.stats.balance_updates;
    // Nothing is written to out: event_present stays 0, and balance_list_seen tells the caller to
    // look in the decoder.
    r.kind = OrderFrameKind::Event;
    r.balance_list_seen = true;
    r.balance_list_incomplete = d.balances_incomplete;
    r.balance_count = d.balance_count;
    r.balance_time = f.update_ns != 0 ? f.update_ns : f.event_ns;
    return;
  }
  r.has_id = f.has_id;
  r.id_text = f.id_text;
  r.id_number = f.id_number;
  r.status = f.status;
  r.error_code = f.error_code;
  r.error_message = f.error_message;
  r.result_order_id = f.result_order_id;
  if (f.has_id) {
    ++d.stats.replies;
    // A reply without a readable status has status 0 and so becomes an error reply.
    r.kind = f.status == 200 ? OrderFrameKind::Ignored : OrderFrameKind::ErrorReply;
  } else {
    ++d.stats.ignored;
    r.kind = OrderFrameKind::Ignored;
  }
}

void make_balance_row(BalanceRecord& out, VenueId venue, std::string_view asset_name,
                      const BalanceEntry& entry, int64_t time_ms, uint64_t tsc) noexcept {
  BalanceValues v;
  v.free = entry.free;
  int64_t locked = 0;
  // With free 3 and current 5, locked is 2 and total 5. With free 5 and current 3, locked is 0 and
  // total 5, so total can exceed the current value received.
  if (__builtin_sub_overflow(entry.current, entry.free, &locked)) {
    // The subtraction overflows only when the signs differ: too high is held at the maximum, too
    // low becomes 0.
    locked = entry.current > entry.free ? std::numeric_limits<int64_t>::max() : 0;
  }
  v.locked = locked > 0 ? locked : 0;
  // locked is not negative at this point, so the sum can only overflow upward.
  if (__builtin_add_overflow(v.free, v.locked, &v.total))
    v.total = std::numeric_limits<int64_t>::max();
  v.equity = v.total;
  make_venue_event(out, venue, asset_name, v, time_ms, 0);
  event_store<uint64_t>(reinterpret_cast<uint8_t*>(&out), kOrderEventTscAt, tsc);
}

int64_t balance_time_ms(int64_t balance_time_ns) noexcept {
  if (balance_time_ns <= 0) return 0;
  // 1,500,000 ns gives 2 ms, and so does 2,000,000 ns. Dividing first avoids adding 999,999 to a
  // time near the 64-bit maximum, which would overflow.
  return balance_time_ns / 1'000'000 + (balance_time_ns % 1'000'000 != 0 ? 1 : 0);
}

}  // namespace quovix::venues::gemini
