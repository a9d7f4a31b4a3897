// Every error OKX documents for order entry, cancel, amend and the private connections
// (its general, API, trade, spot/margin and WebSocket classes), driven through the trade
// connection's reply road as a new order, an amend and a cancel. Codes from the venue's
// error page, https://www.okx.com/docs-v5/en/#error-code ; the texts as ccxt 4.5.92's okx
// exception table quotes them (the page's own wording where it was read: 50001, 51400 to
// 51403).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "support/log_capture.hpp"
#include "venues/okx/okx_order_rig.hpp"
#include "venues/okx/okx_venue_rig.hpp"

namespace quovix::venues::okx::test {
namespace {

using OkxErrorTable = OkxOrderRig;

enum Outcome {
  kRefused,      // a reject (cancel-reject) with the venue's code and text
  kUnknown,      // no event, shadows kept, a WARN and a reconcile round
  kRateLimited,  // refused, and the venue cools down
  kGone,         // the order is unknown to the venue: a cancel leaves it to its executions
  kFatal,        // refused, and the venue halts with an ERROR naming the code
};

struct Row {
  int32_t code;
  const char* text;
  Outcome outcome;
};

// The text as a JSON string's content.
std::string json_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The venue's reply to one order op: code "1" with the row's sCode, as the page shows it.
std::string error_frame(const char* id, const char* op, const Row& r) {
  return std::string(R"({"id":")") + id + R"(","op":")" + op +
         R"(","code":"1","msg":"","data":[{"clOrdId":"","ordId":"","sCode":")" +
         std::to_string(r.code) + R"(","sMsg":")" + json_text(r.text) + R"("}]})";
}

std::vector<RigOrderEvent> order_events(std::vector<RigOrderEvent> all) {
  std::erase_if(all, [](const RigOrderEvent& e) { return e.type < 5 || e.type > 8; });
  return all;
}

