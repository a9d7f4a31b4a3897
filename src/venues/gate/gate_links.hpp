#pragma once
// The venue's connection slots with their handlers and the wire recorders. Private to the
// venue's files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/gate/gate_usdt_venue.hpp"
#include "quovix/venues/link_role.hpp"
#include "quovix/venues/wire_recorder.hpp"
#include "quovix/venues/ws_link.hpp"

namespace quovix::venues::gate {

// The handlers only forward: the venue owns every state they touch.
class GateUsdtVenue::MdHandler {
 public:
  explicit MdHandler(GateUsdtVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept { venue_->on_md_state(static_cast<uint8_t>(s)); }
  void on_open() noexcept { venue_->on_md_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept { venue_->on_md_text(text, rx_ns); }

 private:
  GateUsdtVenue* venue_;
};

// The trade connection opens once its login is answered and has no subscription step.
class GateUsdtVenue::TradeHandler {
 public:
  explicit TradeHandler(GateUsdtVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept {
    venue_->on_trade_state(static_cast<uint8_t>(s));
  }
  void on_open() noexcept {}
  void on_text(std::string_view text, int64_t rx_ns) noexcept {
    venue_->on_trade_text(text, rx_ns);
  }

 private:
  GateUsdtVenue* venue_;
};

class GateUsdtVenue::PrivateHandler {
 public:
  explicit PrivateHandler(GateUsdtVenue& venue) noexcept : venue_(&venue) {}
  void on_state(net::ConnectionState s) noexcept {
    venue_->on_private_state(static_cast<uint8_t>(s));
  }
  void on_open() noexcept { venue_->on_private_open(); }
  void on_text(std::string_view text, int64_t rx_ns) noexcept {
    venue_->on_private_text(text, rx_ns);
  }

 private:
  GateUsdtVenue* venue_;
};

// Wire recorder roles.
inline constexpr uint8_t kGateRoleMd = 0;
inline constexpr uint8_t kGateRolePrivate = 1;
inline constexpr uint8_t kGateRoleTrade = 2;

struct GateUsdtVenue::Links {
  explicit Links(GateUsdtVenue& venue) noexcept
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
  WireRecorder md_recorder;
  WireRecorder private_recorder;
  WireRecorder trade_recorder;
};

}  // namespace quovix::venues::gate
