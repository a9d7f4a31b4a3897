/*
 * Converts single on-demand JSON values into text, integers or a magnitude with a sign flag. The
 * value_ functions try a string first and then a number, and integers are recognised from their
 * raw token so that they never pass through a double. Quantities end in signed_decimal, or in
 * direct scaling when the number is an integer. Failure is told by an empty view, the caller's
 * fail value or false, and nothing is kept between calls.
 */
#include "venues/gate/row_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/json_cursor.hpp"

namespace quovix::venues::gate {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The number's own text when it is an integer in the strict sense above, else empty.
std::string_view rv_integer_token(od::value& value) noexcept {
  // The raw token can run on over the blanks that follow the number, hence the trimming before the
  // digits are checked.
  std::string_view t = value.raw_json_token();
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' ||
                        t.back() == '\n')) {
    t.remove_suffix(1);
  }
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // The largest 64-bit signed value has 19 digits, so a longer one can't fit. One of 19 digits may
  // still be too large, which parse_int decides in rv_integer.
  if (digits.empty() || digits.size() > 19) return {};
  if (digits.size() > 1 && digits.front() == '0') return {};
  for (char c : digits) {
    // A point or an exponent ends it here, so 1.0 and 1e3 do not count as integers.
    if (c < '0' || c > '9') return {};
  }
  return t;
}

bool rv_integer(od::value& value, int64_t& out) noexcept {
  const std::string_view t = rv_integer_token(value);
  if (t.empty()) return false;
  const DecimalResult r = parse_int(t);
  if (!r) return false;
  out = r.value();
  return true;
}

bool rv_is_number(od::value& value) noexcept {
  od::json_type type;
  return value.type().get(type) == SUCCESS && type == od::json_type::number;
}

// "%.8f" of a non-integer number into buf; empty when it is not a finite double or the
// text does not fit.
std::string_view rv_printf(od::value& value, char* buf, std::size_t cap) noexcept {
  double d = 0.0;
  if (value.get_double().get(d) != SUCCESS || !std::isfinite(d)) return {};
  const int n = std::snprintf(buf, cap, "%.8f", d);
  // snprintf returns the length it wanted, without the terminator, so n equal to cap already means
  // a cut text. With a cap of 48, 1e40 needs 50 characters and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= cap) return {};
  return {buf, static_cast<std::size_t>(n)};
}

}  // namespace

std::string_view value_text(od::value value, char* buf, std::size_t cap) noexcept {
  std::string_view s;
  if (value.get_string().get(s) == SUCCESS) return s;
  if (!rv_is_number(value)) return {};
  int64_t v = 0;
  // Keeps ids exact: 9007199254740993 has no double of its own and would come back ending in 2.
  if (rv_integer(value, v)) {
    // format_int is given no capacity, so the room must be checked before the call.
    if (cap < kIntMaxChars) return {};
    return {buf, format_int(v, buf)};
  }
  if (!rv_integer_token(value).empty()) return {};  // a 19-digit integer past 64 bits
  return rv_printf(value, buf, cap);
}

// Only a bare number is truncated: 12.9 gives 12 and -12.9 gives -12. A string has to satisfy
// parse_int.
int64_t value_int(od::value value, int64_t fail) noexcept {
  std::string_view s;
  if (value.get_string().get(s) == SUCCESS) {
    const DecimalResult r = parse_int(s);
    return r ? r.value() : fail;
  }
  if (!rv_is_number(value)) return fail;
  int64_t v = 0;
  if (rv_integer(value, v)) return v;
  double d = 0.0;
  // Converting a double outside the 64-bit range is undefined, so the range is checked before the
  // cast. NaN fails the comparisons and is refused as well.
  if (value.get_double().get(d) != SUCCESS || !(d > -9.2e18 && d < 9.2e18)) return fail;
  return static_cast<int64_t>(d);
}

// Judged by spelling, not value: 1e3 and 12.0 fail although both are whole.
int64_t value_int_strict(od::value value, int64_t fail) noexcept {
  std::string_view s;
  if (value.get_string().get(s) == SUCCESS) {
    const DecimalResult r = parse_int(s);
    return r ? r.value() : fail;
  }
  if (!rv_is_number(value)) return fail;
  int64_t v = 0;
  return rv_integer(value, v) ? v : fail;
}

// Both outputs are set together at the end, so a failure leaves them alone. "-2.5" gives 250000000
// and false.
bool signed_decimal(std::string_view text, int64_t& magnitude, bool& non_negative) noexcept {
  if (text.empty()) return false;
  bool positive = true;
  if (text.front() == '-') {
    positive = false;
    text.remove_prefix(1);
  }
  // The flag carries the sign: a second one is malformed.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) return false;
  const DecimalResult r = parse_decimal_rounded(text);
  if (!r || r.value() < 0) return false;
  magnitude = r.value();
  non_negative = positive;
  return true;
}

// Integers are scaled exactly in 64 bits: -3 gives 300000000 and false. Numbers with a point or an
// exponent go through a double.
bool number_quantity(std::string_view raw, int64_t& magnitude, bool& non_negative) noexcept {
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  std::string_view digits = raw;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  const bool integer = !digits.empty() && digits.size() <= 19 &&
                       (digits.size() == 1 || digits.front() != '0') &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (integer) {
    const DecimalResult r = parse_int(raw);
    // INT64_MIN has no positive counterpart, so negating it below would overflow.
    if (!r || r.value() == INT64_MIN) return false;
    const int64_t v = r.value();
    int64_t scaled = 0;
    // With a scale of 1e8, the largest whole number that fits is 92233720368.
    if (__builtin_mul_overflow(v < 0 ? -v : v, kFixedScale, &scaled)) return false;
    magnitude = scaled;
    non_negative = v >= 0;
    return true;
  }
  // The parser's own double reader misreads some long numbers: the text is read here
  // (JSON's grammar, correctly rounded) and written back at 8 decimals.
  double d = 0;
  if (!json_text::json_double(raw, d) || !std::isfinite(d)) return false;
  char text[kNumberTextBytes];
  // to_chars writes no terminator and reports a text that does not fit, so the length comes from
  // the returned pointer.
  const auto out = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed, 8);
  bool sign = true;
  if (out.ec != std::errc{} ||
      !signed_decimal(std::string_view(text, static_cast<std::size_t>(out.ptr - text)), magnitude,
                      sign)) {
    return false;
  }
  // Taken from d, not from the printed sign: -0.0 prints with a "-" but counts as non-negative.
  non_negative = !(d < 0);
  return true;
}

// The raw token may carry trailing blanks, which number_quantity strips itself.
bool value_quantity(od::value value, int64_t& magnitude, bool& non_negative) noexcept {
  std::string_view s;
  if (value.get_string().get(s) == SUCCESS) return signed_decimal(s, magnitude, non_negative);
  if (!rv_is_number(value)) return false;
  return number_quantity(value.raw_json_token(), magnitude, non_negative);
}

}  // namespace quovix::venues::gate
