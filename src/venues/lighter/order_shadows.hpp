#pragma once
// The venue's record of every order it sent and has not yet forgotten (8,192 slots keyed by
// client order id, a new id taken only while fewer than 7,168 are live), the request record
// of one transaction, and the in-flight table of transactions sent on the trade connection.
// Order entry inserts; the replies, the account stream, the tick and the reconcile update
// and erase. Venue thread only; nothing allocates after construction, locks or throws.

#include <cstddef>
#include <cstdint>

#include "quovix/venues/orders/shadow_table.hpp"
#include "quovix/venues/tables/hash_slots.hpp"

namespace quovix::venues::lighter {

// End states: live until the venue ends the order, which is final.
inline constexpr uint8_t kEndLive = 0;
inline constexpr uint8_t kEndCanceled = 1;
inline constexpr uint8_t kEndByVenue = 2;  // after its acknowledgement or a fill
inline constexpr uint8_t kEndRefused = 3;  // refused before its acknowledgement

struct OrderShadow {
  uint64_t key = 0;  // client order id
  uint32_t instrument = 0;
  uint8_t is_ask = 0;
  uint8_t order_type = 0;     // the command's: 0 limit, 1 market, 2 post-only
  uint8_t time_in_force = 0;  // the command's: 0 GTC, 1 IOC, 2 FOK
  uint8_t end_state = kEndLive;
  uint8_t end_reason = 64;    // RejectReason with kEndRefused; VenueReject unless told
  uint8_t acked = 0;          // the acknowledgement was posted (never twice)
  uint8_t ack_silences = 0;   // a later refusal of the order posts nothing
  uint8_t seen = 0;           // reported on the account stream
  uint8_t silent_warned = 0;  // the tick's "not on the account stream" warning was given
  uint8_t used = 0;
  int64_t client_order_index = 0;   // the venue's name of it; a modify keeps the original's
  int64_t venue_order_index = 0;    // the account stream's order_index; 0 until then
  uint64_t send_seq = 0;            // OrderMarks sequence of the command that made it
  int64_t sent_at = 0;              // wall-clock ns when its transaction was built
  int64_t accepted_at = 0;          // monotonic ns of the sendtx acceptance; 0 before
  int64_t quantity = 0;             // 1e-8, BaseAmount x the size step
  int64_t booked_fills = 0;         // 1e-8, fills the account stream booked
  int64_t venue_filled_at_end = 0;  // 1e-8
  int64_t end_seen_at = 0;          // monotonic ns
  int64_t venue_end_time_us = 0;    // the venue's transaction time of the end
};

using OrderShadowTable = ShadowTable<OrderShadow>;

// What one transaction stands for: kind 0 new, 1 cancel, 2 replace.
inline constexpr uint8_t kEntryNew = 0;
inline constexpr uint8_t kEntryCancel = 1;
inline constexpr uint8_t kEntryReplace = 2;

struct Entry {
  uint8_t kind = kEntryNew;
  uint32_t instrument = 0xffff'ffffu;
  uint64_t client_order_id = 0;
  uint64_t replaced_client_order_id = 0;  // replace only
  int64_t nonce = -1;
  uint8_t uses_volume_quota = 0;  // create and modify
};

// One transaction awaiting its sendtx reply on the trade connection: the slot of a request
// id is its low 10 bits; request id 0 marks a free slot.
inline constexpr std::size_t kPendingSlots = 1024;

struct Pending {
  uint64_t request_id = 0;
  int64_t sent_at = 0;  // monotonic ns
  Entry entry;
  uint8_t scheduled_cancel = 0;  // the tick's scheduled CancelAll
  uint32_t schedule_generation = 0;
};

// A modify's client order index when it differs from the new client order id: index ->
// client order id, so that the account stream finds the order the venue still names by
// the original's index.
struct AliasSlot {
  uint64_t key = 0;  // client order index (as unsigned)
  uint64_t client_order_id = 0;
  uint8_t used = 0;
};

using AliasTable = ShadowTable<AliasSlot>;

}  // namespace quovix::venues::lighter
