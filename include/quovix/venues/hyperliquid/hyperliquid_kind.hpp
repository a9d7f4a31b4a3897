#pragma once
// The Hyperliquid kind's registry row, with its key table and make_hyperliquid_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::hyperliquid {

const VenueKind& hyperliquid_kind() noexcept;

}  // namespace quovix::venues::hyperliquid
