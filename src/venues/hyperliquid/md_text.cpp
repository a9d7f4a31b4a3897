// The text path of the md reader (see md_common.hpp): l2Book, bbo and trades frames read
// straight from their text, skipping the parser's indexing and its walks.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "quovix/venues/text/plain_decimal.hpp"

#include "md_common.hpp"

namespace quovix::venues::hyperliquid::md_detail {
namespace {

using json_text::Cursor;
using json_text::key_is;

// A "time" or "tid" scalar, read as the parser's path reads it.
[[gnu::always_inline]] inline bool mt_int(Cursor& c, int64_t& v) noexcept {
  std::string_view t;
  return c.token(t) && json_text::plain_int(t, v);
}
[[gnu::always_inline]] inline bool mt_uint(Cursor& c, uint64_t& v) noexcept {
  std::string_view t;
  return c.token(t) && json_text::plain_uint(t, v);
}

// An object from its '{' to its '}': member(key) reads each member's value at the cursor.
// False (give up) when a member does, or for an empty object (never one the venue sends).
template <class Member>
[[gnu::always_inline]] inline bool mt_object(Cursor& c, Member&& member) noexcept {
  if (!c.take('{') || c.at('}')) return false;
  for (;;) {
    std::string_view key;
    if (!c.string(key) || !c.take(':') || !member(key)) return false;
    if (!c.take(',')) return c.take('}');
  }
}

[[gnu::always_inline]] inline bool mt_price(std::string_view t, int64_t& v) noexcept {
  if (json_text::plain_fixed8(t.data(), t.data() + t.size(), v) == t.data() + t.size()) return true;
  const DecimalResult r = parse_decimal(t);
  v = r.value();
  return r.has_value;
}
[[gnu::always_inline]] inline bool mt_size(std::string_view t, int64_t& v) noexcept {
  if (json_text::plain_fixed8(t.data(), t.data() + t.size(), v) == t.data() + t.size()) return true;
  const DecimalResult r = parse_decimal_rounded(t);
  v = r.value();
  return r.has_value;
}

// The literal (at most 16 characters) stands at p, before end: two masked loads (the
// padding behind the frame makes them safe), where a memcmp of such a length is a call.
template <std::size_t N>
[[gnu::always_inline]] inline bool mt_at(const char* p, const char* end,
                                         const char (&lit)[N]) noexcept {
  constexpr std::size_t n = N - 1;
  static_assert(n >= 1 && n <= 16);
  if (end - p < static_cast<std::ptrdiff_t>(n)) return false;
  uint64_t a[2];
  uint64_t l[2] = {0, 0};
  std::memcpy(a, p, sizeof a);
  std::memcpy(l, lit, n);
  constexpr uint64_t m0 = json_text::low_bytes(n);
  constexpr uint64_t m1 = n > 8 ? json_text::low_bytes(n - 8) : 0;
  return (((a[0] ^ l[0]) & m0) | ((a[1] ^ l[1]) & m1)) == 0;
}

// Two texts of the frame are the same; short ones by two masked loads (the padding behind
// the frame makes them safe), where a compare of unknown length is a call.
[[gnu::always_inline]] inline bool mt_same(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.data(), 16);
  const uint64_t m0 = json_text::low_bytes(a.size());
  const uint64_t m1 = a.size() > 8 ? json_text::low_bytes(a.size() - 8) : 0;
  return (((x[0] ^ y[0]) & m0) | ((x[1] ^ y[1]) & m1)) == 0;
}

// A level in the venue's own form, {"px":"..","sz":"..","n":..}, plain decimals and a
// digit count, read in one pass; false (the cursor untouched) for any other, which
// mt_level then reads from the same place.
[[gnu::always_inline]] inline bool mt_level_fast(Cursor& c, BookLevel& out) noexcept {
  const char* p = c.p;
  const char* const end = c.end;
  if (!mt_at(p, end, R"({"px":")")) return false;
  int64_t px = 0;
  p = json_text::plain_fixed8(p + 7, end, px);
  if (p == nullptr || !mt_at(p, end, R"(","sz":")")) return false;
  int64_t sz = 0;
  p = json_text::plain_fixed8(p + 8, end, sz);
  if (p == nullptr || !mt_at(p, end, "\"")) return false;
  ++p;
  if (mt_at(p, end, R"(,"n":)")) {
    const char* const d = p += 5;
    while (p < end && json_text::digit(*p)) ++p;
    if (p == d) return false;
  }
  if (!mt_at(p, end, "}")) return false;
  c.p = p + 1;
  out = BookLevel{px, sz};
  return true;
}

// One {"px":"..","sz":"..",..} level; other members may be strings or scalars only.
[[gnu::always_inline]] inline bool mt_level(Cursor& c, BookLevel& out) noexcept {
  if (mt_level_fast(c, out)) return true;
  std::string_view px;
  std::string_view sz;
  uint8_t got = 0;
  const bool ok = mt_object(c, [&](std::string_view key) {
    if (key_is(key, "px")) return md_once(got, 1) && c.string(px);
    if (key_is(key, "sz")) return md_once(got, 2) && c.string(sz);
    return c.skip(4);
  });
  return ok && got == 3 && mt_price(px, out.price) && mt_size(sz, out.qty);
}

// One side into out: the count, or -1 to give up (the parser's path then reports what was
// wrong, or the overflow).
int mt_levels(Cursor& from, BookLevel* out, uint32_t room) noexcept {
  Cursor c = from;  // a local the compiler keeps in registers
  if (!c.take('[')) return -1;
  uint32_t n = 0;
  if (!c.take(']')) {
    do {
      if (n == kMaxSideLevels || n == room || !mt_level(c, out[n])) return -1;
      ++n;
    } while (c.take(','));
    if (!c.take(']')) return -1;
  }
  from = c;
  return static_cast<int>(n);
}

// An l2Book or bbo "data" object: "coin", "time" and its array ("levels" or "bbo"), which
// array(c) reads.
struct MtData {
  std::string_view coin;
  int64_t time_ms = 0;
  uint8_t got = 0;  // 1 coin, 2 time, 4 the array
};

template <std::size_t N, class Array>
[[gnu::always_inline]] inline bool mt_data(Cursor& from, const char (&array_key)[N], MtData& d,
                                           Array&& array) noexcept {
  Cursor c = from;
  const bool ok = mt_object(c, [&](std::string_view key) {
    const uint8_t bit = key_is(key, "coin")      ? 1
                        : key_is(key, "time")    ? 2
                        : key_is(key, array_key) ? 4
                                                 : 0;
    if (!md_once(d.got, bit)) return false;
    switch (bit) {
      case 1:
        return c.string(d.coin);
      case 2:
        return mt_int(c, d.time_ms);
      case 4:
        return array(c);
      default:
        return c.skip(2);
    }
  });
  if (!ok || (d.got & 4) == 0) return false;
  from = c;
  return true;
}

struct MtBook {
  MtData data;
  int nb = -1;
  int na = -1;
};

// The "data" object of an l2Book frame, its levels written behind the event head.
bool mt_book(Cursor& c, const HyperliquidDecodeContext& ctx, MtBook& b) noexcept {
  BookLevel* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  const uint32_t room = md_level_room(ctx);
  return mt_data(c, "levels", b.data, [&](Cursor& a) {
    bool ok = a.take('[') && (b.nb = mt_levels(a, levels, room)) >= 0 && a.take(',') &&
              (b.na = mt_levels(a, levels + b.nb, room - static_cast<uint32_t>(b.nb))) >= 0;
    while (ok && a.take(',')) ok = a.skip(3);
    return ok && a.take(']');
  });
}

bool mt_book_event(HyperliquidDecodeContext& ctx, const MtBook& b,
                   HyperliquidDecodeResult& r) noexcept {
  const MtData& d = b.data;
  int64_t exchange_ns = 0;
  if (d.coin.empty() || (d.got & 2) == 0 || d.time_ms < 1 ||
      !venue_ms_to_ns(d.time_ms, exchange_ns)) {
    return false;
  }
  const uint32_t instrument = ctx.lookup->find(d.coin);
  const auto bids = static_cast<uint32_t>(b.nb);
  const auto asks = static_cast<uint32_t>(b.na);
  if (instrument == kNoInstrumentIndex || book_event_length(bids + asks) > ctx.capacity) {
    return false;
  }
  const uint32_t length = md_write_book(ctx, instrument, d.time_ms, exchange_ns, bids, asks);
  r = md_events(r, kPayloadBook, length, 1);
  return true;
}

struct MtBbo {
  MtData data;
  BookLevel sides[2] = {{0, 0}, {0, 0}};  // bid, ask
};

// The "data" object of a bbo frame: two elements, each null or a level.
bool mt_bbo(Cursor& c, MtBbo& b) noexcept {
  return mt_data(c, "bbo", b.data, [&](Cursor& a) {
    bool ok = a.take('[');
    for (int i = 0; ok && i < 2; ++i) {
      ok = (a.at('n') ? a.literal("null") : mt_level(a, b.sides[i])) && a.take(i == 0 ? ',' : ']');
    }
    return ok;
  });
}

bool mt_bbo_event(HyperliquidDecodeContext& ctx, const MtBbo& b,
                  HyperliquidDecodeResult& r) noexcept {
  const MtData& d = b.data;
  int64_t exchange_ns = 0;
  if (d.coin.empty() || !venue_ms_to_ns(d.time_ms, exchange_ns)) return false;
  const uint32_t instrument = ctx.lookup->find(d.coin);
  if (instrument == kNoInstrumentIndex || ctx.capacity < kEventBytes) return false;
  md_write_ticker(ctx, ctx.out, instrument, d.time_ms, exchange_ns, b.sides[0], b.sides[1]);
  ++ctx.stats->ticker_events;
  r = md_events(r, kPayloadTicker, kEventBytes, 1);
  return true;
}

// No member initialisers: the fast reader sets every field, and a record cleared for each
// trade costs a string store.
struct MtTrade {
  std::string_view coin;
  std::string_view side;
  std::string_view px;
  std::string_view sz;
  int64_t time_ms;
  uint64_t tid;
  int64_t price;  // with parsed: px and sz as read
  int64_t size;
  bool parsed;
};

// Eight ASCII digits, the first in the lowest byte, as their value: pairs, then fours,
// then the two halves, each step one multiply.
[[gnu::always_inline]] inline uint64_t mt_eight(uint64_t w) noexcept {
  w &= 0x0F0F0F0F0F0F0F0FULL;
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFULL;
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFULL;
  return (w * 10000 + (w >> 32)) & 0xFFFFFFFFULL;
}

// The k (1 to 8) digits at p, behind zeros, as an eight-digit word.
[[gnu::always_inline]] inline uint64_t mt_word(const char* p, std::size_t k) noexcept {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr uint64_t kZeros = 0x3030303030303030ULL;
  return k == 8 ? w : (w << (8 * (8 - k))) | (kZeros >> (8 * k));
}

// Up to max (at most 19) digits from p, no leading zero but a lone 0, ending at stop: where
// they end, or null. Within 19 digits the value stays below 2^64. The run is found sixteen
// bytes at once and read eight digits to a chain of three multiplies, where a digit at a
// time is a chain of up to twenty.
[[gnu::always_inline]] inline const char* mt_digits(const char* p, const char* end, std::size_t max,
                                                    char stop, uint64_t& v) noexcept {
  const auto left = static_cast<std::size_t>(end - p);
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmplt_epi8(w, _mm_set1_epi8('0')), _mm_cmpgt_epi8(w, _mm_set1_epi8('9')))));
  n = static_cast<std::size_t>(__builtin_ctz(other | 0x10000u));
  if (n > left) n = left;
