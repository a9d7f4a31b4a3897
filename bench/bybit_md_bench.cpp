// The Bybit public market-data readers, driven as the md handler drives them (a frame in
// the venue's compact form read from its text alone; any other through one On-Demand parse
// of the frame, "topic" looked up, then the topic's reader, which reads "type", "ts" and
// the rest in one pass): orderbook.50 delta and snapshot, a 1,000-level snapshot,
// publicTrade of 1 and 100 trades and a linear tickers snapshot, each beside simdjson
// On-Demand walking the same padded bytes into the same figures (members in the venue's
// order), beside simdjson's DOM parsing the same frame into the same figures, and beside a
// memcpy of the frame (the floor); a run of 100,000 mixed frames after warm-up whose
// allocations must be 0; and one delta of a synced book through
// BookSync<ContinuityRule::increasing> beside a bare RingWriter::push of the same event. The delta, trade and ticker frames also go through
// the venue's own md handler (BybitVenue::on_md_text: book sync, caches, ring push, with the
// session's published clock mapping) beside the same On-Demand and DOM baselines. The BM_Paired ones time each of those pairs (and
// the gate beside its push) in alternating blocks inside one benchmark, so that each
// repetition's ratio compares both over the same stretch of the machine; their rings are
// drained between blocks, untimed. Allocations come from the replacement operator new.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/book_sync.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/symbol_hash.hpp"
#include "venues/bybit/bybit_venue.hpp"
#include "venues/bybit/md_frames.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::bybit;
namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;
using simdjson::SUCCESS;

struct Padded {
  std::string bytes;
  std::size_t len;
  explicit Padded(const std::string& t) : bytes(t), len(t.size()) { bytes.append(64, '\0'); }
};

// One side of a BTCUSDT book on the 0.10 tick, sizes in 0.001 lots, as the venue prints
// them (two price decimals, three size decimals).
std::string side(std::size_t n, int64_t start_cents, int64_t step_cents) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    const int64_t cents = start_cents + step_cents * static_cast<int64_t>(i);
    const int64_t lots = static_cast<int64_t>((i * 7919) % 25000);  // some levels removed (0)
    char buf[64];
    std::snprintf(buf, sizeof buf, "[\"%lld.%02lld\",\"%lld.%03lld\"]",
                  static_cast<long long>(cents / 100), static_cast<long long>(cents % 100),
                  static_cast<long long>(lots / 1000), static_cast<long long>(lots % 1000));
    s += buf;
  }
  return s + "]";
}

std::string book_frame(const char* depth, const char* type, std::size_t levels) {
  return std::string(R"({"topic":"orderbook.)") + depth + R"(.BTCUSDT","type":")" + type +
         R"(","ts":1734567890123,"data":{"s":"BTCUSDT","b":)" + side(levels, 9'650'010, -10) +
         R"(,"a":)" + side(levels, 9'650'020, 10) +
         R"(,"u":6412873302967,"seq":105735294812},"cts":1734567890118})";
}

std::string trade_frame(std::size_t n) {
  std::string s = R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1734567890123,"data":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  R"({"T":%lld,"s":"BTCUSDT","S":"%s","v":"0.%03zu","p":"96500.%02zu",)"
                  R"("L":"PlusTick","i":"a3e5b2c1-7d4f-5e8a-9b0c-1d2e3f4a%04zu","BT":false,)"
                  R"("seq":105735294%03zu})",
                  1734567890118LL + static_cast<long long>(i), i % 3 == 0 ? "Sell" : "Buy",
                  1 + i % 900, i % 100, i, i % 1000);
    s += buf;
  }
  return s + "]}";
}

const std::string kTicker =
    R"({"topic":"tickers.BTCUSDT","type":"snapshot","data":{"symbol":"BTCUSDT",)"
    R"("tickDirection":"PlusTick","price24hPcnt":"0.017103","lastPrice":"96500.10",)"
    R"("prevPrice24h":"94876.40","highPrice24h":"96987.00","lowPrice24h":"94502.30",)"
    R"("prevPrice1h":"96411.00","markPrice":"96498.73","indexPrice":"96512.04",)"
    R"("openInterest":"68744.761","openInterestValue":"6633853911.17","turnover24h":"5218734988.4142",)"
    R"("volume24h":"54517.3120","nextFundingTime":"1734595200000","fundingRate":"0.0001",)"
    R"("fundingIntervalHour":"8","fundingCap":"0.005","bid1Price":"96500.10","bid1Size":"7.412",)"
    R"("ask1Price":"96500.20","ask1Size":"2.035","preOpenPrice":"","preQty":"",)"
    R"("curPreListingPhase":""},"cs":24987956059,"ts":1734567890123})";

struct Events {
  uint8_t* p = static_cast<uint8_t*>(::operator new (kMdEventBufferBytes, std::align_val_t{64}));
  ~Events() { ::operator delete (p, std::align_val_t{64}); }
};

