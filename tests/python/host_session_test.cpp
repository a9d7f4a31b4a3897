// The host's runner factory and hook results over a fake RunnerDeps: no interpreter, no
// session, the engine built as run_session would have it built.

#include "host_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/engine.hpp"
#include "quovix/core/risk_checks.hpp"

namespace quovix::py_live {
namespace {

using HostEngineT = Engine<HotStrategy, EngineClock, LiveTransport, RingFeed>;
using HostRunnerT = EngineRunner<HostEngineT, HotStrategy>;

// Owns everything the RunnerDeps points at: the table, the wake word and the host's channel with
// its ring. The tests declare the fixture before the runner, so the runner is destroyed first and
// its pointers stay valid for its whole life. A copied fixture would keep deps pointing into the
// old one.
struct FactoryFixture {
  InstrumentTable table{};
  std::atomic<uint32_t> word{0};
  HotSpec program;
  RunnerDeps deps;
  HostRunner host;

  // The table and the channel are sized apart, so a test can give a channel that is smaller than
  // the instrument table.
  explicit FactoryFixture(uint32_t instruments, uint64_t channel_instruments = 1) {
    table.count = instruments;
    for (uint32_t i = 0; i < instruments; ++i) {
      table.instruments[i].id = i;
      table.instruments[i].venue = 0;
      table.instruments[i].tick = 1'000'000;
      table.instruments[i].lot = 100'000;
    }
    // The record must cover the parameter block at its head: here 16 bytes of record over 8 bytes
    // of parameters.
    program.record.assign(16, 0);
    program.param_bytes = 8;
    program.fields.push_back({0, -1, 0});
    host.program = &program;
    host.name = "hot";
    host.channel = std::make_shared<SlowChannel>(channel_instruments, 16, 16, 0);
    deps.instruments = &table;
    deps.wake_word = &word;
    // Takes the address of a ring inside the channel, so the channel has to exist before this line
    // and must not be replaced afterwards.
    deps.input_rings.push_back(&host.channel->param_ring());
  }
};

// Indexes above the five named hooks give "?", while -1 gives an empty text, so a caller can tell
// the two apart.
TEST(HostHookNames, IndexToText) {
  const struct {
    int32_t index;
    const char* text;
  } cases[] = {{0, "on_book"}, {1, "on_fill"},   {2, "on_quoting"}, {3, "on_connection"},
               {4, "on_params"}, {5, "?"},       {7, "?"},          {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(hook_name(c.index), c.text) << c.index;
}

// The primary map is indexed by account slot. Slots 0, 2 and 5 name instrument 0 and the others
// keep their default, so the lookup returns 3 and lists 0, 2, 5 in ascending order.
TEST(HostBuildRunner, PoolMapGivesTheInstrumentItsAccountsInSlotOrder) {
  FactoryFixture f(1);
  f.deps.pools.any = true;
  f.deps.pools.primary[0] = 0;
  f.deps.pools.primary[2] = 0;
  f.deps.pools.primary[5] = 0;
  std::unique_ptr<IEngineRunner> runner = build_runner(f.host, f.deps);
  ASSERT_NE(runner, nullptr);
  auto& typed = dynamic_cast<HostRunnerT&>(*runner);
  uint8_t accounts[9] = {};
  const uint32_t n = pool_accounts(typed.engine().pool_primaries(), 0, accounts);
  // The count has to be checked as well: the buffer starts zeroed, so accounts[0] would equal 0
  // even if nothing had been written.
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(accounts[0], 0);
  EXPECT_EQ(accounts[1], 2);
  EXPECT_EQ(accounts[2], 5);
  // The host borrows the strategy that lives inside the runner; the pointer is good only as long
  // as the runner is.
  EXPECT_EQ(f.host.strategy, &typed.strategy());
  EXPECT_EQ(typed.strategy().instrument_count(), 1u);
  EXPECT_EQ(typed.engine().feed().size(), 1u);
}

// The engine holds every order back until each venue the session names has reconciled
// once; a venue no instrument trades on holds nothing.
TEST(HostBuildRunner, VenuesThatMustReconcileCloseTheStartUpGate) {
  const struct {
    uint32_t must_reconcile;
    uint32_t unreconciled;
  } cases[] = {{0, 0}, {1u, 1u}, {1u | 4u, 1u}, {4u, 0}};
  // Both masks hold one bit per venue, and the fixture's single instrument trades on venue 0. So
  // 1|4 leaves only bit 0 waiting, and 4 alone leaves the mask at 0 with the quoting gate open.
  for (const auto& c : cases) {
    FactoryFixture f(1);
    f.deps.must_reconcile = c.must_reconcile;
    std::unique_ptr<IEngineRunner> runner = build_runner(f.host, f.deps);
    ASSERT_NE(runner, nullptr);
    const HostEngineT& engine = dynamic_cast<HostRunnerT&>(*runner).engine();
    EXPECT_EQ(engine.unreconciled_mask(), c.unreconciled) << c.must_reconcile;
    EXPECT_EQ(engine.quoting_gate(), c.unreconciled == 0) << c.must_reconcile;
  }
}

// Every client id of a session carries its epoch: the ids of two sessions never meet.
TEST(HostBuildRunner, ClientIdsCarryTheSessionEpoch) {
  for (const uint16_t epoch : {uint16_t{1}, uint16_t{2}, uint16_t{65535}}) {
    FactoryFixture f(1);
    f.deps.session_epoch = epoch;
    std::unique_ptr<IEngineRunner> runner = build_runner(f.host, f.deps);
    ASSERT_NE(runner, nullptr);
    OrderTable& orders = dynamic_cast<HostRunnerT&>(*runner).engine().orders();
    // The epoch sits above bit 32 and the counter below it starts at 1: epoch 2 gives 8589934593,
    // then 8589934594. The epoch is widened to 64 bits first, because shifting a promoted 16-bit
    // value by 32 would be undefined.
    EXPECT_EQ(orders.next_client_id(), (uint64_t{epoch} << 32) | 1u) << epoch;
    EXPECT_EQ(orders.next_client_id(), (uint64_t{epoch} << 32) | 2u) << epoch;
  }
}

TEST(HostBuildRunner, RunnerIdentityAndNoErrorText) {
  FactoryFixture f(1);
  std::unique_ptr<IEngineRunner> runner = build_runner(f.host, f.deps);
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->name(), "python_hot");
  EXPECT_EQ(runner->extension_id(), 0u);
  // Starts non-empty so that the check shows the text being cleared, not merely left alone.
  std::string text = "an earlier text that is long enough to live on the heap";
  runner->describe_error(text);
  EXPECT_TRUE(text.empty());
}

TEST(HostBuildRunner, NotifierWakesTheEngineUntilTheResultIsCollected) {
  FactoryFixture f(1);
  std::unique_ptr<IEngineRunner> runner = build_runner(f.host, f.deps);
  ASSERT_NE(runner, nullptr);
  // The engine announces its sleep by a non-zero word; a publish clears it.
  f.word.store(1);
  // An update for -1 with no fields is still a message, so it reaches the ring and triggers the
  // notifier.
  ASSERT_TRUE(f.host.channel->publish(-1, {}, {}));
  EXPECT_EQ(f.word.load(), 0u);
  HookResult result;
  // Collecting the result also detaches the notifier from the channel. That is why the next
  // publish is accepted yet leaves the word at 1.
  collect_hook_result(f.host, result);
  f.word.store(1);
  ASSERT_TRUE(f.host.channel->publish(-1, {}, {}));
  EXPECT_EQ(f.word.load(), 1u);
  // The runner was built but not run, so no hook call was counted.
  EXPECT_EQ(result.calls, 0u);
  EXPECT_FALSE(result.failed);
}

TEST(HostBuildRunner, FirstHookFailureIsCollected) {
  FactoryFixture f(1);
  std::unique_ptr<IEngineRunner> runner = build_runner(f.host, f.deps);
  ASSERT_NE(runner, nullptr);
  ASSERT_TRUE(f.host.strategy->record_failure(9, 3, 7, -1, 123));
  // The first failure is kept and a later one is turned down with false; the fields read below are
  // therefore 9, 3, 7 and 123, not those of this call.
  EXPECT_FALSE(f.host.strategy->record_failure(4, 4, 1, -1, 456));
  HookResult result;
  collect_hook_result(f.host, result);
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.error.status, 9u);
  EXPECT_EQ(result.error.fail_code, 3u);
  EXPECT_EQ(result.error.hook, 7);
  EXPECT_EQ(result.error.now_ns, 123);
  EXPECT_EQ(hook_name(result.error.hook), "?");
}

TEST(HostBuildRunner, NoEngineComponentsGiveNoRunnerAndNoResult) {
  FactoryFixture f(1);
  // Without a wake word the factory returns null instead of throwing, and the host's strategy
  // stays null. Collecting a result must cope with that and report zero calls and no failure.
  f.deps.wake_word = nullptr;
  EXPECT_EQ(build_runner(f.host, f.deps), nullptr);
  EXPECT_EQ(f.host.strategy, nullptr);
  HookResult result;
  collect_hook_result(f.host, result);
  EXPECT_EQ(result.calls, 0u);
  EXPECT_FALSE(result.failed);
}

// Both refusals are exceptions, and after each the host's strategy is still null, so it cannot
// point into a runner that was not handed out.
TEST(HostBuildRunner, RefusedProgramAndSmallChannel) {
  {
    FactoryFixture f(1);
    f.program.record.assign(4, 0);  // shorter than the parameter bytes
    try {
      (void)build_runner(f.host, f.deps);
      // Records the failure without leaving the function, so the blocks after it still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "hot: invalid hot program");
    }
    EXPECT_EQ(f.host.strategy, nullptr);
  }
  {
    FactoryFixture f(2, 1);
    // The size comparison depends on this flag: the channel has room for 1 instrument and the
    // table holds 2.
    f.host.slow = true;
    try {
      (void)build_runner(f.host, f.deps);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "the slow channel is smaller than the instrument table");
    }
    EXPECT_EQ(f.host.strategy, nullptr);
  }
  {
    // Without the slow tier the channel's size is not compared and nothing is fed.
    FactoryFixture f(2, 1);
    std::unique_ptr<IEngineRunner> runner = build_runner(f.host, f.deps);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(f.host.strategy->slow_channel(), nullptr);
  }
}

TEST(HostBuildRunner, StartingParametersBecomeEveryInstrumentsBlock) {
  FactoryFixture f(3);
  // The first eight bytes are non-zero, so a block that was not replaced would read
  // 0x0101010101010101 instead of 4200. The 0xAA and 0xBB right behind it reveal a copy that runs
  // past the eight parameter bytes.
  f.program.record = {1, 1, 1, 1, 1, 1, 1, 1, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0};
  const int64_t width = 4200;
  f.deps.start_params.resize(8);
  std::memcpy(f.deps.start_params.data(), &width, 8);
  std::unique_ptr<IEngineRunner> runner = build_runner(f.host, f.deps);
  ASSERT_NE(runner, nullptr);
  HotStrategy& s = *f.host.strategy;
  ASSERT_EQ(s.instrument_count(), 3u);
  // Three instruments are checked because one block of starting parameters has to reach each of
  // them, not just the first.
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int64_t seen = 0;
    std::memcpy(&seen, s.param_block(i), 8);
    EXPECT_EQ(seen, width);
    // A hook sees the block over the head of its record; the rest is the template's.
    const uint8_t* state = s.prepare_state(i);
    std::memcpy(&seen, state, 8);
    EXPECT_EQ(seen, width);
    EXPECT_EQ(state[8], 0xAA);
    EXPECT_EQ(state[9], 0xBB);
  }
}

TEST(HostBuildRunner, StartingParametersOfAnotherSizeAreRefused) {
  FactoryFixture f(1);
  // The size must match exactly: 16 bytes are refused for a block of 8, not cut down to fit.
  f.deps.start_params.assign(16, 0);
  try {
    (void)build_runner(f.host, f.deps);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "hot: the starting parameters are 16 bytes, the hot program's parameter block 8");
  }
  EXPECT_EQ(f.host.strategy, nullptr);
}

TEST(HostProcessFlags, OneSessionPerProcess) {
  // The flag belongs to the process, so this passes only if no earlier test has left a session
  // open.
  ASSERT_TRUE(enter_session());
  EXPECT_FALSE(enter_session());
  try {
    check_can_run();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), kRunningText);
  }
  // Gives the process-wide flag back; without this the next check would still throw, and so would
  // later tests in the same process.
  leave_session();
  EXPECT_NO_THROW(check_can_run());
  // Without a running session the fork hook changes nothing.
  after_fork_in_child();
  EXPECT_FALSE(forked_in_session());
}

}  // namespace
}  // namespace quovix::py_live
