#include "venues/bybit/md_frames.hpp"

#include <immintrin.h>

#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/core/object_bytes.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "quovix/venues/text/json_read.hpp"
#include "quovix/venues/text/symbol_hash.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit {
namespace {

namespace od = simdjson::ondemand;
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

// ---- frames read from their text ----
//
// A book frame is read from its text in one forward pass: the parser's element-by-element
// walk of a level array costs more than the levels themselves. The parser's first stage
// has checked the whole frame before (UTF-8, every string closed, no raw control
// character in one), so what is skipped here needs only its string ends and brackets
// found, as the parser's own skip finds them; what is read is read as strictly as the
// parser would read it.

// ' ', '\t', '\n' or '\r', by one shift of a mask of those bits.
inline bool md_blank(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((0x100002600ULL >> u) & 1) != 0;
}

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

// The bytes of x that are '"' (quotes) and those that are '\\' or a control char
// (others), each as its top bit. Exact up to the first byte flagged in either: a borrow
// only carries out of a byte that is one of these.
struct MdStops {
  uint64_t quotes;
  uint64_t others;
};
inline MdStops md_string_stops(uint64_t x) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t quote = x ^ (kOnes * '"');
  const uint64_t slash = x ^ (kOnes * '\\');
  return {((quote - kOnes) & ~quote) & (kOnes * 0x80),
          (((slash - kOnes) & ~slash) | ((x - kOnes * 0x20) & ~x)) & (kOnes * 0x80)};
}

