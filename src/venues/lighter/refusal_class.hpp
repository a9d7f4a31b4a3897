#pragma once
// What a refused Lighter transaction means: the venue's error list by code (each code with
// the page's text), then rules over the message for a code the list does not hold. Pure; no
// allocation, no lock.

#include <cstdint>
#include <span>
#include <string_view>

#include "quovix/core/reasons.hpp"

namespace quovix::venues::lighter {

// What to do about a refused transaction.
struct RefusalClass {
  RejectReason reason = RejectReason::VenueReject;
  uint8_t penalize = 0;       // slow the rate limiter down
  uint8_t refresh_nonce = 0;  // ask the venue for the next nonce
  uint8_t fatal = 0;          // stop order entry for good
  uint8_t unknown_order = 0;  // a cancel of an order the venue does not know
  uint8_t known = 0;          // a documented code or a text a rule reads; else a write so
                              // answered may have been carried out
};

enum class LtError : uint8_t {
  Refused,    // this transaction is refused
  Nonce,      // refused, and the nonce is not the venue's: ask for it
  Fatal,      // the account or key cannot trade: every transaction would be refused
  RateLimit,  // a limit of requests or orders: cool down
  Balance,    // refused for margin or balance
  Gone,       // the order is not active (canceled or filled)
  Unknown,    // the venue's own failure: taken or not, only a round tells
};

struct LtDocumentedError {
  int32_t code;
  LtError what;
  std::string_view text;  // the page's
};

// Ascending by code.
std::span<const LtDocumentedError> documented_errors() noexcept;
const LtDocumentedError* find_documented_error(int64_t code) noexcept;

// A listed code decides by its class whatever the message says (Unknown stays unknown).
// Otherwise the code 429 and the message with A-Z folded; the first rule that matches
// decides (and makes the refusal known):
//   code 429; "too many", "rate limit"; "quota"                VenueRateLimit, penalize
//   "nonce"                                                    VenueReject, refresh nonce
//   "account not found", "signature", "api key", "pubkey",
//     "invalid auth"                                           VenueReject, fatal
//   "post only", "post-only"                                   PostOnlyWouldCross
//   "margin", "balance", "collateral"                          InsufficientBalance
//   "not found", "does not exist", "order is not", "no order"  VenueUnknownOrder, unknown
//   "min" with "amount" or "quote"                             BelowMinNotional
//   anything else                                              unknown outcome (known 0)
RefusalClass classify_refusal(int64_t code, std::string_view message) noexcept;

}  // namespace quovix::venues::lighter
