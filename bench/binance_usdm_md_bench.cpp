// The Binance USD-M stream readers and depth books: dispatch_md_frame on combined-stream
// depthUpdate frames of 20, 100 and 1,025 levels a side (the last one cut to 1,024),
// bookTicker, aggTrade and markPriceUpdate, each beside simdjson On-Demand walking the same
// padded bytes and simdjson's DOM parsing the same frame into the same fixed-point figures,
// and beside a memcpy of the frame (the floor);
// a run of 100,000 mixed frames after warm-up whose allocations must be 0; and one
// in-sequence diff (pu = the last u) of a synced book through the feed's depth entry
// beside a bare RingWriter::push of the same event. Each reader and the depth intake are
// also paired with their baseline in one benchmark (paired_bench.hpp). Allocations come
// from the replacement operator new.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "venues/binance_usdm/md_feed.hpp"
#include "venues/binance_usdm/md_frames.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::binance_usdm;
namespace dom = simdjson::dom;

// The symbol index, the parsers, the On-Demand lookups, the feed and the book events all take this
// one number, so that a symbol inserted under it is looked up under it too.
constexpr uint8_t kVenue = 0;

// A frame with 64 zero bytes readable behind it. len is taken from the text before the padding, so
// the zeros count neither as frame bytes nor in the bytes-per-second figure.
struct Padded {
  std::string bytes;
  std::size_t len;
  explicit Padded(const std::string& t) : bytes(t), len(t.size()) { bytes.append(64, '\0'); }
};

// One side of a BTCUSDT diff on the 0.10 tick, quantities in 0.001 lots, as the venue
// prints them (two price decimals, three quantity decimals).
std::string side(std::size_t n, int64_t start_cents, int64_t step_cents) {
  // Level i is priced start_cents + step_cents * i: a start of 9650010 and a step of -10 give
  // "96500.10", then "96500.00". The cents must stay positive, since a negative remainder would
  // put a sign behind the decimal point; 1,025 bids end at 96397.70.
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    const int64_t cents = start_cents + step_cents * static_cast<int64_t>(i);
    // The multiplier scatters quantities below 25 whole units: i = 1 gives 7919 lots, printed
    // "7.919", and i = 4 gives 31676 % 25000 = 6676, printed "6.676". Level 0 has zero lots, and
    // since 7919 shares no factor with 25000 the next zero would come at i = 25000.
    const int64_t lots = static_cast<int64_t>((i * 7919) % 25000);  // some levels removed (0)
    char buf[64];
    std::snprintf(buf, sizeof buf, "[\"%lld.%02lld\",\"%lld.%03lld\"]",
                  static_cast<long long>(cents / 100), static_cast<long long>(cents % 100),
                  static_cast<long long>(lots / 1000), static_cast<long long>(lots % 1000));
    s += buf;
  }
  return s + "]";
}

// The best bid is 96500.10 and the best ask 96500.20, one tick apart, and the sides run away from
// each other, so they never cross at any level count. The two sides carry the same quantities, as
// side derives them from the level number alone.
std::string depth_frame(std::size_t levels) {
  return R"({"stream":"btcusdt@depth@100ms","data":{"e":"depthUpdate","E":1734567890123,)"
         R"("T":1734567890118,"s":"BTCUSDT","U":6412873301845,"u":6412873302967,)"
         R"("pu":6412873301822,"b":)" +
         side(levels, 9'650'010, -10) + R"(,"a":)" + side(levels, 9'650'020, 10) + "}}";
}

// Members stand here in the order in which book_ticker_walk asks for them; moving one would make
// the forward-reading On-Demand baseline search for it and change its time.
const std::string kBookTicker =
    R"({"stream":"btcusdt@bookTicker","data":{"e":"bookTicker","u":6412873302967,)"
    R"("E":1734567890123,"T":1734567890118,"s":"BTCUSDT","b":"96500.10","B":"7.412",)"
    R"("a":"96500.20","A":"2.035"}})";
const std::string kAggTrade =
    R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","E":1734567890123,)"
    R"("a":2418847211,"s":"BTCUSDT","p":"96500.10","q":"0.037","f":5873320144,)"
    R"("l":5873320149,"T":1734567890118,"m":true}})";
// The "P" figure is in the frame as bytes to get past: neither the DOM nor the On-Demand baseline
// reads it.
const std::string kMarkPrice =
    R"({"stream":"btcusdt@markPrice@1s","data":{"e":"markPriceUpdate","E":1734567891000,)"
    R"("s":"BTCUSDT","p":"96498.73412500","P":"96511.29164183","i":"96512.04086957",)"
    R"("r":"0.00010000","T":1734595200000}})";

