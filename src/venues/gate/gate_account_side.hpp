#pragma once
// What the reconcile rounds and the trade replay keep between calls (gate_reconcile.cpp, gate_replay.cpp). Venue thread only; private to the venue's files.

#include "quovix/venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {

struct GateUsdtVenue::AccountSide {};

}  // namespace quovix::venues::gate
