// The open-order and balance rounds over the order connection's WebSocket API: the
// requests the venue writes, the rows its replies give the engine, and the replies it
// refuses whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "venues/binance/recon_test_support.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance {
namespace {

using test::ReconVenue;

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v.venue->set_order_sender_for_test([this](std::string_view frame) {
      frames.emplace_back(frame);
      return send_ok;
    });
    (void)test::log_lines();
  }

  // The user data stream, then the order link come up: the driver's start-up sweep asks
  // for the open orders.
  uint64_t start_round() {
    v.venue->on_user_state(7);
    v.venue->on_order_state(7);
    EXPECT_EQ(v.records().types, (std::vector<int>{14, 14}));
    return v.venue->pending_open_orders();
  }

  static std::string oo_frame(const std::string& rows) {
    return R"({"id":"oo","status":200,"result":[)" + rows + R"(],"rateLimits":[]})";
  }
  static std::string order(const std::string& symbol, int64_t id, const std::string& client,
                           const std::string& side = "BUY", const std::string& status = "NEW",
                           const std::string& price = "100.5") {
    return R"({"symbol":")" + symbol + R"(","orderId":)" + std::to_string(id) +
           R"(,"clientOrderId":")" + client + R"(","price":")" + price +
           R"(","origQty":"2","executedQty":"0.5","status":")" + status + R"(","timeInForce":"GTC","type":"LIMIT","side":")" +
           side + R"("})";
  }

  // A reply frame as the order connection hands it over.
  void order_frame(const std::string& text) {
    const venues::test::Padded f(text);
    v.venue->order_on_text(std::string_view(f.data(), f.len), 1);
  }
  // The id a request frame the venue sent carries.
  static std::string id_of(const std::string& frame) {
    const std::size_t at = frame.find(R"("id":")");
    if (at == std::string::npos) return {};
    const std::size_t from = at + 6;
    return frame.substr(from, frame.find('"', from) - from);
  }
  static std::string reply(const std::string& id, const std::string& result) {
    return R"({"id":")" + id + R"(","status":200,"result":)" + result + R"(,"rateLimits":[]})";
  }
  // An order this side placed and the venue acknowledged: its mark and its shadow.
  void placed(uint64_t id) {
    v.venue->order_marks().note_sent(id, monotonic_ns());
    v.venue->mark_order_answered(id);
    OrderShadow s{};
    s.key = id;
    s.sequence = v.venue->order_marks().last_sequence;
    ASSERT_TRUE(v.venue->upsert_shadow(s));
  }

  ReconVenue v;
  std::vector<std::string> frames;
  bool send_ok = true;
};

