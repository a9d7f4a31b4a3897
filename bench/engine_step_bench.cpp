// The engine's step and run loop, and its timer wheel, each beside its baseline:
//   - stepping top-of-book events off an input ring, journal on and off, against a loop
//     that only copies the events off the ring (the floor);
//   - wake-up of a sleeping engine by a producer's commit, against the engine in busy
//     mode (no sleep: the floor) and a thread woken through a condition variable;
//   - arm/cancel and run_due over 1,000 periodic timers, against std::priority_queue
//     and std::multimap timer sets.
// Allocations are counted where the path must not allocate.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "engine_bench_support.hpp"
#include "quovix/core/engine.hpp"

namespace {

using namespace quovix;

using BenchStrategy = bench::NoStrategy;
using BenchEngine = Engine<BenchStrategy, EngineClock, LiveTransport>;

// The engine clock on the counter when this host has a usable one.
EngineClock bench_clock() {
  static TscMapping mapping = [] {
    TscCalibrator cal;
    cal.tick_source = TscClock::tsc_source;
    cal.wall_source = TscClock::realtime_source;
    cal.raw_source = TscClock::raw_source;
    TscClock::calibrate(cal, TscClock::process_mode());
    return cal.mapping();
  }();
  EngineClock clock;
  if (mapping.valid) {
    clock.set_mapping(static_cast<int64_t>(mapping.base_ticks), mapping.base_wall_ns,
                      mapping.ns_per_tick_q32, mapping.ticks_per_ns, true);
  }
  return clock;
}

constexpr uint32_t kBatch = 1024;

void fill_bbo(MsgRing& ring, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* p = ring.reserve(kEventBytes);
    if (p == nullptr) return;  // full: the batch is sized to fit, so never here
    std::memset(p, 0, kEventBytes);
    const uint32_t len = kEventBytes;
    std::memcpy(p, &len, 4);
    p[4] = static_cast<uint8_t>(EventType::TopOfBook);
    p[5] = 1;
    p[6] = 0;
    const uint32_t inst = i & 7;
    std::memcpy(p + 8, &inst, 4);
    const uint64_t stamp = TscClock::tsc_source();
    std::memcpy(p + 48, &stamp, 8);
    ring.commit();
    // Producers publish one event at a time.
  }
}

struct StepRig {
  BenchStrategy strategy;
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  std::unique_ptr<MsgRing> input = make_msg_ring(1 << 18);
  std::unique_ptr<MsgRing> journal = make_msg_ring(1 << 20);
  std::unique_ptr<BenchEngine> engine;

  explicit StepRig(bool with_journal) {
    table->count = 8;
    EngineSettings s;
    s.max_events_per_step = kBatch;
    s.publish_interval_ns = INT64_MAX / 4;
    engine = std::make_unique<BenchEngine>(s, *table, strategy, bench_clock());
    engine->feed().set_budget(kBatch);
    engine->feed().add(*input);
    if (with_journal) engine->set_journal_ring(journal.get());
    engine->start_session();
  }
};

// Ours: the run loop's pass over one ring, stepping each event in place.
void BM_EngineStepBbo(benchmark::State& state) {
  const bool with_journal = state.range(0) != 0;
  StepRig rig(with_journal);
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill_bbo(*rig.input, kBatch);
    // The journal writer thread's share: drop what the last batch journaled.
    while (rig.journal->front() != nullptr) rig.journal->pop();
    state.ResumeTiming();
    const uint64_t before = quovix::bench::allocations();
    benchmark::DoNotOptimize(rig.engine->poll());
    allocations += quovix::bench::allocations() - before;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.counters["allocs_per_event"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kBatch));
  state.counters["journal_drops"] = static_cast<double>(rig.engine->counters().journal_dropped);
  state.SetLabel(with_journal ? "journal on" : "journal off");
}
BENCHMARK(BM_EngineStepBbo)->Arg(0)->Arg(1);

