#pragma once
// Hand reading of a venue's compact JSON, straight from the frame text: a cursor over
// strings without escapes, scalar tokens, integers and doubles read as the parser reads
// them, and a bounded skip. Every reader returns false as soon as the text leaves the
// compact form (a blank, an escape, a byte outside printable ASCII, a number the parser
// would read differently); the caller then hands the frame to the parser from its start,
// so a path built on this only ever gives what the parser's path gives.
//
// The text must have readable bytes behind its end (the receive buffer's padding): the
// sixteen-byte scans read past it. No allocation, no exceptions.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quovix::venues::json_text {

inline bool digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

// An integer token as JSON writes it: 1 to 20 digits, no leading zero but 0 itself, within
// 64 bits unsigned.
inline bool plain_uint(std::string_view t, uint64_t& v) noexcept {
  const std::size_t n = t.size();
  if (n == 0 || n > 20 || (t[0] == '0' && n > 1)) return false;
  uint64_t x = 0;
  for (const char c : t) {
    if (!digit(c) || __builtin_mul_overflow(x, uint64_t{10}, &x) ||
        __builtin_add_overflow(x, static_cast<unsigned>(c - '0'), &x)) {
      return false;
    }
  }
  v = x;
  return true;
}

// An optional minus sign, then as plain_uint within 64 bits signed.
inline bool plain_int(std::string_view t, int64_t& v) noexcept {
  const bool neg = !t.empty() && t[0] == '-';
  if (neg) t.remove_prefix(1);
  uint64_t x = 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!plain_uint(t, x) || x > kMax + (neg ? 1 : 0)) return false;
  v = neg ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
  return true;
}

// The first n bytes of s as a little-endian word, n at most 8.
constexpr uint64_t word_of(const char* s, std::size_t n) noexcept {
  uint64_t w = 0;
  for (std::size_t i = n; i-- > 0;) w = (w << 8) | static_cast<unsigned char>(s[i]);
  return w;
}
constexpr uint64_t low_bytes(std::size_t n) noexcept {
  return n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
}

// k, a view into the frame or the parser's string buffer (both padded behind it), equals
// the literal of at most 16 characters: two loads and two masked comparisons.
template <std::size_t N>
[[gnu::always_inline]] inline bool key_is(std::string_view k, const char (&lit)[N]) noexcept {
  constexpr std::size_t n = N - 1;
  static_assert(n <= 16);
  if (k.size() != n) return false;
  const uint64_t l0 = word_of(lit, n < 8 ? n : 8);
  const uint64_t l1 = n > 8 ? word_of(lit + 8, n - 8) : 0;
  constexpr uint64_t m0 = low_bytes(n);
  constexpr uint64_t m1 = n > 8 ? low_bytes(n - 8) : 0;
  uint64_t a0;
  uint64_t a1;
  std::memcpy(&a0, k.data(), 8);
  std::memcpy(&a1, k.data() + 8, 8);
  return ((a0 & m0) == l0) & ((a1 & m1) == l1);
}

struct TokenChars {
  bool is[256] = {};
  constexpr TokenChars() {
    for (int c = '0'; c <= '9'; ++c) is[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) is[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) is[c] = true;
    is[static_cast<unsigned char>('.')] = true;
    is[static_cast<unsigned char>('+')] = true;
    is[static_cast<unsigned char>('-')] = true;
  }
  constexpr bool operator[](unsigned char c) const { return is[c]; }
};
inline constexpr TokenChars kTokenChar;

struct Cursor {
  const char* p;
  const char* end;

