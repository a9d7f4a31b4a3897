// Order entry over the REST dispatch in process: filters, duplicates, the open-order and
// order-count limits, the reject fault, test orders, balance locks, fees and the BUY
// balance check.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sim/exchange_test_support.hpp"

namespace quovix::sim::server {
namespace {

using test::exchange_config;
using test::flow_order;
using test::free_of;
using test::header_of;
using test::locked_of;
using test::rest;

// Balances use eight decimal places, as prices and quantities do, so 1'000 * kUsdt is 1,000 USDT
// and 2'000'000 is 0.02 BTC.
constexpr int64_t kUsdt = 100'000'000;  // one unit of an asset

std::string err(int64_t code, const std::string& msg) {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\"}";
}

net::HttpServerResponse order(SimExchangeServer::Impl& s, const std::string& q) {
  return rest(s, RestEndpoint::NewOrder, q);
}

// Price and quantity stay text, so a test can send values that are off the tick or lot. Callers
// append further parameters to the returned query.
std::string limit(const std::string& side, const std::string& price, const std::string& qty,
                  const std::string& symbol = "BTCUSDT") {
  return "symbol=" + symbol + "&side=" + side + "&type=LIMIT&timeInForce=GTC&price=" + price + "&quantity=" + qty;
}

TEST(OrderEntry, FiltersRefuseWithTheirNames) {
  SimConfig c = exchange_config();
  // Refers into c, so the limits must be set before the server is built from c.
  SimInstrument& btc = c.instruments[0];
  btc.min_qty = 10'000;            // 0.0001
  btc.max_qty = 1'000'000'000;     // 10
  btc.min_notional = 500'000'000;  // 5
  btc.max_notional = 100'000'000'000'000;
  SimExchangeServer::Impl s(c);
  struct Case {
    std::string query;
    std::string filter;
  };
  // The notional cases follow from price times quantity: 100 x 0.0001 is 0.01, below the minimum
  // of 5, and 999999 x 10 is 9,999,990, above the maximum of 1,000,000.
  const Case cases[] = {
      {limit("BUY", "0", "0.001"), "PRICE_FILTER"},
      {limit("BUY", "60000.005", "0.001"), "PRICE_FILTER"},
      {limit("BUY", "60000", "0.000015"), "LOT_SIZE"},
      {limit("BUY", "60000", "0.00005"), "LOT_SIZE"},  // a multiple of the lot, below min qty
      {limit("BUY", "60000", "11"), "LOT_SIZE"},
      {limit("BUY", "100", "0.0001"), "NOTIONAL"},
      {limit("SELL", "999999", "10"), "NOTIONAL"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    const auto r = order(s, k.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err(-1013, "Filter failure: " + k.filter));
  }
  EXPECT_EQ(s.snapshot_stats().rejects, std::size(cases));
  EXPECT_TRUE(s.orders.live.empty());
  // A MARKET order on an empty book skips the price and notional filters and expires.
  const auto m = order(s, "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.001&newOrderRespType=RESULT");
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_NE(m.body.find("\"price\":\"0.00000000\""), std::string::npos);
  EXPECT_NE(m.body.find("\"status\":\"EXPIRED\""), std::string::npos);
}

TEST(OrderEntry, DuplicatesAndTheOpenOrderLimit) {
  SimExchangeServer::Impl s(exchange_config());
  EXPECT_EQ(order(s, limit("BUY", "100", "0.001") + "&newClientOrderId=dup").status, 200);
  EXPECT_EQ(order(s, limit("BUY", "101", "0.001") + "&newClientOrderId=dup").body,
            err(-2010, "Duplicate order sent."));
  EXPECT_EQ(order(s, limit("BUY", "101", "0.001", "ETHUSDT") + "&newClientOrderId=dup").status, 200);
  // Together with the first order these 199 make 200. The refused duplicate and the ETHUSDT order
  // do not count towards BTCUSDT.
  for (int i = 1; i < 200; ++i) ASSERT_EQ(order(s, limit("BUY", "100", "0.001")).status, 200) << i;
  EXPECT_EQ(s.orders.open_count(1, 0), 200u);
  EXPECT_EQ(order(s, limit("BUY", "100", "0.001")).body, err(-2010, "Filter failure: MAX_NUM_ORDERS"));
  // Another symbol has its own count.
  EXPECT_EQ(order(s, limit("BUY", "100", "0.001", "ETHUSDT")).status, 200);
  // A cancel frees a place.
  EXPECT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=1").status, 200);
  EXPECT_EQ(order(s, limit("BUY", "100", "0.001")).status, 200);
}

TEST(OrderEntry, RejectFaultCountsTestOrdersToo) {
  SimConfig c = exchange_config();
  // The test order uses up the first of the two faults and the real order the second, so the third
  // request passes.
  c.faults.reject_next_orders = 2;
  SimExchangeServer::Impl s(c);
  const std::string fault = err(-2010, "Order rejected by the simulator (fault injection).");
  EXPECT_EQ(rest(s, RestEndpoint::TestOrder, limit("BUY", "100", "0.001")).body, fault);
  EXPECT_EQ(order(s, limit("BUY", "100", "0.001")).body, fault);
  EXPECT_EQ(order(s, limit("BUY", "100", "0.001")).status, 200);
  EXPECT_EQ(rest(s, RestEndpoint::TestOrder, limit("BUY", "100", "0.001")).body, "{}");
  EXPECT_EQ(s.snapshot_stats().orders, 1u);
}

TEST(OrderEntry, TestOrderLeavesEverythingAsItWas) {
  SimExchangeServer::Impl s(exchange_config());
  // A copy, not a reference, so it still holds the old balances after the request.
  const auto before = s.accounts[0].balances;
  // As a real order this would lock 1,000 USDT, take order id 1 and add a bid; the checks below
  // look for each of these effects.
  const auto r = rest(s, RestEndpoint::TestOrder, limit("BUY", "50000", "0.02"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(header_of(r, "X-MBX-ORDER-COUNT-10S"), "0");
  EXPECT_EQ(header_of(r, "X-MBX-ORDER-COUNT-1D"), "0");
  EXPECT_EQ(s.accounts[0].balances.at("USDT").free, before.at("USDT").free);
  EXPECT_EQ(s.accounts[0].balances.at("USDT").locked, 0);
  EXPECT_TRUE(s.orders.live.empty());
  EXPECT_EQ(s.next_order_id, 1);
  EXPECT_EQ(s.engine->book(0).bids.count, 0u);
  // The checks still run: an unaffordable test order is refused.
  EXPECT_EQ(rest(s, RestEndpoint::TestOrder, limit("BUY", "50000", "10")).body,
            err(-2010, "Account has insufficient balance for requested action."));
}

TEST(OrderEntry, TenSecondWindowRefusesWithRetryAfter) {
  SimConfig c = exchange_config();
  c.orders_per_10s = 10;
  // The base is a multiple of 10,000 ms, so 9.5 seconds of the window remain. Retry-After is in
  // whole seconds, hence the accepted range of 9 to 10.
  c.start_time_ms = 1'700'000'000'000 + 500;  // half a second into a window
  SimExchangeServer::Impl s(c);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(order(s, limit("BUY", "100", "0.001")).status, 200);
  for (int i = 0; i < 2; ++i) {
    const auto r = order(s, limit("BUY", "100", "0.001"));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, err(-1015, "Too many new orders; current limit is 10 orders per 10 SECOND."));
    const int retry = std::stoi(header_of(r, "Retry-After"));
    EXPECT_GE(retry, 9);
    EXPECT_LE(retry, 10);
    // Refused candidates are not counted.
    EXPECT_EQ(header_of(r, "X-MBX-ORDER-COUNT-10S"), "10");
    EXPECT_EQ(header_of(r, "X-MBX-ORDER-COUNT-1D"), "10");
  }
  EXPECT_EQ(s.snapshot_stats().rate_limited, 2u);
  EXPECT_EQ(s.orders.live.size(), 10u);
}

TEST(OrderEntry, PostOnlyCrossIsRefusedAndUnlocked) {
  SimExchangeServer::Impl s(exchange_config());
  flow_order(s, 0, 1, 6'000'000'000'000, 1'000'000, 1);
  // Read after the flow order and before the request, so the comparison shows that the refused
  // order's lock of 600 USDT came back in full.
  const int64_t usdt = free_of(s, "USDT");
  const auto r = order(s, "symbol=BTCUSDT&side=BUY&type=LIMIT_MAKER&price=60000&quantity=0.01");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, err(-2010, "Order would immediately match and take."));
  EXPECT_EQ(free_of(s, "USDT"), usdt);
  EXPECT_EQ(locked_of(s, "USDT"), 0);
  EXPECT_TRUE(s.orders.live.empty());  // archived at the request's end
}

TEST(OrderEntry, LocksBySide) {
  SimExchangeServer::Impl s(exchange_config());
  const int64_t usdt = free_of(s, "USDT");
  const int64_t btc = free_of(s, "BTC");
  ASSERT_EQ(order(s, limit("BUY", "50000", "0.02")).status, 200);
  // The lock is price times quantity, 50,000 x 0.02, without the commission. A sell locks the base
  // quantity instead.
  EXPECT_EQ(locked_of(s, "USDT"), 1'000 * kUsdt);
  EXPECT_EQ(free_of(s, "USDT"), usdt - 1'000 * kUsdt);
  ASSERT_EQ(order(s, limit("SELL", "70000", "0.02")).status, 200);
  EXPECT_EQ(locked_of(s, "BTC"), 2'000'000);
  EXPECT_EQ(free_of(s, "BTC"), btc - 2'000'000);
  // Cancelling gives each lock back whole.
  ASSERT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=1").status, 200);
  ASSERT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=2").status, 200);
  EXPECT_EQ(free_of(s, "USDT"), usdt);
  EXPECT_EQ(free_of(s, "BTC"), btc);
  EXPECT_EQ(locked_of(s, "USDT") + locked_of(s, "BTC"), 0);
  // A MARKET order locks nothing: it pays as it fills.
  flow_order(s, 0, 1, 5'000'000'000'000, 1'000'000, 1);
  ASSERT_EQ(order(s, "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01").status, 200);
  EXPECT_EQ(locked_of(s, "USDT"), 0);
  EXPECT_EQ(free_of(s, "USDT"), usdt - 500 * kUsdt - 20'000'000);  // 500 and 4 bp
}

TEST(OrderEntry, FeesAndTheSavingOfABetterPrice) {
  SimExchangeServer::Impl s(exchange_config());
  const int64_t usdt = free_of(s, "USDT");
  // Taker at a better price: 980 USDT paid, 4 bp of it, the rest of the lock back.
  flow_order(s, 0, 1, 4'900'000'000'000, 2'000'000, 1);
  const auto r = order(s, limit("BUY", "50000", "0.02"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("status":"FILLED")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("fills":[{"price":"49000.00000000","qty":"0.02000000","commission":"0.39200000",)"
                        R"("commissionAsset":"USDT","tradeId":1}])"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(free_of(s, "USDT"), usdt - 980 * kUsdt - 39'200'000);
  EXPECT_EQ(locked_of(s, "USDT"), 0);
  EXPECT_EQ(free_of(s, "BTC"), 10'000'000'000 + 2'000'000);
  // Maker: the resting order pays 1 bp of 1,000 USDT.
  const int64_t before = free_of(s, "USDT");
  ASSERT_EQ(order(s, limit("BUY", "50000", "0.02")).status, 200);
  flow_order(s, 0, 1, 5'000'000'000'000, 2'000'000, 2);
  // The fill was caused by a flow order and not by a REST request, so the test runs this step
  // itself before it reads balances and trades.
  s.flush_user_events();
  EXPECT_EQ(free_of(s, "USDT"), before - 1'000 * kUsdt - 10'000'000);
  EXPECT_EQ(locked_of(s, "USDT"), 0);
  ASSERT_EQ(s.trades.size(), 2u);
  EXPECT_EQ(s.trades[0].commission, 39'200'000);
  EXPECT_FALSE(s.trades[0].maker);
  EXPECT_EQ(s.trades[1].commission, 10'000'000);
  EXPECT_TRUE(s.trades[1].maker);
  EXPECT_EQ(s.snapshot_stats().fees, 49'200'000);
}

TEST(OrderEntry, FilledOrderReturnsTheRoundingResidue) {
  SimConfig c = exchange_config();
  // Added after the two configured symbols, so its index is 2, as the flow orders below use it.
  // Quantities go down to a single unit, which makes truncation visible: the lock is 3 x 0.5 =
  // 1.5, cut to 1.
  c.instruments.push_back({"XUSDT", "X", "USDT", 1, 1, 0, 0, 0, 0, 50'000'000});
  SimExchangeServer::Impl s(c);
  const int64_t usdt = free_of(s, "USDT");
  // Three fills of 1 at 0.5 each cost nothing after truncation; the lock of 1 comes back.
  for (uint64_t k = 1; k <= 3; ++k) flow_order(s, 2, 1, 50'000'000, 1, k);
  const auto r = order(s, "symbol=XUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=0.5&quantity=0.00000003");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("status":"FILLED")"), std::string::npos);
  EXPECT_EQ(locked_of(s, "USDT"), 0);
  EXPECT_EQ(free_of(s, "USDT"), usdt);
}

TEST(OrderEntry, BuyCheckCountsCommissionAndTheSweep) {
  SimConfig c = exchange_config();
  c.balances = {{"BTC", 0}, {"USDT", 1'000 * kUsdt}};
  SimExchangeServer::Impl s(c);
  const std::string poor = err(-2010, "Account has insufficient balance for requested action.");
  // The whole free quote as cost leaves nothing for the commission.
  EXPECT_EQ(order(s, limit("BUY", "50000", "0.02")).body, poor);
  // Costs 999.5 and needs 0.3998 for commission, 999.8998 in all, so it fits into 1,000. That
  // leaves 0.5 free, of which 0.1002 is not needed for that commission; the next order needs
  // 0.20008 and is refused.
  ASSERT_EQ(order(s, limit("BUY", "50000", "0.01999")).status, 200);
  // The open order's commission stays covered: a second order may not eat it.
  EXPECT_EQ(order(s, limit("BUY", "20", "0.01")).body, poor);
  ASSERT_EQ(rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=1").status, 200);

  // MARKET BUY: the best ask alone would allow it; the sweep over both levels does not.
  SimConfig m = exchange_config();
  m.balances = {{"BTC", 0}, {"USDT", 1'050 * kUsdt}};
  SimExchangeServer::Impl t(m);
  flow_order(t, 0, 1, 5'000'000'000'000, 1'000'000, 1);
  flow_order(t, 0, 1, 6'000'000'000'000, 1'000'000, 2);
  // Priced at the best ask alone this would be 1,000 plus 0.4, within 1,050. Over both levels it
  // is 500 + 600 = 1,100. The smaller order after it pays 500 + 300 and a commission of 0.32.
  EXPECT_EQ(order(t, "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.02").body, poor);
  EXPECT_EQ(free_of(t, "USDT"), 1'050 * kUsdt);
  ASSERT_EQ(order(t, "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.015").status, 200);
  EXPECT_EQ(free_of(t, "USDT"), 1'050 * kUsdt - 800 * kUsdt - 32'000'000);
}

// Placements, cancels, amendments and order flow at random: no balance ever goes below
// zero and the locked amounts always equal the open orders' locks.
TEST(OrderEntry, FreeNeverBelowZeroOverARandomStream) {
  SimConfig c = exchange_config();
  c.balances = {{"BTC", 5'000'000}, {"USDT", 1'000 * kUsdt}};
  c.maker_bps = 40;  // large fees make a missed commission show sooner
  c.taker_bps = 40;
  // High enough that the order-count window does not stop the stream.
  c.orders_per_10s = 100'000;
  SimExchangeServer::Impl s(c);
  std::mt19937_64 rng(20260);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  uint64_t flow_key = 1;
  int accepted = 0;
  for (int step = 0; step < 1500; ++step) {
    const int64_t price_ticks = 4'999'000 + pick(0, 2'000);  // 49990.00 .. 50010.00
    // Writes the price with two decimals, one digit at a time, so that zeros are kept: 4,999,005
    // becomes 49990.05.
    const std::string price = std::to_string(price_ticks / 100) + "." + std::to_string(price_ticks % 100 / 10) +
                              std::to_string(price_ticks % 10);
    const std::string qty = "0.00" + std::to_string(pick(1, 9)) + std::to_string(pick(0, 9));
    const std::string side = pick(0, 1) == 0 ? "BUY" : "SELL";
    switch (pick(0, 9)) {
      case 0:
      case 1:
      case 6:
      case 7: accepted += order(s, limit(side, price, qty)).status == 200; break;
      case 2: order(s, "symbol=BTCUSDT&side=" + side + "&type=MARKET&quantity=" + qty); break;
      case 3:
        if (!s.orders.live.empty()) {
          const int64_t id = std::next(s.orders.live.begin(), pick(0, static_cast<int64_t>(s.orders.live.size()) - 1))
                                 ->first;
          rest(s, RestEndpoint::CancelOrder, "symbol=BTCUSDT&orderId=" + std::to_string(id));
        }
        break;
      case 4:
      case 8:
        // The price is counted in hundredths, so the factor of 1,000,000 brings it to eight
        // decimal places.
        flow_order(s, 0, static_cast<uint8_t>(pick(0, 1)), price_ticks * 1'000'000, pick(1, 400) * 1'000, flow_key++);
        // Flow orders can fill the account's resting orders, so this must run before the balances
        // are compared with the locks below.
        s.flush_user_events();
        break;
      case 5: {
        // A BUY as large as the free quote allows for its own cost and commission alone.
        const int64_t p = price_ticks * 1'000'000;
        // Divides the free quote by price plus 40 bp, then by the lot of 1,000 units. With 1,000
        // USDT at 50,000 that is 1,992,031 units, or 1,992 lots. The product reaches about 10^23
        // there, far beyond 64 bits, hence __int128.
        const int64_t lots = static_cast<int64_t>(static_cast<__int128>(free_of(s, "USDT")) * 100'000'000 * 10'000 /
                                                  (static_cast<__int128>(p) * 10'040) / 1'000);
        if (lots > 0) {
          // Pads the decimals to five digits, so 1,992 lots become 0.01992 and not 0.1992.
          const std::string q = std::to_string(lots / 100'000) + "." + std::string(5 - std::to_string(lots % 100'000).size(), '0') +
                                std::to_string(lots % 100'000);
          accepted += order(s, limit("BUY", price, q)).status == 200;
        }
        break;
      }
      default:
        if (!s.orders.live.empty()) {
          // Takes the first live order whatever its size, so the amendment may be refused. The
          // answer is not checked; what counts is that the balances still agree afterwards.
          const OrderRecord& o = s.orders.live.begin()->second;
          rest(s, RestEndpoint::AmendKeepPriority,
               "symbol=BTCUSDT&orderId=" + std::to_string(o.order_id) + "&newQty=0.001");
        }
    }
    int64_t usdt_locks = 0, btc_locks = 0;
    // The conditional picks which of the two sums the lock is added to, so each order counts
    // towards the asset it has locked.
    for (const auto& [id, o] : s.orders.live) (o.lock_in_quote ? usdt_locks : btc_locks) += o.locked;
    for (const auto& [asset, b] : s.accounts[0].balances) {
      ASSERT_GE(b.free, 0) << asset << " at step " << step;
      ASSERT_GE(b.locked, 0) << asset << " at step " << step;
    }
    ASSERT_EQ(locked_of(s, "USDT"), usdt_locks) << step;
    ASSERT_EQ(locked_of(s, "BTC"), btc_locks) << step;
  }
  // Guards against a stream in which nearly everything is refused, where the balance checks would
  // pass without having tested much.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(s.trades.size(), 20u);
}

}  // namespace
}  // namespace quovix::sim::server
