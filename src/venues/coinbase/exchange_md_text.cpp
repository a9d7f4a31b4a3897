// The text pass of the md reader: a "snapshot", "l2update", "match", "last_match" or
// "heartbeat" frame in the compact form the venue writes, read in one forward scan
// straight from its text, the decimals read as they are met. It gives up (the parser then
// reads the frame from its start) at anything else: a blank, an escape or a byte outside
// printable ASCII in a string, a member value of a kind the venue does not send there,
// another type, and every fault the reader names (the parser's walk decides those). What
// it accepts is JSON, so the parser's walk would fill the same Frame.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange_md_common.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/json_cursor.hpp"

namespace quovix::venues::coinbase::ex_md {
namespace {

using json_text::Cursor;
using json_text::key_eq;
using json_text::lit;

// A level's price and size strings at the cursor, each read plain or from its text, the
// cursor past the second; false (the cursor anywhere) for any other form.
[[gnu::always_inline]] inline bool tx_pair(Cursor& c, int64_t& price, int64_t& size) noexcept {
  std::string_view pt, st;
  bool p_read = false;
  bool s_read = false;
  if (!json_text::decimal_or_text(c, pt, price, p_read) || !c.take(',') ||
      !json_text::decimal_or_text(c, st, size, s_read) || !c.take(']')) {
    return false;
  }
  if (!p_read) {
    const ParsedValue p = parse_fixed8(pt);
    if (!p.ok) return false;
    price = p.value;
  }
  if (!s_read) {
    const DecimalResult q = ::quovix::parse_decimal(st);
    if (!q.has_value) return false;
    size = q.value();
  }
  return true;
}

// Past a snapshot side's cut the walk looks at nothing; here only arrays of strings pass.
bool tx_strings(Cursor& c) noexcept {
  return json_text::elements(c, [&] {
    std::string_view t;
    return c.string(t);
  });
}

// "bids" or "asks": the side starts again; each level further from the touch.
bool tx_levels(Cursor& from, Levels& side, bool bids) noexcept {
  // Locals the compiler keeps in registers: the levels' stores cannot reach them.
  Cursor c = from;
  Levels s = side;
  s.count = 0;
  s.cut = false;
  int64_t last = 0;
  const bool read = json_text::elements(c, [&] {
    if (s.count == kExMdSideLevels) {
      s.cut = true;
      return tx_strings(c);
    }
    int64_t p = 0;
    int64_t q = 0;
    if (!c.take('[') || !tx_pair(c, p, q)) return false;
    if (s.count != 0 && (bids ? p >= last : p <= last)) return false;
    put_level(s.at, s.count++, p, q);
    last = p;
    return true;
  });
  if (!read) return false;
  from = c;
  side = s;
  return true;
}

// "changes": appended to those already read. ["buy",...] and ["sell",...] are matched by
// their literals.
bool tx_changes(Cursor& from, Frame& f) noexcept {
  Cursor c = from;
  ExMdSideList bids = f.bid_changes;
  ExMdSideList asks = f.ask_changes;
  const bool read = json_text::elements(c, [&] {
    ExMdSideList* side = nullptr;
    if (lit<R"(["buy",)">(c)) {
      side = &bids;
    } else if (lit<R"(["sell",)">(c)) {
      side = &asks;
    } else {
      return false;
    }
    int64_t p = 0;
    int64_t q = 0;
    if (!tx_pair(c, p, q)) return false;
    add_change(*side, p, q);
    return true;
  });
  if (!read) return false;
  from = c;
  f.bid_changes = bids;
  f.ask_changes = asks;
  return true;
}

// The members the reader takes, and those the venue sends that it skips.
enum class Member : uint8_t {
  Type,
  ProductId,
  Time,
  Bids,
  Asks,
  Changes,
  TradeId,
  Price,
  Size,
  Side,
  Message,
  Reason,
  Other
};

Member tx_member_of(std::string_view key) noexcept {
  switch (key.size()) {
    case 4:
      return key_eq<"type">(key)   ? Member::Type
             : key_eq<"time">(key) ? Member::Time
             : key_eq<"bids">(key) ? Member::Bids
             : key_eq<"asks">(key) ? Member::Asks
             : key_eq<"size">(key) ? Member::Size
             : key_eq<"side">(key) ? Member::Side
                                   : Member::Other;
    case 5:
      return key_eq<"price">(key) ? Member::Price : Member::Other;
    case 6:
      return key_eq<"reason">(key) ? Member::Reason : Member::Other;
    case 7:
      return key_eq<"changes">(key)   ? Member::Changes
             : key_eq<"message">(key) ? Member::Message
                                      : Member::Other;
    case 8:
      return key_eq<"trade_id">(key) ? Member::TradeId : Member::Other;
    case 10:
      return key_eq<"product_id">(key) ? Member::ProductId : Member::Other;
    case 13:
      return key_eq<"last_trade_id">(key) ? Member::TradeId : Member::Other;
    default:
      return Member::Other;
  }
}

// The key at the cursor and its ':'. The venue's keys are matched by their literals, so
// that the cursor moves by a length known when compiled; any other is read as a string.
[[gnu::always_inline]] inline bool tx_key(Cursor& c, Member& m) noexcept {
  if (!c.at('"')) return false;
  Cursor k{c.p + 1, c.end};
  bool known = false;
  switch (*k.p) {
    case 't':
      known = (lit<R"(type":)">(k) && (m = Member::Type, true)) ||
              (lit<R"(trade_id":)">(k) && (m = Member::TradeId, true)) ||
              (lit<R"(time":)">(k) && (m = Member::Time, true)) ||
              (lit<R"(taker_order_id":)">(k) && (m = Member::Other, true));
      break;
    case 'p':
      known = (lit<R"(product_id":)">(k) && (m = Member::ProductId, true)) ||
              (lit<R"(price":)">(k) && (m = Member::Price, true));
      break;
    case 's':
      known = (lit<R"(size":)">(k) && (m = Member::Size, true)) ||
              (lit<R"(side":)">(k) && (m = Member::Side, true)) ||
              (lit<R"(sequence":)">(k) && (m = Member::Other, true));
      break;
    case 'c':
      known = lit<R"(changes":)">(k) && (m = Member::Changes, true);
      break;
    case 'b':
      known = lit<R"(bids":)">(k) && (m = Member::Bids, true);
      break;
    case 'a':
      known = lit<R"(asks":)">(k) && (m = Member::Asks, true);
      break;
    case 'm':
      known = lit<R"(maker_order_id":)">(k) && (m = Member::Other, true);
      break;
    case 'l':
      known = lit<R"(last_trade_id":)">(k) && (m = Member::TradeId, true);
      break;
    default:
      break;
  }
  if (known) {
    c.p = k.p;
    return true;
  }
  std::string_view key;
  if (!c.string(key) || !c.take(':')) return false;
  m = tx_member_of(key);
  return true;
}

