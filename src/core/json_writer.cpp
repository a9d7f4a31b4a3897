/*
 * Builds JSON text in a fixed buffer supplied by the caller. Keys, values and opening brackets
 * first pass through separator(), where first_ and after_key_ decide whether a comma is due.
 * Opening a container sets first_ and closing one clears it, so no stack of states is needed.
 * Bracket balance and key-value pairing are not checked, so calls must come in valid JSON order.
 */
#include "quovix/core/json_writer.hpp"

#include <bit>
#include <cstring>

#include "quovix/core/decimal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quovix {
namespace {

constexpr bool needs_escape(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '\\';
}

// Index of the first byte that needs escaping, or n when there is none.
std::size_t find_escape(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // Whole 16-byte blocks only, so no load reads past n. The loop below takes the remaining bytes,
  // or all of them without SSE2.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // SSE2 compares are signed; min_epu8 gives the unsigned "v <= 0x1F".
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i hit = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first hit: a quote at
    // byte 5 of the block gives mask 0x20 and i + 5.
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  for (; i < n; ++i) {
    if (needs_escape(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

}  // namespace

JsonWriter::JsonWriter(char* buffer, std::size_t capacity, std::size_t length,
                       int32_t depth) noexcept
    : buffer_(buffer),
      capacity_(capacity),
      length_(length),
      ok_(true),
      first_(true),
      after_key_(false),
      depth_(depth) {
  // A prefix longer than the buffer cannot be valid; refuse to write rather than
  // compute a room that wraps around.
  if (length_ > capacity_) {
    length_ = capacity_;
    ok_ = false;
  }
}

void JsonWriter::separator() noexcept {
  // A value right after its key takes no comma. In {"a":1,"b":2}, "a" finds first_ set, 1 finds
  // after_key_ set, and only "b" writes a comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_ && ok_) put(',');
  first_ = false;
}

JsonWriter& JsonWriter::begin_object() noexcept {
  separator();
  put('{');
  ++depth_;
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() noexcept {
  separator();
  put('[');
  ++depth_;
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::close(char c) noexcept {
  put(c);
  // The closed container is itself an element of its parent, so the next sibling needs a comma.
  first_ = false;
  if (depth_ > 0) --depth_;
  return *this;
}

JsonWriter& JsonWriter::end_object() noexcept { return close('}'); }

JsonWriter& JsonWriter::end_array() noexcept { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) noexcept {
  separator();
  write_escaped(name);
  put(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string_value(std::string_view text) noexcept {
  separator();
  return write_escaped(text);
}

JsonWriter& JsonWriter::int_value(int64_t v) noexcept {
  separator();
  char digits[kIntMaxChars];
  // Arguments are evaluated before the call, so digits is filled by the time put() reads it.
  put(digits, format_int(v, digits));
  return *this;
}

JsonWriter& JsonWriter::bool_value(bool v) noexcept {
  separator();
  if (v) {
    put("true", 4);
  } else {
    put("false", 5);
  }
  return *this;
}

JsonWriter& JsonWriter::comma() noexcept {
  if (!first_ && ok_) put(',');
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::write_escaped(std::string_view text) noexcept {
  if (!put('"')) return *this;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t special = find_escape(p, n);
  if (special == n) {
    // Common case: one block copy, and only whole.
    if (put(p, n)) put('"');
    return *this;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t pos = 0;
  for (;;) {
    // Unlike the fast path, a run of plain bytes may be cut short: as many as fit.
    const std::size_t run = special - pos;
    // This subtraction needs length_ <= capacity_, which the constructor sets up.
    const std::size_t room = capacity_ - length_;
    if (room < run) {
      std::memcpy(buffer_ + length_, p + pos, room);
      length_ += room;
      ok_ = false;
      return *this;
    }
    if (run != 0) std::memcpy(buffer_ + length_, p + pos, run);
    length_ += run;
    if (special == n) break;

    const auto c = static_cast<unsigned char>(p[special]);
    bool written;
    switch (c) {
      case '"': written = put("\\\"", 2); break;
      case '\\': written = put("\\\\", 2); break;
      case '\n': written = put("\\n", 2); break;
      case '\r': written = put("\\r", 2); break;
      case '\t': written = put("\\t", 2); break;
      default:
        written = put("\\u00", 4) && put(kHex[c >> 4]) && put(kHex[c & 0xF]);
        break;
    }
    if (!written) return *this;
    pos = special + 1;
    // find_escape() counts from pos, so pos is added back. For a"b, special is 1, pos becomes 2
    // and special becomes 3 = n, so the next round copies b and stops.
    special = pos + find_escape(p + pos, n - pos);
  }
  put('"');
  return *this;
}

}  // namespace quovix