// What the md handler does with a frame, up to the reader's answer: the compact text
// first, then the parser.
struct Handler {
  od::parser parser;
  MdFrameCounters counters;
  Events events;
  TopOfBookRecord top{};
  TickerFields ticker{};

  MdFrameContext context(const Padded& f) noexcept {
    MdFrameContext ctx;
    ctx.counters = &counters;
    ctx.instrument = 0;
    ctx.venue = 0;
    ctx.recv_wall_ns = 1;
    ctx.recv_tsc = 2;
    ctx.frame = std::string_view(f.bytes.data(), f.len);
    ctx.events = events.p;
    ctx.capacity = kMdEventBufferBytes;
    return ctx;
  }

  // A frame in the compact form from its text alone, as the handler tries first.
  bool on_compact_text(const Padded& f, MdParseResult& r) noexcept {
    const MdFrameContext ctx = context(f);
    const std::string_view topic = md_text_topic(ctx.frame);
    MdFrameHead head;
    if (topic.starts_with("orderbook.1.")) return false;
    if (topic.starts_with("orderbook.")) return parse_orderbook_text(ctx, head, MdParseResult{}, r);
    if (topic.starts_with("publicTrade.")) {
      return parse_public_trades_text(ctx, head, MdParseResult{}, r);
    }
    if (topic.starts_with("tickers.")) {
      ticker = TickerFields{};
      if (!parse_ticker_text(ctx.frame, head, ticker)) return false;
      r = MdParseResult{};
      r.status = MdParseStatus::Events;
      return true;
    }
    return false;
  }

  MdParseResult on_text(const Padded& f) noexcept {
    MdParseResult compact;
    if (on_compact_text(f, compact)) return compact;
    od::document doc;
    od::object root;
    const simdjson::padded_string_view view(f.bytes.data(), f.len, f.bytes.size());
    if (parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
      return malformed_result(counters, MdParseResult{});
    }
    std::string_view topic;
    if (root.find_field_unordered("topic").get_string().get(topic) != SUCCESS) {
      return parse_md_op_reply(counters, root, MdParseResult{});
    }
    const MdFrameContext ctx = context(f);
    MdFrameHead head;
    MdParseResult r;
    if (topic.starts_with("orderbook.1.")) {
      top = TopOfBookRecord{};
      r.status = parse_top_of_book(ctx.frame, head, top) ? MdParseStatus::Events
                                                         : MdParseStatus::Malformed;
    } else if (topic.starts_with("orderbook.")) {
      r = parse_orderbook(ctx, head, MdParseResult{});
    } else if (topic.starts_with("publicTrade.")) {
      r = parse_public_trades(ctx, root, head, MdParseResult{});
    } else if (topic.starts_with("tickers.")) {
      ticker = TickerFields{};
      r.status = parse_ticker(ctx.frame, root, false, head, ticker) ? MdParseStatus::Events
                                                                    : MdParseStatus::Malformed;
    }
    if (!head.ok) r.status = MdParseStatus::Malformed;
    return r;
  }
};

void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// ---- ours ----

// One frame through the readers as the handler drives them; false when it gave no events.
class ReaderStep {
 public:
  explicit ReaderStep(const std::string& text) : f_(text), h_(std::make_unique<Handler>()) {
    (void)h_->on_text(f_);
  }
  bool operator()() noexcept {
    const MdParseResult r = h_->on_text(f_);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(h_->events.p);
    return r.status == MdParseStatus::Events;
  }
  std::size_t size() const noexcept { return f_.len; }

 private:
  Padded f_;
  std::unique_ptr<Handler> h_;
};

void ours(benchmark::State& state, const std::string& text) {
  ReaderStep step(text);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    if (!step()) state.SkipWithError("not parsed");
  }
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.size()));
}

const std::string& delta50() {
  static const std::string s = book_frame("50", "delta", 8);
  return s;
}
const std::string& snapshot50() {
  static const std::string s = book_frame("50", "snapshot", 50);
  return s;
}
const std::string& snapshot1000() {
  static const std::string s = book_frame("1000", "snapshot", 1000);
  return s;
}
const std::string& trades(int n) {
  static const std::string one = trade_frame(1);
  static const std::string hundred = trade_frame(100);
  return n == 1 ? one : hundred;
}

void BM_BybitOrderbookDelta50(benchmark::State& state) { ours(state, delta50()); }
void BM_BybitOrderbookSnapshot50(benchmark::State& state) { ours(state, snapshot50()); }
void BM_BybitOrderbookSnapshot1000(benchmark::State& state) { ours(state, snapshot1000()); }
void BM_BybitPublicTrade(benchmark::State& state) { ours(state, trades(int(state.range(0)))); }
void BM_BybitTicker(benchmark::State& state) { ours(state, kTicker); }
BENCHMARK(BM_BybitOrderbookDelta50);
BENCHMARK(BM_BybitOrderbookSnapshot50);
BENCHMARK(BM_BybitOrderbookSnapshot1000);
BENCHMARK(BM_BybitPublicTrade)->Arg(1)->Arg(100);
BENCHMARK(BM_BybitTicker);

