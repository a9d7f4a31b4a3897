// Wakes between the engine and a venue slot, beside the bare kernel primitives they use:
// engine -> venue (wake_venue_slot to drain_commands) beside an eventfd ping-pong, venue ->
// engine (commit to futex wake) beside a bare futex wake, the inline md commit to the
// engine's drain beside a ring push and pop, the idle CPU of each policy, and the
// allocations of the venue loop (0).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "alloc_counter.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/engine_feed.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/live_transport.hpp"
#include "quovix/live/engine_thread.hpp"
#include "quovix/live/venue_slot.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {
namespace {

using Clock = std::chrono::steady_clock;

class BenchVenue final : public venues::Venue {
 public:
  venues::VenueId id() const noexcept override { return venues::VenueId{0}; }
  std::string_view name() const noexcept override { return "bench"; }
  venues::VenueReadiness readiness() const noexcept override { return {}; }
  venues::VenueOutcome<venues::Nothing> load_reference_data(InstrumentTable&) override {
    return {};
  }
  void attach(const InstrumentIndex*, InstrumentTable*, RingWriter* md, RingWriter*,
              MsgRing* orders) override {
    md_ = md;
    orders_ = orders;
  }
  void connect(net::Reactor&) override {}
  void disconnect() override {}
  void subscribe(const uint32_t*, std::size_t) override {}
  void tick(int64_t) override {}
  void drain_commands() override {
    uint64_t n = 0;
    while (orders_->front() != nullptr) {
      orders_->pop();
      ++n;
    }
    if (n != 0) drained.fetch_add(n, std::memory_order_release);
  }
  void send_commands(const venues::OrderCommand* const*, uint32_t) override {}
  void poll() override {
    if (emit.load(std::memory_order_relaxed) != 0 && emit.exchange(0) != 0) push_md();
  }
  void resync_books() override {}
  void request_reconcile() override {}
  bool cancel_all() override { return true; }
  venues::VenueStatus read_status() const noexcept override { return {}; }

  void push_md() {
    alignas(8) uint8_t m[128] = {};
    const uint32_t len = 128;
    std::memcpy(m, &len, 4);
    m[4] = 3;
    m[5] = 1;
    md_->push(m);
  }

  std::atomic<uint64_t> drained{0};
  std::atomic<uint8_t> emit{0};

 private:
  RingWriter* md_ = nullptr;
  MsgRing* orders_ = nullptr;
};

struct Rig {
  Rig() {
    config.engine.md_ring_bytes = 65536;
    config.engine.order_ring_bytes = 65536;
    instruments = std::make_unique<InstrumentTable>();
    auto slot = std::make_unique<VenueSlot>();
    slot->venue = std::make_unique<BenchVenue>();
    make_slot_rings(*slot, 0, config, false, nullptr, *instruments, nullptr);
    slots.push_back(std::move(slot));
  }
  ~Rig() { stop(); }
  VenueSlot& slot() { return *slots[0]; }
  BenchVenue& venue() { return static_cast<BenchVenue&>(*slots[0]->venue); }
  void start(SpinMode mode, int cpu, bool dedicated) {
    slot().busy = mode == SpinMode::busy ? 1 : 0;
    thread = std::thread(
        [this, mode, cpu, dedicated] { run_venue_slot(slot(), cpu, 0, mode, false, dedicated); });
  }
  void stop() {
    if (!thread.joinable()) return;
    slot().stop.store(1);
    slot().wake_reactor();
    thread.join();
  }
  void command() {
    uint8_t* p = nullptr;
    while ((p = slot().order_writer.reserve(192)) == nullptr) __builtin_ia32_pause();
    std::memset(p, 0, 16);
    const uint32_t len = 192;
    std::memcpy(p, &len, 4);
    p[4] = 1;
    slot().order_writer.commit();
  }

  Config config;
  std::unique_ptr<InstrumentTable> instruments;
  SlotList slots;
  std::thread thread;
};

void set_seconds(benchmark::State& state, Clock::time_point t0) {
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
}

// Baseline: one eventfd hop to a blocked reader and one back.
void BM_EventfdPingPong(benchmark::State& state) {
  const int to = ::eventfd(0, EFD_CLOEXEC);
  const int back = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> quit{false};
  std::thread peer([&] {
    uint64_t v = 0;
    while (::read(to, &v, sizeof v) == sizeof v && !quit.load()) {
      const uint64_t one = 1;
      if (::write(back, &one, sizeof one) != sizeof one) break;
    }
  });
  const uint64_t one = 1;
  uint64_t v = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (::write(to, &one, sizeof one) != sizeof one) break;
    if (::read(back, &v, sizeof v) != sizeof v) break;
    set_seconds(state, t0);
  }
  quit.store(true);
  [[maybe_unused]] const ssize_t w = ::write(to, &one, sizeof one);
  peer.join();
  ::close(to);
  ::close(back);
}
BENCHMARK(BM_EventfdPingPong)->UseManualTime();

// Engine -> venue: a command and its wake until the venue thread has drained it.
// Arg 0: busy, 1: adaptive while spinning, 2: adaptive with the venue thread blocked.
void BM_WakeToDrain(benchmark::State& state) {
  const int policy = static_cast<int>(state.range(0));
  Rig rig;
  rig.start(policy == 0 ? SpinMode::busy : SpinMode::adaptive, -1, false);
  uint64_t expect = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    if (policy == 2) {
      while (rig.slot().sleeping.load() == 0) std::this_thread::yield();
    }
    const uint64_t a0 = bench::allocations();
    const auto t0 = Clock::now();
    rig.command();
    wake_venue_slot(&rig.slots, 0);
    ++expect;
    while (rig.venue().drained.load(std::memory_order_acquire) != expect) __builtin_ia32_pause();
    set_seconds(state, t0);
    allocs += bench::allocations() - a0;
  }
  rig.stop();
  state.counters["allocs"] = static_cast<double>(allocs);
}
BENCHMARK(BM_WakeToDrain)->Arg(0)->Arg(1)->Arg(2)->UseManualTime();