#endif
  if (n == 16 || n == 0) {
    n = 0;
    while (n < left && json_text::digit(p[n])) ++n;
  }
  if (n == 0 || n > max || (n > 1 && *p == '0') || n == left || p[n] != stop) return nullptr;
  if (n <= 8) {
    v = mt_eight(mt_word(p, n));
  } else if (n <= 16) {
    v = mt_eight(mt_word(p, n - 8)) * 100'000'000 + mt_eight(mt_word(p + n - 8, 8));
  } else {
    uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x = x * 10 + static_cast<unsigned>(p[i] - '0');
    v = x;
  }
  return p + n;
}

// A trade in the venue's own form and member order,
//   {"coin":"..","side":"B","px":"..","sz":"..","time":..,"hash":"..","tid":..,
//    "users":["..",".."]}
// plain decimals, a time of at most 18 digits and a tid of at most 19; false for any other
// (the cursor then stands anywhere: the caller goes back).
[[gnu::always_inline]] inline bool mt_trade_fast(Cursor& c, MtTrade& t) noexcept {
  std::string_view hash;
  std::string_view user;
  if (!mt_at(c.p, c.end, R"({"coin":)")) return false;
  c.p += 8;
  if (!c.string(t.coin) || !mt_at(c.p, c.end, R"(,"side":)")) return false;
  c.p += 8;
  if (!c.string(t.side) || !mt_at(c.p, c.end, R"(,"px":")")) return false;
  const char* p = c.p + 7;
  const char* q = json_text::plain_fixed8(p, c.end, t.price);
  if (q == nullptr || !mt_at(q, c.end, R"(","sz":")")) return false;
  t.px = std::string_view(p, static_cast<std::size_t>(q - p));
  p = q + 8;
  q = json_text::plain_fixed8(p, c.end, t.size);
  if (q == nullptr || !mt_at(q, c.end, R"(","time":)")) return false;
  t.sz = std::string_view(p, static_cast<std::size_t>(q - p));
  uint64_t time = 0;
  q = mt_digits(q + 9, c.end, 18, ',', time);
  if (q == nullptr || !mt_at(q, c.end, R"(,"hash":)")) return false;
  t.time_ms = static_cast<int64_t>(time);
  c.p = q + 8;
  if (!c.string(hash) || !mt_at(c.p, c.end, R"(,"tid":)")) return false;
  q = mt_digits(c.p + 7, c.end, 19, ',', t.tid);
  if (q == nullptr || !mt_at(q, c.end, R"(,"users":[)")) return false;
  c.p = q + 10;
  if (!c.string(user) || !c.take(',') || !c.string(user) || !mt_at(c.p, c.end, "]}")) return false;
  c.p += 2;
  t.parsed = true;
  return true;
}

// A trade in any member order; members other than the six read may be nested two deep.
bool mt_trade(Cursor& c, MtTrade& t) noexcept {
  uint8_t got = 0;
  return mt_object(c, [&](std::string_view key) {
    if (key_is(key, "coin")) return md_once(got, 1) && c.string(t.coin);
    if (key_is(key, "side")) return md_once(got, 2) && c.string(t.side);
    if (key_is(key, "px")) return md_once(got, 4) && c.string(t.px);
    if (key_is(key, "sz")) return md_once(got, 8) && c.string(t.sz);
    if (key_is(key, "time")) return md_once(got, 16) && mt_int(c, t.time_ms);
    if (key_is(key, "tid")) return md_once(got, 32) && mt_uint(c, t.tid);
    return c.skip(3);
  });
}

// The "data" array of a trades frame, an event per trade of a known coin as it is read.
bool mt_trades(Cursor& from, const HyperliquidDecodeContext& ctx, std::size_t& bytes,
               uint32_t& count, uint32_t& unmatched) noexcept {
  Cursor c = from;
  if (!c.take('[') || c.at(']')) return false;
  std::string_view last_coin;
  uint32_t instrument = kNoInstrumentIndex;
  do {
    MtTrade t;
    const Cursor start = c;
    if (!mt_trade_fast(c, t)) {
      c = start;
      t = MtTrade{};
      if (!mt_trade(c, t)) return false;
    }
    const int side = md_trade_side(t.side);
    if (t.coin.empty() || t.px.empty() || t.sz.empty() || side < 0) return false;
    // A frame's trades are mostly of one coin: the lookup of the one before serves again.
    if (!mt_same(t.coin, last_coin)) {
      last_coin = t.coin;
      instrument = ctx.lookup->find(t.coin);
    }
    if (instrument == kNoInstrumentIndex) {
      ++unmatched;
      continue;
    }
    int64_t exchange_ns = 0;
    if ((!t.parsed && (!mt_price(t.px, t.price) || !mt_size(t.sz, t.size))) ||
        !venue_ms_to_ns(t.time_ms, exchange_ns) || ctx.capacity - bytes < kEventBytes) {
      return false;
    }
    md_write_trade(ctx, ctx.out + bytes, instrument, t.tid, exchange_ns, t.price, t.size, side);
    bytes += kEventBytes;
    ++count;
  } while (c.take(','));
  if (!c.take(']')) return false;
  from = c;
  return count != 0;
}

enum class MtKind : uint8_t { None, Book, Bbo, Trades };

}  // namespace

bool read_frame(HyperliquidDecodeContext& ctx, std::size_t length, const char* text,
                HyperliquidDecodeResult& r) noexcept {
  if (ctx.out == nullptr) return false;
  Cursor c{text, text + length};
  std::string_view channel;
  uint8_t got = 0;  // 1 channel, 2 data
  MtKind kind = MtKind::None;
  MtBook book;
  MtBbo bbo;
  std::size_t trade_bytes = 0;
  uint32_t trade_count = 0;
  uint32_t unmatched = 0;
  const bool ok = mt_object(c, [&](std::string_view key) {
    if (key_is(key, "channel")) return md_once(got, 1) && c.string(channel);
    if (!key_is(key, "data")) return c.skip(1);
    // Read as the channel says: "data" before "channel" is left to the parser.
    if ((got & 1) == 0 || !md_once(got, 2)) return false;
    if (channel == "l2Book") {
      kind = MtKind::Book;
      return mt_book(c, ctx, book);
    }
    if (channel == "trades") {
      kind = MtKind::Trades;
      return mt_trades(c, ctx, trade_bytes, trade_count, unmatched);
    }
    if (channel == "bbo") {
      kind = MtKind::Bbo;
      return mt_bbo(c, bbo);
    }
    return false;
  });
  if (!ok || c.p != c.end) return false;
  HyperliquidDecodeResult read = r;
  read.channel = channel;
  switch (kind) {
    case MtKind::Book:
      if (!mt_book_event(ctx, book, read)) return false;
      break;
    case MtKind::Bbo:
      if (!mt_bbo_event(ctx, bbo, read)) return false;
      break;
    case MtKind::Trades:
      ctx.stats->trades += trade_count;
      ctx.stats->unmatched_coins += unmatched;
      read = md_events(read, kPayloadTrades, trade_bytes, trade_count);
      break;
    default:
      return false;
  }
  r = read;
  return true;
}

}  // namespace quovix::venues::hyperliquid::md_detail
