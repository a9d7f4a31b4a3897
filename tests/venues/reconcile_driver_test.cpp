#include "quovix/venues/reconcile_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/venue.hpp"
#include "venues/reconcile_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix::venues {
namespace {

using ::quovix::test::load_at;
using ::quovix::test::count_of;

using ::quovix::test::kSec;

struct FakeHooks : ReconcileHooks {
  std::vector<uint64_t> snapshots;
  bool snapshot_sent = true;
  std::vector<uint64_t> balance_asks;
  bool balances_sent = true;
  int audits = 0;
  bool audit_runs = false;
  std::vector<ShadowRef> shadows;
  std::vector<uint64_t> dropped;

  bool fetch_snapshot(uint64_t round) override {
    snapshots.push_back(round);
    return snapshot_sent;
  }
  bool fetch_balances(uint64_t round) override {
    balance_asks.push_back(round);
    return balances_sent;
  }
  bool audit_fills() override {
    ++audits;
    return audit_runs;
  }
  void list_shadows(std::vector<ShadowRef>& out) override {
    out.insert(out.end(), shadows.begin(), shadows.end());
  }
  void drop_shadow(uint64_t id) override { dropped.push_back(id); }
};

class ReconcileDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)::quovix::test::drain_log(); }

  void attach_ring(std::size_t capacity) {
    ring = std::make_unique<MsgRing>(capacity);
    writer.ring = ring.get();
    driver.attach("spot", 3, &writer, nullptr);
    driver.set_enabled(true);
  }

  std::vector<std::vector<uint8_t>> records() { return ::quovix::test::ring_records(*ring); }

  // Answers the round in flight with open orders of these client ids.
  void answer(const std::vector<uint64_t>& open) {
    for (const uint64_t id : open) {
      ReconcileRecord& r = driver.add_order_row(5);
      r.client_order_id = id;
      r.status = 1;
    }
    driver.on_snapshot_reply(hooks.snapshots.back(), true);
  }

  int64_t now = 100 * kSec;
  FakeHooks hooks;
  OrderMarks marks;
  ReconcileDriver driver{hooks, marks, [this] { return now; }};
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
};

TEST_F(ReconcileDriverTest, StartUpSweepPublishesWholeBlockAndDropsNothing) {
  attach_ring(4096);
  marks.note_sent(41, now - kSec);
  hooks.shadows = {{40, 1}, {41, 1}};
  driver.request(kReconcileStartupSweep);
  ASSERT_EQ(hooks.snapshots, std::vector<uint64_t>{1});
  EXPECT_EQ(hooks.audits, 1);
  ReconcileRecord& row = driver.add_order_row(7);
  row.client_order_id = 41;
  driver.add_position_row(8, -250'000'000, 3'000'000'000'000);
  driver.on_snapshot_reply(1, true);

  const auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  const uint8_t kinds[] = {0, 1, 2, 3};
  const uint32_t instruments[] = {0xffffffffu, 7, 8, 0xffffffffu};
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(load_at<uint32_t>(recs[i], 0), 192u);
    EXPECT_EQ(recs[i][4], 15);
    EXPECT_EQ(recs[i][5], 1);
    EXPECT_EQ(recs[i][6], 3);
    EXPECT_EQ(load_at<uint32_t>(recs[i], 8), instruments[i]);
    EXPECT_EQ(recs[i][64], kinds[i]);
    EXPECT_GT(load_at<int64_t>(recs[i], 40), 0);
  }
  EXPECT_EQ(load_at<uint64_t>(recs[0], 168), 0u);
  EXPECT_EQ(recs[0][176], 1);  // watermark valid, no replay ran
  EXPECT_EQ(load_at<uint64_t>(recs[1], 72), 41u);
  EXPECT_EQ(load_at<int64_t>(recs[2], 152), -250'000'000);
  EXPECT_EQ(load_at<int64_t>(recs[2], 160), 3'000'000'000'000);
  EXPECT_TRUE(hooks.dropped.empty());
  EXPECT_EQ(driver.rounds_completed(), 1u);
  EXPECT_EQ(hooks.balance_asks.size(), 1u);  // every completed round is followed by balances
  EXPECT_EQ(count_of(::quovix::test::drain_log(), "spot: reconciled 1 open orders (start-up sweep)"), 1u);
}

