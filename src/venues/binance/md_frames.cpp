#include "quovix/venues/binance/md_frames.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "json_read.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"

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

// A string without escapes or control characters at p; the position after its quote, or
// null. Sixteen bytes at a time: the text keeps 64 readable bytes past its end, and those
// are zeros, which stop the scan as control characters.
inline const char* plain_string(const char* p, const char* end, std::string_view& s) noexcept {
  if (p >= end || *p != '"') return nullptr;
  const char* begin = ++p;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (p < end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto q = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const auto bad = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(_mm_max_epu8(v, control), control))));
    if (q != 0) {
      const int at = __builtin_ctz(q);
      if ((bad & ((1u << at) - 1u)) != 0 || p + at >= end) return nullptr;
      s = std::string_view(begin, static_cast<std::size_t>(p + at - begin));
      return p + at + 1;
    }
    if (bad != 0) return nullptr;
    p += 16;
  }
  return nullptr;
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
  const auto mask = [](__m128i v) noexcept {
    return static_cast<uint32_t>(_mm_movemask_epi8(v));
  };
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

  const auto count = static_cast<uint32_t>(nb + na);
  const uint32_t length = book_event_length(count);
  uint8_t flags = 0;
  if (bids_cut) flags |= kBookFlagBidsCut;
  if (asks_cut) flags |= kBookFlagAsksCut;
  if (bids_cut || asks_cut) ++ctx.stats.capped_updates;
  BookEvent head{};
  head.header = EventHeader{length,        EventType::BookUpdate,
                            kEventVersion, ctx.venue,
                            flags,         static_cast<uint32_t>(instrument)};
  head.sequence = last;
  head.exchange_ns = venue_ns;
  head.receive_ns = ctx.receive_ns;
  head.receive_tsc = ctx.receive_tsc;
  head.bid_count = static_cast<uint32_t>(nb);
  head.ask_count = static_cast<uint32_t>(na);
  head.first_update_id = first;
  head.last_update_id = last;
  head.prev_update_id = prev;
  std::memcpy(ctx.out, &head, sizeof head);
  const std::size_t end = kBookEventHeadBytes + std::size_t{count} * sizeof(BookLevel);
  std::memset(ctx.out + end, 0, length - end);
  ++ctx.stats.depth_updates;
  return ok(static_cast<uint8_t>(EventType::BookUpdate), length);
}

MdParseResult parse_book_ticker(MdContext& ctx, od::object& msg,
                                std::string_view time_key) noexcept {
  uint64_t update_id = 0;
  int64_t t_ms = 0;
  std::string_view symbol, bid, bid_qty, ask, ask_qty;
  if (json::uint64(msg, "u", update_id) != Got::Yes) return malformed(ctx);
  if (json::text(msg, "s", symbol) != Got::Yes) return malformed(ctx);
  if (json::text(msg, "b", bid) != Got::Yes) return malformed(ctx);
  if (json::text(msg, "B", bid_qty) != Got::Yes) return malformed(ctx);
  if (json::text(msg, "a", ask) != Got::Yes) return malformed(ctx);
  if (json::text(msg, "A", ask_qty) != Got::Yes) return malformed(ctx);
  if (!time_key.empty() && json::int64(msg, time_key, t_ms) != Got::Yes) return malformed(ctx);
  const int32_t instrument = ctx.symbols.find(ctx.venue, symbol);
  if (instrument < 0) return unknown_symbol(ctx);
  BboEvent ev{};
  if (!fixed8(bid, ev.bid_px) || !fixed8(bid_qty, ev.bid_qty) || !fixed8(ask, ev.ask_px) ||
      !fixed8(ask_qty, ev.ask_qty) || !ms_to_ns(t_ms, ev.head.exchange_ns)) {
    return malformed(ctx);
  }
  fill_head(ev.head, EventType::TopOfBook, kEventBytes, ctx, static_cast<uint32_t>(instrument));
  ev.head.sequence = update_id;
  std::memcpy(ctx.out, &ev, sizeof ev);
  ++ctx.stats.book_tickers;
  return ok(static_cast<uint8_t>(EventType::TopOfBook), kEventBytes);
}

