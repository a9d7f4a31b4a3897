// The Hyperliquid private frame reader beside its baselines in one run: read_private_frame
// on a userFills frame of 20 fills (each with our cloid, as the venue sends them), beside
// simdjson's DOM parsing the same frame and reading the same members into the same fill
// events (texts through the same decimal readers, coins through the same lookup, cloids
// through decode_cloid), and beside a memcpy of the frame (the floor). The venue's whole
// path follows: the same frame through HyperliquidVenue::on_private_text (read, each fill
// held against its order's shadow, the ring), with every trade id new in each iteration
// (a repeated trade is not booked again), beside the DOM reading of that renumbered frame.
// Every reader is checked once to accept its frame; allocs/op counts operator new calls
// after the warm-up (ours must show 0).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"
#include "venues/hyperliquid/private_messages.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::hyperliquid;
namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 6;
constexpr uint32_t kFills = 20;

void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

std::string fills20() {
  std::string s =
      R"({"channel":"userFills","data":{"isSnapshot":false,"user":"0x5e9ee1089755c3435139848e47e6635505d5a13a","fills":[)";
  for (uint32_t i = 0; i < kFills; ++i) {
    if (i != 0) s += ',';
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        R"({"coin":"BTC","px":"68000.%u","sz":"0.%05u","side":"%s","time":1730000000%03u,)"
        R"("startPosition":"0.0125","dir":"Open Long","closedPnl":"0.0","hash":"0x%064x",)"
        R"("oid":%llu,"crossed":%s,"fee":"0.%06u","tid":%llu,)"
        R"("cloid":"0x7176000000000000%016x","feeToken":"USDC","builderFee":"0.0"})",
        i % 10, 100 + i * 37, i % 3 == 0 ? "A" : "B", i * 5, 0xabc00 + i, 38000000000ULL + i / 4,
        i % 2 == 0 ? "true" : "false", 1200 + i, 293710448001234ULL + i, 0x1000 + i / 4);
    s += buf;
  }
  return s + "]}}";
}

struct Rig {
  Rig() { (void)index.insert(kVenue, 0, "BTC"); }
  InstrumentIndex index;
  PrivateDecoder decoder{&index, kVenue, ""};
  alignas(64) uint8_t events[kEventBufferBytes];
};

void BM_HlPrivateFills20(benchmark::State& state) {
  static Rig* rig = new Rig;
  // Its 64 zero bytes stand for the receive buffer's padding.
  const simdjson::padded_string f(fills20());
  static_assert(simdjson::SIMDJSON_PADDING >= kFramePadding);
  EventBatch batch = rig->decoder.batch(1, 2, rig->events);
  const PrivateFrameOutcome check =
      read_private_frame(rig->decoder.parser, f.size(), f.data(), batch);
  if (check.kind != PrivateFrameKind::Entries || check.count != kFills) {
    state.SkipWithError("the frame was not read");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    batch = rig->decoder.batch(1, 2, rig->events);
    PrivateFrameOutcome r = read_private_frame(rig->decoder.parser, f.size(), f.data(), batch);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(rig->events);
  }
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}
BENCHMARK(BM_HlPrivateFills20);

// ---- the DOM baseline: the same members into the same events ----

void copy_text(char* to, uint8_t& len, std::string_view t) {
  const std::size_t n = t.size() < kFillTextBytes ? t.size() : kFillTextBytes;
  std::memcpy(to, t.data(), n);
  len = static_cast<uint8_t>(n);
}

