// The venue's status publication, readiness and the md link's effect on the books,
// without sockets: states are reported the way the connections report them.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "support/log_capture.hpp"
#include "venues/binance/venue_test_support.hpp"
#include "venues/binance_common/link_state_report.hpp"

namespace quovix::venues::binance {
namespace {

std::unique_ptr<BinanceVenue> clock_venue(ConfigTextMap keys, VenueFactoryContext context = {}) {
  std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{0}, test::venue_table(std::move(keys)), context);
  return std::unique_ptr<BinanceVenue>(static_cast<BinanceVenue*>(v.release()));
}

TEST(BinanceClockTest, ReadinessByConfiguration) {
  struct Case {
    ConfigTextMap keys;
    uint8_t orders_off;
    uint8_t ws_orders, private_stream;
  };
  const Case cases[] = {
      {{{"order_api", "rest"}, {"user_stream", "none"}}, 0, 0, 0},
      {{{"order_api", "ws"}, {"user_stream", "ws_api"}}, 0, 1, 1},
      {{{"order_api", "ws"}, {"user_stream", "listen_key"}}, 0, 1, 1},
      {{}, 1, 1, 0},  // a dry run has no user stream
  };
  for (const Case& c : cases) {
    VenueFactoryContext context;
    context.orders_off = c.orders_off;
    auto v = clock_venue(c.keys, context);
    const VenueReadiness r = v->readiness();
    EXPECT_EQ(r.ready, 1);
    EXPECT_EQ(r.amends, v->config().supports_replace);
    EXPECT_EQ(r.ws_orders, c.ws_orders);
    EXPECT_EQ(r.private_stream, c.private_stream);
    EXPECT_EQ(r.transfers, 0);  // no transfer key
  }
}

class BinanceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    md_ring = make_msg_ring(1 << 16);
    ev_ring = make_msg_ring(1 << 16);
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    ASSERT_EQ(symbols.insert(0, 0, "BTCUSDT"), InstrumentIndex::InsertResult::Ok);
    ASSERT_EQ(symbols.insert(0, 1, "ETHUSDT"), InstrumentIndex::InsertResult::Ok);
    table = std::make_unique<InstrumentTable>();
    for (uint32_t i = 0; i < 2; ++i) {
      Instrument& in = table->instruments[i];
      in.id = i;
      in.venue = 0;
      in.flags = kInstrumentEnabled;
      std::memcpy(in.symbol, i == 0 ? "BTCUSDT" : "ETHUSDT", 7);
      in.symbol_len = 7;
    }
    table->count = 2;
    venue = clock_venue({});
    venue->attach(&symbols, table.get(), &md_w, &ev_w, nullptr);
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    (void)quovix::test::drain_log();
  }

  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<BinanceVenue> venue;
};

TEST_F(BinanceStatusTest, ReadersSeeOnlyWhatWasPublished) {
  for (uint8_t s = 1; s <= 7; ++s) venue->on_md_state(s);
  venue->on_order_state(7);
  venue->on_order_state(8);  // a stale order channel shows as live
  venue->on_user_state(3);
  EXPECT_EQ(venue->read_status().md_state, 0);  // staged, not published
  venue->publish_status();
  VenueStatus st = venue->read_status();
  EXPECT_EQ(st.md_state, 2);
  EXPECT_EQ(st.user_state, 1);
  EXPECT_EQ(st.order_state, 2);
  EXPECT_EQ(st.books_subscribed, 2u);
  EXPECT_EQ(st.books_synced, 0u);
  EXPECT_EQ(st.reconnects, 0);
  EXPECT_EQ(st.t2t_all.count, 0u);  // nothing sent: zero summaries
  EXPECT_EQ(venue->rate_status().published, 1);

  venue->on_md_state(10);
  venue->on_md_state(1);
  venue->on_md_state(10);
  venue->publish_status();
  st = venue->read_status();
  EXPECT_EQ(st.md_state, 0);
  EXPECT_EQ(st.reconnects, 2);
}

TEST_F(BinanceStatusTest, StaleMarketDataResyncsEveryBook) {
  ASSERT_NE(venue->md_feed(), nullptr);
  ASSERT_EQ(venue->md_feed()->entries.size(), 2u);
  for (uint8_t s = 1; s <= 7; ++s) venue->on_md_state(s);
  const uint64_t before = venue->depth_resync_total();
  venue->on_md_state(8);
  EXPECT_EQ(venue->depth_resync_total(), before + 2);
  venue->on_md_state(7);  // back from stale: no resync of its own
  EXPECT_EQ(venue->depth_resync_total(), before + 2);
  venue->publish_status();
  EXPECT_EQ(venue->read_status().resyncs, static_cast<int64_t>(before + 2));
  // The link state events: Live, Stale, Live on the md ring, then the books' resyncs.
  int links = 0;
  int resyncing = 0;
  while (const uint8_t* e = md_ring->front()) {
    if (e[4] == 14 && e[64] == 4) ++resyncing;
    if (e[4] == 14 && e[64] != 4) ++links;
    md_ring->pop();
  }
  EXPECT_EQ(links, 3);
  EXPECT_EQ(resyncing, 2);
}

TEST_F(BinanceStatusTest, TickWhileDisconnectedDoesNothing) {
  venue->on_md_state(7);
  venue->tick(1'000'000'000);
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(venue->read_status().md_state, 0);  // nothing published
  EXPECT_FALSE(venue->server_time_in_flight());
  venue->request_server_time();  // no REST channel: nothing
  EXPECT_FALSE(venue->server_time_in_flight());
}

}  // namespace
}  // namespace quovix::venues::binance
