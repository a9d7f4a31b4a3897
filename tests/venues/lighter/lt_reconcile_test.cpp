// The account queries behind the reconcile rounds, answered by the test: the open orders
// (authenticated) then the positions, the balances, their failures and stale replies, and
// the shadows the driver lists and drops.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/asset_balances.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/net/http_response.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {
namespace {

using ::quovix::test::drain_log;
using ::quovix::test::rig_drain;
using ::quovix::test::RigEvent;
using ::quovix::test::VenueRig;

constexpr uint8_t kLrtVenue = 4;
const std::string kLrtKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
constexpr int64_t kLrtE8 = 100'000'000;

struct LrtRequest {
  std::string method;
  std::string target;
  std::string headers;
  std::function<void(const net::HttpResponse&)> reply;
};

class LrtRig : public ::testing::Test {
 protected:
  void SetUp() override {
    v.reset();
    requests.clear();
    rig = std::make_unique<VenueRig>();
    eth = rig->add("ETH", kLrtVenue);
    btc = rig->add("BTC", kLrtVenue);
    for (const uint32_t id : {eth, btc}) {
      Instrument& in = rig->table->instruments[id];
      in.asset_class = AssetClass::Perpetual;
      std::memcpy(in.quote, "USDC", 4);
      in.quote_len = 4;
    }
    LighterVenueConfig c;
    c.name = "lt";
    c.private_key = kLrtKey;
    c.account_index = 5;
    c.api_key_index = 4;
    c.ws_orders = false;
    v = std::make_unique<LighterVenue>(VenueId{kLrtVenue}, std::move(c));
    v->set_clocks_for_test([] { return int64_t{1'722'000'000'000}; }, [this] { return mono; });
    v->set_market_for_test(eth, MarketSlot{0, 4, 2, 1}, "ETH");
    v->set_market_for_test(btc, MarketSlot{1, 5, 1, 1}, "BTC");
    rig->attach(*v);
    const uint32_t ids[] = {eth, btc};
    v->subscribe(ids, 2);
    v->set_rest_sender_for_test([this](std::string_view method, std::string_view target,
                                       std::string_view headers, std::string_view,
                                       std::function<void(const net::HttpResponse&)> reply) {
      requests.push_back(LrtRequest{std::string(method), std::string(target), std::string(headers),
                                    std::move(reply)});
      return true;
    });
    v->reconcile_driver().set_enabled(true);
    v->set_connected_for_test(true);
    (void)rig_drain(*rig->ev_ring);
    (void)drain_log();
  }

  // Answers request i with body (ok: no transport error).
  void answer(std::size_t i, std::string_view body, bool ok = true) {
    ASSERT_LT(i, requests.size());
    net::HttpResponse r;
    r.status = ok ? 200 : 0;
    r.error = ok ? net::NetError::none : net::NetError::timeout;
    r.body = body;
    requests[i].reply(r);
  }

  std::vector<RigEvent> events() { return rig_drain(*rig->ev_ring); }

