// The kill state write on every 250 ms tick of a session: with the PnL unchanged it must
// cost nothing (no system call, no allocation), beside a changed write, which replaces
// the file atomically (write, fsync, rename, directory fsync): the floor of a real write.
// The file lives in a directory under the working directory (a disk, not tmpfs).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "alloc_counter.hpp"
#include "quovix/core/engine_status.hpp"
#include "quovix/live/kill_state.hpp"

namespace {

using namespace quovix;
using namespace quovix::live;

struct Fixture {
  std::string dir;
  KillState state;
  KillWriteContext ctx;
  std::unique_ptr<EngineStatus> engine = std::make_unique<EngineStatus>();

  Fixture() {
    dir = (std::filesystem::current_path() / ("qv_kill_bench_" + std::to_string(::getpid())))
              .string();
    std::filesystem::create_directories(dir);
    state.realized_raw = -1250000000;
    state.fees_raw = 3100000;
    state.sessions = 4;
    ctx.holds_account = true;
    ctx.state = &state;
    ctx.path = dir + "/mm.kill";
    engine->counters.realized = -100;
    engine->counters.fees = 3;
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_KillStateUnchanged(benchmark::State& st) {
  Fixture f;
  if (!write_kill_state(f.ctx, *f.engine)) st.SkipWithError("first write failed");
  const uint64_t before = bench::allocations();
  for (auto _ : st) {
    benchmark::DoNotOptimize(write_kill_state(f.ctx, *f.engine));
  }
  st.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(bench::allocations() - before) / static_cast<double>(st.iterations()));
}
BENCHMARK(BM_KillStateUnchanged);

void BM_KillStateChanged(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    ++f.engine->counters.realized;  // every call has a new value to persist
    if (!write_kill_state(f.ctx, *f.engine)) st.SkipWithError("write failed");
  }
}
BENCHMARK(BM_KillStateChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
