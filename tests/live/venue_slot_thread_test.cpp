// Venue slots on real threads: no lost wake under a million commands, the idle policies,
// the engine's wake, the stop sequence and thread names, single threading, priorities and
// the side threads' venue calls. Every thread is joined within 5 s.

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "live/venue_slot_test_support.hpp"
#include "quovix/core/engine_feed.hpp"
#include "quovix/core/live_transport.hpp"
#include "quovix/live/engine_thread.hpp"
#include "quovix/live/side_threads.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace quovix::live {
namespace {

using namespace std::chrono_literals;
using quovix::test::eventually;
using test::make_test_venue;
using test::test_table;
using test::TestVenue;

std::set<std::string> thread_names() {
  std::set<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(f, name)) out.insert(name);
  }
  ::closedir(d);
  return out;
}

class SlotThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    test::venue_script() = {};
    instruments = std::make_unique<InstrumentTable>();
  }
  void TearDown() override {
    for (auto& s : slots) stop(*s);
  }
  VenueSlot& add_slot() {
    const auto index = static_cast<uint8_t>(slots.size());
    config.venues.push_back(test_table("v" + std::to_string(index)));
    auto slot = std::make_unique<VenueSlot>();
    slot->venue = make_test_venue(VenueId{index}, config.venues.back(), {});
    make_slot_rings(*slot, index, config, false, nullptr, *instruments, nullptr);
    slots.push_back(std::move(slot));
    return *slots.back();
  }
  void start(VenueSlot& slot, SpinMode mode, bool shared = false, int cpu = -1) {
    slot.busy = mode == SpinMode::busy ? 1 : 0;
    uint64_t i = 0;
    while (slots[i].get() != &slot) ++i;
    slot.thread = std::thread(
        [&slot, mode, shared, cpu, i] { run_venue_slot(slot, cpu, i, mode, shared, false); });
  }
  static void stop(VenueSlot& slot) {
    if (!slot.thread.joinable()) return;
    slot.stop.store(1);
    slot.wake_reactor();
    slot.thread.join();
  }
  static bool push_command(VenueSlot& slot) {
    uint8_t* p = slot.order_writer.reserve(192);
    if (p == nullptr) return false;
    std::memset(p, 0, 192);
    const uint32_t len = 192;
    std::memcpy(p, &len, 4);
    p[4] = 1;  // any type but 0, which is wrap padding
    slot.order_writer.commit();
    return true;
  }

  Config config;
  std::unique_ptr<InstrumentTable> instruments;
  SlotList slots;
};

