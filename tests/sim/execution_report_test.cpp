// Execution reports and account positions as a user-data session receives them, whole
// texts compared member by member, and the archiving of final orders.

#include <gtest/gtest.h>

#include <string>

#include "sim/exchange_test_support.hpp"

namespace quovix::sim::server {
namespace {

using test::exchange_config;
using test::FakeSession;
using test::flow_order;
using test::rest;
using test::without_times;

// An executionReport with its times written as 0; d is a decimal text.
struct Report {
  std::string c = {};
  std::string S = "BUY";
  std::string o = "LIMIT";
  std::string f = "GTC";
  std::string q = {};
  std::string p = {};
  std::string C = {};
  std::string x = {};
  std::string X = {};
  int64_t i = 0;
  std::string l = "0.00000000";
  std::string z = "0.00000000";
  std::string L = "0.00000000";
  std::string n = "0.00000000";
  std::string N = "null";
  int64_t t = -1;
  int64_t I = 0;
  bool w = true;
  bool m = false;
  std::string Z = "0.00000000";
  std::string Y = "0.00000000";

  std::string text() const {
    auto q_ = [](const std::string& v) { return "\"" + v + "\""; };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return "{\"e\":\"executionReport\",\"E\":0,\"s\":\"BTCUSDT\",\"c\":" + q_(c) + ",\"S\":" + q_(S) +
           ",\"o\":" + q_(o) + ",\"f\":" + q_(f) + ",\"q\":" + q_(q) + ",\"p\":" + q_(p) +
           ",\"P\":\"0.00000000\",\"F\":\"0.00000000\",\"g\":-1,\"C\":" + q_(C) + ",\"x\":" + q_(x) +
           ",\"X\":" + q_(X) + ",\"r\":\"NONE\",\"i\":" + std::to_string(i) + ",\"l\":" + q_(l) + ",\"z\":" + q_(z) +
           ",\"L\":" + q_(L) + ",\"n\":" + q_(n) + ",\"N\":" + N + ",\"T\":0,\"t\":" + std::to_string(t) +
           ",\"I\":" + std::to_string(I) + ",\"w\":" + b(w) + ",\"m\":" + b(m) + ",\"M\":" + b(t >= 0) +
           ",\"O\":0,\"Z\":" + q_(Z) + ",\"Y\":" + q_(Y) + ",\"Q\":\"0.00000000\",\"W\":0,\"V\":\"NONE\"}";
  }
};

std::string position(const std::string& btc_free, const std::string& btc_locked, const std::string& usdt_free,
                     const std::string& usdt_locked) {
  return R"({"e":"outboundAccountPosition","E":0,"u":0,"B":[{"a":"BTC","f":")" + btc_free + R"(","l":")" +
         btc_locked + R"("},{"a":"ETH","f":"100.00000000","l":"0.00000000"},{"a":"USDT","f":")" + usdt_free +
         R"(","l":")" + usdt_locked + R"("}]})";
}

class ExecutionReports : public testing::Test {
 protected:
  SimExchangeServer::Impl s{exchange_config()};
  FakeSession stream{"/ws/"};

  void SetUp() override { test::open_user_stream(s, stream); }

  // The texts received since the last call, times zeroed.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const std::string& t : stream.texts) out.push_back(without_times(t));
    stream.texts.clear();
    return out;
  }
  net::HttpServerResponse post(const std::string& q) { return rest(s, RestEndpoint::NewOrder, q); }
};

