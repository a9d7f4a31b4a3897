#pragma once
// What the private channel keeps: its parser, counters and staging buffer, the tokens and
// the login and subscription state. Venue thread only; private to the venue's files.

#include <cstddef>
#include <cstdint>
#include <string>

#include <simdjson.h>

#include "quovix/venues/binance/order_wire.hpp"
#include "quovix/venues/deribit/deribit_venue.hpp"
#include "quovix/venues/deribit/md_frames.hpp"
#include "quovix/venues/deribit/private_frame.hpp"
#include "quovix/venues/deribit/private_notifications.hpp"

namespace quovix::venues::deribit {

struct DeribitVenue::PrivateSide {
  // Private frames are small; the parser grows past this only for a larger one.
  static constexpr std::size_t kInitialParserBytes = std::size_t{64} << 10;

  explicit PrivateSide(DeribitVenue& v) : venue(&v) {
    // A failed reservation leaves the parser to grow on the first frame.
    const simdjson::error_code reserved = parser.allocate(kInitialParserBytes);
    (void)reserved;
  }

  DeribitVenue* venue;
  simdjson::ondemand::parser parser{kMdParserMaxBytes};
  RpcStats stats;
  // The private connection's order wire (corked batches and single frames); a test's
  // wire when one is set.
  binance::OrderWire* wire = nullptr;
  binance::OrderWire* test_wire = nullptr;
  std::string access_token;
  std::string refresh_token;
  int64_t refresh_deadline_ns = 0;  // monotonic; 0: none planned
  int64_t auth_sent_ns = 0;         // monotonic; when the auth in flight went out
  uint32_t channels_requested = 0;
  uint8_t auth_in_flight = 0;
  uint8_t all_channels_subscribed = 0;
  uint8_t link = 0;              // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale
  uint8_t connection_state = 0;  // the last one the connection reported
  uint8_t live_once = 0;
  alignas(64) uint8_t staging[kPrivateStagingBytes];
};

}  // namespace quovix::venues::deribit