// A sleeping "engine": raises its word, waits on it, counts its wakes.
struct Sleeper {
  std::atomic<uint32_t> word{0};
  std::atomic<uint64_t> wakes{0};
  std::atomic<bool> quit{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      while (!quit.load()) {
        word.store(1);
        while (word.load() == 1 && !quit.load()) futex_wait(&word, 1, 100'000'000, false);
        wakes.fetch_add(1, std::memory_order_release);
      }
    });
  }
  void wait_asleep() {
    while (word.load() != 1) std::this_thread::yield();
  }
  void finish() {
    quit.store(true);
    word.store(0);
    futex_wake(&word, false);
    thread.join();
  }
};

// Baseline: exchange and FUTEX_WAKE from this thread to a waiting one.
void BM_FutexWake(benchmark::State& state) {
  Sleeper engine;
  engine.start();
  uint64_t expect = 0;
  for (auto _ : state) {
    engine.wait_asleep();
    const auto t0 = Clock::now();
    if (engine.word.exchange(0) != 0) futex_wake(&engine.word, false);
    ++expect;
    while (engine.wakes.load(std::memory_order_acquire) < expect) __builtin_ia32_pause();
    set_seconds(state, t0);
  }
  engine.finish();
}
BENCHMARK(BM_FutexWake)->UseManualTime();

// Venue -> engine: the venue thread commits an md event; its progress check wakes the engine.
void BM_CommitToEngineWake(benchmark::State& state) {
  Rig rig;
  Sleeper engine;
  EngineWake wake{&engine.word, false};
  rig.slot().engine_wake = &wake;
  engine.start();
  // A dedicated, never-blocking venue thread on the last CPU this process may use, so the
  // measured hop is the futex alone.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  int cpu = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpu = c;
  }
  rig.start(SpinMode::adaptive, cpu, true);
  uint64_t expect = 0;
  for (auto _ : state) {
    engine.wait_asleep();
    const auto t0 = Clock::now();
    rig.venue().emit.store(1);
    ++expect;
    while (engine.wakes.load(std::memory_order_acquire) < expect) __builtin_ia32_pause();
    set_seconds(state, t0);
    while (rig.slot().md_ring->front() != nullptr) rig.slot().md_ring->pop();
  }
  rig.stop();
  engine.finish();
}
BENCHMARK(BM_CommitToEngineWake)->UseManualTime();

class DrainRunner final : public IEngineRunner {
 public:
  explicit DrainRunner(MsgRing& ring) : ring_(ring) {}
  void run() override {}
  void request_stop() override {}
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override {
    uint64_t n = 0;
    while (ring_.front() != nullptr) {
      ring_.pop();
      ++n;
    }
    return n;
  }
  EngineCounters counters() const override { return {}; }
  EngineStatus read_status() const override { return {}; }
  std::string_view name() const override { return "bench"; }
  bool save_state(std::string&) override { return false; }
  void restore_state(std::string&&) override {}

 private:
  MsgRing& ring_;
};

// Baseline: push one md event and pop it.
void BM_RingPushPop(benchmark::State& state) {
  Rig rig;
  MsgRing& ring = *rig.slot().md_ring;
  RingWriter w;
  w.ring = &ring;
  alignas(8) uint8_t m[128] = {};
  const uint32_t len = 128;
  std::memcpy(m, &len, 4);
  m[4] = 3;
  for (auto _ : state) {
    w.push(m);
    while (ring.front() != nullptr) ring.pop();
  }
}
BENCHMARK(BM_RingPushPop);

// Single threading: an md commit drains the engine inside the commit.
void BM_InlineCommitToDrain(benchmark::State& state) {
  Rig rig;
  DrainRunner runner(*rig.slot().md_ring);
  LiveTransport transport;
  Inline inl;
  wire_inline(inl, rig.slot(), runner, transport);
  inl.draining.store(1);
  const uint64_t a0 = bench::allocations();
  for (auto _ : state) {
    rig.venue().push_md();
    benchmark::DoNotOptimize(inl.drained);
  }
  state.counters["allocs"] = static_cast<double>(bench::allocations() - a0);
  if (rig.slot().md_ring->front() != nullptr) state.SkipWithError("the commit did not drain");
}
BENCHMARK(BM_InlineCommitToDrain);

// CPU time an idle venue thread uses per second of wall time, per policy.
// Arg 0: busy, 1: adaptive (spin 200 us, then 1 ms blocks), 2: adaptive on a shared CPU.
void BM_IdleCpu(benchmark::State& state) {
  const int policy = static_cast<int>(state.range(0));
  double share = 0;
  for (auto _ : state) {
    Rig rig;
    rig.slot().busy = policy == 0 ? 1 : 0;
    rig.thread = std::thread([&rig, policy] {
      run_venue_slot(rig.slot(), -1, 0, policy == 0 ? SpinMode::busy : SpinMode::adaptive,
                     policy == 2, false);
    });
    clockid_t cid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::pthread_getcpuclockid(rig.thread.native_handle(), &cid);
    timespec c0{}, c1{};
    ::clock_gettime(cid, &c0);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::clock_gettime(cid, &c1);
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) +
                       static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    share = cpu / wall;
    rig.stop();
  }
  state.counters["cpu_share"] = share;
}
BENCHMARK(BM_IdleCpu)->Arg(0)->Arg(1)->Arg(2)->Iterations(1);

}  // namespace
}  // namespace quovix::live
