#pragma once
// The state and steps of hl_schedule.cpp, hl_kill.cpp, hl_tick.cpp. Venue thread only; private to the venue's files.

#include "quovix/venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {

struct HyperliquidVenue::GuardSide {
  // Runs at the end of the venue's constructor.
  static void on_construct(HyperliquidVenue& v);
};

}  // namespace quovix::venues::hyperliquid
