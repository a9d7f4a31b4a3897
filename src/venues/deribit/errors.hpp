#pragma once
// The Deribit error table: a JSON-RPC error's code (and, for a code the table does not
// list, its message) becomes the reject reason the engine is told and the error class that
// decides what the venue does about it. Pure: no state, no allocation, no log line.

#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"

namespace quovix::venues::deribit {

enum class ErrorClass : uint8_t {
  none = 0,
  busy = 1,          // empty the local order-request bucket
  rate_limited = 2,  // the same, counted and logged
  order_state = 4,   // ask a reconcile of the venue's orders
  instrument_rule = 5,
  fatal = 7,  // stop order entry and ask the engine to kill the venue
  // The venue may have carried the request out: a round tells; as busy. 10001 "error" (a
  // general failure, nothing public said), 10040 "retry", 11031 "other_error", 11094
  // "internal_server_error", 13008 "request_failed" (invalid input or internal failure), 13028
  // "temporarily_unavailable" and 13888 "timed_out", as
  // https://docs.deribit.com/#rpc-error-codes lists them. Every other listed code refused it.
  unknown = 8,
};

struct ErrorVerdict {
  RejectReason reason = RejectReason::None;
  ErrorClass cls = ErrorClass::none;
  bool known = true;  // false: neither the code nor the text is the venue's documented one
};

// A listed code decides alone. Any other is read by its message, ASCII case ignored:
// "post_only_reject", then "too_many_requests", then "not_enough_funds", else VenueReject
// with class none.
ErrorVerdict classify_error(int32_t code, std::string_view message) noexcept;

}  // namespace quovix::venues::deribit
