// The fill replay against a loopback HTTP server: the page requests a run sends (products,
// window bounds, the cursor of a full page), the fills it books and how (side, liquidity,
// fee, time, the client order a known venue order names), the ids seeded as booked, the
// look-up of an order the venue cannot name yet, failed pages with the error policy, a
// fill the engine's ring refuses, the readiness hook and the audit a reconcile runs first.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adv_user_rig.hpp"
#include "quovix/core/fill_event.hpp"
#include "support/fake_http_server.hpp"

namespace quovix::venues::coinbase::test {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;
using ::quovix::test::RigEvent;

constexpr std::string_view kArtFillsPath = "/api/v3/brokerage/orders/historical/fills";
constexpr std::string_view kArtOrderPath = "/api/v3/brokerage/orders/historical/";
constexpr std::string_view kArtProducts = "?product_ids=BTC-USD&product_ids=ETH-USD&limit=100";
// Ten minutes before the venue clock of the rig: one window without an end.
constexpr int64_t kArtRecentStart = kAurWallMs - 600'000;

struct ArtFill {
  std::string trade_id;
  std::string order_id;
  std::string product = "BTC-USD";
  std::string side = "BUY";
  std::string liquidity = "TAKER";
  std::string price = "65000.5";
  std::string size = "0.1";
  std::string commission = "0.25";
  std::string time = "2024-01-02T03:00:00Z";
};

ArtFill art_fill(std::string trade_id, std::string order_id = {}) {
  ArtFill f;
  f.trade_id = std::move(trade_id);
  f.order_id = std::move(order_id);
  return f;
}

std::string art_page(const std::vector<ArtFill>& fills, std::string_view cursor = {}) {
  std::string body = R"({"fills":[)";
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const ArtFill& f = fills[i];
    if (i != 0) body += ',';
    body += R"({"entry_id":"e","trade_id":")" + f.trade_id + R"(","order_id":")" + f.order_id +
            R"(","trade_time":")" + f.time + R"(","trade_type":"FILL","price":")" + f.price +
            R"(","size":")" + f.size + R"(","commission":")" + f.commission +
            R"(","product_id":")" + f.product + R"(","liquidity_indicator":")" + f.liquidity +
            R"(","size_in_quote":false,"user_id":"u","side":")" + f.side + R"("})";
  }
  body += "]";
  if (!cursor.empty()) body += R"(,"cursor":")" + std::string(cursor) + "\"";
  return body + "}";
}

FakeReply art_reply(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "X";
  r.body = std::move(body);
  return r;
}

std::string art_text(const RigEvent& e, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(&e.bytes[at]), e.bytes[at + kFillTextBytes]);
}

std::string art_query(const FakeRequest& q) {
  const std::size_t at = q.target.find('?');
  return at == std::string::npos ? std::string() : q.target.substr(at);
}

// A venue that may trade, connected to the loopback server (its user link never comes up),
// its replay armed as connect leaves it, its one-second tick held off; the venue clock is
// the rig's wall clock.
struct ArtRig {
  // The REST time-out runs on the reactor's real clock and no test here is about it: a
  // starved machine (one CPU shared with a busy loop) took over the 5 s default for a
  // loopback look-up, which then counted as failed.
  ArtRig() : rig(AdvUserRigOptions{.rest_url = server.url(), .request_timeout_ms = 60'000}) {
    server.on("GET", "/api/v3/brokerage/time",
              art_reply(R"({"epochMillis":")" + std::to_string(kAurWallMs) + R"("})"));
    // A booked fill asks the balances again.
    server.on("GET", "/api/v3/brokerage/accounts",
              art_reply(R"({"accounts":[],"has_next":false,"cursor":""})"));
    rig.venue->connect(rig.reactor);
    // The replay runs on the rig's clocks; the reactor's tick would check it on the real one
    // and start the runs it owes whenever it fires.
    ::quovix::test::hold_venue_tick(rig.reactor, *rig.venue);
    (void)rig.pump([&] { return !rig.venue->time_request_pending(); });
    (void)rig.events();
    (void)drain_log();
  }
  CoinbaseAdvancedVenue& venue() { return *rig.venue; }
  ReplayScheduler<AdvFillRow>& replay() { return rig.venue->fills_replay(); }
  std::vector<FakeRequest> requests_to(std::string_view path) const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& q : server.requests()) {
      if (q.target.compare(0, path.size(), path) == 0) out.push_back(q);
    }
    return out;
  }
  bool run_over() {
    return rig.pump([&] { return !replay().running(); });
  }
  std::vector<RigEvent> fills() {
    std::vector<RigEvent> out;
    for (auto& e : rig.events()) {
      if (e.type() == static_cast<uint8_t>(EventType::Fill)) out.push_back(std::move(e));
    }
    return out;
  }

  FakeHttpServer server;
  AdvUserRig rig;
};

