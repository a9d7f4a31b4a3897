// The Gemini venue trading over a real reactor against the loopback Gemini exchange, plain
// and TLS: the order socket's upgrade is signed (and a wrong secret refused), both account
// streams are subscribed and the channel goes Live; an order from the engine is placed,
// acknowledged, filled and cancelled with each event once; the order socket dropped asks
// the venue to cancel the session over REST and comes back Live.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "support/eventually.hpp"
#include "support/gemini_fake.hpp"
#include "support/log_capture.hpp"
#include "support/tls_test_util.hpp"
#include "support/venue_rig.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/signing.hpp"
#include "venues/paper_test_support.hpp"

namespace quovix::venues::gemini {
namespace {

using quovix::test::GeminiFake;
using quovix::test::GeminiFakeOptions;
using quovix::test::GeminiLinkRole;

constexpr int64_t kGttE8 = 100'000'000;

GeminiFakeOptions gtt_fake_options(bool tls) {
  GeminiFakeOptions o;
  o.tls = tls;
  o.cross_fills = false;  // only the test fills
  return o;
}

struct GttEvent {
  int type = 0;
  uint64_t client = 0;
  int64_t qty = 0;  // a fill's
};

class GeminiTradingThread : public ::testing::TestWithParam<bool> {
 protected:
  GeminiTradingThread()
      : fake(gtt_fake_options(GetParam())),
        reactor(net::ReactorBackend::epoll),
        rings(1 << 22),
        order_ring(make_msg_ring(1 << 16)) {
    const uint32_t id = rings.add("BTCUSD", 0, kGttE8 / 100);
    Instrument& in = rings.table->instruments[id];
    in.flags = kInstrumentEnabled;
    in.asset_class = AssetClass::Spot;
    std::memcpy(in.base, "BTC", 3);
    in.base_len = 3;
    std::memcpy(in.quote, "USD", 3);
    in.quote_len = 3;
    (void)::quovix::test::drain_log();
  }
  ~GeminiTradingThread() override {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)::quovix::test::drain_log();
  }

