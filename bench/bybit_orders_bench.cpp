// The Bybit venue's order path and its private stream, each beside its baselines in one run:
// - drain_commands of 1 and 64 new orders written as order.create frames on one corked
//   WebSocket session over a socket;
// - the usual way of building the same frame: std::ostringstream for the numbers and
//   std::string appends for the rest;
// - encode_order_args and write_trade_frame alone over the order: the floor;
// - the REST form of the same create: its body and the X-BAPI- headers signed by
//   sign_headers, beside std::string appends with a hex loop and OpenSSL's HMAC: an
//   HMAC_CTX keyed once (the strong form) or the one-shot HMAC();
// - one execution (a partial fill) through on_private_text (parse, order table, position,
//   ring) beside a simdjson DOM parse of the same frame that only reads its fields.
// Every baseline is checked once to produce the same bytes as ours. The drains time only
// the call (manual time: the ring is filled and the socket drained between iterations,
// untimed). ns/order or ns/frame is the time per item; allocs/* counts operator new calls
// (the WebSocket path and the private stream must show 0).
// BM_Paired* time ours and a baseline in alternating blocks in one benchmark, from the same
// steps as the separate ones; a paired drain times each batch's drain alone, as the
// separate one does, against as many builds.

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
#include "paired_bench.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "venues/bybit/bybit_venue.hpp"
#include "venues/bybit/order_requests.hpp"
#include "venues/bybit/signing.hpp"
#include "venues/bybit/trade_frame.hpp"

namespace {

namespace qv = quovix::venues;
namespace qb = quovix::venues::bybit;

using quovix::bench::CountingStream;
using quovix::bench::OrderSession;
using quovix::bench::push_new_orders;
using quovix::bench::report_per_item;
using quovix::bench::SessionWire;

constexpr int64_t kPrice = 6'500'001'000'000;  // 65,000.01
constexpr int64_t kQty = 100'000;              // 0.001
constexpr int64_t kNowMs = 1'700'000'000'000;
constexpr const char* kKey = "bybit-bench-key";
constexpr const char* kSecret = "bybit-bench-secret";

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

qb::BybitVenueConfig venue_config() {
  qb::BybitVenueConfig c;
  c.name = "by";
  c.category = qb::BybitCategory::Linear;
  c.ws_url = "ws://127.0.0.1:1/v5/public/linear";
  c.ws_private_url = "ws://127.0.0.1:1/v5/private";
  c.ws_api_url = "ws://127.0.0.1:1/v5/trade";
  c.rest_url = "http://127.0.0.1:1";
  c.api_key = kKey;
  c.api_secret = kSecret;
  c.orders_per_second = 0;  // no client-side window: the drains send every order
  return c;
}

struct VenueRig {
  Instruments inst;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(1 << 22);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(1 << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(1 << 20);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  std::unique_ptr<qb::BybitVenue> venue;
  uint64_t next_id = 1;

  VenueRig() {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    venue = std::make_unique<qb::BybitVenue>(quovix::VenueId{0}, venue_config());
    venue->attach(inst.index.get(), inst.table.get(), &md_w, &ev_w, orders.get());
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->set_connected_for_test(true);
  }
  ~VenueRig() { venue->set_trade_wire_for_test(nullptr); }
  void drain_events() {
    while (events->front() != nullptr) events->pop();
  }
  void push_orders(int n) { push_new_orders(*orders, next_id, n, kPrice, kQty); }
  // The shadows go again, as the venue's acknowledgements and fills would remove them.
  void forget_orders(int n) {
    for (int i = 1; i <= n; ++i) venue->drop_shadow(next_id - static_cast<uint64_t>(i));
  }
};

// ---- order.create on the trade connection ----

using DrainRig = quovix::bench::LiveTradeRig<VenueRig>;

// One batch of the drain (the part timed: run()).
struct DrainBatch : quovix::bench::SessionDrainBatch<VenueRig> {
  // Every order of every batch went out on the trade connection; error says why not.
  const char* check() const {
    if (rig.events->front() != nullptr) return "an order was refused";
    if (rig.venue->order_counters().ws_fallbacks != 0 ||
        rig.venue->status_counts().orders != static_cast<int64_t>(batches) * n) {
      return "an order did not go out on the trade connection";
    }
    return nullptr;
  }
};

void BM_BybitDrain_OrderCreate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  DrainRig d;
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  DrainBatch batch{{d.rig, d.s, n}};
  const quovix::bench::TimedCounts timed = quovix::bench::time_each(
      state, &CountingStream::writes, [&] { batch.before(); }, [&] { batch.run(); },
      [&] { batch.after(); });
  if (const char* e = batch.check()) state.SkipWithError(e);
  report_per_item(state, n, timed.allocs, timed.writes, "order");
}
BENCHMARK(BM_BybitDrain_OrderCreate)->Arg(1)->Arg(64)->UseManualTime();

// 1e-8 fixed point as the shortest decimal text, the usual way.
std::string stream_decimal(int64_t v) {
  std::ostringstream o;
  o << v / 100'000'000;
  int64_t frac = v % 100'000'000;
  if (frac != 0) {
    int digits = 8;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    o << '.' << std::setw(digits) << std::setfill('0') << frac;
  }
  return o.str();
}

std::string stream_link_id(uint64_t id) {
  std::ostringstream o;
  o << "qv" << std::hex << std::setw(12) << std::setfill('0') << (id & 0xffffffffffffull);
  return o.str();
}

std::string string_order_body(uint64_t id) {
  std::string body =
      R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Limit","qty":")";
  body += stream_decimal(kQty);
  body += R"(","price":")";
  body += stream_decimal(kPrice);
  body += R"(","timeInForce":"GTC","orderLinkId":")";
  body += stream_link_id(id);
  body += R"(","positionIdx":0})";
  return body;
}

