#include "quovix/venues/bybit/md_frames.hpp"

#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "../binance/json_read.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/bybit/replies.hpp"
#include "quovix/venues/venue_text.hpp"

namespace quovix::venues::bybit {
namespace {

namespace od = simdjson::ondemand;
namespace json = ::quovix::venues::binance::json;
using json::Got;
using simdjson::SUCCESS;

constexpr int64_t kMdNsPerMs = 1'000'000;

bool md_price(std::string_view text, int64_t& out) noexcept {
  const ParsedValue v = ::quovix::venues::parse_fixed8(text);
  out = v.value;
  return v.ok;
}

bool md_size(std::string_view text, int64_t& out) noexcept {
  const DecimalResult r = ::quovix::parse_decimal(text);
  out = r.value();
  return r.has_value;
}

// A venue time in ms as ns; false when it has none in 64 bits.
bool md_ms_to_ns(int64_t ms, int64_t& ns) noexcept {
  return !__builtin_mul_overflow(ms, kMdNsPerMs, &ns);
}

// A member read: a JSON error other than a value of another type (a number with junk
// behind it, a bad escape) leaves the document unfit for any further look-up, which no
// optional member may hide.
Got md_got(simdjson::error_code e) noexcept {
  if (e == SUCCESS) return Got::Yes;
  if (e == simdjson::INCORRECT_TYPE) return Got::WrongType;
  return e == simdjson::NO_SUCH_FIELD ? Got::Missing : Got::Broken;
}

// Each member of o in one forward pass from its first one, whatever was read of it
// before: on(key, value) returns 0 to go on, 1 to stop, -1 for a failure, which ends the
// pass with false. A JSON error met between members fails it too. Every later step walks
// only what this pass has checked, so a stray token in a part of the frame that was
// skipped unread can never throw the parser's look-ups off.
template <class On>
bool md_each_member(od::object& o, On&& on) noexcept {
  bool any = false;
  if (o.reset().get(any) != SUCCESS) return false;
  if (!any) return true;
  for (auto member : o) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const int r = on(f.key(), f.value());
    if (r < 0) return false;
    if (r > 0) return true;
  }
  return true;
}

// The data object's sides, u and seq.
struct MdBookRead {
  int32_t nb = 0;
  int32_t na = 0;
  uint64_t u = 0;
  uint64_t seq = 0;
};

// A member's raw key is exactly name (a key written with escapes is no name of ours).
inline bool md_key_is(const od::raw_json_string& key, std::string_view name) noexcept {
  return key.unsafe_is_equal(name);
}

// data's members in one forward pass, each checked as it goes: later look-ups never walk
// back over a part of the object that was not read through (an unread stray token there
// would throw the parser's skips off). bids and asks get capacity levels each; with
// packed, asks is the spare room behind bids and the asks end up right after the bids.
// -1 malformed (also a member of these sent twice), -2 a side too long, else 0.
int32_t md_read_book(od::object& data, BookLevel* bids, BookLevel* asks, uint32_t capacity,
                     bool packed, MdBookRead& r) noexcept {
  bool seen_b = false;
  bool seen_a = false;
  bool seen_u = false;
  bool seen_seq = false;
  bool asks_spare = false;
  for (auto member : data) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return -1;
    const od::raw_json_string key = f.key();
    if (md_key_is(key, "b")) {
      if (seen_b) return -1;
      seen_b = true;
      r.nb = read_levels(f.value(), bids, capacity);
      if (r.nb < 0) return r.nb;
    } else if (md_key_is(key, "a")) {
      if (seen_a) return -1;
      seen_a = true;
      asks_spare = packed && !seen_b;
      BookLevel* into = packed && seen_b ? bids + r.nb : asks;
      r.na = read_levels(f.value(), into, capacity);
      if (r.na < 0) return r.na;
    } else if (md_key_is(key, "u")) {
      if (seen_u || f.value().get_uint64().get(r.u) != SUCCESS) return -1;
      seen_u = true;
    } else if (md_key_is(key, "seq")) {
      if (seen_seq) return -1;
      seen_seq = true;
      const Got g = md_got(f.value().get_uint64().get(r.seq));
      if (g == Got::Broken) return -1;
      if (g != Got::Yes) r.seq = 0;
    }
  }
  if (!seen_b || !seen_a || !seen_u) return -1;
  if (asks_spare && r.na != 0) {
    std::memmove(bids + r.nb, asks, std::size_t(r.na) * sizeof(BookLevel));
  }
  return 0;
}

