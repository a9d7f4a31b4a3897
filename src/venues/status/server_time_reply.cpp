#include "quovix/venues/status/server_time_reply.hpp"

namespace quovix::venues {

bool read_server_time_reply(const net::HttpResponse& response, ServerTimeReader read,
                            VenueStatus& status, int64_t& venue_ms) noexcept {
  if (response.error != net::NetError::none || response.status < 200 || response.status > 299) {
    ++status.rest_errors;
    return false;
  }
  try {
    return read(response.body, venue_ms).empty();
  } catch (...) {
    return false;
  }
}

}  // namespace quovix::venues
