// PLACEHOLDER: replaced entirely by its owner.
#include "hl_order_side.hpp"

namespace quovix::venues::hyperliquid {
void HyperliquidVenue::OrderSide::on_construct(HyperliquidVenue&) {}
void HyperliquidVenue::drain_commands() {}
void HyperliquidVenue::send_commands(const OrderCommand* const*, uint32_t) {}
}  // namespace quovix::venues::hyperliquid
