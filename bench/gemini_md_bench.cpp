// The Gemini md frame reader, each frame beside its baselines in one run: MdDecoder::decode
// on a depthUpdate of 20, 512 and 600 levels a side, a bookTicker and a trade, as the
// connection reads them (the text pass) and with the parser alone (simdjson On-Demand, the
// fallback), beside a simdjson On-Demand walk of the same padded frame and simdjson's DOM
// parsing it, each reading the same members into the same figures (texts through the same
// decimal reader, the symbol through the same lookup; both walks must agree on their
// figure), and beside a memcpy of the frame (the floor). Every reader is checked once
// to accept its frame; allocs/op counts operator new calls after the warm-up (ours must
// show 0). paired/<frame> times ours (the text pass) and the On-Demand baseline in
// alternating blocks in one run, so that its ratio compares the two over the same stretch.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/gemini/md_messages.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::gemini;
namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 3;

// ---- frames, as Gemini sends them ----

std::string side(std::size_t n, double start, double step) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    char buf[96];
    std::snprintf(buf, sizeof buf, R"(["%.2f","%.8f"])", start + step * double(i),
                  0.00037 * double(1 + i * 37 % 900));
    s += buf;
  }
  return s + "]";
}

std::string depth(std::size_t n) {
  return R"({"e":"depthUpdate","E":1730000000123000000,"s":"BTCUSD","U":4000000001,)"
         R"("u":4000000042,"b":)" +
         side(n, 68000.0, -0.5) + R"(,"a":)" + side(n, 68000.5, 0.5) + "}";
}

const std::string kTicker =
    R"({"u":400900217,"E":1730000000123000000,"s":"BTCUSD","b":"68000.25000000",)"
    R"("B":"31.21000000","a":"68000.50000000","A":"40.66000000"})";
const std::string kTrade =
    R"({"e":"trade","E":1730000000123000000,"s":"BTCUSD","t":1234567890,"p":"68000.25",)"
    R"("q":"0.01500000","m":true})";

struct Frame : quovix::bench::PaddedFrame {
  explicit Frame(const std::string& t) : PaddedFrame(t, kMdFramePadding) {}
};

struct Rig {
  Rig() { (void)index.insert(kVenue, 0, "BTCUSD"); }
  InstrumentIndex index;
  std::unique_ptr<MdDecoder> decoder = std::make_unique<MdDecoder>();
};

// Ours as one step: a decode of the frame into the decoder's area, false when no event is
// built. text_path false: the parser alone, the fallback.
struct Ours {
  Ours(const std::string& json, bool text_path) : f(json) { rig.decoder->text_path = text_path; }
  const MdFrameResult& decode() {
    return rig.decoder->decode(f.size(), f.text.data(), 1, 2, rig.index, kVenue);
  }
  bool warm() {
    for (int i = 0; i < 3; ++i) {
      if (decode().status != kMdEventBuilt) return false;
    }
    return true;
  }
  bool operator()() {
    const MdFrameResult& r = decode();
    benchmark::DoNotOptimize(r.event_length);
    benchmark::DoNotOptimize(rig.decoder->area[100]);
    return r.status == kMdEventBuilt;
  }
  Rig rig;
  const Frame f;
};

void ours(benchmark::State& state, const std::string& json, bool text_path) {
  Ours step(json, text_path);
  if (quovix::bench::warmed(state, step)) {
    quovix::bench::run_alone_counted(state, step, step.f.size());
  }
}

// The DOM's reading of the same members into the same figures.
int64_t dom_decimal(dom::element e) {
  std::string_view t;
  if (e.get_string().get(t) != SUCCESS) return -1;
  const DecimalResult r = parse_decimal(t);
  return r.has_value ? r.value() : -1;
}

int64_t dom_walk(dom::object o, const InstrumentIndex& index) {
  int64_t sum = 0;
  for (const dom::key_value_pair kv : o) {
    const std::string_view k = kv.key;
    if (k == "s") {
      std::string_view s;
      if (kv.value.get_string().get(s) == SUCCESS) sum += index.find(kVenue, s);
    } else if (k == "b" || k == "a") {
      dom::array levels;
      if (kv.value.get_array().get(levels) == SUCCESS) {
        for (dom::element level : levels) {
          dom::array pq;
          if (level.get_array().get(pq) != SUCCESS) return -1;
          sum += dom_decimal(pq.at(0).value_unsafe()) + dom_decimal(pq.at(1).value_unsafe());
        }
      } else {
        sum += dom_decimal(kv.value);
      }
    } else if (k == "B" || k == "A" || k == "p" || k == "q") {
      sum += dom_decimal(kv.value);
    } else if (k == "E" || k == "U" || k == "u" || k == "t") {
      uint64_t v = 0;
      if (kv.value.get_uint64().get(v) == SUCCESS) sum += int64_t(v & 0xFFFF);
    } else if (k == "m") {
      bool m = false;
      if (kv.value.get_bool().get(m) == SUCCESS) sum += m ? 1 : 0;
    } else if (k == "e") {
      std::string_view e;
      if (kv.value.get_string().get(e) == SUCCESS) sum += int64_t(e.size());
    }
  }
  return sum;
}

