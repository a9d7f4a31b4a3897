// The tick on synthetic time: the positions channel's figure corrects the engine once it
// and the fills stood for a second (one type-11 event, fills_position aligned), a figure
// equal to the fills is only cleared, a full ring leaves the correction for a later tick;
// and the status block the tick publishes: the order counters, the account's links, the
// REST and rate figures, and the tick's own work counted in the same tick.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/gate/gate_order_rig.hpp"

namespace quovix::venues::gate {
namespace {

using ::quovix::test::count_of;
using test::GateOrderRig;
using test::kOrdBtc;
using test::kOrdEth;
using test::RigOrderEvent;

constexpr int64_t kGtkSecond = 1'000'000'000;
constexpr int64_t kGtkEntry = 5'000'050'000'000;  // 50000.5

class GateTick : public GateOrderRig {
 protected:
  void SetUp() override {
    GateOrderRig::SetUp();
    venue->set_connected_for_test(true);
    t0 = mono_ns;
    watch = venue->position_watch(kOrdBtc);
    ASSERT_NE(watch, nullptr);
  }

  void tick_at(int64_t offset_ns) {
    mono_ns = t0 + offset_ns;
    venue->tick_account(mono_ns);
  }

  // The positions channel reported channel, last changed at t0 + changed, while the fills
  // made fills.
  void report(int64_t channel, int64_t fills, int64_t changed = 0) {
    watch->fills_position = fills;
    watch->channel_position = channel;
    watch->channel_entry_price = kGtkEntry;
    watch->changed_ns = t0 + changed;
    watch->pending = 1;
  }

  std::vector<RigOrderEvent> positions() {
    std::vector<RigOrderEvent> out;
    for (RigOrderEvent& e : events()) {
      if (e.type == 11) out.push_back(std::move(e));
    }
    return out;
  }

