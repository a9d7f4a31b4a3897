#pragma once
// The tick's steps (gate_tick.cpp). Venue thread only; private to the venue's files.

#include "quovix/venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {

struct GateUsdtVenue::TickSteps {};

}  // namespace quovix::venues::gate