TEST_F(ReconcileTest, OpenOrdersOverTheWebSocketApiGiveRows) {
  const uint64_t round = start_round();
  ASSERT_NE(round, 0u);
  ASSERT_EQ(frames.size(), 1u);
  const std::string& f = frames[0];
  EXPECT_NE(f.find(R"("id":"oo-)" + std::to_string(round) + R"(","method":"openOrders.status")"),
            std::string::npos)
      << f;
  EXPECT_NE(f.find(R"("apiKey":"key")"), std::string::npos) << f;
  EXPECT_NE(f.find(R"("recvWindow":)"), std::string::npos) << f;
  EXPECT_NE(f.find(R"("signature":")"), std::string::npos) << f;
  EXPECT_LT(f.find("apiKey"), f.find("recvWindow"));
  EXPECT_LT(f.find("recvWindow"), f.find("timestamp"));

  const std::string rows = order("BTCUSDT", 11, "qv0000000000a1") + "," +
                           order("ETHUSDT", 12, "qv00000000000A", "SELL", "PARTIALLY_FILLED") +
                           "," + order("XRPUSDT", 13, "qv0000000000a2") + "," +
                           order("BNBUSDT", 14, "web_123", "SELL");
  EXPECT_EQ(v.venue->take_pending_open_orders(), round);
  EXPECT_EQ(v.venue->pending_open_orders(), 0u);
  v.venue->on_open_orders(round, oo_frame(rows), false);

  const test::VenueRecords got = v.records();
  ASSERT_EQ(got.reconcile.size(), 5u);  // begin, three rows (XRPUSDT is not traded), end
  EXPECT_EQ(got.reconcile[0].kind, kReconcileStart);
  EXPECT_EQ(got.reconcile[4].kind, kReconcileEnd);
  const ReconcileRecord& btc = got.reconcile[1];
  EXPECT_EQ(btc.header.instrument, 0u);
  EXPECT_EQ(btc.side, 0);
  EXPECT_EQ(btc.status, 1);
  EXPECT_EQ(btc.client_order_id, 0xa1u);
  EXPECT_EQ(test::venue_order_text(btc), "11");
  EXPECT_EQ(btc.price, 10'050'000'000);
  EXPECT_EQ(btc.qty, 200'000'000);
  EXPECT_EQ(btc.filled, 50'000'000);
  const ReconcileRecord& eth = got.reconcile[2];
  EXPECT_EQ(eth.header.instrument, 1u);
  EXPECT_EQ(eth.side, 1);
  EXPECT_EQ(eth.status, 2);
  EXPECT_EQ(eth.client_order_id, 0u);  // upper-case hex is not one of ours
  EXPECT_EQ(got.reconcile[3].header.instrument, 2u);
  EXPECT_EQ(got.reconcile[3].client_order_id, 0u);
  // Only this system's order is remembered for the fills that name it.
  EXPECT_EQ(v.venue->order_ids().find(11).value_or(0), 0xa1u);
  EXPECT_FALSE(v.venue->order_ids().find(12).has_value());
  EXPECT_EQ(v.venue->reconcile_driver().rounds_completed(), 1u);

  // The balance round follows over the same connection.
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_NE(v.venue->pending_balances(), 0u);
  EXPECT_NE(frames[1].find(R"("id":"bal-)" + std::to_string(v.venue->pending_balances()) +
                           R"(","method":"account.status")"),
            std::string::npos)
      << frames[1];
  EXPECT_NE(frames[1].find(R"("omitZeroBalances":true)"), std::string::npos) << frames[1];
}

TEST_F(ReconcileTest, AReplyForAnotherRoundChangesNothing) {
  const uint64_t round = start_round();
  v.venue->on_open_orders(round + 1, oo_frame(order("BTCUSDT", 11, "qv0000000000a1")), false);
  EXPECT_TRUE(v.records().types.empty());
  EXPECT_TRUE(v.venue->reconcile_driver().in_flight());
  v.venue->on_open_orders(round, oo_frame(""), false);
  const test::VenueRecords got = v.records();
  ASSERT_EQ(got.reconcile.size(), 2u);
  // The same reply again, for a round that is over, is ignored.
  v.venue->on_open_orders(round, oo_frame(order("BTCUSDT", 11, "qv0000000000a1")), false);
  EXPECT_TRUE(v.records().reconcile.empty());
}

// A round given up still has its request out. Its reply, arriving while the next round
// waits, lists the venue's orders of before: taken for the new round it would sweep the
// shadows of every order placed in between.
TEST_F(ReconcileTest, ALateReplyOfARoundGivenUpAnswersNoOtherRound) {
  const uint64_t sweep = start_round();
  ASSERT_EQ(frames.size(), 1u);
  order_frame(reply(id_of(frames[0]), "[]"));
  ReconcileDriver& driver = v.venue->reconcile_driver();
  ASSERT_EQ(driver.rounds_completed(), 1u);
  (void)v.records();

  placed(0x51);
  v.venue->request_reconcile();
  const uint64_t given_up = v.venue->pending_open_orders();
  ASSERT_NE(given_up, 0u);
  ASSERT_NE(given_up, sweep);
  const std::string late_id = id_of(frames.back());
  EXPECT_EQ(late_id, "oo-" + std::to_string(given_up));
  placed(0x52);
  // No answer for a minute: the round is given up and, its retry time passed too, the
  // next one asked at once.
  driver.tick(monotonic_ns() + 61'000'000'000);
  ASSERT_EQ(driver.rounds_failed(), 1u);
  ASSERT_TRUE(driver.in_flight());
  const uint64_t current = v.venue->pending_open_orders();
  ASSERT_NE(current, given_up);
  const std::string current_id = id_of(frames.back());
  EXPECT_EQ(current_id, "oo-" + std::to_string(current));
  (void)v.records();
  (void)test::log_lines();

  // The venue as it was when the given-up round asked: 0x52 not placed yet.
  order_frame(reply(late_id, "[" + order("BTCUSDT", 11, "qv000000000051") + "]"));
  EXPECT_TRUE(v.records().types.empty());
  EXPECT_TRUE(driver.in_flight());
  EXPECT_EQ(v.venue->pending_open_orders(), current);
  EXPECT_NE(v.venue->find_shadow(0x51), nullptr);
  EXPECT_NE(v.venue->find_shadow(0x52), nullptr);
  EXPECT_EQ(driver.shadows_dropped(), 0u);
  EXPECT_EQ(quovix::test::count_of(test::log_lines(), "dropped reply '" + late_id + "'"), 1u);

  order_frame(reply(current_id, "[" + order("BTCUSDT", 11, "qv000000000051") + "," +
                                    order("ETHUSDT", 12, "qv000000000052") + "]"));
  const test::VenueRecords got = v.records();
  ASSERT_EQ(got.reconcile.size(), 4u);
  EXPECT_EQ(got.reconcile[1].client_order_id, 0x51u);
  EXPECT_EQ(got.reconcile[2].client_order_id, 0x52u);
  EXPECT_EQ(driver.rounds_completed(), 2u);
  EXPECT_EQ(v.venue->pending_open_orders(), 0u);
  EXPECT_NE(v.venue->find_shadow(0x52), nullptr);
}

// Ids that name no pending round, or no round at all: the reply is dropped and the
// pending request keeps waiting for its own.
TEST_F(ReconcileTest, RepliesNamingAnotherRoundAreDropped) {
  const uint64_t round = start_round();
  ASSERT_NE(round, 0u);
  const std::string rows = "[" + order("BTCUSDT", 11, "qv000000000051") + "]";
  const std::string open_ids[] = {"oo-" + std::to_string(round + 1), "oo-0", "oo-",
                                  "oo-" + std::to_string(round) + "x", "oo"};
  for (const std::string& id : open_ids) {
    SCOPED_TRACE(id);
    order_frame(reply(id, rows));
    EXPECT_TRUE(v.records().types.empty());
    EXPECT_EQ(v.venue->pending_open_orders(), round);
  }
  order_frame(reply("oo-" + std::to_string(round), "[]"));
  ASSERT_EQ(v.records().reconcile.size(), 2u);
  ASSERT_EQ(v.venue->reconcile_driver().rounds_completed(), 1u);

  const uint64_t bal = v.venue->pending_balances();
  ASSERT_NE(bal, 0u);
  ASSERT_EQ(id_of(frames.back()), "bal-" + std::to_string(bal));
  const std::string balances = R"({"balances":[{"asset":"BTC","free":"1","locked":"0"}]})";
  const std::string bal_ids[] = {"bal-" + std::to_string(bal + 1), "bal-0", "bal-",
                                 "oo-" + std::to_string(bal), "bal"};
  for (const std::string& id : bal_ids) {
    SCOPED_TRACE(id);
    order_frame(reply(id, balances));
    EXPECT_TRUE(v.records().balances.empty());
    EXPECT_EQ(v.venue->pending_balances(), bal);
  }
  order_frame(reply("bal-" + std::to_string(bal), balances));
  const test::VenueRecords got = v.records();
  ASSERT_EQ(got.balances.size(), 1u);
  EXPECT_EQ(test::asset_text(got.balances[0]), "BTC");
  EXPECT_EQ(v.venue->pending_balances(), 0u);
}

// free + locked of two huge venue figures is held at the edge of the range, never wrapped.
TEST_F(ReconcileTest, BalanceTotalsSaturate) {
  struct Row {
    const char* asset;
    const char* free;
    const char* locked;
    int64_t total;
    bool warns;
  };
  const Row rows[] = {
      {"BTC", "92233720368", "92233720368", INT64_MAX, true},
      {"ETH", "92233720368.54775806", "0.00000001", INT64_MAX, false},
      {"USDT", "-92233720368", "-92233720368", INT64_MIN, true},
      {"BNB", "92233720368", "-92233720368", 0, false},
  };
  std::string text = R"({"balances":[)";
  for (const Row& r : rows) {
    if (text.back() != '[') text += ",";
    text += std::string(R"({"asset":")") + r.asset + R"(","free":")" + r.free +
            R"(","locked":")" + r.locked + R"("})";
  }
  text += "]}";
  const uint64_t round = start_round();
  (void)v.venue->take_pending_open_orders();
  v.venue->on_open_orders(round, oo_frame(""), false);
  (void)v.records();
  (void)test::log_lines();
  const uint64_t bal = v.venue->take_pending_balances();
  ASSERT_NE(bal, 0u);
  v.venue->parse_account(bal, text);
  const test::VenueRecords got = v.records();
  const std::string log = test::log_lines();
  ASSERT_EQ(got.balances.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].asset);
    EXPECT_EQ(test::asset_text(got.balances[i]), rows[i].asset);
    EXPECT_EQ(got.balances[i].total, rows[i].total);
    EXPECT_EQ(got.balances[i].equity, rows[i].total);
    const std::string warn = std::string("free + locked of ") + rows[i].asset + " overflows";
    EXPECT_EQ(quovix::test::count_of(log, warn), rows[i].warns ? 1u : 0u) << log;
  }
  EXPECT_EQ(v.venue->reconcile_driver().balance_rounds_published(), 1u);
}

