#include "venues/deribit/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quovix::venues::deribit::numbers_test {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct NtCase {
  const char* text;
  bool ok;
  int64_t value;
};

// Values as python3's decimal module gives them (ROUND_HALF_UP of text x 1e8).
TEST(DeribitParseFixed8, AcceptedTexts) {
  const NtCase cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"12", true, 1'200'000'000},
      {"12 ", true, 1'200'000'000},
      {"12\t\r\n ", true, 1'200'000'000},
      {"1.5", true, 150'000'000},
      {"-0.00000001", true, -1},
      {"0.000000005", true, 1},
      {"0.0000000049", true, 0},
      {"-0.000000005", true, -1},
      {"-0.0000000049", true, 0},
      {"0.000000015", true, 2},
      {"0.99999999999", true, 100'000'000},
      {"1e-9", true, 0},
      {"5e-9", true, 1},
      {"1.5e3", true, 150'000'000'000},
      {"1.5E3", true, 150'000'000'000},
      {"1.5e+3", true, 150'000'000'000},
      {"25e-1", true, 250'000'000},
      {"0e999999999", true, 0},
      {"1e-50", true, 0},
      {"1e-99999999999999999999", true, 0},
      {"0000000000000000000000000000000000000000012.5", true, 1'250'000'000},
      {"0.00000000000000000000000000000000000000000000000000000005e50", true, 500},
      {"92233720368.54775807", true, kMax},
      {"-92233720368.54775807", true, -kMax},
      {"92233720368.547758074", true, kMax},
      {"9223372036854775807e-8", true, kMax},
      // 36 significant digits are kept; a further integer digit scales by ten.
      {"1000000000000000000000000000000000000e-30", true, 100'000'000'000'000},
      // More significant digits than are kept.
      {"0.000000004999999999999999999999999999999999999999", true, 0},
      // Exactly half of the last unit, through the 128-bit division.
      {"500000000000000000000000000000000000e-44", true, 1},
      {"-499999999999999999999999999999999999e-44", true, 0},
  };
  for (const NtCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Fixed8 f = deribit::parse_fixed8(c.text);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.value, c.value);
  }
}

TEST(DeribitParseFixed8, RefusedTexts) {
  const char* const cases[] = {
      "",
      " ",
      "-",
      "+1",
      " 1",
      ".5",
      "5.",
      "-.5",
      "1.e5",
      "1e",
      "1e+",
      "1e-",
      "1x",
      "0x10",
      "1 2",
      "1,",
      "--1",
      "\"1\"",
      "null",
      "true",
      "NaN",
      "inf",
      "92233720368.54775808",
      "-92233720368.54775808",
      "1e20",
      "1e11",
      "99999999999999999999",
      "1e999999999999",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(deribit::parse_fixed8(text).ok);
  }
}

TEST(DeribitParseFixed8, StopsAtTheGivenLength) {
  const char text[] = "1.25xyz";
  const Fixed8 f = deribit::parse_fixed8(4, text);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.value, 125'000'000);
  EXPECT_FALSE(deribit::parse_fixed8(5, text).ok);
}

// Each member's raw token goes through the reader; the whitespace before a comma is part of
// the token and is trimmed.
TEST(DeribitReadFixed8, CodesByValueForm) {
  simdjson::padded_string json(
      std::string(R"({"num":1.5 ,"neg":-0.00000001,"null":null,"str":"1.5","bool":true,"big":1e20,)"
                  R"("arr":[1],"obj":{"a":1},"exp":2.5e-1})"));
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc = parser.iterate(json);
  simdjson::ondemand::object object = doc.get_object();

  struct Case {
    const char* key;
    int code;
    int64_t value;
  };
  const Case cases[] = {
      {"num", kFixed8Read, 150'000'000}, {"neg", kFixed8Read, -1}, {"null", kFixed8Absent, 77},
      {"missing", kFixed8Absent, 77},    {"str", kFixed8Bad, 77},  {"bool", kFixed8Bad, 77},
      {"big", kFixed8Bad, 77},           {"arr", kFixed8Bad, 77},  {"obj", kFixed8Bad, 77},
      {"exp", kFixed8Read, 25'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int64_t out = 77;
    EXPECT_EQ(read_fixed8(object.find_field_unordered(c.key), out), c.code);
    EXPECT_EQ(out, c.value);
  }
}

TEST(DeribitReadFixed8, UnsignedKeepsTheSameBits) {
  simdjson::padded_string json(std::string(R"({"a":20,"b":-1,"c":"2"})"));
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc = parser.iterate(json);
  simdjson::ondemand::object object = doc.get_object();
  uint64_t out = 5;
  EXPECT_EQ(read_fixed8_unsigned(object.find_field_unordered("a"), out), kFixed8Read);
  EXPECT_EQ(out, 2'000'000'000u);
  EXPECT_EQ(read_fixed8_unsigned(object.find_field_unordered("b"), out), kFixed8Read);
  EXPECT_EQ(out, static_cast<uint64_t>(int64_t{-100'000'000}));
  out = 5;
  EXPECT_EQ(read_fixed8_unsigned(object.find_field_unordered("c"), out), kFixed8Bad);
  EXPECT_EQ(read_fixed8_unsigned(object.find_field_unordered("d"), out), kFixed8Absent);
  EXPECT_EQ(out, 5u);
}

TEST(DeribitMemberReaders, NumbersAndStrings) {
  simdjson::padded_string json(
      std::string(R"({"price":"7","size":0.25,"name":"BTC-\"X\"\u0041","none":null,"flag":false,)"
                  R"("count":3})"));
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc = parser.iterate(json);
  simdjson::ondemand::object object = doc.get_object();

  int64_t v = 9;
  EXPECT_FALSE(get_fixed8_member(object, "price", v));  // a quoted number is text
  EXPECT_TRUE(get_fixed8_member(object, "size", v));
  EXPECT_EQ(v, 25'000'000);
  v = 9;
  EXPECT_FALSE(get_fixed8_member(object, "none", v));
  EXPECT_FALSE(get_fixed8_member(object, "flag", v));
  EXPECT_FALSE(get_fixed8_member(object, "absent", v));
  EXPECT_EQ(v, 9);
  EXPECT_TRUE(get_fixed8(object.find_field_unordered("count"), v));
  EXPECT_EQ(v, 300'000'000);

  std::string s = "kept";
  EXPECT_FALSE(get_string_member(object, "size", s));
  EXPECT_FALSE(get_string_member(object, "none", s));
  EXPECT_FALSE(get_string_member(object, "absent", s));
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(get_string_member(object, "name", s));
  EXPECT_EQ(s, "BTC-\"X\"A");
}

}  // namespace
}  // namespace quovix::venues::deribit::numbers_test
