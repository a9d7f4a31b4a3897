#include "quovix/venues/replay_scheduler.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "venues/replay_fixture.hpp"

namespace quovix::venues::test {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;

using ReplaySchedulerTest = ReplayFixture;

TEST_F(ReplaySchedulerTest, WindowsOfADayFromThreeDaysBack) {
  const int64_t s = kVenueNow - 3 * kDayMs;
  start(binance_spot_limits(), 1, s);
  ASSERT_TRUE(sched.kick());
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].window_start, s);
  EXPECT_EQ(queries[0].window_end, s + 86'399'999);
  EXPECT_EQ(queries[0].from_id, 0);
  EXPECT_EQ(queries[0].now, kVenueNow);
  answer({});
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1].window_start, s + 86'400'000);
  EXPECT_EQ(queries[1].window_end, s + 2 * 86'400'000 - 1);
  answer({});
  // A day before now: capped by the settling delay.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2].window_start, s + 2 * 86'400'000);
  EXPECT_EQ(queries[2].window_end, kVenueNow - 60'000);
  answer({});
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_EQ(queries[3].window_start, kVenueNow - 59'999);
  EXPECT_EQ(queries[3].window_end, 0);
  answer({});
  EXPECT_EQ(dones, std::vector<bool>{true});
  EXPECT_FALSE(sched.running());
  EXPECT_EQ(sched.stream(0)->start, kVenueNow - 60'000);
  EXPECT_TRUE(sched.stream(0)->complete);
  EXPECT_EQ(sched.retry_at(), 0);
}

TEST_F(ReplaySchedulerTest, OpenWindowWhenTheStartIsRecentEnough) {
  const struct {
    int64_t back_ms;
    int64_t end;
  } cases[] = {
      // Latest start first: a rewind only moves the stream back.
      {1, 0},
      {86'340'000, 0},
      {86'340'001, kVenueNow - 60'000},  // capped: the day's end lies past the settling
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back_ms);
    queries.clear();
    sched.restart();
    start(binance_spot_limits(), 1, kVenueNow - c.back_ms);
    sched.rewind(kVenueNow - c.back_ms);
    ASSERT_TRUE(sched.kick());
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].window_start, kVenueNow - c.back_ms);
    EXPECT_EQ(queries[0].window_end, c.end);
  }
}