// The usual alternative: the same order.create frame with a string stream and appends.
std::string string_order_create(uint64_t id, int64_t now_ms) {
  std::string frame = R"({"reqId":"n)";
  frame += stream_link_id(id);
  frame += "-" + std::to_string(id);  // the attempt: the floor numbers them by the order
  frame += R"(","header":{"X-BAPI-TIMESTAMP":")";
  frame += std::to_string(now_ms);
  frame += R"(","X-BAPI-RECV-WINDOW":"3000"},"op":"order.create","args":[)";
  frame += string_order_body(id);
  frame += "]}";
  return frame;
}

qv::OrderCommandView bench_command() {
  qv::OrderCommandView c;
  c.kind = 0;
  c.instrument = 0;
  c.price = kPrice;
  c.qty = kQty;
  return c;
}

// The floor: the order's body and its frame, no venue around them.
std::size_t build_order_create(const qb::RequestContext& ctx, const qv::OrderCommandView& c,
                               char* body, char* frame, std::size_t frame_bytes) {
  const std::size_t n = qb::encode_order_args(ctx, c, nullptr, body, qb::kOrderArgsBytes);
  return n == 0 ? 0
                : qb::write_trade_frame(0, c.client_order_id, c.client_order_id, kNowMs, 3000,
                                        std::string_view(body, n), frame, frame_bytes);
}

// The usual build of the next order's frame, one call a step; the string is made and
// dropped as a caller that sends it would.
struct StringCreateStep {
  uint64_t id = 0;
  bool operator()() {
    const std::string frame = string_order_create(++id, kNowMs);
    benchmark::DoNotOptimize(frame.data());
    return !frame.empty();
  }
};

// The floor over the next order, one call a step.
struct BuildStep {
  Instruments inst;
  const qb::KeyPair keys{kKey, kSecret};
  const qb::RequestContext ctx{&keys, inst.index.get(), 3000, qb::BybitCategory::Linear};
  qv::OrderCommandView c = bench_command();
  char body[qb::kOrderArgsBytes];
  char frame[1024];
  bool operator()() {
    ++c.client_order_id;
    const std::size_t len = build_order_create(ctx, c, body, frame, sizeof frame);
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
    return len != 0;
  }
};

// n calls of a step, the same orders a drain of n writes.
template <class Step>
struct Batch {
  int n;
  Step step{};
  bool operator()() {
    bool ok = true;
    for (int i = 0; i < n; ++i) ok = step() && ok;
    return ok;
  }
};

// The baseline's frame is the venue's, checked on order 42.
bool string_create_matches() {
  Instruments inst;
  const qb::KeyPair keys(kKey, kSecret);
  const qb::RequestContext ctx{&keys, inst.index.get(), 3000, qb::BybitCategory::Linear};
  qv::OrderCommandView c = bench_command();
  c.client_order_id = 42;
  char body[qb::kOrderArgsBytes];
  char frame[1024];
  const std::size_t len = build_order_create(ctx, c, body, frame, sizeof frame);
  return string_order_create(42, kNowMs) == std::string_view(frame, len);
}

