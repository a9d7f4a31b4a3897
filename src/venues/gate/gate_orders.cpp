// Order entry: the corked batches off the order ring, the local refusals, the shadows and
// the trade WebSocket road.

#include <cstring>

#include "gate_links.hpp"
#include "gate_order_side.hpp"

namespace quovix::venues::gate {

OrderShadow wire_shadow(const WorkingOrder& order) noexcept {
  OrderShadow w;
  w.side = order.side;
  w.client_order_id = order.venue_client_id;
  std::memcpy(w.venue_order_id, order.venue_order_id, sizeof w.venue_order_id);
  w.venue_order_id_len = order.venue_order_id_len;
  return w;
}

void GateUsdtVenue::OrderSideDelete::operator()(OrderSide* p) const noexcept { delete p; }

GateUsdtVenue::OrderSide& GateUsdtVenue::order_side() {
  if (!order_) order_.reset(new OrderSide());
  return *order_;
}

void GateUsdtVenue::drain_commands() {}
void GateUsdtVenue::send_commands(const OrderCommand* const*, uint32_t) {}
void GateUsdtVenue::send_command(const OrderCommandView&, uint64_t) noexcept {}
void GateUsdtVenue::order_outcome_unknown(uint64_t, std::string_view) noexcept {}
void GateUsdtVenue::ask_reconcile(uint8_t) noexcept {}
bool GateUsdtVenue::post_event(const uint8_t*, std::size_t) noexcept { return false; }

}  // namespace quovix::venues::gate