inline uint64_t md_load8(const char* p) noexcept {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The rest of a string from its first escape at p, each escape checked as the parser
// checks them (surrogates in pairs).
const char* md_escaped_string(const char* begin, const char* p, const char* end,
                              std::string_view& raw) noexcept {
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

// The string whose opening quote is at p: where it ends (after its closing quote), or
// null when it is no valid JSON string. raw is its text between the quotes; escaped
// tells whether it holds escapes. Eight bytes at a time up to the first quote, escape or
// control char: the frame has readable padding behind it.
[[gnu::always_inline]] inline const char* md_string(const char* p, const char* end,
                                                    std::string_view& raw,
                                                    bool& escaped) noexcept {
  const char* begin = ++p;
  escaped = false;
  for (; p < end; p += 8) {
    const MdStops stops = md_string_stops(md_load8(p));
    const uint64_t any = stops.quotes | stops.others;
    if (any == 0) continue;
    const uint64_t first = any & (0 - any);
    p += __builtin_ctzll(first) >> 3;
    if (p >= end) return nullptr;
    // Told from the masks, not by loading the byte again.
    if ((first & stops.quotes) != 0) {
      raw = std::string_view(begin, static_cast<std::size_t>(p - begin));
      return p + 1;
    }
    if (*p != '\\') return nullptr;
    escaped = true;
    return md_escaped_string(begin, p, end, raw);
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

// The array of levels at p: the count, -1 malformed, -2 when capacity levels are stored
// and another follows. p ends past the array when it is read.
int32_t md_scan_levels(const char*& at, const char* end, BookLevel* out,
                       uint32_t capacity) noexcept {
  const char* p = at;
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
  at = p;
  return static_cast<int32_t>(n);
}

inline bool md_structural(char c) noexcept {
  return c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Past the string whose opening quote is at p; the first stage has seen it closed.
inline const char* md_skip_string(const char* p, const char* end) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  for (++p; p < end;) {
    const uint64_t x = md_load8(p);
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t slash = x ^ (kOnes * '\\');
    const uint64_t stops =
        (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & (kOnes * 0x80);
    if (stops == 0) {
      p += 8;
      continue;
    }
    p += __builtin_ctzll(stops) >> 3;
    if (p >= end) return nullptr;
    if (*p == '"') return p + 1;
    p += 2;  // an escape: the char behind it is no end
  }
  return nullptr;
}

// Past the value at p as the parser skips one it does not read: a string to its end, an
// array or object to the bracket that closes it, a scalar to the next blank or
// structural char. Null when there is no value.
const char* md_skip_value(const char* p, const char* end) noexcept {
  if (p >= end) return nullptr;
  if (*p == '"') return md_skip_string(p, end);
  if (*p == '[' || *p == '{') {
    int depth = 0;
    while (p < end) {
      const char c = *p;
      if (c == '"') {
        p = md_skip_string(p, end);
        if (p == nullptr) return nullptr;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return p + 1;
      }
      ++p;
    }
    return nullptr;
  }
  const char* begin = p;
  while (p < end && !md_blank(*p) && !md_structural(*p) && *p != '"') ++p;
  return p == begin ? nullptr : p;
}

// The value of eight digits, each byte already less '0', the first one most significant.
inline uint64_t md_eight_digits(uint64_t d) noexcept {
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return d & 0xFFFFFFFFULL;
}

// An integer at p as the parser's get_int64 (is_signed) or get_uint64 takes one: digits
// without a leading zero, '-' first when signed, then a blank or structural char. Beyond
// 64 bits, or with a fraction or exponent, it is of another type; any other char behind
// the digits breaks the frame. p moves past it only when it is read.
Got md_integer(const char*& p, const char* end, bool is_signed, uint64_t& out) noexcept {
  const char* q = p;
  const bool negative = is_signed && q < end && *q == '-';
  if (negative) ++q;
  const char* digits = q;
  uint64_t v = 0;
  // Ids and times run to 12 or 13 digits: eight at a time while eight are digits, then
  // one at a time.
  while (end - q >= 8) {
    const uint64_t x = md_load8(q);
    const uint64_t d = x - 0x3030303030303030ULL;
    if (((d | (x + 0x4646464646464646ULL)) & 0x8080808080808080ULL) != 0) break;
    v = v * 100'000'000 + md_eight_digits(d);
    q += 8;
  }
  while (q < end && *q >= '0' && *q <= '9') {
    v = v * 10 + static_cast<uint64_t>(*q - '0');
    ++q;
  }
  const auto n = static_cast<std::size_t>(q - digits);
  if (n == 0 || n > (is_signed ? 19u : 20u)) return Got::WrongType;
  if (*digits == '0' && n > 1) return Got::Broken;
  const char c = q < end ? *q : '\0';
  if (c == '.' || c == 'e' || c == 'E') return Got::WrongType;
  if (!md_blank(c) && !md_structural(c)) return Got::Broken;
  if (is_signed) {
    if (v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1u : 0u)) return Got::WrongType;
  } else if (n == 20 && (*digits != '1' || v <= static_cast<uint64_t>(INT64_MAX))) {
    return Got::WrongType;  // wrapped past 64 bits
  }
  out = negative ? ~v + 1 : v;
  p = q;
  return Got::Yes;
}

// The members of the object whose '{' is at p, in one forward pass: on(key, value) reads
// or skips the value and returns where it ends, or null to stop. key is the raw text
// between the quotes (escapes as sent). Returns the end of the object, null when the
// pass stopped or the object is broken.
template <class On>
const char* md_each_text_member(const char* p, const char* end, On&& on) noexcept {
  p = md_blanks(p + 1, end);
  if (p < end && *p == '}') return p + 1;
  for (;;) {
    if (p >= end || *p != '"') return nullptr;
    const char* key = p + 1;
    p = md_skip_string(p, end);
    if (p == nullptr) return nullptr;
    const std::string_view k(key, static_cast<std::size_t>(p - 1 - key));
    p = md_blanks(p, end);
    if (p >= end || *p != ':') return nullptr;
    p = on(k, md_blanks(p + 1, end));
    if (p == nullptr) return nullptr;
    p = md_blanks(p, end);
    if (p < end && *p == ',') {
      p = md_blanks(p + 1, end);
      continue;
    }
    return p < end && *p == '}' ? p + 1 : nullptr;
  }
}

// The unescaped text of a checked string is exactly name (plain ASCII).
bool md_unescaped_is(std::string_view raw, std::string_view name) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < raw.size(); ++n) {
    char c = raw[i];
    if (c == '\\') {
      const char e = raw[i + 1];
      if (e == 'u') {
        const int32_t unit = md_hex4(raw.data() + i + 2, raw.data() + raw.size());
        if (unit < 0 || unit > 0x7F) return false;
        c = static_cast<char>(unit);
        i += 6;
      } else {
        c = e == '"' || e == '\\' || e == '/' ? e : '\0';
        i += 2;
      }
    } else {
      ++i;
    }
    if (n >= name.size() || c != name[n]) return false;
  }
  return n == name.size();
}

// What the top level told of "type" and "ts" so far.
struct MdHeadRead {
  bool seen_type = false;
  bool seen_ts = false;
  bool bad = false;
  bool done() const noexcept { return seen_type && seen_ts; }
};

// "type" or "ts" at v (the first of each) into head: true when key is one of them, with
// after where its value ends, or null (and h.bad) when it is of the wrong type or broken.
bool md_head_member(std::string_view key, const char* v, const char* end, MdHeadRead& h,
                    MdFrameHead& head, const char*& after) noexcept {
  if (!h.seen_type && key == "type") {
    h.seen_type = true;
    std::string_view raw;
    bool escaped = false;
    after = v < end && *v == '"' ? md_string(v, end, raw, escaped) : nullptr;
    if (after == nullptr) {
      h.bad = true;
      return true;
    }
    head.snapshot = escaped ? md_unescaped_is(raw, "snapshot") : raw == "snapshot";
    return true;
  }
  if (!h.seen_ts && key == "ts") {
    h.seen_ts = true;
    uint64_t ms = 0;
    after = v;
    if (md_integer(after, end, true, ms) != Got::Yes) {
      after = nullptr;
      h.bad = true;
    }
    head.ts_ms = static_cast<int64_t>(ms);
    return true;
  }
  return false;
}

// "type" and "ts" alone from the frame's text, every other member skipped, stopping once
// both are read: how the frame stands for its head when a reading failed before both
// were met.
bool md_read_head(std::string_view frame, MdFrameHead& head) noexcept {
  const char* end = frame.data() + frame.size();
  const char* p = md_blanks(frame.data(), end);
  if (p >= end || *p != '{') return false;
  MdHeadRead h;
  (void)md_each_text_member(p, end, [&](std::string_view key, const char* v) -> const char* {
    const char* after = nullptr;
    if (!md_head_member(key, v, end, h, head, after)) return md_skip_value(v, end);
    return h.done() ? nullptr : after;
  });
  return h.done() && !h.bad;
}

// Whether the head is sound once a pass is over (read: it went to the end of the top
// level). A pass that stopped before both members were met leaves it to md_read_head.
bool md_head_ok(std::string_view frame, bool read, const MdHeadRead& h,
                MdFrameHead& head) noexcept {
  if (h.bad) return head.ok = false;
  if (h.done()) return head.ok = true;
  return head.ok = !read && md_read_head(frame, head);
}

// data's members in one forward pass from its '{' at p. bids and asks get capacity levels
// each; with packed, asks is the spare room behind bids and the asks end up right after
// the bids. -1 malformed (also a member of these sent twice), -2 a side too long, else 0
// with p past the object.
int32_t md_read_book(const char*& p, const char* end, BookLevel* bids, BookLevel* asks,
                     uint32_t capacity, bool packed, MdBookRead& r) noexcept {
  if (p >= end || *p != '{') return -1;
  bool seen_b = false;
  bool seen_a = false;
  bool seen_u = false;
  bool seen_seq = false;
  bool asks_spare = false;
  int32_t fail = -1;
  const char* q = md_each_text_member(p, end, [&](std::string_view key, const char* v) -> const char* {
    if (key == "b") {
      if (seen_b) return nullptr;
      seen_b = true;
      r.nb = md_scan_levels(v, end, bids, capacity);
      if (r.nb < 0) fail = r.nb;
      return r.nb < 0 ? nullptr : v;
    }
    if (key == "a") {
      if (seen_a) return nullptr;
      seen_a = true;
      asks_spare = packed && !seen_b;
      BookLevel* into = packed && seen_b ? bids + r.nb : asks;
      r.na = md_scan_levels(v, end, into, capacity);
      if (r.na < 0) fail = r.na;
      return r.na < 0 ? nullptr : v;
    }
    if (key == "u") {
      if (seen_u || md_integer(v, end, false, r.u) != Got::Yes) return nullptr;
      seen_u = true;
      return v;
    }
    if (key == "seq") {
      if (seen_seq) return nullptr;
      seen_seq = true;
      const Got g = md_integer(v, end, false, r.seq);
      if (g == Got::Yes) return v;
      if (g == Got::Broken) return nullptr;
      r.seq = 0;
    }
    return md_skip_value(v, end);
  });
  if (q == nullptr) return fail;
  if (!seen_b || !seen_a || !seen_u) return -1;
  if (asks_spare && r.na != 0) {
    std::memmove(bids + r.nb, asks, std::size_t(r.na) * sizeof(BookLevel));
  }
  p = q;
  return 0;
}

// A book frame's top level from its text: "type" and "ts" into head, "data" read by
// md_read_book, "cts" (else ts) into ms; the first of each counts. -1 malformed, -2 a
// side too long, kMdHeadFault for the head, else 0.
constexpr int32_t kMdHeadFault = -3;

int32_t md_book_frame(std::string_view frame, BookLevel* bids, BookLevel* asks,
                      uint32_t capacity, bool packed, MdFrameHead& head, MdBookRead& book,
                      int64_t& ms) noexcept {
  const char* end = frame.data() + frame.size();
  const char* p = md_blanks(frame.data(), end);
  if (p >= end || *p != '{') return kMdHeadFault;
  MdHeadRead h;
  bool seen_data = false;
  bool seen_cts = false;
  bool has_cts = false;
  int64_t cts = 0;
  int32_t fail = -1;
  const char* q = md_each_text_member(p, end, [&](std::string_view key, const char* v) -> const char* {
    const char* after = nullptr;
    if (md_head_member(key, v, end, h, head, after)) return after;
    if (!seen_data && key == "data") {
      seen_data = true;
      fail = md_read_book(v, end, bids, asks, capacity, packed, book);
      return fail < 0 ? nullptr : v;
    }
    if (!seen_cts && key == "cts") {
      seen_cts = true;
      uint64_t x = 0;
      const Got g = md_integer(v, end, true, x);
      if (g == Got::Broken) {
        fail = -1;
        return nullptr;
      }
      has_cts = g == Got::Yes;
      cts = static_cast<int64_t>(x);
      if (has_cts) return v;
    }
    return md_skip_value(v, end);
  });
  if (!md_head_ok(frame, q != nullptr, h, head)) return kMdHeadFault;
  if (q == nullptr) return fail < 0 ? fail : -1;
  if (!seen_data) return -1;
  ms = has_cts ? cts : head.ts_ms;
  return 0;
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

[[gnu::always_inline]] inline void md_clear_event(uint8_t* p) noexcept {
  zero_bytes<sizeof(TradeEvent)>(p);
}

// Trade event n of a frame, built where it goes: no copy of a stack event.
inline void md_trade_event(const MdFrameContext& ctx, std::size_t at, uint64_t seq,
                           int64_t exchange_ns, int64_t price, int64_t qty, uint64_t trade_id,
                           uint8_t side) noexcept {
  md_clear_event(ctx.events + at);
  TradeEvent& ev = *std::launder(reinterpret_cast<TradeEvent*>(ctx.events + at));
  ev.head.header = EventHeader{kEventBytes, EventType::Trade, kEventVersion,
                               ctx.venue,   0,                ctx.instrument};
  ev.head.sequence = seq;
  ev.head.exchange_ns = exchange_ns;
  ev.head.receive_ns = ctx.recv_wall_ns;
  ev.head.receive_tsc = static_cast<uint64_t>(ctx.recv_tsc);
  ev.price = price;
  ev.qty = qty;
  ev.trade_id = trade_id;
  ev.side = side;
}

// text is the literal: its length first, then a compare of a length fixed when compiled
// (a plain == is a library call on every frame).
template <std::size_t N>
[[gnu::always_inline]] inline bool md_text_is(std::string_view text,
                                              const char (&lit)[N]) noexcept {
  return text.size() == N - 1 && std::memcmp(text.data(), lit, N - 1) == 0;
}

// The side byte of an "S" text.
inline uint8_t md_side(std::string_view side) noexcept { return md_text_is(side, "Sell") ? 1 : 0; }

// The result of n trade events written, counted; none is nothing.
MdParseResult md_trades_result(MdFrameCounters& counters, uint32_t n,
                               MdParseResult tmpl) noexcept {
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

MdParseResult md_overflow_result(MdFrameCounters& counters, MdParseResult tmpl) noexcept {
  ++counters.overflow;
  tmpl.status = MdParseStatus::Overflow;
  tmpl.kind = 0;
  tmpl.bytes = 0;
  tmpl.count = 0;
  return tmpl;
}

// A frame dropped for its head: nothing counted, nothing written.
MdParseResult md_head_fault(MdParseResult tmpl) noexcept {
  tmpl.status = MdParseStatus::Malformed;
  tmpl.kind = 0;
  tmpl.bytes = 0;
  tmpl.count = 0;
  return tmpl;
}

// The book event of a frame read (its levels already in place behind the head) and its
// result, counted.
MdParseResult md_book_result(const MdFrameContext& ctx, const MdFrameHead& head,
                             const MdBookRead& book, int64_t ms,
                             const MdParseResult& tmpl) noexcept {
  MdFrameCounters& counters = *ctx.counters;
  int64_t venue_ns = 0;
  // A time beyond the ns range is no time (0 = none).
  if (!md_ms_to_ns(ms, venue_ns)) venue_ns = 0;

  const auto count = static_cast<uint32_t>(book.nb + book.na);
  const uint32_t length = book_event_length(count);
  // Built where it goes, ahead of its levels: no copy of a stack head.
  zero_bytes<sizeof(BookEvent)>(ctx.events);
  BookEvent& ev = *std::launder(reinterpret_cast<BookEvent*>(ctx.events));
  ev.header = EventHeader{length,
                          head.snapshot ? EventType::BookSnapshot : EventType::BookUpdate,
                          kEventVersion,
                          ctx.venue,
                          head.snapshot ? kBookFlagSnapshot : uint8_t{0},
                          ctx.instrument};
  ev.sequence = book.seq;
  ev.exchange_ns = venue_ns;
  ev.receive_ns = ctx.recv_wall_ns;
  ev.receive_tsc = static_cast<uint64_t>(ctx.recv_tsc);
  ev.bid_count = static_cast<uint32_t>(book.nb);
  ev.ask_count = static_cast<uint32_t>(book.na);
  ev.first_update_id = book.u;
  ev.last_update_id = book.u;
  const std::size_t end = kBookEventHeadBytes + std::size_t{count} * sizeof(BookLevel);
  std::memset(ctx.events + end, 0, length - end);

  MdParseResult r = tmpl;
  if (head.snapshot) {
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

// A topic frame's top level through the parser in one forward pass from its first
// member: "type" and "ts" into head, the first "data" to on_data(value, h), every other
// member to on_other(key, value); both return 0 to go on, -1 for a failure. 0 read, -1
// malformed, kMdHeadFault for the head.
template <class OnData, class OnOther>
int32_t md_topic_frame(std::string_view frame, od::object& doc, MdFrameHead& head,
                       OnData&& on_data, OnOther&& on_other) noexcept {
  MdHeadRead h;
  bool seen_data = false;
  const bool read = md_each_member(doc, [&](const od::raw_json_string& key, od::value& v) {
    if (!h.seen_type && md_key_is(key, "type")) {
      h.seen_type = true;
      std::string_view type;
      h.bad = v.get_string().get(type) != SUCCESS;
      head.snapshot = type == "snapshot";
      return h.bad ? -1 : 0;
    }
    if (!h.seen_ts && md_key_is(key, "ts")) {
      h.seen_ts = true;
      h.bad = v.get_int64().get(head.ts_ms) != SUCCESS;
      return h.bad ? -1 : 0;
    }
    if (!seen_data && md_key_is(key, "data")) {
      seen_data = true;
      return on_data(v, static_cast<const MdHeadRead&>(h));
    }
    return on_other(key, v);
  });
  if (!md_head_ok(frame, read, h, head)) return kMdHeadFault;
  return read && seen_data ? 0 : -1;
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

MdParseResult parse_orderbook(const MdFrameContext& ctx, MdFrameHead& head,
                              MdParseResult tmpl) noexcept {
  MdFrameCounters& counters = *ctx.counters;
  auto* levels = reinterpret_cast<BookLevel*>(ctx.events + kBookEventHeadBytes);
  MdBookRead book;
  int64_t ms = 0;
  const int32_t read =
      ctx.capacity < kMdEventBufferBytes
          ? -1
          : md_book_frame(ctx.frame, levels, levels + kMaxBookSideLevels, kMaxBookSideLevels,
                          true, head, book, ms);
  if (read == kMdHeadFault) return md_head_fault(tmpl);
  if (read == -2) return md_overflow_result(counters, tmpl);
  if (read < 0) return malformed_result(counters, tmpl);
  return md_book_result(ctx, head, book, ms, tmpl);
}

bool parse_top_of_book(std::string_view frame, MdFrameHead& head,
                       TopOfBookRecord& out) noexcept {
  MdBookRead book;
  int64_t ms = 0;
  if (md_book_frame(frame, out.bids, out.asks, kMaxTopOfBookLevels, false, head, book, ms) !=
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
                                  MdFrameHead& head, MdParseResult tmpl) noexcept {
  MdFrameCounters& counters = *ctx.counters;
  uint32_t n = 0;
  bool overflow = false;
  const auto on_data = [&](od::value& v, const MdHeadRead&) {
    od::array data;
    if (v.get_array().get(data) != SUCCESS) return -1;
    for (auto element : data) {
      od::object t;
      MdTradeRead tr;
      int64_t price = 0, qty = 0, exchange_ns = 0;
      if (element.get_object().get(t) != SUCCESS || !md_read_trade(t, tr) ||
          !md_price(tr.price, price) || !md_size(tr.size, qty) ||
          !md_ms_to_ns(tr.t_ms, exchange_ns)) {
        return -1;
      }
      const std::size_t at = std::size_t{n} * kEventBytes;
      if (ctx.capacity < at + kEventBytes) {
        // The rest of the list goes unread; the parser skips it on the way to the next member.
        overflow = true;
        return 0;
      }
      md_trade_event(ctx, at, tr.seq, exchange_ns, price, qty, symbol_hash(tr.id),
                     md_side(tr.side));
      ++n;
    }
    return 0;
  };
  const int32_t read = md_topic_frame(ctx.frame, doc, head, on_data,
                                      [](const od::raw_json_string&, od::value&) { return 0; });
  if (read == kMdHeadFault) return md_head_fault(tmpl);
  if (read < 0) return malformed_result(counters, tmpl);
  if (overflow) ++counters.overflow;
  return md_trades_result(counters, n, tmpl);
}

bool parse_ticker(std::string_view frame, od::object& doc, bool skip_deltas,
                  MdFrameHead& head, TickerFields& out) noexcept {
  bool seen_cs = false;
  const auto on_data = [&](od::value& v, const MdHeadRead& h) {
    if (skip_deltas && h.seen_type && !head.snapshot) return 0;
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
  };
  const auto on_other = [&](const od::raw_json_string& key, od::value& v) {
    if (seen_cs || !md_key_is(key, "cs")) return 0;
    seen_cs = true;
    const Got g = md_got(v.get_uint64().get(out.cross_seq));
    if (g != Got::Yes) out.cross_seq = 0;
    return g == Got::Broken ? -1 : 0;
  };
  return md_topic_frame(frame, doc, head, on_data, on_other) == 0;
}

// ---- the compact form ----

namespace {

namespace jt = ::quovix::venues::json_text;
using jt::Cursor;

// Past a member value the reader does not use: most are texts.
[[gnu::always_inline]] inline bool mt_skip(Cursor& c, int depth) noexcept {
  std::string_view text;
  return c.at('"') ? c.string(text) : c.skip(depth);
}

// The top level of a compact frame, from its '{' to the frame's last byte: "topic",
// "type" and "ts" read here, each once, every other member handed to on(key, c), which
// reads or skips its value (true) or finds it out of the form (false).
template <class On>
[[gnu::always_inline]] inline bool mt_frame(std::string_view frame, MdFrameHead& head,
                                            On&& on) noexcept {
  Cursor c{frame.data(), frame.data() + frame.size()};
  if (!c.take('{')) return false;
  bool topic = false;
  bool type = false;
  bool ts = false;
  // The venue's first members in its order, "topic", "type", "ts", each matched as a
  // literal; from the first that is not, key by key. more: a member follows the cursor.
  bool more = true;
  std::string_view first;
  if (jt::lit<"\"topic\":">(c)) {
    if (!c.string(first)) return false;
    topic = true;
    more = c.take(',');
    if (more && jt::lit<"\"type\":">(c)) {
      if (!c.string(first)) return false;
      type = true;
      head.snapshot = md_text_is(first, "snapshot");
      more = c.take(',');
      if (more && jt::lit<"\"ts\":">(c)) {
        ts = true;
        if (!jt::member_int64_padded(c, head.ts_ms)) return false;
        more = c.take(',');
      }
    }
  }
  const auto member = [&](std::string_view key) noexcept {
    std::string_view text;
    if (jt::key_eq<"topic">(key)) {
      if (topic) return false;
      topic = true;
      return c.string(text);
    }
    if (jt::key_eq<"type">(key)) {
      if (type || !c.string(text)) return false;
      type = true;
      head.snapshot = md_text_is(text, "snapshot");
      return true;
    }
    if (jt::key_eq<"ts">(key)) {
      if (ts) return false;
      ts = true;
      return jt::member_int64_padded(c, head.ts_ms);
    }
    return on(key, c);
  };
  const bool read = more ? jt::members(c, member) : c.take('}');
  if (!read || !topic || !type || !ts || c.p != c.end) return false;
  head.ok = true;
  return true;
}

// One side's levels, each ["price","size"] in the plain decimal form, into out; one past
// kMaxBookSideLevels is left to the parser's reading, which counts the overflow.
[[gnu::always_inline]] inline bool mt_levels(Cursor& c, BookLevel* out, int32_t& count) noexcept {
  uint32_t n = 0;
  const bool read = jt::elements(c, [&]() noexcept {
    if (n == kMaxBookSideLevels || !c.take('[')) return false;
    BookLevel& level = out[n];
    if (!jt::plain_decimal(c, level.price) || !c.take(',') ||
        !jt::plain_decimal(c, level.qty) || !c.take(']')) {
      return false;
    }
    ++n;
    return true;
  });
  count = static_cast<int32_t>(n);
  return read;
}

// A book's data, "b" before "a" so that the asks land right behind the bids.
bool mt_book(Cursor& c, BookLevel* levels, MdBookRead& r) noexcept {
  if (!c.take('{')) return false;
  uint8_t seen = 0;
  const bool read = jt::members(c, [&](std::string_view key) noexcept {
    if (jt::key_eq<"b">(key)) {
      if ((seen & 3) != 0) return false;
      seen |= 1;
      return mt_levels(c, levels, r.nb);
    }
    if (jt::key_eq<"a">(key)) {
      if ((seen & 3) != 1) return false;
      seen |= 2;
      return mt_levels(c, levels + r.nb, r.na);
    }
    if (jt::key_eq<"u">(key)) {
      if ((seen & 4) != 0) return false;
      seen |= 4;
      return jt::member_uint64_padded(c, r.u);
    }
    if (jt::key_eq<"seq">(key)) {
      if ((seen & 8) != 0) return false;
      seen |= 8;
      return jt::member_uint64_padded(c, r.seq);
    }
    return mt_skip(c, 1);
  });
  return read && (seen & 7) == 7;
}

// A trade element's figures, as its event takes them.
struct MtTrade {
  int64_t t_ms;
  uint64_t seq;
  int64_t price;
  int64_t qty;
  uint64_t id;
  uint8_t side;
};

// One trade element; a member sent twice counts as its later value, as for the parser.
// Only scalars here: a struct of views would be cleared with a rep stos per element.
bool mt_trade(Cursor& c, MtTrade& r) noexcept {
  uint8_t seen = 0;
  r.seq = 0;
  std::string_view text;
  const auto member = [&](std::string_view key) noexcept {
    if (key.size() == 1) {
      switch (key[0]) {
        case 'T':
          seen |= 1;
          return jt::member_int64_padded(c, r.t_ms);
        case 'S':
          seen |= 2;
          if (!c.string(text)) return false;
          r.side = md_side(text);
          return true;
        case 'v':
          seen |= 4;
          return jt::plain_decimal(c, r.qty);
        case 'p':
          seen |= 8;
          return jt::plain_decimal(c, r.price);
        case 'i':
          seen |= 16;
          if (!c.string(text)) return false;
          r.id = symbol_hash(text);
          return true;
        default:
          break;
      }
    } else if (jt::key_eq<"seq">(key)) {
      return jt::member_uint64_padded(c, r.seq);
    }
    return mt_skip(c, 2);
  };
  // The members the venue always sends, in its order and matched as literals, then the
  // rest key by key; in any other order, every member key by key from the start.
  const char* const start = c.p;
  const auto ordered = [&]() noexcept {
    if (!jt::lit<"{\"T\":">(c) || !jt::member_int64_padded(c, r.t_ms) || !jt::lit<",\"s\":">(c) ||
        !c.string(text) || !jt::lit<",\"S\":">(c) || !c.string(text)) {
      return false;
    }
    r.side = md_side(text);
    if (!jt::lit<",\"v\":">(c) || !jt::plain_decimal(c, r.qty) || !jt::lit<",\"p\":">(c) ||
        !jt::plain_decimal(c, r.price) || !jt::lit<",\"L\":">(c) || !c.string(text) ||
        !jt::lit<",\"i\":">(c) || !c.string(text)) {
      return false;
    }
    r.id = symbol_hash(text);
    seen = 31;
    // Then the venue's "BT", a flag stepped over as any member the reader does not use,
    // and "seq"; anything else goes key by key from there.
    const char* const flag = c.p;
    if (jt::lit<",\"BT\":false">(c) || jt::lit<",\"BT\":true">(c)) {
      if (!c.at(',') && !c.at('}')) {
        c.p = flag;
        return true;
      }
      if (jt::lit<",\"seq\":">(c) && !jt::member_uint64_padded(c, r.seq)) return false;
    }
    return true;
  };
  if (ordered()) {
    if (!c.take('}') && (!c.take(',') || !jt::members(c, member))) return false;
    return seen == 31;
  }
  c.p = start;
  seen = 0;
  r.seq = 0;
  if (!c.take('{')) return false;
  return jt::members(c, member) && seen == 31;
}

// The ticker keys read, by length (each has its own, of at most 24 characters): their
// bytes as three words with the masks of the length, zero past it.
struct MtTickerName {
  uint64_t w[3] = {};
  uint64_t m[3] = {};
  TickerKey key = TickerKey::None;
};

template <std::size_t N>
constexpr void mt_put_name(MtTickerName (&t)[32], const char (&lit)[N], TickerKey key) noexcept {
  static_assert(N - 1 <= 24);
  MtTickerName& n = t[N - 1];
  for (std::size_t i = 0; i + 1 < N; ++i) {
    n.w[i / 8] |= uint64_t{static_cast<unsigned char>(lit[i])} << (8 * (i % 8));
    n.m[i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
  }
  n.key = key;
}

constexpr auto kMtTickerNames = [] {
  MtTickerName t[32] = {};
  mt_put_name(t, "markPrice", TickerKey::MarkPrice);
  mt_put_name(t, "indexPrice", TickerKey::IndexPrice);
  mt_put_name(t, "fundingRate", TickerKey::FundingRate);
  mt_put_name(t, "fundingIntervalHour", TickerKey::FundingInterval);
  mt_put_name(t, "nextFundingTime", TickerKey::NextFunding);
  mt_put_name(t, "singleOpenInterest", TickerKey::SingleOpenInterest);
  mt_put_name(t, "openInterest", TickerKey::OpenInterest);
  std::array<MtTickerName, 32> a{};
  for (std::size_t i = 0; i < 32; ++i) a[i] = t[i];
  return a;
}();

// As md_ticker_key, for a key without escapes, k a view into the padded frame: the name
// of k's length compared in three masked words, one branch and no jump table, where a
// switch on the first byte costs an indirect jump per member.
[[gnu::always_inline]] inline TickerKey mt_ticker_key(std::string_view k) noexcept {
  if (k.size() >= kMtTickerNames.size()) return TickerKey::None;
  const MtTickerName& n = kMtTickerNames[k.size()];
  uint64_t a[3];
  std::memcpy(a, k.data(), sizeof a);
  const uint64_t diff = ((a[0] & n.m[0]) ^ n.w[0]) | ((a[1] & n.m[1]) ^ n.w[1]) |
                        ((a[2] & n.m[2]) ^ n.w[2]);
  return diff == 0 ? n.key : TickerKey::None;
}

// The field of a ticker member read in 1e-8 units, null for the others.
[[gnu::always_inline]] inline int64_t* mt_fixed8_field(TickerKey k, TickerFields& out) noexcept {
  switch (k) {
    case TickerKey::MarkPrice:
      return &out.mark_price;
    case TickerKey::IndexPrice:
      return &out.index_price;
    case TickerKey::SingleOpenInterest:
      return &out.single_open_interest;
    case TickerKey::OpenInterest:
      return &out.open_interest;
    default:
      return nullptr;
  }
}

// t, a view into the padded frame, as 1 to 16 digits and nothing else: its value in v,
// which is what parse_int gives such a text, in two word reads instead of a call and a
// loop a digit.
[[gnu::always_inline]] inline bool mt_digits16(std::string_view t, int64_t& v) noexcept {
  const char* const end = t.data() + t.size();
  uint64_t x = 0;
  unsigned n = jt::digits8_padded(t.data(), end, x);
  if (n == 8) {
    uint64_t low = 0;
    const unsigned k = jt::digits8_padded(t.data() + 8, end, low);
    x = x * jt::kPow10Upto8[k] + low;
    n += k;
  }
  if (n == 0 || n != t.size()) return false;
  v = static_cast<int64_t>(x);
  return true;
}

// A funding time or interval of plain digits, or a rate that is a JSON number, read on
// the padded frame with the value md_ticker_value gives the same text (a rate of up to
// 15 digits is one exact division, as from_chars rounds it); false for any other text,
// which md_ticker_value then reads.
[[gnu::always_inline]] inline bool mt_ticker_scalar(TickerKey k, std::string_view text,
                                                    TickerFields& out) noexcept {
  int64_t v = 0;
  switch (k) {
    case TickerKey::FundingRate: {
      double rate = 0;
      const char* const end = text.data() + text.size();
      if (jt::parse_json_double(text.data(), end, rate) != end) return false;
      out.funding_rate = rate;
      return true;
    }
    case TickerKey::NextFunding:
      if (!mt_digits16(text, v)) return false;
      out.next_funding_ms = v;
      return true;
    case TickerKey::FundingInterval:
      // Above 0 and within range once in ns, else md_ticker_value refuses it.
      if (!mt_digits16(text, v) || v <= 0 || v > INT64_MAX / kNsPerFundingHour) return false;
      out.funding_interval_ns = v * kNsPerFundingHour;
      return true;
    default:
      return false;
  }
}

// One ticker member's text into out: empty clears it, else it must convert. A price or
// open interest in the plain form is read on the padded frame as book levels are (the
// value parse_fixed8 and parse_decimal_rounded give such a text), the rate and funding
// figures by mt_ticker_scalar; any other form goes to md_ticker_value.
[[gnu::always_inline]] inline bool mt_ticker_member(TickerKey k, std::string_view text,
                                                    TickerFields& out) noexcept {
  const uint8_t bit = md_ticker_bit(k);
  if (text.empty()) {
    out.emptied |= bit;
    out.present &= static_cast<uint8_t>(~bit);
    return true;
  }
  int64_t* const fixed8 = mt_fixed8_field(k, out);
  const char* const end = text.data() + text.size();
  int64_t v = 0;
  if (fixed8 != nullptr) {
    if (jt::plain_fixed8_padded(text.data(), end, v) == end) {
      *fixed8 = v;
    } else if (!md_ticker_value(k, text, out)) {
      return false;
    }
  } else if (!mt_ticker_scalar(k, text, out) && !md_ticker_value(k, text, out)) {
    return false;
  }
  out.present |= bit;
  out.emptied &= static_cast<uint8_t>(~bit);
  return true;
}

// A member "key":"text" at the cursor within 32 bytes, both plain printable ASCII: one
// scan finds all four quotes, where reading the two strings in turn takes two dependent
// ones. False (the cursor kept) for any other member, for the key-by-key reading.
[[gnu::always_inline]] inline bool mt_text_pair(Cursor& c, std::string_view& key,
                                                std::string_view& text) noexcept {
  const char* p = c.p;
  if (c.end - p < 32 || *p != '"') return false;
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i space = _mm_set1_epi8(0x20);
  const auto mask = [](__m128i v) noexcept { return static_cast<uint32_t>(_mm_movemask_epi8(v)); };
  // Signed, a byte below 0x20 is a control character or one with its high bit.
  const auto bad = [&](__m128i w) noexcept {
    return mask(_mm_or_si128(_mm_cmpeq_epi8(w, slash),
                             _mm_or_si128(_mm_cmpeq_epi8(w, del), _mm_cmplt_epi8(w, space))));
  };
  uint32_t q = (mask(_mm_cmpeq_epi8(a, quote)) | (mask(_mm_cmpeq_epi8(b, quote)) << 16)) & ~1u;
  if (q == 0) return false;
  const int k = __builtin_ctz(q);  // the key's closing quote
  q &= q - 1;
  if (q == 0 || __builtin_ctz(q) != k + 2 || p[k + 1] != ':') return false;
  q &= q - 1;
  if (q == 0) return false;
  const int v = __builtin_ctz(q);  // the text's closing quote
  if (((bad(a) | (bad(b) << 16)) & ((2u << v) - 1u)) != 0) return false;
  key = std::string_view(p + 1, static_cast<std::size_t>(k - 1));
  text = std::string_view(p + k + 3, static_cast<std::size_t>(v - k - 3));
  c.p = p + v + 1;
  return true;
}

constexpr std::ptrdiff_t kMtQuoteBlocks = 24;

// The quotes of the len bytes at p, a bit each in words of 64 bytes; false when any of
// them is a backslash, a control character, DEL or a byte with its high bit (as
// Cursor::string refuses them). The padding behind the text keeps the reads in bounds.
[[gnu::always_inline]] inline bool mt_quote_words(const char* p, std::ptrdiff_t len,
                                                  uint64_t* words) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i space = _mm_set1_epi8(0x20);
  uint64_t bad = 0;
  for (std::ptrdiff_t b = 0; b * 64 < len; ++b) {
    const auto quotes = [&](int i) noexcept {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b * 64 + i * 16));
      return uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, quote)))}
             << (16 * i);
    };
    const auto stops = [&](int i) noexcept {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b * 64 + i * 16));
      return uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
                 _mm_cmpeq_epi8(w, slash),
                 _mm_or_si128(_mm_cmpeq_epi8(w, del), _mm_cmplt_epi8(w, space)))))}
             << (16 * i);
    };
    // Spelt out: the compiler keeps a loop of four, with shifts by a register.
    const uint64_t q = quotes(0) | quotes(1) | quotes(2) | quotes(3);
    const uint64_t x = stops(0) | stops(1) | stops(2) | stops(3);
    const std::ptrdiff_t left = len - b * 64;
    const uint64_t in = left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
    words[b] = q & in;
    bad |= x & in;
  }
  return bad == 0;
}