TEST_F(ReconcileTest, UnreadableOpenOrdersFailTheRoundWhole) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"quoted orderId",
       oo_frame(order("BTCUSDT", 11, "qv0000000000a1") +
                R"(,{"symbol":"BTCUSDT","orderId":"12","clientOrderId":"x","price":"1","origQty":"1","executedQty":"0","status":"NEW","timeInForce":"GTC","type":"LIMIT","side":"BUY"})")},
      {"unreadable price", oo_frame(order("BTCUSDT", 11, "qv0000000000a1") + "," +
                                    order("ETHUSDT", 12, "qv0000000000a2", "BUY", "NEW", "1.2.3"))},
      {"not JSON", "oops"},
  };
  uint64_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t round = v.venue->pending_open_orders() != 0 ? v.venue->take_pending_open_orders()
                                                                : start_round();
    (void)v.venue->take_pending_open_orders();
    v.venue->on_open_orders(round, c.text, false);
    EXPECT_TRUE(v.records().reconcile.empty());
    EXPECT_EQ(v.venue->reconcile_driver().rounds_failed(), ++failed);
    EXPECT_EQ(quovix::test::count_of(test::log_lines(), "bn: open orders reply could not be parsed"),
              1u);
    // Asked again: the retry time has come.
    v.venue->reconcile_driver().tick(v.venue->reconcile_driver().retry_at());
    EXPECT_NE(v.venue->pending_open_orders(), 0u);
  }
}

