#pragma once
// What an error reply that ends trading does to a venue, the same for every venue that
// halts its shared limiter and asks the engine through a kill latch. Venue thread only.

#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/shared_rate.hpp"

namespace quovix::venues {

// Where a kill request goes: the latch that makes it one-shot, the order-event ring (null
// before attach) and the venue's id and name.
struct VenueKillRoad {
  VenueFatalLatch& latch;
  RingWriter* order_events;
  VenueId venue;
  std::string_view name;
};

// A REST hard stop: the limiter refuses every request from now on, rest_hard_stop keeps the
// venue's REST calls off, ERROR "{name}: REST hard stop ({code} {text})" and a kill request.
template <class Code>
void stop_rest_hard(const VenueKillRoad& road, SharedRate& rate, uint8_t& rest_hard_stop,
                    const Code& code, std::string_view text) noexcept {
  rate.halt();
  rest_hard_stop = 1;
  QUOVIX_LOG_ERROR("{}: REST hard stop ({} {})", road.name, code, text);
  (void)report_venue_fatal(road.latch, road.order_events, road.venue, road.name,
                           KillReason::VenueHardStop);
}

// A fatal venue error: order entry stays off (order_entry_off set), ERROR "{name}: fatal venue
// error ({code} {text}); order entry disabled" and a kill request.
template <class Code>
void stop_venue_fatal(const VenueKillRoad& road, uint8_t& order_entry_off, const Code& code,
                      std::string_view text) noexcept {
  order_entry_off = 1;
  QUOVIX_LOG_ERROR("{}: fatal venue error ({} {}); order entry disabled", road.name, code, text);
  (void)report_venue_fatal(road.latch, road.order_events, road.venue, road.name,
                           KillReason::VenueFatal);
}

}  // namespace quovix::venues
