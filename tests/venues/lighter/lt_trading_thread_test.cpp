// Lighter order entry over a real reactor against the loopback exchange, plain and TLS:
// creates, modifies and cancels on the trade connection and over POST /api/v1/sendTx, each
// verified by the exchange; a refusal reaching the engine; the trade link lost with
// transactions unanswered and the CancelAll of its loss; the blocking kill switch; and the
// kill switch on another thread while a thousand orders flow, sharing only the nonce.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "support/eventually.hpp"
#include "support/lighter_fake.hpp"
#include "support/log_capture.hpp"
#include "support/order_rig.hpp"
#include "support/tls_test_util.hpp"
#include "venues/lighter/lighter_venue.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::lighter {
namespace lt_trading_thread_test {

using quovix::test::drain_log;
using quovix::test::LighterFake;
using quovix::test::LighterFakeOptions;
using quovix::test::LighterFakeTx;
using quovix::test::LighterLinkRole;
using quovix::test::RigOrderEvent;

constexpr std::string_view kTtKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
constexpr int64_t kTtE8 = 100'000'000;

// Standard base64 back to bytes; empty on a bad text.
std::vector<uint8_t> tt_unbase64(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    if (c == '=') break;
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return {};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The "Sig" text of a tx_info.
std::string tt_sig(const std::string& tx_info) {
  const std::string key = R"("Sig":")";
  const std::size_t at = tx_info.find(key);
  if (at == std::string::npos) return {};
  const std::size_t end = tx_info.find('"', at + key.size());
  return tx_info.substr(at + key.size(), end - at - key.size());
}

class LighterTradingLoopback : public ::testing::TestWithParam<bool> {
 protected:
  LighterTradingLoopback()
      : reactor(net::ReactorBackend::epoll),
        md_ring(make_msg_ring(1 << 22)),
        ev_ring(make_msg_ring(1 << 22)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    const char* s = "ETH";
    Instrument& in = table->instruments[table->count++];
    in.id = 0;
    in.venue = 0;
    in.flags = kInstrumentEnabled;
    in.symbol_len = 3;
    std::memcpy(in.symbol, s, 3);
    (void)symbols.insert(0, 0, s);
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    (void)drain_log();
  }
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }

  void make_fake(int64_t first_nonce = 3) {
    LighterFakeOptions o;
    o.tls = GetParam();
    o.pump_interval_ms = 50;
    o.first_nonce = first_nonce;
    o.volume_quota = 100'000;
    fake = std::make_unique<LighterFake>(o);
  }