void BM_BybitOrderCreate_Ostringstream(benchmark::State& state) {
  if (!string_create_matches()) {
    state.SkipWithError("the baseline's frame differs from the venue's");
    return;
  }
  StringCreateStep step;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_BybitOrderCreate_Ostringstream);

void BM_BybitOrderCreate_EncodeAndFrame(benchmark::State& state) {
  BuildStep step;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError("the frame was not written");
      break;
    }
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_BybitOrderCreate_EncodeAndFrame);

void BM_PairedBybitOrderCreate(benchmark::State& state) {
  if (!string_create_matches()) {
    state.SkipWithError("the baseline's frame differs from the venue's");
    return;
  }
  BuildStep ours;
  StringCreateStep base;
  quovix::bench::run_paired(state, ours, base);
}
BENCHMARK(BM_PairedBybitOrderCreate);

// A drain of 64 order.create on the session against 64 builds of the same frames, by the
// usual string way or by the floor: a batch a step on each side, the drain's own time
// only, as BM_BybitDrain_OrderCreate's.
template <class Base>
void paired_drain64(benchmark::State& state) {
  constexpr int kBatch = 64;
  if (!string_create_matches()) {
    state.SkipWithError("the baseline's frame differs from the venue's");
    return;
  }
  DrainRig d;
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  DrainBatch ours{{d.rig, d.s, kBatch}};
  Batch<Base> base{kBatch};
  quovix::bench::run_paired_batches(state, ours, base);
  if (const char* e = ours.check()) state.SkipWithError(e);
}
void BM_PairedBybitDrain64VsString(benchmark::State& state) {
  paired_drain64<StringCreateStep>(state);
}
BENCHMARK(BM_PairedBybitDrain64VsString);
void BM_PairedBybitDrain64VsBuilds(benchmark::State& state) {
  paired_drain64<BuildStep>(state);
}
BENCHMARK(BM_PairedBybitDrain64VsBuilds);

// ---- the signed REST form of the create ----

struct RestForm {
  std::string body;
  std::string headers;
};

// Ours: the body into the caller's buffer, its X-BAPI- header block from the HMAC state
// computed once with the key pair.
RestForm signed_rest_create(const qb::RequestContext& ctx, const qv::OrderCommandView& c,
                            char* body) {
  const std::size_t n = qb::encode_order_args(ctx, c, nullptr, body, qb::kOrderArgsBytes);
  const std::string_view b(body, n);
  return {std::string(), qb::sign_headers(*ctx.keys, kNowMs, 3000, b, true)};
}

// The one-shot HMAC() with this bench's secret, the baselines' default.
struct OneShotHmac : quovix::bench::OneShotHmac {
  OneShotHmac() : quovix::bench::OneShotHmac{kSecret} {}
};
using quovix::bench::KeyedHmac;

// The usual alternative: the body and the signed text by std::string appends, the HMAC, a
// hex loop and the header lines appended.
template <class Mac = OneShotHmac>
RestForm string_rest_create(uint64_t id, Mac hmac = {}) {
  RestForm out;
  out.body = string_order_body(id);
  const std::string ts = std::to_string(kNowMs);
  const std::string payload = ts + kKey + "3000" + out.body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  hmac(payload, mac, &mac_len);
  static const char* const kHex = "0123456789abcdef";
  std::string sign;
  for (unsigned int i = 0; i < mac_len; ++i) {
    sign += kHex[mac[i] >> 4];
    sign += kHex[mac[i] & 15];
  }
  out.headers = std::string("X-BAPI-API-KEY: ") + kKey + "\r\nX-BAPI-TIMESTAMP: " + ts +
                "\r\nX-BAPI-RECV-WINDOW: 3000\r\nX-BAPI-SIGN: " + sign +
                "\r\nContent-Type: application/json\r\n";
  return out;
}

// Ours over the next order, one call a step.
struct SignedRestStep {
  Instruments inst;
  const qb::KeyPair keys{kKey, kSecret};
  const qb::RequestContext ctx{&keys, inst.index.get(), 3000, qb::BybitCategory::Linear};
  qv::OrderCommandView c = bench_command();
  char body[qb::kOrderArgsBytes];
  bool operator()() {
    ++c.client_order_id;
    const RestForm form = signed_rest_create(ctx, c, body);
    benchmark::DoNotOptimize(form.headers.data());
    return !form.headers.empty();
  }
};

