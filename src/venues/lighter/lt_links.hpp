#pragma once
// The venue's connection slots with their handlers and the wire recorders. Private to the
// venue's files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/links/link_role.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {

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
