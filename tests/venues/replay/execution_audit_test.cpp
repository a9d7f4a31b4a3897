#include "quovix/venues/replay/execution_audit.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quovix/venues/replay/my_trade_row.hpp"
#include "venues/replay_fixture.hpp"

namespace quovix::venues::test {
namespace {

struct Answer {
  bool ok;
  std::vector<int64_t> times;
};

class ExecutionAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReplaySchedulerBase::Hooks h;
    h.ready = [this] { return ready; };
    h.now = [] { return kVenueNow; };
    h.query = [this](const ReplayQuery& q) {
      queries.push_back(q);
      return true;
    };
    // Replaced by the audit: a lookup would hold rows, a done hook would skip the answer.
    h.done = [this](bool) { ++foreign_done; };
    h.lookup = [this](const ReplayLookup&) {
      ++foreign_lookups;
      return true;
    };
    ReplayLimits limits = binance_spot_limits();
    limits.page_rows = 2;
    audit.setup("spot", limits, h, [this](uint64_t, const MyTradeRow& r, AuditFill& f) {
      if (reject.count(r.id) != 0) return false;
      f.venue = "spot";
      f.exec_id = std::to_string(r.id);
      f.exch_ms = r.time;
      return true;
    });
    audit.scheduler.order_ref_hook = [](uint64_t, const MyTradeRow&) { return std::string("1"); };
    audit.scheduler.resize_streams(1);
  }

  AuditCompletion record() {
    return [this](bool ok, std::vector<AuditFill> fills) {
      Answer a{ok, {}};
      for (const AuditFill& f : fills) a.times.push_back(f.exch_ms);
      answers.push_back(a);
    };
  }

  void answer(std::vector<binance::MyTradePageRow> rows) {
    MyTradePage page;
    page.rows = std::move(rows);
    audit.scheduler.take_page(queries.back(), page);
  }

  int64_t mono = 1'000 * kSecNs;
  bool ready = true;
  std::vector<ReplayQuery> queries;
  std::vector<Answer> answers;
  std::set<int64_t> reject;
  int foreign_done = 0;
  int foreign_lookups = 0;
  ExecutionAudit<MyTradeRow> audit{[this] { return mono; }};
};

TEST_F(ExecutionAuditTest, SecondRequestIsRefusedWithoutDisturbingTheFirst) {
  const int64_t from = kVenueNow - 3'600'000;
  ASSERT_TRUE(audit.request(from, 0, record()));
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].window_start, from);
  bool second_called = false;
  EXPECT_FALSE(
      audit.request(from - 5, 0, [&](bool, std::vector<AuditFill>) { second_called = true; }));
  EXPECT_EQ(queries.size(), 1u);
  EXPECT_TRUE(audit.scheduler.is_current(queries[0]));
  answer({trade(1, from + 10, 5)});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].times, std::vector<int64_t>{from + 10});
  EXPECT_FALSE(second_called);
  EXPECT_EQ(foreign_done, 0);
  EXPECT_EQ(foreign_lookups, 0);  // the audit never looks orders up or holds rows
  EXPECT_EQ(audit.scheduler.held_count(), 0u);
  EXPECT_FALSE(audit.scheduler.armed());
  EXPECT_EQ(audit.scheduler.applied(), 0u);  // collected, not booked
}

TEST_F(ExecutionAuditTest, RecordsOutsideTheWindowAreDropped) {
  const int64_t from = kVenueNow - 3'600'000;
  const int64_t to = from + 1'000;
  const struct {
    int64_t to;
    std::vector<int64_t> kept;
  } cases[] = {
      {to, {from, from + 1, to}},
      {0, {from, from + 1, to, to + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    answers.clear();
    queries.clear();
    ASSERT_TRUE(audit.request(from, c.to, record()));
    // Two full pages: the second goes by trade id, so rows come whatever their time.
    answer({trade(1, from), trade(2, from + 1)});
    ASSERT_EQ(queries.back().from_id, 3);
    answer({trade(3, from - 1), trade(4, to), trade(5, to + 1)});
    answer({});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(answers[0].times, c.kept);
    EXPECT_TRUE(audit.fills.empty());
  }
}

TEST_F(ExecutionAuditTest, RejectedRowsAreNotCollectedAndDoNotFailTheRun) {
  const int64_t from = kVenueNow - 3'600'000;
  reject = {2};
  ASSERT_TRUE(audit.request(from, 0, record()));
  answer({trade(1, from + 1), trade(2, from + 2)});
  answer({trade(3, from + 3)});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].times, (std::vector<int64_t>{from + 1, from + 3}));
}

TEST_F(ExecutionAuditTest, DisconnectAnswersOnceWithWhatWasCollected) {
  const int64_t from = kVenueNow - 3'600'000;
  ASSERT_TRUE(audit.request(from, 0, record()));
  answer({trade(1, from + 1), trade(2, from + 2)});
  const ReplayQuery pending = queries.back();
  audit.complete(false);
  audit.complete(false);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].times, (std::vector<int64_t>{from + 1, from + 2}));
  EXPECT_FALSE(audit.scheduler.running());

  // A new request starts empty; the old run's reply no longer matches.
  ASSERT_TRUE(audit.request(from, 0, record()));
  EXPECT_FALSE(audit.scheduler.is_current(pending));
  MyTradePage late;
  late.rows.push_back(trade(3, from + 3));
  audit.scheduler.take_page(pending, late);
  EXPECT_TRUE(audit.fills.empty());
  answer({});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].times.empty());
}

TEST_F(ExecutionAuditTest, FailedQueryAnswersNotOk) {
  const int64_t from = kVenueNow - 3'600'000;
  ASSERT_TRUE(audit.request(from, 0, record()));
  audit.scheduler.on_query_failed(queries.back());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
}

// The audit scheduler keeps its streams between requests: a later window must still be
// read from its own start, not from where an earlier audit stopped.
TEST_F(ExecutionAuditTest, EachRequestReadsItsWindowFromItsStart) {
  const int64_t first = kVenueNow - 3 * 3'600'000;
  ASSERT_TRUE(audit.request(first, 0, record()));
  answer({trade(1, first + 1), trade(2, first + 2)});
  ASSERT_EQ(queries.back().from_id, 3);
  audit.scheduler.on_query_failed(queries.back());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);

  const int64_t second = kVenueNow - 600'000;
  ASSERT_TRUE(audit.request(second, 0, record()));
  EXPECT_EQ(queries.back().window_start, second);
  EXPECT_EQ(queries.back().from_id, 0);
  answer({trade(2, second - 1), trade(9, second + 5)});
  answer({});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].ok);
  EXPECT_EQ(answers[1].times, std::vector<int64_t>{second + 5});
}

TEST_F(ExecutionAuditTest, VenueNotReadyRefusesAndDisarms) {
  ready = false;
  bool called = false;
  EXPECT_FALSE(
      audit.request(kVenueNow - 1000, 0, [&](bool, std::vector<AuditFill>) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(audit.scheduler.armed());
  EXPECT_FALSE(audit.on_done);
  ready = true;
  EXPECT_TRUE(audit.request(kVenueNow - 1000, 0, record()));
}

}  // namespace
}  // namespace quovix::venues::test
