#include "md_text.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/text/json_cursor.hpp"

namespace quovix::venues::okx::md_text {
namespace {

using json_text::Cursor;
using json_text::key_eq;

enum class MtChannel : uint8_t { None, Books, Bbo, Trades };

MtChannel mt_channel(std::string_view c) noexcept {
  if (key_eq<"books">(c) || key_eq<"books-l2-tbt">(c) || key_eq<"books50-l2-tbt">(c)) {
    return MtChannel::Books;
  }
  if (key_eq<"bbo-tbt">(c)) return MtChannel::Bbo;
  if (key_eq<"trades">(c)) return MtChannel::Trades;
  return MtChannel::None;
}

// A price or size string: its text and parse_fixed8's value of it. The plain form is
// read in the scan; any other text goes to parse_fixed8 itself.
[[gnu::always_inline]] inline bool mt_decimal(Cursor& c, std::string_view& text,
                                              int64_t& v) noexcept {
  if (c.p >= c.end || *c.p != '"') return false;
  const char* const s = c.p + 1;
  int64_t value = 0;
  const char* q = json_text::plain_fixed8_padded(s, c.end, value);
  if (q != nullptr && q < c.end && *q == '"') {
    text = std::string_view(s, static_cast<std::size_t>(q - s));
    v = value;
    c.p = q + 1;
    return true;
  }
  if (!c.string(text)) return false;
  const ParsedValue parsed = parse_fixed8(text);
  v = parsed.value;
  return parsed.ok;
}

// A string holding a decimal integer ("ts", "tradeId"), as parse_int reads it. Up to 15
// plain digits are read eight at a time; anything else goes to parse_int itself.
[[gnu::always_inline]] inline bool mt_int_text(Cursor& c, DecimalResult& v) noexcept {
  std::string_view t;
  if (!c.string(t)) return false;
  const char* const s = t.data();
  const char* const e = s + t.size();
  uint64_t hi = 0;
  uint64_t lo = 0;
  const unsigned n = json_text::digits8_padded(s, e, hi);
  const unsigned k = n == 8 ? json_text::digits8_padded(s + 8, e, lo) : 0;
  if (n != 0 && n + k == t.size() && k != 8) {
    v = DecimalResult::of(static_cast<int64_t>(hi * json_text::kPow10Upto8[k] + lo));
  } else {
    v = parse_int(t);
  }
  return true;
}

// A bare integer ("seqId", "checksum") as Cursor::int64 reads it: up to 15 digits eight
// at a time, a longer one by Cursor::int64 from the start.
[[gnu::always_inline]] inline bool mt_int64(Cursor& c, int64_t& v) noexcept {
  const char* const end = c.end;
  const bool neg = c.p < end && *c.p == '-';
  const char* const d = c.p + (neg ? 1 : 0);
  uint64_t hi = 0;
  uint64_t lo = 0;
  const unsigned n = json_text::digits8_padded(d, end, hi);
  const unsigned k = n == 8 ? json_text::digits8_padded(d + 8, end, lo) : 0;
  if (k == 8) return c.int64(v);
  const char* const q = d + n + k;
  if (n == 0 || (*d == '0' && n + k > 1) || q >= end || (*q != ',' && *q != '}' && *q != ']')) {
    return false;
  }
  const auto x = static_cast<int64_t>(hi * json_text::kPow10Upto8[k] + lo);
  v = neg ? -x : x;
  c.p = q;
  return true;
}

// [[price, size, ...], ...] into pairs (and texts when given): the count, or -1 to give
// up, a side past room included (the parser path then spills or refuses it).
int32_t mt_side(Cursor& from, BookLevel* pairs, LevelText* texts, uint32_t room) noexcept {
  Cursor c = from;  // a local the compiler keeps in registers
  if (!c.take('[')) return -1;
  uint32_t n = 0;
  if (!c.take(']')) {
    for (;;) {
      if (n == room || !c.take('[')) return -1;
      std::string_view px_text;
      std::string_view sz_text;
      int64_t px = 0;
      int64_t sz = 0;
      if (!mt_decimal(c, px_text, px) || !c.take(',') || !mt_decimal(c, sz_text, sz)) return -1;
      // The deprecated "0" and the order count: strings, not read.
      while (c.take(',')) {
        std::string_view rest;
        if (!c.string(rest)) return -1;
      }
      if (!c.take(']')) return -1;
      pairs[n] = BookLevel{px, sz};
      if (texts != nullptr) texts[n] = LevelText{px, px_text, sz_text, static_cast<uint8_t>(sz == 0)};
      ++n;
      if (c.take(',')) continue;
      if (c.take(']')) break;
      return -1;
    }
  }
  from = c;
  return static_cast<int32_t>(n);
}

// "data" of a books push: one object, to behind the array's ']'.
bool mt_books(Cursor& from, const MdParseContext& ctx, BooksFigures& b) noexcept {
  Cursor c = from;
  auto* bids = reinterpret_cast<BookLevel*>(ctx.events + kBookEventHeadBytes);
  BookLevel* asks = bids + kBookSideCap;
  int32_t na = -1;
  int32_t nb = -1;
  bool seen_ts = false;
  bool seen_checksum = false;
  bool seen_prev = false;
  bool seen_seq = false;
  if (!c.take('[') || !c.take('{')) return false;
  // The members in the order OKX writes them, matched as literals; anything else member
  // by member from the start.
  const Cursor head = c;
  DecimalResult ts;
  if (json_text::lit<"\"asks\":">(c) &&
      (na = mt_side(c, asks, ctx.levels + kBookSideCap, kBookSideCap)) >= 0 &&
      json_text::lit<",\"bids\":">(c) && (nb = mt_side(c, bids, ctx.levels, kBookSideCap)) >= 0 &&
      json_text::lit<",\"ts\":">(c) && mt_int_text(c, ts) &&
      json_text::lit<",\"checksum\":">(c) && mt_int64(c, b.checksum) &&
      json_text::lit<",\"prevSeqId\":">(c) && mt_int64(c, b.prev) &&
      json_text::lit<",\"seqId\":">(c) && mt_int64(c, b.seq) && json_text::lit<"}]">(c)) {
    b.ts = ts.has_value ? ts.value() : 0;
    b.bids = static_cast<uint32_t>(nb);
    b.asks = static_cast<uint32_t>(na);
    b.bids_cut = false;
    b.asks_cut = false;
    from = c;
    return true;
  }
  c = head;
  na = -1;
  nb = -1;
  b = BooksFigures{};
  const bool ok = json_text::members(c, [&](std::string_view key) noexcept {
    if (key_eq<"asks">(key)) {
      if (na >= 0) return false;
      na = mt_side(c, asks, ctx.levels + kBookSideCap, kBookSideCap);
      return na >= 0;
    }
    if (key_eq<"bids">(key)) {
      if (nb >= 0) return false;
      nb = mt_side(c, bids, ctx.levels, kBookSideCap);
      return nb >= 0;
    }
    if (key_eq<"ts">(key)) {
      DecimalResult ts;
      if (seen_ts || !mt_int_text(c, ts)) return false;
      seen_ts = true;
      b.ts = ts.has_value ? ts.value() : 0;
      return true;
    }
    bool* seen = key_eq<"checksum">(key)    ? &seen_checksum
                 : key_eq<"prevSeqId">(key) ? &seen_prev
                 : key_eq<"seqId">(key)     ? &seen_seq
                                            : nullptr;
    if (seen == nullptr || *seen) return false;
    *seen = true;
    return mt_int64(c, seen == &seen_checksum ? b.checksum : seen == &seen_prev ? b.prev : b.seq);
  });
  if (!ok || !c.take(']') || na < 0 || nb < 0 || !seen_prev || !seen_seq) return false;
  b.bids = static_cast<uint32_t>(nb);
  b.asks = static_cast<uint32_t>(na);
  from = c;
  return true;
}

struct MtTop {
  BookLevel bid;
  BookLevel ask;
  int64_t ts = 0;
  int64_t seq = 0;
};

// "data" of a bbo-tbt push: one object, a level or none a side.
bool mt_bbo(Cursor& from, MtTop& top) noexcept {
  Cursor c = from;
  BookLevel bids[2] = {};
  BookLevel asks[2] = {};
  int32_t na = -1;
  int32_t nb = -1;
  bool seen_ts = false;
  bool seen_seq = false;
  int64_t& ts = top.ts;
  int64_t& seq = top.seq;
  if (!c.take('[') || !c.take('{')) return false;
  // In the order OKX writes them first, as in mt_books.
  const Cursor head = c;
  DecimalResult t;
  if (json_text::lit<"\"asks\":">(c) && (na = mt_side(c, asks, nullptr, 2)) >= 0 &&
      json_text::lit<",\"bids\":">(c) && (nb = mt_side(c, bids, nullptr, 2)) >= 0 &&
      json_text::lit<",\"ts\":">(c) && mt_int_text(c, t) && json_text::lit<",\"seqId\":">(c) &&
      mt_int64(c, seq) && json_text::lit<"}]">(c)) {
    ts = t.has_value ? t.value() : 0;
    top.bid = nb > 0 ? bids[0] : BookLevel{};
    top.ask = na > 0 ? asks[0] : BookLevel{};
    if (seq < 0) seq = 0;
    from = c;
    return true;
  }
  c = head;
  na = -1;
  nb = -1;
  seq = 0;
  const bool ok = json_text::members(c, [&](std::string_view key) noexcept {
    if (key_eq<"asks">(key)) {
      if (na >= 0) return false;
      na = mt_side(c, asks, nullptr, 2);
      return na >= 0;
    }
    if (key_eq<"bids">(key)) {
      if (nb >= 0) return false;
      nb = mt_side(c, bids, nullptr, 2);
      return nb >= 0;
    }
    if (key_eq<"ts">(key)) {
      DecimalResult t;
      if (seen_ts || !mt_int_text(c, t)) return false;
      seen_ts = true;
      ts = t.has_value ? t.value() : 0;
      return true;
    }
    if (!key_eq<"seqId">(key) || seen_seq || !mt_int64(c, seq)) return false;
    seen_seq = true;
    return true;
  });
  if (!ok || !c.take(']') || na < 0 || nb < 0) return false;
  top.bid = nb > 0 ? bids[0] : BookLevel{};
  top.ask = na > 0 ? asks[0] : BookLevel{};
  if (seq < 0) seq = 0;
  from = c;
  return true;
}

// "data" of a trades push: an event per trade as it is read, every one fitting; n the
// count.
bool mt_trades(Cursor& from, const MdParseContext& ctx, uint32_t& n) noexcept {
  Cursor c = from;
  if (!c.take('[') || c.at(']')) return false;
  n = 0;
  do {
    if (ctx.capacity < (std::size_t{n} + 1) * kEventBytes || !c.take('{')) return false;
    DecimalResult id;
    DecimalResult ts;
    std::string_view px_text;
    std::string_view sz_text;
    std::string_view side;
    int64_t px = 0;
    int64_t sz = 0;
    uint8_t got = 0;  // 1 tradeId, 2 px, 4 sz, 8 side, 16 ts
    // The members in the order OKX writes them, each matched as a literal; else (or for
    // what follows them) member by member.
    const Cursor head = c;
    std::string_view inst;
    bool closed = false;
    if (json_text::lit<"\"instId\":">(c) && c.string(inst) &&
        json_text::lit<",\"tradeId\":">(c) && mt_int_text(c, id) &&
        json_text::lit<",\"px\":">(c) && mt_decimal(c, px_text, px) &&
        json_text::lit<",\"sz\":">(c) && mt_decimal(c, sz_text, sz) &&
        json_text::lit<",\"side\":">(c) && c.string(side) && json_text::lit<",\"ts\":">(c) &&
        mt_int_text(c, ts)) {
      got = 31;
      closed = c.take('}');
      if (!closed && !c.take(',')) return false;
    } else {
      c = head;
      id = DecimalResult{};
      ts = DecimalResult{};
      got = 0;
    }
    const bool ok = closed ||
                    json_text::members(c, [&](std::string_view key) noexcept {
      uint8_t bit = 0;
      bool read = false;
      if (key_eq<"tradeId">(key)) {
        bit = 1;
        read = mt_int_text(c, id);
      } else if (key_eq<"px">(key)) {
        bit = 2;
        read = mt_decimal(c, px_text, px);
      } else if (key_eq<"sz">(key)) {
        bit = 4;
        read = mt_decimal(c, sz_text, sz);
      } else if (key_eq<"side">(key)) {
        bit = 8;
        read = c.string(side);
      } else if (key_eq<"ts">(key)) {
        bit = 16;
        read = mt_int_text(c, ts);
      } else {
        return c.skip(3);  // "instId", "count" and the rest, not read
      }
      if (!read || (got & bit) != 0) return false;
      got |= bit;
      return true;
    });
    if (!ok || (got & 15) != 15 || !id.has_value) return false;
    trade_event(ctx, n, static_cast<uint64_t>(id.value()), ts.has_value ? ts.value() : 0, px, sz,
                side == "sell");
    ++n;
  } while (c.take(','));
  if (!c.take(']')) return false;
  from = c;
  return true;
}

}  // namespace

bool read_frame(MdFeedState& state, std::size_t length, const char* text, int64_t recv_ns,
                int64_t recv_tsc, uint8_t* events, std::size_t capacity,
                MdParseResult& r) noexcept {
  if (events == nullptr) return false;
  Cursor c{text, text + length};
  if (!json_text::lit<"{\"arg\":{">(c)) return false;
  std::string_view channel;
  std::string_view inst_id;
  if (!json_text::members(c, [&](std::string_view key) noexcept {
        std::string_view* to = key_eq<"channel">(key)  ? &channel
                               : key_eq<"instId">(key) ? &inst_id
                                                       : nullptr;
        return to != nullptr && to->data() == nullptr && c.string(*to);
      })) {
    return false;
  }
  // "action" (books only) before "data", "data" last.
  std::string_view action;
  for (;;) {
    std::string_view key;
    if (!c.take(',') || !c.string(key) || !c.take(':')) return false;
    if (key_eq<"data">(key)) break;
    if (!key_eq<"action">(key) || action.data() != nullptr || !c.string(action)) return false;
  }
  // key_eq reads from the view's start: none of these may be a null view.
  if (channel.data() == nullptr || inst_id.data() == nullptr) return false;
  const MtChannel route = mt_channel(channel);
  if (route == MtChannel::None) return false;
  bool snapshot = false;
  if (route == MtChannel::Books) {
    if (action.data() == nullptr) return false;
    snapshot = key_eq<"snapshot">(action);
    if ((!snapshot && !key_eq<"update">(action)) || capacity < kMaxBookEventBytes) return false;
  } else if (capacity < kEventBytes) {
    return false;
  }
  const int32_t instrument = state.instruments->find(state.venue, inst_id);
  if (instrument < 0) return false;
  // Member by member: the braced form was built by clearing the whole record first.
  MdParseContext ctx;
  ctx.stats = &state.stats;
  ctx.overflow = &state.parser.overflow;
  ctx.instrument = instrument;
  ctx.venue = state.venue;
  ctx.recv_ns = recv_ns;
  ctx.recv_tsc = recv_tsc;
  ctx.events = events;
  ctx.capacity = capacity;
  ctx.levels = state.levels;
  ctx.level_capacity = kLevelTextEntries;
  ctx.level_count = &state.level_count;
  ctx.bid_count = &state.bid_count;

  // Nothing is counted or published before the frame's end is seen.
  switch (route) {
    case MtChannel::Books: {
      BooksFigures b;
      if (!mt_books(c, ctx, b) || !c.take('}') || c.p != c.end) return false;
      books_event(ctx, snapshot, b, r);
      return true;
    }
    case MtChannel::Bbo: {
      MtTop top;
      if (!mt_bbo(c, top) || !c.take('}') || c.p != c.end) return false;
      bbo_event(ctx, top.bid, top.ask, top.ts, top.seq);
      ++state.stats.tops;
      r.status = kMdEvents;
      r.kind = kMdKindTopOfBook;
      r.bytes = kEventBytes;
      r.events = 1;
      return true;
    }
    default: {
      uint32_t n = 0;
      if (!mt_trades(c, ctx, n) || !c.take('}') || c.p != c.end) return false;
      state.stats.trades += n;
      r.status = kMdEvents;
      r.kind = kMdKindTrades;
      r.bytes = n * kEventBytes;
      r.events = n;
      return true;
    }
  }
}

}  // namespace quovix::venues::okx::md_text
