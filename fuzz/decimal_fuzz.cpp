// Decimal and number text: every reader on arbitrary text, and the round trips through
// the writers: format_decimal8 -> parse_decimal, format_int -> parse_int and
// format_utc_timestamp_ms -> parse_utc_timestamp_ns give back the value.

#include <cstdint>
#include <climits>
#include <string_view>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/utc_time.hpp"

using namespace quovix;

namespace {

void round_trip_decimal(int64_t v) {
  char buf[kDecimal8MaxChars + 8];
  const std::size_t n = format_decimal8(v, buf);
  QUOVIX_FUZZ_CHECK(n > 0 && n <= kDecimal8MaxChars);
  const DecimalResult back = parse_decimal({buf, n});
  QUOVIX_FUZZ_CHECK(back.has_value && back.value() == v);
  const ParsedValue fixed = Qty::parse({buf, n});
  QUOVIX_FUZZ_CHECK(fixed.ok && fixed.value == v);
}

void round_trip_int(int64_t v) {
  char buf[kIntMaxChars + 8];
  const std::size_t n = format_int(v, buf);
  QUOVIX_FUZZ_CHECK(n > 0 && n <= kIntMaxChars);
  const DecimalResult back = parse_int({buf, n});
  QUOVIX_FUZZ_CHECK(back.has_value && back.value() == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  const auto raw = draw.take<int64_t>();
  const auto scale = static_cast<int>(static_cast<int8_t>(draw.byte())) % 20;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The readers keep to the symmetric range: the most negative value is never produced.
  if (raw != INT64_MIN) {
    round_trip_decimal(raw);
    round_trip_int(raw);
  }

  const DecimalResult d = parse_decimal(text);
  const DecimalResult r = parse_decimal_rounded(text);
  const ParsedValue f = Qty::parse(text);
  QUOVIX_FUZZ_CHECK(d.has_value == f.ok);
  if (d.has_value) {
    QUOVIX_FUZZ_CHECK(f.value == d.value());
    // An exact text reads the same when rounding is allowed, and with an exponent reader.
    QUOVIX_FUZZ_CHECK(r.has_value && r.value() == d.value());
    const ParsedValue s = parse_scaled(text, 8);
    QUOVIX_FUZZ_CHECK(s.ok && s.value == d.value());
    round_trip_decimal(d.value());
  } else {
    const DecimalError e = d.error();
    QUOVIX_FUZZ_CHECK(e == DecimalError::Empty || e == DecimalError::Malformed ||
                      e == DecimalError::OutOfRange);
    QUOVIX_FUZZ_CHECK(decimal_error(text) == e);
  }
  if (r.has_value) round_trip_decimal(r.value());

  const DecimalResult i = parse_int(text);
  if (i.has_value) round_trip_int(i.value());
  (void)parse_scaled(text, scale);

  const int64_t ns = parse_utc_timestamp_ns(text);
  QUOVIX_FUZZ_CHECK(ns >= -1);
  const int64_t ms = (raw < 0 ? -(raw + 1) : raw) % 253'402'300'800'000;  // before year 10000
  const auto stamp = format_utc_timestamp_ms(ms);
  QUOVIX_FUZZ_CHECK(parse_utc_timestamp_ns({stamp.data(), stamp.size()}) ==
                    (ms <= INT64_MAX / 1'000'000 ? ms * 1'000'000 : -1));
  return 0;
}