  std::unique_ptr<VenueRig> rig;
  std::unique_ptr<LighterVenue> v;
  uint32_t eth = 0;
  uint32_t btc = 0;
  int64_t mono = 9'000'000'000'000;
  std::vector<LrtRequest> requests;
};

const std::string kLrtOrders =
    R"({"code":200,"orders":[)"
    R"({"market_index":0,"order_index":281476,"client_order_index":7,"price":"3000.5",)"
    R"("initial_base_amount":"3","remaining_base_amount":"1","filled_base_amount":"2",)"
    R"("is_ask":true,"status":"open","transaction_time":1},)"
    R"({"market_index":1,"order_index":99,"client_order_index":0,"price":"65000",)"
    R"("initial_base_amount":"0.5","remaining_base_amount":"0.5","filled_base_amount":"0",)"
    R"("is_ask":false,"status":"open"},)"
    R"({"market_index":9,"order_index":5,"client_order_index":8,"price":"1",)"
    R"("initial_base_amount":"1","remaining_base_amount":"1","filled_base_amount":"0",)"
    R"("is_ask":false,"status":"open"}]})";

std::string lrt_account(
    const std::string& positions,
    const std::string& money = R"("collateral":"100","available_balance":"120")") {
  return R"({"code":200,"total":1,"accounts":[7,{"index":5,)" + money + R"(,"positions":[)" +
         positions + "]}]}";
}

TEST_F(LrtRig, ARoundReadsTheOpenOrdersThenThePositions) {
  OrderShadow s;
  s.key = 7;
  s.instrument = eth;
  s.client_order_index = 7;
  ASSERT_NE(v->shadows().put(s), nullptr);
  v->request_reconcile();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/accountActiveOrders?account_index=5");
  EXPECT_EQ(requests[0].headers, "Authorization: " + v->current_auth_token() + "\r\n");
  answer(0, kLrtOrders);
  EXPECT_EQ(v->shadows().find(7)->venue_order_index, 281476);
  EXPECT_EQ(v->shadows().find(7)->seen, 1);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/api/v1/account?by=index&value=5");
  EXPECT_EQ(requests[1].headers, "");
  // ETH twice (the later stands), BTC absent: flat.
  answer(1,
         lrt_account(R"({"market_id":0,"position":"1","sign":1,"avg_entry_price":"2900"},)"
                     R"({"market_id":0,"position":"0.5","sign":-1,"avg_entry_price":"2950.5"})"));
  const std::vector<RigEvent> ev = events();
  std::vector<const RigEvent*> orders;
  std::vector<const RigEvent*> positions;
  for (const RigEvent& e : ev) {
    if (e.type() != static_cast<uint8_t>(EventType::ReconcileDone)) continue;
    if (e.bytes[kReconcileSubtypeAt] == kReconcileOpenOrder) orders.push_back(&e);
    if (e.bytes[kReconcileSubtypeAt] == kReconcilePosition) positions.push_back(&e);
  }
  ASSERT_EQ(orders.size(), 2u);
  const RigEvent& o = *orders[0];
  EXPECT_EQ(o.instrument(), eth);
  EXPECT_EQ(o.bytes[65], 1);  // sell
  EXPECT_EQ(o.bytes[66], 2);  // partly filled
  EXPECT_EQ(o.at<uint64_t>(kReconcileClientIdAt), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.bytes.data() + kReconcileVenueIdAt),
                        o.bytes[kReconcileVenueIdLenAt]),
            "281476");
  EXPECT_EQ(o.at<int64_t>(128), 300050 * kLrtE8 / 100);
  EXPECT_EQ(o.at<int64_t>(136), 3 * kLrtE8);
  EXPECT_EQ(o.at<int64_t>(kReconcileFilledAt), 2 * kLrtE8);
  EXPECT_EQ(orders[1]->instrument(), btc);
  EXPECT_EQ(orders[1]->bytes[66], 1);
  EXPECT_EQ(orders[1]->at<uint64_t>(kReconcileClientIdAt), 0u);
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0]->instrument(), eth);
  EXPECT_EQ(positions[0]->at<int64_t>(kReconcilePositionAt), -kLrtE8 / 2);
  EXPECT_EQ(positions[0]->at<int64_t>(kReconcileEntryAt), 295050 * kLrtE8 / 100);
  EXPECT_EQ(positions[1]->instrument(), btc);
  EXPECT_EQ(positions[1]->at<int64_t>(kReconcilePositionAt), 0);
  EXPECT_EQ(positions[1]->at<int64_t>(kReconcileEntryAt), 0);
  const std::string log = drain_log();
  EXPECT_NE(log.find("lt: ETH position -0.5 @ 2950.5"), std::string::npos) << log;
  EXPECT_NE(log.find("lt: BTC position 0 @ 0"), std::string::npos) << log;
  EXPECT_EQ(v->reconcile_driver().rounds_completed(), 1u);
}

TEST_F(LrtRig, AnEmptySnapshotStillAsksThePositions) {
  v->request_reconcile();
  answer(0, R"({"code":200,"orders":[]})");
  ASSERT_EQ(requests.size(), 2u);
  answer(1, lrt_account(""));
  EXPECT_EQ(v->reconcile_driver().rounds_completed(), 1u);
}

