#pragma once
// The private (account) channel's state reports: what each report asks of its venue, and
// the venue's answer (the engine told, a reconcile round, the venue's own resume and loss
// steps). Venue thread only; nothing here allocates or throws.

#include <cstdint>
#include <string_view>

#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/reconcile_driver.hpp"

namespace quovix::venues {

// What a private channel's state report asks of its venue.
enum class PrivateLinkChange : uint8_t {
  None,
  Resumed,  // Stale -> Live: nothing was missed that the engine must hear about
  Live,     // Live after Connecting or Down
  Lost,     // a live or stale channel is connecting again or down
};

// One state report of a private connection: status takes the mapped state, stale showing
// as live; link keeps the last state. A second report of the same state, a step into
// Stale, and a step down of a channel that was never up say nothing.
inline PrivateLinkChange private_link_step(uint8_t& link, uint8_t& status,
                                           uint8_t connection_state) noexcept {
  const uint8_t before = link;
  const uint8_t now = link_of_connection(connection_state);
  status = now == kLinkStale ? kLinkLive : now;
  if (now == before) return PrivateLinkChange::None;
  link = now;
  if (now == kLinkStale) return PrivateLinkChange::None;
  if (now == kLinkLive) {
    return before == kLinkStale ? PrivateLinkChange::Resumed : PrivateLinkChange::Live;
  }
  return before == kLinkLive || before == kLinkStale ? PrivateLinkChange::Lost
                                                     : PrivateLinkChange::None;
}

// One state report of a private connection, acted on. Live after being down:
// report_private_link, then reconcile(reason) with a startup sweep the first time the
// channel is live (every order the venue holds) and an ordinary round after that (a gap to
// repair). resumed() when it recovers from Stale; lost() before report_private_link when a
// live or stale channel goes.
template <class Reconcile, class Resumed, class Lost>
void take_private_link_report(uint8_t& link, uint8_t& status, uint8_t& ever_live,
                              uint8_t connection_state, RingWriter* events, VenueId venue,
                              std::string_view name, Reconcile&& reconcile, Resumed&& resumed,
                              Lost&& lost) noexcept {
  switch (private_link_step(link, status, connection_state)) {
    case PrivateLinkChange::Live:
      report_private_link(events, venue, name, true);
      reconcile(ever_live != 0 ? kReconcileOrdinary : kReconcileStartupSweep);
      ever_live = 1;
      return;
    case PrivateLinkChange::Resumed:
      resumed();
      return;
    case PrivateLinkChange::Lost:
      lost();
      report_private_link(events, venue, name, false);
      return;
    case PrivateLinkChange::None:
      return;
  }
}

}  // namespace quovix::venues
