// The Binance stream readers: dispatch_md_frame on depth updates of 10, 100 and 1,000
// levels a side and one 5,000-level side, beside simdjson On-Demand walking the same padded
// bytes and simdjson's DOM parsing the same frame into the same fixed-point levels; book
// ticker and trade frames beside the same two, and each reader paired with its On-Demand
// walk in one benchmark (paired_bench.hpp); dispatch_user_event on
// executionReport NEW and TRADE and a 10-balance outboundAccountPosition; and a run of
// 100,000 mixed frames after warm-up whose allocations must be 0. Allocations come from
// the replacement operator new.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <simdjson.h>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/binance_common/md_frames.hpp"
#include "venues/binance/user_events.hpp"

namespace {

using namespace quovix::venues::binance;

struct Padded {
  std::string bytes;
  std::size_t len;
  explicit Padded(const std::string& t) : bytes(t), len(t.size()) { bytes.append(64, '\0'); }
};

std::string side(std::size_t n, double start, double step) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    char buf[96];
    std::snprintf(buf, sizeof buf, "[\"%.8f\",\"%.8f\"]", start + step * double(i),
                  0.001 * double(i % 97 + 1));
    s += buf;
  }
  return s + "]";
}

std::string depth(std::size_t bids, std::size_t asks) {
  return R"({"e":"depthUpdate","E":1700000000123,"s":"BTCUSDT","U":157,"u":160,"b":)" +
         side(bids, 65000.0, -0.01) + R"(,"a":)" + side(asks, 65000.01, 0.01) + "}";
}

const std::string kTicker =
    R"({"u":400900217,"s":"BTCUSDT","b":"65000.01000000","B":"31.21000000","a":"65000.02000000","A":"40.66000000"})";
const std::string kTrade =
    R"({"e":"trade","E":1700000000123,"s":"BTCUSDT","t":12345,"p":"65000.01000000","q":"0.00100000","T":1700000000120,"m":true,"M":true})";

std::string report(const char* x) {
  return std::string(
             R"({"e":"executionReport","E":1700000000123,"s":"BTCUSDT","c":"qv00000000002a","S":"BUY","o":"LIMIT","f":"GTC","q":"1.00000000","p":"65000.00000000","P":"0.00000000","F":"0.00000000","g":-1,"C":"","x":")") +
         x +
         R"(","X":"PARTIALLY_FILLED","r":"NONE","i":4293153,"l":"0.25000000","z":"0.50000000","L":"65000.00000000","n":"0.00025000","N":"BTC","T":1700000000120,"t":5555,"I":8641984,"w":false,"m":true,"M":false,"O":1700000000000,"Z":"32500.00000000","Y":"16250.00000000","Q":"0.00000000"})";
}

std::string balances(std::size_t n) {
  static const char* kAssets[] = {"BTC", "USDT", "ETH",  "BNB", "SOL",
                                  "XRP", "ADA",  "DOGE", "TRX", "DOT"};
  std::string s = R"({"e":"outboundAccountPosition","E":1700000000123,"u":1700000000120,"B":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += std::string(R"({"a":")") + kAssets[i % 10] + R"(","f":"10.50000000","l":"0.25000000"})";
  }
  return s + "]}";
}

struct World {
  quovix::InstrumentIndex index;
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  AssetList assets;
  World() {
    const char* bases[] = {"BTC", "ETH", "BNB", "SOL", "XRP", "ADA", "DOGE", "TRX", "DOT"};
    for (uint32_t i = 0; i < 9; ++i) {
      quovix::Instrument& ins = table->instruments[i];
      ins.id = i;
      ins.venue = 0;
      const std::string sym = std::string(bases[i]) + "USDT";
      std::memcpy(ins.symbol, sym.data(), sym.size());
      ins.symbol_len = uint8_t(sym.size());
      std::memcpy(ins.base, bases[i], std::strlen(bases[i]));
      ins.base_len = uint8_t(std::strlen(bases[i]));
      std::memcpy(ins.quote, "USDT", 4);
      ins.quote_len = 4;
      (void)index.insert(0, i, sym);
    }
    table->count = 9;
    collect_assets(assets, *table, 0);
  }
};

