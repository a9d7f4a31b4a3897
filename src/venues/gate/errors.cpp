#include "venues/gate/errors.hpp"

#include "quovix/venues/text/nocase_match.hpp"

namespace quovix::venues::gate {
namespace {

using R = RejectReason;
using C = ErrorClass;

struct LabelRow {
  std::string_view label;
  R reason;
  C cls;
};

// A linear scan: the reply path sees a reject rarely.
constexpr LabelRow kLabels[] = {
    {"IP_FORBIDDEN", R::VenueReject, C::Fatal},
    {"INVALID_CREDENTIALS", R::VenueReject, C::Fatal},
    {"MISSING_REQUIRED_HEADER", R::VenueReject, C::Fatal},
    {"INVALID_KEY", R::VenueReject, C::Fatal},
    {"ACCOUNT_LOCKED", R::VenueReject, C::Fatal},
    {"USER_NOT_FOUND", R::VenueReject, C::Fatal},
    {"READ_ONLY", R::VenueReject, C::Fatal},
    {"FORBIDDEN", R::VenueReject, C::Fatal},
    {"INVALID_SIGNATURE", R::VenueReject, C::Fatal},
    {"POSITION_DUAL_MODE", R::VenueReject, C::Fatal},
    {"REQUEST_EXPIRED", R::VenueReject, C::ClockSkew},
    // An order_place on a trade stream whose login the venue no longer holds ("Not login").
    {"AUTHENTICATION_FAILED", R::VenueReject, C::TradeLogin},
    {"SERVER_TIMEOUT", R::VenueReject, C::ServerError},
    {"INTERNAL", R::VenueReject, C::ServerError},
    {"INTERNAL_SERVER_ERROR", R::VenueReject, C::ServerError},
    {"SERVER_ERROR", R::VenueReject, C::ServerError},
    // Listed among the server errors ("Server is too busy at the moment"): the order may
    // have been taken.
    {"TOO_BUSY", R::VenueReject, C::ServerError},
    {"TOO_MANY_REQUESTS", R::VenueRateLimit, C::RateLimited},
    {"TOO_FAST", R::VenueRateLimit, C::RateLimited},
    // Not working any more, filled or cancelled: a reconcile round gives its real state.
    {"ORDER_NOT_FOUND", R::VenueUnknownOrder, C::UnknownOrder},
    {"ORDER_NOT_OWNED", R::VenueUnknownOrder, C::UnknownOrder},
    {"CLIENT_ID_NOT_FOUND", R::VenueUnknownOrder, C::UnknownOrder},
    {"ORDER_FINISHED", R::VenueUnknownOrder, C::UnknownOrder},
    {"ORDER_CLOSED", R::VenueUnknownOrder, C::UnknownOrder},
    {"ORDER_CANCELLED", R::VenueUnknownOrder, C::UnknownOrder},
    {"CONTRACT_NOT_FOUND", R::InstrumentDisabled, C::ContractRule},
    {"CONTRACT_IN_DELISTING", R::InstrumentDisabled, C::ContractRule},
    {"INVALID_CURRENCY_PAIR", R::InstrumentDisabled, C::ContractRule},
    {"FUTURES_BALANCE_NOT_ENOUGH", R::InsufficientBalance, C::Reject},
    {"MARGIN_BALANCE_NOT_ENOUGH", R::InsufficientBalance, C::Reject},
    {"BALANCE_NOT_ENOUGH", R::InsufficientBalance, C::Reject},
    {"INSUFFICIENT_AVAILABLE", R::InsufficientBalance, C::Reject},
    {"POC_FILL_IMMEDIATELY", R::PostOnlyWouldCross, C::Reject},
    {"ORDER_POC_IMMEDIATE", R::PostOnlyWouldCross, C::Reject},
    {"AMOUNT_TOO_LITTLE", R::InvalidLot, C::Reject},
    {"QUANTITY_NOT_ENOUGH", R::InvalidLot, C::Reject},
    {"SIZE_TOO_SMALL", R::InvalidLot, C::Reject},
    {"AMOUNT_TOO_MUCH", R::MaxOrderQty, C::Reject},
    {"SIZE_TOO_LARGE", R::MaxOrderQty, C::Reject},
    {"PRICE_TOO_DEVIATED", R::PriceCollar, C::Reject},
    {"PRICE_OVER_LIQUIDATION", R::PriceCollar, C::Reject},
    {"PRICE_OVER_BANKRUPT", R::PriceCollar, C::Reject},
    // The id is taken already, maybe by this very order.
    {"ORDER_EXISTS", R::DuplicateId, C::OutcomeUnknown},
    {"DUPLICATE_REQUEST", R::DuplicateId, C::OutcomeUnknown},
    {"REPEATED_CREATION", R::DuplicateId, C::OutcomeUnknown},
    {"SUB_ACCOUNT_LOCKED", R::VenueReject, C::Fatal},
    {"ACCOUNT_EXCEPTION", R::VenueReject, C::Fatal},
    // Plain refusals of the venue's list (https://www.gate.io/docs/developers/apiv4/en/
    // #label-list; ccxt 4.5's table for the last few). TOO_MANY_ORDERS is an open-order cap,
    // not a rate limit.
    {"TOO_MANY_ORDERS", R::VenueReject, C::Reject},
    {"INCREASE_POSITION", R::VenueReject, C::Reject},
    {"POSITION_IN_CLOSE", R::VenueReject, C::Reject},
    {"AMEND_WITH_STOP", R::VenueReject, C::Reject},
    {"POSITION_HOLDING", R::VenueReject, C::Reject},
    {"INVALID_PARAM_VALUE", R::VenueReject, C::Reject},
    {"RISK_LIMIT_EXCEEDED", R::VenueReject, C::Reject},
    {"REDUCE_EXCEEDED", R::VenueReject, C::Reject},
    {"POSITION_EMPTY", R::VenueReject, C::Reject},
    {"ORDER_PENDING", R::VenueReject, C::Reject},
    {"MISSING_REQUIRED_PARAM", R::VenueReject, C::Reject},
    {"LIQUIDATE_IMMEDIATELY", R::VenueReject, C::Reject},
    {"POSITION_IN_LIQUIDATION", R::VenueReject, C::Reject},
    {"ORDER_FOK", R::VenueReject, C::Reject},
    {"NO_CHANGE", R::VenueReject, C::Reject},
    {"INVALID_CLIENT_ORDER_ID", R::VenueReject, C::Reject},
    {"INVALID_ARGUMENT", R::VenueReject, C::Reject},
    {"TRADE_RESTRICTED", R::VenueReject, C::Reject},
    {"INVALID_PROTOCOL", R::VenueReject, C::Reject},
    {"INVALID_REQUEST_BODY", R::VenueReject, C::Reject},
    {"BAD_REQUEST", R::VenueReject, C::Reject},
    {"INVALID_CONTENT_TYPE", R::VenueReject, C::Reject},
    {"NOT_ACCEPTABLE", R::VenueReject, C::Reject},
    {"METHOD_NOT_ALLOWED", R::VenueReject, C::Reject},
    {"NOT_FOUND", R::VenueReject, C::Reject},
    {"SUB_ACCOUNT_NOT_FOUND", R::VenueReject, C::Reject},
    {"MARGIN_BALANCE_EXCEPTION", R::VenueReject, C::Reject},
    {"MARGIN_TRANSFER_FAILED", R::VenueReject, C::Reject},
    {"TOO_MUCH_FUTURES_AVAILABLE", R::VenueReject, C::Reject},
    {"SUB_ACCOUNT_TRANSFER_FAILED", R::VenueReject, C::Reject},
    {"ADDRESS_NOT_USED", R::VenueReject, C::Reject},
    {"WITHDRAWAL_OVER_LIMIT", R::VenueReject, C::Reject},
    {"API_WITHDRAW_DISABLED", R::VenueReject, C::Reject},
    {"INVALID_WITHDRAW_ID", R::VenueReject, C::Reject},
    {"INVALID_WITHDRAW_CANCEL_STATUS", R::VenueReject, C::Reject},
    {"INVALID_CURRENCY", R::VenueReject, C::Reject},
    {"MARGIN_NOT_SUPPORTED", R::VenueReject, C::Reject},
    {"LOAN_NOT_FOUND", R::VenueReject, C::Reject},
    {"LOAN_RECORD_NOT_FOUND", R::VenueReject, C::Reject},
    {"NO_MATCHED_LOAN", R::VenueReject, C::Reject},
    {"NOT_MERGEABLE", R::VenueReject, C::Reject},
    {"REPAY_TOO_MUCH", R::VenueReject, C::Reject},
    {"TOO_MANY_CURRENCY_PAIRS", R::VenueReject, C::Reject},
    {"MIXED_ACCOUNT_TYPE", R::VenueReject, C::Reject},
    {"AUTO_BORROW_TOO_MUCH", R::VenueReject, C::Reject},
    {"FOK_NOT_FILL", R::VenueReject, C::Reject},
    {"INITIAL_MARGIN_TOO_LOW", R::VenueReject, C::Reject},
    {"NO_MERGEABLE_ORDERS", R::VenueReject, C::Reject},
    {"ORDER_BOOK_NOT_FOUND", R::VenueReject, C::Reject},
    {"FAILED_RETRIEVE_ASSETS", R::VenueReject, C::Reject},
    {"CANCEL_FAIL", R::VenueReject, C::Reject},
    {"CONTRACT_NO_COUNTER", R::VenueReject, C::Reject},
    {"LEVERAGE_TOO_HIGH", R::VenueReject, C::Reject},
    {"LEVERAGE_TOO_LOW", R::VenueReject, C::Reject},
    {"POSITION_CROSS_MARGIN", R::VenueReject, C::Reject},
    {"REMOVE_TOO_MUCH", R::VenueReject, C::Reject},
    {"RISK_LIMIT_NOT_MULTIPLE", R::VenueReject, C::Reject},
    {"RISK_LIMIT_TOO_HIGH", R::VenueReject, C::Reject},
    {"RISK_LIMIT_TOO_lOW", R::VenueReject, C::Reject},  // the page's own spelling
    {"RISK_LIMIT_TOO_LOW", R::VenueReject, C::Reject},
    {"POSITION_NOT_FOUND", R::VenueReject, C::Reject},
    {"CROSS_ACCOUNT_NOT_FOUND", R::VenueReject, C::Reject},
    {"AUTO_TRIGGER_PRICE_LESS_LAST", R::VenueReject, C::Reject},
    {"AUTO_TRIGGER_PRICE_GREATE_LAST", R::VenueReject, C::Reject},
    {"USER_LOAN_EXCEEDED", R::VenueReject, C::Reject},
    {"PRICE_THRESHOLD_EXCEEDED", R::PriceCollar, C::Reject},
    // The adapter's own labels of replies that carried none (an error object without a
    // label, no body, no readable body): the caller has kept the unknown outcomes apart.
    {"UNKNOWN", R::VenueReject, C::Reject},
    {"TRANSPORT", R::VenueReject, C::Reject},
    {"UNPARSEABLE", R::VenueReject, C::Reject},
    {"HTTP", R::VenueReject, C::Reject},
};

}  // namespace

RejectVerdict classify_reject(std::string_view label, std::string_view message) noexcept {
  if (label.empty()) return {R::None, C::Reject};
  if (label == "INVALID_PRECISION") {
    // The venue uses one label for both steps; only the message tells them apart.
    return {contains_nocase(message, "price") ? R::InvalidTick : R::InvalidLot, C::Reject};
  }
  for (const LabelRow& row : kLabels) {
    if (row.label == label) return {row.reason, row.cls};
  }
  // A label the venue does not list: whether the write was carried out is not known.
  return {R::VenueReject, C::OutcomeUnknown};
}

}  // namespace quovix::venues::gate