TEST_F(ReconcileDriverTest, LaterRoundDropsOnlyUnlistedShadowsAtOrBelowWatermark) {
  attach_ring(4096);
  marks.note_sent(10, now - 3 * kSec);  // sequence 1
  marks.note_sent(11, now - 2 * kSec);  // 2
  marks.note_sent(12, now - kSec);      // 3, unanswered and young: holds the window back
  uint8_t ack[128] = {};
  ack[4] = 5;
  for (const uint64_t id : {10u, 11u}) {
    std::memcpy(ack + 64, &id, 8);
    marks.settle(ack);
  }
  hooks.shadows = {{9, 0}, {10, 1}, {11, 2}, {12, 3}, {13, 4}};
  driver.request(kReconcileOrdinary);
  EXPECT_EQ(driver.window().client_order_id, 11u);
  EXPECT_EQ(driver.window().sequence, 2u);
  answer({10});
  const auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(load_at<uint64_t>(recs[0], 168), 11u);
  // 11 was sent at the watermark itself; 12 and 13 after it may not be in the snapshot yet.
  std::sort(hooks.dropped.begin(), hooks.dropped.end());
  EXPECT_EQ(hooks.dropped, (std::vector<uint64_t>{9, 11}));
  EXPECT_EQ(driver.shadows_dropped(), 2u);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(count_of(log, "spot: dropped 2 order shadow(s) the venue no longer holds"), 1u);
  EXPECT_EQ(count_of(log, "spot: reconciled 1 open orders\n"), 1u) << log;
}

TEST_F(ReconcileDriverTest, ReplayFirstThenExecutionsFlagOnBegin) {
  attach_ring(4096);
  marks.note_sent(5, now - 20 * kSec);  // timed out: window is the last sent
  hooks.audit_runs = true;
  driver.request(kReconcileOrdinary);
  EXPECT_TRUE(driver.replaying());
  EXPECT_TRUE(hooks.snapshots.empty());
  driver.request(kReconcileOrdinary);  // waits for this round
  EXPECT_EQ(hooks.audits, 1);
  driver.on_replay_done(true);
  ASSERT_EQ(hooks.snapshots.size(), 1u);
  answer({});
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][176], 3);
  EXPECT_EQ(load_at<uint64_t>(recs[0], 168), 5u);
  driver.on_replay_done(true);  // no replay phase: ignored
  EXPECT_EQ(hooks.snapshots.size(), 1u);
}

// A replay whose queries cannot be sent (budget spent after heavy order traffic) once
// held every round back until the session ended; the round now waits 5 s at most.
TEST_F(ReconcileDriverTest, ReplayThatCannotFinishHoldsTheRoundBackFiveSecondsAtMost) {
  attach_ring(8192);
  hooks.audit_runs = true;
  hooks.shadows = {{9, 0}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int64_t asked = now;
    driver.request(kReconcileOrdinary);
    EXPECT_TRUE(driver.replaying());
    driver.tick(asked + 5 * kSec);
    EXPECT_TRUE(driver.replaying());
    EXPECT_EQ(hooks.snapshots.size(), static_cast<std::size_t>(round));
    now = asked + 5 * kSec + 1;
    driver.tick(now);
    EXPECT_FALSE(driver.replaying());
    ASSERT_EQ(hooks.snapshots.size(), static_cast<std::size_t>(round + 1));
    answer({});
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][176], 1);  // the executions were not replayed for this snapshot
    driver.on_replay_done(true);  // the late replay starts no second round
    EXPECT_EQ(hooks.snapshots.size(), static_cast<std::size_t>(round + 1));
    now += kSec;
  }
  EXPECT_EQ(driver.replay_waits_cut(), 2u);
  EXPECT_EQ(driver.rounds_completed(), 2u);
  // Said once per episode, not once per round.
  EXPECT_EQ(count_of(::quovix::test::drain_log(),
                     "spot: execution replay not done after 5 s (its queries cannot be sent yet)"),
            1u);
}

