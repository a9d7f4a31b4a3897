// The planner: the worked example, the limiter in its order, dry-run repeats, amount
// bounds, which balance rows count, and what a submit's answer does to the ledger.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/treasury_test_support.hpp"
#include "live/session_test_support.hpp"
#include "support/log_capture.hpp"

namespace quovix {
namespace {

using live::test::TempDir;
using live::test::write_text;
using quovix::test::drain_log;
using test::answer;
using test::bal;
using test::kSec;
using test::kUnit;
using test::make_pool;
using test::RecordingPort;

// Fixed time handed to plan(), in nanoseconds. Tests move the clock by adding to it, so nothing
// here waits or depends on the day it runs.
constexpr int64_t kNow = 1'700'000'000 * kSec;

class PlannerTest : public ::testing::Test {
 protected:
  // Empties the captured log first, because the tests search it for text and a line left by an
  // earlier test could match. Account c gets weight 2, and the ledger path lies in this test's own
  // directory.
  void SetUp() override {
    drain_log();
    pool.weights[2] = 2.0;
    pool.state_file = dir.file("p.treasury");
  }
  // A total of 200 at weights 1/1/2 gives targets of 50, 50 and 100. So a and b each have 50 to
  // spare, c lacks 100, and the plan is two transfers with a -> c first.
  std::vector<TreasuryBalance> example() const {
    return {bal(0, "USDT", 100 * kUnit), bal(1, "USDT", 100 * kUnit), bal(2, "USDT", 0)};
  }
  TempDir dir;
  Treasury pool = make_pool({0, 1, 2});
  RecordingPort port;
};

TEST(TransferId, BaseThirtySixParts) {
  // Three parts follow the "qv": the venue as one base-36 digit, the time padded to nine digits
  // and the sequence unpadded. Here 3, 36 and 37 give 3, 000000010 and 11. A venue of 35 is z, and
  // a negative time counts as 0.
  EXPECT_EQ(make_transfer_id(3, 36, 37), "qv300000001011");
  EXPECT_EQ(make_transfer_id(35, 0, 1), "qvz0000000001");
  EXPECT_EQ(make_transfer_id(0, -5, 36), "qv000000000010");
}

TEST_F(PlannerTest, WorkedExampleDryRunThenSilentRepeat) {
  pool.dry_run = true;
  pool.plan(kNow, example(), port);
  EXPECT_EQ(pool.planned, 1u);
  EXPECT_EQ(pool.dry_run_plans, 1u);
  ASSERT_EQ(port.journals.size(), 1u);
  EXPECT_EQ(port.journals[0].kind, TreasuryJournalKind::planned);
  EXPECT_FALSE(port.journals[0].has_result);
  EXPECT_EQ(port.journals[0].request.id, "dry-run");
  EXPECT_EQ(port.journals[0].request.from, VenueId(0));
  EXPECT_EQ(port.journals[0].request.to, VenueId(2));
  EXPECT_EQ(port.journals[0].request.amount, 50 * kUnit);
  EXPECT_TRUE(port.submits.empty());
  EXPECT_NE(drain_log().find(
                "[treasury a] dry run: would transfer 50 USDT a -> c (2 transfer(s) planned)"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pool.state_file));  // the ledger is not touched

  // The silent window runs from the plan logged at kNow: 59 s later the same transfer is still
  // held back, 60 s later it counts again.
  pool.plan(kNow + 59 * kSec, example(), port);  // same transfer inside min_interval_s
  EXPECT_EQ(pool.dry_run_plans, 1u);
  EXPECT_EQ(port.journals.size(), 1u);
  EXPECT_EQ(drain_log().find("dry run"), std::string::npos);
  pool.plan(kNow + 60 * kSec, example(), port);
  EXPECT_EQ(pool.dry_run_plans, 2u);
  auto other = example();
  // The total becomes 201 and the 1/1/2 targets 50.25, 50.25 and 100.5. The surplus of a drops to
  // 49.75 and that of b rises to 50.75, so neither transfer equals the earlier one and the 60 s
  // window does not apply.
  other[1].free = 101 * kUnit;  // another amount logs at once
  pool.plan(kNow + 61 * kSec, other, port);
  EXPECT_EQ(pool.dry_run_plans, 3u);
}

TEST_F(PlannerTest, LiveSendWritesTheLedgerBeforeTheSubmit) {
  // Rows are matched to accounts by venue, so the pool and the first row must both say 3. The id
  // then starts with that digit.
  pool.accounts.venue[0] = 3;  // primary on venue 3
  std::vector<TreasuryBalance> rows = example();
  rows[0].balance_venue = VenueId(3);
  // One below the number in the id: a send raises seq first and uses the raised value, so 36
  // becomes 37, which is 11 in base 36.
  pool.ledger.seq = 36;
  std::string file_at_submit;
  // Reads the state file from inside submit(), while plan() is still waiting for the answer. A
  // read after plan() could not show the order of the two steps.
  struct Port : RecordingPort {
    std::string* seen;
    std::string path;
    TransferResult submit(const TransferRequest& r) override {
      *seen = live::test::read_text(path);
      return RecordingPort::submit(r);
    }
  } p;
  p.seen = &file_at_submit;
  p.path = pool.state_file;
  // 36'000'000 ns is 36 ms, which gives the base-36 10 in the middle of the id.
  pool.plan(36'000'000, rows, p);
  ASSERT_EQ(p.submits.size(), 1u);
  EXPECT_EQ(p.submits[0].id, "qv300000001011");
  EXPECT_EQ(p.submits[0].amount, 50 * kUnit);
  // On disk the transfer is still "created", yet seq, last_sent and the sent list have already
  // moved on. A process that stops during the submit therefore leaves a record of the id and the
  // amount.
  EXPECT_EQ(file_at_submit,
            "quovix-treasury 1\nseq 37\nlast_sent 36000000\ncooldown_until 0\nsent 36000000\n"
            "transfer qv300000001011 created a c USDT 50 36000000 36\n");
  EXPECT_EQ(pool.sent_count, 1u);
  ASSERT_EQ(pool.ledger.transfers.size(), 1u);
  EXPECT_EQ(pool.ledger.transfers[0].phase, TransferPhase::submitted);  // answered pending
  // A pending answer keeps the transfer in the ledger and puts its first state query one interval
  // after the plan.
  EXPECT_EQ(pool.ledger.transfers[0].next_query_ns, 36'000'000 + pool.interval_ns);
  ASSERT_EQ(p.journals.size(), 1u);
  EXPECT_EQ(p.journals[0].kind, TreasuryJournalKind::sent);
  EXPECT_NE(drain_log().find("[treasury a] transfer qv300000001011: 50 USDT a -> c"),
            std::string::npos);
}

TEST_F(PlannerTest, LedgerThatCannotBeWrittenStopsTheSubmit) {
  // A regular file where the path needs a directory makes the write fail whatever rights the user
  // has.
  write_text(dir.file("file"), "x");
  pool.state_file = dir.file("file") + "/x.treasury";
  // Marker values that the rollback must bring back. Both are old enough to pass the interval, and
  // one send leaves room in the hour.
  pool.ledger.last_sent = 5;
  pool.ledger.sent = {kNow - 100 * kSec};
  pool.plan(kNow, example(), port);
  EXPECT_TRUE(port.submits.empty());
  EXPECT_TRUE(pool.ledger.transfers.empty());
  EXPECT_EQ(pool.in_flight, 0u);
  EXPECT_EQ(pool.ledger.last_sent, 5);
  EXPECT_EQ(pool.ledger.sent, std::deque<int64_t>{kNow - 100 * kSec});
  EXPECT_EQ(pool.ledger.seq, 1u);  // the id is not reused
  EXPECT_EQ(pool.sent_count, 0u);
  EXPECT_EQ(pool.errors, 1u);
  EXPECT_TRUE(port.journals.empty());
  const std::string log = drain_log();
  EXPECT_NE(log.find("not sent: the ledger cannot be written"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pool.state_file + ".tmp." + std::to_string(::getpid())));
  // One second later is well inside the 60 s interval, so this plan reaches the ledger step only
  // because last_sent went back to 5.
  pool.plan(kNow + kSec, example(), port);  // plans again; the new id is fresh
  EXPECT_EQ(pool.ledger.seq, 2u);
}

TEST_F(PlannerTest, LimiterReasonsInOrder) {
  struct Case {
    int64_t cooldown_until, last_sent;
    int sends;
    int64_t max_per_hour;
    const char* reason;  // null: sent
  };
  // The first row runs into all three limits at once. The second has a cooldown ending exactly at
  // kNow and a last send 59 s back; the third moves that send to 60 s back, leaving the full hour
  // of 12. Eleven sends still leave room for one, and a max_per_hour of 0 sets no limit even after
  // 40.
  const Case cases[] = {
      {kNow + 1, kNow - kSec, 12, 12, "cooldown_s"},
      {kNow, kNow - 59 * kSec, 12, 12, "min_interval_s"},
      {0, kNow - 60 * kSec, 12, 12, "max_per_hour"},
      {0, 0, 11, 12, nullptr},
      {0, 0, 40, 0, nullptr},
  };
  for (const Case& c : cases) {
    Treasury p = make_pool({0, 1, 2});
    p.weights[2] = 2.0;
    p.ledger.cooldown_until = c.cooldown_until;
    p.ledger.last_sent = c.last_sent;
    for (int i = 0; i < c.sends; ++i) p.ledger.sent.push_back(kNow - 100 * kSec);
    p.max_per_hour = c.max_per_hour;
    RecordingPort rp;
    drain_log();
    p.plan(kNow, example(), rp);
    EXPECT_EQ(p.planned, 1u);
    if (c.reason == nullptr) {
      EXPECT_EQ(rp.submits.size(), 1u);
      EXPECT_EQ(p.limited, 0u);
    } else {
      EXPECT_TRUE(rp.submits.empty()) << c.reason;
      EXPECT_EQ(p.limited, 1u);
      // A held transfer counts as planned and limited but uses up no id.
      EXPECT_EQ(p.ledger.seq, 0u);
    }
  }
}

TEST_F(PlannerTest, TwelveSendsHoldUntilTheOldestIsExactlyAnHourOld) {
  // Sends at kNow to kNow + 11 s. last_sent stays 0, so the interval has no say and the hourly
  // count alone decides.
  for (int i = 0; i < 12; ++i) pool.ledger.sent.push_back(kNow + i * kSec);
  const int64_t hour = 3600 * kSec;
  // The oldest send is 1 ns short of an hour here and still counts, which makes 12. At the full
  // hour it drops out, 11 remain and the next transfer may go.
  pool.plan(kNow + hour - 1, example(), port);
  EXPECT_TRUE(port.submits.empty());
  EXPECT_EQ(pool.limited, 1u);
  pool.plan(kNow + hour, example(), port);
  EXPECT_EQ(port.submits.size(), 1u);
  EXPECT_EQ(pool.ledger.sent.size(), 12u);  // the oldest left, the new one came in
}

// Amount rules, each a pool of two accounts with weights 1/1.
struct AmountCase {
  const char* name;
  int64_t free0, free1;
  // -1 sets no cap, while 0 is a real cap that leaves nothing to send.
  int64_t transferable0;
  // A max_amount or min_amount of 0 switches that bound off, and a step of 0 rounds like a step of
  // 1.
  int64_t step, max_amount, min_amount;
  int64_t amount;  // of the first transfer; 0: none planned
};

TEST_F(PlannerTest, AmountBounds) {
  // Equal weights halve the total. For 10'012'345 the half is 5'006'172.5, cut to 5'006'172, and a
  // step of 1'000'000 takes it down to 5'000'000. A total of 1'000'000 leaves 500'000, less than
  // one step, so nothing goes. At 60/40 the target is 50 and 40 is the low mark itself, which does
  // not yet call for a transfer.
  const AmountCase cases[] = {
      {"plain", 100 * kUnit, 0, -1, 1'000'000, 0, 0, 50 * kUnit},
      {"transferable caps", 100 * kUnit, 0, 7 * kUnit, 1'000'000, 0, 0, 7 * kUnit},
      {"transferable 0 keeps it", 100 * kUnit, 0, 0, 1'000'000, 0, 0, 0},
      {"step rounds down", 10'012'345, 0, -1, 1'000'000, 0, 0, 5'000'000},
      {"step 1 unit: exact", 10'012'345, 0, -1, 1, 0, 0, 5'006'172},
      {"step 0: exact", 10'012'345, 0, -1, 0, 0, 0, 5'006'172},
      {"below step", 1'000'000, 0, -1, 1'000'000, 0, 0, 0},
      {"max_amount caps", 100 * kUnit, 0, -1, 1'000'000, 20 * kUnit, 0, 20 * kUnit},
      {"below min_amount", 100 * kUnit, 0, -1, 1'000'000, 0, 51 * kUnit, 0},
      {"inside the band", 55 * kUnit, 45 * kUnit, -1, 1'000'000, 0, 0, 0},
      {"exactly at low", 60 * kUnit, 40 * kUnit, -1, 1'000'000, 0, 0, 0},
  };
  for (const AmountCase& c : cases) {
    Treasury p = make_pool({0, 1});
    // A dry run shows the amount in the journal and submits nothing, so no answer plays a part.
    p.dry_run = true;
    p.step = c.step;
    p.max_amount = c.max_amount;
    p.min_amount = c.min_amount;
    RecordingPort rp;
    p.plan(kNow,
           std::vector{bal(0, "USDT", c.free0, true, c.transferable0), bal(1, "USDT", c.free1)},
           rp);
    if (c.amount == 0) {
      EXPECT_TRUE(rp.journals.empty()) << c.name;
    } else {
      ASSERT_EQ(rp.journals.size(), 1u) << c.name;
      EXPECT_EQ(rp.journals[0].request.amount, c.amount) << c.name;
      EXPECT_EQ(rp.journals[0].request.from, VenueId(0)) << c.name;
    }
  }
  drain_log();
}

TEST_F(PlannerTest, MaxAmountSplitsOverGiversAndTheLineCountsThem) {
  pool.dry_run = true;
  // c lacks 100 and each giver could spare 50, but one transfer may carry only 30. The log line
  // counts the transfers of both givers, while just the first is journaled.
  pool.max_amount = 30 * kUnit;
  pool.plan(kNow, example(), port);
  ASSERT_EQ(port.journals.size(), 1u);
  EXPECT_EQ(port.journals[0].request.amount, 30 * kUnit);
  EXPECT_NE(drain_log().find("would transfer 30 USDT a -> c (2 transfer(s) planned)"),
            std::string::npos);
}

TEST_F(PlannerTest, WhichRowsCount) {
  struct Case {
    const char* name;
    std::vector<TreasuryBalance> rows;
    bool plans;
  };
  auto rows = example();
  std::vector<Case> cases;
  cases.push_back({"lower-case asset matches",
                   {bal(0, "usdt", 100 * kUnit), bal(1, "UsDt", 100 * kUnit), bal(2, "USDT", 0)},
                   true});
  // The valid row for c further on does not rescue the plan: one invalid row of a pool account
  // stops it.
  cases.push_back(
      {"invalid row stops", {bal(2, "USDT", 0, false), rows[0], rows[1], rows[2]}, false});
  cases.push_back({"account without a row", {rows[0], rows[1]}, false});
  cases.push_back({"other asset and venue ignored",
                   {bal(7, "USDT", 0), bal(2, "USDC", 9), rows[0], rows[1], rows[2]},
                   true});
  // If the first row for c counted, the total would be 400 and c would already hold its target of
  // 200, so nothing would be planned.
  cases.push_back({"later row of an account wins",
                   {bal(2, "USDT", 200 * kUnit), rows[0], rows[1], rows[2]},
                   true});
  // Eight rows for a and b use up the matches that are read, so c is left without a row and the
  // plan stops as it does for a missing account.
  std::vector<TreasuryBalance> nine;
  for (int i = 0; i < 8; ++i) nine.push_back(bal(static_cast<uint8_t>(i % 2), "USDT", 100 * kUnit));
  nine.push_back(rows[2]);  // account c's only row is the ninth match
  cases.push_back({"ninth row unseen", nine, false});
  for (const Case& c : cases) {
    Treasury p = make_pool({0, 1, 2});
    p.weights[2] = 2.0;
    p.dry_run = true;
    RecordingPort rp;
    p.plan(kNow, c.rows, rp);
    EXPECT_EQ(rp.journals.size(), c.plans ? 1u : 0u) << c.name;
    EXPECT_EQ(p.planned, c.plans ? 1u : 0u) << c.name;
  }
  drain_log();
}

TEST_F(PlannerTest, WeightsAndPoolSizeThatPlanNothing) {
  Treasury one = make_pool({0});
  one.dry_run = true;
  one.plan(kNow, example(), port);
  Treasury zero = make_pool({0, 1});
  // Weights 0 and -1 both count as 0, which leaves no sum to share the total by.
  zero.weights[0] = 0;
  zero.weights[1] = -1;
  zero.dry_run = true;
  zero.plan(kNow, example(), port);
  EXPECT_TRUE(port.journals.empty());
  Treasury neg = make_pool({0, 1});
  neg.weights[1] = -3;  // counts as 0: all goes to account a
  neg.dry_run = true;
  // The weight of a is now the whole sum, so its target is all 10 units and b gives up everything
  // it holds.
  neg.plan(kNow, std::vector{bal(0, "USDT", 0), bal(1, "USDT", 10 * kUnit)}, port);
  ASSERT_EQ(port.journals.size(), 1u);
  EXPECT_EQ(port.journals[0].request.amount, 10 * kUnit);
  drain_log();
}

TEST_F(PlannerTest, SubmitAnswers) {
  {
    // A transfer done at once is journaled twice, as sent and then as done, and is no longer in
    // flight. The pool then waits for fresh balances of both ends, a and c, and asks the port for
    // them.
    port.submit_answers.push_back(answer(TransferState::done, "", "V1"));
    pool.plan(kNow, example(), port);
    EXPECT_EQ(pool.done, 1u);
    EXPECT_EQ(pool.in_flight, 0u);
    EXPECT_TRUE(pool.awaiting_settle);
    EXPECT_EQ(pool.settle_from, VenueId(0));
    EXPECT_EQ(pool.settle_to, VenueId(2));
    EXPECT_EQ(port.balance_requests, (std::vector<uint8_t>{0, 2}));
    ASSERT_EQ(port.journals.size(), 2u);
    EXPECT_EQ(port.journals[0].kind, TreasuryJournalKind::sent);
    EXPECT_EQ(port.journals[1].kind, TreasuryJournalKind::done);
    EXPECT_NE(drain_log().find(" done: 50 USDT a -> c venue id V1"), std::string::npos);
  }
  // Neither state settles whether the transfer took place, so it stays in the ledger to be queried
  // under the same id.
  for (TransferState s : {TransferState::not_found, TransferState::unknown}) {
    Treasury p = make_pool({0, 1, 2});
    p.weights[2] = 2.0;
    RecordingPort rp;
    rp.submit_answers.push_back(answer(s, "timeout"));
    p.plan(kNow, example(), rp);
    EXPECT_EQ(p.errors, 1u);
    ASSERT_EQ(p.ledger.transfers.size(), 1u);
    EXPECT_EQ(p.ledger.transfers[0].phase, TransferPhase::unknown);
    EXPECT_NE(drain_log().find(": no answer (timeout); asking for its state"), std::string::npos);
  }
  {
    Treasury p = make_pool({0, 1, 2});
    p.weights[2] = 2.0;
    // Already over, so the limiter lets the plan through. The failure must then set a new end, 300
    // s after kNow.
    p.ledger.cooldown_until = kNow - 1;
    RecordingPort rp;
    rp.submit_answers.push_back(answer(TransferState::failed, "no funds"));
    p.plan(kNow, example(), rp);
    EXPECT_EQ(p.failed, 1u);
    EXPECT_EQ(p.ledger.cooldown_until, kNow + p.cooldown_ns);
    EXPECT_TRUE(p.ledger.transfers.empty());
    EXPECT_NE(drain_log().find(" failed: 50 USDT a -> c: no funds; cooling down 300 s"),
              std::string::npos);
  }
}

TEST_F(PlannerTest, FailedSettleRestartsARunningCooldown) {
  LedgerTransfer t;
  t.request = {"qv1", VenueId(0), VenueId(2), "", "", "USDT", kUnit, 0};
  // Both entries go straight into the ledger, so the 1 expected in in_flight below is qv2, left
  // after settle() removes index 0.
  pool.ledger.transfers.push_back(t);
  pool.ledger.transfers.push_back(t);
  pool.ledger.transfers[1].request.id = "qv2";
  pool.ledger.cooldown_until = kNow + 10'000 * kSec;  // longer than the new one
  pool.settle(0, TransferState::failed, answer(TransferState::failed, "refused"), kNow, port);
  // The end is replaced rather than kept at the later of the two, so 10'000 s shrinks to 300 s.
  EXPECT_EQ(pool.ledger.cooldown_until, kNow + pool.cooldown_ns);
  ASSERT_EQ(pool.ledger.transfers.size(), 1u);
  EXPECT_EQ(pool.ledger.transfers[0].request.id, "qv2");
  EXPECT_EQ(pool.in_flight, 1u);
  ASSERT_EQ(port.journals.size(), 1u);
  EXPECT_EQ(port.journals[0].kind, TreasuryJournalKind::failed);
  EXPECT_EQ(port.journals[0].request.id, "qv1");
  // Only a finished transfer asks for new balances; a failed one does not.
  EXPECT_TRUE(port.balance_requests.empty());
  drain_log();
}

}  // namespace
}  // namespace quovix
