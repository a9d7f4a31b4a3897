// The USD-M user data stream in the venue: frames matched to the order shadows, positions,
// the funding, margin-mode and expiry reactions, the events pushed to the engine; the
// listen key's request, keepalive and renewal, and the user link states.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/fill_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "support/log_capture.hpp"
#include "venues/binance_usdm/usdm_attached_venue.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

constexpr int64_t kUsT0 = 5'000'000'000'000;
constexpr int64_t kUsSecond = 1'000'000'000;
constexpr uint64_t kUsA = 0xa1;  // the id the venue knows the order by
constexpr uint64_t kUsB = 0xb2;  // the engine's id after a modify

// One raw event read back from the engine's ring.
struct UsEvent {
  std::vector<uint8_t> bytes;
  uint8_t type() const { return bytes[4]; }
  template <class T>
  T get(std::size_t offset) const {
    return at<T>(bytes.data(), offset);
  }
  std::string_view text(std::size_t offset, std::size_t len_offset) const {
    return {reinterpret_cast<const char*>(bytes.data() + offset), bytes[len_offset]};
  }
};

// A venue that sends orders, attached to real rings with BTCUSDT (0) and ETHUSDT (1)
// subscribed, marked connected; its REST requests are captured, its user-stream clock is
// the test's.
struct UserStreamVenue {
  using Edit = std::function<void(BinanceUsdmVenueConfig&)>;
  explicit UserStreamVenue(ConfigTextMap extra = {}, std::size_t ring_bytes = std::size_t{1} << 16,
                           const Edit& edit = {})
      : event_ring(make_msg_ring(ring_bytes)) {
    inst.add(0, "BTCUSDT", "BTC", "USDT");
    inst.add(0, "ETHUSDT", "ETH", "USDT");
    md.ring = md_ring.get();
    events.ring = event_ring.get();
    BinanceUsdmVenueConfig config =
        parse_venue_config(loopback_table("http://127.0.0.1:1", std::move(extra)), {});
    if (edit) edit(config);
    venue = std::make_unique<BinanceUsdmVenue>(VenueId{0}, std::move(config));
    venue->attach(inst.index.get(), inst.table.get(), &md, &events, nullptr);
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    venue->set_connected_for_test(true);
    venue->set_user_clock_for_test([this] { return now; });
    venue->set_rest_sender_for_test([this](std::string_view method, std::string_view target,
                                           std::function<void(const net::HttpResponse&)> reply) {
      if (!accept) return false;
      sent.push_back({std::string(method), std::string(target), std::move(reply)});
      return true;
    });
    (void)drain_log();
  }
  ~UserStreamVenue() { venue.reset(); }  // before the reactor its connection may use

  void frame(const std::string& text) {
    const Padded f(text);
    venue->on_user_text(std::string_view(f.data(), f.len), now);
  }
  std::vector<UsEvent> engine_events() {
    std::vector<UsEvent> out;
    while (const uint8_t* p = event_ring->front()) {
      const uint32_t len = at<uint32_t>(p, 0);
      out.push_back({std::vector<uint8_t>(p, p + len)});
      event_ring->pop();
    }
    return out;
  }
  // A shadow of id whose venue order is known by venue_id, with earlier ids' executions.
  void shadow(uint64_t id, uint64_t venue_id, int64_t reported_filled) {
    OrderShadow s;
    s.instrument = 0;
    s.venue_client_id = venue_id;
    s.qty_base = reported_filled;
    s.reported_filled = reported_filled;
    ASSERT_TRUE(venue->order_table().upsert(id, s));
    if (venue_id != id) {
      ASSERT_TRUE(venue->order_table().index(venue_id, id));
    }
  }
  int posts() const {
    int n = 0;
    for (const SentRequest& r : sent) n += r.method == "POST" && r.target == "/fapi/v1/listenKey";
    return n;
  }

  int64_t now = kUsT0;
  venues::test::Instruments inst;
  std::unique_ptr<MsgRing> md_ring = make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<MsgRing> event_ring;
  RingWriter md;
  RingWriter events;
  net::Reactor reactor{net::ReactorBackend::epoll};
  std::unique_ptr<BinanceUsdmVenue> venue;
  std::vector<SentRequest> sent;
  bool accept = true;
};

std::string us_id(uint64_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "qv%012llx", static_cast<unsigned long long>(id));
  return text;
}

