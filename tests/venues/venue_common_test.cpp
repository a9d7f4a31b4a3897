#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/plain_decimal.hpp"
#include "quovix/venues/orders/trading_stops.hpp"
#include "support/log_capture.hpp"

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

struct WindowCase {
  const char* what;
  bool expired;
  int64_t first_try_ns;
  int64_t first_send_ns;
  int64_t last_confirmed_ns;
  int64_t now;
  bool lapsed;       // the call's answer
  bool expired_out;  // expired afterwards
  int venue_logs;    // the venue's own "not refreshed" line
  const char* why;   // the framework's ERROR line, or empty
  uint8_t entry_off;
};

// A guard is lost a window after its latest confirmed refresh, else after its first send,
// else after it was first due: one never queued is as absent as one never answered.
TEST(DeadManGuardTest, Table) {
  constexpr int64_t kWindowMs = 5000;
  constexpr const char* kNeverAcked =
      "v: countdown never acknowledged within 5000 ms of its first send; orders would stand "
      "unguarded: killing this venue";
  constexpr const char* kNeverQueued =
      "v: countdown never queued within 5000 ms (no connection, or a full queue); orders would "
      "stand unguarded: killing this venue";
  const WindowCase cases[] = {
      {"not due yet", false, 0, 0, 0, 1'000'000'000'000, false, false, 0, "", 0},
      {"never queued, inside the window", false, 1'000'000'000, 0, 0, 5'999'999'999, false, false,
       0, "", 0},
      {"never queued, a whole window", false, 1'000'000'000, 0, 0, 6'000'000'000, true, true, 0,
       kNeverQueued, 1},
      {"sent, unanswered inside the window", false, 1'000'000'000, 2'000'000'000, 0, 6'999'999'999,
       false, false, 0, "", 0},
      {"sent, unanswered a whole window", false, 1'000'000'000, 2'000'000'000, 0, 7'000'000'000,
       true, true, 0, kNeverAcked, 1},
      {"confirmed, inside the window", false, 1'000'000'000, 1'000'000'000, 3'000'000'000,
       7'999'999'999, false, false, 0, "", 0},
      {"confirmed, a whole window", false, 1'000'000'000, 1'000'000'000, 3'000'000'000,
       8'000'000'000, true, true, 1, "", 1},
      // Already lapsed: no second ERROR, entry left as it was.
      {"lapsed before", true, 1'000'000'000, 1'000'000'000, 1'000'000'000, 2'000'000'000, true,
       true, 0, "", 0},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    (void)::quovix::test::drain_log();
    VenueFatalLatch latch;
    bool expired = c.expired;
    uint8_t entry_off = 0;
    int logs = 0;
    const bool lapsed = lapse_dead_man_guard(
        {latch, nullptr, VenueId{3}, "v"}, "countdown", expired, c.first_try_ns, c.first_send_ns,
        c.last_confirmed_ns, kWindowMs, c.now, entry_off, [&logs] { ++logs; });
    EXPECT_EQ(lapsed, c.lapsed);
    EXPECT_EQ(expired, c.expired_out);
    EXPECT_EQ(logs, c.venue_logs);
    EXPECT_EQ(entry_off, c.entry_off);
    const std::string log = ::quovix::test::drain_log();
    if (*c.why != 0) {
      EXPECT_EQ(::quovix::test::count_of(log, c.why), 1u) << log;
    } else {
      EXPECT_EQ(::quovix::test::count_of(log, "unguarded"), 0u) << log;
    }
    // Without a ring the kill request is not made: the latch stays open for the next call.
    EXPECT_FALSE(latch.reported);
  }
}

}  // namespace
}  // namespace quovix::venues
