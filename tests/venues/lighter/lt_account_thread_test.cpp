// The account stream over a real reactor against the loopback exchange, plain and TLS: the
// token the exchange verifies, Live after both confirmations, fills booked once, a dropped
// account link that comes back with a reconcile round and the fill made while it was down,
// the token's renewal on a new session, and the scheduled cancel sent, confirmed and
// aborted at disconnect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "support/eventually.hpp"
#include "support/lighter_fake.hpp"
#include "support/log_capture.hpp"
#include "venues/lighter/lighter_venue.hpp"
#include "venues/lighter/lt_guard_side.hpp"
#include "venues/lighter/lt_private_side.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::lighter {
namespace {

using quovix::test::drain_log;
using quovix::test::LighterFake;
using quovix::test::LighterFakeOptions;
using quovix::test::LighterLinkRole;

constexpr int64_t kLatE8 = 100'000'000;
constexpr int64_t kLatS = 1'000'000'000;
const std::string kLatKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";

struct LatEvent {
  uint8_t type = 0;
  uint64_t client = 0;
  uint8_t link_state = 0;  // link-state events
  uint8_t link_class = 0;
  std::string trade_id;  // fills
  int64_t qty = 0;
  uint8_t flags = 0;
};

class LighterAccountLoopback : public ::testing::TestWithParam<bool> {
 protected:
  LighterAccountLoopback()
      : reactor(net::ReactorBackend::epoll),
        md_ring(make_msg_ring(1 << 22)),
        ev_ring(make_msg_ring(1 << 18)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    LighterFakeOptions o;
    o.tls = GetParam();
    o.pump_interval_ms = 50;
    o.account_index = 5;
    fake = std::make_unique<LighterFake>(o);
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    Instrument& in = table->instruments[table->count++];
    in.id = 0;
    in.venue = 0;
    in.flags = kInstrumentEnabled;
    in.asset_class = AssetClass::Perpetual;
    std::memcpy(in.symbol, "ETH", 3);
    in.symbol_len = 3;
    std::memcpy(in.quote, "USDC", 4);
    in.quote_len = 4;
    (void)symbols.insert(0, 0, "ETH");
    (void)drain_log();
  }
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }

  LighterVenueConfig config() const {
    LighterVenueConfig c;
    c.name = "lt";
    c.chain_id = 304;
    c.account_index = 5;
    c.api_key_index = 4;
    c.private_key = kLatKey;
    c.ws_url = fake->ws_url();
    c.rest_url = fake->rest_url();
    c.insecure_tls = GetParam();  // the fake's test certificate
    c.stale_ms = 3000;
    c.ping_interval_ms = 1000;
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.orders_per_second = 0;
    c.tx_per_minute = 0;
    return c;
  }

