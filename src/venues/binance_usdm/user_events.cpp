/*
 * Turns one user data frame into event records in the caller's buffer, with flags for changes that
 * have no record of their own. A strict reader first works straight on the text and accepts only
 * order updates of a known shape; whatever it refuses is checked, read with simdjson and sent on
 * by event name. Both ways fill the same OrderTradeUpdate, and one function builds the events from
 * it, so they cannot differ in what they publish. The parser object carries the symbol index, the
 * instrument table, the JSON parser and the counters from frame to frame. Failures come back as a
 * status, never as an exception.
 */
#include "venues/binance_usdm/user_events.hpp"

#include <cstring>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/events/user_event_layout.hpp"
#include "quovix/venues/events/word_codes.hpp"
#include "quovix/venues/text/json_flat.hpp"
#include "quovix/venues/text/json_read.hpp"
#include "quovix/venues/text/json_shape.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using venues::json::Got;
namespace flat = venues::flat;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr int64_t kUserNsPerMs = 1'000'000;

// For a needed member, one that is missing and one that is broken are the same failure.
bool user_required(Got g) noexcept { return g == Got::Yes; }

// An optional text: empty unless present as a string.
bool user_optional_text(od::object& o, std::string_view key, std::string_view& out) noexcept {
  const Got g = json::text(o, key, out);
  // Cleared so that no text from an earlier read stays behind when the member is absent.
  if (g != Got::Yes) out = {};
  return json::optional(g);
}

// out is written even when parsing fails, so it means something only when the result is true.
bool user_decimal(std::string_view text, int64_t& out) noexcept {
  const DecimalResult r = parse_decimal(text);
  out = r.value();
  return r.has_value;
}

enum class UserExec : uint8_t { Other, Ack, Canceled, Expired, Fill };

// CALCULATED, the execution of a liquidation, is booked like a trade. A word outside the table,
// such as AMENDMENT, gives Other, and the update is ignored.
UserExec user_exec_of(std::string_view x) noexcept {
  static constexpr WordCode<UserExec> kExecutions[] = {
      {"NEW", UserExec::Ack},           {"TRADE", UserExec::Fill},
      {"EXPIRED", UserExec::Expired},   {"CANCELED", UserExec::Canceled},
      {"CALCULATED", UserExec::Fill},
  };
  return code_of_word(x, kExecutions, UserExec::Other);
}

