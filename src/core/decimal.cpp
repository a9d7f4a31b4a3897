#include "quovix/core/decimal.hpp"

#include <cstring>
#include <limits>

namespace quovix {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxU = static_cast<uint64_t>(kMax);
// Largest integer part of a value that still fits after scaling by 1e8.
constexpr uint64_t kMaxIntPart = 92'233'720'368ULL;

constexpr uint64_t kPow10[19] = {
    1ULL,
    10ULL,
    100ULL,
    1'000ULL,
    10'000ULL,
    100'000ULL,
    1'000'000ULL,
    10'000'000ULL,
    100'000'000ULL,
    1'000'000'000ULL,
    10'000'000'000ULL,
    100'000'000'000ULL,
    1'000'000'000'000ULL,
    10'000'000'000'000ULL,
    100'000'000'000'000ULL,
    1'000'000'000'000'000ULL,
    10'000'000'000'000'000ULL,
    100'000'000'000'000'000ULL,
    1'000'000'000'000'000'000ULL,
};

inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v at the end of buf (which ends at end); returns the start.
inline char* write_digits_backwards(uint64_t v, char* end) noexcept {
  char* p = end;
  while (v >= 100) {
    const uint64_t q = v / 100;
    const uint64_t r = v - q * 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + r * 2, 2);
    v = q;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + v * 2, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

constexpr uint64_t kAsciiZeros = 0x3030303030303030ULL;

inline uint64_t load8(const char* p) noexcept {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Non-zero exactly in the bytes of x that are not '0'..'9' (up to the first such byte;
// a carry may disturb only later bytes, which callers never look at).
inline uint64_t non_digit_bytes(uint64_t x) noexcept {
  const uint64_t hi = (x & 0xF0F0F0F0F0F0F0F0ULL) ^ kAsciiZeros;
  const uint64_t hi6 = ((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) ^ kAsciiZeros;
  return hi | hi6;
}

// Value of 8 ASCII digits, the first character (lowest byte) most significant.
inline uint64_t eight_digits(uint64_t x) noexcept {
  x -= kAsciiZeros;
  x = (x * 10) + (x >> 8);
  x = (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return x & 0xffffffffULL;
}

inline uint64_t magnitude(int64_t v) noexcept {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// The general reader: any length, trailing zeros beyond 8 places, long integer parts.
ParsedValue parse_fixed8_general(const char* p, const char* end, bool neg) noexcept {
  uint64_t v = 0;
  bool int_digits = false;
  bool scalar_int = true;
  if (end - p >= 8) {
    const uint64_t x = load8(p);
    const uint64_t nd = non_digit_bytes(x);
    if (nd != 0) {
      const int k = __builtin_ctzll(nd) >> 3;
      if (k > 0) {
        v = eight_digits((x << (64 - 8 * k)) | (kAsciiZeros >> (8 * k)));
        int_digits = true;
        p += k;
      }
      scalar_int = false;
    }
  }
  if (scalar_int) {
    for (; p < end && is_digit(*p); ++p) {
      const uint64_t d = static_cast<uint64_t>(*p - '0');
      if (v * 10 + d > kMaxIntPart) return {};
      v = v * 10 + d;
      int_digits = true;
    }
  }

  uint64_t frac = 0;
  if (p < end) {
    if (*p != '.') return {};
    ++p;
    if (p == end) {
      if (!int_digits) return {};
    } else if (end - p >= 8) {
      const uint64_t x = load8(p);
      if (non_digit_bytes(x) != 0) return {};
      frac = eight_digits(x);
      // Beyond 8 places only zeros keep the value exact.
      for (p += 8; p < end; ++p) {
        if (*p != '0') return {};
      }
    } else {
      const auto frac_digits = static_cast<std::size_t>(end - p);
      for (; p < end; ++p) {
        if (!is_digit(*p)) return {};
        frac = frac * 10 + static_cast<uint64_t>(*p - '0');
      }
      frac *= kPow10[8 - frac_digits];
    }
  }
  const uint64_t total = v * static_cast<uint64_t>(kFixedScale) + frac;
  if (total > kMaxU) return {};
  const int64_t t = static_cast<int64_t>(total);
  return {neg ? -t : t, true};
}

// Most venue numbers are "I.F" with 1 to 7 integer digits and 1 to 8 fractional digits
// in at least 8 characters: two overlapping 8-byte loads then cover the whole text, and
// both parts are checked and converted 8 characters at a time without a loop.
[[gnu::always_inline]] inline ParsedValue parse_fixed8_inline(std::string_view s) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  if (p == end) return {};
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    if (++p == end) return {};
  }
  const auto n = static_cast<std::size_t>(end - p);
  if (n <= 8) {
    // Up to 8 characters ("0.037", "96500.10", "12") are gathered into one word without
    // reading past the end: one 8-byte load, two overlapping 4-byte ones, or up to three
    // single bytes.
    uint64_t w;
    if (n == 8) {
      w = load8(p);
    } else if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, end - 4, 4);
      w = uint64_t{lo} | (uint64_t{hi} << (8 * (n - 4)));
    } else {
      w = uint64_t{static_cast<unsigned char>(p[0])} |
          (uint64_t{static_cast<unsigned char>(p[n >> 1])} << (8 * (n >> 1))) |
          (uint64_t{static_cast<unsigned char>(p[n - 1])} << (8 * (n - 1)));
    }
    const uint64_t pad = n == 8 ? 0 : kAsciiZeros << (8 * n);
    const uint64_t nd = non_digit_bytes(w | pad);
    if (nd == 0) {
      const uint64_t int_word = n == 8 ? w : (w << (8 * (8 - n))) | (kAsciiZeros >> (8 * n));
      const int64_t t = static_cast<int64_t>(eight_digits(int_word) * kFixedScale);
      return {neg ? -t : t, true};
    }
    const auto k = static_cast<std::size_t>(__builtin_ctzll(nd) >> 3);  // integer digits
    if (k + 1 < n && p[k] == '.') {
      // Drop the point: the n - 1 digits read as one integer, scaled by the places missing.
      const std::size_t fd = n - k - 1;
      const std::size_t m = n - 1;
      const uint64_t low = (uint64_t{1} << (8 * k)) - 1;
      const uint64_t digits = (w & low) | ((w >> 8) & ~low);
      const uint64_t word = (digits << (8 * (8 - m))) | (kAsciiZeros >> (8 * m));
      if (non_digit_bytes(word) != 0) return {};
      const int64_t t = static_cast<int64_t>(eight_digits(word) * kPow10[8 - fd]);
      return {neg ? -t : t, true};
    }
    return parse_fixed8_general(p, end, neg);
  }
  {
    const uint64_t head = load8(p);
    const uint64_t nd = non_digit_bytes(head);
    if (nd != 0) {
      const auto k = static_cast<std::size_t>(__builtin_ctzll(nd) >> 3);  // integer digits
      const std::size_t fd = n - k - 1;
      if (p[k] == '.' && fd >= 1 && fd <= 8) {
        const uint64_t int_word =
            k == 0 ? kAsciiZeros : (head << (64 - 8 * k)) | (kAsciiZeros >> (8 * k));
        // The last 8 characters end with the fraction; shift it to the front, pad with '0'.
        const uint64_t tail = load8(end - 8) >> (8 * (8 - fd));
        const uint64_t frac_word = fd == 8 ? tail : tail | (kAsciiZeros << (8 * fd));
        if (non_digit_bytes(frac_word) != 0) return {};
        const int64_t t = static_cast<int64_t>(eight_digits(int_word) * kFixedScale +
                                               eight_digits(frac_word));
        return {neg ? -t : t, true};
      }
    }
  }
  return parse_fixed8_general(p, end, neg);
}

}  // namespace

ParsedValue parse_fixed8(std::string_view s) noexcept { return parse_fixed8_inline(s); }

DecimalError decimal_error(std::string_view s) noexcept {
  const std::size_t n = s.size();
  if (n == 0) return DecimalError::Empty;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == n) return DecimalError::Malformed;
  std::size_t int_digits = 0;
  bool seen_point = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      if (!seen_point) ++int_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      return DecimalError::Malformed;
    }
  }
  return int_digits > 10 ? DecimalError::OutOfRange : DecimalError::Malformed;
}

