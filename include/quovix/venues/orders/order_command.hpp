#pragma once
// The engine-to-venue messages on a venue's order ring: new (type 17), cancel (18) and
// replace (19) commands, and the 128-byte control message (type 13, kind 11) that asks a
// venue to reconcile its orders. Little-endian, fixed offsets; bytes not listed are zero.
//
// Common head (all four), the ring's EventHeader first:
//    0  4 length (128; 192 for replace)    4 1 type          5 1 version, 1
//    6  1 venue index 0..7                 7 1 flags, 0 as sent (the journal copy marks it)
//    8  4 instrument id                   12..39 zero (journal copy: sequence at 16..23)
//   40  8 engine time ns when built       48 8 origin stamp (the causing event's receive
//                                                stamp; 0 outside an event)   56..63 zero
// New, type 17, 128 bytes:
//   64  8 client order id   72 8 price   80 8 quantity   88 1 side   89 1 order type
//   90  1 time in force     91 1 reduce only             92..127 zero
// Cancel, type 18, 128 bytes:
//   64  8 client order id   72 40 venue order id text   112 1 its length   113..127 zero
// Replace, type 19, 192 bytes:
//   64  8 new client order id   72 8 current client order id   80 40 venue order id text
//  120  1 its length           128 8 new price   136 8 new quantity   144..191 zero
// Reconcile request, type 13, 128 bytes: 64 1 kind 11, no time, zero elsewhere.
//
// The builders construct a command in place over the given storage (a batch entry of at
// least the command's length, 8-byte aligned) and touch nothing else: no allocation.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "quovix/core/order_types.hpp"