TEST_F(ReconcileDriverTest, CouldNotBeAskedRetriesAfterFiveSecondsWithTheSameReason) {
  attach_ring(4096);
  marks.note_sent(77, now - kSec);
  hooks.shadows = {{70, 0}};
  hooks.snapshot_sent = false;
  driver.request(kReconcileStartupSweep);
  EXPECT_FALSE(driver.in_flight());
  EXPECT_EQ(driver.rounds_failed(), 1u);
  EXPECT_EQ(driver.retry_at(), now + 5 * kSec);
  EXPECT_EQ(driver.retry_reason(), kReconcileStartupSweep);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(count_of(log, "spot: open-order snapshot could not be asked for; asking again in 5"),
            1u)
      << log;

  hooks.snapshot_sent = true;
  driver.tick(now + 5 * kSec - 1);
  EXPECT_EQ(hooks.snapshots.size(), 1u);
  now += 5 * kSec;
  driver.tick(now);
  ASSERT_EQ(hooks.snapshots.size(), 2u);
  EXPECT_EQ(driver.retry_at(), 0);
  answer({});
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(load_at<uint64_t>(recs[0], 168), 0u);  // still the start-up sweep
  EXPECT_TRUE(hooks.dropped.empty());
}

TEST_F(ReconcileDriverTest, AbandonedRoundOrReplayIsAskedAgainWithItsReason) {
  for (const bool replay : {false, true}) {
    SCOPED_TRACE(replay);
    attach_ring(4096);
    hooks.audit_runs = replay;
    const uint64_t failed = driver.rounds_failed();
    driver.request(kReconcileStartupSweep);
    EXPECT_TRUE(replay ? driver.replaying() : driver.in_flight());
    driver.abandon("lost with its connection");
    EXPECT_FALSE(driver.in_flight());
    EXPECT_FALSE(driver.replaying());
    EXPECT_EQ(driver.rounds_failed(), failed + 1);
    EXPECT_EQ(driver.retry_at(), now + 5 * kSec);
    EXPECT_EQ(driver.retry_reason(), kReconcileStartupSweep);
    EXPECT_EQ(count_of(::quovix::test::drain_log(),
                       "spot: open-order snapshot lost with its connection; asking again in 5"),
              1u);
    driver.abandon("again");  // nothing in flight: nothing more
    EXPECT_EQ(driver.rounds_failed(), failed + 1);
    now += 5 * kSec;
    hooks.audit_runs = false;
    driver.tick(now);
    EXPECT_TRUE(driver.in_flight());
    answer({});
    EXPECT_FALSE(driver.in_flight());
  }
}

TEST_F(ReconcileDriverTest, SuccessAfterGotNoAnswerIsIgnored) {
  attach_ring(4096);
  driver.request(kReconcileOrdinary);
  const uint64_t asked = hooks.snapshots.back();
  driver.tick(now + 60 * kSec - 1);
  EXPECT_TRUE(driver.in_flight());
  now += 60 * kSec;
  driver.tick(now);
  EXPECT_FALSE(driver.in_flight());
  EXPECT_EQ(count_of(::quovix::test::drain_log(), "spot: open-order snapshot got no answer"), 1u);
  driver.add_order_row(1);
  driver.on_snapshot_reply(asked, true);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(driver.rounds_completed(), 0u);
  EXPECT_EQ(driver.rounds_failed(), 1u);
}

TEST_F(ReconcileDriverTest, SecondRequestInFlightGivesExactlyOneMoreRound) {
  attach_ring(8192);
  driver.request(kReconcileOrdinary);
  driver.request(kReconcileOrdinary);
  driver.request(kReconcileOrdinary);
  EXPECT_EQ(hooks.snapshots.size(), 1u);
  answer({});
  ASSERT_EQ(hooks.snapshots.size(), 2u);
  EXPECT_TRUE(driver.in_flight());
  answer({});
  EXPECT_EQ(hooks.snapshots.size(), 2u);
  EXPECT_EQ(driver.rounds_completed(), 2u);
  EXPECT_EQ(records().size(), 4u);
}

