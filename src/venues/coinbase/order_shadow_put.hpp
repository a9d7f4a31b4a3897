#pragma once
// The shadow both Coinbase venues keep of a new order before its request goes. Private to
// the venues' order files.

#include <cstdint>
#include <string_view>

#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/shadow_table.hpp"
#include "quovix/venues/reconcile_driver.hpp"

namespace quovix::venues::coinbase {

// The order's shadow at mark_seq; null, with the table-full warning, when there is no room.
// An id sent again overwrites its shadow; only a new id needs room.
template <class Shadow>
Shadow* put_order_shadow(ShadowTable<Shadow>& shadows, const OrderCommandView& cmd,
                         uint64_t mark_seq, OrderTableLatch& latch,
                         std::string_view venue) noexcept {
  Shadow s;
  s.key = cmd.client_order_id;
  s.instrument = cmd.instrument;
  s.side = cmd.side;
  s.quantity = cmd.qty;
  s.mark_seq = mark_seq;
  Shadow* const put = shadows.put(s);
  if (put == nullptr) warn_order_table_full(latch, venue, shadows.size());
  return put;
}

}  // namespace quovix::venues::coinbase
