#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quovix/venues/replay_scheduler.hpp"
#include "venues/replay_fixture.hpp"

namespace quovix::venues::test {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;

class ReplayLookupTest : public ReplayFixture {
 protected:
  // Rows name their order until the adapter knows it; every lookup is recorded.
  void start_with_lookups(ReplayLimits limits, uint64_t streams = 1) {
    ReplaySchedulerBase::Hooks h = hooks();
    h.lookup = [this](const ReplayLookup& l) {
      lookups.push_back(l);
      return lookup_ok;
    };
    sched.setup("spot", "execution(s)", h, limits);
    sched.row_hook = [this](uint64_t stream, const MyTradeRow& row) {
      booked.push_back({stream, row.id, sched.awaiting_lookup()});
      return true;
    };
    sched.order_ref_hook = [this](uint64_t, const MyTradeRow& row) -> std::string {
      if (row.order_id <= 0 || known.count(row.order_id) != 0) return {};
      return std::to_string(row.order_id);
    };
    sched.resize_streams(streams);
    sched.set_default_start(kVenueNow - 10'000);
    sched.set_armed(true);
  }

  // A new run after the 5 s retry; its stream queries answered empty.
  void next_run() {
    mono += 5 * kSecNs;
    const std::size_t before = queries.size();
    sched.check_timeouts(mono);
    for (std::size_t i = before; i < queries.size(); ++i) answer_query(queries[i], {});
  }

  std::vector<bool> awaiting() const {
    std::vector<bool> out;
    for (const Booked& b : booked) out.push_back(b.awaiting);
    return out;
  }

  std::vector<ReplayLookup> lookups;
  bool lookup_ok = true;
  std::set<int64_t> known;
};

TEST_F(ReplayLookupTest, SixteenLookupsPerRunAndTheRestHeld) {
  start_with_lookups(binance_spot_limits());
  ASSERT_TRUE(sched.kick());
  std::vector<binance::MyTradePageRow> rows;
  for (int i = 1; i <= 20; ++i) rows.push_back(trade(i, kVenueNow - 5000 + i, 100 + i));
  answer(rows);
  ASSERT_EQ(lookups.size(), 16u);
  EXPECT_EQ(lookups[0].order_ref, "101");
  EXPECT_EQ(lookups[15].order_ref, "116");
  EXPECT_EQ(lookups[0].generation, queries.back().generation);
  EXPECT_TRUE(booked.empty());  // the page waits for its lookups
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_TRUE(booked.empty()) << i;
    sched.on_lookup_reply(lookups[i], true);
  }
  ASSERT_EQ(booked.size(), 20u);
  std::vector<bool> want(16, false);
  want.insert(want.end(), 4, true);
  EXPECT_EQ(awaiting(), want);
  EXPECT_EQ(sched.held_count(), 4u);
  EXPECT_EQ(sched.held.size(), 4u);
  EXPECT_EQ(dones, std::vector<bool>{true});
  EXPECT_EQ(sched.retry_at(), mono + 5 * kSecNs);  // held rows get their next attempt
  EXPECT_EQ(sched.lookups_total(), 16u);
}

TEST_F(ReplayLookupTest, OneLookupPerOrderAndStream) {
  start_with_lookups(binance_spot_limits(), 2);
  ASSERT_TRUE(sched.kick());
  ASSERT_EQ(queries.size(), 2u);
  answer_query(queries[0], {trade(1, kVenueNow - 5000, 7), trade(2, kVenueNow - 4000, 7)});
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(sched.stream(0)->pending_lookups, 1u);
  answer_query(queries[1], {trade(3, kVenueNow - 5000, 7)});
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[1].stream, 1u);
  sched.on_lookup_reply(lookups[1], true);
  EXPECT_EQ(booked.size(), 1u);  // stream 1's page only
  sched.on_lookup_reply(lookups[0], true);
  EXPECT_EQ(booked.size(), 3u);
  EXPECT_EQ(sched.held_count(), 0u);
  EXPECT_EQ(dones, std::vector<bool>{true});
  EXPECT_EQ(sched.retry_at(), 0);
}

