// The Gate venue trading over a real reactor against the loopback Gate exchange, plain and
// TLS: start-up reads the account, both stream logins go out on their upgrades, the four
// signed private channels bring the private link Live, an order from the engine is placed
// on the trade link, acknowledged once, filled and cancelled with its events in order; a
// fill made while the private link is down is booked once by the trade replay after it
// returns; the kill switch leaves nothing open; a listing whose orders change between its
// pages is not taken.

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
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "support/eventually.hpp"
#include "support/gate_fake.hpp"
#include "support/log_capture.hpp"
#include "venues/gate/gate_usdt_venue.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::gate {
namespace {

using quovix::test::GateFake;
using quovix::test::GateFakeOptions;
using quovix::test::GateLinkRole;

constexpr int64_t kGttE8 = 100'000'000;

GateFakeOptions gtt_options(bool tls) {
  GateFakeOptions o;
  o.tls = tls;
  o.cross_fills = false;  // only the test fills
  o.rate_limit = 1000;     // a test places a few pages of orders at once
  return o;
}

// One order event off the event ring; fills with their execution id, size and flags.
struct GttEvent {
  int type = 0;
  uint64_t client = 0;
  std::string trade_id;
  int64_t qty = 0;
  uint8_t fill_flags = 0;
};

class GateTradingThread : public ::testing::TestWithParam<bool> {
 protected:
  GateTradingThread()
      : fake(gtt_options(GetParam())),
        reactor(net::ReactorBackend::epoll),
        md_ring(make_msg_ring(1 << 22)),
        ev_ring(make_msg_ring(1 << 22)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    const char* s = "BTC_USDT";
    Instrument& in = table->instruments[table->count++];
    in.id = 0;
    in.venue = 0;
    in.flags = kInstrumentEnabled;
    in.asset_class = AssetClass::Perpetual;
    in.tick = kGttE8 / 10;
    in.lot = kGttE8;
    in.contract_multiplier = kGttE8;
    in.symbol_len = static_cast<uint8_t>(std::strlen(s));
    std::memcpy(in.symbol, s, in.symbol_len);
    (void)symbols.insert(0, 0, s);
    (void)::quovix::test::drain_log();
  }
  ~GateTradingThread() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)::quovix::test::drain_log();
  }

  void start() {
    GateUsdtVenueConfig c;
    c.name = "g";
    c.dry_run = false;
    c.api_key = "gt-test-key";
    c.api_secret = "gt-test-secret";
    c.ws_url = fake.ws_url();
    c.rest_url = fake.rest_url();
    c.insecure_tls = GetParam();
    c.rest_timeout_ms = 2000;
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.orders_per_second = 0;
    venue = std::make_unique<GateUsdtVenue>(VenueId{0}, std::move(c));
    const VenueOutcome<Nothing> loaded = venue->load_reference_data(*table);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    const uint32_t ids[] = {0};
    venue->subscribe(ids, 1);
    venue->connect(reactor);
    ASSERT_TRUE(pump([&] { return venue->private_link() == 2 && venue->trade_link() == 2; }))
        << ::quovix::test::drain_log();
    // The start-up sweep replays the account's trades first; a fill the test makes before it
    // ends comes both from that replay and from the private channel (the engine keeps one).
    ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() >= 1; }))
        << ::quovix::test::drain_log();
  }

  template <class F>
  bool pump(F done) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::seconds(10));
  }

  // The order events (types 5 to 10) read off the event ring so far.
  const std::vector<GttEvent>& events() {
    while (const uint8_t* p = ev_ring->front()) {
      if (p[4] == static_cast<uint8_t>(EventType::ReconcileDone)) take_listing_row(p);
      if (p[4] >= 5 && p[4] <= 10) {
        GttEvent e;
        e.type = p[4];
        std::memcpy(&e.client, p + 64, sizeof e.client);
        if (e.type == static_cast<int>(EventType::Fill)) {
          FillEvent f;
          std::memcpy(&f, p, sizeof f);
          e.trade_id.assign(f.execution_id, f.execution_id_len);
          e.qty = f.qty;
          e.fill_flags = f.fill_flags;
        }
        seen.push_back(e);
      }
      ev_ring->pop();
    }
    return seen;
  }
  // The venue order ids of the open-order rows of a snapshot block; the last whole block
  // is kept in listed.
  void take_listing_row(const uint8_t* p) {
    switch (p[kReconcileSubtypeAt]) {
      case kReconcileStart:
        listing.clear();
        break;
      case kReconcileOpenOrder:
        listing.emplace_back(reinterpret_cast<const char*>(p + kReconcileVenueIdAt),
                             std::min<uint8_t>(p[kReconcileVenueIdLenAt], 40));
        break;
      case kReconcileEnd:
        listed = listing;
        break;
      default:
        break;
    }
  }
  int count(int type, uint64_t client) {
    int n = 0;
    for (const GttEvent& e : events()) n += e.type == type && e.client == client ? 1 : 0;
    return n;
  }
  void send(const OrderCommand& c) {
    const OrderCommand* p = &c;
    venue->send_commands(&p, 1);
  }
  static OrderCommand buy(uint64_t id, int64_t price) {
    OrderCommand c = venues::test::new_order(id, 0, 0, 0, price, 2 * kGttE8, 0);
    c.head.venue = 0;
    return c;
  }
  // A price below the fake's book: the order rests.
  int64_t resting_bid() const { return 1000 * kGttE8; }

  GateFake fake;
  net::Reactor reactor;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<GateUsdtVenue> venue;
  std::vector<GttEvent> seen;
  std::vector<std::string> listing;  // the snapshot block being read
  std::vector<std::string> listed;   // the last whole one
};

