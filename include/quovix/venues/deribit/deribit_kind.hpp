#pragma once
// The Deribit kind's registry row, with its key table and make_deribit_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::deribit {

const VenueKind& deribit_kind() noexcept;

}  // namespace quovix::venues::deribit
