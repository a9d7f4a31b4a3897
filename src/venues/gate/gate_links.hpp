#pragma once
// The venue's connection slots with their handlers and the wire recorders. Private to the
// venue's files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/links/md_trade_private_links.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {

// Wire recorder roles.
inline constexpr uint8_t kGateRoleMd = 0;
inline constexpr uint8_t kGateRolePrivate = 1;
inline constexpr uint8_t kGateRoleTrade = 2;

struct GateUsdtVenue::Links : MdTradePrivateLinks<MdHandler, TradeHandler, PrivateHandler> {
  using MdTradePrivateLinks::MdTradePrivateLinks;

  WireRecorder md_recorder;
  WireRecorder private_recorder;
  WireRecorder trade_recorder;
};

}  // namespace quovix::venues::gate
