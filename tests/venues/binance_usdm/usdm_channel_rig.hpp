#pragma once
// What a channel test attaches a USD-M venue to: the market-data and event rings with
// their writers, the symbol index and the instrument table; and the channel link states
// (event type 14) the venue put on a ring.

#include <memory>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm::test {

struct AttachRig {
  AttachRig()
      : md_ring(make_msg_ring(1 << 16)),
        ev_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
  }
  void attach(BinanceUsdmVenue& venue) {
    venue.attach(&symbols, table.get(), &md_w, &ev_w, nullptr);
  }

  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
};

// States since the last call, the ring emptied; a book's resync (state 4) is not the
// channel's and is left out.
inline std::vector<int> link_events(MsgRing& ring) {
  std::vector<int> out;
  while (const uint8_t* e = ring.front()) {
    if (e[4] == 14 && e[64] != 4) out.push_back(e[64]);
    ring.pop();
  }
  return out;
}

}  // namespace quovix::venues::binance_usdm::test
