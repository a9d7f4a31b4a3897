// The typed readers that move one TOML value into one field, and the text of a value.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/section_readers.hpp"
#include "config/toml_readers.hpp"

namespace quovix {
namespace {

toml::table parse(std::string_view text) { return toml::parse(text, std::string_view("r.toml")); }

// Only ConfigError is turned into text; any other exception escapes and fails the test. The
// fallback text matches no expected message, so a reader that wrongly accepts a value shows up as
// a mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "<no error>";
}

// A value of an unsuitable type is skipped without an error, just like an absent key. The
// conversions are not symmetric: true becomes the integer 1 but no double, and a nonzero integer
// becomes true while 5.0 leaves the bool alone.
TEST(TypedReaders, ConvertOrKeepTheField) {
  const toml::table t = parse(R"(
i = 7
neg = -3
f = 5.0
frac = 2.5
b = true
s = "text"
big = 9007199254740992
)");
  struct Case {
    const char* key;
    int64_t as_int64;  // after read_int64_key starting from 99
    double as_double;  // after read_double_key starting from -1
    bool as_bool;      // after read_bool_key starting from false
    const char* as_string;
  };
  const Case cases[] = {
      {"i", 7, 7.0, true, "<kept>"},
      {"neg", -3, -3.0, true, "<kept>"},
      {"f", 5, 5.0, false, "<kept>"},
      {"frac", 99, 2.5, false, "<kept>"},  // a fraction is no integer: the field stays
      {"b", 1, -1.0, true, "<kept>"},
      {"s", 99, -1.0, false, "text"},
      {"absent", 99, -1.0, false, "<kept>"},
      {"big", 9007199254740992, 9007199254740992.0, true, "<kept>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int64_t i = 99;
    read_int64_key(t, c.key, i);
    EXPECT_EQ(i, c.as_int64);
    double d = -1;
    read_double_key(t, c.key, d);
    EXPECT_EQ(d, c.as_double);
    bool b = false;
    read_bool_key(t, c.key, b);
    EXPECT_EQ(b, c.as_bool);
    std::string s = "<kept>";
    read_string_key(t, c.key, s);
    EXPECT_EQ(s, c.as_string);
  }
}

TEST(TypedReaders, ValuesThatDoNotFitAreRefusedAtTheValue) {
  const toml::table t = parse(R"(
huge_float = 1e30
neg_huge = -9.3e18
inf = inf
nan = nan
two31 = 2147483648
min31 = -2147483648
two32 = 4294967296
neg = -1
beyond53 = 9007199254740993
)");
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* error;
  };
  // Declared ahead of the cases because the lambdas hold references to them and run only in the
  // loop below.
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double d = 0;
  std::optional<double> od;
  // Unlike a wrong type, a number that the field cannot hold throws. Unsigned fields report a
  // negative number with its own message, not the range text. beyond53 is 2^53 + 1, which a double
  // cannot represent exactly, so it is refused rather than rounded; 2^53 itself is accepted above.
  const Case cases[] = {
      {"int64 from a huge float", [&] { read_int64_key(t, "huge_float", i64); },
       "'huge_float' is out of range (-9223372036854775808 to 9223372036854775807) (line 2:14)"},
      {"int64 from a huge negative float", [&] { read_int64_key(t, "neg_huge", i64); },
       "'neg_huge' is out of range (-9223372036854775808 to 9223372036854775807) (line 3:12)"},
      {"uint64 from infinity", [&] { read_unsigned64_key(t, "inf", u64); },
       "'inf' is out of range (-9223372036854775808 to 9223372036854775807) (line 4:7)"},
      {"int32 above", [&] { read_int32_key(t, "two31", i32); },
       "'two31' is out of range (-2147483648 to 2147483647) (line 6:9)"},
      {"uint32 above", [&] { read_unsigned32_key(t, "two32", u32); },
       "'two32' is out of range (0 to 4294967295) (line 8:9)"},
      {"uint32 negative", [&] { read_unsigned32_key(t, "neg", u32); },
       "'neg' must be non-negative (line 9:7)"},
      {"uint64 negative", [&] { read_unsigned64_key(t, "neg", u64); },
       "'neg' must be non-negative (line 9:7)"},
      {"double nan", [&] { read_double_key(t, "nan", d); },
       "'nan' must be a finite number (line 5:7)"},
      {"optional double infinity", [&] { read_optional_double_key(t, "inf", od); },
       "'inf' must be a finite number (line 4:7)"},
      {"double from an inexact integer", [&] { read_double_key(t, "beyond53", d); },
       "'beyond53' is out of range (-9007199254740992 to 9007199254740992) (line 10:12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.read), c.error);
  }
  // The edges themselves fit.
  read_int32_key(t, "min31", i32);
  EXPECT_EQ(i32, INT32_MIN);
  read_unsigned32_key(t, "two31", u32);
  EXPECT_EQ(u32, 2147483648u);
}

TEST(TypedReaders, OptionalDoubleStaysEmptyWhenAbsent) {
  const toml::table t = parse("x = 3\n");
  std::optional<double> v;
  read_optional_double_key(t, "y", v);
  EXPECT_FALSE(v.has_value());
  read_optional_double_key(t, "x", v);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 3.0);
}

TEST(FormatTomlValue, TextOfEachType) {
  const toml::table t = parse(R"(
s = "abc"
i = -5
f = 2.50
whole = 5.0
tenth = 0.1
tiny = 0.00000001
b = true
a = [1, "a", [2.0]]
hex = 0x10
d = 2025-03-28
dt = 2025-03-28T08:00:00Z
tm = 07:32:00
empty = []
)");
  struct Case {
    const char* key;
    const char* text;
  };
  // The text does not keep the type: 5.0 prints like the integer 5, 0x10 prints as 16, and strings
  // have no quotes even inside arrays. A small float comes out with an exponent.
  const Case cases[] = {
      {"s", "abc"},
      {"i", "-5"},
      {"f", "2.5"},
      {"whole", "5"},
      {"tenth", "0.1"},
      {"tiny", "1e-08"},
      {"b", "true"},
      {"a", "[1, a, [2]]"},
      {"hex", "16"},
      {"d", "2025-03-28"},
      {"dt", "2025-03-28T08:00:00Z"},
      {"tm", "07:32:00"},
      {"empty", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // get returns null for a missing key, so every key listed must also be in the text above.
    EXPECT_EQ(format_toml_value(*t.get(c.key)), c.text);
  }
}

// A decimal may be written bare or quoted with the same result, and an absent key leaves the
// default alone.
TEST(DecimalTextReader, NumberOrStringGiveTheSameText) {
  const toml::table t = parse("a = 0.5\nb = \"0.5\"\nc = 10\n");
  for (const char* key : {"a", "b"}) {
    std::string text = "default";
    read_decimal_text_key(t, key, text);
    EXPECT_EQ(text, "0.5") << key;
  }
  std::string text = "default";
  read_decimal_text_key(t, "absent", text);
  EXPECT_EQ(text, "default");
  read_decimal_text_key(t, "c", text);
  EXPECT_EQ(text, "10");
}

TEST(FlattenRawTable, DottedPathsTextsAndLines) {
  const toml::table t = parse(R"(port = 9000
[account]
api_key = "k"
[account.balances]
BTC = "1.5"
list = [1, 2]
[[account.orders]]
id = 1
)");
  RawConfigSection s;
  flatten_raw_table(t, "", s);
  const ConfigTextMap expected_values = {
      {"port", "9000"},
      {"account.api_key", "k"},
      {"account.balances.BTC", "1.5"},
      {"account.balances.list", "[1, 2]"},
  };
  // The printed form of account.orders is not compared. It is removed from a copy so that the
  // remaining entries can be checked as a whole, which also catches unexpected keys.
  ConfigTextMap values = s.values;
  // An array of tables is kept as one value too, as its printed text.
  ASSERT_EQ(values.count("account.orders"), 1u);
  values.erase("account.orders");
  EXPECT_EQ(values, expected_values);
  EXPECT_EQ(s.lines.at("port"), 1u);
  EXPECT_EQ(s.lines.at("account.api_key"), 3u);
  EXPECT_EQ(s.lines.at("account.balances.list"), 6u);
}

}  // namespace
}  // namespace quovix