// ---- baseline: a DOM parse of the same frame into the same figures ----

// Each figure through the decimal reader ours uses for it: prices by parse_fixed8, sizes
// by parse_decimal.
int64_t price_figure(std::string_view text) { return quovix::parse_fixed8(text).value; }
int64_t size_figure(std::string_view text) { return quovix::parse_decimal(text).value(); }

template <class Read>
void dom_frame(benchmark::State& state, const std::string& text, Read read) {
  const simdjson::padded_string padded(text);
  dom::parser parser;
  for (auto _ : state) {
    dom::element doc;
    dom::object root;
    std::string_view topic, type;
    int64_t ts = 0;
    if (parser.parse(padded).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS ||
        root["topic"].get(topic) != SUCCESS || root["type"].get(type) != SUCCESS ||
        root["ts"].get(ts) != SUCCESS || !read(root)) {
      state.SkipWithError("parse");
    }
    benchmark::DoNotOptimize(topic.size() + type.size() + uint64_t(ts));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void dom_book(benchmark::State& state, const std::string& text) {
  std::vector<BookLevel> levels(2 * kMaxBookSideLevels);
  dom_frame(state, text, [&](const dom::object& root) {
    dom::object d;
    uint64_t u = 0, seq = 0;
    int64_t cts = 0;
    if (root["data"].get(d) != SUCCESS || d["u"].get(u) != SUCCESS ||
        d["seq"].get(seq) != SUCCESS || root["cts"].get(cts) != SUCCESS) {
      return false;
    }
    std::size_t k = 0;
    for (const char* key : {"b", "a"}) {
      dom::array arr;
      if (d[key].get(arr) != SUCCESS) return false;
      for (dom::element lv : arr) {
        dom::array pair = lv.get_array().value_unsafe();
        auto it = pair.begin();
        const std::string_view px = (*it).get_string().value_unsafe();
        ++it;
        const std::string_view qty = (*it).get_string().value_unsafe();
        levels[k++] = {price_figure(px), size_figure(qty)};
      }
    }
    benchmark::DoNotOptimize(levels.data());
    benchmark::DoNotOptimize(k + u + seq + uint64_t(cts));
    return true;
  });
}

void BM_BybitDomOrderbookDelta50(benchmark::State& state) { dom_book(state, delta50()); }
void BM_BybitDomOrderbookSnapshot50(benchmark::State& state) { dom_book(state, snapshot50()); }
void BM_BybitDomOrderbookSnapshot1000(benchmark::State& state) {
  dom_book(state, snapshot1000());
}
BENCHMARK(BM_BybitDomOrderbookDelta50);
BENCHMARK(BM_BybitDomOrderbookSnapshot50);
BENCHMARK(BM_BybitDomOrderbookSnapshot1000);

void BM_BybitDomPublicTrade(benchmark::State& state) {
  std::vector<int64_t> out(4 * 300);
  dom_frame(state, trades(int(state.range(0))), [&](const dom::object& root) {
    dom::array data;
    if (root["data"].get(data) != SUCCESS) return false;
    std::size_t k = 0;
    for (dom::element e : data) {
      dom::object t;
      int64_t time = 0;
      uint64_t seq = 0;
      std::string_view id, p, v, s;
      if (e.get(t) != SUCCESS || t["T"].get(time) != SUCCESS || t["S"].get(s) != SUCCESS ||
          t["v"].get(v) != SUCCESS || t["p"].get(p) != SUCCESS || t["i"].get(id) != SUCCESS ||
          t["seq"].get(seq) != SUCCESS) {
        return false;
      }
      out[k++] = price_figure(p);
      out[k++] = size_figure(v);
      out[k++] = int64_t(venues::symbol_hash(id));
      out[k++] = time + int64_t(seq) + (s == "Sell");
    }
    benchmark::DoNotOptimize(out.data());
    return true;
  });
}
BENCHMARK(BM_BybitDomPublicTrade)->Arg(1)->Arg(100);

void BM_BybitDomTicker(benchmark::State& state) {
  dom_frame(state, kTicker, [](const dom::object& root) {
    dom::object d;
    uint64_t cs = 0;
    std::string_view mark, index, rate, next, hours, oi;
    if (root["data"].get(d) != SUCCESS || d["markPrice"].get(mark) != SUCCESS ||
        d["indexPrice"].get(index) != SUCCESS || d["fundingRate"].get(rate) != SUCCESS ||
        d["nextFundingTime"].get(next) != SUCCESS ||
        d["fundingIntervalHour"].get(hours) != SUCCESS ||
        d["openInterest"].get(oi) != SUCCESS || root["cs"].get(cs) != SUCCESS) {
      return false;
    }
    double r = 0;
    (void)std::from_chars(rate.data(), rate.data() + rate.size(), r);
    int64_t fig[5] = {price_figure(mark), price_figure(index), quovix::parse_int(next).value(),
                      quovix::parse_int(hours).value(),
                      quovix::parse_decimal_rounded(oi).value()};
    benchmark::DoNotOptimize(fig);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(cs);
    return true;
  });
}
BENCHMARK(BM_BybitDomTicker);

// ---- baseline: simdjson On-Demand over the same padded bytes into the same figures ----

// Members are looked up in the order the venue prints them; a walk returns 0 when it
// cannot read its frame, checked once before the timing.
template <class Walk>
bool ondemand_reads(const quovix::bench::PaddedFrame& f, Walk walk) {
  od::parser parser;
  od::document doc;
  return parser.iterate(f.text.data(), f.size(), f.text.size()).get(doc) == SUCCESS &&
         walk(doc) != 0;
}

template <class Walk>
void ondemand(benchmark::State& state, const quovix::bench::PaddedFrame& f, Walk walk) {
  if (!ondemand_reads(f, walk)) {
    state.SkipWithError("the On-Demand reading failed");
    return;
  }
  quovix::bench::ondemand_baseline(state, f, walk);
}

// A book frame's figures into levels (room for both sides of the deepest book).
auto od_book_walk(std::vector<BookLevel>& levels) {
  return [&levels](od::document& doc) -> uint64_t {
    std::string_view topic, type;
    int64_t ts = 0;
    od::object d;
    if (doc.find_field("topic").get_string().get(topic) != SUCCESS ||
        doc.find_field("type").get_string().get(type) != SUCCESS ||
        doc.find_field("ts").get_int64().get(ts) != SUCCESS ||
        doc.find_field("data").get_object().get(d) != SUCCESS) {
      return 0;
    }
    std::size_t k = 0;
    for (const char* key : {"b", "a"}) {
      od::array arr;
      if (d.find_field(key).get_array().get(arr) != SUCCESS) return 0;
      for (auto lv : arr) {
        od::array pair;
        std::string_view px, qty;
        if (lv.get_array().get(pair) != SUCCESS) return 0;
        auto it = pair.begin();
        if ((*it).get_string().get(px) != SUCCESS) return 0;
        ++it;
        if ((*it).get_string().get(qty) != SUCCESS) return 0;
        levels[k++] = {price_figure(px), size_figure(qty)};
      }
    }
    uint64_t u = 0, seq = 0;
    int64_t cts = 0;
    if (d.find_field("u").get_uint64().get(u) != SUCCESS ||
        d.find_field("seq").get_uint64().get(seq) != SUCCESS ||
        doc.find_field("cts").get_int64().get(cts) != SUCCESS) {
      return 0;
    }
    benchmark::DoNotOptimize(levels.data());
    return k + u + seq + uint64_t(cts) + topic.size() + type.size() + uint64_t(ts);
  };
}

void od_book(benchmark::State& state, const std::string& text) {
  std::vector<BookLevel> levels(2 * kMaxBookSideLevels);
  const quovix::bench::PaddedFrame f(text, simdjson::SIMDJSON_PADDING);
  ondemand(state, f, od_book_walk(levels));
}

void BM_BybitOnDemandOrderbookDelta50(benchmark::State& state) { od_book(state, delta50()); }
void BM_BybitOnDemandOrderbookSnapshot50(benchmark::State& state) {
  od_book(state, snapshot50());
}
void BM_BybitOnDemandOrderbookSnapshot1000(benchmark::State& state) {
  od_book(state, snapshot1000());
}
BENCHMARK(BM_BybitOnDemandOrderbookDelta50);
BENCHMARK(BM_BybitOnDemandOrderbookSnapshot50);
BENCHMARK(BM_BybitOnDemandOrderbookSnapshot1000);

// A trade frame's figures into out, four a trade (room for 300 trades).
auto od_trade_walk(std::vector<int64_t>& out) {
  return [&out](od::document& doc) -> uint64_t {
    std::string_view topic, type;
    int64_t ts = 0;
    od::array data;
    if (doc.find_field("topic").get_string().get(topic) != SUCCESS ||
        doc.find_field("type").get_string().get(type) != SUCCESS ||
        doc.find_field("ts").get_int64().get(ts) != SUCCESS ||
        doc.find_field("data").get_array().get(data) != SUCCESS) {
      return 0;
    }
    std::size_t k = 0;
    for (auto e : data) {
      od::object t;
      int64_t time = 0;
      uint64_t seq = 0;
      std::string_view id, p, v, s;
      if (e.get_object().get(t) != SUCCESS || t.find_field("T").get_int64().get(time) != SUCCESS ||
          t.find_field("S").get_string().get(s) != SUCCESS ||
          t.find_field("v").get_string().get(v) != SUCCESS ||
          t.find_field("p").get_string().get(p) != SUCCESS ||
          t.find_field("i").get_string().get(id) != SUCCESS ||
          t.find_field("seq").get_uint64().get(seq) != SUCCESS) {
        return 0;
      }
      out[k++] = price_figure(p);
      out[k++] = size_figure(v);
      out[k++] = int64_t(venues::symbol_hash(id));
      out[k++] = time + int64_t(seq) + (s == "Sell");
    }
    benchmark::DoNotOptimize(out.data());
    return k + topic.size() + type.size() + uint64_t(ts);
  };
}

void BM_BybitOnDemandPublicTrade(benchmark::State& state) {
  std::vector<int64_t> out(4 * 300);
  const quovix::bench::PaddedFrame f(trades(int(state.range(0))), simdjson::SIMDJSON_PADDING);
  ondemand(state, f, od_trade_walk(out));
}
BENCHMARK(BM_BybitOnDemandPublicTrade)->Arg(1)->Arg(100);

uint64_t od_ticker_walk(od::document& doc) {
  std::string_view topic, type;
  od::object d;
  uint64_t cs = 0;
  int64_t ts = 0;
  std::string_view mark, index, rate, next, hours, oi;
  if (doc.find_field("topic").get_string().get(topic) != SUCCESS ||
      doc.find_field("type").get_string().get(type) != SUCCESS ||
      doc.find_field("data").get_object().get(d) != SUCCESS ||
      d.find_field("markPrice").get_string().get(mark) != SUCCESS ||
      d.find_field("indexPrice").get_string().get(index) != SUCCESS ||
      d.find_field("openInterest").get_string().get(oi) != SUCCESS ||
      d.find_field("nextFundingTime").get_string().get(next) != SUCCESS ||
      d.find_field("fundingRate").get_string().get(rate) != SUCCESS ||
      d.find_field("fundingIntervalHour").get_string().get(hours) != SUCCESS ||
      doc.find_field("cs").get_uint64().get(cs) != SUCCESS ||
      doc.find_field("ts").get_int64().get(ts) != SUCCESS) {
    return 0;
  }
  double r = 0;
  (void)std::from_chars(rate.data(), rate.data() + rate.size(), r);
  int64_t fig[5] = {price_figure(mark), price_figure(index), quovix::parse_int(next).value(),
                    quovix::parse_int(hours).value(), quovix::parse_decimal_rounded(oi).value()};
  benchmark::DoNotOptimize(fig);
  benchmark::DoNotOptimize(r);
  return cs + uint64_t(ts) + topic.size() + type.size();
}

void BM_BybitOnDemandTicker(benchmark::State& state) {
  const quovix::bench::PaddedFrame f(kTicker, simdjson::SIMDJSON_PADDING);
  ondemand(state, f, [](od::document& doc) { return od_ticker_walk(doc); });
}
BENCHMARK(BM_BybitOnDemandTicker);

// ---- floor: copying the frame once ----

void copy_floor(benchmark::State& state, const std::string& text) {
  std::vector<char> to(text.size());
  for (auto _ : state) {
    std::memcpy(to.data(), text.data(), text.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_BybitMemcpyOrderbookDelta50(benchmark::State& state) { copy_floor(state, delta50()); }
void BM_BybitMemcpyOrderbookSnapshot50(benchmark::State& state) {
  copy_floor(state, snapshot50());
}
void BM_BybitMemcpyOrderbookSnapshot1000(benchmark::State& state) {
  copy_floor(state, snapshot1000());
}
void BM_BybitMemcpyPublicTrade(benchmark::State& state) {
  copy_floor(state, trades(int(state.range(0))));
}
void BM_BybitMemcpyTicker(benchmark::State& state) { copy_floor(state, kTicker); }
BENCHMARK(BM_BybitMemcpyOrderbookDelta50);
BENCHMARK(BM_BybitMemcpyOrderbookSnapshot50);
BENCHMARK(BM_BybitMemcpyOrderbookSnapshot1000);
BENCHMARK(BM_BybitMemcpyPublicTrade)->Arg(1)->Arg(100);
BENCHMARK(BM_BybitMemcpyTicker);

// ---- the venue's md handler: the same frames through BybitVenue::on_md_text ----

// The engine clock's mapping as the session publishes it at start, where the counter is
// invariant: the venue stamps a frame's wall time from its arrival ticks through it.
struct SessionClock {
  SessionClock() {
    const TscMode mode = TscClock::process_mode();
    if (mode != TscMode::invariant) return;
    TscCalibrator cal;
    cal.tick_source = &TscClock::tsc_serialising_source;
    cal.wall_source = &TscClock::realtime_source;
    cal.raw_source = &TscClock::raw_source;
    if (TscClock::calibrate(cal, mode) && cal.valid) published.publish(cal.mapping());
  }
  TscCalibration published;
};

const TscCalibration* session_clock() {
  static const SessionClock clock;
  return &clock.published;
}

// A linear dry-run venue with BTCUSDT subscribed and its md session just opened, as the
// connection leaves it; the md ring is drained now and then outside the timing.
struct VenueRig {
  VenueRig() : md_ring(make_msg_ring(std::size_t{1} << 22)), ev_ring(make_msg_ring(1 << 16)) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    table = std::make_unique<InstrumentTable>();
    Instrument& in = table->instruments[0];
    in.id = 0;
    in.venue = 0;
    std::memcpy(in.symbol, "BTCUSDT", 7);
    in.symbol_len = 7;
    std::memcpy(in.quote, "USDT", 4);
    in.quote_len = 4;
    table->count = 1;
    (void)symbols.insert(0, 0, "BTCUSDT");
    BybitVenueConfig c;
    c.name = "by";
    c.category = BybitCategory::Linear;
    c.dry_run = true;
    c.ws_url = "ws://127.0.0.1:1/v5/public/linear";
    c.rest_url = "http://127.0.0.1:1";
    venue = std::make_unique<BybitVenue>(VenueId{0}, c);
    venue->attach(&symbols, table.get(), &md_w, &ev_w, nullptr);
    venue->set_clock(session_clock());
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->on_md_open();
  }
  void drain() {
    while (md_ring->front() != nullptr) md_ring->pop();
  }
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<BybitVenue> venue;
};

// One frame through BybitVenue::on_md_text; the md ring is left to the caller to drain.
class HandlerStep {
 public:
  explicit HandlerStep(const std::string& text)
      : rig_(std::make_unique<VenueRig>()), f_(text), view_(f_.bytes.data(), f_.len) {
    call();
    rig_->drain();
  }
  void call() noexcept { rig_->venue->on_md_text(view_, ++now_); }
  bool operator()() noexcept {
    call();
    return true;
  }
  void drain() noexcept { rig_->drain(); }
  // Half the md ring in use: a frame of 100 trades fills it long before 4,096 frames.
  bool ring_half_full() const noexcept {
    return 2 * (rig_->md_ring->head() - rig_->md_ring->tail()) >= rig_->md_ring->capacity();
  }
  // Every frame read and every event it gave on the ring.
  bool sound() const noexcept {
    const BybitVenue::MdStats st = rig_->venue->md_stats();
    return st.malformed == 0 && st.lost == 0 && st.published != 0;
  }
  bool read_every_frame() const noexcept { return rig_->venue->md_stats().malformed == 0; }
  std::size_t size() const noexcept { return f_.len; }

 private:
  std::unique_ptr<VenueRig> rig_;
  Padded f_;
  std::string_view view_;
  int64_t now_ = 1;
};

void through_handler(benchmark::State& state, const std::string& text) {
  HandlerStep step(text);
  uint64_t n = 0;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    step.call();
    if ((++n & 4095) == 0 || step.ring_half_full()) {
      state.PauseTiming();
      step.drain();
      state.ResumeTiming();
    }
  }
  allocs(state, before);
  if (!step.sound()) state.SkipWithError("malformed, or an event lost");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.size()));
}

// Deltas of a synced book: the snapshot first, then each delta's u rewritten in place
// (same digit count) so that every one continues the book.
class DeltaHandlerStep {
 public:
  DeltaHandlerStep() : rig_(std::make_unique<VenueRig>()), d_(delta50()) {
    const Padded s(snapshot50());
    rig_->venue->on_md_text(std::string_view(s.bytes.data(), s.len), ++now_);
    at_ = d_.bytes.find("\"u\":") + 4;
    rig_->drain();
  }
  void call() noexcept {
    ++u_;
    uint64_t v = u_;
    for (std::size_t i = 13; i-- > 0; v /= 10) d_.bytes[at_ + i] = char('0' + v % 10);
    rig_->venue->on_md_text(std::string_view(d_.bytes.data(), d_.len), ++now_);
  }
  bool operator()() noexcept {
    call();
    return true;
  }
  void drain() noexcept { rig_->drain(); }
  // The book still synced on the last delta, none of its events lost.
  bool in_sequence() const noexcept {
    const BybitVenue::BookView book = rig_->venue->book(0);
    return book.synced && book.resyncs == 0 && book.update_id == u_;
  }
  bool sound() const noexcept { return in_sequence() && rig_->venue->md_stats().lost == 0; }
  std::size_t size() const noexcept { return d_.len; }

 private:
  std::unique_ptr<VenueRig> rig_;
  Padded d_;
  std::size_t at_ = 0;
  uint64_t u_ = 6412873302967;
  int64_t now_ = 1;
};

void BM_BybitHandlerOrderbookDelta50(benchmark::State& state) {
  DeltaHandlerStep step;
  uint64_t n = 0;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    step.call();
    if ((++n & 4095) == 0) {
      state.PauseTiming();
      step.drain();
      state.ResumeTiming();
    }
  }
  allocs(state, before);
  if (!step.in_sequence()) state.SkipWithError("the book left the sequence");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.size()));
}
void BM_BybitHandlerPublicTrade(benchmark::State& state) {
  through_handler(state, trades(int(state.range(0))));
}
void BM_BybitHandlerTicker(benchmark::State& state) { through_handler(state, kTicker); }
BENCHMARK(BM_BybitHandlerOrderbookDelta50);
BENCHMARK(BM_BybitHandlerPublicTrade)->Arg(1)->Arg(100);
BENCHMARK(BM_BybitHandlerTicker);

