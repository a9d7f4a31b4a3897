#include "quovix/venues/paper_venue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "quovix/core/msg_ring.hpp"
#include "support/engine_test_support.hpp"
#include "venues/fake_venue.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::live {
namespace {

using venues::test::field;
namespace vt = venues::test;

std::string venue_order_id(const std::vector<uint8_t>& r) {
  return std::string(reinterpret_cast<const char*>(r.data() + 72), r[112]);
}

class PaperVenueTest : public ::testing::Test {
 protected:
  explicit PaperVenueTest(std::size_t event_bytes = 65536) : events_ring(event_bytes) {
    auto v = std::make_unique<venues::test::FakeVenue>(venues::VenueId{2}, "paper-v");
    v->readiness_.amends = 1;
    v->readiness_.ws_orders = 1;
    fake = v.get();
    paper = std::make_unique<PaperVenue>(std::move(v), 0);
    events.ring = &events_ring;
  }
  void attach() { paper->attach(nullptr, nullptr, nullptr, &events, &orders); }
  void send(const venues::OrderCommand& c) {
    const venues::OrderCommand* p = &c;
    paper->send_commands(&p, 1);
  }
  std::vector<std::vector<uint8_t>> take() { return test::take_records(events_ring); }

  MsgRing events_ring;
  MsgRing orders{4096};
  RingWriter events;
  venues::test::FakeVenue* fake = nullptr;
  std::unique_ptr<PaperVenue> paper;
};

TEST(DryOrderId, Text) {
  EXPECT_EQ(dry_order_id(1), "dry-1");
  EXPECT_EQ(dry_order_id(18446744073709551615ull), "dry-18446744073709551615");
}

TEST_F(PaperVenueTest, ForwardsAndHidesTheEngineRing) {
  attach();
  EXPECT_NE(fake->attached_orders, nullptr);
  EXPECT_NE(fake->attached_orders, &orders);
  EXPECT_EQ(fake->attached_events, &events);
  EXPECT_EQ(paper->readiness().amends, 0);
  EXPECT_EQ(paper->readiness().ws_orders, 1);
  paper->tick(77);
  EXPECT_EQ(fake->last_tick, 77);
  EXPECT_TRUE(paper->cancel_all());
  EXPECT_EQ(fake->cancel_alls, 0);
  paper->drain_commands();
  EXPECT_EQ(fake->drains, 0);  // the wrapped venue never sees the engine's commands
}

TEST_F(PaperVenueTest, AcksRestingOrdersAndReconcilesThem) {
  attach();
  send(vt::new_order(11, 0, 0, 1, 250, 7));
  send(vt::new_order(12));
  const auto acks = take();
  ASSERT_EQ(acks.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& a = acks[i];
    EXPECT_EQ(a.size(), 128u);
    EXPECT_EQ(a[4], 5);
    EXPECT_EQ(a[6], 2);
    EXPECT_EQ(a[7], 1);  // flags
    EXPECT_EQ(field<uint32_t>(a, 8), 3u);
    EXPECT_EQ(field<uint64_t>(a, 64), 11u + i);
    EXPECT_EQ(venue_order_id(a), "dry-" + std::to_string(i + 1));
    EXPECT_EQ(a[113], 0);
    EXPECT_GT(field<int64_t>(a, 32), 0);
    EXPECT_EQ(field<int64_t>(a, 32), field<int64_t>(a, 40));
  }

  paper->request_reconcile();
  const auto block = take();
  ASSERT_EQ(block.size(), 4u);
  EXPECT_EQ(block[0][64], 0);
  EXPECT_EQ(block[0][176], 2);  // no watermark, executions reconciled
  EXPECT_EQ(field<uint32_t>(block[0], 8), 4294967295u);
  EXPECT_EQ(block[3][64], 3);
  EXPECT_EQ(field<uint32_t>(block[3], 8), 4294967295u);
  std::vector<uint64_t> ids;
  for (int i = 1; i <= 2; ++i) {
    const auto& r = block[i];
    EXPECT_EQ(r.size(), 192u);
    EXPECT_EQ(r[4], 15);
    EXPECT_EQ(r[7], 1);
    EXPECT_EQ(r[64], 1);
    EXPECT_EQ(r[66], 1);
    ids.push_back(field<uint64_t>(r, 72));
    if (field<uint64_t>(r, 72) == 11) {
      EXPECT_EQ(r[65], 1);
      EXPECT_EQ(field<int64_t>(r, 128), 250);
      EXPECT_EQ(field<int64_t>(r, 136), 7);
    }
    EXPECT_EQ(r[120], 0);  // no venue order id
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{11, 12}));
}

