#include "quovix/venues/gate/errors.hpp"

#include "quovix/venues/venue_text.hpp"

namespace quovix::venues::gate {
namespace {

using R = RejectReason;
using C = ErrorClass;

struct LabelRow {
  std::string_view label;
  R reason;
  C cls;
};

// A linear scan: the table is short and the reply path sees a reject rarely.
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
    {"TOO_BUSY", R::VenueRateLimit, C::RateLimited},
    {"TOO_MANY_REQUESTS", R::VenueRateLimit, C::RateLimited},
    {"TOO_FAST", R::VenueRateLimit, C::RateLimited},
    {"ORDER_NOT_FOUND", R::VenueUnknownOrder, C::UnknownOrder},
    {"ORDER_NOT_OWNED", R::VenueUnknownOrder, C::UnknownOrder},
    {"CLIENT_ID_NOT_FOUND", R::VenueUnknownOrder, C::UnknownOrder},
    // Already gone: the same reason, but nothing to reconcile.
    {"ORDER_FINISHED", R::VenueUnknownOrder, C::Reject},
    {"ORDER_CLOSED", R::VenueUnknownOrder, C::Reject},
    {"ORDER_CANCELLED", R::VenueUnknownOrder, C::Reject},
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
    {"ORDER_EXISTS", R::DuplicateId, C::Reject},
    {"DUPLICATE_REQUEST", R::DuplicateId, C::Reject},
    {"REPEATED_CREATION", R::DuplicateId, C::Reject},
    // Named so the table lists every label the venue is known to send; the result is that
    // of an unknown label. TOO_MANY_ORDERS is an open-order cap, not a rate limit.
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
  return {R::VenueReject, C::Reject};
}

}  // namespace quovix::venues::gate