// An ORDER_TRADE_UPDATE of BTCUSDT.
std::string us_order(const std::string& x, const std::string& client, const std::string& q,
                     const std::string& l, const std::string& z, const std::string& side = "BUY",
                     const std::string& more = R"("i":7001,"t":9001)") {
  return R"({"e":"ORDER_TRADE_UPDATE","E":1700000000100,"T":1700000000099,"o":{"s":"BTCUSDT","c":")" +
         client + R"(","S":")" + side + R"(","o":"LIMIT","q":")" + q + R"(","p":"43000","x":")" +
         x + R"(","X":"NEW","l":")" + l + R"(","z":")" + z +
         R"(","L":"43000","N":"USDT","n":"0.01","T":1700000000098,"m":false,"ps":"BOTH",)" + more +
         "}}";
}

std::string us_positions(const std::string& p, const std::string& reason = "ORDER") {
  return R"({"e":"ACCOUNT_UPDATE","E":1700000000200,"T":1700000000199,"a":{"m":")" + reason +
         R"(","B":[],"P":[)" + p + "]}}";
}

std::string us_position(const char* symbol, const char* amount, const char* side) {
  return std::string(R"({"s":")") + symbol + R"(","pa":")" + amount +
         R"(","ep":"43000.5","up":"0","mt":"cross","iw":"0","ps":")" + side + R"("})";
}

TEST(UsdmUserStreamTest, ModifiedOrdersFillsCountFromTheModify) {
  struct Case {
    const char* name;
    const char* z;
    int64_t cumulative;  // as the engine sees it
  };
  const Case cases[] = {
      {"one more after the modify", "3", 1 * kE8},
      {"the venue reports less than before", "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserStreamVenue v;
    v.shadow(kUsB, kUsA, 2 * kE8);
    v.frame(us_order("TRADE", us_id(kUsA), "10", "1", c.z));
    const std::vector<UsEvent> out = v.engine_events();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].type(), 9);
    EXPECT_EQ(out[0].get<uint64_t>(offsetof(FillEvent, client_order_id)), kUsB);
    EXPECT_EQ(out[0].get<int64_t>(offsetof(FillEvent, cumulative)), c.cumulative);
    EXPECT_EQ(out[0].get<int64_t>(offsetof(FillEvent, qty)), kE8);
    const OrderShadow* s = v.venue->order_table().find(kUsB);
    ASSERT_NE(s, nullptr);  // 10 ordered: partly filled only
    EXPECT_EQ(s->qty_base, std::stoll(c.z) * kE8);
    EXPECT_EQ(s->reported_filled, 2 * kE8);
    EXPECT_EQ(v.venue->order_ids().find(7001), kUsB);
  }
}

TEST(UsdmUserStreamTest, AFillLeavingNothingDropsTheShadowAndALaterCancelGoesUnchanged) {
  UserStreamVenue v;
  v.shadow(kUsB, kUsA, 2 * kE8);
  v.frame(us_order("TRADE", us_id(kUsA), "5", "3", "5"));
  EXPECT_EQ(v.venue->order_table().find(kUsB), nullptr);
  EXPECT_EQ(v.venue->order_table().index_size(), 0u);
  v.frame(us_order("CANCELED", us_id(kUsA), "5", "0", "5"));
  const std::vector<UsEvent> out = v.engine_events();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].get<int64_t>(offsetof(FillEvent, cumulative)), 3 * kE8);
  EXPECT_EQ(out[0].get<int64_t>(offsetof(FillEvent, remaining)), 0);
  ASSERT_EQ(out[1].type(), 7);
  EXPECT_EQ(out[1].get<uint64_t>(64), kUsA);
  EXPECT_EQ(out[1].get<int64_t>(120), 5 * kE8);
  EXPECT_EQ(v.venue->user_counters().published, 2u);
  EXPECT_EQ(v.venue->status_counts().order_events, 2);
}

TEST(UsdmUserStreamTest, CancelAndExpiryOfAModifiedOrderReportTheCurrentIdsShare) {
  for (const char* x : {"CANCELED", "EXPIRED"}) {
    SCOPED_TRACE(x);
    UserStreamVenue v;
    v.shadow(kUsB, kUsA, 2 * kE8);
    v.frame(us_order(x, us_id(kUsA), "10", "0", "2.5"));
    const std::vector<UsEvent> out = v.engine_events();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type(), std::string_view(x) == "CANCELED" ? 7 : 10);
    EXPECT_EQ(out[0].get<uint64_t>(64), kUsB);
    EXPECT_EQ(out[0].get<int64_t>(120), kE8 / 2);
    EXPECT_EQ(v.venue->order_table().find(kUsB), nullptr);
  }
}

