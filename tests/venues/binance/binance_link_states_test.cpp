#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "support/log_capture.hpp"
#include "venues/binance/venue_test_support.hpp"
#include "venues/binance_common/link_state_report.hpp"

namespace quovix::venues::binance {
namespace {

class LinkStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    md_ring = make_msg_ring(1 << 16);
    ev_ring = make_msg_ring(1 << 16);
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    std::unique_ptr<Venue> v =
        make_binance_spot_venue(VenueId{4}, test::venue_table(), VenueFactoryContext{});
    venue.reset(static_cast<BinanceVenue*>(v.release()));
    venue->attach(nullptr, nullptr, &md_w, &ev_w, nullptr);
    (void)test::log_lines();
  }

  // The link states published on a ring since the last call, with their channel byte.
  static std::vector<int> take(MsgRing& ring, uint8_t link_class) {
    std::vector<int> out;
    while (const uint8_t* e = ring.front()) {
      EXPECT_EQ(e[4], 14);
      EXPECT_EQ(e[6], 4);
      EXPECT_EQ(e[65], link_class);
      out.push_back(e[64]);
      ring.pop();
    }
    return out;
  }
  std::vector<int> md_events() { return take(*md_ring, 0); }
  std::vector<int> private_events() { return take(*ev_ring, 1); }

  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  RingWriter md_w;
  RingWriter ev_w;
  std::unique_ptr<BinanceVenue> venue;
};

using Events = std::vector<int>;

TEST_F(LinkStatesTest, MarketDataSequence) {
  for (uint8_t s = 1; s <= 6; ++s) {
    venue->on_md_state(s);
    EXPECT_EQ(venue->link_bytes(kRoleMd).status, 1);
  }
  EXPECT_EQ(md_events(), Events{});  // connecting is never published
  venue->on_md_state(7);
  EXPECT_EQ(md_events(), Events{2});
  venue->on_md_state(8);
  EXPECT_EQ(venue->link_bytes(kRoleMd).status, 3);
  EXPECT_EQ(md_events(), Events{3});
  venue->on_md_state(7);
  EXPECT_EQ(md_events(), Events{2});
  venue->on_md_state(10);
  EXPECT_EQ(md_events(), Events{0});
  EXPECT_EQ(venue->md_reconnects(), 1u);
  EXPECT_EQ(venue->link_bytes(kRoleMd).status, 0);
  EXPECT_EQ(private_events(), Events{});  // md never goes on the order-event ring
  EXPECT_NE(test::log_lines().find("bn: md channel -> Disconnected"), std::string::npos);

  // Failing before live: no event, but every scheduled reconnect counts.
  venue->on_md_state(1);
  venue->on_md_state(10);
  venue->on_md_state(10);
  EXPECT_EQ(md_events(), Events{});
  EXPECT_EQ(venue->md_reconnects(), 3u);
  // Live then a fresh attempt (state 1): the live link is gone.
  venue->on_md_state(7);
  venue->on_md_state(1);
  EXPECT_EQ(md_events(), (Events{2, 0}));
}

TEST_F(LinkStatesTest, UserChannel) {
  venue->on_user_state(7);
  EXPECT_EQ(venue->link_bytes(kRoleUser).status, 2);
  venue->on_user_state(8);
  EXPECT_EQ(venue->link_bytes(kRoleUser).status, 2);  // stale shows as live
  venue->on_user_state(7);
  EXPECT_EQ(venue->link_bytes(kRoleUser).status, 2);
  EXPECT_EQ(private_events(), Events{2});
  EXPECT_EQ(venue->link_reconcile_requests(2), 0u);  // the first live is no reconnect

  venue->on_user_state(10);
  venue->on_user_state(1);
  EXPECT_EQ(venue->link_bytes(kRoleUser).status, 1);
  venue->on_user_state(7);
  EXPECT_EQ(private_events(), (Events{0, 2}));
  EXPECT_EQ(venue->link_reconcile_requests(2), 1u);
  EXPECT_FALSE(venue->user_subscribed());
  EXPECT_EQ(md_events(), Events{});
}

