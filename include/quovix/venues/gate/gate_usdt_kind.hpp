#pragma once
// The Gate USDT perpetuals kind's registry row, with its key table and make_gate_usdt_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::gate {

const VenueKind& gate_usdt_kind() noexcept;

}  // namespace quovix::venues::gate
