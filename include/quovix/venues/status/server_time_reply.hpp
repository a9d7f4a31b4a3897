#pragma once
// The venue's clock as its server-time request reads it.

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/net/http_response.hpp"
#include "quovix/venues/status/venue_status.hpp"

namespace quovix::venues {

// A venue's reader of its server-time body: the time in ms, or the error text (empty when
// it read).
using ServerTimeReader = std::string (*)(std::string_view body, int64_t& venue_ms);

// The venue's time out of the reply to a server-time request. False for a failed request or
// a status outside 2xx (counted in status.rest_errors) and for a body read does not take (or
// no memory to read it): the clock stays as it was.
bool read_server_time_reply(const net::HttpResponse& response, ServerTimeReader read,
                            VenueStatus& status, int64_t& venue_ms) noexcept;

}  // namespace quovix::venues
