// The host's slow channel object against an engine-side writer on another thread: the
// recent window under overwrite, and a host failure racing the watchdog.

#include "live_slow_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace quovix::py_live {
namespace {

// Every word of row i carries i, so a torn or stale row shows.
SlowRecentRow row_numbered(uint64_t i) {
  const auto v = static_cast<int64_t>(i);
  return SlowRecentRow{v, v, v, v, v, v, v, 0, 0, {}};
}

std::vector<SlowRecentRow> rows_of(const std::string& bytes) {
  std::vector<SlowRecentRow> rows(bytes.size() / sizeof(SlowRecentRow));
  if (!rows.empty()) std::memcpy(rows.data(), bytes.data(), rows.size() * sizeof(SlowRecentRow));
  return rows;
}

TEST(LiveSlowChannelThreads, RecentAfterThreeWindowsGivesTheNewestAndCountsTheRest) {
  LiveSlowChannel ch({"A", "B"}, 16, 8, 0);
  const uint64_t w = ch.recent_rows();
  std::thread writer([&] {
    for (uint64_t i = 0; i < 3 * w; ++i) ch.channel()->append_recent(1, row_numbered(i));
  });
  writer.join();
  const SlowChannelHost::Recent r = ch.recent(1);
  const auto rows = rows_of(r.rows);
  ASSERT_EQ(rows.size(), w);
  for (uint64_t k = 0; k < w; ++k) EXPECT_EQ(rows[k].ts_ns, static_cast<int64_t>(2 * w + k));
  EXPECT_EQ(r.dropped, 2 * w);
  // Nothing new: no rows, nothing dropped; the other instrument saw nothing at all.
  const SlowChannelHost::Recent again = ch.recent(1);
  EXPECT_EQ(again.rows.size(), w * sizeof(SlowRecentRow));
  EXPECT_EQ(again.dropped, 0u);
  const SlowChannelHost::Recent other = ch.recent(0);
  EXPECT_TRUE(other.rows.empty());
  EXPECT_EQ(other.dropped, 0u);
}

TEST(LiveSlowChannelThreads, RecentUnderAFastWriterReturnsIntactConsecutiveRows) {
  LiveSlowChannel ch({"A"}, 16, 4, 0);
  constexpr uint64_t kRows = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 0; i < kRows; ++i) ch.channel()->append_recent(0, row_numbered(i));
    done.store(true, std::memory_order_release);
  });
  uint64_t seen = 0;  // rows returned or reported dropped so far
  uint64_t reads = 0;
  for (;;) {
    const bool last = done.load(std::memory_order_acquire);
    const SlowChannelHost::Recent r = ch.recent(0);
    const auto rows = rows_of(r.rows);
    ++reads;
    if (!rows.empty()) {
      const uint64_t first = static_cast<uint64_t>(rows.front().ts_ns);
      // Rows pick up right after the ones reported dropped, or overlap what an earlier
      // read returned when nothing was dropped; they never go back in time.
      if (r.dropped > 0) {
        ASSERT_EQ(first, seen + r.dropped) << "read " << reads;
      } else {
        ASSERT_LE(first, seen) << "read " << reads;
      }
      ASSERT_GE(first + rows.size(), seen) << "read " << reads;
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const SlowRecentRow& row = rows[k];
        ASSERT_EQ(static_cast<uint64_t>(row.ts_ns), first + k) << "read " << reads;
        ASSERT_EQ(row.bid_px, row.ts_ns);
        ASSERT_EQ(row.trade_qty, row.ts_ns);
      }
      seen = first + rows.size();
    } else {
      ASSERT_EQ(r.dropped, 0u);
    }
    if (last) break;
  }
  writer.join();
  EXPECT_EQ(seen, kRows);
}

TEST(LiveSlowChannelThreads, HostFailureRacingTheWatchdogKeepsOneCode) {
  for (int round = 0; round < 100; ++round) {
    LiveSlowChannel ch({"A"}, 2, 2, 0);
    ch.begin_call(100, 50);
    std::atomic<int> ready{0};
    bool host_kept = false;
    uint8_t watchdog_saw = 0;
    std::thread watchdog([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      watchdog_saw = ch.channel()->watch(1000, 0);
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    host_kept = ch.fail(1);
    watchdog.join();
    const uint8_t code = ch.failure();
    ASSERT_EQ(code, host_kept ? 1 : 2) << "round " << round;
    // The watchdog reports what stood after its own attempt: its timeout or the host's
    // earlier exception, never nothing.
    ASSERT_TRUE(watchdog_saw == 1 || watchdog_saw == 2) << "round " << round;
    if (watchdog_saw == 2) {
      ASSERT_FALSE(host_kept);
    }
    ASSERT_FALSE(ch.fail(3));
    ASSERT_EQ(ch.failure(), code);
  }
}

}  // namespace
}  // namespace quovix::py_live
