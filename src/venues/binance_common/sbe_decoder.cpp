#include "quovix/venues/binance_common/sbe_decoder.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "quovix/core/book_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"

namespace quovix::venues::binance {
namespace {

constexpr int64_t kSbePow10[19] = {1,
                                   10,
                                   100,
                                   1'000,
                                   10'000,
                                   100'000,
                                   1'000'000,
                                   10'000'000,
                                   100'000'000,
                                   1'000'000'000,
                                   10'000'000'000,
                                   100'000'000'000,
                                   1'000'000'000'000,
                                   10'000'000'000'000,
                                   100'000'000'000'000,
                                   1'000'000'000'000'000,
                                   10'000'000'000'000'000,
                                   100'000'000'000'000'000,
                                   1'000'000'000'000'000'000};

constexpr std::size_t kSbeTickerBlock = 50;
constexpr std::size_t kSbeTradesBlock = 18;
constexpr std::size_t kSbeSnapshotBlock = 18;
constexpr std::size_t kSbeDiffBlock = 26;
constexpr std::size_t kSbeTradeEntry = 25;
constexpr std::size_t kSbeLevelEntry = 16;

inline uint16_t sbe_u16(const uint8_t* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t sbe_u32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline int64_t sbe_i64(const uint8_t* p) noexcept {
  int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A mantissa exponent as a multiplier or divisor of the 1e-8 unit; k = exponent + 8.
struct SbeScale {
  int64_t pow = 1;
  bool divide = false;
  bool valid = false;
};

inline SbeScale sbe_scale(int8_t exponent) noexcept {
  const int k = int{exponent} + 8;
  SbeScale s;
  if (k >= 0 && k <= 18) {
    s.pow = kSbePow10[k];
    s.valid = true;
  } else if (k < 0 && k >= -18) {
    s.pow = kSbePow10[-k];
    s.divide = true;
    s.valid = true;
  }
  return s;
}

// The rule of from_mantissa_exponent: 0 is 0 at any exponent; a product must fit, a
// quotient must be exact.
inline bool sbe_convert(int64_t m, const SbeScale& s, int64_t& out) noexcept {
  if (m == 0) {
    out = 0;
    return true;
  }
  if (!s.valid) return false;
  if (!s.divide) return !__builtin_mul_overflow(m, s.pow, &out);
  if (m % s.pow != 0) return false;
  out = m / s.pow;
  return true;
}

// The mantissas whose product by a multiplying scale fits in 64 bits; only 0 for a
// scale out of range.
struct SbeBounds {
  int64_t lo;
  int64_t hi;
};

inline SbeBounds sbe_bounds(const SbeScale& s) noexcept {
  if (!s.valid) return {0, 0};
  return {INT64_MIN / s.pow, INT64_MAX / s.pow};
}

inline bool sbe_us_to_ns(int64_t us, int64_t& ns) noexcept {
  return !__builtin_mul_overflow(us, int64_t{1000}, &ns);
}

// The symbol at body offset at: its length byte inside the body and its text within it.
inline bool sbe_symbol(const uint8_t* body, std::size_t r, std::size_t at,
                       std::string_view& symbol) noexcept {
  if (at >= r) return false;
  const std::size_t n = body[at];
  if (n > r - at - 1) return false;
  symbol = std::string_view(reinterpret_cast<const char*>(body + at + 1), n);
  return true;
}

struct SbeGroup {
  std::size_t at = 0;  // first entry
  std::size_t entry = 0;
  std::size_t count = 0;
};

// A group with a header of head bytes (entry length u16, then a count of count_bytes) at
// *pos; its entries must lie in the body and be at least min_entry long when there are
// any. Moves *pos past the group.
inline bool sbe_group(const uint8_t* body, std::size_t r, std::size_t& pos, bool wide_count,
                      std::size_t min_entry, SbeGroup& g) noexcept {
  const std::size_t head = wide_count ? 6 : 4;
  if (pos > r || r - pos < head) return false;
  g.entry = sbe_u16(body + pos);
  g.count = wide_count ? sbe_u32(body + pos + 2) : sbe_u16(body + pos + 2);
  pos += head;
  if (g.count != 0 && g.entry < min_entry) return false;
  // At most 2^32 x 2^16: no overflow in 64 bits.
  const uint64_t bytes = uint64_t{g.count} * g.entry;
  if (bytes > r - pos) return false;
  g.at = pos;
  pos += static_cast<std::size_t>(bytes);
  return true;
}

inline void sbe_head(MarketDataHead& h, EventType type, uint32_t length, uint8_t flags,
                     const SbeFrameContext& ctx, uint32_t instrument) noexcept {
  h.header = EventHeader{length, type, kEventVersion, ctx.venue, flags, instrument};
  h.receive_ns = ctx.wall_ns;
  h.receive_tsc = ctx.receive_tsc;
}

uint8_t sbe_malformed(SbeCounters& c) noexcept {
  ++c.malformed;
  return kMdMalformed;
}

uint8_t sbe_unknown_symbol(SbeCounters& c) noexcept {
  ++c.unknown_symbols;
  return kMdUnknownSymbol;
}

uint8_t sbe_decode_ticker(SbeFrameContext& ctx, const uint8_t* body, std::size_t r, std::size_t b,
                      SbeCounters& c) noexcept {
  std::string_view symbol;
  if (b < kSbeTickerBlock || b >= r || !sbe_symbol(body, r, b, symbol)) return sbe_malformed(c);
  const int32_t instrument = ctx.symbols->find(ctx.venue, symbol);
  if (instrument < 0) return sbe_unknown_symbol(c);
  const SbeScale px = sbe_scale(static_cast<int8_t>(body[16]));
  const SbeScale qty = sbe_scale(static_cast<int8_t>(body[17]));
  BboEvent ev{};
  if (!sbe_us_to_ns(sbe_i64(body), ev.head.exchange_ns) ||
      !sbe_convert(sbe_i64(body + 18), px, ev.bid_px) ||
      !sbe_convert(sbe_i64(body + 26), qty, ev.bid_qty) ||
      !sbe_convert(sbe_i64(body + 34), px, ev.ask_px) ||
      !sbe_convert(sbe_i64(body + 42), qty, ev.ask_qty)) {
    return sbe_malformed(c);
  }
  sbe_head(ev.head, EventType::TopOfBook, kEventBytes, 0, ctx, static_cast<uint32_t>(instrument));
  ev.head.sequence = static_cast<uint64_t>(sbe_i64(body + 8));
  std::memcpy(ctx.out, &ev, sizeof ev);
  ++c.best_bid_asks;
  return ctx.sink(ctx.sink_context, ctx.out, kSbeKindTicker) ? kMdOk : kMdTooManyLevels;
}

uint8_t sbe_decode_trades(SbeFrameContext& ctx, const uint8_t* body, std::size_t r, std::size_t b,
                      SbeCounters& c) noexcept {
  if (b < kSbeTradesBlock || b > r) return sbe_malformed(c);
  std::size_t pos = b;
  SbeGroup g;
  std::string_view symbol;
  if (!sbe_group(body, r, pos, true, kSbeTradeEntry, g) || !sbe_symbol(body, r, pos, symbol)) {
    return sbe_malformed(c);
  }
  const int32_t instrument = ctx.symbols->find(ctx.venue, symbol);
  if (instrument < 0) return sbe_unknown_symbol(c);
  if (g.count == 0) {
    ++c.unknown_templates;
    return kMdIgnored;
  }
  const int64_t event_us = sbe_i64(body);
  const int64_t transact_us = sbe_i64(body + 8);
  int64_t exchange_ns = 0;
  if (!sbe_us_to_ns(transact_us != 0 ? transact_us : event_us, exchange_ns)) {
    return sbe_malformed(c);
  }
  const SbeScale px = sbe_scale(static_cast<int8_t>(body[16]));
  const SbeScale qty = sbe_scale(static_cast<int8_t>(body[17]));
  std::size_t built = 0;
  bool refused = false;
  for (std::size_t i = 0; i < g.count; ++i) {
    const uint8_t* e = body + g.at + i * g.entry;
    TradeEvent ev{};
    if (!sbe_convert(sbe_i64(e + 8), px, ev.price) || !sbe_convert(sbe_i64(e + 16), qty, ev.qty)) {
      ++c.malformed;
      continue;
    }
    sbe_head(ev.head, EventType::Trade, kEventBytes, 0, ctx, static_cast<uint32_t>(instrument));
    const auto id = static_cast<uint64_t>(sbe_i64(e));
    ev.head.sequence = id;
    ev.head.exchange_ns = exchange_ns;
    ev.trade_id = id;
    ev.side = e[24] == 1 ? 1 : 0;
    std::memcpy(ctx.out, &ev, sizeof ev);
    ++c.trades;
    ++built;
    if (!ctx.sink(ctx.sink_context, ctx.out, kSbeKindTrade)) refused = true;
  }
  if (built == 0) {
    ++c.unknown_templates;
    return kMdIgnored;
  }
  return refused ? kMdTooManyLevels : kMdOk;
}

// Whether price p may follow prev on a side listed nearest the touch first: bids never
// rise, asks never fall.
template <uint8_t kSide>
inline bool sbe_in_order(int64_t prev, int64_t p) noexcept {
  return kSide == kSideBids ? p <= prev : p >= prev;
}

// A side past kMaxLevelsPerSide. Listed nearest the touch first, as the venue sends it, the
// selection keeps exactly its first kMaxLevelsPerSide levels in order: those are converted
// straight into dst and the rest are only checked (that they convert, and their order),
// not stored, so the cost per level stays that of a side that fits and the frame is the
// only memory read past the cap. Out of order, the side goes through the scratch's
// selection.
template <uint8_t kSide>
int32_t sbe_long_side(SbeFrameContext& ctx, const uint8_t* body, const SbeGroup& g,
                      const SbeScale& px, const SbeScale& qty, BookLevel* dst) noexcept {
  bool ordered = true;
  int64_t prev = kSide == kSideBids ? INT64_MAX : INT64_MIN;
  const uint8_t* e = body + g.at;
  for (std::size_t i = 0; i < kMaxLevelsPerSide; ++i, e += g.entry) {
    if (!sbe_convert(sbe_i64(e), px, dst[i].price) || !sbe_convert(sbe_i64(e + 8), qty, dst[i].qty)) {
      return -1;
    }
    ordered &= sbe_in_order<kSide>(prev, dst[i].price);
    prev = dst[i].price;
  }
  if (!px.divide && !qty.divide) {
    // A product by a positive power of ten keeps the mantissas' order, so past the cap
    // they are compared as they stand, and a product fits when its mantissa lies within
    // the power's bounds: no branch on the values.
    const SbeBounds pb = sbe_bounds(px);
    const SbeBounds qb = sbe_bounds(qty);
    int64_t prev_m = sbe_i64(e - g.entry);
    bool fits = true;
    for (std::size_t i = kMaxLevelsPerSide; i < g.count; ++i, e += g.entry) {
      const int64_t m = sbe_i64(e);
      const int64_t q = sbe_i64(e + 8);
      fits &= (m >= pb.lo) & (m <= pb.hi) & (q >= qb.lo) & (q <= qb.hi);
      ordered &= sbe_in_order<kSide>(prev_m, m);
      prev_m = m;
    }
    if (!fits) return -1;
  } else {
    for (std::size_t i = kMaxLevelsPerSide; i < g.count; ++i, e += g.entry) {
      BookLevel level;
      if (!sbe_convert(sbe_i64(e), px, level.price) ||
          !sbe_convert(sbe_i64(e + 8), qty, level.qty)) {
        return -1;
      }
      ordered &= sbe_in_order<kSide>(prev, level.price);
      prev = level.price;
    }
  }
  if (ordered) return static_cast<int32_t>(kMaxLevelsPerSide);
  // Every level converts, as checked above.
  BookLevel* const scratch = ctx.scratch->data();
  std::memcpy(scratch, dst, kMaxLevelsPerSide * sizeof(BookLevel));
  e = body + g.at + kMaxLevelsPerSide * g.entry;
  for (std::size_t i = kMaxLevelsPerSide; i < g.count; ++i, e += g.entry) {
    (void)sbe_convert(sbe_i64(e), px, scratch[i].price);
    (void)sbe_convert(sbe_i64(e + 8), qty, scratch[i].qty);
  }
  return static_cast<int32_t>(ctx.scratch->copy_out(g.count, kSide, dst, kMaxLevelsPerSide));
}

// One side's levels into dst, at most kMaxLevelsPerSide of them, the nearest the touch.
// -1 when a level does not convert.
int32_t sbe_side(SbeFrameContext& ctx, const uint8_t* body, const SbeGroup& g, uint8_t side,
                 const SbeScale& px, const SbeScale& qty, BookLevel* dst, bool& cut) noexcept {
  if (g.count > kMaxLevelsPerSide) {
    cut = true;
    return side == kSideBids ? sbe_long_side<kSideBids>(ctx, body, g, px, qty, dst)
                             : sbe_long_side<kSideAsks>(ctx, body, g, px, qty, dst);
  }
  const uint8_t* e = body + g.at;
  for (std::size_t i = 0; i < g.count; ++i, e += g.entry) {
    if (!sbe_convert(sbe_i64(e), px, dst[i].price) || !sbe_convert(sbe_i64(e + 8), qty, dst[i].qty)) {
      return -1;
    }
  }
  return static_cast<int32_t>(g.count);
}

uint8_t sbe_decode_depth(SbeFrameContext& ctx, const uint8_t* body, std::size_t r, std::size_t b,
                     bool diff, SbeCounters& c) noexcept {
  if (b < (diff ? kSbeDiffBlock : kSbeSnapshotBlock) || b > r) return sbe_malformed(c);
  std::size_t pos = b;
  SbeGroup bids;
  SbeGroup asks;
  std::string_view symbol;
  if (!sbe_group(body, r, pos, false, kSbeLevelEntry, bids) ||
      !sbe_group(body, r, pos, false, kSbeLevelEntry, asks) || !sbe_symbol(body, r, pos, symbol)) {
    return sbe_malformed(c);
  }
  const int32_t instrument = ctx.symbols->find(ctx.venue, symbol);
  if (instrument < 0) return sbe_unknown_symbol(c);
  if (bids.count > kMaxLevelsParsed || asks.count > kMaxLevelsParsed) {
    ++c.too_large;
    return kMdTooManyLevels;
  }
  const std::size_t exp_at = diff ? 24 : 16;
  const SbeScale px = sbe_scale(static_cast<int8_t>(body[exp_at]));
  const SbeScale qty = sbe_scale(static_cast<int8_t>(body[exp_at + 1]));
  auto* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  bool bids_cut = false;
  bool asks_cut = false;
  const int32_t nb = sbe_side(ctx, body, bids, kSideBids, px, qty, levels, bids_cut);
  if (nb < 0) return sbe_malformed(c);
  const int32_t na = sbe_side(ctx, body, asks, kSideAsks, px, qty, levels + nb, asks_cut);
  if (na < 0) return sbe_malformed(c);
  int64_t exchange_ns = 0;
  if (!sbe_us_to_ns(sbe_i64(body), exchange_ns)) return sbe_malformed(c);

  const auto count = static_cast<uint32_t>(nb + na);
  const uint32_t length = book_event_length(count);
  uint8_t flags = diff ? 0 : kBookFlagSnapshot;
  if (bids_cut) flags |= kBookFlagBidsCut;
  if (asks_cut) flags |= kBookFlagAsksCut;
  if (bids_cut || asks_cut) ++c.levels_cut;
  BookEvent head{};
  head.header = EventHeader{length,        diff ? EventType::BookUpdate : EventType::BookSnapshot,
                            kEventVersion, ctx.venue,
                            flags,         static_cast<uint32_t>(instrument)};
  const auto first = static_cast<uint64_t>(sbe_i64(body + 8));
  const auto last = diff ? static_cast<uint64_t>(sbe_i64(body + 16)) : first;
  head.sequence = last;
  head.exchange_ns = exchange_ns;
  head.receive_ns = ctx.wall_ns;
  head.receive_tsc = ctx.receive_tsc;
  head.bid_count = static_cast<uint32_t>(nb);
  head.ask_count = static_cast<uint32_t>(na);
  head.first_update_id = first;
  head.last_update_id = last;
  std::memcpy(ctx.out, &head, sizeof head);
  const std::size_t end = kBookEventHeadBytes + std::size_t{count} * sizeof(BookLevel);
  std::memset(ctx.out + end, 0, length - end);
  if (diff) ++c.depth_diffs;
  const bool taken = ctx.sink(ctx.sink_context, ctx.out, diff ? kSbeKindDiff : kSbeKindSnapshot);
  return taken ? kMdOk : kMdTooManyLevels;
}

}  // namespace

uint8_t decode_sbe_frame(SbeFrameContext& ctx, const uint8_t* frame, std::size_t len,
                         SbeCounters& counters) noexcept {
  if (len < kSbeHeaderBytes) return sbe_malformed(counters);
  const uint16_t block = sbe_u16(frame);
  const uint16_t tmpl = sbe_u16(frame + 2);
  const uint16_t schema = sbe_u16(frame + 4);
  const uint8_t* body = frame + kSbeHeaderBytes;
  const std::size_t r = len - kSbeHeaderBytes;
  if (schema == kSbeSchemaId) {
    switch (tmpl) {
      case kSbeTrades:
        return sbe_decode_trades(ctx, body, r, block, counters);
      case kSbeBestBidAsk:
        return sbe_decode_ticker(ctx, body, r, block, counters);
      case kSbeDepthSnapshot:
        return sbe_decode_depth(ctx, body, r, block, false, counters);
      case kSbeDepthDiff:
        return sbe_decode_depth(ctx, body, r, block, true, counters);
      default:
        break;
    }
  }
  ++counters.unknown_templates;
  return kMdIgnored;
}

}  // namespace quovix::venues::binance
