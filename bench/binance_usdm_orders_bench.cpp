// The Binance USD-M venue's order path and its user stream, each beside its baselines in
// one run:
// - drain_commands of 1 and 64 new orders written on one corked WebSocket session over a
//   socket: HMAC (every order.place signed) and Ed25519 (logged on, requests unsigned);
// - the usual way of building the same signed order.place: std::ostringstream for the
//   query and the frame, a hex loop and OpenSSL's HMAC: an HMAC_CTX keyed once (the strong
//   form, checked once to give the floor's bytes) or the one-shot HMAC();
// - build_ws_api_request alone over the order's parameters (HMAC, signed): the floor;
// - one ORDER_TRADE_UPDATE fill through on_user_text (parse, shadow, position, ring)
//   beside a simdjson DOM parse of the same frame that only reads its fields.
// The drains time only the call (manual time: the ring is filled and the socket drained
// between iterations, untimed). ns/order or ns/frame is the time per item; allocs/* counts
// operator new calls (the WebSocket path and the user stream must show 0).

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

#include "alloc_counter.hpp"
#include "openssl_hmac_ctx.hpp"
#include "order_session_support.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/binance_usdm/binance_usdm_venue.hpp"
#include "quovix/venues/binance_usdm/request_params.hpp"
#include "quovix/venues/client_order_id.hpp"
#include "quovix/venues/order_command.hpp"

