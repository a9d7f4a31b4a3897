#pragma once
// The kill switch's and the countdown's steps (gate_kill.cpp). Venue thread only; private to the
// venue's files.

#include <cstdint>

#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {

struct GateUsdtVenue::KillSteps {
  // The reply of the countdown refresh numbered sequence.
  static void countdown_reply(GateUsdtVenue& v, uint32_t sequence,
                              const net::HttpResponse& response) noexcept;
};

}  // namespace quovix::venues::gate
