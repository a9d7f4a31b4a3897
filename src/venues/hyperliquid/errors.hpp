#pragma once
// The Hyperliquid error texts: a refused action's or order's English text becomes the
// reject reason the engine is told and the error class that decides what the venue does
// about it (back off, re-read the budget, stop order entry). Phrases are matched anywhere
// in the text with A-Z folded; the first rule that matches decides. Pure: no state, no
// allocation, no log line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"

namespace quovix::venues::hyperliquid {

enum class VenueErrorClass : uint8_t {
  OrderLevel = 0,   // the reject event is all
  Nonce = 1,        // pause the limiter for a second
  RateLimited = 2,  // pause for ten seconds and read the address budget again
  Reconcile = 4,    // not produced by the classifier; other callers use it
  InvalidAsset = 5,
  HardStop = 6,  // not produced by the classifier; other callers use it
  Fatal = 7,     // account or signing: stop order entry and kill the venue
};

// Packed as bits 0-7 the RejectReason, bits 8-15 the VenueErrorClass, bit 16 set when a
// rule matched. An empty text, or one no rule matches, is VenueReject, class OrderLevel,
// with bit 16 clear.
uint32_t classify_venue_error(std::size_t length, const char* text) noexcept;
inline uint32_t classify_venue_error(std::string_view text) noexcept {
  return classify_venue_error(text.size(), text.data());
}

inline constexpr uint32_t kVenueErrorMatched = uint32_t{1} << 16;

constexpr RejectReason venue_error_reason(uint32_t packed) noexcept {
  return static_cast<RejectReason>(packed & 0xFF);
}
constexpr VenueErrorClass venue_error_class(uint32_t packed) noexcept {
  return static_cast<VenueErrorClass>((packed >> 8) & 0xFF);
}
constexpr bool venue_error_matched(uint32_t packed) noexcept {
  return (packed & kVenueErrorMatched) != 0;
}

}  // namespace quovix::venues::hyperliquid