// ---- level arrays, read from the text ----
//
// The parser's element-by-element walk of a level array costs more than the levels
// themselves, so read_levels lets the parser skip the array (one pass over its
// structural marks, which also gives where it ends) and reads that text here, as
// strictly as the parser would read it: anything this refuses the walk would refuse too,
// and a skip that a malformed array threw off never yields a well-formed text.

inline bool md_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const char* md_blanks(const char* p, const char* end) noexcept {
  while (p < end && md_blank(*p)) ++p;
  return p;
}

inline int md_hex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p as a code unit, -1 when they are not hex.
inline int32_t md_hex4(const char* p, const char* end) noexcept {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = md_hex(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The string whose opening quote is at p: where it ends (after its closing quote), or
// null when it is no valid JSON string. raw is its text between the quotes; escaped
// tells whether it holds escapes, each checked as the parser checks them (surrogates in
// pairs).
const char* md_string(const char* p, const char* end, std::string_view& raw,
                      bool& escaped) noexcept {
  const char* begin = ++p;
  escaped = false;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      raw = std::string_view(begin, static_cast<std::size_t>(p - begin));
      return p + 1;
    }
    if (c < 0x20) return nullptr;
    if (c != '\\') {
      ++p;
      continue;
    }
    escaped = true;
    if (end - p < 2) return nullptr;
    switch (p[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p += 2;
        break;
      case 'u': {
        const int32_t unit = md_hex4(p + 2, end);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
        p += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
          const int32_t low = md_hex4(p + 2, end);
          if (low < 0xDC00 || low > 0xDFFF) return nullptr;
          p += 6;
        }
        break;
      }
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// The decimal text of an escaped string, shortened to what the decimal readers see the
// same way: leading integer zeros and fraction zeros past the eighth place dropped. Only
// sign, digits and '.' make a decimal, so any other character, escaped or not, is none.
bool md_escaped_decimal(std::string_view raw, char (&buf)[32], std::string_view& out) noexcept {
  std::size_t n = 0;
  std::size_t chars = 0;
  std::size_t significant = 0;
  std::size_t fraction = 0;
  bool zero = false;
  bool point = false;
  for (std::size_t i = 0; i < raw.size(); ++chars) {
    char c = raw[i];
    if (c == '\\') {
      if (raw[i + 1] != 'u') return false;
      const int32_t unit = md_hex4(raw.data() + i + 2, raw.data() + raw.size());
      if (unit < 0 || unit > 0x7F) return false;
      c = static_cast<char>(unit);
      i += 6;
    } else {
      ++i;
    }
    if (c == '+' || c == '-') {
      if (chars != 0) return false;
      buf[n++] = c;
    } else if (c == '.') {
      if (point) return false;
      point = true;
      if (significant == 0 && zero) buf[n++] = '0';
      buf[n++] = '.';
    } else if (c >= '0' && c <= '9') {
      if (!point) {
        if (c == '0' && significant == 0) {
          zero = true;
          continue;
        }
        // Twelve integer digits are beyond any 1e-8 value.
        if (++significant == 12) return false;
        buf[n++] = c;
      } else if (++fraction <= 8) {
        buf[n++] = c;
      } else if (c != '0') {
        return false;
      }
    } else {
      return false;
    }
  }
  if (!point && significant == 0 && zero) buf[n++] = '0';
  out = std::string_view(buf, n);
  return true;
}

// One price or size text into v: false when it is none.
template <bool (*Convert)(std::string_view, int64_t&)>
inline bool md_level_figure(std::string_view raw, bool escaped, int64_t& v) noexcept {
  if (!escaped) return Convert(raw, v);
  char buf[32];
  std::string_view text;
  return md_escaped_decimal(raw, buf, text) && Convert(text, v);
}

// The whole text [p, end) is one array of levels (blanks around it allowed): the count,
// -1 malformed, -2 when capacity levels are stored and another follows.
int32_t md_scan_levels(const char* p, const char* end, BookLevel* out,
                       uint32_t capacity) noexcept {
  p = md_blanks(p, end);
  if (p >= end || *p != '[') return -1;
  p = md_blanks(p + 1, end);
  uint32_t n = 0;
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      if (n == capacity) return -2;
      if (p >= end || *p != '[') return -1;
      p = md_blanks(p + 1, end);
      BookLevel level{};
      int k = 0;
      for (;;) {
        if (p >= end || *p != '"') return -1;
        std::string_view raw;
        bool escaped = false;
        p = md_string(p, end, raw, escaped);
        if (p == nullptr) return -1;
        if (k == 0 && !md_level_figure<md_price>(raw, escaped, level.price)) return -1;
        if (k == 1 && !md_level_figure<md_size>(raw, escaped, level.qty)) return -1;
        ++k;
        p = md_blanks(p, end);
        if (p < end && *p == ',') {
          p = md_blanks(p + 1, end);
          continue;
        }
        if (p < end && *p == ']') break;
        return -1;
      }
      if (k < 2) return -1;
      out[n++] = level;
      p = md_blanks(p + 1, end);
      if (p < end && *p == ',') {
        p = md_blanks(p + 1, end);
        continue;
      }
      if (p < end && *p == ']') {
        ++p;
        break;
      }
      return -1;
    }
  }
  return md_blanks(p, end) == end ? static_cast<int32_t>(n) : -1;
}

// Fixed or scientific notation, the whole text, no locale.
bool md_rate(std::string_view text, double& out) noexcept {
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out, std::chars_format::general);
  return r.ec == std::errc{} && r.ptr == end;
}

