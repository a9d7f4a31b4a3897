// 128-byte events between two threads: MsgRing (reserve, write in place, commit) against
// the usual alternative, boost::lockfree::spsc_queue of the same 128-byte payload (fixed
// capacity, consumed in place with consume_one), and against the ring written for latency
// alone, a slot-flag ring (no shared index: the consumer spins on the slot). All hold 512
// events and are driven by the same producer and consumer loops (busy polling, a pause
// only on full).
//
// Latency: the producer paces one event per ~2 µs (a late start is not made up with a
// burst), stamps it with the TSC at offset 48, and the consumer reads the stamp out of the
// message and only then the TSC (serialised after the load), so both rings are timed up to
// the point where the consumer holds the message's bytes; p50/p99/p99.9 in ns are the
// counters. Some events wait for the scheduler, not for the ring: those the consumer finds
// after it was off its CPU (more than 5 µs between two polls, or between a poll and the
// event it took) until the ring is next empty, and those whose publish took the producer
// more than 5 µs. They are left out of the percentiles and counted in "stalled" (and as a
// share of the events sent, in "stalled_pct").
// Throughput: back-to-back events through the small ring (so it wraps and fills);
// items_per_second is events/s. Producer and consumer are pinned to two CPUs on distinct
// physical cores; with fewer than two such CPUs free the benchmarks skip with the reason.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"

namespace {

using quovix::Event;
using quovix::MsgRing;

constexpr std::size_t kEvents = 512;
constexpr std::size_t kRingBytes = kEvents * sizeof(Event);
constexpr uint64_t kStop = ~uint64_t{0};
constexpr std::size_t kMaxSamples = std::size_t{1} << 21;
// A consumer poll normally follows the last within well under a microsecond; a longer
// gap is a preemption or an interrupt.
constexpr double kStallNs = 5'000.0;
// Byte of a latency event set when the producer was held up publishing the one before.
constexpr std::size_t kStalledFlag = offsetof(Event, word);

uint64_t ticks() noexcept { return quovix::TscClock::tsc_source(); }

// The TSC once every earlier load has completed (RDTSCP, or LFENCE+RDTSC): the arrival
// time of bytes just read. The signal fence keeps the compiler from sinking the load.
uint64_t ticks_after_loads() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return quovix::TscClock::tsc_serialising_source();
}

double ns_per_tick() {
  static const double rate = [] {
    const auto c0 = std::chrono::steady_clock::now();
    const uint64_t t0 = ticks();
    while (std::chrono::steady_clock::now() - c0 < std::chrono::milliseconds(20)) {
    }
    const uint64_t t1 = ticks();
    const auto c1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(c1 - c0).count();
    return t1 > t0 ? ns / static_cast<double>(t1 - t0) : 1.0;
  }();
  return rate;
}

std::vector<int> sibling_cpus(int cpu) {
  std::vector<int> out;
  std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                   "/topology/thread_siblings_list");
  std::string list;
  if (!(in >> list)) return out;
  std::size_t pos = 0;
  while (pos < list.size()) {
    const std::size_t comma = list.find(',', pos);
    const std::string part =
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const std::size_t dash = part.find('-');
    const int a = std::atoi(part.c_str());
    const int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
    for (int c = a; c <= b; ++c) out.push_back(c);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Two allowed CPUs on different physical cores; -1 when there are no such two.
std::pair<int, int> pick_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {-1, -1};
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) allowed.push_back(c);
  }
  if (allowed.size() < 2) return {-1, -1};
  const int a = allowed[0];
  const auto siblings = sibling_cpus(a);
  for (int c : allowed) {
    if (c != a && std::find(siblings.begin(), siblings.end(), c) == siblings.end()) return {a, c};
  }
  return {-1, -1};
}

constexpr const char* kNoCpus =
    "needs two CPUs on distinct physical cores in the affinity mask to pin producer and "
    "consumer";

bool pin_self(int cpu) {
  if (cpu < 0) return false;
  cpu_set_t s;
  CPU_ZERO(&s);
  CPU_SET(cpu, &s);
  return pthread_setaffinity_np(pthread_self(), sizeof s, &s) == 0;
}

// Pins the benchmark thread for one run and gives the old mask back afterwards.
struct Pinned {
  cpu_set_t old;
  bool saved;
  bool pinned;
  explicit Pinned(int cpu) {
    saved = pthread_getaffinity_np(pthread_self(), sizeof old, &old) == 0;
    pinned = pin_self(cpu);
  }
  ~Pinned() {
    if (saved) pthread_setaffinity_np(pthread_self(), sizeof old, &old);
  }
};

