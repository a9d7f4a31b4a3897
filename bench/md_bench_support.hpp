#pragma once
// What the market-data reader benches share: a frame with the readable padding a received
// frame has behind it, the simdjson baselines (a DOM parse, or an On-Demand walk over the
// same padded bytes, each followed by the bench's own walk of the members its reader
// reads) and the memcpy floor.

#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "alloc_counter.hpp"
#include "paired_bench.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/decimal8.hpp"

namespace quovix::bench {

struct PaddedFrame {
  PaddedFrame(const std::string& t, std::size_t padding) : text(t), padding(padding) {
    text.append(padding, '\0');
  }
  std::size_t size() const { return text.size() - padding; }
  std::string text;
  std::size_t padding;
};

// A DOM string member as the readers read it: a price in 1e-8 units, or a quantity; -1
// when it is no string or does not read.
inline int64_t dom_text_value(simdjson::dom::element e, bool price) {
  std::string_view t;
  if (e.get_string().get(t) != simdjson::SUCCESS) return -1;
  if (price) {
    const ParsedValue p = venues::parse_fixed8(t);
    return p.ok ? p.value : -1;
  }
  const DecimalResult r = parse_decimal(t);
  return r.has_value ? r.value() : -1;
}

// walk(object) returns a figure of what it read, so that nothing is optimised away.
template <class Walk>
void dom_baseline(benchmark::State& state, const PaddedFrame& f, Walk walk) {
  namespace dom = simdjson::dom;
  dom::parser parser;
  dom::element root;
  if (parser.parse(f.text.data(), f.size(), false).get(root) != simdjson::SUCCESS ||
      !root.is_object()) {
    state.SkipWithError("frame refused");
  }
  const uint64_t before = allocations();
  for (auto _ : state) {
    dom::element e;
    dom::object o;
    if (parser.parse(f.text.data(), f.size(), false).get(e) != simdjson::SUCCESS ||
        e.get_object().get(o) != simdjson::SUCCESS) {
      state.SkipWithError("frame refused");
      break;
    }
    benchmark::DoNotOptimize(walk(o));
  }
  count_allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

// The On-Demand baseline: the frame iterated in place over the same padded bytes, and
// walk(document) reading the same members into the same figures as the reader does. A
// frame padded less than simdjson needs is refused, not copied.
template <class Walk>
void ondemand_baseline(benchmark::State& state, const PaddedFrame& f, Walk walk) {
  namespace od = simdjson::ondemand;
  od::parser parser;
  if (f.padding < simdjson::SIMDJSON_PADDING) state.SkipWithError("frame padded too little");
  {
    od::document warm;  // the parser's buffers are allocated by its first document
    (void)parser.iterate(f.text.data(), f.size(), f.text.size()).get(warm);
  }
  const uint64_t before = allocations();
  for (auto _ : state) {
    od::document doc;
    if (parser.iterate(f.text.data(), f.size(), f.text.size()).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("frame refused");
      break;
    }
    benchmark::DoNotOptimize(walk(doc));
  }
  count_allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

// The On-Demand walk reads the figure the DOM walk reads of the same frame (walks give -1
// for what they could not read), over bytes padded as simdjson needs: a baseline that
// read less than the reader would measure nothing.
template <class OdWalk, class DomWalk>
bool walks_agree(const PaddedFrame& f, OdWalk&& od_walk, DomWalk&& dom_walk) {
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  simdjson::dom::parser dom_parser;
  simdjson::dom::object o;
  if (f.padding < simdjson::SIMDJSON_PADDING ||
      parser.iterate(f.text.data(), f.size(), f.text.size()).get(doc) != simdjson::SUCCESS ||
      dom_parser.parse(f.text.data(), f.size(), false).get_object().get(o) !=
          simdjson::SUCCESS) {
    return false;
  }
  const int64_t figure = od_walk(doc);
  return figure >= 0 && figure == dom_walk(o);
}

inline constexpr const char* kWalksDisagree =
    "the On-Demand walk read other figures than the DOM";

// The On-Demand baseline once walks_agree.
template <class OdWalk, class DomWalk>
void checked_ondemand_baseline(benchmark::State& state, const PaddedFrame& f, OdWalk od_walk,
                               DomWalk dom_walk) {
  if (!walks_agree(f, od_walk, dom_walk)) {
    state.SkipWithError(kWalksDisagree);
    return;
  }
  ondemand_baseline(state, f, od_walk);
}

// The On-Demand baseline as a step of run_paired (paired_bench.hpp): one iteration of the
// frame in place and walk(document); false when the frame does not iterate.
template <class Walk>
class OnDemandStep {
 public:
  OnDemandStep(const PaddedFrame& f, Walk walk) : f_(f), walk_(walk) {
    simdjson::ondemand::document warm;  // the parser's buffers come with its first document
    (void)parser_.iterate(f_.text.data(), f_.size(), f_.text.size()).get(warm);
  }
  bool operator()() {
    simdjson::ondemand::document doc;
    if (parser_.iterate(f_.text.data(), f_.size(), f_.text.size()).get(doc) !=
        simdjson::SUCCESS) {
      return false;
    }
    benchmark::DoNotOptimize(walk_(doc));
    return true;
  }

 private:
  const PaddedFrame& f_;
  Walk walk_;
  simdjson::ondemand::parser parser_;
};

// Ours (a step reading f) beside the On-Demand walk of the same frame, timed in alternating
// blocks once the walk is seen to read what the DOM walk reads.
template <class Ours, class OdWalk, class DomWalk>
void paired_with_ondemand(benchmark::State& state, Ours& ours, const PaddedFrame& f,
                          OdWalk od_walk, DomWalk dom_walk) {
  if (!walks_agree(f, od_walk, dom_walk)) {
    state.SkipWithError(kWalksDisagree);
    return;
  }
  OnDemandStep<OdWalk> base(f, od_walk);
  run_paired(state, ours, base);
}

// Ours beside the On-Demand walk of the same frame, allocations counted
// (run_paired_counted), once the walk reads the frame: a figure of 0 or more.
template <class Ours, class OdWalk>
void paired_counted_with_ondemand(benchmark::State& state, Ours& ours, const PaddedFrame& f,
                                  OdWalk od_walk) {
  {
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (parser.iterate(f.text.data(), f.size(), f.text.size()).get(doc) !=
            simdjson::SUCCESS ||
        od_walk(doc) < 0) {
      state.SkipWithError("the On-Demand walk refused the frame");
      return;
    }
  }
  OnDemandStep<OdWalk> base(f, od_walk);
  run_paired_counted(state, ours, base);
}

// A step built from the frame's text (and called once, as its plain benchmark warms it)
// beside the On-Demand walk of the same bytes, allocations counted.
template <class Step, class OdWalk>
void paired_text_with_ondemand(benchmark::State& state, const std::string& text,
                               OdWalk od_walk) {
  Step ours(text);
  const PaddedFrame f(text, 64);
  (void)ours();
  paired_counted_with_ondemand(state, ours, f, od_walk);
}

// False, the benchmark skipped, when a step's warm-up call refuses its frame.
template <class Step>
bool warmed(benchmark::State& state, Step& step) {
  if (step.warm()) return true;
  state.SkipWithError("frame refused");
  return false;
}

// A step alone as a plain benchmark: allocs/op after its warm-up, and bytes a call.
template <class Step>
void run_alone_counted(benchmark::State& state, Step& step, std::size_t bytes) {
  const uint64_t before = allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  count_allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

inline void memcpy_floor(benchmark::State& state, const PaddedFrame& f) {
  std::string out(f.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), f.text.data(), f.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

}  // namespace quovix::bench