enum class TickerKey : uint8_t {
  None,
  MarkPrice,
  IndexPrice,
  FundingRate,
  NextFunding,
  FundingInterval,
  SingleOpenInterest,
  OpenInterest,
};

// By the first byte, then the raw key bytes and its closing quote: a key written with
// escapes is not one of these names.
TickerKey md_ticker_key(const od::raw_json_string& k) noexcept {
  switch (*k.raw()) {
    case 'm':
      return k.unsafe_is_equal("markPrice") ? TickerKey::MarkPrice : TickerKey::None;
    case 'i':
      return k.unsafe_is_equal("indexPrice") ? TickerKey::IndexPrice : TickerKey::None;
    case 'f':
      if (k.unsafe_is_equal("fundingRate")) return TickerKey::FundingRate;
      return k.unsafe_is_equal("fundingIntervalHour") ? TickerKey::FundingInterval
                                                      : TickerKey::None;
    case 'n':
      return k.unsafe_is_equal("nextFundingTime") ? TickerKey::NextFunding : TickerKey::None;
    case 's':
      return k.unsafe_is_equal("singleOpenInterest") ? TickerKey::SingleOpenInterest
                                                     : TickerKey::None;
    case 'o':
      return k.unsafe_is_equal("openInterest") ? TickerKey::OpenInterest : TickerKey::None;
    default:
      return TickerKey::None;
  }
}

constexpr uint8_t md_ticker_bit(TickerKey key) noexcept {
  return static_cast<uint8_t>(1u << (static_cast<unsigned>(key) - 1u));
}
static_assert(md_ticker_bit(TickerKey::MarkPrice) == kTickerMarkPrice);
static_assert(md_ticker_bit(TickerKey::FundingInterval) == kTickerFundingInterval);
static_assert(md_ticker_bit(TickerKey::OpenInterest) == kTickerOpenInterest);

// One non-empty ticker text into its field; false when it does not convert.
bool md_ticker_value(TickerKey key, std::string_view text, TickerFields& out) noexcept {
  switch (key) {
    case TickerKey::MarkPrice:
      return md_price(text, out.mark_price);
    case TickerKey::IndexPrice:
      return md_price(text, out.index_price);
    case TickerKey::FundingRate:
      return md_rate(text, out.funding_rate);
    case TickerKey::NextFunding: {
      const DecimalResult r = parse_int(text);
      out.next_funding_ms = r.value();
      return r.has_value;
    }
    case TickerKey::FundingInterval: {
      const DecimalResult r = parse_int(text);
      int64_t ns = 0;
      if (!r.has_value || r.value() <= 0 ||
          __builtin_mul_overflow(r.value(), kNsPerFundingHour, &ns)) {
        return false;
      }
      out.funding_interval_ns = ns;
      return true;
    }
    case TickerKey::SingleOpenInterest: {
      const DecimalResult r = parse_decimal_rounded(text);
      out.single_open_interest = r.value();
      return r.has_value;
    }
    case TickerKey::OpenInterest: {
      const DecimalResult r = parse_decimal_rounded(text);
      out.open_interest = r.value();
      return r.has_value;
    }
    case TickerKey::None:
      break;
  }
  return true;
}

