#pragma once
// The private connection's decoder, event buffer and helpers (gate_private.cpp). Venue thread only; private to the venue's files.

#include "quovix/venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {

struct GateUsdtVenue::PrivateSide {};

}  // namespace quovix::venues::gate
