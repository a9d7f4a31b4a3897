// The private side over a real reactor against the loopback Deribit exchange, plain and TLS:
// the login and set-up requests in their order and the first reconcile round against the
// account the exchange holds, a token refreshed before it runs out, an order from the
// engine's ring acknowledged, filled and cancelled, a dropped private link (the REST cancels,
// a new login, the trade made meanwhile booked once by the fill replay), and the kill switch
// over REST signed with deri-hmac-sha256, accepted and refused.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "support/deribit_fake.hpp"
#include "support/eventually.hpp"
#include "support/ws_test_client.hpp"
#include "venues/deribit/deribit_md_rig.hpp"
#include "venues/deribit/deribit_venue.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::deribit {
namespace {

using md_rig::DeribitRig;
using md_rig::RigEvent;
using quovix::test::DeribitFake;
using quovix::test::DeribitFakeOptions;
using quovix::test::DeribitFakeTrade;
namespace vt = ::quovix::venues::test;

constexpr int64_t kE8 = 100'000'000;
constexpr uint32_t kPerp = 0;  // BTC-PERPETUAL: 10 USD a contract, tick 0.5
constexpr const char* kPerpName = "BTC-PERPETUAL";
constexpr const char* kKillPath = "/api/v2/private/cancel_all_by_instrument";
constexpr int64_t kRestingPrice = 40'000 * kE8;  // far below the book's 50,000

// One request the venue sent: its id as written (a number or the order's text) and method.
struct Sent {
  std::string id;
  std::string method;
  friend bool operator==(const Sent&, const Sent&) = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << s.id << " " << s.method << "}";
}

std::string dpt_member(const std::string& text, const std::string& key) {
  const std::string head = "\"" + key + "\":";
  std::size_t at = text.find(head);
  if (at == std::string::npos) return {};
  at += head.size();
  if (text[at] == '"') {
    const std::size_t end = text.find('"', at + 1);
    return text.substr(at + 1, end - at - 1);
  }
  const std::size_t end = text.find_first_of(",}", at);
  return text.substr(at, end - at);
}

// A client of the account that is not the venue: it leaves a resting order and a position
// behind before the venue logs in.
class DptSeeder {
 public:
  DptSeeder(const DeribitFake& fake, bool tls)
      : ws_(quovix::test::port_of(fake.ws_url()), tls, "/ws/api/v2") {}

  std::string call(const std::string& method, const std::string& members) {
    const std::string id = std::to_string(++next_);
    std::string params = "{" + members;
    if (!token_.empty()) params += ",\"access_token\":\"" + token_ + "\"";
    params += "}";
    EXPECT_TRUE(ws_.send_text(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method +
                              R"(","params":)" + params + "}"));
    for (int i = 0; i < 100; ++i) {
      const std::optional<std::string> f = ws_.next();
      if (!f) break;
      if (dpt_member(*f, "id") == id) return *f;
    }
    ADD_FAILURE() << "no reply to " << method;
    return {};
  }
  void use_token(std::string token) { token_ = std::move(token); }
  bool login() {
    token_ = dpt_member(
        call("public/auth", R"("grant_type":"client_credentials","client_id":"drb-test-id",)"
                            R"("client_secret":"drb-test-secret")"),
        "access_token");
    return !token_.empty();
  }

 private:
  quovix::test::WsTestClient ws_;
  std::string token_;
  int next_ = 0;
};

class DeribitPrivateLoopback : public ::testing::TestWithParam<bool> {
 protected:
  DeribitPrivateLoopback()
      : reactor(net::ReactorBackend::epoll), order_ring(make_msg_ring(1 << 20)) {
    (void)rig.add(kPerpName);
  }
  void TearDown() override {
    if (venue) venue->disconnect();
    venue.reset();
    (void)md_rig::rig_log();
  }

  void make_fake(DeribitFakeOptions o = {}) {
    o.tls = GetParam();
    fake = std::make_unique<DeribitFake>(std::move(o));
  }

  DeribitVenueConfig config() const {
    DeribitVenueConfig c = md_rig::rig_config();
    c.dry_run = false;
    c.api_key = "drb-test-id";
    c.api_secret = "drb-test-secret";
    c.ws_url = fake->ws_url();
    c.ws_private_url = fake->ws_url();
    c.rest_url = fake->rest_url();
    c.insecure_tls = GetParam();  // the fake's test certificate
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.request_timeout_ms = 3000;
    return c;
  }

