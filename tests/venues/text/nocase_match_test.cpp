#include "quovix/venues/text/nocase_match.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quovix::venues {
namespace {

TEST(ContainsNocaseTest, Table) {
  const struct {
    const char* text;
    const char* pattern;
    bool found;
  } cases[] = {
      {"Filter failure: PRICE_FILTER", "filter failure", true},
      {"FILTER FAILURE", "Filter failure", true},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
      {"ab", "abc", false},
      {"xxabcab", "cab", true},
      {"xxabca", "cab", false},
      {"\xc3\x89TAT", "\xc3\xa9tat", false},  // non-ASCII bytes are not folded
      {"a[b", "A[B", true},
      {"a@b", "a`b", false},  // only A-Z fold: '@' and '`' differ by 0x20 too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    EXPECT_EQ(contains_nocase(c.text, c.pattern), c.found);
  }
}

TEST(FindAssetTest, LengthAndCaseRules) {
  const AssetEntry table[] = {
      {{'u', 's', 'd', 't', 'x'}, 5},
      {{'u', 's', 'd', 't'}, 4},
      {{}, 0},
      {{'B', 'T', 'C'}, 3},
      {{'u', 's', 'd', 't'}, 4},
  };
  EXPECT_EQ(find_asset(table, 5, "USDT"), &table[1]);
  EXPECT_EQ(find_asset(table, 5, "usdtx"), &table[0]);
  EXPECT_EQ(find_asset(table, 5, "btc"), &table[3]);
  EXPECT_EQ(find_asset(table, 5, ""), &table[2]);
  EXPECT_EQ(find_asset(table, 5, "USD"), nullptr);
  EXPECT_EQ(find_asset(table, 5, "ETH"), nullptr);
  EXPECT_EQ(find_asset(table, 0, "USDT"), nullptr);
}

}  // namespace
}  // namespace quovix::venues