// One element of a trade list, its members in one forward pass (as for books); a member
// sent twice counts as its later value.
struct MdTradeRead {
  int64_t t_ms = 0;
  uint64_t seq = 0;
  std::string_view id, price, size, side;
};

bool md_read_trade(od::object& t, MdTradeRead& r) noexcept {
  uint8_t seen = 0;
  for (auto member : t) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    std::string_view* text = nullptr;
    uint8_t bit = 0;
    switch (*key.raw()) {
      case 'T':
        if (!md_key_is(key, "T")) break;
        if (f.value().get_int64().get(r.t_ms) != SUCCESS) return false;
        seen |= 1;
        break;
      case 'S':
        if (md_key_is(key, "S")) text = &r.side, bit = 2;
        break;
      case 'v':
        if (md_key_is(key, "v")) text = &r.size, bit = 4;
        break;
      case 'p':
        if (md_key_is(key, "p")) text = &r.price, bit = 8;
        break;
      case 'i':
        if (md_key_is(key, "i")) text = &r.id, bit = 16;
        break;
      case 's':
        if (md_key_is(key, "seq")) {
          const Got g = md_got(f.value().get_uint64().get(r.seq));
          if (g == Got::Broken) return false;
          if (g != Got::Yes) r.seq = 0;
        }
        break;
      default:
        break;
    }
    if (text != nullptr) {
      if (f.value().get_string().get(*text) != SUCCESS) return false;
      seen |= bit;
    }
  }
  return seen == 31;
}

MdParseResult md_overflow_result(MdFrameCounters& counters, MdParseResult tmpl) noexcept {
  ++counters.overflow;
  tmpl.status = MdParseStatus::Overflow;
  tmpl.kind = 0;
  tmpl.bytes = 0;
  tmpl.count = 0;
  return tmpl;
}

}  // namespace

MdParseResult malformed_result(MdFrameCounters& counters, MdParseResult tmpl) noexcept {
  ++counters.malformed;
  tmpl.status = MdParseStatus::Malformed;
  tmpl.kind = 0;
  tmpl.bytes = 0;
  tmpl.count = 0;
  return tmpl;
}

int32_t read_levels(od::value& levels, BookLevel* out, uint32_t capacity) noexcept {
  od::array arr;
  std::string_view text;
  if (levels.get_array().get(arr) != SUCCESS || arr.raw_json().get(text) != SUCCESS) return -1;
  return md_scan_levels(text.data(), text.data() + text.size(), out, capacity);
}

MdParseResult parse_md_op_reply(MdFrameCounters& counters, od::object& doc,
                                MdParseResult tmpl) noexcept {
  // Members of another type count as absent; a broken document is malformed.
  bool success = false;
  bool seen_success = false;
  bool seen_op = false;
  bool seen_msg = false;
  bool seen_req = false;
  std::string_view ret_msg, req_id, op;
  auto text = [](od::value& v, bool& seen, std::string_view& out) noexcept {
    seen = true;
    const Got g = md_got(v.get_string().get(out));
    if (g != Got::Yes) out = {};
    return g == Got::Broken ? -1 : 0;
  };
  const bool read = md_each_member(doc, [&](const od::raw_json_string& key, od::value& v) {
    if (!seen_success && md_key_is(key, "success")) {
      seen_success = true;
      const Got g = md_got(v.get_bool().get(success));
      if (g != Got::Yes) success = false;
      return g == Got::Broken ? -1 : 0;
    }
    if (!seen_msg && md_key_is(key, "ret_msg")) return text(v, seen_msg, ret_msg);
    if (!seen_req && md_key_is(key, "req_id")) return text(v, seen_req, req_id);
    if (!seen_op && md_key_is(key, "op")) {
      const int r = text(v, seen_op, op);
      if (r == 0 && op.data() == nullptr) seen_op = false;  // not a string
      return r;
    }
    return 0;
  });
  if (!read) return malformed_result(counters, tmpl);
  MdParseResult r = tmpl;
  r.kind = 0;
  r.bytes = 0;
  r.count = 0;
  r.success = success ? 1 : 0;
  r.ret_msg = ret_msg;
  r.req_id = req_id;
  if (!seen_op) {
    ++counters.nothing;
    r.status = MdParseStatus::Nothing;
    r.op = 0;
    return r;
  }
  ++counters.op_replies;
  r.status = success ? MdParseStatus::Nothing : MdParseStatus::Refused;
  r.op = static_cast<uint8_t>(classify_op(op));
  return r;
}

