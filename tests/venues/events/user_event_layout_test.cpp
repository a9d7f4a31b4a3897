/*
 * Checks that format_order_id writes an integer id as decimal text into a 41-byte field, the text
 * in the first 40 bytes and its length in the last.
 */
#include "quovix/venues/events/user_event_layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace quovix::venues {
namespace {

TEST(FormatOrderIdTest, TextZeroFillAndLength) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"}, {123, "123"}, {-5, "-5"}, {INT64_MIN, "-9223372036854775808"}};
  for (const auto& [v, text] : cases) {
    uint8_t field[41];
    // Starts dirty, so an unwritten byte fails the zero check.
    std::memset(field, 0xFF, sizeof field);
    format_order_id(field, v);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(field), field[40]), text);
    for (std::size_t i = text.size(); i < 40; ++i) ASSERT_EQ(field[i], 0) << i;
  }
}

}  // namespace
}  // namespace quovix::venues
