// The Coinbase Exchange venue's user channel driven as its connection would drive it: the
// signed subscriptions, the link states with the reconcile rounds and balance subscriptions
// they start, the cancel of every product's orders when the channel is lost, refusals and
// malformed frames, and the order and balance events with what they do to the shadows, the
// order ids, the marks and the engine's ring.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/asset_balances.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/cbx_rig.hpp"
#include "venues/coinbase/coinbase_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::RigEvent;

constexpr int64_t kCutWallMs = 1'700'000'000'123;
constexpr int64_t kCutMono = 5'000'000'000'000;
constexpr int64_t kCutOne = 100'000'000;  // 1.0 in 1e-8 units

// The members ws_auth_fields appends for the rig's key at the rig's clock.
std::string cut_auth_tail() {
  const std::string ts = std::to_string(kCutWallMs / 1000);
  return R"(,"signature":")" + cbx_signature("secret-bytes", ts + "GET/users/self/verify") +
         R"(","key":"key-1","passphrase":"pass-1","timestamp":")" + ts + R"("})";
}

std::string cut_received(uint64_t n, const char* size, const char* product = "BTC-USD") {
  return R"({"type":"received","time":"2024-03-01T12:00:00.123456Z","product_id":")" +
         std::string(product) + R"(","sequence":10,"order_id":")" + cbx_uuid(n) + R"(","size":")" +
         size + R"(","price":"100.5","side":"buy","order_type":"limit",)" + R"("client_oid":")" +
         cbx_oid(n) + R"("})";
}

// A "received" whose client_oid is not of this system's form.
std::string cut_foreign_received() {
  std::string s = cut_received(1, "1");
  s.replace(s.find("71760000"), 8, "12345678");
  return s;
}

std::string cut_match(uint64_t maker, uint64_t taker, const char* size, const char* price,
                      const char* side, uint64_t trade_id) {
  return R"({"type":"match","trade_id":)" + std::to_string(trade_id) +
         R"(,"sequence":11,"maker_order_id":")" + cbx_uuid(maker) + R"(","taker_order_id":")" +
         cbx_uuid(taker) + R"(","time":"2024-03-01T12:00:01.5Z","product_id":"BTC-USD","size":")" +
         size + R"(","price":")" + price + R"(","side":")" + side +
         R"(","maker_fee_rate":"0.004","taker_fee_rate":"0.006"})";
}

std::string cut_done(uint64_t n, const char* reason, const char* cancel_reason = nullptr) {
  std::string s = R"({"type":"done","time":"2024-03-01T12:00:02Z","product_id":"BTC-USD",)"
                  R"("sequence":12,"order_id":")" +
                  cbx_uuid(n) + R"(","reason":")" + reason +
                  R"(","side":"buy","remaining_size":"0")";
  if (cancel_reason != nullptr) s += std::string(R"(,"cancel_reason":")") + cancel_reason + '"';
  return s + "}";
}

struct CutOptions {
  bool dry_run = false;
  bool cancel_on_loss = true;
  std::string rest_url = "http://127.0.0.1:9";
};

// A venue with a usable key over BTC-USD and ETH-USD (both subscribed) and SOL-USD of
// another venue, with fixed clocks and its user texts recorded.
struct CutRig {
  explicit CutRig(CutOptions o = {}) {
    (void)cbx_add_usd(rings, "BTC-USD", "BTC");
    (void)cbx_add_usd(rings, "ETH-USD", "ETH");
    (void)rings.add("SOL-USD", 1);
    CoinbaseVenueConfig c = cbx_keyed_config(o.rest_url);
    c.dry_run = o.dry_run;
    c.cancel_on_order_channel_loss = o.cancel_on_loss;
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([] { return kCutWallMs; }, [this] { return mono; });
    rings.attach(*venue);
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    venue->record_user_sends_for_test(&sends);
    (void)drain_log();
  }
  ~CutRig() {
    venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }
  void frame(std::string_view text) {
    std::string buffer(text);
    buffer.append(64, '\0');
    venue->on_user_text(std::string_view(buffer.data(), text.size()), mono);
  }
  // Order n as order entry leaves it: a shadow and a mark of its request.
  void order(uint64_t n, int64_t qty) {
    ExShadow s;
    s.key = n;
    s.quantity = qty;
    ASSERT_NE(venue->shadows().put(s), nullptr);
    venue->marks().note_sent(n, mono);
  }
  std::vector<RigEvent> events() { return quovix::test::rig_drain(*rings.ev_ring); }
  // The private link states (role 1) told to the engine since the last call.
  std::vector<int> links() {
    std::vector<int> out;
    for (const auto& e : events()) {
      if (e.type() != static_cast<uint8_t>(EventType::LinkState)) continue;
      EXPECT_EQ(e.at<uint8_t>(offsetof(LinkStateEvent, link_class)), 1);
      out.push_back(static_cast<int>(e.at<LinkState>(offsetof(LinkStateEvent, state))));
    }
    return out;
  }
  void fill_ring() {
    alignas(8) uint8_t e[128] = {};
    e[0] = 128;
    e[4] = 12;  // a timer event: nothing the tests look for
    while (rings.ev_w.push(e)) {
    }
  }

