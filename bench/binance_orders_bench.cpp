// The Binance Spot venue's order path, ring to wire, beside its baselines in one run:
// - drain_commands of 1 and 64 new orders written on one corked WebSocket session over a
//   socket: HMAC (every request signed) and Ed25519 (logged on, requests unsigned);
// - the same 64 frames, built beforehand, written one by one on an uncorked session (the
//   usual way: one write per frame);
// - build_order_request alone (HMAC, signed), the venue's writer of the same requests and
//   the signature alone over one order's query text, the floor of the path;
// - the drain of 64 paired with 64 signatures alone, per order.
// The drains and the frame baseline time only the call (manual time: the ring is filled and
// the socket drained between iterations, untimed). ns/order is the time per order; allocs/order counts operator new calls (the WebSocket
// path must show 0); writes/iter the session's write calls.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "order_session_support.hpp"
#include "paired_bench.hpp"
#include "quovix/config/config.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/binance_common/order_request.hpp"
#include "quovix/venues/binance_common/order_request_writer.hpp"
#include "quovix/venues/links/order_wire.hpp"

namespace {

namespace qn = quovix::net;
namespace qv = quovix::venues;
namespace qb = quovix::venues::binance;

constexpr uint32_t kBtc = 3;

using quovix::bench::Client;
using quovix::bench::CountingStream;
using quovix::bench::ed25519_key_file;
using quovix::bench::OrderSession;
using quovix::bench::SessionWire;

struct VenueRig {
  quovix::InstrumentIndex symbols;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(1 << 20);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(1 << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(1 << 20);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  std::unique_ptr<qb::BinanceVenue> venue;
  uint64_t next_id = 1;

  explicit VenueRig(bool ed25519) {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    symbols.insert(0, kBtc, "BTCUSDT");
    quovix::VenueConfig t;
    t.name = "bn";
    t.kind = "binance_spot";
    t.ws_url = "wss://stream.testnet.binance.vision/ws";
    t.ws_api_url = "wss://ws-api.testnet.binance.vision/ws-api/v3";
    t.rest_url = "https://testnet.binance.vision";
    t.api_key = "key";
    t.api_secret = "secret";
    if (ed25519) {
      t.extra["key_type"] = "ed25519";
      t.extra["private_key_file"] = ed25519_key_file();
    }
    std::unique_ptr<qv::Venue> v =
        qb::make_binance_spot_venue(quovix::VenueId{0}, t, qv::VenueFactoryContext{});
    venue.reset(static_cast<qb::BinanceVenue*>(v.release()));
    venue->attach(&symbols, nullptr, &md_w, &ev_w, orders.get());
    venue->on_order_state(7);
    if (ed25519) {
      // The logon reply, with the padding the frame reader needs behind it.
      std::string frame = R"({"id":"logon-o","status":200,"result":{"apiKey":"key","authorizedSince":1,)"
                          R"("connectedSince":1,"returnRateLimits":false,"serverTime":1}})";
      const std::size_t len = frame.size();
      frame.append(64, '\0');
      venue->order_on_text(std::string_view(frame.data(), len), 0);
    }
    while (events->front() != nullptr) events->pop();
  }

  void push_orders(int n) {
    for (int i = 0; i < n; ++i) {
      qv::NewOrderCommand c{};
      c.head.length = qv::kNewOrderBytes;
      c.head.type = qv::kTypeNewOrder;
      c.head.version = 1;
      c.head.instrument = kBtc;
      c.head.origin_stamp = 1;
      c.client_id = next_id++;
      c.price = 6'500'001'000'000;
      c.qty = 100'000;
      (void)orders->try_push(&c);
    }
  }
  // The shadows go again, as the venue's acknowledgements and cancels would remove them.
  void forget_orders(int n) {
    for (int i = 1; i <= n; ++i) (void)venue->erase_shadow(next_id - static_cast<uint64_t>(i));
  }
};

void report(benchmark::State& state, int per_iter, uint64_t allocs, uint64_t writes) {
  const double orders = static_cast<double>(state.iterations()) * per_iter;
  state.SetItemsProcessed(static_cast<int64_t>(orders));
  state.counters["ns/order"] =
      benchmark::Counter(orders, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/order"] = benchmark::Counter(static_cast<double>(allocs) / orders);
  state.counters["writes/iter"] =
      benchmark::Counter(static_cast<double>(writes) / static_cast<double>(state.iterations()));
}

void drain_bench(benchmark::State& state, bool ed25519) {
  const int n = static_cast<int>(state.range(0));
  OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  SessionWire wire(*s.client);
  VenueRig rig(ed25519);
  rig.venue->set_order_wire(&wire);
  uint64_t allocs = 0;
  uint64_t writes = 0;
  for (auto _ : state) {
    rig.push_orders(n);
    const uint64_t a0 = quovix::bench::allocations();
    const uint64_t w0 = CountingStream::writes;
    const auto t0 = std::chrono::steady_clock::now();
    rig.venue->drain_commands();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    allocs += quovix::bench::allocations() - a0;
    writes += CountingStream::writes - w0;
    rig.forget_orders(n);
    s.settle();
  }
  if (rig.events->front() != nullptr) state.SkipWithError("an order was refused");
  report(state, n, allocs, writes);
}

void BM_Drain_Hmac(benchmark::State& state) { drain_bench(state, false); }
BENCHMARK(BM_Drain_Hmac)->Arg(1)->Arg(64)->UseManualTime();
void BM_Drain_Ed25519LoggedOn(benchmark::State& state) { drain_bench(state, true); }
BENCHMARK(BM_Drain_Ed25519LoggedOn)->Arg(1)->Arg(64)->UseManualTime();

// The 64 HMAC frames of a batch as the venue builds them.
std::vector<std::string> hmac_frames() {
  quovix::InstrumentIndex symbols;
  symbols.insert(0, kBtc, "BTCUSDT");
  const qb::Signer signer(qb::Credentials{"key", "secret", "", false});
  const qb::WsApiContext ctx{signer, symbols, 3000, false};
  std::vector<std::string> out;
  char buf[1536];
  for (uint64_t id = 1; id <= 64; ++id) {
    qv::OrderCommandView c;
    c.instrument = kBtc;
    c.client_order_id = id;
    c.price = 6'500'001'000'000;
    c.qty = 100'000;
    const std::size_t len = qb::build_order_request(ctx, c, nullptr, 1'700'000'000'000, buf, sizeof buf, false);
    out.emplace_back(buf, len);
  }
  return out;
}

void BM_Frames64_EachAtOnce(benchmark::State& state) {
  OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  const std::vector<std::string> frames = hmac_frames();
  uint64_t allocs = 0;
  uint64_t writes = 0;
  bool ok = true;
  for (auto _ : state) {
    const uint64_t a0 = quovix::bench::allocations();
    const uint64_t w0 = CountingStream::writes;
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& f : frames) ok = s.client->send(qn::kWsText, f.data(), f.size()) && ok;
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    allocs += quovix::bench::allocations() - a0;
    writes += CountingStream::writes - w0;
    s.settle();
  }
  if (!ok) state.SkipWithError("send refused");
  report(state, 64, allocs, writes);
}
BENCHMARK(BM_Frames64_EachAtOnce)->UseManualTime();

void BM_BuildOrderRequest_Hmac(benchmark::State& state) {
  quovix::InstrumentIndex symbols;
  symbols.insert(0, kBtc, "BTCUSDT");
  const qb::Signer signer(qb::Credentials{"key", "secret", "", false});
  const qb::WsApiContext ctx{signer, symbols, 3000, false};
  qv::OrderCommandView c;
  c.instrument = kBtc;
  c.price = 6'500'001'000'000;
  c.qty = 100'000;
  char buf[1536];
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    ++c.client_order_id;
    benchmark::DoNotOptimize(
        qb::build_order_request(ctx, c, nullptr, 1'700'000'000'000, buf, sizeof buf, false));
  }
  report(state, 1, quovix::bench::allocations() - a0, 0);
}
BENCHMARK(BM_BuildOrderRequest_Hmac);

// The venue's writer of the same requests, and the signature alone over the same query text.
void BM_OrderRequestWriter_Hmac(benchmark::State& state) {
  quovix::InstrumentIndex symbols;
  symbols.insert(0, kBtc, "BTCUSDT");
  const qb::Signer signer(qb::Credentials{"key", "secret", "", false});
  const qb::WsApiContext ctx{signer, symbols, 3000, false};
  qb::OrderRequestWriter writer(signer);
  qv::OrderCommandView c;
  c.instrument = kBtc;
  c.price = 6'500'001'000'000;
  c.qty = 100'000;
  char buf[1536];
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    ++c.client_order_id;
    benchmark::DoNotOptimize(writer.write(ctx, c, nullptr, 1'700'000'000'000, buf, sizeof buf, false));
  }
  report(state, 1, quovix::bench::allocations() - a0, 0);
}
BENCHMARK(BM_OrderRequestWriter_Hmac);

