#pragma once
// What a venue test attaches a venue to: the market-data and event rings with their
// writers, the symbol index and the instrument table; frames handed over with the 64
// readable bytes a connection keeps after each; the events the venue put on a ring; and
// the venue's real-clock tick held off.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix::test {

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

struct VenueRig {
  explicit VenueRig(std::size_t md_ring_bytes = 1 << 20)
      : md_ring(make_msg_ring(md_ring_bytes)),
        ev_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
  }

  // Instrument id table->count of venue index venue; tick 0 keeps the record's.
  uint32_t add(std::string_view symbol, uint8_t venue = 0, int64_t tick = 0) {
    const uint32_t id = table->count++;
    Instrument& in = table->instruments[id];
    in.id = id;
    in.venue = venue;
    if (tick != 0) in.tick = tick;
    in.symbol_len = static_cast<uint8_t>(symbol.size());
    std::memcpy(in.symbol, symbol.data(), symbol.size());
    (void)symbols.insert(venue, id, symbol);
    return id;
  }
  template <class Venue>
  void attach(Venue& venue) {
    venue.attach(&symbols, table.get(), &md_w, &ev_w, nullptr);
  }

  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
};

// A frame as the connection hands it over: 64 readable bytes follow it.
template <class Venue>
void rig_feed(Venue& venue, std::string_view frame, int64_t recv_ns) {
  std::string buffer(frame);
  buffer.append(64, '\0');
  venue.on_md_text(std::string_view(buffer.data(), frame.size()), recv_ns);
}

// Takes a connected venue's one-second tick off the reactor; true when it was armed. The
// reactor fires it on the real clock and hands it the real monotonic time, which a venue
// on test clocks compares with times taken from its own clock (a query's, a retry's): the
// tick then finds every deadline long past, and a loaded machine lets it fire in the middle
// of a test that runs past a second. The venue arms no other tick while the cancelled one's
// id stands (until disconnect); a test that wants a tick calls tick() with its clock's now.
template <class Reactor, class Venue>
bool hold_venue_tick(Reactor& reactor, const Venue& venue) {
  return reactor.cancel_timer(venue.tick_timer());
}

}  // namespace quovix::test