  int64_t mono = kCutMono;
  net::Reactor reactor{net::ReactorBackend::epoll};
  quovix::test::VenueRig rings;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
  std::vector<std::string> sends;
};

std::string cut_venue_text(const RigEvent& e, std::size_t at, std::size_t len_at) {
  return std::string(reinterpret_cast<const char*>(&e.bytes[at]), e.bytes[len_at]);
}

TEST(CbxUser, AnOpenSessionSendsTheSignedUserSubscriptionForEveryProduct) {
  CutRig rig;
  rig.venue->on_user_open();
  ASSERT_EQ(rig.sends.size(), 1u);
  EXPECT_EQ(rig.sends[0], R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],)"
                          R"("channels":["user","heartbeat"])" +
                              cut_auth_tail());
  // No session to write on.
  EXPECT_EQ(count_of(drain_log(), "g: could not subscribe the user channel"), 1u);
}

TEST(CbxUser, TheLinkStatesStartTheRoundsAndTheBalanceSubscription) {
  CutRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  ReconcileDriver& d = v.reconcile_driver();
  d.set_enabled(true);
  v.set_account_ids_for_test({"acc-1", "acc-2"});
  const std::string balance = R"({"type":"subscribe","channels":[{"name":"balance",)"
                              R"("account_ids":["acc-1","acc-2"]}])" +
                              cut_auth_tail();
  for (uint8_t s = 1; s <= 6; ++s) v.on_user_state(s);
  EXPECT_TRUE(rig.links().empty());
  EXPECT_FALSE(v.user_channel_up());
  EXPECT_TRUE(rig.sends.empty());
  v.publish_status();
  EXPECT_EQ(v.read_status().user_state, kLinkConnecting);

  v.on_user_state(7);
  EXPECT_EQ(rig.links(), std::vector<int>{2});
  EXPECT_TRUE(v.user_seen_open());
  EXPECT_TRUE(v.user_channel_up());
  // No REST channel: the start-up sweep could not be asked for and keeps its reason.
  EXPECT_EQ(d.rounds_failed(), 1u);
  EXPECT_EQ(d.retry_reason(), kReconcileStartupSweep);
  // The balance subscription is tried at once; there is no session to take it.
  ASSERT_EQ(rig.sends.size(), 1u);
  EXPECT_EQ(rig.sends[0], balance);
  std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: user channel -> Live"), 1u);
  EXPECT_EQ(count_of(log, "g: could not subscribe the balance channel"), 1u);

  // A silence and its end tell no one; the status shows it live, the subscription is
  // tried again.
  v.on_user_state(8);
  EXPECT_EQ(v.user_link(), kLinkStale);
  EXPECT_TRUE(v.user_channel_up());
  v.publish_status();
  EXPECT_EQ(v.read_status().user_state, kLinkLive);
  EXPECT_EQ(v.read_status().order_state, kLinkLive);
  v.on_user_state(7);
  EXPECT_TRUE(rig.links().empty());
  EXPECT_EQ(d.rounds_failed(), 1u);
  EXPECT_EQ(rig.sends.size(), 2u);
  log = drain_log();
  EXPECT_EQ(count_of(log, "-> Live"), 0u);

  // A loss from Live or Stale is told once; the way back up says nothing until Live.
  v.on_user_state(8);
  v.on_user_state(10);
  v.on_user_state(1);
  v.on_user_state(0);
  EXPECT_EQ(rig.links(), std::vector<int>{0});
  EXPECT_EQ(count_of(drain_log(), "g: user channel lost"), 1u);
  v.publish_status();
  EXPECT_EQ(v.read_status().user_state, kLinkDown);
  EXPECT_EQ(v.read_status().order_state, kLinkDown);
  // Live after a loss repairs what the gap hid with an ordinary round.
  v.on_user_state(7);
  EXPECT_EQ(rig.links(), std::vector<int>{2});
  EXPECT_EQ(d.rounds_failed(), 2u);
  EXPECT_EQ(d.retry_reason(), kReconcileOrdinary);
  EXPECT_EQ(rig.sends.size(), 3u);
  // Live to Connecting is a loss too.
  v.on_user_state(2);
  EXPECT_EQ(rig.links(), std::vector<int>{0});
  EXPECT_FALSE(v.user_channel_up());
}

