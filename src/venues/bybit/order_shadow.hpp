#pragma once
// The Bybit adapter's record of one of its orders that may still be working at the venue,
// keyed by the engine's client order id in the venue's order table. The request encoder
// reads it to name the order in cancels and amends.

#include <cstdint>

namespace quovix::venues::bybit {

struct OrderShadow {
  uint32_t instrument = 0;
  uint8_t side = 0;           // as in the command: 0 buy
  uint8_t order_type = 0;     // 0 limit, 1 market, 2 post-only limit
  uint8_t time_in_force = 0;  // 0 GTC, 1 IOC, 2 FOK
  // The id Bybit knows the order by (its orderLinkId when it was created); amends keep
  // it, so a second amend still names the first id. 0 when not known.
  uint64_t link_id = 0;
  uint64_t prev_client_id = 0;  // an entry made by an amend: the id before it; else 0
  uint64_t mark_seq = 0;        // the OrderMarks sequence when the command was sent
};

}  // namespace quovix::venues::bybit