// 100,000 frames of every kind in turn after one warm-up pass: allocations must be 0.
void BM_BybitMixedFramesAllocations(benchmark::State& state) {
  const std::vector<Padded> frames = {
      Padded(delta50()),  Padded(trades(1)), Padded(kTicker), Padded(snapshot50()),
      Padded(trades(100)), Padded(snapshot1000()),
      Padded(R"({"success":true,"ret_msg":"pong","conn_id":"c1","op":"pong"})")};
  auto h = std::make_unique<Handler>();
  for (const Padded& f : frames) (void)h->on_text(f);
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      const MdParseResult r = h->on_text(frames[std::size_t(i) % frames.size()]);
      benchmark::DoNotOptimize(r);
      if (r.status == MdParseStatus::Malformed) state.SkipWithError("not parsed");
    }
  }
  state.counters["allocs_total"] = double(quovix::bench::allocations() - before);
}
BENCHMARK(BM_BybitMixedFramesAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the book gate ----

// A delta of 10 levels in an aligned buffer; its update id is rewritten per use.
struct Delta {
  Delta() : bytes(book_event_length(10) / 8) {
    std::vector<BookLevel> levels(10);
    for (uint32_t i = 0; i < 10; ++i) {
      levels[i] = {9'650'010'000'000 - int64_t(i) * 10'000'000, 100'000 + int64_t(i)};
    }
    BookEvent head{};
    head.header.type = EventType::BookUpdate;
    write_book_event(bytes.data(), head, levels.data(), 5, levels.data() + 5, 5);
  }
  BookEvent& get() { return *reinterpret_cast<BookEvent*>(bytes.data()); }
  void set(uint64_t u) {
    get().first_update_id = u;
    get().last_update_id = u;
    get().sequence = u;
  }
  std::vector<uint64_t> bytes;
};

struct Gate {
  Gate() : ring(make_msg_ring(std::size_t{1} << 22)) { writer.ring = ring.get(); }
  void drain() {
    while (ring->front() != nullptr) ring->pop();
  }
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
  Delta delta;
};

void no_resubscribe(void*, uint32_t) {}

// A synced book's next delta (u above the last applied one) through the gate.
class SyncStep {
 public:
  SyncStep() : sync_(0, 0, &g_.writer, no_resubscribe, nullptr, 2'000'000'000) {
    sync_.start(1);
    Delta snap;
    snap.set(100);
    snap.get().header.type = EventType::BookSnapshot;
    snap.get().header.flags = kBookFlagSnapshot;
    sync_.on_book_message(snap.get(), 2);
  }
  void call() noexcept {
    g_.delta.set(++u_);
    sync_.on_book_message(g_.delta.get(), ++now_);
  }
  bool operator()() noexcept {
    call();
    return sync_.synced();
  }
  void drain() noexcept { g_.drain(); }
  bool sound() const noexcept { return sync_.synced() && !sync_.push_failed(); }

 private:
  Gate g_;
  venues::BookSync<venues::ContinuityRule::increasing> sync_;
  uint64_t u_ = 100;
  int64_t now_ = 3;
};

// The same event pushed bare: what the gate adds is the difference.
class PushStep {
 public:
  bool call() noexcept {
    g_.delta.set(++u_);
    return g_.writer.push(&g_.delta.get());
  }
  bool operator()() noexcept { return call(); }
  void drain() noexcept { g_.drain(); }

 private:
  Gate g_;
  uint64_t u_ = 100;
};

void BM_BybitBookSyncDelta(benchmark::State& state) {
  SyncStep step;
  uint64_t n = 0;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    step.call();
    if ((++n & 8191) == 0) {
      state.PauseTiming();
      step.drain();
      state.ResumeTiming();
    }
  }
  allocs(state, before);
  if (!step.sound()) state.SkipWithError("the book left the sequence");
}
BENCHMARK(BM_BybitBookSyncDelta);

void BM_BybitRingPushBaseline(benchmark::State& state) {
  PushStep step;
  uint64_t n = 0;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(step.call());
    if ((++n & 8191) == 0) {
      state.PauseTiming();
      step.drain();
      state.ResumeTiming();
    }
  }
  allocs(state, before);
}
BENCHMARK(BM_BybitRingPushBaseline);