// The leading members of a ticker's data that are "key":"text" pairs, read from a mask
// of the quotes found up front: each pair is its next four quotes, so one member waits
// on the last only for a few bit steps, not for a load and a scan from where it ended.
// From behind the '{'; true with the cursor behind the '}' when every member was such a
// pair, false when a member failed to read (the answer the member by member reading
// gives), else the cursor is left at the first other member for that reading.
[[gnu::always_inline]] inline bool mt_ticker_pairs(Cursor& c, TickerFields& out,
                                                   bool& done) noexcept {
  done = false;
  const char* const base = c.p;
  const std::ptrdiff_t len = c.end - base;
  uint64_t words[kMtQuoteBlocks];
  if (len > kMtQuoteBlocks * 64 || !mt_quote_words(base, len, words)) return true;
  const std::ptrdiff_t blocks = (len + 63) / 64;
  std::ptrdiff_t b = 0;
  uint64_t m = words[0];
  const auto next = [&](std::ptrdiff_t& at) noexcept {
    while (m == 0) {
      if (++b == blocks) return false;
      m = words[b];
    }
    at = b * 64 + __builtin_ctzll(m);
    m &= m - 1;
    return true;
  };
  std::ptrdiff_t at = 0;  // where the next member starts
  for (;;) {
    std::ptrdiff_t ko = 0;
    std::ptrdiff_t kc = 0;
    std::ptrdiff_t vo = 0;
    std::ptrdiff_t vc = 0;
    if (!next(ko) || ko != at || !next(kc) || base[kc + 1] != ':' || !next(vo) || vo != kc + 2 ||
        !next(vc) || vc + 1 >= len) {
      break;
    }
    const std::string_view key(base + ko + 1, static_cast<std::size_t>(kc - ko - 1));
    const std::string_view text(base + vo + 1, static_cast<std::size_t>(vc - vo - 1));
    const TickerKey k = mt_ticker_key(key);
    if (k != TickerKey::None && !mt_ticker_member(k, text, out)) return false;
    const char sep = base[vc + 1];
    if (sep == ',') {
      at = vc + 2;
      continue;
    }
    if (sep != '}') return false;
    c.p = base + vc + 2;
    done = true;
    return true;
  }
  c.p = base + at;
  return true;
}

