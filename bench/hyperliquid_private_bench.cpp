// The Hyperliquid private frame reader beside its baselines in one run: read_private_frame
// on a userFills frame of 20 fills (each with our cloid, as the venue sends them), beside
// simdjson's DOM parsing the same frame and reading the same members into the same fill
// events (texts through the same decimal readers, coins through the same lookup, cloids
// through decode_cloid), and beside a memcpy of the frame (the floor). Every reader is
// checked once to accept its frame; allocs/op counts operator new calls after the warm-up
// (ours must show 0).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/hyperliquid/private_messages.hpp"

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

void BM_HlDomFills20(benchmark::State& state) {
  static Rig* rig = new Rig;
  static FillEvent events[kFills];
  dom::parser parser;
  const simdjson::padded_string padded(fills20());
  const auto read = [&]() {
    dom::element doc;
    std::string_view channel;
    dom::object data;
    dom::array fills;
    bool snapshot = false;
    if (parser.parse(padded).get(doc) != SUCCESS ||
        doc["channel"].get_string().get(channel) != SUCCESS || channel != "userFills" ||
        doc["data"].get_object().get(data) != SUCCESS ||
        data["isSnapshot"].get_bool().get(snapshot) != SUCCESS || snapshot ||
        data["fills"].get_array().get(fills) != SUCCESS) {
      return false;
    }
    uint32_t n = 0;
    for (dom::element e : fills) {
      if (n == kFills || !dom_fill(e, rig->decoder.lookup, events[n++])) return false;
    }
    benchmark::DoNotOptimize(events);
    return n == kFills;
  };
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
