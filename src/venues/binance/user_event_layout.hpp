/*
 * Overlays fixed 128-byte structs on position, acknowledgement, cancellation and status events,
 * and writes the receipt stamp by raw offset. Both structs lay out their first 64 bytes alike, so
 * stamp_receipt need not know the event type. The static asserts tie the fields to the shared
 * offset constants, so a moved field stops the build instead of silently shifting data.
 */
#pragma once
// Layouts of the 128-byte user-stream events that have no engine header of their own,
// with the receipt stamp every user-stream event carries.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quovix/core/events.hpp"
#include "quovix/venues/binance/user_events.hpp"
#include "quovix/venues/venue_events.hpp"

namespace quovix::venues::binance {

inline constexpr int64_t kNsPerMs = 1'000'000;

// Type 11.
struct PositionEvent {
  EventHeader header;
  uint8_t zero0[20];
  int64_t venue_ns;
  int64_t wall_ns;
  uint64_t tsc;
  uint8_t zero1[8];
  int64_t qty;
  int64_t avg_price;
  uint8_t zero2[48];
};
static_assert(sizeof(PositionEvent) == kEventBytes);
static_assert(offsetof(PositionEvent, venue_ns) == kVenueTimeAt);
// stamp_receipt writes to these two offsets as bare numbers, so they are pinned here; OrderEvent
// begins with the same fields.
static_assert(offsetof(PositionEvent, wall_ns) == 40 && offsetof(PositionEvent, tsc) == 48);
static_assert(offsetof(PositionEvent, qty) == kPositionQtyAt);
static_assert(offsetof(PositionEvent, avg_price) == kPositionPriceAt);

// Types 5, 7 and 10.
struct OrderEvent {
  EventHeader header;
  uint8_t zero0[20];
  int64_t venue_ns;
  int64_t wall_ns;
  uint64_t tsc;
  uint8_t zero1[8];
  uint64_t client_order_id;
  uint8_t venue_order_id[40];
  uint8_t venue_order_id_len;
  uint8_t replaced;
  uint8_t zero2[6];
  int64_t cumulative;
};
static_assert(sizeof(OrderEvent) == kEventBytes);
static_assert(offsetof(OrderEvent, venue_ns) == kVenueTimeAt);
static_assert(offsetof(OrderEvent, client_order_id) == kAckClientIdAt);
static_assert(offsetof(OrderEvent, venue_order_id) == kAckVenueIdAt);
static_assert(offsetof(OrderEvent, venue_order_id_len) == kAckVenueIdLenAt);
static_assert(offsetof(OrderEvent, replaced) == kAckAmendAt);
static_assert(offsetof(OrderEvent, cumulative) == kOrderCumulativeAt);
// One quantity field can serve both meanings only while the two constants name the same offset.
static_assert(kOrderCumulativeAt == kCanceledLateQtyAt);

// The caller's receive time at 40 and TSC at 48 of any event.
inline void stamp_receipt(void* event, int64_t receive_ns, uint64_t receive_tsc) noexcept {
  // Copying bytes lets event be a raw buffer of any alignment; its first 56 bytes must be
  // writable.
  auto* bytes = static_cast<uint8_t*>(event);
  std::memcpy(bytes + 40, &receive_ns, sizeof receive_ns);
  std::memcpy(bytes + 48, &receive_tsc, sizeof receive_tsc);
}

}  // namespace quovix::venues::binance