TEST(CbxUser, WithoutAccountIdsOrADriverTheFirstLiveAsksNothing) {
  CutRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  v.on_user_state(7);
  EXPECT_TRUE(v.user_seen_open());
  EXPECT_EQ(v.reconcile_driver().rounds_failed(), 0u);
  EXPECT_EQ(v.reconcile_driver().retry_reason(), 0);
  EXPECT_TRUE(rig.sends.empty());
  EXPECT_EQ(count_of(drain_log(), "balance channel"), 0u);
}

TEST(CbxUser, ALostChannelCancelsEveryProductsOrdersUnlessTheLossWasOurs) {
  const struct {
    const char* what;
    bool dry_run;
    bool cancel_on_loss;
    bool replace;  // the session replaced on purpose
    bool cancels;
  } cases[] = {{"lost", false, true, false, true},
               {"lost, cancel_on_order_channel_loss off", false, false, false, false},
               {"lost in a dry run", true, true, false, false},
               {"replaced on purpose", false, true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quovix::test::FakeHttpServer server;
    server.set_default(quovix::test::FakeReply{200, "OK", {}, "[]"});
    CutRig rig(CutOptions{c.dry_run, c.cancel_on_loss, server.url()});
    CoinbaseExchangeVenue& v = *rig.venue;
    v.connect(rig.reactor);
    if (!v.user_connection_exists()) v.open_user_connection();
    ASSERT_TRUE(v.user_connection_exists());
    v.on_user_state(7);
    if (c.replace) {
      v.open_user_connection();
      EXPECT_TRUE(v.user_connection_exists());
    } else {
      v.on_user_state(10);
    }
    // The engine hears of the loss either way.
    EXPECT_EQ(rig.links(), (std::vector<int>{2, 0}));
    EXPECT_EQ(count_of(drain_log(), "g: user channel lost"), 1u);
    const auto cancels = [&] {
      std::vector<std::string> targets;
      for (const auto& r : server.requests()) {
        if (r.method == "DELETE") targets.push_back(r.target);
      }
      return targets;
    };
    if (c.cancels) {
      const bool both = quovix::test::eventually(
          [&] {
            rig.reactor.poll(1);
            return cancels().size() >= 2;
          },
          std::chrono::milliseconds(10000));
      ASSERT_TRUE(both);
      std::vector<std::string> got = cancels();
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"/orders?product_id=BTC-USD",
                                               "/orders?product_id=ETH-USD"}));
    } else {
      (void)quovix::test::eventually(
          [&] {
            rig.reactor.poll(1);
            return false;
          },
          std::chrono::milliseconds(200));
      EXPECT_TRUE(cancels().empty());
    }
  }
}