World& world() {
  static World w;
  return w;
}

struct Out {
  uint8_t* p = static_cast<uint8_t*>(::operator new (kUserEventBufferBytes, std::align_val_t{64}));
  ~Out() { ::operator delete (p, std::align_val_t{64}); }
};

void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// dispatch_md_frame on one frame: the step the plain and the paired benchmarks time.
class DispatchStep {
 public:
  explicit DispatchStep(const std::string& text) : f_(text), parser_(world().index, 0) {}
  bool operator()() {
    const MdParseResult r =
        dispatch_md_frame(parser_, f_.len, f_.bytes.data(), 1, 1, out_.p, kMdOutputBytes);
    benchmark::DoNotOptimize(r);
    return r.status == kMdOk;
  }
  std::size_t size() const { return f_.len; }

 private:
  Padded f_;
  MdParser parser_;
  Out out_;
};

void BM_DispatchDepth(benchmark::State& state) {
  DispatchStep step(depth(std::size_t(state.range(0)), std::size_t(state.range(1))));
  (void)step();
  const uint64_t before = quovix::bench::allocations();
  quovix::bench::run_alone(state, step);
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.size()));
}
BENCHMARK(BM_DispatchDepth)->Args({10, 10})->Args({100, 100})->Args({1000, 1000})->Args({5000, 10});

