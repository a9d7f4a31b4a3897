// The Coinbase Exchange venue's reconcile rounds, their requests caught by the test sender:
// the open orders of GET /orders turned into the driver's rows page by page along the
// CB-AFTER cursor, the page limit, failures with their error policy, replies of a round
// given up, the user decoder's ended orders swept after a complete round, the balances of
// GET /accounts with the account ids the balance channel subscribes, the shadows the driver
// lists and drops, and when the fill replay may run.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/asset_balances.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/cbx_rig.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

namespace quovix::venues::coinbase {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::RigEvent;

constexpr int64_t kCrcWallMs = 1'700'000'000'123;
constexpr int64_t kCrcMono = 5'000'000'000'000;
constexpr int64_t kCrcOne = 100'000'000;
constexpr std::string_view kCrcFirstPage =
    "/orders?status=open&status=pending&status=active&limit=1000";

std::string crc_uuid(uint64_t n) { return cbx_uuid(n, "9a1b2c3d-4e5f-4a6b-9c7d-"); }

std::string crc_order(const std::string& id, const std::string& client_oid,
                      std::string_view product, std::string_view side = "buy",
                      std::string_view filled = "0") {
  return R"({"id":")" + id + R"(","client_oid":")" + client_oid + R"(","product_id":")" +
         std::string(product) + R"(","side":")" + std::string(side) +
         R"(","price":"100.5","size":"2","filled_size":")" + std::string(filled) +
         R"(","status":"open","type":"limit","created_at":"2024-03-01T12:00:00Z"})";
}

// n orders of ours on BTC-USD from id first on; unknown of them on SOL-USD (another venue's).
std::string crc_page(uint64_t first, std::size_t n, std::size_t unknown = 0) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += crc_order(crc_uuid(first + i), cbx_oid(first + i), i < unknown ? "SOL-USD" : "BTC-USD");
  }
  return s + "]";
}

struct CrcReply {
  CrcReply(int s, std::string b, std::string c = {}, net::NetError e = net::NetError::none)
      : status(s), body(std::move(b)), cursor(std::move(c)), error(e) {}
  int status;
  std::string body;
  std::string cursor;  // the CB-AFTER header when not empty
  net::NetError error;
};

// A venue with a usable key over BTC-USD and ETH-USD (both subscribed) and SOL-USD of
// another venue, connected without a reactor, its requests caught, the driver enabled.
struct CrcRig {
  explicit CrcRig(bool dry_run = false) {
    rings.ev_ring = make_msg_ring(std::size_t{1} << 22);  // a full page's block fits
    rings.ev_w.ring = rings.ev_ring.get();
    (void)cbx_add_usd(rings, "BTC-USD", "BTC");
    (void)cbx_add_usd(rings, "ETH-USD", "ETH");
    (void)rings.add("SOL-USD", 1);
    CoinbaseVenueConfig c = cbx_keyed_config("http://127.0.0.1:9");
    c.dry_run = dry_run;
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([] { return kCrcWallMs; }, [this] { return mono; });
    rings.attach(*venue);
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    cbx_catch_rest(*venue, rest, accepts);
    venue->record_user_sends_for_test(&user_sends);
    venue->set_connected_for_test(true);
    venue->start_reconcile();
    (void)events();
    (void)drain_log();
  }
  ReconcileDriver& driver() { return venue->reconcile_driver(); }
  // An ordinary open-order round asked; its first page request caught.
  void start_round() {
    const std::size_t before = rest.size();
    driver().request(kReconcileOrdinary);
    ASSERT_EQ(rest.size(), before + 1);
    ASSERT_EQ(rest.back().target, kCrcFirstPage);
  }
  // The captured request i answered.
  void answer(std::size_t i, const CrcReply& a) {
    ASSERT_LT(i, rest.size());
    ASSERT_TRUE(rest[i].reply);
    net::HttpResponse r = cbx_response(a.status, a.body, a.error);
    if (!a.cursor.empty()) {
      r.headers[0] = net::HttpHeader{"cb-after", a.cursor};
      r.header_count = 1;
    }
    auto f = std::move(rest[i].reply);
    rest[i].reply = nullptr;
    f(r);
  }
  void answer_last(const CrcReply& a) { answer(rest.size() - 1, a); }
  std::vector<RigEvent> events() { return quovix::test::rig_drain(*rings.ev_ring); }
  // The open-order rows of the snapshot blocks on the ring since the last call.
  std::vector<ReconcileRecord> rows(std::size_t* blocks = nullptr) {
    std::vector<ReconcileRecord> out;
    std::size_t begins = 0;
    for (const RigEvent& e : events()) {
      if (e.type() != static_cast<uint8_t>(EventType::ReconcileDone)) continue;
      ReconcileRecord r;
      std::memcpy(&r, e.bytes.data(), sizeof r);
      if (r.kind == kReconcileStart) ++begins;
      if (r.kind == kReconcileOpenOrder) out.push_back(r);
    }
    if (blocks != nullptr) *blocks = begins;
    return out;
  }

