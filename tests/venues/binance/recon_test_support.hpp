/*
 * Wires a venue to memory-held rings so that tests can call it directly, then turns the bytes it
 * published into typed vectors. The constructor does all the set-up: writers, index and table are
 * filled before the venue attaches to them, then come the subscription and the driver. A test acts
 * on the venue and calls records(), which empties the event ring, so a second call returns only
 * what was written since. Market data goes to its own ring, which records() does not read.
 */
#pragma once
// A Binance Spot venue for the reconcile, fills replay and cancel-all tests: three
// instruments (BTCUSDT, ETHUSDT, BNBUSDT, ids 0 to 2) attached to a private ring, the first
// ones subscribed,
// with the reconcile driver attached to that ring and enabled, as connect and the private
// channels leave it; and the records the venue wrote, read back by type.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance::test {

struct VenueRecords {
  std::vector<ReconcileRecord> reconcile;  // type 15
  std::vector<BalanceRecord> balances;     // type 28
  std::vector<FillEvent> fills;            // type 9
  std::vector<int> types;                  // every record's type, in ring order
};

class ReconVenue {
 public:
  // Takes the first subscribed ids of a three-entry array, so the count may be 0 to 3: with 2,
  // BTCUSDT and ETHUSDT are subscribed and BNBUSDT is only known.
  explicit ReconVenue(VenueConfig table = venue_table(), uint32_t subscribed = 3,
                      bool orders_off = false) {
    ring = make_msg_ring(1 << 18);
    md_ring = make_msg_ring(1 << 16);
    writer.ring = ring.get();
    md_writer.ring = md_ring.get();
    symbols = std::make_unique<InstrumentIndex>();
    instruments = std::make_unique<InstrumentTable>();
    const char* names[3][3] = {
        {"BTCUSDT", "BTC", "USDT"}, {"ETHUSDT", "ETH", "USDT"}, {"BNBUSDT", "BNB", "USDT"}};
    for (uint32_t i = 0; i < 3; ++i) {
      Instrument& in = instruments->instruments[i];
      in.id = i;
      in.venue = 0;
      in.flags = kInstrumentEnabled;
      // Copies no terminator: the length field marks the end. The fixed 7 and 4 hold because each
      // symbol has seven characters and each quote four; a name of another length needs these
      // changed.
      std::memcpy(in.symbol, names[i][0], 7);
      in.symbol_len = 7;
      std::memcpy(in.base, names[i][1], std::strlen(names[i][1]));
      in.base_len = static_cast<uint8_t>(std::strlen(names[i][1]));
      std::memcpy(in.quote, names[i][2], 4);
      in.quote_len = 4;
      EXPECT_EQ(symbols->insert(0, i, names[i][0]), InstrumentIndex::InsertResult::Ok);
    }
    instruments->count = 3;
    VenueFactoryContext context{};
    context.orders_off = orders_off ? 1 : 0;
    std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{0}, table, context);
    // Ownership moves from the base pointer to the derived one. The cast is unchecked and relies
    // on the factory returning a BinanceVenue.
    venue.reset(static_cast<BinanceVenue*>(v.release()));
    // The venue gets raw pointers into this object. The null stands where a ring of order commands
    // would go.
    venue->attach(symbols.get(), instruments.get(), &md_writer, &writer, nullptr);
    const uint32_t ids[3] = {0, 1, 2};
    venue->subscribe(ids, subscribed);
    ReconcileDriver& driver = venue->reconcile_driver();
    driver.attach(venue->config().name, 0, &writer, instruments.get());
    driver.set_enabled(true);
    venue->set_connected_for_test(true);
  }

  VenueRecords records() {
    VenueRecords out;
    for (const uint8_t* p = ring->front(); p != nullptr; p = ring->front()) {
      uint32_t len;
      std::memcpy(&len, p, 4);
      const uint8_t type = p[4];
      // One entry per ring record, so a batch of three balances adds a single 28 here but three
      // items to balances. Type 0 is popped without being listed.
      if (type != 0) out.types.push_back(type);
      if (type == 15) {
        // One ring record may hold several structs back to back, with the total length in its
        // first four bytes. For a length of three structs, at stops at 0, 1 and 2 sizes; an
        // incomplete tail is not read.
        for (uint32_t at = 0; at + sizeof(ReconcileRecord) <= len; at += sizeof(ReconcileRecord)) {
          ReconcileRecord r;
          std::memcpy(&r, p + at, sizeof r);
          out.reconcile.push_back(r);
        }
      } else if (type == 28) {
        for (uint32_t at = 0; at + sizeof(BalanceRecord) <= len; at += sizeof(BalanceRecord)) {
          BalanceRecord r;
          std::memcpy(&r, p + at, sizeof r);
          out.balances.push_back(r);
        }
      } else if (type == 9) {
        FillEvent f;
        std::memcpy(&f, p, sizeof f);
        out.fills.push_back(f);
      }
      // Pops only after the copies, since p points into the ring.
      ring->pop();
    }
    return out;
  }

  std::unique_ptr<MsgRing> ring;
  std::unique_ptr<MsgRing> md_ring;
  RingWriter writer;
  RingWriter md_writer;
  std::unique_ptr<InstrumentIndex> symbols;
  std::unique_ptr<InstrumentTable> instruments;
  // Declared last so that it is destroyed first, while the rings, writers and tables it points to
  // still exist.
  std::unique_ptr<BinanceVenue> venue;
};

inline std::string venue_order_text(const ReconcileRecord& r) {
  return std::string(r.venue_order_id, r.venue_order_id_len);
}

inline std::string asset_text(const BalanceRecord& r) { return std::string(r.name, r.name_len); }

}  // namespace quovix::venues::binance::test