TEST_F(SlotThreads, NoCommandIsLeftBehindByAWake) {
  VenueSlot& slot = add_slot();
  TestVenue& venue = test::test_venue(slot);
  start(slot, SpinMode::adaptive);
  constexpr uint64_t kCommands = 1'000'000;
  std::thread producer([&] {
    for (uint64_t i = 0; i < kCommands; ++i) {
      while (!push_command(slot)) __builtin_ia32_pause();
      wake_venue_slot(&slots, 0);
      // Idle gaps let the venue thread reach its blocking polls.
      if (i % 200'000 == 0) std::this_thread::sleep_for(2ms);
    }
  });
  producer.join();
  EXPECT_TRUE(eventually([&] { return venue.drained.load() == kCommands; }, 5000ms))
      << venue.drained.load();
  EXPECT_GT(slot.blocking_polls.load(), 0u);
  stop(slot);
  EXPECT_EQ(venue.drained.load(), kCommands);
}

TEST_F(SlotThreads, BusyModeNeverBlocks) {
  VenueSlot& slot = add_slot();
  TestVenue& venue = test::test_venue(slot);
  start(slot, SpinMode::busy, /*shared=*/true, -1);
  ASSERT_TRUE(eventually([&] { return venue.polls.load() > 20'000; }, 5000ms));
  ASSERT_TRUE(push_command(slot));
  wake_venue_slot(&slots, 0);
  EXPECT_TRUE(eventually([&] { return venue.drained.load() == 1; }, 5000ms));
  stop(slot);
  EXPECT_EQ(slot.blocking_polls.load(), 0u);
}

// A busy venue thread waits after each commit for the engine's answer: an engine that
// answers every event with a command gets each one drained, and one that never consumes
// what the venue publishes neither stalls the loop nor strands a command.
TEST_F(SlotThreads, BusyVenueAwaitsTheEnginesAnswerWithoutStalling) {
  VenueSlot& slot = add_slot();
  TestVenue& venue = test::test_venue(slot);
  static std::atomic<uint64_t> wanted{0};
  static std::atomic<uint64_t> published{0};
  wanted.store(0);
  published.store(0);
  // One md event per round the engine asks for.
  venue.on_poll = [](TestVenue& v) {
    if (published.load() < wanted.load() && TestVenue::push_event(*v.md(), 3)) {
      published.fetch_add(1);
    }
  };
  start(slot, SpinMode::busy);
  constexpr uint64_t kRounds = 2'000;
  std::thread engine([&] {
    for (uint64_t i = 0; i < kRounds; ++i) {
      wanted.store(i + 1);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // The answer goes out while the event is still unconsumed, as the engine flushes
      // before it pops.
      while (slot.md_ring->front() == nullptr && std::chrono::steady_clock::now() < deadline) {
        __builtin_ia32_pause();
      }
      if (slot.md_ring->front() == nullptr) return;
      while (!push_command(slot)) __builtin_ia32_pause();
      wake_venue_slot(&slots, 0);
      while (venue.drained.load() < i + 1 && std::chrono::steady_clock::now() < deadline) {
        __builtin_ia32_pause();
      }
      slot.md_ring->pop();
    }
  });
  engine.join();
  EXPECT_EQ(venue.drained.load(), kRounds);

  // Events nobody consumes: the loop goes on polling, and a command is still drained.
  wanted.store(published.load() + 100);
  const uint64_t polls = venue.polls.load();
  EXPECT_TRUE(eventually([&] { return venue.polls.load() > polls + 200; }, 5000ms));
  ASSERT_TRUE(push_command(slot));
  wake_venue_slot(&slots, 0);
  EXPECT_TRUE(eventually([&] { return venue.drained.load() == kRounds + 1; }, 5000ms));
  stop(slot);
  EXPECT_EQ(slot.blocking_polls.load(), 0u);
}

// Records, at each of the first passes, how many blocking polls had been made.
struct PassLog {
  VenueSlot* slot = nullptr;
  std::atomic<int> passes{0};
  uint64_t blocked_at[4] = {};
};

TEST_F(SlotThreads, SharedCpuBlocksOnTheSecondIdlePass) {
  VenueSlot& slot = add_slot();
  TestVenue& venue = test::test_venue(slot);
  static PassLog log;
  log.slot = &slot;
  log.passes.store(0);
  venue.on_poll = [](TestVenue&) {
    const int p = log.passes.load();
    if (p < 4) log.blocked_at[p] = log.slot->blocking_polls.load();
    log.passes.store(p + 1);
  };
  quovix::test::drain_log();
  start(slot, SpinMode::adaptive, /*shared=*/true, 0);
  ASSERT_TRUE(eventually([&] { return log.passes.load() >= 4; }, 5000ms));
  stop(slot);
  // Pass 1 starts the idle timer, pass 2 is the first blocking poll.
  EXPECT_EQ(log.blocked_at[0], 0u);
  EXPECT_EQ(log.blocked_at[1], 1u);
  EXPECT_EQ(log.blocked_at[2], 2u);
  const std::string text = quovix::test::drain_log();
  EXPECT_NE(text.find("qv-net-0: CPU 0 is shared with another pinned thread; blocks when idle, "
                      "no spin"),
            std::string::npos)
      << text;
}

TEST_F(SlotThreads, AVenueCommitWakesASleepingEngineOnce) {
  VenueSlot& slot = add_slot();
  TestVenue& venue = test::test_venue(slot);
  std::atomic<uint32_t> word{1};
  EngineWake wake{&word, false};
  slot.engine_wake = &wake;
  static std::atomic<int> pushes{0};
  pushes.store(0);
  venue.on_poll = [](TestVenue& v) {
    if (pushes.load() == 0 && TestVenue::push_event(*v.md(), 3)) pushes.store(1);
  };
  FutexWaitResult result = FutexWaitResult::timed_out;
  std::thread engine([&] { result = futex_wait(&word, 1, 4'000'000'000, false); });
  // The venue thread starts once the engine is about to wait; a commit before the wait
  // shows as a changed word.
  std::this_thread::sleep_for(20ms);
  start(slot, SpinMode::adaptive);
  engine.join();
  EXPECT_NE(result, FutexWaitResult::timed_out);
  EXPECT_EQ(word.load(), 0u);
  // No further commit: the word the engine raises again is left alone.
  word.store(1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(word.load(), 1u);
  stop(slot);
  EXPECT_EQ(pushes.load(), 1);
}

TEST_F(SlotThreads, StopDrainsDisconnectsAndJoinsNamedThreads) {
  VenueSlot& a = add_slot();
  VenueSlot& b = add_slot();
  start(a, SpinMode::adaptive);
  start(b, SpinMode::adaptive);
  ASSERT_TRUE(eventually(
      [&] {
        const auto names = thread_names();
        return names.count("qv-net-0") == 1 && names.count("qv-net-1") == 1;
      },
      5000ms));
  const std::thread::id a_thread = a.thread.get_id();
  // A command whose wake never came is still sent by the last drain.
  ASSERT_TRUE(push_command(a));
  stop(a);
  EXPECT_EQ(test::test_venue(a).connect_thread, a_thread);
  stop(b);
  EXPECT_EQ(test::test_venue(a).drained.load(), 1u);
  for (VenueSlot* s : {&a, &b}) {
    EXPECT_EQ(test::test_venue(*s).connects.load(), 1);
    EXPECT_EQ(test::test_venue(*s).disconnects.load(), 1);
  }
  EXPECT_EQ(thread_names().count("qv-net-0"), 0u);
}

TEST_F(SlotThreads, InlineRefusingRunnerFailsAndDisconnects) {
  VenueSlot& slot = add_slot();
  test::FakeRunner runner(/*can_inline=*/false);
  LiveTransport transport;
  Inline state;
  wire_inline(state, slot, runner, transport);
  quovix::test::drain_log();
  std::thread t([&] { run_inline_thread(state, -1); });
  t.join();
  EXPECT_EQ(state.failed.load(), 1);
  EXPECT_EQ(test::test_venue(slot).connects.load(), 1);
  EXPECT_EQ(test::test_venue(slot).disconnects.load(), 1);
  EXPECT_EQ(slot.md_writer.wake, nullptr);
  EXPECT_EQ(slot.order_event_writer.wake, nullptr);
  const std::string text = quovix::test::drain_log();
  EXPECT_NE(text.find("the strategy's runner cannot run inline ([engine] threading = "
                      "\"single\")"),
            std::string::npos)
      << text;
}

struct InlineProbe {
  VenueSlot* slot = nullptr;
  test::FakeRunner* runner = nullptr;
  std::atomic<int> commits{0};
  std::atomic<int> left_pending{0};
};

TEST_F(SlotThreads, InlineMdCommitsDrainTheEngineInsideTheVenuesStep) {
  VenueSlot& slot = add_slot();
  test::FakeRunner runner;
  runner.rings = {slot.md_ring.get(), slot.order_event_ring.get()};
  LiveTransport transport;
  Inline state;
  wire_inline(state, slot, runner, transport);
  static InlineProbe probe;
  probe.slot = &slot;
  probe.runner = &runner;
  probe.commits.store(0);
  probe.left_pending.store(0);
  test::test_venue(slot).on_poll = [](TestVenue& v) {
    if (probe.commits.load() >= 100) {
      probe.runner->request_stop();
      return;
    }
    if (TestVenue::push_event(*v.md(), 3)) probe.commits.fetch_add(1);
    if (probe.slot->md_ring->front() != nullptr) probe.left_pending.fetch_add(1);
  };
  std::thread t([&] { run_inline_thread(state, -1); });
  ASSERT_TRUE(
      eventually([&] { return thread_names().count("qv-engine") == 1 || !t.joinable(); }, 5000ms));
  t.join();
  EXPECT_EQ(state.failed.load(), 0);
  EXPECT_EQ(probe.commits.load(), 100);
  EXPECT_EQ(probe.left_pending.load(), 0);
  EXPECT_EQ(runner.consumed.load(), 100u);
  EXPECT_EQ(runner.inline_work.load(), 100u);  // each poll reported what it drained
  EXPECT_EQ(test::test_venue(slot).disconnects.load(), 1);
}

TEST_F(SlotThreads, InlineThreadIsNamedTheEngine) {
  VenueSlot& slot = add_slot();
  test::FakeRunner runner;
  LiveTransport transport;
  Inline state;
  wire_inline(state, slot, runner, transport);
  std::thread t([&] { run_inline_thread(state, -1); });
  EXPECT_TRUE(eventually([] { return thread_names().count("qv-engine") == 1; }, 5000ms));
  runner.request_stop();
  t.join();
}

TEST(RtPriority, ZeroSaysNothingElseTheResultIsLogged) {
  std::atomic<bool> quit{false};
  std::thread t([&] {
    while (!quit.load()) std::this_thread::sleep_for(1ms);
  });
  quovix::test::drain_log();
  EXPECT_FALSE(apply_rt_priority(t, "rt_priority", "qv-engine", 0));
  EXPECT_EQ(quovix::test::drain_log().find("SCHED_FIFO"), std::string::npos);
  const bool ok = apply_rt_priority(t, "net_rt_priority", "qv-net-0", 10);
  int policy = 0;
  sched_param param{};
  ::pthread_getschedparam(t.native_handle(), &policy, &param);
  quit.store(true);
  t.join();
  const std::string text = quovix::test::drain_log();
  if (ok) {
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_NE(text.find("net_rt_priority: qv-net-0 runs SCHED_FIFO at priority 10"),
              std::string::npos)
        << text;
  } else {
    EXPECT_NE(policy, SCHED_FIFO);
    EXPECT_NE(text.find("net_rt_priority: SCHED_FIFO 10 for qv-net-0 refused: Operation not "
                        "permitted (needs CAP_SYS_NICE or LimitRTPRIO)"),
              std::string::npos)
        << text;
  }
}

TEST_F(SlotThreads, SideThreadCallsRunOnTheVenuesThread) {
  VenueSlot& a = add_slot();
  VenueSlot& b = add_slot();
  start(a, SpinMode::adaptive);
  start(b, SpinMode::adaptive);
  EXPECT_EQ(treasury_venue(slots, 1), b.venue.get());
  EXPECT_EQ(treasury_venue(slots, 2), nullptr);
  treasury_refresh_balances(slots, 8);
  treasury_refresh_balances(slots, 2);
  // Once the thread blocks, the post must wake it.
  ASSERT_TRUE(eventually([&] { return b.blocking_polls.load() > 3; }, 5000ms));
  treasury_refresh_balances(slots, 1);
  EXPECT_TRUE(eventually([&] { return test::test_venue(b).refreshes.load() == 1; }, 5000ms));
  EXPECT_EQ(test::test_venue(b).refresh_thread, b.thread.get_id());
  std::atomic<std::thread::id> ran_on{};
  post_to_venue(slots, 0, [&] { ran_on.store(std::this_thread::get_id()); });
  post_to_venue(slots, 5, [&] { ADD_FAILURE() << "posted beyond the slots"; });
  EXPECT_TRUE(eventually([&] { return ran_on.load() == a.thread.get_id(); }, 5000ms));
  const auto hook = venue_post_hook(slots, 1);
  hook([&] { ran_on.store(std::this_thread::get_id()); });
  EXPECT_TRUE(eventually([&] { return ran_on.load() == b.thread.get_id(); }, 5000ms));
  stop(a);
  stop(b);
  EXPECT_EQ(test::test_venue(a).refreshes.load(), 0);
  EXPECT_EQ(test::test_venue(b).refreshes.load(), 1);
}

}  // namespace
}  // namespace quovix::live
