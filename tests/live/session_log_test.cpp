// The log lines of the session building blocks: the epoch's cycled warning, the kill
// state and strategy state write failures, the reject summary and the dry-run report.

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/engine_status.hpp"
#include "quovix/live/kill_state.hpp"
#include "quovix/live/session_files.hpp"
#include "quovix/live/session_summary.hpp"

namespace quovix::live {
namespace {

using test::count_of;
using test::drain_log;
using test::TempDir;

// The stored epoch is the largest 16-bit value, so the next start wraps to 1, skipping 0. The
// start after that gets 2 and must still warn, so the wrap has to be remembered beyond the call
// that made it; the number 2 alone would not show it.
TEST(SessionLog, EpochCycledWarning) {
  TempDir dir;
  const std::string path = dir.file("session_epoch");
  test::write_text(path, "65535\n");
  uint16_t epoch = 0;
  // Draining discards whatever was logged earlier, so each count below covers just the lines since
  // the previous drain. Without this, the second count could include the first call's warning.
  drain_log();
  ASSERT_EQ(advance_session_epoch(path, "quovix-live", epoch), 0);
  EXPECT_EQ(epoch, 1);
  EXPECT_EQ(count_of(drain_log(),
                     "session epoch has cycled past 65535: client order ids of "
                     "sessions that long ago can repeat"),
            1u);
  ASSERT_EQ(advance_session_epoch(path, "quovix-live", epoch), 0);
  EXPECT_EQ(epoch, 2);
  EXPECT_EQ(count_of(drain_log(), "cycled past"), 1u);  // every start past the wrap says it
}

TEST(SessionLog, KillStateWriteFailureIsLoggedOnce) {
  TempDir dir;
  KillState state;
  KillWriteContext wr;
  wr.holds_account = true;
  wr.state = &state;
  // The directory "missing" is not created, so opening the temporary file beside the target fails
  // with ENOENT.
  wr.path = dir.file("missing/mm.kill");
  auto engine = std::make_unique<EngineStatus>();
  drain_log();
  for (int i = 0; i < 3; ++i) {
    // Realized goes 0, -1, -2, so each call carries a changed state. The single log line expected
    // below therefore can't come from calls that had nothing new to write; each one still has to
    // return false.
    engine->counters.realized = -i;
    EXPECT_FALSE(write_kill_state(wr, *engine));
  }
  const std::string log = drain_log();
  // The logger keeps 64 bytes of the error text.
  const std::string error = "cannot create " + wr.path + ".tmp." + std::to_string(::getpid()) +
                            ": No such file or directory";
  // Comparing at most 60 characters stays within what the logger keeps, however long the temporary
  // path is. The process id and the system's error text may fall outside the comparison.
  EXPECT_EQ(count_of(log, "cannot persist the kill state: " + error.substr(0, 60)), 1u) << log;
}

// Saving succeeds here and yields one byte, so the save gets as far as writing the file, and the
// failure comes from the path alone.
class FailingStateRunner final : public IEngineRunner {
 public:
  void run() override {}
  void request_stop() override {}
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override { return 0; }
  EngineCounters counters() const override { return {}; }
  EngineStatus read_status() const override { return {}; }
  std::string_view name() const override { return "state"; }
  bool save_state(std::string& out) override {
    out = "s";
    return true;
  }
  void restore_state(std::string&&) override {}
};

TEST(SessionLog, StrategyStateWriteFailure) {
  TempDir dir;
  Config config;
  config.strategy.state_file = dir.file("no/dir/state");
  FailingStateRunner runner;
  StrategyStateContext ctx;
  ctx.holds_account = true;
  ctx.config = &config;
  ctx.runner = &runner;
  drain_log();
  // Nothing is returned to check: the failure must show up in the log and must not escape as an
  // exception, which would fail the test.
  save_strategy_state(ctx);
  const std::string error = "cannot create " + config.strategy.state_file + ".tmp." +
                            std::to_string(::getpid()) + ": No such file or directory";
  const std::string log = drain_log();
  EXPECT_NE(log.find("strategy state: " + error.substr(0, 60)), std::string::npos) << log;
}

TEST(SessionLog, FinalSummaryLines) {
  uint64_t c[kReasonCodes] = {};
  drain_log();
  // With every count at zero, no line is logged at all.
  log_final_summary("risk_rejects", c);
  EXPECT_EQ(drain_log().find("by reason"), std::string::npos);
  // The array is indexed by reason code: 1 prints as KillSwitch and 4 as InvalidTick. The larger
  // count is on the higher code, so the expected text shows ordering by count, descending, and not
  // by code.
  c[1] = 3;
  c[4] = 9;
  log_final_summary("venue_rejects", c);
  const std::string log = drain_log();
  EXPECT_NE(log.find("quovix-live: venue_rejects by reason: InvalidTick 9, KillSwitch 3\n"),
            std::string::npos)
      << log;
}

class FakePaper final : public PaperBookSource {
 public:
  std::string venue;
  std::vector<PaperOrderView> orders;
  std::vector<PaperCommandCounts> counts;
  mutable std::mutex mutex;
  mutable int collected = 0;
  bool throw_lock = false;

