/*
 * Publishes a connection's state change on the ring that fits its kind and logs it; the overload
 * taking a role only translates the role and forwards to the other.
 */
#include "venues/binance_common/link_state_report.hpp"

#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues::binance {

std::string_view link_role_text(uint8_t role) noexcept {
  if (role == kRoleMd) return "md";
  if (role == kRoleUser) return "user";
  return "order";
}

bool report_link_state(RingWriter* md_writer, RingWriter* event_writer, VenueId venue,
                       std::string_view venue_name, uint8_t role, uint8_t state) noexcept {
  return report_link_state(md_writer, event_writer, venue, venue_name, role == kRoleMd,
                           link_role_text(role), state);
}

bool report_link_state(RingWriter* md_writer, RingWriter* event_writer, VenueId venue,
                       std::string_view venue_name, bool market_data, std::string_view role_text,
                       uint8_t state) noexcept {
  // Checked for market data too, although that event goes to the other ring.
  if (event_writer == nullptr) return false;
  const auto link = static_cast<LinkState>(state);
  bool committed = false;
  // Without a market-data ring the event is dropped, not rerouted to event_writer: the INFO line
  // still appears and the result is false.
  if (market_data) {
    if (md_writer != nullptr) {
      committed = publish_link_state_for(*md_writer, venue, LinkClass::MarketData, link);
    }
  } else {
    committed = publish_link_state_for(*event_writer, venue, LinkClass::Private, link);
  }
  QUOVIX_LOG_INFO("{}: {} channel -> {}", venue_name, role_text, to_string(link));
  return committed;
}

}  // namespace quovix::venues::binance
