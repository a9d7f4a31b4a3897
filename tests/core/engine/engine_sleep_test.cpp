// The engine thread's idle policy, driven from the test thread. The clock stands still,
// and the longest futex wait is set to a minute: a wake-up that got lost would show as a
// test that waits out its 10 s limit, never as a slow pass.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "quovix/core/engine.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using ::quovix::test::kT0;
constexpr int64_t kMinute = 60'000'000'000;

class EngineSleepTest : public testing::Test {
 protected:
  void start(EngineSettings s, std::function<void(test::TestEngine&)> before_run = nullptr) {
    engine = std::make_unique<test::TestEngine>(s, *table_, strategy, test::ManualClock{&now});
    if (before_run) before_run(*engine);
    engine->feed().add(*input);
    writer.ring = input.get();
    writer.wake = &RingFeed::wake_callback;
    writer.wake_context = &engine->feed();
    writer.wake_on_commit = 1;
    thread = std::thread([this] { engine->run(); });
  }
  static EngineSettings adaptive() {
    EngineSettings s = test::test_settings();
    s.adaptive_idle = 1;
    s.idle_spin_threshold = 0;
    s.idle_wait_max_ns = kMinute;
    return s;
  }
  void TearDown() override {
    if (thread.joinable()) {
      engine->request_stop();
      thread.join();
    }
  }
  bool sleeping_at_least(uint64_t waits) {
    return test::eventually([&] { return engine->idle_stats().futex_waits >= waits; });
  }
  bool push(uint64_t tag) {
    const auto m = test::message(3, tag);
    return writer.push(m.data());
  }

  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_ =
      std::make_unique<InstrumentTable>(test::instrument_table(1));
  std::unique_ptr<MsgRing> input = make_msg_ring(1 << 16);
  RingWriter writer;
  std::unique_ptr<test::TestEngine> engine;
  std::thread thread;
};

TEST_F(EngineSleepTest, ProducerWakesASleepingEngine) {
  start(adaptive());
  ASSERT_TRUE(sleeping_at_least(1));
  ASSERT_TRUE(push(1));
  ASSERT_TRUE(test::eventually([&] { return engine->events_stepped() == 1; }));
  // Woken in the kernel, or the producer cleared the word just before the wait began.
  const EngineIdleStats idle = engine->idle_stats();
  EXPECT_EQ(idle.futex_wakes + idle.futex_changed, 1u);
  EXPECT_EQ(idle.futex_timeouts, 0u);
}

TEST_F(EngineSleepTest, StopRequestWakesASleepingEngine) {
  start(adaptive());
  ASSERT_TRUE(sleeping_at_least(1));
  engine->request_stop();
  thread.join();
  EXPECT_TRUE(engine->session_ended());
  EXPECT_EQ(engine->idle_stats().futex_timeouts, 0u);
  EXPECT_EQ(engine->feed().word().load(), 0u);
}

// Publishes land at every point of the engine's way into and out of its sleep.
TEST_F(EngineSleepTest, NoWakeUpIsLostAcrossManyPublishes) {
  start(adaptive());
  uint64_t waits_at_push = 0;
  for (uint64_t i = 1; i <= 3000; ++i) {
    // Every tenth publish waits for the engine to have slept since the last one; the
    // others race its way into the sleep.
    if (i % 10 == 0) {
      ASSERT_TRUE(sleeping_at_least(waits_at_push + 1));
    }
    waits_at_push = engine->idle_stats().futex_waits;
    ASSERT_TRUE(push(i));
    ASSERT_TRUE(test::eventually([&] { return engine->events_stepped() == i; })) << i;
    if (i % 3 == 0) std::this_thread::yield();
  }
  engine->request_stop();
  thread.join();
  const EngineIdleStats idle = engine->idle_stats();
  EXPECT_EQ(idle.futex_timeouts, 0u);
  EXPECT_GT(idle.futex_waits, 0u) << "the engine did sleep between publishes";
}

TEST_F(EngineSleepTest, BusyModeNeverWaitsOnTheFutex) {
  EngineSettings s = test::test_settings();
  s.adaptive_idle = 0;
  s.idle_wait_max_ns = kMinute;
  start(s);
  ASSERT_TRUE(test::eventually([&] { return engine->idle_passes() >= 100'000; }));
  ASSERT_TRUE(push(1));
  ASSERT_TRUE(test::eventually([&] { return engine->events_stepped() == 1; }));
  ASSERT_TRUE(test::eventually([&] { return engine->idle_passes() >= 50'000; }));
  engine->request_stop();
  thread.join();
  const EngineIdleStats idle = engine->idle_stats();
  EXPECT_EQ(idle.futex_waits, 0u);
  EXPECT_EQ(idle.aborted_sleeps, 0u);
  EXPECT_EQ(idle.inline_sleeps, 0u);
  EXPECT_EQ(engine->feed().word().load(), 0u);
}

TEST_F(EngineSleepTest, AdaptiveModeSpinsItsThresholdBeforeSleeping) {
  EngineSettings s = adaptive();
  s.idle_spin_threshold = 20'000;
  start(s);
  ASSERT_TRUE(sleeping_at_least(1));
  EXPECT_EQ(engine->idle_passes(), 20'000u) << "the count stops at the threshold while it sleeps";
  ASSERT_TRUE(push(1));
  ASSERT_TRUE(test::eventually([&] { return engine->events_stepped() == 1; }));
  ASSERT_TRUE(sleeping_at_least(2));
}

// With the clock standing still, a wait that ends by its timeout again and again can only
// be bounded by the nearer deadline, not by the minute.
TEST_F(EngineSleepTest, NextTimerBoundsTheWait) {
  // Half a millisecond away, and never reached.
  start(adaptive(), [](test::TestEngine& e) { e.arm_slow_timer(kT0 + 500'000); });
  ASSERT_TRUE(test::eventually([&] { return engine->idle_stats().futex_timeouts >= 3; }));
  EXPECT_EQ(strategy.timer_calls.size(), 0u);
}

TEST_F(EngineSleepTest, NextPublicationBoundsTheWait) {
  EngineSettings s = adaptive();
  s.publish_interval_ns = 2'000'000;
  start(s);
  ASSERT_TRUE(test::eventually([&] { return engine->idle_stats().futex_timeouts >= 3; }));
}

}  // namespace
}  // namespace quovix
