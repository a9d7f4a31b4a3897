// The fill auditor against a venue on its own reactor thread: what it logs and counts,
// booking in book mode, failures that keep the window, and the "qv-audit" thread.

#include "quovix/live/fill_auditor.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "live/fill_audit_fake_venue.hpp"
#include "quovix/config/config.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/live/fill_audit_setup.hpp"
#include "support/eventually.hpp"

namespace quovix::live {
namespace {

using test::AuditVenue;
using test::count_of;
using test::drain_log;
using test::line_with;

// The expected log lines below spell these bounds out as 1700000000000 and 1700000010000, so a
// change here has to be made in those strings too.
constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kEnd = kStart + 10'000;

// Amounts are scaled by 100000000: the price logs as 100, the quantity as 1 and the fee of
// 10000000 as 0.1. The venue order id stays empty, which the log prints as "-".
AuditFill row(std::string exec, int64_t ms, bool sell = false) {
  AuditFill f;
  f.venue = "binance";
  f.symbol = "BTCUSDT";
  f.exec_id = std::move(exec);
  f.sell = sell;
  f.price = 100'00000000;
  f.qty = 1'00000000;
  f.fee = 10000000;
  f.fee_known = true;
  f.fee_asset = "BNB";
  f.exch_ms = ms;
  return f;
}

// The store as the auditor reads it: scripted rows or an error, and the spans asked.
struct Store {
  // The reader runs on whichever thread audits: the test's own when it calls audit_venue, the
  // auditor's after start(). The lock covers the second case.
  std::mutex mutex;
  std::vector<AuditFill> rows;
  std::string error;
  std::vector<std::pair<int64_t, int64_t>> spans;
  std::string thread_name;

  // The returned function keeps a pointer to this Store, so the Store has to outlive the auditor
  // that holds it.
  ReadBooked reader() {
    return [this](const FillAuditEntry&, int64_t from, int64_t to) {
      std::lock_guard<std::mutex> lock(mutex);
      spans.emplace_back(from, to);
      // Linux limits a thread name to 16 bytes with its terminating null, so this buffer holds any
      // name.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      thread_name = name;
      // A set error wins over the rows, so a test can leave rows in place and switch the failure
      // on and off.
      if (!error.empty()) return store::AuditFillsResult::failure(error);
      return store::AuditFillsResult::success(rows);
    };
  }
};

// The tests make their auditor as a local variable, so it is destroyed before the venue and the
// store that it refers to.
class FillAuditorTest : public testing::Test {
 protected:
  // Throws away lines left by earlier tests, so that the exact counts below cover one test's
  // output.
  void SetUp() override { drain_log(); }

