// Every label of the venue's error list, answered to a new order, a cancel and an amend over
// REST and over the trade WebSocket, booked as the list says it must be: a refusal, an unknown
// outcome, a rate limit, an order already gone, a fatal stop, a clock resync or a new login of the
// trade stream.
//
// The list is https://www.gate.io/docs/developers/apiv4/en/#label-list, sections "Request
// parameter or format related", "Authentication related", "Wallet related", "Spot and
// margin trading related", "Futures related" and "Server errors", each label with its
// meaning verbatim (a label in two sections is listed twice). The collateral loan,
// portfolio and earn sections answer requests this system never makes. Where the page is
// silent, ccxt 4.5's gate exception table (npm ccxt, describe().exceptions.exact) names the
// label; its text is then ccxt's class.
//
// The labels come under status 400 here: the label, not the status, decides (a 5xx is an
// unknown outcome whatever its label).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/events.hpp"
#include "venues/gate/gate_order_rig.hpp"

namespace quovix::venues::gate::test {
namespace {

enum Section : uint8_t { kRequest, kAuthentication, kWallet, kSpot, kFutures, kServer, kCcxt };

enum Outcome : uint8_t {
  kRefused,      // reject (cancel reject) with the venue's message
  kUnknown,      // no event, every shadow kept, WARN, a reconcile round
  kRateLimited,  // refused, and order entry cools down
  kGone,         // a cancel closes by the order's real state: held open, a round asked
  kFatal,        // refused, ERROR naming the label, order entry off, the venue killed
  kClock,        // refused, and the venue clock measured again
  kRelogin,      // refused, and the trade stream logs in again
};

struct Documented {
  Section section;
  const char* label;
  const char* text;
  Outcome outcome;
};

constexpr Documented kGateLabels[] = {
    {kRequest, "INVALID_PARAM_VALUE", "Invalid parameter value", kRefused},
    {kRequest, "INVALID_PROTOCOL", "Invalid parameter value", kRefused},
    {kRequest, "INVALID_ARGUMENT", "Invalid argument", kRefused},
    {kRequest, "INVALID_REQUEST_BODY", "Invalid request body", kRefused},
    {kRequest, "MISSING_REQUIRED_PARAM", "Missing required parameter", kRefused},
    {kRequest, "BAD_REQUEST", "Invalid request", kRefused},
    {kRequest, "INVALID_CONTENT_TYPE", "Invalid `Content-Type` header", kRefused},
    {kRequest, "NOT_ACCEPTABLE", "Invalid `Accept-` Header", kRefused},
    {kRequest, "METHOD_NOT_ALLOWED", "Request method is not allowed", kRefused},
    {kRequest, "NOT_FOUND", "Request URL not exists", kRefused},
    {kAuthentication, "INVALID_CREDENTIALS", "Invalid credentials provided", kFatal},
    {kAuthentication, "INVALID_KEY", "Invalid API Key", kFatal},
    {kAuthentication, "IP_FORBIDDEN", "Request IP not in whitelist", kFatal},
    {kAuthentication, "READ_ONLY", "API key is read-only", kFatal},
    {kAuthentication, "INVALID_SIGNATURE", "Invalid signature", kFatal},
    {kAuthentication, "MISSING_REQUIRED_HEADER", "Missing required authentication header", kFatal},
    {kAuthentication, "REQUEST_EXPIRED", "Request `Timestamp` is far from the server time", kClock},
    {kAuthentication, "ACCOUNT_LOCKED", "Account is locked", kFatal},
    {kAuthentication, "FORBIDDEN", "Account has no permission to request operation", kFatal},
    {kWallet, "SUB_ACCOUNT_NOT_FOUND", "Sub account not found", kRefused},
    {kWallet, "SUB_ACCOUNT_LOCKED", "Sub account is locked", kFatal},
    {kWallet, "MARGIN_BALANCE_EXCEPTION", "Abnormal margin account", kRefused},
    {kWallet, "MARGIN_TRANSFER_FAILED", "Failed to transfer with margin account", kRefused},
    {kWallet, "TOO_MUCH_FUTURES_AVAILABLE", "Futures balance exceeds max allowed", kRefused},
    {kWallet, "FUTURES_BALANCE_NOT_ENOUGH", "Futures balance not enough", kRefused},
    {kWallet, "ACCOUNT_EXCEPTION", "Abnormal account", kFatal},
    {kWallet, "SUB_ACCOUNT_TRANSFER_FAILED", "Failed to transfer with sub account", kRefused},
    {kWallet, "ADDRESS_NOT_USED", "Address never being used in web console", kRefused},
    {kWallet, "TOO_FAST", "Withdrawing request exceeds frequency limit", kRateLimited},
    {kWallet, "WITHDRAWAL_OVER_LIMIT", "Withdrawal limit exceeded", kRefused},
    {kWallet, "API_WITHDRAW_DISABLED", "API withdrawal operation is disabled temporarily",
     kRefused},
    {kWallet, "INVALID_WITHDRAW_ID", "Invalid withdraw ID", kRefused},
    {kWallet, "INVALID_WITHDRAW_CANCEL_STATUS",
     "Cancelling withdrawal not allowed with current status", kRefused},
    {kWallet, "DUPLICATE_REQUEST", "Duplicate request", kUnknown},
    {kWallet, "ORDER_EXISTS", "Order already exists, do not resubmit", kUnknown},
    {kWallet, "INVALID_CLIENT_ORDER_ID", "The client_order_id is invalid", kRefused},
    {kSpot, "INVALID_PRECISION", "Invalid precision", kRefused},
    {kSpot, "INVALID_CURRENCY", "Invalid currency", kRefused},
    {kSpot, "INVALID_CURRENCY_PAIR", "Invalid currency pair", kRefused},
    {kSpot, "POC_FILL_IMMEDIATELY", "Order would match and take immediately so it's cancelled",
     kRefused},
    {kSpot, "ORDER_NOT_FOUND", "Order not found", kGone},
    {kSpot, "ORDER_CLOSED", "Order already closed", kGone},
    {kSpot, "ORDER_CANCELLED", "Order already cancelled", kGone},
    {kSpot, "QUANTITY_NOT_ENOUGH", "Amount is not enough", kRefused},
    {kSpot, "BALANCE_NOT_ENOUGH", "Balance is not enough", kRefused},
    {kSpot, "MARGIN_NOT_SUPPORTED", "Request currency pair doesn't provide margin trading",
     kRefused},
    {kSpot, "MARGIN_BALANCE_NOT_ENOUGH", "Margin balance is not enough", kRefused},
    {kSpot, "AMOUNT_TOO_LITTLE", "Amount does not reach minimum required", kRefused},
    {kSpot, "AMOUNT_TOO_MUCH", "Amount exceeds maximum allowed", kRefused},
    {kSpot, "REPEATED_CREATION", "Repeated creation", kUnknown},
    {kSpot, "LOAN_NOT_FOUND", "Margin loan is not found", kRefused},
    {kSpot, "LOAN_RECORD_NOT_FOUND", "Margin loan record is not found", kRefused},
    {kSpot, "NO_MATCHED_LOAN", "No loan can match request borrow requirement", kRefused},
    {kSpot, "NOT_MERGEABLE", "Request loans cannot be merged", kRefused},
    {kSpot, "NO_CHANGE", "No change is made", kRefused},
    {kSpot, "REPAY_TOO_MUCH", "Repay more than required", kRefused},
    {kSpot, "TOO_MANY_CURRENCY_PAIRS", "Too many currency pairs in batch orders creation",
     kRefused},
    {kSpot, "TOO_MANY_ORDERS", "Too many orders in one currency pair in batch orders creation",
     kRefused},
    {kSpot, "MIXED_ACCOUNT_TYPE", "More than one account type is used in batch orders creation",
     kRefused},
    {kSpot, "AUTO_BORROW_TOO_MUCH", "Auto borrow exceeds maximum allowed", kRefused},
    {kSpot, "TRADE_RESTRICTED", "Trading is restricted due to high debt ratio", kRefused},
    {kSpot, "FOK_NOT_FILL", "FOK order cannot be filled completely", kRefused},
    {kSpot, "INITIAL_MARGIN_TOO_LOW", "User's total initial margin rate is too low", kRefused},
    {kSpot, "NO_MERGEABLE_ORDERS", "Orders can be merged not found", kRefused},
    {kSpot, "ORDER_BOOK_NOT_FOUND", "Insufficient liquidity", kRefused},
    {kSpot, "FAILED_RETRIEVE_ASSETS", "Failed to retrieve account assets", kRefused},
    {kSpot, "CANCEL_FAIL", "Order cancel failed", kRefused},
    {kFutures, "USER_NOT_FOUND", "User has no futures account", kFatal},
    {kFutures, "CONTRACT_NO_COUNTER", "No counter order found", kRefused},
    {kFutures, "CONTRACT_NOT_FOUND", "Contract not found", kRefused},
    {kFutures, "RISK_LIMIT_EXCEEDED", "Risk limit exceeded", kRefused},
    {kFutures, "INSUFFICIENT_AVAILABLE", "Balance is not enough", kRefused},
    {kFutures, "LIQUIDATE_IMMEDIATELY", "Operation may cause liquidation", kRefused},
    {kFutures, "LEVERAGE_TOO_HIGH", "leverage too high", kRefused},
    {kFutures, "LEVERAGE_TOO_LOW", "leverage too low", kRefused},
    {kFutures, "ORDER_NOT_FOUND", "Order not found", kGone},
    {kFutures, "ORDER_NOT_OWNED", "Order not owned", kGone},
    {kFutures, "ORDER_FINISHED", "Order already finished", kGone},
    {kFutures, "TOO_MANY_ORDERS", "Too many open orders", kRefused},
    {kFutures, "POSITION_CROSS_MARGIN", "margin updating is not allowed in cross margin", kRefused},
    {kFutures, "POSITION_IN_LIQUIDATION", "Position is being liquidated", kRefused},
    {kFutures, "POSITION_IN_CLOSE", "Position is closing", kRefused},
    {kFutures, "POSITION_EMPTY", "Position is empty", kRefused},
    {kFutures, "REMOVE_TOO_MUCH", "Changed margin exceeds allowed", kRefused},
    {kFutures, "RISK_LIMIT_NOT_MULTIPLE", "Risk limit is not a multiple of step", kRefused},
    {kFutures, "RISK_LIMIT_TOO_HIGH", "Risk limit too high", kRefused},
    {kFutures, "RISK_LIMIT_TOO_lOW", "Risk limit too low", kRefused},
    {kFutures, "PRICE_TOO_DEVIATED", "Order price deviates too much from mark price", kRefused},
    {kFutures, "SIZE_TOO_LARGE", "Order size exceeds maximum", kRefused},
    {kFutures, "SIZE_TOO_SMALL", "Order size does not reach minimum", kRefused},
    {kFutures, "PRICE_OVER_LIQUIDATION",
     "Price to increase position can not exceeds liquidation price", kRefused},
    {kFutures, "PRICE_OVER_BANKRUPT", "Price to decrease position cannot exceeds bankrupting price",
     kRefused},
    {kFutures, "ORDER_POC_IMMEDIATE", "POC order will be finished immediately", kRefused},
    {kFutures, "INCREASE_POSITION", "POC order will increase position", kRefused},
    {kFutures, "CONTRACT_IN_DELISTING",
     "Contract is delisting, only reduce-only order or close order is allowed", kRefused},
    {kFutures, "POSITION_NOT_FOUND", "Position not found", kRefused},
    {kFutures, "POSITION_DUAL_MODE", "Operation forbidden in dual-mode", kFatal},
    {kFutures, "ORDER_PENDING", "Operation forbidden with pending orders", kRefused},
    {kFutures, "POSITION_HOLDING", "Operation forbidden with holding position", kRefused},
    {kFutures, "REDUCE_EXCEEDED", "Reduce order would exceed position in dual-mode", kRefused},
    {kFutures, "NO_CHANGE", "No change is made", kRefused},
    {kFutures, "AMEND_WITH_STOP", "Amend forbidden with stop order", kRefused},
    {kFutures, "ORDER_FOK", "Killed for FOK", kRefused},
    {kServer, "INTERNAL", "Internal server error", kUnknown},
    {kServer, "SERVER_ERROR", "Internal server error", kUnknown},
    {kServer, "TOO_BUSY", "Server is too busy at the moment", kUnknown},
    {kCcxt, "AUTHENTICATION_FAILED", "AuthenticationError", kRelogin},
    {kCcxt, "CLIENT_ID_NOT_FOUND", "OrderNotFound", kGone},
    {kCcxt, "TOO_MANY_REQUESTS", "RateLimitExceeded", kRateLimited},
    {kCcxt, "CROSS_ACCOUNT_NOT_FOUND", "ExchangeError", kRefused},
    {kCcxt, "RISK_LIMIT_TOO_LOW", "BadRequest", kRefused},
    {kCcxt, "AUTO_TRIGGER_PRICE_LESS_LAST", "InvalidOrder", kRefused},
    {kCcxt, "AUTO_TRIGGER_PRICE_GREATE_LAST", "InvalidOrder", kRefused},
    {kCcxt, "USER_LOAN_EXCEEDED", "BadRequest", kRefused},
    {kCcxt, "PRICE_THRESHOLD_EXCEEDED", "InvalidOrder", kRefused},
};

// Beyond the list: labels the adapter knows from the venue's replies, and one it does not.
constexpr Documented kOffTheList[] = {
    {kServer, "SERVER_TIMEOUT", "service timeout", kUnknown},
    {kServer, "INTERNAL_SERVER_ERROR", "operation failed, please try again later", kUnknown},
    {kFutures, "A_LABEL_THE_PAGE_DOES_NOT_LIST", "something new", kUnknown},
};

std::string json_text(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

const char* kind_name(int kind) { return kind == 0 ? "new" : kind == 1 ? "cancel" : "amend"; }

class GateErrorTable : public GateOrderRig {
 public:
  const GateUsdtVenue::OrderCounters& counters() const { return venue->order_counters(); }
};

// The req_id of the trade request written last.
std::string last_req_id(const std::vector<std::string>& written) {
  if (written.empty()) return {};
  const std::string& frame = written.back();
  const std::string_view key = R"("req_id":")";
  const std::size_t at = frame.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return frame.substr(from, frame.find('"', from) - from);
}

// A trade channel reply to req_id: its status and channel in the header, then data.
std::string trade_reply(std::string_view req_id, std::string_view status, std::string_view channel,
                        std::string_view data) {
  return R"({"request_id":")" + std::string(req_id) + R"(","ack":false,"header":{"status":")" +
         std::string(status) + R"(","channel":")" + std::string(channel) + R"("},"data":)" +
         std::string(data) + "}";
}

