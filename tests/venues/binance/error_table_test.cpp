// Every error Binance Spot documents, driven through the order-reply road as a new order
// (or a replace) and as a cancel: what the engine is told, what stays, what the venue does.
// Codes and texts verbatim from the venue's error page,
// https://developers.binance.com/docs/binance-spot-api-docs/errors
// (binance/binance-spot-api-docs, errors.md), incl. the matching engine's texts of -1010,
// -2010, -2011, -2038 and the filter failures of -1013.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "venues/binance/reply_test_support.hpp"

namespace quovix::venues::binance {
namespace {

using test::cid;
using test::Ev;
using test::RepliesTest;

enum Outcome {
  kRefused,       // a reject (cancel-reject) with the venue's code and text
  kUnknown,       // no event, shadow kept, a WARN and a reconcile round
  kRateLimited,   // refused, and the venue cools down
  kGone,          // a cancel: the order is unknown to the venue; its executions decide
  kGoneCanceled,  // a cancel: the venue says it was canceled with nothing executed
  kFatal,         // refused, and the venue halts with an ERROR naming the code
};
enum Road { kBoth, kCancel, kReplace };

struct Row {
  int32_t code;
  const char* text;
  Outcome outcome;
  Road road;
};

std::string error_frame(char letter, uint64_t id, const Row& r) {
  return std::string(R"({"id":")") + letter + cid(id) + R"(","status":400,"error":{"code":)" +
         std::to_string(r.code) + R"(,"msg":")" + r.text + R"("}})";
}

// The order events of a reply; a halt's kill request is looked at through the venue.
std::vector<Ev> order_events(std::vector<Ev> all) {
  std::erase_if(all, [](const Ev& e) { return e.type < 5 || e.type > 8; });
  return all;
}

std::string event_text(const Ev& e) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data() + 80), e.bytes[120]);
}

