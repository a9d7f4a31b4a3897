// The Binance SBE decoder on depth diffs (template 10003) of 20 to 5,000 levels a side, on
// both sides of the 1,024 kept (ns_per_level: CPU time over the levels of both sides, flat
// past the cap), beside dispatch_md_frame on the same book as a JSON depth update and a
// memcpy of the SBE frame (the floor); a best bid/ask frame beside the JSON book ticker.
// Allocations after warm-up come from the replacement operator new and must be 0.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/binance_common/md_frames.hpp"
#include "quovix/venues/binance_common/sbe_decoder.hpp"

namespace {

using namespace quovix::venues::binance;

struct Frame {
  std::vector<uint8_t> b;
  void raw(const void* p, std::size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { raw(&v, 2); }
  void i64(int64_t v) { raw(&v, 8); }
};

// Bids from 65000.00 down and asks from 65000.01 up by 0.01; quantities vary.
int64_t bid_px(std::size_t i) { return 6'500'000 - int64_t(i); }
int64_t ask_px(std::size_t i) { return 6'500'001 + int64_t(i); }
int64_t qty(std::size_t i) { return 100'000 * int64_t(i % 97 + 1); }

std::vector<uint8_t> sbe_depth(std::size_t n) {
  Frame f;
  f.u16(26);
  f.u16(kSbeDepthDiff);
  f.u16(kSbeSchemaId);
  f.u16(0);
  f.i64(1'700'000'000'123'000);
  f.i64(157);
  f.i64(160);
  f.u8(static_cast<uint8_t>(-2));
  f.u8(static_cast<uint8_t>(-8));
  for (int side = 0; side < 2; ++side) {
    f.u16(16);
    f.u16(static_cast<uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      f.i64(side == 0 ? bid_px(i) : ask_px(i));
      f.i64(qty(i));
    }
  }
  f.u8(7);
  f.raw("BTCUSDT", 7);
  return f.b;
}

std::string json_side(std::size_t n, bool bids) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    const int64_t px = bids ? bid_px(i) : ask_px(i);
    char buf[96];
    std::snprintf(buf, sizeof buf, "[\"%lld.%02lld\",\"%lld.%08lld\"]", (long long)(px / 100),
                  (long long)(px % 100), (long long)(qty(i) / 100'000'000),
                  (long long)(qty(i) % 100'000'000));
    s += buf;
  }
  return s + "]";
}

std::string json_depth(std::size_t n) {
  return R"({"e":"depthUpdate","E":1700000000123,"s":"BTCUSDT","U":157,"u":160,"b":)" +
         json_side(n, true) + R"(,"a":)" + json_side(n, false) + "}";
}

std::vector<uint8_t> sbe_ticker() {
  Frame f;
  f.u16(50);
  f.u16(kSbeBestBidAsk);
  f.u16(kSbeSchemaId);
  f.u16(0);
  f.i64(1'700'000'000'123'000);
  f.i64(400900217);
  f.u8(static_cast<uint8_t>(-2));
  f.u8(static_cast<uint8_t>(-8));
  f.i64(6'500'001);
  f.i64(3'121'000'000);
  f.i64(6'500'002);
  f.i64(4'066'000'000);
  f.u8(7);
  f.raw("BTCUSDT", 7);
  return f.b;
}

const std::string kJsonTicker =
    R"({"u":400900217,"s":"BTCUSDT","b":"65000.01000000","B":"31.21000000","a":"65000.02000000","A":"40.66000000"})";

struct World {
  quovix::InstrumentIndex index;
  World() { (void)index.insert(0, 0, "BTCUSDT"); }
};
World& world() {
  static World w;
  return w;
}

struct Out {
  uint8_t* p = static_cast<uint8_t*>(::operator new(kMdOutputBytes, std::align_val_t{64}));
  ~Out() { ::operator delete(p, std::align_val_t{64}); }
};

bool keep_event(void* context, uint8_t* event, uint8_t) noexcept {
  *static_cast<uint64_t*>(context) += event[0];
  return true;
}

void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// levels: both sides' count, for the depth frames' ns_per_level.
void sbe_frame(benchmark::State& state, const std::vector<uint8_t>& frame, std::size_t levels = 0) {
  Out out;
  SmallVector scratch;
  uint64_t sink = 0;
  SbeFrameContext ctx;
  ctx.symbols = &world().index;
  ctx.venue = 0;
  ctx.out = out.p;
  ctx.scratch = &scratch;
  ctx.wall_ns = 1;
  ctx.receive_tsc = 1;
  ctx.sink = &keep_event;
  ctx.sink_context = &sink;
  SbeCounters counters;
  if (decode_sbe_frame(ctx, frame.data(), frame.size(), counters) != kMdOk) {
    state.SkipWithError("not decoded");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    const uint8_t r = decode_sbe_frame(ctx, frame.data(), frame.size(), counters);
    benchmark::DoNotOptimize(r);
  }
  benchmark::DoNotOptimize(sink);
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
  if (levels != 0) {
    state.counters["ns_per_level"] = benchmark::Counter(
        double(levels) * double(state.iterations()) * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

void json_frame(benchmark::State& state, const std::string& text) {
  std::string padded = text;
  padded.append(64, '\0');
  MdParser parser(world().index, 0);
  Out out;
  (void)dispatch_md_frame(parser, text.size(), padded.data(), 1, 1, out.p, kMdOutputBytes);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    const MdParseResult r =
        dispatch_md_frame(parser, text.size(), padded.data(), 1, 1, out.p, kMdOutputBytes);
    benchmark::DoNotOptimize(r);
    if (r.status != kMdOk) state.SkipWithError("not parsed");
  }
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_SbeDepthDiff(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  sbe_frame(state, sbe_depth(n), 2 * n);
}
BENCHMARK(BM_SbeDepthDiff)->Arg(20)->Arg(1000)->Arg(1024)->Arg(1025)->Arg(2000)->Arg(2050)->Arg(5000);

// Baseline: the same book as a JSON depth update.
void BM_JsonDepthBaseline(benchmark::State& state) {
  json_frame(state, json_depth(std::size_t(state.range(0))));
}
BENCHMARK(BM_JsonDepthBaseline)->Arg(20)->Arg(1000)->Arg(1025)->Arg(5000);

// Floor: copying the SBE frame once.
void BM_MemcpyFloor(benchmark::State& state) {
  const std::vector<uint8_t> frame = sbe_depth(std::size_t(state.range(0)));
  std::vector<uint8_t> copy(frame.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_MemcpyFloor)->Arg(20)->Arg(1000)->Arg(1025)->Arg(5000);

void BM_SbeBestBidAsk(benchmark::State& state) { sbe_frame(state, sbe_ticker()); }
BENCHMARK(BM_SbeBestBidAsk);
void BM_JsonBookTickerBaseline(benchmark::State& state) { json_frame(state, kJsonTicker); }
BENCHMARK(BM_JsonBookTickerBaseline);

}  // namespace
