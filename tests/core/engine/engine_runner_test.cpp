#include "quovix/core/engine_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quovix/core/engine.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using ::quovix::test::kT0;

class EngineRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto strategy = std::make_unique<test::RecordingStrategy>();
    auto engine = std::make_unique<test::TestEngine>(test::test_settings(), *table_, *strategy,
                                                     test::ManualClock{&now});
    engine->feed().add(*input);
    engine_ = engine.get();
    runner = std::make_unique<EngineRunner<test::TestEngine, test::RecordingStrategy>>(
        std::move(strategy), std::move(engine));
  }

  std::atomic<int64_t> now{kT0};
  std::unique_ptr<InstrumentTable> table_ =
      std::make_unique<InstrumentTable>(test::instrument_table(1));
  std::unique_ptr<MsgRing> input = make_msg_ring(1 << 16);
  test::TestEngine* engine_ = nullptr;
  std::unique_ptr<IEngineRunner> runner;
};

TEST_F(EngineRunnerTest, NameAndStrategyState) {
  EXPECT_EQ(runner->name(), "python_hot");
  EXPECT_EQ(runner->name().size(), 10u);
  std::string out = "untouched";
  EXPECT_FALSE(runner->save_state(out));
  EXPECT_EQ(out, "untouched");
  std::string in = "state file text";
  runner->restore_state(std::move(in));
  EXPECT_TRUE(in.empty()) << "the runner takes the text over";
}

TEST_F(EngineRunnerTest, SlotsReachTheEngine) {
  for (uint64_t i = 0; i < 70; ++i) ASSERT_TRUE(test::push_message(*input, 3, i));
  EXPECT_EQ(runner->poll(), 64u);
  EXPECT_EQ(runner->drain(), 6u);
  EXPECT_EQ(runner->counters().events, 70u);
  engine_->publish_status();
  EXPECT_EQ(runner->read_status().counters.events, 70u);
}

TEST_F(EngineRunnerTest, RunOnItsThreadUntilStopped) {
  std::thread t([&] { runner->run(); });
  ASSERT_TRUE(test::push_message(*input, 3, 1));
  engine_->feed().wake();
  ASSERT_TRUE(test::eventually([&] { return runner->counters().events == 1; }));
  runner->request_stop();
  t.join();
  EXPECT_TRUE(engine_->session_ended());
}

TEST_F(EngineRunnerTest, RunInlineReturnsTrueAfterTheStop) {
  struct Ctx {
    IEngineRunner* runner;
    uint64_t calls = 0;
  } ctx{runner.get()};
  const auto fn = [](void* p) -> uint64_t {
    auto* c = static_cast<Ctx*>(p);
    if (++c->calls == 3) c->runner->request_stop();
    return 0;
  };
  EXPECT_TRUE(runner->run_inline(fn, &ctx));
  EXPECT_EQ(ctx.calls, 3u);
}

// The runner frees the engine before the strategy the engine points to.
std::vector<std::string> g_destroyed;
struct FakeStrategy {
  ~FakeStrategy() { g_destroyed.push_back("strategy"); }
};
struct FakeEngine {
  ~FakeEngine() { g_destroyed.push_back("engine"); }
  void run() noexcept {}
  void request_stop() noexcept {}
  uint64_t poll() noexcept { return 0; }
  bool run_inline(InlinePollFn, void*) noexcept { return true; }
  uint64_t drain() noexcept { return 0; }
  EngineCounters counters() const noexcept { return {}; }
  void read_status(EngineStatus&) const noexcept {}
};

TEST(EngineRunnerOwnership, EngineGoesFirst) {
  g_destroyed.clear();
  std::unique_ptr<IEngineRunner> r = std::make_unique<EngineRunner<FakeEngine, FakeStrategy>>(
      std::make_unique<FakeStrategy>(), std::make_unique<FakeEngine>());
  r.reset();
  EXPECT_EQ(g_destroyed, (std::vector<std::string>{"engine", "strategy"}));
}

}  // namespace
}  // namespace quovix