  int64_t mono = kCrcMono;
  quovix::test::VenueRig rings;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
  std::vector<CbxRest> rest;
  std::vector<std::string> user_sends;
  bool accepts = true;
};

// The user channel carries the fills: its loss owes the replay until a run after its
// return, so that a stop while it is down replays or records the window.
TEST(CbxReconcile, AUserChannelLossOwesTheFillsReplayUntilItIsBack) {
  CrcRig rig;
  rig.venue->on_user_state(7);
  EXPECT_FALSE(rig.venue->fills_replay().owed());
  rig.venue->on_user_state(10);
  EXPECT_TRUE(rig.venue->fills_replay().owed());
  rig.venue->on_user_state(7);
  EXPECT_TRUE(rig.venue->fills_replay().owed()) << "until a run after the return completes";
  (void)rig.events();
}

TEST(CbxReconcile, APageBecomesTheDriversRows) {
  CrcRig rig;
  rig.start_round();
  EXPECT_EQ(rig.rest[0].method, "GET");
  EXPECT_NE(rig.rest[0].headers.find("CB-ACCESS-KEY: key-1\r\n"), std::string::npos);
  EXPECT_NE(rig.rest[0].headers.find("CB-ACCESS-PASSPHRASE: pass-1\r\n"), std::string::npos);
  const std::string long_id(48, 'z');
  const std::string body = "[" + crc_order(crc_uuid(1), cbx_oid(11), "BTC-USD", "sell", "0.5") +
                           "," + crc_order(crc_uuid(2), cbx_oid(12), "eth-usd", "SELL", "0") + "," +
                           crc_order(crc_uuid(3), "not-ours", "ETH-USD", "buy", "0.00000001") +
                           "," + crc_order(crc_uuid(4), cbx_oid(14), "SOL-USD") + "," +
                           crc_order(long_id, cbx_oid(15), "BTC-USD") + "]";
  const uint64_t replies = rig.venue->rest_replies();
  rig.answer(0, {200, body});
  EXPECT_EQ(rig.venue->rest_replies(), replies + 1);
  std::size_t blocks = 0;
  const std::vector<ReconcileRecord> rows = rig.rows(&blocks);
  EXPECT_EQ(blocks, 1u);
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    uint32_t instrument;
    std::string venue_id;
    uint64_t client;
    uint8_t side, status;
    int64_t filled;
  };
  const Want want[] = {
      {0, crc_uuid(1), 11, 1, 2, kCrcOne / 2},
      // "sell" is compared exactly; nothing filled is open.
      {1, crc_uuid(2), 12, 0, 1, 0},
      // Not this system's: a row all the same, without a client order id.
      {1, crc_uuid(3), 0, 0, 2, 1},
      // The venue order id is cut to the row's 40 bytes.
      {0, long_id.substr(0, 40), 15, 0, 1, 0},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const ReconcileRecord& r = rows[i];
    EXPECT_EQ(r.header.instrument, want[i].instrument);
    EXPECT_EQ(std::string(r.venue_order_id, r.venue_order_id_len), want[i].venue_id);
    EXPECT_EQ(r.client_order_id, want[i].client);
    EXPECT_EQ(r.side, want[i].side);
    EXPECT_EQ(r.status, want[i].status);
    EXPECT_EQ(r.price, 10050 * kCrcOne / 100);
    EXPECT_EQ(r.qty, 2 * kCrcOne);
    EXPECT_EQ(r.filled, want[i].filled);
  }
  // Ours are known by their venue ids from now on; the skipped product's order is not.
  EXPECT_EQ(rig.venue->venue_order_ids().find(crc_uuid(1)), 11u);
  EXPECT_EQ(rig.venue->venue_order_ids().find(crc_uuid(2)), 12u);
  EXPECT_EQ(rig.venue->venue_order_ids().find(crc_uuid(3)), 0u);
  EXPECT_EQ(rig.venue->venue_order_ids().find(crc_uuid(4)), 0u);
  EXPECT_FALSE(rig.driver().in_flight());
  EXPECT_EQ(rig.driver().rounds_completed(), 1u);
  // The balance round follows the completed one.
  ASSERT_EQ(rig.rest.size(), 2u);
  EXPECT_EQ(rig.rest[1].target, "/accounts");
}

