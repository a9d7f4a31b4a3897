// The Lighter md connection over a real reactor against the loopback exchange, plain and
// TLS: the start-up's markets, each session's subscriptions, books, tickers and trades
// reaching the engine, the venue's own pings, a dropped connection coming back with its
// books synced again, a skipped book update resubscribing that book, and a clean
// disconnect.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/lighter_fake.hpp"
#include "support/log_capture.hpp"
#include "venues/lighter/lighter_md_feed.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {
namespace {

using quovix::test::drain_log;
using quovix::test::LighterFake;
using quovix::test::LighterFakeOptions;
using quovix::test::LighterLinkRole;

class LighterMdLoopback : public ::testing::TestWithParam<bool> {
 protected:
  LighterMdLoopback()
      : reactor(net::ReactorBackend::epoll),
        md_ring(make_msg_ring(1 << 22)),
        ev_ring(make_msg_ring(1 << 16)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    LighterFakeOptions o;
    o.tls = GetParam();
    o.trade_every = 1;
    o.pump_interval_ms = 50;  // traffic keeps the links from going stale
    fake = std::make_unique<LighterFake>(o);
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    for (const char* s : {"ETH", "btc"}) {
      const uint32_t id = table->count++;
      Instrument& in = table->instruments[id];
      in.id = id;
      in.venue = 0;
      in.flags = kInstrumentEnabled;
      in.symbol_len = static_cast<uint8_t>(std::strlen(s));
      std::memcpy(in.symbol, s, in.symbol_len);
      (void)symbols.insert(0, id, s);
    }
    (void)drain_log();
  }
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }

  void connect_live() {
    LighterVenueConfig c;
    c.name = "lt";
    c.dry_run = true;
    c.ws_url = fake->ws_url();
    c.rest_url = fake->rest_url();
    c.insecure_tls = GetParam();  // the fake's test certificate
    c.stale_ms = 400;
    c.ping_interval_ms = 1000;
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    venue = std::make_unique<LighterVenue>(VenueId{0}, std::move(c));
    const auto r = venue->load_reference_data(*table);
    ASSERT_TRUE(r.ok) << r.error;
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    venue->connect(reactor);
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && synced() == 2; }));
  }

  template <class F>
  bool pump(F done, int seconds = 10) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::seconds(seconds));
  }
  uint32_t synced() { return venue->md_feed() == nullptr ? 0 : venue->md_feed()->books_synced(); }
  // Book, ticker and trade events on the md ring, by instrument.
  struct Seen {
    std::vector<uint32_t> snapshots, updates, tickers, trades;
  };
  void take(Seen& seen) {
    while (const uint8_t* p = md_ring->front()) {
      EventHeader h;
      std::memcpy(&h, p, sizeof h);
      if (h.type == EventType::BookSnapshot) seen.snapshots.push_back(h.instrument);
      if (h.type == EventType::BookUpdate) seen.updates.push_back(h.instrument);
      if (h.type == EventType::TopOfBook) seen.tickers.push_back(h.instrument);
      if (h.type == EventType::Trade) seen.trades.push_back(h.instrument);
      md_ring->pop();
    }
  }
  std::size_t channel_subscribes(const std::string& channel) {
    std::size_t n = 0;
    for (const auto& conn : fake->stream_connections()) {
      n +=
          static_cast<std::size_t>(std::count(conn.channels.begin(), conn.channels.end(), channel));
    }
    return n;
  }

  net::Reactor reactor;
  std::unique_ptr<LighterFake> fake;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<LighterVenue> venue;
};

TEST_P(LighterMdLoopback, BooksTickersAndTradesReachTheEngine) {
  connect_live();
  EXPECT_EQ(venue->market_symbol(1), "BTC");
  EXPECT_EQ(venue->market(1).market_index, 1u);
  Seen seen;
  ASSERT_TRUE(pump([&] {
    take(seen);
    return std::count(seen.updates.begin(), seen.updates.end(), 1u) >= 2 &&
           std::count(seen.trades.begin(), seen.trades.end(), 0u) >= 1 &&
           std::count(seen.tickers.begin(), seen.tickers.end(), 1u) >= 1;
  }));
  EXPECT_GE(std::count(seen.snapshots.begin(), seen.snapshots.end(), 0u), 1);
  EXPECT_EQ(channel_subscribes("order_book/0"), 1u);
  EXPECT_EQ(channel_subscribes("trade/1"), 1u);
  // The venue's ping goes out on the tick once its interval passed, and is answered.
  ASSERT_TRUE(pump([&] { return fake->pongs_sent() >= 1; }, 5));
  EXPECT_EQ(venue->md_feed()->counters().malformed, 0u);
  venue->publish_status();
  const VenueStatus s = venue->read_status();
  EXPECT_EQ(s.books_synced, 2u);
  EXPECT_EQ(s.books_subscribed, 2u);
  EXPECT_GT(s.md_msgs, 0);
}

TEST_P(LighterMdLoopback, ADroppedLinkComesBackAndItsBooksSyncAgain) {
  connect_live();
  fake->drop_links(LighterLinkRole::Md);
  ASSERT_TRUE(pump([&] { return venue->md_link() != 2; }));
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && synced() == 2; }));
  EXPECT_EQ(channel_subscribes("order_book/0"), 2u);
  EXPECT_GE(venue->md_feed()->counters().reconnects, 1u);
}

TEST_P(LighterMdLoopback, ASkippedUpdateResubscribesThatBook) {
  connect_live();
  ASSERT_TRUE(fake->skip_book_update(1));
  // The gap is seen at the next update; the book is unsubscribed and subscribed once and
  // synced again from the fresh snapshot.
  std::string log;
  ASSERT_TRUE(pump([&] {
    log += drain_log();
    return log.find("lt: BTC book synced again") != std::string::npos && synced() == 2;
  }));
  EXPECT_NE(log.find("lt: BTC book resync (sequence gap): book at update "), std::string::npos)
      << log;
  EXPECT_EQ(quovix::test::count_of(log, "lt: resubscribing market 1 for a fresh book"), 1u) << log;
  const auto conns = fake->stream_connections();
  ASSERT_EQ(conns.size(), 1u);
  // Only the order book went again: it now stands last on the connection.
  EXPECT_EQ(conns[0].channels.back(), "order_book/1");
  EXPECT_EQ(channel_subscribes("order_book/1"), 1u);
  EXPECT_EQ(channel_subscribes("ticker/1"), 1u);
}

TEST_P(LighterMdLoopback, DisconnectClosesTheLinkAndStopsTheBooks) {
  connect_live();
  venue->disconnect();
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(synced(), 0u);
  ASSERT_TRUE(pump([&] { return fake->open_links() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, LighterMdLoopback, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quovix::venues::lighter
