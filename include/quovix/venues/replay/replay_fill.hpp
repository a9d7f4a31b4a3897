#pragma once
// A fill the replay read back, onto the engine's event ring. Venue thread only.

#include <cstdint>
#include <string_view>

#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/replay_scheduler.hpp"

namespace quovix {
struct RingWriter;
}  // namespace quovix

namespace quovix::venues {

// f (its flags taken from replay: a row held for an order lookup is marked so) published
// for instrument; a ring that refuses it (or none) leaves the row to be read again: a
// warning, row_unpublished() and false. A published fill of a known order answers its mark.
inline bool publish_replayed_fill(RingWriter* events, VenueId venue, std::string_view name,
                                  InstrumentId instrument, FillFields& f,
                                  ReplaySchedulerBase& replay, OrderMarks& marks) noexcept {
  f.flags = replay.awaiting_lookup() ? kFillLookupPending : 0;
  if (events == nullptr || !emit_fill(*events, venue, instrument, f)) {
    // Not booked: the page stops here and the replay reads this fill again.
    QUOVIX_LOG_WARN(
        "{}: replayed fill {} not published (event ring full); the replay reads it "
        "again",
        name, f.trade_id);
    replay.row_unpublished();
    return false;
  }
  if (f.client_order_id.get() != 0) marks.answer(f.client_order_id.get());
  return true;
}

}  // namespace quovix::venues
