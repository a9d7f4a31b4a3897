// The Gate md frame reader, each frame beside its baselines in one run: parse_md_frame on
// a futures.obu update of 5 levels, a futures.obu snapshot of 400 levels (200 a side) and
// a futures.trades frame of 20 trades, beside simdjson On-Demand walking the same padded
// bytes (the envelope and result members ours reads, texts through the same decimal
// readers) and beside simdjson's DOM parsing the same frame into the same figures, and
// beside a memcpy of the frame (the floor). Every reader is checked once to accept its
// frame; allocs/op counts operator new calls after the warm-up (ours must show 0). The
// BM_Paired* rows time ours and the On-Demand walk in alternating blocks of one benchmark,
// from the same steps as the separate rows.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "venues/gate/md_messages.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::gate;
namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// Builds three fixed frames as text and runs each through several readers that have to arrive at
// comparable figures. A reader is first tried once outside the timing, and a failure there skips
// the benchmark instead of timing an early exit. Our reader works through one rig shared by the
// whole process, while the simdjson walks take an instrument index of their own by reference,
// which must outlive the run. Walk results are folded into one number handed to the optimiser
// barrier, so no field's decoding can be dropped as unused. This venue number has to be the same
// in every insert and find, or the symbol lookup misses.
constexpr uint8_t kVenue = 6;

// Text with the receive buffer's readable bytes behind it (not white space: the reader
// must not count on them).
struct Padded {
  std::string bytes;
  std::size_t len;
  // The length is taken from the original text, so the filler added below is readable but not part
  // of the frame. The filler is a closing brace, so a reader that overran the end would meet JSON
  // syntax instead of harmless blanks.
  explicit Padded(const std::string& t) : bytes(t), len(t.size()) {
    bytes.append(kFramePadding, '}');
  }
};

// Expects a count taken after the first parse, so that buffers grown by that parse are not charged
// to the loop.
void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// ---- frames, as Gate sends them ----

std::string side(std::size_t n, double start, double step) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    char buf[64];
    std::snprintf(buf, sizeof buf, R"(["%.1f","%zu"])", start + step * double(i), 1 + i * 37 % 900);
    s += buf;
  }
  return s + "]";
}

// Three bids and two asks, with "U" four below "u". The members after "result" matter to the
// On-Demand walk, which reads the frame strictly forward.
std::string update5() {
  return R"({"channel":"futures.obu","result":{"t":1730000000123,"full":false,"s":"ob.BTC_USDT.400","U":2517661101,"u":2517661105,"b":)" +
         side(3, 68000.1, -0.1) + R"(,"a":)" + side(2, 68000.2, 0.1) +
         R"(},"time_ms":1730000000125,"event":"update"})";
}

// There is no "U" here and "full" is true, but "event" still says "update"; the event text alone
// does not tell a snapshot from an update. The 200 bids run from 68000.1 down to 67980.2.
std::string snapshot400() {
  return R"({"channel":"futures.obu","result":{"t":1730000000123,"full":true,"s":"ob.BTC_USDT.400","u":2517661105,"b":)" +
         side(200, 68000.1, -0.1) + R"(,"a":)" + side(200, 68000.2, 0.1) +
         R"(},"time_ms":1730000000125,"event":"update"})";
}

// Here the envelope comes before "result", unlike in the book frames. Every third size is
// negative: trade 0 has -1, trade 1 has 8, trade 3 has -22. Readers must therefore take the size
// as signed.
std::string trades20() {
  std::string s =
      R"({"time":1730000000,"time_ms":1730000000125,"channel":"futures.trades","event":"update","result":[)";
  for (int i = 0; i < 20; ++i) {
    if (i != 0) s += ',';
    char buf[192];
    std::snprintf(
        buf, sizeof buf,
        R"({"size":%s%d,"id":%d,"create_time":1730000000,"create_time_ms":1730000000%03d,"price":"68000.%d","contract":"BTC_USDT"})",
        i % 3 == 0 ? "-" : "", 1 + i * 7, 455001 + i, i * 5, i % 10);
    s += buf;
  }
  return s + "]}";
}

