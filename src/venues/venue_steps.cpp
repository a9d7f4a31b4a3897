#include "quovix/venues/venue_steps.hpp"

#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues {

void report_private_link(RingWriter* events, VenueId venue, std::string_view name,
                         bool live) noexcept {
  if (events != nullptr) {
    (void)publish_link_state_for(*events, venue, LinkClass::Private,
                                 live ? LinkState::Live : LinkState::Disconnected);
  }
  if (live) {
    QUOVIX_LOG_INFO("{}: private channel -> Live", name);
  } else {
    QUOVIX_LOG_WARN("{}: private channel lost", name);
  }
}

}  // namespace quovix::venues
