#include "venues/hyperliquid/errors.hpp"

#include <initializer_list>

#include "quovix/venues/text/nocase_match.hpp"

namespace quovix::venues::hyperliquid {
namespace {

using ER = RejectReason;
using EC = VenueErrorClass;

// A rule matches when the text holds any phrase of `any` and, if `also` is set, that
// phrase too.
struct ErrorRule {
  std::initializer_list<std::string_view> any;
  std::string_view also;
  ER reason;
  EC cls;
};

constexpr uint32_t error_pack(ER reason, EC cls, bool matched) noexcept {
  return static_cast<uint32_t>(reason) | (static_cast<uint32_t>(cls) << 8) |
         (matched ? kVenueErrorMatched : 0);
}

// Tried in order, the first match decides: the account and signing faults first, since
// they stop order entry whatever else the text says; the rate limits before "nonce"; the
// post-only refusal before the immediate-or-cancel miss; and "asset" + "invalid" last, so
// a price or size fault on an asset keeps its own reason.
const ErrorRule kErrorRules[] = {
    {{"api wallet"}, {}, ER::VenueReject, EC::Fatal},
    {{"must deposit"}, {}, ER::VenueReject, EC::Fatal},
    {{"not approved"}, {}, ER::VenueReject, EC::Fatal},
    {{"invalid signature"}, {}, ER::VenueReject, EC::Fatal},
    {{"too many"}, "request", ER::VenueRateLimit, EC::RateLimited},
    {{"rate limit"}, {}, ER::VenueRateLimit, EC::RateLimited},
    {{"nonce"}, {}, ER::VenueReject, EC::Nonce},
    {{"post only"}, {}, ER::PostOnlyWouldCross, EC::OrderLevel},
    {{"could not immediately match"}, {}, ER::VenueReject, EC::OrderLevel},
    {{"minimum value"}, {}, ER::BelowMinNotional, EC::OrderLevel},
    {{"tick size", "invalid price"}, {}, ER::InvalidTick, EC::OrderLevel},
    {{"invalid size", "zero size"}, {}, ER::InvalidLot, EC::OrderLevel},
    {{"exceed margin tier limit"}, {}, ER::MaxPosition, EC::OrderLevel},
    {{"insufficient", "margin"}, {}, ER::InsufficientBalance, EC::OrderLevel},
    {{"away from the reference price", "oracle"}, {}, ER::PriceCollar, EC::OrderLevel},
    {{"never placed", "already canceled", "canceled or filled"},
     {},
     ER::VenueUnknownOrder,
     EC::OrderLevel},
    {{"unknown oid", "order does not exist"}, {}, ER::VenueUnknownOrder, EC::OrderLevel},
    {{"reduce only", "open interest", "max position", "too many open orders",
      "max number of orders", "invalid tp/sl price", "no liquidity available"},
     {},
     ER::VenueReject,
     EC::OrderLevel},
    {{"asset"}, "invalid", ER::InstrumentDisabled, EC::InvalidAsset},
};

bool error_rule_matches(const ErrorRule& r, std::string_view text) noexcept {
  if (!r.also.empty() && !contains_nocase(text, r.also)) return false;
  for (const std::string_view phrase : r.any) {
    if (contains_nocase(text, phrase)) return true;
  }
  return false;
}

}  // namespace

uint32_t classify_venue_error(std::size_t length, const char* text) noexcept {
  const std::string_view t(text, length);
  if (!t.empty()) {
    for (const ErrorRule& r : kErrorRules) {
      if (error_rule_matches(r, t)) return error_pack(r.reason, r.cls, true);
    }
  }
  return error_pack(ER::VenueReject, EC::OrderLevel, false);
}

}  // namespace quovix::venues::hyperliquid