DecimalResult parse_decimal(std::string_view s) noexcept {
  const ParsedValue p = parse_fixed8_inline(s);
  if (p.ok) return DecimalResult::of(p.value);
  return DecimalResult::fail(decimal_error(s));
}

DecimalResult parse_decimal_rounded(std::string_view s) noexcept {
  const ParsedValue p = parse_fixed8(s);
  if (p.ok) return DecimalResult::of(p.value);
  const std::size_t point = s.find('.');
  if (point == std::string_view::npos || s.size() - point - 1 <= 8) {
    return DecimalResult::fail(decimal_error(s));
  }
  for (std::size_t i = point + 1; i < s.size(); ++i) {
    if (!is_digit(s[i])) return DecimalResult::fail(DecimalError::Malformed);
  }
  const ParsedValue prefix = parse_fixed8(s.substr(0, point + 9));
  if (!prefix.ok) return DecimalResult::fail(decimal_error(s));
  if (s[point + 9] < '5') return DecimalResult::of(prefix.value);
  const bool down = prefix.value < 0 || (prefix.value == 0 && s[0] == '-');
  // The prefix is at most kMax in magnitude, so one more unit either fits or is out of range.
  if (magnitude(prefix.value) == kMaxU) return DecimalResult::fail(DecimalError::OutOfRange);
  return DecimalResult::of(down ? prefix.value - 1 : prefix.value + 1);
}