  // key_check: the session thread's start-up key check first, its answer in key_check_error.
  void make(const std::string& secret, bool cancel_on_loss = true, bool key_check = false) {
    GeminiVenueConfig c;
    c.cancel_on_order_channel_loss = cancel_on_loss;
    c.name = "gm";
    c.dry_run = false;
    c.api_key = "account-gmfaketestkey";
    c.api_secret = secret;
    c.ws_url = fake.ws_url();
    c.ws_api_url = fake.ws_url();
    c.rest_url = fake.rest_url();
    c.insecure_tls = GetParam();  // the fake's test certificate
    c.backoff_start_ms = 20;
    c.backoff_max_ms = 100;
    c.orders_per_second = 0;
    c.state_dir = state_dir.path().string();
    venue = std::make_unique<GeminiVenue>(VenueId{0}, std::move(c));
    if (key_check) key_check_error = venue->check_account(false);
    venue->attach(&rings.symbols, rings.table.get(), &rings.md_w, &rings.ev_w, order_ring.get());
    const uint32_t ids[] = {0};
    venue->subscribe(ids, 1);
    venue->connect(reactor);
  }
  // The session's stop: the venue disconnected and gone.
  void stop() {
    venue->disconnect();
    venue.reset();
    reactor.poll(0);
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

  const std::vector<GttEvent>& events() {
    for (const quovix::test::RigEvent& r : quovix::test::rig_drain(*rings.ev_ring)) {
      if (r.type() < 5 || r.type() > 10) continue;
      seen.push_back({r.type(), r.at<uint64_t>(64), r.type() == 9 ? r.at<int64_t>(168) : 0});
    }
    return seen;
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
  static std::string cloid(uint64_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "qv%012llx", static_cast<unsigned long long>(id));
    return text;
  }
  const quovix::test::GeminiStreamConn* order_conn() {
    conns = fake.stream_connections();
    for (const auto& c : conns) {
      if (c.open && c.role == GeminiLinkRole::Order) return &c;
    }
    return nullptr;
  }

  GeminiFake fake;
  quovix::test::TempDir state_dir;  // the session epoch's directory: the key's floor
  std::string key_check_error = "not run";
  net::Reactor reactor;
  quovix::test::VenueRig rings;
  std::unique_ptr<MsgRing> order_ring;
  std::unique_ptr<GeminiVenue> venue;
  std::vector<GttEvent> seen;
  std::vector<quovix::test::GeminiStreamConn> conns;
};

TEST_P(GeminiTradingThread, SignedStreamsGoLiveAndAnOrderIsAckedFilledAndCancelledOnce) {
  make("gmfaketestsecret");
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  // The link is live once the order channel answers; the balances subscription may reach
  // the exchange a moment later.
  ASSERT_TRUE(pump([&] {
    const auto* c = order_conn();
    return c != nullptr && c->channels.size() >= 2;
  })) << ::quovix::test::drain_log();
  const auto* oc = order_conn();
  ASSERT_NE(oc, nullptr);
  EXPECT_TRUE(oc->cancel_on_disconnect);
  EXPECT_EQ(oc->channels, (std::vector<std::string>{"orders@account", "balances@account"}));
  EXPECT_EQ(fake.upgrades_refused(), 0u);
  ASSERT_TRUE(pump([&] { return venue->balances_streamed(); }));
  // The start-up sweep replays the account's trades first; a fill made before it ends comes
  // both from that replay and from the order stream (the engine keeps one).
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() >= 1; }))
      << ::quovix::test::drain_log();

  // A buy well under the book rests.
  const uint64_t id = 0x1234;
  OrderCommand buy = venues::test::new_order(id, 0, 0, 0, 60000 * kGttE8, kGttE8 / 1000, 0);
  buy.head.venue = 0;
  send(buy);
  ASSERT_TRUE(pump([&] { return count(5, id) == 1; })) << ::quovix::test::drain_log();
  ASSERT_EQ(fake.open_orders().size(), 1u);
  EXPECT_EQ(fake.open_orders()[0].client_order_id, cloid(id));
  const OrderShadow* s = venue->shadows().find(id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->venue_id(), std::to_string(fake.open_orders()[0].id));

  // Half of it fills on the venue.
  ASSERT_NE(fake.fill(cloid(id), kGttE8 / 2000).tid, 0u);
  ASSERT_TRUE(pump([&] { return count(9, id) == 1; })) << ::quovix::test::drain_log();
  for (const GttEvent& e : events()) {
    if (e.type == 9) {
      EXPECT_EQ(e.qty, kGttE8 / 2000);
    }
  }

  OrderCommand stop = venues::test::cancel(id, 0);
  stop.head.venue = 0;
  send(stop);
  ASSERT_TRUE(pump([&] { return count(7, id) == 1; })) << ::quovix::test::drain_log();
  EXPECT_TRUE(fake.open_orders().empty());
  EXPECT_EQ(venue->shadows().find(id), nullptr);
  // Nothing comes twice.
  for (int i = 0; i < 50; ++i) reactor.poll(2);
  EXPECT_EQ(count(5, id), 1);
  EXPECT_EQ(count(9, id), 1);
  EXPECT_EQ(count(7, id), 1);
  EXPECT_EQ(venue->order_counters().orders_sent, 1u);
  EXPECT_EQ(venue->order_counters().cancels_sent, 1u);
}

TEST_P(GeminiTradingThread, ADroppedOrderSocketCancelsTheSessionAndComesBackLive) {
  make("gmfaketestsecret");
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  const std::size_t upgrades = fake.count_calls("GET", "/", {"auth=1"});
  fake.drop_links(GeminiLinkRole::Order);
  ASSERT_TRUE(pump([&] { return venue->order_link() != 2; }));
  ASSERT_TRUE(pump([&] { return fake.count_calls("POST", "/v1/order/cancel/session") >= 1; }))
      << ::quovix::test::drain_log();
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  // A fresh signature with a fresh nonce on the new upgrade.
  EXPECT_GT(fake.count_calls("GET", "/", {"auth=1"}), upgrades);
  const std::string text = ::quovix::test::drain_log();
  EXPECT_EQ(fake.nonces_refused(), 0u) << text;
  EXPECT_NE(text.find("gm: order channel lost"), std::string::npos);
  // Orders go out again.
  OrderCommand buy = venues::test::new_order(77, 0, 0, 0, 60000 * kGttE8, kGttE8 / 1000, 0);
  buy.head.venue = 0;
  send(buy);
  ASSERT_TRUE(pump([&] { return count(5, 77) == 1; })) << ::quovix::test::drain_log();
}

