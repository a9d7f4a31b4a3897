// The venue framework's shared state under several threads: the account-wide limiter of
// a pool and the status sequence locks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "support/test_units.hpp"

namespace quovix::venues {
namespace {

using ::quovix::test::kSec;

// Four members book into one parent at once: no booking or penalty is lost.
TEST(SharedRateThreadTest, ParentKeepsExactTotalsUnderFourThreads) {
  constexpr int kThreads = 4;
  constexpr uint32_t kRecords = 20'000;
  constexpr uint32_t kPenalties = 200;
  auto parent = SharedRate::for_key("thread test account");
  std::vector<std::unique_ptr<SharedRate>> members;
  for (int i = 0; i < kThreads; ++i) {
    members.push_back(std::make_unique<SharedRate>());
    members.back()->parent = SharedRate::for_key("thread test account");
  }
  std::atomic<int> installed{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SharedRate& m = *members[t];
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      if (m.install_shared_weight_window(0, 0)) installed.fetch_add(1);
      m.install_order_window(1'000'000, 0);
      for (uint32_t i = 0; i < kRecords; ++i) {
        // Times in the past of the parent's pauses would refuse; keep them before any.
        const int64_t now = 1000 * kSec + i;
        if (m.admit(3, now, true, 1.0).status != 0) refused.fetch_add(1);
        m.record(3, now, true);
        if (i % (kRecords / kPenalties) == 0) m.penalize(0, 0);
        (void)m.window_state(0);
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(installed.load(), kThreads);
  EXPECT_EQ(parent->weight_windows[0].active, 1);
  EXPECT_EQ(parent->weight_windows[1].active, 0);  // installed once, skipped three times
  EXPECT_EQ(parent->weight_windows[0].used, uint64_t{kThreads} * kRecords * 3);
  EXPECT_EQ(parent->weight_windows[0].pending, uint64_t{kThreads} * kRecords * 3);
  uint64_t bucket_total = 0;
  for (const RateBucket& b : parent->weight_buckets) bucket_total += b.amount;
  EXPECT_EQ(bucket_total, uint64_t{kThreads} * kRecords * 3);
  EXPECT_EQ(parent->penalties, uint64_t{kThreads} * kPenalties);
  for (const auto& m : members) {
    EXPECT_EQ(m->penalties, kPenalties);
    EXPECT_EQ(m->order_windows[0].used, kRecords);
  }
  EXPECT_EQ(refused.load(), 0u);
}

// Every copy a reader calls stable is one whole publication. The writer goes on until the
// reader has taken some copies while it ran (a loaded machine can hold the reader off for
// the whole of a fixed run), bounded so a starving reader fails instead of hanging.
TEST(StatusSeqlockThreadTest, StableCopiesAreNeverTorn) {
  VenueStatusBlock block;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> seen{0};
  int64_t published = 0;
  std::thread writer([&] {
    VenueStatus s{};
    constexpr int64_t kMin = 50'000, kMax = 50'000'000;
    for (int64_t k = 1; k <= kMax && (k <= kMin || seen.load() < 100); ++k) {
      published = k;
      s.md_msgs = k;
      s.last_md_ns = k;
      s.t2t_1h.max = static_cast<uint64_t>(k);
      s.feed[239] = static_cast<uint8_t>(k);
      block.publish(s);
    }
    done.store(true, std::memory_order_release);
  });
  uint64_t stable = 0;
  int64_t last = 0;
  while (!done.load(std::memory_order_acquire)) {
    VenueStatus r;
    if (!block.try_read(r) || r.md_msgs == 0) continue;
    ++stable;
    seen.store(stable);
    // A failed check stops reading and releases the writer.
    const bool whole = r.last_md_ns == r.md_msgs &&
                       r.t2t_1h.max == static_cast<uint64_t>(r.md_msgs) &&
                       r.feed[239] == static_cast<uint8_t>(r.md_msgs) && r.md_msgs >= last;
    if (!whole) {
      ADD_FAILURE() << "torn or older copy: md_msgs " << r.md_msgs << ", last_md_ns "
                    << r.last_md_ns << ", max " << r.t2t_1h.max << ", previous " << last;
      seen.store(UINT64_MAX);
      break;
    }
    last = r.md_msgs;
  }
  writer.join();
  EXPECT_EQ(block.read().md_msgs, published);
  EXPECT_GE(stable, 100u);
}

}  // namespace
}  // namespace quovix::venues