std::size_t format_decimal8(int64_t value, char* out) noexcept {
  char buf[kDecimal8MaxChars];
  char* const end = buf + sizeof buf;
  const uint64_t mag = magnitude(value);
  const uint64_t scale = static_cast<uint64_t>(kFixedScale);
  uint64_t frac = mag % scale;
  char* p = end;
  if (frac != 0) {
    int width = 8;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    char* const frac_start = end - width;
    char* q = write_digits_backwards(frac, end);
    while (q > frac_start) *--q = '0';
    p = frac_start;
    *--p = '.';
  }
  p = write_digits_backwards(mag / scale, p);
  if (value < 0) *--p = '-';
  const std::size_t len = static_cast<std::size_t>(end - p);
  std::memcpy(out, p, len);
  return len;
}

DecimalResult parse_int(std::string_view s) noexcept {
  const std::size_t n = s.size();
  if (n == 0) return DecimalResult::fail(DecimalError::Empty);
  std::size_t i = 0;
  const bool neg = s[0] == '-';
  if (neg) i = 1;
  if (i == n) return DecimalResult::fail(DecimalError::Malformed);
  uint64_t v = 0;
  bool overflow = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (!is_digit(c)) return DecimalResult::fail(DecimalError::Malformed);
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Past the limit the digits are still checked, so "9...9x" reads as malformed.
    if (!overflow && v > (kMaxU - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return DecimalResult::fail(DecimalError::OutOfRange);
  const int64_t t = static_cast<int64_t>(v);
  return DecimalResult::of(neg ? -t : t);
}

std::size_t format_int(int64_t v, char* out) noexcept {
  char buf[kIntMaxChars];
  char* const end = buf + sizeof buf;
  char* p = write_digits_backwards(magnitude(v), end);
  if (v < 0) *--p = '-';
  const std::size_t len = static_cast<std::size_t>(end - p);
  std::memcpy(out, p, len);
  return len;
}

bool from_mantissa_exponent(int64_t mantissa, int exponent, int64_t& out) noexcept {
  if (mantissa == 0) return true;
  const int64_t e = static_cast<int64_t>(exponent) + 8;
  if (e >= 0 && e <= 18) {
    int64_t r;
    if (__builtin_mul_overflow(mantissa, static_cast<int64_t>(kPow10[e]), &r)) return false;
    out = r;
    return true;
  }
  if (e < 0 && e >= -18) {
    const int64_t p = static_cast<int64_t>(kPow10[-e]);
    if (mantissa % p != 0) return false;
    out = mantissa / p;
    return true;
  }
  return false;
}

ParsedValue parse_scaled(std::string_view s, int scale) noexcept {
  const std::size_t n = s.size();
  if (n == 0) return {};
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == n) return {};

  // First pass: the shape of the mantissa and the exponent.
  const std::size_t mant_start = i;
  int64_t digits = 0;
  int64_t frac_digits = 0;
  bool seen_point = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      ++digits;
      if (seen_point) ++frac_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  const std::size_t mant_end = i;
  if (digits == 0) return {};
  int64_t exponent = 0;
  if (i < n) {
    if (s[i] != 'e' && s[i] != 'E') return {};
    ++i;
    bool exp_neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exp_neg = s[i] == '-';
      ++i;
    }
    if (i == n) return {};
    for (; i < n; ++i) {
      if (!is_digit(s[i])) return {};
      if (exponent <= 99'999) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_neg) exponent = -exponent;
  }

  // Second pass: the first k digits carry the value, the rest must be zeros.
  const int64_t shift = static_cast<int64_t>(scale) + exponent - frac_digits;
  int64_t k = shift <= 0 ? digits + shift : digits;
  if (k < 0) k = 0;
  uint64_t v = 0;
  int64_t used = 0;
  for (std::size_t j = mant_start; j < mant_end; ++j) {
    const char c = s[j];
    if (c == '.') continue;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (used < k) {
      if (v > (kMaxU - d) / 10) return {};
      v = v * 10 + d;
      ++used;
    } else if (d != 0) {
      return {};
    }
  }
  if (v != 0) {
    for (int64_t m = 0; m < shift; ++m) {
      if (v > kMaxU / 10) return {};
      v *= 10;
    }
  }
  const int64_t t = static_cast<int64_t>(v);
  return {neg ? -t : t, true};
}

}  // namespace quovix