// Instruments are numbered by their place in the list, so BTCUSDT, the symbol in the frames, is
// inserted as 0. The other four make the lookup choose among several names.
struct Symbols {
  InstrumentIndex index;
  Symbols() {
    const char* names[] = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT", "XRPUSDT"};
    for (uint32_t i = 0; i < 5; ++i) (void)index.insert(kVenue, i, names[i]);
  }
};

// Built on the first call and kept until the program ends, so parsers and feeds can be handed the
// reference. That first call pays for the inserts, and code that times a lookup has to trigger it
// beforehand.
const InstrumentIndex& symbols() {
  static Symbols s;
  return s.index;
}

// Owns the 64-byte-aligned output buffer that the reader writes its events into. Memory from the
// aligned operator new must go back through the aligned delete with the same alignment, so the two
// lines change together.
struct Out {
  uint8_t* p = static_cast<uint8_t*>(::operator new (kMdOutputBytes, std::align_val_t{64}));
  ~Out() { ::operator delete (p, std::align_val_t{64}); }
};

// Reports allocations per iteration: 500 allocations over 1,000 iterations show as 0.5. Call it
// after the timed loop, when the iteration count is final, with a reading taken after the setup.
void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// ---- ours ----

// dispatch_md_frame on one frame: the step the plain and the paired benchmarks time.
class DispatchStep {
 public:
  // The text is copied into the padded member, so the step does not depend on the caller's string
  // staying alive.
  explicit DispatchStep(const std::string& text)
      : f_(text), parser_(std::make_unique<MdParser>(symbols(), kVenue)) {}
  bool operator()() {
    const MdParseResult r =
        dispatch_md_frame(*parser_, f_.len, f_.bytes.data(), 1, 1, out_.p, kMdOutputBytes);
    // Both the result and the output pointer are handed to the optimizer barrier, so the parse
    // cannot be dropped as unused work.
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out_.p);
    return r.status == kMdOk;
  }
  std::size_t size() const { return f_.len; }

 private:
  Padded f_;
  std::unique_ptr<MdParser> parser_;
  Out out_;
};

void dispatch(benchmark::State& state, const std::string& text) {
  DispatchStep step(text);
  (void)step();
  // Read after the untimed first call, so that neither the constructor's allocations nor those of
  // a first parse are counted against the run.
  const uint64_t before = quovix::bench::allocations();
  quovix::bench::run_alone(state, step);
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.size()));
}

void BM_UsdmDispatchDepth(benchmark::State& state) {
  dispatch(state, depth_frame(std::size_t(state.range(0))));
}
BENCHMARK(BM_UsdmDispatchDepth)->Arg(20)->Arg(100)->Arg(1025);

void BM_UsdmDispatchBookTicker(benchmark::State& state) { dispatch(state, kBookTicker); }
void BM_UsdmDispatchAggTrade(benchmark::State& state) { dispatch(state, kAggTrade); }
void BM_UsdmDispatchMarkPrice(benchmark::State& state) { dispatch(state, kMarkPrice); }
BENCHMARK(BM_UsdmDispatchBookTicker);
BENCHMARK(BM_UsdmDispatchAggTrade);
BENCHMARK(BM_UsdmDispatchMarkPrice);

// ---- baseline: a DOM parse of the same frame into the same figures ----

int64_t fixed(std::string_view text) { return quovix::parse_decimal(text).value(); }

// The envelope's "data" object, its stream name read as ours reads it.
dom::object event_of(benchmark::State& state, dom::parser& parser,
                     const simdjson::padded_string& padded) {
  // The returned object is a view into the parser's own document: it holds until the same parser
  // parses again, so a caller must finish with it within its iteration. The padded input lets
  // simdjson read past the last byte without copying the frame.
  dom::element doc;
  std::string_view stream;
  dom::object data;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS ||
      doc["stream"].get(stream) != simdjson::SUCCESS ||
      doc["data"].get(data) != simdjson::SUCCESS) {
    state.SkipWithError("parse");
  }
  // The stream name is not returned, so its size is made observable here; otherwise the lookup
  // could be optimized away and the DOM side would do less than the reader.
  benchmark::DoNotOptimize(stream.size());
  return data;
}