// The baseline: a DOM parse of the same frame, its levels into the same fixed-point
// records (kept uncut).
void BM_DomDepthBaseline(benchmark::State& state) {
  const std::string text = depth(std::size_t(state.range(0)), std::size_t(state.range(1)));
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  std::vector<quovix::BookLevel> levels(std::size_t(state.range(0) + state.range(1)));
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse");
    std::size_t n = 0;
    int64_t e = 0;
    uint64_t u = 0, first = 0;
    std::string_view s;
    const bool head = doc["E"].get(e) == simdjson::SUCCESS &&
                      doc["U"].get(first) == simdjson::SUCCESS &&
                      doc["u"].get(u) == simdjson::SUCCESS && doc["s"].get(s) == simdjson::SUCCESS;
    if (!head) state.SkipWithError("head");
    for (const char* key : {"b", "a"}) {
      simdjson::dom::array arr;
      if (doc[key].get(arr) != simdjson::SUCCESS) continue;
      for (simdjson::dom::element lv : arr) {
        simdjson::dom::array pair = lv.get_array().value_unsafe();
        auto it = pair.begin();
        const std::string_view px = (*it).get_string().value_unsafe();
        ++it;
        const std::string_view qty = (*it).get_string().value_unsafe();
        levels[n++] = {quovix::parse_fixed8(px).value, quovix::parse_fixed8(qty).value};
      }
    }
    benchmark::DoNotOptimize(levels.data());
    benchmark::DoNotOptimize(n + std::size_t(e) + u + first + s.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DomDepthBaseline)
    ->Args({10, 10})
    ->Args({100, 100})
    ->Args({1000, 1000})
    ->Args({5000, 10});

// ---- On-Demand: the members the reader reads, in frame order, over the same padded
// bytes; each level array walked once into the same fixed-point records (kept uncut);
// the book ticker and the trade map their symbol to the instrument in the same index, as
// any reader publishing events must ----

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

bool od_fixed8(simdjson::simdjson_result<od::value> v, int64_t& out) {
  std::string_view t;
  if (v.get_string().get(t) != SUCCESS) return false;
  const quovix::ParsedValue p = quovix::parse_fixed8(t);
  out = p.value;
  return p.ok;
}

// One [[price, qty], ...] array appended to levels; false on anything not read.
bool od_side(od::object& o, std::string_view key, quovix::BookLevel* levels, std::size_t& n) {
  od::array arr;
  if (o[key].get_array().get(arr) != SUCCESS) return false;
  for (auto lv : arr) {
    od::array pair;
    if (lv.get_array().get(pair) != SUCCESS) return false;
    auto it = pair.begin();
    quovix::BookLevel level{};
    if (!od_fixed8(*it, level.price)) return false;
    ++it;
    if (!od_fixed8(*it, level.qty)) return false;
    levels[n++] = level;
  }
  return true;
}

// The walks give -1 for a frame they could not read.
auto depth_walk(std::vector<quovix::BookLevel>& levels) {
  return [&levels](od::document& doc) -> int64_t {
    od::object o;
    std::string_view e, s;
    int64_t time = 0;
    uint64_t first = 0, last = 0;
    std::size_t n = 0;
    if (doc.get_object().get(o) != SUCCESS || o["e"].get_string().get(e) != SUCCESS ||
        o["E"].get_int64().get(time) != SUCCESS || o["s"].get_string().get(s) != SUCCESS ||
        o["U"].get_uint64().get(first) != SUCCESS || o["u"].get_uint64().get(last) != SUCCESS ||
        !od_side(o, "b", levels.data(), n) || !od_side(o, "a", levels.data(), n)) {
      return -1;
    }
    benchmark::DoNotOptimize(levels.data());
    return int64_t(n + e.size() + s.size() + first + last) + time;
  };
}

auto ticker_walk(const quovix::InstrumentIndex& index) {
  return [&index](od::document& doc) -> int64_t {
    od::object o;
    uint64_t u = 0;
    std::string_view s;
    int64_t fig[4] = {};
    if (doc.get_object().get(o) != SUCCESS || o["u"].get_uint64().get(u) != SUCCESS ||
        o["s"].get_string().get(s) != SUCCESS || !od_fixed8(o["b"], fig[0]) ||
        !od_fixed8(o["B"], fig[1]) || !od_fixed8(o["a"], fig[2]) || !od_fixed8(o["A"], fig[3])) {
      return -1;
    }
    const int32_t instrument = index.find(0, s);
    if (instrument < 0) return -1;
    return int64_t(u) + instrument + fig[0] + fig[1] + fig[2] + fig[3];
  };
}

auto trade_walk(const quovix::InstrumentIndex& index) {
  return [&index](od::document& doc) -> int64_t {
    od::object o;
    std::string_view e, s;
    int64_t time = 0, trade_time = 0, px = 0, qty = 0;
    uint64_t id = 0;
    bool maker = false;
    if (doc.get_object().get(o) != SUCCESS || o["e"].get_string().get(e) != SUCCESS ||
        o["E"].get_int64().get(time) != SUCCESS || o["s"].get_string().get(s) != SUCCESS ||
        o["t"].get_uint64().get(id) != SUCCESS || !od_fixed8(o["p"], px) ||
        !od_fixed8(o["q"], qty) || o["T"].get_int64().get(trade_time) != SUCCESS ||
        o["m"].get_bool().get(maker) != SUCCESS) {
      return -1;
    }
    const int32_t instrument = index.find(0, s);
    if (instrument < 0) return -1;
    return int64_t(id + e.size()) + instrument + time + trade_time + px + qty + maker;
  };
}

template <class Walk>
void od_frame(benchmark::State& state, const std::string& text, Walk walk) {
  const quovix::bench::PaddedFrame f(text, 64);
  quovix::bench::ondemand_baseline(state, f, [&](od::document& doc) -> int64_t {
    const int64_t fig = walk(doc);
    if (fig < 0) state.SkipWithError("frame refused");
    return fig;
  });
}

void BM_OnDemandDepthBaseline(benchmark::State& state) {
  std::vector<quovix::BookLevel> levels(std::size_t(state.range(0) + state.range(1)));
  od_frame(state, depth(std::size_t(state.range(0)), std::size_t(state.range(1))),
           depth_walk(levels));
}
BENCHMARK(BM_OnDemandDepthBaseline)
    ->Args({10, 10})
    ->Args({100, 100})
    ->Args({1000, 1000})
    ->Args({5000, 10});

void BM_OnDemandBookTickerBaseline(benchmark::State& state) {
  od_frame(state, kTicker, ticker_walk(world().index));
}
BENCHMARK(BM_OnDemandBookTickerBaseline);

void BM_OnDemandTradeBaseline(benchmark::State& state) {
  od_frame(state, kTrade, trade_walk(world().index));
}
BENCHMARK(BM_OnDemandTradeBaseline);

void md_frame(benchmark::State& state, const std::string& text) {
  DispatchStep step(text);
  const uint64_t before = quovix::bench::allocations();
  quovix::bench::run_alone(state, step);
  allocs(state, before);
}
void BM_DispatchBookTicker(benchmark::State& state) { md_frame(state, kTicker); }
void BM_DispatchTrade(benchmark::State& state) { md_frame(state, kTrade); }
BENCHMARK(BM_DispatchBookTicker);
BENCHMARK(BM_DispatchTrade);

// ---- paired: the reader and its On-Demand walk in alternating blocks of one benchmark,
// once the walk is seen to read the frame; allocs_total covers every timed call ----

template <class Walk>
void paired_frame(benchmark::State& state, const std::string& text, Walk walk) {
  quovix::bench::paired_text_with_ondemand<DispatchStep>(state, text, walk);
}

void BM_PairedDepth(benchmark::State& state) {
  std::vector<quovix::BookLevel> levels(std::size_t(state.range(0) + state.range(1)));
  paired_frame(state, depth(std::size_t(state.range(0)), std::size_t(state.range(1))),
               depth_walk(levels));
}
BENCHMARK(BM_PairedDepth)->Args({10, 10})->Args({100, 100})->Args({1000, 1000})->Args({5000, 10});

void BM_PairedBookTicker(benchmark::State& state) { paired_frame(state, kTicker, ticker_walk(world().index)); }
void BM_PairedTrade(benchmark::State& state) { paired_frame(state, kTrade, trade_walk(world().index)); }
BENCHMARK(BM_PairedBookTicker);
BENCHMARK(BM_PairedTrade);

void user_frame(benchmark::State& state, const std::string& text) {
  const Padded f(text);
  simdjson::ondemand::parser json;
  UserEventParser parser(json, world().index, *world().table, 0, 0, &world().assets, "bn");
  Out out;
  (void)parser.dispatch_user_event(f.bytes.data(), f.len, 1, 1, out.p);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    const UserEventResult r = parser.dispatch_user_event(f.bytes.data(), f.len, 1, 1, out.p);
    benchmark::DoNotOptimize(r);
    if (r.status != UserEventStatus::Events) state.SkipWithError("no events");
  }
  allocs(state, before);
}
void BM_UserExecutionNew(benchmark::State& state) { user_frame(state, report("NEW")); }
void BM_UserExecutionTrade(benchmark::State& state) { user_frame(state, report("TRADE")); }
void BM_UserBalances10(benchmark::State& state) { user_frame(state, balances(10)); }
BENCHMARK(BM_UserExecutionNew);
BENCHMARK(BM_UserExecutionTrade);
BENCHMARK(BM_UserBalances10);

