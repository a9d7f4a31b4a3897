// The host's side of the slow channel.
//
// Publish: LiveSlowChannel::publish (build the 448-byte update, take the channel's mutex,
// read the wall clock, push, count, call the notifier) from 1 and 4 host threads, beside
// the floor: one MsgRing push of a prebuilt 448-byte message. Both rings are drained in
// place whenever they fill, so every variant pays the same consumer cost per message.
// allocs_per_op must stay 0.
//
// Snapshot: one read of 256 instruments' state rows (32 KiB) while an engine-side writer
// rewrites the snapshot (back to back, or every 10 us), beside the same read with the
// writer idle and a plain 32 KiB copy; retries_per_read counts copies thrown away because
// the snapshot changed under them.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "live_slow_channel.hpp"
#include "quovix/core/clock.hpp"

namespace {

using quovix::MsgRing;
using quovix::ParamUpdateEvent;
using quovix::SlowInstrumentState;
using quovix::py_live::LiveSlowChannel;

constexpr uint16_t kFields[4] = {1, 2, 3, 4};
constexpr int64_t kValues[4] = {10, -20, 30, -40};

void drain(MsgRing& ring) noexcept {
  while (ring.front() != nullptr) ring.pop();
}

void BM_RingPushFloor(benchmark::State& state) {
  MsgRing ring(quovix::SlowChannel::kParamRingBytes);
  ParamUpdateEvent m{};
  m.header.length = quovix::kParamUpdateBytes;
  m.count = 4;
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    if (!ring.try_push(&m)) {
      drain(ring);
      ring.try_push(&m);
    }
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(quovix::bench::allocations() - allocs),
                         benchmark::Counter::kAvgIterations);
}

// What the publish path adds to the floor, one cost at a time: the wall-clock read and an
// uncontended lock and unlock of a mutex.
void BM_PartWallClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quovix::wall_clock_ns());
}

void BM_PartMutex(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}

struct PublishFixture {
  LiveSlowChannel channel{{"BTCUSDT", "ETHUSDT"}, 1024, 64, 0};
  std::mutex drain_mutex;  // the ring has one consumer at a time
  std::atomic<uint32_t> wake_word{0};

  PublishFixture() {
    channel.channel()->set_notifier([this] { wake_word.fetch_add(1, std::memory_order_release); });
  }
};

PublishFixture& publish_fixture() {
  static PublishFixture f;
  return f;
}

void BM_LivePublish(benchmark::State& state) {
  PublishFixture& f = publish_fixture();
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    if (!f.channel.publish(0, kFields, kValues)) {
      {
        std::lock_guard<std::mutex> lock(f.drain_mutex);
        drain(f.channel.channel()->param_ring());
      }
      f.channel.publish(0, kFields, kValues);
    }
  }
  const uint64_t allocated = quovix::bench::allocations() - allocs;
  if (state.thread_index() == 0 && state.threads() == 1) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
  }
  state.SetItemsProcessed(state.iterations());  // after the count: it allocates
}

constexpr uint64_t kSnapshotInstruments = 256;

void BM_CopyFloor(benchmark::State& state) {
  std::vector<uint8_t> from(kSnapshotInstruments * sizeof(SlowInstrumentState), 1);
  std::string to;
  for (auto _ : state) {
    to.assign(reinterpret_cast<const char*>(from.data()), from.size());
    benchmark::DoNotOptimize(to.data());
  }
}

// Arg 0: writer idle; 1: a writer thread rewrites the snapshot back to back; 2: the writer
// starts a snapshot every 10 us.
void BM_Snapshot(benchmark::State& state) {
  std::vector<std::string> symbols;
  for (uint64_t i = 0; i < kSnapshotInstruments; ++i) symbols.push_back("S" + std::to_string(i));
  LiveSlowChannel channel(std::move(symbols), 16, 2, 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer;
  if (state.range(0) != 0) {
    writer = std::thread([&] {
      SlowInstrumentState row{};
      quovix::SlowChannel& ch = *channel.channel();
      const int64_t period = state.range(0) == 2 ? 10000 : 0;
      int64_t next = quovix::mono_clock_ns();
      while (!stop.load(std::memory_order_relaxed)) {
        if (period != 0) {
          while (quovix::mono_clock_ns() < next && !stop.load(std::memory_order_relaxed)) {
          }
          next += period;
        }
        ch.begin_snapshot(static_cast<int64_t>(row.book_ts_ns), true, false);
        for (uint64_t i = 0; i < kSnapshotInstruments; ++i) ch.store_state(i, row);
        ch.end_snapshot();
        ++row.book_ts_ns;
        written.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (written.load() == 0) {
    }
  }
  uint64_t retries = 0;
  for (auto _ : state) {
    const auto s = channel.snapshot();
    retries += s.header.retries;
    benchmark::DoNotOptimize(s.states.data());
  }
  stop.store(true);
  if (writer.joinable()) writer.join();
  state.counters["retries_per_read"] =
      benchmark::Counter(static_cast<double>(retries), benchmark::Counter::kAvgIterations);
  state.counters["writes_per_read"] =
      benchmark::Counter(static_cast<double>(written.load()), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_RingPushFloor);
BENCHMARK(BM_LivePublish)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PartWallClock);
BENCHMARK(BM_PartMutex);
BENCHMARK(BM_CopyFloor);
// A reader slower than the writer's period can starve for a long time; under the
// sanitizer every read is that slow, so the smoke run there reads an idle snapshot only.
#if defined(QUOVIX_SANITIZED_LIBS)
BENCHMARK(BM_Snapshot)->Arg(0)->UseRealTime();
#else
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(2)->Arg(1)->UseRealTime();
#endif
