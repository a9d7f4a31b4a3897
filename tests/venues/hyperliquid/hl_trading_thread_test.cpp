// The Hyperliquid venue trading over a real reactor against the loopback exchange, plain and
// TLS: the md, private and trade links come up (the private one only once its three user
// channels are confirmed), an order from the order ring is posted on the trade link and
// acknowledged once, its fill reaches the engine once; a fill made while the private link is
// down is booked once by the fill replay after it returns; the trade link's loss cancels the
// open orders of every dex and the link returns; disconnect removes the armed
// scheduleCancel; every signer's nonces rise in the order the exchange took them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "support/eventually.hpp"
#include "support/hyperliquid_fake.hpp"
#include "support/log_capture.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::hyperliquid {
namespace trading_thread_test {

using quovix::test::drain_log;
using quovix::test::HyperliquidFake;
using quovix::test::HyperliquidFakeOptions;
using quovix::test::HyperliquidLinkRole;

constexpr int64_t kTtE8 = 100'000'000;
constexpr uint32_t kTtBtc = 0;
constexpr uint32_t kTtNvda = 1;
// Secret 1 and its address (ethers v6 Wallet, computed once): the fake lists it as the
// account's agent.
constexpr std::string_view kTtSecret =
    "0x0000000000000000000000000000000000000000000000000000000000000001";
constexpr std::string_view kTtSigner = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
constexpr std::string_view kTtAccount = "0x5e9ee1089755c3435139848e47e6635505d5a13a";

HyperliquidFakeOptions tt_options(bool tls) {
  HyperliquidFakeOptions o;
  o.tls = tls;
  o.pump_interval_ms = 50;  // md traffic keeps the md link from going stale
  o.account = std::string(kTtAccount);
  o.agents = {{std::string(kTtSigner), "quovix", 4'102'444'800'000}};
  o.mainnet = true;
  return o;
}

// One order event off the event ring; a fill's trade id, size and flags.
struct TtEvent {
  int type = 0;
  uint64_t client = 0;
  std::string trade_id;
  int64_t qty = 0;
  int64_t remaining = 0;
  uint8_t flags = 0;
};

// Every signer's nonces in the order the exchange took them: each above the one before.
::testing::AssertionResult tt_nonces_rise(const std::map<std::string, std::vector<uint64_t>>& all) {
  if (all.empty()) return ::testing::AssertionFailure() << "no signed action reached the fake";
  for (const auto& [signer, nonces] : all) {
    for (std::size_t i = 1; i < nonces.size(); ++i) {
      if (nonces[i] <= nonces[i - 1]) {
        return ::testing::AssertionFailure()
               << signer << ": nonce " << i << " (" << nonces[i] << ") not above "
               << nonces[i - 1];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// How many cancel entries of dex the fake took since before.
std::size_t tt_grew(const std::map<std::string, std::size_t>& now,
                    const std::map<std::string, std::size_t>& before, const std::string& dex) {
  const auto n = now.find(dex);
  const auto b = before.find(dex);
  return (n == now.end() ? 0 : n->second) - (b == before.end() ? 0 : b->second);
}

class HlTradingLoopback : public ::testing::TestWithParam<bool> {
 protected:
  HlTradingLoopback()
      : fake(tt_options(GetParam())),
        reactor(net::ReactorBackend::epoll),
        md_ring(make_msg_ring(1 << 22)),
        ev_ring(make_msg_ring(1 << 22)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    for (const char* s : {"BTC", "xyz:NVDA"}) {
      const uint32_t id = table->count++;
      Instrument& in = table->instruments[id];
      in.id = id;
      in.venue = 0;
      in.flags = kInstrumentEnabled;
      in.asset_class = AssetClass::Perpetual;
      in.symbol_len = static_cast<uint8_t>(std::strlen(s));
      std::memcpy(in.symbol, s, in.symbol_len);
      (void)symbols.insert(0, id, s);
    }
    (void)drain_log();
  }
  ~HlTradingLoopback() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }

  HyperliquidVenueConfig config() const {
    HyperliquidVenueConfig c;
    c.name = "hl";
    c.dry_run = false;
    c.mainnet = true;
    c.api_key = std::string(kTtAccount);
    c.api_secret = std::string(kTtSecret);
    c.ws_url = fake.ws_url();
    c.rest_url = fake.rest_url();
    c.insecure_tls = GetParam();  // the fake's test certificate
    c.ping_interval_ms = 1000;    // answered by pongs: no link goes stale
    c.stale_ms = 10000;
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.request_timeout_ms = 3000;
    return c;
  }

  // Reference data, rings, BTC and xyz:NVDA, connect; false when it could not start.
  void start_only(HyperliquidVenueConfig c) {
    venue = std::make_unique<HyperliquidVenue>(VenueId{0}, std::move(c));
    ASSERT_TRUE(venue->has_key()) << venue->key_error();
    ASSERT_EQ(venue->signer_address(), kTtSigner);
    const VenueOutcome<Nothing> loaded = venue->load_reference_data(*table);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    const uint32_t ids[] = {kTtBtc, kTtNvda};
    venue->subscribe(ids, 2);
    venue->connect(reactor);
  }
  // Started, every link Live and the start-up sweep (with its fill replay) done: a fill
  // made before it ends would come from both the replay and the stream.
  void start(HyperliquidVenueConfig c) {
    start_only(std::move(c));
    ASSERT_TRUE(pump([&] { return all_live(); })) << links() << drain_log();
    ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() >= 1; }))
        << drain_log();
  }
  void start() { start(config()); }

  bool all_live() const {
    return venue->md_link() == 2 && venue->private_link() == 2 && venue->trade_link() == 2;
  }
  std::string links() const {
    return "md " + std::to_string(venue->md_link()) + " private " +
           std::to_string(venue->private_link()) + " trade " +
           std::to_string(venue->trade_link()) + "\n";
  }

  // The venue thread's loop: the reactor, then the order ring as the engine's slot drains it.
  template <class F>
  bool pump(F done, int seconds = 5) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          venue->drain_commands();
          return false;
        },
        std::chrono::seconds(seconds));
  }
  void spin(int polls) {
    for (int i = 0; i < polls; ++i) {
      reactor.poll(1);
      venue->drain_commands();
    }
  }

  // The order events (types 5 to 10) read off the event ring so far.
  const std::vector<TtEvent>& events() {
    while (const uint8_t* p = ev_ring->front()) {
      if (p[4] >= 5 && p[4] <= 10) {
        TtEvent e;
        e.type = p[4];
        std::memcpy(&e.client, p + 64, sizeof e.client);
        if (e.type == 9) {
          FillEvent f;
          std::memcpy(&f, p, sizeof f);
          e.trade_id.assign(f.execution_id, f.execution_id_len);
          e.qty = f.qty;
          e.remaining = f.remaining;
          e.flags = f.fill_flags;
        }
        seen.push_back(e);
      }
      ev_ring->pop();
    }
    return seen;
  }
  int count(int type, uint64_t client) {
    int n = 0;
    for (const TtEvent& e : events()) n += e.type == type && e.client == client ? 1 : 0;
    return n;
  }
  const TtEvent* first(int type, uint64_t client) {
    for (const TtEvent& e : events()) {
      if (e.type == type && e.client == client) return &e;
    }
    return nullptr;
  }

  // Onto the order ring, as the engine writes it.
  void push(const OrderCommand& c) {
    uint8_t* at = order_ring->reserve(c.head.length);
    ASSERT_NE(at, nullptr);
    std::memcpy(at, &c, c.head.length);
    order_ring->commit();
  }
  // A buy below the book: it rests.
  static OrderCommand btc_bid(uint64_t id) {
    OrderCommand c = venues::test::new_order(id, 0, 0, 0, 60000 * kTtE8, kTtE8 / 100, kTtBtc);
    c.head.venue = 0;
    return c;
  }
  static OrderCommand nvda_bid(uint64_t id) {
    OrderCommand c = venues::test::new_order(id, 0, 0, 0, 170 * kTtE8, kTtE8, kTtNvda);
    c.head.venue = 0;
    return c;
  }
  // The order placed and acknowledged, open at the fake; its oid (0 when it did not come).
  uint64_t place(uint64_t id, const OrderCommand& c, std::size_t open_after) {
    push(c);
    if (!pump([&] { return count(5, id) >= 1 && fake.open_orders().size() == open_after; })) {
      ADD_FAILURE() << "order " << id << " not placed\n" << drain_log();
      return 0;
    }
    for (const auto& o : fake.open_orders()) {
      if (!o.cloid.empty() && o.cloid == format_cloid(id).view()) return o.oid;
    }
    ADD_FAILURE() << "order " << id << " not open under its cloid";
    return 0;
  }

  HyperliquidFake fake;
  net::Reactor reactor;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<HyperliquidVenue> venue;
  std::vector<TtEvent> seen;
};

