#pragma once
// What an error reply that ends trading does to a venue, the same for every venue that
// halts its shared limiter and asks the engine through a kill latch. Venue thread only.

#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/shared_rate.hpp"
#include "quovix/venues/venue_events.hpp"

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

// The window of a dead man's switch the venue runs for the account (cancel-all-after, a
// scheduled cancel), measured from the send of the latest refresh the venue confirmed: its
// own clock started no earlier than that. Once a whole window passed without one the venue
// has cancelled the account's orders: expired is set, log_lapse() writes the venue's ERROR,
// order entry stays off and the engine is asked to kill the venue; a kill request the full
// ring refused is asked again by every later call. True once the window has run out: the
// caller sends no refresh.
template <class LogLapse>
bool lapse_dead_man_window(const VenueKillRoad& road, bool& expired, int64_t last_confirmed_ns,
                           int64_t window_ms, int64_t now, uint8_t& order_entry_off,
                           LogLapse&& log_lapse) noexcept {
  if (expired) {
    if (!road.latch.reported) {
      (void)report_venue_fatal(road.latch, road.order_events, road.venue, road.name,
                               KillReason::DeadMansSwitchLost);
    }
    return true;
  }
  if (last_confirmed_ns == 0 || now - last_confirmed_ns < window_ms * 1'000'000) return false;
  expired = true;
  log_lapse();
  order_entry_off = 1;
  (void)report_venue_fatal(road.latch, road.order_events, road.venue, road.name,
                           KillReason::DeadMansSwitchLost);
  return true;
}

}  // namespace quovix::venues