TEST(CbxReconcile, AFullPageWithACursorAsksForTheNextOne) {
  struct Case {
    const char* what;
    std::size_t orders;
    std::size_t unknown;
    const char* cursor;
    bool next;
  };
  const Case cases[] = {
      {"1,000 with a cursor", 1000, 0, "c-1", true},
      {"1,000 of which most are another venue's", 1000, 990, "c-2", true},
      {"1,000 without a cursor", 1000, 0, "", false},
      {"999 with a cursor", 999, 0, "c-3", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CrcRig rig;
    rig.start_round();
    const uint64_t round = rig.driver().round();
    rig.answer(0, {200, crc_page(1, k.orders, k.unknown), k.cursor});
    if (k.next) {
      ASSERT_EQ(rig.rest.size(), 2u);
      EXPECT_EQ(rig.rest[1].target, std::string(kCrcFirstPage) + "&after=" + k.cursor);
      EXPECT_TRUE(rig.driver().in_flight());
      EXPECT_EQ(rig.driver().round(), round);
      EXPECT_TRUE(rig.rows().empty());
      // The last page ends the round with the rows of both.
      rig.answer(1, {200, crc_page(5000, 3)});
      EXPECT_EQ(rig.rows().size(), k.orders - k.unknown + 3);
    } else {
      EXPECT_EQ(rig.rows().size(), k.orders - k.unknown);
      ASSERT_EQ(rig.rest.size(), 2u);
      EXPECT_EQ(rig.rest[1].target, "/accounts");
    }
    EXPECT_FALSE(rig.driver().in_flight());
    EXPECT_EQ(rig.driver().rounds_completed(), 1u);
  }
}

TEST(CbxReconcile, TheTenthFullPageEndsTheRoundFailed) {
  CrcRig rig;
  rig.start_round();
  for (std::size_t page = 0; page < 10; ++page) {
    SCOPED_TRACE(page);
    ASSERT_EQ(rig.rest.size(), page + 1);
    rig.answer(page, {200, crc_page(1 + page * 1000, 1000), "c" + std::to_string(page)});
  }
  EXPECT_EQ(rig.rest.size(), 10u);
  EXPECT_EQ(rig.rest[9].target, std::string(kCrcFirstPage) + "&after=c8");
  EXPECT_EQ(count_of(drain_log(), "g: more than 10 pages of open orders"), 1u);
  EXPECT_FALSE(rig.driver().in_flight());
  EXPECT_EQ(rig.driver().rounds_failed(), 1u);
  EXPECT_TRUE(rig.rows().empty());
}

TEST(CbxReconcile, AFailedPageFailsTheRoundWithTheErrorPolicy) {
  struct Case {
    const char* what;
    CrcReply reply;
    const char* line;
    uint64_t rate_limited;
  };
  const Case cases[] = {
      {"a 500", {500, R"({"message":"boom"})"}, "(status=500 err=none boom)", 0},
      {"a 429", {429, R"({"message":"slow down"})"}, "(status=429 err=none slow down)", 1},
      {"a time-out", {0, "", "", net::NetError::timeout}, "(status=0 err=timeout )", 0},
      {"not JSON", {200, "[{"}, "(orders: invalid JSON)", 0},
      {"no array", {200, R"({"message":"odd"})"}, "(orders: odd)", 0},
      {"an order without id",
       {200, R"([{"id":"a","product_id":"BTC-USD"},{"size":"1"}])"},
       "(orders: order without id)",
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CrcRig rig;
    rig.start_round();
    const uint64_t errors = rig.venue->rest_errors();
    rig.answer(0, k.reply);
    const std::string lines = drain_log();
    EXPECT_EQ(count_of(lines, std::string("g: GET /orders failed ") + k.line), 1u) << lines;
    EXPECT_EQ(rig.venue->rest_errors(), errors + 1);
    EXPECT_EQ(rig.venue->rate_limited(), k.rate_limited);
    EXPECT_FALSE(rig.driver().in_flight());
    EXPECT_EQ(rig.driver().rounds_failed(), 1u);
    // Nothing of the page is handed on, and no balance round follows.
    EXPECT_TRUE(rig.rows().empty());
    EXPECT_EQ(rig.rest.size(), 1u);
  }
}

TEST(CbxReconcile, ACursorThatWouldBreakTheRequestLineFailsTheRound) {
  CrcRig rig;
  rig.start_round();
  rig.answer(0, {200, crc_page(1, 1000), "c 1 HTTP/1.1"});
  EXPECT_EQ(rig.rest.size(), 1u);
  EXPECT_EQ(count_of(drain_log(), "g: GET /orders failed (orders: unusable CB-AFTER cursor)"), 1u);
  EXPECT_EQ(rig.driver().rounds_failed(), 1u);
}

TEST(CbxReconcile, RepliesOfARoundGivenUpOrAVenueGoneAreIgnored) {
  CrcRig rig;
  rig.start_round();
  rig.driver().reset();  // as disconnect does
  const uint64_t replies = rig.venue->rest_replies();
  rig.answer(0, {200, crc_page(1, 2)});
  EXPECT_EQ(rig.venue->rest_replies(), replies);
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(rig.venue->venue_order_ids().find(crc_uuid(1)), 0u);
  EXPECT_EQ(rig.rest.size(), 1u);

  // A newer round does not take an older one's reply either.
  rig.driver().set_enabled(true);
  rig.start_round();
  const uint64_t round = rig.driver().round();
  rig.venue->on_open_orders_reply(net::HttpResponse{}, round - 1);
  EXPECT_TRUE(rig.driver().in_flight());
  EXPECT_EQ(rig.venue->rest_replies(), replies);
  EXPECT_EQ(rig.driver().rounds_failed(), 0u);

  // The venue gone: the callback does nothing.
  auto reply = std::move(rig.rest[1].reply);
  rig.venue.reset();
  (void)drain_log();
  net::HttpResponse r;
  r.status = 500;
  reply(r);
  EXPECT_EQ(count_of(drain_log(), "GET /orders"), 0u);
}

TEST(CbxReconcile, NoRequestWithoutAConnectionOrWhenTheChannelRefuses) {
  CrcRig rig;
  rig.venue->set_connected_for_test(false);
  EXPECT_FALSE(rig.venue->fetch_snapshot(1));
  EXPECT_FALSE(rig.venue->fetch_balances(1));
  rig.venue->set_connected_for_test(true);
  rig.accepts = false;
  EXPECT_FALSE(rig.venue->fetch_snapshot(1));
  EXPECT_FALSE(rig.venue->fetch_balances(1));
  EXPECT_TRUE(rig.rest.empty());
  // A further page the channel refuses fails the round.
  rig.accepts = true;
  rig.start_round();
  rig.accepts = false;
  rig.answer(0, {200, crc_page(1, 1000), "c-1"});
  EXPECT_FALSE(rig.driver().in_flight());
  EXPECT_EQ(rig.driver().rounds_failed(), 1u);
}

TEST(CbxReconcile, ACompleteRoundSweepsTheEndedOrdersOfTheUserDecoder) {
  CrcRig rig;
  UserDecoder* d = rig.venue->user_decoder();
  ASSERT_NE(d, nullptr) << "attach builds the user decoder";
  // 21 listed again, 22 a live shadow, 23 and 24 ended while the channel was away.
  for (const uint64_t n : {21, 22, 23, 24}) {
    ASSERT_TRUE(d->remember(crc_uuid(n), n, 0, 0, 2 * kCrcOne, 0));
  }
  ExShadow s;
  s.key = 22;
  s.quantity = 2 * kCrcOne;
  ASSERT_NE(rig.venue->shadows().put(s), nullptr);

  // A failed round sweeps nothing.
  rig.start_round();
  rig.answer(0, {503, "{}"});
  EXPECT_EQ(d->order_count, 4u);
  (void)drain_log();

  rig.mono += 10'000'000'000;
  rig.driver().tick(rig.mono);  // the retry
  ASSERT_EQ(rig.rest.size(), 2u);
  // Listed: 21, and 31 which the decoder did not know yet.
  rig.answer(1, {200, "[" + crc_order(crc_uuid(21), cbx_oid(21), "BTC-USD") + "," +
                          crc_order(crc_uuid(31), cbx_oid(31), "ETH-USD", "sell", "1") + "]"});
  EXPECT_EQ(rig.driver().rounds_completed(), 1u);
  EXPECT_EQ(count_of(drain_log(), "g: 2 ended orders dropped from the user channel's table"), 1u);
  EXPECT_EQ(d->order_count, 3u);
  EXPECT_NE(d->find(crc_uuid(21)), nullptr);
  EXPECT_NE(d->find(crc_uuid(22)), nullptr);
  EXPECT_EQ(d->find(crc_uuid(23)), nullptr);
  EXPECT_EQ(d->find(crc_uuid(24)), nullptr);
  // The listed order the decoder did not know is remembered with what the venue says.
  const KnownOrder* o = d->find(crc_uuid(31));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->client_order_id, 31u);
  EXPECT_EQ(o->instrument, 1);
  EXPECT_EQ(o->side, 1);
  EXPECT_EQ(o->size, 2 * kCrcOne);
  EXPECT_EQ(o->filled, kCrcOne);

  // Nothing left to drop: no line.
  rig.mono += 10'000'000'000;
  rig.answer(2, {200, "[]"});  // the balance round
  rig.start_round();
  rig.answer_last({200, "[" + crc_order(crc_uuid(21), cbx_oid(21), "BTC-USD") + "," +
                            crc_order(crc_uuid(31), cbx_oid(31), "ETH-USD") + "]"});
  EXPECT_EQ(count_of(drain_log(), "ended orders dropped"), 0u);
  EXPECT_EQ(d->order_count, 3u);
}

TEST(CbxReconcile, AccountsBecomeBalancesAndTheBalanceChannelsAccounts) {
  CrcRig rig;
  rig.venue->set_account_ids_for_test({"old"});
  rig.driver().balance_tick();
  ASSERT_EQ(rig.rest.size(), 1u);
  EXPECT_EQ(rig.rest[0].method, "GET");
  EXPECT_EQ(rig.rest[0].target, "/accounts");
  EXPECT_NE(rig.rest[0].headers.find("CB-ACCESS-SIGN: "), std::string::npos);
  // The user channel is up: a change of accounts is subscribed.
  rig.venue->on_user_state(7);
  rig.rest.resize(1);  // the round the channel asked for is not answered here
  rig.user_sends.clear();
  (void)rig.events();
  rig.answer(0, {200, R"([{"id":"acc-btc","currency":"btc","available":"12.3456789012",)"
                      R"("hold":"0.5","balance":"x"},)"
                      R"({"id":"acc-doge","currency":"DOGE","available":"5","hold":"0"},)"
                      R"({"id":"acc-usd","currency":"USD","available":"100","hold":"0"}])"});
  EXPECT_EQ(rig.venue->account_ids(), (std::vector<std::string>{"acc-btc", "acc-usd"}));
  EXPECT_EQ(rig.driver().balance_rounds_published(), 1u);
  std::vector<BalanceReportEvent> balances;
  for (const RigEvent& e : rig.events()) {
    if (e.type() != static_cast<uint8_t>(EventType::BalanceReport)) continue;
    BalanceReportEvent b;
    std::memcpy(&b, e.bytes.data(), sizeof b);
    balances.push_back(b);
  }
  ASSERT_EQ(balances.size(), 2u);
  const BalanceReportEvent* btc = nullptr;
  for (const BalanceReportEvent& b : balances) {
    if (std::string_view(b.name, b.name_len) == "BTC") btc = &b;
  }
  // Under the venue's spelling of the asset, as the balance channel's rows are.
  ASSERT_NE(btc, nullptr);
  EXPECT_EQ(btc->free, 1'234'567'890);  // 12.34567890
  EXPECT_EQ(btc->locked, kCrcOne / 2);
  EXPECT_EQ(btc->total, 1'284'567'890);
  ASSERT_EQ(rig.user_sends.size(), 1u);
  EXPECT_NE(rig.user_sends[0].find(R"("account_ids":["acc-btc","acc-usd"])"), std::string::npos)
      << rig.user_sends[0];
}

TEST(CbxReconcile, BalanceRepliesThatFailKeepTheAccountsAndAnEmptyListEmptiesThem) {
  struct Case {
    const char* what;
    CrcReply reply;
    const char* line;  // nullptr: success
  };
  const Case cases[] = {
      {"an amount as a number",
       {200, R"([{"id":"a","currency":"BTC","available":12.5,"hold":"0"}])"},
       "g: GET /accounts failed (accounts: bad available or hold for BTC)"},
      {"an account without currency",
       {200, R"([{"id":"a","available":"1","hold":"0"}])"},
       "g: GET /accounts failed (accounts: account without id or currency)"},
      {"not JSON", {200, "{"}, "g: GET /accounts failed (accounts: invalid JSON)"},
      {"a 503",
       {503, R"({"message":"later"})"},
       "g: GET /accounts failed (status=503 err=none later)"},
      {"an empty list", {200, "[]"}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CrcRig rig;
    rig.venue->set_account_ids_for_test({"old"});
    rig.driver().balance_tick();
    ASSERT_EQ(rig.rest.size(), 1u);
    const uint64_t errors = rig.venue->rest_errors();
    rig.answer(0, k.reply);
    if (k.line == nullptr) {
      EXPECT_TRUE(rig.venue->account_ids().empty());
      EXPECT_EQ(rig.driver().balance_rounds_published(), 1u);
      EXPECT_EQ(rig.venue->rest_errors(), errors);
      continue;
    }
    EXPECT_EQ(count_of(drain_log(), k.line), 1u);
    EXPECT_EQ(rig.venue->account_ids(), std::vector<std::string>{"old"});
    EXPECT_EQ(rig.driver().balance_rounds_failed(), 1u);
    EXPECT_EQ(rig.venue->rest_errors(), errors + 1);
  }
}

TEST(CbxReconcile, ShadowsListedInSlotOrderAndDroppedById) {
  CrcRig rig;
  ExShadowTable& t = rig.venue->shadows();
  for (const uint64_t k : {7, 8, 9}) {
    ExShadow s;
    s.key = k;
    s.mark_seq = k * 10;
    ASSERT_NE(t.put(s), nullptr);
  }
  std::vector<ShadowRef> out{{1, 1}};
  rig.venue->list_shadows(out);
  ASSERT_EQ(out.size(), 4u);  // appended to
  EXPECT_EQ(out[0].client_order_id, 1u);
  uint64_t sum = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i].sequence, out[i].client_order_id * 10);
    sum += out[i].client_order_id;
  }
  EXPECT_EQ(sum, 24u);
  rig.venue->drop_shadow(8);
  rig.venue->drop_shadow(99);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.find(8), nullptr);
  EXPECT_NE(t.find(7), nullptr);
  EXPECT_NE(t.find(9), nullptr);
}

TEST(CbxReconcile, TheFillReplayRunsOnlyForAConnectedVenueThatMayTrade) {
  CrcRig rig;
  EXPECT_TRUE(rig.venue->replay_can_run());
  rig.venue->set_connected_for_test(false);
  EXPECT_FALSE(rig.venue->replay_can_run());
  CrcRig dry(true);
  EXPECT_FALSE(dry.venue->replay_can_run());
  EXPECT_FALSE(dry.driver().enabled());
  EXPECT_TRUE(rig.driver().enabled());
}

}  // namespace
}  // namespace quovix::venues::coinbase
