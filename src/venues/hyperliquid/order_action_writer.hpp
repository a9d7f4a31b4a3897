#pragma once
// The `order` action of a batch's new orders written in one pass, MessagePack and JSON
// side by side: each order's figures become digits once, written into the MessagePack and
// copied into the JSON, between pieces kept whole (the head of each asset and side, the
// tail of each reduce-only flag and time in force with the cloid's fixed prefix), so an
// order is a few block copies and its digits, with no bound check of its own and no
// escaping. The bytes are always those of encode_order_action over the wires
// build_order_wire makes of the same commands. Nothing allocates or throws.

#include <cstddef>
#include <cstdint>
#include <span>

#include "venues/hyperliquid/actions.hpp"

namespace quovix::venues::hyperliquid {

// The most orders one action takes here: the longest orders, with the pieces' block
// overrun, still fit both areas.
inline constexpr std::size_t kMaxWrittenOrders = 64;

// Fills buffer with the `order` action of orders, as encode_order_action does; false, with
// both lengths 0, for more than kMaxWrittenOrders orders.
bool write_order_action(ActionBuffer& buffer, std::span<const OrderFigures> orders) noexcept;

}  // namespace quovix::venues::hyperliquid