  // A venue with the instrument's rules from the exchange, attached with the order ring,
  // subscribed; not connected.
  std::unique_ptr<DeribitVenue> build(DeribitVenueConfig c) {
    auto v = std::make_unique<DeribitVenue>(VenueId{0}, std::move(c));
    const VenueOutcome<Nothing> loaded = v->load_reference_data(*rig.table);
    EXPECT_TRUE(loaded.ok) << loaded.error;
    v->attach(&rig.symbols, rig.table.get(), &rig.md_w, &rig.ev_w, order_ring.get());
    const uint32_t ids[] = {kPerp};
    v->subscribe(ids, 1);
    return v;
  }

  // Connected, the private channel Live and the first reconcile and balance rounds done.
  void connect_settled(DeribitVenueConfig c) {
    venue = build(std::move(c));
    first_venue_conn = fake->ws().connections();
    venue->connect(reactor);
    ASSERT_TRUE(pump([&] {
      return private_links() == std::vector<int>{2} &&
             venue->reconcile_driver().rounds_completed() >= 1 &&
             venue->reconcile_driver().balance_rounds_published() >= 1;
    })) << md_rig::rig_log();
  }

  template <class F>
  bool pump(F done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return quovix::test::eventually(
        [&] {
          collect();
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        limit);
  }

  void collect() {
    for (RigEvent& e : md_rig::rig_drain(*rig.ev_ring)) seen.push_back(std::move(e));
    (void)md_rig::rig_drain(*rig.md_ring);
  }

  std::vector<RigEvent> of(EventType type, uint64_t client = 0) const {
    std::vector<RigEvent> out;
    for (const RigEvent& e : seen) {
      if (e.type() != static_cast<uint8_t>(type)) continue;
      if (client != 0 && e.at<uint64_t>(kAckClientIdAt) != client) continue;
      out.push_back(e);
    }
    return out;
  }

  // The private link's states as the engine heard them.
  std::vector<int> private_links() const {
    std::vector<int> out;
    for (const RigEvent& e : seen) {
      if (e.type() == 14 && e.bytes[65] == static_cast<uint8_t>(LinkClass::Private)) {
        out.push_back(e.bytes[64]);
      }
    }
    return out;
  }

  // The venue's connections to the exchange that logged in, in order.
  std::vector<std::size_t> private_conns() const {
    std::vector<std::size_t> out;
    for (std::size_t i = first_venue_conn; i < fake->ws().connections(); ++i) {
      const std::vector<std::string> t = texts(i);
      if (!t.empty() && dpt_member(t[0], "method") == "public/auth") out.push_back(i);
    }
    return out;
  }
  std::vector<std::string> texts(std::size_t conn) const {
    std::vector<std::string> out;
    for (const auto& f : fake->ws().frames(conn)) {
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }
  std::vector<Sent> sent(std::size_t conn) const {
    std::vector<Sent> out;
    for (const std::string& t : texts(conn)) {
      out.push_back({dpt_member(t, "id"), dpt_member(t, "method")});
    }
    return out;
  }

  void order(const OrderCommand& c) {
    ASSERT_TRUE(order_ring->try_push(&c));
    venue->drain_commands();
  }
  // A buy resting below the book, acknowledged; its venue order id.
  std::string rest_buy(uint64_t client, int64_t contracts) {
    order(vt::new_order(client, 0, 0, 0, kRestingPrice, contracts * kE8, kPerp));
    EXPECT_TRUE(pump([&] {
      return !of(EventType::OrderAck, client).empty() ||
             !of(EventType::OrderReject, client).empty();
    }));
    EXPECT_TRUE(of(EventType::OrderReject, client).empty());
    const std::vector<RigEvent> acks = of(EventType::OrderAck, client);
    if (acks.empty()) return {};
    return std::string(reinterpret_cast<const char*>(acks[0].bytes.data()) + kAckVenueIdAt,
                       acks[0].bytes[kAckVenueIdLenAt]);
  }

  std::size_t kill_calls(int status) const {
    std::size_t n = 0;
    for (const auto& c : fake->calls()) {
      if (c.method == "GET" && c.path == kKillPath && c.status == status &&
          c.params == std::string("instrument_name=") + kPerpName) {
        ++n;
      }
    }
    return n;
  }

  std::unique_ptr<DeribitFake> fake;
  net::Reactor reactor;
  DeribitRig rig;
  std::unique_ptr<MsgRing> order_ring;
  std::unique_ptr<DeribitVenue> venue;
  std::vector<RigEvent> seen;
  std::size_t first_venue_conn = 0;  // the exchange's connections before the venue's
};

std::string fill_text(const RigEvent& e, std::size_t at, std::size_t len_at) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data()) + at, e.bytes[len_at]);
}