[[gnu::always_inline]] inline bool tx_text(Cursor& c, bool& has, std::string_view& out) noexcept {
  if (!c.string(out)) return false;
  has = true;
  return true;
}

// A member's value read as the walk reads it.
bool tx_value(Cursor& c, Frame& f, Member m) noexcept {
  switch (m) {
    case Member::Type: {
      // Only the types read here; the parser's walk takes the others.
      if (!tx_text(c, f.has_type, f.type)) return false;
      const Kind k = kind_of(f.type);
      return k != Kind::Other && k != Kind::Subscriptions && k != Kind::Error;
    }
    case Member::ProductId:
      return tx_text(c, f.has_product, f.product);
    case Member::Time:
      return tx_text(c, f.has_time, f.time);
    case Member::Bids:
      f.has_bids = true;
      return tx_levels(c, f.bids, true);
    case Member::Asks:
      f.has_asks = true;
      return tx_levels(c, f.asks, false);
    case Member::Changes:
      f.has_changes = true;
      return tx_changes(c, f);
    case Member::TradeId:
      if (!c.uint64(f.trade_id)) return false;
      f.has_trade_id = true;
      return true;
    case Member::Price:
      if (!json_text::decimal_or_text(c, f.price, f.price_value, f.price_read)) return false;
      f.has_price = true;
      return true;
    case Member::Size:
      if (!json_text::decimal_or_text(c, f.size, f.size_value, f.size_read)) return false;
      f.has_size = true;
      return true;
    case Member::Side:
      return tx_text(c, f.has_side, f.side);
    case Member::Message:
      return c.string(f.message);
    case Member::Reason:
      return c.string(f.reason);
    case Member::Other:
      break;
  }
  // Any other member: a string, or an unsigned integer such as "sequence".
  std::string_view v;
  uint64_t n = 0;
  return c.at('"') ? c.string(v) : c.uint64(n);
}

}  // namespace

bool scan_frame(Frame& f, std::size_t length, const char* text) noexcept {
  Cursor c{text, text + length};
  if (!c.take('{')) return false;
  for (;;) {
    Member m = Member::Other;
    if (!tx_key(c, m) || !tx_value(c, f, m)) return false;
    if (!c.take(',')) break;
  }
  return c.take('}') && c.p == c.end && f.has_type;
}

}  // namespace quovix::venues::coinbase::ex_md