TEST_F(ReplaySchedulerTest, StartBeyondTheHistoryMovesUpAndReportsIncomplete) {
  ReplayLimits l = binance_spot_limits();
  l.max_window_ms = 604'800'000;
  l.history_ms = 7'776'000'000;
  l.max_pages = 100;
  start(l, 1, kVenueNow - 100 * kDayMs);
  ASSERT_TRUE(sched.kick());
  EXPECT_EQ(queries[0].window_start, kVenueNow - 7'776'000'000);
  EXPECT_EQ(sched.stream(0)->start, kVenueNow - 7'776'000'000);
  EXPECT_EQ(count_of(drain_log(), "spot: execution(s) before " +
                                          std::to_string(kVenueNow - 7'776'000'000) +
                                          " are beyond the venue's history; replaying from there"),
            1u);
  for (int i = 0; i < 20 && sched.running(); ++i) answer({});
  EXPECT_EQ(dones, std::vector<bool>{false});
  EXPECT_TRUE(sched.stream(0)->complete);  // the stream reached the present
  EXPECT_EQ(sched.retry_at(), mono + 5 * kSecNs);
}

// prefix and n in decimal, built in place (g++ 12 misreads "..." + std::string at -O3).
std::string tagged(const char* prefix, int64_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// A row of a venue without numeric row ids (cursor paging): only its key identifies it.
binance::MyTradePageRow unnumbered(int64_t n, int64_t time) {
  binance::MyTradePageRow r = trade(n, time, 0, tagged("k", n));
  r.id = 0;
  return r;
}

ReplayLimits cursor_limits() {
  ReplayLimits l;
  l.cursor_paging = 1;
  l.max_pages = 100;
  return l;
}

TEST_F(ReplaySchedulerTest, TwentyCursorPagesCutTheWindowAtTheEarliestRow) {
  const int64_t s = kVenueNow - 3'600'000;
  start(cursor_limits(), 1, s);
  ASSERT_TRUE(sched.kick());
  int64_t id = 1000;
  int64_t t = kVenueNow - 100'000;
  for (int page = 0; page < 20; ++page) {
    ASSERT_EQ(queries.size(), static_cast<std::size_t>(page + 1));
    EXPECT_EQ(queries.back().cursor, page == 0 ? "" : tagged("c", page));
    answer({unnumbered(id, t), unnumbered(id - 1, t - 1)}, true, tagged("c", page + 1));
    id -= 2;
    t -= 2;
  }
  EXPECT_TRUE(booked.empty());
  ASSERT_EQ(queries.size(), 21u);
  EXPECT_EQ(queries.back().window_start, s);
  EXPECT_EQ(queries.back().window_end, t + 1);  // the earliest row seen
  EXPECT_EQ(queries.back().cursor, "");
  // The shortened window in one page, newest first: applied oldest first.
  answer({unnumbered(5, s + 2), unnumbered(4, s + 1), unnumbered(3, s + 1)});
  EXPECT_EQ(booked_ids(), (std::vector<int64_t>{3, 4, 5}));
  ASSERT_EQ(queries.size(), 22u);
  EXPECT_EQ(queries.back().window_start, t + 2);
}

TEST_F(ReplaySchedulerTest, TwentyCursorPagesInOneMillisecondGiveUp) {
  const int64_t s = kVenueNow - 3'600'000;
  start(cursor_limits(), 1, s);
  ASSERT_TRUE(sched.kick());
  for (int page = 0; page < 20; ++page) {
    answer({unnumbered(100 + page, s)}, true, tagged("c", page + 1));
  }
  EXPECT_EQ(queries.size(), 20u);
  EXPECT_TRUE(booked.empty());
  EXPECT_EQ(dones, std::vector<bool>{false});
  EXPECT_EQ(count_of(drain_log(),
                        "spot: more than 20 pages of execution(s) in one "
                        "millisecond; the replay is incomplete"),
            1u);
}

TEST_F(ReplaySchedulerTest, FullPageThatCannotMoveGivesUp) {
  ReplayLimits l = binance_spot_limits();
  l.page_rows = 3;
  const int64_t s = kVenueNow - 3'600'000;
  start(l, 1, s);
  ASSERT_TRUE(sched.kick());
  // Ids the venue does not number: only the time can move the window.
  answer({trade(0, s, 0, "a"), trade(0, s, 0, "b"), trade(0, s, 0, "c")});
  EXPECT_EQ(booked.size(), 3u);
  EXPECT_EQ(queries.size(), 1u);
  EXPECT_EQ(dones, std::vector<bool>{false});
  EXPECT_EQ(count_of(drain_log(),
                        "spot: a full page of execution(s) that cannot move past its "
                        "start; the replay is incomplete"),
            1u);
}

TEST_F(ReplaySchedulerTest, FullPageMovesOnFromTheNextIdAndDuplicatesApplyOnce) {
  ReplayLimits l = binance_spot_limits();
  l.page_rows = 3;
  const int64_t s = kVenueNow - 3'600'000;
  start(l, 1, s);
  ASSERT_TRUE(sched.kick());
  answer({trade(11, s + 5), trade(10, s + 5), trade(10, s + 5)});
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1].from_id, 12);
  EXPECT_EQ(queries[1].window_start, 0);
  EXPECT_EQ(sched.stream(0)->start, s + 5);
  // The venue hands row 11 again, older than the from id: skipped.
  answer({trade(11, s + 5), trade(12, s + 6)});
  EXPECT_EQ(booked_ids(), (std::vector<int64_t>{11, 10, 12}));
  EXPECT_EQ(dones, std::vector<bool>{true});
  EXPECT_EQ(sched.stream(0)->cursor_id, 13);
}

TEST_F(ReplaySchedulerTest, SeenKeysAreNotAppliedButMoveTheCursor) {
  start(binance_spot_limits(), 1);
  const int64_t s = kVenueNow - 3'600'000;
  sched.mark_known(s, {"5", "3"});
  ASSERT_TRUE(sched.kick());
  EXPECT_EQ(queries[0].window_start, s);
  answer({trade(4, s + 1), trade(5, s + 2), trade(3, s)});
  EXPECT_EQ(booked_ids(), std::vector<int64_t>{4});
  EXPECT_EQ(sched.stream(0)->cursor_id, 6);
  EXPECT_EQ(dones, std::vector<bool>{true});
}

TEST_F(ReplaySchedulerTest, AppliedIdsAreSkippedAndDroppedOnceBehindTheCursor) {
  start(binance_spot_limits(), 1, kVenueNow - 1000);
  sched.stream(0)->applied_ids = {2, 4};
  ASSERT_TRUE(sched.kick());
  answer({trade(1, kVenueNow - 900), trade(2, kVenueNow - 900), trade(3, kVenueNow - 800),
          trade(4, kVenueNow - 800), trade(5, kVenueNow - 700)});
  EXPECT_EQ(booked_ids(), (std::vector<int64_t>{1, 3, 5}));
  EXPECT_TRUE(sched.stream(0)->applied_ids.empty());
}

TEST_F(ReplaySchedulerTest, RewindDuringARunWaitsForItsEnd) {
  start(binance_spot_limits(), 1, kVenueNow - 1000);
  ASSERT_TRUE(sched.kick());
  sched.rewind(kVenueNow - 5000);
  sched.rewind(kVenueNow - 9000);
  sched.rewind(kVenueNow - 7000);
  EXPECT_EQ(sched.pending_rewind(), kVenueNow - 9000);
  EXPECT_EQ(sched.stream(0)->start, kVenueNow - 1000);
  answer({trade(1, kVenueNow - 900)});
  EXPECT_TRUE(dones.empty());
  EXPECT_EQ(sched.rerun_at(), mono);
  EXPECT_EQ(sched.stream(0)->start, kVenueNow - 9000);
  EXPECT_EQ(sched.stream(0)->cursor_id, 0);
  sched.check_timeouts(mono);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1].window_start, kVenueNow - 9000);
  EXPECT_EQ(queries[1].from_id, 0);
  answer({trade(1, kVenueNow - 900)});  // re-read from scratch: booked again
  EXPECT_EQ(booked_ids(), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(dones, std::vector<bool>{true});
}

// The fill auditor rewinds to its earliest missing fill while the stream is still hours
// behind from a failed page: the stream must still ask for those hours.
TEST_F(ReplaySchedulerTest, RewindToALaterTimeKeepsALaggingStreamsGap) {
  const int64_t behind = kVenueNow - 3 * 3'600'000;
  start(binance_spot_limits(), 1, behind);
  ASSERT_TRUE(sched.kick());
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].window_start, behind);
  sched.on_query_failed(queries[0]);
  EXPECT_EQ(dones, std::vector<bool>{false});
  sched.rewind(kVenueNow - 600'000);
  EXPECT_EQ(sched.stream(0)->start, behind);
  mono += 5 * kSecNs;
  sched.check_timeouts(mono);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1].window_start, behind);
  EXPECT_EQ(queries[1].from_id, 0);
}

