#include "md_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "venues/gate/row_values.hpp"

#include "md_common.hpp"

namespace quovix::venues::gate::md_text {
namespace {

using namespace md_detail;
using json_text::Cursor;
using json_text::key_eq;

constexpr std::string_view kMtObu = "futures.obu";
constexpr std::string_view kMtTrades = "futures.trades";

// A size written as a JSON number: a short whole number here, anything else through the
// parser path's own reader, so both give the same answer.
[[gnu::always_inline]] inline bool mt_size_number(std::string_view t, int64_t& magnitude,
                                                  bool& non_negative) noexcept {
  const bool neg = !t.empty() && t[0] == '-';
  const char* d = t.data() + (neg ? 1 : 0);
  const char* const e = t.data() + t.size();
  const auto n = e - d;
  if (n >= 1 && n <= 10 && (*d != '0' || n == 1)) {
    uint64_t v = 0;
    const char* q = d;
    for (; q < e && json_text::digit(*q); ++q) v = v * 10 + static_cast<unsigned>(*q - '0');
    if (q == e) {
      // Ten digits times 1e8 stays below 2^63.
      magnitude = static_cast<int64_t>(v) * kFixedScale;
      non_negative = !neg || v == 0;
      return true;
    }
  }
  return number_quantity(t, magnitude, non_negative);
}

// The plain decimal text the venue writes prices and sizes in: digits without a leading
// zero (or a single 0), then optionally a point and 1 to 8 digits, at most ten before the
// point (so the value fits). Anything else is false, for the general reader; what this
// reads, the general reader reads to the same value.
[[gnu::always_inline]] inline bool mt_plain_decimal(std::string_view t, int64_t& v) noexcept {
  static constexpr int64_t kScale[9] = {100'000'000, 10'000'000, 1'000'000, 100'000, 10'000,
                                        1'000,       100,        10,        1};
  const char* p = t.data();
  const char* const e = p + t.size();
  const char* const d = p;
  uint64_t whole = 0;
  for (; p < e && json_text::digit(*p); ++p) whole = whole * 10 + static_cast<unsigned>(*p - '0');
  const auto n = p - d;
  if (n == 0 || n > 10 || (n > 1 && *d == '0')) return false;
  uint64_t frac = 0;
  std::size_t places = 0;
  if (p < e) {
    if (*p++ != '.') return false;
    const char* const f = p;
    for (; p < e && json_text::digit(*p); ++p) frac = frac * 10 + static_cast<unsigned>(*p - '0');
    places = static_cast<std::size_t>(p - f);
    if (p != e || places == 0 || places > 8) return false;
  }
  v = static_cast<int64_t>(whole) * kFixedScale + static_cast<int64_t>(frac) * kScale[places];
  return true;
}

// A size: a text or a number.
[[gnu::always_inline]] inline bool mt_size(Cursor& c, int64_t& magnitude,
                                           bool& non_negative) noexcept {
  std::string_view t;
  if (c.at('"')) {
    if (json_text::plain_decimal(c, magnitude)) {
      non_negative = true;
      return true;
    }
    if (!c.string(t)) return false;
    if (mt_plain_decimal(t, magnitude)) {
      non_negative = true;
      return true;
    }
    return signed_decimal(t, magnitude, non_negative);
  }
  // The usual whole number of up to eight digits read in a word: the token would end at
  // the same byte, and mt_size_number read it to the same value.
  const bool neg = c.at('-');
  const char* const d = c.p + (neg ? 1 : 0);
  uint64_t v = 0;
  const unsigned n = json_text::digits8_padded(d, c.end, v);
  const char* const q = d + n;
  if (n != 0 && n < 8 && (*d != '0' || n == 1) && q < c.end &&
      (*q == ',' || *q == '}' || *q == ']')) {
    c.p = q;
    magnitude = static_cast<int64_t>(v) * kFixedScale;
    non_negative = !neg || v == 0;
    return true;
  }
  return c.token(t) && mt_size_number(t, magnitude, non_negative);
}

// A price text (parse_decimal's answer).
[[gnu::always_inline]] inline bool mt_price(std::string_view t, int64_t& v) noexcept {
  if (mt_plain_decimal(t, v)) return true;
  const DecimalResult r = parse_decimal(t);
  v = r.value();
  return r.has_value;
}

// [[price text, size, ...], ...] into out: the count, or -1 to give up (the parser path
// then reports what was wrong, or the overflow).
int mt_levels(Cursor& from, BookLevel* out, uint32_t room) noexcept {
  Cursor c = from;  // a local the compiler keeps in registers
  if (!c.take('[')) return -1;
  uint32_t n = 0;
  if (!c.take(']')) {
    for (;;) {
      if (n == kMaxSideLevels || n == room) return -1;
      std::string_view price;
      int64_t px = 0;
      if (!c.take('[')) return -1;
      if (!json_text::plain_decimal(c, px) && (!c.string(price) || !mt_price(price, px))) {
        return -1;
      }
      if (!c.take(',')) return -1;
      int64_t qty = 0;
      bool non_negative = true;
      if (!mt_size(c, qty, non_negative)) return -1;
      // Further elements of a level are passed over, as the parser's walk does.
      while (c.take(',')) {
        if (!c.skip(3)) return -1;
      }
      if (!c.take(']')) return -1;
      out[n++] = BookLevel{px, qty};
      if (c.take(',')) continue;
      if (c.take(']')) break;
      return -1;
    }
  }
  from = c;
  return static_cast<int>(n);
}

struct MtBook {
  int64_t t = 0;
  bool has_t = false;
  std::string_view s;
  bool has_s = false;
  bool has_u = false;
  bool full = false;
  uint64_t first = 0;
  uint64_t last = 0;
  int nb = -1;
  int na = -1;
  bool asks_first = false;
};

// The "result" object of a futures.obu frame, its levels written after the event head.
bool mt_obu(Cursor& from, const GateDecodeContext& ctx, MtBook& b) noexcept {
  Cursor c = from;  // a local the compiler keeps in registers
  BookLevel* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  const uint32_t room = mm_level_room(ctx);
  if (!c.take('{') || c.at('}')) return false;
  for (;;) {
    std::string_view key;
    if (!c.string(key) || !c.take(':')) return false;
    bool ok = true;
    if (key.size() == 1) {
      switch (key[0]) {
        case 't':
          ok = json_text::member_int64_padded(c, b.t);
          b.has_t = ok;
          break;
        case 's':
          ok = c.string(b.s);
          b.has_s = ok;
          break;
        case 'U':
          ok = json_text::member_uint64_padded(c, b.first);
          break;
        case 'u':
          ok = json_text::member_uint64_padded(c, b.last);
          b.has_u = ok;
          break;
        case 'b':
        case 'a': {
          const bool bids = key[0] == 'b';
          int& mine = bids ? b.nb : b.na;
          const int other = bids ? b.na : b.nb;
          if (mine >= 0) return false;
          const uint32_t before = other > 0 ? static_cast<uint32_t>(other) : 0;
          mine = mt_levels(c, levels + before, room - before);
          ok = mine >= 0;
          if (!bids && other < 0) b.asks_first = true;
          break;
        }
        default:
          ok = c.skip(2);
          break;
      }
    } else if (key_eq<"full">(key)) {
      b.full = c.literal("true");
      ok = b.full || c.literal("false");
    } else {
      ok = c.skip(2);
    }
    if (!ok) return false;
    if (c.take(',')) continue;
    if (c.take('}')) break;
    return false;
  }
  from = c;
  return b.has_s && b.has_u && (b.full || b.first != 0);
}

// The book event after the whole frame was read; false where the parser path would not
// publish it as it stands.
bool mt_book_event(GateDecodeContext& ctx, MtBook& b, GateDecodeResult& r) noexcept {
  const uint32_t bid_count = b.nb > 0 ? static_cast<uint32_t>(b.nb) : 0;
  const uint32_t ask_count = b.na > 0 ? static_cast<uint32_t>(b.na) : 0;
  int64_t exchange_ns = 0;
  if (!mm_time_ns(b.has_t ? b.t : ctx.time_ms, exchange_ns)) return false;
  const int32_t instrument = mm_find(ctx, mm_obu_contract(b.s));
  const uint32_t length = book_event_length(bid_count + ask_count);
  if (instrument < 0 || length > ctx.capacity) return false;
  mm_book_event(ctx, b.full, b.first, b.last, bid_count, ask_count, b.asks_first, exchange_ns,
                static_cast<uint32_t>(instrument), length);
  r = mm_events(r, b.full ? kPayloadBookSnapshot : kPayloadBookUpdate, length, 1);
  return true;
}

// A trade's members, in the order Gate writes them; Other is any key read past, Bad a key
// that does not read.
enum class MtTradeKey : uint8_t { Size, Id, CreateTime, CreateTimeMs, Price, Contract, Other, Bad };

// The key at the cursor and its ':'. The one expected next is matched whole as a literal
// (quotes, and the colon where it fits), which is the same test as reading the key and
// comparing it; anything else is read and told by its length and text.
[[gnu::always_inline]] inline MtTradeKey mt_trade_key(Cursor& c, MtTradeKey expect) noexcept {
  switch (expect) {
    case MtTradeKey::Size:
      if (json_text::lit<"\"size\":">(c)) return MtTradeKey::Size;
      break;
    case MtTradeKey::Id:
      if (json_text::lit<"\"id\":">(c)) return MtTradeKey::Id;
      break;
    case MtTradeKey::CreateTime:
      if (json_text::lit<"\"create_time\":">(c)) return MtTradeKey::CreateTime;
      break;
    case MtTradeKey::CreateTimeMs:
      if (json_text::lit<"\"create_time_ms\"">(c)) {
        return c.take(':') ? MtTradeKey::CreateTimeMs : MtTradeKey::Bad;
      }
      break;
    case MtTradeKey::Price:
      if (json_text::lit<"\"price\":">(c)) return MtTradeKey::Price;
      break;
    case MtTradeKey::Contract:
      if (json_text::lit<"\"contract\":">(c)) return MtTradeKey::Contract;
      break;
    default:
      break;
  }
  std::string_view key;
  if (!c.string(key) || !c.take(':')) return MtTradeKey::Bad;
  switch (key.size()) {
    case 2:
      return key_eq<"id">(key) ? MtTradeKey::Id : MtTradeKey::Other;
    case 4:
      return key_eq<"size">(key) ? MtTradeKey::Size : MtTradeKey::Other;
    case 5:
      return key_eq<"price">(key) ? MtTradeKey::Price : MtTradeKey::Other;
    case 8:
      return key_eq<"contract">(key) ? MtTradeKey::Contract : MtTradeKey::Other;
    case 11:
      return key_eq<"create_time">(key) ? MtTradeKey::CreateTime : MtTradeKey::Other;
    case 14:
      return key_eq<"create_time_ms">(key) ? MtTradeKey::CreateTimeMs : MtTradeKey::Other;
    default:
      return MtTradeKey::Other;
  }
}

// The "result" array of a futures.trades frame, an event per trade as it is read.
// untimed: a trade took the frame's time_ms, as far as it was read.
bool mt_trades(Cursor& from, const GateDecodeContext& ctx, std::size_t& bytes, uint32_t& count,
               bool& untimed) noexcept {
  Cursor c = from;  // a local the compiler keeps in registers
  if (!c.take('[')) return false;
  if (c.at(']')) return false;
  for (;;) {
    if (!c.take('{')) return false;
    uint64_t id = 0;
    int64_t time_ms = ctx.time_ms;
    bool timed = false;
    std::string_view price_text;
    std::string_view contract;
    int64_t price = 0;
    bool price_read = false;  // price holds the last "price", else price_text does
    int64_t qty = 0;
    bool non_negative = true;
    uint8_t got = 0;  // 1 price, 2 size, 4 contract
    if (!c.take('}')) {
      MtTradeKey expect = MtTradeKey::Size;
      for (;;) {
        const MtTradeKey key = mt_trade_key(c, expect);
        bool ok = true;
        switch (key) {
          case MtTradeKey::Size:
            ok = mt_size(c, qty, non_negative);
            got |= 2;
            break;
          case MtTradeKey::Id:
            ok = json_text::member_uint64_padded(c, id);
            break;
          case MtTradeKey::CreateTimeMs:
            ok = json_text::member_int64_padded(c, time_ms);
            timed = ok;
            break;
          case MtTradeKey::Price:
            price_read = json_text::plain_decimal(c, price);
            ok = price_read || c.string(price_text);
            got |= 1;
            break;
          case MtTradeKey::Contract:
            ok = c.string(contract);
            got |= 4;
            break;
          case MtTradeKey::Bad:
            return false;
          default:
            ok = c.skip(3);
            break;
        }
        if (!ok) return false;
        if (c.take(',')) {
          expect = static_cast<MtTradeKey>(static_cast<uint8_t>(key) + 1);
          continue;
        }
        if (c.take('}')) break;
        return false;
      }
    }
    if ((got & 1) != 0 && !price_read && !mt_price(price_text, price)) return false;
    int64_t exchange_ns = 0;
    if (!mm_time_ns(time_ms, exchange_ns)) return false;
    if (got == 7) {
      const int32_t instrument = mm_find(ctx, contract);
      if (instrument < 0 || ctx.capacity - bytes < kEventBytes) return false;
      untimed = untimed || !timed;
      // Only the bytes below reserved are written out, each stored in place: a record
      // built first and copied costs a byte-wise copy of its odd length per trade.
      uint8_t* const at = ctx.out + bytes;
      MarketDataHead h;
      std::memset(h.reserved0, 0, sizeof h.reserved0);
      h.header.length = kEventBytes;
      h.header.type = EventType::Trade;
      h.header.version = kEventVersion;
      h.header.venue = ctx.venue;
      h.header.flags = 0;
      h.header.instrument = static_cast<uint32_t>(instrument);
      h.sequence = id;
      h.exchange_ns = exchange_ns;
      h.receive_ns = ctx.recv_wall_ns;
      h.receive_tsc = static_cast<uint64_t>(ctx.recv_tsc);
      h.decode_ticks = 0;
      h.reserved1 = 0;
      std::memcpy(at, &h, sizeof h);
      const int64_t tail[3] = {price, qty, static_cast<int64_t>(id)};
      std::memcpy(at + offsetof(TradeEvent, price), tail, sizeof tail);
      at[offsetof(TradeEvent, side)] = non_negative ? 0 : 1;
      bytes += kEventBytes;
      ++count;
    }
    if (c.take(',')) continue;
    if (c.take(']')) break;
    return false;
  }
  from = c;
  return count != 0;
}

enum class MtKind : uint8_t { None, Book, Trades };

}  // namespace

bool read_frame(GateDecodeContext& ctx, std::size_t length, const char* text,
                GateDecodeResult& r) noexcept {
  if (ctx.out == nullptr) return false;
  Cursor c{text, text + length};
  if (!c.take('{') || c.at('}')) return false;
  ctx.time_ms = 0;
  std::string_view channel;
  std::string_view event;
  bool has_channel = false;
  bool has_event = false;
  bool has_time = false;
  bool time_after_result = false;
  MtKind kind = MtKind::None;
  MtBook book;
  std::size_t trade_bytes = 0;
  uint32_t trade_count = 0;
  bool untimed = false;
  for (;;) {
    std::string_view key;
    if (!c.string(key) || !c.take(':')) return false;
    bool ok = true;
    if (key_eq<"result">(key)) {
      if (kind != MtKind::None) return false;
      // Read as the frame's channel says, or as its shape suggests when the channel comes
      // later (checked then).
      if (c.at('{') && (!has_channel || channel == kMtObu)) {
        kind = MtKind::Book;
        ok = mt_obu(c, ctx, book);
      } else if (c.at('[') && (!has_channel || channel == kMtTrades)) {
        kind = MtKind::Trades;
        ok = mt_trades(c, ctx, trade_bytes, trade_count, untimed);
      } else {
        return false;
      }
    } else if (key_eq<"time_ms">(key)) {
      if (has_time) return false;
      ok = json_text::member_int64_padded(c, ctx.time_ms);
      has_time = true;
      time_after_result = kind != MtKind::None;
    } else if (key_eq<"channel">(key)) {
      if (has_channel) return false;
      ok = c.string(channel);
      has_channel = true;
    } else if (key_eq<"event">(key)) {
      if (has_event) return false;
      ok = c.string(event);
      has_event = true;
    } else {
      ok = c.skip(1);
    }
    if (!ok) return false;
    if (c.take(',')) continue;
    if (c.take('}')) break;
    return false;
  }
  if (c.p != c.end || (event != "update" && event != "all")) return false;
  GateDecodeResult read = r;
  read.channel = channel;
  if (kind == MtKind::Book && channel == kMtObu) {
    if (!mt_book_event(ctx, book, read)) return false;
  } else if (kind == MtKind::Trades && channel == kMtTrades && !(untimed && time_after_result)) {
    ctx.stats->trades += trade_count;
    read = mm_events(read, kPayloadTrades, trade_bytes, trade_count);
  } else {
    return false;
  }
  r = read;
  return true;
}

}  // namespace quovix::venues::gate::md_text
