#pragma once
// The md slot of a venue's links (links is null before the first connect) and the count of
// its books: stop, renew and ask after the market-data connection the same way in every
// venue that keeps one. Venue thread only; nothing here allocates or throws.

#include <cstddef>
#include <cstdint>

#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/status/venue_status.hpp"

namespace quovix::venues {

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

}  // namespace quovix::venues
