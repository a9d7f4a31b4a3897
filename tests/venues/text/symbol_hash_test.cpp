#include "quovix/venues/text/symbol_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace quovix::venues {
namespace {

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

}  // namespace
}  // namespace quovix::venues
