#pragma once
// The order link's loss as the order path sees it, for a venue whose orders go over one
// WebSocket link: the marks of requests sent on the lost session settled, the engine told.
// Venue thread only; nothing here allocates or throws.

#include <cstdint>
#include <string_view>

#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/orders/order_marks.hpp"

namespace quovix::venues {

// The order link's loss as the order path sees it: requests sent on the lost session get no
// reply there (REST ones still may). True when the link was up (live or stale) before and the
// engine has been told it is down; false when it was not up, and nothing more is to be done.
inline bool note_order_link_lost(OrderMarks& marks, uint8_t previous, RingWriter* events,
                                 VenueId venue, std::string_view name) noexcept {
  marks.answer_all_but_rest();
  if (previous != kLinkLive && previous != kLinkStale) return false;
  report_order_link(events, venue, name, false);
  return true;
}

}  // namespace quovix::venues