TEST_F(ReplaySchedulerTest, StartOverReadsFromExactlySince) {
  const int64_t behind = kVenueNow - 3 * 3'600'000;
  start(binance_spot_limits(), 1, behind);
  ASSERT_TRUE(sched.kick());
  answer({trade(7, behind + 5)});
  ASSERT_EQ(sched.stream(0)->cursor_id, 8);
  sched.start_over(kVenueNow - 600'000);
  EXPECT_EQ(sched.stream(0)->start, kVenueNow - 600'000);
  EXPECT_EQ(sched.stream(0)->cursor_id, 0);
  EXPECT_EQ(sched.default_start(), kVenueNow - 600'000);
  ASSERT_TRUE(sched.kick());
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1].window_start, kVenueNow - 600'000);
  EXPECT_EQ(queries[1].from_id, 0);
}

struct RewindCase {
  const char* name;
  int64_t since_after_start;  // since minus the stream's start
  bool during_run;            // asked while a run goes on: applied at its end
  bool moves_back;
};

void PrintTo(const RewindCase& c, std::ostream* os) { *os << c.name; }

class ReplayRewindTest : public ReplayFixture, public ::testing::WithParamInterface<RewindCase> {};

// A stream left behind by the page cap: start at its last row's millisecond, a cursor
// past that row, the row in its boundary. Then rewound to since.
TEST_P(ReplayRewindTest, StartMovesOnlyBackAndKeepsItsPlaceOtherwise) {
  const RewindCase& c = GetParam();
  ReplayLimits l = binance_spot_limits();
  l.page_rows = 2;
  l.max_pages = 1;
  const int64_t s0 = kVenueNow - 3 * 3'600'000;
  start(l, 1, s0);
  ASSERT_TRUE(sched.kick());
  answer({trade(10, s0 + 5), trade(11, s0 + 7)});
  ASSERT_EQ(dones, std::vector<bool>{false});
  const int64_t lag = s0 + 7;
  ASSERT_EQ(sched.stream(0)->start, lag);
  ASSERT_EQ(sched.stream(0)->cursor_id, 12);
  ASSERT_TRUE(sched.stream(0)->boundary.contains("11"));

  const int64_t since = lag + c.since_after_start;
  mono += 5 * kSecNs;
  if (c.during_run) {
    sched.check_timeouts(mono);
    ASSERT_TRUE(sched.running());
    sched.rewind(since);
    EXPECT_EQ(sched.stream(0)->start, lag);  // not before the run ends
    sched.on_query_failed(queries.back());
    ASSERT_FALSE(sched.running());
  } else {
    sched.rewind(since);
  }
  const ReplaySchedulerBase::Stream& st = *sched.stream(0);
  EXPECT_FALSE(st.complete);
  EXPECT_EQ(st.start, c.moves_back ? since : lag);
  EXPECT_EQ(st.cursor_id, c.moves_back ? 0 : 12);
  EXPECT_EQ(st.boundary.contains("11"), !c.moves_back);
  EXPECT_EQ(sched.default_start(), c.moves_back ? since : s0);

  sched.check_timeouts(mono);
  ASSERT_TRUE(sched.running());
  const ReplayQuery& q = queries.back();
  EXPECT_EQ(q.from_id, c.moves_back ? 0 : 12);
  EXPECT_EQ(q.window_start, c.moves_back ? since : 0);
}

// Earlier: a minute before the stream's first start; Later: now - 10 min.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayRewindTest,
    ::testing::Values(RewindCase{"Earlier", -60'007, false, true},
                      RewindCase{"Equal", 0, false, false},
                      RewindCase{"Later", 3 * 3'600'000 - 7 - 600'000, false, false},
                      RewindCase{"EarlierDuringARun", -60'007, true, true},
                      RewindCase{"EqualDuringARun", 0, true, false},
                      RewindCase{"LaterDuringARun", 3'600'000, true, false}),
    [](const ::testing::TestParamInfo<RewindCase>& i) { return std::string(i.param.name); });

TEST_F(ReplaySchedulerTest, AbandonedRunStaysArmedAndIsOfferedAgainLater) {
  start(binance_spot_limits(), 1, kVenueNow - 1000);
  ASSERT_TRUE(sched.kick());
  const ReplayQuery old = queries.back();
  sched.abandon_run(5 * kSecNs);
  EXPECT_FALSE(sched.running());
  EXPECT_TRUE(sched.armed());
  EXPECT_TRUE(dones.empty());  // nothing was completed or failed for the waiting round
  EXPECT_EQ(sched.retry_at(), mono + 5 * kSecNs);
  answer_query(old, {trade(1, kVenueNow - 900)});
  EXPECT_TRUE(booked.empty());
  sched.check_timeouts(mono + 5 * kSecNs - 1);
  EXPECT_EQ(queries.size(), 1u);
  sched.check_timeouts(mono + 5 * kSecNs);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries.back().window_start, old.window_start);
  answer_query(queries.back(), {trade(1, kVenueNow - 900)});
  EXPECT_EQ(booked_ids(), std::vector<int64_t>{1});
}

TEST_F(ReplaySchedulerTest, ReplyAfterRestartIsDropped) {
  start(binance_spot_limits(), 1, kVenueNow - 1000);
  ASSERT_TRUE(sched.kick());
  const ReplayQuery old = queries.back();
  sched.restart();
  EXPECT_FALSE(sched.armed());
  sched.set_armed(true);
  ASSERT_TRUE(sched.kick());
  const ReplayQuery fresh = queries.back();
  EXPECT_EQ(fresh.window_start, old.window_start);
  EXPECT_NE(fresh.generation, old.generation);
  EXPECT_FALSE(sched.is_current(old));
  answer_query(old, {trade(1, kVenueNow - 900)});
  EXPECT_TRUE(booked.empty());
  EXPECT_TRUE(sched.running());
  answer_query(fresh, {trade(1, kVenueNow - 900)});
  EXPECT_EQ(booked_ids(), std::vector<int64_t>{1});
  // Out of range and stale stream indexes change nothing.
  ReplayQuery bad = fresh;
  bad.stream = 7;
  EXPECT_FALSE(sched.is_current(bad));
  std::vector<ReplayRow> rows{ReplayRow{kVenueNow, 9, "9", 0}};
  sched.store_page(7, rows, false, {});
  EXPECT_TRUE(rows.empty());
}

TEST_F(ReplaySchedulerTest, QueryRefusedByCanSendIsAbandonedAfter180Seconds) {
  bool can = false;
  ReplaySchedulerBase::Hooks h = hooks();
  h.can_send = [&] { return can; };
  sched.setup("spot", "execution(s)", h, binance_spot_limits());
  sched.row_hook = [](uint64_t, const MyTradeRow&) { return true; };
  sched.resize_streams(1);
  sched.set_default_start(kVenueNow - 1000);
  sched.set_armed(true);
  ASSERT_TRUE(sched.kick());
  EXPECT_TRUE(queries.empty());
  EXPECT_EQ(sched.deferred(), 1u);
  mono += 100 * kSecNs;
  sched.poll();
  sched.check_timeouts(mono);
  EXPECT_EQ(sched.deferred(), 1u);
  EXPECT_TRUE(queries.empty());
  mono += 80 * kSecNs - 1;
  sched.check_timeouts(mono);
  EXPECT_TRUE(dones.empty());
  mono += 1;  // 180 s
  sched.check_timeouts(mono);
  EXPECT_EQ(sched.abandoned(), 1u);
  EXPECT_EQ(dones, std::vector<bool>{false});
  EXPECT_EQ(count_of(drain_log(),
                        "spot: execution(s) query could not be sent for 180 s; the "
                        "replay is incomplete"),
            1u);
  // The retry 5 s later sends once it may.
  can = true;
  mono += 5 * kSecNs;
  sched.check_timeouts(mono);
  EXPECT_EQ(queries.size(), 1u);
}

TEST_F(ReplaySchedulerTest, UnansweredQueryAndFailedQueryEndIncomplete) {
  start(binance_spot_limits(), 2, kVenueNow - 1000);
  ASSERT_TRUE(sched.kick());
  ASSERT_EQ(queries.size(), 2u);
  sched.on_query_failed(queries[0]);
  EXPECT_TRUE(dones.empty());
  mono += 30 * kSecNs - 1;
  sched.check_timeouts(mono);
  EXPECT_TRUE(dones.empty());
  mono += 1;  // 30 s
  sched.check_timeouts(mono);
  EXPECT_EQ(sched.abandoned(), 1u);
  EXPECT_EQ(dones, std::vector<bool>{false});
  EXPECT_EQ(sched.retry_at(), mono + 5 * kSecNs);
  answer_query(queries[1], {trade(1, kVenueNow - 900)});  // too late
  EXPECT_TRUE(booked.empty());
}

TEST_F(ReplaySchedulerTest, QueryThatCannotBeSentEndsTheStream) {
  query_ok = false;
  start(binance_spot_limits(), 1, kVenueNow - 1000);
  ASSERT_TRUE(sched.kick());
  EXPECT_EQ(queries.size(), 1u);
  EXPECT_EQ(dones, std::vector<bool>{false});
  EXPECT_FALSE(sched.running());
}

TEST_F(ReplaySchedulerTest, UnpublishedFillIsReadAgainByTheRetry) {
  const int64_t s = kVenueNow - 3'600'000;
  start(binance_spot_limits(), 1, s);
  unpublish = {3};
  refuse = {2};  // unbookable: handled, not read again
  ASSERT_TRUE(sched.kick());
  answer({trade(1, s + 1), trade(2, s + 2), trade(3, s + 3), trade(4, s + 4)});
  EXPECT_EQ(booked_ids(), std::vector<int64_t>{1});
  EXPECT_EQ(sched.stream(0)->cursor_id, 0);
  EXPECT_EQ(sched.stream(0)->start, s);
  EXPECT_EQ(dones, std::vector<bool>{false});
  EXPECT_EQ(sched.retry_at(), mono + 5 * kSecNs);

  mono += 5 * kSecNs;
  sched.check_timeouts(mono);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1].window_start, s);
  answer({trade(1, s + 1), trade(2, s + 2), trade(3, s + 3), trade(4, s + 4)});
  EXPECT_EQ(booked_ids(), (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(dones, (std::vector<bool>{false, true}));
  EXPECT_EQ(sched.stream(0)->cursor_id, 5);
}

TEST_F(ReplaySchedulerTest, MaxPagesStopsTheStreamUntilTheNextRun) {
  ReplayLimits l = binance_spot_limits();
  l.page_rows = 1;
  l.max_pages = 2;
  start(l, 1, kVenueNow - 1000);
  ASSERT_TRUE(sched.kick());
  answer({trade(1, kVenueNow - 900)});
  answer({trade(2, kVenueNow - 800)});
  EXPECT_EQ(queries.size(), 2u);
  EXPECT_EQ(dones, std::vector<bool>{false});
  EXPECT_EQ(count_of(drain_log(),
                        "spot: execution(s) replay stopped after 2 page(s); it "
                        "continues later"),
            1u);
  mono += 5 * kSecNs;
  sched.check_timeouts(mono);
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2].from_id, 3);
}

TEST_F(ReplaySchedulerTest, PeriodicRunsSkipInactiveCompleteStreams) {
  ReplayLimits l = binance_spot_limits();
  ReplaySchedulerBase::Hooks h = hooks();
  std::vector<std::pair<uint64_t, int64_t>> asked;
  h.active = [&](uint64_t stream, int64_t since) {
    asked.emplace_back(stream, since);
    return stream == 1;
  };
  sched.setup("spot", "execution(s)", h, l);
  sched.row_hook = [](uint64_t, const MyTradeRow&) { return true; };
  sched.resize_streams(2);
  sched.set_default_start(kVenueNow - 1000);
  sched.set_armed(true);
  ASSERT_TRUE(sched.kick());
  answer_query(queries[0], {});
  answer_query(queries[1], {});
  EXPECT_EQ(dones, std::vector<bool>{true});
  EXPECT_TRUE(asked.empty());  // not a periodic run
  mono += 60 * kSecNs - 1;
  sched.check_timeouts(mono);
  EXPECT_EQ(queries.size(), 2u);
  mono += 1;
  venue_now += 60'000;
  sched.check_timeouts(mono);
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2].stream, 1u);
  EXPECT_EQ(sched.skipped(), 1u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (std::pair<uint64_t, int64_t>{0, kVenueNow - 1000 - 60'000}));
  EXPECT_EQ(sched.stream(0)->start, venue_now - 60'000);
}

// The replay a reconcile round owes: it stays owed (the adapter admits it with the order
// path's rank) through a run that could not send, a run that began before the loss is
// followed by another at once, and a periodic run while owed skips no stream.
TEST_F(ReplaySchedulerTest, OwedReplayStaysOwedUntilARunStartedAfterTheLossCompletes) {
  ReplaySchedulerBase::Hooks h = hooks();
  bool can = false;
  std::vector<bool> owed_at_send;
  h.can_send = [&] {
    owed_at_send.push_back(sched.owed());
    return can;
  };
  h.active = [](uint64_t, int64_t) { return false; };
  sched.setup("spot", "execution(s)", h, binance_spot_limits());
  sched.row_hook = [this](uint64_t stream, const MyTradeRow& row) {
    booked.push_back({stream, row.id, false});
    return true;
  };
  sched.resize_streams(1);
  sched.set_default_start(kVenueNow - 1000);
  sched.set_armed(true);

  // A background run in progress when the loss comes.
  ASSERT_TRUE(sched.kick());
  EXPECT_FALSE(sched.owed());
  can = true;
  sched.poll();
  ASSERT_EQ(queries.size(), 1u);
  ASSERT_TRUE(sched.kick_owed());
  EXPECT_TRUE(sched.owed());
  answer({});
  EXPECT_TRUE(dones.empty());  // that run read nothing after the loss
  EXPECT_TRUE(sched.owed());
  sched.check_timeouts(mono);
  ASSERT_EQ(queries.size(), 2u);  // the owed run, at once
  answer({trade(7, kVenueNow - 10)});
  EXPECT_EQ(dones, std::vector<bool>{true});
  EXPECT_FALSE(sched.owed());
  EXPECT_EQ(booked_ids(), std::vector<int64_t>{7});

  // An owed run whose query cannot be sent for 180 s ends incomplete and stays owed.
  can = false;
  ASSERT_TRUE(sched.kick_owed());
  mono += 180 * kSecNs + 1;
  sched.check_timeouts(mono);
  EXPECT_EQ(dones, (std::vector<bool>{true, false}));
  EXPECT_TRUE(sched.owed());
  can = true;
  mono += 5 * kSecNs;
  sched.check_timeouts(mono);
  ASSERT_EQ(queries.size(), 3u);
  answer({});
  EXPECT_FALSE(sched.owed());

  // Owed while the venue was not ready: the periodic run reads a stream active calls quiet.
  ready = false;
  EXPECT_FALSE(sched.kick_owed());
  EXPECT_TRUE(sched.owed());
  ready = true;
  mono += 60 * kSecNs;
  venue_now += 60'000;
  sched.check_timeouts(mono);
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_EQ(sched.skipped(), 0u);
  answer({});
  EXPECT_FALSE(sched.owed());
  ASSERT_EQ(owed_at_send.size(), 6u);
  for (std::size_t k = 0; k < owed_at_send.size(); ++k) {
    SCOPED_TRACE(k);
    // Only the background run's asks went out as background work.
    EXPECT_EQ(owed_at_send[k], k >= 2);
  }
}

// A lost private link: the replay is owed while the link is down, whatever runs complete
// meanwhile, and says from where it still has to read; the round after the link's return
// clears it, and so does a run the shutdown presses.
TEST_F(ReplaySchedulerTest, ALostLinkKeepsTheReplayOwedAndTellsWhereItsWindowStarts) {
  start(binance_spot_limits(), 2, kVenueNow - 5'000);
  EXPECT_EQ(sched.owed_from(), 0);
  sched.owe();
  EXPECT_TRUE(sched.owed());
  EXPECT_EQ(sched.owed_from(), kVenueNow - 5'000);

  // A run during the outage reads up to its present: still owed, the window moves up.
  venue_now += 120'000;
  ASSERT_TRUE(sched.kick_owed());
  ASSERT_EQ(queries.size(), 2u);  // one per stream
  answer_query(queries[0], {});
  answer_query(queries[1], {trade(7, kVenueNow + 1'000)});
  EXPECT_EQ(dones, std::vector<bool>{true});
  EXPECT_EQ(booked_ids(), std::vector<int64_t>{7});
  EXPECT_TRUE(sched.owed());
  EXPECT_EQ(sched.owed_from(), venue_now - 60'000);

  // Back: the round's run clears it.
  sched.link_back();
  ASSERT_TRUE(sched.kick_owed());
  ASSERT_EQ(queries.size(), 4u);
  answer_query(queries[2], {});
  answer_query(queries[3], {});
  EXPECT_FALSE(sched.owed());
  EXPECT_EQ(sched.owed_from(), 0);

  // Lost again; one stream's query fails, so the run ends incomplete and waits 5 s for
  // its retry. The shutdown's press starts it at once, and its complete run clears what
  // the link held.
  sched.owe();
  ASSERT_TRUE(sched.kick_owed());
  ASSERT_EQ(queries.size(), 6u);
  sched.on_query_failed(queries[4]);
  answer_query(queries[5], {});
  EXPECT_EQ(dones.back(), false);
  EXPECT_NE(sched.retry_at(), 0);
  const int64_t window = sched.stream(0)->start;
  EXPECT_EQ(window, venue_now - 60'000);
  EXPECT_EQ(sched.owed_from(), window);
  ready = false;
  sched.press_owed();  // nothing can be sent: still owed from the same time
  EXPECT_EQ(queries.size(), 6u);
  EXPECT_EQ(sched.owed_from(), window);
  ready = true;
  sched.press_owed();
  ASSERT_EQ(queries.size(), 8u);
  EXPECT_EQ(queries[6].window_start, window);
  answer_query(queries[6], {trade(9, window + 30'000)});
  answer_query(queries[7], {});
  EXPECT_EQ(booked_ids(), (std::vector<int64_t>{7, 9}));
  EXPECT_FALSE(sched.owed());
  EXPECT_EQ(sched.owed_from(), 0);
  // Nothing owed: a press sends nothing.
  sched.press_owed();
  EXPECT_EQ(queries.size(), 8u);
}

TEST_F(ReplaySchedulerTest, RunOverNoStreamsFinishesAtOnce) {
  start(binance_spot_limits(), 0);
  ASSERT_TRUE(sched.kick());
  EXPECT_EQ(dones, std::vector<bool>{true});
  EXPECT_FALSE(sched.running());
  EXPECT_EQ(count_of(drain_log(), "replayed"), 0u);
}

TEST_F(ReplaySchedulerTest, KickNeedsArmedAndReady) {
  sched.setup("spot", "execution(s)", {}, binance_spot_limits());
  sched.set_armed(true);
  EXPECT_FALSE(sched.armed());  // no now or query hook
  start(binance_spot_limits(), 1);
  ready = false;
  EXPECT_FALSE(sched.kick());
  ready = true;
  EXPECT_TRUE(sched.kick());
  EXPECT_TRUE(sched.kick());  // running
  EXPECT_EQ(queries.size(), 1u);
}

TEST_F(ReplaySchedulerTest, OldWindowsAreFlaggedArchive) {
  const struct {
    int64_t recent_ms;
    bool keeps_window;
    int64_t first_end;
  } cases[] = {
      {255'600'000, true, 0},                       // ends by the normal rule
      {82'800'000, false, kVenueNow - 82'800'000},  // ends where the recent rows begin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recent_ms);
    queries.clear();
    dones.clear();
    sched.restart();
    ReplayLimits l;
    l.recent_ms = c.recent_ms;
    l.archive_keeps_window = c.keeps_window;
    start(l);
    sched.rewind(kVenueNow - 4 * kDayMs);
    ASSERT_TRUE(sched.kick());
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_TRUE(queries[0].archive);
    EXPECT_EQ(queries[0].window_start, kVenueNow - 4 * kDayMs);
    EXPECT_EQ(queries[0].window_end, c.first_end);
    answer({});
    if (c.first_end == 0) {
      EXPECT_EQ(dones, std::vector<bool>{true});
      continue;
    }
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_FALSE(queries[1].archive);
    EXPECT_EQ(queries[1].window_start, c.first_end + 1);
    EXPECT_EQ(queries[1].window_end, 0);
  }
}

TEST_F(ReplaySchedulerTest, StreamRemovedDuringARunEndsItIncomplete) {
  start(binance_spot_limits(), 3, kVenueNow - 1000);
  ASSERT_TRUE(sched.kick());
  ASSERT_EQ(queries.size(), 3u);
  answer_query(queries[0], {});
  sched.resize_streams(1);
  EXPECT_FALSE(sched.running());
  EXPECT_EQ(dones, std::vector<bool>{false});
  EXPECT_EQ(sched.retry_at(), mono + 5 * kSecNs);
}

TEST_F(ReplaySchedulerTest, RowsBeforeTheWindowAreNotApplied) {
  const int64_t s = kVenueNow - 3 * kDayMs;
  start(binance_spot_limits(), 1, s);
  ASSERT_TRUE(sched.kick());
  // Unnumbered rows, so that only the window decides; the day's window then moves on.
  binance::MyTradePageRow before = trade(1, s - 1, 0, "a");
  binance::MyTradePageRow inside = trade(2, s, 0, "b");
  before.id = inside.id = 0;
  answer({before, inside});
  ASSERT_EQ(booked_ids(), std::vector<int64_t>{2});
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1].window_start, s + kDayMs);
  binance::MyTradePageRow old = trade(3, s, 0, "c");
  old.id = 0;
  answer({old});
  EXPECT_EQ(booked_ids(), std::vector<int64_t>{2});
}

TEST_F(ReplaySchedulerTest, ARequestedRunStartsAtTheEarliestTimeAskedAndOnlyOnce) {
  ReplayLimits l = binance_spot_limits();
  l.interval_ns = 0;  // no periodic runs: only the request starts one
  start(l, 1, kVenueNow - 1000);
  sched.request_run_at(0);
  sched.request_run_at(-5);
  EXPECT_EQ(sched.rerun_at(), 0);
  sched.request_run_at(mono + 2 * kSecNs);
  sched.request_run_at(mono + kSecNs / 2);
  sched.request_run_at(mono + 3 * kSecNs);  // later than the one asked: the earlier stands
  EXPECT_EQ(sched.rerun_at(), mono + kSecNs / 2);
  sched.check_timeouts(mono + kSecNs / 2 - 1);
  EXPECT_TRUE(queries.empty());
  sched.check_timeouts(mono + kSecNs / 2);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(sched.rerun_at(), 0);
  answer({});
  ASSERT_FALSE(sched.running());
  // The request was used up by that run.
  sched.check_timeouts(mono + 10 * kSecNs);
  EXPECT_EQ(queries.size(), 1u);
}

}  // namespace
}  // namespace quovix::venues::test
