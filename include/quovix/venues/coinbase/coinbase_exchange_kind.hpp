#pragma once
// The Coinbase Exchange kind's registry row, with its key table and make_coinbase_exchange_venue: what a
// program that links the connector passes to register_venue_kinds, without the venue's
// own headers.

#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues::coinbase {

const VenueKind& coinbase_exchange_kind() noexcept;

}  // namespace quovix::venues::coinbase
