#pragma once
// Reconcile rounds, balances, the fill replay and the kill switch: their state between
// replies. Venue thread only; private to deribit_reconcile.cpp, deribit_replay.cpp and
// deribit_kill.cpp.

#include "quovix/venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit {

struct DeribitVenue::AccountSide {
  explicit AccountSide(DeribitVenue& venue) : venue(&venue) {}

  DeribitVenue* venue;
};

}  // namespace quovix::venues::deribit
