// The Coinbase Advanced Trade reconcile on a loopback reactor against a scripted REST
// server: the balances summed per currency over the accounts pages, the open orders
// turned into the driver's rows with this system's ids decoded, the shadows the venue no
// longer holds dropped (unless fills are still owed), the page limits, the failures with
// their error policy, replies of a round given up, and the tick's due fill fetches and
// status figures.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase::adv_reconcile_test {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

constexpr int64_t kRecE8 = 100'000'000;
constexpr const char* kRecAccountsPath = "/api/v3/brokerage/accounts";
constexpr const char* kRecOrdersPath = "/api/v3/brokerage/orders/historical/batch";
constexpr const char* kRecFillsPath = "/api/v3/brokerage/orders/historical/fills";
constexpr const char* kRecOrdersTarget =
    "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&product_ids=BTC-USD"
    "&product_ids=ETH-USD&limit=250";
// Made with the openssl CLI: `openssl ecparam -name prime256v1 -genkey -noout`.
constexpr const char* kRecP256Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIPOhIeSs1G1aiT2cuw11g/8ii0EM+qTQLOpjlykxko4QoAoGCCqGSM49\n"
    "AwEHoUQDQgAEXwQ6hwOebYLP2FACH3ZxDC2HSaGhPagreDYjcoFK9SsrO6zdGtJx\n"
    "DspDMBeOQZcnFUEfVyfSw7N5fTDDmp1FBQ==\n"
    "-----END EC PRIVATE KEY-----\n";

FakeReply rec_reply(int status, std::string body, int delay_ms = 0) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "X";
  r.body = std::move(body);
  r.delay_ms = delay_ms;
  return r;
}

// The cursor a request carries, as sent (still encoded).
std::string rec_cursor(const FakeRequest& q) {
  const std::size_t at = q.target.find("cursor=");
  return at == std::string::npos ? std::string() : q.target.substr(at + 7);
}

std::string rec_cid(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

// One order as the historical batch lists it.
std::string rec_order(std::string_view order_id, std::string_view client_id,
                      std::string_view product, std::string_view side, std::string_view status,
                      std::string_view price, std::string_view size, std::string_view filled) {
  std::string o = R"({"order_id":")";
  o += order_id;
  o += R"(","client_order_id":")";
  o += client_id;
  o += R"(","product_id":")";
  o += product;
  o += R"(","side":")";
  o += side;
  o += R"(","status":")";
  o += status;
  o += R"(","filled_size":")";
  o += filled;
  o += R"(","order_configuration":{"limit_limit_gtc":{"base_size":")";
  o += size;
  o += R"(","limit_price":")";
  o += price;
  o += R"(","post_only":false}}})";
  return o;
}

std::string rec_page(const char* member, const std::string& items, bool has_next,
                     std::string_view cursor) {
  std::string p = "{\"";
  p += member;
  p += "\":[";
  p += items;
  p += "],\"has_next\":";
  p += has_next ? "true" : "false";
  p += ",\"cursor\":\"";
  p += cursor;
  p += "\"}";
  return p;
}

std::string rec_account(std::string_view currency, std::string_view available,
                        std::string_view hold, std::string_view type = "ACCOUNT_TYPE_CRYPTO") {
  std::string a = R"({"currency":")";
  a += currency;
  a += R"(","available_balance":{"value":")";
  a += available;
  a += R"(","currency":")";
  a += currency;
  a += R"("},"type":")";
  a += type;
  a += '"';
  if (!hold.empty()) {
    a += R"(,"hold":)";
    a += hold;
  }
  a += '}';
  return a;
}

struct RecBalance {
  std::string asset;
  int64_t free;
  int64_t locked;
  int64_t total;
  int64_t equity;
  uint8_t flags;
};

