/*
 * Feeds tables of texts and numbers to the decimal and integer readers and writers and compares
 * each outcome with an expected value or error class. Decimal values are whole counts of 10^-8, so
 * "1.5" is 150000000. The reading tests share one case type and one checking helper, while the
 * writing tests fill their buffers with a marker to catch stray writes. A random round trip ties
 * the writer to the strict reader, and the last test covers rounding to a step.
 */
#include "quovix/core/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace quovix {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// 0 in `err` means the text must be accepted with `value`.
struct ReadCase {
  const char* text;
  int64_t value;
  uint8_t err;
};

// These codes must equal the parser's error values after the cast to uint8_t, because the helper
// compares the plain numbers; 0 marks text that is accepted.
constexpr uint8_t kOk = 0;
constexpr uint8_t kEmpty = 1;
constexpr uint8_t kBad = 2;
constexpr uint8_t kRange = 3;

// A failed ASSERT leaves only this helper, so the caller goes on to its other checks. The streamed
// error or value is evaluated only when the assertion fails, which is when the result really holds
// it.
void expect_result(const DecimalResult& r, const ReadCase& c) {
  if (c.err == kOk) {
    ASSERT_TRUE(r.has_value) << "error " << int(static_cast<uint8_t>(r.error()));
    EXPECT_EQ(r.value(), c.value);
  } else {
    ASSERT_FALSE(r.has_value) << "value " << r.value();
    EXPECT_EQ(static_cast<uint8_t>(r.error()), c.err);
  }
}

