// The Hyperliquid md frame reader, each frame beside its baselines in one run:
// parse_md_frame on an l2Book of 20 levels a side and on a trades frame of 30 trades, as
// the connection reads them (the text path) and with the parser alone (simdjson
// On-Demand, the fallback: the *OnDemand* rows), beside a simdjson On-Demand walk of the
// same padded frame (the *OnDemandBaseline* rows) and simdjson's DOM parsing it, each
// reading the same members into the same figures (texts through the same decimal readers,
// coins through the same lookup), and beside a memcpy of the frame (the floor). Every reader is
// checked once to accept its frame; allocs/op counts operator new calls after the warm-up
// (ours must show 0). The BM_Paired* rows time ours (the text path) and the On-Demand walk
// in alternating blocks of one benchmark, from the same steps as the separate rows.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/hyperliquid/md_messages.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::hyperliquid;
namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The same number is used to insert the coin in Rig and to build its decoder, so the decoder's
// lookup asks under the venue the coin was stored for.
constexpr uint8_t kVenue = 6;

void allocs(benchmark::State& state, uint64_t before) { quovix::bench::count_allocs(state, before); }

// ---- frames, as Hyperliquid sends them ----

std::string side(std::size_t n, double start, double step) {
  // Writes one side as a JSON array of n levels, with prices stepping from start. The product and
  // the remainder bind before the 1 is added: level 0 has size 0.00037, level 1 has 0.00037 * 38 =
  // 0.01406, and level 19 has 0.00037 * 704 = 0.26048.
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    char buf[96];
    std::snprintf(buf, sizeof buf, R"({"px":"%.1f","sz":"%.5f","n":%zu})", start + step * double(i),
                  0.00037 * double(1 + i * 37 % 900), 1 + i % 7);
    s += buf;
  }
  return s + "]";
}

std::string book20() {
  return R"({"channel":"l2Book","data":{"coin":"BTC","time":1730000000123,"levels":[)" +
         side(20, 68000.0, -1.0) + "," + side(20, 68001.0, 1.0) + "]}}";
}

// Values vary with i so that no two trades are alike: trade 29 has side B, price 68000.9, size
// 0.01173 and time 1730000000145. Every third trade, starting with the first, is on side A, which
// gives 10 of the 30.
std::string trades30() {
  std::string s = R"({"channel":"trades","data":[)";
  for (int i = 0; i < 30; ++i) {
    if (i != 0) s += ',';
    // One trade takes 274 characters here, so it fits with its terminator. snprintf would cut a
    // longer one short and leave broken JSON, so widen this buffer when adding members.
    char buf[320];
    std::snprintf(
        buf, sizeof buf,
        R"({"coin":"BTC","side":"%s","px":"68000.%d","sz":"0.%05d","time":1730000000%03d,"hash":"0x%064x","tid":%lld,"users":["0x%040x","0x%040x"]})",
        i % 3 == 0 ? "A" : "B", i % 10, 100 + i * 37, i * 5, 0xabc00 + i, 293710448001234LL + i,
        0x1111 + i, 0x2222 + i);
    s += buf;
  }
  return s + "]}";
}

// index is declared before decoder because the decoder is given its address. The constructor body
// runs after both are built, so BTC is inserted once the decoder already exists.
struct Rig {
  Rig() { (void)index.insert(kVenue, 0, "BTC"); }
  InstrumentIndex index;
  MdFrameDecoder decoder{&index, kVenue, ""};
  alignas(64) uint8_t events[kEventBufferBytes];
};

// Built on the first call and never deleted, so the pointer stays valid until the process exits.
// Every OursStep works on this one decoder and event buffer.
Rig* shared_rig() {
  static Rig* rig = new Rig;
  return rig;
}

// One parse of the frame into the rig's event buffer: ours' step, alone or paired.
struct OursStep {
  // rig is declared before f and has its own initializer, so it is set by the time this body runs.
  // The flag is written to the shared decoder and holds until another step is built; two live
  // steps with different paths would both run with the later setting.
  OursStep(const std::string& text, bool text_path) : f(text) {
    rig->decoder.text_path = text_path;
  }
  // Stricter than the timed call: besides the status it compares the payload kind and the event
  // count, so a frame read only in part is rejected before any timing.
  bool accepts(uint8_t payload, uint32_t events) {
    const HyperliquidDecodeResult r =
        parse_md_frame(rig->decoder, f.size(), f.data(), 1, 2, rig->events, sizeof rig->events);
    return r.status == kDecodeEvents && r.payload == payload && r.count == events;
  }
  // Each call starts again at the front of the same buffer and overwrites the last result.
  // DoNotOptimize on the buffer keeps the event writes from being dropped as unused.
  bool operator()() {
    const HyperliquidDecodeResult r =
        parse_md_frame(rig->decoder, f.size(), f.data(), 1, 2, rig->events, sizeof rig->events);
    benchmark::DoNotOptimize(rig->events);
    return r.status == kDecodeEvents;
  }
  Rig* rig = shared_rig();
  // Its 64 zero bytes stand for the receive buffer's padding.
  const simdjson::padded_string f;
  // Stops the build if the frame reader ever needs more readable bytes past the frame's end than
  // simdjson's padding supplies.
  static_assert(simdjson::SIMDJSON_PADDING >= kFramePadding);
};