// A ticker's data, each member as parse_ticker reads it (a later one counting).
bool mt_ticker_data(Cursor& c, TickerFields& out) noexcept {
  if (!c.take('{')) return false;
  bool done = false;
  if (!mt_ticker_pairs(c, out, done)) return false;
  if (done) return true;
  for (;;) {
    std::string_view key;
    std::string_view text;
    TickerKey k = TickerKey::None;
    if (mt_text_pair(c, key, text)) {
      k = mt_ticker_key(key);
    } else {
      if (!c.string(key) || !c.take(':')) return false;
      k = mt_ticker_key(key);
      if (k == TickerKey::None ? !mt_skip(c, 1) : !c.string(text)) return false;
    }
    if (k != TickerKey::None && !mt_ticker_member(k, text, out)) return false;
    if (!c.take(',')) return c.take('}');
  }
}

}  // namespace

std::string_view md_text_topic(std::string_view frame) noexcept {
  Cursor c{frame.data(), frame.data() + frame.size()};
  std::string_view topic;
  if (!jt::lit<"{\"topic\":">(c) || !c.string(topic)) return {};
  return topic;
}

bool parse_orderbook_text(const MdFrameContext& ctx, MdFrameHead& head, MdParseResult tmpl,
                          MdParseResult& out) noexcept {
  if (ctx.capacity < kMdEventBufferBytes) return false;
  auto* levels = reinterpret_cast<BookLevel*>(ctx.events + kBookEventHeadBytes);
  MdBookRead book;
  bool data = false;
  bool seen_cts = false;
  int64_t cts = 0;
  const bool read = mt_frame(ctx.frame, head, [&](std::string_view key, Cursor& c) noexcept {
    if (jt::key_eq<"data">(key)) {
      if (data) return false;
      data = true;
      return mt_book(c, levels, book);
    }
    if (jt::key_eq<"cts">(key)) {
      if (seen_cts) return false;
      seen_cts = true;
      return jt::member_int64_padded(c, cts);
    }
    return c.skip();
  });
  if (!read || !data) return false;
  out = md_book_result(ctx, head, book, seen_cts ? cts : head.ts_ms, tmpl);
  return true;
}

