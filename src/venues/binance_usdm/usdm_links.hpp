#pragma once
// The venue's channel slots and their handlers: the md, trades and eight ticker slots,
// the REST channel and the four wire recorders. Private to the venue's connection files.

#include <cstdint>
#include <memory>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance_usdm/binance_usdm_venue.hpp"
#include "quovix/venues/link_role.hpp"
#include "quovix/venues/rest_channel.hpp"
#include "quovix/venues/wire_recorder.hpp"
#include "quovix/venues/ws_link.hpp"

namespace quovix::venues::binance_usdm {

// The md, trades and user connections' handlers only forward (the venue's WsLinkForward
// aliases). One object serves every ticker connection; ticker frames are not recorded.
class BinanceUsdmVenue::TickerHandler {
 public:
  explicit TickerHandler(BinanceUsdmVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept {
    venue_->on_ticker_state(static_cast<uint8_t>(s));
  }
  void on_open() noexcept {}
  void on_text(std::string_view text, int64_t rx_ns) noexcept {
    (void)venue_->ticker_on_text(text, rx_ns);
  }

 private:
  BinanceUsdmVenue* venue_;
};

// The WebSocket API connection: frames go to the capture file, then the reply handling.
// connect_orders binds it to the venue before the connection is built.
class BinanceUsdmVenue::OrderHandler {
 public:
  void bind(BinanceUsdmVenue& venue) noexcept { venue_ = &venue; }
  void on_state(net::ConnectionState s) noexcept {
    venue_->on_order_state(static_cast<uint8_t>(s));
  }
  void on_open() noexcept { venue_->order_on_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept {
    venue_->recorder(kRoleOrder).write(rx_ns, text);
    venue_->order_on_text(text, rx_ns);
  }

 private:
  BinanceUsdmVenue* venue_ = nullptr;
};

struct BinanceUsdmVenue::Links {
  explicit Links(BinanceUsdmVenue& venue) noexcept
      : md_handler(venue), trades_handler(venue), ticker_handler(venue), user_handler(venue) {}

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
