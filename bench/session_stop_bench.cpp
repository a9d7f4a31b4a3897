// SIGTERM to the end of a whole session with two venues: the main loop's pass, the
// shutdown's fixed 200 ms pause before the engine is stopped, the joins and the end-of-
// session writes. Beside it the floor: the same 200 ms pause alone.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/live/session_runner.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"

namespace {

using namespace quovix;
using namespace quovix::live;

class StopVenue final : public venues::Venue {
 public:
  StopVenue(venues::VenueId id, std::string name) : id_(id), name_(std::move(name)) {}
  venues::VenueId id() const noexcept override { return id_; }
  std::string_view name() const noexcept override { return name_; }
  venues::VenueReadiness readiness() const noexcept override { return {}; }
  venues::VenueOutcome<venues::Nothing> load_reference_data(InstrumentTable&) override {
    return {};
  }
  void attach(const InstrumentIndex*, InstrumentTable*, RingWriter*, RingWriter*,
              MsgRing*) override {}
  void connect(net::Reactor&) override {}
  void disconnect() override {}
  void subscribe(const uint32_t*, std::size_t) override {}
  void tick(int64_t) override {}
  void drain_commands() override {}
  void send_commands(const venues::OrderCommand* const*, uint32_t) override {}
  void resync_books() override {}
  void request_reconcile() override {}
  bool cancel_all() override { return true; }
  venues::VenueStatus read_status() const noexcept override { return {}; }

 private:
  venues::VenueId id_;
  std::string name_;
};

std::unique_ptr<venues::Venue> make_stop_venue(VenueId id, const VenueConfig& config,
                                               const venues::VenueFactoryContext&) {
  return std::make_unique<StopVenue>(id, config.name);
}

std::atomic<int> g_running{0};

class StopRunner final : public IEngineRunner {
 public:
  void run() override {
    g_running.store(1);
    while (stop_.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  void request_stop() override { stop_.store(1); }
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override { return 0; }
  EngineCounters counters() const override { return {}; }
  EngineStatus read_status() const override { return {}; }
  std::string_view name() const override { return "stop"; }
  bool save_state(std::string&) override { return false; }
  void restore_state(std::string&&) override {}

 private:
  std::atomic<uint8_t> stop_{0};
};

constexpr std::string_view kStopAliases[] = {"sv"};

Config bench_config(const std::string& dir) {
  Config c;
  c.engine.name = "stopbench";
  c.engine.journal_dir = dir;
  c.engine.epoch_file = dir + "/session_epoch";
  c.engine.journal = false;
  c.storage.values["backend"] = "none";
  for (const char* name : {"a", "b"}) {
    VenueConfig v;
    v.name = name;
    v.kind = "stopvenue";
    c.venues.push_back(v);
    InstrumentConfig in;
    in.venue = name;
    in.symbol = "BTCUSDT";
    in.base = "BTC";
    in.quote = "USDT";
    in.tick = "0.01";
    in.lot = "0.001";
    c.instruments.push_back(in);
  }
  c.strategy.name = "stop";
  return c;
}

void register_stop_kind() {
  static const bool done = [] {
    venues::VenueKind row;
    row.kind = "stopvenue";
    row.description = "session stop benchmark";
    row.aliases = kStopAliases;
    row.factory = &make_stop_venue;
    venues::add_venue_kind(venues::venue_kinds(), row);
    return true;
  }();
  (void)done;
}

void BM_SessionSigtermToExit(benchmark::State& state) {
  register_stop_kind();
  std::string dir = std::filesystem::temp_directory_path().string() + "/qv_stop_bench_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const Config config = bench_config(dir);
  LiveOptions options;
  options.no_status = true;
  HostBinding host;
  host.strategy.name = "stop";
  host.strategy.factory = [](RunnerDeps&) -> std::unique_ptr<IEngineRunner> {
    return std::make_unique<StopRunner>();
  };
  options.host = std::move(host);
  int code = 0;
  for (auto _ : state) {
    g_running.store(0);
    // The session runs on this thread, as on the host's; another thread stops it as an
    // operator would, once the loop has settled into its passes.
    std::chrono::steady_clock::time_point t0;
    std::thread operator_thread([&t0] {
      while (g_running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      t0 = std::chrono::steady_clock::now();
      ::kill(::getpid(), SIGTERM);
    });
    code = run_session(config, options);
    const auto t1 = std::chrono::steady_clock::now();
    operator_thread.join();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (code != 0) {
      state.SkipWithError("the session did not end with 0");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionSigtermToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the shutdown's fixed pause alone.
void BM_FixedPauseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_FixedPauseBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