bool dom_fill(const dom::element& e, const CoinLookup& lookup, FillEvent& out) {
  std::string_view coin, px, sz, side, fee, token, cloid;
  int64_t time = 0;
  uint64_t oid = 0;
  uint64_t tid = 0;
  bool crossed = false;
  if (e["coin"].get_string().get(coin) != SUCCESS || e["px"].get_string().get(px) != SUCCESS ||
      e["sz"].get_string().get(sz) != SUCCESS || e["side"].get_string().get(side) != SUCCESS ||
      e["time"].get_int64().get(time) != SUCCESS || e["oid"].get_uint64().get(oid) != SUCCESS ||
      e["tid"].get_uint64().get(tid) != SUCCESS || e["fee"].get_string().get(fee) != SUCCESS ||
      e["crossed"].get_bool().get(crossed) != SUCCESS) {
    return false;
  }
  if (e["feeToken"].get_string().get(token) != SUCCESS) token = {};
  if (e["cloid"].get_string().get(cloid) != SUCCESS) cloid = {};
  const DecimalResult p = parse_decimal(px);
  const DecimalResult q = parse_decimal_rounded(sz);
  const DecimalResult c = parse_decimal_rounded(fee);
  const uint32_t instrument = lookup.find(coin);
  if (!p || !q || !c || instrument == kNoInstrumentIndex) return false;
  std::memset(&out, 0, sizeof out);
  out.header = EventHeader{kFillEventBytes, EventType::Fill, kEventVersion, kVenue, 0, instrument};
  out.venue_ns = time * 1'000'000;
  out.wall_ns = 1;
  out.tsc = 2;
  out.client_order_id = decode_cloid(cloid).value_or(0);
  char digits[20];
  copy_text(out.venue_order_id, out.venue_order_id_len,
            std::string_view(digits, format_int(static_cast<int64_t>(oid), digits)));
  copy_text(out.execution_id, out.execution_id_len,
            std::string_view(digits, format_int(static_cast<int64_t>(tid), digits)));
  out.price = p.value();
  out.qty = q.value();
  out.fee = c.value();
  out.side = side == "A" ? 1 : 0;
  out.liquidity = crossed ? 2 : 1;
  out.fee_asset = token.empty() || token == "USDC" ? 0 : 2;
  return true;
}

// A userFills update read by the DOM into events: false unless it held kFills fills.
bool dom_fills(dom::parser& parser, const simdjson::padded_string& frame, const CoinLookup& lookup,
               FillEvent (&events)[kFills]) {
  dom::element doc;
  std::string_view channel;
  dom::object data;
  dom::array fills;
  bool snapshot = false;
  if (parser.parse(frame).get(doc) != SUCCESS ||
      doc["channel"].get_string().get(channel) != SUCCESS || channel != "userFills" ||
      doc["data"].get_object().get(data) != SUCCESS ||
      data["isSnapshot"].get_bool().get(snapshot) != SUCCESS || snapshot ||
      data["fills"].get_array().get(fills) != SUCCESS) {
    return false;
  }
  uint32_t n = 0;
  for (dom::element e : fills) {
    if (n == kFills || !dom_fill(e, lookup, events[n++])) return false;
  }
  benchmark::DoNotOptimize(events);
  return n == kFills;
}

void BM_HlDomFills20(benchmark::State& state) {
  static Rig* rig = new Rig;
  static FillEvent events[kFills];
  dom::parser parser;
  const simdjson::padded_string padded(fills20());
  const auto read = [&]() { return dom_fills(parser, padded, rig->decoder.lookup, events); };
  if (!read()) {
    state.SkipWithError("the DOM reading failed");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    if (!read()) {
      state.SkipWithError("the DOM reading failed");
      return;
    }
  }
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(padded.size()));
}
BENCHMARK(BM_HlDomFills20);

// ---- the venue's path: on_private_text ----

// The frame's trade ids renumbered in place: digits 5..12 of each 15-digit tid take a
// frame counter, the last two stay the fill's own, so no trade repeats across frames.
struct Renumbered {
  explicit Renumbered(const std::string& text) : frame(text) {
    for (std::size_t at = 0; (at = text.find("\"tid\":", at)) != std::string::npos; at += 6) {
      if (n < kFills) places[n++] = at + 6 + 5;
    }
  }
  // The next frame's ids.
  void next() noexcept {
    char digits[8];
    uint64_t k = ++counter;
    for (int i = 7; i >= 0; --i, k /= 10) digits[i] = static_cast<char>('0' + k % 10);
    for (uint32_t i = 0; i < n; ++i) std::memcpy(frame.data() + places[i], digits, 8);
  }
  uint64_t tid(uint32_t i) const {
    return std::stoull(std::string(frame.data() + places[i] - 5, 15));
  }
  // Its 64 zero bytes stand for the receive buffer's padding.
  simdjson::padded_string frame;
  std::size_t places[kFills] = {};
  uint32_t n = 0;
  uint64_t counter = 0;
};

constexpr uint64_t kOrders = 5;  // the frame's cloids 0x1000 .. 0x1004
constexpr uint64_t kFirstOrder = 0x1000;
constexpr int64_t kWorkingQty = int64_t{1} << 60;  // never filled here

struct VenueRig {
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  InstrumentIndex symbols;
  std::unique_ptr<MsgRing> events = make_msg_ring(std::size_t{1} << 22);
  std::unique_ptr<MsgRing> md = make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<MsgRing> orders = make_msg_ring(std::size_t{1} << 16);
  RingWriter ev_w;
  RingWriter md_w;
  std::unique_ptr<HyperliquidVenue> venue;

