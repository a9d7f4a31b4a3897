// The Coinbase Advanced Trade md frame reader, each frame beside its baselines in one run:
// read_adv_md_frame (with its text pass, and with the parser's walk alone) on an l2_data
// update of 5 levels, a snapshot of 1,024 levels a side, an update of 2,000 bid levels (cut
// to 1,024) and a market_trades frame of 100 trades,
// beside simdjson On-Demand iterating the same padded frame and simdjson's DOM parsing it,
// each reading the same members into the same figures (texts through the same decimal
// readers, the product through the same lookup; both walks must agree on their figure), and
// beside a memcpy of the frame (the floor). Every reader is checked once to accept its
// frame; allocs/op counts operator new calls after the warm-up (ours must show 0).
// paired/<frame> times ours (the text pass) and the On-Demand baseline in alternating blocks
// in one run, so that its ratio compares the two over the same stretch of the machine.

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
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/coinbase/advanced_md_frames.hpp"
#include "quovix/venues/text/decimal8.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::coinbase;
namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 5;

// ---- frames, as the venue sends them ----

std::string level(const char* side, double price, std::size_t i) {
  char buf[192];
  std::snprintf(buf, sizeof buf,
                R"({"side":"%s","event_time":"2023-02-09T20:32:50.714964855Z",)"
                R"("price_level":"%.2f","new_quantity":"%.8f"})",
                side, price, 0.00037 * double(1 + i * 37 % 900));
  return buf;
}

std::string book(const char* type, std::size_t bids, std::size_t asks) {
  std::string s =
      R"({"channel":"l2_data","client_id":"","timestamp":"2023-02-09T20:32:50.714964855Z",)"
      R"("sequence_num":42,"events":[{"type":")" +
      std::string(type) + R"(","product_id":"BTC-USD","updates":[)";
  for (std::size_t i = 0; i < bids; ++i) {
    // An update's prices in no order, so that the cut has work to do.
    const double px =
        type[0] == 'u' ? 21000.0 + double(i * 7919 % 4000) * 0.01 : 21921.73 - 0.01 * double(i);
    if (i != 0) s += ',';
    s += level("bid", px, i);
  }
  for (std::size_t i = 0; i < asks; ++i) {
    if (bids + i != 0) s += ',';
    s += level("offer", 21921.74 + 0.01 * double(i), i);
  }
  return s + "]}]}";
}

std::string trades(std::size_t n) {
  std::string s =
      R"({"channel":"market_trades","client_id":"","timestamp":"2023-02-09T20:19:35.39625135Z",)"
      R"("sequence_num":7,"events":[{"type":"update","trades":[)";
  for (std::size_t i = 0; i < n; ++i) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  R"(%s{"trade_id":"%zu","product_id":"BTC-USD","price":"%.2f","size":"%.8f",)"
                  R"("side":"%s","time":"2023-02-09T20:19:35.%06zuZ"})",
                  i ? "," : "", 560000000 + i, 21932.98 + 0.01 * double(i % 13),
                  0.0004 * double(1 + i % 7), i % 2 ? "SELL" : "BUY", 396000 + 17 * i);
    s += buf;
  }
  return s + "]}]}";
}

struct Frame : quovix::bench::PaddedFrame {
  explicit Frame(const std::string& t) : PaddedFrame(t, kAdvFramePadding) {}
};

struct Rig {
  Rig() { (void)index.insert(kVenue, 0, "BTC-USD"); }
  InstrumentIndex index;
  std::unique_ptr<AdvMdFeed> feed = std::make_unique<AdvMdFeed>(index, kVenue);
  std::vector<uint8_t> batch = std::vector<uint8_t>(kAdvBatchBytes);
};

