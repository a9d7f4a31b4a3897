// The Coinbase Advanced Trade venue over a real reactor against the loopback exchange,
// plain and TLS: the start-up reference data, the md subscriptions of each session, books
// synced and reaching the engine's ring with their numbered chains and the trades beside
// them, a dropped link coming back subscribed with its books synced again, a
// sequence_num gap resynchronising every book with one warning, a refused subscription,
// the raw capture, and a clean disconnect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/coinbase/advanced_md_feed.hpp"
#include "support/coinbase_advanced_fake.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

using quovix::test::CoinbaseAdvancedFake;
using quovix::test::CoinbaseAdvDrop;
using quovix::test::count_of;
using quovix::test::drain_log;

quovix::test::CoinbaseAdvFakeOptions amt_options(bool tls) {
  quovix::test::CoinbaseAdvFakeOptions o;
  o.tls = tls;
  o.clock_offset_ms = 2500;
  return o;
}

class AdvMdLoopback : public ::testing::TestWithParam<bool> {
 protected:
  AdvMdLoopback() : fake(amt_options(GetParam())), rings(1 << 22) {
    rings.add("BTC-USD", 0, 5'000'000);
    rings.add("ETH-USD", 0, 5'000'000);
    (void)drain_log();
  }
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }

  void build() {
    AdvancedVenueConfig c;
    c.name = "g";
    c.dry_run = true;
    c.ws_url = fake.ws_url();
    c.rest_url = fake.rest_url();
    c.insecure_tls = GetParam();  // the fake's test certificate
    c.stale_ms = 20000;
    c.dead_ms = 40000;
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.record_raw = record_dir;
    venue = std::make_unique<CoinbaseAdvancedVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
  }
  void connect() {
    build();
    const auto loaded = venue->load_reference_data(*rings.table);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    venue->connect(reactor);
    ASSERT_TRUE(venue->connected());
    ASSERT_NE(venue->tick_timer(), 0u);
  }
  // The session's subscriptions arrived on link n (counted from 1) and both books synced.
  void sync_session(std::size_t links) {
    ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && synced() == 2; }));
    // The heartbeats request follows the book requests; the books may sync before the fake
    // has logged it.
    ASSERT_TRUE(pump([&] {
      return fake.count_calls("WS", "subscribe", {"channel=heartbeats"}) >= links;
    }));
    EXPECT_EQ(fake.links_seen(), links);
    EXPECT_EQ(
        fake.count_calls("WS", "subscribe", {"channel=level2", "product_ids=BTC-USD,ETH-USD"}),
        links);
    EXPECT_EQ(fake.count_calls("WS", "subscribe",
                               {"channel=market_trades", "product_ids=BTC-USD,ETH-USD"}),
              links);
    EXPECT_EQ(fake.count_calls("WS", "subscribe", {"channel=heartbeats"}), links);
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

  // The book and trade events on the md ring.
  struct Taken {
    EventType type;
    uint32_t instrument;
    uint64_t prev;
    uint64_t last;
  };
  void take(std::vector<Taken>& out) {
    for (const auto& e : quovix::test::rig_drain(*rings.md_ring)) {
      const auto type = static_cast<EventType>(e.type());
      if (type == EventType::BookSnapshot || type == EventType::BookUpdate) {
        out.push_back({type, e.instrument(), e.at<uint64_t>(offsetof(BookEvent, prev_update_id)),
                       e.at<uint64_t>(offsetof(BookEvent, last_update_id))});
      } else if (type == EventType::Trade) {
        out.push_back({type, e.instrument(), 0, 0});
      }
    }
  }

  net::Reactor reactor{net::ReactorBackend::epoll};
  CoinbaseAdvancedFake fake;
  quovix::test::VenueRig rings;
  std::string record_dir;
  std::unique_ptr<CoinbaseAdvancedVenue> venue;
};

