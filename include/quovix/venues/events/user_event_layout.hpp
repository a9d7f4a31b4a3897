#pragma once
// Layouts of the 128-byte user-stream events that have no engine header of their own,
// with the receipt stamp every user-stream event carries.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/events/venue_events.hpp"

namespace quovix {
struct InstrumentTable;
}  // namespace quovix

namespace quovix::venues {

inline constexpr std::size_t kPositionQtyAt = 64;
inline constexpr std::size_t kPositionPriceAt = 72;
inline constexpr std::size_t kOrderCumulativeAt = 120;  // types 7 and 10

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
static_assert(kOrderCumulativeAt == kCanceledLateQtyAt);

// One execution as the user streams report it.
struct StreamFill {
  uint64_t client_order_id;  // 0: not an order of this system
  int64_t order_id;
  int64_t trade_id;  // below 0: none given
  int64_t price;
  int64_t qty;
  int64_t cumulative;
  int64_t remaining;
  int64_t fee;
  uint8_t side;  // 0 buy, 1 sell
  bool maker;
  FeeAsset fee_asset;
};

// The event's 128 bytes zeroed, then the stamp and the fields of type 5, 7 or 10 (the
// cumulative quantity is 0 for an ack).
void write_order_event(uint8_t* out, EventType type, const StreamStamp& at,
                       uint64_t client_order_id, int64_t order_id, int64_t cumulative,
                       uint8_t replaced) noexcept;
// A type-11 event, zeroed first.
void write_position_event(uint8_t* out, const StreamStamp& at, int64_t qty,
                          int64_t avg_price) noexcept;
// Decimal text of value into a 40-byte field, the rest zeroed, its length in field[40].
void format_order_id(uint8_t* field, int64_t value) noexcept;
// The trade id's decimal text, or without one (below 0) the order id, '-' and the raw
// cumulative quantity; out holds kExecutionIdChars.
inline constexpr std::size_t kExecutionIdChars = 2 * kIntMaxChars + 1;
std::size_t execution_id_text(char* out, int64_t trade_id, int64_t order_id,
                              int64_t cumulative) noexcept;
// The fill event of venue_events.hpp's writer with integer ids: the order id's decimal
// text, and the execution id from execution_id_text (an execution without a trade id
// still gets an id of its own); liquidity maker or taker, flags 0.
void write_fill_event(uint8_t* out, const StreamStamp& at, const StreamFill& fill) noexcept;
// Quote for no fee, no asset or the quote asset (ASCII case ignored), base for the base
// asset, else other.
FeeAsset fee_asset_of(const InstrumentTable& table, uint32_t instrument, std::string_view asset,
                      int64_t fee) noexcept;

// The caller's receive time at 40 and TSC at 48 of any event.
inline void stamp_receipt(void* event, int64_t receive_ns, uint64_t receive_tsc) noexcept {
  auto* bytes = static_cast<uint8_t*>(event);
  std::memcpy(bytes + 40, &receive_ns, sizeof receive_ns);
  std::memcpy(bytes + 48, &receive_tsc, sizeof receive_tsc);
}

}  // namespace quovix::venues