// A burst of cancels answered "unknown order" asks a round each; unpaced, the rounds and
// their replays spent the venue's request budget within seconds.
TEST_F(ReconcileDriverTest, RoundsAskedBackToBackStartTwoAtOnceThenOneEveryTwoSeconds) {
  attach_ring(1 << 16);
  const int64_t t0 = now;
  for (int i = 0; i < 35; ++i) {  // 35 asks over 3.5 s, each round answered at once
    driver.request(kReconcileOrdinary);
    if (driver.in_flight()) answer({});
    now += kSec / 10;
    driver.tick(now);
    if (driver.in_flight()) answer({});
  }
  EXPECT_EQ(hooks.snapshots.size(), 3u);  // at t0, t0 + 0.1 s and t0 + 2 s
  EXPECT_EQ(driver.rounds_completed(), 3u);
  // The last ask is not lost: its round runs once the pace allows.
  now = t0 + 4 * kSec - 1;
  driver.tick(now);
  EXPECT_EQ(hooks.snapshots.size(), 3u);
  now = t0 + 4 * kSec;
  driver.tick(now);
  EXPECT_EQ(hooks.snapshots.size(), 4u);
  answer({});
  // A start-up sweep (a connect) goes at once whatever the pace.
  driver.request(kReconcileStartupSweep);
  EXPECT_EQ(hooks.snapshots.size(), 5u);
  answer({});
  // A driver quiet for a while has its two at once again.
  now += 10 * kSec;
  driver.request(kReconcileOrdinary);
  answer({});
  driver.request(kReconcileOrdinary);
  answer({});
  driver.request(kReconcileOrdinary);
  EXPECT_EQ(hooks.snapshots.size(), 7u);
}

TEST_F(ReconcileDriverTest, DisabledOrResetDriverAsksNothing) {
  attach_ring(4096);
  driver.set_enabled(false);
  driver.request(kReconcileOrdinary);
  driver.balance_tick();
  EXPECT_TRUE(hooks.snapshots.empty());
  EXPECT_TRUE(hooks.balance_asks.empty());
  driver.set_enabled(true);
  driver.request(kReconcileOrdinary);
  const uint64_t asked = hooks.snapshots.back();
  driver.reset();
  EXPECT_FALSE(driver.enabled());
  driver.on_snapshot_reply(asked, true);
  EXPECT_TRUE(records().empty());
}

TEST_F(ReconcileDriverTest, RingTooFullPublishesNothingAndRetries) {
  attach_ring(2048);
  hooks.shadows = {{1, 0}};
  marks.note_sent(2, now - 20 * kSec);
  // 1,152 bytes waiting leave 896, less than the 960 of a three-row block.
  uint8_t filler[128] = {};
  filler[0] = 128;
  filler[4] = 99;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(ring->try_push(filler));
  driver.request(kReconcileOrdinary);
  answer({3, 4, 5});
  auto recs = records();
  ASSERT_EQ(recs.size(), 9u);  // only the filler
  for (const auto& r : recs) EXPECT_EQ(r[4], 99);
  EXPECT_TRUE(hooks.dropped.empty());
  EXPECT_EQ(driver.rounds_completed(), 0u);
  EXPECT_EQ(driver.rounds_failed(), 1u);
  EXPECT_TRUE(hooks.balance_asks.empty());
  EXPECT_EQ(count_of(::quovix::test::drain_log(), "spot: open-order snapshot could not be published"),
            1u);

  now += 5 * kSec;
  driver.tick(now);
  answer({3, 4, 5});
  recs = records();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0][64], 0);
  EXPECT_EQ(recs[4][64], 3);
  EXPECT_EQ(hooks.dropped, std::vector<uint64_t>{1});
  EXPECT_EQ(driver.rounds_completed(), 1u);
}

TEST_F(ReconcileDriverTest, BlockLargerThanTheRingIsAnError) {
  attach_ring(1024);
  driver.request(kReconcileOrdinary);
  answer({1, 2, 3, 4, 5, 6});  // 8 records, 1,536 bytes
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(driver.rounds_completed(), 0u);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(count_of(log,
                        "spot: open-order snapshot of 8 records (1536 bytes) is larger than "
                        "the event ring (1024 bytes)"),
            1u)
      << log;
}

TEST_F(ReconcileDriverTest, EmptyBalanceReplyIsOneRowWithFlagsThree) {
  attach_ring(4096);
  driver.balance_tick();
  ASSERT_EQ(hooks.balance_asks, std::vector<uint64_t>{1});
  driver.on_balances_reply(1, true, 1'700'000'000'123);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(load_at<uint32_t>(recs[0], 0), 128u);
  EXPECT_EQ(recs[0][4], 28);
  EXPECT_EQ(recs[0][6], 3);
  EXPECT_EQ(load_at<int64_t>(recs[0], 32), 1'700'000'000'123 * 1'000'000);
  EXPECT_EQ(recs[0][112], 0);
  EXPECT_EQ(recs[0][113], 3);
  EXPECT_EQ(driver.balance_rounds_published(), 1u);
}