// After a lost order socket the venue cancels the session, upgrades again, reconciles and
// replays: each signed request takes one nonce of the window, taken when it is written. A
// request that took two would leave a burst like this one waiting seconds for room.
TEST_P(GeminiTradingThread, EachSignedRequestAfterALostOrderSocketTakesOneNonce) {
  make("gmfaketestsecret");
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  ASSERT_TRUE(pump([&] { return venue->rest_open() == 0 && venue->rest_held() == 0; }));
  // Nonces well ahead of the clock step by one: the count below is exact.
  NonceClock& clock = venue->nonce_clock();
  while (clock.room_at(clock.wall_now_ms()) > 12) ASSERT_NE(clock.next_nonce(), 0);
  const auto signed_calls = [&] {
    std::size_t n = 0;
    for (const auto& c : fake.calls()) {
      n += c.method == "POST" || (c.method == "GET" && c.params == "auth=1") ? 1 : 0;
    }
    return n;
  };
  const int64_t before = clock.last_nonce();
  const std::size_t calls_before = signed_calls();
  const std::size_t reads = fake.count_calls("POST", "/v1/orders");
  fake.drop_links(GeminiLinkRole::Order);
  ASSERT_TRUE(pump([&] { return venue->order_link() != 2; }));
  ASSERT_TRUE(pump([&] {
    return venue->order_link() == 2 && fake.count_calls("POST", "/v1/orders") > reads &&
           venue->rest_open() == 0 && venue->rest_held() == 0;
  })) << ::quovix::test::drain_log();
  const std::size_t signed_now = signed_calls() - calls_before;
  EXPECT_GE(signed_now, 3u) << "cancel/session, the upgrade, /v1/orders";
  // Never more nonces than requests. One request (a heartbeat) may have taken its nonce
  // before the snapshot and reached the fake after it.
  const int64_t taken = clock.last_nonce() - before;
  EXPECT_LE(taken, static_cast<int64_t>(signed_now));
  EXPECT_GE(taken + 1, static_cast<int64_t>(signed_now));
  EXPECT_EQ(fake.last_nonce(), clock.last_nonce());
  EXPECT_EQ(fake.nonces_refused(), 0u);
}

// The order socket lost with two resting orders and the nonce window spent: the engine's
// cancels of them wait for the session's cancel/session, whose reply tells the engine both
// are cancelled before the socket is back. A REST cancel of each would follow the new
// upgrade a second apart, and quoting would resume against orders the engine still counts.
TEST_P(GeminiTradingThread, TheSessionCancelSettlesTheLostSessionsOrdersBeforeTheSocketIsBack) {
  make("gmfaketestsecret");
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  ASSERT_TRUE(pump([&] { return venue->reconcile_driver().rounds_completed() >= 1; }))
      << ::quovix::test::drain_log();
  const uint64_t ids[] = {0x51, 0x52};
  for (const uint64_t id : ids) {
    OrderCommand buy = venues::test::new_order(id, 0, 0, 0, 60000 * kGttE8, kGttE8 / 1000, 0);
    buy.head.venue = 0;
    send(buy);
  }
  ASSERT_TRUE(pump([&] { return count(5, ids[0]) == 1 && count(5, ids[1]) == 1; }))
      << ::quovix::test::drain_log();
  ASSERT_TRUE(pump([&] { return venue->rest_open() == 0 && venue->rest_held() == 0; }));
  NonceClock& clock = venue->nonce_clock();
  while (clock.room_at(clock.wall_now_ms()) > 0) ASSERT_NE(clock.next_nonce(), 0);
  fake.drop_links(GeminiLinkRole::Order);
  ASSERT_TRUE(pump([&] { return venue->order_link() != 2; }));
  // What the engine does when the private link goes down.
  for (const uint64_t id : ids) {
    OrderCommand stop = venues::test::cancel(id, 0);
    stop.head.venue = 0;
    send(stop);
  }
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  EXPECT_EQ(count(7, ids[0]), 1);
  EXPECT_EQ(count(7, ids[1]), 1);
  EXPECT_EQ(venue->shadows().find(ids[0]), nullptr);
  EXPECT_EQ(venue->shadows().find(ids[1]), nullptr);
  EXPECT_TRUE(fake.open_orders().empty());
  EXPECT_EQ(fake.count_calls("POST", "/v1/order/cancel"), 0u);
  EXPECT_EQ(fake.nonces_refused(), 0u);
}

