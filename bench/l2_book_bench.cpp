// Level-2 apply cost by depth (10, 100, 256 levels a side), by where the updates land
// (within the 16 best levels or beyond them) and by their kind (quantity changes, or deletes
// and re-inserts), against two books applying the same events with the same 256-level
// limit: a sorted std::vector per side (the strong alternative, checked once to end the
// stream with ours' levels) and a std::map per side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "paired_bench.hpp"
#include "quovix/core/l2_book.hpp"

namespace {

using quovix::BookEvent;
using quovix::BookLevel;

constexpr int64_t kOne = 100000000;
// Long enough that the branch predictor cannot learn the replayed sequence: with 1,024
// events the map's compare branches were predicted from the repeating history and it ran at
// a speed no live feed would give it (its time grew four-fold from 1,024 to 8,192 events,
// the branch-free book's did not). A power of two; 3 MiB of events, read in order.
constexpr std::size_t kEvents = 16384;

struct alignas(64) Slot {
  uint8_t bytes[192];  // room for four levels
};

struct Workload {
  std::vector<Slot> snapshot;
  std::vector<Slot> updates;
};

void write(Slot* out, uint8_t flags, const BookLevel* bids, uint32_t nb, const BookLevel* asks,
           uint32_t na, uint64_t seq) {
  BookEvent head{};
  head.header.type =
      (flags & quovix::kBookFlagSnapshot) != 0 ? quovix::EventType::BookSnapshot
                                               : quovix::EventType::BookUpdate;
  head.header.flags = flags;
  head.exchange_ns = static_cast<int64_t>(seq) + 1;
  head.last_update_id = seq;
  quovix::write_book_event(out, head, bids, nb, asks, na);
}

// Each update touches two bids and two asks at existing prices, so the depth stays put.
// Quantity changes are most of a real feed; with churn each level is instead deleted and
// put back, so the removal and the insertion both move the levels behind it.
Workload make_workload(int depth, bool deep, bool churn) {
  Workload w;
  std::vector<BookLevel> bids, asks;
  for (int i = 0; i < depth; ++i) {
    bids.push_back({(10000 - i) * kOne, kOne});
    asks.push_back({(10001 + i) * kOne, kOne});
  }
  const std::size_t snap_len = quovix::book_event_length(static_cast<uint32_t>(2 * depth));
  w.snapshot.resize(snap_len / sizeof(Slot) + 1);
  write(w.snapshot.data(), quovix::kBookFlagSnapshot, bids.data(),
        static_cast<uint32_t>(bids.size()), asks.data(), static_cast<uint32_t>(asks.size()), 1);
  std::mt19937 rng(7);
  const int top = depth < 16 ? depth : 16;
  w.updates.resize(kEvents);
  for (std::size_t k = 0; k < kEvents; ++k) {
    const int from = deep && depth > 16 ? 16 : 0;
    const int span = deep && depth > 16 ? depth - 16 : top;
    auto pick = [&] { return from + static_cast<int>(rng() % static_cast<unsigned>(span)); };
    const int64_t q = static_cast<int64_t>(rng() % 50 + 1) * kOne;
    const int64_t bp = (10000 - pick()) * kOne;
    const int64_t ap = (10001 + pick()) * kOne;
    if (churn) {
      const BookLevel b[2] = {{bp, 0}, {bp, q}};
      const BookLevel a[2] = {{ap, 0}, {ap, q}};
      write(&w.updates[k], 0, b, 2, a, 2, k + 2);
    } else {
      const int64_t bp2 = (10000 - pick()) * kOne;
      const int64_t ap2 = (10001 + pick()) * kOne;
      const BookLevel b[2] = {{bp, q}, {bp2, q + 1}};
      const BookLevel a[2] = {{ap, q}, {ap2, q + 1}};
      write(&w.updates[k], 0, b, 2, a, 2, k + 2);
    }
  }
  return w;
}

// Built once per argument set and shared by both books.
const Workload& workload(const benchmark::State& state) {
  static std::map<std::array<int64_t, 3>, Workload> cache;
  const std::array<int64_t, 3> key{state.range(0), state.range(1), state.range(2)};
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, make_workload(static_cast<int>(key[0]), key[1] != 0, key[2] != 0))
             .first;
  }
  return it->second;
}

const BookEvent& event_at(const std::vector<Slot>& v, std::size_t i) {
  return *reinterpret_cast<const BookEvent*>(v[i].bytes);
}

// The straightforward alternative: one ordered map per side.
struct MapBook {
  std::map<int64_t, int64_t, std::greater<>> bids;  // best first
  std::map<int64_t, int64_t> asks;                  // best first
  uint64_t sequence = 0;

  template <class Side>
  static void place(Side& side, int64_t p, int64_t q) {
    if (q == 0) {
      side.erase(p);
      return;
    }
    auto [it, inserted] = side.try_emplace(p, q);
    if (!inserted) {
      it->second = q;
      return;
    }
    if (side.size() > quovix::kL2MaxLevels) side.erase(std::prev(side.end()));
  }

  void apply(const BookEvent& e) {
    if ((e.header.flags & quovix::kBookFlagSnapshot) != 0) {
      bids.clear();
      asks.clear();
    }
    const BookLevel* b = quovix::book_event_bids(e);
    const BookLevel* a = quovix::book_event_asks(e);
    for (uint32_t i = 0; i < e.bid_count; ++i) place(bids, b[i].price, b[i].qty);
    for (uint32_t i = 0; i < e.ask_count; ++i) place(asks, a[i].price, a[i].qty);
    sequence = e.last_update_id;
  }
};

