// The Binance Spot venue's receiving half, beside its baselines in one run:
// - an order acknowledgement frame through the order connection's handling (parse,
//   rate usage, id table, event on the ring), beside parse_ws_api_reply alone (the floor);
// - a fill frame of the user stream through the user connection's handling (decode,
//   latency stamp, shadow and marks, event on the ring), beside the decoder alone.
// ns/frame is the time per frame; allocs/frame counts operator new calls (must be 0).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "venues/binance/user_events.hpp"
#include "venues/binance_common/ws_api_reply.hpp"

namespace {

namespace qv = quovix::venues;
namespace qb = quovix::venues::binance;

std::string cid(uint64_t id) {
  return std::string(quovix::format_client_order_id(quovix::ClientOrderId{id}).view());
}

// A frame as the WebSocket receive buffer holds it: 64 readable bytes behind it.
struct Frame {
  std::string bytes;
  std::size_t len;
  explicit Frame(std::string text) : bytes(std::move(text)), len(bytes.size()) { bytes.append(64, '\0'); }
  std::string_view view() const { return {bytes.data(), len}; }
};

Frame ack_frame() {
  return Frame(R"({"id":"n)" + cid(2) + R"(","status":200,"result":{"symbol":"BTCUSDT","orderId":28457,"orderListId":-1,"clientOrderId":")" +
               cid(2) + R"(","transactTime":1700000000123,"price":"100.00000000","origQty":"1.00000000","executedQty":"0.00000000","status":"NEW","timeInForce":"GTC","type":"LIMIT","side":"BUY"},"rateLimits":[{"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":50,"count":1},{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000,"count":3}]})");
}

Frame fill_frame() {
  return Frame(R"({"subscriptionId":0,"event":{"e":"executionReport","E":1700000000000,"s":"BTCUSDT","c":")" + cid(2) +
               R"(","S":"BUY","o":"LIMIT","f":"GTC","q":"2.00000000","p":"100.00000000","P":"0.00000000","F":"0.00000000","g":-1,"C":"","x":"TRADE","X":"PARTIALLY_FILLED","r":"NONE","i":28457,"l":"0.00100000","z":"0.00100000","L":"100.00000000","n":"0.00000100","N":"BTC","T":1700000000001,"t":991,"I":1,"w":false,"m":true,"M":true,"O":1699999999000,"Z":"0.10000000","Y":"0.10000000","Q":"0.00000000","W":1699999999000,"V":"NONE"}})");
}

struct Setup {
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  std::unique_ptr<quovix::InstrumentIndex> index = std::make_unique<quovix::InstrumentIndex>();
  std::unique_ptr<quovix::MsgRing> ring = quovix::make_msg_ring(1 << 20);
  std::unique_ptr<quovix::MsgRing> md_ring = quovix::make_msg_ring(1 << 16);
  quovix::RingWriter writer;
  quovix::RingWriter md_writer;
  std::unique_ptr<qb::BinanceVenue> venue;

  Setup() {
    quovix::Instrument& ins = table->instruments[0];
    ins.id = 0;
    ins.venue = 4;
    std::memcpy(ins.symbol, "BTCUSDT", 7);
    ins.symbol_len = 7;
    std::memcpy(ins.base, "BTC", 3);
    ins.base_len = 3;
    std::memcpy(ins.quote, "USDT", 4);
    ins.quote_len = 4;
    table->count = 1;
    (void)index->insert(4, 0, "BTCUSDT");
    writer.ring = ring.get();
    md_writer.ring = md_ring.get();
    quovix::VenueConfig t;
    t.name = "bn";
    t.kind = "binance_spot";
    t.ws_url = "wss://stream.testnet.binance.vision/ws";
    t.ws_api_url = "wss://ws-api.testnet.binance.vision/ws-api/v3";
    t.rest_url = "https://testnet.binance.vision";
    t.api_key = "key";
    t.api_secret = "secret";
    std::unique_ptr<qv::Venue> v =
        qb::make_binance_spot_venue(quovix::VenueId{4}, t, qv::VenueFactoryContext{});
    venue.reset(static_cast<qb::BinanceVenue*>(v.release()));
    venue->attach(index.get(), table.get(), &md_writer, &writer, nullptr);
    qb::OrderShadow s;
    s.key = 2;
    s.used = 1;
    s.price = 100'00000000;
    s.qty = 2'00000000;
    (void)venue->upsert_shadow(s);
  }
  void drain() {
    while (ring->front() != nullptr) ring->pop();
  }
};

void report(benchmark::State& state, uint64_t allocs) {
  const auto frames = static_cast<double>(state.iterations());
  state.counters["ns/frame"] =
      benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/frame"] = static_cast<double>(allocs) / frames;
  if (allocs != 0) state.SkipWithError("the frame path allocated");
}

void BM_ParseReplyOnly(benchmark::State& state) {
  const Frame f = ack_frame();
  auto reader = qb::make_ws_api_reader();
  qb::WsApiReply reply;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qb::parse_ws_api_reply(*reader, f.bytes.data(), f.len, reply));
    benchmark::DoNotOptimize(reply.order_id);
  }
  report(state, quovix::bench::allocations() - before);
}
BENCHMARK(BM_ParseReplyOnly);

void BM_OrderReplyToEvent(benchmark::State& state) {
  Setup s;
  const Frame f = ack_frame();
  s.venue->order_on_text(f.view(), 0);  // the reader is made on the first frame
  s.drain();
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    s.venue->order_on_text(f.view(), 0);
    s.drain();
  }
  report(state, quovix::bench::allocations() - before);
}
BENCHMARK(BM_OrderReplyToEvent);

void BM_DecodeUserEventOnly(benchmark::State& state) {
  Setup s;
  const Frame f = fill_frame();
  auto json = qb::make_ws_api_reader();
  qb::AssetList assets;
  qb::collect_assets(assets, *s.table, 4);
  qb::UserEventParser parser(*json, *s.index, *s.table, 4, 4, &assets, "bn");
  std::vector<uint8_t> buffer(qb::kUserEventBufferBytes);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parser.dispatch_user_event(f.bytes.data(), f.len, 1, 1, buffer.data()));
  }
  report(state, quovix::bench::allocations() - before);
}
BENCHMARK(BM_DecodeUserEventOnly);

void BM_UserFillToEvent(benchmark::State& state) {
  Setup s;
  const Frame f = fill_frame();
  s.venue->user_on_text(f.view(), 0);  // the decoder is made on the first frame
  s.drain();
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    s.venue->user_on_text(f.view(), 0);
    s.drain();
  }
  report(state, quovix::bench::allocations() - before);
}
BENCHMARK(BM_UserFillToEvent);

}  // namespace
