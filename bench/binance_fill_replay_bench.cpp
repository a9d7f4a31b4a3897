// The Binance Spot venue's fill row hook (one replayed myTrades row read into a fill
// event on the private ring) beside its floor, in one run: emit_fill of fields read
// beforehand into the same ring. Both drain the ring as they go. allocs/row counts
// operator new calls (the hook must show 0).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "alloc_counter.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/events/venue_events.hpp"

namespace {

namespace qv = quovix::venues;
namespace qb = quovix::venues::binance;

// A spot venue with one instrument, BTCUSDT, and a private ring. venue is declared last and so
// destroyed first, while the ring, writer and tables handed to attach still exist.
struct ReplayVenue {
  std::unique_ptr<quovix::MsgRing> ring = quovix::make_msg_ring(1 << 20);
  quovix::RingWriter writer;
  std::unique_ptr<quovix::InstrumentIndex> symbols = std::make_unique<quovix::InstrumentIndex>();
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  std::unique_ptr<qb::BinanceVenue> venue;

  ReplayVenue() {
    writer.ring = ring.get();
    quovix::Instrument& in = table->instruments[0];
    in.id = 0;
    in.venue = 0;
    in.flags = quovix::kInstrumentEnabled;
    // The text is copied without a terminator; symbol_len, base_len and quote_len carry the
    // lengths and must match the bytes copied.
    std::memcpy(in.symbol, "BTCUSDT", 7);
    in.symbol_len = 7;
    std::memcpy(in.base, "BTC", 3);
    in.base_len = 3;
    std::memcpy(in.quote, "USDT", 4);
    in.quote_len = 4;
    table->count = 1;
    symbols->insert(0, 0, "BTCUSDT");
    quovix::VenueConfig t;
    t.name = "bn";
    t.kind = "binance_spot";
    t.ws_url = "wss://stream.testnet.binance.vision/ws";
    t.ws_api_url = "wss://ws-api.testnet.binance.vision/ws-api/v3";
    t.rest_url = "https://testnet.binance.vision";
    t.api_key = "key";
    t.api_secret = "secret";
    std::unique_ptr<qv::Venue> v = qb::make_binance_spot_venue(quovix::VenueId{0}, t, {});
    // The factory returns the base type, but the benchmark needs BinanceVenue for fills_replay().
    // The cast is unchecked, so it holds only while the factory builds that class; release() hands
    // over ownership without a second delete.
    venue.reset(static_cast<qb::BinanceVenue*>(v.release()));
    venue->attach(symbols.get(), table.get(), nullptr, &writer, nullptr);
    const uint32_t ids[1] = {0};
    venue->subscribe(ids, 1);
  }

  void drain() {
    while (ring->front() != nullptr) ring->pop();
  }
};

// The row keeps prices and amounts as decimal text, as the hook must read them. Its values match
// the ready-made fields in BM_EmitFillBaseline, so a change here needs the same change there.
qb::MyTradeRow sample_row() {
  qb::MyTradeRow r;
  r.id = 28457;
  r.order_id = 100234;
  r.price = "4.00000100";
  r.qty = "12.00000000";
  r.commission = "10.10000000";
  r.commission_asset = "BNB";
  r.time = 1'499'865'549'590;
  r.is_buyer = true;
  r.is_maker = false;
  return r;
}

void BM_FillRowHook(benchmark::State& state) {
  ReplayVenue rv;
  const qb::MyTradeRow row = sample_row();
  auto& hook = rv.venue->fills_replay().row_hook;
  uint64_t allocs = 0;
  for (auto _ : state) {
    // The count is taken around the hook alone, so drain() cannot add to it, though drain() does
    // fall within the measured time here and in the baseline.
    const uint64_t before = quovix::bench::allocations();
    const bool booked = hook(0, row);
    allocs += quovix::bench::allocations() - before;
    benchmark::DoNotOptimize(booked);
    rv.drain();
  }
  state.counters["allocs/row"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FillRowHook);

// The floor: the same fill with every field already read.
void BM_EmitFillBaseline(benchmark::State& state) {
  ReplayVenue rv;
  qv::FillFields f;
  f.venue_order_id = "100234";
  f.trade_id = "28457";
  f.side = 0;
  // Fixed point with eight decimals: "4.00000100" becomes 4.000001 * 10^8 = 400'000'100, the
  // quantity 12 becomes 1'200'000'000 and the fee 10.1 becomes 1'010'000'000.
  f.price = 400'000'100;
  f.qty = 1'200'000'000;
  f.fee = 1'010'000'000;
  // The sample row's fee is in BNB, neither the base BTC nor the quote USDT.
  f.fee_asset = quovix::FeeAsset::Other;
  f.liquidity = quovix::FillLiquidity::Taker;
  f.trade_ms = 1'499'865'549'590;
  for (auto _ : state) {
    const bool booked = qv::emit_fill(rv.writer, quovix::VenueId{0}, quovix::InstrumentId{0}, f);
    benchmark::DoNotOptimize(booked);
    rv.drain();
  }
}
BENCHMARK(BM_EmitFillBaseline);

}  // namespace
