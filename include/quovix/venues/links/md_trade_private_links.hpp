#pragma once
// The connection slots of a venue that keeps one market-data, one trade and one private
// WebSocket: each link beside the handler it calls and the count of its failed sends. A
// venue's own Links derives from it and adds its wire recorders. Venue thread only.

#include <cstdint>

#include "quovix/venues/links/link_role.hpp"
#include "quovix/venues/links/ws_link.hpp"

namespace quovix::venues {

template <class MdHandler, class TradeHandler, class PrivateHandler>
struct MdTradePrivateLinks {
  template <class V>
  explicit MdTradePrivateLinks(V& venue) noexcept
      : md_handler(venue), trade_handler(venue), private_handler(venue) {}

  MdHandler md_handler;
  WsLink<MdHandler> md;
  uint64_t md_send_failures = 0;
  TradeHandler trade_handler;
  LinkRole<TradeHandler> trade;  // its order wire carries the corked batches
  uint64_t trade_send_failures = 0;
  PrivateHandler private_handler;
  WsLink<PrivateHandler> priv;
  uint64_t private_send_failures = 0;
};

}  // namespace quovix::venues
