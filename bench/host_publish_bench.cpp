// Publish-to-apply latency of the host's parameter path: a host thread publishes on the
// slow channel (mutex, ring push, notifier wake) and the engine, asleep on its futex,
// runs the strategy's on_params. Baseline (the floor): the same update committed straight
// onto a plain input ring of the engine and the feed woken, as any producer does.
// Each sample waits until the engine has announced its sleep. Reported: p50 and p99 (ns).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host_session.hpp"
#include "quovix/core/engine.hpp"

namespace {

using namespace quovix;
using HostEngineB = Engine<HotStrategy, EngineClock, LiveTransport, RingFeed>;
using HostRunnerB = EngineRunner<HostEngineB, HotStrategy>;

std::atomic<int64_t> g_applied_ns{0};

int64_t steady_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int32_t bench_on_params(void*, HotContext*, BookView*) {
  g_applied_ns.store(steady_ns(), std::memory_order_release);
  return 0;
}

struct Rig {
  InstrumentTable table{};
  std::atomic<uint32_t> word{0};
  HotSpec program;
  live::RunnerDeps deps;
  py_live::HostRunner host;
  std::unique_ptr<MsgRing> plain = make_msg_ring(65536);
  std::unique_ptr<IEngineRunner> runner;
  HostEngineB* engine = nullptr;
  std::thread thread;

  Rig() {
    table.count = 1;
    table.instruments[0].tick = 1'000'000;
    table.instruments[0].lot = 100'000;
    program.record.assign(16, 0);
    program.param_bytes = 8;
    program.fields.push_back({0, -1, 0});
    program.hooks[static_cast<int>(HotHook::on_params)] = reinterpret_cast<uint64_t>(&bench_on_params);
    host.program = &program;
    host.name = "bench";
    host.channel = std::make_shared<SlowChannel>(1, 16, 16, 0);
    deps.instruments = &table;
    deps.wake_word = &word;
    deps.engine.adaptive_idle = 1;
    deps.engine.publish_interval_ns = INT64_MAX / 4;
    deps.input_rings = {&host.channel->param_ring(), plain.get()};
    runner = py_live::build_runner(host, deps);
    engine = &dynamic_cast<HostRunnerB&>(*runner).engine();
    thread = std::thread([this] { runner->run(); });
  }
  ~Rig() {
    runner->request_stop();
    thread.join();
    host.channel->set_notifier({});
  }
  // Until the engine sleeps (or is about to): its announced word, then a little more.
  void wait_asleep() const {
    while (word.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// The 448-byte update publish writes, for the plain producer.
void fill_update(uint8_t* m, uint64_t seq, int64_t value) {
  std::memset(m, 0, 448);
  const uint32_t length = 448;
  const uint32_t all = 0xFFFFFFFFu;
  const uint32_t count = 1;
  std::memcpy(m, &length, 4);
  m[4] = 26;
  m[5] = 1;
  m[6] = 255;
  m[7] = 1;
  std::memcpy(m + 8, &all, 4);
  std::memcpy(m + 64, &count, 4);
  std::memcpy(m + 72, &seq, 8);
  std::memcpy(m + 192, &value, 8);
}

template <class Send>
void measure(benchmark::State& state, Send send) {
  Rig& r = rig();
  std::vector<int64_t> samples;
  samples.reserve(4096);
  int64_t value = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.wait_asleep();
    const int64_t before_seen = g_applied_ns.load(std::memory_order_acquire);
    state.ResumeTiming();
    const int64_t t0 = steady_ns();
    send(r, ++value);
    int64_t seen = before_seen;
    while ((seen = g_applied_ns.load(std::memory_order_acquire)) == before_seen) {
    }
    samples.push_back(seen - t0);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
}

void BM_PlainCommitToStep(benchmark::State& state) {
  uint64_t seq = 0;
  measure(state, [&seq](Rig& r, int64_t value) {
    uint8_t* m = r.plain->reserve(448);
    if (m == nullptr) return;
    fill_update(m, ++seq, value);
    r.plain->commit();
    r.engine->feed().wake();
  });
}
BENCHMARK(BM_PlainCommitToStep)->Iterations(500);

void BM_SlowChannelPublishToOnParams(benchmark::State& state) {
  const uint16_t fields[1] = {0};
  measure(state, [&fields](Rig& r, int64_t value) {
    const int64_t values[1] = {value};
    (void)r.host.channel->publish(-1, fields, values);
  });
}
BENCHMARK(BM_SlowChannelPublishToOnParams)->Iterations(500);

}  // namespace