// The events of one order update read whole, by either reader.
UserEventResult user_order_events(UserEventParser& p, const OrderTradeUpdate& u,
                                  int64_t receive_ns, uint64_t receive_tsc,
                                  uint8_t* buffer) noexcept {
  UserEventResult r;
  ++p.stats.order_updates;
  const UserExec exec = user_exec_of(u.execution_type);
  if (exec == UserExec::Other) {
    p.ignored(r);
    return r;
  }
  // The search uses lookup_venue, while the events are stamped with venue; the two indexes are
  // kept apart and may differ. A negative result means the symbol is not configured.
  const int32_t found = p.symbols->find(p.lookup_venue, u.symbol);
  if (found < 0) {
    ++p.stats.unknown_symbols;
    r.status = kUserUnknownSymbol;
    return r;
  }
  const auto instrument = static_cast<uint32_t>(found);
  const ParsedClientOrderId id = parse_client_order_id(u.client_order_id);
  if (!id.ok) {
    ++p.stats.foreign_orders;
    // Liquidations and other clients' orders: only their executions concern the account.
    if (exec != UserExec::Fill) {
      p.ignored(r);
      return r;
    }
  }
  int64_t cumulative = 0;
  int64_t venue_ns = 0;
  // Quantities are whole numbers on the 1e-8 grid, so "1.5" becomes 150'000'000. The time goes
  // from milliseconds to nanoseconds: 1'700'000'000'000 becomes 1'700'000'000'000'000'000, which
  // fits; a value above 9'223'372'036'854 does not and refuses the update.
  if (!user_decimal(u.cumulative_qty, cumulative) ||
      __builtin_mul_overflow(u.trade_ms, kUserNsPerMs, &venue_ns)) {
    p.malformed(r);
    return r;
  }
  // An execution of a foreign order carries id 0, which publish_user_events takes as having no
  // shadow to update while it still counts the fill towards the position.
  const uint64_t client_order_id = id.ok ? id.id.get() : 0;
  const StreamStamp stamp{p.venue, instrument, venue_ns, receive_ns, receive_tsc};
  if (exec != UserExec::Fill) {
    // An expiry has no event type of its own here and goes out as OrderStatus, which
    // publish_user_events treats as the end of the order.
    const EventType type = exec == UserExec::Ack        ? EventType::OrderAck
                           : exec == UserExec::Canceled ? EventType::OrderCanceled
                                                        : EventType::OrderStatus;
    // An acknowledgement reports 0 filled; a cancel or expiry carries what was filled up to then,
    // so the receiver can settle the order.
    write_order_event(buffer, type, stamp, client_order_id, u.order_id,
                               exec == UserExec::Ack ? 0 : cumulative, 0);
    r.status = kUserEvents;
    r.kind = exec == UserExec::Ack        ? kUserKindAck
             : exec == UserExec::Canceled ? kUserKindCanceled
                                          : kUserKindExpired;
    r.bytes = kEventBytes;
    r.count = 1;
    return r;
  }

  // Only the exact words: a side read wrongly would book the fill the wrong way round.
  const bool sell = u.side == "SELL";
  int64_t last_qty = 0;
  int64_t order_qty = 0;
  int64_t remaining = 0;
  const DecimalResult price = parse_decimal(u.last_price);
  // The remainder is derived, not read: an order of 10 with 4 filled leaves 6. When it reaches 0,
  // publish_user_events drops the shadow.
  if ((!sell && u.side != "BUY") || !price || !user_decimal(u.last_qty, last_qty) ||
      !user_decimal(u.order_qty, order_qty) ||
      __builtin_sub_overflow(order_qty, cumulative, &remaining)) {
    p.malformed(r);
    return r;
  }
  int64_t fee = 0;
  // An unreadable commission costs only the fee figure; refusing the whole update would lose the
  // fill itself. The reset is needed because user_decimal writes to fee even when it fails.
  if (!u.commission.empty() && !user_decimal(u.commission, fee)) fee = 0;
  // Trade ids below 1 are passed on as -1, among them the 0 that read_order_trade_update stores
  // when the member is absent.
  const StreamFill fill{
      client_order_id,
      u.order_id,
      u.trade_id >= 1 ? u.trade_id : -1,
      price.value(),
      last_qty,
      cumulative,
      remaining,
      fee,
      static_cast<uint8_t>(sell ? 1 : 0),
      u.maker,
      fee_asset_of(*p.table, instrument, u.commission_asset, fee)};
  write_fill_event(buffer, stamp, fill);
  r.status = kUserEvents;
  r.kind = kUserKindFill;
  r.bytes = kFillEventBytes;
  r.count = 1;
  return r;
}

// The general way in for order updates: opens the "o" object, reads it with simdjson and joins the
// strict reader's path at user_order_events.
UserEventResult user_order_update(UserEventParser& p, od::object& event, int64_t receive_ns,
                                  uint64_t receive_tsc, uint8_t* buffer) noexcept {
  UserEventResult r;
  od::value v;
  od::object o;
  if (json::find(event, "o", v) != Got::Yes || v.get_object().get(o) != SUCCESS) {
    p.malformed(r);
    return r;
  }
  OrderTradeUpdate u;
  if (!read_order_trade_update(o, u)) {
    p.malformed(r);
    return r;
  }
  return user_order_events(p, u, receive_ns, receive_tsc, buffer);
}