  int64_t t0 = 0;
  GateUsdtVenue::PositionWatch* watch = nullptr;
};

// ---- the position correction ----

TEST_F(GateTick, AFigureThatStoodASecondCorrectsTheEngineOnce) {
  struct Case {
    const char* what;
    int64_t changed;  // since t0
  } const cases[] = {{"reported at t0", 0}, {"a fill half a second later", kGtkSecond / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    venue->set_connected_for_test(true);
    t0 = mono_ns;
    watch = venue->position_watch(kOrdBtc);
    report(250'000'000, 100'000'000, c.changed);
    tick_at(c.changed + kGtkSecond - 1);
    EXPECT_TRUE(positions().empty());
    EXPECT_EQ(watch->pending, 1);
    EXPECT_EQ(watch->fills_position, 100'000'000);
    const uint64_t emitted = venue->order_counters().events_emitted;
    tick_at(c.changed + kGtkSecond);
    const std::vector<RigOrderEvent> got = positions();
    ASSERT_EQ(got.size(), 1u);
    const uint8_t* e = got[0].bytes.data();
    EXPECT_EQ(got[0].bytes.size(), 128u);
    EXPECT_EQ(at<uint32_t>(e, 0), 128u);
    EXPECT_EQ(e[5], 1);  // version
    EXPECT_EQ(got[0].instrument, kOrdBtc);
    EXPECT_EQ(at<int64_t>(e, 64), 250'000'000);
    EXPECT_EQ(at<int64_t>(e, 72), kGtkEntry);
    EXPECT_EQ(venue->order_counters().events_emitted, emitted + 1);
    EXPECT_EQ(watch->fills_position, 250'000'000);
    EXPECT_EQ(watch->pending, 0);
    const std::string lines = log();
    EXPECT_EQ(count_of(lines,
                       "gt: BTC_USDT position 2.5 from the positions channel differs from the "
                       "fills (1); correcting the engine"),
              1u)
        << lines;
    // At most once per report.
    tick_at(c.changed + 3 * kGtkSecond);
    EXPECT_TRUE(positions().empty());
  }
}

TEST_F(GateTick, AFigureEqualToTheFillsIsOnlyCleared) {
  report(-100'000'000, -100'000'000);
  tick_at(kGtkSecond);
  EXPECT_TRUE(positions().empty());
  EXPECT_EQ(watch->pending, 0);
  EXPECT_EQ(watch->fills_position, -100'000'000);
  EXPECT_EQ(count_of(log(), "differs from the fills"), 0u);
  // The other contract's entry is its own.
  GateUsdtVenue::PositionWatch* eth = venue->position_watch(kOrdEth);
  eth->channel_position = 300'000'000;
  eth->changed_ns = t0;
  eth->pending = 1;
  tick_at(2 * kGtkSecond);
  const std::vector<RigOrderEvent> got = positions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instrument, kOrdEth);
  EXPECT_EQ(eth->fills_position, 300'000'000);
  EXPECT_EQ(watch->fills_position, -100'000'000);
}

TEST_F(GateTick, NoCorrectionWhenTheStreamIsNotTheVenuesWord) {
  GateUsdtVenueConfig c = test::rig_order_config();
  c.position_from_stream = false;
  make(c);
  venue->set_connected_for_test(true);
  t0 = mono_ns;
  watch = venue->position_watch(kOrdBtc);
  report(250'000'000, 0);
  tick_at(5 * kGtkSecond);
  EXPECT_TRUE(positions().empty());
  EXPECT_EQ(watch->fills_position, 0);
}

TEST_F(GateTick, AnEventTheRingRefusedIsPostedByALaterTick) {
  std::unique_ptr<MsgRing> full = make_msg_ring(128);
  RingWriter stuffer;
  stuffer.ring = full.get();
  ASSERT_TRUE(emit_position(stuffer, VenueId{0}, InstrumentId{kOrdBtc}, 1, 1));
  writer.ring = full.get();
  report(300'000'000, 100'000'000);
  tick_at(2 * kGtkSecond);
  EXPECT_EQ(watch->pending, 1);
  EXPECT_EQ(watch->fills_position, 100'000'000);  // the engine was not told yet
  EXPECT_EQ(count_of(log(), "differs from the fills"), 0u);
  full->pop();
  tick_at(3 * kGtkSecond);
  EXPECT_EQ(watch->pending, 0);
  EXPECT_EQ(watch->fills_position, 300'000'000);
  ASSERT_NE(full->front(), nullptr);
  EXPECT_EQ(full->front()[4], 11);
  writer.ring = events_ring.get();
}

// ---- the status block ----

TEST_F(GateTick, TheStatusBlockCarriesTheOrderCounters) {
  GateUsdtVenue::OrderCounters& oc = venue->order_counters();
  oc.orders_sent = 5;
  oc.cancels_sent = 3;
  oc.amends_sent = 2;
  oc.events_emitted = 11;
  oc.order_path_failures = 1;
  oc.refused_events = 4;
  WorkingOrder w;
  w.instrument = kOrdBtc;
  for (const uint64_t id : {101u, 102u}) {
    w.venue_client_id = id;
    ASSERT_TRUE(venue->order_table().upsert(id, w));
  }
  (void)venue->rate().penalize(0, mono_ns);
  venue->publish_status();
  const VenueStatus s = venue->read_status();
  EXPECT_EQ(s.orders, 5);
  EXPECT_EQ(s.cancels, 3);
  EXPECT_EQ(s.replaces, 2);
  EXPECT_EQ(s.order_events, 11);
  EXPECT_EQ(s.send_failures, 1);
  EXPECT_EQ(s.dropped, 4);
  EXPECT_EQ(s.shadows, 2);
  EXPECT_EQ(s.rate_pauses, 1);
  EXPECT_EQ(s.books_subscribed, 2u);
}

TEST_F(GateTick, TheStatusBlockCarriesTheAccountsLinks) {
  struct Case {
    const char* what;
    uint8_t reported;  // connection state, on both account connections
    uint8_t shown;     // the status block's link byte
  } const cases[] = {
      {"live", 7, 2},
      {"stale shows live", 8, 2},
      {"connecting", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::rig_order_config());
    venue->on_trade_state(c.reported);
    venue->on_private_state(c.reported);
    venue->publish_status();
    const VenueStatus s = venue->read_status();
    EXPECT_EQ(s.order_state, c.shown);
    EXPECT_EQ(s.user_state, c.shown);
  }
}

TEST_F(GateTick, ATickPublishesWhatItDid) {
  GateUsdtVenueConfig c = test::rig_order_config();
  c.dead_mans_switch_s = 30;
  make(c);
  watch = venue->position_watch(kOrdBtc);
  t0 = mono_ns;
  report(200'000'000, 0);
  // Not connected: nothing at all.
  mono_ns = t0 + kGtkSecond;
  venue->tick(mono_ns);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(venue->read_status().order_events, 0);
  venue->set_connected_for_test(true);
  venue->tick(mono_ns);
  ASSERT_EQ(rest.size(), 1u);  // the countdown's refresh
  EXPECT_EQ(rest[0].body, R"({"timeout":30})");
  EXPECT_EQ(positions().size(), 1u);
  // The correction of this tick is in the block this tick published.
  EXPECT_EQ(venue->read_status().order_events, 1);
  auto reply = std::move(rest[0].reply);
  reply(test::rig_http(503, "busy"));
  venue->tick(mono_ns + kGtkSecond);
  EXPECT_EQ(venue->read_status().rest_errors, 1);
}

}  // namespace
}  // namespace quovix::venues::gate