TEST_F(LrtRig, FailuresEndTheRoundWithTheirText) {
  struct Case {
    const char* what;
    std::string orders;  // empty: the positions step fails instead
    bool orders_ok;
    std::string positions;
    bool positions_ok;
    std::string log;
  } const cases[] = {
      {"transport", "x", false, "", true, "lt: open orders failed (HTTP error)"},
      {"no orders", R"({"code":200})", true, "", true, "lt: open orders failed (no orders)"},
      {"venue code", R"({"code":20013,"message":"invalid auth"})", true, "", true,
       "lt: open orders failed (code 20013: invalid auth)"},
      {"a row without status",
       R"({"code":200,"orders":[{"market_index":0,"order_index":1,"client_order_index":2}]})", true,
       "", true,
       // The logger keeps 64 bytes of a text.
       R"(lt: open orders failed (unreadable row: {"market_index":0,"order_index":1,"client_ord...))"},
      {"positions transport", R"({"code":200,"orders":[]})", true, "x", false,
       "lt: positions failed (HTTP error)"},
      {"positions unreadable", R"({"code":200,"orders":[]})", true, R"({"code":200})", true,
       "lt: positions failed (no accounts)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    v->request_reconcile();
    answer(0, c.orders, c.orders_ok);
    if (!c.positions.empty()) answer(1, c.positions, c.positions_ok);
    const std::string log = drain_log();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(v->reconcile_driver().rounds_failed(), 1u);
    EXPECT_EQ(v->reconcile_driver().rounds_completed(), 0u);
  }
}

TEST_F(LrtRig, RepliesOfAnEndedRoundChangeNothing) {
  v->request_reconcile();
  v->reconcile_driver().abandon("test");
  const uint64_t failed = v->reconcile_driver().rounds_failed();
  answer(0, "garbage", true);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(v->reconcile_driver().rounds_failed(), failed);
  EXPECT_EQ(drain_log().find("open orders failed"), std::string::npos);
}

TEST_F(LrtRig, BalancesAreTheUsdcRow) {
  v->refresh_balances();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/api/v1/account?by=index&value=5");
  answer(requests.size() - 1, lrt_account(""));
  std::vector<RigEvent> rows;
  for (RigEvent& e : events()) {
    if (e.type() == static_cast<uint8_t>(EventType::BalanceReport)) rows.push_back(e);
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at<int64_t>(64), 120 * kLrtE8);  // free
  EXPECT_EQ(rows[0].at<int64_t>(72), 0);             // locked: 100 - 120 below 0
  EXPECT_EQ(rows[0].at<int64_t>(80), 100 * kLrtE8);  // total
  EXPECT_EQ(rows[0].at<int64_t>(88), 100 * kLrtE8);  // equity: no total_asset_value
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(rows[0].bytes.data() + 104), rows[0].bytes[112]),
      "USDC");
}

TEST_F(LrtRig, ABalanceFailureIsLoggedAndRetried) {
  v->refresh_balances();
  ASSERT_EQ(requests.size(), 1u);
  answer(0, R"({"code":200,"accounts":[{"index":5}]})");
  EXPECT_NE(drain_log().find("lt: balances failed (no collateral)"), std::string::npos);
  EXPECT_EQ(v->reconcile_driver().balance_rounds_failed(), 1u);
}

TEST_F(LrtRig, NoQueryBeforeConnectOrWithoutTheAccount) {
  v->set_connected_for_test(false);
  EXPECT_FALSE(v->fetch_snapshot(1));
  EXPECT_FALSE(v->fetch_balances(1));
  EXPECT_TRUE(requests.empty());
}

TEST_F(LrtRig, ShadowsListedWithTheirSequenceAndDroppedSilently) {
  for (uint64_t id : {7u, 8u, 9u}) {
    OrderShadow s;
    s.key = id;
    s.instrument = eth;
    s.client_order_index = static_cast<int64_t>(id);
    s.send_seq = id * 10;
    ASSERT_NE(v->shadows().put(s), nullptr);
  }
  std::vector<ShadowRef> out;
  v->list_shadows(out);
  ASSERT_EQ(out.size(), 3u);
  uint64_t sum = 0;
  for (const ShadowRef& r : out) {
    EXPECT_EQ(r.sequence, r.client_order_id * 10);
    sum += r.client_order_id;
  }
  EXPECT_EQ(sum, 24u);
  v->drop_shadow(8);
  EXPECT_EQ(v->shadows().find(8), nullptr);
  EXPECT_EQ(v->shadows().size(), 2u);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quovix::venues::lighter
