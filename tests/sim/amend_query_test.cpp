// Cancel-replace, the keep-priority amendment, and the market and account queries with
// cancel-all, over the REST dispatch in process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/exchange_test_support.hpp"

namespace quovix::sim::server {
namespace {

using test::exchange_config;
using test::FakeSession;
using test::flow_order;
using test::rest;

// Builds the unsigned query of a GTC limit buy on BTCUSDT. Price and quantity go in as decimal
// text, exactly as given, so a test can pass values the filters refuse. rest() adds the timestamp
// and signature afterwards.
std::string limit_buy(const std::string& price, const std::string& qty, const std::string& cid) {
  return "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=" + price + "&quantity=" + qty +
         "&newClientOrderId=" + cid;
}

// The "symbol" members of the "symbols" array, in order.
std::vector<std::string> listed_symbols(const std::string& body) {
  // Works by text search rather than JSON parsing. It relies on each listed object opening with
  // its "symbol" member, so nested filter objects, which open with "filterType", are not picked
  // up. A body without a "symbols" array gives an empty result, because a search starting from
  // npos finds nothing.
  std::vector<std::string> out;
  const std::size_t from = body.find("\"symbols\":[");
  for (std::size_t at = body.find("{\"symbol\":\"", from); at != std::string::npos;
       at = body.find("{\"symbol\":\"", at + 1)) {
    // 11 is the length of {"symbol":" so start lands on the first letter of the name, and the name
    // runs to the next quote.
    const std::size_t start = at + 11;
    out.push_back(body.substr(start, body.find('"', start) - start));
  }
  return out;
}

// All cases run against one server, so their order matters: the first three try to cancel the
// unknown id 99 and leave "old" live for the fourth, which really cancels it.
TEST(CancelReplace, FourOutcomesAndStopOnFailure) {
  SimExchangeServer::Impl s(exchange_config());
  // The target given here is only a placeholder: open_user_stream creates a listenKey and points
  // the session at it before opening.
  FakeSession stream("/ws/");
  test::open_user_stream(s, stream);
  ASSERT_EQ(rest(s, RestEndpoint::NewOrder, limit_buy("100", "0.01", "old")).status, 200);
  // Not a multiple of the 0.01 tick, so the new order fails PRICE_FILTER while the cancel half can
  // still go either way.
  const std::string bad_price = "&price=100.001";
  struct Case {
    std::string name;
    std::string query;
    int status;
    std::string head;  // the answer's start
    // True when the case leaves one more order in s.orders than before.
    bool placed;
  };
  const std::string unknown_cancel = R"("cancelResponse":{"code":-2011,"msg":"Unknown order sent."})";
  // The status follows how many halves went through: 400 when neither did, 409 when exactly one
  // did. STOP_ON_FAILURE with a failed cancel reports NOT_ATTEMPTED and a null newOrderResponse,
  // whereas ALLOW_FAILURE goes on to try the new order and reports its own result.
  const Case cases[] = {
      {"stop on failure", "STOP_ON_FAILURE&cancelOrderId=99" + std::string("&price=101"), 400,
       R"({"code":-2022,"msg":"Order cancel-replace failed.","data":{"cancelResult":"FAILURE",)"
       R"("newOrderResult":"NOT_ATTEMPTED",)" +
           unknown_cancel + R"(,"newOrderResponse":null}})",
       false},
      {"cancel fails, order placed", "ALLOW_FAILURE&cancelOrderId=99&price=101", 409,
       R"({"code":-2021,"msg":"Order cancel-replace partially failed.","data":{"cancelResult":"FAILURE",)"
       R"("newOrderResult":"SUCCESS",)" +
           unknown_cancel + R"(,"newOrderResponse":{"symbol":"BTCUSDT")",
       true},
      {"both fail", "ALLOW_FAILURE&cancelOrderId=99" + bad_price, 400,
       R"({"code":-2022,"msg":"Order cancel-replace failed.","data":{"cancelResult":"FAILURE",)"
       R"("newOrderResult":"FAILURE",)" +
           unknown_cancel + R"(,"newOrderResponse":{"code":-1013,"msg":"Filter failure: PRICE_FILTER"}}})",
       false},
      {"cancel done, order fails", "STOP_ON_FAILURE&cancelOrigClientOrderId=old" + bad_price, 409,
       R"({"code":-2021,"msg":"Order cancel-replace partially failed.","data":{"cancelResult":"SUCCESS",)"
       R"("newOrderResult":"FAILURE","cancelResponse":{"symbol":"BTCUSDT","origClientOrderId":"old")",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = s.orders.live.size() + s.orders.closed.size();
    // The fixed part ends in "cancelReplaceMode=", so each case's query must begin with the mode's
    // value and may then append further parameters.
    const auto r = rest(s, RestEndpoint::CancelReplace,
                        "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&cancelReplaceMode=" +
                            c.query);
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, since a placed or canceled order's answer goes on with fields
    // the case does not spell out. A mismatch prints the whole body.
    EXPECT_EQ(r.body.substr(0, c.head.size()), c.head) << r.body;
    const std::size_t after = s.orders.live.size() + s.orders.closed.size();
    // Live and closed orders are counted together. A placed order adds one and a refused one adds
    // nothing. The canceled order is expected in neither container, so the last case, which
    // cancels "old" and places nothing, lowers the sum by one.
    EXPECT_EQ(after, before + (c.placed ? 1 : 0) - (c.name == "cancel done, order fails" ? 1 : 0));
  }
  // Half-done replacements do not count: the statistic stays 0 after two 409 answers and becomes 1
  // only once both halves succeed below.
  EXPECT_EQ(s.snapshot_stats().replaces, 0u);

  // Success: the old order's CANCELED reaches the stream before the new one's NEW.
  ASSERT_EQ(rest(s, RestEndpoint::NewOrder, limit_buy("100", "0.01", "old2")).status, 200);
  // Drops the events of the orders placed so far, so the count of three below covers the
  // replacement alone.
  stream.texts.clear();
  const auto ok = rest(s, RestEndpoint::CancelReplace,
                       "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.02&price=102&"
                       "newClientOrderId=new2&cancelReplaceMode=ALLOW_FAILURE&cancelOrigClientOrderId=old2");
  EXPECT_EQ(ok.status, 200);
  // 90 is the exact length of the expected text, which stops before the canceled order's variable
  // fields.
  EXPECT_EQ(ok.body.substr(0, 90),
            R"({"cancelResult":"SUCCESS","newOrderResult":"SUCCESS","cancelResponse":{"symbol":"BTCUSDT",)");
  EXPECT_NE(ok.body.find(R"(,"newOrderResponse":{"symbol":"BTCUSDT","orderId":)"), std::string::npos);
  // Two order reports and then a single account position: the cancel and the new order share one
  // balance update instead of sending one each.
  ASSERT_EQ(stream.texts.size(), 3u);
  // The request names no id for the cancel itself, so the report carries a generated one with this
  // prefix.
  EXPECT_NE(stream.texts[0].find(R"("c":"x-sim-cxl-)"), std::string::npos);
  EXPECT_NE(stream.texts[0].find(R"("x":"CANCELED")"), std::string::npos);
  EXPECT_NE(stream.texts[1].find(R"("c":"new2")"), std::string::npos);
  EXPECT_NE(stream.texts[1].find(R"("x":"NEW")"), std::string::npos);
  EXPECT_NE(stream.texts[2].find("outboundAccountPosition"), std::string::npos);
  EXPECT_EQ(s.snapshot_stats().replaces, 1u);

  // The mode is case-sensitive. It is also checked ahead of the cancel: order 1 was already
  // canceled above, yet the answer complains about the mode and not about an unknown order.
  EXPECT_EQ(rest(s, RestEndpoint::CancelReplace,
                 "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.02&price=102&"
                 "cancelReplaceMode=stop_on_failure&cancelOrderId=1")
                .body,
            R"({"code":-1100,"msg":"Illegal characters found in parameter 'cancelReplaceMode'; legal range is )"
            R"('STOP_ON_FAILURE, ALLOW_FAILURE'."})");
}

// Amounts are in units of 1e-8. Buying 0.01 at 50000 locks 500 USDT, or 50'000'000'000; cutting
// the quantity to 0.005 must release half of that at once, without waiting for a fill or cancel.
TEST(KeepPriority, KeepsTheQueuePlaceAndReturnsTheLock) {
  SimExchangeServer::Impl s(exchange_config());
  ASSERT_EQ(rest(s, RestEndpoint::NewOrder, limit_buy("50000", "0.01", "a")).status, 200);
  flow_order(s, 0, 0, 5'000'000'000'000, 1'000'000, 1);  // queued behind the account's order
  EXPECT_EQ(s.accounts[0].balances["USDT"].locked, 50'000'000'000);
  const auto r = rest(s, RestEndpoint::AmendKeepPriority, "symbol=BTCUSDT&origClientOrderId=a&newQty=0.005");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(s.accounts[0].balances["USDT"].locked, 25'000'000'000);
  // 500'000 left of the amended order plus the 1'000'000 queued behind it.
  EXPECT_EQ(s.engine->book(0).bids.levels[0].total, 1'500'000);
  // The next seller meets the amended order first.
  flow_order(s, 0, 1, 5'000'000'000'000, 500'000, 2);
  // flow_order submits straight to the engine, not through the REST dispatch, so the test flushes
  // the user events itself before reading the trades.
  s.flush_user_events();
  ASSERT_EQ(s.trades.size(), 1u);
  // The sell of 500'000 is exactly the amended size. Had the amendment moved order 1 to the back,
  // the flow's order would have absorbed the whole sell and order 1 would still be open.
  EXPECT_EQ(s.trades[0].order_id, 1);
  EXPECT_TRUE(s.trades[0].maker);
  EXPECT_EQ(rest(s, RestEndpoint::QueryOrder, "symbol=BTCUSDT&orderId=1").body.find(R"("status":"FILLED")") !=
                std::string::npos,
            true);
  EXPECT_EQ(s.accounts[0].balances["USDT"].locked, 0);
}

// newQty is the order's new total, including what has already executed, not the part still
// resting. It must therefore be above the executed 0.004 and below the current 0.01; each end is
// refused with its own code.
TEST(KeepPriority, QuantityRules) {
  SimExchangeServer::Impl s(exchange_config());
  // 10 lots of 0.001 with 4 filled.
  ASSERT_EQ(rest(s, RestEndpoint::NewOrder, limit_buy("49000", "0.01", "b")).status, 200);
  // Sells 0.004 into the order at its own price, leaving 0.006 resting.
  flow_order(s, 0, 1, 4'900'000'000'000, 400'000, 1);
  s.flush_user_events();
  // Always amends order 1, the only order the account places here, and returns just the body.
  const auto amend = [&](const std::string& q) {
    return rest(s, RestEndpoint::AmendKeepPriority, "symbol=BTCUSDT&orderId=1&" + q).body;
  };
  const std::string lot = R"({"code":-1013,"msg":"Filter failure: LOT_SIZE"})";
  // Keeping the same total is refused with the same answer as a real increase.
  EXPECT_EQ(amend("newQty=0.01"), R"({"code":-2038,"msg":"Order amend (quantity increase) is not supported."})");
  EXPECT_EQ(amend("newQty=0.02"), R"({"code":-2038,"msg":"Order amend (quantity increase) is not supported."})");
  EXPECT_EQ(amend("newQty=0.004"), lot);   // equal to the executed quantity
  // One and a half steps of 0.00001, and also less than the executed quantity.
  EXPECT_EQ(amend("newQty=0.000015"), lot);
  EXPECT_EQ(rest(s, RestEndpoint::AmendKeepPriority, "symbol=BTCUSDT&orderId=1").body, R"({"code":-1102,"msg":"Mandatory parameter 'newQty' was not sent, was empty/null, or malformed."})");
  EXPECT_EQ(amend("newQty=0.006&newClientOrderId=bad*id"),
            R"({"code":-1100,"msg":"Illegal characters found in parameter 'newClientOrderId'."})");
  EXPECT_EQ(rest(s, RestEndpoint::AmendKeepPriority, "symbol=BTCUSDT&orderId=7&newQty=0.006").body,
            R"({"code":-2013,"msg":"Order does not exist."})");
  // Read after all the refusals, to show that none of them touched the lock: 0.006 x 49000 is 294
  // USDT.
  const int64_t locked = s.accounts[0].balances["USDT"].locked;  // 6 lots x 49000
  EXPECT_EQ(locked, 29'400'000'000);
  const auto ok = amend("newQty=0.006");
  EXPECT_NE(ok.find(R"("qty":"0.00600000","executedQty":"0.00400000")"), std::string::npos) << ok;
  // 0.006 in total less 0.004 executed leaves 0.002, or 200'000 units. The lock shrinks with it to
  // 0.002 x 49000 = 98 USDT, and the order stays open.
  EXPECT_EQ(s.engine->book(0).bids.levels[0].total, 200'000);  // 2 lots rest
  EXPECT_EQ(s.accounts[0].balances["USDT"].locked, 9'800'000'000);
  EXPECT_EQ(s.snapshot_stats().open, 1u);
}

TEST(MarketQueries, ExchangeInfoSymbolForms) {
  SimExchangeServer::Impl s(exchange_config());
  struct Case {
    std::string query;
    std::vector<std::string> symbols;  // empty with error: -1121
    bool error;
  };
  // The list is read leniently: the order asked for and duplicates are kept, a missing closing
  // bracket is tolerated, and an empty or blank list gives an empty array, not every symbol. A
  // bare name works without brackets, but a quoted one does not. One unknown name fails the whole
  // request, and "symbol" wins when both parameters are sent.
  const Case cases[] = {
      {"", {"BTCUSDT", "ETHUSDT"}, false},
      {"symbols=%5B%22ETHUSDT%22,%20%22BTCUSDT%22%5D", {"ETHUSDT", "BTCUSDT"}, false},
      {"symbols=%5B%22BTCUSDT%22,%22BTCUSDT%22", {"BTCUSDT", "BTCUSDT"}, false},
      {"symbols=%5B%5D", {}, false},
      {"symbols=%5B", {}, false},
      {"symbols=%20", {}, false},
      {"symbols=BTCUSDT", {"BTCUSDT"}, false},
      {"symbols=%22BTCUSDT%22", {}, true},
      {"symbols=%5B%22BTCUSDT%22,%22NOPE%22%5D", {}, true},
      {"symbol=ETHUSDT&symbols=BTCUSDT", {"ETHUSDT"}, false},
      {"symbol=NOPE", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = rest(s, RestEndpoint::ExchangeInfo, c.query, false);
    if (c.error) {
      EXPECT_EQ(r.body, R"({"code":-1121,"msg":"Invalid symbol."})");
      continue;
    }
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(listed_symbols(r.body), c.symbols);
  }
  const auto r = rest(s, RestEndpoint::ExchangeInfo, "symbol=BTCUSDT", false);
  // The server time starts at offset 31, right after {"timezone":"UTC","serverTime": and runs to
  // the next comma. without_times does not blank "serverTime", so the expected text borrows the
  // number from the answer itself.
  EXPECT_EQ(test::without_times(r.body.substr(0, r.body.find("\"symbols\""))),
            R"({"timezone":"UTC","serverTime":)" + std::string(r.body.substr(31, r.body.find(',', 31) - 31)) +
                R"(,"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000},)"
                R"({"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":1000},)"
                R"({"rateLimitType":"ORDERS","interval":"DAY","intervalNum":1,"limit":1000000},)"
                R"({"rateLimitType":"RAW_REQUESTS","interval":"MINUTE","intervalNum":5,"limit":61000}],)"
                R"("exchangeFilters":[],)");
  // tickSize and stepSize are the configured 1'000'000 and 1'000 in units of 1e-8, written with
  // eight decimals.
  EXPECT_NE(r.body.find(R"("filters":[{"filterType":"PRICE_FILTER","minPrice":"0.01000000",)"
                        R"("maxPrice":"1000000.00000000","tickSize":"0.01000000"},{"filterType":"LOT_SIZE",)"
                        R"("minQty":"0.00000000","maxQty":"9000.00000000","stepSize":"0.00001000"},)"
                        R"({"filterType":"NOTIONAL","minNotional":"0.00000000","applyMinToMarket":true,)"
                        R"("maxNotional":"9000000.00000000","applyMaxToMarket":false,"avgPriceMins":5},)"
                        R"({"filterType":"MAX_NUM_ORDERS","maxNumOrders":200}],"permissions":[],)"
                        R"("permissionSets":[["SPOT"]],"defaultSelfTradePreventionMode":"EXPIRE_MAKER",)"
                        R"("allowedSelfTradePreventionModes":["EXPIRE_MAKER"]}]})"),
            std::string::npos)
      << r.body;
}

TEST(MarketQueries, DepthLimitsAndBookTicker) {
  SimExchangeServer::Impl s(exchange_config());
  // Three bids one tick apart, best first: 50000.00, 49999.99 and 49999.98, with quantities
  // 0.00001, 0.00002 and 0.00003. Each changes the book once, hence lastUpdateId 3 below.
  for (int64_t k = 0; k < 3; ++k) flow_order(s, 0, 0, 5'000'000'000'000 - k * 1'000'000, 1'000 * (k + 1), 1 + k);
  const std::string bad = R"({"code":-1100,"msg":"Illegal characters found in parameter 'limit'."})";
  for (const char* q : {"symbol=BTCUSDT&limit=0", "symbol=BTCUSDT&limit=-1", "symbol=BTCUSDT&limit=ten"}) {
    EXPECT_EQ(rest(s, RestEndpoint::Depth, q, false).body, bad) << q;
  }
  EXPECT_EQ(rest(s, RestEndpoint::Depth, "limit=5", false).body,
            R"({"code":-1102,"msg":"Mandatory parameter 'symbol' was not sent, was empty/null, or malformed."})");
  const std::string three = R"([["50000.00000000","0.00001000"],["49999.99000000","0.00002000"],)"
                            R"(["49999.98000000","0.00003000"]])";
  // A large limit is accepted and simply returns every level there is.
  EXPECT_EQ(rest(s, RestEndpoint::Depth, "symbol=BTCUSDT&limit=6000", false).body,
            R"({"lastUpdateId":3,"bids":)" + three + R"(,"asks":[]})");
  // The symbol may be in lower case, and limit=2 cuts off the lowest bid while lastUpdateId stays
  // the same.
  EXPECT_EQ(rest(s, RestEndpoint::Depth, "symbol=btcusdt&limit=2", false).body,
            R"({"lastUpdateId":3,"bids":[["50000.00000000","0.00001000"],["49999.99000000","0.00002000"]],)"
            R"("asks":[]})");
  // The empty ask side is written as zero price and quantity, not left out.
  EXPECT_EQ(rest(s, RestEndpoint::BookTicker, "symbol=BTCUSDT", false).body,
            R"({"symbol":"BTCUSDT","bidPrice":"50000.00000000","bidQty":"0.00001000","askPrice":"0.00000000",)"
            R"("askQty":"0.00000000"})");
  // Only the two answered depth requests count; the refused ones and the book ticker do not.
  EXPECT_EQ(s.snapshot_stats().snapshots, 2u);

  // Flushed mode answers from the snapshot taken at construction, not the live book.
  SimConfig c = exchange_config();
  c.depth_snapshot_flushed = true;
  SimExchangeServer::Impl f(c);
  // Added after construction, so the answer below must not show it and keeps lastUpdateId 0.
  flow_order(f, 0, 0, 5'000'000'000'000, 1'000, 1);
  EXPECT_EQ(rest(f, RestEndpoint::Depth, "symbol=BTCUSDT", false).body, R"({"lastUpdateId":0,"bids":[],"asks":[]})");
}

TEST(MarketQueries, AccountBalances) {
  SimConfig c = exchange_config();
  // Replaces the default balances, so ETH is absent from the answer. BTC stays at zero to give
  // omitZeroBalances something to drop.
  c.balances = {{"BTC", 0}, {"USDT", 500'000'000}};
  // The answer gives the commission as a whole number, so 4.4 appears as 4.
  c.taker_bps = 4.4;
  SimExchangeServer::Impl s(c);
  const std::string head = R"({"makerCommission":1,"takerCommission":4,"buyerCommission":0,"sellerCommission":0,)"
                           R"("canTrade":true,"canWithdraw":false,"canDeposit":false,"brokered":false,)"
                           R"("requireSelfTradePrevention":false,"preventSor":false,"updateTime":0,)"
                           R"("accountType":"SPOT","balances":)";
  const std::string usdt = R"({"asset":"USDT","free":"5.00000000","locked":"0.00000000"})";
  const std::string tail = R"(,"permissions":["SPOT"],"uid":1})";
  const std::string all = head + R"([{"asset":"BTC","free":"0.00000000","locked":"0.00000000"},)" + usdt + "]" + tail;
  EXPECT_EQ(test::without_times(rest(s, RestEndpoint::Account, "").body), all);
  // Only the lower-case "true" switches the filter on; "TRUE" is not an error but leaves the zero
  // balance in.
  EXPECT_EQ(test::without_times(rest(s, RestEndpoint::Account, "omitZeroBalances=TRUE").body), all);
  EXPECT_EQ(test::without_times(rest(s, RestEndpoint::Account, "omitZeroBalances=true").body),
            head + "[" + usdt + "]" + tail);
}

TEST(MarketQueries, CancelAllOfOneSymbol) {
  SimExchangeServer::Impl s(exchange_config());
  // With nothing open the answer is an error, not an empty array. The same holds for the repeat at
  // the end, once the symbol's orders are gone.
  EXPECT_EQ(rest(s, RestEndpoint::CancelOpenOrders, "symbol=BTCUSDT").body,
            R"({"code":-2011,"msg":"Unknown order sent."})");
  ASSERT_EQ(rest(s, RestEndpoint::NewOrder, limit_buy("100", "0.01", "x1")).status, 200);
  // Placed between the two BTCUSDT orders so that it takes id 2. The canceled ids are then 1 and
  // 3, which shows that the cancel selects by symbol and answers in id order.
  ASSERT_EQ(rest(s, RestEndpoint::NewOrder,
                 "symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=10&quantity=0.01&newClientOrderId=e")
                .status,
            200);
  ASSERT_EQ(rest(s, RestEndpoint::NewOrder, limit_buy("101", "0.01", "x2")).status, 200);
  const auto r = rest(s, RestEndpoint::CancelOpenOrders, "symbol=BTCUSDT");
  ASSERT_EQ(r.status, 200);
  const std::size_t first = r.body.find(R"("origClientOrderId":"x1","orderId":1,)");
  const std::size_t second = r.body.find(R"("origClientOrderId":"x2","orderId":3,)");
  EXPECT_NE(first, std::string::npos) << r.body;
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(r.body.front(), '[');
  // The first and last boundary between array elements are the same one, so nothing beyond x1 and
  // x2 was canceled.
  EXPECT_EQ(r.body.find("},{\"symbol\""), r.body.rfind("},{\"symbol\""));  // two bodies
  const auto open = rest(s, RestEndpoint::OpenOrders, "");
  EXPECT_NE(open.body.find(R"("symbol":"ETHUSDT","orderId":2,)"), std::string::npos);
  EXPECT_EQ(open.body.find("BTCUSDT"), std::string::npos);
  EXPECT_EQ(rest(s, RestEndpoint::CancelOpenOrders, "symbol=BTCUSDT").body,
            R"({"code":-2011,"msg":"Unknown order sent."})");
}

// ETHUSDT is ordered first although BTCUSDT comes first in the configuration. Listing orders
// instrument by instrument would put id 2 ahead of id 1, so only a true id order passes.
TEST(MarketQueries, OpenOrdersOfEverySymbolInIdOrder) {
  SimExchangeServer::Impl s(exchange_config());
  ASSERT_EQ(rest(s, RestEndpoint::NewOrder,
                 "symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=10&quantity=0.01&newClientOrderId=e")
                .status,
            200);
  ASSERT_EQ(rest(s, RestEndpoint::NewOrder, limit_buy("100", "0.01", "x1")).status, 200);
  const auto all = rest(s, RestEndpoint::OpenOrders, "");
  ASSERT_EQ(all.status, 200);
  EXPECT_LT(all.body.find(R"("orderId":1,)"), all.body.find(R"("orderId":2,)"));
  // An unknown symbol is an error here, not an empty list.
  EXPECT_EQ(rest(s, RestEndpoint::OpenOrders, "symbol=NOPE").body, R"({"code":-1121,"msg":"Invalid symbol."})");
  EXPECT_EQ(rest(s, RestEndpoint::OpenOrders, "symbol=ETHUSDT").body.find("BTCUSDT"), std::string::npos);
}

}  // namespace
}  // namespace quovix::sim::server