TEST_P(GateTradingThread, LogsInSubscribesPlacesFillsAndCancelsAnOrder) {
  start();
  // One login per account connection, the private one holding its four channels.
  EXPECT_EQ(fake.logins_accepted(), 2u);
  std::size_t channels = 0;
  for (const auto& c : fake.stream_connections()) {
    if (c.open && c.role == GateLinkRole::Private) channels += c.private_channels.size();
  }
  EXPECT_EQ(channels, 4u);
  EXPECT_EQ(venue->private_subscribe_acks(), 4u);

  send(buy(42, resting_bid()));
  ASSERT_TRUE(pump([&] { return count(5, 42) >= 1 && !fake.open_orders().empty(); }))
      << ::quovix::test::drain_log();
  const std::vector<quovix::test::GateFakeOrder> open = fake.open_orders();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].text, "t-qv00000000002a");
  EXPECT_EQ(open[0].size, 2 * kGttE8);
  ASSERT_NE(venue->order_table().find(42), nullptr);

  // Half of it fills, then it is cancelled: one fill, one cancel, and the ack of the private
  // channel after the reply's never reaches the engine twice.
  ASSERT_NE(fake.fill(open[0].text, kGttE8).id, 0);
  ASSERT_TRUE(pump([&] { return count(9, 42) == 1; })) << ::quovix::test::drain_log();
  OrderCommand cancel = venues::test::cancel(42, 0);
  cancel.head.venue = 0;
  send(cancel);
  ASSERT_TRUE(pump([&] { return count(7, 42) == 1; })) << ::quovix::test::drain_log();
  EXPECT_TRUE(fake.open_orders().empty());
  EXPECT_EQ(count(5, 42), 1);
  EXPECT_EQ(venue->order_table().find(42), nullptr);
}

