/*
 * Covers how a parameter value travels from text or raw bits into the parameter block and back
 * into text. The tests call the static functions directly with one descriptor or field, so no
 * table has to be built. Most of them are lists of cases run against a block prefilled with a
 * marker byte, which shows both what was written and what was left alone. Refused texts must
 * produce an exact message and leave the block unchanged.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quovix/core/param_table.hpp"

namespace quovix {
namespace {

// Not 0, so that code which ignores the offset writes into the wrong bytes and is noticed.
constexpr uint32_t kValueAt = 8;
// Directly behind the 8 bytes of the value, so a value written too long would damage the mirror's
// bytes.
constexpr int32_t kMirrorAt = 16;
// Neither 0 nor 1, so an untouched byte can't be mistaken for a stored bool or a zeroed mirror.
constexpr uint8_t kFill = 0xAB;

// Holds limits as doubles for both number kinds; descriptor() turns them into int64_t for an int,
// which is exact for the small limits used here.
struct Bounds {
  bool has_min = false;
  double min = 0;
  bool has_max = false;
  double max = 0;
};

// Int limits and double limits live in separate descriptor fields, so the kind decides which pair
// is filled. A bool takes the second branch, where the default Bounds leave both flags clear.
ParamDescriptor descriptor(ParamKind kind, Bounds b = {}, bool mirror = false) {
  ParamDescriptor d;
  d.name = "p";
  d.kind = static_cast<uint8_t>(kind);
  d.offset = kValueAt;
  d.raw_offset = mirror ? kMirrorAt : -1;
  if (kind == ParamKind::Int) {
    d.has_min_int = b.has_min;
    d.min_int = static_cast<int64_t>(b.min);
    d.has_max_int = b.has_max;
    d.max_int = static_cast<int64_t>(b.max);
  } else {
    d.has_min_double = b.has_min;
    d.min_double = b.min;
    d.has_max_double = b.has_max;
    d.max_double = b.max;
  }
  return d;
}

using Block = std::array<uint8_t, 32>;

// Serves as the starting block and, after a refusal, as the block to compare with.
Block filled() {
  Block b;
  b.fill(kFill);
  return b;
}

// Copies the bytes out because a uint8_t array promises no alignment for an 8-byte read.
int64_t i64_at(const Block& b, std::size_t at) {
  int64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

double f64_at(const Block& b, std::size_t at) {
  double v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

uint64_t bits(double x) {
  uint64_t v;
  std::memcpy(&v, &x, 8);
  return v;
}

TEST(ParamValues, BoolTexts) {
  struct Case {
    const char* text;
    int stored;  // -1: refused
  };
  // Words match in lower case and without surrounding blanks only. "2" is refused as text,
  // although storing a raw 2 gives true.
  const Case cases[] = {
      {"true", 1}, {"1", 1},     {"yes", 1}, {"on", 1},   {"false", 0}, {"0", 0},  {"no", 0},
      {"off", 0},  {"TRUE", -1}, {"On", -1}, {" on", -1}, {"", -1},     {"2", -1},
  };
  const std::vector<ParamDescriptor> ds{descriptor(ParamKind::Bool)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Block b = filled();
    const auto err = ParamTable::set_from_text(ds, 0, b.data(), c.text);
    if (c.stored < 0) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(*err, std::string("cannot parse '") + c.text + "' as bool (true or false)");
      // Compares all 32 bytes, so even a partial write before the refusal would show.
      EXPECT_EQ(b, filled());
    } else {
      EXPECT_FALSE(err.has_value());
      EXPECT_EQ(b[kValueAt], c.stored);
      EXPECT_EQ(b[kValueAt + 1], kFill);  // one byte only
    }
  }
}

TEST(ParamValues, IntTexts) {
  struct Case {
    const char* text;
    Bounds bounds;
    std::optional<int64_t> stored;
    const char* error;
  };
  // An int may be written with a fraction or exponent as long as the result is whole: "12.50e1" is
  // 12.50 * 10 = 125, while "1.5" is refused. 9223372036854775808 is one above the int64_t maximum
  // and counts as unparsable, not as out of bounds. The bounds message repeats the text as typed,
  // so "1e1" is not shown as 10.
  const Case cases[] = {
      {"1e3", {}, 1000, nullptr},
      {"12.50e1", {}, 125, nullptr},
      {"2.0", {}, 2, nullptr},
      {"-7", {}, -7, nullptr},
      {"+7", {}, 7, nullptr},
      {"9223372036854775807", {}, std::numeric_limits<int64_t>::max(), nullptr},
      {"1.5", {}, std::nullopt, "cannot parse '1.5' as int (a whole number)"},
      {"9223372036854775808",
       {},
       std::nullopt,
       "cannot parse '9223372036854775808' as int (a whole number)"},
      {"", {}, std::nullopt, "cannot parse '' as int (a whole number)"},
      {"-", {}, std::nullopt, "cannot parse '-' as int (a whole number)"},
      {"12x", {}, std::nullopt, "cannot parse '12x' as int (a whole number)"},
      {"5", {true, 10, false, 0}, std::nullopt, "value 5 outside [10, inf]"},
      {"11", {false, 0, true, 10}, std::nullopt, "value 11 outside [-inf, 10]"},
      {"-3", {true, -2, true, 2}, std::nullopt, "value -3 outside [-2, 2]"},
      {"1e1", {true, -2, true, 2}, std::nullopt, "value 1e1 outside [-2, 2]"},
      {"10", {true, 10, true, 10}, 10, nullptr},  // a bound equal to the value passes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<ParamDescriptor> ds{descriptor(ParamKind::Int, c.bounds)};
    Block b = filled();
    const auto err = ParamTable::set_from_text(ds, 0, b.data(), c.text);
    if (c.stored) {
      // The streamed part is evaluated only when the expectation fails, which is when err holds a
      // message; on success *err is not touched.
      EXPECT_FALSE(err.has_value()) << *err;
      EXPECT_EQ(i64_at(b, kValueAt), *c.stored);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(*err, c.error);
      EXPECT_EQ(b, filled());
    }
  }
}

TEST(ParamValues, DoubleTexts) {
  struct Case {
    const char* text;
    Bounds bounds;
    bool mirror;
    std::optional<double> stored;
    // Read only for cases with a mirror that are stored; the others put 0 here as a filler.
    int64_t mirror_value;
    const char* error;
  };
  // One leading plus is accepted, but not a second sign after it. "1e400" is beyond the range of a
  // double and fails as unparsable. The fixed point limit holds even without a mirror: 1e11 * 1e8
  // = 1e19 exceeds the int64_t maximum of about 9.22e18, while 92233720368.5 gives
  // 9'223'372'036'850'000'000 and just fits.
  const Case cases[] = {
      {"+0.25", {}, true, 0.25, 25'000'000, nullptr},
      {"0.1", {}, true, 0.1, 10'000'000, nullptr},
      {"-1.5e2", {}, true, -150.0, -15'000'000'000, nullptr},
      {"92233720368.5", {}, false, 92233720368.5, 0, nullptr},
      {"+", {}, false, std::nullopt, 0, "cannot parse '+' as double (a finite number)"},
      {" 1", {}, false, std::nullopt, 0, "cannot parse ' 1' as double (a finite number)"},
      {"1 ", {}, false, std::nullopt, 0, "cannot parse '1 ' as double (a finite number)"},
      {"+-5", {}, false, std::nullopt, 0, "cannot parse '+-5' as double (a finite number)"},
      {"++5", {}, false, std::nullopt, 0, "cannot parse '++5' as double (a finite number)"},
      {"1e400", {}, false, std::nullopt, 0, "cannot parse '1e400' as double (a finite number)"},
      {"inf", {}, false, std::nullopt, 0, "cannot parse 'inf' as double (a finite number)"},
      {"nan", {}, false, std::nullopt, 0, "cannot parse 'nan' as double (a finite number)"},
      {"0x10", {}, false, std::nullopt, 0, "cannot parse '0x10' as double (a finite number)"},
      {"", {}, false, std::nullopt, 0, "cannot parse '' as double (a finite number)"},
      {"1e-5", {true, 0.5, true, 2}, false, std::nullopt, 0, "value 1e-5 outside [0.5, 2]"},
      {"3", {false, 0, true, 1e-05}, false, std::nullopt, 0, "value 3 outside [-inf, 1e-05]"},
      {"-1", {true, 0, false, 0}, false, std::nullopt, 0, "value -1 outside [0, inf]"},
      {"2", {true, 0.5, true, 2}, true, 2.0, 200'000'000, nullptr},
      {"1e11", {}, false, std::nullopt, 0, "value 1e11 does not fit in 1e-8 fixed point"},
      {"-1e11", {}, true, std::nullopt, 0, "value -1e11 does not fit in 1e-8 fixed point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<ParamDescriptor> ds{descriptor(ParamKind::Double, c.bounds, c.mirror)};
    Block b = filled();
    const auto err = ParamTable::set_from_text(ds, 0, b.data(), c.text);
    if (c.stored) {
      EXPECT_FALSE(err.has_value()) << *err;
      EXPECT_EQ(f64_at(b, kValueAt), *c.stored);
      if (c.mirror) {
        EXPECT_EQ(i64_at(b, kMirrorAt), c.mirror_value);
      } else {
        // Without a mirror the bytes behind the value must keep the fill, or a neighbouring
        // parameter would be overwritten.
        EXPECT_EQ(b[kMirrorAt], kFill);
      }
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(*err, c.error);
      EXPECT_EQ(b, filled());
    }
  }
}

TEST(ParamValues, DoubleToFixed8) {
  struct Case {
    double x;
    int64_t value;
    bool fits;
  };
  // Halves round away from zero: 1.5e-8 is 1.5 units and gives 2, -2.5e-8 gives -3, where rounding
  // to even would give -2. 4e-9 is 0.4 units and becomes 0, which still counts as fitting; a tiny
  // value is not an error.
  const Case cases[] = {
      {0.1, 10'000'000, true},
      {123.456, 12'345'600'000, true},
      {5e-9, 1, true},
      {4e-9, 0, true},
      {-5e-9, -1, true},
      {1.5e-8, 2, true},
      {-2.5e-8, -3, true},
      {1e-30, 0, true},
      {0.0, 0, true},
      {-0.0, 0, true},
      {1.0, 100'000'000, true},
      {92233720368.5, 9'223'372'036'850'000'000, true},
      {92233720368.54775807, 0, false},  // rounds to a double just above the int64 range
      {1e11, 0, false},
      {1e300, 0, false},
      {std::numeric_limits<double>::infinity(), 0, false},
      {-std::numeric_limits<double>::infinity(), 0, false},
      {std::nan(""), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const Fixed8Conversion r = double_to_fixed8(c.x);
    EXPECT_EQ(r.fits, c.fits);
    // A conversion that does not fit must also return 0, so a caller that ignores the flag gets a
    // fixed value instead of a leftover.
    EXPECT_EQ(r.value, c.fits ? c.value : 0);
  }
}

TEST(ParamValues, StoreByKind) {
  struct Case {
    const char* what;
    // Filled by position below: value offset, mirror offset or -1, kind.
    ParamField field;
    uint64_t raw;
    int64_t value;  // the 8 bytes at the value's offset, or the byte for a bool
    std::optional<int64_t> mirror;
  };
  // Bit 63 alone must still be true, so the whole raw word is tested; cutting it to its low byte
  // would give 0. For 1e12 the mirror would need 1e20 units, so it becomes 0 while the double is
  // stored unchanged: store has no error to return, unlike the text path, which refuses such a
  // value.
  const Case cases[] = {
      {"int", {kValueAt, -1, 0}, static_cast<uint64_t>(-42), -42, std::nullopt},
      {"bool 2 is true", {kValueAt, -1, 2}, 2, 1, std::nullopt},
      {"bool high bit", {kValueAt, -1, 2}, uint64_t{1} << 63, 1, std::nullopt},
      {"bool 0", {kValueAt, -1, 2}, 0, 0, std::nullopt},
      {"double with mirror",
       {kValueAt, kMirrorAt, 1},
       bits(0.25),
       static_cast<int64_t>(bits(0.25)),
       25'000'000},
      {"mirror that does not fit is 0",
       {kValueAt, kMirrorAt, 1},
       bits(1e12),
       static_cast<int64_t>(bits(1e12)),
       0},
      {"double without mirror",
       {kValueAt, -1, 1},
       bits(3.5),
       static_cast<int64_t>(bits(3.5)),
       std::nullopt},
      {"unknown kind stores 8 bytes",
       {kValueAt, -1, 7},
       0x0102030405060708,
       0x0102030405060708,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block b = filled();
    ParamField::store(c.field, b.data(), c.raw);
    // A bool owns one byte, so reading 8 bytes here would mix in the fill.
    if (c.field.kind == 2) {
      EXPECT_EQ(b[kValueAt], c.value);
      EXPECT_EQ(b[kValueAt + 1], kFill);
    } else {
      EXPECT_EQ(i64_at(b, kValueAt), c.value);
    }
    if (c.mirror) {
      EXPECT_EQ(i64_at(b, kMirrorAt), *c.mirror);
    } else {
      EXPECT_EQ(b[kMirrorAt], kFill);
    }
  }
}

TEST(ParamValues, DescribeParseErrorAppendsToThePrefix) {
  const ParamDescriptor d = descriptor(ParamKind::Double);
  // The prefix and the closing hint are taken as given, spaces included; the function adds only
  // the quoted text and the name of the kind.
  EXPECT_EQ(describe_parse_error("parameter 'p': ", "x1", d, " (a finite number)"),
            "parameter 'p': cannot parse 'x1' as double (a finite number)");
  EXPECT_EQ(describe_parse_error("", "", descriptor(ParamKind::Int), ""), "cannot parse '' as int");
}

TEST(ParamValues, ShortestTextChoosesTheShorterNotation) {
  struct Case {
    double x;
    const char* text;
  };
  // The shorter spelling wins: 0.00001 needs 7 characters and 1e-05 only 5, while 100 takes 3
  // against 5 for 1e+02. The exponent has a sign and at least two digits.
  const Case cases[] = {{0.1, "0.1"},   {0.00001, "1e-05"}, {100.0, "100"},       {1e22, "1e+22"},
                        {-2.5, "-2.5"}, {0.5, "0.5"},       {123456.0, "123456"}, {1e-7, "1e-07"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_shortest(c.x), c.text);
  }
}

}  // namespace
}  // namespace quovix