TEST_P(DeribitPrivateLoopback, LogsInSetsUpAndReconcilesTheAccountItFinds) {
  make_fake();
  // The account already holds a resting order of ours and a position of 2 contracts.
  std::string resting_id;
  {
    DptSeeder seeder(*fake, GetParam());
    ASSERT_TRUE(seeder.login());
    resting_id = dpt_member(
        seeder.call("private/buy", R"("instrument_name":"BTC-PERPETUAL","amount":30,)"
                                   R"("type":"limit","price":40000,"label":"qv00000000000a")"),
        "order_id");
    ASSERT_FALSE(resting_id.empty());
    ASSERT_FALSE(dpt_member(seeder.call("private/buy", R"("instrument_name":"BTC-PERPETUAL",)"
                                                       R"("amount":20,"type":"market")"),
                            "order_id")
                     .empty());
  }
  ASSERT_EQ(fake->open_orders().size(), 1u);
  ASSERT_EQ(fake->position(kPerpName), 20 * kE8);

  ASSERT_NO_FATAL_FAILURE(connect_settled(config()));
  const std::vector<std::size_t> conns = private_conns();
  ASSERT_EQ(conns.size(), 1u);
  std::vector<Sent> got = sent(conns[0]);
  // The replay's queries (1000 on) come before the snapshot; the order of the rest is fixed.
  std::erase_if(got, [](const Sent& s) {
    return s.method == "private/get_user_trades_by_currency_and_time" || s.method == "public/test";
  });
  EXPECT_EQ(got, (std::vector<Sent>{{"1", "public/auth"},
                                    {"3", "public/set_heartbeat"},
                                    {"5", "private/enable_cancel_on_disconnect"},
                                    {"6", "private/subscribe"},
                                    {"100", "private/get_open_orders_by_currency"},
                                    {"200", "private/get_positions"},
                                    {"8", "private/get_account_summaries"}}));
  EXPECT_EQ(fake->auths(), 2u);  // the seeder's and the venue's
  // The venue's by client_signature, checked by the exchange; its secret never on the wire.
  EXPECT_EQ(fake->signature_auths(), 1u);
  const std::vector<std::string> login = texts(conns[0]);
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(dpt_member(login[0], "grant_type"), "client_signature") << login[0];
  for (const std::string& t : login) EXPECT_EQ(t.find("drb-test-secret"), std::string::npos) << t;
  EXPECT_EQ(fake->cancel_on_disconnect_links(), 1u);
  bool channels_held = false;
  for (const auto& c : fake->stream_connections()) {
    if (!c.open || !c.authed) continue;
    channels_held =
        c.channels == std::vector<std::string>{"user.orders.future.BTC.raw",
                                               "user.trades.future.BTC.raw", "user.portfolio.BTC"};
  }
  EXPECT_TRUE(channels_held);
  EXPECT_EQ(venue->reconcile_driver().rounds_failed(), 0u);

  // The round's block: the resting order under its label's id, the position in contracts.
  std::vector<RigEvent> block = of(EventType::ReconcileDone);
  ASSERT_EQ(block.size(), 4u);
  EXPECT_EQ(block[0].bytes[kReconcileSubtypeAt], kReconcileStart);
  EXPECT_EQ(block[1].bytes[kReconcileSubtypeAt], kReconcileOpenOrder);
  EXPECT_EQ(block[1].at<uint64_t>(kReconcileClientIdAt), 0xau);
  EXPECT_EQ(fill_text(block[1], kReconcileVenueIdAt, kReconcileVenueIdLenAt), resting_id);
  EXPECT_EQ(block[1].instrument(), kPerp);
  EXPECT_EQ(block[2].bytes[kReconcileSubtypeAt], kReconcilePosition);
  EXPECT_EQ(block[2].instrument(), kPerp);
  EXPECT_EQ(block[2].at<int64_t>(kReconcilePositionAt), 2 * kE8);
  EXPECT_EQ(block[3].bytes[kReconcileSubtypeAt], kReconcileEnd);
  // The balance round's BTC row is the exchange's balance after the taker fee.
  bool btc = false;
  for (const RigEvent& e : of(EventType::BalanceReport)) {
    if (fill_text(e, 104, 112) != "BTC") continue;
    btc = true;
    EXPECT_EQ(e.at<int64_t>(80), fake->balance("BTC"));
  }
  EXPECT_TRUE(btc);
}