TEST_F(ReplayLookupTest, RefusedLookupAppliesThePageAtOnceAndHoldsTheRow) {
  lookup_ok = false;
  start_with_lookups(binance_spot_limits());
  ASSERT_TRUE(sched.kick());
  answer({trade(1, kVenueNow - 5000, 9), trade(2, kVenueNow - 4000)});
  ASSERT_EQ(booked.size(), 2u);
  EXPECT_EQ(awaiting(), (std::vector<bool>{true, false}));
  EXPECT_EQ(sched.held_count(), 1u);
}

TEST_F(ReplayLookupTest, HeldRowNamesItsOrderOnceKnown) {
  lookup_ok = false;
  start_with_lookups(binance_spot_limits());
  ASSERT_TRUE(sched.kick());
  answer({trade(1, kVenueNow - 5000, 9)});
  ASSERT_EQ(sched.held_count(), 1u);
  (void)drain_log();
  known.insert(9);
  next_run();
  EXPECT_EQ(lookups.size(), 1u);  // nothing to look up any more
  ASSERT_EQ(booked.size(), 2u);
  EXPECT_EQ(booked[1].id, 1);
  EXPECT_FALSE(booked[1].awaiting);
  EXPECT_EQ(sched.held_count(), 0u);
  EXPECT_TRUE(sched.held.empty());
  EXPECT_EQ(count_of(drain_log(),
                        "spot: 1 execution(s) sent naming no order earlier now "
                        "name theirs"),
            1u);
  EXPECT_EQ(dones, (std::vector<bool>{true, true}));
  EXPECT_EQ(sched.retry_at(), 0);
}

TEST_F(ReplayLookupTest, HeldRowSettlesForGoodWhenTheVenueAnswers) {
  start_with_lookups(binance_spot_limits());
  ASSERT_TRUE(sched.kick());
  answer({trade(1, kVenueNow - 5000, 9)});
  ASSERT_EQ(lookups.size(), 1u);
  mono += 30 * kSecNs;  // the lookup goes unanswered
  sched.check_timeouts(mono);
  EXPECT_EQ(sched.abandoned(), 1u);
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_TRUE(booked[0].awaiting);
  EXPECT_EQ(count_of(drain_log(), "spot: an order lookup got no answer in 30 s"), 1u);

  mono += 5 * kSecNs;
  sched.check_timeouts(mono);
  ASSERT_EQ(lookups.size(), 2u);  // the held-row phase asks again
  EXPECT_EQ(booked.size(), 1u);
  sched.on_lookup_reply(lookups[1], true);  // not one of this system's orders
  ASSERT_EQ(booked.size(), 2u);
  EXPECT_FALSE(booked[1].awaiting);
  EXPECT_EQ(sched.held_count(), 0u);
  EXPECT_EQ(count_of(drain_log(), "spot: 1 execution(s) sent naming no order for good"), 1u);
}

TEST_F(ReplayLookupTest, FifthUnresolvedSettlingAppliesItForGood) {
  lookup_ok = false;
  start_with_lookups(binance_spot_limits());
  ASSERT_TRUE(sched.kick());
  answer({trade(1, kVenueNow - 5000, 9)});
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    next_run();
    EXPECT_EQ(sched.held_count(), 1u);
    EXPECT_EQ(booked.size(), 1u);
  }
  (void)drain_log();
  next_run();
  EXPECT_EQ(lookups.size(), 6u);
  EXPECT_EQ(sched.held_count(), 0u);
  ASSERT_EQ(booked.size(), 2u);
  EXPECT_FALSE(booked[1].awaiting);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log,
                        "spot: order 9 of a replayed row could not be looked up in 5 "
                        "attempts; the row stays naming no order"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "spot: 1 execution(s) sent naming no order for good"), 1u);
}

