#pragma once
// The Nasdaq ITCH/OUCH kind's registry row, with its key table and make_nasdaq_itch_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::nasdaq {

const VenueKind& nasdaq_itch_kind() noexcept;

}  // namespace quovix::venues::nasdaq