TEST_F(LinkStatesTest, OrderChannelUpAndLost) {
  venue->on_order_state(7);
  EXPECT_EQ(private_events(), Events{2});
  // The driver is not enabled before the private channels open: no start-up sweep.
  EXPECT_EQ(venue->link_reconcile_requests(1), 0u);
  EXPECT_EQ(venue->link_reconcile_requests(2), 0u);

  // Back from stale: nothing published, no reconcile.
  venue->on_order_state(8);
  EXPECT_EQ(venue->link_bytes(kRoleOrder).status, 2);
  venue->on_order_state(7);
  EXPECT_EQ(private_events(), Events{});
  EXPECT_EQ(venue->link_reconcile_requests(2), 0u);

  // Lost while the venue is not connected: published, and no cancel-all.
  venue->on_order_state(10);
  EXPECT_EQ(private_events(), Events{0});
  EXPECT_EQ(venue->cancel_all_starts(), 0u);
  EXPECT_FALSE(venue->order_logged_on());
  EXPECT_FALSE(venue->ws_api_logged_on());
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "bn: order channel -> Disconnected"), 1u);

  venue->on_order_state(1);
  venue->on_order_state(7);
  EXPECT_EQ(private_events(), Events{2});
  EXPECT_EQ(venue->link_reconcile_requests(2), 1u);

  // Live, then a new attempt begins (state 1): that too is a loss.
  venue->on_order_state(2);
  EXPECT_EQ(private_events(), Events{0});
  EXPECT_EQ(venue->link_bytes(kRoleOrder).status, 1);
}

TEST_F(LinkStatesTest, FirstAttemptFailingMarksRequestsAnsweredOnly) {
  OrderMarks& marks = venue->order_marks();
  marks.note_sent(11, 1000);
  marks.note_sent(12, 2000);
  marks.note_sent(13, 3000);
  marks.at(1).sent_over_rest = 1;

  // A new attempt means whatever was sent on the last one gets no answer there.
  venue->on_order_state(1);
  ASSERT_EQ(marks.count, 3u);
  EXPECT_EQ(marks.at(0).answered, 1);
  EXPECT_EQ(marks.at(1).answered, 0);  // its answer comes over REST
  EXPECT_EQ(marks.at(2).answered, 1);
  // Failing before ever being live: the loss is handled once more, silently.
  marks.note_sent(14, 4000);
  venue->on_order_state(10);
  for (uint64_t i = 0; i < marks.count; ++i) {
    const OrderMark& m = marks.at(i);
    EXPECT_EQ(m.answered, m.client_order_id == 12 ? 0 : 1) << m.client_order_id;
  }
  EXPECT_EQ(marks.at(marks.count - 1).client_order_id, 14u);
  EXPECT_EQ(private_events(), Events{});
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "order channel"), 0u);
}

TEST_F(LinkStatesTest, AFullRingStillMovesTheLinkByte) {
  auto small = make_msg_ring(4096);
  RingWriter small_w;
  small_w.ring = small.get();
  venue->attach(nullptr, nullptr, &md_w, &small_w, nullptr);
  while (small_w.fulls.load() == 0) venue->set_link_state(kRoleOrder, 3);
  (void)test::log_lines();

  venue->on_user_state(7);
  EXPECT_EQ(small_w.fulls.load(), 2u);  // dropped by the writer's policy
  EXPECT_EQ(venue->link_bytes(kRoleUser).link, 2);
  venue->on_user_state(7);
  EXPECT_EQ(small_w.fulls.load(), 2u);  // same state: nothing to publish
}

TEST_F(LinkStatesTest, UnattachedVenuePublishesNothing) {
  std::unique_ptr<Venue> v =
      make_binance_spot_venue(VenueId{5}, test::venue_table(), VenueFactoryContext{});
  auto* bare = static_cast<BinanceVenue*>(v.get());
  bare->on_md_state(7);
  bare->on_order_state(7);
  EXPECT_EQ(bare->link_bytes(kRoleOrder).link, 2);
  EXPECT_EQ(::quovix::test::count_of(test::log_lines(), "channel ->"), 0u);
}

}  // namespace
}  // namespace quovix::venues::binance