void ours(benchmark::State& state, const std::string& text, bool text_path, uint8_t payload,
          uint32_t events) {
  // The step copies the text into its padded buffer here, outside the timed loop and before the
  // allocation count is taken.
  OursStep step(text, text_path);
  // This also serves as the warm-up parse: whatever the decoder allocates on its first frame falls
  // before the counter is read.
  if (!step.accepts(payload, events)) {
    state.SkipWithError("the frame was not read");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.f.size()));
}

// The expected counts differ in kind: a whole book of 40 levels is one event, while a trades frame
// gives one event per trade.
void BM_HlL2Book20(benchmark::State& s) { ours(s, book20(), true, kPayloadBook, 1); }
void BM_HlTrades30(benchmark::State& s) { ours(s, trades30(), true, kPayloadTrades, 30); }
void BM_HlOnDemandL2Book20(benchmark::State& s) { ours(s, book20(), false, kPayloadBook, 1); }
void BM_HlOnDemandTrades30(benchmark::State& s) { ours(s, trades30(), false, kPayloadTrades, 30); }
BENCHMARK(BM_HlL2Book20);
BENCHMARK(BM_HlTrades30);
BENCHMARK(BM_HlOnDemandL2Book20);
BENCHMARK(BM_HlOnDemandTrades30);

// ---- the DOM baseline: the same members into the same figures ----

