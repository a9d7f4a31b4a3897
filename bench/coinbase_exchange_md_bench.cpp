// The Coinbase Exchange md frame reader, each frame beside its baselines in one run:
// read_md_frame on a snapshot of 1,024 levels a side, an l2update of 5 changes, an l2update
// of 2,000 buy changes in no price order (reduced to the 1,024 best) and a match,
// beside simdjson On-Demand iterating the same padded frame and simdjson's DOM parsing it,
// each reading the same members into the same figures (prices and sizes through the same
// decimal readers, the product through the same lookup, the time through the same clock
// reader), and beside a memcpy of the frame (the floor). Both simdjson walks must agree on
// their figure. Every reader is checked once to accept its frame and, for ours, to write the
// event expected; allocs/op counts operator new calls after the warm-up (ours must show 0).
// paired/<frame> times ours and the On-Demand baseline in alternating blocks in one run, so
// that its ratio compares the two over the same stretch of the machine.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/coinbase/exchange_md_frames.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::coinbase;
namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr uint8_t kCxmVenue = 6;
constexpr std::string_view kCxmTime = R"("time":"2026-12-18T05:50:34.714964Z")";

// ---- frames, as the venue sends them ----

std::string cxm_pair(double price, std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, R"(["%.2f","%.8f"])", price, 0.00037 * double(1 + i * 37 % 900));
  return buf;
}

std::string cxm_snapshot(std::size_t levels) {
  std::string s = R"({"type":"snapshot","product_id":"BTC-USD","bids":[)";
  for (std::size_t i = 0; i < levels; ++i) {
    if (i != 0) s += ',';
    s += cxm_pair(21921.73 - 0.01 * double(i), i);
  }
  s += R"(],"asks":[)";
  for (std::size_t i = 0; i < levels; ++i) {
    if (i != 0) s += ',';
    s += cxm_pair(21921.74 + 0.01 * double(i), i);
  }
  return s + "]," + std::string(kCxmTime) + "}";
}

// buys changes first, in no price order so that the reduction has work, then the sells.
std::string cxm_update(std::size_t buys, std::size_t sells) {
  std::string s = R"({"type":"l2update","product_id":"BTC-USD","changes":[)";
  for (std::size_t i = 0; i < buys + sells; ++i) {
    char buf[80];
    const bool buy = i < buys;
    const double px = buy ? 21000.0 + double(i * 7919 % 4000) * 0.01 : 21921.74 + 0.01 * double(i);
    std::snprintf(buf, sizeof buf, R"(%s["%s","%.2f","%.8f"])", i ? "," : "",
                  buy ? "buy" : "sell", px, i % 5 == 0 ? 0.0 : 0.00037 * double(1 + i % 900));
    s += buf;
  }
  return s + "]," + std::string(kCxmTime) + "}";
}

const std::string kCxmMatch =
    R"({"type":"match","trade_id":865127782,"maker_order_id":"5f4bfcae-6c4b-4b5f-a7b6-1d1cfa3e0e21",)"
    R"("taker_order_id":"2b9d7a5e-37c2-4d88-9a4f-0c3b7f1e6d90","side":"sell","size":"0.00051234",)"
    R"("price":"21932.98","product_id":"BTC-USD","sequence":73121455913,)" +
    std::string(kCxmTime) + "}";

const std::string kCxmSnapshot1024 = cxm_snapshot(1024);
const std::string kCxmUpdate5 = cxm_update(3, 2);
const std::string kCxmUpdate2000 = cxm_update(2000, 0);

struct CxmFrame : quovix::bench::PaddedFrame {
  explicit CxmFrame(const std::string& t) : PaddedFrame(t, kExMdFramePadding) {}
};

struct CxmRig {
  CxmRig() { (void)index.insert(kCxmVenue, 0, "BTC-USD"); }
  InstrumentIndex index;
  std::unique_ptr<MdReader> reader = std::make_unique<MdReader>(index, kCxmVenue);
  std::vector<uint64_t> event = std::vector<uint64_t>(kExMdEventBytes / 8);
  uint8_t* buffer() { return reinterpret_cast<uint8_t*>(event.data()); }
};

// What ours must write for each frame: the event type and the levels a side.
struct CxmExpect {
  uint8_t type;
  uint32_t bids;
  uint32_t asks;
};

