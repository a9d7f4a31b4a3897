#pragma once
// The venue's channel slots and their handlers: the md, trades and eight ticker slots,
// the REST channel and the four wire recorders. Private to the venue's connection files.

#include <cstdint>
#include <memory>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/links/link_role.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm {

// Every connection's handler only forwards (the venue's WsLinkForward aliases).
struct BinanceUsdmVenue::Links {
  explicit Links(BinanceUsdmVenue& venue) noexcept
      : md_handler(venue),
        trades_handler(venue),
        ticker_handler(venue),
        order_handler(venue),
        user_handler(venue) {}

  MdHandler md_handler;
  TradesHandler trades_handler;
  TickerHandler ticker_handler;
  WsLink<MdHandler> md;
  WsLink<TradesHandler> trades;
  WsLink<TickerHandler> ticker[kMaxTickerConns];
  OrderHandler order_handler;
  LinkRole<OrderHandler> order;
  UserHandler user_handler;
  WsLink<UserHandler> user;
  std::unique_ptr<RestChannel> rest;
  WireRecorder recorders[4];  // md, trades, user, order
};

}  // namespace quovix::venues::binance_usdm
