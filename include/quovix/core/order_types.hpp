#pragma once
// Order records shared by the engine's order table, senders, risk checks, quote manager,
// lifecycle handlers and store writers. Engine thread only; plain data.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quovix/core/fnv1a.hpp"
#include "quovix/core/object_bytes.hpp"
#include "quovix/core/reasons.hpp"

namespace quovix {

enum class Side : uint8_t { Buy = 0, Sell = 1 };
enum class OrderType : uint8_t { Limit = 0, Market = 1, LimitPostOnly = 2 };
enum class TimeInForce : uint8_t { GTC = 0, IOC = 1, FOK = 2 };

// The state byte of an order slot, as the store names them.
enum class OrderState : uint8_t {
  PendingNew = 0,
  Live = 1,
  PartiallyFilled = 2,
  PendingCancel = 3,
  PendingReplace = 4,
  Filled = 5,
  Canceled = 6,
  Rejected = 7,
  Expired = 8,
};

inline constexpr uint32_t kOrderSlots = 4096;
inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
inline constexpr uint32_t kVenueOrderIdBytes = 40;
inline constexpr uint8_t kAnyAccount = 255;

// Slot flags.
inline constexpr uint8_t kSlotPostOnly = 1u << 0;
inline constexpr uint8_t kSlotReduceOnly = 1u << 1;
inline constexpr uint8_t kSlotVenueCanceled = 1u << 2;  // canceled by the venue, not by us
inline constexpr uint8_t kSlotReconciled = 1u << 3;      // listed or closed by a venue snapshot
inline constexpr uint8_t kSlotListed = 1u << 4;          // listed by its venue's running snapshot
// Its cancel met an "unknown order" that may mean filled: held open until a fill or a
// snapshot with the executions replayed tells.
inline constexpr uint8_t kSlotOutcomeOpen = 1u << 5;
inline constexpr uint8_t kSlotCanceledInReplace = 1u << 6;

// Quote tags: 0x51000000 | side << 8 | level.
inline constexpr uint32_t kQuoteTagBase = 0x51000000u;
constexpr uint32_t quote_tag(uint32_t side, uint32_t level) noexcept {
  return kQuoteTagBase | (side << 8) | level;
}
constexpr bool is_quote_tag(uint32_t tag) noexcept {
  return (tag & 0xFFFF0000u) == kQuoteTagBase && (tag & 0xFFu) <= 7;
}

// One working order. Its bytes are copied as they stand into the store's order record
// (offset 64 there), so the layout is fixed:
//     0  8 client order id        8 40 venue order id     48 1 its length
//    56  4 instrument            60  1 venue              61 1 side
//    62  1 order type            63  1 time in force      64 1 state
//    65  1 reject reason         66  1 flags              67 1 cancel-reject count
//    68  4 tag                   72  8 price              80 8 quantity
//    88  8 filled quantity       96  8 send time ns      104 8 pending replace id
//   112  8 pending replace price                         120 8 pending replace quantity
struct OrderSlot {
  uint64_t client_id;
  char venue_order_id[kVenueOrderIdBytes];
  uint8_t venue_order_id_len;
  uint8_t reserved0[7];
  uint32_t instrument;
  uint8_t venue;
  uint8_t side;
  uint8_t order_type;
  uint8_t tif;
  uint8_t state;
  uint8_t reject_reason;
  uint8_t flags;
  uint8_t cancel_rejects;
  uint32_t tag;
  int64_t price;
  int64_t qty;
  int64_t filled;
  int64_t send_ns;
  uint64_t pending_id;
  int64_t pending_price;
  int64_t pending_qty;
};
static_assert(sizeof(OrderSlot) == 128);
static_assert(offsetof(OrderSlot, venue_order_id) == 8);
static_assert(offsetof(OrderSlot, venue_order_id_len) == 48);
static_assert(offsetof(OrderSlot, instrument) == 56 && offsetof(OrderSlot, venue) == 60);
static_assert(offsetof(OrderSlot, side) == 61 && offsetof(OrderSlot, order_type) == 62);
static_assert(offsetof(OrderSlot, tif) == 63 && offsetof(OrderSlot, state) == 64);
static_assert(offsetof(OrderSlot, reject_reason) == 65 && offsetof(OrderSlot, flags) == 66);
static_assert(offsetof(OrderSlot, cancel_rejects) == 67 && offsetof(OrderSlot, tag) == 68);
static_assert(offsetof(OrderSlot, price) == 72 && offsetof(OrderSlot, qty) == 80);
static_assert(offsetof(OrderSlot, filled) == 88 && offsetof(OrderSlot, send_ns) == 96);
static_assert(offsetof(OrderSlot, pending_id) == 104);
static_assert(offsetof(OrderSlot, pending_price) == 112);
static_assert(offsetof(OrderSlot, pending_qty) == 120);

// A working order's timing: new sent, venue ack, local ack, last replace sent.
struct OrderTiming {
  int64_t sent_ns;
  int64_t venue_ack_ns;
  int64_t local_ack_ns;
  int64_t replace_sent_ns;
};

// The input of send_new.
struct OrderRequest {
  uint32_t instrument = 0;
  uint8_t venue = 0;        // informational
  uint8_t account = kAnyAccount;
  uint8_t side = 0;
  uint8_t order_type = 0;
  uint8_t tif = 0;
  uint8_t post_only = 0;
  uint8_t reduce_only = 0;
  int64_t price = 0;  // ignored for market orders
  int64_t qty = 0;
  uint32_t tag = 0;   // quote tag, 0 for orders of flatten
};

// send_new's answer: the new client order id, or the reason for the refusal.
struct OrderResult {
  bool accepted = false;
  RejectReason reason = RejectReason::None;
  uint64_t client_id = 0;
  uint32_t slot = kNoSlot;  // the order table's slot of an accepted order, when known
};

// send_replace's and cancel_order's answer word: low byte the reason, high byte 1 when
// accepted.
constexpr uint16_t order_word(bool accepted, RejectReason reason) noexcept {
  return static_cast<uint16_t>((accepted ? 0x100u : 0u) | static_cast<uint8_t>(reason));
}
constexpr bool word_accepted(uint16_t w) noexcept { return (w >> 8) == 1; }
constexpr RejectReason word_reason(uint16_t w) noexcept {
  return static_cast<RejectReason>(w & 0xFF);
}

enum class OrderOutcome : uint8_t {
  None = 0,
  Ignored = 1,
  UnknownLive = 3,     // the venue has an order this engine does not: cancel it
  RetiredFill = 4,     // a fill of an order found only among the retired orders
  UnknownFill = 5,     // a fill of an order the session does not know
  CancelRetriesExceeded = 6,
};

// A by-value snapshot of one order that every lifecycle handler ends with.
struct OrderView {
  OrderSlot slot;
  uint32_t live_slot;
  uint8_t state_before;
  uint8_t outcome;
  bool known;
  bool changed;
  bool closed;
  int64_t executed_from_status;
  uint64_t replaced_id;
  int64_t still_working;
  int64_t estimate_qty;
  int64_t estimate_price;
  int64_t timing[3];  // sent, venue ack, local ack
  uint32_t slot_index;
};

// A view with the documented initial values.
inline OrderView empty_order_view() noexcept {
  OrderView v{};
  v.slot.instrument = 0xFFFFFFFFu;
  v.slot.venue = 255;
  v.live_slot = kNoSlot;
  v.slot_index = kNoSlot;
  return v;
}

// What a retired order keeps of its venue order id: FNV-1a 64 of the text, 0 for none.
// Enough to tell a late execution of the order from one of another order under the same
// client id, without 40 bytes per entry in a ring that lookups walk.
inline uint64_t venue_order_key(std::string_view venue_order_id) noexcept {
  if (venue_order_id.empty()) return 0;
  const uint64_t h = fnv1a64(venue_order_id);
  return h != 0 ? h : 1;
}

// One closed order kept for late fills and acknowledgements.
struct RetiredOrder {
  uint64_t client_id;
  int64_t price;
  int64_t qty;
  int64_t filled;
  uint32_t instrument;
  uint8_t venue;
  uint8_t final_state;
  uint8_t side;
  uint8_t reconcile_mark;
  uint64_t venue_key;  // venue_order_key of its venue order id
};

// A fill booked as an estimate, settled later by the real fill.
struct FillEstimate {
  uint64_t client_id;
  int64_t qty;
  int64_t price;
};

}  // namespace quovix
