// The md frame reader: one Frame filled either by the text pass over the compact form or
// by the parser's walk, then one decision that turns it into events and the result.

#include "venues/lighter/md_frames.hpp"

#include <cstring>
#include <limits>
#include <new>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/event_text.hpp"
#include "quovix/venues/events/md_event_head.hpp"
#include "quovix/venues/text/json_cursor.hpp"

namespace quovix::venues::lighter {
// Named, so that a unity build keeps these apart from the other readers' helpers.
namespace lt_md {
namespace {

namespace od = simdjson::ondemand;
using json_text::Cursor;
using json_text::key_eq;
using simdjson::SUCCESS;

static_assert(offsetof(TradeEvent, price) == 64 && offsetof(TradeEvent, qty) == 72);
static_assert(offsetof(TradeEvent, trade_id) == 80 && offsetof(TradeEvent, side) == 88);
static_assert(offsetof(BboEvent, bid_px) == 64 && offsetof(BboEvent, bid_qty) == 72);
static_assert(offsetof(BboEvent, ask_px) == 80 && offsetof(BboEvent, ask_qty) == 88);
static_assert(sizeof(TradeEvent) == 128 && sizeof(BboEvent) == 128);

constexpr std::string_view kSubscribedPrefix = "subscribed/";

// Everything the root object brings; decided on after its closing brace. Any fault sets
// broken: a frame is malformed whatever else it holds.
struct Frame {
  bool broken = false;
  bool has_type = false, has_channel = false, has_error = false;
  bool has_book = false, has_ticker = false, has_trades = false;
  bool has_bids = false, has_asks = false, has_nonce = false, has_begin = false;
  bool has_bid = false, has_ask = false;
  std::string_view type, channel, message;
  int64_t timestamp = 0;   // ms, 0 when not a valid integer
  int64_t updated_at = 0;  // us, likewise
  int64_t book_updated_at = 0;
  // Levels read per side, also past what the event holds (those are not stored).
  uint32_t nb = 0, na = 0;
  uint64_t nonce = 0, begin = 0;
  BookLevel bid{}, ask{};
  uint32_t trades = 0, trades_cut = 0, trades_unmapped = 0;
};

// What the readers of one frame share.
struct Ctx {
  const MdReader& reader;
  MdReceipt receipt;
  uint8_t* buffer;
};

// v x scale as ns; 0 when v is not above 0 or the product leaves 64 bits.
int64_t scaled(int64_t v, int64_t scale) noexcept {
  int64_t out = 0;
  if (v <= 0 || __builtin_mul_overflow(v, scale, &out)) return 0;
  return out;
}

bool starts_subscribed(const Frame& f) noexcept {
  return f.has_type && f.type.size() >= kSubscribedPrefix.size() &&
         std::memcmp(f.type.data(), kSubscribedPrefix.data(), kSubscribedPrefix.size()) == 0;
}

// One level of a side: stored while the event has room, counted always.
[[gnu::always_inline]] inline void add_level(Frame& f, uint8_t* buffer, bool bids, int64_t price,
                                             int64_t size) noexcept {
  uint32_t& n = bids ? f.nb : f.na;
  if (n < kMdSideLevels) {
    uint8_t* at = buffer + (bids ? kBookEventHeadBytes : kMdAskOffset) + std::size_t{n} * 16;
    event_store<int64_t>(at, 0, price);
    event_store<int64_t>(at, 8, size);
  }
  ++n;
}

struct TradeFields {
  bool has_price = false, has_size = false, has_market = false;
  int64_t price = 0, size = 0, market = 0, timestamp = 0;
  uint64_t trade_id = 0;
  bool maker_ask = false;
};

// A whole trade: its event behind those before (unless a book takes the buffer or the
// batch is full), or skipped for an unmapped market. False when it lacks a field.
bool add_trade(const Ctx& c, Frame& f, const TradeFields& t) noexcept {
  // A trade without an id is nothing the engine can tell apart.
  if (!t.has_price || !t.has_size || !t.has_market || t.market < 0 || t.trade_id == 0) {
    return false;
  }
  const uint32_t instrument = c.reader.instrument_of(static_cast<uint64_t>(t.market));
  if (instrument == kMdNoInstrument) {
    ++f.trades_unmapped;
    return true;
  }
  if (f.trades == kMdMaxTrades) {
    ++f.trades_cut;
    return true;
  }
  // A book anywhere in the frame wins: its levels already lie where the trades would go.
  if (!f.has_book) {
    uint8_t* e = c.buffer + std::size_t{f.trades} * 128;
    write_md_head(e, 128, EventType::Trade, 0, c.receipt, instrument, t.trade_id,
                  scaled(t.timestamp, 1'000'000));
    std::memset(e + 64, 0, 64);
    event_store<int64_t>(e, offsetof(TradeEvent, price), t.price);
    event_store<int64_t>(e, offsetof(TradeEvent, qty), t.size);
    event_store<uint64_t>(e, offsetof(TradeEvent, trade_id), t.trade_id);
    e[offsetof(TradeEvent, side)] = t.maker_ask ? 0 : 1;
  }
  ++f.trades;
  return true;
}

bool read_price(std::string_view t, int64_t& v) noexcept {
  if (t.empty()) return false;
  const DecimalResult r = ::quovix::parse_decimal(t);
  v = r.value();
  return r.has_value;
}

bool read_size(std::string_view t, int64_t& v) noexcept {
  if (t.empty()) return false;
  const DecimalResult r = ::quovix::parse_decimal_rounded(t);
  v = r.value();
  return r.has_value;
}

// ---- The text pass. It reads only the compact form (no blanks, no escapes, every value
// of the kind the venue sends) and gives up at anything else, the faults included: the
// parser's walk then reads the frame from its start and decides. What it accepts is JSON
// the walk fills the same Frame from.

// A price or size string: read plain as met, else from its text by rule.
[[gnu::always_inline]] inline bool tx_decimal(Cursor& c, int64_t& v, bool size) noexcept {
  std::string_view t;
  bool read = false;
  if (!json_text::decimal_or_text(c, t, v, read)) return false;
  return read || (size ? read_size(t, v) : read_price(t, v));
}

// An integer as Cursor::uint64 reads it (1 to 20 digits, no leading zero but 0, within 64
// bits, ending at ',', '}' or ']'), eight digits a step: the frame's padding makes the
// eight-byte reads safe.
[[gnu::always_inline]] inline bool tx_uint64(Cursor& c, uint64_t& v) noexcept {
  const char* const end = c.end;
  uint64_t x = 0;
  const unsigned n = json_text::digits8_padded(c.p, end, x);
  if (n == 0 || (n > 1 && *c.p == '0')) return false;
  const char* q = c.p + n;
  if (n == 8) {
    uint64_t more = 0;
    const unsigned k = json_text::digits8_padded(q, end, more);
    x = x * json_text::kPow10Upto8[k] + more;
    q += k;
    if (k == 8) {
      // Sixteen digits so far: four more at most, the last of them may leave 64 bits.
      const unsigned j = json_text::digits8_padded(q, end, more);
      if (j > 4 || __builtin_mul_overflow(x, json_text::kPow10Upto8[j], &x) ||
          __builtin_add_overflow(x, more, &x)) {
        return false;
      }
      q += j;
    }
  }
  if (q >= end || (*q != ',' && *q != '}' && *q != ']')) return false;
  c.p = q;
  v = x;
  return true;
}

// An integer as Cursor::int64 reads it: an optional minus sign, then as tx_uint64 within
// 64 bits signed.
[[gnu::always_inline]] inline bool tx_int64(Cursor& c, int64_t& v) noexcept {
  const bool neg = c.take('-');
  uint64_t x = 0;
  if (!tx_uint64(c, x)) return false;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (x > kMax + (neg ? 1 : 0)) return false;
  v = neg ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
  return true;
}

// A level in any member order, other members skipped.
bool tx_level_members(Cursor& c, int64_t& price, int64_t& size) noexcept {
  bool hp = false;
  bool hs = false;
  if (!c.take('{')) return false;
  const bool ok = json_text::members(c, [&](std::string_view k) {
    if (key_eq<"price">(k)) return hp = tx_decimal(c, price, false);
    if (key_eq<"size">(k)) return hs = tx_decimal(c, size, true);
    return c.skip(2);
  });
  return ok && hp && hs;
}

// The form the venue writes, {"price":"..","size":".."}, as two literals and two
// decimals; any other form from the level's start by its members.
[[gnu::always_inline]] inline bool tx_level(Cursor& c, int64_t& price, int64_t& size) noexcept {
  const char* const start = c.p;
  if (json_text::lit<"{\"price\":">(c) && tx_decimal(c, price, false) &&
      json_text::lit<",\"size\":">(c) && tx_decimal(c, size, true) && c.take('}')) {
    return true;
  }
  c.p = start;
  return tx_level_members(c, price, size);
}

// Count and cursor are locals, so that the level stores (bytes, which may alias
// anything) do not make the compiler reload them.
bool tx_side(Cursor& from, Frame& f, uint8_t* buffer, bool bids) noexcept {
  Cursor c = from;
  uint8_t* const at = buffer + (bids ? kBookEventHeadBytes : kMdAskOffset);
  uint32_t n = 0;
  const bool ok = json_text::elements(c, [&] {
    int64_t p = 0;
    int64_t q = 0;
    if (!tx_level(c, p, q)) return false;
    if (n < kMdSideLevels) {
      event_store<int64_t>(at, std::size_t{n} * 16, p);
      event_store<int64_t>(at, std::size_t{n} * 16 + 8, q);
    }
    ++n;
    return true;
  });
  if (!ok) return false;
  (bids ? f.nb : f.na) = n;
  (bids ? f.has_bids : f.has_asks) = true;
  from = c;
  return true;
}

bool tx_book(Cursor& c, Frame& f, uint8_t* buffer) noexcept {
  if (!c.take('{')) return false;
  f.has_book = true;
  return json_text::members(c, [&](std::string_view k) {
    if (key_eq<"bids">(k)) return tx_side(c, f, buffer, true);
    if (key_eq<"asks">(k)) return tx_side(c, f, buffer, false);
    if (key_eq<"nonce">(k)) return f.has_nonce = tx_uint64(c, f.nonce);
    if (key_eq<"begin_nonce">(k)) return f.has_begin = tx_uint64(c, f.begin);
    if (key_eq<"last_updated_at">(k)) return tx_int64(c, f.book_updated_at);
    return c.skip(1);
  });
}

// The form the venue writes a trade in, its members in the venue's order: each key one
// literal, each value read as tx_trades reads it. False at anything else.
[[gnu::always_inline]] inline bool tx_trade_form(Cursor& c, TradeFields& t) noexcept {
  using json_text::lit;
  if (!(lit<"{\"trade_id\":">(c) && tx_uint64(c, t.trade_id) && lit<",\"tx_hash\":">(c) &&
        c.skip(2) && lit<",\"type\":">(c) && c.skip(2) && lit<",\"market_id\":">(c) &&
        (t.has_market = tx_int64(c, t.market)) && lit<",\"size\":">(c) &&
        (t.has_size = tx_decimal(c, t.size, true)) && lit<",\"price\":">(c) &&
        (t.has_price = tx_decimal(c, t.price, false)) && lit<",\"usd_amount\":">(c) && c.skip(2) &&
        lit<",\"ask_id\":">(c) && c.skip(2) && lit<",\"bid_id\":">(c) && c.skip(2))) {
    return false;
  }
  // The two accounts, when the trade carries them.
  if (lit<",\"ask_account_id">(c) &&
      !(lit<"\":">(c) && c.skip(2) && lit<",\"bid_account_id">(c) && lit<"\":">(c) && c.skip(2))) {
    return false;
  }
  if (!lit<",\"is_maker_ask\":">(c)) return false;
  if (lit<"true">(c)) {
    t.maker_ask = true;
  } else if (!lit<"false">(c)) {
    return false;
  }
  return lit<",\"block_height\":">(c) && c.skip(2) && lit<",\"timestamp\":">(c) &&
         tx_int64(c, t.timestamp) && c.take('}');
}

bool tx_trades(Cursor& c, const Ctx& ctx, Frame& f) noexcept {
  f.has_trades = true;
  return json_text::elements(c, [&] {
    TradeFields t;
    const char* const start = c.p;
    if (tx_trade_form(c, t)) return add_trade(ctx, f, t);
    // Any other form from the trade's start by its members.
    c.p = start;
    t = TradeFields{};
    if (!c.take('{')) return false;
    const bool ok = json_text::members(c, [&](std::string_view k) {
      if (key_eq<"price">(k)) return t.has_price = tx_decimal(c, t.price, false);
      if (key_eq<"size">(k)) return t.has_size = tx_decimal(c, t.size, true);
      if (key_eq<"market_id">(k)) return t.has_market = tx_int64(c, t.market);
      if (key_eq<"timestamp">(k)) return tx_int64(c, t.timestamp);
      if (key_eq<"trade_id">(k)) return tx_uint64(c, t.trade_id);
      if (key_eq<"is_maker_ask">(k)) {
        if (json_text::lit<"true">(c)) return t.maker_ask = true;
        t.maker_ask = false;
        return json_text::lit<"false">(c);
      }
      return c.skip(2);
    });
    return ok && add_trade(ctx, f, t);
  });
}

// A ticker side: a level, or null.
bool tx_touch(Cursor& c, BookLevel& out, bool& has) noexcept {
  if (json_text::lit<"null">(c)) {
    has = false;
    return true;
  }
  has = tx_level(c, out.price, out.qty);
  return has;
}

bool tx_ticker(Cursor& c, Frame& f) noexcept {
  if (!c.take('{')) return false;
  f.has_ticker = true;
  return json_text::members(c, [&](std::string_view k) {
    if (key_eq<"a">(k)) return tx_touch(c, f.ask, f.has_ask);
    if (key_eq<"b">(k)) return tx_touch(c, f.bid, f.has_bid);
    return c.skip(1);
  });
}

// The form the venue writes a book frame in, its members in the venue's order: each key
// one literal, each value read as scan_frame and tx_book read it. False at anything else.
bool tx_book_form(const Ctx& ctx, Frame& f, Cursor& c) noexcept {
  using json_text::lit;
  if (!(lit<"{\"channel\":">(c) && (f.has_channel = c.string(f.channel)) &&
        lit<",\"offset\":">(c) && c.skip(0) && lit<",\"order_book\":">(c) &&
        lit<"{\"code\":">(c))) {
    return false;
  }
  f.has_book = true;
  return c.skip(1) && lit<",\"asks\":">(c) && tx_side(c, f, ctx.buffer, false) &&
         lit<",\"bids\":">(c) && tx_side(c, f, ctx.buffer, true) && lit<",\"offset\":">(c) &&
         c.skip(1) && lit<",\"nonce\":">(c) && (f.has_nonce = tx_uint64(c, f.nonce)) &&
         lit<",\"begin_nonce\":">(c) && (f.has_begin = tx_uint64(c, f.begin)) && c.take('}') &&
         lit<",\"timestamp\":">(c) && tx_int64(c, f.timestamp) && lit<",\"type\":">(c) &&
         (f.has_type = c.string(f.type)) && c.take('}') && c.p == c.end;
}

bool scan_frame(const Ctx& ctx, Frame& f, std::size_t length, const char* text) noexcept {
  Cursor c{text, text + length};
  if (tx_book_form(ctx, f, c)) return true;
  // Any other form from the start by its members.
  f = Frame{};
  c.p = text;
  if (!c.take('{')) return false;
  if (c.take('}')) return c.p == c.end;
  const bool ok = json_text::members(c, [&](std::string_view k) {
    switch (k.size()) {
      case 4:
        if (key_eq<"type">(k)) return f.has_type = c.string(f.type);
        break;
      case 5:
        // The venue's refusals are rare: the walk reads them.
        if (key_eq<"error">(k)) return false;
        break;
      case 6:
        if (key_eq<"trades">(k)) return tx_trades(c, ctx, f);
        if (key_eq<"ticker">(k)) return tx_ticker(c, f);
        break;
      case 7:
        if (key_eq<"channel">(k)) return f.has_channel = c.string(f.channel);
        break;
      case 9:
        if (key_eq<"timestamp">(k)) return tx_int64(c, f.timestamp);
        break;
      case 10:
        if (key_eq<"order_book">(k)) return tx_book(c, f, ctx.buffer);
        break;
      case 15:
        if (key_eq<"last_updated_at">(k)) return tx_int64(c, f.updated_at);
        break;
      case 18:
        if (k == "liquidation_trades") return tx_trades(c, ctx, f);
        break;
      default:
        break;
    }
    return c.skip(0);
  });
  return ok && c.p == c.end;
}

// ---- The parser's walk: every frame the text pass gave up on.

bool type_is(Frame& f, od::value& v, od::json_type want) noexcept {
  od::json_type t;
  if (v.type().get(t) != SUCCESS) {
    f.broken = true;
    return false;
  }
  return t == want;
}

bool text_of(Frame& f, od::value v, std::string_view& out) noexcept {
  if (!type_is(f, v, od::json_type::string) || v.get_string().get(out) != SUCCESS) {
    f.broken = true;
    return false;
  }
  return true;
}

// An integer that counts as 0 when it is not a valid one.
int64_t int_or_zero(Frame& f, od::value v) noexcept {
  int64_t x = 0;
  od::json_type t;
  if (v.type().get(t) != SUCCESS) {
    f.broken = true;
    return 0;
  }
  if (t != od::json_type::number || v.get_int64().get(x) != SUCCESS) return 0;
  return x;
}

bool uint_of(Frame& f, od::value v, uint64_t& out) noexcept {
  if (!type_is(f, v, od::json_type::number) || v.get_uint64().get(out) != SUCCESS) {
    f.broken = true;
    return false;
  }
  return true;
}

bool int_of(Frame& f, od::value v, int64_t& out) noexcept {
  if (!type_is(f, v, od::json_type::number) || v.get_int64().get(out) != SUCCESS) {
    f.broken = true;
    return false;
  }
  return true;
}

// Calls member(key, value) for each member of an object value; false (broken set) when
// it is not one or the parser fails.
template <class Member>
bool walk_object(Frame& f, od::value v, Member&& member) noexcept {
  od::object o;
  if (!type_is(f, v, od::json_type::object) || v.get_object().get(o) != SUCCESS) {
    f.broken = true;
    return false;
  }
  for (auto m : o) {
    od::field field;
    std::string_view key;
    if (std::move(m).get(field) != SUCCESS || field.unescaped_key().get(key) != SUCCESS) {
      f.broken = true;
      return false;
    }
    member(key, field.value());
    if (f.broken) return false;
  }
  return true;
}

template <class Element>
bool walk_array(Frame& f, od::value v, Element&& element) noexcept {
  od::array a;
  if (!type_is(f, v, od::json_type::array) || v.get_array().get(a) != SUCCESS) {
    f.broken = true;
    return false;
  }
  for (auto e : a) {
    od::value x;
    if (std::move(e).get(x) != SUCCESS) {
      f.broken = true;
      return false;
    }
    element(x);
    if (f.broken) return false;
  }
  return true;
}

void walk_decimal(Frame& f, od::value v, int64_t& out, bool& has, bool size) noexcept {
  std::string_view t;
  if (!text_of(f, v, t)) return;
  has = size ? read_size(t, out) : read_price(t, out);
  if (!has) f.broken = true;
}

bool walk_level(Frame& f, od::value v, BookLevel& out) noexcept {
  bool hp = false;
  bool hs = false;
  walk_object(f, v, [&](std::string_view k, od::value x) {
    if (k == "price") {
      walk_decimal(f, x, out.price, hp, false);
    } else if (k == "size") {
      walk_decimal(f, x, out.qty, hs, true);
    }
  });
  if (!hp || !hs) f.broken = true;
  return !f.broken;
}

void walk_side(Frame& f, od::value v, uint8_t* buffer, bool bids) noexcept {
  (bids ? f.nb : f.na) = 0;
  (bids ? f.has_bids : f.has_asks) = true;
  walk_array(f, v, [&](od::value x) {
    BookLevel l{};
    if (walk_level(f, x, l)) add_level(f, buffer, bids, l.price, l.qty);
  });
}

void walk_book(Frame& f, od::value v, uint8_t* buffer) noexcept {
  f.has_book = true;
  walk_object(f, v, [&](std::string_view k, od::value x) {
    if (k == "bids") {
      walk_side(f, x, buffer, true);
    } else if (k == "asks") {
      walk_side(f, x, buffer, false);
    } else if (k == "nonce") {
      f.has_nonce = uint_of(f, x, f.nonce);
    } else if (k == "begin_nonce") {
      f.has_begin = uint_of(f, x, f.begin);
    } else if (k == "last_updated_at") {
      f.book_updated_at = int_or_zero(f, x);
    }
  });
}

void walk_touch(Frame& f, od::value v, BookLevel& out, bool& has) noexcept {
  bool null = false;
  if (v.is_null().get(null) != SUCCESS) {
    f.broken = true;
    return;
  }
  has = !null && walk_level(f, v, out);
}

void walk_ticker(Frame& f, od::value v) noexcept {
  f.has_ticker = true;
  walk_object(f, v, [&](std::string_view k, od::value x) {
    if (k == "a") {
      walk_touch(f, x, f.ask, f.has_ask);
    } else if (k == "b") {
      walk_touch(f, x, f.bid, f.has_bid);
    }
  });
}

void walk_trades(const Ctx& c, Frame& f, od::value v) noexcept {
  f.has_trades = true;
  walk_array(f, v, [&](od::value x) {
    TradeFields t;
    walk_object(f, x, [&](std::string_view k, od::value m) {
      if (k == "price") {
        walk_decimal(f, m, t.price, t.has_price, false);
      } else if (k == "size") {
        walk_decimal(f, m, t.size, t.has_size, true);
      } else if (k == "market_id") {
        t.has_market = int_of(f, m, t.market);
      } else if (k == "timestamp") {
        t.timestamp = int_or_zero(f, m);
      } else if (k == "trade_id") {
        (void)uint_of(f, m, t.trade_id);
      } else if (k == "is_maker_ask") {
        if (!type_is(f, m, od::json_type::boolean) || m.get_bool().get(t.maker_ask) != SUCCESS) {
          f.broken = true;
        }
      }
    });
    if (!f.broken && !add_trade(c, f, t)) f.broken = true;
  });
}

void walk_error(Frame& f, od::value v) noexcept {
  f.has_error = true;
  f.message = {};
  od::json_type t;
  if (v.type().get(t) != SUCCESS) {
    f.broken = true;
    return;
  }
  if (t != od::json_type::object) return;
  walk_object(f, v, [&](std::string_view k, od::value x) {
    od::json_type xt;
    std::string_view s;
    if (k != "message") return;
    if (x.type().get(xt) != SUCCESS) {
      f.broken = true;
    } else if (xt == od::json_type::string) {
      if (x.get_string().get(s) == SUCCESS) {
        f.message = s;
      } else {
        f.broken = true;
      }
    }
  });
}

// Apart, so that the text pass does not pay for setting up the parser's objects.
[[gnu::noinline]] void walk_frame(MdReader& reader, const Ctx& c, Frame& f, std::size_t length,
                                  const char* text) noexcept {
  od::document doc;
  od::object root;
  if (length > reader.max_bytes ||
      reader.parser.iterate(text, length, length + kMdFramePadding).get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    f.broken = true;
    return;
  }
  for (auto m : root) {
    od::field field;
    std::string_view key;
    if (std::move(m).get(field) != SUCCESS || field.unescaped_key().get(key) != SUCCESS) {
      f.broken = true;
      return;
    }
    od::value v = field.value();
    if (key == "type") {
      f.has_type = text_of(f, v, f.type);
    } else if (key == "channel") {
      f.has_channel = text_of(f, v, f.channel);
    } else if (key == "timestamp") {
      f.timestamp = int_or_zero(f, v);
    } else if (key == "last_updated_at") {
      f.updated_at = int_or_zero(f, v);
    } else if (key == "order_book") {
      walk_book(f, v, c.buffer);
    } else if (key == "ticker") {
      walk_ticker(f, v);
    } else if (key == "trades" || key == "liquidation_trades") {
      walk_trades(c, f, v);
    } else if (key == "error") {
      walk_error(f, v);
    }
    if (f.broken) return;
  }
  // The object must end the text: a frame cut short or followed by more is broken.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) f.broken = true;
}

// ---- The decision.

[[gnu::noinline]] MdFrame outcome(MdOutcome o, MdPayload payload, uint32_t market = kMdNoMarket,
                                  uint32_t instrument = kMdNoInstrument) noexcept {
  MdFrame r;
  r.outcome = o;
  r.payload = payload;
  r.market = market;
  r.instrument = instrument;
  return r;
}

MdFrame malformed(MdReader& reader) noexcept {
  ++reader.counters.malformed;
  return outcome(MdOutcome::Malformed, MdPayload::None);
}

int64_t message_ns(const Frame& f) noexcept {
  const int64_t us = scaled(f.updated_at, 1000);
  return us != 0 ? us : scaled(f.timestamp, 1'000'000);
}

MdFrame decide_book(MdReader& reader, Frame& f, const MdReceipt& receipt,
                    uint8_t* buffer) noexcept {
  MdReaderCounters& n = reader.counters;
  const uint32_t market = f.has_channel ? channel_market(f.channel) : kMdNoMarket;
  const uint32_t instrument = reader.instrument_of(market);
  if (f.nb > kMdSideLevels || f.na > kMdSideLevels) {
    ++n.too_many_levels;
    return outcome(MdOutcome::TooManyLevels, MdPayload::Book, market, instrument);
  }
  const bool snapshot = starts_subscribed(f);
  // Without its ids a book event cannot be chained; an update needs where it starts.
  if (!f.has_bids || !f.has_asks || !f.has_nonce || (!snapshot && !f.has_begin)) {
    return malformed(reader);
  }
  if (instrument == kMdNoInstrument) {
    ++n.unmapped;
    return outcome(MdOutcome::Unmapped, MdPayload::Book, market);
  }
  if (f.na != 0 && f.nb != kMdSideLevels) {
    std::memmove(buffer + kBookEventHeadBytes + std::size_t{f.nb} * 16, buffer + kMdAskOffset,
                 std::size_t{f.na} * 16);
  }
  const int64_t book_ns = scaled(f.book_updated_at, 1000);
  const uint64_t first = snapshot ? f.nonce : f.begin + 1;
  const uint64_t prev = snapshot ? 0 : f.begin;
  const uint32_t length =
      write_book_head(buffer, snapshot ? EventType::BookSnapshot : EventType::BookUpdate,
                      snapshot ? kBookFlagSnapshot : 0, receipt, instrument,
                      book_ns != 0 ? book_ns : message_ns(f), f.nb, f.na, first, f.nonce, prev);
  ++(snapshot ? n.snapshots : n.updates);
  MdFrame r = outcome(MdOutcome::Events, MdPayload::Book, market, instrument);
  r.event_count = 1;
  r.event_bytes = length;
  return r;
}

MdFrame decide_ticker(MdReader& reader, const Frame& f, const MdReceipt& receipt,
                      uint8_t* buffer) noexcept {
  const uint32_t market = f.has_channel ? channel_market(f.channel) : kMdNoMarket;
  const uint32_t instrument = reader.instrument_of(market);
  if (instrument == kMdNoInstrument) {
    ++reader.counters.unmapped;
    return outcome(MdOutcome::Unmapped, MdPayload::Ticker, market);
  }
  write_md_head(buffer, 128, EventType::TopOfBook, 0, receipt, instrument, 0, message_ns(f));
  std::memset(buffer + 64, 0, 64);
  if (f.has_bid) {
    event_store<int64_t>(buffer, offsetof(BboEvent, bid_px), f.bid.price);
    event_store<int64_t>(buffer, offsetof(BboEvent, bid_qty), f.bid.qty);
  }
  if (f.has_ask) {
    event_store<int64_t>(buffer, offsetof(BboEvent, ask_px), f.ask.price);
    event_store<int64_t>(buffer, offsetof(BboEvent, ask_qty), f.ask.qty);
  }
  ++reader.counters.tickers;
  MdFrame r = outcome(MdOutcome::Events, MdPayload::Ticker, market, instrument);
  r.event_count = 1;
  r.event_bytes = 128;
  return r;
}

MdFrame decide(MdReader& reader, Frame& f, const MdReceipt& receipt, uint8_t* buffer) noexcept {
  MdReaderCounters& n = reader.counters;
  if (f.broken) return malformed(reader);
  if (f.has_error) {
    ++n.venue_errors;
    MdFrame r = outcome(MdOutcome::VenueError, MdPayload::None);
    r.message = f.message;
    return r;
  }
  // One payload per frame; a frame carrying more than one is read as its first here.
  if (f.has_book) return decide_book(reader, f, receipt, buffer);
  if (f.has_ticker) return decide_ticker(reader, f, receipt, buffer);
  if (f.has_trades) {
    n.trades_cut += f.trades_cut;
    n.trades_unmapped += f.trades_unmapped;
    MdFrame r = outcome(MdOutcome::Nothing, MdPayload::Trades);
    r.trades_cut = f.trades_cut;
    // The recent trades sent with a subscription are history, not news.
    if (starts_subscribed(f) || f.trades == 0) {
      ++n.nothing;
      return r;
    }
    ++n.trade_frames;
    n.trades += f.trades;
    r.outcome = MdOutcome::Events;
    r.event_count = f.trades;
    r.event_bytes = f.trades * 128;
    return r;
  }
  ++n.nothing;
  return outcome(MdOutcome::Nothing, MdPayload::None);
}

}  // namespace
}  // namespace lt_md

MdReader::MdReader(const std::vector<int32_t>& market_instruments, uint8_t venue_index,
                   std::size_t parser_bytes)
    : parser(parser_bytes),
      markets(&market_instruments),
      venue(venue_index),
      max_bytes(parser_bytes) {
  if (parser.allocate(parser_bytes, kMdParserDepth) != simdjson::SUCCESS) throw std::bad_alloc();
}

uint32_t MdReader::instrument_of(uint64_t market) const noexcept {
  if (market >= markets->size()) return kMdNoInstrument;
  const int32_t id = (*markets)[static_cast<std::size_t>(market)];
  return id < 0 ? kMdNoInstrument : static_cast<uint32_t>(id);
}

MdFrame read_md_frame(MdReader& reader, std::size_t length, const char* text, int64_t wall_ns,
                      uint64_t tsc, uint8_t* buffer, std::size_t capacity) noexcept {
  using namespace lt_md;
  ++reader.counters.frames;
  if (buffer == nullptr || capacity < kMdEventBytes) return malformed(reader);
  const Ctx ctx{reader, MdReceipt{reader.venue, wall_ns, tsc}, buffer};
  Frame f;
  // The compact form is read straight from the text; anything else, and every fault, by
  // the parser's walk from the start. Past the parser's size both paths refuse.
  if (reader.text_path && length <= reader.max_bytes && scan_frame(ctx, f, length, text)) {
    ++reader.counters.text_pass;
    return decide(reader, f, ctx.receipt, buffer);
  }
  f = Frame{};
  walk_frame(reader, ctx, f, length, text);
  return decide(reader, f, ctx.receipt, buffer);
}

uint32_t channel_market(std::string_view channel) noexcept {
  const std::size_t colon = channel.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == channel.size()) return kMdNoMarket;
  uint64_t v = 0;
  for (std::size_t i = colon + 1; i < channel.size(); ++i) {
    const char d = channel[i];
    if (d < '0' || d > '9') return kMdNoMarket;
    v = v * 10 + static_cast<uint64_t>(d - '0');
    if (v >= kMdNoMarket) return kMdNoMarket;
  }
  return static_cast<uint32_t>(v);
}

std::size_t write_md_subscription(std::string_view type, std::string_view channel, uint32_t market,
                                  char (&out)[kMdSubscriptionBytes]) noexcept {
  char digits[kIntMaxChars];
  const std::size_t nd = format_uint_digits(market, digits);
  constexpr std::string_view a = "{\"type\":\"";
  constexpr std::string_view b = "\",\"channel\":\"";
  constexpr std::string_view c = "\"}";
  const std::size_t total = a.size() + type.size() + b.size() + channel.size() + 1 + nd + c.size();
  if (total > kMdSubscriptionBytes) return 0;
  char* p = out;
  for (const std::string_view s : {a, type, b, channel}) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  *p++ = '/';
  std::memcpy(p, digits, nd);
  p += nd;
  std::memcpy(p, c.data(), c.size());
  return total;
}

}  // namespace quovix::venues::lighter