// Reads the reason, the balances and the positions in turn. The first two only set flags; each
// position of a known symbol becomes a record. The flags remain in the result when there is no
// record to publish, so a frame with balances alone comes back as ignored with balances_changed
// set.
UserEventResult user_account_update(UserEventParser& p, od::object& event, int64_t receive_ns,
                                    uint64_t receive_tsc, uint8_t* buffer,
                                    std::size_t capacity) noexcept {
  UserEventResult r;
  ++p.stats.account_updates;
  int64_t time_ms = 0;
  int64_t venue_ns = 0;
  od::value v;
  od::object a;
  if (json::int64(event, "T", time_ms) != Got::Yes ||
      __builtin_mul_overflow(time_ms, kUserNsPerMs, &venue_ns) ||
      json::find(event, "a", v) != Got::Yes || v.get_object().get(a) != SUCCESS) {
    p.malformed(r);
    return r;
  }
  std::string_view reason;
  const Got m = json::text(a, "m", reason);
  if (!json::optional(m)) {
    p.malformed(r);
    return r;
  }
  if (m == Got::Yes && reason == "FUNDING_FEE") {
    r.funding_fee = 1;
    ++p.stats.funding_fees;
  }
  od::value list;
  od::array balances;
  const Got b = json::find(a, "B", list);
  if (b == Got::Broken) {
    p.malformed(r);
    return r;
  }
  // A "B" that is absent or is not an array counts as no balances, while a broken one refuses the
  // frame.
  if (b == Got::Yes && list.get_array().get(balances) == SUCCESS) {
    bool empty = true;
    // Only whether the list has entries matters. The amounts are not read here; the flag makes the
    // venue run a balance round.
    if (balances.is_empty().get(empty) != SUCCESS) {
      p.malformed(r);
      return r;
    }
    if (!empty) {
      r.balances_changed = 1;
      ++p.stats.balance_updates;
    }
  }

  od::array positions;
  const Got g = json::find(a, "P", list);
  if (g == Got::Broken) {
    p.malformed(r);
    return r;
  }
  uint32_t count = 0;
  std::size_t used = 0;
  if (g == Got::Yes && list.get_array().get(positions) == SUCCESS) {
    for (auto element : positions) {
      od::value ev;
      od::object pos;
      std::string_view symbol, amount_text, entry_text, side;
      // One bad entry refuses the whole frame. Records already written to the buffer are disowned,
      // because malformed sets count and bytes back to 0.
      if (element.get(ev) != SUCCESS || ev.get_object().get(pos) != SUCCESS ||
          json::text(pos, "s", symbol) != Got::Yes ||
          json::text(pos, "pa", amount_text) != Got::Yes ||
          json::text(pos, "ep", entry_text) != Got::Yes ||
          json::text(pos, "ps", side) != Got::Yes) {
        p.malformed(r);
        return r;
      }
      int64_t amount = 0;
      // Entry prices are averages and may carry more digits than the 1e-8 grid.
      const DecimalResult entry = parse_decimal_rounded(entry_text);
      if (!user_decimal(amount_text, amount) || !entry) {
        p.malformed(r);
        return r;
      }
      // Hedge mode's per-side positions: the venue runs one-way only.
      if (side != "BOTH") {
        ++p.stats.positions_skipped;
        continue;
      }
      const int32_t found = p.symbols->find(p.lookup_venue, symbol);
      // Positions in symbols that are not configured are normal on a shared account, so they are
      // passed over.
      if (found < 0) continue;
      // The list ends when the next record no longer fits: room for three records takes the first
      // three written, and those are still returned.
      if (used + kEventBytes > capacity) break;
      write_position_event(buffer + used,
                                    StreamStamp{p.venue, static_cast<uint32_t>(found),
                                                         venue_ns, receive_ns, receive_tsc},
                                    amount, entry.value());
      used += kEventBytes;
      ++count;
    }
  }
  // Reached as well when every position was skipped, so kUserEvents always comes with at least one
  // record.
  if (count == 0) {
    p.ignored(r);
    return r;
  }
  p.stats.position_events += count;
  r.status = kUserEvents;
  r.kind = kUserKindPositions;
  r.bytes = static_cast<uint32_t>(used);
  r.count = count;
  return r;
}

// Never yields a record, so ignored is the normal outcome; the answer lies in multi_assets. A
// frame without "ai", such as a leverage change, leaves that field as it was initialised, and the
// venue then keeps its mode.
UserEventResult user_config_update(UserEventParser& p, od::object& event) noexcept {
  UserEventResult r;
  od::value v;
  od::object ai;
  const Got g = json::find(event, "ai", v);
  if (g == Got::Broken) {
    p.malformed(r);
    return r;
  }
  bool multi = false;
  if (g == Got::Yes && v.get_object().get(ai) == SUCCESS) {
    const Got j = json::boolean(ai, "j", multi);
    if (j == Got::Broken) {
      p.malformed(r);
      return r;
    }
    if (j == Got::Yes) r.multi_assets = multi ? 1 : 0;
  }
  p.ignored(r);
  return r;
}