TEST_P(HlTradingLoopback, ThePrivateLinkIsLiveOnlyOnceItsThreeChannelsAreConfirmed) {
  // The session's third channel is refused: it stays subscribing while the others come up.
  fake.fail_subscribe(1, "Cannot subscribe to more than 1000 channels.", "userFundings");
  start_only(config());
  ASSERT_TRUE(pump([&] {
    return venue->md_link() == 2 && venue->trade_link() == 2 &&
           fake.count_calls("WS", "subscribe", {"type=userFundings"}) == 1;
  })) << links() << drain_log();
  spin(300);
  EXPECT_NE(venue->private_link(), 2) << links();
  EXPECT_EQ(venue->reconcile_driver().rounds_completed(), 0u);
  // A new session gets all three answers and goes Live.
  fake.drop_links(HyperliquidLinkRole::Private);
  ASSERT_TRUE(pump([&] { return venue->private_link() == 2; })) << links() << drain_log();
  std::size_t held = 0;
  for (const auto& c : fake.stream_connections()) {
    if (c.open && c.role == HyperliquidLinkRole::Private) held += c.channels.size();
  }
  EXPECT_EQ(held, 3u);
  EXPECT_EQ(fake.count_calls("WS", "subscribe", {"type=orderUpdates"}), 2u);
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() >= 1; }))
      << drain_log();
}

