// Producer cost of one log statement (three arguments, one of them a text) written to a
// file: ours against an spdlog asynchronous logger writing the same line. Statements run
// in batches shorter than either queue; between batches (untimed) the writer catches up,
// so neither side measures drops or a blocked queue. Allocations on the producer thread
// are counted by the replaced operator new.

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "quovix/log/logger.hpp"

namespace {
thread_local uint64_t t_allocations = 0;
}  // namespace

// Out of line: inlined into callers, g++ would pair new with free and warn.
__attribute__((noinline)) void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr uint64_t kBatch = 4096;                 // below both queues' 8192
constexpr long long kTruncateBytes = 64 << 20;    // keep the file small

struct TempLog {
  std::string path;
  TempLog() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr ? dir : "/tmp") + "/quovix_logger_bench_XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) ::close(fd);
  }
  ~TempLog() { ::unlink(path.c_str()); }
  // Both writers append, so cutting the file under them only loses old lines.
  void trim() const {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return;
    std::fseek(f, 0, SEEK_END);
    const long long size = std::ftell(f);
    std::fclose(f);
    if (size > kTruncateBytes && ::truncate(path.c_str(), 0) != 0) std::perror("truncate");
  }
};

struct Counts {
  uint64_t statements = 0;
  uint64_t allocations = 0;
};

void report(benchmark::State& state, const Counts& c, uint64_t dropped) {
  state.counters["allocs_per_stmt"] =
      c.statements ? static_cast<double>(c.allocations) / static_cast<double>(c.statements) : 0.0;
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(static_cast<int64_t>(c.statements));
}

void BM_QuovixLogger(benchmark::State& state) {
  TempLog log;
  std::FILE* f = std::fopen(log.path.c_str(), "a");
  if (f == nullptr) {
    state.SkipWithError("cannot open the temporary log file");
    return;
  }
  quovix::log_threshold.store(quovix::LogLevel::INFO);
  quovix::Logger& logger = quovix::Logger::instance();
  logger.start(f, quovix::LogLevel::OFF);
  quovix::LogRing* ring = logger.thread_ring();
  const uint64_t dropped = logger.dropped();
  const std::string_view venue = "binance";
  double px = 101.25;
  Counts c;
  uint64_t base = t_allocations;
  for (auto _ : state) {
    QUOVIX_LOG_INFO("order {} filled at {} on {}", c.statements, px, venue);
    px += 0.01;
    if ((++c.statements & (kBatch - 1)) == 0) {
      c.allocations += t_allocations - base;
      state.PauseTiming();
      while (ring != nullptr && ring->tail.load(std::memory_order_acquire) !=
                                    ring->head.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
      }
      log.trim();
      state.ResumeTiming();
      base = t_allocations;
    }
  }
  c.allocations += t_allocations - base;
  logger.stop();
  std::fclose(f);
  report(state, c, logger.dropped() - dropped);
}
BENCHMARK(BM_QuovixLogger);

void BM_SpdlogAsync(benchmark::State& state) {
  TempLog log;
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log.path, false);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%FZ %-5l [%t] %s:%# %v", spdlog::pattern_time_type::utc);
  const std::string_view venue = "binance";
  double px = 101.25;
  Counts c;
  uint64_t base = t_allocations;
  for (auto _ : state) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                "order {} filled at {} on {}", c.statements, px, venue);
    px += 0.01;
    if ((++c.statements & (kBatch - 1)) == 0) {
      c.allocations += t_allocations - base;
      state.PauseTiming();
      while (pool->queue_size() != 0) std::this_thread::yield();
      log.trim();
      state.ResumeTiming();
      base = t_allocations;
    }
  }
  c.allocations += t_allocations - base;
  logger->flush();
  report(state, c, pool->overrun_counter());
}
BENCHMARK(BM_SpdlogAsync);

}  // namespace
