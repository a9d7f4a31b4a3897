#pragma once
// The venue's record of every order it sent and has not yet forgotten: 8,192 slots of open
// addressing keyed by client order id, taking a new id only while fewer than 7,168 are
// live. Order entry inserts, the replies, the private stream and the reconcile update and
// erase. Venue thread only; nothing allocates after construction, locks or throws.

#include <cstddef>
#include <cstdint>

#include "quovix/venues/orders/shadow_table.hpp"

namespace quovix::venues::hyperliquid {

struct OrderShadow {
  uint64_t key = 0;  // client order id
  uint32_t instrument = 0;
  uint8_t side = 0;           // 0 buy, 1 sell
  uint8_t order_type = 0;     // 0 limit, 1 market, 2 post-only
  uint8_t time_in_force = 0;  // 0 GTC, 1 IOC, 2 FOK
  uint8_t reduce_only = 0;    // kept for a modify's wire
  uint64_t replaces = 0;      // a modify: the replaced order's client order id
  uint64_t marks_seq = 0;     // the OrderMarks sequence when the order was checked
  uint64_t venue_order_id = 0;  // 0 until the venue names the order's oid
  int64_t sent_ns = 0;          // wall clock
  int64_t quantity = 0;         // 1e-8, as sent
  int64_t filled = 0;           // 1e-8
  uint8_t ack_emitted = 0;
  uint8_t acked = 0;
  uint8_t replaced = 0;
  uint8_t used = 0;
};

using OrderShadowTable = ShadowTable<OrderShadow>;

}  // namespace quovix::venues::hyperliquid