// The decoder keeps a pointer to the index beside it, so a copied or moved rig would still point
// into the old one. The index is declared first so that it exists before its address is handed
// over.
struct Rig {
  Rig() { (void)index.insert(kVenue, 0, "BTC_USDT"); }
  InstrumentIndex index;
  MdFrameDecoder decoder{&index, kVenue};
  FundingTables funding;
  alignas(64) uint8_t events[kEventBufferBytes];
};

// One parse of the frame into the rig's event buffer: ours' step, alone or paired.
struct OursStep {
  explicit OursStep(const std::string& text) : f(text) {}
  // Stricter than the timed call: besides the status it compares the payload kind and the event
  // count, so a frame read as something else is caught before any timing.
  bool accepts(uint8_t kind, uint32_t events) const {
    const GateDecodeResult r = parse_md_frame(rig->decoder, rig->funding, f.len, f.bytes.data(), 1,
                                              2, rig->events, sizeof rig->events);
    return r.status == kDecodeEvents && r.payload_kind == kind && r.count == events;
  }
  // Parses with the same arguments as the check above, but looks only at the status to keep the
  // timed work small. The barrier on the event buffer keeps its writes from being optimised away.
  bool operator()() {
    const GateDecodeResult r = parse_md_frame(rig->decoder, rig->funding, f.len, f.bytes.data(), 1,
                                              2, rig->events, sizeof rig->events);
    benchmark::DoNotOptimize(rig->events);
    return r.status == kDecodeEvents;
  }
  Rig* rig = shared_rig();
  Padded f;

  static Rig* shared_rig() {
    // Created on first use and kept until the process ends, so the raw pointer in every step stays
    // valid. Benchmarks running one after another reuse the same decoder, funding tables and event
    // buffer.
    static Rig* rig = new Rig;
    return rig;
  }
};

void ours(benchmark::State& state, const std::string& text, uint8_t kind, uint32_t events) {
  OursStep step(text);
  if (!step.accepts(kind, events)) {
    state.SkipWithError("the frame was not read");
    return;
  }
  // The byte count passed on is the frame's own length, without the padding, which keeps the
  // throughput comparable with the other readers.
  quovix::bench::run_alone_counted(state, step, step.f.len);
}

void BM_GateObuUpdate5(benchmark::State& s) { ours(s, update5(), kPayloadBookUpdate, 1); }
// A book frame counts as one event however many levels it has, whereas the trades frame must give
// one event for each trade, hence 20 below.
void BM_GateObuSnapshot400(benchmark::State& s) { ours(s, snapshot400(), kPayloadBookSnapshot, 1); }
void BM_GateTrades20(benchmark::State& s) { ours(s, trades20(), kPayloadTrades, 20); }
BENCHMARK(BM_GateObuUpdate5);
BENCHMARK(BM_GateObuSnapshot400);
BENCHMARK(BM_GateTrades20);

// ---- the DOM baseline: the same members into the same figures ----

int64_t dom_decimal(std::string_view t) {
  const DecimalResult r = parse_decimal(t);
  return r.has_value ? r.value() : -1;
}