bool cxm_as_expected(CxmRig& rig, const MdFrame& r, CxmExpect e) {
  if (r.outcome != kExMdEvent || r.event_type != e.type) return false;
  if (e.type == 4) return r.trade_id == 865127782;
  uint32_t bids = 0;
  uint32_t asks = 0;
  std::memcpy(&bids, rig.buffer() + 64, 4);
  std::memcpy(&asks, rig.buffer() + 68, 4);
  return bids == e.bids && asks == e.asks;
}

// Ours as one step: a read of the frame into the rig's event, false when it is not an event.
struct CxmOurs {
  explicit CxmOurs(const std::string& json) : f(json) {}
  MdFrame read() {
    return read_md_frame(*rig.reader, f.size(), f.text.data(), 1, 2, rig.buffer(), kExMdEventBytes);
  }
  // The warm-up, each read checked to write the event expected.
  bool reads_as(CxmExpect expect) {
    for (int i = 0; i < 3; ++i) {
      if (!cxm_as_expected(rig, read(), expect)) return false;
    }
    return true;
  }
  bool operator()() {
    const MdFrame r = read();
    benchmark::DoNotOptimize(r.event_bytes);
    benchmark::DoNotOptimize(rig.event[12]);
    return r.outcome == kExMdEvent;
  }
  CxmRig rig;
  const CxmFrame f;
};

void ours(benchmark::State& state, const std::string& json, CxmExpect expect) {
  CxmOurs step(json);
  if (!step.reads_as(expect)) {
    state.SkipWithError("frame refused or read wrongly");
    return;
  }
  quovix::bench::run_alone_counted(state, step, step.f.size());
}

// ---- the DOM's reading of the same members ----

// ["price","size"] or ["side","price","size"].
int64_t cxm_dom_levels(dom::element v, bool changes) {
  dom::array levels;
  if (v.get_array().get(levels) != SUCCESS) return -1;
  int64_t sum = 0;
  for (dom::element level : levels) {
    dom::array a;
    if (level.get_array().get(a) != SUCCESS) return -1;
    std::size_t i = changes ? 0 : 1;
    for (dom::element x : a) {
      if (i == 0) {
        std::string_view side;
        if (x.get_string().get(side) != SUCCESS) return -1;
        sum += side == "buy" ? 1 : side == "sell" ? 2 : -1;
      } else if (i <= 2) {
        sum += quovix::bench::dom_text_value(x, i == 1);
      }
      ++i;
    }
  }
  return sum;
}

int64_t cxm_dom_walk(dom::object root, const InstrumentIndex& index) {
  int64_t sum = 0;
  for (const dom::key_value_pair kv : root) {
    const std::string_view k = kv.key;
    if (k == "type" || k == "side") {
      std::string_view t;
      if (kv.value.get_string().get(t) == SUCCESS) sum += int64_t(t.size());
    } else if (k == "product_id") {
      std::string_view p;
      if (kv.value.get_string().get(p) == SUCCESS) sum += index.find(kCxmVenue, p);
    } else if (k == "time") {
      std::string_view t;
      if (kv.value.get_string().get(t) == SUCCESS) sum += parse_utc_timestamp_ns(t) & 1;
    } else if (k == "bids" || k == "asks") {
      sum += cxm_dom_levels(kv.value, false);
    } else if (k == "changes") {
      sum += cxm_dom_levels(kv.value, true);
    } else if (k == "trade_id") {
      uint64_t id = 0;
      if (kv.value.get_uint64().get(id) == SUCCESS) sum += int64_t(id & 0xFFFF);
    } else if (k == "price" || k == "size") {
      sum += quovix::bench::dom_text_value(kv.value, k == "price");
    }
  }
  return sum;
}

// ---- On-Demand's reading of the same members, in one pass over the frame ----

int64_t cxm_od_text_value(od::value v, bool price) {
  std::string_view t;
  if (v.get_string().get(t) != SUCCESS) return -1;
  if (price) {
    const ParsedValue p = venues::parse_fixed8(t);
    return p.ok ? p.value : -1;
  }
  const DecimalResult r = parse_decimal(t);
  return r.has_value ? r.value() : -1;
}