TEST(AdvReplay, ARunAsksFromItsStartAndBooksEveryFillOfTheVenuesProducts) {
  ArtRig t;
  CoinbaseAdvancedVenue& v = t.venue();
  v.remember_order_id(aur_uuid(1), 1);
  ArtFill known = art_fill("t-1", aur_uuid(1));
  known.side = "SELL";
  known.liquidity = "MAKER";
  known.commission = "0.001";
  known.time = "2024-01-01T00:00:01.123456Z";
  ArtFill odd = art_fill("t-2", aur_uuid(2));  // an order the index does not know
  odd.product = "eth-usd";
  odd.side = "sell";
  odd.liquidity = "maker";
  odd.price = "2500";
  odd.size = "2";
  odd.commission = "-0.5";
  odd.time = "not a time";
  ArtFill unlisted = art_fill("t-3");
  unlisted.product = "SOL-USD";
  unlisted.time = "2024-01-01T06:00:00Z";
  ArtFill no_order = art_fill("t-4");
  no_order.time = "2024-01-01T07:00:00Z";
  t.server.on_request("GET", std::string(kArtFillsPath), [&](const FakeRequest& q) {
    // The first window holds the fills; the next one, up to now, holds none.
    return art_reply(q.target.find("end_sequence_timestamp") != std::string::npos
                         ? art_page({known, odd, unlisted, no_order})
                         : art_page({}));
  });
  t.server.on("GET", std::string(kArtOrderPath) + aur_uuid(2),
              art_reply(R"({"order":{"order_id":")" + aur_uuid(2) +
                        R"(","client_order_id":"someone-else","product_id":"ETH-USD"}})"));

  EXPECT_FALSE(t.replay().running());
  ASSERT_TRUE(v.replay_fills(1'704'067'200'123));
  EXPECT_TRUE(t.replay().running());
  ASSERT_TRUE(t.run_over());
  EXPECT_TRUE(t.replay().run_complete());

  const auto pages = t.requests_to(kArtFillsPath);
  ASSERT_EQ(pages.size(), 2u);
  // A day at most per query; the next window starts right after it and is open.
  EXPECT_EQ(art_query(pages[0]), std::string(kArtProducts) +
                                     "&start_sequence_timestamp=2024-01-01T00:00:00.123Z"
                                     "&end_sequence_timestamp=2024-01-02T00:00:00.122Z");
  EXPECT_EQ(art_query(pages[1]),
            std::string(kArtProducts) + "&start_sequence_timestamp=2024-01-02T00:00:00.123Z");
  EXPECT_NE(pages[0].head.find("Authorization: Bearer "), std::string::npos);

  const auto fills = t.fills();
  ASSERT_EQ(fills.size(), 3u);  // SOL-USD is not one of the venue's products
  struct Want {
    const char* trade;
    uint32_t instrument;
    uint64_t client;
    std::string order;
    uint8_t sell;
    uint8_t liquidity;
    int64_t price;
    int64_t qty;
    int64_t fee;
    int64_t venue_ns;
  } const want[] = {
      {"t-4", 0, 0, "", 0, 2, 6'500'050'000'000, 10'000'000, 25'000'000, 1'704'092'400'000'000'000},
      {"t-2", 1, 0, aur_uuid(2), 0, 2, 250'000'000'000, 200'000'000, -50'000'000, 0},
      {"t-1", 0, 1, aur_uuid(1), 1, 1, 6'500'050'000'000, 10'000'000, 100'000,
       1'704'067'201'123'000'000},
  };
  // Rows go in time order; one whose time does not read counts as at the window's start
  // (its event carries no venue time) rather than before it, where it would be skipped.
  std::vector<std::string> trades;
  for (const RigEvent& e : fills) trades.push_back(art_text(e, offsetof(FillEvent, execution_id)));
  EXPECT_EQ(trades, (std::vector<std::string>{"t-2", "t-1", "t-4"}));
  for (const Want& w : want) {
    SCOPED_TRACE(w.trade);
    const RigEvent* e = nullptr;
    for (const RigEvent& f : fills) {
      if (art_text(f, offsetof(FillEvent, execution_id)) == w.trade) e = &f;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->instrument(), w.instrument);
    EXPECT_EQ(e->at<uint64_t>(offsetof(FillEvent, client_order_id)), w.client);
    EXPECT_EQ(art_text(*e, offsetof(FillEvent, venue_order_id)), w.order);
    EXPECT_EQ(e->bytes[offsetof(FillEvent, side)], w.sell);
    EXPECT_EQ(e->bytes[offsetof(FillEvent, liquidity)], w.liquidity);
    EXPECT_EQ(e->at<int64_t>(offsetof(FillEvent, price)), w.price);
    EXPECT_EQ(e->at<int64_t>(offsetof(FillEvent, qty)), w.qty);
    EXPECT_EQ(e->at<int64_t>(offsetof(FillEvent, fee)), w.fee);
    EXPECT_EQ(e->at<int64_t>(offsetof(FillEvent, venue_ns)), w.venue_ns);
    EXPECT_EQ(e->bytes[offsetof(FillEvent, fill_flags)], kFillReplayed);
    EXPECT_EQ(e->at<int64_t>(offsetof(FillEvent, cumulative)), 0);
    EXPECT_EQ(e->at<int64_t>(offsetof(FillEvent, remaining)), 0);
  }
  v.publish_status();
  EXPECT_EQ(v.read_status().replayed_fills, 3);
  EXPECT_EQ(v.order_counters().order_events, 3u);
}

