#pragma once
// The USD-M adapter's record of one of its orders that may still be live at the venue,
// keyed by the engine's client order id in the venue's order table. The request builders
// read it for cancels and modifies.

#include <cstdint>

namespace quovix::venues::binance_usdm {

struct OrderShadow {
  uint32_t instrument = 0;
  // The command's side, order type, time in force and reduce-only bytes, low byte first.
  uint32_t attrs = 0;
  // The id the venue knows the order by: its own for a new order; the first id of the
  // venue order across modifies.
  uint64_t venue_client_id = 0;
  uint64_t orig_client_id = 0;  // a replace in flight: the replaced order's id
  int64_t qty_base = 0;         // cumulative executed quantity at the venue, 1e-8
  int64_t reported_filled = 0;  // executed quantity of earlier ids of the same venue order
  uint64_t mark_seq = 0;        // the OrderMarks sequence when the command was admitted

  uint8_t side() const noexcept { return static_cast<uint8_t>(attrs & 0xff); }
};

}  // namespace quovix::venues::binance_usdm
