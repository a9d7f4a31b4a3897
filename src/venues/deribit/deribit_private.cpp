// The private channel: login and token refresh, the session's set-up requests, the link
// states and what a loss fails. (Being built.)

#include <string>
#include <vector>

#include "deribit_links.hpp"
#include "deribit_private_side.hpp"

namespace quovix::venues::deribit {

void DeribitVenue::open_private_channel() {}

void DeribitVenue::on_private_state(uint8_t /*connection_state*/) noexcept {}

void DeribitVenue::on_private_open() noexcept {}

bool DeribitVenue::send_private(const char* data, std::size_t len) noexcept {
  return links().priv.send_text(data, len, links().private_send_failures);
}

bool DeribitVenue::send_request(std::size_t len, const char* text, std::string_view /*name*/) noexcept {
  return len != 0 && send_private(text, len);
}

bool DeribitVenue::private_ready() const noexcept { return false; }

uint8_t DeribitVenue::private_connection_state() const noexcept {
  return links_ ? links_->priv.state() : 0;
}

std::string_view DeribitVenue::access_token() const noexcept { return {}; }

simdjson::ondemand::parser& DeribitVenue::private_parser() noexcept {
  static thread_local simdjson::ondemand::parser parser;
  return parser;
}

DeribitVenue::VenueClockMs DeribitVenue::venue_clock_ms() const noexcept {
  const int64_t local = wall_ms();
  return VenueClockMs{local + clock_offset_ms(), local};
}

void DeribitVenue::tick_private(int64_t /*now*/) noexcept {}

}  // namespace quovix::venues::deribit
