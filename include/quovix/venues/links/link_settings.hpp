#pragma once
// The connection settings of a venue whose table reads the common link keys into fields of
// the same names (ws_url, rest_url, ca_file, insecure_tls, source_ip, source_interface,
// stale_ms, backoff_start_ms, backoff_max_ms, backoff_jitter): its WebSocket connections,
// its REST channel and its blocking REST client built from them in one place.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "quovix/net/connection_options.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues {

// The silence after which a connection that carries the venue's own pings is dead:
// dead_ms, but at least two ping intervals and 5 s, saturated at 32 bits.
constexpr uint32_t raised_dead_ms(uint32_t dead_ms, uint32_t ping_interval_ms) noexcept {
  const int64_t least = 2 * static_cast<int64_t>(ping_interval_ms) + 5000;
  return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(dead_ms, least),
                                                 std::numeric_limits<uint32_t>::max()));
}

// One WebSocket connection to ws_url with the settings' TLS, source, stale time and back-off:
// no WebSocket pings (the venue's own keep it alive) and no rotation.
template <class Settings>
net::ConnectionOptions own_ping_ws_options(const Settings& c, uint32_t dead_ms) {
  net::ConnectionOptions o;
  o.url = c.ws_url;
  o.ca_file = c.ca_file;
  o.insecure_tls = c.insecure_tls;
  o.source = net::SourceAddress{c.source_ip, c.source_interface};
  o.stale_ms = c.stale_ms;
  o.dead_ms = dead_ms;
  o.backoff_start_ms = c.backoff_start_ms;
  o.backoff_max_ms = c.backoff_max_ms;
  o.backoff_jitter = c.backoff_jitter;
  o.ping_interval_ms = 0;
  o.rotate_after_ms = 0;
  return o;
}

// The blocking client of start-up and the kill switch.
template <class Settings>
BlockingHttpOptions venue_blocking_options(const Settings& c, int32_t timeout_ms) {
  BlockingHttpOptions options;
  options.ca_file = c.ca_file;
  options.insecure_tls = c.insecure_tls;
  options.timeout_ms = timeout_ms;
  options.source = net::SourceAddress{c.source_ip, c.source_interface};
  return options;
}

// The venue thread's REST channel to rest_url, its queue sized for the instruments. Throws
// what RestChannel throws for a URL or CA file it cannot take.
template <class Settings>
std::unique_ptr<RestChannel> venue_rest_channel(net::Reactor& reactor, const Settings& c,
                                                int32_t timeout_ms, std::size_t instruments) {
  return std::make_unique<RestChannel>(
      reactor, RestChannel::venue_options(c.rest_url, c.ca_file, c.insecure_tls, timeout_ms,
                                          net::SourceAddress{c.source_ip, c.source_interface},
                                          instruments));
}

}  // namespace quovix::venues
