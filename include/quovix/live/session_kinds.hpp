#pragma once
// The venue kinds a live session builds from: the built-in table with the connectors this
// program links (binance_spot and its aliases) in place of their stand-in rows.

#include <vector>

#include "quovix/config/venue_kinds.hpp"

namespace quovix::live {

// Registers the built-in kinds into table, the linked connectors' rows replacing the
// stand-ins (also stand-ins registered earlier). Calling it again changes nothing.
void register_session_venue_kinds(std::vector<venues::VenueKind>& table);

}  // namespace quovix::live