Event make_payload() {
  Event e;
  std::memset(&e, 0, sizeof e);
  e.header = quovix::EventHeader{128, quovix::EventType::Trade, 1, 0, 0, 7};
  for (std::size_t i = 0; i < sizeof e.payload; ++i) e.payload[i] = static_cast<uint8_t>(i);
  return e;
}

uint64_t stamp_of(const uint8_t* m) noexcept {
  uint64_t v;
  std::memcpy(&v, m + offsetof(Event, tsc), sizeof v);
  return v;
}

struct QuovixRing {
  MsgRing ring{kRingBytes};
  bool try_push(const Event& e) noexcept {
    uint8_t* p = ring.reserve(sizeof(Event));
    if (p == nullptr) return false;
    std::memcpy(p, &e, sizeof(Event));
    ring.commit();
    return true;
  }
  template <class F>
  bool try_take(F&& f) noexcept {
    const uint8_t* m = ring.front();
    if (m == nullptr) return false;
    f(m);
    ring.pop();
    return true;
  }
};

struct BoostQueue {
  boost::lockfree::spsc_queue<Event, boost::lockfree::capacity<kEvents>> q;
  bool try_push(const Event& e) noexcept { return q.push(e); }
  template <class F>
  bool try_take(F&& f) noexcept {
    return q.consume_one([&](const Event& e) { f(reinterpret_cast<const uint8_t*>(&e)); });
  }
};

// The ring a latency-minded engineer writes for fixed 128-byte events: each slot's first
// word (the event's length, never 0) is its full flag, stored last with release; the
// consumer spins on the slot itself and zeroes the flag to hand the slot back. No shared
// index: a hand-off moves the slot's lines and nothing else.
struct SlotFlagRing {
  static_assert(sizeof(Event) == 128);
  struct alignas(128) Slot {
    std::atomic<uint64_t> flag{0};
    uint8_t rest[sizeof(Event) - sizeof(uint64_t)];
  };
  std::unique_ptr<Slot[]> slots{new Slot[kEvents]};
  alignas(128) std::size_t head = 0;  // producer's
  alignas(128) std::size_t tail = 0;  // consumer's
  bool try_push(const Event& e) noexcept {
    Slot& s = slots[head];
    if (s.flag.load(std::memory_order_acquire) != 0) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&e);
    std::memcpy(s.rest, bytes + sizeof(uint64_t), sizeof s.rest);
    uint64_t first;
    std::memcpy(&first, bytes, sizeof first);
    s.flag.store(first, std::memory_order_release);
    head = (head + 1) & (kEvents - 1);
    return true;
  }
  template <class F>
  bool try_take(F&& f) noexcept {
    Slot& s = slots[tail];
    if (s.flag.load(std::memory_order_acquire) == 0) return false;
    f(reinterpret_cast<const uint8_t*>(&s));
    s.flag.store(0, std::memory_order_release);
    tail = (tail + 1) & (kEvents - 1);
    return true;
  }
};
static_assert(sizeof(SlotFlagRing::Slot) == sizeof(Event));

template <class Q>
void push_spinning(Q& q, const Event& e) noexcept {
  while (!q.try_push(e)) __builtin_ia32_pause();
}