MdParseResult parse_trade(MdContext& ctx, od::object& msg) noexcept {
  int64_t e_ms = 0;
  int64_t t_ms = 0;
  uint64_t trade_id = 0;
  std::string_view symbol, price, qty;
  bool buyer_maker = false;
  if (json::int64(msg, "E", e_ms) != Got::Yes) return malformed(ctx);
  if (json::text(msg, "s", symbol) != Got::Yes) return malformed(ctx);
  if (json::uint64(msg, "t", trade_id) != Got::Yes) return malformed(ctx);
  if (json::text(msg, "p", price) != Got::Yes) return malformed(ctx);
  if (json::text(msg, "q", qty) != Got::Yes) return malformed(ctx);
  if (json::int64(msg, "T", t_ms) != Got::Yes) return malformed(ctx);
  if (json::boolean(msg, "m", buyer_maker) != Got::Yes) return malformed(ctx);
  const int32_t instrument = ctx.symbols.find(ctx.venue, symbol);
  if (instrument < 0) return unknown_symbol(ctx);
  TradeEvent ev{};
  if (!fixed8(price, ev.price) || !fixed8(qty, ev.qty)) return malformed(ctx);
  if (!ms_to_ns(t_ms != 0 ? t_ms : e_ms, ev.head.exchange_ns)) return malformed(ctx);
  fill_head(ev.head, EventType::Trade, kEventBytes, ctx, static_cast<uint32_t>(instrument));
  ev.head.sequence = trade_id;
  ev.trade_id = trade_id;
  ev.side = buyer_maker ? 1 : 0;
  std::memcpy(ctx.out, &ev, sizeof ev);
  ++ctx.stats.trades;
  return ok(static_cast<uint8_t>(EventType::Trade), kEventBytes);
}

namespace {

bool holds_stream_key(const char* from, const char* to) noexcept {
  return from < to &&
         ::memmem(from, static_cast<std::size_t>(to - from), "\"stream\"", 8) != nullptr;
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

MdParseResult dispatch_object(MdContext& ctx, od::object& root) noexcept {
  std::string_view name;
  Got g = json::text(root, "stream", name);
  if (g == Got::Broken) return malformed(ctx);
  if (g == Got::Yes) {
    od::value data_value;
    od::object data;
    if (json::find(root, "data", data_value) != Got::Yes ||
        data_value.get_object().get(data) != SUCCESS) {
      return malformed(ctx);
    }
    const std::size_t at = name.find('@');
    const std::string_view suffix =
        at == std::string_view::npos ? std::string_view{} : name.substr(at);
    if (suffix.starts_with("@depth")) return parse_depth_update(ctx, data);
    if (suffix == "@bookTicker") return parse_book_ticker(ctx, data);
    if (suffix == "@trade") return parse_trade(ctx, data);
    ++ctx.stats.ignored;
    return MdParseResult{kMdIgnored, 0, 0};
  }

  g = json::text(root, "e", name);
  if (g == Got::Broken) return malformed(ctx);
  if (g == Got::Yes) {
    if (name == "depthUpdate") return parse_depth_update(ctx, root);
    if (name == "trade") return parse_trade(ctx, root);
  } else {
    od::value b;
    g = json::find(root, "B", b);
    if (g == Got::Broken) return malformed(ctx);
    // A raw book ticker carries no event name.
    if (g == Got::Yes) return parse_book_ticker(ctx, root);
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
  od::document doc;
  od::object root;
  if (capacity < kMdOutputBytes || !frame_root(parser.json, len, text, doc, root)) {
    return malformed(ctx);
  }

  // Raw depth updates, the bulk of the traffic, go first: looking for "stream" through the
  // parser would walk every level. Should the frame have that key after all, it is read
  // again in the general order, as if this had not happened.
  std::string_view event;
  const Got first = json::text(root, "e", event);
  // A JSON error met while looking leaves the document unusable for any further read.
  if (first == Got::Broken) return malformed(ctx);
  if (first == Got::Yes && event == "depthUpdate") {
    const MdParseStats before = parser.stats;
    const MdParseResult r = parse_depth_update(ctx, root);
    if (!has_stream_key(text, len, ctx)) return r;
    parser.stats = before;
    if (!frame_root(parser.json, len, text, doc, root)) return malformed(ctx);
  }
  return dispatch_object(ctx, root);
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
