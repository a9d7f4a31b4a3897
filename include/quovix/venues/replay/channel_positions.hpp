#pragma once
// The positions channel's figure against the one the fills made, for a venue whose private
// stream carries both. A channel figure that has stood settle_ns and still differs is the
// venue's word: the engine gets it as a position event. Venue thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/text/decimal8.hpp"

namespace quovix::venues {

// Watch has fills_position, channel_position, changed_ns (monotonic) and pending; Price names
// its member with the channel's entry price. Each subscribed instrument's pending figure that
// has settled is either equal to the fills' (pending cleared) or published with WARN "{name}:
// {symbol} position {channel} from the positions channel differs from the fills ({fills});
// correcting the engine" and adopted as the fills' figure. Only once the engine has the event:
// a full ring leaves it for the next call. Returns the count of events published.
template <auto Price, class Watch, std::size_t N>
uint64_t correct_channel_positions(std::array<Watch, N>& watches,
                                   const std::vector<uint32_t>& subscribed, RingWriter& writer,
                                   VenueId venue, std::string_view name,
                                   const InstrumentIndex* symbols, int64_t now,
                                   int64_t settle_ns) noexcept {
  uint64_t published = 0;
  for (const uint32_t id : subscribed) {
    if (id >= N) continue;
    Watch& w = watches[id];
    if (w.pending == 0 || now - w.changed_ns < settle_ns) continue;
    if (w.channel_position == w.fills_position) {
      w.pending = 0;
      continue;
    }
    if (!emit_position(writer, venue, InstrumentId{id}, w.channel_position, w.*Price)) continue;
    ++published;
    try {
      const std::string_view symbol = symbols != nullptr ? symbols->upper(id) : "";
      QUOVIX_LOG_WARN(
          "{}: {} position {} from the positions channel differs from the fills ({}); "
          "correcting the engine",
          name, symbol, decimal8_text(w.channel_position), decimal8_text(w.fills_position));
    } catch (const std::exception&) {
      // no memory for the log line; the correction stands
    }
    w.pending = 0;
    w.fills_position = w.channel_position;
  }
  return published;
}

}  // namespace quovix::venues
