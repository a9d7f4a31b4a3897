#pragma once
// What the private channel keeps: its parser, counters and staging buffer, the tokens and
// the login and subscription state. Venue thread only; private to deribit_private.cpp and
// deribit_private_frames.cpp.

#include "quovix/venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit {

struct DeribitVenue::PrivateSide {
  explicit PrivateSide(DeribitVenue& venue) : venue(&venue) {}

  DeribitVenue* venue;
};

}  // namespace quovix::venues::deribit
