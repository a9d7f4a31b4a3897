#pragma once
// Fixed-point prices, quantities and money: signed 64-bit integers in units of 1e-8,
// and the exact conversions between them and decimal text. Nothing here allocates,
// throws or reads the locale; these run for every number of every venue message.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quovix {

inline constexpr int64_t kFixedScale = 100'000'000;  // 1e8 units per whole

enum class DecimalError : uint8_t {
  Empty = 1,
  Malformed = 2,   // includes a lone sign and more precision than 8 digits
  OutOfRange = 3,  // well-formed but too large
};

// Either a value or an error code; the word holds the value, or the error in its low byte.
struct DecimalResult {
  uint64_t word = 0;
  bool has_value = false;

  static constexpr DecimalResult of(int64_t v) noexcept {
    return DecimalResult{static_cast<uint64_t>(v), true};
  }
  static constexpr DecimalResult fail(DecimalError e) noexcept {
    return DecimalResult{static_cast<uint64_t>(e), false};
  }
  constexpr int64_t value() const noexcept { return static_cast<int64_t>(word); }
  constexpr DecimalError error() const noexcept {
    return static_cast<DecimalError>(static_cast<uint8_t>(word));
  }
  constexpr explicit operator bool() const noexcept { return has_value; }
};

// Result of the simple readers; value is meaningless when ok is false.
struct ParsedValue {
  int64_t value = 0;
  bool ok = false;
};

DecimalResult parse_decimal(std::string_view text) noexcept;
// As parse_decimal, but a ninth fractional digit rounds half away from zero.
DecimalResult parse_decimal_rounded(std::string_view text) noexcept;
// Classifies a text that a strict reader rejected.
DecimalError decimal_error(std::string_view text) noexcept;

// Shortest text of a 1e-8 value into out (at least 21 characters); no terminator.
std::size_t format_decimal8(int64_t value, char* out) noexcept;
inline constexpr std::size_t kDecimal8MaxChars = 21;

DecimalResult parse_int(std::string_view text) noexcept;
// Decimal digits of v into out (at least 20 characters); no terminator.
std::size_t format_int(int64_t v, char* out) noexcept;
inline constexpr std::size_t kIntMaxChars = 20;

// mantissa × 10^exponent in 1e-8 units, exactly; false when it overflows or loses a digit.
// A zero mantissa succeeds and leaves out untouched.
bool from_mantissa_exponent(int64_t mantissa, int exponent, int64_t& out) noexcept;

// Value × 10^scale of a decimal text that may carry an exponent ('1.5e1'), exactly.
ParsedValue parse_scaled(std::string_view text, int scale) noexcept;

ParsedValue parse_fixed8(std::string_view text) noexcept;

// A price or quantity; the tag keeps the two from being mixed up.
template <class Tag>
struct Fixed8 {
  int64_t raw = 0;

  static ParsedValue parse(std::string_view text) noexcept { return parse_fixed8(text); }
  // 0 for an empty or rejected text.
  static int64_t parse_or_zero(std::string_view text) noexcept {
    ParsedValue p = parse_fixed8(text);
    return p.ok ? p.value : 0;
  }
  std::size_t format_decimal8(char* out) const noexcept {
    return ::quovix::format_decimal8(raw, out);
  }
  friend constexpr bool operator==(Fixed8, Fixed8) = default;
  friend constexpr auto operator<=>(Fixed8, Fixed8) = default;
};

struct PriceTag {};
struct QtyTag {};
using Price = Fixed8<PriceTag>;
using Qty = Fixed8<QtyTag>;

static_assert(sizeof(Price) == 8 && sizeof(Qty) == 8);

// v rounded down / up to a multiple of step (v itself when step <= 0).
constexpr int64_t floor_to_step(int64_t v, int64_t step) noexcept {
  if (step <= 0) return v;
  int64_t r = v % step;
  if (r < 0) r += step;
  return v - r;
}
constexpr int64_t ceil_to_step(int64_t v, int64_t step) noexcept {
  const int64_t f = floor_to_step(v, step);
  return f == v || step <= 0 ? f : f + step;
}

}  // namespace quovix
