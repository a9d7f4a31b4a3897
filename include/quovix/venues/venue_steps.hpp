#pragma once
// Small steps several venues take alike: the md slot of their links, the order side's
// batches, the private channel's state reports and the ping pace. Venue thread only;
// nothing here allocates or throws.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/links/ws_link.hpp"

namespace quovix::venues {

// ---- the md slot of a venue's links (links is null before the first connect), its books ----

// Connection::stop reports Closing, sends the close frame on an open session, cancels the
// timers, buries the sessions and reports Idle.
template <class LinksPtr>
void stop_md_link(const LinksPtr& links) noexcept {
  if (links) links->md.stop();
}

template <class LinksPtr>
uint64_t md_link_send_failures(const LinksPtr& links) noexcept {
  return links ? links->md_send_failures : 0;
}

template <class LinksPtr>
bool md_link_exists(const LinksPtr& links) noexcept {
  return links && links->md.exists();
}

// The whole subscription set goes again on a fresh md session: the old session stopped,
// open() builds the new one, which then starts.
template <class LinksPtr, class Open>
void renew_md_session(const LinksPtr& links, Open&& open) {
  stop_md_link(links);
  open();
  if (links) links->md.start();
}

// The books a venue subscribes changed: its status counts them, and its REST queue (none
// before the first connect) grows with them.
inline void note_books_subscribed(VenueStatus& status, RestChannel* rest,
                                  std::size_t books) noexcept {
  status.books_subscribed = static_cast<uint32_t>(books);
  if (rest != nullptr) rest->set_max_queue(RestChannel::venue_queue(books));
}

// ---- the order side's batches ----

// drain_commands of a venue whose batch steps are static members of its order side:
// Side::begin_batch(v), Side::take_message(v, record) and Side::end_batch(v). Nothing
// without a ring, nor inside a batch (a link handler that runs in a batch's flush must not
// start a second one).
template <class V, class Side>
void drain_side_orders(V& v, const Side& side, MsgRing* ring, std::string_view name,
                       uint32_t batch) noexcept {
  if (ring == nullptr || side.in_batch) return;
  drain_order_ring(
      *ring, name, batch, [&v] { Side::begin_batch(v); },
      [&v](const uint8_t* p) { Side::take_message(v, p); }, [&v] { Side::end_batch(v); });
}

// send_commands the same way, over the engine's own batch.
template <class V, class Side>
void send_side_orders(V& v, const Side& side, const OrderCommand* const* commands, uint32_t count,
                      uint32_t batch) noexcept {
  if (commands == nullptr || side.in_batch) return;
  send_command_batches(
      commands, count, batch, [&v] { Side::begin_batch(v); },
      [&v](const uint8_t* p) { Side::take_message(v, p); }, [&v] { Side::end_batch(v); });
}

// ---- the private (account) channel ----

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

// ---- pings ----

// A ping is due once interval_ms have passed since the last one (at last_ns); when it is,
// last_ns becomes now.
inline bool ping_due(int64_t& last_ns, int64_t now, uint32_t interval_ms) noexcept {
  constexpr int64_t kNsPerMs = 1'000'000;
  if (now - last_ns < static_cast<int64_t>(interval_ms) * kNsPerMs) return false;
  last_ns = now;
  return true;
}

}  // namespace quovix::venues
