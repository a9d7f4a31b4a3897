#pragma once
// The order side's batches for a venue whose batch steps are static members of its order
// side: the order ring and the engine's own batch taken through the same three steps.
// Venue thread only; nothing here allocates or throws.

#include <cstdint>
#include <string_view>

#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/orders/order_drain.hpp"

namespace quovix::venues {

// drain_commands of a venue whose batch steps are static members of its order side:
// Side::begin_batch(v), Side::take_message(v, record) and Side::end_batch(v). Nothing
// without a ring, nor inside a batch (a link handler that runs in a batch's flush must not
// start a second one).
template <class V, class Side>
void drain_side_orders(V& v, const Side& side, MsgRing* ring, std::string_view name,
                       uint32_t batch) noexcept {
  if (ring == nullptr || side.in_batch) return;
  drain_order_ring(
      *ring, name, batch, [&v] { Side::begin_batch(v); },
      [&v](const uint8_t* p) { Side::take_message(v, p); }, [&v] { Side::end_batch(v); });
}

// send_commands the same way, over the engine's own batch.
template <class V, class Side>
void send_side_orders(V& v, const Side& side, const OrderCommand* const* commands, uint32_t count,
                      uint32_t batch) noexcept {
  if (commands == nullptr || side.in_batch) return;
  send_command_batches(
      commands, count, batch, [&v] { Side::begin_batch(v); },
      [&v](const uint8_t* p) { Side::take_message(v, p); }, [&v] { Side::end_batch(v); });
}

}  // namespace quovix::venues