  std::string_view name() const noexcept override { return venue; }
  void collect(std::vector<PaperOrderView>& o, std::vector<PaperCommandCounts>& c) const override {
    // Thrown before the lock is taken and before anything is counted or copied out, so the outputs
    // stay untouched.
    if (throw_lock)
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    const std::lock_guard<std::mutex> lock(mutex);
    ++collected;
    o = orders;
    c = counts;
  }
};

void add_instrument(InstrumentTable& t, uint8_t venue, const std::string& symbol) {
  // The reference is bound to the next free slot before count is incremented, so an instrument's
  // id equals its index. The symbol is copied without a terminator, and its length is kept
  // separately; it must fit the array.
  Instrument& ins = t.instruments[t.count];
  ins.id = t.count++;
  ins.venue = venue;
  std::memcpy(ins.symbol, symbol.data(), symbol.size());
  ins.symbol_len = static_cast<uint8_t>(symbol.size());
}

TEST(SessionLog, DryRunReportLines) {
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 0, "BTCUSDT");
  add_instrument(*table, 0, "ETHUSDT");
  FakePaper bn;
  bn.venue = "bn";
  // Fields are instrument, side (0 bid, 1 ask), price and quantity, the last two scaled by 1e8.
  // For BTCUSDT the two bids at 100 add up to 2 + 3 = 5, and "+2" is the three bids less one. The
  // single ask gives 101 x 0.5 with no suffix.
  bn.orders = {{0, 0, 10000000000, 200000000},
               {0, 0, 10000000000, 300000000},
               {0, 0, 9000000000, 100000000},
               {0, 1, 10100000000, 50000000},
               {9, 1, 1, 1}};  // outside the table: no line
  // Each entry is instrument, new, cancel, replace. ETHUSDT is listed first so that the order
  // check below proves sorting, and having counts but no resting orders it still gets a line, with
  // "-" on both sides.
  bn.counts = {{1, 2, 1, 0}, {0, 5, 2, 1}};
  // The null slot must be skipped.
  const PaperBookSource* slots[] = {&bn, nullptr};
  drain_log();
  dry_run_report(slots, *table);
  const std::string log = drain_log();
  // One collect call serves both instruments, so their lines come from the same snapshot.
  EXPECT_EQ(bn.collected, 1);
  const std::size_t btc = log.find(
      "[bn] dry run BTCUSDT: bid 100 x 5 +2 ask 101 x 0.5 would send new=5 cancel=2 replace=1\n");
  const std::size_t eth =
      log.find("[bn] dry run ETHUSDT: bid - ask - would send new=2 cancel=1 replace=0\n");
  ASSERT_NE(btc, std::string::npos) << log;
  ASSERT_NE(eth, std::string::npos) << log;
  EXPECT_LT(btc, eth);  // ascending by instrument
  EXPECT_EQ(count_of(log, "dry run"), 2u);

  // A failure inside collect passes through the report to its caller and is not swallowed.
  bn.throw_lock = true;
  EXPECT_THROW(dry_run_report(slots, *table), std::system_error);
}

}  // namespace
}  // namespace quovix::live
