#pragma once
// What the connection, market-data and tick tests attach a Bybit venue to: the
// market-data and event rings with their writers, the symbol index and the instrument
// table; frames handed over with the 64 readable bytes the connection keeps after each;
// and the events the venue put on a ring.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/bybit/bybit_venue.hpp"

namespace quovix::venues::bybit::test {

inline std::string log_lines() { return ::quovix::test::drain_log(); }
using ::quovix::test::count_of;

using RingEvent = ::quovix::test::RigEvent;
inline std::vector<RingEvent> drain(MsgRing& ring) { return ::quovix::test::rig_drain(ring); }

// The states of the venue-wide link events (type 14) among events; the books' resyncs
// (state 4) are left out.
inline std::vector<int> link_states(const std::vector<RingEvent>& events) {
  std::vector<int> out;
  for (const RingEvent& e : events) {
    if (e.type() == 14 && e.bytes[64] != 4) out.push_back(e.bytes[64]);
  }
  return out;
}

// The resync reasons of the book resync events (type 14, state 4) among events.
inline std::vector<uint32_t> resync_reasons(const std::vector<RingEvent>& events) {
  std::vector<uint32_t> out;
  for (const RingEvent& e : events) {
    if (e.type() == 14 && e.bytes[64] == 4) out.push_back(e.at<uint32_t>(68));
  }
  return out;
}

inline std::vector<RingEvent> of_type(const std::vector<RingEvent>& events, uint8_t type) {
  std::vector<RingEvent> out;
  for (const RingEvent& e : events) {
    if (e.type() == type) out.push_back(e);
  }
  return out;
}

inline BybitVenueConfig rig_config(BybitCategory category) {
  BybitVenueConfig c;
  c.name = "by";
  c.category = category;
  c.dry_run = true;
  c.ws_url = "ws://127.0.0.1:1/v5/public/linear";
  c.rest_url = "http://127.0.0.1:1";
  return c;
}

struct AttachRig : ::quovix::test::VenueRig {
  using VenueRig::VenueRig;
  // Instrument id table->count, of venue index venue, settling in quote.
  uint32_t add(const char* symbol, const char* quote = "USDT", uint8_t venue = 0) {
    const uint32_t id = VenueRig::add(symbol, venue);
    Instrument& in = table->instruments[id];
    in.quote_len = static_cast<uint8_t>(std::strlen(quote));
    std::memcpy(in.quote, quote, in.quote_len);
    return id;
  }
};

// A frame as the connection hands it over: 64 readable bytes follow it.
inline void feed(BybitVenue& venue, std::string_view frame, int64_t recv_ns) {
  ::quovix::test::rig_feed(venue, frame, recv_ns);
}

}  // namespace quovix::venues::bybit::test