struct RecRig {
  explicit RecRig(bool dry_run = false) {
    server.on("GET", "/api/v3/brokerage/time",
              rec_reply(200, R"({"iso":"x","epochSeconds":"1","epochMillis":")" +
                                 std::to_string(wall_ms()) + "\"}"));
    // Every open-order round reads the account's fills first; none came in.
    server.on("GET", kRecFillsPath, rec_reply(200, R"({"fills":[],"cursor":""})"));
    add("BTC-USD", "BTC", "USD", 0);
    add("ETH-USD", "ETH", "USD", 0);
    add("SOL-USD", "SOL", "USD", 1);
    AdvancedVenueConfig c;
    c.name = "g";
    c.api_key = "organizations/org-1/apiKeys/key-1";
    c.api_secret = kRecP256Pem;
    c.dry_run = dry_run;
    c.ws_url = "ws://127.0.0.1:9/";
    c.ws_private_url = "ws://127.0.0.1:9/";
    c.rest_url = server.url();
    c.backoff_start_ms = 10'000;
    c.backoff_max_ms = 10'000;
    // The REST time-out runs on the reactor's real clock and no test here is about it: a
    // starved machine (one CPU shared with a busy loop) took over the 5 s default for a
    // loopback reply, failing the round as a time-out instead of as its reply says.
    c.request_timeout_ms = 60'000;
    venue = std::make_unique<CoinbaseAdvancedVenue>(VenueId{0}, std::move(c));
    // The driver's rounds are paced on this clock; the sockets keep the reactor's.
    venue->set_clocks_for_test({}, [this] { return mono_ns; });
    rings.attach(*venue);
    const uint32_t ids[] = {0, 1, 2};
    venue->subscribe(ids, 3);
  }
  ~RecRig() {
    if (venue) venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }
  void add(std::string_view symbol, std::string_view base, std::string_view quote,
           uint8_t venue_index) {
    const uint32_t id = rings.add(symbol, venue_index);
    Instrument& in = rings.table->instruments[id];
    std::memcpy(in.base, base.data(), base.size());
    in.base_len = static_cast<uint8_t>(base.size());
    std::memcpy(in.quote, quote.data(), quote.size());
    in.quote_len = static_cast<uint8_t>(quote.size());
  }
  static int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void connect() {
    venue->connect(reactor);
    // The driver's rounds and retries are paced on mono_ns; the reactor's tick would hand
    // them the real clock's time, past every retry pause. Tests tick on mono_ns themselves.
    (void)quovix::test::hold_venue_tick(reactor, *venue);
    ASSERT_TRUE(venue->connected());
    ASSERT_EQ(driver().enabled(), venue->may_trade());
    ASSERT_TRUE(pump([&] { return !venue->time_request_pending(); }));
    (void)drain_log();
  }
  ReconcileDriver& driver() { return venue->reconcile_driver(); }
  template <class F>
  bool pump(F done, int ms = 10'000) {
    return quovix::test::eventually(
        [&] {
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::milliseconds(ms));
  }
  // A balance round asked now: the driver paces them a second apart, so its clock moves.
  uint64_t ask_balances() {
    mono_ns += 2'000'000'000;
    driver().balance_tick();
    return driver().balance_round();
  }
  bool balance_round_over() {
    return pump([&] { return !driver().balance_in_flight(); });
  }
  // The round, and the fill audit it waits for, are over.
  bool snapshot_round_over() {
    return pump([&] { return !driver().in_flight() && !driver().replaying(); });
  }
  bool round_asked() { return driver().in_flight() || driver().replaying(); }
  // What the venue put on the order-event ring, split by kind.
  void take(std::vector<RecBalance>& balances, std::vector<ReconcileRecord>& records) {
    for (const auto& e : quovix::test::rig_drain(*rings.ev_ring)) {
      if (e.type() == static_cast<uint8_t>(EventType::BalanceReport)) {
        BalanceRecord b;
        std::memcpy(&b, e.bytes.data(), sizeof b);
        balances.push_back(RecBalance{std::string(b.name, b.name_len), b.free, b.locked,
                                      b.total, b.equity, b.row_flags});
      } else if (e.type() == static_cast<uint8_t>(EventType::ReconcileDone)) {
        ReconcileRecord r;
        std::memcpy(&r, e.bytes.data(), sizeof r);
        records.push_back(r);
      }
    }
  }
  std::vector<FakeRequest> requests_to(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& q : server.requests()) {
      if (q.target.compare(0, path.size(), path) == 0) out.push_back(q);
    }
    return out;
  }

  quovix::test::FakeHttpServer server;
  net::Reactor reactor{net::ReactorBackend::epoll};
  quovix::test::VenueRig rings;
  int64_t mono_ns = 1'000'000'000'000;
  std::unique_ptr<CoinbaseAdvancedVenue> venue;
};

