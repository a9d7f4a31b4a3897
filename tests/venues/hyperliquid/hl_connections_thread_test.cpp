// The Hyperliquid md connection over a real reactor against the loopback exchange, plain
// and TLS: the start-up's coins, each session's subscriptions, books and trades reaching
// the engine, the venue's own pings, a dropped connection coming back with its books synced
// again, a silent one going stale and resubscribing each book, and a clean disconnect.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "support/eventually.hpp"
#include "support/hyperliquid_fake.hpp"
#include "support/log_capture.hpp"
#include "venues/hyperliquid/hl_md_feed.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"
#include "venues/hyperliquid/info.hpp"

namespace quovix::venues::hyperliquid {
namespace {

using quovix::test::drain_log;
using quovix::test::HyperliquidFake;
using quovix::test::HyperliquidFakeOptions;

class HyperliquidMdLoopback : public ::testing::TestWithParam<bool> {
 protected:
  HyperliquidMdLoopback()
      : reactor(net::ReactorBackend::epoll),
        md_ring(make_msg_ring(1 << 22)),
        ev_ring(make_msg_ring(1 << 16)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    HyperliquidFakeOptions o;
    o.tls = GetParam();
    o.trade_every = 1;
    o.pump_interval_ms = 50;  // traffic keeps the links from going stale
    fake = std::make_unique<HyperliquidFake>(o);
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    for (const char* s : {"BTC", "xyz:NVDA"}) {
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
    HyperliquidVenueConfig c;
    c.name = "h";
    c.dry_run = true;
    c.ws_url = fake->ws_url();
    c.rest_url = fake->rest_url();
    c.insecure_tls = GetParam();  // the fake's test certificate
    c.stale_ms = 400;
    c.ping_interval_ms = 1000;
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    venue = std::make_unique<HyperliquidVenue>(VenueId{0}, std::move(c));
    // The main dex's BTC and the builder dex xyz's NVDA.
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
  uint32_t synced() {
    if (venue->md_feed() == nullptr) return 0;
    return venue->md_feed()->books().synced();
  }
  // The book and trade events on the md ring, by instrument.
  void take(std::vector<uint32_t>& books, std::vector<uint32_t>& trades) {
    while (const uint8_t* p = md_ring->front()) {
      EventHeader h;
      std::memcpy(&h, p, sizeof h);
      if (h.type == EventType::BookSnapshot) books.push_back(h.instrument);
      if (h.type == EventType::Trade) trades.push_back(h.instrument);
      md_ring->pop();
    }
  }

  net::Reactor reactor;
  std::unique_ptr<HyperliquidFake> fake;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<HyperliquidVenue> venue;
};

TEST_P(HyperliquidMdLoopback, BooksAndTradesOfBothDexesReachTheEngine) {
  connect_live();
  EXPECT_EQ(venue->coin(1), "xyz:NVDA");
  std::vector<uint32_t> books;
  std::vector<uint32_t> trades;
  ASSERT_TRUE(pump([&] {
    take(books, trades);
    return books.size() >= 4 && std::find(trades.begin(), trades.end(), 1u) != trades.end();
  }));
  // Counted once NVDA's trades came: the books sync before its trades subscription is in.
  EXPECT_EQ(fake->count_calls("WS", "subscribe", {"type=l2Book", "coin=BTC"}), 1u);
  EXPECT_EQ(fake->count_calls("WS", "subscribe", {"type=trades", "coin=xyz:NVDA"}), 1u);
  // The venue's ping goes out on the tick once its interval passed, and is answered.
  ASSERT_TRUE(pump([&] { return fake->pongs_sent() >= 1; }, 5));
  EXPECT_EQ(venue->md_feed()->counters().malformed, 0u);
}

TEST_P(HyperliquidMdLoopback, ADroppedLinkComesBackAndItsBooksSyncAgain) {
  connect_live();
  fake->drop_streams(true);
  ASSERT_TRUE(pump([&] { return venue->md_link() != 2; }));
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && synced() == 2; }));
  EXPECT_GE(fake->links_seen(), 2u);
  EXPECT_GE(venue->md_backoffs(), 1u);
}

TEST_P(HyperliquidMdLoopback, ASilentLinkGoesStaleAndResubscribesEachBook) {
  connect_live();
  fake->go_silent();
  ASSERT_TRUE(pump([&] { return venue->md_link() == 3; }));
  EXPECT_EQ(synced(), 0u);
  fake->speak();
  // Each book asks for a fresh one, unsubscribed and subscribed again (the exchange may
  // take the requests after the books it still sends have synced them).
  ASSERT_TRUE(pump([&] {
    return venue->md_link() == 2 && synced() == 2 &&
           fake->count_calls("WS", "subscribe", {"type=l2Book", "coin=xyz:NVDA"}) == 2;
  }));
  EXPECT_GE(fake->count_calls("WS", "unsubscribe", {"type=l2Book", "coin=BTC"}), 1u);
  EXPECT_GE(fake->count_calls("WS", "unsubscribe", {"type=l2Book", "coin=xyz:NVDA"}), 1u);
  EXPECT_GE(fake->count_calls("WS", "subscribe", {"type=l2Book", "coin=BTC"}), 2u);
  // The other channels were never dropped.
  EXPECT_EQ(fake->count_calls("WS", "unsubscribe", {"type=bbo"}), 0u);
  EXPECT_NE(drain_log().find("h: resubscribing BTC for a fresh book"), std::string::npos);
}

TEST_P(HyperliquidMdLoopback, DisconnectClosesTheLinkAndStopsTheBooks) {
  connect_live();
  venue->disconnect();
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(synced(), 0u);
  ASSERT_TRUE(pump([&] { return fake->open_stream_connections() == 0; }));
}

TEST_P(HyperliquidMdLoopback, InfoQueriesAnswerOnTheVenueThreadWhileTheVenueLives) {
  connect_live();
  struct Answer {
    int calls = 0;
    bool ok = false;
    std::string body;
  };
  Answer good;
  Answer bad;
  const std::string limit = info_body("userRateLimit", "0x5e9ee1089755c3435139848e47e6635505d5a13a", "");
  ASSERT_TRUE(venue->info(limit, [&](bool ok, std::string_view body) {
    ++good.calls;
    good.ok = ok;
    good.body = body;
  }));
  ASSERT_TRUE(pump([&] { return good.calls == 1; }));
  EXPECT_TRUE(good.ok);
  EXPECT_NE(good.body.find("\"nRequestsCap\":2864574"), std::string::npos) << good.body;

  fake->fail_info("perpDexs", 1, HyperliquidFake::text_reply(500, "null"));
  ASSERT_TRUE(venue->info(info_body("perpDexs", "", ""), [&](bool ok, std::string_view body) {
    ++bad.calls;
    bad.ok = ok;
    bad.body = body;
  }));
  ASSERT_TRUE(pump([&] { return bad.calls == 1; }));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body, "null");
  EXPECT_EQ(venue->rest_replies(), 2u);
  EXPECT_EQ(venue->rest_failures(), 1u);

  // A disconnect answers the query in flight as failed, once.
  fake->delay_info("perpDexs", 1, 200);
  Answer cut;
  ASSERT_TRUE(venue->info(info_body("perpDexs", "", ""), [&](bool ok, std::string_view) {
    ++cut.calls;
    cut.ok = ok;
  }));
  venue->disconnect();
  EXPECT_EQ(cut.calls, 1);
  EXPECT_FALSE(cut.ok);
  EXPECT_FALSE(venue->info(limit, [](bool, std::string_view) {}));
}

TEST_P(HyperliquidMdLoopback, InfoReplyAfterTheVenueIsGoneReachesNobody) {
  connect_live();
  fake->delay_info("perpDexs", 1, 200);
  int late = 0;
  ASSERT_TRUE(venue->info(info_body("perpDexs", "", ""), [&](bool, std::string_view) { ++late; }));
  venue.reset();
  for (int i = 0; i < 400; ++i) reactor.poll(1);
  EXPECT_EQ(late, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HyperliquidMdLoopback, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quovix::venues::hyperliquid