// The members of an "o" object read from the text, each needed key met once with its kind:
// the position after its closing brace, or null.
const char* user_flat_order(const char* p, const char* end, OrderTradeUpdate& u) noexcept {
  // One bit for each key that is read. Fee asset, fee, trade id and maker are left out of
  // kRequired, which matches the optional members in read_order_trade_update; a change to one
  // reader's list has to be made in the other too.
  enum : uint32_t {
    kSymbol = 1u << 0,
    kClient = 1u << 1,
    kSide = 1u << 2,
    kOrderQty = 1u << 3,
    kExecution = 1u << 4,
    kOrderId = 1u << 5,
    kLastQty = 1u << 6,
    kCumulative = 1u << 7,
    kLastPrice = 1u << 8,
    kFeeAsset = 1u << 9,
    kFee = 1u << 10,
    kTime = 1u << 11,
    kTradeId = 1u << 12,
    kMaker = 1u << 13,
    kRequired = kSymbol | kClient | kSide | kOrderQty | kExecution | kOrderId | kLastQty |
                kCumulative | kLastPrice | kTime,
  };
  uint32_t seen = 0;
  for (;;) {
    // Most keys are one letter: read without a scan.
    char k = '\0';
    // Matches a quote, one character, a quote and a colon, so "z": sets k to 'z' and moves on 4
    // bytes. The signed cast makes bytes from 0x80 up negative and so refuses them together with
    // control characters; quotes and backslashes are left to the general key reader.
    if (end - p >= 4 && p[0] == '"' && p[2] == '"' && p[3] == ':' &&
        static_cast<signed char>(p[1]) >= ' ' && p[1] != '"' && p[1] != '\\') {
      k = p[1];
      p += 4;
    } else {
      std::string_view long_key;
      p = flat::key(p, end, long_key);
      if (p == nullptr) return nullptr;
      // Longer keys leave k at zero and fall to the default case, where their value is skipped.
      if (long_key.size() == 1) k = long_key[0];
    }
    // Stays 0 for a key that is not read, so a repeat of such a key does no harm to the duplicate
    // test below.
    uint32_t bit = 0;
    // Case matters: 's' is the symbol and 'S' the side, 'l' the last quantity and 'L' the last
    // price, 't' the trade id and 'T' the time.
    switch (k) {
      case 's':
        bit = kSymbol;
        p = flat::text(p, end, u.symbol);
        break;
      case 'c':
        bit = kClient;
        p = flat::text(p, end, u.client_order_id);
        break;
      case 'S':
        bit = kSide;
        p = flat::text(p, end, u.side);
        break;
      case 'q':
        bit = kOrderQty;
        p = flat::text(p, end, u.order_qty);
        break;
      case 'x':
        bit = kExecution;
        p = flat::text(p, end, u.execution_type);
        break;
      case 'i':
        bit = kOrderId;
        p = flat::digits(p, u.order_id);
        break;
      case 'l':
        bit = kLastQty;
        p = flat::text(p, end, u.last_qty);
        break;
      case 'z':
        bit = kCumulative;
        p = flat::text(p, end, u.cumulative_qty);
        break;
      case 'L':
        bit = kLastPrice;
        p = flat::text(p, end, u.last_price);
        break;
      case 'N':
        bit = kFeeAsset;
        p = flat::text(p, end, u.commission_asset);
        break;
      case 'n':
        bit = kFee;
        p = flat::text(p, end, u.commission);
        break;
      case 'T':
        bit = kTime;
        p = flat::digits(p, u.trade_ms);
        break;
      case 't':
        bit = kTradeId;
        p = flat::digits(p, u.trade_id);
        break;
      case 'm':
        bit = kMaker;
        p = flat::boolean(p, u.maker);
        break;
      default:
        p = flat::skipped(p, end);
        break;
    }
    // Two copies of a key: which one the venue meant cannot be told.
    if ((seen & bit) != 0) return nullptr;
    seen |= bit;
    bool at_end = false;
    p = flat::next(p, end, at_end);
    if (p == nullptr) return nullptr;
    // An object that closes without a required key is not judged here; null sends the frame to the
    // general pass, which decides whether it is malformed.
    if (at_end) return (seen & kRequired) == kRequired ? p : nullptr;
  }
}