// ---- paired: ours and its strongest baseline timed in alternating blocks ----

// Both sides' rings drained between blocks, out of the time, as the plain benchmarks
// pause for it: a block holds far fewer events than a ring.
template <class Ours, class Base>
void paired_drained(benchmark::State& state, Ours& ours, Base& base) {
  quovix::bench::run_paired_counted(state, ours, base, quovix::bench::kPairedBlockNs,
                                    [&] { ours.drain(); });
}

// The reader beside On-Demand on the same frame, once both read it.
template <class Walk>
void paired_reader(benchmark::State& state, const std::string& text, Walk walk) {
  const quovix::bench::PaddedFrame f(text, simdjson::SIMDJSON_PADDING);
  if (!ondemand_reads(f, walk)) {
    state.SkipWithError("the On-Demand reading failed");
    return;
  }
  ReaderStep ours_step(text);
  quovix::bench::OnDemandStep base(f, walk);
  quovix::bench::run_paired_counted(state, ours_step, base);
}

// The handler beside On-Demand on the same frame; every frame must have been read and
// every event pushed.
template <class Step, class Walk>
void paired_handler(benchmark::State& state, Step& step, const std::string& text, Walk walk) {
  const quovix::bench::PaddedFrame f(text, simdjson::SIMDJSON_PADDING);
  if (!ondemand_reads(f, walk)) {
    state.SkipWithError("the On-Demand reading failed");
    return;
  }
  quovix::bench::OnDemandStep base(f, walk);
  step();
  if (!step.sound()) {
    state.SkipWithError("the handler refused the frame");
    return;
  }
  paired_drained(state, step, base);
  if (!step.sound()) state.SkipWithError("the handler lost a frame or an event");
}

