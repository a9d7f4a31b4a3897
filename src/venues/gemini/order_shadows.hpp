#pragma once
// The venue's record of every order it sent and has not yet forgotten: 8,192 slots of open
// addressing keyed by client order id, taking a new id only while fewer than 7,168 are
// live. Order entry inserts; the order socket's acks fill the venue order id, its cancels,
// rejects and final fills erase. Venue thread only; nothing allocates after construction,
// locks or throws.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/venues/orders/shadow_table.hpp"

namespace quovix::venues::gemini {

// Gemini's order ids are decimal numbers of up to 20 digits; 24 leaves room.
inline constexpr std::size_t kShadowVenueIdMax = 24;

struct OrderShadow {
  uint64_t key = 0;  // client order id
  uint32_t instrument = 0;
  uint8_t side = 0;                 // 0 buy, 1 sell
  uint8_t cancel_pending = 0;       // a cancel waits for the venue order id
  uint8_t session_cancel_wait = 0;  // a cancel waits for the lost session's cancel/session
  uint64_t sequence = 0;            // the OrderMarks sequence when the order was sent
  char venue_order_id[kShadowVenueIdMax] = {};
  uint8_t venue_order_id_len = 0;  // 0 until the venue names the order
  uint8_t used = 0;

  std::string_view venue_id() const noexcept { return {venue_order_id, venue_order_id_len}; }
  // The first 24 characters of id.
  void set_venue_id(std::string_view id) noexcept {
    const std::size_t n = id.size() < kShadowVenueIdMax ? id.size() : kShadowVenueIdMax;
    for (std::size_t i = 0; i < kShadowVenueIdMax; ++i) venue_order_id[i] = i < n ? id[i] : '\0';
    venue_order_id_len = static_cast<uint8_t>(n);
  }
};

using OrderShadowTable = ShadowTable<OrderShadow>;

}  // namespace quovix::venues::gemini