TEST(UsdmUserStreamTest, AckCarriesTheCurrentIdAndKeepsTheShadow) {
  UserStreamVenue v;
  v.shadow(kUsB, kUsA, 0);
  v.frame(us_order("NEW", us_id(kUsA), "1", "0", "0"));
  const std::vector<UsEvent> out = v.engine_events();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), 5);
  EXPECT_EQ(out[0].get<uint64_t>(64), kUsB);
  EXPECT_NE(v.venue->order_table().find(kUsB), nullptr);
}

TEST(UsdmUserStreamTest, AnExecutionWithoutTradeIdIsNamedByOrderAndCumulative) {
  UserStreamVenue v;
  v.frame(us_order("TRADE", us_id(kUsA), "1", "0.01", "0.01", "BUY", R"("i":42)"));
  const std::vector<UsEvent> out = v.engine_events();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text(offsetof(FillEvent, execution_id), offsetof(FillEvent, execution_id_len)),
            "42-1000000");
}

TEST(UsdmUserStreamTest, FillsMovePositionsAlsoWithoutClientId) {
  UserStreamVenue v;
  v.frame(us_order("TRADE", us_id(kUsA), "1", "0.4", "0.4"));
  v.now += kUsSecond;
  v.frame(us_order("CALCULATED", "autoclose-1", "1", "0.1", "0.1", "SELL"));
  const std::vector<UsEvent> out = v.engine_events();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].get<uint64_t>(offsetof(FillEvent, client_order_id)), 0u);
  const UsdmPosition* p = v.venue->position(0);
  EXPECT_EQ(p->fills, kE8 * 3 / 10);
  EXPECT_EQ(p->changed_ns, kUsT0 + kUsSecond);
  EXPECT_EQ(p->check_pending, 0);
  EXPECT_EQ(v.venue->last_activity_ns()[0], kUsT0 + kUsSecond);
}

