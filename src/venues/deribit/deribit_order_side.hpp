#pragma once
// Order entry's own state: the corked batch and its latency samples, the counters. Venue
// thread only; private to deribit_orders.cpp.

#include "quovix/venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit {

struct DeribitVenue::OrderSide {
  explicit OrderSide(DeribitVenue& venue) : venue(&venue) {}

  DeribitVenue* venue;
};

}  // namespace quovix::venues::deribit
