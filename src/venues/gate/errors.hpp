#pragma once
// The Gate error-label table: a refused request's "label" (and, for INVALID_PRECISION, its
// "message") becomes the reject reason the engine is told and the error class that decides
// what the venue does about it. Pure: no state, no allocation, no log line.

#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"

namespace quovix::venues::gate {

enum class ErrorClass : uint8_t {
  Reject = 0,
  ServerError = 1,   // cool the request limiter down for a second
  RateLimited = 2,   // pause until the venue's reset time
  ClockSkew = 3,     // measure the clock offset again
  // Not working at the venue (not found, filled, cancelled): a reconcile round gives its
  // real state, and a refused cancel is held open until then.
  UnknownOrder = 4,
  ContractRule = 5,
  HardStop = 6,    // not produced by the table; other callers use it
  Fatal = 7,       // stop order entry and the venue
  TradeLogin = 8,  // the trade stream lost its login: log in again, orders over REST meanwhile
  // The venue may have carried the write out (a label it does not list, an id it already
  // holds): no refusal, a reconcile round tells.
  OutcomeUnknown = 10,
};

struct RejectVerdict {
  RejectReason reason = RejectReason::None;
  ErrorClass cls = ErrorClass::Reject;
};
static_assert(sizeof(RejectVerdict) == 2);

// Labels compare exactly, byte for byte. An empty label is (None, Reject); one the table
// does not list is (VenueReject, OutcomeUnknown). INVALID_PRECISION is a tick error when its
// message mentions "price" in any case, else a lot error.
RejectVerdict classify_reject(std::string_view label, std::string_view message) noexcept;

}  // namespace quovix::venues::gate
