#pragma once
// The Lighter kind's registry row, with its key table and make_lighter_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::lighter {

const VenueKind& lighter_kind() noexcept;

}  // namespace quovix::venues::lighter
