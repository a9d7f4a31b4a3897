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
// BM_Paired* time ours and a baseline in alternating blocks in one benchmark, from the same
// steps as the separate ones; a paired drain times each batch's drain alone, as the
// separate one does, against as many builds, or against the signatures alone of the 64
// orders' query texts (per order: what the drain adds to its signing).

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
#include <vector>

#include "alloc_counter.hpp"
#include "openssl_hmac_ctx.hpp"
#include "order_session_support.hpp"
#include "paired_bench.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"
#include "venues/binance_usdm/request_params.hpp"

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

// A venue whose order link is Live on an open session, HMAC or Ed25519 logged on; error
// says why not.
struct DrainRig {
  OrderSession s;
  std::unique_ptr<SessionWire> wire;
  VenueRig rig;
  const char* error = nullptr;

  explicit DrainRig(bool ed25519) : rig(ed25519) {
    if (!s.events.open) {
      error = "session did not open";
      return;
    }
    wire = std::make_unique<SessionWire>(*s.client);
    rig.venue->set_order_wire(wire.get());
    rig.go_live(ed25519);
    if (ed25519 && !rig.venue->ws_logged_on()) {
      error = "the logon reply did not log the session on";
    }
  }
  DrainRig(const DrainRig&) = delete;
  DrainRig& operator=(const DrainRig&) = delete;
};

// One batch of the drain (the part timed: run()).
struct DrainBatch : quovix::bench::SessionDrainBatch<VenueRig> {
  // Every order of every batch went out on the WebSocket API; error says why not.
  const char* check() const {
    if (rig.events->front() != nullptr) return "an order was refused";
    if (rig.venue->order_counters().ws_new != batches * static_cast<uint64_t>(n)) {
      return "an order did not go out on the WebSocket API";
    }
    return nullptr;
  }
};

