// Text to parameter values and raw update values into parameter blocks.

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "quovix/core/decimal.hpp"
#include "quovix/core/param_table.hpp"

namespace quovix {
namespace {

std::string_view kind_name(uint8_t kind) noexcept {
  switch (kind) {
    case 0:
      return "int";
    case 1:
      return "double";
    case 2:
      return "bool";
    default:
      return "?";
  }
}

std::string range_error(std::string_view text, const std::string& lo, const std::string& hi) {
  std::string out = "value ";
  out.append(text);
  out += " outside [";
  out += lo;
  out += ", ";
  out += hi;
  out += ']';
  return out;
}

uint64_t to_bits(double x) noexcept {
  uint64_t v;
  std::memcpy(&v, &x, sizeof v);
  return v;
}

// 10^38 is the largest power that fits; double_to_fixed8() asks for 10^20 at most.
unsigned __int128 pow10_128(int n) noexcept {
  unsigned __int128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

}  // namespace

// With no format or precision given, to_chars writes the shortest text that reads back as the same
// double, so 0.1 prints as 0.1.
std::string format_shortest(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

Fixed8Conversion double_to_fixed8(double x) noexcept {
  if (!std::isfinite(x)) return {0, false};
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (r.ec != std::errc()) return {0, false};
  const char* p = buf;
  const char* const end = r.ptr;
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  uint64_t mantissa = 0;
  int digits = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') continue;
    // The shortest text has at most 17 digits, so this cannot overflow 64 bits.
    mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    ++digits;
  }
  if (p == end) return {0, false};
  int exponent = 0;
  // from_chars rejects a leading plus, so the one in e+05 is stepped over.
  const auto er = std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  if (er.ec != std::errc() || er.ptr != end) return {0, false};

  // The power of ten that turns the digits into 1e-8 units. 1.5 prints as 1.5e+00: mantissa 15,
  // digits 2, s = 0 - 1 + 8 = 7, and q = 150000000.
  const int s = exponent - (digits - 1) + 8;
  unsigned __int128 q = 0;
  if (s < 0) {
    // At most 17 digits divided by 10^21 or more is far below one half, so the result is 0.
    if (s < -20) return {0, true};
    const unsigned __int128 div = pow10_128(-s);
    q = mantissa / div;
    const unsigned __int128 rem = mantissa % div;
    // Rounds half away from zero, as the sign is put back later. 5e-9 gives q = 0, rem = 5, div =
    // 10 and ends as 1.
    if (2 * rem >= div) ++q;
  } else {
    if (mantissa == 0) return {0, true};
    // Even 1 times 10^20 exceeds int64_t, and stopping here keeps the product below within 128
    // bits.
    if (s > 19) return {0, false};
    q = static_cast<unsigned __int128>(mantissa) * pow10_128(s);
  }
  // The magnitude is tested, so -2^63 is refused and negating v cannot overflow.
  if (q > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return {0, false};
  const auto v = static_cast<int64_t>(q);
  return {negative ? -v : v, true};
}

std::string describe_parse_error(std::string_view prefix, std::string_view text,
                                 const ParamDescriptor& descriptor, std::string_view suffix) {
  std::string out(prefix);
  out += "cannot parse '";
  out.append(text);
  out += "' as ";
  out += kind_name(descriptor.kind);
  out.append(suffix);
  return out;
}

// Writes a raw value without range checks. A double with a raw_offset also gets its fixed-point
// mirror: 2.5 stores 250000000 there, and a value that does not fit stores 0.
void ParamField::store(const ParamField& f, uint8_t* block, uint64_t raw) noexcept {
  if (f.kind == static_cast<uint8_t>(ParamKind::Double)) {
    std::memcpy(block + f.offset, &raw, 8);
    if (f.raw_offset >= 0) {
      double x;
      std::memcpy(&x, &raw, 8);
      const Fixed8Conversion c = double_to_fixed8(x);
      const int64_t mirror = c.fits ? c.value : 0;
      std::memcpy(block + f.raw_offset, &mirror, 8);
    }
  } else if (f.kind == static_cast<uint8_t>(ParamKind::Bool)) {
    block[f.offset] = raw != 0 ? 1 : 0;
  } else {
    std::memcpy(block + f.offset, &raw, 8);
  }
}

// Parses text for parameter i and writes it to the block, returning nullopt on success and an
// error message otherwise. Every check comes before the write, so a failed call leaves the old
// value in place.
std::optional<std::string> ParamTable::set_from_text(
    const std::vector<ParamDescriptor>& descriptors, uint32_t i, uint8_t* block,
    std::string_view text) {
  const ParamDescriptor& d = descriptors[i];
  switch (static_cast<ParamKind>(d.kind)) {
    case ParamKind::Bool: {
      uint8_t v;
      if (text == "true" || text == "1" || text == "yes" || text == "on") {
        v = 1;
      } else if (text == "false" || text == "0" || text == "no" || text == "off") {
        v = 0;
      } else {
        return describe_parse_error("", text, d, " (true or false)");
      }
      block[d.offset] = v;
      return std::nullopt;
    }
    case ParamKind::Int: {
      const ParsedValue p = parse_scaled(text, 0);
      if (!p.ok) return describe_parse_error("", text, d, " (a whole number)");
      if ((d.has_min_int && p.value < d.min_int) || (d.has_max_int && p.value > d.max_int)) {
        return range_error(text, d.has_min_int ? std::to_string(d.min_int) : "-inf",
                           d.has_max_int ? std::to_string(d.max_int) : "inf");
      }
      std::memcpy(block + d.offset, &p.value, 8);
      return std::nullopt;
    }
    case ParamKind::Double: {
      std::string_view body = text;
      if (!body.empty() && body.front() == '+') body.remove_prefix(1);
      // "+" alone, or "+-5" and "++5": a sign after the skipped plus is not a number.
      const bool skipped_plus = body.size() != text.size();
      double x = 0.0;
      bool ok = !body.empty() && !(skipped_plus && body.front() == '-');
      if (ok) {
        const auto r = std::from_chars(body.data(), body.data() + body.size(), x);
        // The whole text must be consumed, so 5x fails. isfinite() is needed because from_chars
        // accepts inf and nan.
        ok = r.ec == std::errc() && r.ptr == body.data() + body.size() && std::isfinite(x);
      }
      if (!ok) return describe_parse_error("", text, d, " (a finite number)");
      if ((d.has_min_double && d.min_double > x) || (d.has_max_double && x > d.max_double)) {
        return range_error(text, d.has_min_double ? format_shortest(d.min_double) : "-inf",
                           d.has_max_double ? format_shortest(d.max_double) : "inf");
      }
      // Tested even when there is no _raw field. With one, store() would otherwise put 0 in the
      // mirror without an error.
      if (!double_to_fixed8(x).fits) {
        std::string out = "value ";
        out.append(text);
        out += " does not fit in 1e-8 fixed point";
        return out;
      }
      ParamField::store({d.offset, d.raw_offset, d.kind}, block, to_bits(x));
      return std::nullopt;
    }
  }
  // Reached only when kind matches none of the cases above.
  return describe_parse_error("", text, d, "");
}

}  // namespace quovix