TEST_P(DeribitPrivateLoopback, RefreshesTheTokenBeforeItRunsOutAndTradesOnTheNewOne) {
  DeribitFakeOptions o;
  o.token_lifetime_s = 30;
  make_fake(o);
  DeribitVenueConfig c = config();
  c.token_refresh_fraction = 0.25;  // due 7.5 s after the login
  ASSERT_NO_FATAL_FAILURE(connect_settled(c));
  const std::string first(venue->access_token());
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(pump([&] { return fake->refreshes() >= 1 && venue->access_token() != first; },
                   std::chrono::seconds(15)));
  const std::string second(venue->access_token());
  bool refresh_sent = false;
  for (const std::string& t : texts(private_conns().at(0))) {
    if (dpt_member(t, "method") == "public/auth" && dpt_member(t, "id") == "2") {
      refresh_sent = dpt_member(t, "grant_type") == "refresh_token";
    }
  }
  EXPECT_TRUE(refresh_sent);

  // Past the first token's life on the exchange's clock, within the second's (given at
  // least 7.5 s after the first).
  const int64_t first_ends = fake->token_expiry_ms(first);
  const int64_t second_ends = fake->token_expiry_ms(second);
  ASSERT_GT(first_ends, 0);
  ASSERT_GE(second_ends, first_ends + 7'000);
  fake->advance_clock(std::max<int64_t>(0, first_ends + 500 - fake->server_time_ms()));
  ASSERT_LT(fake->server_time_ms(), second_ends);
  DptSeeder other(*fake, GetParam());
  other.use_token(first);
  EXPECT_EQ(dpt_member(other.call("private/get_positions", R"("currency":"BTC")"), "code"),
            "13009");
  other.use_token(second);
  EXPECT_EQ(dpt_member(other.call("private/get_positions", R"("currency":"BTC")"), "code"), "");
  EXPECT_FALSE(rest_buy(0x101, 3).empty());
  EXPECT_EQ(fake->open_orders().size(), 1u);
  EXPECT_EQ(fake->auths(), 1u);  // never logged in again with the credentials
  EXPECT_EQ(private_links(), std::vector<int>{2});
}

TEST_P(DeribitPrivateLoopback, AnOrderFromTheRingIsAcknowledgedFilledOnceAndCancelled) {
  make_fake();
  ASSERT_NO_FATAL_FAILURE(connect_settled(config()));
  const std::string venue_id = rest_buy(0x101, 3);
  ASSERT_FALSE(venue_id.empty());
  const std::vector<quovix::test::DeribitFakeOrder> open = fake->open_orders();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].order_id, venue_id);
  EXPECT_EQ(open[0].label, "qv000000000101");
  EXPECT_EQ(open[0].amount, 30 * kE8);  // 3 contracts of 10 USD
  EXPECT_EQ(open[0].price, kRestingPrice);

  const DeribitFakeTrade t = fake->fill(kPerpName, "10");
  ASSERT_FALSE(t.trade_id.empty());
  ASSERT_TRUE(pump([&] { return !of(EventType::Fill, 0x101).empty(); }));
  // The cancel's event comes after every notification of the fill on the same link.
  order(vt::cancel(0x101, kPerp));
  ASSERT_TRUE(pump([&] { return !of(EventType::OrderCanceled, 0x101).empty(); }));
  EXPECT_TRUE(fake->open_orders().empty());

  const std::vector<RigEvent> fills = of(EventType::Fill, 0x101);
  ASSERT_EQ(fills.size(), 1u);
  const RigEvent& f = fills[0];
  EXPECT_EQ(f.bytes.size(), kFillEventBytes);
  EXPECT_EQ(
      fill_text(f, offsetof(FillEvent, venue_order_id), offsetof(FillEvent, venue_order_id_len)),
      venue_id);
  EXPECT_EQ(fill_text(f, offsetof(FillEvent, execution_id), offsetof(FillEvent, execution_id_len)),
            t.trade_id);
  EXPECT_EQ(f.at<int64_t>(offsetof(FillEvent, price)), kRestingPrice);
  EXPECT_EQ(f.at<int64_t>(offsetof(FillEvent, qty)), 1 * kE8);
  EXPECT_EQ(f.at<int64_t>(offsetof(FillEvent, cumulative)), 1 * kE8);
  EXPECT_EQ(f.at<int64_t>(offsetof(FillEvent, remaining)), 2 * kE8);
  EXPECT_EQ(f.bytes[offsetof(FillEvent, side)], 0);
  EXPECT_EQ(f.bytes[offsetof(FillEvent, liquidity)], static_cast<uint8_t>(FillLiquidity::Maker));
  EXPECT_TRUE(of(EventType::OrderReject).empty());
  EXPECT_TRUE(of(EventType::CancelReject).empty());
  EXPECT_EQ(venue->order_table().find(0x101), nullptr);
}