// A sorted vector per side, reserved up front and ordered best last as ours is, so the
// updates near the top move only the few levels above them.
struct FlatVectorBook {
  std::vector<BookLevel> bids;  // ascending prices, best last
  std::vector<BookLevel> asks;  // descending prices, best last
  uint64_t sequence = 0;

  FlatVectorBook() {
    bids.reserve(quovix::kL2MaxLevels + 1);
    asks.reserve(quovix::kL2MaxLevels + 1);
  }

  // worse(a, b): a ranks below b on the side.
  template <class Worse>
  static void place(std::vector<BookLevel>& side, Worse worse, int64_t p, int64_t q) {
    auto it = std::lower_bound(side.begin(), side.end(), p,
                               [&](const BookLevel& l, int64_t x) { return worse(l.price, x); });
    if (it != side.end() && it->price == p) {
      if (q == 0) {
        side.erase(it);
      } else {
        it->qty = q;
      }
      return;
    }
    if (q == 0) return;
    side.insert(it, BookLevel{p, q});
    if (side.size() > quovix::kL2MaxLevels) side.erase(side.begin());
  }

  void apply(const BookEvent& e) {
    if ((e.header.flags & quovix::kBookFlagSnapshot) != 0) {
      bids.clear();
      asks.clear();
    }
    const BookLevel* b = quovix::book_event_bids(e);
    const BookLevel* a = quovix::book_event_asks(e);
    for (uint32_t i = 0; i < e.bid_count; ++i) place(bids, std::less<>(), b[i].price, b[i].qty);
    for (uint32_t i = 0; i < e.ask_count; ++i) {
      place(asks, std::greater<>(), a[i].price, a[i].qty);
    }
    sequence = e.last_update_id;
  }
};

bool same_levels(const quovix::L2Side& ours, const std::vector<BookLevel>& theirs) {
  if (ours.count != theirs.size()) return false;
  for (uint32_t i = 0; i < ours.count; ++i) {
    if (ours.levels[i].price != theirs[i].price || ours.levels[i].qty != theirs[i].qty) {
      return false;
    }
  }
  return true;
}

// Whether the vector book ends the whole stream with ours' levels and sequence.
bool flat_book_agrees(const Workload& w) {
  auto ours = std::make_unique<quovix::L2Book>();
  std::memset(ours.get(), 0, sizeof(quovix::L2Book));
  FlatVectorBook theirs;
  ours->apply(event_at(w.snapshot, 0));
  theirs.apply(event_at(w.snapshot, 0));
  for (std::size_t i = 0; i < kEvents; ++i) {
    ours->apply(event_at(w.updates, i));
    theirs.apply(event_at(w.updates, i));
  }
  return same_levels(ours->bids, theirs.bids) && same_levels(ours->asks, theirs.asks) &&
         ours->sequence == theirs.sequence;
}

// One update a call, each book walking the shared stream at its own position from the
// snapshot on: the separate benchmarks and the paired one run the same steps.
struct L2Step {
  const Workload* w;
  std::unique_ptr<quovix::L2Book> book = std::make_unique<quovix::L2Book>();
  std::size_t i = 0;

  explicit L2Step(const Workload& work) : w(&work) {
    std::memset(book.get(), 0, sizeof(quovix::L2Book));
    book->apply(event_at(w->snapshot, 0));
  }
  bool operator()() {
    const bool ok = book->apply(event_at(w->updates, i));
    i = (i + 1) & (kEvents - 1);
    benchmark::DoNotOptimize(book->bids.count);
    return ok;
  }
};

template <class Book>
struct OtherBookStep {
  const Workload* w;
  Book book;
  std::size_t i = 0;

  explicit OtherBookStep(const Workload& work) : w(&work) { book.apply(event_at(w->snapshot, 0)); }
  bool operator()() {
    book.apply(event_at(w->updates, i));
    i = (i + 1) & (kEvents - 1);
    benchmark::DoNotOptimize(book.sequence);
    return true;
  }
};

void BM_L2Book(benchmark::State& state) {
  L2Step step(workload(state));
  quovix::bench::run_alone(state, step);
  state.SetItemsProcessed(state.iterations());
}

void BM_MapBook(benchmark::State& state) {
  OtherBookStep<MapBook> step(workload(state));
  quovix::bench::run_alone(state, step);
  state.SetItemsProcessed(state.iterations());
}

void BM_FlatVectorBook(benchmark::State& state) {
  const Workload& w = workload(state);
  if (!flat_book_agrees(w)) {
    state.SkipWithError("the vector book's levels differ from ours after the stream");
    return;
  }
  OtherBookStep<FlatVectorBook> step(w);
  quovix::bench::run_alone(state, step);
  state.SetItemsProcessed(state.iterations());
}

// Ours against the vector book, one update a call on each side.
void BM_PairedL2Book(benchmark::State& state) {
  const Workload& w = workload(state);
  if (!flat_book_agrees(w)) {
    state.SkipWithError("the vector book's levels differ from ours after the stream");
    return;
  }
  L2Step ours(w);
  OtherBookStep<FlatVectorBook> base(w);
  quovix::bench::run_paired(state, ours, base);
}

// Arguments: depth; 0 for updates within the 16 best levels, 1 for beyond them; 0 for
// quantity changes, 1 for delete and re-insert.
void depths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"depth", "deep", "churn"});
  for (int churn = 0; churn <= 1; ++churn) {
    b->Args({10, 0, churn})->Args({100, 0, churn})->Args({100, 1, churn});
    b->Args({256, 0, churn})->Args({256, 1, churn});
  }
}

BENCHMARK(BM_L2Book)->Apply(depths);
BENCHMARK(BM_FlatVectorBook)->Apply(depths);
BENCHMARK(BM_MapBook)->Apply(depths);
BENCHMARK(BM_PairedL2Book)->Apply(depths);

}  // namespace