TEST_F(OkxErrorTable, DocumentedErrorTable) {
  const Row rows[] = {
      {1, "Operation failed", kUnknown},
      {2, "Bulk operation partially succeeded", kUnknown},
      {50000, "Body can not be empty", kRefused},
      {50001, "Service temporarily unavailable. Please try again later.", kUnknown},
      {50002, "Json data format error", kRefused},
      {50004, "Endpoint request timeout (does not indicate success or failure of order, please check order status)", kUnknown},
      {50005, "API is offline or unavailable", kUnknown},
      {50006, "Invalid Content_Type, please use \"application/json\" format", kRefused},
      {50007, "Account blocked", kFatal},
      {50008, "User does not exist", kFatal},
      {50009, "Account is suspended due to ongoing liquidation", kFatal},
      {50010, "User ID can not be empty", kRefused},
      {50011, "Request too frequent", kRateLimited},
      {50012, "Account status invalid", kRefused},
      {50013, "System is busy, please try again later", kUnknown},
      {50014, "Parameter {0} can not be empty", kRefused},
      {50015, "Either parameter {0} or {1} is required", kRefused},
      {50016, "Parameter {0} does not match parameter {1}", kRefused},
      {50017, "The position is frozen due to ADL. Operation restricted", kRefused},
      {50018, "Currency {0} is frozen due to ADL. Operation restricted", kRefused},
      {50019, "The account is frozen due to ADL. Operation restricted", kRefused},
      {50020, "The position is frozen due to liquidation. Operation restricted", kRefused},
      {50021, "Currency {0} is frozen due to liquidation. Operation restricted", kRefused},
      {50022, "The account is frozen due to liquidation. Operation restricted", kRefused},
      {50023, "Funding fee frozen. Operation restricted", kRefused},
      {50024, "Parameter {0} and {1} can not exist at the same time", kRefused},
      {50025, "Parameter {0} count exceeds the limit {1}", kRefused},
      {50026, "System error, please try again later.", kUnknown},
      {50027, "The account is restricted from trading", kFatal},
      {50028, "Unable to take the order, please reach out to support center for details", kRefused},
      {50044, "Must select one broker type", kRefused},
      {50061, "You've reached the maximum order rate limit for this account.", kRateLimited},
      {50062, "This feature is currently unavailable.", kRefused},
      {50100, "API frozen, please contact customer service", kFatal},
      {50101, "Broker id of APIKey does not match current environment", kFatal},
      {50102, "Timestamp request expired", kRefused},
      {50103, "Request header \"OK_ACCESS_KEY\" can not be empty", kFatal},
      {50104, "Request header \"OK_ACCESS_PASSPHRASE\" can not be empty", kFatal},
      {50105, "Request header \"OK_ACCESS_PASSPHRASE\" incorrect", kFatal},
      {50106, "Request header \"OK_ACCESS_SIGN\" can not be empty", kFatal},
      {50107, "Request header \"OK_ACCESS_TIMESTAMP\" can not be empty", kFatal},
      {50108, "Exchange ID does not exist", kRefused},
      {50109, "Exchange domain does not exist", kRefused},
      {50110, "Invalid IP", kFatal},
      {50111, "Invalid OK_ACCESS_KEY", kFatal},
      {50112, "Invalid OK_ACCESS_TIMESTAMP", kRefused},
      {50113, "Invalid signature", kFatal},
      {50114, "Invalid authorization", kFatal},
      {50115, "Invalid request method", kRefused},
      {51000, "Parameter {0} error", kRefused},
      {51001, "Instrument ID does not exist", kRefused},
      {51002, "Instrument ID does not match underlying index", kRefused},
      {51003, "Either client order ID or order ID is required", kRefused},
      {51004, "Order amount exceeds current tier limit", kRefused},
      {51005, "Order amount exceeds the limit", kRefused},
      {51006, "Order price out of the limit", kRefused},
      {51007, "Order placement failed. Order amount should be at least 1 contract (showing up when placing an order with less than 1 contract)", kRefused},
      {51008, "Order placement failed due to insufficient balance or margin", kRefused},
      {51009, "Order placement function is blocked by the platform", kFatal},
      {51010, "Account level too low", kFatal},
      {51011, "Duplicated order ID", kRefused},
      {51012, "Token does not exist", kRefused},
      {51014, "Index does not exist", kRefused},
      {51015, "Instrument ID does not match instrument type", kRefused},
      {51016, "Duplicated client order ID", kRefused},
      {51017, "Borrow amount exceeds the limit", kRefused},
      {51018, "User with option account can not hold net short positions", kRefused},
      {51019, "No net long positions can be held under isolated margin mode in options", kRefused},
      {51020, "Order amount should be greater than the min available amount", kRefused},
      {51021, "Contract to be listed", kRefused},
      {51022, "Contract suspended", kRefused},
      {51023, "Position does not exist", kRefused},
      {51024, "Unified accountblocked", kFatal},
      {51025, "Order count exceeds the limit", kRefused},
      {51026, "Instrument type does not match underlying index", kRefused},
      {51027, "Contract expired", kRefused},
      {51028, "Contract under delivery", kRefused},
      {51029, "Contract is being settled", kRefused},
      {51030, "Funding fee is being settled", kRefused},
      {51031, "This order price is not within the closing price range", kRefused},
      {51046, "The take profit trigger price must be higher than the order price", kRefused},
      {51047, "The stop loss trigger price must be lower than the order price", kRefused},
      {51051, "Your SL price should be lower than the primary order price", kRefused},
      {51072, "As a spot lead trader, you need to set tdMode to 'spot_isolated' when configured buying lead trade pairs", kRefused},
      {51073, "As a spot lead trader, you need to use '/copytrading/close-subposition' for selling assets through lead trades", kRefused},
      {51074, "Only the tdMode for lead trade pairs configured by spot lead traders can be set to 'spot_isolated'", kRefused},
      {51090, "You can't modify the amount of an SL order placed with a TP limit order.", kRefused},
      {51091, "All TP orders in one order must be of the same type.", kRefused},
      {51092, "TP order prices (tpOrdPx) in one order must be different.", kRefused},
      {51093, "TP limit order prices (tpOrdPx) in one order can't be –1 (market price).", kRefused},
      {51094, "You can't place TP limit orders in spot, margin, or options trading.", kRefused},
      {51095, "To place TP limit orders at this endpoint, you must place an SL order at the same time.", kRefused},
      {51096, "cxlOnClosePos needs to be true to place a TP limit order", kRefused},
      {51098, "You can't add a new TP order to an SL order placed with a TP limit order.", kRefused},
      {51099, "You can't place TP limit orders as a lead trader.", kRefused},
      {51100, "Trading amount does not meet the min tradable amount", kRefused},
      {51101, "Entered amount exceeds the max pending order amount (Cont) per transaction", kRefused},
      {51102, "Entered amount exceeds the max pending count", kRefused},
      {51103, "Entered amount exceeds the max pending order count of the underlying asset", kRefused},
      {51104, "Entered amount exceeds the max pending order amount (Cont) of the underlying asset", kRefused},
      {51105, "Entered amount exceeds the max order amount (Cont) of the contract", kRefused},
      {51106, "Entered amount exceeds the max order amount (Cont) of the underlying asset", kRefused},
      {51107, "Entered amount exceeds the max holding amount (Cont)", kRefused},
      {51108, "Positions exceed the limit for closing out with the market price", kRefused},
      {51109, "No available offer", kRefused},
      {51110, "You can only place a limit order after Call Auction has started", kRefused},
      {51111, "Maximum {0} orders can be placed in bulk", kRefused},
      {51112, "Close order size exceeds your available size", kRefused},
      {51113, "Market-price liquidation requests too frequent", kRateLimited},
      {51115, "Cancel all pending close-orders before liquidation", kRefused},
      {51116, "Order price or trigger price exceeds {0}", kRefused},
      {51117, "Pending close-orders count exceeds limit", kRefused},
      {51118, "Total amount should exceed the min amount per order", kRefused},
      {51119, "Order placement failed due to insufficient balance", kRefused},
      {51120, "Order quantity is less than {0}, please try again", kRefused},
      {51121, "Order count should be the integer multiples of the lot size", kRefused},
      {51122, "Order price should be higher than the min price {0}", kRefused},
      {51124, "You can only place limit orders during call auction", kRefused},
      {51125, "Currently there are reduce + reverse position pending orders in margin trading. Please cancel all reduce + reverse position pending orders and continue", kRefused},
      {51126, "Currently there are reduce only pending orders in margin trading.Please cancel all reduce only pending orders and continue", kRefused},
      {51127, "Available balance is 0", kRefused},
      {51128, "Multi-currency margin account can not do cross-margin trading", kRefused},
      {51129, "The value of the position and buy order has reached the position limit, and no further buying is allowed", kRefused},
      {51130, "Fixed margin currency error", kRefused},
      {51131, "Insufficient balance", kRefused},
      {51132, "Your position amount is negative and less than the minimum trading amount", kRefused},
      {51133, "Reduce-only feature is unavailable for the spot transactions by multi-currency margin account", kRefused},
      {51134, "Closing failed. Please check your holdings and pending orders", kRefused},
      {51135, "Your closing price has triggered the limit price, and the max buy price is {0}", kRefused},
      {51136, "Your closing price has triggered the limit price, and the min sell price is {0}", kRefused},
      {51137, "Your opening price has triggered the limit price, and the max buy price is {0}", kRefused},
      {51138, "Your opening price has triggered the limit price, and the min sell price is {0}", kRefused},
      {51139, "Reduce-only feature is unavailable for the spot transactions by simple account", kRefused},
      {51155, "You can't trade this pair or borrow this crypto due to local compliance restrictions.", kRefused},
      {51156, "You're leading trades in long/short mode and can't use this API endpoint to close positions", kRefused},
      {51159, "You're leading trades in buy/sell mode. If you want to place orders using this API endpoint, the orders must be in the same direction as your existing positions and open orders.", kRefused},
      {51162, "You have {instrument} open orders. Cancel these orders and try again", kRefused},
      {51163, "You hold {instrument} positions. Close these positions and try again", kRefused},
      {51166, "Currently, we don't support leading trades with this instrument", kRefused},
      {51174, "The number of {param0} pending orders reached the upper limit of {param1} (orders).", kRefused},
      {51185, "The maximum value allowed per order is {maxOrderValue} USD", kRefused},
      {51201, "Value of per market order cannot exceed 100,000 USDT", kRefused},
      {51202, "Market - order amount exceeds the max amount", kRefused},
      {51203, "Order amount exceeds the limit {0}", kRefused},
      {51204, "The price for the limit order can not be empty", kRefused},
      {51205, "Reduce-Only is not available", kRefused},
      {51250, "Algo order price is out of the available range", kRefused},
      {51251, "Algo order type error (when user place an iceberg order)", kRefused},
      {51252, "Algo order price is out of the available range", kRefused},
      {51253, "Average amount exceeds the limit of per iceberg order", kRefused},
      {51254, "Iceberg average amount error (when user place an iceberg order)", kRefused},
      {51255, "Limit of per iceberg order: Total amount/1000 < x <= Total amount", kRefused},
      {51256, "Iceberg order price variance error", kRefused},
      {51257, "Trail order callback rate error", kRefused},
      {51258, "Trail - order placement failed. The trigger price of a sell order should be higher than the last transaction price", kRefused},
      {51259, "Trail - order placement failed. The trigger price of a buy order should be lower than the last transaction price", kRefused},
      {51260, "Maximum {0} pending trail - orders can be held at the same time", kRefused},
      {51261, "Each user can hold up to {0} pending stop - orders at the same time", kRefused},
      {51262, "Maximum {0} pending iceberg orders can be held at the same time", kRefused},
      {51263, "Maximum {0} pending time-weighted orders can be held at the same time", kRefused},
      {51264, "Average amount exceeds the limit of per time-weighted order", kRefused},
      {51265, "Time-weighted order limit error", kRefused},
      {51267, "Time-weighted order strategy initiative rate error", kRefused},
      {51268, "Time-weighted order strategy initiative range error", kRefused},
      {51269, "Time-weighted order interval error, the interval should be {0}<= x<={1}", kRefused},
      {51270, "The limit of time-weighted order price variance is 0 < x <= 1%", kRefused},
      {51271, "Sweep ratio should be 0 < x <= 100%", kRefused},
      {51272, "Price variance should be 0 < x <= 1%", kRefused},
      {51273, "Total amount should be more than {0}", kRefused},
      {51274, "Total quantity of time-weighted order must be larger than single order limit", kRefused},
      {51275, "The amount of single stop-market order can not exceed the upper limit", kRefused},
      {51276, "Stop - Market orders cannot specify a price", kRefused},
      {51277, "TP trigger price can not be higher than the last price", kRefused},
      {51278, "SL trigger price can not be lower than the last price", kRefused},
      {51279, "TP trigger price can not be lower than the last price", kRefused},
      {51280, "SL trigger price can not be higher than the last price", kRefused},
      {51321, "You're leading trades. Currently, we don't support leading trades with arbitrage, iceberg, or TWAP bots", kRefused},
      {51322, "You're leading trades that have been filled at market price. We've canceled your open stop orders to close your positions", kRefused},
      {51323, "You're already leading trades with take profit or stop loss settings. Cancel your existing stop orders to proceed", kRefused},
      {51324, "As a lead trader, you hold positions in {instrument}. To close your positions, place orders in the amount that equals the available amount for closing", kRefused},
      {51325, "As a lead trader, you must use market price when placing stop orders", kRefused},
      {51327, "closeFraction is only available for futures and perpetual swaps", kRefused},
      {51328, "closeFraction is only available for reduceOnly orders", kRefused},
      {51329, "closeFraction is only available in NET mode", kRefused},
      {51330, "closeFraction is only available for stop market orders", kRefused},
      {51400, "Order cancellation failed as the order has been filled, canceled or does not exist.", kGone},
      {51401, "Cancellation failed as the order is already canceled. (Only applicable to Nitro Spread)", kGone},
      {51402, "Cancellation failed as the order is already completed. (Only applicable to Nitro Spread)", kGone},
      {51403, "Cancellation failed as the order type doesn't support cancellation.", kRefused},
      {51404, "Order cancellation unavailable during the second phase of call auction", kRefused},
      {51405, "Cancellation failed as you do not have any pending orders", kRefused},
      {51406, "Canceled - order count exceeds the limit {0}", kRefused},
      {51407, "Either order ID or client order ID is required", kRefused},
      {51408, "Pair ID or name does not match the order info", kRefused},
      {51409, "Either pair ID or pair name ID is required", kRefused},
      {51410, "Cancellation failed as the order is already under cancelling status", kRefused},
      {51500, "Either order price or amount is required", kRefused},
      {51501, "Maximum {0} orders can be modified", kRefused},
      {51502, "Order modification failed for insufficient margin or balance", kRefused},
      {51503, "Order modification failed as the order does not exist", kGone},
      {51506, "Order modification unavailable for the order type", kRefused},
      {51508, "Orders are not allowed to be modified during the call auction", kRefused},
      {51509, "Modification failed as the order has been canceled", kGone},
      {51510, "Modification failed as the order has been completed", kGone},
      {51511, "Modification failed as the order price did not meet the requirement for Post Only", kRefused},
      {51600, "Status not found", kRefused},
      {51601, "Order status and order ID cannot exist at the same time", kRefused},
      {51602, "Either order status or order ID is required", kRefused},
      {51603, "Order does not exist", kGone},
      {51732, "Required user KYC level not met", kRefused},
      {51733, "User is under risk control", kRefused},
      {51734, "User KYC Country is not supported", kRefused},
      {51735, "Sub-account is not supported", kRefused},
      {51736, "Insufficient {ccy} balance", kRefused},
      {51763, "Your account does not meet the VIP tier requirement for this product", kRefused},
      {51764, "Insufficient balance", kRefused},
      {51765, "Exceed your remaining daily quota of {x} USDT", kRefused},
      {51766, "Platform daily subscription limit reached", kRefused},
      {51767, "System maintenance, please retry", kRefused},
      {51768, "Exceed your remaining fast redemption quota of {x} OKUSD", kRefused},
      {51769, "Platform fast redemption limit reached", kRefused},
      {51770, "Exceed your remaining standard redemption quota of {x} OKUSD", kRefused},
      {51771, "Platform standard redemption limit reached", kRefused},
      {51772, "Instant redemption pool insufficient", kRefused},
      {51773, "Feature not available in your region", kRefused},
      {51774, "OKUSD API is under maintenance", kRefused},
      {54000, "Margin transactions unavailable", kRefused},
      {54001, "Only Multi-currency margin account can be set to borrow coins automatically", kRefused},
      {54008, "This operation is disabled by the 'mass cancel order' endpoint. Please enable it using this endpoint.", kRefused},
      {54009, "The range of {param0} should be [{param1}, {param2}].", kRefused},
      {54011, "200 Pre-market trading contracts are only allowed to reduce the number of positions within 1 hour before delivery. Please modify or cancel the order.", kRefused},
      {54051, "RPI order rejected. The order value is below the minimum required", kRefused},
      {54072, "This contract is currently view-only and not tradable.", kRefused},
      {54073, "Couldn’t place order, as {param0} is at risk of depegging. Switch settlement currencies and try again.", kRefused},
      {54074, "Your settings failed as you have positions, bot or open orders for USD contracts.", kRefused},
      {54094, "Order rejected. The cool-off period is active for the current instId.", kRefused},
      {60001, "\"OK_ACCESS_KEY\" can not be empty", kFatal},
      {60002, "\"OK_ACCESS_SIGN\" can not be empty", kFatal},
      {60003, "\"OK_ACCESS_PASSPHRASE\" can not be empty", kFatal},
      {60004, "Invalid OK_ACCESS_TIMESTAMP", kRefused},
      {60005, "Invalid OK_ACCESS_KEY", kFatal},
      {60006, "Timestamp request expired", kRefused},
      {60007, "Invalid sign", kFatal},
      {60008, "Login is not supported for public channels", kRefused},
      {60009, "Login failed", kFatal},
      {60010, "Already logged in", kRefused},
      {60011, "Please log in", kRefused},
      {60012, "Illegal request", kRefused},
      {60013, "Invalid args", kRefused},
      {60014, "Requests too frequent", kRateLimited},
      {60015, "Connection closed as there was no data transmission in the last 30 seconds", kRefused},
      {60016, "Buffer is full, cannot write data", kUnknown},
      {60017, "Invalid url path", kRefused},
      {60018, "The {0} {1} {2} {3} {4} does not exist", kRefused},
      {60019, "Invalid op {op}", kRefused},
      {60020, "APIKey subscription amount exceeds the limit", kRefused},
      {60021, "This operation does not support multiple accounts login", kRefused},
      {60022, "Bulk login partially succeeded", kRefused},
      {60023, "Bulk login requests too frequent", kRefused},
      {60024, "Wrong passphrase", kFatal},
      {60025, "Token subscription amount exceeds the limit", kRefused},
      {60026, "Batch login by APIKey and token simultaneously is not supported", kRefused},
      {60027, "Parameter {0} can not be empty", kRefused},
      {60028, "The current operation is not supported by this URL", kRefused},
      {60029, "Only users who are VIP5 and above in trading fee tier are allowed to subscribe to books-l2-tbt channel", kRefused},
      {60030, "Only users who are VIP4 and above in trading fee tier are allowed to subscribe to books50-l2-tbt channel", kRefused},
      {60031, "The WebSocket endpoint does not support multiple account batch login,", kRefused},
      {60032, "API key doesn't exist,", kFatal},
      {63999, "Internal system error", kUnknown},
      {64000, "Subscription parameter uly is unavailable anymore, please replace uly with instFamily. More details can refer to: https://www.okx.com/help-center/changes-to-v5-api-websocket-subscription-parameter-and-url,", kRefused},
      {64001, "This channel has been migrated to the business URL. Please subscribe using the new URL. More details can refer to: https://www.okx.com/help-center/changes-to-v5-api-websocket-subscription-parameter-and-url,", kRefused},
      {64002, "This channel is not supported by business URL. Please use \"/private\" URL(for private channels), or \"/public\" URL(for public channels). More details can refer to: https://www.okx.com/help-center/changes-to-v5-api-websocket-subscription-parameter-and-url,", kRefused},
      {64003, "Your trading fee tier doesnt meet the requirement to access this channel", kRefused},
      {64004, "Subscribe to both {channelName} and books-l2-tbt for {instId} is not allowed. Unsubscribe books-l2-tbt first.", kRefused},
      {64008, "The connection will soon be closed for a service upgrade. Please reconnect.", kRefused},
      // Codes the page does not list: a write so answered may have been done.
      {51999, "An undocumented answer.", kUnknown},
      {70999, "An undocumented answer.", kUnknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " " + r.text);
    const std::string text = std::string(r.text).substr(0, kRejectTextMax);
    // A new order 42, an amend of 42 by 43, a cancel of 42.
    struct Road {
      char letter;
      const char* id;
      const char* op;
    };
    for (const Road road : {Road{'n', "nqv00000000002a", "order"},
                            Road{'r', "rqv00000000002b", "amend-order"},
                            Road{'c', "cqv00000000002a", "cancel-order"}}) {
      SCOPED_TRACE(road.op);
      if (r.outcome == kGone && road.letter == 'n') continue;
      make(rig_order_config());
      send(new_order(42));
      if (road.letter == 'r') send(amend(43, 42));
      if (road.letter == 'c') send(cancel(42));
      (void)events();
      (void)rig_log();
      const uint64_t limited = venue->rate_limited();
      trade_frame(error_frame(road.id, road.op, r));
      const std::vector<RigOrderEvent> got = order_events(events());
      const std::string log = rig_log();
      const uint64_t written = road.letter == 'r' ? 43 : 42;
      if (r.outcome == kUnknown) {
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(has_shadow(42));
        if (road.letter == 'r') {
          EXPECT_TRUE(has_shadow(43));
        }
        EXPECT_EQ(::quovix::test::count_of(log, "outcome unknown"), 1u) << log;
        EXPECT_EQ(::quovix::test::count_of(log, "asking the venue to reconcile"), 1u) << log;
      } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, road.letter == 'c' ? 8 : 6);
        EXPECT_EQ(got[0].client, written);
        EXPECT_EQ(got[0].venue_code, r.code);
        EXPECT_EQ(got[0].text, text);
        EXPECT_EQ(::quovix::test::count_of(log, "outcome unknown"), 0u) << log;
        // A refused new order or amend loses its own shadow; the amended and the canceled
        // order still work.
        EXPECT_EQ(has_shadow(42), road.letter != 'n');
        EXPECT_FALSE(has_shadow(43));
        const bool gone = r.outcome == kGone;
        EXPECT_EQ(got[0].reason == static_cast<int>(RejectReason::VenueUnknownOrder), gone);
        if (road.letter == 'c') {
          EXPECT_EQ(got[0].bytes[73], gone ? kRejectOutcomeOpen : 0);
        }
      }
      EXPECT_EQ(venue->rate_limited(), limited + (r.outcome == kRateLimited ? 1 : 0));
      EXPECT_EQ(venue->venue_fatal(), r.outcome == kFatal);
      if (r.outcome == kFatal) {
        EXPECT_EQ(::quovix::test::count_of(log, "fatal venue error (" + std::to_string(r.code)), 1u)
            << log;
      }
    }
  }
}

}  // namespace
}  // namespace quovix::venues::okx::test
