#pragma once
// What the Deribit md tests attach a venue to: the market-data and event rings with their
// writers, the symbol index and the instrument table; frames handed over with the 64
// readable bytes the connection keeps after each; Deribit's book notifications; and the
// events the venue put on a ring.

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
#include "venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit::md_rig {

inline std::string rig_log() { return ::quovix::test::drain_log(); }
using ::quovix::test::count_of;

using ::quovix::test::RigEvent;
using ::quovix::test::rig_drain;

// The states of the venue-wide link events (type 14, no instrument).
inline std::vector<int> rig_link_states(const std::vector<RigEvent>& events) {
  std::vector<int> out;
  for (const RigEvent& e : events) {
    if (e.type() == 14 && e.instrument() == 0xFFFFFFFFu) out.push_back(e.bytes[64]);
  }
  return out;
}

// Book resyncs (type 14, state 4): instrument and reason, in ring order.
struct RigResync {
  uint32_t instrument;
  uint32_t reason;
  friend bool operator==(const RigResync&, const RigResync&) = default;
};
inline std::vector<RigResync> rig_resyncs(const std::vector<RigEvent>& events) {
  std::vector<RigResync> out;
  for (const RigEvent& e : events) {
    if (e.type() == 14 && e.bytes[64] == 4) {
      out.push_back({e.instrument(), e.at<uint32_t>(68)});
    }
  }
  return out;
}

// The change ids of the book events (types 1 and 2) of one instrument.
inline std::vector<uint64_t> rig_books(const std::vector<RigEvent>& events, uint32_t instrument) {
  std::vector<uint64_t> out;
  for (const RigEvent& e : events) {
    if ((e.type() == 1 || e.type() == 2) && e.instrument() == instrument) {
      out.push_back(e.at<uint64_t>(80));
    }
  }
  return out;
}

inline DeribitVenueConfig rig_config() {
  DeribitVenueConfig c;
  c.name = "drb";
  c.dry_run = true;
  c.ws_url = "ws://127.0.0.1:1/ws/api/v2";
  c.ws_private_url = c.ws_url;
  c.rest_url = "http://127.0.0.1:1/api/v2";
  return c;
}

// A book notification in Deribit's form, one level a side.
inline std::string rig_book(std::string_view symbol, bool snapshot, uint64_t change,
                            uint64_t prev = 0) {
  std::string s = R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"book.)";
  s += symbol;
  s += R"(.100ms","data":{"type":")";
  s += snapshot ? "snapshot" : "change";
  s += R"(","timestamp":1700000000000,"instrument_name":")";
  s += symbol;
  s += R"(","change_id":)" + std::to_string(change);
  if (!snapshot) s += R"(,"prev_change_id":)" + std::to_string(prev);
  s += R"(,"bids":[["new",100.5,10]],"asks":[["new",101,5]]}}})";
  return s;
}

inline constexpr std::string_view kRigTestRequest =
    R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"test_request"}})";
inline constexpr std::string_view kRigPublicTest =
    R"({"jsonrpc":"2.0","id":4,"method":"public/test","params":{}})";

struct DeribitRig : ::quovix::test::VenueRig {
  using VenueRig::VenueRig;
  uint32_t add(std::string_view symbol, uint8_t venue = 0, int64_t tick = 50'000'000) {
    return VenueRig::add(symbol, venue, tick);
  }
};
using ::quovix::test::rig_feed;

}  // namespace quovix::venues::deribit::md_rig
