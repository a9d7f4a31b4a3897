#include "quovix/core/assert.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace quovix {
namespace {

constexpr int kAssertLine = __LINE__ + 3;

int checked_half(int v) {
  QUOVIX_ASSERT(v % 2 == 0);
  return v / 2;
}

TEST(AssertDeathTest, PrintsConditionFileAndLineThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(checked_half(3), R"(QUOVIX_ASSERT failed: v % 2 == 0 \(.*assert_test\.cpp:)" +
                                    std::to_string(kAssertLine) + R"(\))");
}

TEST(Assert, PassingConditionHasNoEffect) { EXPECT_EQ(checked_half(4), 2); }

TEST(AssertDeathTest, AssertFailAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(assert_fail("x > 0", "src/a.cpp", 42), testing::KilledBySignal(SIGABRT),
              R"(^QUOVIX_ASSERT failed: x > 0 \(src/a\.cpp:42\)
$)");
}

}  // namespace
}  // namespace quovix