// Ours as one step: a read of the frame into the rig's batch, false when nothing is
// published. text_path false: every frame through the parser's walk, as the reader does for
// a frame the text pass does not take.
struct Ours {
  Ours(const std::string& json, bool text_path) : f(json) { rig.feed->text_path = text_path; }
  AdvMdFrame read() {
    return read_adv_md_frame(*rig.feed, f.size(), f.text.data(), 1, 2, rig.batch.data(),
                             rig.batch.size());
  }
  bool warm() {
    for (int i = 0; i < 3; ++i) {
      if (read().outcome != kAdvMdPublish) return false;
    }
    return true;
  }
  bool operator()() {
    const AdvMdFrame r = read();
    benchmark::DoNotOptimize(r.bytes);
    benchmark::DoNotOptimize(rig.batch[100]);
    return r.outcome == kAdvMdPublish;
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
int64_t dom_walk(dom::object root, const InstrumentIndex& index) {
  int64_t sum = 0;
  for (const dom::key_value_pair kv : root) {
    const std::string_view k = kv.key;
    if (k == "channel") {
      std::string_view channel;
      if (kv.value.get_string().get(channel) == SUCCESS) sum += int64_t(channel.size());
    } else if (k == "sequence_num") {
      uint64_t v = 0;
      if (kv.value.get_uint64().get(v) == SUCCESS) sum += int64_t(v & 0xFFFF);
    } else if (k == "events") {
      dom::array events;
      if (kv.value.get_array().get(events) != SUCCESS) return -1;
      for (dom::element ev : events) {
        dom::object o;
        if (ev.get_object().get(o) != SUCCESS) return -1;
        bool snapshot = false;
        for (const dom::key_value_pair m : o) {
          const std::string_view mk = m.key;
          if (mk == "product_id") {
            std::string_view p;
            if (m.value.get_string().get(p) == SUCCESS) sum += index.find(kVenue, p);
          } else if (mk == "type") {
            std::string_view t;
            if (m.value.get_string().get(t) == SUCCESS) snapshot = t == "snapshot";
          } else if (mk == "updates" || mk == "trades") {
            dom::array items;
            if (m.value.get_array().get(items) != SUCCESS) return -1;
            for (dom::element item : items) {
              dom::object x;
              if (item.get_object().get(x) != SUCCESS) return -1;
              for (const dom::key_value_pair f : x) {
                const std::string_view fk = f.key;
                if (fk == "price_level" || fk == "price") {
                  sum += quovix::bench::dom_text_value(f.value, true);
                } else if (fk == "new_quantity" || fk == "size") {
                  sum += quovix::bench::dom_text_value(f.value, false);
                } else if (fk == "side") {
                  std::string_view s;
                  if (f.value.get_string().get(s) == SUCCESS) sum += s[0];
                } else if (fk == "trade_id") {
                  std::string_view s;
                  if (f.value.get_string().get(s) == SUCCESS) sum += parse_int(s).value();
                } else if (fk == "product_id") {
                  std::string_view p;
                  if (f.value.get_string().get(p) == SUCCESS) sum += index.find(kVenue, p);
                } else if ((fk == "event_time" || fk == "time") && !snapshot) {
                  // Snapshot times are not read, as ours does not read them.
                  std::string_view s;
                  if (f.value.get_string().get(s) == SUCCESS) sum += parse_utc_timestamp_ns(s) & 1;
                }
              }
            }
          }
        }
      }
    }
  }
  return sum;
}

// On-Demand's reading of the same members into the same figures. A channel's members come
// in one order, so each is found in that order, the ones not read skipped on the way.
int64_t od_text_value(std::string_view t, bool price) {
  if (price) {
    const ParsedValue p = venues::parse_fixed8(t);
    return p.ok ? p.value : -1;
  }
  const DecimalResult r = parse_decimal(t);
  return r.has_value ? r.value() : -1;
}

int64_t od_book_event(od::object ev, const InstrumentIndex& index) {
  std::string_view type;
  std::string_view product;
  od::array items;
  if (ev.find_field("type").get_string().get(type) != SUCCESS ||
      ev.find_field("product_id").get_string().get(product) != SUCCESS ||
      ev.find_field("updates").get_array().get(items) != SUCCESS) {
    return -1;
  }
  // Snapshot times are not read, as ours does not read them.
  const bool snapshot = type == "snapshot";
  int64_t sum = index.find(kVenue, product);
  for (auto item : items) {
    od::object x;
    std::string_view side;
    std::string_view price;
    std::string_view qty;
    if (item.get_object().get(x) != SUCCESS ||
        x.find_field("side").get_string().get(side) != SUCCESS) {
      return -1;
    }
    if (!snapshot) {
      std::string_view t;
      if (x.find_field("event_time").get_string().get(t) != SUCCESS) return -1;
      sum += parse_utc_timestamp_ns(t) & 1;
    }
    if (x.find_field("price_level").get_string().get(price) != SUCCESS ||
        x.find_field("new_quantity").get_string().get(qty) != SUCCESS) {
      return -1;
    }
    sum += side[0] + od_text_value(price, true) + od_text_value(qty, false);
  }
  return sum;
}

int64_t od_trades_event(od::object ev, const InstrumentIndex& index) {
  od::array items;
  if (ev.find_field("trades").get_array().get(items) != SUCCESS) return -1;
  int64_t sum = 0;
  for (auto item : items) {
    od::object x;
    std::string_view id;
    std::string_view product;
    std::string_view price;
    std::string_view size;
    std::string_view side;
    std::string_view time;
    if (item.get_object().get(x) != SUCCESS ||
        x.find_field("trade_id").get_string().get(id) != SUCCESS ||
        x.find_field("product_id").get_string().get(product) != SUCCESS ||
        x.find_field("price").get_string().get(price) != SUCCESS ||
        x.find_field("size").get_string().get(size) != SUCCESS ||
        x.find_field("side").get_string().get(side) != SUCCESS ||
        x.find_field("time").get_string().get(time) != SUCCESS) {
      return -1;
    }
    sum += parse_int(id).value() + index.find(kVenue, product) + od_text_value(price, true) +
           od_text_value(size, false) + side[0] + (parse_utc_timestamp_ns(time) & 1);
  }
  return sum;
}

int64_t od_walk(od::document& doc, const InstrumentIndex& index) {
  od::object root;
  std::string_view channel;
  uint64_t seq = 0;
  od::array events;
  if (doc.get_object().get(root) != SUCCESS ||
      root.find_field("channel").get_string().get(channel) != SUCCESS ||
      root.find_field("sequence_num").get_uint64().get(seq) != SUCCESS ||
      root.find_field("events").get_array().get(events) != SUCCESS) {
    return -1;
  }
  const bool trades = channel == "market_trades";
  int64_t sum = int64_t(channel.size()) + int64_t(seq & 0xFFFF);
  for (auto ev : events) {
    od::object o;
    if (ev.get_object().get(o) != SUCCESS) return -1;
    const int64_t v = trades ? od_trades_event(o, index) : od_book_event(o, index);
    if (v < 0) return -1;
    sum += v;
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

const std::string kUpdate5 = book("update", 3, 2);
const std::string kSnapshot1024 = book("snapshot", 1024, 1024);
const std::string kUpdate2000 = book("update", 2000, 0);
const std::string kTrades100 = trades(100);

#define ADV_MD_BENCH(name, frame)                                        \
  BENCHMARK_CAPTURE(ours, name##_ours_text, frame, true);                \
  BENCHMARK_CAPTURE(ours, name##_ours_parser, frame, false);             \
  BENCHMARK_CAPTURE(simdjson_ondemand, name##_ondemand_baseline, frame); \
  BENCHMARK_CAPTURE(simdjson_dom, name##_dom_baseline, frame);           \
  BENCHMARK_CAPTURE(memcpy_floor, name##_memcpy_floor, frame);           \
  BENCHMARK_CAPTURE(paired, name, frame)

ADV_MD_BENCH(update5, kUpdate5);
ADV_MD_BENCH(snapshot1024x1024, kSnapshot1024);
ADV_MD_BENCH(update2000, kUpdate2000);
ADV_MD_BENCH(trades100, kTrades100);

}  // namespace