  // Reference data, rings, ETH, connect; then every link Live and the first round done.
  void start(LighterVenueConfig c) {
    venue = std::make_unique<LighterVenue>(VenueId{0}, std::move(c));
    ASSERT_TRUE(venue->private_side());
    fake->register_key(5, 4, venue->signer().public_key_text());
    const VenueOutcome<Nothing> loaded = venue->load_reference_data(*table);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    const uint32_t ids[] = {0};
    venue->subscribe(ids, 1);
    venue->connect(reactor);
    ASSERT_TRUE(pump([&] {
      return venue->md_link() == 2 && venue->private_link() == 2 && venue->trade_up();
    })) << drain_log();
    ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() >= 1; }))
        << drain_log();
  }

  template <class F>
  bool pump(F done, int seconds = 10) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          venue->drain_commands();
          return false;
        },
        std::chrono::seconds(seconds));
  }

  const std::vector<LatEvent>& events() {
    while (const uint8_t* p = ev_ring->front()) {
      LatEvent e;
      e.type = p[4];
      std::memcpy(&e.client, p + 64, sizeof e.client);
      if (e.type == static_cast<uint8_t>(EventType::LinkState)) {
        e.link_state = p[64];
        e.link_class = p[65];
      }
      if (e.type == static_cast<uint8_t>(EventType::Fill)) {
        FillEvent f;
        std::memcpy(&f, p, sizeof f);
        e.trade_id.assign(f.execution_id, f.execution_id_len);
        e.qty = f.qty;
        e.flags = f.fill_flags;
      }
      seen.push_back(e);
      ev_ring->pop();
    }
    return seen;
  }
  std::size_t count(uint8_t type, uint64_t client) {
    std::size_t n = 0;
    for (const LatEvent& e : events()) n += e.type == type && e.client == client ? 1 : 0;
    return n;
  }
  std::vector<uint8_t> private_links() {
    std::vector<uint8_t> out;
    for (const LatEvent& e : events()) {
      if (e.type == static_cast<uint8_t>(EventType::LinkState) &&
          e.link_class == static_cast<uint8_t>(LinkClass::Private)) {
        out.push_back(e.link_state);
      }
    }
    return out;
  }
  std::vector<const LatEvent*> fills() {
    std::vector<const LatEvent*> out;
    for (const LatEvent& e : events()) {
      if (e.type == static_cast<uint8_t>(EventType::Fill)) out.push_back(&e);
    }
    return out;
  }

  // A bid well below the book: it rests.
  void place(uint64_t id) {
    const OrderCommand c = venues::test::new_order(id, 0, 0, 0, 2500 * kLatE8, kLatE8 / 100, 0);
    uint8_t* at = order_ring->reserve(c.head.length);
    ASSERT_NE(at, nullptr);
    std::memcpy(at, &c, c.head.length);
    order_ring->commit();
    ASSERT_TRUE(pump([&] { return count(5, id) >= 1 && fake->open_orders().size() == 1; }))
        << drain_log();
  }

  std::vector<std::string> ws_tokens() const {
    std::vector<std::string> out;
    for (const auto& a : fake->auth_checks()) {
      if (a.where == "ws" && a.ok) out.push_back(a.token);
    }
    return out;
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
  std::vector<LatEvent> seen;
};

TEST_P(LighterAccountLoopback, TheAccountLinkIsLiveAfterBothChannelsWithAVerifiedToken) {
  LighterVenueConfig c = config();
  // One directory per process: other builds' runs of this test share the temp dir.
  const std::string dir = ::testing::TempDir() + "lat_rec_" + (GetParam() ? "tls_" : "plain_") +
                          std::to_string(::getpid());
  (void)std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  c.record_raw = dir;
  start(std::move(c));
  const std::vector<std::string> tokens = ws_tokens();
  ASSERT_EQ(tokens.size(), 1u);
  for (const auto& a : fake->auth_checks()) EXPECT_TRUE(a.ok) << a.where << " " << a.reason;
  bool both = false;
  for (const auto& conn : fake->stream_connections()) {
    if (conn.role != LighterLinkRole::Private) continue;
    EXPECT_EQ(conn.channels,
              (std::vector<std::string>{"account_all_orders/5", "account_all_trades/5"}));
    both = true;
  }
  EXPECT_TRUE(both);
  EXPECT_EQ(private_links(), (std::vector<uint8_t>{2}));
  EXPECT_EQ(venue->private_stream().confirmations, 2u);
  // The token reaches no log line and no recording: the recorder keeps what was received.
  const std::string tail = tokens[0].substr(tokens[0].size() - 40);
  venue->disconnect();
  EXPECT_EQ(drain_log().find(tail), std::string::npos);
  std::ifstream in(dir + "/lt-private.jsonl", std::ios::binary);
  std::stringstream recorded;
  recorded << in.rdbuf();
  EXPECT_NE(recorded.str().find("subscribed/account_all_orders"), std::string::npos);
  EXPECT_EQ(recorded.str().find(tail), std::string::npos);
  (void)std::filesystem::remove_all(dir);
}

TEST_P(LighterAccountLoopback, FillsAreBookedOnce) {
  start(config());
  place(21);
  (void)fake->fill(21, 40);  // 40 of the order's 100 units
  ASSERT_TRUE(pump([&] { return fills().size() >= 1; })) << drain_log();
  (void)fake->fill(21, 0);
  ASSERT_TRUE(pump([&] { return fills().size() >= 2 && venue->shadows().find(21) == nullptr; }))
      << drain_log();
  // Some more traffic: nothing further comes.
  for (int i = 0; i < 100; ++i) reactor.poll(1);
  const std::vector<const LatEvent*> f = fills();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_NE(f[0]->trade_id, f[1]->trade_id);
  EXPECT_EQ(f[0]->qty + f[1]->qty, kLatE8 / 100);
  EXPECT_EQ(f[0]->flags, 0);
  EXPECT_EQ(count(5, 21), 1u);
}