TEST_P(GateTradingThread, AFillMadeWhileThePrivateLinkIsDownIsReplayedOnce) {
  start();
  send(buy(43, resting_bid()));
  ASSERT_TRUE(pump([&] { return count(5, 43) >= 1 && !fake.open_orders().empty(); }));
  const std::string text = fake.open_orders()[0].text;
  const auto replays = [&] {
    std::size_t n = 0;
    for (const auto& c : fake.calls()) {
      n += c.method == "GET" && c.path == "/api/v4/futures/usdt/my_trades_timerange" ? 1 : 0;
    }
    return n;
  };
  const std::size_t replays_before = replays();
  // The fill happens with nobody to tell: the private connection is gone, and only the
  // replay of the account's trades (the venue's trade_id rows) can book it.
  fake.drop_links(GateLinkRole::Private);
  ASSERT_TRUE(pump([&] { return venue->private_link() != 2; }));
  const quovix::test::GateFakeTrade made = fake.fill(text);
  ASSERT_NE(made.id, 0);
  ASSERT_TRUE(pump([&] { return venue->private_link() == 2; })) << ::quovix::test::drain_log();
  ASSERT_TRUE(pump([&] { return count(9, 43) >= 1; })) << ::quovix::test::drain_log();
  EXPECT_GT(replays(), replays_before);
  const GttEvent* fill = nullptr;
  for (const GttEvent& e : events()) {
    if (e.type == 9 && e.client == 43) fill = &e;
  }
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->trade_id, std::to_string(made.id));
  EXPECT_EQ(fill->qty, 2 * kGttE8);
  EXPECT_NE(fill->fill_flags & kFillReplayed, 0) << "booked by the replay";
  // Another round replays the same window again: the fill is not booked twice.
  const uint64_t rounds = venue->reconcile_driver().rounds_completed();
  venue->request_reconcile();
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() > rounds; }))
      << ::quovix::test::drain_log();
  for (int i = 0; i < 200; ++i) reactor.poll(1);
  EXPECT_EQ(count(9, 43), 1);
  EXPECT_EQ(::quovix::test::count_of(::quovix::test::drain_log(), "my_trades_timerange failed"),
            0u);
}

TEST_P(GateTradingThread, TheKillSwitchCancelsEveryContractsOrders) {
  start();
  send(buy(44, resting_bid()));
  send(buy(45, resting_bid() + kGttE8));
  ASSERT_TRUE(pump([&] { return fake.open_orders().size() == 2; }));
  EXPECT_TRUE(venue->cancel_all());
  EXPECT_TRUE(fake.open_orders().empty());
}

// Gate pages its open orders by offset. An order that ends while the venue reads the
// pages moves every later one forward, and the order that crosses the boundary would be on
// neither page; the round must not be taken until its pages agree.
TEST_P(GateTradingThread, AListingThatShrinksBetweenPagesIsNotTaken) {
  start();
  constexpr int kOrders = 150;  // two pages
  for (int i = 0; i < kOrders; ++i) send(buy(1000 + i, resting_bid() - i * kGttE8));
  ASSERT_TRUE(pump([&] { return fake.open_orders().size() == kOrders; }))
      << fake.open_orders().size() << " open\n"
      << ::quovix::test::drain_log();
  (void)events();
  const uint64_t rounds = venue->reconcile_driver().rounds_completed();
  fake.shrink_after_next_listing();
  venue->request_reconcile();
  // A round the venue refused is asked again after its retry pause.
  ASSERT_TRUE(quovix::test::eventually(
      [&] {
        if (venue->reconcile_driver().rounds_completed() > rounds) return true;
        reactor.poll(1);
        return false;
      },
      std::chrono::seconds(30)))
      << ::quovix::test::drain_log();
  (void)events();
  const std::vector<quovix::test::GateFakeOrder> open = fake.open_orders();
  ASSERT_EQ(open.size(), static_cast<std::size_t>(kOrders - 1));
  for (const quovix::test::GateFakeOrder& o : open) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), std::to_string(o.id)), listed.end())
        << "order " << o.id << " is open at the venue but not in the listing";
  }
  EXPECT_EQ(listed.size(), open.size());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, GateTradingThread, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quovix::venues::gate