  VenueRig() {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    Instrument& in = table->instruments[0];
    in = Instrument{};
    in.flags = kInstrumentEnabled;
    in.asset_class = AssetClass::Perpetual;
    in.tick = 10'000'000;
    in.lot = 1000;
    in.symbol_len = 3;
    std::memcpy(in.symbol, "BTC", 3);
    table->count = 1;
    (void)symbols.insert(0, 0, "BTC");
    HyperliquidVenueConfig c;
    c.name = "hl";
    c.dry_run = false;
    c.api_key = "0x1111111111111111111111111111111111111111";
    c.api_secret = "0x0000000000000000000000000000000000000000000000000000000000000001";
    c.ws_url = "ws://127.0.0.1:1/ws";
    c.rest_url = "http://127.0.0.1:1";
    venue = std::make_unique<HyperliquidVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([] { return int64_t{1'730'000'000'000}; },
                               [] { return int64_t{1'000'000'000'000}; });
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    for (uint64_t k = 0; k < kOrders; ++k) {
      OrderShadow s;
      s.key = kFirstOrder + k;
      s.quantity = kWorkingQty;
      (void)venue->shadows().put(s);
    }
    venue->on_private_state(7);  // the private connection is Live
    drain();
  }
  // The engine's side: the fills taken off the ring.
  uint64_t drain() {
    uint64_t fills = 0;
    while (const uint8_t* e = events->front()) {
      fills += e[4] == static_cast<uint8_t>(EventType::Fill) ? 1 : 0;
      events->pop();
    }
    return fills;
  }
};

// The first frame's fills: each the next in the frame, cumulative on its order's shadow.
bool fills_add_up(VenueRig& rig, const Renumbered& r) {
  int64_t filled[kOrders] = {};
  uint32_t i = 0;
  while (const uint8_t* e = rig.events->front()) {
    FillEvent ev;
    std::memcpy(&ev, e, sizeof ev);
    rig.events->pop();
    const uint64_t k = ev.client_order_id - kFirstOrder;
    if (ev.header.type != EventType::Fill || i == kFills || k >= kOrders) return false;
    uint64_t tid;
    std::memcpy(&tid, e + 24, sizeof tid);
    filled[k] += ev.qty;
    if (tid != r.tid(i++) || ev.cumulative != filled[k] ||
        ev.remaining != kWorkingQty - filled[k]) {
      return false;
    }
  }
  return i == kFills;
}

void BM_HlFills20_OnPrivateText(benchmark::State& state) {
  VenueRig rig;
  Renumbered r(fills20());
  const std::string_view view(r.frame.data(), r.frame.size());
  // The first frame grows nothing the later ones need; its events are the ones checked.
  r.next();
  rig.venue->on_private_text(view, 1);
  if (!fills_add_up(rig, r)) {
    state.SkipWithError("the fills were not posted on their orders' shadows");
    return;
  }
  uint64_t posted = 0;
  uint64_t k = 0;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    r.next();
    rig.venue->on_private_text(view, 1);
    // Once per 64 frames (330 KB of fills): the ring never fills.
    if ((++k & 63) == 0) posted += rig.drain();
  }
  allocs(state, before);
  posted += rig.drain();
  if (posted != uint64_t(state.iterations()) * kFills ||
      rig.venue->trade_counters().events_dropped != 0) {
    state.SkipWithError("a fill was not posted");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.frame.size()));
}
BENCHMARK(BM_HlFills20_OnPrivateText);

// The DOM reading of the same renumbered frames.
void BM_HlDomFills20_Renumbered(benchmark::State& state) {
  static Rig* rig = new Rig;
  static FillEvent events[kFills];
  dom::parser parser;
  Renumbered r(fills20());
  const auto read = [&]() { return dom_fills(parser, r.frame, rig->decoder.lookup, events); };
  r.next();
  if (!read()) {
    state.SkipWithError("the DOM reading failed");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    r.next();
    if (!read()) {
      state.SkipWithError("the DOM reading failed");
      return;
    }
  }
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.frame.size()));
}
BENCHMARK(BM_HlDomFills20_Renumbered);

// ---- the floor ----

void BM_HlMemcpyFills20(benchmark::State& state) {
  const std::string text = fills20();
  std::vector<char> to(text.size());
  for (auto _ : state) {
    std::memcpy(to.data(), text.data(), text.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_HlMemcpyFills20);

}  // namespace