namespace {

namespace qv = quovix::venues;
namespace qu = quovix::venues::binance_usdm;

using quovix::bench::CountingStream;
using quovix::bench::ed25519_key_file;
using quovix::bench::OrderSession;
using quovix::bench::push_new_orders;
using quovix::bench::report_per_item;
using quovix::bench::SessionWire;

constexpr int64_t kPrice = 6'500'001'000'000;  // 65,000.01
constexpr int64_t kQty = 100'000;              // 0.001
constexpr int64_t kNowMs = 1'700'000'000'000;

std::string read_file(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Text padded with the 64 readable bytes the readers want behind a frame.
struct Padded {
  std::string bytes;
  std::size_t len = 0;
  explicit Padded(const std::string& text) : bytes(text), len(text.size()) {
    bytes.append(64, '\0');
  }
  std::string_view view() const { return {bytes.data(), len}; }
};

struct Instruments {
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  std::unique_ptr<quovix::InstrumentIndex> index = std::make_unique<quovix::InstrumentIndex>();
  Instruments() {
    quovix::Instrument& ins = table->instruments[0];
    ins = quovix::Instrument{};
    std::memcpy(ins.symbol, "BTCUSDT", 7);
    ins.symbol_len = 7;
    std::memcpy(ins.base, "BTC", 3);
    ins.base_len = 3;
    std::memcpy(ins.quote, "USDT", 4);
    ins.quote_len = 4;
    table->count = 1;
    (void)index->insert(0, 0, "BTCUSDT");
  }
};

qu::BinanceUsdmVenueConfig venue_config(bool ed25519) {
  qu::BinanceUsdmVenueConfig c;
  c.name = "um";
  c.ws_url = "ws://127.0.0.1:1";
  c.ws_api_url = "ws://127.0.0.1:1/ws-fapi/v1";
  c.rest_url = "http://127.0.0.1:1";
  c.api_key = "usdm-bench-key";
  c.api_secret = "usdm-bench-secret";
  c.dead_mans_switch_ms = 0;
  if (ed25519) {
    c.api_secret.clear();
    c.key_type = qu::kKeyEd25519;
    c.private_key_pem = read_file(ed25519_key_file());
  }
  return c;
}

struct VenueRig {
  Instruments inst;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(1 << 22);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(1 << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(1 << 20);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  std::unique_ptr<qu::BinanceUsdmVenue> venue;
  uint64_t next_id = 1;

  explicit VenueRig(bool ed25519) {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    venue = std::make_unique<qu::BinanceUsdmVenue>(quovix::VenueId{0}, venue_config(ed25519));
    venue->attach(inst.index.get(), inst.table.get(), &md_w, &ev_w, orders.get());
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->set_connected_for_test(true);
  }
  ~VenueRig() {
    venue->set_order_wire(nullptr);
    venue->set_order_session(nullptr);
  }
  void drain_events() {
    while (events->front() != nullptr) events->pop();
  }
  // The order link is Live; with Ed25519 the logon reply logs the session on.
  void go_live(bool ed25519) {
    venue->on_order_state(7);
    if (ed25519) {
      const Padded f(R"({"id":"logon","status":200,"result":{"apiKey":"usdm-bench-key",)"
                     R"("authorizedSince":1,"connectedSince":1,"returnRateLimits":false,)"
                     R"("serverTime":1}})");
      venue->order_on_text(f.view(), 0);
    }
    drain_events();
  }
  void push_orders(int n) { push_new_orders(*orders, next_id, n, kPrice, kQty); }
  // The shadows go again, as the venue's acknowledgements and fills would remove them.
  void forget_orders(int n) {
    for (int i = 1; i <= n; ++i) venue->drop_shadow(next_id - static_cast<uint64_t>(i));
  }
};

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
  rig.go_live(ed25519);
  if (ed25519 && !rig.venue->ws_logged_on()) {
    state.SkipWithError("the logon reply did not log the session on");
    return;
  }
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
  if (rig.venue->order_counters().ws_new != static_cast<uint64_t>(state.iterations()) * n) {
    state.SkipWithError("an order did not go out on the WebSocket API");
  }
  report_per_item(state, n, allocs, writes, "order");
}

void BM_UsdmDrain_Hmac(benchmark::State& state) { drain_bench(state, false); }
BENCHMARK(BM_UsdmDrain_Hmac)->Arg(1)->Arg(64)->UseManualTime();
void BM_UsdmDrain_Ed25519LoggedOn(benchmark::State& state) { drain_bench(state, true); }
BENCHMARK(BM_UsdmDrain_Ed25519LoggedOn)->Arg(1)->Arg(64)->UseManualTime();

// The one-shot HMAC() with this bench's secret, the baselines' default.
struct OneShotHmac : quovix::bench::OneShotHmac {
  OneShotHmac() : quovix::bench::OneShotHmac{"usdm-bench-secret"} {}
};
using quovix::bench::KeyedHmac;

// The floor's signed order.place of client order id; empty when it fails.
std::string floor_order_place(uint64_t client_order_id) {
  const qu::Signer signer(
      quovix::venues::binance::Credentials{"usdm-bench-key", "usdm-bench-secret", "", false});
  qv::OrderCommandView c;
  c.instrument = 0;
  c.price = kPrice;
  c.qty = kQty;
  c.client_order_id = client_order_id;
  qu::QueryParams params;
  if (!qu::order_params(params, c, nullptr, "BTCUSDT", kNowMs, 3000, signer, true, false)) {
    return {};
  }
  char buf[qu::BinanceUsdmVenue::kOrderRequestBytes];
  const qv::RequestIdText id = qv::encode_client_order_id('n', c.client_order_id);
  const std::size_t n =
      qu::build_ws_api_request(params, signer, false, "order.place", id.view(), buf, sizeof buf);
  return std::string(buf, n);
}

// A 1e-8 value as its shortest decimal text, the usual stream way.
void put_decimal8(std::ostream& out, int64_t v) {
  out << v / 100'000'000;
  int64_t frac = v % 100'000'000;
  if (frac == 0) return;
  int width = 8;
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  out << '.' << std::setw(width) << std::setfill('0') << frac;
}

// The usual alternative: the same signed order.place with a string stream and the HMAC.
template <class Mac = OneShotHmac>
std::string stream_order_place(uint64_t id, Mac hmac = {}) {
  char cid[32];
  std::snprintf(cid, sizeof cid, "qv%012llx",
                static_cast<unsigned long long>(id & 0xffffffffffffull));
  std::ostringstream q;
  q << "apiKey=usdm-bench-key&newClientOrderId=" << cid << "&newOrderRespType=ACK&price=";
  put_decimal8(q, kPrice);
  q << "&quantity=";
  put_decimal8(q, kQty);
  q << "&recvWindow=3000&side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=" << kNowMs
    << "&type=LIMIT";
  const std::string query = q.str();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  hmac(query, mac, &mac_len);
  std::ostringstream hex;
  for (unsigned int i = 0; i < mac_len; ++i) {
    hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(mac[i]);
  }
  std::ostringstream frame;
  frame << R"({"id":"n)" << cid
        << R"(","method":"order.place","params":{"apiKey":"usdm-bench-key",)"
        << R"("newClientOrderId":")" << cid << R"(","newOrderRespType":"ACK","price":")";
  put_decimal8(frame, kPrice);
  frame << R"(","quantity":")";
  put_decimal8(frame, kQty);
  frame << R"(","recvWindow":3000,"side":"BUY","symbol":"BTCUSDT","timeInForce":"GTC",)"
        << R"("timestamp":)" << kNowMs << R"(,"type":"LIMIT","signature":")" << hex.str() << "\"}}";
  return frame.str();
}

void BM_UsdmOrderPlace_Ostringstream(benchmark::State& state) {
  if (stream_order_place(42) != floor_order_place(42)) {
    state.SkipWithError("the baseline's order.place differs from the floor's");
    return;
  }
  uint64_t id = 0;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(stream_order_place(++id));
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_UsdmOrderPlace_Ostringstream);