TEST(CbxUser, OrderEventsReachTheEngineAndEndTheShadows) {
  CutRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  for (uint64_t n = 1; n <= 4; ++n) rig.order(n, n == 2 ? 3 * kCutOne : kCutOne);
  rig.frame(cut_received(1, "1"));
  rig.frame(cut_received(2, "3"));
  rig.frame(cut_received(3, "1"));
  rig.frame(cut_received(4, "1"));
  // Ours as taker, against someone else's order: one fill, order 1 done.
  rig.frame(cut_match(99, 1, "1", "100.5", "sell", 10));
  // Both sides ours: the maker's fill first, with the message's side.
  rig.frame(cut_match(2, 3, "1", "100", "sell", 11));
  rig.frame(cut_done(2, "canceled", "101:Time In Force"));
  rig.frame(cut_done(4, "canceled"));
  rig.frame(cut_done(3, "filled"));  // the fills came with the matches

  const std::vector<RigEvent> events = rig.events();
  std::vector<int> types;
  for (const auto& e : events) types.push_back(e.type());
  ASSERT_EQ(types, (std::vector<int>{5, 5, 5, 5, 9, 9, 9, 10, 7}));
  for (const auto& e : events) EXPECT_GT(e.at<uint32_t>(offsetof(Event, word)), 0u);
  EXPECT_EQ(v.order_counters().order_events, 9u);
  for (uint64_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(v.venue_order_ids().find(cbx_uuid(n)), n) << n;
    EXPECT_EQ(cut_venue_text(events[n - 1], 72, 112), cbx_uuid(n));
  }

  struct Fill {
    uint64_t order;
    int64_t price, qty, cumulative, remaining, fee;
    uint8_t side, liquidity;
    const char* trade;
  };
  const Fill fills[] = {
      // 100.5 x 1 at the taker's 0.006
      {1, 10'050'000'000, kCutOne, kCutOne, 0, 60'300'000, 0, 2, "10"},
      // 100 x 1 at the maker's 0.004; two of its three remain
      {2, 10'000'000'000, kCutOne, kCutOne, 2 * kCutOne, 40'000'000, 1, 1, "11"},
      {3, 10'000'000'000, kCutOne, kCutOne, 0, 60'000'000, 0, 2, "11"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const RigEvent& e = events[4 + i];
    const Fill& f = fills[i];
    EXPECT_EQ(e.bytes.size(), 256u);
    EXPECT_EQ(e.instrument(), 0u);
    EXPECT_EQ(e.at<uint64_t>(offsetof(FillEvent, client_order_id)), f.order);
    EXPECT_EQ(cut_venue_text(e, offsetof(FillEvent, venue_order_id),
                             offsetof(FillEvent, venue_order_id_len)),
              cbx_uuid(f.order));
    EXPECT_EQ(
        cut_venue_text(e, offsetof(FillEvent, execution_id), offsetof(FillEvent, execution_id_len)),
        f.trade);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, price)), f.price);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, qty)), f.qty);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, cumulative)), f.cumulative);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, remaining)), f.remaining);
    EXPECT_EQ(e.at<int64_t>(offsetof(FillEvent, fee)), f.fee);
    EXPECT_EQ(e.bytes[offsetof(FillEvent, side)], f.side);
    EXPECT_EQ(e.bytes[offsetof(FillEvent, liquidity)], f.liquidity);
    EXPECT_EQ(e.bytes[offsetof(FillEvent, fill_flags)], 0);  // live, not replayed
  }
  // The expiry and the cancel carry what the order had filled.
  EXPECT_EQ(events[7].at<uint64_t>(64), 2u);
  EXPECT_EQ(events[7].at<int64_t>(120), kCutOne);
  EXPECT_EQ(events[8].at<uint64_t>(64), 4u);
  EXPECT_EQ(events[8].at<int64_t>(120), 0);

  // Filled to nothing, expired and canceled orders lose their shadows; a "filled" done
  // tells nothing, but order 3's last fill ended it already.
  for (uint64_t n = 1; n <= 4; ++n) EXPECT_EQ(v.shadows().find(n), nullptr) << n;
  EXPECT_TRUE(v.balances_wanted());
  for (uint64_t i = 0; i < v.marks().count; ++i) EXPECT_EQ(v.marks().at(i).answered, 1) << i;
  EXPECT_EQ(v.user_frames(), 9u);
}

TEST(CbxUser, APartFillKeepsTheShadowAndOnlyFillsAskForBalances) {
  CutRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  rig.order(1, 3 * kCutOne);
  rig.frame(cut_received(1, "3"));
  EXPECT_FALSE(v.balances_wanted());
  rig.frame(cut_match(99, 1, "1", "100", "buy", 12));
  EXPECT_NE(v.shadows().find(1), nullptr);
  EXPECT_TRUE(v.balances_wanted());
  const auto events = rig.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at<int64_t>(offsetof(FillEvent, remaining)), 2 * kCutOne);
  EXPECT_EQ(events[1].bytes[offsetof(FillEvent, side)], 1);  // the taker sold to a buyer
}

TEST(CbxUser, BalancesComeUnderTheVenuesSpellingAndAreNotOrderEvents) {
  CutRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  // What connect does: the driver takes the venue's assets from the instrument table.
  v.start_reconcile();
  const auto balance = [](const char* currency, const char* available) {
    return std::string(R"({"type":"balance","account_id":"acc-1","currency":")") + currency +
           R"(","available":")" + available +
           R"(","holds":"0.5","updated":"2024-03-01T12:00:00.123456Z",)"
           R"("timestamp":"2024-03-01T12:00:00.2Z"})";
  };
  rig.frame(balance("btc", "1.123456789123"));
  rig.frame(balance("DOGE", "1"));  // not one of the venue's assets
  rig.frame(balance("Eth", "2"));
  const auto events = rig.events();
  ASSERT_EQ(events.size(), 2u);
  const struct {
    const char* name;
    int64_t free;
  } want[] = {{"BTC", 112'345'678}, {"ETH", 2 * kCutOne}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const RigEvent& e = events[i];
    EXPECT_EQ(e.type(), static_cast<uint8_t>(EventType::BalanceReport));
    EXPECT_EQ(cut_venue_text(e, 104, 112), want[i].name);
    EXPECT_EQ(e.bytes[104 + 3], 0);  // zero padded
    EXPECT_EQ(e.at<int64_t>(64), want[i].free);
    EXPECT_EQ(e.at<int64_t>(72), kCutOne / 2);
    EXPECT_EQ(e.at<int64_t>(80), want[i].free + kCutOne / 2);
    EXPECT_EQ(e.at<int64_t>(32), 1'709'294'400'123'000'000);  // "updated", in ms
  }
  EXPECT_EQ(v.order_counters().order_events, 0u);
  EXPECT_FALSE(v.balances_wanted());
  // A balance the ring refuses comes with the next snapshot.
  rig.fill_ring();
  rig.frame(balance("BTC", "1"));
  EXPECT_TRUE(v.balances_wanted());
}