  // Gives the auditor a single entry, hence index 0 throughout, with a first window starting at
  // kStart. The lag and the answer deadline are open to the tests that need a delayed window or a
  // quick timeout.
  std::unique_ptr<FillAuditor> make(AuditVenue& v, bool book, int64_t lag = 0,
                                    int64_t deadline = FillAuditor::kAnswerDeadlineMs) {
    std::vector<FillAuditEntry> entries;
    entries.push_back(v.entry("binance", 10'000, lag, book));
    return std::make_unique<FillAuditor>(std::move(entries), store.reader(), kStart, deadline);
  }

  AuditVenue venue;
  Store store;
};

// Both sides are asked for 60 s more at each end than the window itself: 1699999940000 to
// 1700000070000 for a window of 1700000000000 to 1700000010000. The margin does not move the
// window, whose next start is still kEnd + 1.
TEST_F(FillAuditorTest, AsksTheVenueOnItsThreadAndTheStoreOverTheMarginedSpan) {
  venue.script(AuditVenue::Answer::rows, {row("1", kStart)});
  store.rows = {row("1", kStart)};
  auto a = make(venue, false);
  EXPECT_TRUE(a->audit_venue(0, kEnd));
  const auto calls = venue.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "audit");
  EXPECT_EQ(calls[0].from, kStart - 60'000);
  EXPECT_EQ(calls[0].to, kEnd + 60'000);
  EXPECT_EQ(calls[0].thread, venue.reactor_thread());
  ASSERT_EQ(store.spans.size(), 1u);
  EXPECT_EQ(store.spans[0], std::make_pair(kStart - 60'000, kEnd + 60'000));
  EXPECT_EQ(a->window_start(0), kEnd + 1);
  EXPECT_EQ(a->stats(0).audits.load(), 1u);
}

TEST_F(FillAuditorTest, TwentyLinesForTwentyFiveMissingAllCounted) {
  std::vector<AuditFill> rows;
  // Executions 100 to 124, one each 100 ms, so the last one is at kStart + 2400. That time matters
  // for the forgetting step at the end.
  for (int k = 0; k < 25; ++k) rows.push_back(row(std::to_string(100 + k), kStart + 100 * k));
  venue.script(AuditVenue::Answer::rows, rows);
  auto a = make(venue, false);
  // Runs audit() and settle() separately instead of audit_venue(), because the report itself is
  // needed again below.
  const FillAuditOutcome outcome = a->audit(0, kEnd);
  ASSERT_TRUE(std::holds_alternative<FillAuditReport>(outcome));
  a->settle(0, outcome);

  std::string log = drain_log();
  EXPECT_EQ(count_of(log, "binance: fill audit: missing (not booked) execution BTCUSDT "), 20u);
  // The cap falls after execution 119, since 100 + 19 is the twentieth. The summary and the
  // counter still cover the full 25.
  EXPECT_EQ(count_of(log, "BTCUSDT 119 Buy"), 1u);  // the twentieth
  EXPECT_EQ(count_of(log, "BTCUSDT 120 Buy"), 0u);
  const std::string summary =
      "binance: fill audit 1700000000000 to 1700000010000 ms: 25 missing, 0 phantom, "
      "0 differing, 0 booked twice (venue 25, engine 0, 0 agree)";
  EXPECT_EQ(count_of(log, summary), 1u);
  EXPECT_NE(line_with(log, summary).find(" ERROR "), std::string::npos);
  EXPECT_EQ(a->stats(0).missing.load(), 25u);
  EXPECT_EQ(a->stats(0).audits.load(), 1u);

  // The same findings again: neither logged nor counted while remembered.
  const auto& report = std::get<FillAuditReport>(outcome);
  // The audit counter goes up even though nothing new is found. The summary then takes the short
  // form, with 0 agreeing, because the remembered findings are left out of it.
  a->report(0, report);
  log = drain_log();
  EXPECT_EQ(count_of(log, "missing (not booked)"), 0u);
  EXPECT_EQ(count_of(log, "binance: fill audit 1700000000000 to 1700000010000 ms: 0 execution(s) agree"), 1u);
  EXPECT_EQ(a->stats(0).missing.load(), 25u);
  EXPECT_EQ(a->stats(0).audits.load(), 2u);

  // Once the window has moved more than a minute past them they are forgotten.
  FillAuditReport later = report;
  // One millisecond more than a minute past the newest finding, so even execution 124 is
  // forgotten. The 25 are then counted afresh, giving 50, and the limit of 20 lines applies again.
  later.from_ms = kStart + 2400 + 60'001;
  a->report(0, later);
  EXPECT_EQ(a->stats(0).missing.load(), 50u);
  EXPECT_EQ(count_of(drain_log(), "missing (not booked)"), 20u);
}

TEST_F(FillAuditorTest, EachKindLogsItsLinesAndTheSummaryCountsThem) {
  AuditFill venue_row = row("77", kStart + 500);
  AuditFill booked_row = venue_row;
  // Quantity 2 against 1 and fee 0.2 against 0.1 make this pair differ in exactly the two fields
  // that the expected line names.
  booked_row.qty = 2'00000000;
  booked_row.fee = 20000000;
  booked_row.venue_order_id = "555";
  booked_row.session_id = 1;
  AuditFill phantom = row("88", kStart + 600, true);
  AuditFill twice = row("99", kStart + 700);
  twice.venue_order_id = "42";
  venue.script(AuditVenue::Answer::rows, {venue_row, twice});
  // The first copy of 99 matches the venue's row and gives the one agreement; the second is the
  // one booked twice. The engine count is 3 because it takes 99 once, beside 77 and 88.
  store.rows = {booked_row, phantom, twice, twice};
  auto a = make(venue, false);
  ASSERT_TRUE(a->audit_venue(0, kEnd));

  const std::string log = drain_log();
  const std::string diff = "binance: fill audit: execution BTCUSDT 77 differs in qty,fee";
  const std::string v =
      "binance: fill audit:   venue execution BTCUSDT 77 Buy 1 @ 100 fee 0.1 BNB order - at "
      "1700000000500 ms";
  const std::string b =
      "binance: fill audit:   booked execution BTCUSDT 77 Buy 2 @ 100 fee 0.2 BNB order 555 at "
      "1700000000500 ms";
  ASSERT_EQ(count_of(log, diff), 1u);
  ASSERT_EQ(count_of(log, v), 1u);
  ASSERT_EQ(count_of(log, b), 1u);
  // The heading has to come first, then the venue's version, then the booked one, as the two
  // detail lines do not themselves say that they belong to a difference.
  EXPECT_LT(log.find(diff), log.find(v));
  EXPECT_LT(log.find(v), log.find(b));
  EXPECT_NE(line_with(log, diff).find(" WARN "), std::string::npos);
  EXPECT_EQ(count_of(log, "binance: fill audit: phantom (booked, not at the venue) execution "
                          "BTCUSDT 88 Sell 1 @ 100 fee 0.1 BNB order - at 1700000000600 ms"),
            1u);
  EXPECT_EQ(count_of(log, "binance: fill audit: booked more than once execution BTCUSDT 99 Buy "
                          "1 @ 100 fee 0.1 BNB order 42 at 1700000000700 ms"),
            1u);
  EXPECT_EQ(count_of(log, "binance: fill audit 1700000000000 to 1700000010000 ms: 0 missing, "
                          "1 phantom, 1 differing, 1 booked twice (venue 2, engine 3, 1 agree)"),
            1u);
  const FillAuditStats& s = a->stats(0);
  EXPECT_EQ(s.missing.load(), 0u);
  EXPECT_EQ(s.phantom.load(), 1u);
  EXPECT_EQ(s.differing.load(), 1u);
  EXPECT_EQ(s.twice.load(), 1u);
  EXPECT_EQ(s.bookings.load(), 0u);
}

// Runs in book mode on purpose: with nothing missing, even that mode must not ask the venue for a
// replay.
TEST_F(FillAuditorTest, AgreeingWindowLogsOnlyTheInfoLineAndBooksNothing) {
  venue.script(AuditVenue::Answer::rows, {row("1", kStart + 1), row("2", kStart + 2, true)});
  store.rows = {row("1", kStart + 1), row("2", kStart + 2, true)};
  auto a = make(venue, true);
  ASSERT_TRUE(a->audit_venue(0, kEnd));
  // The sync comes before the calls are read, so that a replay still waiting for the reactor
  // thread would be seen.
  venue.sync();
  const std::string log = drain_log();
  const std::string info = "binance: fill audit 1700000000000 to 1700000010000 ms: 2 execution(s) agree";
  EXPECT_EQ(count_of(log, info), 1u);
  EXPECT_NE(line_with(log, info).find(" INFO "), std::string::npos);
  EXPECT_EQ(count_of(log, " WARN "), 0u);
  EXPECT_EQ(count_of(log, " ERROR "), 0u);
  EXPECT_EQ(venue.calls().size(), 1u);
  EXPECT_EQ(a->stats(0).audits.load(), 1u);
  EXPECT_EQ(a->stats(0).bookings.load(), 0u);
}

TEST_F(FillAuditorTest, EmptyWindowDoesNothing) {
  auto a = make(venue, false, 5'000);
  // The lag is taken off the time given: kStart + 4999 - 5000 is kStart - 1, before the window's
  // start. The call returns false and touches neither the venue, the store nor the counters.
  EXPECT_FALSE(a->audit_venue(0, kStart + 4'999));
  venue.sync();
  EXPECT_TRUE(venue.calls().empty());
  EXPECT_TRUE(store.spans.empty());
  EXPECT_EQ(a->stats(0).audits.load() + a->stats(0).failed.load(), 0u);
  EXPECT_EQ(count_of(drain_log(), "fill audit"), 0u);
  // One millisecond later the window holds its first millisecond.
  EXPECT_TRUE(a->audit_venue(0, kStart + 5'000));
  // The window was kStart to kStart, one millisecond with both ends included, so the next one
  // starts right after it.
  EXPECT_EQ(a->window_start(0), kStart + 1);
}

TEST_F(FillAuditorTest, BookModeAsksOneReplayFromTheEarliestMissing) {
  // The later execution is listed first, so taking the first missing row would give kStart + 5000
  // instead of the earliest time, kStart + 1000.
  const std::vector<AuditFill> rows = {row("5", kStart + 5'000), row("1", kStart + 1'000)};
  venue.script(AuditVenue::Answer::rows, rows);
  auto a = make(venue, true);
  ASSERT_TRUE(a->audit_venue(0, kEnd));
  venue.sync();
  auto calls = venue.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].what, "replay");
  EXPECT_EQ(calls[1].from, kStart + 1'000);
  EXPECT_EQ(calls[1].thread, venue.reactor_thread());
  EXPECT_EQ(a->stats(0).bookings.load(), 1u);
  // The start goes back from kEnd + 1 to the earliest missing fill, so that the next audit checks
  // whether the replay really booked it.
  EXPECT_EQ(a->window_start(0), kStart + 1'000);
  const std::string log = drain_log();
  const std::string booking =
      "binance: fill audit: booking the missing execution(s) from the venue's history since "
      "1700000001000 ms";
  EXPECT_EQ(count_of(log, booking), 1u);
  EXPECT_NE(line_with(log, booking).find(" WARN "), std::string::npos);

  // The booking did not happen: the next window starts there, sees both again, and
  // neither counts them nor asks again.
  ASSERT_TRUE(a->audit_venue(0, kEnd + 10'000));
  venue.sync();
  calls = venue.calls();
  // A third call that is an audit, with no fourth after it, shows that no second replay was asked
  // for although both fills are still missing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].what, "audit");
  // The margin is taken from the pulled-back start: 1700000001000 - 60000 is 1699999941000.
  EXPECT_EQ(calls[2].from, kStart + 1'000 - 60'000);
  EXPECT_EQ(a->stats(0).missing.load(), 2u);
  EXPECT_EQ(a->stats(0).bookings.load(), 1u);
  EXPECT_EQ(count_of(drain_log(), "ms: 0 execution(s) agree"), 1u);
}

TEST_F(FillAuditorTest, ReportModeNeverReplays) {
  venue.script(AuditVenue::Answer::rows, {row("1", kStart + 1'000)});
  auto a = make(venue, false);
  ASSERT_TRUE(a->audit_venue(0, kEnd));
  venue.sync();
  ASSERT_EQ(venue.calls().size(), 1u);
  EXPECT_EQ(a->stats(0).missing.load(), 1u);
  EXPECT_EQ(a->stats(0).bookings.load(), 0u);
  // Without booking, the start moves past the missing fill at kStart + 1000 instead of going back
  // to it as in book mode.
  EXPECT_EQ(a->window_start(0), kEnd + 1);
  EXPECT_EQ(count_of(drain_log(), "booking the missing"), 0u);
}

TEST_F(FillAuditorTest, FailuresKeepTheWindowAndWarnWithTheReason) {
  // One way for an audit to fail: what the venue does, what the store says, how long the auditor
  // waits, and the reason expected at the end of the warning.
  struct Case {
    const char* name;
    AuditVenue::Answer answer;
    std::string store_error;
    int64_t deadline_ms;
    std::string reason;
  };
  const Case cases[] = {
      {"refused", AuditVenue::Answer::refuse, "", FillAuditor::kAnswerDeadlineMs,
       "the venue cannot be asked now (not connected, or reading)"},
      {"not read in full", AuditVenue::Answer::incomplete, "", FillAuditor::kAnswerDeadlineMs,
       "the venue's trade history could not be read in full"},
      {"store error", AuditVenue::Answer::rows, "booked fills: disk I/O error",
       FillAuditor::kAnswerDeadlineMs, "the store: booked fills: disk I/O error"},
      {"no answer by the deadline", AuditVenue::Answer::never, "", 30,
       "the venue did not answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new venue for each case lets the call count start from zero. It is declared before the
    // auditor and so outlives it.
    AuditVenue v;
    v.script(c.answer, {row("1", kStart + 1)});
    store.error = c.store_error;
    auto a = make(v, false, 0, c.deadline_ms);
    drain_log();
    // True means that there was a window to audit, not that the audit succeeded; the failure shows
    // in the counters and in the unmoved start.
    ASSERT_TRUE(a->audit_venue(0, kEnd));
    EXPECT_EQ(a->stats(0).failed.load(), 1u);
    EXPECT_EQ(a->stats(0).audits.load(), 0u);
    // In the store error case the venue did deliver its row, yet nothing may be counted as missing
    // without the booked side to compare it with.
    EXPECT_EQ(a->stats(0).missing.load(), 0u);
    EXPECT_EQ(a->window_start(0), kStart);
    const std::string log = drain_log();
    const std::string warn = "binance: fill audit not done, read again with the next: " + c.reason;
    EXPECT_EQ(count_of(log, warn), 1u) << log;
    EXPECT_NE(line_with(log, warn).find(" WARN "), std::string::npos);

    // The next audit covers the same start.
    v.script(AuditVenue::Answer::rows, {row("1", kStart + 1)});
    store.error.clear();
    ASSERT_TRUE(a->audit_venue(0, kEnd + 10'000));
    const auto calls = v.calls();
    // One call from the failed try and one from this one; a refused request is recorded by the
    // venue as well.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].from, kStart - 60'000);
    EXPECT_EQ(a->stats(0).audits.load(), 1u);
    // The failed audit remembered no findings, so the row is counted now for the first time.
    EXPECT_EQ(a->stats(0).missing.load(), 1u);
  }
}

// The auditor gives up after 10 ms and is destroyed while its request is still open at the venue.
// The place the answer is written to must therefore not belong to the auditor alone. No assertion
// follows the release: a write into freed memory would show as a crash or in a sanitizer run.
TEST_F(FillAuditorTest, LateAnswerAfterTheAuditorIsGoneIsHarmless) {
  venue.script(AuditVenue::Answer::never, {row("1", kStart + 1)});
  {
    auto a = make(venue, false, 0, 10);
    ASSERT_TRUE(a->audit_venue(0, kEnd));
    EXPECT_EQ(a->stats(0).failed.load(), 1u);
  }
  venue.script(AuditVenue::Answer::rows, {row("1", kStart + 1)});
  venue.release();  // writes into the abandoned answer
  venue.sync();
}

// The config gives seconds and the entry holds milliseconds, so 30 becomes 30000 and 180 becomes
// 180000. The two configs differ in mode to cover both values of the book flag.
TEST(FillAuditSetup, EntryFromTheVenueTableAndItsLine) {
  drain_log();
  AuditVenue v;
  // No thread runs this reactor; it moves when the test polls it, which lets the test see the
  // moment at which posted work runs.
  net::Reactor reactor(net::ReactorBackend::epoll);
  VenueConfig book;
  book.name = "binance";
  book.fill_audit_interval_s = 30;
  book.fill_audit_lag_s = 180;
  book.fill_audit_mode = "book";
  VenueConfig report = book;
  report.name = "okx";
  report.fill_audit_interval_s = 10;
  report.fill_audit_lag_s = 0;
  report.fill_audit_mode = "report";
  std::vector<FillAuditEntry> entries;
  entries.push_back(make_fill_audit_entry(book, v, reactor));
  entries.push_back(make_fill_audit_entry(report, v, reactor));
  EXPECT_EQ(entries[0].name, "binance");
  // The entry refers to the venue and does not copy it, so the venue has to live as long as the
  // entry.
  EXPECT_EQ(&entries[0].venue, &v);
  EXPECT_EQ(entries[0].interval_ms, 30'000);
  EXPECT_EQ(entries[0].lag_ms, 180'000);
  EXPECT_TRUE(entries[0].book);
  EXPECT_EQ(entries[1].interval_ms, 10'000);
  EXPECT_EQ(entries[1].lag_ms, 0);
  EXPECT_FALSE(entries[1].book);

  // The work runs on the reactor's thread, here the test's, at its next poll.
  bool ran = false;
  entries[0].post([&ran] { ran = true; });
  EXPECT_FALSE(ran);
  reactor.poll(0);
  EXPECT_TRUE(ran);

  Store store;
  // Takes the entries over, so they may not be used after this. The auditor is never started: the
  // lines come from its settings alone.
  FillAuditor a(std::move(entries), store.reader(), kStart);
  log_fill_audit_entries(a);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "binance: fill audit every 30 s, 180 s back (book what is missing)"), 1u);
  EXPECT_EQ(count_of(log, "okx: fill audit every 10 s, 0 s back (report)"), 1u);
}

// With nothing to audit, start() leaves the auditor not running, and stop() must cope with there
// being no thread to end.
TEST(FillAuditorThread, NoEntriesNoThread) {
  Store store;
  FillAuditor a({}, store.reader(), kStart);
  a.start();
  EXPECT_FALSE(a.running());
  a.stop();
  EXPECT_FALSE(a.running());
}

TEST(FillAuditorThread, RefusesAnEntryItCannotRun) {
  AuditVenue v;
  Store store;
  std::vector<FillAuditEntry> no_post;
  no_post.push_back(v.entry("binance", 10'000, 0, false));
  // Without a post function there is no way to reach the venue's thread, so the constructor
  // refuses the entry before any audit begins.
  no_post[0].post = nullptr;
  EXPECT_THROW(FillAuditor(std::move(no_post), store.reader(), kStart), std::invalid_argument);
  std::vector<FillAuditEntry> no_interval;
  no_interval.push_back(v.entry("okx", 0, 0, false));
  // Caught by hand, since EXPECT_THROW would not give access to the message, which has to name
  // both the entry and the setting at fault.
  try {
    FillAuditor a(std::move(no_interval), store.reader(), kStart);
    ADD_FAILURE() << "an interval of 0 was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("okx"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("interval_ms"), std::string::npos) << e.what();
  }
}

TEST(FillAuditorThread, StopEndsTheWaitForAVenue) {
  drain_log();
  AuditVenue v;
  v.script(AuditVenue::Answer::never);
  Store store;
  std::vector<FillAuditEntry> entries;
  entries.push_back(v.entry("binance", 1, 0, false));
  const int64_t now = wall_clock_ns() / 1'000'000;
  // Starting one second in the past gives the first pass a window that is not empty, so the venue
  // is asked at once.
  FillAuditor a(std::move(entries), store.reader(), now - 1'000);
  a.start();
  EXPECT_TRUE(a.running());
  // Stopping only after the venue has been called makes sure that the auditor is past the request
  // and has an answer to wait for.
  ASSERT_TRUE(quovix::test::eventually([&] { return !v.calls().empty(); }));
  a.stop();
  EXPECT_FALSE(a.running());
  // The interrupted audit counts as a failure and keeps its window, as a timeout would.
  EXPECT_EQ(a.stats(0).failed.load(), 1u);
  EXPECT_EQ(count_of(drain_log(), "binance: fill audit not done, read again with the next: the "
                                  "session is stopping"),
            1u);
}

TEST(FillAuditorThread, AuditsOnItsOwnThreadWhileCountersAreRead) {
  AuditVenue v;
  const int64_t now = wall_clock_ns() / 1'000'000;
  v.script(AuditVenue::Answer::rows, {row("1", now - 500), row("2", now - 400)});
  Store store;
  // Execution 1 is on both sides, 2 at the venue alone and 3 in the store alone, so one missing
  // and one phantom are expected however many audits run.
  store.rows = {row("1", now - 500), row("3", now - 300)};
  std::vector<FillAuditEntry> entries;
  entries.push_back(v.entry("binance", 1, 0, false));
  FillAuditor a(std::move(entries), store.reader(), now - 1'000);
  a.start();
  const FillAuditStats& s = a.stats(0);
  uint64_t seen = 0;
  ASSERT_TRUE(quovix::test::eventually([&] {
    // Loads all seven counters while the audit thread may be changing them, which is what makes
    // this test useful under a thread sanitizer.
    seen = s.audits.load() + s.failed.load() + s.missing.load() + s.phantom.load() +
           s.differing.load() + s.twice.load() + s.bookings.load();
    return s.audits.load() >= 3;
  }));
  a.stop();
  EXPECT_GE(seen, 3u);
  // Only an audit the stop cut short may have failed.
  EXPECT_LE(s.failed.load(), 1u);
  // Found once, in the first window, never again.
  EXPECT_EQ(s.missing.load(), 1u);
  EXPECT_EQ(s.phantom.load(), 1u);
  for (const auto& c : v.calls()) EXPECT_EQ(c.thread, v.reactor_thread());
  // The name was written by the audit thread under this lock, so it is read under it too.
  std::lock_guard<std::mutex> lock(store.mutex);
  EXPECT_EQ(store.thread_name, "qv-audit");
}

}  // namespace
}  // namespace quovix::live