TEST(UsdmUserStreamTest, OnlyOneWayPositionsAreKeptAndNoneIsPublished) {
  struct Case {
    const char* name;
    const char* from_account_update;
    const char* side;
    bool kept;
  };
  const Case cases[] = {
      {"both", "true", "BOTH", true},
      {"long", "true", "LONG", false},
      {"short", "true", "SHORT", false},
      {"both, but not taken from account updates", "false", "BOTH", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserStreamVenue v(ConfigTextMap{{"position_from_account_update", c.from_account_update}});
    v.venue->position(1)->fills = 7;
    v.frame(us_positions(us_position("ETHUSDT", "-2.5", c.side)));
    EXPECT_TRUE(v.engine_events().empty());
    const UsdmPosition* p = v.venue->position(1);
    EXPECT_EQ(p->fills, 7);  // the position check adopts it once its event is committed
    EXPECT_EQ(p->venue, c.kept ? -250'000'000 : 0);
    EXPECT_EQ(p->entry_price, c.kept ? 4'300'050'000'000 : 0);
    EXPECT_EQ(p->check_pending, c.kept ? 1 : 0);
    EXPECT_EQ(p->seen, c.kept ? 1 : 0);
    EXPECT_EQ(p->changed_ns, c.kept ? kUsT0 : 0);
  }
}

TEST(UsdmUserStreamTest, TwoFundingFeesHalfASecondApartQueryOnceASecondAfterTheFirst) {
  UserStreamVenue v;
  v.frame(us_positions(us_position("BTCUSDT", "1", "BOTH"), "FUNDING_FEE"));
  v.now += kUsSecond / 2;
  v.frame(R"({"e":"ACCOUNT_UPDATE","T":1700000000699,"a":{"m":"FUNDING_FEE","B":[]}})");
  EXPECT_EQ(v.venue->funding_step_at(), kUsT0 + kUsSecond);
}

TEST(UsdmUserStreamTest, MarginModeSwitchesAreLoggedAndAskForBalances) {
  UserStreamVenue v;
  v.venue->reconcile_driver().set_enabled(true);
  ASSERT_FALSE(v.venue->multi_assets());
  v.frame(R"({"e":"ACCOUNT_CONFIG_UPDATE","E":1,"T":1,"ai":{"j":false}})");
  EXPECT_EQ(count_of(drain_log(), "switched to"), 0u);
  EXPECT_EQ(v.venue->reconcile_driver().balance_round(), 0u);
  v.frame(R"({"e":"ACCOUNT_CONFIG_UPDATE","E":1,"T":1,"ai":{"j":true}})");
  EXPECT_TRUE(v.venue->multi_assets());
  EXPECT_EQ(count_of(drain_log(), "um: switched to multi-assets mode"), 1u);
  EXPECT_EQ(v.venue->reconcile_driver().balance_round(), 1u);
  v.frame(R"({"e":"ACCOUNT_CONFIG_UPDATE","E":1,"T":1,"ai":{"j":true}})");
  EXPECT_EQ(count_of(drain_log(), "switched to"), 0u);
  EXPECT_EQ(v.venue->user_counters().mode_switches, 1u);
}

TEST(UsdmUserStreamTest, BalancesAskForABalanceRound) {
  UserStreamVenue v;
  v.venue->reconcile_driver().set_enabled(true);
  v.frame(R"({"e":"ACCOUNT_UPDATE","T":1,"a":{"m":"DEPOSIT","B":[{"a":"USDT","wb":"5"}]}})");
  EXPECT_EQ(v.venue->reconcile_driver().balance_round(), 1u);
  EXPECT_TRUE(v.engine_events().empty());
}

TEST(UsdmUserStreamTest, ListenKeyExpiredPublishesNothingAndRenewsOnce) {
  UserStreamVenue v;
  v.venue->set_reactor_for_test(&v.reactor);
  v.venue->request_listen_key();
  ASSERT_EQ(v.posts(), 1);
  v.sent[0].reply(http_response(200, R"({"listenKey":"key-1"})"));
  ASSERT_EQ(v.venue->listen_key(), "key-1");
  v.frame(R"({"e":"listenKeyExpired","E":"1700000000300","listenKey":"key-1"})");
  EXPECT_TRUE(v.engine_events().empty());
  EXPECT_EQ(count_of(drain_log(), "um: listenKey expired; requesting a new one"), 1u);
  // Posted: the key goes only once the frame's handling is over.
  EXPECT_EQ(v.venue->listen_key(), "key-1");
  EXPECT_EQ(v.venue->user_counters().renewals, 1u);
  (void)v.reactor.poll(0);
  EXPECT_EQ(v.venue->listen_key(), "");
  EXPECT_EQ(v.posts(), 2);
  (void)v.reactor.poll(0);
  EXPECT_EQ(v.posts(), 2);
}

TEST(UsdmUserStreamTest, AnExpiryAfterDisconnectChangesNothing) {
  UserStreamVenue v;
  v.venue->set_reactor_for_test(&v.reactor);
  v.frame(R"({"e":"listenKeyExpired","E":1})");
  v.venue->set_connected_for_test(false);
  (void)v.reactor.poll(0);
  EXPECT_EQ(v.posts(), 0);
}

TEST(UsdmUserStreamTest, MalformedFramesAreLoggedAndPublishNothing) {
  UserStreamVenue v;
  v.shadow(kUsA, kUsA, 0);
  const std::string good = us_order("TRADE", us_id(kUsA), "1", "1", "1");
  for (const std::string& bad :
       {good.substr(0, good.size() - 5),
        us_order("TRADE", us_id(kUsA), "1", "1", "1", "BUY", R"("i":92233720368547758070)")}) {
    v.frame(bad);
  }
  std::string z_number = good;
  z_number.replace(z_number.find(R"("z":"1")"), 7, R"("z":1)");
  v.frame(z_number);
  EXPECT_TRUE(v.engine_events().empty());
  EXPECT_NE(v.venue->order_table().find(kUsA), nullptr);
  EXPECT_EQ(v.venue->position(0)->fills, 0);
  EXPECT_EQ(count_of(drain_log(), "um: malformed user-stream frame"), 3u);
  EXPECT_EQ(v.venue->status_counts().malformed, 3);
}

TEST(UsdmUserStreamTest, AnEventTheFullRingRefusesAsksForAReconcile) {
  UserStreamVenue v(ConfigTextMap{}, 4096);
  v.venue->reconcile_driver().set_enabled(true);
  for (int i = 0; i < 17; ++i)
    v.frame(us_order("TRADE", "web_1", "20", "1", std::to_string(i + 1)));
  EXPECT_GE(v.venue->user_counters().refused, 1u);
  EXPECT_EQ(v.venue->user_counters().refused + v.venue->user_counters().published, 17u);
  EXPECT_EQ(v.venue->status_counts().dropped,
            static_cast<int64_t>(v.venue->user_counters().refused));
  // The fills still count in the position.
  EXPECT_EQ(v.venue->position(0)->fills, 17 * kE8);
  EXPECT_TRUE(v.venue->reconcile_driver().in_flight() || v.venue->reconcile_driver().replaying());
}

// ---- listen key ---------------------------------------------------------------------------

TEST(UsdmListenKeyTest, TheUserConnectionUrl) {
  struct Case {
    const char* name;
    const char* ws_url;
    const char* ws_private_url;
    const char* url;
  };
  const Case cases[] = {
      {"from ws_url", "wss://fstream.example.com/", "", "wss://fstream.example.com/private/ws/k1"},
      {"ws_private_url with a trailing slash", "wss://fstream.example.com",
       "ws://127.0.0.1:9/user/", "ws://127.0.0.1:9/user/ws/k1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserStreamVenue v({}, std::size_t{1} << 16, [&c](BinanceUsdmVenueConfig& config) {
      config.ws_url = c.ws_url;
      config.ws_private_url = c.ws_private_url;
    });
    EXPECT_EQ(v.venue->user_url("k1"), c.url);
  }
}