TEST_P(HlTradingLoopback, AnOrderFromTheRingIsAcknowledgedOnceAndItsFillArrivesOnce) {
  start();
  EXPECT_EQ(fake.info_calls("extraAgents"), 1u);
  const uint64_t oid = place(42, btc_bid(42), 1);
  ASSERT_NE(oid, 0u);
  // It went on the trade link as a post, not over REST.
  EXPECT_EQ(fake.count_requests("POST", "/exchange"), 0u);
  std::size_t posts = 0;
  for (const auto& c : fake.stream_connections()) {
    if (c.open && c.role == HyperliquidLinkRole::Trade) posts += c.posts;
  }
  EXPECT_EQ(posts, 1u);

  // Half of it fills: one fill with the rest left. The private stream's "open" came before
  // the fill on the same connection, so the ack of the reply or of the stream is the only one.
  const quovix::test::HyperliquidFakeFill made = fake.fill(std::to_string(oid), kTtE8 / 200);
  ASSERT_NE(made.tid, 0u);
  ASSERT_TRUE(pump([&] { return count(9, 42) >= 1; })) << drain_log();
  spin(100);
  EXPECT_EQ(count(9, 42), 1);
  EXPECT_EQ(count(5, 42), 1);
  const TtEvent* f = first(9, 42);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->trade_id, std::to_string(made.tid));
  EXPECT_EQ(f->qty, kTtE8 / 200);
  EXPECT_EQ(f->remaining, kTtE8 / 200);
  EXPECT_EQ(f->flags & kFillReplayed, 0);
  // A round over the working order tells the engine nothing new about it. Its fill audit
  // may hand the same trade again, marked replayed (the engine books a trade id once).
  const uint64_t rounds = venue->reconcile_driver().rounds_completed();
  venue->request_reconcile();
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() > rounds; }))
      << drain_log();
  spin(50);
  EXPECT_EQ(count(5, 42), 1);
  EXPECT_EQ(count(6, 42) + count(7, 42) + count(8, 42), 0);
  int live_fills = 0;
  for (const TtEvent& e : events()) {
    if (e.type != 9) continue;
    EXPECT_EQ(e.client, 42u);
    EXPECT_EQ(e.trade_id, std::to_string(made.tid));
    live_fills += (e.flags & kFillReplayed) == 0 ? 1 : 0;
  }
  EXPECT_EQ(live_fills, 1);
  EXPECT_LE(count(9, 42), 2);
  ASSERT_EQ(fake.open_orders().size(), 1u);
  EXPECT_EQ(fake.open_orders()[0].sz, kTtE8 / 200);
  EXPECT_TRUE(tt_nonces_rise(fake.nonces()));
  EXPECT_EQ(fake.nonces().count(std::string(kTtSigner)), 1u);
}

