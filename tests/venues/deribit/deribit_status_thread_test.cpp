// The status block read on another thread while the venue thread publishes: every copy is
// one whole publication, never a mix of two, and copies never go back in time (a read
// that met the writer mid-copy every time gives zeros, which say nothing).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit {
namespace {

TEST(DeribitStatusThreadTest, ReadStatusBesideAPublishingThreadGetsWholeBlocks) {
  DeribitVenueConfig c;
  c.name = "drb";
  DeribitVenue venue(VenueId{0}, std::move(c));
  std::atomic<bool> reading{false};
  std::atomic<bool> done{false};
  constexpr int64_t kDstRounds = 2000;
  std::thread writer([&] {
    while (!reading.load()) std::this_thread::yield();  // a loaded machine may start us late
    for (int64_t i = 1; i <= kDstRounds; ++i) {
      // Three figures from three places: the clock offset, and two staged counters.
      venue.set_clock_offset_ms(i);
      venue.status_counts().orders = i;
      venue.status_counts().cancels = -i;
      venue.publish_status();
      // Paced so that a reader meets at most a few publications in its 100 attempts.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    done.store(true);
  });
  uint64_t reads = 0;
  uint64_t torn = 0;
  int64_t last = 0;
  while (!done.load()) {
    const VenueStatus st = venue.read_status();
    reading.store(true);
    const int64_t i = st.clock_offset_ms;
    // Zeros: nothing published yet, or every attempt met the word odd.
    if (i == 0 && st.orders == 0 && st.cancels == 0) continue;
    ++reads;
    if (st.orders != i || st.cancels != -i || i < last) {
      if (++torn <= 5) {
        ADD_FAILURE() << "offset " << i << " orders " << st.orders << " cancels " << st.cancels
                      << " after " << last;
      }
    }
    last = i;
  }
  writer.join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(torn, 0u);
  const VenueStatus end = venue.read_status();
  EXPECT_EQ(end.clock_offset_ms, kDstRounds);
  EXPECT_EQ(end.orders, kDstRounds);
}

}  // namespace
}  // namespace quovix::venues::deribit
