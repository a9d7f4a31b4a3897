#pragma once
// The venue's connection slots with their handlers and the wire recorders. Private to the
// venue's files.

#include <cstdint>
#include <string_view>

#include "quovix/net/connection.hpp"
#include "quovix/venues/links/md_trade_private_links.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {

struct HyperliquidVenue::Links : MdTradePrivateLinks<MdHandler, TradeHandler, PrivateHandler> {
  using MdTradePrivateLinks::MdTradePrivateLinks;

  WireRecorder md_recorder;
  WireRecorder private_recorder;
  WireRecorder trade_recorder;
};

}  // namespace quovix::venues::hyperliquid