TEST_P(HlTradingLoopback, AFillMissedWhileThePrivateLinkIsDownIsReplayedOnce) {
  start();
  const uint64_t oid = place(43, btc_bid(43), 1);
  ASSERT_NE(oid, 0u);
  fake.drop_links(HyperliquidLinkRole::Private);
  ASSERT_TRUE(pump([&] { return venue->private_link() != 2; }));
  const std::size_t replays = fake.info_calls("userFillsByTime");
  const uint64_t rounds = venue->reconcile_driver().rounds_completed();
  // Nobody hears of it: neither the fill nor the order's update is pushed.
  const quovix::test::HyperliquidFakeFill made = fake.fill(std::to_string(oid), 0, false);
  ASSERT_NE(made.tid, 0u);
  ASSERT_TRUE(pump([&] { return venue->private_link() == 2; })) << links() << drain_log();
  ASSERT_TRUE(pump([&] { return count(9, 43) >= 1; })) << drain_log();
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() > rounds; }))
      << drain_log();
  EXPECT_GT(fake.info_calls("userFillsByTime"), replays);
  const TtEvent* f = first(9, 43);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->trade_id, std::to_string(made.tid));
  EXPECT_EQ(f->qty, kTtE8 / 100);
  EXPECT_NE(f->flags & kFillReplayed, 0);
  // Another round replays the same window again: the fill is not booked twice.
  const uint64_t after = venue->reconcile_driver().rounds_completed();
  venue->request_reconcile();
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() > after; }))
      << drain_log();
  spin(100);
  EXPECT_EQ(count(9, 43), 1);
  EXPECT_EQ(count(5, 43), 1);
  EXPECT_TRUE(tt_nonces_rise(fake.nonces()));
}

TEST_P(HlTradingLoopback, TheTradeLinksLossCancelsEveryDexsOrdersAndTheLinkReturns) {
  start();
  ASSERT_NE(place(44, btc_bid(44), 1), 0u);
  ASSERT_NE(place(45, nvda_bid(45), 2), 0u);
  const std::map<std::string, std::size_t> before = fake.cancels_by_dex();
  fake.drop_links(HyperliquidLinkRole::Trade);
  ASSERT_TRUE(pump([&] { return venue->trade_link() != 2; }));
  const uint64_t rounds = venue->reconcile_driver().rounds_completed();
  // One cancel per dex, asked over REST while the link is away.
  ASSERT_TRUE(pump([&] {
    const auto now = fake.cancels_by_dex();
    return fake.open_orders().empty() && tt_grew(now, before, "") >= 1 &&
           tt_grew(now, before, "xyz") >= 1;
  })) << drain_log();
  // The server logs a request once it has answered it.
  ASSERT_TRUE(pump([&] { return fake.count_requests("POST", "/exchange") >= 2; }));
  const auto now = fake.cancels_by_dex();
  EXPECT_EQ(tt_grew(now, before, ""), 1u);
  EXPECT_EQ(tt_grew(now, before, "xyz"), 1u);
  // The private stream tells the engine of each cancel once.
  ASSERT_TRUE(pump([&] { return count(7, 44) >= 1 && count(7, 45) >= 1; })) << drain_log();
  ASSERT_TRUE(pump([&] { return venue->trade_link() == 2; })) << links() << drain_log();
  // Its return asks a round (replies may have gone with the old session).
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() > rounds; }))
      << drain_log();
  spin(50);
  EXPECT_EQ(count(7, 44), 1);
  EXPECT_EQ(count(7, 45), 1);
  EXPECT_EQ(fake.count_requests("POST", "/exchange"), 2u);
  // The link that came back carries orders again.
  ASSERT_NE(place(46, btc_bid(46), 1), 0u);
  EXPECT_TRUE(tt_nonces_rise(fake.nonces()));
}

TEST_P(HlTradingLoopback, DisconnectRemovesTheArmedScheduledCancel) {
  HyperliquidVenueConfig c = config();
  c.dead_mans_switch_s = 10;
  start(std::move(c));
  // The first tick arms it a window ahead; the fake confirms it.
  ASSERT_TRUE(pump([&] { return fake.schedule().time_ms != 0; })) << drain_log();
  const quovix::test::HyperliquidFakeSchedule armed = fake.schedule();
  EXPECT_EQ(armed.refused, 0u);
  ASSERT_NE(place(47, btc_bid(47), 1), 0u);
  venue->disconnect();
  // The venue's own stop is no lost trade link: the order stays for the engine to decide.
  EXPECT_TRUE(fake.cancels_by_dex().empty());
  EXPECT_EQ(fake.open_orders().size(), 1u);
  const quovix::test::HyperliquidFakeSchedule removed = fake.schedule();
  EXPECT_EQ(removed.time_ms, 0);
  EXPECT_EQ(removed.requests, armed.requests + 1);
  EXPECT_EQ(removed.refused, 0u);
  EXPECT_EQ(removed.lapsed, 0u);
  EXPECT_TRUE(tt_nonces_rise(fake.nonces()));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HlTradingLoopback, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace trading_thread_test
}  // namespace quovix::venues::hyperliquid