// An ORDER_TRADE_UPDATE event object from its opening brace: the position after its
// closing brace, or null. A "data" member is the combined stream's, read generally.
const char* user_flat_event(const char* p, const char* end, OrderTradeUpdate& u) noexcept {
  // Reads the first byte without a bounds test, so the caller must pass a position before end.
  if (*p != '{') return nullptr;
  ++p;
  bool named = false;
  bool order = false;
  for (;;) {
    std::string_view k;
    p = flat::key(p, end, k);
    if (p == nullptr) return nullptr;
    if (k == "e") {
      std::string_view name;
      p = flat::text(p, end, name);
      // Any other event name gives up at once, so account and configuration updates lose little
      // time here before the general pass.
      if (named || p == nullptr || name != "ORDER_TRADE_UPDATE") return nullptr;
      named = true;
    } else if (k == "o") {
      if (order || *p != '{') return nullptr;
      p = user_flat_order(p + 1, end, u);
      order = true;
    } else if (k == "data") {
      return nullptr;
    } else {
      p = flat::skipped(p, end);
    }
    bool at_end = false;
    p = flat::next(p, end, at_end);
    if (p == nullptr) return nullptr;
    // "e" and "o" may come in either order, so both are checked only when the object closes.
    if (at_end) return named && order ? p : nullptr;
  }
}

}  // namespace

// Stops at the first member that fails, leaving u partly filled, so u may be used only when the
// result is true. Its texts are views and have to be consumed before the next frame is parsed.
bool read_order_trade_update(od::object& o, OrderTradeUpdate& u) noexcept {
  return user_required(json::text(o, "s", u.symbol)) &&
         user_required(json::text(o, "c", u.client_order_id)) &&
         user_required(json::text(o, "S", u.side)) &&
         user_required(json::text(o, "q", u.order_qty)) &&
         user_required(json::text(o, "x", u.execution_type)) &&
         user_required(json::int64(o, "i", u.order_id)) &&
         user_required(json::text(o, "l", u.last_qty)) &&
         user_required(json::text(o, "z", u.cumulative_qty)) &&
         user_required(json::text(o, "L", u.last_price)) &&
         user_optional_text(o, "N", u.commission_asset) &&
         user_optional_text(o, "n", u.commission) &&
         user_required(json::int64(o, "T", u.trade_ms)) &&
         [&] {
           const Got t = json::int64(o, "t", u.trade_id);
           if (t != Got::Yes) u.trade_id = 0;
           return json::optional(t);
         }() &&
         [&] {
           const Got m = json::boolean(o, "m", u.maker);
           if (m != Got::Yes) u.maker = false;
           return json::optional(m);
         }();
}

// Knows two shapes: the bare event, and the event wrapped as {"stream":"...","data":...}. False
// says only that the text does not have one of them, not that it is bad JSON.
bool read_order_trade_frame(const char* text, std::size_t len, OrderTradeUpdate& u) noexcept {
  constexpr std::string_view kHead = R"({"stream":")";
  constexpr std::string_view kData = R"(,"data":)";
  const char* end = text + len;
  if (len < 2) return false;
  if (len > kHead.size() && std::memcmp(text, kHead.data(), kHead.size()) == 0) {
    std::string_view stream;
    const char* p = flat::plain_text(text + kHead.size(), end, stream);
    // The length must exceed that of kData, not just equal it, so that user_flat_event has at
    // least one byte to look at.
    if (p == nullptr || end - p <= static_cast<std::ptrdiff_t>(kData.size()) ||
        std::memcmp(p, kData.data(), kData.size()) != 0) {
      return false;
    }
    p = user_flat_event(p + kData.size(), end, u);
    // Exactly one byte, the wrapper's closing brace, may follow the event. Extra members or
    // trailing blanks send the frame to the general pass.
    return p != nullptr && end - p == 1 && *p == '}';
  }
  return user_flat_event(text, end, u) == end;
}