TEST_F(ReconcileTest, AccountRepliesGiveBalancesOrFailWhole) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // null: success
    std::vector<std::string> assets;
  };
  const std::vector<Case> cases = {
      {"ws reply",
       R"({"id":"bal","status":200,"result":{"balances":[{"asset":"BTC","free":"1.5","locked":"0.25"},{"asset":"DOGE","free":"9","locked":"0"},{"asset":"usdt","free":"10","locked":"0"}]},"rateLimits":[]})",
       nullptr,
       {"BTC", "usdt"}},
      {"empty", R"({"id":"bal","status":200,"result":{"balances":[]}})", nullptr, {""}},
      {"unreadable free",
       R"({"result":{"balances":[{"asset":"BTC","free":"1.5","locked":"0"},{"asset":"ETH","free":"x","locked":"0"}]}})",
       "bn: account: unreadable free/locked for ETH", {}},
      {"missing balances", R"({"result":{"canTrade":true}})", "bn: account: missing balances[]", {}},
      {"balances not an array", R"({"balances":{}})", "bn: account: missing balances[]", {}},
      {"no asset", R"({"balances":[{"free":"1","locked":"0"}]})",
       "bn: account: a balance without an asset", {}},
      {"not JSON", "<html>", "bn: account: invalid JSON", {}},
  };
  uint64_t round = start_round();
  (void)v.venue->take_pending_open_orders();
  v.venue->on_open_orders(round, oo_frame(""), false);
  (void)v.records();
  ReconcileDriver& driver = v.venue->reconcile_driver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(driver.balance_in_flight());
    const uint64_t bal = v.venue->take_pending_balances();
    ASSERT_EQ(bal, driver.balance_round());
    const uint64_t failed = driver.balance_rounds_failed();
    v.venue->parse_account(bal, c.text);
    const test::VenueRecords got = v.records();
    const std::string log = test::log_lines();
    if (c.error == nullptr) {
      ASSERT_EQ(got.balances.size(), c.assets.size());
      for (std::size_t i = 0; i < c.assets.size(); ++i) {
        EXPECT_EQ(test::asset_text(got.balances[i]), c.assets[i]);
      }
      EXPECT_NE(got.balances.back().row_flags & kBalanceRowLast, 0);
      if (c.assets[0] == "BTC") {
        EXPECT_EQ(got.balances[0].free, 150'000'000);
        EXPECT_EQ(got.balances[0].locked, 25'000'000);
        EXPECT_EQ(got.balances[0].total, 175'000'000);
        EXPECT_EQ(got.balances[0].equity, 175'000'000);
        EXPECT_EQ(got.balances[0].maintenance, 0);
        EXPECT_GT(got.balances[0].venue_ns, 0);
      }
      EXPECT_EQ(driver.balance_rounds_failed(), failed);
    } else {
      EXPECT_TRUE(got.balances.empty());
      EXPECT_EQ(quovix::test::count_of(log, c.error), 1u) << log;
      EXPECT_EQ(driver.balance_rounds_failed(), failed + 1);
    }
    // The next round: wanted now, started once a second has passed since the last one.
    v.venue->refresh_balances();
    driver.tick(monotonic_ns() + 10'000'000'000);
  }
}

