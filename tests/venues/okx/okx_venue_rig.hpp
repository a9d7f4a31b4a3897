#pragma once
// What the OKX venue tests attach a venue to: the market-data and event rings with their
// writers, the symbol index and the instrument table; frames handed over with the 64
// readable bytes the connection keeps after each; and the events the venue put on a ring.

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
#include "venues/okx/okx_venue.hpp"

namespace quovix::venues::okx::test {

inline std::string rig_log() { return ::quovix::test::drain_log(); }
using ::quovix::test::count_of;

using ::quovix::test::RigEvent;
using ::quovix::test::rig_drain;

// The states of the venue-wide link events (type 14); book resyncs (state 4) left out.
inline std::vector<int> rig_link_states(const std::vector<RigEvent>& events) {
  std::vector<int> out;
  for (const RigEvent& e : events) {
    if (e.type() == 14 && e.bytes[64] != 4) out.push_back(e.bytes[64]);
  }
  return out;
}

// The reasons of the book resync events (type 14, state 4).
inline std::vector<uint32_t> rig_resyncs(const std::vector<RigEvent>& events) {
  std::vector<uint32_t> out;
  for (const RigEvent& e : events) {
    if (e.type() == 14 && e.bytes[64] == 4) out.push_back(e.at<uint32_t>(68));
  }
  return out;
}

inline OkxVenueConfig rig_config() {
  OkxVenueConfig c;
  c.name = "okx1";
  c.dry_run = true;
  c.ws_url = "ws://127.0.0.1:1/ws/v5/public";
  c.ws_private_url = "ws://127.0.0.1:1/ws/v5/private";
  c.ws_trade_url = c.ws_private_url;
  c.rest_url = "http://127.0.0.1:1";
  return c;
}

using OkxRig = ::quovix::test::VenueRig;
using ::quovix::test::rig_feed;

}  // namespace quovix::venues::okx::test