TEST(ParseDecimal, AcceptedFormAndErrorClasses) {
  // Digits beyond the eighth decimal are accepted only if they are zeros: "1.123456780000" reads
  // as 112345678, while "1.123456781" is refused as bad, not rounded.
  const ReadCase cases[] = {
      {"", 0, kEmpty},
      {"+", 0, kBad},
      {"-", 0, kBad},
      {".", 0, kBad},
      {"-.", 0, kBad},
      {"5.", 500000000, kOk},
      {".5", 50000000, kOk},
      {"-.5", -50000000, kOk},
      {"+7", 700000000, kOk},
      {"-0", 0, kOk},
      {"0", 0, kOk},
      {"1", 100000000, kOk},
      {"0.00001234", 1234, kOk},
      {"65432.10000000", 6543210000000, kOk},
      {"1.12345678", 112345678, kOk},
      {"1.123456780000", 112345678, kOk},
      {"1.123456781", 0, kBad},
      {"1.000000001", 0, kBad},
      {"1.12345678x9", 0, kBad},
      {"0.00000001", 1, kOk},
      {"-0.00000001", -1, kOk},
      {"00000000000000001", 100000000, kOk},  // leading zeros never overflow
      {"92233720368.54775807", kMax, kOk},
      {"-92233720368.54775807", -kMax, kOk},
      {"92233720368.54775808", 0, kRange},
      {"-92233720368.54775808", 0, kRange},  // the most negative value is never produced
      {"92233720368.9", 0, kRange},
      {"92233720369", 0, kRange},
      {"123456789012", 0, kRange},
      {"1 ", 0, kBad},
      {" 1", 0, kBad},
      {"1e5", 0, kBad},
      {"1.2.3", 0, kBad},
      {"--1", 0, kBad},
      {"+-1", 0, kBad},
      {"0x10", 0, kBad},
      {"1,5", 0, kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    expect_result(parse_decimal(c.text), c);
    // The typed readers must agree with the plain one on every text. With parse_or_zero a refused
    // text and a genuine zero look the same, so the error class is asked for separately.
    const ParsedValue q = Qty::parse(c.text);
    const ParsedValue p = Price::parse(c.text);
    EXPECT_EQ(q.ok, c.err == kOk);
    EXPECT_EQ(p.ok, c.err == kOk);
    if (c.err == kOk) {
      EXPECT_EQ(q.value, c.value);
      EXPECT_EQ(p.value, c.value);
      EXPECT_EQ(Qty::parse_or_zero(c.text), c.value);
    } else {
      EXPECT_EQ(Qty::parse_or_zero(c.text), 0);
      EXPECT_EQ(static_cast<uint8_t>(decimal_error(c.text)), c.err);
    }
  }
}

TEST(ParseDecimal, ReadsOnlyTheGivenView) {
  // The view stops before the trailing garbage; the reader must not look past it.
  const std::string text = "12.5xyz";
  // A view has no terminator, so the length of 4 is the only thing that ends "12.5"; reading on to
  // the x would turn 1250000000 into an error.
  const auto r = parse_decimal(std::string_view(text).substr(0, 4));
  ASSERT_TRUE(r.has_value);
  EXPECT_EQ(r.value(), 1250000000);
}

TEST(ParseDecimalRounded, RoundsTheNinthDigitHalfAwayFromZero) {
  // At the upper limit, 92233720368.547758065 rounds its last kept digit from 6 to 7 and lands
  // exactly on kMax, while ...8075 would round to one more than kMax and is out of range.
  // Characters after the ninth digit do not affect the rounding but must still be valid, so
  // "1.123456789e" is bad.
  const ReadCase cases[] = {
      {"1.12345678", 112345678, kOk},
      {"1.123456781", 112345678, kOk},
      {"1.123456785", 112345679, kOk},
      {"1.123456784999", 112345678, kOk},
      {"1.1234567859999", 112345679, kOk},  // only the ninth digit decides
      {"-1.123456785", -112345679, kOk},
      {"-0.000000005", -1, kOk},
      {"0.000000005", 1, kOk},
      {"-0.000000004", 0, kOk},
      {".000000009", 1, kOk},
      {"1.12345678x9", 0, kBad},
      {"1.123456789e", 0, kBad},
      {"92233720368.547758075", 0, kRange},
      {"-92233720368.547758075", 0, kRange},
      {"92233720368.547758065", kMax, kOk},
      {"123456789012.123456789", 0, kRange},
      {"", 0, kEmpty},
      {"1.5.5555555555", 0, kBad},
      {"abc", 0, kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    expect_result(parse_decimal_rounded(c.text), c);
  }
}

TEST(FormatDecimal8, ShortestText) {
  const struct {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "0.00000001"},
      {-1, "-0.00000001"},
      {10, "0.0000001"},
      {100000000, "1"},
      {150000000, "1.5"},
      {-150000000, "-1.5"},
      {1234, "0.00001234"},
      {6543210000000, "65432.1"},
      {112345678, "1.12345678"},
      {kMax, "92233720368.54775807"},
      {kMin, "-92233720368.54775808"},
      {-kMax, "-92233720368.54775807"},
      {1000000000000, "10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The spare bytes keep buf[n] readable even when the text uses the full allowance, and a
    // terminator or extra digit written there would replace the '#'.
    char buf[kDecimal8MaxChars + 8];
    std::memset(buf, '#', sizeof buf);
    const std::size_t n = format_decimal8(c.value, buf);
    EXPECT_EQ(std::string(buf, n), c.text);
    EXPECT_LE(n, kDecimal8MaxChars);
    EXPECT_EQ(buf[n], '#') << "wrote past the text";
    // This buffer has no spare room: the longest text in the table, that of kMin, takes 1 + 11 + 1
    // + 8 = 21 characters and has to fit.
    char member[kDecimal8MaxChars];
    const std::size_t m = Price{c.value}.format_decimal8(member);
    EXPECT_EQ(std::string(member, m), c.text);
  }
}

TEST(FormatDecimal8, RoundTripsThroughTheStrictReader) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    int64_t v = static_cast<int64_t>(rng());
    // Spread over magnitudes so short and long texts both occur.
    v >>= (rng() % 63);
    // The writer can print kMin but the strict reader refuses it, so this one value cannot make
    // the round trip and becomes its neighbour.
    if (v == kMin) v = -kMax;
    char buf[kDecimal8MaxChars];
    const std::size_t n = format_decimal8(v, buf);
    const auto r = parse_decimal(std::string_view(buf, n));
    ASSERT_TRUE(r.has_value) << std::string(buf, n);
    ASSERT_EQ(r.value(), v) << std::string(buf, n);
  }
}