TEST_F(ReconcileTest, LosingTheOrderConnectionFailsItsPendingRequests) {
  const uint64_t round = start_round();
  ASSERT_NE(round, 0u);
  ReconcileDriver& driver = v.venue->reconcile_driver();
  // The venue is connected: the loss also starts the REST cancel-all (no channel here).
  v.venue->on_order_state(10);
  EXPECT_EQ(v.venue->pending_open_orders(), 0u);
  EXPECT_FALSE(driver.in_flight());
  EXPECT_EQ(driver.rounds_failed(), 1u);
  EXPECT_EQ(v.venue->cancel_all_starts(), 1u);
  // A late reply on the lost connection is of no use any more.
  v.venue->on_open_orders(round, oo_frame(order("BTCUSDT", 11, "qv0000000000a1")), false);
  EXPECT_TRUE(v.records().reconcile.empty());
}

TEST_F(ReconcileTest, ABalanceRequestIsNotSentTwiceOverTheConnection) {
  const uint64_t round = start_round();
  (void)v.venue->take_pending_open_orders();
  v.venue->on_open_orders(round, oo_frame(""), false);
  ASSERT_EQ(frames.size(), 2u);
  const uint64_t first = v.venue->pending_balances();
  ASSERT_NE(first, 0u);
  ReconcileDriver& driver = v.venue->reconcile_driver();
  // No answer for a minute: the driver asks again while the first is still unanswered.
  const int64_t later = monotonic_ns() + 61'000'000'000;
  driver.tick(later);
  driver.tick(later + 5'000'000'000);
  EXPECT_EQ(frames.size(), 2u);  // not over the connection; no REST channel either
  EXPECT_EQ(v.venue->pending_balances(), first);
  EXPECT_FALSE(driver.balance_in_flight());
}

TEST_F(ReconcileTest, RoundsNeedAConnectedVenue) {
  v.venue->set_connected_for_test(false);
  EXPECT_FALSE(v.venue->fetch_snapshot(1));
  EXPECT_FALSE(v.venue->fetch_balances(1));
  EXPECT_TRUE(frames.empty());
  v.venue->set_connected_for_test(true);
  // A frame the connection does not take leaves REST, which this venue has not got.
  send_ok = false;
  v.venue->on_user_state(7);
  v.venue->on_order_state(7);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(v.venue->pending_open_orders(), 0u);
  EXPECT_FALSE(v.venue->reconcile_driver().in_flight());
  EXPECT_EQ(v.venue->reconcile_driver().rounds_failed(), 1u);
}

// The start-up sweep lets the engine send orders, so it waits for the stream that carries
// their fills: a session trading while its subscription was refused lost every fill.
TEST_F(ReconcileTest, TheStartUpSweepWaitsForTheUserDataStream) {
  v.venue->on_order_state(7);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(v.venue->pending_open_orders(), 0u);
  EXPECT_EQ(v.venue->link_reconcile_requests(1), 0u);
  EXPECT_TRUE(v.venue->startup_sweep_waiting());
  EXPECT_NE(test::log_lines().find("the start-up sweep waits for the user data stream"),
            std::string::npos);
  // A stale and recovered order channel changes nothing.
  v.venue->on_order_state(8);
  v.venue->on_order_state(7);
  EXPECT_TRUE(frames.empty());

  v.venue->on_user_state(7);
  EXPECT_FALSE(v.venue->startup_sweep_waiting());
  EXPECT_EQ(v.venue->link_reconcile_requests(1), 1u);
  EXPECT_EQ(v.venue->link_reconcile_requests(2), 0u);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_NE(v.venue->pending_open_orders(), 0u);
  EXPECT_NE(frames[0].find(R"("id":"oo-)" + std::to_string(v.venue->pending_open_orders()) +
                           R"(","method":"openOrders.status")"),
            std::string::npos);

  // The stream's later reconnects reconcile as reconnects.
  v.venue->on_user_state(10);
  v.venue->on_user_state(7);
  EXPECT_EQ(v.venue->link_reconcile_requests(1), 1u);
  EXPECT_EQ(v.venue->link_reconcile_requests(2), 1u);
}