TEST_P(AdvMdLoopback, StartUpThenBooksSyncAndTheirChainsReachTheEngine) {
  connect();
  // The start-up took the venue's rules and clock.
  EXPECT_EQ(rings.table->instruments[0].tick, 1'000'000);
  EXPECT_EQ(rings.table->instruments[1].min_qty, 1000);  // 0.00001
  EXPECT_GT(venue->clock_offset_ms(), 1500);
  EXPECT_LE(venue->clock_offset_ms(), 2500);
  sync_session(1);
  std::vector<Taken> got;
  ASSERT_TRUE(pump([&] {
    take(got);
    return got.size() >= 2;
  }));
  for (int i = 0; i < 3; ++i) (void)fake.step();
  ASSERT_TRUE(pump([&] {
    take(got);
    uint64_t updates = 0;
    for (const Taken& t : got) updates += t.type == EventType::BookUpdate;
    return updates >= 3;
  }));
  // Per product: the snapshot starts the chain at 0, each update follows the one before.
  for (const uint32_t id : {0u, 1u}) {
    SCOPED_TRACE(id);
    uint64_t last = 0;
    bool seen_snapshot = false;
    for (const Taken& t : got) {
      if (t.instrument != id || t.type == EventType::Trade) continue;
      if (!seen_snapshot) {
        EXPECT_EQ(t.type, EventType::BookSnapshot);
        EXPECT_EQ(t.prev, 0u);
        seen_snapshot = true;
      } else {
        EXPECT_EQ(t.type, EventType::BookUpdate);
        EXPECT_EQ(t.prev, last);
      }
      EXPECT_EQ(t.last, t.prev + 1);
      last = t.last;
    }
    EXPECT_TRUE(seen_snapshot);
  }
  // The trades channel reaches the ring beside the books.
  ASSERT_TRUE(pump([&] {
    take(got);
    for (const Taken& t : got) {
      if (t.type == EventType::Trade) return true;
    }
    return false;
  }));

  venue->publish_status();
  const VenueStatus s = venue->read_status();
  EXPECT_EQ(s.md_state, 2);
  EXPECT_EQ(s.books_synced, 2u);
  EXPECT_EQ(s.books_subscribed, 2u);
  EXPECT_EQ(s.md_msgs, static_cast<int64_t>(venue->md_frames()));
  EXPECT_GT(s.md_msgs, 4);
  EXPECT_EQ(s.malformed, 0);
  EXPECT_EQ(s.clock_offset_ms, venue->clock_offset_ms());
  EXPECT_GT(s.last_md_ns, 0);
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: md channel -> Live"), std::string::npos) << log;
  EXPECT_NE(log.find("g: connecting (dry_run=true, user=false)"), std::string::npos) << log;
}

TEST_P(AdvMdLoopback, ADroppedLinkComesBackSubscribedAndItsBooksSyncAgain) {
  connect();
  sync_session(1);
  fake.drop_links(GetParam() ? CoinbaseAdvDrop::Reset : CoinbaseAdvDrop::Cut);
  ASSERT_TRUE(pump([&] { return venue->md_link() != 2; }));
  EXPECT_EQ(synced(), 0u);
  sync_session(2);
  EXPECT_GE(venue->md_backoffs(), 1u);
  // A new connection's first sequence_num is no gap.
  EXPECT_EQ(venue->md_feed()->counters().gaps, 0u);
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: md channel lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("sequence_num went from"), std::string::npos) << log;
}