void BM_PairedBybitOrderbookDelta50(benchmark::State& state) {
  std::vector<BookLevel> levels(2 * kMaxBookSideLevels);
  paired_reader(state, delta50(), od_book_walk(levels));
}
void BM_PairedBybitOrderbookSnapshot50(benchmark::State& state) {
  std::vector<BookLevel> levels(2 * kMaxBookSideLevels);
  paired_reader(state, snapshot50(), od_book_walk(levels));
}
void BM_PairedBybitOrderbookSnapshot1000(benchmark::State& state) {
  std::vector<BookLevel> levels(2 * kMaxBookSideLevels);
  paired_reader(state, snapshot1000(), od_book_walk(levels));
}
void BM_PairedBybitPublicTrade(benchmark::State& state) {
  std::vector<int64_t> out(4 * 300);
  paired_reader(state, trades(int(state.range(0))), od_trade_walk(out));
}
void BM_PairedBybitTicker(benchmark::State& state) {
  paired_reader(state, kTicker, [](od::document& doc) { return od_ticker_walk(doc); });
}
BENCHMARK(BM_PairedBybitOrderbookDelta50);
BENCHMARK(BM_PairedBybitOrderbookSnapshot50);
BENCHMARK(BM_PairedBybitOrderbookSnapshot1000);
BENCHMARK(BM_PairedBybitPublicTrade)->Arg(1)->Arg(100);
BENCHMARK(BM_PairedBybitTicker);

