/*
 * Turns JSON number text into signed 64-bit counts of 1e-8 and reads such numbers, or strings, out
 * of simdjson values. parse_fixed8 tries the inline 64-bit reader first and falls back to
 * nb_general, which gathers a mantissa and a power of ten in 128 bits and scales once at the end.
 * The read_ functions report a code that separates absent from bad, while the get_ functions fold
 * both into false. On failure, the caller's out keeps its value.
 */
#include "venues/deribit/numbers.hpp"

#include <limits>
#include <utility>

namespace quovix::venues::deribit {
namespace {

using nb_u128 = unsigned __int128;

// 36 digits stay below 10^36 and the largest divisor is 10^38; both fit in 128 bits, whose limit
// is about 3.4 x 10^38.
inline constexpr int kNbMaxDigits = 36;
inline constexpr int kNbMaxDivisorPower = 38;
inline constexpr int64_t kNbExponentStop = 99'999;
inline constexpr uint64_t kNbMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

inline bool nb_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool nb_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

struct NbPowers {
  nb_u128 p[kNbMaxDivisorPower + 1];
  constexpr NbPowers() : p() {
    p[0] = 1;
    for (int i = 1; i <= kNbMaxDivisorPower; ++i) p[i] = p[i - 1] * 10;
  }
};
inline constexpr NbPowers kNbPowers;

// mantissa / 10^k rounded half away from zero (the sign is applied by the caller).
inline nb_u128 nb_divide(nb_u128 mantissa, int k) noexcept {
  // 10^19 is the largest power of ten that fits in 64 bits. k must be at least 1: then d is even
  // and d / 2 is an exact half, so 15 / 10 leaves 5 and rounds to 2, whereas k = 0 would add 1 to
  // an exact value.
  if (k <= 19 && (mantissa >> 64) == 0) {
    // The common case (a few digits past the eighth) stays in 64-bit division.
    const uint64_t m = static_cast<uint64_t>(mantissa);
    const uint64_t d = static_cast<uint64_t>(kNbPowers.p[k]);
    const uint64_t q = m / d;
    return q + (m - q * d >= d / 2 ? 1 : 0);
  }
  const nb_u128 d = kNbPowers.p[k];
  const nb_u128 q = mantissa / d;
  return q + (mantissa - q * d >= d / 2 ? 1 : 0);
}

// Any text from p (a digit) to end: exponents and long mantissas, in 128 bits.
Fixed8 nb_general(const char* p, const char* end, bool neg) noexcept {
  nb_u128 mantissa = 0;
  int kept = 0;       // significant digits in the mantissa
  int64_t power = 8;  // of ten, applied to the mantissa at the end
  for (; p < end && nb_digit(*p); ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (kept < kNbMaxDigits) {
      // Leading zeros use up none of the 36 digits, but after the point they still lower the
      // power: 0.05 gives mantissa 5 and power 6, hence 5,000,000.
      if (kept != 0 || d != 0) {
        mantissa = mantissa * 10 + d;
        ++kept;
      }
    } else {
      // A whole digit that is not kept still counts as a factor of ten.
      ++power;
    }
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !nb_digit(*p)) return {};
    for (; p < end && nb_digit(*p); ++p) {
      if (kept >= kNbMaxDigits) continue;  // beyond the kept digits: dropped
      const unsigned d = static_cast<unsigned>(*p - '0');
      if (kept != 0 || d != 0) {
        mantissa = mantissa * 10 + d;
        ++kept;
      }
      --power;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_neg = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exp_neg = *p == '-';
      ++p;
    }
    if (p == end || !nb_digit(*p)) return {};
    int64_t exponent = 0;
    for (; p < end && nb_digit(*p); ++p) {
      // The exponent stops growing once past the stop, so it stays below 1,000,000, yet its
      // remaining digits are consumed so that the end check holds.
      if (exponent <= kNbExponentStop) exponent = exponent * 10 + (*p - '0');
    }
    power += exp_neg ? -exponent : exponent;
  }
  if (p != end) return {};
  if (mantissa == 0) return {0, true};