  [[gnu::always_inline]] bool at(char c) const noexcept { return p < end && *p == c; }
  [[gnu::always_inline]] bool take(char c) noexcept {
    if (!at(c)) return false;
    ++p;
    return true;
  }
  [[gnu::always_inline]] bool literal(std::string_view s) noexcept {
    if (static_cast<std::size_t>(end - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0) {
      return false;
    }
    p += s.size();
    return true;
  }
  // A string of printable ASCII without escapes; out excludes the quotes. Sixteen bytes
  // at a time while they are plain (the frame's padding makes the last read safe).
  [[gnu::always_inline]] bool string(std::string_view& out) noexcept {
    if (!take('"')) return false;
    const char* s = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed, a byte below 0x20 is a control character or one with its high bit.
      const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, quote)));
      const unsigned stops =
          quotes | static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                       _mm_cmpeq_epi8(w, slash),
                       _mm_or_si128(_mm_cmpeq_epi8(w, del), _mm_cmplt_epi8(w, space)))));
      if (stops != 0) {
        // The first stop must be the closing quote (told by the masks, not a load).
        if ((stops & (0u - stops) & quotes) == 0) return false;
        p += __builtin_ctz(stops);
        out = std::string_view(s, static_cast<std::size_t>(p - s));
        ++p;
        return true;
      }
      p += 16;
    }
#endif
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out = std::string_view(s, static_cast<std::size_t>(p - s));
        ++p;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  }
  // A scalar's text up to the next ',', '}' or ']': as the parser's indexing sees an atom,
  // any run of bytes other than blanks, quotes, brackets, ':' and ',' (and here, bytes
  // outside ASCII). The readers check the text of the scalars they use.
  [[gnu::always_inline]] bool token(std::string_view& out) noexcept {
    const char* s = p;
#if defined(__SSE2__)
    while (end - p >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8(',')),
                                        _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('}')),
                                                     _mm_cmpeq_epi8(w, _mm_set1_epi8(']'))));
      const __m128i other =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')),
                                    _mm_cmpeq_epi8(w, _mm_set1_epi8(':'))),
                       _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('{')),
                                                 _mm_cmpeq_epi8(w, _mm_set1_epi8('['))),
                                    _mm_cmplt_epi8(w, _mm_set1_epi8(0x21))));
      const unsigned enders = static_cast<unsigned>(_mm_movemask_epi8(ends));
      const unsigned stops = enders | static_cast<unsigned>(_mm_movemask_epi8(other));
      if (stops != 0) {
        // The first stop must end the token, and the token must not be empty.
        if ((stops & (0u - stops) & enders) == 0 || (stops & 1u) != 0) return false;
        p += __builtin_ctz(stops);
        out = std::string_view(s, static_cast<std::size_t>(p - s));
        return true;
      }
      p += 16;
    }