TEST(UsdmListenKeyTest, AKeyOpensTheConnectionAndTheSameKeyKeepsIt) {
  UserStreamVenue v(ConfigTextMap{{"ws_private_url", "ws://127.0.0.1:1/p/"}});
  v.venue->set_reactor_for_test(&v.reactor);
  v.venue->request_listen_key();
  v.venue->request_listen_key();  // one in flight
  ASSERT_EQ(v.sent.size(), 1u);
  EXPECT_EQ(v.sent[0].method, "POST");
  EXPECT_EQ(v.sent[0].target, "/fapi/v1/listenKey");
  EXPECT_TRUE(v.venue->listen_key_in_flight());
  v.sent[0].reply(http_response(200, R"({"listenKey":"abc"})"));
  EXPECT_FALSE(v.venue->listen_key_in_flight());
  EXPECT_EQ(v.venue->listen_key_time(), kUsT0);
  BinanceUsdmVenue::ChannelView c = v.venue->user_channel();
  ASSERT_TRUE(c.exists);
  EXPECT_FALSE(c.tls);
  EXPECT_EQ(c.url, "ws://127.0.0.1:1/p/ws/abc");
  EXPECT_NE(c.state, 0);
  v.venue->on_user_state(7);  // live
  v.now += kUsSecond;
  v.venue->request_listen_key();
  v.sent[1].reply(http_response(200, R"({"listenKey":"abc"})"));
  EXPECT_EQ(v.venue->user_link(), 2);  // untouched: no close reported
  EXPECT_EQ(v.venue->listen_key_time(), kUsT0 + kUsSecond);
  v.venue->request_listen_key();
  v.sent[2].reply(http_response(200, R"({"listenKey":"xyz"})"));
  c = v.venue->user_channel();
  EXPECT_EQ(c.url, "ws://127.0.0.1:1/p/ws/xyz");
  EXPECT_EQ(v.venue->user_link(), 1);
}

