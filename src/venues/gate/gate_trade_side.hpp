#pragma once
// The trade connection's reply parser, state and helpers (gate_trade.cpp, gate_error_actions.cpp). Venue thread only; private to the venue's files.

#include "quovix/venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {

struct GateUsdtVenue::TradeSide {};

}  // namespace quovix::venues::gate