// Keeps the addresses of the index and the table, so both must outlive the parser or it must be
// rebuilt, as user_parser does. venue_index is stamped on the events; lookup_index is used to find
// symbols.
UserEventParser::UserEventParser(const InstrumentIndex& index, const InstrumentTable& instruments,
                                 uint8_t venue_index, uint8_t lookup_index, std::size_t json_bytes)
    : symbols(&index), table(&instruments), venue(venue_index), lookup_venue(lookup_index) {
  // A failed reservation is not fatal: the parser grows on the first frame instead.
  const simdjson::error_code reserved = json.allocate(json_bytes);
  (void)reserved;
}

// Clears the fields that describe records but not the flags, so a funding fee noted before the
// error still reaches the caller.
void UserEventParser::malformed(UserEventResult& r) noexcept {
  ++stats.malformed;
  r.status = kUserMalformed;
  r.kind = 0;
  r.bytes = 0;
  r.count = 0;
}

// Says only that there is no record to publish; flags such as listen_key_expired stay set.
void UserEventParser::ignored(UserEventResult& r) noexcept {
  ++stats.ignored;
  r.status = kUserIgnored;
  r.kind = 0;
  r.bytes = 0;
  r.count = 0;
}

// The text must be followed by json::kPadding readable bytes, because the view given to simdjson
// promises them. The capacity is consulted only for positions; an order update writes one record
// without asking, so the buffer must always hold at least kFillEventBytes.
UserEventResult dispatch_user_event(UserEventParser& p, std::size_t len, const char* text,
                                    int64_t receive_ns, uint64_t receive_tsc, uint8_t* buffer,
                                    std::size_t capacity) noexcept {
  ++p.stats.messages;
  // The venue's fills, read straight from the text; anything else takes the general pass.
  OrderTradeUpdate fast;
  // A refused frame has raised no counter but messages, so reading it again below does not count
  // it twice.
  if (read_order_trade_frame(text, len, fast)) {
    return user_order_events(p, fast, receive_ns, receive_tsc, buffer);
  }
  UserEventResult r;
  od::document doc;
  od::object root;
  // The on-demand parser trusts the structure it skips: a broken one is refused first.
  if (!well_formed_json(text, len, false) ||
      p.json.iterate(simdjson::padded_string_view(text, len, len + json::kPadding)).get(doc) !=
          SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    p.malformed(r);
    return r;
  }
  // The combined stream wraps the event in "data"; the listen-key stream sends it bare.
  od::object* event = &root;
  od::object inner;
  od::value wrapped;
  // The plain byte search spares most bare events a walk through all their keys for a missing
  // "data". A hit elsewhere, say in a nested object, is harmless, since the real lookup then
  // decides. 6 is the length of the word with its quotes.
  const Got d = ::memmem(text, len, "\"data\"", 6) != nullptr ? json::find(root, "data", wrapped)
                                                              : Got::Missing;
  if (d == Got::Broken) {
    p.malformed(r);
    return r;
  }
  if (d == Got::Yes) {
    if (wrapped.get_object().get(inner) != SUCCESS) {
      p.malformed(r);
      return r;
    }
    event = &inner;
  }
  std::string_view kind;
  const Got e = json::text(*event, "e", kind);
  if (e == Got::Broken) {
    p.malformed(r);
    return r;
  }
  // A frame without an event name is valid but of no concern here, so it does not count as
  // malformed.
  if (e != Got::Yes) {
    p.ignored(r);
    return r;
  }
  if (kind == "ORDER_TRADE_UPDATE") {
    return user_order_update(p, *event, receive_ns, receive_tsc, buffer);
  }
  if (kind == "ACCOUNT_UPDATE") {
    return user_account_update(p, *event, receive_ns, receive_tsc, buffer, capacity);
  }
  if (kind == "ACCOUNT_CONFIG_UPDATE") return user_config_update(p, *event);
  // The expiry has no record; it travels as a flag on an ignored result, and on_user_text tests it
  // before the status.
  if (kind == "listenKeyExpired") {
    ++p.stats.listen_key_expired;
    r.listen_key_expired = 1;
  }
  p.ignored(r);
  return r;
}

}  // namespace quovix::venues::binance_usdm