// One key signs on two sockets and the venue refuses a nonce below one it has seen: the
// upgrade waits for the REST request out, and a REST request made while it waits goes only
// once the upgrade is answered.
TEST_P(GeminiTradingThread, TheUpgradeAndRestNeverOverlapTheirNonces) {
  make("gmfaketestsecret", false);
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  ASSERT_TRUE(pump([&] { return venue->rest_open() == 0; }));
  fake.delay_next("POST", "/v1/balances", 1, 600);
  int first_status = 0;
  bool parked_at_first = false;
  ASSERT_TRUE(venue->rest_post(make_rest_request("/v1/balances", 0), [&](const net::HttpResponse& r) {
    first_status = r.status;
    parked_at_first = venue->order_upgrade_parked();
  }));
  fake.drop_links(GeminiLinkRole::Order);
  ASSERT_TRUE(pump([&] { return venue->order_upgrade_parked() || first_status != 0; }))
      << ::quovix::test::drain_log();
  ASSERT_EQ(first_status, 0) << "the delay ran out before the reconnect";
  int second_status = 0;
  bool parked_at_second = true;
  ASSERT_TRUE(venue->rest_post(make_rest_request("/v1/balances", 0), [&](const net::HttpResponse& r) {
    second_status = r.status;
    parked_at_second = venue->order_upgrade_parked();
  }));
  EXPECT_EQ(venue->rest_held(), 1u);
  ASSERT_TRUE(pump([&] { return second_status != 0; })) << ::quovix::test::drain_log();
  EXPECT_EQ(first_status, 200);
  EXPECT_EQ(second_status, 200);
  EXPECT_TRUE(parked_at_first) << "no upgrade signed while a request was out";
  EXPECT_FALSE(parked_at_second);
  EXPECT_EQ(venue->rest_held(), 0u);
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; }));
  EXPECT_EQ(fake.nonces_refused(), 0u);
  EXPECT_EQ(fake.upgrades_refused(), 0u);
}

// A burst of signed requests within one second against an exchange that takes nonces in
// Unix seconds within 30 s of its clock: each nonce above the last, none more than 25 s
// ahead; what the window cannot hold waits in the venue's held posts for the next second.
TEST_P(GeminiTradingThread, ManySignedRequestsWithinOneSecondRiseInsideTheWindow) {
  make("gmfaketestsecret", false);
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  ASSERT_TRUE(pump([&] { return venue->rest_open() == 0; }));
  // A burst before this one left two nonces of the window.
  NonceClock& clock = venue->nonce_clock();
  while (clock.room_at(clock.wall_now_ms()) > 2) ASSERT_NE(clock.next_nonce(), 0);
  struct Answer {
    int status = 0;
    int64_t nonce = 0;     // the exchange's last accepted nonce as the reply came
    int64_t server_s = 0;  // its clock then
  };
  constexpr int kBurst = 5;
  std::vector<Answer> answers;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(venue->rest_post(make_rest_request("/v1/balances", 0),
                                 [&](const net::HttpResponse& r) {
                                   answers.push_back({r.status, fake.last_nonce(),
                                                      fake.server_time_ms() / 1000});
                                 }));
  }
  EXPECT_GE(venue->rest_held(), 1u) << "the window had room for two only";
  ASSERT_TRUE(pump([&] { return answers.size() == kBurst; })) << ::quovix::test::drain_log();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_LE(answers[i].nonce - answers[i].server_s, NonceClock::kAheadS);
    EXPECT_GE(answers[i].nonce, answers[i].server_s - 30);
    if (i > 0) {
      EXPECT_GT(answers[i].nonce, answers[i - 1].nonce);
    }
  }
  EXPECT_EQ(fake.nonces_refused(), 0u);
  EXPECT_EQ(venue->rest_held(), 0u);
}