TEST(ParseInt, Cases) {
  // Unlike the decimal reader, this one refuses a leading plus. A bad character outranks overflow:
  // the long run of nines is out of range, but the same digits followed by x are bad.
  const ReadCase cases[] = {
      {"", 0, kEmpty},
      {"-", 0, kBad},
      {"+5", 0, kBad},
      {"5", 5, kOk},
      {"-5", -5, kOk},
      {"007", 7, kOk},
      {"9223372036854775807", kMax, kOk},
      {"-9223372036854775807", -kMax, kOk},
      {"-9223372036854775808", 0, kRange},
      {"9223372036854775808", 0, kRange},
      {"99999999999999999999999", 0, kRange},
      {"99999999999999999999999x", 0, kBad},
      {"1.0", 0, kBad},
      {"1 ", 0, kBad},
      {"--1", 0, kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    expect_result(parse_int(c.text), c);
  }
}

TEST(FormatInt, Digits) {
  const struct {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"}, {7, "7"}, {-7, "-7"}, {10, "10"}, {99, "99"}, {100, "100"},
      {kMax, "9223372036854775807"}, {kMin, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[kIntMaxChars + 4];
    std::memset(buf, '#', sizeof buf);
    const std::size_t n = format_int(c.value, buf);
    EXPECT_EQ(std::string(buf, n), c.text);
    EXPECT_EQ(buf[n], '#');
  }
}

TEST(FromMantissaExponent, ExactOrRefused) {
  // The result is mantissa × 10^(exponent + 8), and it must be a whole number that fits. So
  // 12345e-2 gives 12345 × 10^6 = 12345000000, and 500e-10 gives 500 / 100 = 5, while 5e-10 would
  // leave a fraction and is refused.
  const struct {
    int64_t mantissa;
    int exponent;
    bool ok;
    int64_t out;
  } cases[] = {
      {12345, -2, true, 12345000000},
      {12345, -12, false, 0},
      {5, -10, false, 0},
      {500, -10, true, 5},
      {-500, -10, true, -5},
      {1, 11, false, 0},  // e = 19: no power in the table
      {1, 10, true, 1000000000000000000},
      {10, 10, false, 0},  // 1e19 overflows
      {-9, 10, true, -9000000000000000000},
      {123, -8, true, 123},
      {1, -26, false, 0},
      {kMax, -8, true, kMax},
      {kMax, -7, false, 0},
      {7, std::numeric_limits<int>::max(), false, 0},
      {7, std::numeric_limits<int>::min(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mantissa) + "e" + std::to_string(c.exponent));
    // No case expects -42, so a write during a refused call shows up.
    int64_t out = -42;
    EXPECT_EQ(from_mantissa_exponent(c.mantissa, c.exponent, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.out : -42) << "a refused conversion must leave the output";
  }
}

TEST(FromMantissaExponent, ZeroMantissaLeavesOutputUntouched) {
  // Success with a zero mantissa writes nothing, so a caller has to set the output to its wanted
  // default before the call. The exponent does not matter here, not even 400.
  for (int e : {-30, -8, 0, 11, 400}) {
    int64_t out = 99;
    EXPECT_TRUE(from_mantissa_exponent(0, e, out));
    EXPECT_EQ(out, 99);
  }
}

TEST(ParseScaled, ValueTimesTenToTheScale) {
  // The text times 10^scale must come out whole: "1000e-3" at scale 0 is 1, but "1500e-3" would be
  // 1.5 and is refused. A zero is accepted with any of the huge exponents, since it stays 0.
  const struct {
    const char* text;
    int scale;
    bool ok;
    int64_t value;
  } cases[] = {
      {"1.5e1", 0, true, 15},
      {"1.50", 1, true, 15},
      {"0.01", 2, true, 1},
      {"0.001", 2, false, 0},
      {"0e999999", 0, true, 0},
      {"0e-99999", 0, true, 0},
      {"5e-99999", 0, false, 0},
      {"5e-9999999999999999999999", 8, false, 0},
      {"1e5", 0, true, 100000},
      {"1E+5", 0, true, 100000},
      {"2.5", 8, true, 250000000},
      {"-2.5", 8, true, -250000000},
      {"+3", 0, true, 3},
      {".5", 1, true, 5},
      {"5.", 0, true, 5},
      {"1000e-3", 0, true, 1},
      {"1500e-3", 0, false, 0},
      {"1.5e1", 1, true, 150},
      {"9223372036854775807", 0, true, kMax},
      {"9223372036854775808", 0, false, 0},
      {"922337203685477580.7e1", 0, true, kMax},
      {"922337203685477581e1", 0, false, 0},
      {"1e18", 0, true, 1000000000000000000},
      {"1e19", 0, false, 0},
      {"100", -2, true, 1},
      {"", 0, false, 0},
      {"-", 0, false, 0},
      {".", 0, false, 0},
      {"1e", 0, false, 0},
      {"1e+", 0, false, 0},
      {"1ex", 0, false, 0},
      {"1.2.3", 0, false, 0},
      {"1 ", 0, false, 0},
      {"e5", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' scale " + std::to_string(c.scale));
    const ParsedValue r = parse_scaled(c.text, c.scale);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value, c.value);
    }
  }
}

}  // namespace
}  // namespace quovix

TEST(GridRounding, FloorAndCeilToAStepOnBothSidesOfZero) {
  struct Case {
    int64_t v, step, floor, ceil;
  };
  // Floor goes towards minus infinity, so -1005 with step 10 gives -1010, where plain integer
  // division would cut to -1000. A step of 0 or below returns the value unchanged.
  const Case cases[] = {
      {1005, 10, 1000, 1010}, {1000, 10, 1000, 1000}, {-1005, 10, -1010, -1000},
      {-1000, 10, -1000, -1000}, {7, 0, 7, 7}, {7, -3, 7, 7}, {0, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v * 100 + c.step);
    EXPECT_EQ(quovix::floor_to_step(c.v, c.step), c.floor);
    EXPECT_EQ(quovix::ceil_to_step(c.v, c.step), c.ceil);
  }
}