TEST_F(ReplayLookupTest, RowsBeyondTheHeldLimitAreCountedUnlooked) {
  ReplayLimits l = binance_spot_limits();
  l.max_lookups = 0;
  start_with_lookups(l);
  ASSERT_TRUE(sched.kick());
  std::vector<binance::MyTradePageRow> rows;
  for (int i = 1; i <= 257; ++i) rows.push_back(trade(i, kVenueNow - 5000, 1000 + i));
  answer(rows);
  EXPECT_TRUE(lookups.empty());
  ASSERT_EQ(booked.size(), 257u);
  EXPECT_TRUE(booked[255].awaiting);
  EXPECT_FALSE(booked[256].awaiting);
  EXPECT_EQ(sched.held_count(), 256u);
  EXPECT_EQ(sched.unlooked(), 1u);
  EXPECT_EQ(count_of(drain_log(),
                        "spot: 1 execution(s) naming no order beyond the 256 kept "
                        "are not looked up again"),
            1u);
}

TEST_F(ReplayLookupTest, ResolvedKeysAreEmptiedAtTheLimit) {
  start_with_lookups(binance_spot_limits());
  for (int i = 0; i < 4096; ++i) sched.on_lookup_reply({0, 0, std::to_string(i)}, true);
  sched.on_lookup_reply({0, 0, "not-found"}, false);
  EXPECT_EQ(sched.resolved_count(), 4096u);
  sched.on_lookup_reply({0, 0, "5"}, true);  // already there
  EXPECT_EQ(sched.resolved_count(), 4096u);
  sched.on_lookup_reply({0, 0, "4096"}, true);
  EXPECT_EQ(sched.resolved_count(), 1u);
}

TEST_F(ReplayLookupTest, ReplyOfAnEarlierGenerationOnlyRecordsTheKey) {
  start_with_lookups(binance_spot_limits());
  ASSERT_TRUE(sched.kick());
  answer({trade(1, kVenueNow - 5000, 9)});
  ASSERT_EQ(lookups.size(), 1u);
  sched.restart();
  sched.on_lookup_reply(lookups[0], true);
  EXPECT_TRUE(booked.empty());
  EXPECT_EQ(sched.resolved_count(), 1u);
  sched.set_armed(true);
  ASSERT_TRUE(sched.kick());
  answer({trade(1, kVenueNow - 5000, 9)});
  EXPECT_EQ(lookups.size(), 1u);  // resolved: no second lookup
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_FALSE(booked[0].awaiting);
}

TEST_F(ReplayLookupTest, HeldRowOfARemovedStreamIsDropped) {
  lookup_ok = false;
  start_with_lookups(binance_spot_limits(), 2);
  ASSERT_TRUE(sched.kick());
  answer_query(queries[0], {trade(1, kVenueNow - 5000, 8)});
  answer_query(queries[1], {trade(2, kVenueNow - 5000, 9)});
  ASSERT_EQ(sched.held_count(), 2u);
  sched.resize_streams(1);
  EXPECT_EQ(sched.held_count(), 1u);
  EXPECT_EQ(sched.held.size(), 1u);
  EXPECT_EQ(sched.held.begin()->second.row.id, 1);
  known = {8, 9};
  next_run();
  ASSERT_EQ(booked.size(), 3u);
  EXPECT_EQ(booked[2].id, 1);  // only the kept stream's row is applied again
  EXPECT_EQ(sched.held_count(), 0u);
}

TEST_F(ReplayLookupTest, HeldRowWhoseEventDoesNotGoOutStaysHeld) {
  lookup_ok = false;
  start_with_lookups(binance_spot_limits());
  ASSERT_TRUE(sched.kick());
  answer({trade(1, kVenueNow - 5000, 9)});
  ASSERT_EQ(sched.held_count(), 1u);
  known.insert(9);
  bool ring_full = true;
  sched.row_hook = [&](uint64_t stream, const MyTradeRow& row) {
    if (ring_full) {
      sched.row_unpublished();
      return false;
    }
    booked.push_back({stream, row.id, sched.awaiting_lookup()});
    return true;
  };
  next_run();
  EXPECT_EQ(sched.held_count(), 1u);
  EXPECT_EQ(booked.size(), 1u);
  ring_full = false;
  next_run();
  EXPECT_EQ(sched.held_count(), 0u);
  ASSERT_EQ(booked.size(), 2u);
  EXPECT_FALSE(booked[1].awaiting);
}

}  // namespace
}  // namespace quovix::venues::test
