/*
 * Checks the text conversions for single numbers and CPU lists against tables of inputs and exact
 * results. Each table row runs under a SCOPED_TRACE, so a failure names its text. A refused text
 * gives nullopt, which stays distinct from the empty list that blank text gives. The last test
 * feeds the parser's result to the formatter and expects the same text back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quovix/live/placement.hpp"

namespace quovix::live {
namespace {

TEST(ParseNonnegativeInt, WholeTextDecimalOfZeroOrMore) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  // A minus sign is refused only when the value is below zero: "-0" gives 0, "-3" gives nullopt.
  // 2147483648 is one past the int32_t maximum and must be refused, not wrapped.
  const Case cases[] = {
      {"7", 7},
      {"007", 7},
      {"-0", 0},
      {"0", 0},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483648", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"-3", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7a", std::nullopt},
      {"+7", std::nullopt},
      {"--1", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    EXPECT_EQ(parse_nonnegative_int(c.text), c.want);
  }
}

TEST(ParseCpuList, KernelTextsAndMalformedOnes) {
  using List = std::vector<int32_t>;
  struct Case {
    const char* text;
    std::optional<List> want;
  };
  // The result is sorted and free of duplicates: "3,1-2,2" gives 1, 2, 3. Blanks may surround an
  // item but not split a range, and one trailing comma is accepted.
  const Case cases[] = {
      {"0-3,8,10-11", List{0, 1, 2, 3, 8, 10, 11}},
      {" 2 , 0-1 ", List{0, 1, 2}},
      {"3,1-2,2", List{1, 2, 3}},
      {"", List{}},
      {"  \t\n", List{}},
      {"1,", List{1}},
      {"1, ", List{1}},
      {"0-0", List{0}},
      {"5\n", List{5}},
      {",1", std::nullopt},
      {",", std::nullopt},
      {"1,,2", std::nullopt},
      {"1,,", std::nullopt},
      {"1, ,2", std::nullopt},
      {"3-", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1 -3", std::nullopt},
      {"1- 3", std::nullopt},
      {"5-3", std::nullopt},
      {"1-2-3", std::nullopt},
      {"0x1", std::nullopt},
      {"99999999999", std::nullopt},
      {"0-99999999999", std::nullopt},
      {"a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    EXPECT_EQ(parse_cpu_list(c.text), c.want);
  }
}

TEST(ParseCpuList, RefusesARangeTooLargeToExpand) {
  // A corrupt affinity file must not cost gigabytes.
  EXPECT_EQ(parse_cpu_list("0-2147483647"), std::nullopt);
  // These ranges hold 40001 and 30001 CPUs, 70002 together.
  EXPECT_EQ(parse_cpu_list("0-40000,50000-80000"), std::nullopt);
  // Ranges include both ends, so ending at the limit minus one gives exactly kMaxCpuListEntries
  // entries.
  const auto at_limit = parse_cpu_list("0-" + std::to_string(kMaxCpuListEntries - 1));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kMaxCpuListEntries);
}

TEST(FormatCpuList, RunsInGivenOrder) {
  struct Case {
    std::vector<int32_t> cpus;
    const char* want;
  };
  // Only a step of plus one extends a run, so {3, 2} stays two items. The rows at 2147483647 cover
  // the end where adding one would overflow int32_t.
  const Case cases[] = {
      {{0, 1, 2, 3, 8, 10, 11}, "0-3,8,10-11"},
      {{3, 2}, "3,2"},
      {{}, ""},
      {{5}, "5"},
      {{4, 5}, "4-5"},
      {{7, 8, 9, 1, 2}, "7-9,1-2"},
      {{2147483646, 2147483647}, "2147483646-2147483647"},
      {{2147483647, 0}, "2147483647,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_cpu_list(c.cpus), c.want);
  }
}

TEST(FormatCpuList, RoundTripsTheKernelText) {
  const auto cpus = parse_cpu_list("0-3,8,10-11");
  ASSERT_TRUE(cpus.has_value());
  EXPECT_EQ(format_cpu_list(*cpus), "0-3,8,10-11");
}

}  // namespace
}  // namespace quovix::live
