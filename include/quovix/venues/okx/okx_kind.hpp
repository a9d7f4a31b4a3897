#pragma once
// The OKX kind's registry row, with its key table and make_okx_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::okx {

const VenueKind& okx_kind() noexcept;

}  // namespace quovix::venues::okx
