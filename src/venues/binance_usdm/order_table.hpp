#pragma once
// The USD-M venue's orders that may still be live at the venue, with the index from the
// first client id across modifies to the engine's current one; and its positions.

#include <cstddef>
#include <cstdint>

#include "quovix/venues/orders/aliased_order_table.hpp"
#include "venues/binance_usdm/order_shadow.hpp"

namespace quovix::venues::binance_usdm {

using UsdmOrderTable = AliasedOrderTable<OrderShadow, &OrderShadow::venue_client_id>;

// One instrument's positions as fills add them up and as the venue last reported them.
struct UsdmPosition {
  int64_t fills = 0;        // 1e-8
  int64_t venue = 0;        // 1e-8
  int64_t entry_price = 0;  // 1e-8
  int64_t changed_ns = 0;   // monotonic
  uint8_t seen = 0;         // a venue position was recorded
  uint8_t check_pending = 0;
};

inline constexpr std::size_t kUsdmPositions = 256;

}  // namespace quovix::venues::binance_usdm