  // A trading venue against the fake, its start-up run and attached; connected when asked.
  // Without start-up (reference false) the venue is only attached, its nonce unknown.
  void make_venue(bool ws_orders, bool connect, std::string rest_url = {}, bool reference = true) {
    LighterVenueConfig c;
    c.name = "lt";
    c.chain_id = kChainIdMainnet;
    c.account_index = 5;
    c.api_key_index = 4;
    c.private_key = std::string(kTtKey);
    c.ws_url = fake->ws_url();
    c.rest_url = rest_url.empty() ? fake->rest_url() : rest_url;
    c.insecure_tls = GetParam();
    c.ws_orders = ws_orders;
    c.supports_replace = true;
    c.order_book = false;
    c.ticker = false;
    c.trades = false;
    c.stale_ms = 2000;
    c.ping_interval_ms = 1000;
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.orders_per_second = 0;
    c.tx_per_minute = 0;
    c.state_dir = state_dir.path().string();
    venue = std::make_unique<LighterVenue>(VenueId{0}, std::move(c));
    fake->register_key(5, 4, venue->signer().public_key_text());
    if (reference) {
      const auto r = venue->load_reference_data(*table);
      ASSERT_TRUE(r.ok) << r.error;
    }
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    const uint32_t ids[] = {0};
    venue->subscribe(ids, 1);
    if (!connect) return;
    venue->connect(reactor);
    if (ws_orders) {
      ASSERT_TRUE(pump([&] { return venue->trade_link() == 2; }));
    }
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

  // A post-only buy far below the book: it rests.
  static OrderCommand resting(uint64_t id, int64_t price = 2000 * kTtE8) {
    OrderCommand c = venues::test::new_order(id, 0, 2, 0, price, kTtE8 / 100, 0);
    c.head.venue = 0;
    return c;
  }
  void send(std::vector<OrderCommand> cs) {
    std::vector<const OrderCommand*> ps;
    for (const OrderCommand& c : cs) ps.push_back(&c);
    venue->send_commands(ps.data(), static_cast<uint32_t>(ps.size()));
  }
  bool no_pending(uint64_t last_id) {
    for (uint64_t id = 1; id <= last_id; ++id) {
      if (venue->pending_slot(id).request_id == id) return false;
    }
    return true;
  }
  std::vector<RigOrderEvent> rejects() {
    std::vector<RigOrderEvent> out;
    for (RigOrderEvent& e : quovix::test::rig_order_events(*ev_ring)) {
      if (e.type == 6 || e.type == 8) out.push_back(std::move(e));
    }
    return out;
  }

  quovix::test::TempDir state_dir;  // the session epoch's directory: the slot's floor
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

INSTANTIATE_TEST_SUITE_P(PlainAndTls, LighterTradingLoopback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(LighterTradingLoopback, OrdersOnBothRoadsAreVerifiedAndRefusalsReachTheEngine) {
  struct Case {
    const char* name;
    bool ws_orders;
    const char* via;
  } cases[] = {{"trade connection", true, "ws"}, {"REST", false, "rest"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    make_fake();
    make_venue(c.ws_orders, true);
    if (HasFatalFailure()) return;
    send({resting(1), resting(2), resting(3)});
    ASSERT_TRUE(pump([&] { return fake->txs().size() == 3; }));
    OrderCommand modify = venues::test::replace(2, 12, 2100 * kTtE8, kTtE8 / 50, 0);
    modify.head.venue = 0;
    OrderCommand cancel = venues::test::cancel(1, 0);
    cancel.head.venue = 0;
    send({modify, cancel});
    ASSERT_TRUE(pump([&] { return fake->txs().size() == 5; }));
    // No text named: the fake answers with the page's.
    fake->refuse_txs(1, 21739, "");
    send({resting(4)});
    ASSERT_TRUE(pump([&] { return fake->txs().size() == 6 && no_pending(6); }));
    const std::vector<LighterFakeTx> txs = fake->txs();
    const int want_types[] = {14, 14, 14, 17, 15, 14};
    std::set<int64_t> nonces;
    for (std::size_t i = 0; i < txs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(txs[i].via, c.via);
      EXPECT_EQ(txs[i].tx_type, want_types[i]);
      EXPECT_TRUE(txs[i].verified);
      EXPECT_EQ(txs[i].accepted, i != 5) << txs[i].message;
      EXPECT_EQ(txs[i].nonce, 3 + static_cast<int64_t>(i));
      nonces.insert(txs[i].nonce);
    }
    EXPECT_EQ(nonces.size(), 6u);
    // Order 1 canceled; order 2 modified in place; 3 rests; 4 refused.
    const auto open = fake->open_orders(0);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].client_order_index, 2);
    EXPECT_EQ(open[0].price, 210000);
    EXPECT_EQ(open[0].remaining, 200);
    EXPECT_EQ(open[1].client_order_index, 3);
    std::vector<RigOrderEvent> refused;
    ASSERT_TRUE(pump([&] {
      for (RigOrderEvent& e : rejects()) refused.push_back(std::move(e));
      return !refused.empty();
    }));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].type, 6);
    EXPECT_EQ(refused[0].client, 4u);
    EXPECT_EQ(refused[0].reason, 66);
    EXPECT_EQ(refused[0].text, "21739 not enough margin to create the or");
    EXPECT_FALSE(venue->shadows().find(4) != nullptr);
    EXPECT_TRUE(venue->shadows().find(12) != nullptr);
  }
}

