// The text pass of the md reader: a frame in the compact form the venue writes, read in
// one forward scan straight from its text, the decimals read as they are met. It gives up
// (the parser then reads the frame from its start) at anything else: a blank, an escape or
// a byte outside printable ASCII in a string, a member value of a kind the venue does not
// send there, a channel other than "l2_data" and "market_trades", an error reply, a trade
// snapshot, a full batch, and every fault the reader names (the parser's walk decides
// those). What it accepts is JSON, so the parser's walk would read the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "advanced_md_common.hpp"
#include "quovix/venues/coinbase/advanced_md_frames.hpp"
#include "quovix/venues/text/json_cursor.hpp"

namespace quovix::venues::coinbase::adv_md {
namespace {

using json_text::Cursor;
using json_text::key_is;
using json_text::lit;

// A trade id string of 1 to 18 digits, read as parse_int reads it, the cursor past it;
// false (the cursor kept) for any other form.
[[gnu::always_inline]] inline bool mt_plain_id(Cursor& c, int64_t& v) noexcept {
  const char* const end = c.end;
  const char* p = c.p + 1;
  if (c.p >= end || *c.p != '"') return false;
  const char* const first = p;
  int64_t x = 0;
  while (p < end && json_text::digit(*p) && p - first < 19) x = x * 10 + (*p++ - '0');
  if (p == first || p - first > 18 || p >= end || *p != '"') return false;
  v = x;
  c.p = p + 1;
  return true;
}

// A member the reader does not use: only a string is taken.
[[gnu::always_inline]] inline bool mt_other(Cursor& c) noexcept {
  std::string_view v;
  return c.string(v);
}

// A level's members in any order, each a string; what is left to the caller.
[[gnu::always_inline]] inline bool mt_level_members(Cursor& c, std::string_view& side,
                                                    std::string_view& price, std::string_view& qty,
                                                    std::string_view& time) noexcept {
  bool has_side = false;
  const bool read = json_text::members(c, [&](std::string_view key) {
    std::string_view v;
    if (!c.string(v)) return false;
    if (key_is(key, "side")) {
      side = v;
      has_side = true;
    } else if (key_is(key, "price_level")) {
      price = v;
    } else if (key_is(key, "new_quantity")) {
      qty = v;
    } else if (key_is(key, "event_time")) {
      time = v;
    }
    return true;
  });
  return read && has_side;
}

// One level of "updates". The venue's own shape,
// {"side":"bid","event_time":"...","price_level":"...","new_quantity":"..."}, is matched
// by its literals and its decimals read as they are met; any other order of the members
// is read member by member.
[[gnu::always_inline]] inline bool mt_level(Cursor& c, L2Event& e,
                                            std::string_view& last_time) noexcept {
  if (!c.take('{')) return false;
  const char* const start = c.p;
  if (lit<R"("side":")">(c)) {
    const bool bid = lit<R"(bid",)">(c);
    std::string_view time, price, qty;
    int64_t p = 0;
    int64_t q = 0;
    bool p_read = false;
    bool q_read = false;
    if ((bid || lit<R"(offer",)">(c)) && lit<R"("event_time":)">(c) && c.string(time) &&
        lit<R"(,"price_level":)">(c) && json_text::decimal_or_text(c, price, p, p_read) &&
        lit<R"(,"new_quantity":)">(c) && json_text::decimal_or_text(c, qty, q, q_read) &&
        c.take('}')) {
      Side& s = bid ? e.bids : e.asks;
      // A level past a snapshot side's cut is not looked at.
      const bool ok = (s.cut && e.levels == BookType::Snapshot) ||
                      ((p_read || price_of(price, p)) && (q_read || qty_of(qty, q)));
      if (e.levels == BookType::Snapshot) return snapshot_level(s, bid, ok, p, q);
      if (!ok) return false;
      update_level(s, p, q);
      // Only the last time counts: read once, after the levels.
      if (!time.empty()) last_time = time;
      return true;
    }
    c.p = start;
  }
  std::string_view side, price, qty, time;
  if (!mt_level_members(c, side, price, qty, time)) return false;
  const bool bid = side == "bid";
  if (!bid && side != "offer") return false;
  Side& s = bid ? e.bids : e.asks;
  if (e.levels == BookType::Snapshot) return snapshot_level(s, bid, price, qty);
  if (!update_level(s, price, qty)) return false;
  if (!time.empty()) last_time = time;
  return true;
}

bool mt_levels(Cursor& from, Frame& f, L2Event& e) noexcept {
  Cursor c = from;  // a local the compiler keeps in registers
  start_levels(f, e);
  std::string_view last_time;
  if (!json_text::elements(c, [&] { return mt_level(c, e, last_time); })) return false;
  if (!last_time.empty()) e.exchange_ns = time_or_zero(last_time);
  from = c;
  return true;
}

