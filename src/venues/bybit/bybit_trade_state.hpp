#pragma once
// The order path's parsers: the trade connection's frames (on demand, in place) and the
// REST order replies (DOM over a padded copy). Venue thread only; private to the venue's
// order files.

#include <simdjson.h>

#include "venues/bybit/bybit_venue.hpp"

namespace quovix::venues::bybit {

// Trade replies are small; a larger frame is malformed rather than a reason to grow.
inline constexpr std::size_t kTradeMaxFrameBytes = 1u << 20;

// Made when the trade connection opens, so the first frame finds its buffers in place.
inline constexpr std::size_t kTradeFirstFrameBytes = 64u << 10;

struct BybitVenue::TradeState {
  TradeState() {
    // A failure leaves the parser to grow on its first frame.
    const simdjson::error_code e = frames.allocate(kTradeFirstFrameBytes);
    (void)e;
  }

  simdjson::ondemand::parser frames{kTradeMaxFrameBytes};
  simdjson::dom::parser rest;
};

}  // namespace quovix::venues::bybit