TEST_P(LighterAccountLoopback, ADroppedLinkComesBackWithARoundAndTheFillItMissed) {
  start(config());
  place(31);
  const uint64_t rounds = venue->reconcile_driver().rounds_completed();
  // The account channels never carry this one: only the next session's snapshot does.
  const quovix::test::LighterFakeFill missed = fake->fill(31, 30, false);
  fake->drop_links(LighterLinkRole::Private);
  ASSERT_TRUE(pump([&] { return private_links().size() >= 3 && venue->private_link() == 2; }))
      << drain_log();
  EXPECT_EQ(private_links(), (std::vector<uint8_t>{2, 0, 2}));
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() > rounds; }))
      << drain_log();
  ASSERT_TRUE(pump([&] { return !fills().empty(); })) << drain_log();
  const std::vector<const LatEvent*> f = fills();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->trade_id, std::to_string(missed.trade_id));
  EXPECT_EQ(f[0]->client, 31u);
  EXPECT_EQ(f[0]->flags & kFillReplayed, kFillReplayed);
  EXPECT_EQ(venue->shadows().find(31)->booked_fills, 30 * kLatE8 / 10000);
  // The next fill comes live and is booked on top.
  (void)fake->fill(31, 0);
  ASSERT_TRUE(pump([&] { return fills().size() >= 2; })) << drain_log();
  EXPECT_EQ(fills()[1]->flags, 0);
  EXPECT_EQ(fills().size(), 2u);
}

TEST_P(LighterAccountLoopback, TheTokenIsRenewedOnANewSessionAtNinetyPercentOfItsLife) {
  LighterVenueConfig c = config();
  c.auth_ttl_s = 600;
  const int64_t started = net::Reactor::monotonic_ns();
  start(std::move(c));
  EXPECT_EQ(venue->guard_side().counters.auth_renewals, 0u);
  // Not yet at 539 s after connect (the start-up took at most a few seconds more).
  venue->tick(started + 530 * kLatS);
  EXPECT_EQ(venue->guard_side().counters.auth_renewals, 0u);
  venue->tick(net::Reactor::monotonic_ns() + 540 * kLatS);
  EXPECT_EQ(venue->guard_side().counters.auth_renewals, 1u);
  EXPECT_NE(drain_log().find("lt: renewing the account channel's auth token"), std::string::npos);
  ASSERT_TRUE(pump([&] { return private_links().size() >= 3 && venue->private_link() == 2; }))
      << drain_log();
  EXPECT_EQ(private_links(), (std::vector<uint8_t>{2, 0, 2}));
  const std::vector<std::string> tokens = ws_tokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST_P(LighterAccountLoopback, TheScheduledCancelIsSentConfirmedAndAbortedAtDisconnect) {
  LighterVenueConfig c = config();
  c.dead_mans_switch_s = 310;
  const int64_t before_ms = fake->now_ms();
  start(std::move(c));
  ASSERT_TRUE(pump([&] { return venue->guard_side().schedule.confirmed_ns != 0; })) << drain_log();
  const quovix::test::LighterFakeSchedule s = fake->schedule();
  EXPECT_EQ(s.requests, 1u);
  EXPECT_GE(s.time_ms, before_ms + 310'000);
  EXPECT_LE(s.time_ms, fake->now_ms() + 310'000);
  venue->disconnect();
  const quovix::test::LighterFakeSchedule after = fake->schedule();
  EXPECT_EQ(after.aborts, 1u);
  EXPECT_EQ(after.time_ms, 0);
  EXPECT_NE(drain_log().find("lt: aborting the scheduled cancel ok"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, LighterAccountLoopback, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Tls") : std::string("Plain");
                         });

}  // namespace
}  // namespace quovix::venues::lighter