TEST_F(PaperVenueTest, OrdersThatCannotRestEndAtOnce) {
  attach();
  struct Case {
    uint8_t tif;
    uint8_t type;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {0, 1}};
  uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.tif) * 10 + c.type);
    send(vt::new_order(20 + seq, c.tif, c.type));
    ++seq;
    const auto r = take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0][4], 5);
    EXPECT_EQ(r[1][4], 10);
    EXPECT_EQ(field<uint64_t>(r[1], 64), 19 + seq);
    EXPECT_EQ(venue_order_id(r[1]), "dry-" + std::to_string(seq));
  }
  EXPECT_EQ(paper->open_orders(), 0u);
}

TEST_F(PaperVenueTest, CancelAndReplace) {
  attach();
  send(vt::new_order(31, 0, 0, 1, 100, 5, 4));
  (void)take();
  send(vt::replace(31, 32, 120, 6));
  auto r = take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][4], 5);
  EXPECT_EQ(field<uint64_t>(r[0], 64), 32u);
  EXPECT_EQ(venue_order_id(r[0]), "dry-2");

  paper->request_reconcile();
  r = take();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(field<uint64_t>(r[1], 72), 32u);
  EXPECT_EQ(field<uint32_t>(r[1], 8), 4u);  // the original's instrument and side
  EXPECT_EQ(r[1][65], 1);
  EXPECT_EQ(field<int64_t>(r[1], 128), 120);
  EXPECT_EQ(field<int64_t>(r[1], 136), 6);

  send(vt::cancel(32));
  send(vt::cancel(32));
  send(vt::replace(31, 33, 1, 1));
  r = take();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0][4], 7);
  EXPECT_EQ(field<uint64_t>(r[0], 64), 32u);
  EXPECT_EQ(r[0][112], 0);
  EXPECT_EQ(r[1][4], 8);
  EXPECT_EQ(r[1][72], 68);
  EXPECT_EQ(r[1][6], 2);
  EXPECT_EQ(r[2][4], 6);
  EXPECT_EQ(field<uint64_t>(r[2], 64), 33u);
  EXPECT_EQ(r[2][72], 68);
  EXPECT_EQ(paper->open_orders(), 0u);
}

TEST_F(PaperVenueTest, DrainsTheEngineRing) {
  paper->drain_commands();  // before attach: nothing, no crash
  attach();
  const venues::OrderCommand cmds[] = {vt::new_order(41), vt::replace(41, 42, 5, 5),
                                       vt::reconcile_request()};
  for (const auto& c : cmds) ASSERT_TRUE(orders.try_push(&c));
  paper->drain_commands();
  const auto r = take();
  ASSERT_EQ(r.size(), 5u);  // two acks, begin, one order, end
  EXPECT_EQ(r[2][4], 15);
  EXPECT_EQ(field<uint64_t>(r[3], 72), 42u);
  EXPECT_EQ(orders.front(), nullptr);
}

class PaperFullRingTest : public PaperVenueTest {
 protected:
  PaperFullRingTest() : PaperVenueTest(1024) {}
};

TEST_F(PaperFullRingTest, ABlockThatDoesNotFitWaitsWhole) {
  attach();
  send(vt::new_order(51));
  send(vt::new_order(52));
  ASSERT_EQ(take().size(), 2u);
  // Fill the ring so that the 768-byte block cannot fit.
  uint8_t* p = events_ring.reserve(512);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0, 512);
  const uint32_t len = 512;
  std::memcpy(p, &len, 4);
  p[4] = 99;
  events_ring.commit();
  (void)test::drain_log();
  paper->request_reconcile();
  EXPECT_TRUE(paper->reconcile_pending());
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "does not fit the event ring"), 1u) << log;
  auto r = take();
  ASSERT_EQ(r.size(), 1u);  // only the filler: no partial block
  EXPECT_EQ(r[0][4], 99);

  paper->tick(1);
  EXPECT_FALSE(paper->reconcile_pending());
  r = take();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0][64], 0);
  EXPECT_EQ(r[3][64], 3);
}

}  // namespace
}  // namespace quovix::live
