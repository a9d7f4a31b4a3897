// The control ring's poster (lock, push, wake check) beside a bare RingWriter::push, the
// floor. Each message is taken off the ring right away, so the ring never fills.

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "quovix/core/msg_ring.hpp"
#include "quovix/live/control_callbacks.hpp"

namespace {

using quovix::MsgRing;
using quovix::RingWriter;
using quovix::live::build_control_message;
using quovix::live::ControlMessage;
using quovix::live::ControlPoster;

void BM_BareRingWriterPush(benchmark::State& state) {
  MsgRing ring(65536);
  RingWriter writer;
  writer.ring = &ring;
  const ControlMessage m = build_control_message(1, 0, 4294967295u, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer.push(m.bytes));
    ring.pop();
  }
}
BENCHMARK(BM_BareRingWriterPush);

void BM_PosterPushOneProducer(benchmark::State& state) {
  MsgRing ring(65536);
  RingWriter writer;
  writer.ring = &ring;
  std::atomic<uint32_t> word{0};
  ControlPoster poster(writer, &word, false);
  const ControlMessage m = build_control_message(1, 0, 4294967295u, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(poster.push_control_event(m.bytes));
    ring.pop();
  }
}
BENCHMARK(BM_PosterPushOneProducer);

// Two producers through the poster, a third thread consuming.
struct Shared {
  MsgRing ring{65536};
  RingWriter writer;
  std::atomic<uint32_t> word{0};
  ControlPoster poster{writer, &word, false};
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::thread consumer;
  Shared() { writer.ring = &ring; }
};
Shared* g_shared = nullptr;

void BM_PosterPushTwoProducers(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared = new Shared();
    g_shared->consumer = std::thread([s = g_shared] {
      while (!s->stop.load(std::memory_order_acquire)) {
        if (s->ring.front() != nullptr) s->ring.pop();
      }
    });
  }
  // Benchmark threads meet at the loop's start, so g_shared is set past this point.
  const ControlMessage m = build_control_message(1, 0, 4294967295u, 7);
  for (auto _ : state) {
    while (!g_shared->poster.push_control_event(m.bytes)) {
    }
  }
  g_shared->done.fetch_add(1);
  if (state.thread_index() == 0) {
    while (g_shared->done.load() < state.threads()) {
    }
    g_shared->stop.store(true, std::memory_order_release);
    g_shared->consumer.join();
    delete g_shared;
    g_shared = nullptr;
  }
}
BENCHMARK(BM_PosterPushTwoProducers)->Threads(2)->UseRealTime();

}  // namespace