void BM_PairedBybitHandlerOrderbookDelta50(benchmark::State& state) {
  std::vector<BookLevel> levels(2 * kMaxBookSideLevels);
  DeltaHandlerStep step;
  paired_handler(state, step, delta50(), od_book_walk(levels));
}
void BM_PairedBybitHandlerPublicTrade(benchmark::State& state) {
  std::vector<int64_t> out(4 * 300);
  const std::string& text = trades(int(state.range(0)));
  HandlerStep step(text);
  paired_handler(state, step, text, od_trade_walk(out));
}
void BM_PairedBybitHandlerTicker(benchmark::State& state) {
  HandlerStep step(kTicker);
  paired_handler(state, step, kTicker, [](od::document& doc) { return od_ticker_walk(doc); });
}
BENCHMARK(BM_PairedBybitHandlerOrderbookDelta50);
BENCHMARK(BM_PairedBybitHandlerPublicTrade)->Arg(1)->Arg(100);
BENCHMARK(BM_PairedBybitHandlerTicker);

void BM_PairedBybitBookSyncDelta(benchmark::State& state) {
  SyncStep ours_step;
  PushStep base;
  quovix::bench::run_paired_counted(state, ours_step, base, quovix::bench::kPairedBlockNs, [&] {
    ours_step.drain();
    base.drain();
  });
  if (!ours_step.sound()) state.SkipWithError("the book left the sequence");
}
BENCHMARK(BM_PairedBybitBookSyncDelta);

}  // namespace
