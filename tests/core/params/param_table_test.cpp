/*
 * Checks what a ParamTable accepts when it is built and what it then offers for lookup.
 * Descriptors made by a small helper go into the constructor, and a refusal is read from the text
 * of the exception it throws. Tables that build are examined through their rows, which combine
 * descriptor data with the accessor functions of the same index, and through the search by name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/core/param_table.hpp"

namespace quovix {
namespace {

// A raw_offset of -1 means the parameter has no mirror. Bounds, default and doc keep the
// descriptor's own defaults until a test sets them.
ParamDescriptor make(std::string name, ParamKind kind, uint32_t offset, int32_t raw_offset = -1) {
  ParamDescriptor d;
  d.name = std::move(name);
  d.kind = static_cast<uint8_t>(kind);
  d.offset = offset;
  d.raw_offset = raw_offset;
  return d;
}

// The message of the exception the table throws, or "" when it builds.
std::string build_error(std::vector<ParamDescriptor> descriptors, uint64_t param_bytes) {
  // Catches std::invalid_argument alone, so an exception of another type leaves this helper and
  // fails the test. The table is destroyed again at once; just the outcome is of interest.
  try {
    ParamTable table(std::move(descriptors), param_bytes);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(ParamTable, AcceptsOneHundredTwentyEightAndRefusesOneMore) {
  std::vector<ParamDescriptor> many;
  for (int i = 0; i < 129; ++i) {
    // Offsets step by 8 and the block is sized to match, so with 129 entries the last one ends
    // exactly at byte 1032 and the count is the one thing left to refuse.
    many.push_back(make("p" + std::to_string(i), ParamKind::Int, static_cast<uint32_t>(8 * i)));
  }
  std::vector<ParamDescriptor> fits(many.begin(), many.begin() + 128);
  EXPECT_EQ(build_error(fits, 128 * 8), "");
  EXPECT_EQ(build_error(many, 129 * 8), "quovix: at most 128 parameters, got 129");
}

TEST(ParamTable, RefusesBadDeclarationsWithTheFirstProblem) {
  ParamDescriptor bad_kind = make("x", ParamKind::Int, 0);
  // ParamKind has no such value to pass to make, so the raw byte is overwritten afterwards.
  bad_kind.kind = 3;
  struct Case {
    const char* what;
    std::vector<ParamDescriptor> descriptors;
    uint64_t param_bytes;
    const char* error;  // "" = accepted
  };
  // A value must end within the block: a bool at 15 ends at 16 and fits, an int at 12 would end at
  // 20, a double at 9 at 17. Offset 4294967295 plus 8 wraps to 7 in 32 bits and would seem to fit,
  // so the sum has to be made in a wider type. Where a declaration breaks two rules, the case pins
  // which one is reported.
  const Case cases[] = {
      {"empty name", {make("", ParamKind::Int, 0)}, 16, "quovix: a parameter has no name"},
      {"twice",
       {make("a", ParamKind::Int, 0), make("a", ParamKind::Int, 8)},
       16,
       "quovix: parameter 'a' is declared twice"},
      {"case differs", {make("a", ParamKind::Int, 0), make("A", ParamKind::Int, 8)}, 16, ""},
      {"kind 3", {bad_kind}, 16, "quovix: parameter 'x': type must be int, double or bool"},
      {"bool at the last byte", {make("b", ParamKind::Bool, 15)}, 16, ""},
      {"bool past the block",
       {make("b", ParamKind::Bool, 16)},
       16,
       "quovix: parameter 'b' lies outside the parameter block"},
      {"int over the end",
       {make("i", ParamKind::Int, 12)},
       16,
       "quovix: parameter 'i' lies outside the parameter block"},
      {"int with a mirror",
       {make("i", ParamKind::Int, 0, 8)},
       16,
       "quovix: parameter 'i': only a double has a _raw field"},
      {"bool with a mirror",
       {make("b", ParamKind::Bool, 0, 8)},
       16,
       "quovix: parameter 'b': only a double has a _raw field"},
      {"outside comes before the mirror",
       {make("i", ParamKind::Int, 12, 0)},
       16,
       "quovix: parameter 'i' lies outside the parameter block"},
      {"double over the end",
       {make("d", ParamKind::Double, 9)},
       16,
       "quovix: parameter 'd' lies outside the parameter block"},
      {"double mirror over the end",
       {make("d", ParamKind::Double, 0, 9)},
       16,
       "quovix: parameter 'd': its _raw field lies outside the parameter block"},
      {"double with mirror", {make("d", ParamKind::Double, 0, 8)}, 16, ""},
      {"offset near 2^32",
       {make("i", ParamKind::Int, 4294967295u)},
       16,
       "quovix: parameter 'i' lies outside the parameter block"},
      {"error names the later parameter",
       {make("ok", ParamKind::Int, 0), make("late", ParamKind::Bool, 99)},
       16,
       "quovix: parameter 'late' lies outside the parameter block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_error(c.descriptors, c.param_bytes), c.error);
  }
}

TEST(ParamTable, RowsCarryBoundsByKindAndTheSlotAccessors) {
  ParamDescriptor i = make("spread", ParamKind::Int, 0);
  // The int has an upper bound only, the double has both and the bool declares one that must be
  // ignored, so each way a row can fill its limits is covered.
  i.has_max_int = true;
  i.max_int = 10;
  i.min_int = -99;  // absent: present flag clear
  i.default_value = 3;
  i.doc = "ticks";
  ParamDescriptor d = make("size", ParamKind::Double, 8, 16);
  d.has_min_double = true;
  d.min_double = 0.5;
  d.has_max_double = true;
  d.max_double = 2.0;
  ParamDescriptor b = make("on", ParamKind::Bool, 24);
  b.has_min_int = true;  // a bool has no bounds whatever it says
  b.min_int = 1;
  ParamTable table({i, d, b}, 32);

  ASSERT_EQ(table.row_count(), 3u);
  EXPECT_STREQ(table.row(0).name, "spread");
  EXPECT_STREQ(table.row(0).doc, "ticks");
  EXPECT_EQ(table.row(0).default_value, 3.0);
  // A row keeps its limits as doubles, for ints as well, and shows a missing one as an infinity;
  // callers can compare against min and max without looking at a flag.
  EXPECT_TRUE(std::isinf(table.row(0).min) && table.row(0).min < 0);
  EXPECT_EQ(table.row(0).max, 10.0);
  EXPECT_EQ(table.row(1).min, 0.5);
  EXPECT_EQ(table.row(1).max, 2.0);
  EXPECT_EQ(table.row(2).kind, 2);
  EXPECT_TRUE(std::isinf(table.row(2).min) && table.row(2).min < 0);
  EXPECT_TRUE(std::isinf(table.row(2).max) && table.row(2).max > 0);
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // Function pointers are compared, so row k must carry the very functions of slot k; taking
    // them from another slot would make the row work on another descriptor.
    EXPECT_EQ(table.row(k).set, param_accessors[k].set);
    EXPECT_EQ(table.row(k).format, param_accessors[k].format);
    EXPECT_EQ(table.row(k).get, param_accessors[k].get);
    EXPECT_EQ(table.row(k).store, param_accessors[k].store);
  }
  // The row's name is the descriptor's own text, not a copy that could drift.
  EXPECT_EQ(table.row(1).name, table.descriptors()[1].name.c_str());
}

TEST(ParamTable, FindsByExactName) {
  // Two names that differ only in case show that the search does not fold letters. The result is
  // the position in declaration order, or -1 when no name matches, which includes a trailing space
  // and the empty text.
  ParamTable table({make("alpha", ParamKind::Int, 0), make("Alpha", ParamKind::Int, 8)}, 16);
  EXPECT_EQ(table.find("alpha"), 0);
  EXPECT_EQ(table.find("Alpha"), 1);
  EXPECT_EQ(table.find("ALPHA"), -1);
  EXPECT_EQ(table.find("alpha "), -1);
  EXPECT_EQ(table.find(""), -1);
}

}  // namespace
}  // namespace quovix