// The usual build of the next order's signed request, one call a step.
template <class Mac = OneShotHmac>
struct StringRestStep {
  Mac hmac = {};
  uint64_t id = 0;
  bool operator()() {
    const RestForm form = string_rest_create(++id, hmac);
    benchmark::DoNotOptimize(form.headers.data());
    return !form.headers.empty();
  }
};

// The baseline's signed request (hmac's) is the venue's, checked on order 42.
template <class Mac>
bool string_rest_matches(Mac hmac) {
  Instruments inst;
  const qb::KeyPair keys(kKey, kSecret);
  const qb::RequestContext ctx{&keys, inst.index.get(), 3000, qb::BybitCategory::Linear};
  qv::OrderCommandView c = bench_command();
  c.client_order_id = 42;
  char body[qb::kOrderArgsBytes];
  const RestForm ours = signed_rest_create(ctx, c, body);
  const std::size_t n = qb::encode_order_args(ctx, c, nullptr, body, qb::kOrderArgsBytes);
  const RestForm theirs = string_rest_create(42, hmac);
  return ours.headers == theirs.headers && std::string_view(body, n) == theirs.body;
}

void BM_BybitRestCreate_SignHeaders(benchmark::State& state) {
  if (!string_rest_matches(OneShotHmac{})) {
    state.SkipWithError("the baseline's signed request differs from the venue's");
    return;
  }
  SignedRestStep step;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_BybitRestCreate_SignHeaders);

void BM_BybitRestCreate_StdStringHmac(benchmark::State& state) {
  StringRestStep<> step;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_BybitRestCreate_StdStringHmac);

void BM_BybitRestCreate_StdStringHmacCtx(benchmark::State& state) {
  quovix::bench::OpenSslHmacCtx ctx(kSecret);
  const KeyedHmac hmac{&ctx};
  if (!ctx.ok() || !string_rest_matches(hmac)) {
    state.SkipWithError("the keyed baseline's signed request differs from the venue's");
    return;
  }
  StringRestStep<KeyedHmac> step{hmac};
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "order");
}
BENCHMARK(BM_BybitRestCreate_StdStringHmacCtx);

// sign_headers against the keyed string build, one order a call on each side.
void BM_PairedBybitRestCreate(benchmark::State& state) {
  quovix::bench::OpenSslHmacCtx ctx(kSecret);
  const KeyedHmac hmac{&ctx};
  if (!ctx.ok() || !string_rest_matches(hmac)) {
    state.SkipWithError("the keyed baseline's signed request differs from the venue's");
    return;
  }
  SignedRestStep ours;
  StringRestStep<KeyedHmac> base{hmac};
  quovix::bench::run_paired(state, ours, base);
}
BENCHMARK(BM_PairedBybitRestCreate);

// ---- the private stream ----

const std::string kExecution =
    R"({"id":"592324803b2785-26fa-4214-9963-bdd4727f07be","topic":"execution",)"
    R"("creationTime":1700000000460,"data":[{"category":"linear","symbol":"BTCUSDT",)"
    R"("closedSize":"","execFee":"0.036","execId":"7e2ae69c-4edf-5800-a352-893d52b446aa",)"
    R"("execPrice":"60000.5","execQty":"0.006","execType":"Trade","execValue":"360.003",)"
    R"("feeRate":"0.0001","tradeIv":"","markIv":"","blockTradeId":"","markPrice":"60001.2",)"
    R"("indexPrice":"","underlyingPrice":"","leavesQty":"0.994","orderId":)"
    R"("1321003749386327552","orderLinkId":"qv000000000007","orderPrice":"60000.5",)"
    R"("orderQty":"1","orderType":"Limit","stopOrderType":"UNKNOWN","side":"Sell",)"
    R"("execTime":"1700000000456","isLeverage":"0","isMaker":false,"seq":4688002127,)"
    R"("feeCurrency":"USDT"}]})";

