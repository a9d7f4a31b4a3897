#include "quovix/venues/text/decimal8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quovix::venues {
namespace {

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