namespace quovix::venues {

inline constexpr uint8_t kCommandVersion = 1;
inline constexpr uint8_t kTypeControl = 13;
inline constexpr uint8_t kTypeNewOrder = 17;
inline constexpr uint8_t kTypeCancelOrder = 18;
inline constexpr uint8_t kTypeReplaceOrder = 19;
inline constexpr uint8_t kControlReconcile = 11;

inline constexpr uint32_t kNewOrderBytes = 128;
inline constexpr uint32_t kCancelBytes = 128;
inline constexpr uint32_t kReplaceBytes = 192;
inline constexpr uint32_t kControlBytes = 128;
inline constexpr uint32_t kMaxCommandBytes = 192;

struct CommandHead {
  uint32_t length;
  uint8_t type;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
  uint8_t reserved0[28];
  int64_t time_ns;
  uint64_t origin_stamp;
  uint8_t reserved1[8];
};
static_assert(sizeof(CommandHead) == 64);
static_assert(offsetof(CommandHead, type) == 4 && offsetof(CommandHead, version) == 5);
static_assert(offsetof(CommandHead, venue) == 6 && offsetof(CommandHead, flags) == 7);
static_assert(offsetof(CommandHead, instrument) == 8);
static_assert(offsetof(CommandHead, time_ns) == 40);
static_assert(offsetof(CommandHead, origin_stamp) == 48);

struct NewOrderCommand {
  CommandHead head;
  uint64_t client_id;
  int64_t price;
  int64_t qty;
  uint8_t side;
  uint8_t order_type;
  uint8_t tif;
  uint8_t reduce_only;
  uint8_t reserved[36];
};
static_assert(sizeof(NewOrderCommand) == kNewOrderBytes);
static_assert(offsetof(NewOrderCommand, client_id) == 64);
static_assert(offsetof(NewOrderCommand, price) == 72);
static_assert(offsetof(NewOrderCommand, qty) == 80);
static_assert(offsetof(NewOrderCommand, side) == 88);
static_assert(offsetof(NewOrderCommand, order_type) == 89);
static_assert(offsetof(NewOrderCommand, tif) == 90);
static_assert(offsetof(NewOrderCommand, reduce_only) == 91);

struct CancelCommand {
  CommandHead head;
  uint64_t client_id;
  char venue_order_id[kVenueOrderIdBytes];
  uint8_t venue_order_id_len;
  uint8_t reserved[15];
};
static_assert(sizeof(CancelCommand) == kCancelBytes);
static_assert(offsetof(CancelCommand, client_id) == 64);
static_assert(offsetof(CancelCommand, venue_order_id) == 72);
static_assert(offsetof(CancelCommand, venue_order_id_len) == 112);

struct ReplaceCommand {
  CommandHead head;
  uint64_t new_client_id;
  uint64_t client_id;
  char venue_order_id[kVenueOrderIdBytes];
  uint8_t venue_order_id_len;
  uint8_t reserved0[7];
  int64_t new_price;
  int64_t new_qty;
  uint8_t reserved1[48];
};
static_assert(sizeof(ReplaceCommand) == kReplaceBytes);
static_assert(offsetof(ReplaceCommand, new_client_id) == 64);
static_assert(offsetof(ReplaceCommand, client_id) == 72);
static_assert(offsetof(ReplaceCommand, venue_order_id) == 80);
static_assert(offsetof(ReplaceCommand, venue_order_id_len) == 120);
static_assert(offsetof(ReplaceCommand, new_price) == 128);
static_assert(offsetof(ReplaceCommand, new_qty) == 136);

struct VenueControlCommand {
  CommandHead head;
  uint8_t kind;
  uint8_t reserved[63];
};
static_assert(sizeof(VenueControlCommand) == kControlBytes);
static_assert(offsetof(VenueControlCommand, kind) == 64);

// Any of the above as it sits in a batch entry or on a ring; the head's length says how
// many of its bytes belong to the message.
struct OrderCommand {
  CommandHead head;
  uint8_t body[kMaxCommandBytes - sizeof(CommandHead)];
};
static_assert(sizeof(OrderCommand) == kMaxCommandBytes);

// The order type a venue is asked for: a limit order flagged post-only goes out as
// limit post-only; every other type (market included) as requested.
constexpr uint8_t wire_order_type(uint8_t order_type, uint8_t slot_flags) noexcept {
  return order_type == static_cast<uint8_t>(OrderType::Limit) && (slot_flags & kSlotPostOnly) != 0
             ? static_cast<uint8_t>(OrderType::LimitPostOnly)
             : order_type;
}

namespace command_detail {
inline void fill_head(CommandHead& h, uint32_t length, uint8_t type, uint8_t venue,
                      uint32_t instrument, int64_t now_ns, uint64_t origin) noexcept {
  h.length = length;
  h.type = type;
  h.version = kCommandVersion;
  h.venue = venue;
  h.instrument = instrument;
  h.time_ns = now_ns;
  h.origin_stamp = origin;
}
inline uint8_t copy_text(char (&dst)[kVenueOrderIdBytes], const char* src, uint8_t len) noexcept {
  const uint8_t n = len <= kVenueOrderIdBytes ? len : static_cast<uint8_t>(kVenueOrderIdBytes);
  if (n != 0) std::memcpy(dst, src, n);
  return n;
}
}  // namespace command_detail

// A new-order command for the order in slot.
inline NewOrderCommand* build_new_order(void* out, const OrderSlot& slot, int64_t now_ns,
                                        uint64_t origin) noexcept {
  auto* c = new (out) NewOrderCommand;
  zero_object(*c);
  command_detail::fill_head(c->head, kNewOrderBytes, kTypeNewOrder, slot.venue, slot.instrument,
                            now_ns, origin);
  c->client_id = slot.client_id;
  c->price = slot.price;
  c->qty = slot.qty;
  c->side = slot.side;
  c->order_type = wire_order_type(slot.order_type, slot.flags);
  c->tif = slot.tif;
  c->reduce_only = (slot.flags & kSlotReduceOnly) != 0 ? 1 : 0;
  return c;
}

// A cancel by client order id and the venue's order id text (cut to 40 bytes).
inline CancelCommand* build_cancel(void* out, uint8_t venue, uint32_t instrument,
                                   uint64_t client_id, const char* venue_order_id,
                                   uint8_t venue_order_id_len, int64_t now_ns,
                                   uint64_t origin) noexcept {
  auto* c = new (out) CancelCommand;
  zero_object(*c);
  command_detail::fill_head(c->head, kCancelBytes, kTypeCancelOrder, venue, instrument, now_ns,
                            origin);
  c->client_id = client_id;
  c->venue_order_id_len =
      command_detail::copy_text(c->venue_order_id, venue_order_id, venue_order_id_len);
  return c;
}
// A cancel of the order in slot.
inline CancelCommand* build_cancel(void* out, const OrderSlot& slot, int64_t now_ns,
                                   uint64_t origin) noexcept {
  return build_cancel(out, slot.venue, slot.instrument, slot.client_id, slot.venue_order_id,
                      slot.venue_order_id_len, now_ns, origin);
}

// A replace of the order in slot by its pending id, price and quantity.
inline ReplaceCommand* build_replace(void* out, const OrderSlot& slot, int64_t now_ns,
                                     uint64_t origin) noexcept {
  auto* c = new (out) ReplaceCommand;
  zero_object(*c);
  command_detail::fill_head(c->head, kReplaceBytes, kTypeReplaceOrder, slot.venue,
                            slot.instrument, now_ns, origin);
  c->new_client_id = slot.pending_id;
  c->client_id = slot.client_id;
  c->venue_order_id_len =
      command_detail::copy_text(c->venue_order_id, slot.venue_order_id, slot.venue_order_id_len);
  c->new_price = slot.pending_price;
  c->new_qty = slot.pending_qty;
  return c;
}

// The request that venue reconcile its open orders.
inline VenueControlCommand* build_reconcile_request(void* out, uint8_t venue, uint32_t instrument,
                                                    uint64_t origin) noexcept {
  auto* c = new (out) VenueControlCommand{};
  command_detail::fill_head(c->head, kControlBytes, kTypeControl, venue, instrument, 0, origin);
  c->kind = kControlReconcile;
  return c;
}

}  // namespace quovix::venues
