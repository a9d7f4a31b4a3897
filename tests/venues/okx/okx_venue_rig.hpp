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
#include "quovix/venues/okx/okx_venue.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::okx::test {

inline std::string rig_log() { return ::quovix::test::drain_log(); }
using ::quovix::test::count_of;

// One event copied off a ring.
struct RigEvent {
  std::vector<uint8_t> bytes;

  uint8_t type() const { return bytes[4]; }
  uint8_t flags() const { return bytes[7]; }
  uint32_t instrument() const { return at<uint32_t>(8); }
  template <class T>
  T at(std::size_t offset) const {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
};

// Everything on the ring since the last call, the ring emptied.
inline std::vector<RigEvent> rig_drain(MsgRing& ring) {
  std::vector<RigEvent> out;
  while (const uint8_t* e = ring.front()) {
    uint32_t len;
    std::memcpy(&len, e, sizeof len);
    out.push_back(RigEvent{std::vector<uint8_t>(e, e + len)});
    ring.pop();
  }
  return out;
}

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

struct OkxRig {
  explicit OkxRig(std::size_t md_ring_bytes = 1 << 20)
      : md_ring(make_msg_ring(md_ring_bytes)),
        ev_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
  }

  // Instrument id table->count of venue index venue.
  uint32_t add(const char* symbol, uint8_t venue = 0) {
    const uint32_t id = table->count++;
    Instrument& in = table->instruments[id];
    in.id = id;
    in.venue = venue;
    in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
    std::memcpy(in.symbol, symbol, in.symbol_len);
    (void)symbols.insert(venue, id, symbol);
    return id;
  }
  void attach(OkxVenue& venue) { venue.attach(&symbols, table.get(), &md_w, &ev_w, nullptr); }

  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
};

// A frame as the connection hands it over: 64 readable bytes follow it.
inline void rig_feed(OkxVenue& venue, std::string_view frame, int64_t recv_ns) {
  std::string buffer(frame);
  buffer.append(64, '\0');
  venue.on_md_text(std::string_view(buffer.data(), frame.size()), recv_ns);
}

}  // namespace quovix::venues::okx::test