TEST(AdvReplay, SeededTradeIdsAreNotBookedAgain) {
  ArtRig t;
  CoinbaseAdvancedVenue& v = t.venue();
  t.server.on("GET", std::string(kArtFillsPath),
              art_reply(art_page({art_fill("t-1"), art_fill("t-2"), art_fill("t-3")})));
  v.seed_replay(kArtRecentStart, {"t-2"});
  ASSERT_TRUE(v.replay_fills(0));
  ASSERT_TRUE(t.run_over());
  const auto pages = t.requests_to(kArtFillsPath);
  ASSERT_EQ(pages.size(), 1u);
  // seed_replay rewound the stream to its start; the window is recent, so it has no end.
  EXPECT_EQ(art_query(pages[0]),
            std::string(kArtProducts) + "&start_sequence_timestamp=2024-01-02T02:54:05.000Z");
  std::vector<std::string> trades;
  for (const RigEvent& e : t.fills()) trades.push_back(art_text(e, offsetof(FillEvent, execution_id)));
  std::sort(trades.begin(), trades.end());
  EXPECT_EQ(trades, (std::vector<std::string>{"t-1", "t-3"}));
}

TEST(AdvReplay, AFullPageWithACursorAsksForTheNextPageWithIt) {
  struct Case {
    const char* name;
    std::size_t rows;
    const char* cursor;
    std::size_t requests;
    const char* second;  // the second request's parameters after the products
  } const cases[] = {
      {"100 rows and a cursor", 100, "c/1=", 2,
       "&start_sequence_timestamp=2024-01-02T02:54:05.000Z&cursor=c%2F1%3D"},
      // Full without a cursor: the scheduler goes on from the newest row's time.
      {"100 rows without a cursor", 100, "", 2,
       "&start_sequence_timestamp=2024-01-02T03:00:00.000Z"},
      {"99 rows and a cursor", 99, "c1", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtRig t;
    std::vector<ArtFill> rows;
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(art_fill("t-" + std::to_string(i)));
    t.server.on("GET", std::string(kArtFillsPath),
                std::vector<FakeReply>{art_reply(art_page(rows, c.cursor)),
                                       art_reply(art_page({}))});
    ASSERT_TRUE(t.venue().replay_fills(kArtRecentStart));
    ASSERT_TRUE(t.run_over());
    const auto pages = t.requests_to(kArtFillsPath);
    ASSERT_EQ(pages.size(), c.requests);
    if (c.requests == 2) {
      EXPECT_EQ(art_query(pages[1]), std::string(kArtProducts) + c.second);
    }
    EXPECT_EQ(t.fills().size(), c.rows);
  }
}

TEST(AdvReplay, AFillOfAnUnknownOrderWaitsForItsLookup) {
  const std::string id = aur_uuid(7);
  const std::string order_head = R"({"order":{"order_id":")";
  struct Case {
    const char* name;
    std::string order_id;  // of the fill
    FakeReply reply;       // of the look-up
    uint64_t client;       // the fill names
    uint8_t flags;
    bool failed;  // logged as a failed look-up
  } const cases[] = {
      {"one of this system's orders", id,
       art_reply(order_head + id + R"(","client_order_id":")" + aur_cid(7) + R"("}})"), 7,
       kFillReplayed, false},
      {"someone else's order", id,
       art_reply(order_head + id + R"(","client_order_id":"web-123"}})"), 0, kFillReplayed, false},
      // Not a UUID: the index keeps nothing for it, whatever the venue says.
      {"an id that is no UUID", "order-abc",
       art_reply(order_head + R"(order-abc","client_order_id":")" + aur_cid(7) + R"("}})"), 0,
       kFillReplayed, false},
      {"another order's answer", id,
       art_reply(order_head + aur_uuid(8) + R"(","client_order_id":")" + aur_cid(7) + R"("}})"),
       0, kFillReplayed | kFillHeld, true},
      {"not found", id, art_reply(R"({"error":"NOT_FOUND","message":"no such order"})", 404), 0,
       kFillReplayed | kFillHeld, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtRig t;
    CoinbaseAdvancedVenue& v = t.venue();
    t.server.on("GET", std::string(kArtFillsPath),
                art_reply(art_page({art_fill("t-1", c.order_id)})));
    t.server.on("GET", std::string(kArtOrderPath) + c.order_id, c.reply);
    ASSERT_TRUE(v.replay_fills(kArtRecentStart));
    ASSERT_TRUE(t.run_over());
    const auto lookups = t.requests_to(std::string(kArtOrderPath) + c.order_id);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].target, std::string(kArtOrderPath) + c.order_id);
    EXPECT_NE(lookups[0].head.find("Authorization: Bearer "), std::string::npos);
    const auto fills = t.fills();
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].at<uint64_t>(offsetof(FillEvent, client_order_id)), c.client);
    EXPECT_EQ(fills[0].bytes[offsetof(FillEvent, fill_flags)], c.flags);
    EXPECT_EQ(art_text(fills[0], offsetof(FillEvent, venue_order_id)), c.order_id);
    EXPECT_EQ(v.order_ids().find(c.order_id), c.client);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, "g: order " + c.order_id + " lookup failed: status=" +
                                std::to_string(c.reply.status) +
                                "; its fill names no order yet"),
              c.failed ? 1u : 0u);
    EXPECT_EQ(v.rest_errors(), c.failed ? 1u : 0u);
  }
}

