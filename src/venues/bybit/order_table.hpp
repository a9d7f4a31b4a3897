#pragma once
// The Bybit venue's orders that may still be working at the venue, keyed by the engine's
// client order id, and its aliases: an order's link id (its orderLinkId) to the newest
// client id the engine knows it by after amends.

#include "quovix/venues/orders/aliased_order_table.hpp"
#include "venues/bybit/order_shadow.hpp"

namespace quovix::venues::bybit {

using BybitOrderTable = AliasedOrderTable<OrderShadow, &OrderShadow::link_id>;

}  // namespace quovix::venues::bybit
