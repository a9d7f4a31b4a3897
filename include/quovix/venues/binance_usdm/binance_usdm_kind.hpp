#pragma once
// The Binance USD-M kind's registry row, with its key table and make_binance_usdm_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::binance_usdm {

const VenueKind& binance_usdm_kind() noexcept;

}  // namespace quovix::venues::binance_usdm
