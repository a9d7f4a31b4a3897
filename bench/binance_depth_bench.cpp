// The Binance depth synchroniser: one in-sequence diff of a synced book (check and ring
// push) beside a bare RingWriter::push of the same event (the baseline), and a snapshot
// that replays 4,096 buffered diffs beside pushing those 4,096 events straight. The ring
// is drained outside the measured part in both. Allocations in the timed loops come from
// the replacement operator new and must be 0.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/binance_common/binance_depth_sync.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::binance;

constexpr uint32_t kLevels = 10;  // a typical 100 ms diff of a liquid book

// A diff of kLevels levels in an aligned buffer; its ids are rewritten per use.
struct Diff {
  Diff() : bytes(book_event_length(kLevels) / 8) {
    std::vector<BookLevel> levels(kLevels);
    for (uint32_t i = 0; i < kLevels; ++i) levels[i] = {6'500'000 - int64_t(i), 100 + int64_t(i)};
    BookEvent head{};
    head.header.type = EventType::BookUpdate;
    head.header.venue = 1;
    head.header.instrument = 3;
    write_book_event(bytes.data(), head, levels.data(), kLevels / 2, levels.data() + kLevels / 2,
                     kLevels / 2);
  }
  BookEvent& get() { return *reinterpret_cast<BookEvent*>(bytes.data()); }
  void set(uint64_t first, uint64_t last) {
    get().first_update_id = first;
    get().last_update_id = last;
    get().sequence = last;
  }
  std::vector<uint64_t> bytes;
};

struct Fixture {
  Fixture() : ring(make_msg_ring(std::size_t{1} << 22)) {
    writer.ring = ring.get();
    entry.instrument = 3;
    entry.venue = 1;
    entry.ring = &writer;
    entry.venue_name = "bench";
    entry.symbol = "BTCUSDT";
    snap.set(0, 0);
    snap.get().header.type = EventType::BookSnapshot;
    snap.get().header.flags = kBookFlagSnapshot;
  }
  void drain() {
    while (ring->front() != nullptr) ring->pop();
  }
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
  SpotDepthEntry entry;
  Diff diff;
  Diff snap;
};

void BM_DepthSyncSteadyState(benchmark::State& state) {
  Fixture f;
  f.entry.session_opened(1);
  f.snap.set(100, 100);
  f.entry.apply_rest_snapshot(f.snap.get(), 1);
  uint64_t id = 100;
  f.diff.set(id + 1, id + 1);
  f.entry.apply_depth(f.diff.get(), 2);  // warm-up: the first after the snapshot
  ++id;
  f.drain();
  const uint64_t before = quovix::bench::allocations();
  int64_t now = 3;
  uint64_t n = 0;
  for (auto _ : state) {
    f.diff.set(id + 1, id + 2);
    id += 2;
    benchmark::DoNotOptimize(f.entry.apply_depth(f.diff.get(), ++now));
    if ((++n & 8191) == 0) {
      state.PauseTiming();
      f.drain();
      state.ResumeTiming();
    }
  }
  state.counters["allocs"] = double(quovix::bench::allocations() - before);
  if (f.entry.sync.state() != DepthState::Synced || f.entry.sync.last_applied() != id) {
    state.SkipWithError("the book left the sequence");
  }
}
BENCHMARK(BM_DepthSyncSteadyState);

void BM_RingPushBaseline(benchmark::State& state) {
  Fixture f;
  uint64_t id = 100;
  uint64_t n = 0;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    f.diff.set(id + 1, id + 2);
    id += 2;
    benchmark::DoNotOptimize(f.writer.push(&f.diff.get()));
    if ((++n & 8191) == 0) {
      state.PauseTiming();
      f.drain();
      state.ResumeTiming();
    }
  }
  state.counters["allocs"] = double(quovix::bench::allocations() - before);
}
BENCHMARK(BM_RingPushBaseline);

// A snapshot that replays 4,096 buffered diffs (the buffer's whole count).
void BM_ApplySnapshotReplay4096(benchmark::State& state) {
  Fixture f;
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.drain();
    f.entry.session_opened(1);
    for (uint64_t i = 0; i < kDepthBufferEvents; ++i) {
      f.diff.set(101 + i, 101 + i);
      f.entry.sync.buffer_update(f.diff.get());
    }
    f.snap.set(100, 100);
    const uint64_t before = quovix::bench::allocations();
    state.ResumeTiming();
    f.entry.apply_rest_snapshot(f.snap.get(), 2);
    state.PauseTiming();
    allocs += quovix::bench::allocations() - before;
    if (f.entry.sync.last_applied() != 100 + kDepthBufferEvents) {
      state.SkipWithError("the replay stopped early");
    }
    state.ResumeTiming();
  }
  state.counters["allocs"] = double(allocs);
}
BENCHMARK(BM_ApplySnapshotReplay4096)->Unit(benchmark::kMicrosecond);

// The same 4,096 events and the snapshot pushed straight from a buffer.
void BM_Push4096Baseline(benchmark::State& state) {
  Fixture f;
  std::vector<Diff> diffs(kDepthBufferEvents);
  for (uint64_t i = 0; i < kDepthBufferEvents; ++i) diffs[i].set(101 + i, 101 + i);
  for (auto _ : state) {
    state.PauseTiming();
    f.drain();
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.writer.push(&f.snap.get()));
    for (Diff& d : diffs) benchmark::DoNotOptimize(f.writer.push(&d.get()));
  }
}
BENCHMARK(BM_Push4096Baseline)->Unit(benchmark::kMicrosecond);

}  // namespace