TEST_F(ExecutionReports, EveryKindWholeAndInOrder) {
  // NEW, then the one account position of the request.
  ASSERT_EQ(post("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=50000&quantity=0.02&newClientOrderId=b1")
                .status,
            200);
  Report b1{.c = "b1", .q = "0.02000000", .p = "50000.00000000", .x = "NEW", .X = "NEW", .i = 1, .I = 1};
  EXPECT_EQ(take(), (std::vector<std::string>{
                        b1.text(), position("100.00000000", "0.00000000", "99000.00000000", "1000.00000000")}));

  // TRADE as maker against the order flow: 1 bp of 500 USDT.
  flow_order(s, 0, 1, 5'000'000'000'000, 1'000'000, 1);
  Report trade = b1;
  trade.x = "TRADE";
  trade.X = "PARTIALLY_FILLED";
  trade.l = trade.z = "0.01000000";
  trade.L = "50000.00000000";
  trade.n = "0.05000000";
  trade.N = "\"USDT\"";
  trade.t = 1;
  trade.I = 2;
  trade.m = true;
  trade.Z = trade.Y = "500.00000000";
  EXPECT_EQ(take(), std::vector<std::string>{trade.text()});
  s.flush_user_events();
  EXPECT_EQ(take(), std::vector<std::string>{position("100.01000000", "0.00000000", "98999.95000000", "500.00000000")});

  // CANCELED with a generated cancel id (the listenKey took the first token).
  ASSERT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=1").status, 200);
  Report cxl = trade;
  cxl.c = "x-sim-cxl-000000000002";
  cxl.C = "b1";
  cxl.x = cxl.X = "CANCELED";
  cxl.l = cxl.L = cxl.n = cxl.Y = "0.00000000";
  cxl.N = "null";
  cxl.t = -1;
  cxl.I = 3;
  cxl.w = cxl.m = false;
  EXPECT_EQ(take(), (std::vector<std::string>{
                        cxl.text(), position("100.01000000", "0.00000000", "99499.95000000", "0.00000000")}));

  // An IOC with nothing to take: NEW, then EXPIRED; nothing locked at the end.
  ASSERT_EQ(post("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=IOC&price=40000&quantity=0.01&newClientOrderId=e1")
                .status,
            200);
  Report e1{.c = "e1", .f = "IOC", .q = "0.01000000", .p = "40000.00000000", .x = "NEW", .X = "NEW", .i = 2, .I = 4};
  Report e1x = e1;
  e1x.x = e1x.X = "EXPIRED";
  e1x.I = 5;
  e1x.w = false;
  EXPECT_EQ(take(), (std::vector<std::string>{
                        e1.text(), e1x.text(), position("100.01000000", "0.00000000", "99499.95000000", "0.00000000")}));

  // Self-trade prevention: the resting SELL expires in match, the BUY rests; the
  // request's reports come before its one account position.
  ASSERT_EQ(post("symbol=BTCUSDT&side=SELL&type=LIMIT&timeInForce=GTC&price=55000&quantity=0.01&newClientOrderId=s1")
                .status,
            200);
  take();
  ASSERT_EQ(post("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=55000&quantity=0.01&newClientOrderId=b2")
                .status,
            200);
  Report b2{.c = "b2", .q = "0.01000000", .p = "55000.00000000", .x = "NEW", .X = "NEW", .i = 4, .I = 7};
  Report s1{.c = "s1", .S = "SELL", .q = "0.01000000", .p = "55000.00000000", .x = "TRADE_PREVENTION",
            .X = "EXPIRED_IN_MATCH", .i = 3, .I = 8, .w = false};
  EXPECT_EQ(take(), (std::vector<std::string>{
                        b2.text(), s1.text(), position("100.01000000", "0.00000000", "98949.95000000", "550.00000000")}));

  // REJECTED after the acknowledgement: no room for a new bid level.
  for (uint64_t k = 1; k < sim::kMaxBookLevels; ++k) {
    ASSERT_EQ(flow_order(s, 0, 0, static_cast<int64_t>(k) * 1'000'000, 1'000, 100 + k).status, 0);
  }
  const auto r = post("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=30000&quantity=0.01&"
                      "newClientOrderId=r1&newOrderRespType=RESULT");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("status":"REJECTED")"), std::string::npos);
  Report r1{.c = "r1", .q = "0.01000000", .p = "30000.00000000", .x = "NEW", .X = "NEW", .i = 5, .I = 9};
  Report r1x = r1;
  r1x.x = r1x.X = "REJECTED";
  r1x.I = 10;
  r1x.w = false;
  EXPECT_EQ(take(), (std::vector<std::string>{
                        r1.text(), r1x.text(), position("100.01000000", "0.00000000", "98949.95000000", "550.00000000")}));

  // REPLACED, with the previous client order id as "C"; the answer's executionId follows it.
  const auto a = rest(s, RestEndpoint::AmendKeepPriority,
                      "symbol=BTCUSDT&orderId=4&newQty=0.004&newClientOrderId=b2a");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(without_times(a.body),
            R"({"transactTime":0,"executionId":12,"amendedOrder":{"symbol":"BTCUSDT","orderId":4,"orderListId":-1,)"
            R"("origClientOrderId":"b2","clientOrderId":"b2a","price":"55000.00000000","qty":"0.00400000",)"
            R"("executedQty":"0.00000000","preventedQty":"0.00000000","quoteOrderQty":"0.00000000",)"
            R"("cumulativeQuoteQty":"0.00000000","status":"NEW","timeInForce":"GTC","type":"LIMIT","side":"BUY",)"
            R"("workingTime":0,"selfTradePreventionMode":"NONE"}})");
  Report rep = b2;
  rep.c = "b2a";
  rep.C = "b2";
  rep.q = "0.00400000";
  rep.x = "REPLACED";
  rep.I = 11;
  EXPECT_EQ(take(), (std::vector<std::string>{
                        rep.text(), position("100.01000000", "0.00000000", "99279.95000000", "220.00000000")}));
  // The next report takes the value after the executionId.
  ASSERT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&origClientOrderId=b2a&newClientOrderId=gone").status,
            200);
  const auto last = take();
  ASSERT_FALSE(last.empty());
  EXPECT_NE(last[0].find(R"("c":"gone","S":"BUY")"), std::string::npos);
  EXPECT_NE(last[0].find(R"("I":13,)"), std::string::npos);
}

TEST_F(ExecutionReports, FinalOrdersAreArchivedAtTheRequestsEnd) {
  // FILLED as taker: kept with its fill, found by order id only.
  flow_order(s, 0, 1, 5'000'000'000'000, 1'000'000, 1);
  ASSERT_EQ(post("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=50000&quantity=0.01&newClientOrderId=f1")
                .status,
            200);
  EXPECT_TRUE(s.orders.live.empty());
  const auto by_id = rest(s, RestEndpoint::QueryOrder, "symbol=BTCUSDT&orderId=1");
  EXPECT_EQ(by_id.status, 200);
  EXPECT_NE(by_id.body.find(R"("clientOrderId":"f1","price":"50000.00000000","origQty":"0.01000000",)"
                            R"("executedQty":"0.01000000","cummulativeQuoteQty":"500.00000000","status":"FILLED")"),
            std::string::npos)
      << by_id.body;
  const std::string missing = R"({"code":-2013,"msg":"Order does not exist."})";
  EXPECT_EQ(rest(s, RestEndpoint::QueryOrder, "symbol=BTCUSDT&origClientOrderId=f1").body, missing);
  EXPECT_EQ(rest(s, RestEndpoint::QueryOrder, "symbol=ETHUSDT&orderId=1").body, missing);
  // The client order id is free again.
  EXPECT_EQ(post("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=100&quantity=0.01&newClientOrderId=f1")
                .status,
            200);

  // CANCELED without a fill: gone once its request ended.
  ASSERT_EQ(rest(s, RestEndpoint::QueryOrder, "symbol=BTCUSDT&orderId=2").status, 200);
  ASSERT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=2").status, 200);
  EXPECT_EQ(rest(s, RestEndpoint::QueryOrder, "symbol=BTCUSDT&orderId=2").body, missing);
  // A second cancel of it, and one with a wrong client id, are unknown orders.
  ASSERT_EQ(post("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=100&quantity=0.01&newClientOrderId=k1")
                .status,
            200);
  const std::string unknown = R"({"code":-2011,"msg":"Unknown order sent."})";
  EXPECT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=2").body, unknown);
  EXPECT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=3&origClientOrderId=k2").body, unknown);
  EXPECT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=1").body, unknown);  // FILLED
  const auto c = rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=3&origClientOrderId=k1");
  EXPECT_EQ(without_times(c.body),
            R"({"symbol":"BTCUSDT","origClientOrderId":"k1","orderId":3,"orderListId":-1,)"
            R"("clientOrderId":"x-sim-cxl-000000000003","transactTime":0,"price":"100.00000000",)"
            R"("origQty":"0.01000000","executedQty":"0.00000000","origQuoteOrderQty":"0.00000000",)"
            R"("cummulativeQuoteQty":"0.00000000","status":"CANCELED","timeInForce":"GTC","type":"LIMIT",)"
            R"("side":"BUY","selfTradePreventionMode":"NONE"})");
}

TEST_F(ExecutionReports, PartlyFilledIocStaysQueryableAsExpired) {
  flow_order(s, 0, 1, 5'000'000'000'000, 1'000'000, 1);
  const auto r = post("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=IOC&price=50000&quantity=0.03");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("executedQty":"0.01000000","origQuoteOrderQty":"0.00000000",)"
                        R"("cummulativeQuoteQty":"500.00000000","status":"EXPIRED")"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(rest(s, RestEndpoint::QueryOrder, "symbol=BTCUSDT&orderId=1").status, 200);
  EXPECT_EQ(s.accounts[0].balances["USDT"].locked, 0);
}

}  // namespace
}  // namespace quovix::sim::server