// One "l2_data" event object: its result, and its product for an unknown one.
bool mt_l2_event(Cursor& c, Frame& f, L2& result, std::string_view& product) noexcept {
  L2Event e;
  if (!c.take('{')) return false;
  const bool read = json_text::members(c, [&](std::string_view key) {
    if (key_is(key, "type")) {
      std::string_view t;
      if (!c.string(t)) return false;
      e.type_seen = true;
      e.type = t == "snapshot" ? BookType::Snapshot
               : t == "update" ? BookType::Update
                               : BookType::Other;
      return true;
    }
    if (key_is(key, "product_id")) {
      if (!c.string(e.product)) return false;
      found_product(f, e);
      return true;
    }
    if (key_is(key, "updates")) {
      if (!e.type_seen || (e.type != BookType::Snapshot && e.type != BookType::Update)) {
        return false;
      }
      e.updates_seen = true;
      e.levels = e.type;
      return mt_levels(c, f, e);
    }
    return mt_other(c);
  });
  if (!read) return false;
  product = e.product;
  result = end_l2_event(f, e);
  return true;
}

bool mt_l2_events(Cursor& c, Frame& f) noexcept {
  return json_text::elements(c, [&] {
    const uint32_t before = f.r.instrument;
    f.r.instrument = kAdvNoInstrument;
    std::string_view product;
    L2 result = L2::Malformed;
    return mt_l2_event(c, f, result, product) &&
           take_l2_result(f, result, product, before) == Walk::Next;
  });
}

// One trade. The venue's own shape, {"trade_id":"...","product_id":"...","price":"...",
// "size":"...","side":"...","time":"..."}, is matched by its literals, its numbers read as
// they are met; any other order of the members is read member by member, each a string.
[[gnu::always_inline]] inline bool mt_trade(Cursor& c, Frame& f) noexcept {
  Trade t;
  if (!c.take('{')) return false;
  const char* const start = c.p;
  if (!(lit<R"("trade_id":)">(c) && ((t.id_read = mt_plain_id(c, t.id_value)) || c.string(t.id)) &&
        lit<R"(,"product_id":)">(c) && c.string(t.product) && lit<R"(,"price":)">(c) &&
        json_text::decimal_or_text(c, t.price, t.price_value, t.price_read) &&
        lit<R"(,"size":)">(c) && json_text::decimal_or_text(c, t.size, t.size_value, t.size_read) &&
        lit<R"(,"side":)">(c) && c.string(t.side) && lit<R"(,"time":)">(c) && c.string(t.time) &&
        c.take('}'))) {
    c.p = start;
    t = Trade{};
    const bool read = json_text::members(c, [&](std::string_view key) {
      std::string_view v;
      if (!c.string(v)) return false;
      if (key_is(key, "trade_id")) {
        t.id = v;
      } else if (key_is(key, "product_id")) {
        t.product = v;
      } else if (key_is(key, "price")) {
        t.price = v;
      } else if (key_is(key, "size")) {
        t.size = v;
      } else if (key_is(key, "side")) {
        t.side = v;
      } else if (key_is(key, "time")) {
        t.time = v;
      }
      return true;
    });
    if (!read) return false;
  }
  return write_trade(f, t) == Walk::Next;
}

bool mt_trade_events(Cursor& c, Frame& f) noexcept {
  return json_text::elements(c, [&] {
    if (!c.take('{')) return false;
    bool snapshot = false;
    return json_text::members(c, [&](std::string_view key) {
      if (key_is(key, "type")) {
        std::string_view t;
        if (!c.string(t)) return false;
        snapshot = t == "snapshot";
        return true;
      }
      // A snapshot's trades are skipped unread: the parser's walk does that.
      if (key_is(key, "trades"))
        return !snapshot && json_text::elements(c, [&] { return mt_trade(c, f); });
      return mt_other(c);
    });
  });
}

}  // namespace

bool scan_frame(Frame& f, std::size_t length, const char* text) noexcept {
  Cursor c{text, text + length};
  if (!c.take('{')) return false;
  const bool read = json_text::members(c, [&](std::string_view key) {
    if (key_is(key, "channel")) {
      std::string_view channel;
      if (!c.string(channel)) return false;
      f.channel = channel_of(channel);
      return f.channel == Channel::Book || f.channel == Channel::Trades;
    }
    if (key_is(key, "sequence_num")) {
      uint64_t v = 0;
      if (!c.uint64(v)) return false;
      f.r.has_sequence = true;
      f.r.sequence = v;
      return true;
    }
    if (key_is(key, "events")) {
      // Before the channel they are skipped by the parser's walk.
      if (f.channel == Channel::Book) return mt_l2_events(c, f);
      return f.channel == Channel::Trades && mt_trade_events(c, f);
    }
    if (key_is(key, "type") || key_is(key, "message")) return false;
    return mt_other(c);
  });
  return read && c.p == c.end;
}

}  // namespace quovix::venues::coinbase::adv_md