template <class Q>
void BM_OneWayLatency(benchmark::State& state) {
  const auto [producer_cpu, consumer_cpu] = pick_cpus();
  if (producer_cpu < 0) {
    state.SkipWithError(kNoCpus);
    return;
  }
  auto q = std::make_unique<Q>();
  std::vector<uint64_t> samples(kMaxSamples);
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> stalled{0};
  std::atomic<int> ready{0};
  const auto stall_ticks = static_cast<uint64_t>(kStallNs / ns_per_tick());
  std::thread consumer([&] {
    ready = pin_self(consumer_cpu) ? 1 : -1;
    std::size_t n = 0;
    std::size_t dropped = 0;
    uint64_t last_poll = ticks();
    bool catching_up = false;
    bool counted_last = false;
    bool stop = false;
    while (!stop) {
      const uint64_t poll = ticks();
      if (poll - last_poll > stall_ticks) catching_up = true;
      last_poll = poll;
      const bool took = q->try_take([&](const uint8_t* m) {
        const uint64_t stamp = stamp_of(m);
        const bool producer_stalled = m[kStalledFlag] != 0;
        const uint64_t now = ticks_after_loads();
        if (producer_stalled && counted_last) {  // the event before this one
          --n;
          ++dropped;
        }
        counted_last = false;
        if (stamp == kStop) {
          stop = true;
        } else if (catching_up || now - poll > stall_ticks) {
          ++dropped;
        } else if (n < kMaxSamples) {
          samples[n++] = now - stamp;
          counted_last = true;
        }
      });
      if (!took) catching_up = false;
    }
    stalled.store(dropped, std::memory_order_relaxed);
    taken.store(n, std::memory_order_release);
  });
  while (ready.load() == 0) {
  }
  Pinned pin(producer_cpu);
  if (ready.load() < 0 || !pin.pinned) state.SkipWithError(kNoCpus);
  Event e = make_payload();
  const auto spacing = static_cast<uint64_t>(2000.0 / ns_per_tick());  // ~2 µs
  uint64_t next = ticks();
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    next += spacing;
    uint64_t now = ticks();
    while (now < next) now = ticks();
    if (now - next > spacing) next = now;  // stalled (preempted): resume the pace from here
    e.tsc = ticks();
    push_spinning(*q, e);
    // Off the CPU between the stamp and the publish: the next event says so.
    e.word[0] = ticks() - e.tsc > stall_ticks ? 1 : 0;
  }
  const uint64_t producer_allocs = quovix::bench::allocations() - allocs;
  e.tsc = kStop;
  push_spinning(*q, e);
  consumer.join();

  const std::size_t n = taken.load(std::memory_order_acquire);
  std::sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  auto pct = [&](double p) {
    // No sample left (every event waited for the scheduler): no figure rather than zero.
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const auto i = std::min(n - 1, static_cast<std::size_t>(p * static_cast<double>(n)));
    return static_cast<double>(samples[i]) * ns_per_tick();
  };
  state.counters["p50_ns"] = pct(0.50);
  state.counters["p99_ns"] = pct(0.99);
  state.counters["p999_ns"] = pct(0.999);
  const auto left_out = static_cast<double>(stalled.load(std::memory_order_relaxed));
  state.counters["stalled"] = left_out;
  state.counters["stalled_pct"] =
      state.iterations() == 0 ? 0.0 : 100.0 * left_out / static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(producer_allocs);
}

// Both rings in one run, the producer switching ring every kPairBlock events and the
// consumer following it: each repetition's percentiles of the two come from the same
// stretch of the machine (separate runs here sit seconds apart, and the guest's speed
// moves between them more than the rings differ). Counters as above, ours_ and base_
// prefixed.
constexpr std::size_t kPairBlock = 64;

struct LatencySide {
  std::vector<uint64_t> samples = std::vector<uint64_t>(kMaxSamples / 2);
  std::size_t n = 0;
  std::size_t dropped = 0;
};

