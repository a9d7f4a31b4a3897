#pragma once
// The kill switch's and the countdown's steps (gate_kill.cpp). Venue thread only; private to the venue's files.

#include "quovix/venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {

struct GateUsdtVenue::KillSteps {};

}  // namespace quovix::venues::gate
