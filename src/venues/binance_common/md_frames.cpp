#include "quovix/venues/binance_common/md_frames.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "frame_members.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/text/json_flat.hpp"

namespace quovix::venues::binance {
namespace {

using json::Got;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr int64_t kNsPerMs = 1'000'000;

inline MdParseResult ok(uint8_t type, uint32_t length) noexcept {
  return MdParseResult{kMdOk, type, length};
}
inline MdParseResult malformed(MdContext& ctx) noexcept {
  return count_parse_error(ctx.stats, MdParseResult{});
}
inline MdParseResult unknown_symbol(MdContext& ctx) noexcept {
  ++ctx.stats.unknown_symbols;
  return MdParseResult{kMdUnknownSymbol, 0, 0};
}

inline bool fixed8(std::string_view text, int64_t& out) noexcept {
  const ParsedValue v = parse_fixed8(text);
  out = v.value;
  return v.ok;
}

inline bool ms_to_ns(int64_t ms, int64_t& ns) noexcept {
  return !__builtin_mul_overflow(ms, kNsPerMs, &ns);
}

inline void fill_head(MarketDataHead& h, EventType type, uint32_t length, const MdContext& ctx,
                      uint32_t instrument) noexcept {
  h.header = EventHeader{length, type, kEventVersion, ctx.venue, 0, instrument};
  h.receive_ns = ctx.receive_ns;
  h.receive_tsc = ctx.receive_tsc;
}

// Reads one [price, qty, ...] element: at least two entries, every one a string.
inline bool read_level(od::value& element, BookLevel& level) noexcept {
  od::array pair;
  if (element.get_array().get(pair) != SUCCESS) return false;
  int k = 0;
  for (auto entry : pair) {
    std::string_view s;
    if (entry.get_string().get(s) != SUCCESS) return false;
    if (k == 0) {
      if (!fixed8(s, level.price)) return false;
    } else if (k == 1) {
      if (!fixed8(s, level.qty)) return false;
    }
    ++k;
  }
  return k >= 2;
}

// Where a side's levels land: the caller's 1,024 slots, then the overflow buffer.
struct LevelSink {
  BookLevel* out;
  SmallVector& overflow;
  BookLevel* dst;
  std::size_t n = 0;

