/*
 * Table-driven checks of the text helpers for symbols, currency codes and fixed 40-byte fields,
 * with many rows placed at the edges of a rule.
 */
#include "quovix/core/text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quovix {
namespace {

// '[' and '{' differ by 32 just as 'A' and 'a' do, so folding by that bit alone would call them
// equal. Bytes above 127 are compared as they are.
TEST(Iequals, FoldsOnlyAsciiLetters) {
  const struct {
    const char* a;
    const char* b;
    bool eq;
  } cases[] = {
      {"BTCUSDT", "btcusdt", true}, {"BtcUsdt", "bTCuSDT", true}, {"", "", true},
      {"abc", "abcd", false},       {"a-b", "A-B", true},         {"@", "`", false},
      {"[", "{", false},            {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    EXPECT_EQ(iequals(c.a, c.b), c.eq);
  }
}

// A dot is kept, while a tab is dropped like the other separators.
TEST(NormalizeSymbol, DropsSeparatorsAndUpperCases) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"btc-usd_perp", "BTCUSDPERP"}, {"ETH / USDT", "ETHUSDT"}, {"", ""},
      {"eth.usdt", "ETH.USDT"},       {"--__//  ", ""},         {"sol\tusdc", "SOLUSDC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_symbol(c.in), c.out);
  }
}

// Eight characters pass and nine fail; lower case is allowed.
TEST(ValidCurrencyCode, Cases) {
  const struct {
    const char* code;
    bool ok;
  } cases[] = {
      {"", false},      {"USDT", true},      {"ABCDEFGHI", false}, {"ABCDEFGH", true},
      {"US D", false},  {"US\"D", false},    {"US:D", false},      {"1000PEPE", true},
      {"usd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(valid_currency_code(c.code), c.ok);
  }
}

// The stale 'x' bytes and the length of 99 show that old content is overwritten, including the
// tail behind a shorter text.
TEST(CopyText40, CutsAtFortyAndZeroFills) {
  Text40 t;
  std::memset(t.data, 'x', sizeof t.data);
  t.len = 99;
  const std::string fifty(50, 'a');
  copy_text40(t, fifty);
  EXPECT_EQ(t.len, 40);
  EXPECT_EQ(t.view(), std::string(40, 'a'));

  copy_text40(t, "");
  EXPECT_EQ(t.len, 0);
  for (char c : t.data) EXPECT_EQ(c, 0);

  copy_text40(t, "abc");
  EXPECT_EQ(t.view(), "abc");
  for (std::size_t i = 3; i < sizeof t.data; ++i) EXPECT_EQ(t.data[i], 0) << i;
}

}  // namespace
}  // namespace quovix
