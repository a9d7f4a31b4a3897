#pragma once
// One command of the order ring decoded into plain fields, for every venue's order path.

#include <cstdint>
#include <string_view>

#include "quovix/venues/orders/order_command.hpp"

namespace quovix::venues {

// One command of the order ring, decoded: kind 0 new, 1 cancel, 2 replace. For a replace
// client_order_id is the replacing order's id and orig_client_order_id the replaced one's;
// side, order type and time in force are those of a new order (0 otherwise).
struct OrderCommandView {
  uint8_t kind = 0;
  uint32_t instrument = 0;
  uint64_t client_order_id = 0;
  uint64_t orig_client_order_id = 0;
  std::string_view venue_order_id;  // empty when the engine has none
  uint8_t side = 0;
  uint8_t order_type = 0;
  uint8_t time_in_force = 0;
  uint8_t reduce_only = 0;  // new orders only
  int64_t price = 0;
  int64_t qty = 0;
};

// Decodes a new (17), cancel (18) or replace (19) command; false for any other type.
// venue_order_id points into cmd.
bool view_order_command(const OrderCommand& cmd, OrderCommandView& out) noexcept;

}  // namespace quovix::venues