  nb_u128 magnitude = mantissa;
  if (power >= 0) {
    // The mantissa is not zero here, so even a huge exponent leaves this loop after at most 18
    // multiplications.
    for (; power > 0; --power) {
      if (magnitude > kNbMax / 10) return {};
      magnitude *= 10;
    }
  } else if (power < -kNbMaxDivisorPower) {
    // A mantissa below 10^36 divided by 10^39 or more is under 0.001, which rounds to 0.
    return {0, true};
  } else {
    magnitude = nb_divide(mantissa, static_cast<int>(-power));
  }
  if (magnitude > kNbMax) return {};
  const int64_t v = static_cast<int64_t>(magnitude);
  // The magnitude is at most 2^63 - 1, so negating it cannot overflow.
  return {neg ? -v : v, true};
}

}  // namespace

// Most venue numbers have at most 19 digits and no exponent: they stay in 64 bits, with
// one multiplication or division by a power of ten. The rest take the general reader.
Fixed8 parse_fixed8(std::size_t length, const char* text) noexcept {
  const char* p = text;
  const char* end = text + length;
  while (end > p && nb_blank(end[-1])) --end;
  int64_t v = 0;
  if (parse_fixed8_plain(p, end, v)) {
    if (p == end) return {v, true};
    if (*p != 'e' && *p != 'E' && !nb_digit(*p)) return {};
    // An exponent changes the scale before rounding, so the text is read again from its start:
    // 1.5e-3 becomes mantissa 15 with power 8 - 1 - 3 = 4, hence 150,000.
    p = text;
  }
  const bool neg = p < end && *p == '-';
  if (neg) ++p;
  if (p == end || !nb_digit(*p)) return {};
  return nb_general(p, end, neg);
}

int read_fixed8(simdjson::ondemand::value value, int64_t& out) noexcept {
  const std::string_view raw = value.raw_json_token();
  // Tested before parsing, which would otherwise report null as bad.
  if (raw.starts_with("null")) return kFixed8Absent;
  const Fixed8 f = parse_fixed8(raw.size(), raw.data());
  if (!f.ok) return kFixed8Bad;
  out = f.value;
  return kFixed8Read;
}

int read_fixed8(simdjson::simdjson_result<simdjson::ondemand::value> value, int64_t& out) noexcept {
  if (value.error() != simdjson::SUCCESS) return kFixed8Absent;
  return read_fixed8(value.value_unsafe(), out);
}

int read_fixed8_unsigned(simdjson::ondemand::value value, uint64_t& out) noexcept {
  int64_t v = 0;
  const int code = read_fixed8(value, v);
  // The signed value's bits are kept, so -1 unit comes out as 2^64 - 1.
  if (code == kFixed8Read) out = static_cast<uint64_t>(v);
  return code;
}

int read_fixed8_unsigned(simdjson::simdjson_result<simdjson::ondemand::value> value,
                         uint64_t& out) noexcept {
  int64_t v = 0;
  const int code = read_fixed8(std::move(value), v);
  if (code == kFixed8Read) out = static_cast<uint64_t>(v);
  return code;
}

bool get_fixed8(simdjson::simdjson_result<simdjson::ondemand::value> value, int64_t& out) noexcept {
  if (value.error() != simdjson::SUCCESS) return false;
  const std::string_view raw = value.value_unsafe().raw_json_token();
  // A null fails here like any other text that is not a number.
  const Fixed8 f = parse_fixed8(raw.size(), raw.data());
  if (!f.ok) return false;
  out = f.value;
  return true;
}

bool get_fixed8_member(simdjson::ondemand::object& object, std::string_view key,
                       int64_t& out) noexcept {
  return get_fixed8(object.find_field_unordered(key), out);
}

bool get_string_member(simdjson::ondemand::object& object, std::string_view key, std::string& out) {
  std::string_view text;
  if (object.find_field_unordered(key).get_string().get(text) != simdjson::SUCCESS) return false;
  // The view points into the parser's string buffer, so the text is copied to outlive it.
  out.assign(text);
  return true;
}

}  // namespace quovix::venues::deribit