// The venue's time in ms may be anything: past INT64_MAX / 1e6 it holds at the end of
// time instead of wrapping into the past.
TEST_F(ReconcileDriverTest, BalanceVenueTimeSaturates) {
  struct Case {
    int64_t venue_ms;
    int64_t venue_ns;
  };
  constexpr int64_t kMax = INT64_MAX;
  const Case cases[] = {
      {kMax / 1'000'000, kMax / 1'000'000 * 1'000'000},
      {kMax / 1'000'000 + 1, kMax},
      {kMax / 1000, kMax},
      {kMax, kMax},
      {-5, 0},
  };
  attach_ring(8192);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.venue_ms);
    now += 2 * kSec;
    const std::size_t asked = hooks.balance_asks.size();
    driver.balance_tick();
    ASSERT_EQ(hooks.balance_asks.size(), asked + 1);
    driver.on_balances_reply(hooks.balance_asks.back(), true, c.venue_ms);
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(load_at<int64_t>(recs[0], 32), c.venue_ns);
  }
}

TEST_F(ReconcileDriverTest, BalanceRowsKeepTheVenuesOwnAssetsOnly) {
  auto table = std::make_unique<InstrumentTable>();
  table->count = 4;
  const auto set = [&](uint32_t i, uint8_t venue, AssetClass cls, uint8_t flags, const char* base,
                       const char* quote) {
    Instrument& in = table->instruments[i];
    in.id = i;
    in.venue = venue;
    in.asset_class = cls;
    in.flags = flags;
    in.base_len = static_cast<uint8_t>(std::strlen(base));
    std::memcpy(in.base, base, in.base_len);
    in.quote_len = static_cast<uint8_t>(std::strlen(quote));
    std::memcpy(in.quote, quote, in.quote_len);
  };
  set(0, 3, AssetClass::Spot, 1, "BTC", "usdt");
  set(1, 3, AssetClass::Perpetual, 1 | kInstrumentInverse, "ETH", "USD");
  set(2, 3, AssetClass::Perpetual, 1, "SOL", "USDC");
  set(3, 4, AssetClass::Spot, 1, "DOGE", "EUR");  // another venue's
  ring = std::make_unique<MsgRing>(4096);
  writer.ring = ring.get();
  driver.attach("spot", 3, &writer, table.get());
  driver.set_enabled(true);
  std::vector<std::string> codes;
  for (const AssetCode& a : driver.assets()) codes.emplace_back(a.view());
  EXPECT_EQ(codes, (std::vector<std::string>{"BTC", "usdt", "ETH", "USDC"}));

  driver.balance_tick();
  BalanceValues v;
  v.free = 100;
  v.locked = 5;
  v.total = v.equity = 105;
  const struct {
    const char* code;
    uint8_t flags;
    bool kept;
  } cases[] = {
      {"USDT", 0, true},  // case differs from the quote asset
      {"btc", 0, true},
      {"SOL", 0, false},  // a perpetual's base is not settled in
      {"USD", 0, false},
      {"DOGE", 0, false},
      {"USDTUSDTX", 0, false},
      {"", 0, false},
      {"USD", kBalanceRowAccount, true},
  };
  for (const auto& c : cases) driver.add_balance(c.code, v, c.flags);
  BalanceValues extra = v;
  extra.has_extra = true;
  extra.extra = 42;
  driver.add_balance("ETH", extra);
  driver.on_balances_reply(1, true, 0);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  const std::string names[] = {"USDT", "btc", "USD", "ETH"};
  const uint8_t flags[] = {1, 1, 1 | 4, 1 | 2 | 8};
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(recs[i].data() + 104), recs[i][112]),
              names[i]);
    EXPECT_EQ(recs[i][113], flags[i]);
    EXPECT_EQ(load_at<int64_t>(recs[i], 32), 0);
    EXPECT_EQ(load_at<int64_t>(recs[i], 64), 100);
    EXPECT_EQ(load_at<int64_t>(recs[i], 72), 5);
  }
  EXPECT_EQ(load_at<int64_t>(recs[3], 120), 42);
}