void BM_UsdmOrderPlace_OstringstreamHmacCtx(benchmark::State& state) {
  quovix::bench::OpenSslHmacCtx ctx("usdm-bench-secret");
  const KeyedHmac hmac{&ctx};
  if (!ctx.ok() || stream_order_place(42, hmac) != floor_order_place(42)) {
    state.SkipWithError("the keyed baseline's order.place differs from the floor's");
    return;
  }
  uint64_t id = 0;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(stream_order_place(++id, hmac));
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_UsdmOrderPlace_OstringstreamHmacCtx);

// The floor: the order's parameters and the signed frame, no venue around them.
void BM_UsdmBuildWsApiRequest_Hmac(benchmark::State& state) {
  const qu::Signer signer(
      quovix::venues::binance::Credentials{"usdm-bench-key", "usdm-bench-secret", "", false});
  qv::OrderCommandView c;
  c.instrument = 0;
  c.price = kPrice;
  c.qty = kQty;
  char buf[qu::BinanceUsdmVenue::kOrderRequestBytes];
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    ++c.client_order_id;
    qu::QueryParams params;
    if (!qu::order_params(params, c, nullptr, "BTCUSDT", kNowMs, 3000, signer, true, false)) {
      state.SkipWithError("order_params failed");
      break;
    }
    const qv::RequestIdText id = qv::encode_client_order_id('n', c.client_order_id);
    benchmark::DoNotOptimize(
        qu::build_ws_api_request(params, signer, false, "order.place", id.view(), buf, sizeof buf));
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_UsdmBuildWsApiRequest_Hmac);

// ---- the user stream ----

const std::string kFill =
    R"({"e":"ORDER_TRADE_UPDATE","E":1734567890123,"T":1734567890118,"o":{"s":"BTCUSDT",)"
    R"("c":"qv000000000007","S":"BUY","o":"LIMIT","f":"GTC","q":"0.010","p":"96500.10",)"
    R"("ap":"96500.10","sp":"0","x":"TRADE","X":"PARTIALLY_FILLED","i":4099352377,)"
    R"("l":"0.004","z":"0.004","L":"96500.10","n":"0.07720008","N":"USDT",)"
    R"("T":1734567890118,"t":289137450,"b":"0","a":"0","m":true,"R":false,"wt":"CONTRACT_PRICE",)"
    R"("ot":"LIMIT","ps":"BOTH","cp":false,"rp":"0","pP":false,"si":0,"ss":0,"V":"NONE",)"
    R"("pm":"NONE","gtd":0}})";

void BM_UsdmUserFill_OnUserText(benchmark::State& state) {
  VenueRig rig(false);
  const Padded f(kFill);
  // A resting order 7 the fills belong to; its shadow stays (leaves above 0).
  qu::OrderShadow s;
  s.instrument = 0;
  s.venue_client_id = 7;
  (void)rig.venue->order_table().upsert(7, s);
  rig.venue->on_user_text(f.view(), 1);  // the reader's buffers are made by the first frame
  rig.drain_events();
  const uint64_t a0 = quovix::bench::allocations();
  uint64_t k = 0;
  for (auto _ : state) {
    rig.venue->on_user_text(f.view(), 1);
    // The engine's side, a few pops per thousand frames: the ring never fills.
    if ((++k & 1023) == 0) rig.drain_events();
  }
  const uint64_t allocs = quovix::bench::allocations() - a0;
  if (rig.venue->user_counters().published < static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a fill was not published");
  }
  report_per_item(state, 1, allocs, ~uint64_t{0}, "frame");
}
BENCHMARK(BM_UsdmUserFill_OnUserText);

// The baseline: simdjson's DOM parse of the frame and the reads of the fields a fill needs.
void BM_UsdmUserFill_SimdjsonDom(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string text(kFill);
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    const simdjson::dom::element o = doc["o"];
    std::string_view v;
    int64_t n = 0;
    benchmark::DoNotOptimize(doc["e"].get(v));
    benchmark::DoNotOptimize(o["s"].get(v));
    benchmark::DoNotOptimize(o["c"].get(v));
    benchmark::DoNotOptimize(o["S"].get(v));
    benchmark::DoNotOptimize(o["x"].get(v));
    benchmark::DoNotOptimize(o["q"].get(v));
    benchmark::DoNotOptimize(o["l"].get(v));
    benchmark::DoNotOptimize(o["z"].get(v));
    benchmark::DoNotOptimize(o["L"].get(v));
    benchmark::DoNotOptimize(o["n"].get(v));
    benchmark::DoNotOptimize(o["i"].get(n));
    benchmark::DoNotOptimize(o["t"].get(n));
    benchmark::DoNotOptimize(o["T"].get(n));
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "frame");
}
BENCHMARK(BM_UsdmUserFill_SimdjsonDom);

}  // namespace