TEST(ReconcileStartUp, WithoutAUserDataStreamTheSweepStartsWithTheOrderChannel) {
  ReconVenue v(test::venue_table({{"user_stream", "none"}}));
  std::vector<std::string> frames;
  v.venue->set_order_sender_for_test([&frames](std::string_view frame) {
    frames.emplace_back(frame);
    return true;
  });
  v.venue->on_order_state(7);
  EXPECT_FALSE(v.venue->startup_sweep_waiting());
  EXPECT_EQ(v.venue->link_reconcile_requests(1), 1u);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("id":"oo-)" + std::to_string(v.venue->pending_open_orders()) +
                           R"(","method":"openOrders.status")"),
            std::string::npos);
}

TEST_F(ReconcileTest, ShadowsAreListedAndDropped) {
  OrderShadow a{};
  a.key = 0x51;
  a.sequence = 7;
  OrderShadow b{};
  b.key = 0x52;
  b.sequence = 9;
  ASSERT_TRUE(v.venue->upsert_shadow(a));
  ASSERT_TRUE(v.venue->upsert_shadow(b));
  std::vector<ShadowRef> out;
  v.venue->list_shadows(out);
  ASSERT_EQ(out.size(), 2u);
  std::sort(out.begin(), out.end(),
            [](const ShadowRef& x, const ShadowRef& y) { return x.client_order_id < y.client_order_id; });
  EXPECT_EQ(out[0].client_order_id, 0x51u);
  EXPECT_EQ(out[0].sequence, 7u);
  EXPECT_EQ(out[1].sequence, 9u);
  v.venue->drop_shadow(0x51);
  v.venue->drop_shadow(0x99);  // absent: nothing
  EXPECT_EQ(v.venue->find_shadow(0x51), nullptr);
  EXPECT_NE(v.venue->find_shadow(0x52), nullptr);
  EXPECT_EQ(v.venue->order_count(), 1u);
}

// What the session hands over before the private channels open reaches the replay's
// streams when they do; entries of instruments the venue does not trade are dropped.
TEST(FillReplayHandOver, ResumeMarksAndBookedTradesReachTheirStreams) {
  ReconVenue v;
  v.venue->set_resume_marks({{1, 500}, {0, 0}, {7, 9}});
  v.venue->set_booked_trades({{0, {30, 10, 20}}, {9, {1}}});
  EXPECT_EQ(v.venue->pending_resume_marks().size(), 3u);
  const int64_t before = v.venue->venue_time();
  v.venue->prepare_fills_replay();
  const ReplayScheduler<MyTradeRow>& replay = v.venue->fills_replay();
  ASSERT_EQ(replay.stream_count(), 3u);
  EXPECT_EQ(replay.stream(0)->cursor_id, 0);
  EXPECT_EQ(replay.stream(1)->cursor_id, 500);
  EXPECT_EQ(replay.stream(0)->applied_ids, (std::vector<int64_t>{10, 20, 30}));
  EXPECT_TRUE(replay.stream(1)->applied_ids.empty());
  EXPECT_GE(replay.stream(2)->start, before);
  EXPECT_TRUE(v.venue->pending_resume_marks().empty());
  EXPECT_TRUE(v.venue->pending_booked_trades().empty());
  // A start the session gave is kept.
  v.venue->seed_replay(1000, {"5"});
  v.venue->prepare_fills_replay();
  EXPECT_EQ(replay.stream(0)->start, 1000);
  EXPECT_TRUE(v.venue->supports_fill_audit());
}

}  // namespace
}  // namespace quovix::venues::binance