namespace {

// The top level of a book frame: "data" read by md_read_book, "cts" (else ts). The first
// of each counts. -1 malformed, -2 a side too long, else 0.
int32_t md_book_frame(od::object& doc, BookLevel* bids, BookLevel* asks, uint32_t capacity,
                      bool packed, int64_t ts_ms, MdBookRead& book, int64_t& ms) noexcept {
  bool seen_data = false;
  bool seen_cts = false;
  int32_t read = -1;
  ms = ts_ms;
  const bool ok = md_each_member(doc, [&](const od::raw_json_string& key, od::value& v) {
    if (!seen_data && md_key_is(key, "data")) {
      seen_data = true;
      od::object data;
      if (v.get_object().get(data) != SUCCESS) return -1;
      read = md_read_book(data, bids, asks, capacity, packed, book);
      return read < 0 ? -1 : 0;
    }
    if (!seen_cts && md_key_is(key, "cts")) {
      seen_cts = true;
      int64_t cts = 0;
      const Got g = md_got(v.get_int64().get(cts));
      if (g == Got::Broken) return -1;
      if (g == Got::Yes) ms = cts;
    }
    return 0;
  });
  if (read == -2) return -2;
  return ok && seen_data ? read : -1;
}

}  // namespace

MdParseResult parse_orderbook(const MdFrameContext& ctx, od::object& doc,
                              MdParseResult tmpl) noexcept {
  MdFrameCounters& counters = *ctx.counters;
  if (ctx.capacity < kMdEventBufferBytes) return malformed_result(counters, tmpl);
  auto* levels = reinterpret_cast<BookLevel*>(ctx.events + kBookEventHeadBytes);
  MdBookRead book;
  int64_t ms = 0;
  const int32_t read = md_book_frame(doc, levels, levels + kMaxBookSideLevels,
                                     kMaxBookSideLevels, true, ctx.ts_ms, book, ms);
  if (read == -2) return md_overflow_result(counters, tmpl);
  if (read < 0) return malformed_result(counters, tmpl);
  int64_t venue_ns = 0;
  // A time beyond the ns range is no time (0 = none).
  if (!md_ms_to_ns(ms, venue_ns)) venue_ns = 0;

  const auto count = static_cast<uint32_t>(book.nb + book.na);
  const uint32_t length = book_event_length(count);
  BookEvent head{};
  head.header = EventHeader{length,
                            ctx.snapshot ? EventType::BookSnapshot : EventType::BookUpdate,
                            kEventVersion,
                            ctx.venue,
                            ctx.snapshot ? kBookFlagSnapshot : uint8_t{0},
                            ctx.instrument};
  head.sequence = book.seq;
  head.exchange_ns = venue_ns;
  head.receive_ns = ctx.recv_wall_ns;
  head.receive_tsc = static_cast<uint64_t>(ctx.recv_tsc);
  head.bid_count = static_cast<uint32_t>(book.nb);
  head.ask_count = static_cast<uint32_t>(book.na);
  head.first_update_id = book.u;
  head.last_update_id = book.u;
  std::memcpy(ctx.events, &head, sizeof head);
  const std::size_t end = kBookEventHeadBytes + std::size_t{count} * sizeof(BookLevel);
  std::memset(ctx.events + end, 0, length - end);

  MdParseResult r = tmpl;
  if (ctx.snapshot) {
    ++counters.snapshots;
    r.kind = kMdKindBookSnapshot;
  } else {
    ++counters.deltas;
    r.kind = kMdKindBookDelta;
  }
  r.status = MdParseStatus::Events;
  r.bytes = length;
  r.count = 1;
  return r;
}

