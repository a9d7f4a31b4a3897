#include "quovix/venues/links/ws_link.hpp"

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

namespace {

// Both channels of the private link class: the engine hears Live or Disconnected, the log
// "<venue>: <channel> channel -> Live" or "... lost".
void report_private_class_link(RingWriter* events, VenueId venue, std::string_view name,
                               std::string_view channel, bool live) noexcept {
  if (events != nullptr) {
    (void)publish_link_state_for(*events, venue, LinkClass::Private,
                                 live ? LinkState::Live : LinkState::Disconnected);
  }
  if (live) {
    QUOVIX_LOG_INFO("{}: {} channel -> Live", name, channel);
  } else {
    QUOVIX_LOG_WARN("{}: {} channel lost", name, channel);
  }
}

}  // namespace

void report_order_link(RingWriter* events, VenueId venue, std::string_view name,
                       bool live) noexcept {
  report_private_class_link(events, venue, name, "trade", live);
}

void report_private_link(RingWriter* events, VenueId venue, std::string_view name,
                         bool live) noexcept {
  report_private_class_link(events, venue, name, "private", live);
}

}  // namespace quovix::venues