TEST_P(DeribitPrivateLoopback, ALostPrivateLinkCancelsOverRestComesBackAndReplaysTheMissedTrade) {
  make_fake();
  DeribitVenueConfig c = config();
  // Only the venue's own cancels can take the order off the book.
  c.cancel_on_disconnect = 0;
  ASSERT_NO_FATAL_FAILURE(connect_settled(c));
  ASSERT_FALSE(rest_buy(0x201, 3).empty());
  const uint64_t rounds = venue->reconcile_driver().rounds_completed();

  const DeribitFakeTrade missed = fake->missed_fill(kPerpName, "10");
  ASSERT_FALSE(missed.trade_id.empty());
  ASSERT_TRUE(pump([&] { return private_links() == std::vector<int>{2, 0}; }));
  ASSERT_TRUE(pump([&] { return fake->open_orders().empty() && kill_calls(200) >= 1; }));
  EXPECT_EQ(fake->disconnect_cancels(), 0u);

  // A new login, the channel Live again, and a round that replays what was missed.
  ASSERT_TRUE(pump([&] {
    return private_links() == std::vector<int>{2, 0, 2} &&
           venue->reconcile_driver().rounds_completed() > rounds &&
           !of(EventType::Fill, 0x201).empty();
  })) << md_rig::rig_log();
  EXPECT_EQ(fake->auths(), 2u);
  EXPECT_EQ(private_conns().size(), 2u);

  // Another round replays the window again: the trade stays booked once.
  const uint64_t after = venue->reconcile_driver().rounds_completed();
  venue->request_reconcile();
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() > after; }));
  const std::vector<RigEvent> fills = of(EventType::Fill, 0x201);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(
      fill_text(fills[0], offsetof(FillEvent, execution_id), offsetof(FillEvent, execution_id_len)),
      missed.trade_id);
  EXPECT_EQ(fills[0].at<int64_t>(offsetof(FillEvent, qty)), 1 * kE8);
  EXPECT_EQ(fills[0].at<int64_t>(offsetof(FillEvent, price)), kRestingPrice);
  EXPECT_EQ(venue->status_counts().replayed_fills, 1);
  // The exchange no longer holds the order: the rounds since the return drop its shadow.
  EXPECT_EQ(venue->order_table().find(0x201), nullptr);
  const std::vector<RigEvent> blocks = of(EventType::ReconcileDone);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back().bytes[kReconcileSubtypeAt], kReconcileEnd);
  EXPECT_NE(blocks[blocks.size() - 2].bytes[kReconcileSubtypeAt], kReconcileOpenOrder);
}

TEST_P(DeribitPrivateLoopback, TheKillSwitchCancelsEveryOrderOverRestAndFailsWhenRefused) {
  make_fake();
  ASSERT_NO_FATAL_FAILURE(connect_settled(config()));
  ASSERT_FALSE(rest_buy(0x301, 1).empty());
  ASSERT_FALSE(rest_buy(0x302, 2).empty());
  ASSERT_EQ(fake->open_orders().size(), 2u);

  // The same account under a wrong secret: the exchange refuses its signature.
  DeribitVenueConfig wrong = config();
  wrong.api_secret = "drb-wrong-secret";
  {
    std::unique_ptr<DeribitVenue> refused = build(wrong);
    EXPECT_FALSE(refused->cancel_all());
  }
  EXPECT_EQ(kill_calls(401), 1u);
  EXPECT_EQ(fake->open_orders().size(), 2u);

  EXPECT_TRUE(venue->cancel_all());
  EXPECT_EQ(kill_calls(200), 1u);
  EXPECT_TRUE(fake->open_orders().empty());
  for (const auto& o : fake->orders()) {
    SCOPED_TRACE(o.label);
    EXPECT_EQ(o.order_state, "cancelled");
  }
  // The private channel tells the engine of each.
  EXPECT_TRUE(pump([&] {
    return of(EventType::OrderCanceled, 0x301).size() == 1 &&
           of(EventType::OrderCanceled, 0x302).size() == 1;
  }));
}

INSTANTIATE_TEST_SUITE_P(DeribitPrivateStreams, DeribitPrivateLoopback, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Tls" : "Plain");
                         });

}  // namespace
}  // namespace quovix::venues::deribit
