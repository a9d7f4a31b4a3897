#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quovix/venues/orders/dead_man_guard.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues {
namespace {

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

// A guard the venue refused is lost at that answer: one ERROR naming the refusal, order entry
// off, the guard expired; a guard already lost adds nothing, so the window's end that follows
// writes no second line.
TEST(DeadManGuardTest, ARefusedGuardIsLostAtOnce) {
  constexpr const char* kRefused =
      "v: countdown refused (51000 Parameter timeOut error); orders would stand unguarded: "
      "killing this venue";
  for (const bool lost_before : {false, true}) {
    SCOPED_TRACE(lost_before);
    (void)::quovix::test::drain_log();
    VenueFatalLatch latch;
    bool expired = lost_before;
    uint8_t entry_off = 0;
    refuse_dead_man_guard({latch, nullptr, VenueId{3}, "v"}, "countdown", expired,
                          "51000 Parameter timeOut error", entry_off);
    EXPECT_TRUE(expired);
    EXPECT_EQ(entry_off, lost_before ? 0 : 1);
    std::string log = ::quovix::test::drain_log();
    EXPECT_EQ(::quovix::test::count_of(log, kRefused), lost_before ? 0u : 1u) << log;
    // The window ends later: the tick finds it lost and writes nothing more.
    EXPECT_TRUE(lapse_dead_man_guard({latch, nullptr, VenueId{3}, "v"}, "countdown", expired,
                                     1'000'000'000, 1'000'000'000, 0, 5000, 60'000'000'000,
                                     entry_off, [] {}));
    log = ::quovix::test::drain_log();
    EXPECT_EQ(::quovix::test::count_of(log, "unguarded"), 0u) << log;
  }
}

}  // namespace
}  // namespace quovix::venues