// The levels kept uncut.
void BM_UsdmDomDepth(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  const std::string text = depth_frame(n);
  const simdjson::padded_string padded(text);
  dom::parser parser;
  // Sized once, outside the loop, for both sides together. With n = 20 the bids fill records 0 to
  // 19 and the asks 20 to 39, because k runs on from one side to the next.
  std::vector<BookLevel> levels(2 * n);
  for (auto _ : state) {
    const dom::object d = event_of(state, parser, padded);
    int64_t e = 0, t = 0;
    uint64_t first = 0, last = 0, prev = 0;
    std::string_view kind, s;
    const bool head = d["e"].get(kind) == simdjson::SUCCESS && d["E"].get(e) == simdjson::SUCCESS &&
                      d["T"].get(t) == simdjson::SUCCESS && d["s"].get(s) == simdjson::SUCCESS &&
                      d["U"].get(first) == simdjson::SUCCESS &&
                      d["u"].get(last) == simdjson::SUCCESS &&
                      d["pu"].get(prev) == simdjson::SUCCESS;
    if (!head) state.SkipWithError("head");
    std::size_t k = 0;
    for (const char* key : {"b", "a"}) {
      dom::array arr;
      if (d[key].get(arr) != simdjson::SUCCESS) continue;
      for (dom::element lv : arr) {
        // The unchecked accessors rely on the shape that side prints, where a level is an array of
        // two strings. A frame from elsewhere would need the checked calls.
        dom::array pair = lv.get_array().value_unsafe();
        auto it = pair.begin();
        const std::string_view px = (*it).get_string().value_unsafe();
        ++it;
        const std::string_view qty = (*it).get_string().value_unsafe();
        levels[k++] = {quovix::parse_fixed8(px).value, quovix::parse_fixed8(qty).value};
      }
    }
    benchmark::DoNotOptimize(levels.data());
    // The sum means nothing in itself; it makes all the decoded head members and the level count
    // count as used, so that no read is optimized away.
    benchmark::DoNotOptimize(k + std::size_t(e + t) + first + last + prev + kind.size() + s.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UsdmDomDepth)->Arg(20)->Arg(100)->Arg(1025);

// The shared loop of the small DOM baselines. The padded copy and the parser live outside it, so
// the parser's buffers are reused from frame to frame, and read returns false when a member is
// missing or has the wrong type.
template <class Read>
void dom_frame(benchmark::State& state, const std::string& text, Read read) {
  const simdjson::padded_string padded(text);
  dom::parser parser;
  for (auto _ : state) {
    const dom::object d = event_of(state, parser, padded);
    if (!read(d)) state.SkipWithError("fields");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_UsdmDomBookTicker(benchmark::State& state) {
  dom_frame(state, kBookTicker, [](const dom::object& d) {
    uint64_t u = 0;
    int64_t e = 0, t = 0;
    std::string_view s, b, bq, a, aq;
    const bool ok = d["u"].get(u) == simdjson::SUCCESS && d["E"].get(e) == simdjson::SUCCESS &&
                    d["T"].get(t) == simdjson::SUCCESS && d["s"].get(s) == simdjson::SUCCESS &&
                    d["b"].get(b) == simdjson::SUCCESS && d["B"].get(bq) == simdjson::SUCCESS &&
                    d["a"].get(a) == simdjson::SUCCESS && d["A"].get(aq) == simdjson::SUCCESS;
    // The four texts become fixed-point figures inside the timed part, as the comparison is with a
    // reader that delivers numbers, not views of text.
    int64_t fig[4] = {fixed(b), fixed(bq), fixed(a), fixed(aq)};
    benchmark::DoNotOptimize(fig);
    benchmark::DoNotOptimize(u + uint64_t(e + t) + s.size());
    return ok;
  });
}
BENCHMARK(BM_UsdmDomBookTicker);

void BM_UsdmDomAggTrade(benchmark::State& state) {
  dom_frame(state, kAggTrade, [](const dom::object& d) {
    uint64_t id = 0;
    int64_t t = 0;
    bool m = false;
    std::string_view s, p, q;
    const bool ok = d["a"].get(id) == simdjson::SUCCESS && d["s"].get(s) == simdjson::SUCCESS &&
                    d["p"].get(p) == simdjson::SUCCESS && d["q"].get(q) == simdjson::SUCCESS &&
                    d["T"].get(t) == simdjson::SUCCESS && d["m"].get(m) == simdjson::SUCCESS;
    int64_t fig[2] = {fixed(p), fixed(q)};
    benchmark::DoNotOptimize(fig);
    benchmark::DoNotOptimize(id + uint64_t(t) + s.size() + m);
    return ok;
  });
}
BENCHMARK(BM_UsdmDomAggTrade);

void BM_UsdmDomMarkPrice(benchmark::State& state) {
  dom_frame(state, kMarkPrice, [](const dom::object& d) {
    int64_t e = 0, t = 0;
    std::string_view s, p, i, r;
    const bool ok = d["E"].get(e) == simdjson::SUCCESS && d["s"].get(s) == simdjson::SUCCESS &&
                    d["p"].get(p) == simdjson::SUCCESS && d["i"].get(i) == simdjson::SUCCESS &&
                    d["r"].get(r) == simdjson::SUCCESS && d["T"].get(t) == simdjson::SUCCESS;
    // The rate becomes a double through from_chars, while the two prices go through the decimal
    // parser; it starts at 0 and keeps that value if the text is no number.
    double rate = 0;
    (void)std::from_chars(r.data(), r.data() + r.size(), rate);
    int64_t fig[2] = {fixed(p), fixed(i)};
    benchmark::DoNotOptimize(fig);
    benchmark::DoNotOptimize(rate);
    benchmark::DoNotOptimize(uint64_t(e + t) + s.size());
    return ok;
  });
}
BENCHMARK(BM_UsdmDomMarkPrice);

// ---- baseline: On-Demand over the same padded bytes, the members ours reads in frame
// order, each level array walked once into the same fixed-point records (kept uncut); the
// small events map their symbol to the instrument in the same index, as ours must ----

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

using OdValue = simdjson::simdjson_result<od::value>;

// A failed key lookup arrives as an error inside v, so a missing member and one that is not a
// string both end in false here. On success the view points into memory of the On-Demand parser
// and must be used before the next document.
bool od_text(OdValue v, std::string_view& out) { return v.get_string().get(out) == SUCCESS; }

// out is written even when the text does not parse, so callers must go by the return value and not
// by the figure.
bool od_fixed8(OdValue v, int64_t& out) {
  std::string_view t;
  if (!od_text(v, t)) return false;
  const ParsedValue p = quovix::parse_fixed8(t);
  out = p.value;
  return p.ok;
}

bool od_decimal(OdValue v, int64_t& out) {
  std::string_view t;
  if (!od_text(v, t)) return false;
  const DecimalResult r = quovix::parse_decimal(t);
  out = r.value();
  return r.has_value;
}

// The envelope: its stream name, then its "data" object.
bool od_event(od::document& doc, od::object& data, std::string_view& stream) {
  // The stream name is read before "data" because On-Demand moves forward through the bytes; this
  // is also their order in the frame. data stays tied to doc, which must outlive it.
  od::object root;
  return doc.get_object().get(root) == SUCCESS && od_text(root["stream"], stream) &&
         root["data"].get_object().get(data) == SUCCESS;
}

// Appends at n and advances it, so calls for bids and asks fill one array back to back. The caller
// provides the room, as no bound is checked here. On false, n still counts the levels stored
// before the failure.
bool od_side(od::object& o, std::string_view key, BookLevel* levels, std::size_t& n) {
  od::array arr;
  if (o[key].get_array().get(arr) != SUCCESS) return false;
  for (auto lv : arr) {
    od::array pair;
    if (lv.get_array().get(pair) != SUCCESS) return false;
    // An On-Demand array is read in one forward pass: the price has to be consumed before the
    // iterator steps to the quantity, and neither can be fetched a second time.
    auto it = pair.begin();
    BookLevel level{};
    if (!od_fixed8(*it, level.price)) return false;
    ++it;
    if (!od_fixed8(*it, level.qty)) return false;
    levels[n++] = level;
  }
  return true;
}

// The whole frame's walk: the envelope, then walk(data, figure); -1 for a frame it could
// not read.
template <class Walk>
auto event_walk(Walk walk) {
  // The lambda owns a copy of walk and is mutable so that walk may be called as non-const. Since a
  // negative result stands for a refused frame, a walk's figure has to stay at zero or above; the
  // ids and millisecond times summed here keep it far above.
  return [walk](od::document& doc) mutable -> int64_t {
    od::object d;
    std::string_view stream;
    int64_t fig = 0;
    if (!od_event(doc, d, stream) || !walk(d, fig)) return -1;
    return fig + int64_t(stream.size());
  };
}

// The vector is captured by reference and must outlive the walk, with room for both sides. k
// starts at 0 on each call, so a frame overwrites the levels of the one before and nothing grows
// during the run.
auto depth_walk(std::vector<BookLevel>& levels) {
  return event_walk([&levels](od::object& d, int64_t& fig) {
    int64_t t = 0;
    uint64_t first = 0, last = 0, prev = 0;
    std::string_view s;
    std::size_t k = 0;
    // The chain follows the order of the members in the frame, which lets On-Demand go forward
    // without wrapping round to search, and it stops at the first member that fails.
    if (d["T"].get_int64().get(t) != SUCCESS || !od_text(d["s"], s) ||
        d["U"].get_uint64().get(first) != SUCCESS || d["u"].get_uint64().get(last) != SUCCESS ||
        d["pu"].get_uint64().get(prev) != SUCCESS || !od_side(d, "b", levels.data(), k) ||
        !od_side(d, "a", levels.data(), k)) {
      return false;
    }
    benchmark::DoNotOptimize(levels.data());
    fig = t + int64_t(first + last + prev + s.size() + k);
    return true;
  });
}

auto book_ticker_walk() {
  return event_walk([](od::object& d, int64_t& fig) {
    uint64_t u = 0;
    int64_t t = 0;
    std::string_view s;
    int64_t px[4] = {};
    if (d["u"].get_uint64().get(u) != SUCCESS || d["T"].get_int64().get(t) != SUCCESS ||
        !od_text(d["s"], s) || !od_fixed8(d["b"], px[0]) || !od_fixed8(d["B"], px[1]) ||
        !od_fixed8(d["a"], px[2]) || !od_fixed8(d["A"], px[3])) {
      return false;
    }
    // The lookup is part of the timed work. A negative instrument means the symbol was not found,
    // and the frame is then refused; the test below has to accept 0, the number BTCUSDT was
    // inserted with.
    const int32_t instrument = symbols().find(kVenue, s);
    fig = int64_t(u) + instrument + t + px[0] + px[1] + px[2] + px[3];
    return instrument >= 0;
  });
}

auto agg_trade_walk() {
  return event_walk([](od::object& d, int64_t& fig) {
    uint64_t id = 0;
    int64_t t = 0, px = 0, qty = 0;
    bool m = false;
    std::string_view s;
    if (d["a"].get_uint64().get(id) != SUCCESS || !od_text(d["s"], s) || !od_decimal(d["p"], px) ||
        !od_decimal(d["q"], qty) || d["T"].get_int64().get(t) != SUCCESS ||
        d["m"].get_bool().get(m) != SUCCESS) {
      return false;
    }
    const int32_t instrument = symbols().find(kVenue, s);
    // Prices, ids and the flag are mixed in one sum to keep the reads alive; m adds 1 for true and
    // 0 for false.
    fig = int64_t(id) + instrument + t + px + qty + m;
    return instrument >= 0;
  });
}

auto mark_price_walk() {
  return event_walk([](od::object& d, int64_t& fig) {
    int64_t e = 0, t = 0, mark = 0, index = 0;
    double rate = 0;
    std::string_view s, r;
    if (d["E"].get_int64().get(e) != SUCCESS || !od_text(d["s"], s) || !od_decimal(d["p"], mark) ||
        !od_decimal(d["i"], index) || !od_text(d["r"], r) || d["T"].get_int64().get(t) != SUCCESS ||
        std::from_chars(r.data(), r.data() + r.size(), rate).ec != std::errc{}) {
      return false;
    }
    // The rate is a double and has no place in the integer figure, so it gets a barrier of its
    // own.
    benchmark::DoNotOptimize(rate);
    const int32_t instrument = symbols().find(kVenue, s);
    fig = e + t + mark + index + instrument;
    return instrument >= 0;
  });
}

// Runs one On-Demand walk alone. The walk is called through a lambda that turns its -1 into a
// benchmark error, so a frame that stops being readable shows up as a failure and not as a very
// fast result.
template <class Walk>
void od_frame(benchmark::State& state, const std::string& text, Walk walk) {
  const quovix::bench::PaddedFrame f(text, 64);
  symbols();  // built before the timing
  quovix::bench::ondemand_baseline(state, f, [&](od::document& doc) -> int64_t {
    const int64_t fig = walk(doc);
    if (fig < 0) state.SkipWithError("frame refused");
    return fig;
  });
}

void BM_UsdmOnDemandDepth(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  std::vector<BookLevel> levels(2 * n);
  // The frame is a temporary bound to od_frame's reference; it lives until that call returns,
  // which covers the whole run, as does the vector behind the walk.
  od_frame(state, depth_frame(n), depth_walk(levels));
}
BENCHMARK(BM_UsdmOnDemandDepth)->Arg(20)->Arg(100)->Arg(1025);

void BM_UsdmOnDemandBookTicker(benchmark::State& state) {
  od_frame(state, kBookTicker, book_ticker_walk());
}
void BM_UsdmOnDemandAggTrade(benchmark::State& state) {
  od_frame(state, kAggTrade, agg_trade_walk());
}
void BM_UsdmOnDemandMarkPrice(benchmark::State& state) {
  od_frame(state, kMarkPrice, mark_price_walk());
}
BENCHMARK(BM_UsdmOnDemandBookTicker);
BENCHMARK(BM_UsdmOnDemandAggTrade);
BENCHMARK(BM_UsdmOnDemandMarkPrice);

// ---- paired: the reader and its On-Demand walk in alternating blocks of one benchmark,
// once the walk is seen to read the frame; allocs_total covers every timed call ----

template <class Walk>
void paired_frame(benchmark::State& state, const std::string& text, Walk walk) {
  // DispatchStep is passed as a type, with the text to build it from, so the paired run times the
  // very step that the plain dispatch benchmarks use.
  quovix::bench::paired_text_with_ondemand<DispatchStep>(state, text, walk);
}

void BM_UsdmPairedDepth(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  // Declared before the walk is made and kept in this frame, as depth_walk holds a reference to it
  // for the whole paired run.
  std::vector<BookLevel> levels(2 * n);
  paired_frame(state, depth_frame(n), depth_walk(levels));
}
BENCHMARK(BM_UsdmPairedDepth)->Arg(20)->Arg(100)->Arg(1025);

void BM_UsdmPairedBookTicker(benchmark::State& state) {
  paired_frame(state, kBookTicker, book_ticker_walk());
}
void BM_UsdmPairedAggTrade(benchmark::State& state) {
  paired_frame(state, kAggTrade, agg_trade_walk());
}
void BM_UsdmPairedMarkPrice(benchmark::State& state) {
  paired_frame(state, kMarkPrice, mark_price_walk());
}
BENCHMARK(BM_UsdmPairedBookTicker);
BENCHMARK(BM_UsdmPairedAggTrade);
BENCHMARK(BM_UsdmPairedMarkPrice);

// ---- floor: copying the frame once ----

void copy_floor(benchmark::State& state, const std::string& text) {
  // The target is allocated before the loop, so that the floor is the copy alone. It covers the
  // frame's own bytes without padding, the same count that the throughput figures of the other
  // benchmarks use.
  std::vector<char> to(text.size());
  for (auto _ : state) {
    std::memcpy(to.data(), text.data(), text.size());
    benchmark::DoNotOptimize(to.data());
    // Together with the barrier on the pointer this makes the compiler treat the copied bytes as
    // read; without it the repeated memcpy could be removed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_UsdmMemcpyDepth(benchmark::State& state) {
  copy_floor(state, depth_frame(std::size_t(state.range(0))));
}
BENCHMARK(BM_UsdmMemcpyDepth)->Arg(20)->Arg(100)->Arg(1025);
void BM_UsdmMemcpyBookTicker(benchmark::State& state) { copy_floor(state, kBookTicker); }
void BM_UsdmMemcpyAggTrade(benchmark::State& state) { copy_floor(state, kAggTrade); }
void BM_UsdmMemcpyMarkPrice(benchmark::State& state) { copy_floor(state, kMarkPrice); }
BENCHMARK(BM_UsdmMemcpyBookTicker);
BENCHMARK(BM_UsdmMemcpyAggTrade);
BENCHMARK(BM_UsdmMemcpyMarkPrice);

// 100,000 frames of every kind in turn after one warm-up pass: allocations must be 0.
void BM_UsdmMixedFramesAllocations(benchmark::State& state) {
  // Six frames in turn with small ones between the large, so one parser and one output buffer see
  // sizes go up and down. Of 100,000 frames the first four entries get 16,667 each and the last
  // two 16,666.
  const std::vector<Padded> frames = {Padded(depth_frame(100)), Padded(kBookTicker),
                                      Padded(kAggTrade),        Padded(depth_frame(20)),
                                      Padded(kMarkPrice),       Padded(depth_frame(1025))};
  auto parser = std::make_unique<MdParser>(symbols(), kVenue);
  Out out;
  for (const Padded& f : frames) {
    (void)dispatch_md_frame(*parser, f.len, f.bytes.data(), 1, 1, out.p, kMdOutputBytes);
  }
  // The pass above has shown the parser every frame once, including the largest, so buffers grown
  // on first use are not counted; what is counted from here on would recur in steady running.
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      const Padded& f = frames[std::size_t(i) % frames.size()];
      const MdParseResult r =
          dispatch_md_frame(*parser, f.len, f.bytes.data(), 1, 1, out.p, kMdOutputBytes);
      benchmark::DoNotOptimize(r);
      if (r.status != kMdOk) state.SkipWithError("not parsed");
    }
  }
  // A raw total and not a rate: divided by 100,000 frames, a few stray allocations would be easy
  // to overlook.
  state.counters["allocs_total"] = double(quovix::bench::allocations() - before);
}
// One iteration is already the full 100,000 frames; fixing the count keeps allocs_total tied to
// that number instead of to however many iterations the library picks.
BENCHMARK(BM_UsdmMixedFramesAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- depth books ----

constexpr uint32_t kLevels = 10;  // a typical 100 ms diff of a liquid book

// A diff of kLevels levels in an aligned buffer; its ids are rewritten per use.
struct Diff {
  // Storage is a vector of 64-bit words so that the event starts on an 8-byte boundary, as the
  // casts below need. The length is divided by 8 and would be rounded down, so it has to be a
  // multiple of 8.
  Diff() : bytes(book_event_length(kLevels) / 8) {
    std::vector<BookLevel> levels(kLevels);
    for (uint32_t i = 0; i < kLevels; ++i) {
      // Prices are scaled by 10^8: 96500.10 is 9,650,010,000,000, and a step of 10,000,000 is one
      // 0.10 tick. The first five records go in as one side and the last five as the other.
      levels[i] = {9'650'010'000'000 - int64_t(i) * 10'000'000, 100'000 + int64_t(i)};
    }
    BookEvent head{};
    head.header.type = EventType::BookUpdate;
    head.header.venue = kVenue;
    write_book_event(bytes.data(), head, levels.data(), kLevels / 2, levels.data() + kLevels / 2,
                     kLevels / 2);
  }
  BookEvent& get() { return *reinterpret_cast<BookEvent*>(bytes.data()); }
  uint8_t* raw() { return reinterpret_cast<uint8_t*>(bytes.data()); }
  // Rewrites the ids in place and leaves the levels alone, so a new diff costs four stores. The
  // sequence follows the last id: set(106, 108, 105) leaves it at 108.
  void set(uint64_t first, uint64_t last, uint64_t prev) {
    get().first_update_id = first;
    get().last_update_id = last;
    get().prev_update_id = prev;
    get().sequence = last;
  }
  std::vector<uint64_t> bytes;
};

// A ring, its writer and a feed with one BTCUSDT entry. The feed keeps the writer's address and
// the writer a plain pointer to the ring, so the member order matters: the feed is destroyed
// first, then the writer, then the ring.
struct Books {
  Books() : ring(make_msg_ring(std::size_t{1} << 22)) {
    writer.ring = ring.get();
    feed = std::make_unique<UsdmMdFeed>("bnu", kVenue, symbols(), &writer, false);
    feed->ops = depth_entry_ops();
    // book stays null if the entry is refused, which SyncedIntake later reports through ready().
    if (feed->add_entry(0, "BTCUSDT")) book = depth_entry(*feed, 0);
  }
  void drain() {
    while (ring->front() != nullptr) ring->pop();
  }
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
  std::unique_ptr<UsdmMdFeed> feed;
  UsdmDepthEntry* book = nullptr;
  Diff diff;
};

// Must be a power of two, because next() tests it with a mask: n_ & 8191 is 0 at 8192, 16384 and
// so on.
constexpr uint64_t kDrainEvery = 8192;  // diffs; the ring holds twice as many

// The feed's depth intake of a synced book's next diff: U = last u + 1, pu = last u.
class SyncedIntake {
 public:
  SyncedIntake() {
    if (b_.book == nullptr) return;
    entry_ = b_.feed->entry_of(0);
    // Brings the book into sync in the order a session does: session opened, snapshot at id 100,
    // then a diff from 95 to 105 that contains 100. Its last id is the 105 that last_ starts from,
    // so the two must be changed together.
    Diff snap;
    snap.set(100, 100, 0);
    snap.get().header.type = EventType::BookSnapshot;
    snap.get().header.flags = kBookFlagSnapshot;
    b_.book->session_opened(1);
    b_.book->apply_rest_snapshot(snap.get(), 1);
    // Warm-up: the first diff after the snapshot spans its id.
    b_.diff.set(95, 105, 94);
    b_.feed->intake(*entry_, b_.diff.raw(), 2);
    b_.drain();
    // Taken once the book is in sync; any later increase means the book asked for a new snapshot
    // during the run, which in_sequence() reports.
    requests_ = b_.book->snapshot_requests;
  }
  bool ready() const { return entry_ != nullptr; }
  // One diff; true when the ring is due a drain.
  bool next() {
    // Three ids per diff: after 105 comes first 106, last 108, prev 105, and last_ moves to 108. A
    // gap here would send the book out of its steady state and time something else.
    b_.diff.set(last_ + 1, last_ + 3, last_);
    last_ += 3;
    b_.feed->intake(*entry_, b_.diff.raw(), ++now_);
    return (++n_ & (kDrainEvery - 1)) == 0;
  }
  // The form for the paired run, which drains between blocks itself, so the hint that a drain is
  // due is dropped.
  bool operator()() {
    (void)next();
    return true;
  }
  void drain() { b_.drain(); }
  uint64_t fulls() const { return b_.writer.fulls.load(std::memory_order_relaxed); }
  // Checked after a run to show that the steady path was what got timed: still synced, the last
  // diff applied, no new snapshot requested and no failed apply.
  bool in_sequence() const {
    return b_.book->sync.state() == venues::binance::DepthState::Synced &&
           b_.book->sync.last_applied() == last_ && b_.book->snapshot_requests == requests_ &&
           !b_.book->apply_failed;
  }

 private:
  Books b_;
  UsdmMdFeed::Entry* entry_ = nullptr;
  uint64_t last_ = 105;
  int64_t now_ = 3;
  uint64_t n_ = 0;
  uint64_t requests_ = 0;
};

// A bare push of the same diff, its ids advanced the same way.
class RingPush {
 public:
  // Does the same id rewriting and counting as SyncedIntake::next, so that the difference between
  // the two is the feed's intake and not the upkeep of the diff.
  bool next() {
    b_.diff.set(last_ + 1, last_ + 3, last_);
    last_ += 3;
    benchmark::DoNotOptimize(b_.writer.push(&b_.diff.get()));
    return (++n_ & (kDrainEvery - 1)) == 0;
  }
  bool operator()() {
    (void)next();
    return true;
  }
  void drain() { b_.drain(); }
  uint64_t fulls() const { return b_.writer.fulls.load(std::memory_order_relaxed); }

 private:
  Books b_;
  uint64_t last_ = 105;
  uint64_t n_ = 0;
};

// The drain is left out of the time.
template <class Step>
void drained_outside(benchmark::State& state, Step& step) {
  // Allocations are counted across the pauses too, so an allocating drain would show in the figure
  // although its time does not.
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    if (step.next()) {
      state.PauseTiming();
      step.drain();
      state.ResumeTiming();
    }
  }
  allocs(state, before);
}

void BM_UsdmDepthSyncSteadyState(benchmark::State& state) {
  SyncedIntake step;
  if (!step.ready()) {
    state.SkipWithError("no book");
    return;
  }
  drained_outside(state, step);
  // The state is tested after the loop to keep the check out of the time; a book that lost its
  // place makes the whole result an error.
  if (!step.in_sequence()) state.SkipWithError("the book left the sequence");
}
BENCHMARK(BM_UsdmDepthSyncSteadyState);

void BM_UsdmRingPushBaseline(benchmark::State& state) {
  RingPush step;
  drained_outside(state, step);
}
BENCHMARK(BM_UsdmRingPushBaseline);

void BM_UsdmPairedDepthSync(benchmark::State& state) {
  SyncedIntake ours;
  if (!ours.ready()) {
    state.SkipWithError("no book");
    return;
  }
  // Each side has its own Books and therefore its own ring, so neither side's backlog can slow or
  // fill the other's.
  RingPush base;
  // Both rings drained after each pair of blocks, out of the time, as the plain benchmarks
  // pause for it: the consumer's pops are no part of either side's cost. A block is far
  // fewer diffs than a ring holds; fulls would show otherwise.
  quovix::bench::run_paired_counted(state, ours, base, quovix::bench::kPairedBlockNs, [&] {
    ours.drain();
    base.drain();
  });
  if (!ours.in_sequence()) state.SkipWithError("the book left the sequence");
  if (ours.fulls() != 0 || base.fulls() != 0) state.SkipWithError("a ring filled up");
}
BENCHMARK(BM_UsdmPairedDepthSync);

}  // namespace
