// Every error Binance USD-M futures documents, driven through the order-reply road as a new
// order and as a cancel: what the engine is told, what stays, what the venue does. Codes
// and texts verbatim from the venue's error page,
// https://developers.binance.com/docs/derivatives/usds-margined-futures/error-code
// (-1008 in its present wording there).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "support/log_capture.hpp"
#include "venues/binance_usdm/usdm_order_rig.hpp"

namespace quovix::venues::binance_usdm::test {
namespace {

using UsdmErrorTableTest = UsdmOrderRig;

enum Outcome {
  kRefused,      // a reject (cancel-reject) with the venue's code and text
  kUnknown,      // no event, shadow kept, a WARN and a reconcile round
  kRateLimited,  // refused, and the venue cools down
  kGone,         // a cancel: the order is unknown to the venue; its executions decide
  kFatal,        // refused, and the venue halts with an ERROR naming the code
};

struct Row {
  int32_t code;
  const char* text;
  Outcome outcome;
};

std::string error_frame(char letter, const std::string& id, const Row& r) {
  return std::string(R"({"id":")") + letter + id + R"(","status":400,"error":{"code":)" +
         std::to_string(r.code) + R"(,"msg":")" + r.text + R"("}})";
}

std::vector<OrderEvent> order_events(std::vector<OrderEvent> all) {
  std::erase_if(all, [](const OrderEvent& e) { return e.type < 5 || e.type > 8; });
  return all;
}

TEST_F(UsdmErrorTableTest, DocumentedErrorTable) {
  const Row rows[] = {
      {-1000, "An unknown error occured while processing the request.", kUnknown},  // UNKNOWN
      {-1001, "Internal error; unable to process your request. Please try again.", kUnknown},  // DISCONNECTED
      {-1002, "You are not authorized to execute this request.", kFatal},  // UNAUTHORIZED
      {-1003, "Too many requests; current limit is %s requests per minute. Please use the websocket for live updates to avoid polling the API.", kRateLimited},  // TOO_MANY_REQUESTS
      {-1004, "This IP is already on the white list", kRefused},  // DUPLICATE_IP
      {-1005, "No such IP has been white listed", kRefused},  // NO_SUCH_IP
      {-1006, "An unexpected response was received from the message bus. Execution status unknown.", kUnknown},  // UNEXPECTED_RESP
      {-1007, "Timeout waiting for response from backend server. Send status unknown; execution status unknown.", kUnknown},  // TIMEOUT
      {-1008, "Request throttled by system-level protection. Reduce-only/close-position orders are exempt. Please try again.", kRateLimited},  // Request Throttled
      {-1010, "ERROR_MSG_RECEIVED.", kRefused},  // ERROR_MSG_RECEIVED
      {-1011, "This IP cannot access this route.", kFatal},  // NON_WHITE_LIST
      {-1013, "INVALID_MESSAGE.", kRefused},  // INVALID_MESSAGE
      {-1014, "Unsupported order combination.", kRefused},  // UNKNOWN_ORDER_COMPOSITION
      {-1015, "Too many new orders.", kRateLimited},  // TOO_MANY_ORDERS
      {-1016, "This service is no longer available.", kFatal},  // SERVICE_SHUTTING_DOWN
      {-1020, "This operation is not supported.", kRefused},  // UNSUPPORTED_OPERATION
      {-1021, "Timestamp for this request is outside of the recvWindow.", kRefused},  // INVALID_TIMESTAMP
      {-1022, "Signature for this request is not valid.", kFatal},  // INVALID_SIGNATURE
      {-1023, "Start time is greater than end time.", kRefused},  // START_TIME_GREATER_THAN_END_TIME
      {-1099, "Not found, unauthenticated, or unauthorized.", kFatal},  // NOT_FOUND
      {-1100, "Illegal characters found in a parameter.", kRefused},  // ILLEGAL_CHARS
      {-1101, "Too many parameters sent for this endpoint.", kRefused},  // TOO_MANY_PARAMETERS
      {-1102, "A mandatory parameter was not sent, was empty/null, or malformed.", kRefused},  // MANDATORY_PARAM_EMPTY_OR_MALFORMED
      {-1103, "An unknown parameter was sent.", kRefused},  // UNKNOWN_PARAM
      {-1104, "Not all sent parameters were read.", kRefused},  // UNREAD_PARAMETERS
      {-1105, "A parameter was empty.", kRefused},  // PARAM_EMPTY
      {-1106, "A parameter was sent when not required.", kRefused},  // PARAM_NOT_REQUIRED
      {-1108, "Invalid asset.", kRefused},  // BAD_ASSET
      {-1109, "Invalid account.", kFatal},  // BAD_ACCOUNT
      {-1110, "Invalid symbolType.", kRefused},  // BAD_INSTRUMENT_TYPE
      {-1111, "Precision is over the maximum defined for this asset.", kRefused},  // BAD_PRECISION
      {-1112, "No orders on book for symbol.", kRefused},  // NO_DEPTH
      {-1113, "Withdrawal amount must be negative.", kRefused},  // WITHDRAW_NOT_NEGATIVE
      {-1114, "TimeInForce parameter sent when not required.", kRefused},  // TIF_NOT_REQUIRED
      {-1115, "Invalid timeInForce.", kRefused},  // INVALID_TIF
      {-1116, "Invalid orderType.", kRefused},  // INVALID_ORDER_TYPE
      {-1117, "Invalid side.", kRefused},  // INVALID_SIDE
      {-1118, "New client order ID was empty.", kRefused},  // EMPTY_NEW_CL_ORD_ID
      {-1119, "Original client order ID was empty.", kRefused},  // EMPTY_ORG_CL_ORD_ID
      {-1120, "Invalid interval.", kRefused},  // BAD_INTERVAL
      {-1121, "Invalid symbol.", kRefused},  // BAD_SYMBOL
      {-1122, "Invalid symbol status.", kRefused},  // INVALID_SYMBOL_STATUS
      {-1125, "This listenKey does not exist. Please use `POST /fapi/v1/listenKey` to recreate `listenKey`", kRefused},  // INVALID_LISTEN_KEY
      {-1126, "This asset is not supported.", kRefused},  // ASSET_NOT_SUPPORTED
      {-1127, "Lookup interval is too big.", kRefused},  // MORE_THAN_XX_HOURS
      {-1128, "Combination of optional parameters invalid.", kRefused},  // OPTIONAL_PARAMS_BAD_COMBO
      {-1130, "Invalid data sent for a parameter.", kRefused},  // INVALID_PARAMETER
      {-1136, "Invalid newOrderRespType.", kRefused},  // INVALID_NEW_ORDER_RESP_TYPE
      {-2010, "NEW_ORDER_REJECTED", kRefused},  // NEW_ORDER_REJECTED
      {-2011, "CANCEL_REJECTED", kGone},  // CANCEL_REJECTED
      {-2012, "Batch cancel failure.", kUnknown},  // CANCEL_ALL_FAIL
      {-2013, "Order does not exist.", kGone},  // NO_SUCH_ORDER
      {-2014, "API-key format invalid.", kFatal},  // BAD_API_KEY_FMT
      {-2015, "Invalid API-key, IP, or permissions for action.", kFatal},  // REJECTED_MBX_KEY
      {-2016, "No trading window could be found for the symbol. Try ticker/24hrs instead.", kRefused},  // NO_TRADING_WINDOW
      {-2017, "API Keys are locked on this account.", kFatal},  // API_KEYS_LOCKED
      {-2018, "Balance is insufficient.", kRefused},  // BALANCE_NOT_SUFFICIENT
      {-2019, "Margin is insufficient.", kRefused},  // MARGIN_NOT_SUFFICIEN
      {-2020, "Unable to fill.", kRefused},  // UNABLE_TO_FILL
      {-2021, "Order would immediately trigger.", kRefused},  // ORDER_WOULD_IMMEDIATELY_TRIGGER
      {-2022, "ReduceOnly Order is rejected.", kRefused},  // REDUCE_ONLY_REJECT
      {-2023, "User in liquidation mode now.", kRefused},  // USER_IN_LIQUIDATION
      {-2024, "Position is not sufficient.", kRefused},  // POSITION_NOT_SUFFICIENT
      {-2025, "Reach max open order limit.", kRefused},  // MAX_OPEN_ORDER_EXCEEDED
      {-2026, "This OrderType is not supported when reduceOnly.", kRefused},  // REDUCE_ONLY_ORDER_TYPE_NOT_SUPPORTED
      {-2027, "Exceeded the maximum allowable position at current leverage.", kRefused},  // MAX_LEVERAGE_RATIO
      {-2028, "Leverage is smaller than permitted: insufficient margin balance.", kRefused},  // MIN_LEVERAGE_RATIO
      {-4000, "Invalid order status.", kRefused},  // INVALID_ORDER_STATUS
      {-4001, "Price less than 0.", kRefused},  // PRICE_LESS_THAN_ZERO
      {-4002, "Price greater than max price.", kRefused},  // PRICE_GREATER_THAN_MAX_PRICE
      {-4003, "Quantity less than zero.", kRefused},  // QTY_LESS_THAN_ZERO
      {-4004, "Quantity less than min quantity.", kRefused},  // QTY_LESS_THAN_MIN_QTY
      {-4005, "Quantity greater than max quantity.", kRefused},  // QTY_GREATER_THAN_MAX_QTY
      {-4006, "Stop price less than zero.", kRefused},  // STOP_PRICE_LESS_THAN_ZERO
      {-4007, "Stop price greater than max price.", kRefused},  // STOP_PRICE_GREATER_THAN_MAX_PRICE
      {-4008, "Tick size less than zero.", kRefused},  // TICK_SIZE_LESS_THAN_ZERO
      {-4009, "Max price less than min price.", kRefused},  // MAX_PRICE_LESS_THAN_MIN_PRICE
      {-4010, "Max qty less than min qty.", kRefused},  // MAX_QTY_LESS_THAN_MIN_QTY
      {-4011, "Step size less than zero.", kRefused},  // STEP_SIZE_LESS_THAN_ZERO
      {-4012, "Max mum orders less than zero.", kRefused},  // MAX_NUM_ORDERS_LESS_THAN_ZERO
      {-4013, "Price less than min price.", kRefused},  // PRICE_LESS_THAN_MIN_PRICE
      {-4014, "Price not increased by tick size.", kRefused},  // PRICE_NOT_INCREASED_BY_TICK_SIZE
      {-4015, "Client order id is not valid.", kRefused},  // INVALID_CL_ORD_ID_LEN
      {-4016, "Price is higher than mark price multiplier cap.", kRefused},  // PRICE_HIGHTER_THAN_MULTIPLIER_UP
      {-4017, "Multiplier up less than zero.", kRefused},  // MULTIPLIER_UP_LESS_THAN_ZERO
      {-4018, "Multiplier down less than zero.", kRefused},  // MULTIPLIER_DOWN_LESS_THAN_ZERO
      {-4019, "Composite scale too large.", kRefused},  // COMPOSITE_SCALE_OVERFLOW
      {-4020, "Target strategy invalid for orderType '%s',reduceOnly '%b'.", kRefused},  // TARGET_STRATEGY_INVALID
      {-4021, "Invalid depth limit.", kRefused},  // INVALID_DEPTH_LIMIT
      {-4022, "market status sent is not valid.", kRefused},  // WRONG_MARKET_STATUS
      {-4023, "Qty not increased by step size.", kRefused},  // QTY_NOT_INCREASED_BY_STEP_SIZE
      {-4024, "Price is lower than mark price multiplier floor.", kRefused},  // PRICE_LOWER_THAN_MULTIPLIER_DOWN
      {-4025, "Multiplier decimal less than zero.", kRefused},  // MULTIPLIER_DECIMAL_LESS_THAN_ZERO
      {-4026, "Commission invalid.", kRefused},  // COMMISSION_INVALID
      {-4027, "Invalid account type.", kRefused},  // INVALID_ACCOUNT_TYPE
      {-4028, "Invalid leverage", kRefused},  // INVALID_LEVERAGE
      {-4029, "Tick size precision is invalid.", kRefused},  // INVALID_TICK_SIZE_PRECISION
      {-4030, "Step size precision is invalid.", kRefused},  // INVALID_STEP_SIZE_PRECISION
      {-4031, "Invalid parameter working type", kRefused},  // INVALID_WORKING_TYPE
      {-4032, "Exceed maximum cancel order size.", kRefused},  // EXCEED_MAX_CANCEL_ORDER_SIZE
      {-4033, "Insurance account not found.", kRefused},  // INSURANCE_ACCOUNT_NOT_FOUND
      {-4044, "Balance Type is invalid.", kRefused},  // INVALID_BALANCE_TYPE
      {-4045, "Reach max stop order limit.", kRefused},  // MAX_STOP_ORDER_EXCEEDED
      {-4046, "No need to change margin type.", kRefused},  // NO_NEED_TO_CHANGE_MARGIN_TYPE
      {-4047, "Margin type cannot be changed if there exists open orders.", kRefused},  // THERE_EXISTS_OPEN_ORDERS
      {-4048, "Margin type cannot be changed if there exists position.", kRefused},  // THERE_EXISTS_QUANTITY
      {-4049, "Add margin only support for isolated position.", kRefused},  // ADD_ISOLATED_MARGIN_REJECT
      {-4050, "Cross balance insufficient.", kRefused},  // CROSS_BALANCE_INSUFFICIENT
      {-4051, "Isolated balance insufficient.", kRefused},  // ISOLATED_BALANCE_INSUFFICIENT
      {-4052, "No need to change auto add margin.", kRefused},  // NO_NEED_TO_CHANGE_AUTO_ADD_MARGIN
      {-4053, "Auto add margin only support for isolated position.", kRefused},  // AUTO_ADD_CROSSED_MARGIN_REJECT
      {-4054, "Cannot add position margin: position is 0.", kRefused},  // ADD_ISOLATED_MARGIN_NO_POSITION_REJECT
      {-4055, "Amount must be positive.", kRefused},  // AMOUNT_MUST_BE_POSITIVE
      {-4056, "Invalid api key type.", kRefused},  // INVALID_API_KEY_TYPE
      {-4057, "Invalid api public key", kRefused},  // INVALID_RSA_PUBLIC_KEY
      {-4058, "maxPrice and priceDecimal too large,please check.", kRefused},  // MAX_PRICE_TOO_LARGE
      {-4059, "No need to change position side.", kRefused},  // NO_NEED_TO_CHANGE_POSITION_SIDE
      {-4060, "Invalid position side.", kFatal},  // INVALID_POSITION_SIDE
      {-4061, "Order's position side does not match user's setting.", kFatal},  // POSITION_SIDE_NOT_MATCH
      {-4062, "Invalid or improper reduceOnly value.", kRefused},  // REDUCE_ONLY_CONFLICT
      {-4063, "Invalid options request type", kRefused},  // INVALID_OPTIONS_REQUEST_TYPE
      {-4064, "Invalid options time frame", kRefused},  // INVALID_OPTIONS_TIME_FRAME
      {-4065, "Invalid options amount", kRefused},  // INVALID_OPTIONS_AMOUNT
      {-4066, "Invalid options event type", kRefused},  // INVALID_OPTIONS_EVENT_TYPE
      {-4067, "Position side cannot be changed if there exists open orders.", kRefused},  // POSITION_SIDE_CHANGE_EXISTS_OPEN_ORDERS
      {-4068, "Position side cannot be changed if there exists position.", kRefused},  // POSITION_SIDE_CHANGE_EXISTS_QUANTITY
      {-4069, "Invalid options premium fee", kRefused},  // INVALID_OPTIONS_PREMIUM_FEE
      {-4070, "Client options id is not valid.", kRefused},  // INVALID_CL_OPTIONS_ID_LEN
      {-4071, "Invalid options direction", kRefused},  // INVALID_OPTIONS_DIRECTION
      {-4072, "premium fee is not updated, reject order", kRefused},  // OPTIONS_PREMIUM_NOT_UPDATE
      {-4073, "input premium fee is less than 0, reject order", kRefused},  // OPTIONS_PREMIUM_INPUT_LESS_THAN_ZERO
      {-4074, "Order amount is bigger than upper boundary or less than 0, reject order", kRefused},  // OPTIONS_AMOUNT_BIGGER_THAN_UPPER
      {-4075, "output premium fee is less than 0, reject order", kRefused},  // OPTIONS_PREMIUM_OUTPUT_ZERO
      {-4076, "original fee is too much higher than last fee", kRefused},  // OPTIONS_PREMIUM_TOO_DIFF
      {-4077, "place order amount has reached to limit, reject order", kRefused},  // OPTIONS_PREMIUM_REACH_LIMIT
      {-4078, "options internal error", kUnknown},  // OPTIONS_COMMON_ERROR
      {-4079, "invalid options id", kRefused},  // INVALID_OPTIONS_ID
      {-4080, "user not found", kFatal},  // OPTIONS_USER_NOT_FOUND
      {-4081, "options not found", kRefused},  // OPTIONS_NOT_FOUND
      {-4082, "Invalid number of batch place orders.", kRefused},  // INVALID_BATCH_PLACE_ORDER_SIZE
      {-4083, "Fail to place batch orders.", kRefused},  // PLACE_BATCH_ORDERS_FAIL
      {-4084, "Method is not allowed currently. Upcoming soon.", kRefused},  // UPCOMING_METHOD
      {-4085, "Invalid notional limit coefficient", kRefused},  // INVALID_NOTIONAL_LIMIT_COEF
      {-4086, "Invalid price spread threshold", kRefused},  // INVALID_PRICE_SPREAD_THRESHOLD
      {-4087, "User can only place reduce only order", kRefused},  // REDUCE_ONLY_ORDER_PERMISSION
      {-4088, "User can not place order currently", kFatal},  // NO_PLACE_ORDER_PERMISSION
      {-4104, "Invalid contract type", kRefused},  // INVALID_CONTRACT_TYPE
      {-4114, "clientTranId is not valid", kRefused},  // INVALID_CLIENT_TRAN_ID_LEN
      {-4115, "clientTranId is duplicated", kRefused},  // DUPLICATED_CLIENT_TRAN_ID
      {-4116, "clientOrderId is duplicated", kRefused},  // DUPLICATED_CLIENT_ORDER_ID
      {-4117, "stop order is triggering", kRefused},  // STOP_ORDER_TRIGGERING
      {-4118, "ReduceOnly Order Failed. Please check your existing position and open orders", kRefused},  // REDUCE_ONLY_MARGIN_CHECK_FAILED
      {-4131, "The counterparty's best price does not meet the PERCENT_PRICE filter limit", kRefused},  // MARKET_ORDER_REJECT
      {-4135, "Invalid activation price", kRefused},  // INVALID_ACTIVATION_PRICE
      {-4137, "Quantity must be zero with closePosition equals true", kRefused},  // QUANTITY_EXISTS_WITH_CLOSE_POSITION
      {-4138, "Reduce only must be true with closePosition equals true", kRefused},  // REDUCE_ONLY_MUST_BE_TRUE
      {-4139, "Order type can not be market if it's unable to cancel", kRefused},  // ORDER_TYPE_CANNOT_BE_MKT
      {-4140, "Invalid symbol status for opening position", kRefused},  // INVALID_OPENING_POSITION_STATUS
      {-4141, "Symbol is closed", kRefused},  // SYMBOL_ALREADY_CLOSED
      {-4142, "REJECT: take profit or stop order will be triggered immediately", kRefused},  // STRATEGY_INVALID_TRIGGER_PRICE
      {-4144, "Invalid pair", kRefused},  // INVALID_PAIR
      {-4161, "Leverage reduction is not supported in Isolated Margin Mode with open positions", kRefused},  // ISOLATED_LEVERAGE_REJECT_WITH_POSITION
      {-4164, "Order's notional must be no smaller than 5.0 (unless you choose reduce only)", kRefused},  // MIN_NOTIONAL
      {-4165, "Invalid time interval", kRefused},  // INVALID_TIME_INTERVAL
      {-4167, "Unable to adjust to Multi-Assets mode with symbols of USDⓈ-M Futures under isolated-margin mode.", kRefused},  // ISOLATED_REJECT_WITH_JOINT_MARGIN
      {-4168, "Unable to adjust to isolated-margin mode under the Multi-Assets mode.", kRefused},  // JOINT_MARGIN_REJECT_WITH_ISOLATED
      {-4169, "Unable to adjust Multi-Assets Mode with insufficient margin balance in USDⓈ-M Futures.", kRefused},  // JOINT_MARGIN_REJECT_WITH_MB
      {-4170, "Unable to adjust Multi-Assets Mode with open orders in USDⓈ-M Futures.", kRefused},  // JOINT_MARGIN_REJECT_WITH_OPEN_ORDER
      {-4171, "Adjusted asset mode is currently set and does not need to be adjusted repeatedly.", kRefused},  // NO_NEED_TO_CHANGE_JOINT_MARGIN
      {-4172, "Unable to adjust Multi-Assets Mode with a negative wallet balance of margin available asset in USDⓈ-M Futures account.", kRefused},  // JOINT_MARGIN_REJECT_WITH_NEGATIVE_BALANCE
      {-4183, "Price is higher than stop price multiplier cap.", kRefused},  // ISOLATED_REJECT_WITH_JOINT_MARGIN
      {-4184, "Price is lower than stop price multiplier floor.", kRefused},  // PRICE_LOWER_THAN_STOP_MULTIPLIER_DOWN
      {-4192, "Trade forbidden due to Cooling-off Period.", kFatal},  // COOLING_OFF_PERIOD
      {-4202, "Intermediate Personal Verification is required for adjusting leverage over 20x", kRefused},  // ADJUST_LEVERAGE_KYC_FAILED
      {-4203, "More than 20x leverage is available one month after account registration.", kRefused},  // ADJUST_LEVERAGE_ONE_MONTH_FAILED
      {-4205, "More than 20x leverage is available %s days after Futures account registration.", kRefused},  // ADJUST_LEVERAGE_X_DAYS_FAILED
      {-4206, "Users in this country has limited adjust leverage.", kRefused},  // ADJUST_LEVERAGE_KYC_LIMIT
      {-4208, "Current symbol leverage cannot exceed 20 when using position limit adjustment service.", kRefused},  // ADJUST_LEVERAGE_ACCOUNT_SYMBOL_FAILED
      {-4209, "The max leverage of Symbol is 20x", kRefused},  // ADJUST_LEVERAGE_SYMBOL_FAILED
      {-4210, "Stop price is higher than price multiplier cap.", kRefused},  // STOP_PRICE_HIGHER_THAN_PRICE_MULTIPLIER_LIMIT
      {-4211, "Stop price is lower than price multiplier floor.", kRefused},  // STOP_PRICE_LOWER_THAN_PRICE_MULTIPLIER_LIMIT
      {-4400, "Futures Trading Quantitative Rules violated, only reduceOnly order is allowed, please try again later.", kRefused},  // TRADING_QUANTITATIVE_RULE
      {-4401, "Futures Trading Risk Control Rules of large position holding violated, only reduceOnly order is allowed, please reduce the position. .", kRefused},  // LARGE_POSITION_SYM_RULE
      {-4402, "Dear user, as per our Terms of Use and compliance with local regulations, this feature is currently not available in your region.", kFatal},  // COMPLIANCE_BLACK_SYMBOL_RESTRICTION
      {-4403, "Dear user, as per our Terms of Use and compliance with local regulations, the leverage can only up to 10x in your region", kRefused},  // ADJUST_LEVERAGE_COMPLIANCE_FAILED
      {-5021, "Due to the order could not be filled immediately, the FOK order has been rejected.", kRefused},  // FOK_ORDER_REJECT
      {-5022, "Due to the order could not be executed as maker, the Post Only order will be rejected.", kRefused},  // GTX_ORDER_REJECT
      {-5024, "Symbol is not in trading status. Order amendment is not permitted.", kRefused},  // MOVE_ORDER_NOT_ALLOWED_SYMBOL_REASON
      {-5025, "Only limit order is supported.", kRefused},  // LIMIT_ORDER_ONLY
      {-5026, "Exceed maximum modify order limit.", kRefused},  // Exceed_Maximum_Modify_Order_Limit
      {-5027, "No need to modify the order.", kRefused},  // SAME_ORDER
      {-5028, "Timestamp for this request is outside of the ME recvWindow.", kRefused},  // ME_RECVWINDOW_REJECT
      {-5029, "Order's notional must be no smaller than %s", kRefused},  // MODIFICATION_MIN_NOTIONAL
      {-5037, "Invalid price match", kRefused},  // INVALID_PRICE_MATCH
      {-5038, "Price match only supports order type: LIMIT, STOP AND TAKE_PROFIT", kRefused},  // UNSUPPORTED_ORDER_TYPE_PRICE_MATCH
      {-5039, "Invalid self trade prevention mode", kRefused},  // INVALID_SELF_TRADE_PREVENTION_MODE
      {-5040, "The goodTillDate timestamp must be greater than the current time plus 600 seconds and smaller than 253402300799000 (UTC 9999-12-31 23:59:59)", kRefused},  // FUTURE_GOOD_TILL_DATE
      {-5041, "No depth matches this BBO order", kRefused},  // BBO_ORDER_REJECT
      // Codes the page does not list: a write so answered may have been done.
      {-1999, "An undocumented answer.", kUnknown},
      {-6001, "An undocumented answer.", kUnknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " " + r.text);
    const std::string text = std::string(r.text).substr(0, kRejectTextMax);
    if (r.outcome != kGone) {
      make(order_config());
      order_live();
      send(new_order(2));
      (void)events();
      (void)log_lines();
      const uint64_t rounds = venue->order_counters().reconcile_requests;
      const uint64_t limited = venue->rate_limited_replies();
      order_frame(error_frame('n', "qv000000000002", r));
      const std::vector<OrderEvent> got = order_events(events());
      const std::string log = log_lines();
      if (r.outcome == kUnknown) {
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(has_shadow(2));
        EXPECT_EQ(::quovix::test::count_of(log, "order qv000000000002 outcome unknown"), 1u) << log;
        EXPECT_EQ(venue->order_counters().reconcile_requests, rounds + 1);
      } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, 6);
        EXPECT_EQ(got[0].client, 2u);
        EXPECT_EQ(got[0].venue_code, r.code);
        EXPECT_EQ(got[0].text, text);
        EXPECT_FALSE(has_shadow(2));
        EXPECT_EQ(::quovix::test::count_of(log, "outcome unknown"), 0u) << log;
      }
      EXPECT_EQ(venue->rate_limited_replies(), limited + (r.outcome == kRateLimited ? 1 : 0));
      EXPECT_EQ(venue->venue_fatal(), r.outcome == kFatal);
      if (r.outcome == kFatal) {
        EXPECT_EQ(::quovix::test::count_of(log, "fatal venue error (" + std::to_string(r.code)), 1u)
            << log;
      }
    }
    // The cancel of a working order 1.
    make(order_config());
    order_live();
    send(new_order(1));
    order_frame(R"({"id":"nqv000000000001","status":200,"result":{"orderId":77,"symbol":"BTCUSDT",)"
                R"("status":"NEW","executedQty":"0","updateTime":1700000000100}})");
    send(cancel(1));
    (void)events();
    (void)log_lines();
    const uint64_t rounds = venue->order_counters().reconcile_requests;
    const uint64_t limited = venue->rate_limited_replies();
    order_frame(error_frame('c', "qv000000000001", r));
    const std::vector<OrderEvent> got = order_events(events());
    const std::string log = log_lines();
    EXPECT_TRUE(has_shadow(1));
    if (r.outcome == kUnknown) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(::quovix::test::count_of(log, "cancel of order qv000000000001 outcome unknown"), 1u)
          << log;
      EXPECT_EQ(venue->order_counters().reconcile_requests, rounds + 1);
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].type, 8);
      EXPECT_EQ(got[0].client, 1u);
      EXPECT_EQ(got[0].venue_code, r.code);
      EXPECT_EQ(got[0].text, text);
      const bool gone = r.outcome == kGone;
      EXPECT_EQ(got[0].reason == static_cast<int>(RejectReason::VenueUnknownOrder), gone);
      EXPECT_EQ(got[0].reject_flags, gone ? kRejectOutcomeOpen : 0);
      if (gone) {
        EXPECT_EQ(venue->order_counters().reconcile_requests, rounds + 1);
      }
    }
    EXPECT_EQ(venue->rate_limited_replies(), limited + (r.outcome == kRateLimited ? 1 : 0));
    EXPECT_EQ(venue->venue_fatal(), r.outcome == kFatal);
  }
}

}  // namespace
}  // namespace quovix::venues::binance_usdm::test
