#pragma once
// The tick's steps (gate_tick.cpp). Venue thread only; private to the venue's files.

#include <cstdint>

#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {

struct GateUsdtVenue::TickSteps {
  // futures.ping on md (send_pings) and, in the same round, on the trade and private
  // connections.
  static void pings(GateUsdtVenue& v, int64_t now) noexcept;
  // The positions channel's figure, once it stood for a second, over the fills'.
  static void correct_positions(GateUsdtVenue& v, int64_t now) noexcept;
};

}  // namespace quovix::venues::gate
