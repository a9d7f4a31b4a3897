// Treasury journal records beside the ring's own copy of the same 192 bytes (the floor),
// and the balance source over an engine status block that a writer republishes at full
// speed, beside a plain memcpy of the block.

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/treasury_thread.hpp"

namespace {

using namespace quovix;

TransferRequest sample_request() {
  return TransferRequest{"qv300000001011", VenueId(0),    VenueId(2), "", "",
                         "USDT",           5'000'000'000, 36};
}

void BM_JournalRecord(benchmark::State& state) {
  MsgRing ring(64 * 1024);
  live::LiveTreasuryPort port;
  port.primary = VenueId(3);
  port.ring = &ring;
  const TransferRequest req = sample_request();
  const TransferResult res{TransferState::pending, "venue-77", ""};
  const TreasuryJournalEntry entry{TreasuryJournalKind::sent, &req, &res};
  const uint64_t before = bench::allocations();
  for (auto _ : state) {
    port.journal(entry);
    const uint8_t* m = ring.front();
    benchmark::DoNotOptimize(m);
    ring.pop();
  }
  state.counters["allocs"] = static_cast<double>(bench::allocations() - before);
  state.counters["dropped"] = static_cast<double>(port.dropped);
}
BENCHMARK(BM_JournalRecord);

void BM_RingTryPushFloor(benchmark::State& state) {
  MsgRing ring(64 * 1024);
  const TransferRequest req = sample_request();
  const TransferResult res{TransferState::pending, "venue-77", ""};
  alignas(64) uint8_t rec[live::kTreasuryRecordBytes];
  live::fill_treasury_record(rec, VenueId(3), {TreasuryJournalKind::sent, &req, &res}, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.try_push(rec));
    const uint8_t* m = ring.front();
    benchmark::DoNotOptimize(m);
    ring.pop();
  }
}
BENCHMARK(BM_RingTryPushFloor);

// The record's time stamp alone (CLOCK_REALTIME), the part of a record the floor has not.
void BM_WallClockAlone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wall_clock_ns());
}
BENCHMARK(BM_WallClockAlone);

// A runner whose status block is republished by a writer thread, pause_ns apart (0: back
// to back).
class BusyRunner final : public IEngineRunner {
 public:
  explicit BusyRunner(int64_t pause_ns) {
    auto block = std::make_unique<EngineStatus>();
    block->balance_count = 32;
    for (uint32_t i = 0; i < kStatusBalances; ++i) {
      std::memcpy(block->balances[i].name, "USDT", 4);
      block->balances[i].venue = static_cast<uint8_t>(i % 8);
      block->balances[i].balance_known = 1;
      block->balances[i].amounts[0] = i;
    }
    writer_ = std::thread([this, pause_ns, b = std::move(block)] {
      while (!stop_.load(std::memory_order_relaxed)) {
        ++b->balances[0].amounts[0];
        status_.publish(*b);
        if (pause_ns > 0) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(pause_ns);
          while (std::chrono::steady_clock::now() < until) __builtin_ia32_pause();
        }
      }
    });
    while (status_.sequence() < 2) __builtin_ia32_pause();  // the writer is running
  }
  ~BusyRunner() override {
    stop_.store(true);
    writer_.join();
  }
  uint64_t retries = 0;
  void run() override {}
  void request_stop() override {}
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override { return 0; }
  EngineCounters counters() const override { return {}; }
  EngineStatus read_status() const override {
    EngineStatus out;
    uint64_t again = 0;
    status_.read(out, &again);
    const_cast<BusyRunner*>(this)->retries += again;
    return out;
  }
  std::string_view name() const override { return "busy"; }
  bool save_state(std::string&) override { return false; }
  void restore_state(std::string&&) override {}
  Seqlocked<EngineStatus> status_;

 private:
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

void BM_CollectBalancesUnderWriter(benchmark::State& state) {
  auto runner = std::make_unique<BusyRunner>(state.range(0));
  std::vector<TreasuryBalance> out;
  out.reserve(64);
  for (auto _ : state) {
    out.clear();
    live::collect_treasury_balances(*runner, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["retries_per_call"] = benchmark::Counter(static_cast<double>(runner->retries) /
                                                          static_cast<double>(state.iterations()));
}
// A writer that republishes back to back starves the reader (no copy fits between two
// writes), so the writer leaves a gap; sanitized builds copy ~10x slower and get wider gaps
// so the smoke run stays short. Fixed iterations bound the run.
#if defined(QUOVIX_SANITIZED_LIBS)
constexpr int64_t kGapScale = 50;
#else
constexpr int64_t kGapScale = 1;
#endif
BENCHMARK(BM_CollectBalancesUnderWriter)
    ->Arg(20'000 * kGapScale)
    ->Arg(1'000'000 * kGapScale)
    ->Iterations(20)
    ->UseRealTime();

void BM_StatusBlockMemcpy(benchmark::State& state) {
  auto src = std::make_unique<EngineStatus>();
  auto dst = std::make_unique<EngineStatus>();
  for (auto _ : state) {
    std::memcpy(dst.get(), src.get(), sizeof(EngineStatus));
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StatusBlockMemcpy);

}  // namespace