// Baseline (the floor): take each event off the ring and copy it out.
void BM_CopyOffRingBbo(benchmark::State& state) {
  auto ring = make_msg_ring(1 << 18);
  alignas(64) uint8_t sink[kEventBytes];
  for (auto _ : state) {
    state.PauseTiming();
    fill_bbo(*ring, kBatch);
    state.ResumeTiming();
    for (const uint8_t* p = ring->front(); p != nullptr; p = ring->front()) {
      std::memcpy(sink, p, kEventBytes);
      benchmark::DoNotOptimize(sink);
      ring->pop();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_CopyOffRingBbo);

// Wake-up: from the producer's commit to the step having run, seen by the producer.
void engine_wake(benchmark::State& state, bool adaptive) {
  BenchStrategy strategy;
  auto table = std::make_unique<InstrumentTable>();
  table->count = 1;
  EngineSettings s;
  s.adaptive_idle = adaptive ? 1 : 0;
  s.idle_spin_threshold = 0;  // sleep at the first idle pass
  s.publish_interval_ns = INT64_MAX / 4;
  auto engine = std::make_unique<BenchEngine>(s, *table, strategy, bench_clock());
  auto input = make_msg_ring(1 << 16);
  engine->feed().add(*input);
  RingWriter writer;
  writer.ring = input.get();
  writer.wake = &RingFeed::wake_callback;
  writer.wake_context = &engine->feed();
  writer.wake_on_commit = 1;
  std::thread t([&] { engine->run(); });
  alignas(64) uint8_t msg[kEventBytes] = {};
  const uint32_t len = kEventBytes;
  std::memcpy(msg, &len, 4);
  msg[4] = static_cast<uint8_t>(EventType::TopOfBook);
  uint64_t stepped = 0;
  uint64_t seen_waits = 0;
  for (auto _ : state) {
    if (adaptive) {
      // Wait until the engine has gone (back) to sleep.
      while (engine->idle_stats().futex_waits <= seen_waits) __builtin_ia32_pause();
      seen_waits = engine->idle_stats().futex_waits;
      for (int i = 0; i < 200; ++i) __builtin_ia32_pause();
    }
    const auto t0 = std::chrono::steady_clock::now();
    writer.push(msg);
    ++stepped;
    while (engine->events_stepped() != stepped) __builtin_ia32_pause();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  engine->request_stop();
  t.join();
  state.counters["futex_waits"] = static_cast<double>(engine->idle_stats().futex_waits);
}
void BM_EngineWakeFromFutex(benchmark::State& state) { engine_wake(state, true); }
BENCHMARK(BM_EngineWakeFromFutex)->UseManualTime()->Iterations(2000);
void BM_EngineWakeBusy(benchmark::State& state) { engine_wake(state, false); }
BENCHMARK(BM_EngineWakeBusy)->UseManualTime()->Iterations(2000);

// Baseline: a consumer thread woken through a condition variable.
void BM_ConditionVariableWake(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool quit = false;
  std::atomic<bool> waiting{false};
  std::atomic<uint64_t> handled{0};
  std::thread consumer([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      waiting.store(true, std::memory_order_release);
      cv.wait(lock, [&] { return ready || quit; });
      waiting.store(false, std::memory_order_relaxed);
      if (quit) return;
      ready = false;
      handled.fetch_add(1, std::memory_order_release);
    }
  });
  uint64_t sent = 0;
  for (auto _ : state) {
    while (!waiting.load(std::memory_order_acquire)) __builtin_ia32_pause();
    for (int i = 0; i < 200; ++i) __builtin_ia32_pause();
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(m);
      ready = true;
    }
    cv.notify_one();
    ++sent;
    while (handled.load(std::memory_order_acquire) != sent) __builtin_ia32_pause();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  {
    std::lock_guard<std::mutex> lock(m);
    quit = true;
  }
  cv.notify_one();
  consumer.join();
}
BENCHMARK(BM_ConditionVariableWake)->UseManualTime()->Iterations(2000);

// ---- Timers: 1,000 periodic timers with periods of 1 to 1,000 ms. The arm/cancel runs
// all follow one schedule: arm a timer due within 4 ms, cancel it, and every 16th time
// advance the clock 1 ms and fire what is due (which also sweeps out lazily cancelled
// heap entries).
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 1'700'000'000'000 * kMs;
constexpr uint32_t kTimers = 1000;

struct FireCounter {
  uint64_t fired = 0;
  void fire_timer(uint32_t, uint64_t) noexcept { ++fired; }
};

// Baseline: a binary heap of (due, id); a cancel is lazy (a generation per id).
struct HeapTimers {
  struct Item {
    int64_t due;
    uint32_t id;
    uint32_t gen;
    bool operator>(const Item& o) const { return due > o.due; }
  };
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  std::vector<int64_t> period;
  std::vector<uint32_t> gen;
  std::vector<uint8_t> periodic;
  std::vector<uint32_t> free_ids;

  uint32_t arm(int64_t due, int64_t p, bool is_periodic) {
    uint32_t id;
    if (!free_ids.empty()) {
      id = free_ids.back();
      free_ids.pop_back();
      period[id] = p;
      periodic[id] = is_periodic;
    } else {
      id = static_cast<uint32_t>(period.size());
      period.push_back(p);
      gen.push_back(0);
      periodic.push_back(is_periodic);
    }
    heap.push({due, id, gen[id]});
    return id;
  }
  void cancel(uint32_t id) {
    ++gen[id];
    free_ids.push_back(id);
  }
  uint64_t run_due(int64_t now) {
    uint64_t fired = 0;
    while (!heap.empty() && heap.top().due <= now) {
      Item it = heap.top();
      heap.pop();
      if (it.gen != gen[it.id]) continue;
      ++fired;
      if (periodic[it.id] == 0) {
        cancel(it.id);
        continue;
      }
      int64_t next = it.due + period[it.id];
      if (now >= next) next = now + period[it.id];
      heap.push({next, it.id, it.gen});
    }
    return fired;
  }
};

// Baseline: an ordered multimap keyed by due time; cancel erases by iterator.
struct MapTimers {
  using Map = std::multimap<int64_t, uint32_t>;
  Map by_due;
  std::vector<Map::iterator> where;
  std::vector<int64_t> period;
  std::vector<uint8_t> periodic;
  std::vector<uint32_t> free_ids;

  uint32_t arm(int64_t due, int64_t p, bool is_periodic) {
    uint32_t id;
    if (!free_ids.empty()) {
      id = free_ids.back();
      free_ids.pop_back();
    } else {
      id = static_cast<uint32_t>(where.size());
      where.emplace_back();
      period.push_back(0);
      periodic.push_back(0);
    }
    where[id] = by_due.emplace(due, id);
    period[id] = p;
    periodic[id] = is_periodic;
    return id;
  }
  void cancel(uint32_t id) {
    by_due.erase(where[id]);
    free_ids.push_back(id);
  }
  uint64_t run_due(int64_t now) {
    uint64_t fired = 0;
    while (!by_due.empty() && by_due.begin()->first <= now) {
      auto it = by_due.begin();
      const int64_t due = it->first;
      const uint32_t id = it->second;
      by_due.erase(it);
      ++fired;
      if (periodic[id] == 0) {
        free_ids.push_back(id);
        continue;
      }
      int64_t next = due + period[id];
      if (now >= next) next = now + period[id];
      where[id] = by_due.emplace(next, id);
    }
    return fired;
  }
};

struct WheelTimers {
  std::unique_ptr<TimerWheel> wheel = std::make_unique<TimerWheel>(kStart);
  FireCounter host;
  uint32_t arm(int64_t due, int64_t p, bool periodic) { return wheel->arm(due, p, 0, periodic); }
  void cancel(uint32_t id) { wheel->cancel(id); }
  uint64_t run_due(int64_t now) { return wheel->run_due(now, host); }
};

template <class Timers>
void arm_cancel(benchmark::State& state) {
  Timers timers;
  for (uint32_t i = 0; i < kTimers; ++i) timers.arm(kStart + (1 + i) * kMs, (1 + i) * kMs, true);
  int64_t now = kStart;
  uint64_t i = 0;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    const uint32_t t = timers.arm(now + static_cast<int64_t>(i % 4) * kMs + 1, 10 * kMs, true);
    benchmark::DoNotOptimize(t);
    timers.cancel(t);
    if ((++i & 15) == 0) timers.run_due(now += kMs);
  }
  const uint64_t allocs = quovix::bench::allocations() - before;
  state.counters["allocs"] = static_cast<double>(allocs);
}

template <class Timers>
void run_due_each_ms(benchmark::State& state) {
  Timers timers;
  for (uint32_t i = 0; i < kTimers; ++i) timers.arm(kStart + (1 + i) * kMs, (1 + i) * kMs, true);
  int64_t now = kStart;
  uint64_t fired = 0;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    now += kMs;
    fired += timers.run_due(now);
  }
  const uint64_t allocs = quovix::bench::allocations() - before;
  state.counters["fired_per_ms"] =
      static_cast<double>(fired) / static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(allocs);
}

void BM_WheelArmCancel(benchmark::State& state) { arm_cancel<WheelTimers>(state); }
BENCHMARK(BM_WheelArmCancel);
void BM_PriorityQueueArmCancel(benchmark::State& state) { arm_cancel<HeapTimers>(state); }
BENCHMARK(BM_PriorityQueueArmCancel);
void BM_MultimapArmCancel(benchmark::State& state) { arm_cancel<MapTimers>(state); }
BENCHMARK(BM_MultimapArmCancel);

void BM_WheelRunDue(benchmark::State& state) { run_due_each_ms<WheelTimers>(state); }
BENCHMARK(BM_WheelRunDue);
void BM_PriorityQueueRunDue(benchmark::State& state) { run_due_each_ms<HeapTimers>(state); }
BENCHMARK(BM_PriorityQueueRunDue);
void BM_MultimapRunDue(benchmark::State& state) { run_due_each_ms<MapTimers>(state); }
BENCHMARK(BM_MultimapRunDue);

}  // namespace
