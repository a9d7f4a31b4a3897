#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/paper_venue.hpp"
#include "support/engine_test_support.hpp"
#include "venues/fake_venue.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::live {
namespace {

namespace vt = venues::test;

// With one thread per side, the engine's batches (send_commands) and the venue thread's
// drain share the order map and the event ring: every order is acknowledged exactly once,
// with distinct sequence numbers.
TEST(PaperVenueThreads, SendRacesDrain) {
  constexpr uint64_t kPerSide = 2000;
  MsgRing events_ring(1 << 20);
  RingWriter events;
  events.ring = &events_ring;
  MsgRing orders(1 << 18);
  PaperVenue paper(std::make_unique<vt::FakeVenue>(venues::VenueId{2}, "race"), 1);
  paper.attach(nullptr, nullptr, nullptr, &events, &orders);

  std::thread engine([&] {
    for (uint64_t i = 0; i < kPerSide; ++i) {
      const venues::OrderCommand c = vt::new_order(1'000'000 + i);
      const venues::OrderCommand* p = &c;
      paper.send_commands(&p, 1);
    }
  });
  std::thread feeder([&] {
    for (uint64_t i = 0; i < kPerSide; ++i) {
      const venues::OrderCommand c = vt::new_order(2'000'000 + i);
      while (!orders.try_push(&c)) paper.drain_commands();
      if (i % 16 == 0) paper.drain_commands();
    }
    paper.drain_commands();
  });
  engine.join();
  feeder.join();

  const auto acks = test::take_records(events_ring);
  ASSERT_EQ(acks.size(), 2 * kPerSide);
  std::set<std::string> vids;
  std::set<uint64_t> ids;
  for (const auto& a : acks) {
    ASSERT_EQ(a[4], 5);
    vids.emplace(reinterpret_cast<const char*>(a.data() + 72), a[112]);
    ids.insert(vt::field<uint64_t>(a, 64));
  }
  EXPECT_EQ(vids.size(), 2 * kPerSide);
  EXPECT_EQ(ids.size(), 2 * kPerSide);
  EXPECT_EQ(paper.open_orders(), 2 * kPerSide);
}

}  // namespace
}  // namespace quovix::live
