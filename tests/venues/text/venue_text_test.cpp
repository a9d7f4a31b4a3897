#include "quovix/venues/text/venue_text.hpp"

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

// FNV-1a 64 written out here, independent of the tree's helper.
uint64_t reference_fnv(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

TEST(SymbolHashTest, DigitsGiveTheirValueAndEverythingElseFnv1a) {
  const struct {
    const char* text;
    bool digits;
    uint64_t value;
  } cases[] = {
      {"42", true, 42},
      {"0", true, 0},
      {"007", true, 7},
      {"9999999999999999999", true, 9999999999999999999ULL},  // 19 digits
      {"12345678901234567890", false, 0},                     // 20 digits
      {"BTCUSDT", false, 0},
      {"42a", false, 0},
      {"-1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(symbol_hash(c.text), c.digits ? c.value : reference_fnv(c.text));
  }
  EXPECT_EQ(symbol_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(symbol_hash("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(ParseFixed8Test, Table) {
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"1", true, 100'000'000},
      {"-0.5", true, -50'000'000},
      {"+0.5", true, 50'000'000},
      {".25", true, 25'000'000},
      {"5.", true, 500'000'000},
      {"1.000000000", true, 100'000'000},     // a 9th digit that is 0
      {"1.00000001000", true, 100'000'001},
      {"0.00000001", true, 1},
      {"123.45678901", true, 12'345'678'901},
      {"92233720368.54775807", true, 9'223'372'036'854'775'807},
      {"-92233720368.54775807", true, -9'223'372'036'854'775'807},
      {"92233720368.54775808", false, 0},     // one more in the last digit
      {"92233720369", false, 0},
      {"1.000000001", false, 0},              // a 9th digit other than 0
      {"1e5", false, 0},
      {"1..2", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {".", false, 0},
      {"-.", false, 0},
      {" 1", false, 0},
      {"1,5", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedValue p = parse_fixed8(c.text);
    EXPECT_EQ(p.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(p.value, c.value);
    }
  }
}

}  // namespace
}  // namespace quovix::venues