bool parse_public_trades_text(const MdFrameContext& ctx, MdFrameHead& head,
                              MdParseResult tmpl, MdParseResult& out) noexcept {
  uint32_t n = 0;
  bool data = false;
  const bool read = mt_frame(ctx.frame, head, [&](std::string_view key, Cursor& c) noexcept {
    if (!jt::key_eq<"data">(key)) return c.skip();
    if (data) return false;
    data = true;
    return jt::elements(c, [&]() noexcept {
      const std::size_t at = std::size_t{n} * kEventBytes;
      MtTrade tr;
      int64_t exchange_ns = 0;
      if (ctx.capacity < at + kEventBytes || !mt_trade(c, tr) ||
          !md_ms_to_ns(tr.t_ms, exchange_ns)) {
        return false;
      }
      md_trade_event(ctx, at, tr.seq, exchange_ns, tr.price, tr.qty, tr.id, tr.side);
      ++n;
      return true;
    });
  });
  if (!read || !data || n == 0) return false;
  out = md_trades_result(*ctx.counters, n, tmpl);
  return true;
}

bool parse_ticker_text(std::string_view frame, MdFrameHead& head, TickerFields& out) noexcept {
  bool data = false;
  bool seen_cs = false;
  const bool read = mt_frame(frame, head, [&](std::string_view key, Cursor& c) noexcept {
    if (jt::key_eq<"data">(key)) {
      if (data) return false;
      data = true;
      return mt_ticker_data(c, out);
    }
    if (jt::key_eq<"cs">(key)) {
      if (seen_cs) return false;
      seen_cs = true;
      return jt::member_uint64_padded(c, out.cross_seq);
    }
    return c.skip();
  });
  return read && data;
}

}  // namespace quovix::venues::bybit
