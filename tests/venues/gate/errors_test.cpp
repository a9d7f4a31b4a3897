// The Gate error-label table: every listed label with its reason and class, the message
// rule of INVALID_PRECISION, and labels that only look like listed ones.

#include "venues/gate/errors.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace quovix::venues::gate {
namespace {

using R = RejectReason;
using C = ErrorClass;

TEST(GateErrors, ListedLabels) {
  struct Row {
    std::initializer_list<std::string_view> labels;
    R reason;
    C cls;
  };
  const Row rows[] = {
      {{"IP_FORBIDDEN", "INVALID_CREDENTIALS", "MISSING_REQUIRED_HEADER", "INVALID_KEY",
        "ACCOUNT_LOCKED", "USER_NOT_FOUND", "READ_ONLY", "FORBIDDEN", "INVALID_SIGNATURE",
        "POSITION_DUAL_MODE"},
       R::VenueReject,
       C::Fatal},
      {{"REQUEST_EXPIRED"}, R::VenueReject, C::ClockSkew},
      {{"SERVER_TIMEOUT", "INTERNAL", "INTERNAL_SERVER_ERROR", "SERVER_ERROR"},
       R::VenueReject,
       C::ServerError},
      // TOO_BUSY "Server is too busy at the moment" is one of the venue's server errors.
      {{"TOO_BUSY"}, R::VenueReject, C::ServerError},
      {{"TOO_MANY_REQUESTS", "TOO_FAST"}, R::VenueRateLimit, C::RateLimited},
      {{"ORDER_NOT_FOUND", "ORDER_NOT_OWNED", "CLIENT_ID_NOT_FOUND", "ORDER_FINISHED",
        "ORDER_CLOSED", "ORDER_CANCELLED"},
       R::VenueUnknownOrder,
       C::UnknownOrder},
      // ccxt 4.5's gate exception table names these labels; the venue sends
      // AUTHENTICATION_FAILED "Not login" on an order_place of a stream it no longer holds
      // logged in (a captured ccxt.pro frame).
      {{"AUTHENTICATION_FAILED"}, R::VenueReject, C::TradeLogin},
      {{"CONTRACT_NOT_FOUND", "CONTRACT_IN_DELISTING", "INVALID_CURRENCY_PAIR"},
       R::InstrumentDisabled,
       C::ContractRule},
      {{"FUTURES_BALANCE_NOT_ENOUGH", "MARGIN_BALANCE_NOT_ENOUGH", "BALANCE_NOT_ENOUGH",
        "INSUFFICIENT_AVAILABLE"},
       R::InsufficientBalance,
       C::Reject},
      {{"POC_FILL_IMMEDIATELY", "ORDER_POC_IMMEDIATE"}, R::PostOnlyWouldCross, C::Reject},
      {{"AMOUNT_TOO_LITTLE", "QUANTITY_NOT_ENOUGH", "SIZE_TOO_SMALL"}, R::InvalidLot, C::Reject},
      {{"AMOUNT_TOO_MUCH", "SIZE_TOO_LARGE"}, R::MaxOrderQty, C::Reject},
      {{"PRICE_TOO_DEVIATED", "PRICE_OVER_LIQUIDATION", "PRICE_OVER_BANKRUPT"},
       R::PriceCollar,
       C::Reject},
      {{"ORDER_EXISTS", "DUPLICATE_REQUEST", "REPEATED_CREATION"},
       R::DuplicateId,
       C::OutcomeUnknown},
      {{"TOO_MANY_ORDERS", "INCREASE_POSITION", "POSITION_IN_CLOSE", "AMEND_WITH_STOP",
        "POSITION_HOLDING", "INVALID_PARAM_VALUE", "RISK_LIMIT_EXCEEDED", "REDUCE_EXCEEDED",
        "POSITION_EMPTY", "ORDER_PENDING", "MISSING_REQUIRED_PARAM", "LIQUIDATE_IMMEDIATELY",
        "POSITION_IN_LIQUIDATION", "ORDER_FOK", "NO_CHANGE", "INVALID_CLIENT_ORDER_ID",
        "INVALID_ARGUMENT", "TRADE_RESTRICTED"},
       R::VenueReject,
       C::Reject},
  };
  for (const Row& row : rows) {
    for (std::string_view label : row.labels) {
      SCOPED_TRACE(std::string(label));
      // The message is read for INVALID_PRECISION only.
      for (std::string_view message : {std::string_view{}, std::string_view{"price too high"}}) {
        const RejectVerdict v = classify_reject(label, message);
        EXPECT_EQ(v.reason, row.reason);
        EXPECT_EQ(v.cls, row.cls);
      }
    }
  }
}

TEST(GateErrors, MessageAndNearMisses) {
  struct Case {
    std::string_view label;
    std::string_view message;
    R reason;
    C cls;
  };
  const Case cases[] = {
      {"INVALID_PRECISION", "Price precision exceeds tick", R::InvalidTick, C::Reject},
      {"INVALID_PRECISION", "order PRICE is off the grid", R::InvalidTick, C::Reject},
      {"INVALID_PRECISION", "size must be a whole number", R::InvalidLot, C::Reject},
      {"INVALID_PRECISION", "", R::InvalidLot, C::Reject},
      {"INVALID_PRECISION", "pric", R::InvalidLot, C::Reject},
      // Exact comparison: no folding, trimming or prefix match; a label the venue does not
      // list leaves a write's outcome unknown.
      {"order_not_found", "", R::VenueReject, C::OutcomeUnknown},
      {"ORDER_NOT_FOUND ", "", R::VenueReject, C::OutcomeUnknown},
      {" ORDER_NOT_FOUND", "", R::VenueReject, C::OutcomeUnknown},
      {"ORDER_NOT_FOUN", "", R::VenueReject, C::OutcomeUnknown},
      {"TOO_BUSY_", "", R::VenueReject, C::OutcomeUnknown},
      {"invalid_precision", "price", R::VenueReject, C::OutcomeUnknown},
      {"SOMETHING_NEW", "price", R::VenueReject, C::OutcomeUnknown},
      {"", "", R::None, C::Reject},
      {"", "INVALID_SIGNATURE", R::None, C::Reject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " / " + std::string(c.message));
    const RejectVerdict v = classify_reject(c.label, c.message);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.cls, c.cls);
  }
}

}  // namespace
}  // namespace quovix::venues::gate
