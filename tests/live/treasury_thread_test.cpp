// The treasury thread driving LiveTreasuryPort over a scripted venue into a real treasury
// ring, its stop, and its statistics read while it writes them.

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/treasury_test_support.hpp"
#include "live/session_test_support.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/treasury_thread.hpp"
#include "quovix/venues/venue.hpp"
#include "support/log_capture.hpp"

namespace quovix::live {
namespace {

using quovix::test::answer;
using quovix::test::bal;
using quovix::test::drain_log;
using quovix::test::kSec;
using quovix::test::kUnit;
using quovix::test::make_pool;
using quovix::test::RecordingPort;

class FakeVenue : public venues::Venue {
 public:
  explicit FakeVenue(std::string account) : account_(std::move(account)) {}
  std::deque<TransferResult> answers;
  std::vector<TransferRequest> submitted, queried;
  TransferResult submit_transfer(const TransferRequest& r) override {
    submitted.push_back(r);
    return next();
  }
  TransferResult query_transfer(const TransferRequest& r) override {
    queried.push_back(r);
    return next();
  }
  std::string transfer_account() const override { return account_; }
  venues::VenueId id() const noexcept override { return venues::VenueId{0}; }
  std::string_view name() const noexcept override { return "fake"; }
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
  bool cancel_all() override { return false; }
  venues::VenueStatus read_status() const noexcept override { return {}; }