void BM_SignatureAlone_Hmac(benchmark::State& state) {
  const qb::Signer signer(qb::Credentials{"key", "secret", "", false});
  const std::string query =
      "apiKey=key&newClientOrderId=qv000000000001&newOrderRespType=ACK&price=65000.01&"
      "quantity=0.001&recvWindow=3000&side=BUY&symbol=BTCUSDT&timeInForce=GTC&"
      "timestamp=1700000000000&type=LIMIT";
  char sig[qb::Signer::kMaxSignatureChars];
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(signer.signature(query, sig));
  report(state, 1, quovix::bench::allocations() - a0, 0);
}
BENCHMARK(BM_SignatureAlone_Hmac);

// A drain of 64 HMAC orders on the session against 64 signatures alone of the same orders'
// query text, a batch a step on each side (the drain's own time only, as BM_Drain_Hmac's),
// reported per order.
struct SpotDrainBatch {
  VenueRig& rig;
  OrderSession& s;
  void before() { rig.push_orders(64); }
  void run() { rig.venue->drain_commands(); }
  void after() {
    rig.forget_orders(64);
    s.settle();
  }
  bool ok() const { return rig.events->front() == nullptr; }
};

struct SignatureBatch {
  const qb::Signer signer{qb::Credentials{"key", "secret", "", false}};
  std::vector<std::string> queries;
  SignatureBatch() {
    for (uint64_t id = 1; id <= 64; ++id) {
      char cid[16];
      std::snprintf(cid, sizeof cid, "qv%012llx", static_cast<unsigned long long>(id));
      queries.push_back(std::string("apiKey=key&newClientOrderId=") + cid +
                        "&newOrderRespType=ACK&price=65000.01&quantity=0.001&recvWindow=3000&"
                        "side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=1700000000000&"
                        "type=LIMIT");
    }
  }
  bool operator()() {
    char sig[qb::Signer::kMaxSignatureChars];
    bool ok = true;
    for (const std::string& q : queries) ok = signer.signature(q, sig) == 64 && ok;
    return ok;
  }
};

void BM_PairedSpotDrain64VsSignature(benchmark::State& state) {
  OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  SessionWire wire(*s.client);
  VenueRig rig(false);
  rig.venue->set_order_wire(&wire);
  SpotDrainBatch ours{rig, s};
  SignatureBatch base;
  quovix::bench::run_paired_batches(state, ours, base);
  if (!ours.ok()) state.SkipWithError("an order was refused");
  state.counters["ours_per_order_ns"] = state.counters["ours_mean_ns"].value / 64;
  state.counters["base_per_order_ns"] = state.counters["base_mean_ns"].value / 64;
}
BENCHMARK(BM_PairedSpotDrain64VsSignature);

}  // namespace