TEST_P(GeminiTradingThread, AWrongSecretIsRefusedAtTheUpgrade) {
  make("not-the-secret");
  ASSERT_TRUE(pump([&] { return fake.upgrades_refused() >= 1; })) << ::quovix::test::drain_log();
  for (int i = 0; i < 20; ++i) reactor.poll(2);
  EXPECT_NE(venue->order_link(), 2);
  // The retries (a jittered back-off) are refused the same way: none ever subscribes.
  for (const auto& c : fake.stream_connections()) {
    if (c.role != GeminiLinkRole::Order) continue;
    EXPECT_TRUE(c.channels.empty()) << c.target;
    EXPECT_EQ(c.requests, 0u);
  }
}

// A busy session stops with its nonces well ahead of the clock (lost order sockets run them
// ahead) and the next starts at once with the same key against the same exchange, which
// remembers the key's last nonce: the start goes on above it, so the exchange takes its
// key check and its upgrade.
TEST_P(GeminiTradingThread, ARestartWithinTheLastSessionsLeadStartsAboveItsNonces) {
  make("gmfaketestsecret", true, true);
  ASSERT_EQ(key_check_error, "");
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  ASSERT_TRUE(pump([&] { return venue->rest_open() == 0 && venue->rest_held() == 0; }));
  NonceClock& clock = venue->nonce_clock();
  while (clock.room_at(clock.wall_now_ms()) > 8) ASSERT_NE(clock.next_nonce(), 0);
  const std::size_t upgrades = fake.count_calls("POST", "/v1/orders");
  fake.drop_links(GeminiLinkRole::Order);
  ASSERT_TRUE(pump([&] { return venue->order_link() != 2; }));
  ASSERT_TRUE(pump([&] {
    return venue->order_link() == 2 && fake.count_calls("POST", "/v1/orders") > upgrades &&
           venue->rest_open() == 0 && venue->rest_held() == 0;
  })) << ::quovix::test::drain_log();
  const int64_t last = fake.last_nonce();
  ASSERT_GT(last, NonceClock::wall_ms() / 1000 + 10) << "the session ran its nonces ahead";
  stop();

  make("gmfaketestsecret", true, true);
  EXPECT_EQ(key_check_error, "");
  EXPECT_FALSE(venue->start_refused());
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  EXPECT_GT(fake.last_nonce(), last);
  EXPECT_EQ(fake.nonces_refused(), 0u);
}

// The key's floor file is cut under a running session: the next signature does not kill
// the process, the tick's look stops the venue through its kill road, and the kill switch's
// session cancel still signs a nonce above every one the session sent, which the exchange
// takes.
TEST_P(GeminiTradingThread, AFloorFileCutUnderTheSessionStopsTheVenueAndTheKillStillSigns) {
  make("gmfaketestsecret", true, true);
  ASSERT_EQ(key_check_error, "");
  ASSERT_TRUE(pump([&] { return venue->order_link() == 2; })) << ::quovix::test::drain_log();
  ASSERT_TRUE(pump([&] { return venue->rest_open() == 0 && venue->rest_held() == 0; }));
  NonceClock& clock = venue->nonce_clock();
  while (clock.room_at(clock.wall_now_ms()) > 8) ASSERT_NE(clock.next_nonce(), 0);
  const int64_t taken = clock.last_nonce();
  ASSERT_EQ(::truncate(std::string(venue->nonce_floor_path()).c_str(), 0), 0);
  EXPECT_EQ(clock.next_nonce(), 0) << "nothing is taken from a cut page";  // SIGBUS before
  ASSERT_TRUE(pump([&] { return venue->fatal(); })) << ::quovix::test::drain_log();
  const std::string log = ::quovix::test::drain_log();
  EXPECT_NE(log.find("gm: key floor file " + std::string(venue->nonce_floor_path()) +
                     " was cut short under the session"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("gm: asking the engine to kill this venue (VenueFatal)"), std::string::npos)
      << log;
  EXPECT_GE(clock.last_nonce(), taken);
  venue->set_kill_sleep_for_test([&](int64_t ms) { clock.shift_wall_for_test(ms); });
  EXPECT_TRUE(venue->cancel_all()) << ::quovix::test::drain_log();
  EXPECT_GT(fake.last_nonce(), taken);
  EXPECT_EQ(fake.nonces_refused(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, GeminiTradingThread, ::testing::Values(false, true));

}  // namespace
}  // namespace quovix::venues::gemini