// ---- balances ----

TEST(AdvReconcileBalances, EachCurrencyIsSummedOverItsAccountsAndPages) {
  RecRig rig;
  const std::string page1 = rec_page(
      "accounts",
      rec_account("BTC", "1.5", R"({"value":"0.25"})") + "," +
          rec_account("USD", "1000.123456789", "") + "," +
          rec_account("BTC", "50", R"({"value":"5"})", "ACCOUNT_TYPE_VAULT"),
      true, "next/1");
  const std::string page2 = rec_page(
      "accounts",
      rec_account("BTC", "0.5", R"({"value":"0.75"})") + "," +
          rec_account("DOGE", "3", "") + "," + rec_account("ETH", "2", R"({"value":"0"})"),
      false, "");
  rig.server.on_request("GET", kRecAccountsPath, [&](const FakeRequest& q) {
    return rec_reply(200, rec_cursor(q).empty() ? page1 : page2);
  });
  rig.connect();
  const uint64_t round = rig.ask_balances();
  ASSERT_TRUE(rig.driver().balance_in_flight());
  ASSERT_TRUE(rig.balance_round_over());
  EXPECT_EQ(rig.driver().balance_rounds_published(), 1u);
  EXPECT_EQ(rig.driver().balance_round(), round);

  const auto asked = rig.requests_to(kRecAccountsPath);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "/api/v3/brokerage/accounts?limit=250");
  EXPECT_EQ(asked[1].target, "/api/v3/brokerage/accounts?limit=250&cursor=next%2F1");
  for (const auto& q : asked) {
    EXPECT_NE(q.head.find("Authorization: Bearer "), std::string::npos) << q.head;
  }

  std::vector<RecBalance> balances;
  std::vector<ReconcileRecord> records;
  rig.take(balances, records);
  // The vault adds nothing; DOGE is not one of the venue's assets.
  ASSERT_EQ(balances.size(), 3u);
  EXPECT_EQ(balances[0].asset, "BTC");
  EXPECT_EQ(balances[0].free, 2 * kRecE8);
  EXPECT_EQ(balances[0].locked, kRecE8);
  EXPECT_EQ(balances[0].total, 3 * kRecE8);
  EXPECT_EQ(balances[0].equity, 3 * kRecE8);
  EXPECT_EQ(balances[1].asset, "USD");
  EXPECT_EQ(balances[1].free, 1000 * kRecE8 + 12'345'678);  // cut, not rounded
  EXPECT_EQ(balances[1].locked, 0);
  EXPECT_EQ(balances[1].total, balances[1].free);
  EXPECT_EQ(balances[2].asset, "ETH");
  EXPECT_EQ(balances[2].total, 2 * kRecE8);
  EXPECT_EQ(balances[2].flags & kBalanceRowLast, kBalanceRowLast);
  EXPECT_EQ(rig.venue->rest_errors(), 0u);

  // The next round starts from nothing: the same pages give the same sums.
  (void)rig.ask_balances();
  ASSERT_TRUE(rig.balance_round_over());
  balances.clear();
  rig.take(balances, records);
  ASSERT_EQ(balances.size(), 3u);
  EXPECT_EQ(balances[0].free, 2 * kRecE8);
  EXPECT_TRUE(records.empty());
}