TEST_F(RepliesTest, DocumentedErrorTable) {
  const Row rows[] = {
      {-1000, "An unknown error occurred while processing the request.", kUnknown, kBoth},  // UNKNOWN
      {-1001, "Internal error; unable to process your request. Please try again.", kUnknown, kBoth},  // DISCONNECTED
      {-1002, "You are not authorized to execute this request.", kFatal, kBoth},  // UNAUTHORIZED
      {-1003, "Too many requests queued.", kRateLimited, kBoth},  // TOO_MANY_REQUESTS
      {-1006, "An unexpected response was received from the message bus. Execution status unknown.", kUnknown, kBoth},  // UNEXPECTED_RESP
      {-1007, "Timeout waiting for response from backend server. Send status unknown; execution status unknown.", kUnknown, kBoth},  // TIMEOUT
      {-1008, "Server is currently overloaded with other requests. Please try again in a few minutes.", kUnknown, kBoth},  // SERVER_BUSY
      {-1013, "The request is rejected by the API. (i.e. The request didn't reach the Matching Engine.)", kRefused, kBoth},  // INVALID_MESSAGE
      {-1014, "Unsupported order combination.", kRefused, kBoth},  // UNKNOWN_ORDER_COMPOSITION
      {-1015, "Too many new orders.", kRateLimited, kBoth},  // TOO_MANY_ORDERS
      {-1016, "This service is no longer available.", kFatal, kBoth},  // SERVICE_SHUTTING_DOWN
      {-1020, "This operation is not supported.", kRefused, kBoth},  // UNSUPPORTED_OPERATION
      {-1021, "Timestamp for this request is outside of the recvWindow.", kRefused, kBoth},  // INVALID_TIMESTAMP
      {-1022, "Signature for this request is not valid.", kFatal, kBoth},  // INVALID_SIGNATURE
      {-1033, "`SenderCompId(49)` is currently in use. Concurrent use of the same SenderCompId within one account is not allowed.", kRefused, kBoth},  // COMP_ID_IN_USE
      {-1034, "Too many concurrent connections; current limit is '%s'.", kRateLimited, kBoth},  // TOO_MANY_CONNECTIONS
      {-1035, "Please send [Logout`<5>`](fix-api.md#logout) message to close the session.", kRefused, kBoth},  // LOGGED_OUT
      {-1100, "Illegal characters found in a parameter.", kRefused, kBoth},  // ILLEGAL_CHARS
      {-1101, "Too many parameters sent for this endpoint.", kRefused, kBoth},  // TOO_MANY_PARAMETERS
      {-1102, "A mandatory parameter was not sent, was empty/null, or malformed.", kRefused, kBoth},  // MANDATORY_PARAM_EMPTY_OR_MALFORMED
      {-1103, "An unknown parameter was sent.", kRefused, kBoth},  // UNKNOWN_PARAM
      {-1104, "Not all sent parameters were read.", kRefused, kBoth},  // UNREAD_PARAMETERS
      {-1105, "A parameter was empty.", kRefused, kBoth},  // PARAM_EMPTY
      {-1106, "A parameter was sent when not required.", kRefused, kBoth},  // PARAM_NOT_REQUIRED
      {-1108, "Parameter '%s' overflowed.", kRefused, kBoth},  // PARAM_OVERFLOW
      {-1111, "Parameter '%s' has too much precision.", kRefused, kBoth},  // BAD_PRECISION
      {-1112, "No orders on book for symbol.", kRefused, kBoth},  // NO_DEPTH
      {-1114, "TimeInForce parameter sent when not required.", kRefused, kBoth},  // TIF_NOT_REQUIRED
      {-1115, "Invalid timeInForce.", kRefused, kBoth},  // INVALID_TIF
      {-1116, "Invalid orderType.", kRefused, kBoth},  // INVALID_ORDER_TYPE
      {-1117, "Invalid side.", kRefused, kBoth},  // INVALID_SIDE
      {-1118, "New client order ID was empty.", kRefused, kBoth},  // EMPTY_NEW_CL_ORD_ID
      {-1119, "Original client order ID was empty.", kRefused, kBoth},  // EMPTY_ORG_CL_ORD_ID
      {-1120, "Invalid interval.", kRefused, kBoth},  // BAD_INTERVAL
      {-1121, "Invalid symbol.", kRefused, kBoth},  // BAD_SYMBOL
      {-1122, "Invalid symbolStatus.", kRefused, kBoth},  // INVALID_SYMBOLSTATUS
      {-1125, "This listenKey does not exist.", kRefused, kBoth},  // INVALID_LISTEN_KEY
      {-1127, "Lookup interval is too big.", kRefused, kBoth},  // MORE_THAN_XX_HOURS
      {-1128, "Combination of optional parameters invalid.", kRefused, kBoth},  // OPTIONAL_PARAMS_BAD_COMBO
      {-1130, "Invalid data sent for a parameter.", kRefused, kBoth},  // INVALID_PARAMETER
      {-1134, "`strategyType` was less than 1000000.", kRefused, kBoth},  // BAD_STRATEGY_TYPE
      {-1135, "Invalid JSON Request", kRefused, kBoth},  // INVALID_JSON
      {-1139, "Invalid ticker type.", kRefused, kBoth},  // INVALID_TICKER_TYPE
      {-1145, "`cancelRestrictions` has to be either `ONLY_NEW` or `ONLY_PARTIALLY_FILLED`.", kRefused, kBoth},  // INVALID_CANCEL_RESTRICTIONS
      {-1151, "Symbol is present multiple times in the list.", kRefused, kBoth},  // DUPLICATE_SYMBOLS
      {-1152, "Invalid `X-MBX-SBE` header; expected `<SCHEMA_ID>:<VERSION>`.", kRefused, kBoth},  // INVALID_SBE_HEADER
      {-1153, "Unsupported SBE schema ID or version specified in the `X-MBX-SBE` header.", kRefused, kBoth},  // UNSUPPORTED_SCHEMA_ID
      {-1155, "SBE is not enabled.", kRefused, kBoth},  // SBE_DISABLED
      {-1158, "Order type not supported in OCO.", kRefused, kBoth},  // OCO_ORDER_TYPE_REJECTED
      {-1160, "Parameter '%s' is not supported if `aboveTimeInForce`/`belowTimeInForce` is not GTC.", kRefused, kBoth},  // OCO_ICEBERGQTY_TIMEINFORCE
      {-1161, "Unable to encode the response in SBE schema 'x'. Please use schema 'y' or higher.", kRefused, kBoth},  // DEPRECATED_SCHEMA
      {-1165, "A limit order in a buy OCO must be below.", kRefused, kBoth},  // BUY_OCO_LIMIT_MUST_BE_BELOW
      {-1166, "A limit order in a sell OCO must be above.", kRefused, kBoth},  // SELL_OCO_LIMIT_MUST_BE_ABOVE
      {-1168, "At least one OCO order must be contingent.", kRefused, kBoth},  // BOTH_OCO_ORDERS_CANNOT_BE_LIMIT
      {-1169, "Invalid tag number.", kRefused, kBoth},  // INVALID_TAG_NUMBER
      {-1170, "Tag '%s' not defined for this message type.", kRefused, kBoth},  // TAG_NOT_DEFINED_IN_MESSAGE
      {-1171, "Tag '%s' appears more than once.", kRefused, kBoth},  // TAG_APPEARS_MORE_THAN_ONCE
      {-1172, "Tag '%s' specified out of required order.", kRefused, kBoth},  // TAG_OUT_OF_ORDER
      {-1173, "Repeating group '%s' fields out of order.", kRefused, kBoth},  // GROUP_FIELDS_OUT_OF_ORDER
      {-1174, "Component '%s' is incorrectly populated on '%s' order. Recommendation: '%s'", kRefused, kBoth},  // INVALID_COMPONENT
      {-1175, "Continuation of sequence numbers to new session is currently unsupported. Sequence numbers must be reset for each new session.", kRefused, kBoth},  // RESET_SEQ_NUM_SUPPORT
      {-1176, "[Logon`<A>`](fix-api.md#logon-main) should only be sent once.", kRefused, kBoth},  // ALREADY_LOGGED_IN
      {-1177, "`CheckSum(10)` contains an incorrect value.", kRefused, kBoth},  // GARBLED_MESSAGE
      {-1178, "`SenderCompId(49)` contains an incorrect value. The SenderCompID value should not change throughout the lifetime of a session.", kRefused, kBoth},  // BAD_SENDER_COMPID
      {-1179, "`MsgSeqNum(34)` contains an unexpected value. Expected: '%d'.", kRefused, kBoth},  // BAD_SEQ_NUM
      {-1180, "[Logon`<A>`](fix-api.md#logon-main) must be the first message in the session.", kRefused, kBoth},  // EXPECTED_LOGON
      {-1181, "Too many messages; current limit is '%d' messages per '%s'.", kRateLimited, kBoth},  // TOO_MANY_MESSAGES
      {-1182, "Conflicting fields: [%s]", kRefused, kBoth},  // PARAMS_BAD_COMBO
      {-1183, "Requested operation is not allowed in DropCopy sessions.", kRefused, kBoth},  // NOT_ALLOWED_IN_DROP_COPY_SESSIONS
      {-1184, "DropCopy sessions are not supported on this server. Please reconnect to a drop copy server.", kRefused, kBoth},  // DROP_COPY_SESSION_NOT_ALLOWED
      {-1185, "Only DropCopy sessions are supported on this server. Either reconnect to order entry server or send `DropCopyFlag (9406)` field.", kRefused, kBoth},  // DROP_COPY_SESSION_REQUIRED
      {-1186, "Requested operation is not allowed in order entry sessions.", kRefused, kBoth},  // NOT_ALLOWED_IN_ORDER_ENTRY_SESSIONS
      {-1187, "Requested operation is not allowed in market data sessions.", kRefused, kBoth},  // NOT_ALLOWED_IN_MARKET_DATA_SESSIONS
      {-1188, "Incorrect NumInGroup count for repeating group '%s'.", kRefused, kBoth},  // INCORRECT_NUM_IN_GROUP_COUNT
      {-1189, "Group '%s' contains duplicate entries.", kRefused, kBoth},  // DUPLICATE_ENTRIES_IN_A_GROUP
      {-1190, "`MDReqID (262)` contains a subscription request id that is already in use on this connection.", kRefused, kBoth},  // INVALID_REQUEST_ID
      {-1191, "Too many subscriptions. Connection may create up to '%s' subscriptions at a time.", kRefused, kBoth},  // TOO_MANY_SUBSCRIPTIONS
      {-1194, "Invalid value for time unit; expected either MICROSECOND or MILLISECOND.", kRefused, kBoth},  // INVALID_TIME_UNIT
      {-1196, "A stop loss order in a buy OCO must be above.", kRefused, kBoth},  // BUY_OCO_STOP_LOSS_MUST_BE_ABOVE
      {-1197, "A stop loss order in a sell OCO must be below.", kRefused, kBoth},  // SELL_OCO_STOP_LOSS_MUST_BE_BELOW
      {-1198, "A take profit order in a buy OCO must be below.", kRefused, kBoth},  // BUY_OCO_TAKE_PROFIT_MUST_BE_BELOW
      {-1199, "A take profit order in a sell OCO must be above.", kRefused, kBoth},  // SELL_OCO_TAKE_PROFIT_MUST_BE_ABOVE
      {-1210, "Invalid pegPriceType.", kRefused, kBoth},  // INVALID_PEG_PRICE_TYPE
      {-1211, "Invalid pegOffsetType.", kRefused, kBoth},  // INVALID_PEG_OFFSET_TYPE
      {-1220, "The symbol's status does not match the requested symbolStatus.", kRefused, kBoth},  // SYMBOL_DOES_NOT_MATCH_STATUS
      {-1221, "Invalid/missing field(s) in SBE message.", kRefused, kBoth},  // INVALID_SBE_MESSAGE_FIELD
      {-1222, "Working order in an OPO list must be a bid.", kRefused, kBoth},  // OPO_WORKING_MUST_BE_BUY
      {-1223, "Pending orders in an OPO list must be asks.", kRefused, kBoth},  // OPO_PENDING_MUST_BE_SELL
      {-1224, "Working order must include the '{param}' tag.", kRefused, kBoth},  // WORKING_PARAM_REQUIRED
      {-1225, "Pending orders should not include the '%s' tag.", kRefused, kBoth},  // PENDING_PARAM_NOT_REQUIRED
      {-2010, "NEW_ORDER_REJECTED", kRefused, kBoth},  // NEW_ORDER_REJECTED
      {-2011, "CANCEL_REJECTED", kRefused, kBoth},  // CANCEL_REJECTED
      {-2013, "Order does not exist.", kGone, kCancel},  // NO_SUCH_ORDER
      {-2014, "API-key format invalid.", kFatal, kBoth},  // BAD_API_KEY_FMT
      {-2015, "Invalid API-key, IP, or permissions for action.", kFatal, kBoth},  // REJECTED_MBX_KEY
      {-2016, "No trading window could be found for the symbol. Try ticker/24hrs instead.", kRefused, kBoth},  // NO_TRADING_WINDOW
      {-2026, "Order was canceled or expired with no executed qty over 90 days ago and has been archived.", kGoneCanceled, kCancel},  // ORDER_ARCHIVED
      {-2035, "User Data Stream subscription already active.", kRefused, kBoth},  // SUBSCRIPTION_ACTIVE
      {-2036, "User Data Stream subscription not active.", kRefused, kBoth},  // SUBSCRIPTION_INACTIVE
      {-2039, "Client order ID is not correct for this order ID.", kRefused, kBoth},  // CLIENT_ORDER_ID_INVALID
      {-2042, "Maximum subscription ID reached for this connection.", kRefused, kBoth},  // MAXIMUM_SUBSCRIPTION_IDS
      {-2043, "This symbol doesn't have a reference price.", kRefused, kBoth},  // NO_REFERENCE_PRICE
      {-2021, "Order cancel-replace partially failed.", kRefused, kReplace},  // Order
      {-2022, "Order cancel-replace failed.", kRefused, kReplace},  // Order
      // -1010, -2010, -2011 and -2038: the matching engine's texts.
      {-2011, "Unknown order sent.", kGone, kCancel},
      {-2010, "Duplicate order sent.", kRefused, kBoth},
      {-2010, "Market is closed.", kRefused, kBoth},
      {-2010, "Account has insufficient balance for requested action.", kRefused, kBoth},
      {-2010, "Market orders are not supported for this symbol.", kRefused, kBoth},
      {-2010, "Iceberg orders are not supported for this symbol.", kRefused, kBoth},
      {-2010, "Stop loss orders are not supported for this symbol.", kRefused, kBoth},
      {-2010, "Stop loss limit orders are not supported for this symbol.", kRefused, kBoth},
      {-2010, "Take profit orders are not supported for this symbol.", kRefused, kBoth},
      {-2010, "Take profit limit orders are not supported for this symbol.", kRefused, kBoth},
      {-2038, "Order amend is not supported for this symbol.", kRefused, kBoth},
      {-2010, "Price * QTY is zero or less.", kRefused, kBoth},
      {-2010, "IcebergQty exceeds QTY.", kRefused, kBoth},
      {-2010, "This action is disabled on this account.", kFatal, kBoth},
      {-2010, "This account may not place or cancel orders.", kFatal, kBoth},
      {-2010, "Unsupported order combination", kRefused, kBoth},
      {-2010, "Order would trigger immediately.", kRefused, kBoth},
      {-2011, "Cancel order is invalid. Check origClOrdId and orderId.", kRefused, kBoth},
      {-2010, "Order would immediately match and take.", kRefused, kBoth},
      {-2010, "The relationship of the prices for the orders is not correct.", kRefused, kBoth},
      {-2010, "OCO orders are not supported for this symbol", kRefused, kBoth},
      {-2010, "Quote order qty market orders are not support for this symbol.", kRefused, kBoth},
      {-2010, "Trailing stop orders are not supported for this symbol.", kRefused, kBoth},
      {-2010, "Order cancel-replace is not supported for this symbol.", kRefused, kBoth},
      {-2010, "This symbol is not permitted for this account.", kRefused, kBoth},
      {-2010, "This symbol is restricted for this account.", kRefused, kBoth},
      {-2011, "Order was not canceled due to cancel restrictions.", kRefused, kBoth},
      {-2010, "Rest API trading is not enabled.", kFatal, kBoth},
      {-2010, "WebSocket API trading is not enabled.", kFatal, kBoth},
      {-2010, "FIX API trading is not enabled.", kFatal, kBoth},
      {-2010, "Order book liquidity is less than `LOT_SIZE` filter minimum quantity.", kRefused, kBoth},
      {-2010, "Order book liquidity is less than `MARKET_LOT_SIZE` filter minimum quantity.", kRefused, kBoth},
      {-2010, "Order book liquidity is less than symbol minimum quantity.", kRefused, kBoth},
      {-2038, "Order amend (quantity increase) is not supported.", kRefused, kBoth},
      {-2038, "The requested action would change no state; rejecting", kRefused, kBoth},
      {-2010, "Pegged orders are not supported for this symbol.", kRefused, kBoth},
      {-2010, "This order type may not use pegged price.", kRefused, kBoth},
      {-2010, "This price peg cannot be used with this order type.", kRefused, kBoth},
      {-2010, "Order book liquidity is too low for this pegged order.", kRefused, kBoth},
      {-2010, "OPO orders are not supported for this symbol.", kRefused, kBoth},
      {-2038, "Order amend (pending OPO order) is not supported.", kRefused, kBoth},
      // -1013: the filter failures.
      {-1013, "Filter failure: PRICE_FILTER", kRefused, kBoth},
      {-1013, "Filter failure: PERCENT_PRICE", kRefused, kBoth},
      {-1013, "Filter failure: LOT_SIZE", kRefused, kBoth},
      {-1013, "Filter failure: MIN_NOTIONAL", kRefused, kBoth},
      {-1013, "Filter failure: NOTIONAL", kRefused, kBoth},
      {-1013, "Filter failure: ICEBERG_PARTS", kRefused, kBoth},
      {-1013, "Filter failure: MARKET_LOT_SIZE", kRefused, kBoth},
      {-1013, "Filter failure: MAX_POSITION", kRefused, kBoth},
      {-1013, "Filter failure: MAX_NUM_ORDERS", kRefused, kBoth},
      {-1013, "Filter failure: MAX_NUM_ALGO_ORDERS", kRefused, kBoth},
      {-1013, "Filter failure: MAX_NUM_ICEBERG_ORDERS", kRefused, kBoth},
      {-1013, "Filter failure: MAX_NUM_ORDER_AMENDS", kRefused, kBoth},
      {-1013, "Filter failure: MAX_NUM_ORDER_LISTS", kRefused, kBoth},
      {-1013, "Filter failure: TRAILING_DELTA", kRefused, kBoth},
      {-1013, "Filter failure: EXCHANGE_MAX_NUM_ORDERS", kRefused, kBoth},
      {-1013, "Filter failure: EXCHANGE_MAX_NUM_ALGO_ORDERS", kRefused, kBoth},
      {-1013, "Filter failure: EXCHANGE_MAX_NUM_ICEBERG_ORDERS", kRefused, kBoth},
      {-1013, "Filter failure: EXCHANGE_MAX_NUM_ORDER_LISTS", kRefused, kBoth},
      // -1010 and -2038 name no text of their own beyond their names.
      {-1010, "ERROR_MSG_RECEIVED", kRefused, kBoth},
      {-2038, "ORDER_AMEND_REJECTED", kRefused, kBoth},
      // Codes the page does not list: a write so answered may have been done.
      {-1999, "An undocumented answer.", kUnknown, kBoth},
      {-3210, "An undocumented answer.", kUnknown, kBoth},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " " + r.text);
    const std::string text = std::string(r.text).substr(0, kRejectTextMax);
    // The write: a new order 2 (a replace of order 1 by order 2 on the replace road).
    if (r.road != kCancel) {
      SetUp();
      shadow(1, 1);
      shadow(2, 1);
      venue->order_marks().note_sent(2, 1);
      const BinanceVenue::OrderPathCounters before = venue->order_counters();
      order_frame(error_frame(r.road == kReplace ? 'r' : 'n', 2, r));
      const std::vector<Ev> got = order_events(events());
      const std::string log = test::log_lines();
      EXPECT_TRUE(has_shadow(1));
      EXPECT_EQ(venue->order_marks().at(0).answered, 1);
      if (r.outcome == kUnknown) {
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(has_shadow(2));
        EXPECT_EQ(::quovix::test::count_of(log, "order " + cid(2) + " outcome unknown"), 1u) << log;
        EXPECT_EQ(venue->order_counters().reconcile_requests, before.reconcile_requests + 1);
      } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, 6);
        EXPECT_EQ(got[0].client, 2u);
        EXPECT_EQ(got[0].venue_code, r.code);
        EXPECT_EQ(event_text(got[0]), text);
        EXPECT_FALSE(has_shadow(2));
        EXPECT_EQ(::quovix::test::count_of(log, "outcome unknown"), 0u) << log;
      }
      EXPECT_EQ(venue->order_counters().rate_limited,
                before.rate_limited + (r.outcome == kRateLimited ? 1 : 0));
      EXPECT_EQ(venue->venue_halted(), r.outcome == kFatal);
      if (r.outcome == kFatal) {
        EXPECT_EQ(::quovix::test::count_of(log, "fatal venue error (" + std::to_string(r.code)), 1u)
            << log;
      }
    }
    // The cancel of order 1.
    if (r.road != kReplace) {
      SetUp();
      shadow(1, 1);
      const BinanceVenue::OrderPathCounters before = venue->order_counters();
      order_frame(error_frame('c', 1, r));
      const std::vector<Ev> got = order_events(events());
      const std::string log = test::log_lines();
      EXPECT_TRUE(has_shadow(1));
      if (r.outcome == kUnknown) {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(::quovix::test::count_of(log, "cancel of order " + cid(1) + " outcome unknown"), 1u)
            << log;
        EXPECT_EQ(venue->order_counters().reconcile_requests, before.reconcile_requests + 1);
      } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, 8);
        EXPECT_EQ(got[0].client, 1u);
        EXPECT_EQ(got[0].venue_code, r.code);
        EXPECT_EQ(event_text(got[0]), text);
        const bool gone = r.outcome == kGone || r.outcome == kGoneCanceled;
        EXPECT_EQ(got[0].reason == static_cast<int>(RejectReason::VenueUnknownOrder), gone);
        EXPECT_EQ(got[0].bytes[73], r.outcome == kGone ? kRejectOutcomeOpen : 0);
        if (r.outcome == kGone) {
          EXPECT_EQ(venue->order_counters().reconcile_requests, before.reconcile_requests + 1);
        }
      }
      EXPECT_EQ(venue->order_counters().rate_limited,
                before.rate_limited + (r.outcome == kRateLimited ? 1 : 0));
      EXPECT_EQ(venue->venue_halted(), r.outcome == kFatal);
    }
  }
}

}  // namespace
}  // namespace quovix::venues::binance
