#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/plain_decimal.hpp"

namespace quovix::venues {
namespace {

// The plain reader takes what the general reader takes to the same value, and hands the rest
// (by a null stop) to it.
TEST(PlainFixed8Test, Table) {
  const struct {
    const char* text;
    std::ptrdiff_t stop;  // -1: refused
    int64_t value;
  } cases[] = {
      {"0", 1, 0},
      {"7", 1, 700'000'000},
      {"0.5", 3, 50'000'000},
      {"123.456789012", -1, 0},  // a ninth fraction digit
      {"123.45678901", 12, 12'345'678'901},
      {"123.4567890", 11, 12'345'678'900},
      {"9999999999.99999999", 19, 999'999'999'999'999'999},
      {"12345678901", -1, 0},  // eleven digits before the point
      {"01", -1, 0},           // a leading zero
      {"00.5", -1, 0},
      {"12.", -1, 0},  // a point without digits
      {".5", -1, 0},
      {"-1", -1, 0},  // signs go to the general reader
      {"", -1, 0},
      {"1.5\"", 3, 150'000'000},  // stops at the closing quote
      {"42,", 2, 4'200'000'000},
      {"1e5", 1, 100'000'000},  // the caller checks where it stopped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t n = std::strlen(c.text);
    int64_t v = -1;
    const char* stop = json_text::plain_fixed8(c.text, c.text + n, v);
    if (c.stop < 0) {
      EXPECT_EQ(stop, nullptr);
      continue;
    }
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop - c.text, c.stop);
    EXPECT_EQ(v, c.value);
    const DecimalResult general = parse_decimal(std::string_view(c.text, c.stop));
    ASSERT_TRUE(general.has_value);
    EXPECT_EQ(general.value(), v);
  }
}

// Only what the text holds is read, not the byte behind it.
TEST(PlainFixed8Test, StopsAtTheEndOfTheView) {
  const char text[] = "1.25999";
  int64_t v = 0;
  const char* stop = json_text::plain_fixed8(text, text + 4, v);
  ASSERT_EQ(stop, text + 4);
  EXPECT_EQ(v, 125'000'000);
}

}  // namespace
}  // namespace quovix::venues