// A venue with its account stream up and a resting order 7 the fill belongs to (its
// shadow stays: leaves above 0), the reader's buffers made by a first frame; error says
// why not.
struct ExecutionRig {
  VenueRig rig;
  const Padded f{kExecution};
  const char* error = nullptr;
  ExecutionRig() {
    rig.venue->connect_account_for_test();
    qb::OrderShadow s;
    s.instrument = 0;
    s.side = 1;
    s.link_id = 7;
    if (!rig.venue->order_table().upsert(7, s)) {
      error = "the order's shadow was not taken";
      return;
    }
    rig.venue->on_private_text(f.view(), 1);
    if (rig.venue->private_counters().fills != 1 || rig.events->front() == nullptr) {
      error = "the execution was not read as a fill";
      return;
    }
    rig.drain_events();
  }
  // Every call since fills0 was read as a fill; error says why not.
  const char* check(uint64_t fills0, uint64_t calls) const {
    const auto& c = rig.venue->private_counters();
    return c.fills - fills0 < calls || c.malformed_frames != 0 ? "a fill was not read" : nullptr;
  }
};

// The execution through on_private_text, one frame a call; false when it was not a fill.
struct ExecutionStep {
  ExecutionRig& r;
  uint64_t calls = 0;
  bool operator()() {
    const uint64_t fills = r.rig.venue->private_counters().fills;
    r.rig.venue->on_private_text(r.f.view(), 1);
    // The engine's side, a few pops per thousand frames: the ring never fills.
    if ((++calls & 1023) == 0) r.rig.drain_events();
    return r.rig.venue->private_counters().fills != fills;
  }
};

// The baseline: simdjson's DOM parse of the frame and the reads of the fields a fill needs.
struct DomExecutionStep {
  simdjson::dom::parser parser;
  const simdjson::padded_string text{kExecution};
  bool operator()() {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS) return false;
    std::string_view v;
    int64_t n = 0;
    bool b = false;
    benchmark::DoNotOptimize(doc["topic"].get(v));
    benchmark::DoNotOptimize(doc["creationTime"].get(n));
    simdjson::dom::array data;
    if (doc["data"].get(data) != simdjson::SUCCESS) return false;
    for (simdjson::dom::element e : data) {
      benchmark::DoNotOptimize(e["category"].get(v));
      benchmark::DoNotOptimize(e["symbol"].get(v));
      benchmark::DoNotOptimize(e["execType"].get(v));
      benchmark::DoNotOptimize(e["execId"].get(v));
      benchmark::DoNotOptimize(e["execPrice"].get(v));
      benchmark::DoNotOptimize(e["execQty"].get(v));
      benchmark::DoNotOptimize(e["execFee"].get(v));
      benchmark::DoNotOptimize(e["feeCurrency"].get(v));
      benchmark::DoNotOptimize(e["orderId"].get(v));
      benchmark::DoNotOptimize(e["orderLinkId"].get(v));
      benchmark::DoNotOptimize(e["orderQty"].get(v));
      benchmark::DoNotOptimize(e["leavesQty"].get(v));
      benchmark::DoNotOptimize(e["side"].get(v));
      benchmark::DoNotOptimize(e["execTime"].get(v));
      benchmark::DoNotOptimize(e["isMaker"].get(b));
    }
    return true;
  }
};

void BM_BybitExecution_OnPrivateText(benchmark::State& state) {
  ExecutionRig r;
  if (r.error != nullptr) {
    state.SkipWithError(r.error);
    return;
  }
  ExecutionStep step{r};
  const uint64_t fills0 = r.rig.venue->private_counters().fills;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  const uint64_t allocs = quovix::bench::allocations() - a0;
  if (const char* e = r.check(fills0, static_cast<uint64_t>(state.iterations()))) {
    state.SkipWithError(e);
  }
  report_per_item(state, 1, allocs, ~uint64_t{0}, "frame");
}
BENCHMARK(BM_BybitExecution_OnPrivateText);

void BM_BybitExecution_SimdjsonDom(benchmark::State& state) {
  DomExecutionStep step;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  report_per_item(state, 1, quovix::bench::allocations() - a0, ~uint64_t{0}, "frame");
}
BENCHMARK(BM_BybitExecution_SimdjsonDom);

// The execution through the venue against the DOM parse of the same frame.
void BM_PairedBybitExecution(benchmark::State& state) {
  ExecutionRig r;
  if (r.error != nullptr) {
    state.SkipWithError(r.error);
    return;
  }
  ExecutionStep ours{r};
  DomExecutionStep base;
  const uint64_t fills0 = r.rig.venue->private_counters().fills;
  quovix::bench::run_paired(state, ours, base);
  if (const char* e = r.check(fills0, ours.calls)) state.SkipWithError(e);
}
BENCHMARK(BM_PairedBybitExecution);

}  // namespace