#endif
    while (p < end && kTokenChar[static_cast<unsigned char>(*p)]) ++p;
    return token_end(s, out);
  }
  [[gnu::always_inline]] bool token_end(const char* s, std::string_view& out) noexcept {
    if (p == s || p == end || (*p != ',' && *p != '}' && *p != ']')) return false;
    out = std::string_view(s, static_cast<std::size_t>(p - s));
    return true;
  }
  // Any value: a string, a scalar, or an object or array of values nested at most four
  // deep (below depth). A scalar is not checked, as the parser does not check what it
  // steps over. A loop, not a recursion, so that it inlines and the cursor stays in a
  // register.
  [[gnu::always_inline]] bool skip(int depth = 0) noexcept {
    uint32_t objects = 0;  // one bit per open container, the innermost lowest: 1 an object
    int open = 0;
    std::string_view text;
    for (;;) {
      if (at('"')) {
        if (!string(text)) return false;
      } else if (at('{') || at('[')) {
        if (depth + open == 4) return false;
        const bool object = *p++ == '{';
        if (!take(object ? '}' : ']')) {
          objects = (objects << 1) | (object ? 1u : 0u);
          ++open;
          if (object && (!string(text) || !take(':'))) return false;
          continue;
        }
      } else if (!token(text)) {
        return false;
      }
      // After a value: close what ends here, then the next element, or done.
      for (;;) {
        if (open == 0) return true;
        const bool object = (objects & 1u) != 0;
        if (!take(object ? '}' : ']')) break;
        objects >>= 1;
        --open;
      }
      if (!take(',')) return false;
      if ((objects & 1u) != 0 && (!string(text) || !take(':'))) return false;
    }
  }

  // An integer in the parser's form (no sign, no leading zero but 0, at most 20 digits,
  // within 64 bits) ending at ',', '}' or ']'.
  [[gnu::always_inline]] bool uint64(uint64_t& v) noexcept {
    const char* s = p;
    uint64_t x = 0;
    const char* stop = end - p > 19 ? p + 19 : end;
    for (; p < stop && digit(*p); ++p) x = x * 10 + static_cast<unsigned>(*p - '0');
    if (p < end && digit(*p)) {
      if (__builtin_mul_overflow(x, uint64_t{10}, &x) ||
          __builtin_add_overflow(x, static_cast<unsigned>(*p - '0'), &x)) {
        return false;
      }
      ++p;
    }
    const auto n = p - s;
    if (n == 0 || (s[0] == '0' && n > 1) || p == end) return false;
    if (*p != ',' && *p != '}' && *p != ']') return false;
    v = x;
    return true;
  }
  // A JSON number ending at ',', '}' or ']'.
  [[gnu::always_inline]] bool number(double& v) noexcept;
  [[gnu::always_inline]] bool int64(int64_t& v) noexcept {
    const bool neg = take('-');
    uint64_t x = 0;
    if (!uint64(x)) return false;
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (x > kMax + (neg ? 1 : 0)) return false;
    v = neg ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
    return true;
  }
};

// A JSON number from s as a double, correctly rounded as the parser rounds it: where it
// ends (at the first character that cannot continue it), or null when the text is not a
// JSON number or its value lies outside the double range. Up to 15 digits without an
// exponent are exact in one division.
[[gnu::always_inline]] inline const char* parse_json_double(const char* s, const char* e,
                                                            double& v) noexcept {
  static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* c = s;
  const bool neg = c < e && *c == '-';
  if (neg) ++c;
  if (c == e || !digit(*c)) return nullptr;
  uint64_t m = 0;
  int digits = 0;
  int scale = 0;
  if (*c == '0') {
    ++c;
  } else {
    for (; c < e && digit(*c); ++c, ++digits) m = m * 10 + uint64_t(*c - '0');
  }
  if (c < e && *c == '.') {
    const char* f = ++c;
    for (; c < e && digit(*c); ++c, ++digits, --scale) m = m * 10 + uint64_t(*c - '0');
    if (c == f) return nullptr;
  }
  if (c < e && (*c == 'e' || *c == 'E')) {
    // An exponent: the grammar checked here, the value left to from_chars.
    ++c;
    if (c < e && (*c == '+' || *c == '-')) ++c;
    const char* x = c;
    while (c < e && digit(*c)) ++c;
    if (c == x) return nullptr;
    digits = 99;
  }
  if (digits <= 15) {
    const double d = scale == 0 ? double(m) : double(m) / kPow10[-scale];
    v = neg ? -d : d;
    return c;
  }
  double d = 0;
  const auto [stop, ec] = std::from_chars(s, c, d);
  if (ec != std::errc() || stop != c) return nullptr;
  v = d;
  return c;
}

// The whole of t as a JSON number (see parse_json_double).
inline bool json_double(std::string_view t, double& v) noexcept {
  return parse_json_double(t.data(), t.data() + t.size(), v) == t.data() + t.size();
}

// A value's raw token (which may carry the white space after it) as a JSON number. The
// parser's own double reader (simdjson 3.0.1 On-Demand) misreads numbers of many digits,
// so doubles are read from the text.
inline bool token_double(std::string_view t, double& v) noexcept {
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.remove_suffix(1);
  }
  return json_double(t, v);
}

[[gnu::always_inline]] inline bool Cursor::number(double& v) noexcept {
  const char* q = parse_json_double(p, end, v);
  if (q == nullptr || q == end || (*q != ',' && *q != '}' && *q != ']')) return false;
  p = q;
  return true;
}