template <class Read>
void dom_frame(benchmark::State& state, const std::string& text, Read read) {
  // One parser serves all iterations, so the buffers grown by the checking parse below are reused
  // in the timed ones. Each parse invalidates the document before it, so read must not keep views
  // between calls.
  dom::parser parser;
  const simdjson::padded_string padded(text);
  dom::element doc;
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

// Members are looked up by key, so their order in the object does not matter here. out is written
// even when a number fails to parse; use it only when the result is true.
bool dom_level(dom::element l, BookLevel& out) {
  std::string_view px;
  std::string_view sz;
  if (l["px"].get_string().get(px) != SUCCESS || l["sz"].get_string().get(sz) != SUCCESS) {
    return false;
  }
  const DecimalResult p = parse_decimal(px);
  const DecimalResult q = parse_decimal_rounded(sz);
  out = BookLevel{p.value(), q.value()};
  return p.has_value && q.has_value;
}

void BM_HlDomL2Book20(benchmark::State& state) {
  static BookLevel levels[2 * kMaxSideLevels];
  Rig rig;
  dom_frame(state, book20(), [&](const dom::element& doc) {
    std::string_view channel;
    dom::object data;
    std::string_view coin;
    int64_t time = 0;
    dom::array sides;
    if (doc["channel"].get_string().get(channel) != SUCCESS || channel != "l2Book" ||
        doc["data"].get_object().get(data) != SUCCESS ||
        data["coin"].get_string().get(coin) != SUCCESS ||
        data["time"].get_int64().get(time) != SUCCESS ||
        data["levels"].get_array().get(sides) != SUCCESS) {
      return false;
    }
    // n runs on across both sides, so they lie back to back: the first fills levels 0 to 19 and
    // the second 20 to 39.
    uint32_t n = 0;
    for (dom::element s : sides) {
      dom::array a;
      if (s.get_array().get(a) != SUCCESS) return false;
      for (dom::element l : a) {
        if (!dom_level(l, levels[n++])) return false;
      }
    }
    const uint32_t instrument = rig.decoder.lookup.find(coin);
    benchmark::DoNotOptimize(levels);
    // Folding the count, time and instrument into one used value keeps the compiler from removing
    // the reads that produced them.
    benchmark::DoNotOptimize(n + uint64_t(time) + instrument);
    return instrument != kNoInstrumentIndex;
  });
}
BENCHMARK(BM_HlDomL2Book20);

void BM_HlDomTrades30(benchmark::State& state) {
  Rig rig;
  dom_frame(state, trades30(), [&](const dom::element& doc) {
    std::string_view channel;
    dom::array a;
    if (doc["channel"].get_string().get(channel) != SUCCESS || channel != "trades" ||
        doc["data"].get_array().get(a) != SUCCESS) {
      return false;
    }
    uint64_t sum = 0;
    for (dom::element e : a) {
      std::string_view coin;
      std::string_view side;
      std::string_view px;
      std::string_view sz;
      int64_t time = 0;
      uint64_t tid = 0;
      if (e["coin"].get_string().get(coin) != SUCCESS ||
          e["side"].get_string().get(side) != SUCCESS || e["px"].get_string().get(px) != SUCCESS ||
          e["sz"].get_string().get(sz) != SUCCESS || e["time"].get_int64().get(time) != SUCCESS ||
          e["tid"].get_uint64().get(tid) != SUCCESS) {
        return false;
      }
      const DecimalResult p = parse_decimal(px);
      const DecimalResult q = parse_decimal_rounded(sz);
      if (!p.has_value || !q.has_value) return false;
      // The sum has no meaning of its own; it makes every member read count towards a used result.
      // It is unsigned, so an overflow merely wraps.
      sum += tid + uint64_t(time) + uint64_t(p.value()) + uint64_t(q.value()) +
             (side == "A" ? 1u : 0u) + rig.decoder.lookup.find(coin);
    }
    benchmark::DoNotOptimize(sum);
    return true;
  });
}
BENCHMARK(BM_HlDomTrades30);

// ---- the On-Demand baseline: the same members into the same figures, each object's
// members found in the order the venue writes them ----

bool od_level(od::object l, BookLevel& out) {
  // find_field only searches forward from the current position, so px must be asked for before sz,
  // as side() writes them. Swapping the two calls would make the second one fail.
  std::string_view px;
  std::string_view sz;
  if (l.find_field("px").get_string().get(px) != SUCCESS ||
      l.find_field("sz").get_string().get(sz) != SUCCESS) {
    return false;
  }
  const DecimalResult p = parse_decimal(px);
  const DecimalResult q = parse_decimal_rounded(sz);
  out = BookLevel{p.value(), q.value()};
  return p.has_value && q.has_value;
}

// A walk returns -1 when it cannot read its frame, checked once before the timing.
template <class Walk>
bool od_reads(const quovix::bench::PaddedFrame& f, Walk& walk) {
  // iterate takes the frame's length and then the buffer's full capacity, padding included. An
  // On-Demand document is read once, front to back, so each walk needs a fresh iterate.
  od::parser parser;
  od::document doc;
  return parser.iterate(f.text.data(), f.size(), f.text.size()).get(doc) == SUCCESS &&
         walk(doc) >= 0;
}

template <class Walk>
void od_frame(benchmark::State& state, const std::string& text, Walk walk) {
  const quovix::bench::PaddedFrame f(text, kFramePadding);
  // The walk is tried once with a parser of its own, so an unreadable frame is reported as an
  // error instead of being timed.
  if (!od_reads(f, walk)) {
    state.SkipWithError("the On-Demand reading failed");
    return;
  }
  quovix::bench::ondemand_baseline(state, f, walk);
}

auto od_book_walk(const Rig& rig) {
  // Static, so the array outlives this function and the returned lambda can use it without a
  // capture. The rig is captured by reference and must outlive the walk.
  static BookLevel levels[2 * kMaxSideLevels];
  return [&rig](od::document& doc) -> int64_t {
    od::object root;
    std::string_view channel;
    od::object data;
    std::string_view coin;
    int64_t time = 0;
    od::array sides;
    // The chain stops at the first failure, and its order is the frame's order: channel, data,
    // coin, time, levels. Moving a member ahead of one written before it would break the forward
    // search.
    if (doc.get_object().get(root) != SUCCESS ||
        root.find_field("channel").get_string().get(channel) != SUCCESS || channel != "l2Book" ||
        root.find_field("data").get_object().get(data) != SUCCESS ||
        data.find_field("coin").get_string().get(coin) != SUCCESS ||
        data.find_field("time").get_int64().get(time) != SUCCESS ||
        data.find_field("levels").get_array().get(sides) != SUCCESS) {
      return -1;
    }
    uint32_t n = 0;
    for (auto s : sides) {
      od::array a;
      if (s.get_array().get(a) != SUCCESS) return -1;
      for (auto l : a) {
        od::object lo;
        // The full-array test comes first, so with no room left the walk fails before n++ can
        // index past the end.
        if (n == 2 * kMaxSideLevels || l.get_object().get(lo) != SUCCESS ||
            !od_level(lo, levels[n++])) {
          return -1;
        }
      }
    }
    const uint32_t instrument = rig.decoder.lookup.find(coin);
    benchmark::DoNotOptimize(levels);
    if (instrument == kNoInstrumentIndex) return -1;
    // For book20 this is 40 + 1730000000123 plus the instrument index, far from the negative range
    // that marks a failure.
    return int64_t(n + uint64_t(time) + instrument);
  };
}

void BM_HlOnDemandBaselineL2Book20(benchmark::State& state) {
  Rig rig;
  od_frame(state, book20(), od_book_walk(rig));
}
BENCHMARK(BM_HlOnDemandBaselineL2Book20);

auto od_trades_walk(const Rig& rig) {
  return [&rig](od::document& doc) -> int64_t {
    od::object root;
    std::string_view channel;
    od::array a;
    if (doc.get_object().get(root) != SUCCESS ||
        root.find_field("channel").get_string().get(channel) != SUCCESS || channel != "trades" ||
        root.find_field("data").get_array().get(a) != SUCCESS) {
      return -1;
    }
    uint64_t sum = 0;
    // Trades are decoded as the loop reaches them, so each must be read before the next step. The
    // hash between time and tid is passed over by the search for tid, and users is skipped on
    // moving to the next trade.
    for (auto t : a) {
      od::object e;
      std::string_view coin;
      std::string_view side;
      std::string_view px;
      std::string_view sz;
      int64_t time = 0;
      uint64_t tid = 0;
      if (t.get_object().get(e) != SUCCESS ||
          e.find_field("coin").get_string().get(coin) != SUCCESS ||
          e.find_field("side").get_string().get(side) != SUCCESS ||
          e.find_field("px").get_string().get(px) != SUCCESS ||
          e.find_field("sz").get_string().get(sz) != SUCCESS ||
          e.find_field("time").get_int64().get(time) != SUCCESS ||
          e.find_field("tid").get_uint64().get(tid) != SUCCESS) {
        return -1;
      }
      const DecimalResult p = parse_decimal(px);
      const DecimalResult q = parse_decimal_rounded(sz);
      if (!p.has_value || !q.has_value) return -1;
      sum += tid + uint64_t(time) + uint64_t(p.value()) + uint64_t(q.value()) +
             (side == "A" ? 1u : 0u) + rig.decoder.lookup.find(coin);
    }
    // The wrapped sum may have its top bit set and would then come out negative, which od_reads
    // takes for a failed walk. Clearing that bit keeps every successful result at zero or above.
    return int64_t(sum & 0x7FFFFFFFFFFFFFFF);
  };
}

void BM_HlOnDemandBaselineTrades30(benchmark::State& state) {
  Rig rig;
  od_frame(state, trades30(), od_trades_walk(rig));
}
BENCHMARK(BM_HlOnDemandBaselineTrades30);

// ---- ours and the On-Demand baseline timed in alternating blocks (paired_bench.hpp) ----

template <class Walk>
void paired(benchmark::State& state, const std::string& text, uint8_t payload, uint32_t events,
            Walk walk) {
  OursStep step(text, true);
  const quovix::bench::PaddedFrame f(text, kFramePadding);
  // Both sides must prove they read the frame before any block is timed, since a reader that gave
  // up early would look fast.
  if (!step.accepts(payload, events)) {
    state.SkipWithError("the frame was not read");
    return;
  }
  if (!od_reads(f, walk)) {
    state.SkipWithError("the On-Demand reading failed");
    return;
  }
  // The base step is given the frame and walk declared above, which stay alive until run_paired
  // returns.
  quovix::bench::OnDemandStep<Walk> base(f, walk);
  quovix::bench::run_paired(state, step, base);
}

// This rig only serves the baseline's coin lookup; our step uses the shared one. Both hold the
// same single coin.
void BM_PairedHlL2Book20(benchmark::State& s) {
  Rig rig;
  paired(s, book20(), kPayloadBook, 1, od_book_walk(rig));
}
void BM_PairedHlTrades30(benchmark::State& s) {
  Rig rig;
  paired(s, trades30(), kPayloadTrades, 30, od_trades_walk(rig));
}
BENCHMARK(BM_PairedHlL2Book20);
BENCHMARK(BM_PairedHlTrades30);

// ---- the floor ----

void copy_floor(benchmark::State& state, const std::string& text) {
  // The target is allocated once, outside the loop, so only the copy is timed.
  std::vector<char> to(text.size());
  for (auto _ : state) {
    std::memcpy(to.data(), text.data(), text.size());
    benchmark::DoNotOptimize(to.data());
    // Together with DoNotOptimize on the pointer, this makes the compiler treat the copied bytes
    // as read, so the repeated memcpy cannot be removed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_HlMemcpyL2Book20(benchmark::State& s) { copy_floor(s, book20()); }
void BM_HlMemcpyTrades30(benchmark::State& s) { copy_floor(s, trades30()); }
BENCHMARK(BM_HlMemcpyL2Book20);
BENCHMARK(BM_HlMemcpyTrades30);

}  // namespace
