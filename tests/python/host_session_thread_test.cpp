// A host thread publishing on the slow channel while the engine built by the host's
// factory runs, across the end of the session: the notifier is cleared before the runner
// and its wake word go, so late publishes touch nothing that is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "host_session.hpp"

namespace quovix::py_live {
namespace {

TEST(HostSessionThreads, PublisherAcrossTheSessionEnd) {
  InstrumentTable table{};
  table.count = 1;
  table.instruments[0].tick = 1'000'000;
  table.instruments[0].lot = 100'000;
  HotSpec program;
  program.record.assign(16, 0);
  program.param_bytes = 8;
  program.fields.push_back({0, -1, 0});
  HostRunner host;
  host.program = &program;
  host.name = "hot";
  host.channel = std::make_shared<SlowChannel>(1, 16, 16, 0);
  auto word = std::make_unique<std::atomic<uint32_t>>(0);
  RunnerDeps deps;
  deps.instruments = &table;
  deps.wake_word = word.get();
  deps.engine.adaptive_idle = 1;
  deps.input_rings.push_back(&host.channel->param_ring());
  std::unique_ptr<IEngineRunner> runner = build_runner(host, deps);
  ASSERT_NE(runner, nullptr);

  std::thread engine([&runner] { runner->run(); });
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> accepted{0};
  std::thread publisher([&] {
    const uint16_t fields[1] = {0};
    int64_t v = 0;
    while (!stop.load(std::memory_order_acquire)) {
      const int64_t values[1] = {++v};
      if (host.channel->publish(-1, fields, values)) accepted.fetch_add(1);
    }
  });
  while (accepted.load() < 200) std::this_thread::yield();
  // The session's end: result first (empty notifier), then the engine and its word.
  HookResult result;
  collect_hook_result(host, result);
  runner->request_stop();
  engine.join();
  runner.reset();
  word.reset();
  const uint64_t before = accepted.load();
  while (accepted.load() < before + 50 && host.channel->refused() == 0) std::this_thread::yield();
  host.channel->close();
  stop.store(true, std::memory_order_release);
  publisher.join();
  EXPECT_GE(host.channel->published(), 200u);
  EXPECT_FALSE(host.channel->publish(-1, {}, {}));
}

}  // namespace
}  // namespace quovix::py_live