bool parse_top_of_book(od::object& doc, int64_t ts_ms, TopOfBookRecord& out) noexcept {
  MdBookRead book;
  int64_t ms = 0;
  if (md_book_frame(doc, out.bids, out.asks, kMaxTopOfBookLevels, false, ts_ms, book, ms) !=
      0) {
    return false;
  }
  out.bid_count = static_cast<uint32_t>(book.nb);
  out.ask_count = static_cast<uint32_t>(book.na);
  out.u = book.u;
  out.time_ms = ms;
  return true;
}

MdParseResult parse_public_trades(const MdFrameContext& ctx, od::object& doc,
                                  MdParseResult tmpl) noexcept {
  MdFrameCounters& counters = *ctx.counters;
  uint32_t n = 0;
  bool seen_data = false;
  const bool ok = md_each_member(doc, [&](const od::raw_json_string& key, od::value& v) {
    if (!md_key_is(key, "data")) return 0;
    seen_data = true;
    od::array data;
    if (v.get_array().get(data) != SUCCESS) return -1;
    for (auto element : data) {
      od::object t;
      MdTradeRead tr;
      TradeEvent ev{};
      if (element.get_object().get(t) != SUCCESS || !md_read_trade(t, tr) ||
          !md_price(tr.price, ev.price) || !md_size(tr.size, ev.qty) ||
          !md_ms_to_ns(tr.t_ms, ev.head.exchange_ns)) {
        return -1;
      }
      const std::size_t at = std::size_t{n} * kEventBytes;
      if (ctx.capacity < at + kEventBytes) {
        ++counters.overflow;
        return 1;
      }
      ev.head.header = EventHeader{kEventBytes, EventType::Trade, kEventVersion,
                                   ctx.venue,   0,                ctx.instrument};
      ev.head.sequence = tr.seq;
      ev.head.receive_ns = ctx.recv_wall_ns;
      ev.head.receive_tsc = static_cast<uint64_t>(ctx.recv_tsc);
      ev.trade_id = symbol_hash(tr.id);
      ev.side = tr.side == "Sell" ? 1 : 0;
      std::memcpy(ctx.events + at, &ev, sizeof ev);
      ++n;
    }
    return 1;
  });
  if (!ok || !seen_data) return malformed_result(counters, tmpl);
  MdParseResult r = tmpl;
  r.kind = 0;
  r.bytes = 0;
  r.count = 0;
  if (n == 0) {
    ++counters.nothing;
    r.status = MdParseStatus::Nothing;
    return r;
  }
  counters.trades += n;
  r.status = MdParseStatus::Events;
  r.kind = kMdKindTrades;
  r.bytes = n * kEventBytes;
  r.count = n;
  return r;
}

bool parse_ticker(od::object& doc, TickerFields& out) noexcept {
  bool seen_data = false;
  bool seen_cs = false;
  const bool ok = md_each_member(doc, [&](const od::raw_json_string& key, od::value& v) {
    if (!seen_data && md_key_is(key, "data")) {
      seen_data = true;
      od::object data;
      if (v.get_object().get(data) != SUCCESS) return -1;
      for (auto member : data) {
        od::field f;
        if (std::move(member).get(f) != SUCCESS) return -1;
        const TickerKey k = md_ticker_key(f.key());
        if (k == TickerKey::None) continue;
        std::string_view text;
        if (f.value().get_string().get(text) != SUCCESS) return -1;
        const uint8_t bit = md_ticker_bit(k);
        // A member sent twice counts as its later value.
        if (text.empty()) {
          out.emptied |= bit;
          out.present &= static_cast<uint8_t>(~bit);
          continue;
        }
        if (!md_ticker_value(k, text, out)) return -1;
        out.present |= bit;
        out.emptied &= static_cast<uint8_t>(~bit);
      }
      return 0;
    }
    if (!seen_cs && md_key_is(key, "cs")) {
      seen_cs = true;
      const Got g = md_got(v.get_uint64().get(out.cross_seq));
      if (g != Got::Yes) out.cross_seq = 0;
      return g == Got::Broken ? -1 : 0;
    }
    return 0;
  });
  return ok && seen_data;
}

}  // namespace quovix::venues::bybit