TEST_F(ReconcileDriverTest, BalanceTickPacesRoundsOneSecondApart) {
  attach_ring(4096);
  driver.balance_tick();
  driver.on_balances_reply(1, true, 0);
  now += kSec / 2;
  driver.balance_tick();
  EXPECT_EQ(hooks.balance_asks.size(), 1u);
  driver.tick(now - kSec / 2 + kSec - 1);
  EXPECT_EQ(hooks.balance_asks.size(), 1u);
  driver.tick(now - kSec / 2 + kSec);
  EXPECT_EQ(hooks.balance_asks, (std::vector<uint64_t>{1, 2}));
  driver.tick(now + 10 * kSec);  // nothing wanted any more
  EXPECT_EQ(hooks.balance_asks.size(), 2u);
}

TEST_F(ReconcileDriverTest, BalanceFailuresRetryAndStaleRepliesAreIgnored) {
  attach_ring(4096);
  driver.balance_tick();
  driver.on_balances_reply(1, false, 0);
  EXPECT_EQ(driver.balance_rounds_failed(), 1u);
  EXPECT_EQ(driver.balance_retry_at(), now + 5 * kSec);
  driver.on_balances_reply(1, true, 0);  // already given up
  EXPECT_TRUE(records().empty());
  now += 5 * kSec;
  driver.tick(now);
  ASSERT_EQ(hooks.balance_asks.size(), 2u);
  const uint64_t asked = hooks.balance_asks.back();
  now += 60 * kSec;
  driver.tick(now);
  EXPECT_FALSE(driver.balance_in_flight());
  EXPECT_EQ(driver.balance_rounds_failed(), 2u);
  driver.on_balances_reply(asked, true, 0);
  EXPECT_TRUE(records().empty());
  const std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(count_of(log, "spot: balance snapshot failed; asking again in 5"), 1u) << log;
  EXPECT_EQ(count_of(log, "spot: balance snapshot got no answer; asking again in 5"), 1u);
}

TEST_F(ReconcileDriverTest, BalanceSnapshotThatCannotBePublishedIsRetried) {
  attach_ring(256);
  uint8_t filler[64] = {};
  filler[0] = 64;
  filler[4] = 99;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring->try_push(filler));
  driver.balance_tick();
  driver.on_balances_reply(1, true, 0);
  EXPECT_EQ(records().size(), 3u);
  EXPECT_EQ(driver.balance_rounds_published(), 0u);
  EXPECT_EQ(driver.balance_retry_at(), now + 5 * kSec);
  EXPECT_EQ(count_of(::quovix::test::drain_log(), "spot: balance snapshot could not be published"), 1u);
  now += 5 * kSec;
  driver.tick(now);
  driver.on_balances_reply(hooks.balance_asks.back(), true, 0);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(driver.balance_rounds_published(), 1u);
}

TEST(OrderTableLatchTest, LatchesOnceAndReopensBelowTheLimit) {
  (void)::quovix::test::drain_log();
  OrderTableLatch latch;
  warn_order_table_full(latch, "spot", 7168);
  warn_order_table_full(latch, "spot", 7169);
  warn_order_table_full(latch, "spot", 7168);
  EXPECT_TRUE(latch.latched);
  EXPECT_EQ(latch.refused, 3u);
  note_order_table_room(latch, "spot", 7168);
  EXPECT_TRUE(latch.latched);
  note_order_table_room(latch, "spot", 7167);
  EXPECT_FALSE(latch.latched);
  note_order_table_room(latch, "spot", 10);
  warn_order_table_full(latch, "spot", 7168);
  EXPECT_EQ(latch.refused_at_latch, 3u);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(count_of(log,
                        "spot: order table full (7168 orders working or in flight): refusing "
                        "new orders and replaces (OrderTableFull) until it has room"),
            2u)
      << log;
  EXPECT_EQ(count_of(log, "order table has room again"), 1u);
  EXPECT_EQ(count_of(log,
                        "spot: order table has room again (7167 orders); 3 order(s) were "
                        "refused"),
            1u);
}

}  // namespace
}  // namespace quovix::venues