TEST(AdvReplay, AFillOfAKnownOrderIsBookedWithoutALookup) {
  ArtRig t;
  CoinbaseAdvancedVenue& v = t.venue();
  v.remember_order_id(aur_uuid(3), 3);
  std::string upper = aur_uuid(3);
  for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 32 : ch);
  t.server.on("GET", std::string(kArtFillsPath),
              art_reply(art_page({art_fill("t-1", aur_uuid(3)), art_fill("t-2", upper)})));
  ASSERT_TRUE(v.replay_fills(kArtRecentStart));
  ASSERT_TRUE(t.run_over());
  // One page and no look-up (the balances a booked fill asks for are not counted here).
  EXPECT_EQ(t.requests_to(kArtFillsPath).size(), 1u);
  std::size_t lookups = 0;
  for (const FakeRequest& q : t.requests_to(kArtOrderPath)) {
    lookups += q.target.rfind(kArtFillsPath, 0) == 0 ? 0 : 1;
  }
  EXPECT_EQ(lookups, 0u);
  const auto fills = t.fills();
  ASSERT_EQ(fills.size(), 2u);
  for (const RigEvent& e : fills) EXPECT_EQ(e.at<uint64_t>(offsetof(FillEvent, client_order_id)), 3u);
}

TEST(AdvReplay, AFailedPageBooksNothingAndAppliesTheErrorPolicy) {
  FakeReply cut;
  cut.cut_after = 0;
  struct Case {
    const char* name;
    FakeReply reply;
    const char* error;  // the start of the text in the log line
    bool fatal;
    bool rate_limited;
  } const cases[] = {
      {"html 502", art_reply("<html><body>502 Bad Gateway</body></html>", 502),
       "status=502 err=none )", false, false},
      {"invalid JSON", art_reply(R"({"fills":[)"), "fills: invalid JSON)", false, false},
      {"no fills array", art_reply(R"({"message":"try later"})"), "fills: try later)", false,
       false},
      {"a row without trade_id after a good one",
       art_reply(R"({"fills":[{"trade_id":"t-1","price":"1","size":"1","commission":"0",)"
                 R"("product_id":"BTC-USD"},{"order_id":"x","price":"1","size":"1",)"
                 R"("commission":"0","product_id":"BTC-USD"}]})"),
       "fills: row without trade_id)", false, false},
      {"no commission", art_reply(R"({"fills":[{"trade_id":"t-9","price":"1","size":"1",)"
                                  R"("product_id":"BTC-USD"}]})"),
       "fills: bad commission in trade t-9)", false, false},
      {"unauthorized", art_reply(R"({"error":"UNAUTHORIZED","message":"bad key"})", 401),
       "status=401 err=none bad key)", true, false},
      {"rate limited", art_reply(R"({"message":"slow down"})", 429),
       "status=429 err=none slow down)", false, true},
      {"connection cut", cut, "status=0 err=", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtRig t;
    CoinbaseAdvancedVenue& v = t.venue();
    t.server.on("GET", std::string(kArtFillsPath), c.reply);
    ASSERT_TRUE(v.replay_fills(kArtRecentStart));
    ASSERT_TRUE(t.run_over());
    EXPECT_FALSE(t.replay().run_complete());
    EXPECT_TRUE(t.fills().empty());
    EXPECT_EQ(v.rest_errors(), 1u);
    v.publish_status();
    EXPECT_EQ(v.read_status().replay_failures, 1);
    EXPECT_EQ(v.read_status().replayed_fills, 0);
    const std::string log = drain_log();
    EXPECT_EQ(count_of(log, std::string("g: GET fills failed (") + c.error), 1u) << log;
    EXPECT_EQ(count_of(log, "; this reconciliation cannot book the fills the user channel missed"),
              1u);
    EXPECT_EQ(v.order_entry_disabled(), c.fatal);
    EXPECT_EQ(v.rate_limited(), c.rate_limited ? 1u : 0u);
    // The window is asked for again by a later run.
    EXPECT_NE(t.replay().retry_at(), 0);
  }
}

TEST(AdvReplay, AFillTheRingRefusesIsReadAgainByTheNextRun) {
  ArtRig t;
  CoinbaseAdvancedVenue& v = t.venue();
  ArtFill later = art_fill("t-2");
  later.time = "2024-01-02T03:01:00Z";
  // Newest first, as the venue lists them.
  t.server.on("GET", std::string(kArtFillsPath), art_reply(art_page({later, art_fill("t-1")})));
  t.rig.fill_ring();
  ASSERT_TRUE(v.replay_fills(kArtRecentStart));
  ASSERT_TRUE(t.run_over());
  EXPECT_FALSE(t.replay().run_complete());
  EXPECT_TRUE(t.fills().empty());
  EXPECT_EQ(count_of(drain_log(), "g: replayed fill t-1 not published (event ring full)"), 1u);
  v.publish_status();
  EXPECT_EQ(v.read_status().replayed_fills, 0);

  ASSERT_TRUE(v.replay_fills(0));
  ASSERT_TRUE(t.run_over());
  EXPECT_TRUE(t.replay().run_complete());
  std::vector<std::string> trades;
  for (const RigEvent& e : t.fills()) trades.push_back(art_text(e, offsetof(FillEvent, execution_id)));
  EXPECT_EQ(trades, (std::vector<std::string>{"t-1", "t-2"}));
  EXPECT_EQ(t.requests_to(kArtFillsPath).size(), 2u);
}

TEST(AdvReplay, ReplayFillsWhileARunIsUnderWayOnlyAnswersWhetherItIsArmed) {
  ArtRig t;
  CoinbaseAdvancedVenue& v = t.venue();
  FakeReply slow = art_reply(art_page({}));
  slow.delay_ms = 200;
  t.server.on("GET", std::string(kArtFillsPath), slow);
  ASSERT_TRUE(v.replay_fills(kArtRecentStart));
  ASSERT_TRUE(t.replay().running());
  EXPECT_TRUE(v.replay_fills(kArtRecentStart - 3'600'000));
  EXPECT_TRUE(v.audit_fills());
  EXPECT_EQ(t.replay().pending_rewind(), 0);  // no rewind was kept for later
  ASSERT_TRUE(t.run_over());
  EXPECT_EQ(t.requests_to(kArtFillsPath).size(), 1u);
  // The audit is owed a run of its own, which the next tick starts; it reads on from where
  // the first run ended (the settling minute before the venue clock), not from the earlier
  // start refused above.
  EXPECT_NE(t.replay().rerun_at(), 0);
  v.tick(t.rig.mono);
  ASSERT_TRUE(t.run_over());
  const auto pages = t.requests_to(kArtFillsPath);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(art_query(pages[1]),
            std::string(kArtProducts) + "&start_sequence_timestamp=2024-01-02T03:03:05.000Z");
}

TEST(AdvReplay, ReadinessAndArming) {
  {
    ArtRig t;
    EXPECT_TRUE(t.venue().replay_ready());
    t.venue().apply_failure_action(RestPolicy::HardStop, 418, "teapot");
    EXPECT_FALSE(t.venue().replay_ready());
    EXPECT_FALSE(t.venue().replay_fills(0));  // armed but not ready: nothing asked
    EXPECT_TRUE(t.requests_to(kArtFillsPath).empty());
  }
  {
    FakeHttpServer server;
    ::quovix::test::VenueRig rings;
    rings.add("BTC-USD");
    AdvancedVenueConfig c;
    c.name = "g";
    c.api_key = ::quovix::test::kCoinbaseAdvFakeKeyName;
    c.api_secret = ::quovix::test::coinbase_adv_fake_private_pem();
    c.ws_url = "ws://127.0.0.1:9/";
    c.ws_private_url = "ws://127.0.0.1:9/user";
    c.rest_url = server.url();
    net::Reactor reactor{net::ReactorBackend::epoll};
    CoinbaseAdvancedVenue unsubscribed(VenueId{0}, std::move(c));
    rings.attach(unsubscribed);
    unsubscribed.connect(reactor);
    EXPECT_TRUE(unsubscribed.fills_replay().armed());
    EXPECT_FALSE(unsubscribed.replay_ready());  // no product subscribed
    EXPECT_FALSE(unsubscribed.replay_fills(kArtRecentStart));
    unsubscribed.disconnect();
    (void)drain_log();
  }
  {
    ArtRig t;
    t.venue().stop_fills_replay();  // as disconnect leaves it
    EXPECT_FALSE(t.replay().armed());
    EXPECT_FALSE(t.venue().replay_fills(kArtRecentStart));
    EXPECT_FALSE(t.venue().audit_fills());
  }
  {
    AdvUserRig before_connect;
    EXPECT_FALSE(before_connect.venue->replay_ready());
  }
  {
    FakeHttpServer server;
    AdvUserRig dry(true, server.url());
    dry.venue->connect(dry.reactor);
    EXPECT_FALSE(dry.venue->replay_ready());
    EXPECT_FALSE(dry.venue->fills_replay().armed());
    EXPECT_FALSE(dry.venue->replay_fills(kArtRecentStart));
  }
}

TEST(AdvReplay, AReconcileRoundWaitsForTheFillAudit) {
  ArtRig t;
  CoinbaseAdvancedVenue& v = t.venue();
  FakeReply slow = art_reply(art_page({art_fill("t-1")}));
  slow.delay_ms = 100;
  t.server.on("GET", std::string(kArtFillsPath), slow);
  t.server.on("GET", "/api/v3/brokerage/orders/historical/batch",
              art_reply(R"({"orders":[],"has_next":false,"cursor":""})"));
  ASSERT_TRUE(v.reconcile_driver().enabled());  // as connect leaves it
  v.request_reconcile();
  EXPECT_TRUE(t.replay().running());
  EXPECT_TRUE(v.reconcile_driver().replaying());
  EXPECT_FALSE(v.reconcile_driver().in_flight());
  ASSERT_TRUE(t.run_over());
  // The round starts once the fills are in.
  ASSERT_TRUE(t.rig.pump([&] { return v.reconcile_driver().rounds_completed() == 1; }));
  const auto all = t.server.requests();
  std::size_t fills_at = all.size();
  std::size_t batch_at = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].target.rfind(kArtFillsPath, 0) == 0 && fills_at == all.size()) fills_at = i;
    if (all[i].target.rfind("/api/v3/brokerage/orders/historical/batch", 0) == 0) batch_at = i;
  }
  ASSERT_LT(fills_at, all.size());
  ASSERT_LT(batch_at, all.size());
  EXPECT_LT(fills_at, batch_at);
}

}  // namespace
}  // namespace quovix::venues::coinbase::test