template <class A, class B>
void BM_OneWayLatencyPaired(benchmark::State& state) {
  const auto [producer_cpu, consumer_cpu] = pick_cpus();
  if (producer_cpu < 0) {
    state.SkipWithError(kNoCpus);
    return;
  }
  auto a = std::make_unique<A>();
  auto b = std::make_unique<B>();
  LatencySide sides[2];
  std::atomic<int> ready{0};
  const auto stall_ticks = static_cast<uint64_t>(kStallNs / ns_per_tick());
  std::thread consumer([&] {
    ready = pin_self(consumer_cpu) ? 1 : -1;
    uint64_t last_poll = ticks();
    bool catching_up = false;
    LatencySide* last = nullptr;  // the side holding the sample taken last
    std::size_t seq = 0;
    bool stop = false;
    while (!stop) {
      const uint64_t poll = ticks();
      if (poll - last_poll > stall_ticks) catching_up = true;
      last_poll = poll;
      const std::size_t which = (seq / kPairBlock) & 1;
      LatencySide& side = sides[which];
      auto take = [&](const uint8_t* m) {
        const uint64_t stamp = stamp_of(m);
        const bool producer_stalled = m[kStalledFlag] != 0;
        const uint64_t now = ticks_after_loads();
        if (producer_stalled && last != nullptr) {  // the event before this one
          --last->n;
          ++last->dropped;
        }
        last = nullptr;
        ++seq;
        if (stamp == kStop) {
          stop = true;
        } else if (catching_up || now - poll > stall_ticks) {
          ++side.dropped;
        } else if (side.n < side.samples.size()) {
          side.samples[side.n++] = now - stamp;
          last = &side;
        }
      };
      const bool took = which == 0 ? a->try_take(take) : b->try_take(take);
      if (!took) catching_up = false;
    }
  });
  while (ready.load() == 0) {
  }
  Pinned pin(producer_cpu);
  if (ready.load() < 0 || !pin.pinned) state.SkipWithError(kNoCpus);
  Event e = make_payload();
  const auto spacing = static_cast<uint64_t>(2000.0 / ns_per_tick());  // ~2 us
  uint64_t next = ticks();
  std::size_t seq = 0;
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    next += spacing;
    uint64_t now = ticks();
    while (now < next) now = ticks();
    if (now - next > spacing) next = now;
    e.tsc = ticks();
    if (((seq++ / kPairBlock) & 1) == 0) {
      push_spinning(*a, e);
    } else {
      push_spinning(*b, e);
    }
    e.word[0] = ticks() - e.tsc > stall_ticks ? 1 : 0;
  }
  const uint64_t producer_allocs = quovix::bench::allocations() - allocs;
  e.tsc = kStop;
  if (((seq / kPairBlock) & 1) == 0) {
    push_spinning(*a, e);
  } else {
    push_spinning(*b, e);
  }
  consumer.join();

  const char* const prefix[2] = {"ours_", "base_"};
  for (int i = 0; i < 2; ++i) {
    LatencySide& side = sides[i];
    std::sort(side.samples.begin(), side.samples.begin() + static_cast<std::ptrdiff_t>(side.n));
    auto pct = [&](double p) {
      if (side.n == 0) return std::numeric_limits<double>::quiet_NaN();
      const auto k =
          std::min(side.n - 1, static_cast<std::size_t>(p * static_cast<double>(side.n)));
      return static_cast<double>(side.samples[k]) * ns_per_tick();
    };
    const std::string pre = prefix[i];
    state.counters[pre + "p50_ns"] = pct(0.50);
    state.counters[pre + "p99_ns"] = pct(0.99);
    state.counters[pre + "p999_ns"] = pct(0.999);
    state.counters[pre + "stalled"] = static_cast<double>(side.dropped);
  }
  state.counters["allocs"] = static_cast<double>(producer_allocs);
}

template <class Q>
void BM_Throughput(benchmark::State& state) {
  constexpr uint64_t kBatch = 4096;
  const auto [producer_cpu, consumer_cpu] = pick_cpus();
  if (producer_cpu < 0) {
    state.SkipWithError(kNoCpus);
    return;
  }
  auto q = std::make_unique<Q>();
  std::atomic<int> ready{0};
  std::atomic<uint64_t> received{0};
  std::thread consumer([&] {
    ready = pin_self(consumer_cpu) ? 1 : -1;
    uint64_t n = 0;
    uint64_t sum = 0;
    bool stop = false;
    while (!stop) {
      q->try_take([&](const uint8_t* m) {
        const uint64_t s = stamp_of(m);
        if (s == kStop) {
          stop = true;
        } else {
          sum += m[100];  // touch the payload as a real consumer would
          ++n;
        }
      });
    }
    benchmark::DoNotOptimize(sum);
    received.store(n, std::memory_order_release);
  });
  while (ready.load() == 0) {
  }
  Pinned pin(producer_cpu);
  if (ready.load() < 0 || !pin.pinned) state.SkipWithError(kNoCpus);
  Event e = make_payload();
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBatch; ++i) {
      e.tsc = i;
      push_spinning(*q, e);
    }
  }
  const uint64_t producer_allocs = quovix::bench::allocations() - allocs;
  e.tsc = kStop;
  push_spinning(*q, e);
  consumer.join();
  const uint64_t sent = static_cast<uint64_t>(state.iterations()) * kBatch;
  if (received.load() != sent) state.SkipWithError("events lost");
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["allocs"] = static_cast<double>(producer_allocs);
}

BENCHMARK_TEMPLATE(BM_OneWayLatency, QuovixRing)->Name("OneWayLatency/MsgRing")->UseRealTime();
BENCHMARK_TEMPLATE(BM_OneWayLatency, BoostQueue)->Name("OneWayLatency/BoostSpsc")->UseRealTime();
BENCHMARK_TEMPLATE(BM_OneWayLatency, SlotFlagRing)->Name("OneWayLatency/SlotFlag")->UseRealTime();
BENCHMARK_TEMPLATE(BM_OneWayLatencyPaired, QuovixRing, SlotFlagRing)
    ->Name("OneWayLatencyPaired/MsgRing/SlotFlag")
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, QuovixRing)->Name("Throughput/MsgRing")->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, BoostQueue)->Name("Throughput/BoostSpsc")->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, SlotFlagRing)->Name("Throughput/SlotFlag")->UseRealTime();

}  // namespace
