// The private channel: login and token refresh, the session's set-up requests, the link
// states and what a loss fails. (Being built.)

#include <string>
#include <utility>
#include <vector>

#include "deribit_links.hpp"
#include "deribit_private_side.hpp"

namespace quovix::venues::deribit {

void DeribitVenue::open_private_channel() {}

void DeribitVenue::on_private_state(uint8_t /*connection_state*/) noexcept {}

void DeribitVenue::on_private_open() noexcept {}

bool DeribitVenue::send_private(const char* data, std::size_t len) noexcept {
  PrivateSide& p = *private_side_;
  binance::OrderWire* wire = p.test_wire != nullptr ? p.test_wire : p.wire;
  if (wire == nullptr || len == 0) return false;
  if (wire->send_text(data, len)) return true;
  const uint8_t s = p.connection_state;
  if (s >= static_cast<uint8_t>(net::ConnectionState::Upgraded) &&
      s <= static_cast<uint8_t>(net::ConnectionState::Stale) && links_) {
    ++links_->private_send_failures;
  }
  return false;
}

bool DeribitVenue::send_request(std::size_t len, const char* text, std::string_view /*name*/) noexcept {
  return len != 0 && send_private(text, len);
}

bool DeribitVenue::private_ready() const noexcept {
  const PrivateSide& p = *private_side_;
  const bool up = p.connection_state == static_cast<uint8_t>(net::ConnectionState::Live) ||
                  p.connection_state == static_cast<uint8_t>(net::ConnectionState::Stale);
  return up && !p.access_token.empty();
}

uint8_t DeribitVenue::private_connection_state() const noexcept {
  return private_side_->connection_state;
}

std::string_view DeribitVenue::access_token() const noexcept {
  return private_side_->access_token;
}

simdjson::ondemand::parser& DeribitVenue::private_parser() noexcept {
  return private_side_->parser;
}

void DeribitVenue::set_private_session_for_test(binance::OrderWire* wire, uint8_t connection_state,
                                                std::string token) {
  PrivateSide& p = *private_side_;
  p.test_wire = wire;
  p.connection_state = connection_state;
  p.access_token = std::move(token);
}

DeribitVenue::VenueClockMs DeribitVenue::venue_clock_ms() const noexcept {
  const int64_t local = wall_ms();
  return VenueClockMs{local + clock_offset_ms(), local};
}

void DeribitVenue::tick_private(int64_t /*now*/) noexcept {}

}  // namespace quovix::venues::deribit