// On-Demand's reading of the same members into the same figures. The three kinds of frame
// share keys in different orders, so the fields are taken as they come, keys compared raw.
int64_t od_decimal(od::value v) {
  std::string_view t;
  if (v.get_string().get(t) != SUCCESS) return -1;
  const DecimalResult r = parse_decimal(t);
  return r.has_value ? r.value() : -1;
}

int64_t od_levels(od::array levels) {
  int64_t sum = 0;
  for (auto level : levels) {
    od::array pq;
    if (level.get_array().get(pq) != SUCCESS) return -1;
    int i = 0;
    for (auto x : pq) {
      od::value e;
      if (x.get(e) != SUCCESS) return -1;
      if (i++ < 2) sum += od_decimal(e);
    }
  }
  return sum;
}

int64_t od_walk(od::document& doc, const InstrumentIndex& index) {
  od::object o;
  if (doc.get_object().get(o) != SUCCESS) return -1;
  int64_t sum = 0;
  for (auto member : o) {
    od::raw_json_string k;
    od::value v;
    if (member.key().get(k) != SUCCESS || member.value().get(v) != SUCCESS) return -1;
    if (k == "s") {
      std::string_view s;
      if (v.get_string().get(s) == SUCCESS) sum += index.find(kVenue, s);
    } else if (k == "b" || k == "a") {
      od::json_type t;
      if (v.type().get(t) != SUCCESS) return -1;
      if (t == od::json_type::array) {
        od::array levels;
        if (v.get_array().get(levels) != SUCCESS) return -1;
        const int64_t side = od_levels(levels);
        if (side < 0) return -1;
        sum += side;
      } else {
        sum += od_decimal(v);
      }
    } else if (k == "B" || k == "A" || k == "p" || k == "q") {
      sum += od_decimal(v);
    } else if (k == "E" || k == "U" || k == "u" || k == "t") {
      uint64_t n = 0;
      if (v.get_uint64().get(n) == SUCCESS) sum += int64_t(n & 0xFFFF);
    } else if (k == "m") {
      bool m = false;
      if (v.get_bool().get(m) == SUCCESS) sum += m ? 1 : 0;
    } else if (k == "e") {
      std::string_view e;
      if (v.get_string().get(e) == SUCCESS) sum += int64_t(e.size());
    }
  }
  return sum;
}

void simdjson_ondemand(benchmark::State& state, const std::string& json) {
  Rig rig;
  const Frame f(json);
  quovix::bench::checked_ondemand_baseline(
      state, f, [&](od::document& d) { return od_walk(d, rig.index); },
      [&](dom::object& o) { return dom_walk(o, rig.index); });
}

void simdjson_dom(benchmark::State& state, const std::string& json) {
  Rig rig;
  quovix::bench::dom_baseline(state, Frame(json),
                              [&](dom::object o) { return dom_walk(o, rig.index); });
}

// Ours (with its text pass) and the On-Demand baseline timed in alternating blocks over the
// same stretch.
void paired(benchmark::State& state, const std::string& json) {
  Ours step(json, true);
  if (!quovix::bench::warmed(state, step)) return;
  const InstrumentIndex& index = step.rig.index;
  quovix::bench::paired_with_ondemand(
      state, step, step.f, [&](od::document& d) { return od_walk(d, index); },
      [&](dom::object& o) { return dom_walk(o, index); });
}

void memcpy_floor(benchmark::State& state, const std::string& json) {
  quovix::bench::memcpy_floor(state, Frame(json));
}

const std::string kDepth20 = depth(20);
const std::string kDepth512 = depth(512);
const std::string kDepth600 = depth(600);

#define GEMINI_MD_BENCH(name, frame)                                     \
  BENCHMARK_CAPTURE(ours, name##_text_pass, frame, true);                \
  BENCHMARK_CAPTURE(ours, name##_parser, frame, false);                  \
  BENCHMARK_CAPTURE(simdjson_ondemand, name##_ondemand_baseline, frame); \
  BENCHMARK_CAPTURE(simdjson_dom, name##_dom_baseline, frame);           \
  BENCHMARK_CAPTURE(memcpy_floor, name##_memcpy_floor, frame);           \
  BENCHMARK_CAPTURE(paired, name, frame)

GEMINI_MD_BENCH(depth20, kDepth20);
GEMINI_MD_BENCH(depth512, kDepth512);
GEMINI_MD_BENCH(depth600, kDepth600);
GEMINI_MD_BENCH(book_ticker, kTicker);
GEMINI_MD_BENCH(trade, kTrade);

}  // namespace
