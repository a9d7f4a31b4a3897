#pragma once
// Order entry's own state and helpers (gate_orders.cpp, gate_order_rest.cpp). Venue thread only; private to the venue's files.

#include "quovix/venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {

struct GateUsdtVenue::OrderSide {};

}  // namespace quovix::venues::gate
