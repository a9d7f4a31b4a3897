#pragma once
// The Bybit kind's registry row, with its key table and make_bybit_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::bybit {

const VenueKind& bybit_kind() noexcept;

}  // namespace quovix::venues::bybit