TEST(AdvReconcileBalances, PageEndsLimitsAndFailures) {
  struct Case {
    const char* name;
    int status;
    // Page n's body (counted from 0); the last page repeats.
    std::vector<std::string> pages;
    bool published;
    int64_t btc;  // the published BTC row's free amount
    std::size_t requests;
    const char* log;  // a line the round must log; "" none
    uint64_t rest_errors;
    int64_t penalties;
  };
  const std::string btc = rec_account("BTC", "1", "");
  const std::string more = rec_page("accounts", btc, true, "c");
  const Case cases[] = {
      {"string has_next is the last page", 200,
       {R"({"accounts":[)" + btc + R"(],"has_next":"true","cursor":"c"})"}, true, kRecE8, 1, "", 0,
       0},
      {"has_next with an empty cursor is the last page", 200,
       {rec_page("accounts", btc, true, "")}, true, kRecE8, 1, "", 0, 0},
      {"twenty pages that end succeed", 200,
       {more, more, more, more, more, more, more, more, more, more, more, more, more, more, more,
        more, more, more, more, rec_page("accounts", btc, false, "")},
       true, 20 * kRecE8, 20, "", 0, 0},
      {"a twentieth page with has_next fails", 200, {more}, false, 0, 20,
       "g: more than 20 pages of accounts", 0, 0},
      {"hold as a number fails the page", 200,
       {rec_page("accounts", rec_account("BTC", "1", "0.5"), false, "")}, false, 0, 1,
       "g: accounts failed (accounts: bad available_balance or hold for BTC)", 1, 0},
      {"a later page that fails fails the round", 200, {more, "<html>oops</html>"}, false, 0, 2,
       "g: accounts failed (accounts: invalid JSON)", 1, 0},
      {"no accounts array", 200, {R"({"message":"nope"})"}, false, 0, 1,
       "g: accounts failed (accounts: nope)", 1, 0},
      {"an account without currency", 200,
       {R"({"accounts":[{"available_balance":{"value":"1"}}]})"}, false, 0, 1,
       "g: accounts failed (accounts: account without currency)", 1, 0},
      {"a failing venue backs the limiter off", 503, {R"({"message":"busy"})"}, false, 0, 1,
       "g: accounts failed (status=503 err=none busy)", 1, 1},
      {"a throttle", 429, {R"({"error":"slow down"})"}, false, 0, 1,
       "g: rate limited (429 slow down)", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecRig rig;
    std::size_t served = 0;
    rig.server.on_request("GET", kRecAccountsPath, [&](const FakeRequest&) {
      const std::string& body = c.pages[std::min(served++, c.pages.size() - 1)];
      return rec_reply(c.status, body);
    });
    rig.connect();
    (void)rig.ask_balances();
    ASSERT_TRUE(rig.balance_round_over());
    EXPECT_EQ(rig.driver().balance_rounds_published(), c.published ? 1u : 0u);
    EXPECT_EQ(rig.driver().balance_rounds_failed(), c.published ? 0u : 1u);
    EXPECT_EQ(rig.requests_to(kRecAccountsPath).size(), c.requests);
    EXPECT_EQ(rig.venue->rest_errors(), c.rest_errors);
    EXPECT_EQ(rig.venue->rate().penalties, c.penalties);
    const std::string log = drain_log();
    if (*c.log != '\0') {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (c.published) {
      EXPECT_EQ(log.find("accounts failed"), std::string::npos) << log;
    }
    std::vector<RecBalance> balances;
    std::vector<ReconcileRecord> records;
    rig.take(balances, records);
    // A failed round publishes nothing; the rows of its earlier pages never reach the ring.
    ASSERT_EQ(balances.size(), c.published ? 1u : 0u);
    if (c.published) {
      EXPECT_EQ(balances[0].free, c.btc);
    }
  }
}

TEST(AdvReconcileBalances, AnUnauthorizedReplyStopsOrderEntry) {
  RecRig rig;
  rig.server.on("GET", kRecAccountsPath, rec_reply(401, R"({"message":"Unauthorized"})"));
  rig.connect();
  (void)rig.ask_balances();
  ASSERT_TRUE(rig.balance_round_over());
  EXPECT_TRUE(rig.venue->order_entry_disabled());
  const std::string log = drain_log();
  EXPECT_NE(log.find("g: accounts failed (status=401 err=none Unauthorized)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("g: fatal venue error (401 Unauthorized); order entry disabled"),
            std::string::npos)
      << log;
}

TEST(AdvReconcileBalances, AReplyOfARoundGivenUpIsIgnoredEntirely) {
  RecRig rig;
  // The first round's reply is late and a failure; the second's is good.
  std::size_t served = 0;
  rig.server.on_request("GET", kRecAccountsPath, [&](const FakeRequest&) {
    if (served++ == 0) return rec_reply(503, R"({"message":"late"})", 300);
    return rec_reply(200, rec_page("accounts", rec_account("BTC", "4", ""), false, ""));
  });
  rig.connect();
  const uint64_t first = rig.ask_balances();
  ASSERT_TRUE(rig.server.wait_requests(2));  // the time request, then the accounts
  // The driver gives the first round up and starts another before its reply comes.
  rig.driver().on_balances_reply(first, false, 0);
  const uint64_t second = rig.ask_balances();
  ASSERT_NE(second, first);
  ASSERT_TRUE(rig.driver().balance_in_flight());
  ASSERT_TRUE(rig.balance_round_over());
  EXPECT_EQ(served, 2u);
  // Only the second round counted: no failure, no error, no penalty from the late reply.
  EXPECT_EQ(rig.driver().balance_rounds_published(), 1u);
  EXPECT_EQ(rig.driver().balance_rounds_failed(), 1u);  // the one given up above
  EXPECT_EQ(rig.venue->rest_errors(), 0u);
  EXPECT_EQ(rig.venue->rate().penalties, 0);
  EXPECT_EQ(drain_log().find("accounts failed"), std::string::npos);
  std::vector<RecBalance> balances;
  std::vector<ReconcileRecord> records;
  rig.take(balances, records);
  ASSERT_EQ(balances.size(), 1u);
  EXPECT_EQ(balances[0].free, 4 * kRecE8);
}

TEST(AdvReconcileBalances, NothingIsAskedWithoutAConnectionOrInADryRun) {
  {
    RecRig rig;
    EXPECT_FALSE(rig.venue->fetch_balances(1));
    EXPECT_FALSE(rig.venue->fetch_snapshot(1));
    EXPECT_FALSE(rig.venue->request_accounts_page(1, "c"));
    EXPECT_FALSE(rig.venue->request_open_orders_page(1, "c"));
    rig.connect();
    rig.venue->disconnect();
    EXPECT_FALSE(rig.venue->fetch_balances(2));
    EXPECT_FALSE(rig.venue->fetch_snapshot(2));
    EXPECT_EQ(rig.requests_to(kRecAccountsPath).size(), 0u);
  }
  RecRig dry(true);
  dry.connect();
  EXPECT_FALSE(dry.driver().enabled());
  dry.venue->request_reconcile();
  EXPECT_FALSE(dry.round_asked());
  dry.reactor.poll(20);
  EXPECT_EQ(dry.requests_to(kRecOrdersPath).size(), 0u);
}

// ---- open orders and shadows ----

struct RecShadowCase {
  uint64_t id;
  uint64_t mark_seq;
  int64_t reported_filled;
};

void rec_put_shadow(CoinbaseAdvancedVenue& v, const RecShadowCase& c) {
  AdvShadow s;
  s.key = c.id;
  s.instrument = 0;
  s.quantity = kRecE8;
  s.mark_seq = c.mark_seq;
  s.reported_filled = c.reported_filled;
  ASSERT_NE(v.shadows().put(s), nullptr);
}

TEST(AdvReconcileOpenOrders, OurOrdersBecomeRowsAndShadowsTheVenueDropped) {
  RecRig rig;
  constexpr uint64_t kListed = 0x101;   // open at the venue
  constexpr uint64_t kGone = 0x102;     // listed only as cancelled: dropped
  constexpr uint64_t kOwed = 0x103;     // gone, but fills reported and not yet booked
  constexpr uint64_t kLate = 0x104;     // sent after the round's window
  constexpr uint64_t kUnshadowed = 0x105;
  const std::string listed_id = "11111111-2222-4333-8444-000000000101";
  const std::string long_id(41, 'z');
  const std::string page1 = rec_page(
      "orders",
      rec_order(listed_id, rec_cid(kListed), "BTC-USD", "BUY", "OPEN", "50000.5", "0.5", "0") +
          "," +
          rec_order(long_id, "my-own-1", "ETH-USD", "SELL", "OPEN", "3000", "2",
                    "0.00000001") +
          "," +
          rec_order("gone-1", rec_cid(kGone), "BTC-USD", "BUY", "CANCELLED", "1", "1", "0") +
          "," + rec_order("sol-1", rec_cid(kOwed), "SOL-USD", "BUY", "OPEN", "1", "1", "0"),
      true, "c+1");
  const std::string page2 = rec_page(
      "orders",
      rec_order("e-1", rec_cid(kUnshadowed), "eth-usd", "SELL", "OPEN", "3100", "1.25", "0.25"),
      false, "");
  rig.server.on_request("GET", kRecOrdersPath, [&](const FakeRequest& q) {
    return rec_reply(200, rec_cursor(q).empty() ? page1 : page2);
  });
  rig.server.on("GET", kRecAccountsPath, rec_reply(200, R"({"accounts":[],"has_next":false})"));
  rig.connect();
  CoinbaseAdvancedVenue& v = *rig.venue;
  // Three requests sent and answered before the round: its window covers them.
  for (const uint64_t id : {kListed, kGone, kOwed}) {
    v.marks().note_sent(id, 0);
    v.marks().answer(id);
  }
  rec_put_shadow(v, {kListed, 1, 0});
  rec_put_shadow(v, {kGone, 2, 0});
  rec_put_shadow(v, {kOwed, 3, kRecE8 / 2});
  rec_put_shadow(v, {kLate, 99, 0});

  v.request_reconcile();
  ASSERT_TRUE(rig.round_asked());
  ASSERT_TRUE(rig.snapshot_round_over());
  EXPECT_EQ(rig.driver().rounds_completed(), 1u);
  const auto asked = rig.requests_to(kRecOrdersPath);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, kRecOrdersTarget);
  EXPECT_EQ(asked[1].target, std::string(kRecOrdersTarget) + "&cursor=c%2B1");
  EXPECT_NE(asked[0].head.find("Authorization: Bearer "), std::string::npos);

  std::vector<RecBalance> balances;
  std::vector<ReconcileRecord> records;
  ASSERT_TRUE(rig.balance_round_over());  // a complete round is followed by the balances
  rig.take(balances, records);
  ASSERT_EQ(records.size(), 5u);  // begin, three orders, end
  EXPECT_EQ(records[0].kind, kReconcileStart);
  EXPECT_EQ(records[4].kind, kReconcileEnd);
  const ReconcileRecord& mine = records[1];
  EXPECT_EQ(mine.kind, kReconcileOpenOrder);
  EXPECT_EQ(mine.header.instrument, 0u);
  EXPECT_EQ(mine.client_order_id, kListed);
  EXPECT_EQ(mine.side, 0);
  EXPECT_EQ(mine.status, 1);
  EXPECT_EQ(mine.price, 5'000'050'000'000);
  EXPECT_EQ(mine.qty, kRecE8 / 2);
  EXPECT_EQ(mine.filled, 0);
  EXPECT_EQ(std::string_view(mine.venue_order_id, mine.venue_order_id_len), listed_id);
  // Another system's order: a row without a client order id, its id cut to 40 bytes.
  const ReconcileRecord& foreign = records[2];
  EXPECT_EQ(foreign.header.instrument, 1u);
  EXPECT_EQ(foreign.client_order_id, 0u);
  EXPECT_EQ(foreign.side, 1);
  EXPECT_EQ(foreign.status, 2);
  EXPECT_EQ(foreign.filled, 1);
  EXPECT_EQ(std::string_view(foreign.venue_order_id, foreign.venue_order_id_len),
            long_id.substr(0, 40));
  // The product is matched ignoring case; the page's partial fill gives state 2.
  const ReconcileRecord& second_page = records[3];
  EXPECT_EQ(second_page.client_order_id, kUnshadowed);
  EXPECT_EQ(second_page.header.instrument, 1u);
  EXPECT_EQ(second_page.status, 2);
  EXPECT_EQ(second_page.qty, kRecE8 + kRecE8 / 4);

  // Our listed order learnt its venue order id.
  ASSERT_NE(v.shadows().find(kListed), nullptr);
  EXPECT_EQ(v.shadows().find(kListed)->order_id_view(), listed_id);
  EXPECT_EQ(v.order_ids().find(listed_id), kListed);
  EXPECT_EQ(v.shadows().find(kGone), nullptr);
  ASSERT_NE(v.shadows().find(kOwed), nullptr);
  EXPECT_EQ(v.shadows().find(kOwed)->ended, 1);
  ASSERT_NE(v.shadows().find(kLate), nullptr);
  EXPECT_EQ(v.shadows().find(kLate)->ended, 0);
  EXPECT_EQ(v.shadows().size(), 3u);
  v.publish_status();
  EXPECT_EQ(v.read_status().shadows, 3);
  EXPECT_EQ(v.read_status().swept, static_cast<int64_t>(rig.driver().shadows_dropped()));
  EXPECT_GE(v.read_status().swept, 1);
}

TEST(AdvReconcileOpenOrders, PageLimitAndFailuresFailTheRound) {
  struct Case {
    const char* name;
    int status;
    std::string body;  // every page's
    std::size_t requests;
    const char* log;
    uint64_t rest_errors;
    int64_t penalties;
  };
  const std::string order =
      rec_order("o-1", rec_cid(0x201), "BTC-USD", "BUY", "OPEN", "1", "1", "0");
  const Case cases[] = {
      {"a twentieth page with has_next asks no twenty-first", 200,
       rec_page("orders", order, true, "n"), 20, "g: more than 20 pages of open orders", 0, 0},
      {"an unreadable page", 200, "<html>502</html>", 1,
       "g: open orders failed (orders: invalid JSON)", 1, 0},
      {"an order without its id", 200, R"({"orders":[{"product_id":"BTC-USD"}]})", 1,
       "g: open orders failed (orders: order without order_id)", 1, 0},
      {"a failing venue", 500, R"({"message":"busy"})", 1,
       "g: open orders failed (status=500 err=none busy)", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecRig rig;
    rig.server.on("GET", kRecOrdersPath, rec_reply(c.status, c.body));
    rig.connect();
    rig.venue->request_reconcile();
    ASSERT_TRUE(rig.snapshot_round_over());
    EXPECT_EQ(rig.driver().rounds_failed(), 1u);
    EXPECT_EQ(rig.driver().rounds_completed(), 0u);
    EXPECT_EQ(rig.requests_to(kRecOrdersPath).size(), c.requests);
    EXPECT_EQ(rig.venue->rest_errors(), c.rest_errors);
    EXPECT_EQ(rig.venue->rate().penalties, c.penalties);
    const std::string log = drain_log();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    std::vector<RecBalance> balances;
    std::vector<ReconcileRecord> records;
    rig.take(balances, records);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(balances.empty());  // no balance round follows a failed one
  }
}

TEST(AdvReconcileOpenOrders, AReplyOfAStaleRoundAddsNoRows) {
  RecRig rig;
  std::size_t served = 0;
  const std::string stale =
      rec_page("orders", rec_order("o-9", rec_cid(0x301), "BTC-USD", "BUY", "OPEN", "1", "1", "0"),
               false, "");
  rig.server.on_request("GET", kRecOrdersPath, [&](const FakeRequest&) {
    return served++ == 0 ? rec_reply(200, stale, 300) : rec_reply(200, rec_page("orders", "", false, ""));
  });
  rig.server.on("GET", kRecAccountsPath, rec_reply(200, R"({"accounts":[]})"));
  rig.connect();
  rig.venue->request_reconcile();
  // The fill audit goes first; the round starts with its first page.
  ASSERT_TRUE(rig.pump([&] { return rig.requests_to(kRecOrdersPath).size() == 1; }));
  ASSERT_TRUE(rig.driver().in_flight());
  const uint64_t first = rig.driver().round();
  rig.driver().abandon("given up by the test");
  rig.mono_ns += 6'000'000'000;  // past the retry pause
  rig.driver().tick(rig.mono_ns);
  ASSERT_TRUE(rig.round_asked());
  ASSERT_NE(rig.driver().round(), first);
  ASSERT_TRUE(rig.snapshot_round_over());
  EXPECT_EQ(served, 2u);
  EXPECT_EQ(rig.driver().rounds_completed(), 1u);
  std::vector<RecBalance> balances;
  std::vector<ReconcileRecord> records;
  rig.take(balances, records);
  ASSERT_EQ(records.size(), 2u);  // begin and end: the stale page's order is not among them
  EXPECT_EQ(rig.venue->shadows().size(), 0u);
}

// ---- the tick ----

TEST(AdvReconcileTick, DueFillFetchesGoAndTheStatusCarriesTheTables) {
  RecRig rig;
  rig.server.on("GET", "/api/v3/brokerage/orders/historical/fills",
                rec_reply(200, R"({"fills":[],"cursor":""})"));
  rig.connect();
  CoinbaseAdvancedVenue& v = *rig.venue;
  const int64_t now = 50'000'000'000;
  struct Due {
    uint64_t id;
    int64_t retry_at;
    uint8_t in_flight;
    bool fetched;
  };
  const Due cases[] = {
      {0x401, now, 0, true},        // due now
      {0x402, now - 1, 0, true},    // overdue
      {0x403, now + 1, 0, false},   // not yet
      {0x404, 0, 0, false},         // nothing put off
      {0x405, now - 1, 1, false},   // its fetch is out
  };
  for (const Due& d : cases) {
    AdvShadow s;
    s.key = d.id;
    s.reported_filled = kRecE8;
    s.fills_retry_at = d.retry_at;
    s.fills_in_flight = d.in_flight;
    s.set_order_id("aaaaaaaa-bbbb-4ccc-8ddd-00000000" + std::to_string(d.id));
    ASSERT_NE(v.shadows().put(s), nullptr);
  }
  v.tick(now);
  ASSERT_TRUE(rig.pump([&] {
    return rig.requests_to("/api/v3/brokerage/orders/historical/fills").size() >= 2;
  }));
  rig.reactor.poll(50);
  const auto fetched = rig.requests_to("/api/v3/brokerage/orders/historical/fills");
  for (const Due& d : cases) {
    std::size_t n = 0;
    for (const auto& q : fetched) {
      if (q.target.find("00000000" + std::to_string(d.id)) != std::string::npos) ++n;
    }
    EXPECT_EQ(n, d.fetched ? 1u : 0u) << d.id;
  }
  EXPECT_EQ(v.read_status().shadows, static_cast<int64_t>(v.shadows().size()));
  EXPECT_EQ(v.read_status().refused, 0);
}

}  // namespace
}  // namespace quovix::venues::coinbase::adv_reconcile_test
