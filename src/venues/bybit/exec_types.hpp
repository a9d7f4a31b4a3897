#pragma once
// Which execution types of the execution topic and /v5/execution/list move the position
// and the cash, and so are booked as fills: the account's own trades, and those the venue
// makes for it (auto-deleveraging, liquidation takeover, delivery, block trades, position
// moves between accounts). Funding has its own event; the others book nothing.

#include <string_view>

namespace quovix::venues::bybit {

// Exact, case-sensitive: "Trade", "AdlTrade", "BustTrade", "Delivery", "BlockTrade",
// "MovePosition".
constexpr bool fill_exec_type(std::string_view type) noexcept {
  switch (type.size()) {
    case 5:
      return type == "Trade";
    case 8:
      return type == "AdlTrade" || type == "Delivery";
    case 9:
      return type == "BustTrade";
    case 10:
      return type == "BlockTrade";
    case 12:
      return type == "MovePosition";
    default:
      return false;
  }
}

}  // namespace quovix::venues::bybit