  // False past kMaxLevelsParsed.
  bool push(const BookLevel& level) noexcept {
    if (n == kMaxLevelsPerSide && dst == out) {
      // The 1,025th level: the side goes on in the overflow buffer.
      std::memcpy(overflow.data(), out, kMaxLevelsPerSide * sizeof(BookLevel));
      dst = overflow.data();
    }
    if (n == kMaxLevelsParsed) return false;
    dst[n++] = level;
    return true;
  }
};

inline const char* skip_blanks(const char* p, const char* end) noexcept {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

// A string of printable ASCII without escapes at p; the position after its quote, or
// null. Bytes past ASCII are left to the parser, which checks their encoding. The text
// keeps 64 readable bytes past its end, zeros, which stop the scan as control characters.
inline const char* plain_string(const char* p, const char* end, std::string_view& s) noexcept {
  return p < end ? flat::text(p, end, s) : nullptr;
}

// The level at p (at its '[') when it is ["price","qty"] with no blanks, escapes or
// control characters and ends within 32 bytes: the position after its ']', or null.
// The strings are the ones plain_string would read there.
inline const char* compact_level(const char* p, const char* end, std::string_view& price,
                                 std::string_view& qty) noexcept {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  const auto mask = [](__m128i v) noexcept { return static_cast<uint32_t>(_mm_movemask_epi8(v)); };
  uint32_t q = mask(_mm_cmpeq_epi8(a, quote)) | (mask(_mm_cmpeq_epi8(b, quote)) << 16);
  const uint32_t bad =
      (mask(_mm_cmpeq_epi8(a, backslash)) | (mask(_mm_cmpeq_epi8(b, backslash)) << 16)) |
      (mask(_mm_cmpeq_epi8(_mm_max_epu8(a, control), control)) |
       (mask(_mm_cmpeq_epi8(_mm_max_epu8(b, control), control)) << 16));
  // Quotes at 1, i, i + 2 and j: ["...","..."]
  if ((q & 3u) != 2u) return nullptr;
  q &= q - 1;
  if (q == 0) return nullptr;
  const int i = __builtin_ctz(q);
  q &= q - 1;
  if (q == 0 || __builtin_ctz(q) != i + 2 || p[i + 1] != ',') return nullptr;
  q &= q - 1;
  if (q == 0) return nullptr;
  const int j = __builtin_ctz(q);
  if (j == 31 || p[j + 1] != ']' || p + j + 1 >= end || (bad & ((1u << j) - 1u)) != 0) {
    return nullptr;
  }
  price = std::string_view(p + 2, static_cast<std::size_t>(i - 2));
  qty = std::string_view(p + i + 3, static_cast<std::size_t>(j - i - 3));
  return p + j + 2;
}

enum class Scan : uint8_t { Done, TooMany, Fallback };

// The common shape [["p","q"],...] read straight from the text, blanks allowed: the
// parser's element-by-element walk costs more than the levels themselves. Anything else
// (escapes, other kinds, a bad decimal) falls back to that walk, which has the last word;
// what this accepts the walk reads the same way.
Scan scan_levels(const char* p, const char* end, LevelSink& sink, const char** after) noexcept {
  p = skip_blanks(p, end);
  if (p >= end || *p != '[') return Scan::Fallback;
  p = skip_blanks(p + 1, end);
  if (p < end && *p == ']') {
    if (after != nullptr) *after = p + 1;
    return Scan::Done;
  }
  for (;;) {
    if (p >= end || *p != '[') return Scan::Fallback;
    std::string_view price, qty, more;
    if (const char* next = compact_level(p, end, price, qty)) {
      p = next;
    } else {
      p = plain_string(skip_blanks(p + 1, end), end, price);
      if (p == nullptr) return Scan::Fallback;
      p = skip_blanks(p, end);
      if (p >= end || *p != ',') return Scan::Fallback;
      p = plain_string(skip_blanks(p + 1, end), end, qty);
      if (p == nullptr) return Scan::Fallback;
      p = skip_blanks(p, end);
      while (p < end && *p == ',') {
        p = plain_string(skip_blanks(p + 1, end), end, more);
        if (p == nullptr) return Scan::Fallback;
        p = skip_blanks(p, end);
      }
      if (p >= end || *p != ']') return Scan::Fallback;
      ++p;
    }
    BookLevel level{};
    if (!fixed8(price, level.price) || !fixed8(qty, level.qty)) return Scan::Fallback;
    if (!sink.push(level)) return Scan::TooMany;
    p = skip_blanks(p, end);
    if (p >= end) return Scan::Fallback;
    if (*p == ']') {
      if (after != nullptr) *after = p + 1;
      return Scan::Done;
    }
    if (*p != ',') return Scan::Fallback;
    p = skip_blanks(p + 1, end);
  }
}

}  // namespace

namespace json {
namespace {

using venues::flat::digits_upto;
using venues::flat::plain_text;

[[gnu::always_inline]] inline const char* time_ms(const char* p, int64_t& out) noexcept {
  uint64_t v = 0;
  p = digits_upto<18>(p, v);
  out = static_cast<int64_t>(v);
  return p;
}

// A value no reader takes, of one of the plain kinds.
const char* skipped(const char* p, const char* end) noexcept {
  if (*p == '"') {
    Text t;
    return plain_text(p + 1, end, t);
  }
  if (*p == 't' || *p == 'f') {
    bool b;
    return venues::flat::boolean(p, b);
  }
  uint64_t v;
  return digits_upto<19>(p, v);
}

// The members from the first key's quote at p to the object's closing brace: the position
// after that brace, or null. Every step starts inside the text and reads at most 20 bytes
// on, within its padding; the caller's end check refuses anything that ran past the end.
const char* flat_members(const char* p, const char* end, Members& m) noexcept {
  using namespace member;
  uint64_t keys = 0;
  // Kept apart from m until the end: the text's bytes may alias it as far as the compiler
  // can tell, which would keep them in memory.
  uint32_t seen = 0;
  uint32_t typed = 0;
  for (;;) {
    if (end - p < 4 || p[0] != '"' || p[2] != '"' || p[3] != ':') return nullptr;
    const char k = p[1];
    const uint64_t key = uint64_t{1} << (k & 63);
    if (static_cast<uint8_t>((k | 0x20) - 'a') >= 26 || (keys & key) != 0) return nullptr;
    keys |= key;
    p += 4;
    uint32_t bit = 0;
    switch (k) {
      case 'e':
        bit = kName;
        p = venues::flat::text(p, end, m.name);
        break;
      case 'E':
        bit = kEventTime;
        p = time_ms(p, m.event_ms);
        break;
      case 'T':
        bit = kTime;
        p = time_ms(p, m.time_ms);
        break;
      case 's':
        bit = kSymbol;
        p = venues::flat::text(p, end, m.symbol);
        break;
      case 'u':
        bit = kUpdateId;
        p = digits_upto<19>(p, m.update_id);
        break;
      case 'b':
        bit = kBid;
        p = venues::flat::text(p, end, m.bid);
        break;
      case 'B':
        bit = kBidQty;
        p = venues::flat::text(p, end, m.bid_qty);
        break;
      case 'A':
        bit = kAskQty;
        p = venues::flat::text(p, end, m.ask_qty);
        break;
      case 't':
        bit = kTradeId;
        p = digits_upto<19>(p, m.trade_id);
        break;
      case 'p':
        bit = kPrice;
        p = venues::flat::text(p, end, m.price);
        break;
      case 'q':
        bit = kQty;
        p = venues::flat::text(p, end, m.qty);
        break;
      case 'i':
        bit = kIndex;
        p = venues::flat::text(p, end, m.index);
        break;
      case 'r':
        bit = kRate;
        p = venues::flat::text(p, end, m.rate);
        break;
      case 'm':
        bit = kMaker;
        p = venues::flat::boolean(p, m.maker);
        break;
      case 'a':
        // A book ticker's ask price, or an aggregate trade's id; met as either.
        seen |= kAsk | kAggId;
        if (*p == '"') {
          bit = kAsk;
          p = plain_text(p + 1, end, m.ask);
        } else {
          bit = kAggId;
          p = digits_upto<19>(p, m.agg_id);
        }
        break;
      default:
        p = skipped(p, end);
        break;
    }
    if (p == nullptr) return nullptr;
    seen |= bit;
    typed |= bit;
    if (*p == '}') {
      m.seen |= seen;
      m.typed |= typed;
      return p + 1;
    }
    if (*p != ',') return nullptr;
    ++p;
  }
}

}  // namespace

bool flat_frame(const char* text, std::size_t len, Members& m) noexcept {
  const char* end = text + len;
  constexpr std::string_view kHead = R"({"stream":")";
  constexpr std::string_view kData = R"(,"data":{)";
  if (len > kHead.size() && std::memcmp(text, kHead.data(), kHead.size()) == 0) {
    const char* p = plain_text(text + kHead.size(), end, m.stream);
    if (p == nullptr || end - p < static_cast<std::ptrdiff_t>(kData.size()) ||
        std::memcmp(p, kData.data(), kData.size()) != 0) {
      return false;
    }
    p = flat_members(p + kData.size(), end, m);
    if (p == nullptr || end - p != 1 || *p != '}') return false;
    m.seen |= member::kStream | member::kData;
    m.typed |= member::kStream;
    return true;
  }
  return len >= 2 && text[0] == '{' && flat_members(text + 1, end, m) == end;
}

}  // namespace json

MdParser::MdParser(const InstrumentIndex& index, uint8_t venue_index, std::size_t json_bytes)
    : symbols(&index), venue(venue_index) {
  // A failed reservation is not fatal: the parser grows on the first frame instead.
  const simdjson::error_code reserved = json.allocate(json_bytes);
  (void)reserved;
}

namespace {

constexpr int32_t kNeedParser = -3;

// One side, read from the text at `at` when given (after: where its array ends), else, or
// when the text is not of the common shape, through the parser's value v; kNeedParser
// when that is wanted and there is no v.
int32_t read_side(od::value* v, const char* at, const char* end, BookLevel* out,
                  SmallVector& overflow, uint8_t side, bool& capped, const char** after) noexcept {
  LevelSink sink{out, overflow, out};
  bool read = false;
  if (at != nullptr) {
    const Scan scan = scan_levels(at, end, sink, after);
    if (scan == Scan::TooMany) return -2;
    read = scan == Scan::Done;
    if (!read) {
      if (v == nullptr) return kNeedParser;
      sink.dst = out;
      sink.n = 0;
    }
  }
  if (!read) {
    od::array arr;
    if (v->get_array().get(arr) != SUCCESS) return -1;
    for (auto element : arr) {
      od::value e;
      BookLevel level{};
      if (element.get(e) != SUCCESS || !read_level(e, level)) return -1;
      if (!sink.push(level)) return -2;
    }
  }
  if (sink.dst == out) return static_cast<int32_t>(sink.n);
  capped = true;
  return static_cast<int32_t>(overflow.copy_out(sink.n, side, out, kMaxLevelsPerSide));
}

// The value of an "a" member standing right after the bids, as the venue sends it: the
// object's next member, so the one the parser's look-up would find first.
const char* asks_next(const char* p, const char* end) noexcept {
  if (p == nullptr) return nullptr;
  p = skip_blanks(p, end);
  if (end - p < 4 || *p != ',') return nullptr;
  p = skip_blanks(p + 1, end);
  if (end - p < 4 || p[0] != '"' || p[1] != 'a' || p[2] != '"') return nullptr;
  p = skip_blanks(p + 3, end);
  if (p >= end || *p != ':') return nullptr;
  return p + 1;
}

// A depth update's head once its levels are in place after it.
struct DepthHead {
  int64_t venue_ns;
  uint64_t first;
  uint64_t last;
  uint64_t prev;
  int32_t instrument;
};

MdParseResult depth_event(MdContext& ctx, const DepthHead& d, int32_t nb, int32_t na,
                          bool bids_cut, bool asks_cut) noexcept {
  const auto count = static_cast<uint32_t>(nb + na);
  const uint32_t length = book_event_length(count);
  uint8_t flags = 0;
  if (bids_cut) flags |= kBookFlagBidsCut;
  if (asks_cut) flags |= kBookFlagAsksCut;
  if (bids_cut || asks_cut) ++ctx.stats.capped_updates;
  BookEvent head{};
  head.header = EventHeader{length,        EventType::BookUpdate,
                            kEventVersion, ctx.venue,
                            flags,         static_cast<uint32_t>(d.instrument)};
  head.sequence = d.last;
  head.exchange_ns = d.venue_ns;
  head.receive_ns = ctx.receive_ns;
  head.receive_tsc = ctx.receive_tsc;
  head.bid_count = static_cast<uint32_t>(nb);
  head.ask_count = static_cast<uint32_t>(na);
  head.first_update_id = d.first;
  head.last_update_id = d.last;
  head.prev_update_id = d.prev;
  std::memcpy(ctx.out, &head, sizeof head);
  const std::size_t end = kBookEventHeadBytes + std::size_t{count} * sizeof(BookLevel);
  std::memset(ctx.out + end, 0, length - end);
  ++ctx.stats.depth_updates;
  return ok(static_cast<uint8_t>(EventType::BookUpdate), length);
}

}  // namespace

int32_t parse_levels(od::value& levels, BookLevel* out, SmallVector& overflow, uint8_t side,
                     bool& capped, const char* text_end) noexcept {
  const char* at = text_end != nullptr ? levels.raw_json_token().data() : nullptr;
  return read_side(&levels, at, text_end, out, overflow, side, capped, nullptr);
}

MdParseResult parse_depth_update(MdContext& ctx, od::object& msg) noexcept {
  return parse_depth_message(ctx, msg, "E", false);
}

MdParseResult parse_depth_message(MdContext& ctx, od::object& msg, std::string_view time_key,
                                  bool with_prev) noexcept {
  int64_t e_ms = 0;
  std::string_view symbol;
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t prev = 0;
  if (json::int64(msg, time_key, e_ms) != Got::Yes) return malformed(ctx);
  if (json::text(msg, "s", symbol) != Got::Yes) return malformed(ctx);
  if (json::uint64(msg, "U", first) != Got::Yes) return malformed(ctx);
  if (json::uint64(msg, "u", last) != Got::Yes) return malformed(ctx);
  if (with_prev && json::uint64(msg, "pu", prev) != Got::Yes) return malformed(ctx);
  int64_t venue_ns = 0;
  if (!ms_to_ns(e_ms, venue_ns)) return malformed(ctx);
  const int32_t instrument = ctx.symbols.find(ctx.venue, symbol);
  if (instrument < 0) return unknown_symbol(ctx);

  auto* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  bool bids_cut = false;
  bool asks_cut = false;
  od::value side;
  if (json::find(msg, "b", side) != Got::Yes) return malformed(ctx);
  const char* bids_at = side.raw_json_token().data();
  const char* bids_end = nullptr;
  const int32_t nb =
      read_side(&side, bids_at, ctx.text_end, levels, ctx.overflow, kSideBids, bids_cut, &bids_end);
  if (bids_end != nullptr) {
    ctx.bids_at = bids_at;
    ctx.bids_end = bids_end;
  }
  if (nb == -2) {
    ++ctx.stats.too_many_levels;
    return MdParseResult{kMdTooManyLevels, 0, 0};
  }
  if (nb < 0) return malformed(ctx);
  int32_t na = kNeedParser;
  if (const char* at = asks_next(bids_end, ctx.text_end)) {
    const char* asks_end = nullptr;
    na = read_side(nullptr, at, ctx.text_end, levels + nb, ctx.overflow, kSideAsks, asks_cut,
                   &asks_end);
    if (asks_end != nullptr) {
      ctx.asks_at = at;
      ctx.asks_end = asks_end;
    }
  }
  if (na == kNeedParser) {
    if (json::find(msg, "a", side) != Got::Yes) return malformed(ctx);
    na = parse_levels(side, levels + nb, ctx.overflow, kSideAsks, asks_cut, ctx.text_end);
  }
  if (na == -2) {
    ++ctx.stats.too_many_levels;
    return MdParseResult{kMdTooManyLevels, 0, 0};
  }
  if (na < 0) return malformed(ctx);

  return depth_event(ctx, DepthHead{venue_ns, first, last, prev, instrument}, nb, na, bids_cut,
                     asks_cut);
}

namespace {

using json::Members;
namespace member = json::member;

constexpr uint32_t kTickerMembers = member::kUpdateId | member::kSymbol | member::kBid |
                                    member::kBidQty | member::kAsk | member::kAskQty;
constexpr uint32_t kTradeMembers = member::kEventTime | member::kSymbol | member::kTradeId |
                                   member::kPrice | member::kQty | member::kTime | member::kMaker;

// The event is written where it is published, field by field: built on the stack and
// copied, it costs a block clear and a block copy. A refused frame leaves the buffer as
// it was, since nothing is written before the last check.
template <class Ev>
[[gnu::always_inline]] inline Ev* start_event(const MdContext& ctx, EventType type,
                                              int32_t instrument) noexcept {
  static_assert(sizeof(Ev) == kEventBytes);
  auto* ev = ::new (static_cast<void*>(ctx.out)) Ev;
  std::memset(ev, 0, sizeof(Ev));
  fill_head(ev->head, type, kEventBytes, ctx, static_cast<uint32_t>(instrument));
  return ev;
}

}  // namespace

MdParseResult book_ticker_of(MdContext& ctx, const Members& m, bool with_time) noexcept {
  const uint32_t need = kTickerMembers | (with_time ? member::kTime : 0u);
  if (!m.has(need)) return malformed(ctx);
  const int32_t instrument = ctx.symbols.find(ctx.venue, m.symbol.view());
  if (instrument < 0) return unknown_symbol(ctx);
  int64_t bid = 0, bid_qty = 0, ask = 0, ask_qty = 0, venue_ns = 0;
  if (!fixed8(m.bid.view(), bid) || !fixed8(m.bid_qty.view(), bid_qty) ||
      !fixed8(m.ask.view(), ask) || !fixed8(m.ask_qty.view(), ask_qty) ||
      !ms_to_ns(with_time ? m.time_ms : 0, venue_ns)) {
    return malformed(ctx);
  }
  auto* ev = start_event<BboEvent>(ctx, EventType::TopOfBook, instrument);
  ev->head.sequence = m.update_id;
  ev->head.exchange_ns = venue_ns;
  ev->bid_px = bid;
  ev->bid_qty = bid_qty;
  ev->ask_px = ask;
  ev->ask_qty = ask_qty;
  ++ctx.stats.book_tickers;
  return ok(static_cast<uint8_t>(EventType::TopOfBook), kEventBytes);
}

MdParseResult parse_book_ticker(MdContext& ctx, od::object& msg,
                                std::string_view time_key) noexcept {
  Members m;
  if (!json::take_all(msg, m)) return malformed(ctx);
  return book_ticker_of(ctx, m, !time_key.empty());
}

namespace {

MdParseResult trade_of(MdContext& ctx, const Members& m) noexcept {
  if (!m.has(kTradeMembers)) return malformed(ctx);
  const int32_t instrument = ctx.symbols.find(ctx.venue, m.symbol.view());
  if (instrument < 0) return unknown_symbol(ctx);
  int64_t price = 0, qty = 0, venue_ns = 0;
  if (!fixed8(m.price.view(), price) || !fixed8(m.qty.view(), qty) ||
      !ms_to_ns(m.time_ms != 0 ? m.time_ms : m.event_ms, venue_ns)) {
    return malformed(ctx);
  }
  auto* ev = start_event<TradeEvent>(ctx, EventType::Trade, instrument);
  ev->head.sequence = m.trade_id;
  ev->head.exchange_ns = venue_ns;
  ev->price = price;
  ev->qty = qty;
  ev->trade_id = m.trade_id;
  ev->side = m.maker ? 1 : 0;
  ++ctx.stats.trades;
  return ok(static_cast<uint8_t>(EventType::Trade), kEventBytes);
}

}  // namespace

MdParseResult parse_trade(MdContext& ctx, od::object& msg) noexcept {
  Members m;
  if (!json::take_all(msg, m)) return malformed(ctx);
  return trade_of(ctx, m);
}

namespace {

// Where the bytes of key (quoted) first stand in [from, to), or null. Sixteen places at a
// time on its first two bytes: glibc's memmem costs more than a small frame's parse. The
// text keeps 64 readable bytes past its end.
[[gnu::always_inline]] inline const char* find_quoted(const char* from, const char* to,
                                                      std::string_view key) noexcept {
  const __m128i first = _mm_set1_epi8(key[0]);
  const __m128i second = _mm_set1_epi8(key[1]);
  for (const char* p = from; p < to; p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    auto m = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    for (; m != 0; m &= m - 1) {
      const char* at = p + __builtin_ctz(m);
      if (at + key.size() > to) return nullptr;
      if (std::memcmp(at, key.data(), key.size()) == 0) return at;
    }
  }
  return nullptr;
}

bool holds_stream_key(const char* from, const char* to) noexcept {
  return find_quoted(from, to, "\"stream\"") != nullptr;
}

// Whether the frame has a key "stream". Keys are matched on their raw bytes, so a text
// without those bytes has none; nor can one stand inside level arrays read from the text,
// which hold only decimal strings.
bool has_stream_key(const char* text, std::size_t len, const MdContext& ctx) noexcept {
  const char* end = text + len;
  if (ctx.bids_end == nullptr || ctx.asks_end == nullptr) return holds_stream_key(text, end);
  return holds_stream_key(text, ctx.bids_at) || holds_stream_key(ctx.bids_end, ctx.asks_at) ||
         holds_stream_key(ctx.asks_end, end);
}

// What a stream name holds from its first '@' on; empty without one.
std::string_view stream_suffix(std::string_view stream) noexcept {
  const std::size_t at = stream.find('@');
  return at == std::string_view::npos ? std::string_view{} : stream.substr(at);
}

// What a reading from the text returns when the text is not of its shape. A status, not
// an optional: the optional's pieces, stored apart and loaded whole, stall every frame.
constexpr uint8_t kNotRead = 255;
inline MdParseResult not_read() noexcept { return MdParseResult{kNotRead, 0, 0}; }

// A book ticker or trade read from the frame's text, as read_frame reads it; not_read()
// when the text is not of that shape, for read_frame to read.
MdParseResult flat_event(MdContext& ctx, const char* text, std::size_t len) noexcept {
  Members m;
  if (!json::flat_frame(text, len, m)) return not_read();
  if ((m.typed & member::kStream) != 0) {
    const std::string_view suffix = stream_suffix(m.stream.view());
    if (suffix == "@bookTicker") return book_ticker_of(ctx, m, false);
    if (suffix == "@trade") return trade_of(ctx, m);
  } else if ((m.typed & member::kName) != 0) {
    if (m.name.view() == "trade") return trade_of(ctx, m);
  } else if ((m.seen & member::kBidQty) != 0) {
    return book_ticker_of(ctx, m, false);
  }
  return not_read();
}

// The bytes of lit at p: the position after them, or null (also for a null p).
[[gnu::always_inline]] inline const char* literal_at(const char* p, const char* end,
                                                     std::string_view lit) noexcept {
  if (p == nullptr || end - p < static_cast<std::ptrdiff_t>(lit.size()) ||
      std::memcmp(p, lit.data(), lit.size()) != 0) {
    return nullptr;
  }
  return p + lit.size();
}

// A depth update, raw or combined, read from the frame's text when it is exactly of the
// venue's shape (its members in the venue's order, no blanks but between levels, plain
// ASCII throughout, so a document the parser accepts) and accepted whole. Anything else,
// a refusal too, is not_read(), for read_frame to decide; levels already written are then
// written over. Indexing the whole frame first would cost about as much as its levels.
MdParseResult flat_depth(MdContext& ctx, const char* text, std::size_t len) noexcept {
  const char* end = text + len;
  const char* p = text;
  std::size_t closing = 1;
  if (const char* s = literal_at(p, end, R"({"stream":")")) {
    json::Text stream{};
    p = json::plain_text(s, end, stream);
    if (p == nullptr || !stream_suffix(stream.view()).starts_with("@depth")) return not_read();
    p = literal_at(p, end, R"(,"data":)");
    closing = 2;
  }
  p = literal_at(p, end, R"({"e":"depthUpdate","E":)");
  if (p == nullptr) return not_read();
  int64_t e_ms = 0;
  json::Text symbol{};
  DepthHead d{};  // no previous id on spot
  p = literal_at(json::time_ms(p, e_ms), end, R"(,"s":")");
  if (p != nullptr) p = literal_at(json::plain_text(p, end, symbol), end, R"(,"U":)");
  if (p != nullptr) p = literal_at(json::digits_upto<19>(p, d.first), end, R"(,"u":)");
  if (p != nullptr) p = literal_at(json::digits_upto<19>(p, d.last), end, R"(,"b":)");
  if (p == nullptr || !ms_to_ns(e_ms, d.venue_ns)) return not_read();
  d.instrument = ctx.symbols.find(ctx.venue, symbol.view());
  if (d.instrument < 0) return not_read();

  auto* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  bool bids_cut = false;
  bool asks_cut = false;
  const char* after = nullptr;
  const int32_t nb =
      read_side(nullptr, p, end, levels, ctx.overflow, kSideBids, bids_cut, &after);
  if (nb < 0) return not_read();  // past the text's shape, or too many to read the rest
  p = literal_at(after, end, R"(,"a":)");
  if (p == nullptr) return not_read();
  after = nullptr;
  const int32_t na =
      read_side(nullptr, p, end, levels + nb, ctx.overflow, kSideAsks, asks_cut, &after);
  if (na < 0 || after == nullptr || static_cast<std::size_t>(end - after) != closing ||
      std::memcmp(after, "}}", closing) != 0) {
    return not_read();
  }
  return depth_event(ctx, d, nb, na, bids_cut, asks_cut);
}

// A combined frame's "data", read by the kind its stream name gives.
MdParseResult read_data(MdContext& ctx, std::string_view stream, od::value& value) noexcept {
  od::object data;
  if (value.get_object().get(data) != SUCCESS) return malformed(ctx);
  const std::string_view suffix = stream_suffix(stream);
  if (suffix.starts_with("@depth")) return parse_depth_update(ctx, data);
  if (suffix == "@bookTicker") return parse_book_ticker(ctx, data);
  if (suffix == "@trade") return parse_trade(ctx, data);
  ++ctx.stats.ignored;
  return MdParseResult{kMdIgnored, 0, 0};
}

// A combined frame whose "data" stood before its "stream": the root read again up to the
// first "data".
MdParseResult data_after_all(MdContext& ctx, od::object& root, std::string_view stream) noexcept {
  bool more = false;
  if (root.reset().get(more) != SUCCESS) return malformed(ctx);
  for (auto item : root) {
    od::field f;
    if (std::move(item).get(f) != SUCCESS) return malformed(ctx);
    if (f.key().unsafe_is_equal("data")) return read_data(ctx, stream, f.value());
  }
  return malformed(ctx);
}

enum class Depth : uint8_t { First, Last };

// The frame in one forward pass over its root. A string "stream" makes it combined, read
// from its "data" (what follows the data is not read); otherwise the root is the event,
// named by a string "e", or a book ticker when it has no name but a "B". With Depth::First
// a raw depth update is read as soon as its name is met, leaving the caller to check that
// no "stream" follows.
MdParseResult read_frame(MdContext& ctx, od::object& root, Depth depth,
                         std::optional<MdParseStats>* before_depth) noexcept {
  // The counters as they stood before a raw depth update was read, for a second reading.
  auto raw_depth = [&]() noexcept {
    if (before_depth != nullptr) before_depth->emplace(ctx.stats);
    return parse_depth_update(ctx, root);
  };
  Members m;
  for (auto item : root) {
    if (item.error() != SUCCESS) return malformed(ctx);
    od::field& f = item.value_unsafe();
    switch (json::take<true>(m, f)) {
      case json::Root::Member:
        break;
      case json::Root::Name:
        if (depth == Depth::First && (m.seen & member::kStream) == 0 &&
            m.name.view() == "depthUpdate") {
          return raw_depth();
        }
        break;
      case json::Root::Stream:
        if ((m.repeated & member::kStream) != 0) return malformed(ctx);
        if ((m.typed & member::kStream) != 0 && (m.seen & member::kData) != 0) {
          return data_after_all(ctx, root, m.stream.view());
        }
        break;
      case json::Root::Data:
        if ((m.typed & member::kStream) != 0) return read_data(ctx, m.stream.view(), f.value());
        break;
    }
  }
  if ((m.typed & member::kStream) != 0) return malformed(ctx);  // combined, without data
  if ((m.repeated & member::kName) != 0) return malformed(ctx);
  if ((m.typed & member::kName) != 0) {
    if (m.name.view() == "depthUpdate") {
      bool more = false;
      if (root.reset().get(more) != SUCCESS) return malformed(ctx);
      return raw_depth();
    }
    if (m.name.view() == "trade") return trade_of(ctx, m);
  } else if ((m.seen & member::kBidQty) != 0) {
    // A raw book ticker carries no event name.
    return book_ticker_of(ctx, m, false);
  }
  ++ctx.stats.ignored;
  return MdParseResult{kMdIgnored, 0, 0};
}

}  // namespace

bool frame_root(od::parser& parser, std::size_t len, const char* text, od::document& doc,
                od::object& root) noexcept {
  if (!json::braced(text, len)) return false;
  const simdjson::padded_string_view padded(text, len, len + json::kPadding);
  return parser.iterate(padded).get(doc) == SUCCESS && doc.get_object().get(root) == SUCCESS;
}

MdParseResult dispatch_md_frame(MdParser& parser, std::size_t len, const char* text,
                                int64_t receive_ns, uint64_t receive_tsc, uint8_t* out,
                                std::size_t capacity) noexcept {
  MdContext ctx{parser.stats, *parser.symbols, out,       parser.venue, receive_ns,
                receive_tsc,  parser.overflow, text + len};
  ++parser.stats.frames;
  if (capacity < kMdOutputBytes) return malformed(ctx);
  if (const MdParseResult r = flat_depth(ctx, text, len); r.status != kNotRead) return r;
  if (const MdParseResult r = flat_event(ctx, text, len); r.status != kNotRead) return r;
  od::document doc;
  od::object root;
  if (!frame_root(parser.json, len, text, doc, root)) return malformed(ctx);
  // Raw depth updates, the bulk of the traffic, are read as soon as their name is met:
  // looking for "stream" through the parser first would walk every level. Should the
  // frame have that key after all, it is read again in full, as if this had not happened.
  std::optional<MdParseStats> before;  // set when a raw depth update was read
  const MdParseResult r = read_frame(ctx, root, Depth::First, &before);
  if (!before || !has_stream_key(text, len, ctx)) return r;
  parser.stats = *before;
  if (!frame_root(parser.json, len, text, doc, root)) return malformed(ctx);
  return read_frame(ctx, root, Depth::Last, nullptr);
}

void append_stream_names(std::string& out, const InstrumentIndex& symbols,
                         std::span<const uint32_t> instruments,
                         std::span<const std::string_view> suffixes) {
  bool first = true;
  for (const uint32_t instrument : instruments) {
    const std::string_view symbol = symbols.lower(instrument);
    for (const std::string_view suffix : suffixes) {
      if (!first) out += '/';
      first = false;
      out += symbol;
      out += suffix;
    }
  }
}

}  // namespace quovix::venues::binance
