#pragma once
// The Binance Spot kind's registry row, with its key table and make_binance_spot_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::binance {

const VenueKind& binance_spot_kind() noexcept;

}  // namespace quovix::venues::binance
