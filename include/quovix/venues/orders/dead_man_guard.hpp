#pragma once
// A dead man's switch the venue runs for the account, checked by the tick: how it came to
// be lost (a window without confirmation, or the venue's refusal), and what losing it does
// (order entry off, one kill request through the venue's kill road). Venue thread only.

#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/trading_stops.hpp"

namespace quovix::venues {

// How a dead man's switch the venue runs for the account (a countdown, cancel-all-after, a
// scheduled cancel) came to be lost.
enum class GuardLapse : uint8_t {
  None = 0,
  NeverQueued = 1,        // no request could be queued: no connection, or a full queue
  NeverAcknowledged = 2,  // sent, and never confirmed
  NotRefreshed = 3,       // confirmed once, then not refreshed: the venue has cancelled
};

// The guard's window runs from the send of the latest refresh the venue confirmed (its own
// clock started no earlier than that); before any, from its first send; before that, from
// the first time the venue wanted it armed (0: not yet). An account whose guard is never
// queued stands as unguarded as one whose guard the venue never answers.
constexpr GuardLapse guard_lapse(int64_t first_try_ns, int64_t first_send_ns,
                                 int64_t last_confirmed_ns, int64_t window_ms,
                                 int64_t now) noexcept {
  const int64_t window_ns = window_ms * 1'000'000;
  if (last_confirmed_ns != 0) {
    return now - last_confirmed_ns >= window_ns ? GuardLapse::NotRefreshed : GuardLapse::None;
  }
  if (first_send_ns != 0) {
    return now - first_send_ns >= window_ns ? GuardLapse::NeverAcknowledged : GuardLapse::None;
  }
  if (first_try_ns != 0 && now - first_try_ns >= window_ns) return GuardLapse::NeverQueued;
  return GuardLapse::None;
}

// The ERROR line of a guard lost before the venue ever confirmed it (NeverQueued or
// NeverAcknowledged), naming the venue, the guard and why.
inline void log_unarmed_guard(std::string_view venue, std::string_view guard, GuardLapse lapse,
                              int64_t window_ms) noexcept {
  if (lapse == GuardLapse::NeverAcknowledged) {
    QUOVIX_LOG_ERROR(
        "{}: {} never acknowledged within {} ms of its first send; orders would stand "
        "unguarded: killing this venue",
        venue, guard, window_ms);
  } else {
    QUOVIX_LOG_ERROR(
        "{}: {} never queued within {} ms (no connection, or a full queue); orders would stand "
        "unguarded: killing this venue",
        venue, guard, window_ms);
  }
}

// A dead man's switch checked by the tick. Once a whole window passed (guard_lapse): expired
// is set, the ERROR line names the venue, the guard and why (a guard confirmed and then not
// refreshed writes log_not_refreshed(), the venue's own line), order entry stays off and the
// engine is asked once to kill the venue; a kill request the full ring refused is asked
// again by every later call. True once lost: the caller sends no refresh.
template <class Flag, class LogNotRefreshed>
bool lapse_dead_man_guard(const VenueKillRoad& road, std::string_view guard, bool& expired,
                          int64_t first_try_ns, int64_t first_send_ns, int64_t last_confirmed_ns,
                          int64_t window_ms, int64_t now, Flag& order_entry_off,
                          LogNotRefreshed&& log_not_refreshed) noexcept {
  if (expired) {
    if (!road.latch.reported) {
      (void)report_venue_fatal(road.latch, road.order_events, road.venue, road.name,
                               KillReason::DeadMansSwitchLost);
    }
    return true;
  }
  const GuardLapse lapse =
      guard_lapse(first_try_ns, first_send_ns, last_confirmed_ns, window_ms, now);
  if (lapse == GuardLapse::None) return false;
  expired = true;
  if (lapse == GuardLapse::NotRefreshed) {
    log_not_refreshed();
  } else {
    log_unarmed_guard(road.name, guard, lapse, window_ms);
  }
  order_entry_off = 1;
  (void)report_venue_fatal(road.latch, road.order_events, road.venue, road.name,
                           KillReason::DeadMansSwitchLost);
  return true;
}

// A guard the venue refused (not a rate limit or a failure of its own, which keep the
// window): orders stand unguarded from now on, so it is lost at once rather than a window
// later. expired is set, the ERROR line names the venue, the guard and the refusal, order
// entry goes off and the engine is asked once to kill the venue (lapse_dead_man_guard asks
// again while the ring refuses it). A guard already lost adds nothing.
template <class Flag>
void refuse_dead_man_guard(const VenueKillRoad& road, std::string_view guard, bool& expired,
                           std::string_view refusal, Flag& order_entry_off) noexcept {
  if (expired) return;
  expired = true;
  QUOVIX_LOG_ERROR("{}: {} refused ({}); orders would stand unguarded: killing this venue",
                   road.name, guard, refusal);
  order_entry_off = 1;
  (void)report_venue_fatal(road.latch, road.order_events, road.venue, road.name,
                           KillReason::DeadMansSwitchLost);
}

}  // namespace quovix::venues