inline constexpr uint64_t kPow10Upto8[9] = {1,       10,        100,        1'000,      10'000,
                                            100'000, 1'000'000, 10'000'000, 100'000'000};

// The digits at p, at most eight and none from end on: how many, their value in v. Eight
// bytes are read from p whatever end is: only for text with readable padding behind it
// (a received frame).
[[gnu::always_inline]] inline unsigned digits8_padded(const char* p, const char* end,
                                                      uint64_t& v) noexcept {
  uint64_t w;
  std::memcpy(&w, p, 8);
  // A digit byte leaves 0..9 here; the first other byte is exact (no borrow reaches it)
  // and shows a high bit after adding 0x76, or has one already.
  const uint64_t x = w - 0x3030303030303030u;
  const uint64_t stops = ((x + 0x7676767676767676u) | x) & 0x8080808080808080u;
  std::ptrdiff_t n = stops == 0 ? 8 : __builtin_ctzll(stops) >> 3;
  if (end - p < n) n = end - p > 0 ? end - p : 0;
  if (n == 0) {
    v = 0;
    return 0;
  }
  // The digits to the top, zeros as leading digits; then pairs, fours and eights.
  uint64_t d = x << (8 * (8 - n));
  d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFu;
  d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFu;
  d = (d * 10000 + (d >> 32)) & 0xFFFFFFFFu;
  v = d;
  return static_cast<unsigned>(n);
}

// A plain decimal on padded text: 1 to 10 digits without a leading zero (or a lone 0),
// then optionally a point and 1 to 8 digits; its value in 1e-8 units and the first byte
// past it, or null for any other form (a ninth fraction digit included).
[[gnu::always_inline]] inline const char* plain_fixed8_padded(const char* p, const char* end,
                                                              int64_t& v) noexcept {
  constexpr int64_t kScale = 100'000'000;
  uint64_t whole = 0;
  const unsigned n = digits8_padded(p, end, whole);
  if (n == 0 || (n > 1 && *p == '0')) return nullptr;
  const char* q = p + n;
  if (n == 8) {
    uint64_t more = 0;
    const unsigned k = digits8_padded(q, end, more);
    if (k > 2) return nullptr;
    whole = whole * kPow10Upto8[k] + more;
    q += k;
  }
  uint64_t frac = 0;
  if (q < end && *q == '.') {
    const unsigned places = digits8_padded(q + 1, end, frac);
    if (places == 0) return nullptr;
    q += 1 + places;
    if (places == 8 && q < end && digit(*q)) return nullptr;
    frac *= kPow10Upto8[8 - places];
  }
  v = static_cast<int64_t>(whole) * kScale + static_cast<int64_t>(frac);
  return q;
}

// A literal of at most 16 characters as two words and their masks, worked out when
// compiled: matching it is two loads and two masked comparisons.
template <std::size_t N>
struct Lit {
  static_assert(N - 1 <= 16);
  uint64_t w0 = 0, w1 = 0, m0 = 0, m1 = 0;
  std::size_t size = N - 1;
  constexpr Lit(const char (&s)[N]) noexcept {
    constexpr std::size_t n = N - 1;
    w0 = word_of(s, n < 8 ? n : 8);
    w1 = n > 8 ? word_of(s + 8, n - 8) : 0;
    m0 = low_bytes(n);
    m1 = n > 8 ? low_bytes(n - 8) : 0;
  }
};

// The literal L at the cursor, within the text: stepped over. Sixteen bytes are read
// whatever is left (the frame's padding keeps that in bounds).
template <Lit L>
[[gnu::always_inline]] inline bool lit(Cursor& c) noexcept {
  constexpr auto n = static_cast<std::ptrdiff_t>(L.size);
  uint64_t a0;
  uint64_t a1;
  std::memcpy(&a0, c.p, 8);
  std::memcpy(&a1, c.p + 8, 8);
  if (c.end - c.p < n || (((a0 & L.m0) ^ L.w0) | ((a1 & L.m1) ^ L.w1)) != 0) return false;
  c.p += n;
  return true;
}

// k, a view into the frame (padded behind it), equals the literal L: as key_is, with the
// literal's words fixed when compiled.
template <Lit L>
[[gnu::always_inline]] inline bool key_eq(std::string_view k) noexcept {
  uint64_t a0;
  uint64_t a1;
  std::memcpy(&a0, k.data(), 8);
  std::memcpy(&a1, k.data() + 8, 8);
  return k.size() == L.size && (((a0 & L.m0) ^ L.w0) | ((a1 & L.m1) ^ L.w1)) == 0;
}

// A price or quantity string in the plain form venues write, 1 to 10 digits without a
// leading zero (or a lone 0), then optionally a point and 1 to 8 digits: its value as
// parse_fixed8 and parse_decimal read the same text, the cursor past it. False (the
// cursor kept) for any other form.
[[gnu::always_inline]] inline bool plain_decimal(Cursor& c, int64_t& v) noexcept {
  const char* const end = c.end;
  if (c.p >= end || *c.p != '"') return false;
  int64_t value = 0;
  const char* q = plain_fixed8_padded(c.p + 1, end, value);
  if (q == nullptr || q >= end || *q != '"') return false;
  v = value;
  c.p = q + 1;
  return true;
}

// A decimal string: read plain (read set), else its text. False when it is not a string.
[[gnu::always_inline]] inline bool decimal_or_text(Cursor& c, std::string_view& text, int64_t& v,
                                                   bool& read) noexcept {
  read = plain_decimal(c, v);
  return read || c.string(text);
}

// An object's members, from behind its '{' to behind its '}': member(key) reads each
// value at the cursor. False when member does or the text leaves the form.
template <class Member>
[[gnu::always_inline]] inline bool members(Cursor& c, Member&& member) noexcept {
  for (;;) {
    std::string_view key;
    if (!c.string(key) || !c.take(':') || !member(key)) return false;
    if (!c.take(',')) return c.take('}');
  }
}

// An array at the cursor, to behind its ']': element() reads each element.
template <class Element>
[[gnu::always_inline]] inline bool elements(Cursor& c, Element&& element) noexcept {
  if (!c.take('[')) return false;
  if (c.take(']')) return true;
  do {
    if (!element()) return false;
  } while (c.take(','));
  return c.take(']');
}

// A member's unsigned integer on padded text as Cursor::uint64 reads it, eight digits a
// word; 16 digits or more, a leading zero or another end go to Cursor::uint64 itself, so
// the answer is always its answer.
[[gnu::always_inline]] inline bool member_uint64_padded(Cursor& c, uint64_t& v) noexcept {
  uint64_t x = 0;
  unsigned n = digits8_padded(c.p, c.end, x);
  if (n == 8) {
    uint64_t low = 0;
    const unsigned k = digits8_padded(c.p + 8, c.end, low);
    if (k == 8) return c.uint64(v);
    x = x * kPow10Upto8[k] + low;
    n += k;
  }
  const char* const q = c.p + n;
  if (n == 0 || (n > 1 && *c.p == '0') || q >= c.end || (*q != ',' && *q != '}' && *q != ']')) {
    return c.uint64(v);
  }
  c.p = q;
  v = x;
  return true;
}

// As Cursor::int64, through member_uint64_padded.
[[gnu::always_inline]] inline bool member_int64_padded(Cursor& c, int64_t& v) noexcept {
  const bool negative = c.take('-');
  uint64_t x = 0;
  if (!member_uint64_padded(c, x) ||
      x > static_cast<uint64_t>(INT64_MAX) + (negative ? 1u : 0u)) {
    return false;
  }
  v = static_cast<int64_t>(negative ? 0 - x : x);
  return true;
}

}  // namespace quovix::venues::json_text