TEST(CbxUser, ARefusalWhileSubscribingIsACredentialErrorUnlessThrottledOrLive) {
  const struct {
    const char* what;
    uint8_t state;  // the connection state reported before the refusal
    const char* reason;
    bool fatal;
  } cases[] = {{"subscribing", 6, "invalid signature", true},
               {"stale", 8, "invalid signature", true},
               {"live", 7, "invalid signature", false},
               {"rate limited", 6, "rate limit exceeded", false},
               {"a timestamp out of the window", 6, "invalid timestamp", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CutRig rig;
    CoinbaseExchangeVenue& v = *rig.venue;
    v.on_user_state(7);
    v.on_user_state(c.state);
    (void)rig.events();
    (void)drain_log();
    rig.frame(std::string(R"({"type":"error","message":"Authentication Failed","reason":")") +
              c.reason + R"("})");
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, std::string("g: user channel refused: Authentication Failed (") +
                                c.reason + ")"),
              1u)
        << log;
    EXPECT_EQ(v.auth_refused(), c.fatal);
    std::vector<int> kills;
    for (const auto& e : rig.events()) {
      if (e.type() == static_cast<uint8_t>(EventType::Control)) kills.push_back(e.bytes[72]);
    }
    EXPECT_EQ(kills, c.fatal ? std::vector<int>{static_cast<int>(KillReason::VenueFatal)}
                             : std::vector<int>{});
  }
}

TEST(CbxUser, FramesThatTellNothingPostNothing) {
  const struct {
    const char* what;
    std::string frame;
    bool malformed;
  } cases[] = {
      {"heartbeat",
       R"({"type":"heartbeat","sequence":90,"last_trade_id":20,"product_id":"BTC-USD",)"
       R"("time":"2024-03-01T12:00:00.1Z"})",
       false},
      {"subscriptions",
       R"({"type":"subscriptions","channels":[{"name":"user","product_ids":["BTC-USD"]}]})", false},
      {"another client's order", cut_foreign_received(), false},
      {"a product of another venue", cut_received(1, "1", "SOL-USD"), false},
      {"a match of unknown orders", cut_match(7, 8, "1", "100", "buy", 5), false},
      {"an open message", R"({"type":"open","order_id":"x","product_id":"BTC-USD"})", false},
      {"cut short", R"({"type":"received","order_id":)", true},
      {"a trade_id as a string",
       R"({"type":"match","trade_id":"10","maker_order_id":"a","taker_order_id":"b",)"
       R"("size":"1","price":"1","side":"buy","product_id":"BTC-USD"})",
       true},
      {"not an object", "[1,2]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CutRig rig;
    rig.frame(c.frame);
    EXPECT_TRUE(rig.events().empty());
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "g: malformed user frame"), c.malformed ? 1u : 0u) << log;
    EXPECT_EQ(count_of(log, "g: "), c.malformed ? 1u : 0u) << log;
    EXPECT_EQ(rig.venue->user_frames(), 1u);
  }
}

TEST(CbxUser, AnOrderEventTheRingRefusesIsCountedAndAsksARound) {
  CutRig rig;
  CoinbaseExchangeVenue& v = *rig.venue;
  v.reconcile_driver().set_enabled(true);
  rig.order(1, kCutOne);
  rig.fill_ring();
  rig.frame(cut_received(1, "1"));
  EXPECT_EQ(v.order_counters().order_events, 1u);
  EXPECT_EQ(v.reconcile_driver().rounds_failed(), 1u);
  // The order is known all the same.
  EXPECT_EQ(v.venue_order_ids().find(cbx_uuid(1)), 1u);
}

}  // namespace
}  // namespace quovix::venues::coinbase
