#pragma once
// Client pings on the channels that carry orders or fills.

#include <algorithm>
#include <cstdint>

#include "quovix/net/connection_options.hpp"

namespace quovix::venues {

// Such a channel pings its venue every third of dead_ms, so a link whose socket stays open
// while nothing comes through (a partition, a hung server) dies after dead_ms and takes the
// road of a lost one, instead of waiting out the venue's own ping period. Every WebSocket
// endpoint answers a ping (RFC 6455, 5.5.2).
inline constexpr uint32_t kPingedLeastDeadMs = 3000;  // a ping a second at most

inline void ping_private_link(net::ConnectionOptions& options, uint32_t dead_ms) noexcept {
  options.dead_ms = std::max(dead_ms, kPingedLeastDeadMs);
  options.ping_interval_ms = options.dead_ms / 3;
}

}  // namespace quovix::venues
