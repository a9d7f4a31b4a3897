#pragma once
// The venue's connection slots with their handlers and the wire recorders. Private to the
// venue's files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/lighter/lighter_venue.hpp"
#include "quovix/venues/link_role.hpp"
#include "quovix/venues/wire_recorder.hpp"
#include "quovix/venues/ws_link.hpp"

namespace quovix::venues::lighter {

// The handler only forwards: the venue owns every state it touches.
class LighterVenue::MdHandler {
 public:
  explicit MdHandler(LighterVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept { venue_->on_md_state(static_cast<uint8_t>(s)); }
  void on_open() noexcept { venue_->on_md_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept { venue_->on_md_text(text, rx_ns); }

 private:
  LighterVenue* venue_;
};

// The account stream stays subscribing until its channels are confirmed (the handler marks
// the session live).
class LighterVenue::PrivateHandler {
 public:
  explicit PrivateHandler(LighterVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept {
    venue_->on_private_state(static_cast<uint8_t>(s));
  }
  void on_open() noexcept { venue_->on_private_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept {
    venue_->on_private_text(text, rx_ns);
  }

 private:
  LighterVenue* venue_;
};

// The trade connection has no open step: it is Live once upgraded.
class LighterVenue::TradeHandler {
 public:
  explicit TradeHandler(LighterVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept {
    venue_->on_trade_state(static_cast<uint8_t>(s));
  }
  void on_open() noexcept {}
  void on_text(std::string_view text, int64_t rx_ns) noexcept {
    venue_->on_trade_text(text, rx_ns);
  }

 private:
  LighterVenue* venue_;
};

struct LighterVenue::Links {
  explicit Links(LighterVenue& venue) noexcept
      : md_handler(venue), private_handler(venue), trade_handler(venue) {}

  MdHandler md_handler;
  WsLink<MdHandler> md;
  uint64_t md_send_failures = 0;
  PrivateHandler private_handler;
  WsLink<PrivateHandler> priv;
  uint64_t private_send_failures = 0;
  TradeHandler trade_handler;
  LinkRole<TradeHandler> trade;  // its order wire carries the corked batches
  uint64_t trade_send_failures = 0;
  WireRecorder md_recorder;
  WireRecorder private_recorder;
  WireRecorder trade_recorder;
};

}  // namespace quovix::venues::lighter