// The read callback gets the document right after each parse and must not keep views from it,
// because the next parse reuses the parser's storage.
template <class Read>
void dom_frame(benchmark::State& state, const std::string& text, Read read) {
  dom::parser parser;
  const simdjson::padded_string padded(text);
  dom::element doc;
  // This untimed parse also lets the parser grow its buffers to the frame's size, so the loop
  // measures reuse and not first-time allocation.
  if (parser.parse(padded).get(doc) != SUCCESS || !read(doc)) {
    state.SkipWithError("the DOM reading failed");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    if (parser.parse(padded).get(doc) != SUCCESS || !read(doc)) {
      state.SkipWithError("the DOM reading failed");
      return;
    }
  }
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The count n runs on across calls: for the five-level update the bids fill entries 0 to 2 and the
// asks 3 and 4. Nothing here bounds it, so the array must have room for both sides together.
bool dom_levels(const dom::object& r, const char* key, BookLevel* out, uint32_t& n) {
  dom::array a;
  if (r[key].get_array().get(a) != SUCCESS) return false;
  for (dom::element l : a) {
    std::string_view px;
    std::string_view sz;
    if (l.at(0).get_string().get(px) != SUCCESS || l.at(1).get_string().get(sz) != SUCCESS) {
      return false;
    }
    out[n++] = BookLevel{dom_decimal(px), dom_decimal(sz)};
  }
  return true;
}

void dom_book(benchmark::State& state, const std::string& text) {
  // Static because two full sides make a large array for the stack; it is overwritten from the
  // start in each pass.
  static BookLevel levels[2 * kMaxSideLevels];
  InstrumentIndex index;
  (void)index.insert(kVenue, 0, "BTC_USDT");
  dom_frame(state, text, [&](const dom::element& doc) {
    dom::object r;
    std::string_view s;
    int64_t t = 0;
    uint64_t u = 0;
    if (doc["result"].get_object().get(r) != SUCCESS || r["s"].get_string().get(s) != SUCCESS ||
        r["t"].get_int64().get(t) != SUCCESS || r["u"].get_uint64().get(u) != SUCCESS) {
      return false;
    }
    uint64_t first = 0;
    // A frame without "U" covers a single id, so first falls back to "u": the snapshot gives
    // 2517661105, the update 2517661101.
    if (r["U"].get_uint64().get(first) != SUCCESS) first = u;
    uint32_t n = 0;
    if (!dom_levels(r, "b", levels, n) || !dom_levels(r, "a", levels, n)) return false;
    // Drops the leading "ob." and then cuts at the last dot, so "ob.BTC_USDT.400" becomes
    // "BTC_USDT". Searching from the right removes only the depth suffix.
    s.remove_prefix(3);
    const int32_t instrument = index.find(kVenue, s.substr(0, s.rfind('.')));
    benchmark::DoNotOptimize(levels);
    benchmark::DoNotOptimize(n + uint64_t(t) + first + uint64_t(instrument));
    // A negative index means the symbol is unknown, which counts as a failed read.
    return instrument >= 0;
  });
}

void BM_GateDomObuUpdate5(benchmark::State& s) { dom_book(s, update5()); }
void BM_GateDomObuSnapshot400(benchmark::State& s) { dom_book(s, snapshot400()); }
BENCHMARK(BM_GateDomObuUpdate5);
BENCHMARK(BM_GateDomObuSnapshot400);

void BM_GateDomTrades20(benchmark::State& state) {
  InstrumentIndex index;
  (void)index.insert(kVenue, 0, "BTC_USDT");
  // Only "result" is read here; unlike the On-Demand walk, this one does not look at the channel
  // or the event.
  dom_frame(state, trades20(), [&](const dom::element& doc) {
    dom::array a;
    if (doc["result"].get_array().get(a) != SUCCESS) return false;
    uint64_t sum = 0;
    for (dom::element e : a) {
      uint64_t id = 0;
      int64_t ms = 0;
      int64_t size = 0;
      std::string_view price;
      std::string_view contract;
      if (e["id"].get_uint64().get(id) != SUCCESS ||
          e["create_time_ms"].get_int64().get(ms) != SUCCESS ||
          e["size"].get_int64().get(size) != SUCCESS ||
          e["price"].get_string().get(price) != SUCCESS ||
          e["contract"].get_string().get(contract) != SUCCESS) {
        return false;
      }
      // The sign is dropped and the size scaled by 100000000 to eight decimals, so -22 adds
      // 2200000000. The sum has no meaning of its own; it only ties every decoded field to the
      // barrier below.
      sum += id + uint64_t(ms) + uint64_t(size < 0 ? -size : size) * 100'000'000u +
             uint64_t(dom_decimal(price)) + uint64_t(index.find(kVenue, contract));
    }
    benchmark::DoNotOptimize(sum);
    return true;
  });
}
BENCHMARK(BM_GateDomTrades20);

// ---- the On-Demand baseline: the same padded bytes, the same members into the same figures ----

// A walk returns 0 when it cannot read its frame, checked once before the timing.
template <class Walk>
void ondemand(benchmark::State& state, const std::string& text, Walk walk) {
  const quovix::bench::PaddedFrame f(text, kFramePadding);
  od::parser parser;
  od::document doc;
  // The third argument is the allocated length including padding. simdjson reads past the end of
  // the text and needs to know that those bytes exist.
  if (parser.iterate(f.text.data(), f.size(), f.text.size()).get(doc) != SUCCESS ||
      walk(doc) == 0) {
    state.SkipWithError("the On-Demand reading failed");
    return;
  }
  quovix::bench::ondemand_baseline(state, f, walk);
}

// A price or size text as our reader reads it: the plain form a word at a time (the
// parser's string buffer is padded behind it), anything else through parse_decimal.
int64_t od_decimal(std::string_view t) {
  int64_t v = 0;
  const char* const end = t.data() + t.size();
  // The fast reader counts only if it stopped exactly at the end of the text; stopping earlier
  // means something it does not handle, and the whole text is read again by the slower path.
  if (quovix::venues::json_text::plain_fixed8_padded(t.data(), end, v) == end) return v;
  return dom_decimal(t);
}

bool od_levels(od::value v, BookLevel* out, uint32_t& n) {
  od::array a;
  if (v.get_array().get(a) != SUCCESS) return false;
  for (auto l : a) {
    od::array pair;
    std::string_view px;
    std::string_view sz;
    if (l.get_array().get(pair) != SUCCESS) return false;
    // On-Demand values can be read only once and going forward, so price and size are taken by
    // stepping one iterator: price, advance, size.
    auto it = pair.begin();
    if ((*it).get_string().get(px) != SUCCESS) return false;
    ++it;
    if ((*it).get_string().get(sz) != SUCCESS) return false;
    out[n++] = BookLevel{od_decimal(px), od_decimal(sz)};
  }
  return true;
}

// Our reader also takes the envelope's "time_ms", "channel" and "event" and checks the last
// two as here; each find_field goes on from the last, so the walks ask in the frame's order.
bool od_envelope(std::string_view channel, std::string_view event, std::string_view want) {
  return channel == want && (event == "update" || event == "all");
}

// "U" is in updates only, so the result's members are read in one pass over them.
auto od_book_walk(const InstrumentIndex& index) {
  static BookLevel levels[2 * kMaxSideLevels];
  return [&index](od::document& doc) -> uint64_t {
    od::object r;
    std::string_view channel;
    std::string_view event;
    int64_t time_ms = 0;
    // "time_ms" and "event" cannot be asked for yet, because they follow "result" and finding them
    // now would skip past the object still to be read. The channel is kept as a view and judged at
    // the end.
    if (doc.find_field("channel").get_string().get(channel) != SUCCESS ||
        doc.find_field("result").get_object().get(r) != SUCCESS) {
      return 0;
    }
    std::string_view s;
    int64_t t = 0;
    uint64_t u = 0;
    uint64_t first = 0;
    bool full = false;
    bool have_first = false;
    bool have_s = false, have_t = false, have_u = false, have_full = false;
    uint32_t n = 0;
    for (auto member : r) {
      od::field fl;
      if (std::move(member).get(fl) != SUCCESS) return 0;
      // The key is compared in its raw form, without unescaping. The comparison is case-sensitive,
      // which keeps "u" and "U" apart.
      const simdjson::ondemand::raw_json_string key = fl.key();
      if (key == "b" || key == "a") {
        if (!od_levels(fl.value(), levels, n)) return 0;
      } else if (key == "s") {
        // A value of the wrong type leaves its flag false, so it is treated like an absent member
        // and rejected after the loop. For "U" the same outcome only triggers the fallback to "u".
        have_s = fl.value().get_string().get(s) == SUCCESS;
      } else if (key == "t") {
        have_t = fl.value().get_int64().get(t) == SUCCESS;
      } else if (key == "u") {
        have_u = fl.value().get_uint64().get(u) == SUCCESS;
      } else if (key == "U") {
        have_first = fl.value().get_uint64().get(first) == SUCCESS;
      } else if (key == "full") {
        have_full = fl.value().get_bool().get(full) == SUCCESS;
      }
    }
    if (!have_s || !have_t || !have_u || !have_full) return 0;
    if (doc.find_field("time_ms").get_int64().get(time_ms) != SUCCESS ||
        doc.find_field("event").get_string().get(event) != SUCCESS ||
        !od_envelope(channel, event, "futures.obu")) {
      return 0;
    }
    if (!have_first) first = u;
    s.remove_prefix(3);
    const int32_t instrument = index.find(kVenue, s.substr(0, s.rfind('.')));
    benchmark::DoNotOptimize(levels);
    // Zero is reserved for failure. A frame that was read cannot give it here, since the
    // timestamps alone make the sum positive: the update contributes 1730000000123 from "t" and
    // 1730000000125 from "time_ms".
    return instrument >= 0 ? n + uint64_t(t) + first + uint64_t(instrument) + full + uint64_t(time_ms)
                           : 0;
  };
}

InstrumentIndex btc_index() {
  InstrumentIndex index;
  (void)index.insert(kVenue, 0, "BTC_USDT");
  return index;
}

void od_book(benchmark::State& state, const std::string& text) {
  // Must stay a named local: the walk refers to it during the whole timed run.
  const InstrumentIndex index = btc_index();
  ondemand(state, text, od_book_walk(index));
}

void BM_GateOnDemandObuUpdate5(benchmark::State& s) { od_book(s, update5()); }
void BM_GateOnDemandObuSnapshot400(benchmark::State& s) { od_book(s, snapshot400()); }
BENCHMARK(BM_GateOnDemandObuUpdate5);
BENCHMARK(BM_GateOnDemandObuSnapshot400);

auto od_trades_walk(const InstrumentIndex& index) {
  return [&index](od::document& doc) -> uint64_t {
    od::array a;
    std::string_view channel;
    std::string_view event;
    int64_t time_ms = 0;
    // All four lookups follow the frame's order, and the envelope is judged before "result" is
    // opened, so a frame of another channel is turned away without touching its trades.
    if (doc.find_field("time_ms").get_int64().get(time_ms) != SUCCESS ||
        doc.find_field("channel").get_string().get(channel) != SUCCESS ||
        doc.find_field("event").get_string().get(event) != SUCCESS ||
        !od_envelope(channel, event, "futures.trades") ||
        doc.find_field("result").get_array().get(a) != SUCCESS) {
      return 0;
    }
    // Starting from the envelope's time keeps a successful result away from zero, which would read
    // as failure.
    uint64_t sum = uint64_t(time_ms);
    for (auto e : a) {
      od::object t;
      uint64_t id = 0;
      int64_t ms = 0;
      int64_t size = 0;
      std::string_view price;
      std::string_view contract;
      // The lookups follow the member order written by trades20. find_field does not go back, so
      // asking for "price" before "id" would make the later lookup fail. Members not asked for,
      // such as "create_time", are skipped.
      if (e.get_object().get(t) != SUCCESS || t.find_field("size").get_int64().get(size) != SUCCESS ||
          t.find_field("id").get_uint64().get(id) != SUCCESS ||
          t.find_field("create_time_ms").get_int64().get(ms) != SUCCESS ||
          t.find_field("price").get_string().get(price) != SUCCESS ||
          t.find_field("contract").get_string().get(contract) != SUCCESS) {
        return 0;
      }
      sum += id + uint64_t(ms) + uint64_t(size < 0 ? -size : size) * 100'000'000u +
             uint64_t(od_decimal(price)) + uint64_t(index.find(kVenue, contract));
    }
    return sum;
  };
}

void BM_GateOnDemandTrades20(benchmark::State& state) {
  const InstrumentIndex index = btc_index();
  ondemand(state, trades20(), od_trades_walk(index));
}
BENCHMARK(BM_GateOnDemandTrades20);

// ---- ours and the On-Demand baseline timed in alternating blocks (paired_bench.hpp) ----

template <class Walk>
void paired(benchmark::State& state, const std::string& text, uint8_t kind, uint32_t events,
            Walk walk) {
  // Each side gets its own padded copy of the same text, and both must pass their check before
  // either is timed, so the comparison cannot pit a real read against an early return.
  OursStep step(text);
  const quovix::bench::PaddedFrame f(text, kFramePadding);
  od::parser parser;
  od::document doc;
  if (!step.accepts(kind, events)) {
    state.SkipWithError("the frame was not read");
    return;
  }
  // The padding is tested first, so parsing is not attempted on a buffer with too few readable
  // bytes behind the text.
  if (f.padding < simdjson::SIMDJSON_PADDING ||
      parser.iterate(f.text.data(), f.size(), f.text.size()).get(doc) != SUCCESS ||
      walk(doc) == 0) {
    state.SkipWithError("the On-Demand reading failed");
    return;
  }
  // The step is built from the local frame and walk, so both have to stay alive until run_paired
  // returns.
  quovix::bench::OnDemandStep<Walk> base(f, walk);
  quovix::bench::run_paired(state, step, base);
}

void BM_PairedGateObuUpdate5(benchmark::State& s) {
  const InstrumentIndex index = btc_index();
  // Same frame, payload kind and event count as the separate update row, so both forms accept
  // exactly the same reading.
  paired(s, update5(), kPayloadBookUpdate, 1, od_book_walk(index));
}
void BM_PairedGateObuSnapshot400(benchmark::State& s) {
  const InstrumentIndex index = btc_index();
  paired(s, snapshot400(), kPayloadBookSnapshot, 1, od_book_walk(index));
}
void BM_PairedGateTrades20(benchmark::State& s) {
  const InstrumentIndex index = btc_index();
  paired(s, trades20(), kPayloadTrades, 20, od_trades_walk(index));
}
BENCHMARK(BM_PairedGateObuUpdate5);
BENCHMARK(BM_PairedGateObuSnapshot400);
BENCHMARK(BM_PairedGateTrades20);

// ---- the floor ----

void copy_floor(benchmark::State& state, const std::string& text) {
  // The target is allocated once before the loop, leaving only the copy in the timing.
  std::vector<char> to(text.size());
  for (auto _ : state) {
    std::memcpy(to.data(), text.data(), text.size());
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy or merge
    // repeated ones.
    benchmark::ClobberMemory();
  }
  // Counts the unpadded length as the readers do, so bytes per second can be compared directly
  // with theirs.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_GateMemcpyObuUpdate5(benchmark::State& s) { copy_floor(s, update5()); }
void BM_GateMemcpyObuSnapshot400(benchmark::State& s) { copy_floor(s, snapshot400()); }
void BM_GateMemcpyTrades20(benchmark::State& s) { copy_floor(s, trades20()); }
BENCHMARK(BM_GateMemcpyObuUpdate5);
BENCHMARK(BM_GateMemcpyObuSnapshot400);
BENCHMARK(BM_GateMemcpyTrades20);

}  // namespace
