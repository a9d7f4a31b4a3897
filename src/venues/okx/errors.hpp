#pragma once
// The OKX error table: every code a reply carries (the top-level "code" or a per-order
// "sCode", -1 for one that could not be read) with its message becomes the reject reason
// the engine is told, the error class that decides what the venue does about it, and
// whether the table knows the code. Pure: no state, no allocation, no log line.

#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"

namespace quovix::venues::okx {

enum class ErrorClass : uint8_t {
  none = 0,
  busy = 1,
  rate_limited = 2,
  clock = 3,
  order_state = 4,
  filter_rule = 5,
  hard_stop = 6,
  fatal = 7,
  // The venue could not say what became of the request (its server, a time-out): a write
  // keeps its shadows and a reconcile round tells.
  unknown = 8,
};

// Packed as byte 0 the RejectReason, byte 1 the ErrorClass, byte 2 known (1) or not.
// Codes the table does not list give VenueReject, class none, not known. For 51000 (a
// parameter error) the message decides: "px" anywhere (any case) is InvalidTick, else
// "sz" anywhere is InvalidLot, else VenueReject.
uint32_t classify_error(int32_t code, std::string_view msg) noexcept;

constexpr RejectReason error_reason(uint32_t packed) noexcept {
  return static_cast<RejectReason>(packed & 0xFF);
}
constexpr ErrorClass error_class(uint32_t packed) noexcept {
  return static_cast<ErrorClass>((packed >> 8) & 0xFF);
}
constexpr bool error_known(uint32_t packed) noexcept { return ((packed >> 16) & 0xFF) != 0; }

}  // namespace quovix::venues::okx
