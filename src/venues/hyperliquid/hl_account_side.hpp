#pragma once
// The state and steps of hl_reconcile.cpp, hl_replay.cpp. Venue thread only; private to the venue's files.

#include "quovix/venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {

struct HyperliquidVenue::AccountSide {
  // Runs at the end of the venue's constructor.
  static void on_construct(HyperliquidVenue& v);
};

}  // namespace quovix::venues::hyperliquid