// Over REST, then over the trade WebSocket (its replies take the same booking).
TEST_F(GateErrorTable, EveryListedLabelIsBookedAsThePageSays) {
  std::vector<Documented> all(std::begin(kGateLabels), std::end(kGateLabels));
  all.insert(all.end(), std::begin(kOffTheList), std::end(kOffTheList));
  static constexpr const char* kChannels[] = {"futures.order_place", "futures.order_cancel",
                                              "futures.order_amend"};
  std::size_t booked = 0;
  for (const bool trade_ws : {false, true}) {
    for (const Documented& d : all) {
      for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(std::string(d.label) + " " + d.text + " (" + kind_name(kind) +
                     (trade_ws ? ", trade WebSocket)" : ", REST)"));
        make(rig_order_config());
        if (trade_ws) venue->set_trade_link_for_test(2);
        send(new_order(1));
        const std::string create_id = last_req_id(wire.written);
        if (kind != 0) {
          if (trade_ws) {
            trade_frame(trade_reply(create_id, "200", kChannels[0],
                                    R"({"result":{"id":58,"contract":"BTC_USDT","size":1,)"
                                    R"("left":1,"price":"50000","status":"open",)"
                                    R"("text":"t-qv000000000001"}})"));
          } else {
            ASSERT_EQ(rest.size(), 1u);
            rest[0].reply(rig_http(201, R"({"id":58,"contract":"BTC_USDT","size":1,"left":1,)"
                                        R"("price":"50000","status":"open"})"));
          }
          send(kind == 1 ? cancel(1) : amend(2, 1));
        }
        const std::string req_id = last_req_id(wire.written);
        if (trade_ws) {
          ASSERT_TRUE(rest.empty());
          ASSERT_EQ(wire.written.size(), kind == 0 ? 1u : 2u);
          ASSERT_FALSE(req_id.empty());
        } else {
          ASSERT_EQ(rest.size(), kind == 0 ? 1u : 2u);
        }
        (void)events();
        (void)log();
        const uint64_t asks = counters().reconcile_asks;
        const std::string errs = std::string(R"({"label":")") + d.label + R"(","message":")" +
                                 json_text(d.text) + R"("})";
        if (trade_ws) {
          trade_frame(trade_reply(req_id, "400", kChannels[kind], R"({"errs":)" + errs + "}"));
        } else {
          rest.back().reply(rig_http(400, errs));
        }
        const std::vector<RigOrderEvent> ev = events();
        const std::string logged = log();
        const uint64_t subject = kind == 2 ? 2 : 1;
        const bool asked_round = counters().reconcile_asks > asks;

        if (d.outcome == kUnknown) {
          EXPECT_TRUE(ev.empty());
          EXPECT_TRUE(has_shadow(1));
          if (kind == 2) {
            EXPECT_TRUE(has_shadow(2));
          }
          EXPECT_TRUE(asked_round);
          EXPECT_NE(logged.find("outcome unknown (" + std::string(d.label) + ")"),
                    std::string::npos)
              << logged;
          ++booked;
          continue;
        }
        ASSERT_GE(ev.size(), 1u);
        EXPECT_EQ(ev[0].type, kind == 1 ? 8 : 6);
        EXPECT_EQ(ev[0].client, subject);
        EXPECT_EQ(ev[0].venue_code, 400);
        EXPECT_EQ(ev[0].text, std::string_view(d.text).substr(0, 40));
        EXPECT_EQ(has_shadow(1), kind != 0);
        if (kind == 2) {
          EXPECT_FALSE(has_shadow(2));
        }
        const uint8_t flags = ev[0].bytes[offsetof(RejectEvent, flags)];
        EXPECT_EQ(flags, d.outcome == kGone && kind == 1 ? kRejectOutcomeOpen : 0);
        if (d.outcome == kGone) {
          EXPECT_EQ(ev[0].reason, 68);  // VenueUnknownOrder
          EXPECT_TRUE(asked_round);
        }
        const bool fatal = d.outcome == kFatal;
        EXPECT_EQ(venue->venue_fatal(), fatal);
        EXPECT_EQ(ev.size(), fatal ? 2u : 1u);
        if (fatal) {
          EXPECT_EQ(ev[1].type, 13);  // the venue kill the engine is asked for
          EXPECT_NE(logged.find("gt: fatal venue error (" + std::string(d.label) + " "),
                    std::string::npos)
              << logged;
        }
        const bool rate = d.outcome == kRateLimited;
        EXPECT_EQ(counters().rate_limited, rate ? 1u : 0u);
        EXPECT_EQ(logged.find("gt: rate limited (") != std::string::npos, rate) << logged;
        EXPECT_EQ(venue->clock_resync_wanted(), d.outcome == kClock);
        EXPECT_EQ(logged.find("logging in again") != std::string::npos, d.outcome == kRelogin)
            << logged;
        ++booked;
      }
    }
  }
  EXPECT_EQ(booked, 2 * 3 * all.size());
}

}  // namespace
}  // namespace quovix::venues::gate::test
