// The Hyperliquid error-text rules: every rule with each of its phrases, the cases where
// rule order decides, letter case, and the texts no rule matches.

#include "venues/hyperliquid/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quovix::venues::hyperliquid {
namespace {

using R = RejectReason;
using C = VenueErrorClass;

struct Case {
  std::string_view text;
  R reason;
  C cls;
  bool matched;
};

void expect_case(const Case& c) {
  SCOPED_TRACE(std::string(c.text));
  const uint32_t packed = classify_venue_error(c.text);
  EXPECT_EQ(venue_error_reason(packed), c.reason);
  EXPECT_EQ(venue_error_class(packed), c.cls);
  EXPECT_EQ(venue_error_matched(packed), c.matched);
  // The packing is fixed: reason in bits 0-7, class in 8-15, the match bit 16, nothing else.
  EXPECT_EQ(packed, static_cast<uint32_t>(c.reason) | (static_cast<uint32_t>(c.cls) << 8) |
                        (c.matched ? 0x10000u : 0u));
  EXPECT_EQ(classify_venue_error(c.text.size(), c.text.data()), packed);
}

TEST(HyperliquidErrors, EveryRule) {
  const Case cases[] = {
      {"User or API Wallet 0xabc does not exist.", R::VenueReject, C::Fatal, true},
      {"Must deposit before performing actions. User: 0xabc", R::VenueReject, C::Fatal, true},
      {"Agent not approved", R::VenueReject, C::Fatal, true},
      {"Invalid signature", R::VenueReject, C::Fatal, true},
      {"Too many cumulative requests sent", R::VenueRateLimit, C::RateLimited, true},
      {"rate limit exceeded", R::VenueRateLimit, C::RateLimited, true},
      {"Invalid nonce: duplicate nonce", R::VenueReject, C::Nonce, true},
      {"Post only order would have immediately matched", R::PostOnlyWouldCross, C::OrderLevel,
       true},
      {"Order could not immediately match against any resting orders. asset=0",
       R::VenueReject, C::OrderLevel, true},
      {"Order must have minimum value of $10.", R::BelowMinNotional, C::OrderLevel, true},
      {"Price must be divisible by tick size.", R::InvalidTick, C::OrderLevel, true},
      {"Invalid price", R::InvalidTick, C::OrderLevel, true},
      {"Invalid size", R::InvalidLot, C::OrderLevel, true},
      {"Order has zero size.", R::InvalidLot, C::OrderLevel, true},
      {"Insufficient spot balance", R::InsufficientBalance, C::OrderLevel, true},
      {"Insufficient margin to place order.", R::InsufficientBalance, C::OrderLevel, true},
      {"Cross margin required", R::InsufficientBalance, C::OrderLevel, true},
      {"Order price cannot be more than 80% away from the reference price", R::PriceCollar,
       C::OrderLevel, true},
      {"Oracle price unavailable", R::PriceCollar, C::OrderLevel, true},
      {"Order was never placed, already canceled, or filled.", R::VenueUnknownOrder,
       C::OrderLevel, true},
      {"Order already canceled", R::VenueUnknownOrder, C::OrderLevel, true},
      {"Order was canceled or filled", R::VenueUnknownOrder, C::OrderLevel, true},
      {"Unknown oid", R::VenueUnknownOrder, C::OrderLevel, true},
      {"Order does not exist.", R::VenueUnknownOrder, C::OrderLevel, true},
      {"Reduce only order would increase position.", R::VenueReject, C::OrderLevel, true},
      {"Cannot increase open interest at cap", R::VenueReject, C::OrderLevel, true},
      {"Exceeds max position size", R::VenueReject, C::OrderLevel, true},
      {"Too many open orders", R::VenueReject, C::OrderLevel, true},
      {"Reached max number of orders", R::VenueReject, C::OrderLevel, true},
      {"Invalid asset 99999", R::InstrumentDisabled, C::InvalidAsset, true},
      {"asset is invalid", R::InstrumentDisabled, C::InvalidAsset, true},
  };
  for (const Case& c : cases) expect_case(c);
}

TEST(HyperliquidErrors, OrderCaseAndMisses) {
  const Case cases[] = {
      // "too many" with "request" anywhere, in any case, is a rate limit; without it the
      // open-order cap.
      {"REQUEST refused: too many open orders", R::VenueRateLimit, C::RateLimited, true},
      {"Too Many open orders", R::VenueReject, C::OrderLevel, true},
      {"too many", R::VenueReject, C::OrderLevel, false},
      {"request", R::VenueReject, C::OrderLevel, false},
      // The earlier rule wins.
      {"Post only order could not immediately match", R::PostOnlyWouldCross, C::OrderLevel,
       true},
      {"Invalid price for asset 3", R::InvalidTick, C::OrderLevel, true},
      {"nonce rate limit", R::VenueRateLimit, C::RateLimited, true},
      {"invalid signature: nonce too low", R::VenueReject, C::Fatal, true},
      {"Insufficient margin, invalid asset", R::InsufficientBalance, C::OrderLevel, true},
      // Only A-Z fold; the phrase must be whole.
      {"NONCE", R::VenueReject, C::Nonce, true},
      {"ratelimit", R::VenueReject, C::OrderLevel, false},
      {"asset", R::VenueReject, C::OrderLevel, false},
      {"invalid", R::VenueReject, C::OrderLevel, false},
      {"", R::VenueReject, C::OrderLevel, false},
      {"something else went wrong", R::VenueReject, C::OrderLevel, false},
      {std::string_view("no\0nce", 6), R::VenueReject, C::OrderLevel, false},
  };
  for (const Case& c : cases) expect_case(c);
}

TEST(HyperliquidErrors, NullEmptyText) {
  const uint32_t packed = classify_venue_error(0, nullptr);
  EXPECT_EQ(venue_error_reason(packed), R::VenueReject);
  EXPECT_FALSE(venue_error_matched(packed));
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