// Two venues of one process on one API key slot both read the venue's next nonce at
// start-up; they take their nonces from the slot's one floor, so the exchange, which
// refuses a nonce the slot has used, takes every order of both.
TEST_P(LighterTradingLoopback, TwoVenuesOnOneSlotNeverSignWithOneNonce) {
  make_fake();
  make_venue(false, true);
  if (HasFatalFailure()) return;
  std::unique_ptr<LighterVenue> first = std::move(venue);
  make_venue(false, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(first->nonce_floor_path(), venue->nonce_floor_path());
  const OrderCommand a = resting(1);
  const OrderCommand* pa = &a;
  first->send_commands(&pa, 1);
  send({resting(2)});
  const OrderCommand b = resting(3);
  const OrderCommand* pb = &b;
  first->send_commands(&pb, 1);
  ASSERT_TRUE(pump([&] { return fake->txs().size() == 3; })) << drain_log();
  std::set<int64_t> nonces;
  for (const LighterFakeTx& tx : fake->txs()) {
    EXPECT_TRUE(tx.accepted) << tx.message;
    nonces.insert(tx.nonce);
  }
  EXPECT_EQ(nonces.size(), 3u);
  first->disconnect();
}

// A session stops and the next starts at once on the same slot against the same exchange:
// it goes on above every nonce the last one took.
TEST_P(LighterTradingLoopback, ARestartOnTheSameSlotGoesOnAboveTheLastSessionsNonces) {
  make_fake();
  make_venue(false, true);
  if (HasFatalFailure()) return;
  send({resting(1), resting(2)});
  ASSERT_TRUE(pump([&] { return fake->txs().size() == 2 && no_pending(2); }));
  venue->disconnect();
  venue.reset();
  reactor.poll(0);
  make_venue(false, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(venue->next_nonce(), 5);
  send({resting(3)});
  ASSERT_TRUE(pump([&] { return fake->txs().size() == 3; }));
  EXPECT_TRUE(fake->txs()[2].accepted) << fake->txs()[2].message;
  EXPECT_EQ(fake->txs()[2].nonce, 5);
}

TEST_P(LighterTradingLoopback, ALostTradeLinkCancelsEverythingOverRest) {
  make_fake();
  make_venue(true, true);
  if (HasFatalFailure()) return;
  (void)drain_log();
  fake->go_silent();  // the transactions arrive, their answers do not
  send({resting(1), resting(2), resting(3)});
  ASSERT_TRUE(pump([&] { return fake->txs().size() == 3; }));
  fake->drop_links(LighterLinkRole::Trade, quovix::test::FakeDrop::Reset);
  std::string log;
  ASSERT_TRUE(pump([&] {
    log += drain_log();
    return log.find("lt: trade channel lost (3 transaction(s) unanswered)") != std::string::npos;
  })) << log;
  fake->speak();
  ASSERT_TRUE(pump([&] {
    const auto txs = fake->txs();
    return txs.size() >= 4 && txs[3].tx_type == 16;
  }));
  const LighterFakeTx all = fake->txs()[3];
  EXPECT_EQ(all.via, "rest");
  EXPECT_TRUE(all.verified);
  EXPECT_TRUE(all.accepted) << all.message;
  EXPECT_GE(venue->trade_counters().reconcile_asks, 1u);
  // The venue canceled its resting orders.
  ASSERT_TRUE(pump([&] { return fake->open_orders(0).empty(); }));
  // The link comes back and takes orders again.
  ASSERT_TRUE(pump([&] { return venue->trade_link() == 2; }));
  send({resting(9)});
  ASSERT_TRUE(pump([&] {
    const auto txs = fake->txs();
    return !txs.empty() && txs.back().tx_type == 14 && txs.back().via == "ws" &&
           txs.back().accepted;
  }));
}

TEST_P(LighterTradingLoopback, TheKillSwitchCancelsWithOneOrTwoRequests) {
  make_fake();
  struct Case {
    const char* name;
    bool nonce_known;
    bool refuse;
    bool result;
    std::size_t nonce_gets;
    std::string log_part;
  } cases[] = {
      {"known nonce", true, false, true, 0, "lt: kill-switch cancel-all accepted"},
      {"unknown nonce", false, false, true, 1, "lt: kill-switch cancel-all accepted"},
      {"refused", true, true, false, 0,
       R"(lt: kill-switch cancel-all failed: HTTP 400 {"code":21120)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_venue(true, false);
    if (HasFatalFailure()) return;
    if (!c.nonce_known) venue->set_next_nonce_for_test(-1);
    if (c.refuse) fake->refuse_txs(1, 21120, "invalid signature", 16);
    const std::size_t gets = fake->count_requests("GET", "/api/v1/nextNonce");
    const std::size_t txs = fake->txs().size();
    (void)drain_log();
    EXPECT_EQ(venue->cancel_all(), c.result);
    EXPECT_EQ(fake->count_requests("GET", "/api/v1/nextNonce") - gets, c.nonce_gets);
    ASSERT_EQ(fake->txs().size(), txs + 1);
    const LighterFakeTx tx = fake->txs().back();
    EXPECT_EQ(tx.tx_type, 16);
    EXPECT_EQ(tx.via, "rest");
    EXPECT_TRUE(tx.verified);
    EXPECT_EQ(tx.accepted, !c.refuse);
    EXPECT_EQ(venue->next_nonce(), tx.nonce + 1);
    EXPECT_NE(drain_log().find(c.log_part), std::string::npos);
  }
  // No exchange behind the REST URL and no nonce: nothing signed.
  make_venue(true, false, "http://127.0.0.1:1", false);
  ASSERT_EQ(venue->next_nonce(), -1);
  (void)drain_log();
  EXPECT_FALSE(venue->cancel_all());
  EXPECT_NE(drain_log().find("lt: kill-switch cancel-all: no nonce (HTTP 0)"), std::string::npos);
  EXPECT_EQ(venue->next_nonce(), -1);
}

TEST_P(LighterTradingLoopback, TheKillSwitchRunsBesideAThousandOrders) {
  make_fake();
  make_venue(true, true);
  if (HasFatalFailure()) return;
  std::atomic<bool> stop{false};
  std::atomic<int> kills{0};
  std::atomic<int> kills_ok{0};
  std::thread killer([&] {
    while (!stop.load()) {
      if (venue->cancel_all()) kills_ok.fetch_add(1);
      kills.fetch_add(1);
    }
  });
  constexpr uint64_t kOrders = 1000;
  constexpr uint64_t kBatch = 50;
  for (uint64_t first = 1; first <= kOrders; first += kBatch) {
    std::vector<OrderCommand> batch;
    for (uint64_t id = first; id < first + kBatch; ++id) {
      batch.push_back(resting(id, (1000 + static_cast<int64_t>(id % 500)) * kTtE8));
    }
    send(batch);
    reactor.poll(1);
  }
  ASSERT_TRUE(pump(
      [&] {
        std::size_t creates = 0;
        for (const LighterFakeTx& t : fake->txs()) creates += t.tx_type == 14 ? 1 : 0;
        return creates == kOrders && kills.load() >= 1;
      },
      60));
  stop = true;
  killer.join();
  ASSERT_TRUE(pump([&] { return no_pending(kOrders); }, 20));
  EXPECT_GE(kills_ok.load(), 1);
  const std::vector<LighterFakeTx> txs = fake->txs();
  std::set<int64_t> nonces;
  std::set<std::string> sigs;
  std::set<std::vector<uint8_t>> challenges;
  std::size_t cancel_alls = 0;
  for (const LighterFakeTx& t : txs) {
    EXPECT_TRUE(t.verified) << t.tx_info;
    EXPECT_TRUE(t.accepted) << t.code << " " << t.message;
    nonces.insert(t.nonce);
    const std::string sig = tt_sig(t.tx_info);
    sigs.insert(sig);
    const std::vector<uint8_t> bytes = tt_unbase64(sig);
    ASSERT_EQ(bytes.size(), 80u);
    // The second half is the challenge, a hash of the commitment: distinct k, distinct e.
    challenges.insert(std::vector<uint8_t>(bytes.begin() + 40, bytes.end()));
    cancel_alls += t.tx_type == 16 ? 1 : 0;
  }
  EXPECT_EQ(cancel_alls, static_cast<std::size_t>(kills.load()));
  EXPECT_EQ(nonces.size(), txs.size());
  EXPECT_EQ(sigs.size(), txs.size());
  EXPECT_EQ(challenges.size(), txs.size());
  EXPECT_TRUE(rejects().empty());
}

}  // namespace lt_trading_thread_test
}  // namespace quovix::venues::lighter