// The venue numbers each product's frames: a gap in one product's numbers resyncs its book
// only, the other book and the heartbeats going on.
TEST_P(AdvMdLoopback, ASequenceGapResyncsOnlyItsProductsBookWithOneWarning) {
  connect();
  sync_session(1);
  (void)drain_log();
  ASSERT_TRUE(fake.sequence_gap("BTC-USD"));
  ASSERT_TRUE(pump([&] {
    (void)fake.step();
    return fake.count_calls("WS", "unsubscribe", {"channel=level2"}) == 1 &&
           fake.count_calls("WS", "subscribe", {"channel=level2"}) == 2 && synced() == 2;
  }));
  EXPECT_EQ(fake.count_calls("WS", "unsubscribe", {"channel=level2", "product_ids=BTC-USD"}), 1u);
  EXPECT_EQ(fake.links_seen(), 1u);
  EXPECT_EQ(venue->md_feed()->counters().gaps, 1u);
  EXPECT_EQ(venue->md_feed()->book(0)->sync.resyncs(), 1);
  EXPECT_EQ(venue->md_feed()->book(1)->sync.resyncs(), 0);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: BTC-USD sequence_num went from"), 1u) << log;
  EXPECT_EQ(count_of(log, "sequence_num went from"), 1u) << log;
  EXPECT_EQ(count_of(log, " for a fresh snapshot"), 1u) << log;
  EXPECT_NE(log.find("g: BTC-USD book synced again after"), std::string::npos) << log;
}

TEST_P(AdvMdLoopback, ARefusedSubscriptionIsLoggedAndTheTickResubscribesTheWaitingBooks) {
  fake.fail_subscribe(1, "level2", "rate limit exceeded");
  connect();
  ASSERT_TRUE(pump([&] { return venue->md_link() == 2 && fake.errors_sent() == 1; }));
  ASSERT_TRUE(pump([&] { return venue->md_feed()->counters().refused == 1; }));
  EXPECT_EQ(synced(), 0u);
  // The trades and heartbeats were taken; only the books wait, until the watchdog's limit.
  const int64_t now = net::Reactor::monotonic_ns();
  venue->tick(now + 9'000'000'000);
  EXPECT_EQ(fake.count_calls("WS", "unsubscribe", {"channel=level2"}), 0u);
  venue->tick(now + 11'000'000'000);
  ASSERT_TRUE(pump([&] { return synced() == 2; }));
  EXPECT_EQ(fake.count_calls("WS", "subscribe", {"channel=level2"}), 3u);
  venue->publish_status();
  EXPECT_EQ(venue->read_status().malformed, 0);
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: market-data request refused: rate limit exceeded"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("malformed"), std::string::npos) << log;
}

TEST_P(AdvMdLoopback, DisconnectClosesTheLinkAndStopsTheBooks) {
  connect();
  sync_session(1);
  venue->disconnect();
  EXPECT_FALSE(venue->connected());
  EXPECT_EQ(venue->tick_timer(), 0u);
  EXPECT_EQ(venue->rest_channel(), nullptr);
  EXPECT_EQ(synced(), 0u);
  ASSERT_TRUE(pump([&] { return fake.ws().close_code(0) == 1000; }));
  ASSERT_TRUE(pump([&] { return fake.open_links() == 0; }));
  EXPECT_EQ(venue->read_status().md_state, 0);
  // A tick after the disconnect does nothing and arms nothing.
  venue->tick(net::Reactor::monotonic_ns() + 60'000'000'000);
  EXPECT_EQ(venue->tick_timer(), 0u);
}

TEST_P(AdvMdLoopback, TheRawCaptureHoldsEveryMdFrameAsReceived) {
  // One directory per process: other builds' runs of this test share the temp dir.
  record_dir = ::testing::TempDir() + "adv_raw_" + (GetParam() ? "tls_" : "plain_") +
               std::to_string(::getpid());
  std::filesystem::create_directories(record_dir);
  const std::string path = record_dir + "/g-md.jsonl";
  std::filesystem::remove(path);
  connect();
  sync_session(1);
  (void)fake.step();
  ASSERT_TRUE(pump([&] { return venue->md_frames() >= 6; }));
  venue->disconnect();  // flushes the capture
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), venue->md_frames());
  for (const std::string& line : lines) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_GT(std::stoll(line.substr(0, tab)), 0);
    EXPECT_EQ(line.at(tab + 1), '{');
    EXPECT_NE(line.find("\"sequence_num\"", tab), std::string::npos) << line;
  }
  in.close();
  std::filesystem::remove_all(record_dir);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, AdvMdLoopback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Tls" : "Plain";
                         });

}  // namespace
}  // namespace quovix::venues::coinbase