 private:
  TransferResult next() {
    if (answers.empty()) return answer(TransferState::pending);
    TransferResult r = answers.front();
    answers.pop_front();
    return r;
  }
  std::string account_;
};

std::vector<std::vector<uint8_t>> take(MsgRing& ring) {
  std::vector<std::vector<uint8_t>> out;
  while (const uint8_t* m = ring.front()) {
    uint32_t len;
    std::memcpy(&len, m, 4);
    out.emplace_back(m, m + len);
    ring.pop();
  }
  return out;
}

TEST(TreasuryThreadTest, NoPoolsNoStart) {
  TreasuryThread t({}, nullptr, nullptr);
  t.start();
  EXPECT_EQ(t.read_stats().pools, 0u);
  t.request_stop();
  t.join();
}

TEST(TreasuryThreadTest, DrivesThePortOverAVenueIntoTheRing) {
  drain_log();
  FakeVenue a("acct-a"), b("acct-b");
  MsgRing ring(64 * 1024);
  auto port = std::make_unique<LiveTreasuryPort>();
  port->primary = VenueId(0);
  port->venue_of = [&](VenueId v) -> venues::Venue* {
    return v.get() == 0 ? &a : v.get() == 1 ? &b : nullptr;
  };
  port->ring = &ring;
  a.answers = {answer(TransferState::done, "", "T9")};
  std::vector<TreasuryThread::Pool> pools;
  pools.push_back({std::make_unique<Treasury>(make_pool({0, 1})), std::move(port)});
  TreasuryThread thread(
      std::move(pools),
      [](std::vector<TreasuryBalance>& out) {
        out.push_back(bal(0, "USDT", 100 * kUnit));
        out.push_back(bal(1, "USDT", 0));
      },
      [] { return int64_t{1'700'000'000} * kSec; });
  thread.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread.read_stats().done == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto stop_at = std::chrono::steady_clock::now();
  thread.request_stop();
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(900));
  const TreasuryStats s = thread.read_stats();
  EXPECT_EQ(s.pools, 1u);
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.done, 1u);
  EXPECT_EQ(s.seq % 2, 0u);
  ASSERT_EQ(a.submitted.size(), 1u);
  EXPECT_EQ(a.submitted[0].from_account, "acct-a");
  EXPECT_EQ(a.submitted[0].to_account, "acct-b");
  const auto records = take(ring);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][65], 1);  // sent
  EXPECT_EQ(records[1][65], 2);  // done
}

TEST(TreasuryThreadTest, MissingConnectorAnswers) {
  LiveTreasuryPort port;
  port.primary = VenueId(0);
  port.venue_of = [](VenueId) -> venues::Venue* { return nullptr; };
  TransferRequest req{"x", VenueId(0), VenueId(1), "", "", "USDT", 1, 1};
  const TransferResult s = port.submit(req);
  const TransferResult q = port.query(req);
  EXPECT_EQ(s.state, TransferState::failed);
  EXPECT_EQ(q.state, TransferState::unknown);
  EXPECT_EQ(s.detail, "an account of the transfer has no connector in this process");
}

TEST(TreasuryThreadTest, RequestStopEndsTheWait) {
  std::vector<TreasuryThread::Pool> pools;
  pools.push_back(
      {std::make_unique<Treasury>(make_pool({0, 1})), std::make_unique<RecordingPort>()});
  std::atomic<int> passes{0};
  TreasuryThread thread(
      std::move(pools), [&](std::vector<TreasuryBalance>&) { ++passes; }, nullptr);
  thread.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (passes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(passes.load(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  thread.request_stop();
  thread.join();
  // The thread waits a second between passes; the stop must not wait that out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(passes.load(), 1);
}

// Each pass of a dry-run pool logs one plan, so planned and dry_run_plans move together:
// a torn copy shows them apart.
TEST(TreasuryThreadTest, StatsReadWhileTheyAreWritten) {
  auto pool = std::make_unique<Treasury>(make_pool({0, 1}));
  pool->dry_run = true;
  pool->min_interval_ns = 0;
  pool->interval_ns = 1;
  std::vector<TreasuryThread::Pool> pools;
  pools.push_back({std::move(pool), std::make_unique<RecordingPort>()});
  int64_t now = 1;
  TreasuryThread thread(
      std::move(pools),
      [](std::vector<TreasuryBalance>& out) {
        out.push_back(bal(0, "USDT", 100 * kUnit));
        out.push_back(bal(1, "USDT", 0));
      },
      [&now] { return now += 10; });
  std::atomic<bool> done{false};
  std::atomic<bool> reading{false};
  std::thread writer([&] {
    // On a loaded machine the passes could all finish before the first read.
    while (!reading.load()) std::this_thread::yield();
    for (int i = 0; i < 300; ++i) thread.run_pass();
    done.store(true);
  });
  uint64_t reads = 0;
  uint64_t last = 0;
  while (!done.load()) {
    reading.store(true);
    const TreasuryStats s = thread.read_stats();
    ASSERT_EQ(s.seq % 2, 0u);
    ASSERT_EQ(s.planned, s.dry_run_plans);
    ASSERT_GE(s.planned, last);
    ASSERT_EQ(s.pools, 1u);
    last = s.planned;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(thread.read_stats().dry_run_plans, 300u);
  EXPECT_GT(reads, 0u);
  drain_log();
}

TEST(TreasuryBalances, ThroughTheRunnersCopy) {
  struct Runner final : IEngineRunner {
    void run() override {}
    void request_stop() override {}
    uint64_t poll() override { return 0; }
    bool run_inline(InlinePollFn, void*) override { return false; }
    uint64_t drain() override { return 0; }
    EngineCounters counters() const override { return {}; }
    EngineStatus read_status() const override {
      EngineStatus out{};
      out.balance_count = 2;
      std::memcpy(out.balances[0].name, "USDT", 4);
      out.balances[0].venue = 4;
      out.balances[0].balance_known = 1;
      out.balances[0].amounts[0] = 7;
      out.balances[0].available = 5;
      out.balances[1].margin_account = 1;
      return out;
    }
    std::string_view name() const override { return "fake"; }
    bool save_state(std::string&) override { return false; }
    void restore_state(std::string&&) override {}
  } runner;
  std::vector<TreasuryBalance> out{bal(9, "X", 1)};  // appended to, never cleared
  collect_treasury_balances(runner, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].balance_venue, VenueId(4));
  EXPECT_EQ(out[1].free, 7);
  EXPECT_EQ(out[1].transferable, 5);
  EXPECT_TRUE(out[1].balance_valid);
}

}  // namespace
}  // namespace quovix::live