TEST(UsdmListenKeyTest, AFailedRequestIsRetriedByTheTickFiveSecondsLater) {
  struct Case {
    const char* name;
    int32_t status;
    const char* body;
    bool accept;
    uint64_t rate_limited;
  };
  const Case cases[] = {
      {"server error", 500, R"({"code":-1000,"msg":"unknown"})", true, 0},
      {"no key in the body", 200, R"({"key":"x"})", true, 0},
      {"rate limited", 429, R"({"code":-1003,"msg":"Too many requests"})", true, 1},
      {"not queued", 0, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserStreamVenue v;
    v.accept = c.accept;
    v.venue->request_listen_key();
    if (c.accept) {
      ASSERT_EQ(v.sent.size(), 1u);
      v.sent[0].reply(http_response(c.status, c.body));
      const std::string log = drain_log();
      EXPECT_EQ(count_of(log, "um: listenKey request failed (status " + std::to_string(c.status) +
                                  " " + c.body + "); retrying"),
                1u);
      EXPECT_EQ(v.venue->status_counts().rest_errors, 1);
    }
    EXPECT_FALSE(v.venue->listen_key_in_flight());
    EXPECT_EQ(v.venue->listen_key_retry_at(), kUsT0 + 5 * kUsSecond);
    EXPECT_EQ(v.venue->rate_limited_replies(), c.rate_limited);
    v.accept = true;
    v.sent.clear();
    v.venue->tick(kUsT0 + 5 * kUsSecond - 1);
    EXPECT_EQ(v.posts(), 0);
    v.venue->tick(kUsT0 + 5 * kUsSecond);
    EXPECT_EQ(v.posts(), 1);
  }
}

TEST(UsdmListenKeyTest, KeepaliveEveryThirtyMinutesAndARefusalAsksANewKey) {
  UserStreamVenue v;
  v.venue->request_listen_key();
  v.sent[0].reply(http_response(200, R"({"listenKey":"abc"})"));
  v.sent.clear();
  v.venue->tick(kUsT0 + 1'800 * kUsSecond - 1);
  int puts = 0;
  for (const SentRequest& r : v.sent) puts += r.method == "PUT";
  EXPECT_EQ(puts, 0);
  v.venue->tick(kUsT0 + 1'800 * kUsSecond);
  std::function<void(const net::HttpResponse&)> keepalive;
  for (SentRequest& r : v.sent) {
    if (r.method == "PUT" && r.target == "/fapi/v1/listenKey") keepalive = r.reply;
  }
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(v.venue->listen_key_time(), kUsT0 + 1'800 * kUsSecond);
  v.sent.clear();
  keepalive(http_response(200, "{}"));
  EXPECT_EQ(v.venue->listen_key(), "abc");
  EXPECT_EQ(v.posts(), 0);
  keepalive(http_response(400, R"({"code":-1125,"msg":"This listenKey does not exist."})"));
  EXPECT_EQ(count_of(drain_log(), "um: listenKey keepalive failed (status 400 "), 1u);
  EXPECT_EQ(v.venue->listen_key(), "");
  EXPECT_EQ(v.posts(), 1);
}

TEST(UsdmListenKeyTest, AfterAnIpBanNoKeyIsAskedFor) {
  UserStreamVenue v;
  v.venue->request_listen_key();
  v.sent[0].reply(http_response(200, R"({"listenKey":"abc"})"));
  v.venue->on_error_reply(6, 418, "banned", -1);
  ASSERT_TRUE(v.venue->rest_stopped());
  v.sent.clear();
  v.venue->tick(kUsT0 + 1'800 * kUsSecond);  // no keepalive either
  EXPECT_TRUE(v.sent.empty());
  v.venue->request_listen_key();
  EXPECT_TRUE(v.sent.empty());
}

TEST(UsdmListenKeyTest, NoCredentialsNoRequest) {
  UserStreamVenue v({}, std::size_t{1} << 16,
                    [](BinanceUsdmVenueConfig& config) { config.api_key.clear(); });
  v.venue->request_listen_key();
  EXPECT_TRUE(v.sent.empty());
}

TEST(UsdmUserLinkTest, StatesBecomeUserLinkEventsAndLiveAgainAsksAReconcile) {
  struct Step {
    uint8_t connection_state;
    int link_event;  // -1: none
    uint8_t status;
    bool reconcile;
  };
  // resolving, live, stale, live, back-off, connecting, live, closing, idle
  const Step steps[] = {{1, -1, 1, false}, {7, 2, 2, true},   {8, -1, 2, false},
                        {7, -1, 2, false}, {10, 0, 0, false}, {2, -1, 1, false},
                        {7, 2, 2, true},   {9, 0, 0, false},  {0, -1, 0, false}};
  UserStreamVenue v;
  (void)v.engine_events();
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.connection_state));
    v.venue->reconcile_driver().reset();
    v.venue->reconcile_driver().set_enabled(true);
    v.venue->on_user_state(s.connection_state);
    const std::vector<UsEvent> out = v.engine_events();
    if (s.link_event < 0) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].type(), 14);
      EXPECT_EQ(out[0].bytes[64], s.link_event);
    }
    EXPECT_EQ(v.venue->status_counts().user_state, s.status);
    EXPECT_EQ(v.venue->reconcile_driver().in_flight() || v.venue->reconcile_driver().replaying(),
              s.reconcile);
    v.venue->reconcile_driver().set_enabled(false);
  }
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