int64_t cxm_od_levels(od::value v, bool changes) {
  od::array levels;
  if (v.get_array().get(levels) != SUCCESS) return -1;
  int64_t sum = 0;
  for (auto level : levels) {
    od::array a;
    if (level.get_array().get(a) != SUCCESS) return -1;
    std::size_t i = changes ? 0 : 1;
    for (auto x : a) {
      od::value e;
      if (x.get(e) != SUCCESS) return -1;
      if (i == 0) {
        std::string_view side;
        if (e.get_string().get(side) != SUCCESS) return -1;
        sum += side == "buy" ? 1 : side == "sell" ? 2 : -1;
      } else if (i <= 2) {
        sum += cxm_od_text_value(e, i == 1);
      }
      ++i;
    }
  }
  return sum;
}

// The members differ by type, so the fields are taken as they come, keys compared raw.
int64_t cxm_od_walk(od::document& doc, const InstrumentIndex& index) {
  od::object root;
  if (doc.get_object().get(root) != SUCCESS) return -1;
  int64_t sum = 0;
  for (auto member : root) {
    od::raw_json_string k;
    od::value v;
    if (member.key().get(k) != SUCCESS || member.value().get(v) != SUCCESS) return -1;
    if (k == "type" || k == "side") {
      std::string_view t;
      if (v.get_string().get(t) == SUCCESS) sum += int64_t(t.size());
    } else if (k == "product_id") {
      std::string_view p;
      if (v.get_string().get(p) == SUCCESS) sum += index.find(kCxmVenue, p);
    } else if (k == "time") {
      std::string_view t;
      if (v.get_string().get(t) == SUCCESS) sum += parse_utc_timestamp_ns(t) & 1;
    } else if (k == "bids" || k == "asks") {
      sum += cxm_od_levels(v, false);
    } else if (k == "changes") {
      sum += cxm_od_levels(v, true);
    } else if (k == "trade_id") {
      uint64_t id = 0;
      if (v.get_uint64().get(id) == SUCCESS) sum += int64_t(id & 0xFFFF);
    } else if (k == "price" || k == "size") {
      sum += cxm_od_text_value(v, k == "price");
    }
  }
  return sum;
}

// The DOM's figure of the same frame, that the On-Demand walk must match.
void simdjson_ondemand(benchmark::State& state, const std::string& json, CxmExpect) {
  CxmRig rig;
  const CxmFrame f(json);
  quovix::bench::checked_ondemand_baseline(
      state, f, [&](od::document& d) { return cxm_od_walk(d, rig.index); },
      [&](dom::object& o) { return cxm_dom_walk(o, rig.index); });
}

// Ours and the On-Demand baseline timed in alternating blocks over the same stretch.
void paired(benchmark::State& state, const std::string& json, CxmExpect expect) {
  CxmOurs step(json);
  if (!step.reads_as(expect)) {
    state.SkipWithError("frame refused or read wrongly");
    return;
  }
  const InstrumentIndex& index = step.rig.index;
  quovix::bench::paired_with_ondemand(
      state, step, step.f, [&](od::document& d) { return cxm_od_walk(d, index); },
      [&](dom::object& o) { return cxm_dom_walk(o, index); });
}

void simdjson_dom(benchmark::State& state, const std::string& json, CxmExpect) {
  CxmRig rig;
  quovix::bench::dom_baseline(state, CxmFrame(json),
                              [&](dom::object o) { return cxm_dom_walk(o, rig.index); });
}

void memcpy_floor(benchmark::State& state, const std::string& json, CxmExpect) {
  quovix::bench::memcpy_floor(state, CxmFrame(json));
}

#define CXM_BENCH(name, frame, ...)                                                              \
  BENCHMARK_CAPTURE(ours, name##_ours, frame, CxmExpect{__VA_ARGS__});                           \
  BENCHMARK_CAPTURE(simdjson_ondemand, name##_ondemand_baseline, frame, CxmExpect{__VA_ARGS__}); \
  BENCHMARK_CAPTURE(simdjson_dom, name##_dom_baseline, frame, CxmExpect{__VA_ARGS__});           \
  BENCHMARK_CAPTURE(memcpy_floor, name##_memcpy_floor, frame, CxmExpect{__VA_ARGS__});           \
  BENCHMARK_CAPTURE(paired, name, frame, CxmExpect{__VA_ARGS__})

CXM_BENCH(snapshot1024x1024, kCxmSnapshot1024, 2, 1024, 1024);
CXM_BENCH(update5, kCxmUpdate5, 1, 3, 2);
CXM_BENCH(update2000, kCxmUpdate2000, 1, 1024, 0);
CXM_BENCH(match, kCxmMatch, 4, 0, 0);

}  // namespace
