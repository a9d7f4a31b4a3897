#pragma once
// The steps of a reader that takes a frame straight from its text when the frame has the
// compact shape a venue sends: no blanks, strings without escapes or bytes past ASCII,
// unsigned integers, true and false. Each step gets the position of the value's first byte
// and gives the position after the value, or null when the text is not of that shape; the
// reader then leaves the frame to the general on-demand pass, which costs more than this
// whole read on its structure check and indexing alone.
// Every step starts inside the text and reads at most 20 bytes on, so the 64 readable
// bytes behind every frame cover it; the caller checks each position against the end
// before it reads the separator there.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quovix::venues::flat {

// The string whose opening quote stands before p: the position after its closing quote,
// or null at an escape, a control character or a byte past ASCII. Sixteen bytes at a time.
// Out is std::string_view or any aggregate of a pointer and a size.
template <class Out>
[[gnu::always_inline]] inline const char* plain_text(const char* p, const char* end,
                                                     Out& out) noexcept {
  const char* begin = p;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  while (p < end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto q = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    // Signed: below the space are the control characters and the bytes past ASCII.
    const auto stop = q | static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
                              _mm_cmpeq_epi8(v, backslash), _mm_cmplt_epi8(v, space))));
    if (stop != 0) {
      const int at = __builtin_ctz(stop);
      if (((q >> at) & 1u) == 0 || p + at >= end) return nullptr;
      out = Out{begin, static_cast<std::size_t>(p + at - begin)};
      return p + at + 1;
    }
    p += 16;
  }
  return nullptr;
}

template <class Out>
[[gnu::always_inline]] inline const char* text(const char* p, const char* end,
                                               Out& out) noexcept {
  return *p == '"' ? plain_text(p + 1, end, out) : nullptr;
}

// A key and its colon, the position after them.
[[gnu::always_inline]] inline const char* key(const char* p, const char* end,
                                              std::string_view& out) noexcept {
  p = text(p, end, out);
  return p != nullptr && p < end && *p == ':' ? p + 1 : nullptr;
}

// An unsigned integer of at most max digits without a leading zero. What follows is the
// caller's to check, so "01" or "1.5" stop there and are refused.
template <int max>
[[gnu::always_inline]] inline const char* digits_upto(const char* p, uint64_t& out) noexcept {
  uint64_t v = static_cast<uint8_t>(*p - '0');
  if (v > 9) return nullptr;
  ++p;
  if (v != 0) {
    for (int n = 1; n < max; ++n, ++p) {
      const auto d = static_cast<uint8_t>(*p - '0');
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (static_cast<uint8_t>(*p - '0') <= 9) return nullptr;
  }
  out = v;
  return p;
}

// At most 18 digits: always within int64.
[[gnu::always_inline]] inline const char* digits(const char* p, int64_t& out) noexcept {
  uint64_t v = 0;
  p = digits_upto<18>(p, v);
  out = static_cast<int64_t>(v);
  return p;
}

[[gnu::always_inline]] inline const char* boolean(const char* p, bool& out) noexcept {
  if (std::memcmp(p, "true", 4) == 0) {
    out = true;
    return p + 4;
  }
  if (std::memcmp(p, "false", 5) == 0) {
    out = false;
    return p + 5;
  }
  return nullptr;
}

// A value no reader takes: a string, a literal or a number; objects and arrays are not of
// the shape.
inline const char* skipped(const char* p, const char* end) noexcept {
  if (*p == '"') {
    std::string_view t;
    return plain_text(p + 1, end, t);
  }
  if (std::memcmp(p, "true", 4) == 0 || std::memcmp(p, "null", 4) == 0) return p + 4;
  if (std::memcmp(p, "false", 5) == 0) return p + 5;
  if (*p == '-') ++p;
  const auto digit = [](char c) { return static_cast<uint8_t>(c - '0') <= 9; };
  if (!digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && digit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    if (!digit(*++p)) return nullptr;
    while (p < end && digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!digit(*p)) return nullptr;
    while (p < end && digit(*p)) ++p;
  }
  return p;
}

// After a member's value: the position of the next key, the object's end (at_end set) or
// null.
[[gnu::always_inline]] inline const char* next(const char* p, const char* end,
                                               bool& at_end) noexcept {
  if (p == nullptr || p >= end) return nullptr;
  at_end = *p == '}';
  if (at_end) return p + 1;
  return *p == ',' ? p + 1 : nullptr;
}

}  // namespace quovix::venues::flat
