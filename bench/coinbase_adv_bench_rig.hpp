#pragma once
// What the Coinbase Advanced venue benchmarks share: the engine's rings, the instrument
// table and symbol index a venue attaches to (Spot products, venue 0), and the attach on
// fixed clocks.

#include <cstdint>
#include <cstring>
#include <memory>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::bench {

struct AdvBenchRings {
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  InstrumentIndex symbols;
  std::unique_ptr<MsgRing> events = make_msg_ring(std::size_t{1} << 20);
  std::unique_ptr<MsgRing> md = make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<MsgRing> orders = make_msg_ring(std::size_t{1} << 16);
  RingWriter ev_w;
  RingWriter md_w;

  AdvBenchRings() {
    ev_w.ring = events.get();
    md_w.ring = md.get();
  }
  AdvBenchRings(const AdvBenchRings&) = delete;
  AdvBenchRings& operator=(const AdvBenchRings&) = delete;

  // Instrument id, enabled, indexed by its product id.
  void add_spot(uint32_t id, const char* product) {
    Instrument& in = table->instruments[id];
    in = Instrument{};
    in.id = id;
    in.flags = kInstrumentEnabled;
    in.asset_class = AssetClass::Spot;
    in.symbol_len = static_cast<uint8_t>(std::strlen(product));
    std::memcpy(in.symbol, product, in.symbol_len);
    table->count = id + 1;
    (void)symbols.insert(0, id, product);
  }
  void attach(venues::coinbase::CoinbaseAdvancedVenue& venue, int64_t wall_ms, int64_t mono_ns) {
    venue.set_clocks_for_test([wall_ms] { return wall_ms; }, [mono_ns] { return mono_ns; });
    venue.attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
  }
  bool no_events() const { return events->front() == nullptr; }
};

}  // namespace quovix::bench