// 100,000 frames of every kind in turn after one warm-up pass: allocations must be 0.
void BM_MixedFramesAllocations(benchmark::State& state) {
  const std::vector<Padded> md = {Padded(depth(100, 100)), Padded(kTicker), Padded(kTrade),
                                  Padded(depth(10, 10))};
  const std::vector<Padded> user = {Padded(report("NEW")), Padded(report("TRADE")),
                                    Padded(balances(10))};
  MdParser md_parser(world().index, 0);
  simdjson::ondemand::parser json;
  UserEventParser user_parser(json, world().index, *world().table, 0, 0, &world().assets, "bn");
  Out out;
  for (const Padded& f : md)
    (void)dispatch_md_frame(md_parser, f.len, f.bytes.data(), 1, 1, out.p, kMdOutputBytes);
  for (const Padded& f : user)
    (void)user_parser.dispatch_user_event(f.bytes.data(), f.len, 1, 1, out.p);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      if (i % 2 == 0) {
        const Padded& f = md[std::size_t(i / 2) % md.size()];
        benchmark::DoNotOptimize(
            dispatch_md_frame(md_parser, f.len, f.bytes.data(), 1, 1, out.p, kMdOutputBytes));
      } else {
        const Padded& f = user[std::size_t(i / 2) % user.size()];
        benchmark::DoNotOptimize(
            user_parser.dispatch_user_event(f.bytes.data(), f.len, 1, 1, out.p));
      }
    }
  }
  state.counters["allocs_total"] = double(quovix::bench::allocations() - before);
}
BENCHMARK(BM_MixedFramesAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