void drain_bench(benchmark::State& state, bool ed25519) {
  const int n = static_cast<int>(state.range(0));
  DrainRig d(ed25519);
  if (d.error != nullptr) {
    state.SkipWithError(d.error);
    return;
  }
  DrainBatch batch{{d.rig, d.s, n}};
  const quovix::bench::TimedCounts timed = quovix::bench::time_each(
      state, &CountingStream::writes, [&] { batch.before(); }, [&] { batch.run(); },
      [&] { batch.after(); });
  if (const char* e = batch.check()) state.SkipWithError(e);
  report_per_item(state, n, timed.allocs, timed.writes, "order");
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

// The usual build of the next order's order.place, one call a step; the string is made
// and dropped as a caller that sends it would.
template <class Mac>
struct StreamPlaceStep {
  Mac hmac;
  uint64_t id = 0;
  bool operator()() {
    const std::string frame = stream_order_place(++id, hmac);
    benchmark::DoNotOptimize(frame.data());
    return !frame.empty();
  }
};

// The floor: the next order's parameters and its signed frame, no venue around them.
struct BuildStep {
  qu::Signer signer{
      quovix::venues::binance::Credentials{"usdm-bench-key", "usdm-bench-secret", "", false}};
  qv::OrderCommandView c = [] {
    qv::OrderCommandView v;
    v.instrument = 0;
    v.price = kPrice;
    v.qty = kQty;
    return v;
  }();
  char buf[qu::BinanceUsdmVenue::kOrderRequestBytes];

  bool operator()() {
    ++c.client_order_id;
    qu::QueryParams params;
    if (!qu::order_params(params, c, nullptr, "BTCUSDT", kNowMs, 3000, signer, true, false)) {
      return false;
    }
    const qv::RequestIdText id = qv::encode_client_order_id('n', c.client_order_id);
    const std::size_t n =
        qu::build_ws_api_request(params, signer, false, "order.place", id.view(), buf, sizeof buf);
    benchmark::DoNotOptimize(n);
    return n != 0;
  }
};

// n builds of the floor, the same orders a drain of n writes.
struct BuildBatch {
  int n;
  BuildStep build{};
  bool operator()() {
    bool ok = true;
    for (int i = 0; i < n; ++i) ok = build() && ok;
    return ok;
  }
};

// A step alone with its allocations per call; the call that checks its input runs before
// both the clock and the count.
template <class Step>
void alone_per_order(benchmark::State& state, Step& step) {
  if (!step()) {
    state.SkipWithError("input refused");
    return;
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}

void BM_UsdmOrderPlace_Ostringstream(benchmark::State& state) {
  if (stream_order_place(42) != floor_order_place(42)) {
    state.SkipWithError("the baseline's order.place differs from the floor's");
    return;
  }
  StreamPlaceStep<OneShotHmac> step;
  alone_per_order(state, step);
}
BENCHMARK(BM_UsdmOrderPlace_Ostringstream);

void BM_UsdmOrderPlace_OstringstreamHmacCtx(benchmark::State& state) {
  quovix::bench::OpenSslHmacCtx ctx("usdm-bench-secret");
  const KeyedHmac hmac{&ctx};
  if (!ctx.ok() || stream_order_place(42, hmac) != floor_order_place(42)) {
    state.SkipWithError("the keyed baseline's order.place differs from the floor's");
    return;
  }
  StreamPlaceStep<KeyedHmac> step{hmac};
  alone_per_order(state, step);
}
BENCHMARK(BM_UsdmOrderPlace_OstringstreamHmacCtx);

void BM_UsdmBuildWsApiRequest_Hmac(benchmark::State& state) {
  BuildStep step;
  alone_per_order(state, step);
}
BENCHMARK(BM_UsdmBuildWsApiRequest_Hmac);

// The floor against the keyed stream build, one order a call on each side.
void BM_PairedUsdmOrderPlace(benchmark::State& state) {
  quovix::bench::OpenSslHmacCtx ctx("usdm-bench-secret");
  const KeyedHmac hmac{&ctx};
  if (!ctx.ok() || stream_order_place(42, hmac) != floor_order_place(42)) {
    state.SkipWithError("the keyed baseline's order.place differs from the floor's");
    return;
  }
  BuildStep ours;
  StreamPlaceStep<KeyedHmac> base{hmac};
  quovix::bench::run_paired(state, ours, base);
}
BENCHMARK(BM_PairedUsdmOrderPlace);

// A drain of 64 HMAC orders on the session against 64 builds of the same orders: a batch a
// step on each side, the drain's own time only, as BM_UsdmDrain_Hmac's.
void BM_PairedUsdmDrain64VsBuilds(benchmark::State& state) {
  constexpr int kBatch = 64;
  DrainRig d(false);
  if (d.error != nullptr) {
    state.SkipWithError(d.error);
    return;
  }
  DrainBatch ours{{d.rig, d.s, kBatch}};
  BuildBatch base{kBatch};
  quovix::bench::run_paired_batches(state, ours, base);
  if (const char* e = ours.check()) state.SkipWithError(e);
}
BENCHMARK(BM_PairedUsdmDrain64VsBuilds);

// The signature alone of the query text each of a batch's 64 orders signs (the baseline
// form's, which is checked against the floor's): the primitive under the drain.
struct SignatureBatch {
  const qu::Signer signer{
      quovix::venues::binance::Credentials{"usdm-bench-key", "usdm-bench-secret", "", false}};
  std::vector<std::string> queries;
  SignatureBatch() {
    for (uint64_t id = 1; id <= 64; ++id) {
      char cid[32];
      std::snprintf(cid, sizeof cid, "qv%012llx", static_cast<unsigned long long>(id));
      queries.push_back(std::string("apiKey=usdm-bench-key&newClientOrderId=") + cid +
                        "&newOrderRespType=ACK&price=65000.01&quantity=0.001&recvWindow=3000&"
                        "side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=" +
                        std::to_string(kNowMs) + "&type=LIMIT");
    }
  }
  bool operator()() {
    char sig[qu::Signer::kMaxSignatureChars];
    bool ok = true;
    for (const std::string& q : queries) ok = signer.signature(q, sig) == 64 && ok;
    return ok;
  }
};

// A drain of 64 HMAC orders on the session against the 64 signatures alone, reported per
// order: what the drain adds to its signing.
void BM_PairedUsdmDrain64VsSignature(benchmark::State& state) {
  constexpr int kBatch = 64;
  DrainRig d(false);
  if (d.error != nullptr) {
    state.SkipWithError(d.error);
    return;
  }
  DrainBatch ours{{d.rig, d.s, kBatch}};
  SignatureBatch base;
  quovix::bench::run_paired_batches(state, ours, base);
  if (const char* e = ours.check()) state.SkipWithError(e);
  quovix::bench::per_item_counters(state, kBatch);
}
BENCHMARK(BM_PairedUsdmDrain64VsSignature);

// ---- the user stream ----

const std::string kFill =
    R"({"e":"ORDER_TRADE_UPDATE","E":1734567890123,"T":1734567890118,"o":{"s":"BTCUSDT",)"
    R"("c":"qv000000000007","S":"BUY","o":"LIMIT","f":"GTC","q":"0.010","p":"96500.10",)"
    R"("ap":"96500.10","sp":"0","x":"TRADE","X":"PARTIALLY_FILLED","i":4099352377,)"
    R"("l":"0.004","z":"0.004","L":"96500.10","n":"0.07720008","N":"USDT",)"
    R"("T":1734567890118,"t":289137450,"b":"0","a":"0","m":true,"R":false,"wt":"CONTRACT_PRICE",)"
    R"("ot":"LIMIT","ps":"BOTH","cp":false,"rp":"0","pP":false,"si":0,"ss":0,"V":"NONE",)"
    R"("pm":"NONE","gtd":0}})";

// A venue with a resting order 7 the fill belongs to (its shadow stays: leaves above 0),
// the reader's buffers made by a first frame.
struct UserFillRig {
  VenueRig rig{false};
  const Padded f{kFill};
  UserFillRig() {
    qu::OrderShadow s;
    s.instrument = 0;
    s.venue_client_id = 7;
    (void)rig.venue->order_table().upsert(7, s);
    rig.venue->on_user_text(f.view(), 1);
    rig.drain_events();
  }
};

// The fill through on_user_text, one frame a call; false when it was not published.
struct UserFillStep {
  UserFillRig& r;
  uint64_t calls = 0;
  bool operator()() {
    const uint64_t published = r.rig.venue->user_counters().published;
    r.rig.venue->on_user_text(r.f.view(), 1);
    // The engine's side, a few pops per thousand frames: the ring never fills.
    if ((++calls & 1023) == 0) r.rig.drain_events();
    return r.rig.venue->user_counters().published != published;
  }
};

// The baseline: simdjson's DOM parse of the frame and the reads of the fields a fill needs.
struct DomFillStep {
  simdjson::dom::parser parser;
  const simdjson::padded_string text{kFill};
  bool operator()() {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS) return false;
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
    return true;
  }
};

void BM_UsdmUserFill_OnUserText(benchmark::State& state) {
  UserFillRig r;
  UserFillStep step{r};
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  const uint64_t allocs = quovix::bench::allocations() - a0;
  if (r.rig.venue->user_counters().published < static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a fill was not published");
  }
  report_per_item(state, 1, allocs, ~uint64_t{0}, "frame");
}
BENCHMARK(BM_UsdmUserFill_OnUserText);

void BM_UsdmUserFill_SimdjsonDom(benchmark::State& state) {
  DomFillStep step;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "frame");
}
BENCHMARK(BM_UsdmUserFill_SimdjsonDom);

// The fill through the venue against the DOM parse of the same frame.
void BM_PairedUsdmUserFill(benchmark::State& state) {
  UserFillRig r;
  UserFillStep ours{r};
  DomFillStep base;
  const uint64_t published = r.rig.venue->user_counters().published;
  quovix::bench::run_paired(state, ours, base);
  if (r.rig.venue->user_counters().published - published < ours.calls) {
    state.SkipWithError("a fill was not published");
  }
}
BENCHMARK(BM_PairedUsdmUserFill);

}  // namespace
