#include "quovix/venues/ws_link.hpp"

#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix::venues {

void MdLinkReporter::operator()(uint8_t state) const noexcept {
  if (md_writer != nullptr) {
    (void)publish_link_state_for(*md_writer, venue, LinkClass::MarketData,
                                 static_cast<LinkState>(state));
  }
  if (state == kLinkLive) {
    QUOVIX_LOG_INFO("{}: md channel -> Live", venue_name);
  } else if (state == kLinkDown) {
    QUOVIX_LOG_WARN("{}: md channel lost", venue_name);
  }
}

void report_order_link(RingWriter* events, VenueId venue, std::string_view name,
                       bool live) noexcept {
  if (events != nullptr) {
    (void)publish_link_state_for(*events, venue, LinkClass::Private,
                                 live ? LinkState::Live : LinkState::Disconnected);
  }
  if (live) {
    QUOVIX_LOG_INFO("{}: trade channel -> Live", name);
  } else {
    QUOVIX_LOG_WARN("{}: trade channel lost", name);
  }
}

}  // namespace quovix::venues
