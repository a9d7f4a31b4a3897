// The per-pool step of the treasury thread, the journal record bytes and the balance rows
// of the engine's status block (no thread of their own).

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/treasury_test_support.hpp"
#include "live/session_test_support.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/treasury_thread.hpp"
#include "support/log_capture.hpp"

namespace quovix::live {
namespace {

using quovix::test::answer;
using quovix::test::bal;
using quovix::test::drain_log;
using quovix::test::JournalCopy;
using quovix::test::kSec;
using quovix::test::kUnit;
using quovix::test::make_pool;
using quovix::test::RecordingPort;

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

TEST(TreasuryRecord, Bytes) {
  TransferRequest req{std::string(40, 'i'), VenueId(1), VenueId(2), "", "", "USDTLONGER", 12345, 1};
  TransferResult res = answer(TransferState::done, "", std::string(30, 'v'));
  uint8_t rec[kTreasuryRecordBytes];
  fill_treasury_record(rec, VenueId(3), {TreasuryJournalKind::done, &req, &res}, 77);
  uint32_t len, instr;
  int64_t t, amount;
  std::memcpy(&len, rec, 4);
  std::memcpy(&instr, rec + 8, 4);
  std::memcpy(&t, rec + 40, 8);
  std::memcpy(&amount, rec + 72, 8);
  EXPECT_EQ(len, 192u);
  EXPECT_EQ(rec[4], 13);
  EXPECT_EQ(rec[5], 1);
  EXPECT_EQ(rec[6], 3);
  EXPECT_EQ(instr, 4294967295u);
  EXPECT_EQ(t, 77);
  EXPECT_EQ(rec[64], 14);
  EXPECT_EQ(rec[65], 2);
  EXPECT_EQ(rec[66], 1);
  EXPECT_EQ(rec[67], 1);
  EXPECT_EQ(rec[68], 2);
  EXPECT_EQ(amount, 12345);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 80), 8), "USDTLONG");
  EXPECT_EQ(rec[88], 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 89), 31), std::string(31, 'i'));
  EXPECT_EQ(rec[120], 31);
  EXPECT_EQ(rec[144], 23);
  for (int i = 145; i < 192; ++i) ASSERT_EQ(rec[i], 0) << i;

  fill_treasury_record(rec, VenueId(3), {TreasuryJournalKind::planned, &req, nullptr}, 1);
  EXPECT_EQ(rec[66], 4);  // dry run: no result
  EXPECT_EQ(rec[144], 0);
  fill_treasury_record(rec, VenueId(3), {TreasuryJournalKind::timed_out, nullptr, nullptr}, 1);
  EXPECT_EQ(rec[67], 255);
  EXPECT_EQ(rec[68], 255);
  EXPECT_EQ(rec[88], 0);
  EXPECT_EQ(rec[120], 0);
}

TEST(TreasuryRecord, FullRingDropsAndNamesTheKind) {
  drain_log();
  MsgRing ring(256);
  LiveTreasuryPort port;
  port.primary = VenueId(0);
  port.ring = &ring;
  int notified = 0;
  port.notify = [&] { ++notified; };
  TransferRequest req{"x", VenueId(0), VenueId(1), "", "", "USDT", 1, 1};
  port.journal({TreasuryJournalKind::sent, &req, nullptr});
  port.journal({TreasuryJournalKind::failed, &req, nullptr});
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(port.dropped, 1u);
  EXPECT_NE(drain_log().find(
                "treasury: the treasury ring is full; a transfer record (failed) is not journaled"),
            std::string::npos);
  EXPECT_EQ(take(ring).size(), 1u);
}

TEST(TreasuryBalances, RowsOfTheStatusBlock) {
  auto status = std::make_unique<EngineStatus>();
  status->balance_count = 40;
  for (uint32_t i = 0; i < kStatusBalances; ++i) {
    StatusBalance& r = status->balances[i];
    std::memcpy(r.name, "USDT", 4);
    r.venue = static_cast<uint8_t>(i % 4);
    r.amounts[0] = i;
    r.balance_known = 1;
    r.report_ns = 1000 + i;
    r.available = -1;
  }
  status->balances[1].margin_account = 1;
  status->balances[2].balance_known = 0;
  std::memcpy(status->balances[3].name, "ABCDEFGH", 8);
  std::vector<TreasuryBalance> out;
  collect_treasury_balances(*status, out);
  ASSERT_EQ(out.size(), 31u);  // 32 rows read, one account-level
  EXPECT_EQ(out[0].free, 0);
  EXPECT_EQ(out[1].free, 2);
  EXPECT_FALSE(out[1].balance_valid);
  EXPECT_EQ(out[2].asset_view(), "ABCDEFGH");
  EXPECT_EQ(out[2].updated_ns, 1003);
  EXPECT_EQ(out[2].balance_venue, VenueId(3));
}

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drain_log();
    pool.timeout_ns = 60 * kSec;
    LedgerTransfer t;
    t.request = {"qv1", VenueId(0), VenueId(1), "", "", "USDT", kUnit, 0};
    t.phase = TransferPhase::created;
    t.created_ns = kT0;
    pool.ledger.transfers.push_back(t);
  }
  static constexpr int64_t kT0 = 1'700'000'000 * kSec;
  Treasury pool = make_pool({0, 1});
  RecordingPort port;
};

TEST_F(PollTest, NotFoundIsToleratedUntilTheTimeout) {
  port.query_answers = {answer(TransferState::not_found), answer(TransferState::not_found)};
  pool.poll(kT0 + 59 * kSec, {}, port);
  EXPECT_EQ(pool.ledger.transfers.size(), 1u);
  pool.next_due_ns = 0;
  pool.ledger.transfers[0].next_query_ns = 0;
  pool.poll(kT0 + 60 * kSec, {}, port);
  EXPECT_TRUE(pool.ledger.transfers.empty());
  EXPECT_EQ(pool.failed, 1u);
  ASSERT_FALSE(port.journals.empty());
  EXPECT_EQ(port.journals.back().kind, TreasuryJournalKind::failed);
  EXPECT_EQ(port.journals.back().result.state, TransferState::not_found);
  EXPECT_EQ(port.journals.back().result.detail, "the venue has no transfer under this id");
  uint8_t rec[kTreasuryRecordBytes];
  const JournalCopy& j = port.journals.back();
  fill_treasury_record(rec, VenueId(0), {j.kind, &j.request, &j.result}, 1);
  EXPECT_EQ(rec[65], 3);  // failed
  EXPECT_EQ(rec[66], 3);  // not_found
}

TEST_F(PollTest, PendingAtTheTimeoutWarnsOnce) {
  pool.poll(kT0 + 60 * kSec, {}, port);
  EXPECT_EQ(pool.ledger.transfers[0].phase, TransferPhase::submitted);
  EXPECT_EQ(pool.timed_out, 1u);
  EXPECT_EQ(pool.ledger.cooldown_until, kT0 + 60 * kSec + pool.cooldown_ns);
  ASSERT_EQ(port.journals.size(), 1u);
  EXPECT_EQ(port.journals[0].kind, TreasuryJournalKind::timed_out);
  pool.poll(kT0 + 80 * kSec, {}, port);
  EXPECT_EQ(port.queries.size(), 2u);
  EXPECT_EQ(pool.timed_out, 1u);
  const std::string log = drain_log();
  EXPECT_NE(
      log.find("[treasury a] transfer qv1 unresolved after 60 s (pending): nothing new is planned"),
      std::string::npos);
  EXPECT_EQ(log.find("unresolved after 80"), std::string::npos);
}

TEST_F(PollTest, DisabledOrNotDueDoesNothingAndDueExactlyRuns) {
  pool.enabled = false;
  pool.poll(kT0, {}, port);
  EXPECT_TRUE(port.queries.empty());
  pool.enabled = true;
  pool.next_due_ns = kT0;
  pool.poll(kT0 - 1, {}, port);
  EXPECT_TRUE(port.queries.empty());
  pool.poll(kT0, {}, port);
  EXPECT_EQ(port.queries.size(), 1u);
  EXPECT_EQ(pool.next_due_ns, kT0 + pool.interval_ns);
}

TEST_F(PollTest, SecondTransferQueriedAfterTheFirstSettlesAndSettleWaitNeedsBoth) {
  LedgerTransfer t2 = pool.ledger.transfers[0];
  t2.request.id = "qv2";
  pool.ledger.transfers.push_back(t2);
  port.query_answers = {answer(TransferState::done), answer(TransferState::done)};
  pool.poll(kT0 + kSec, {}, port);
  EXPECT_EQ(port.queries.size(), 2u);
  EXPECT_TRUE(pool.ledger.transfers.empty());
  EXPECT_TRUE(pool.awaiting_settle);
  pool.dry_run = true;
  const int64_t since = pool.settle_since_ns;
  std::vector<TreasuryBalance> one{bal(0, "USDT", 100 * kUnit, true, -1, since), bal(1, "USDT", 0)};
  pool.poll(kT0 + 20 * kSec, one, port);
  EXPECT_EQ(pool.dry_run_plans, 0u);
  one[1].updated_ns = since;
  pool.poll(kT0 + 40 * kSec, one, port);
  EXPECT_EQ(pool.dry_run_plans, 1u);
}

TEST_F(PollTest, LoadedTransferIsAskedFirstAndSavedAsSubmitted) {
  live::test::TempDir dir;
  pool.state_file = dir.file("p.treasury");
  live::test::write_text(
      pool.state_file,
      "quovix-treasury 1\nseq 4\ntransfer qv1 created a b USDT 1 " + std::to_string(kT0) + " 0\n");
  ASSERT_TRUE(pool.load_ledger().ok);
  pool.dry_run = true;  // a plan would show as a journal entry
  pool.poll(kT0 + kSec, std::vector{bal(0, "USDT", 100 * kUnit), bal(1, "USDT", 0)}, port);
  ASSERT_EQ(port.queries.size(), 1u);
  EXPECT_EQ(port.queries[0].id, "qv1");
  EXPECT_EQ(pool.ledger.transfers[0].phase, TransferPhase::submitted);
  EXPECT_NE(live::test::read_text(pool.state_file).find("transfer qv1 submitted a b"),
            std::string::npos);
  EXPECT_TRUE(port.journals.empty());  // nothing planned while it is in flight
}

TEST_F(PollTest, UnknownAnswersCountErrorsAndStillTimeOut) {
  port.query_answers = {answer(TransferState::unknown, "no connector"),
                        answer(TransferState::unknown, "no connector")};
  pool.poll(kT0 + 10 * kSec, {}, port);
  EXPECT_EQ(pool.errors, 1u);
  EXPECT_EQ(pool.timed_out, 0u);
  EXPECT_EQ(pool.ledger.transfers[0].phase, TransferPhase::created);
  pool.poll(kT0 + 61 * kSec, {}, port);
  EXPECT_EQ(pool.errors, 2u);
  EXPECT_EQ(pool.timed_out, 1u);
  EXPECT_NE(drain_log().find("unresolved after 61 s (unknown: no connector)"), std::string::npos);
}

TEST_F(PollTest, FirstDoneSecondPendingPlansNothing) {
  LedgerTransfer t2 = pool.ledger.transfers[0];
  t2.request.id = "qv2";
  pool.ledger.transfers.push_back(t2);
  pool.dry_run = true;
  port.query_answers = {answer(TransferState::done), answer(TransferState::pending)};
  pool.poll(kT0 + kSec, std::vector{bal(0, "USDT", 100 * kUnit), bal(1, "USDT", 0)}, port);
  ASSERT_EQ(port.queries.size(), 2u);
  EXPECT_EQ(port.queries[1].id, "qv2");
  ASSERT_EQ(pool.ledger.transfers.size(), 1u);
  EXPECT_EQ(pool.done, 1u);
  EXPECT_EQ(pool.dry_run_plans, 0u);
}

TEST_F(PollTest, SettleWaitEndsAfterSettleSeconds) {
  pool.ledger.transfers.clear();
  pool.dry_run = true;
  pool.awaiting_settle = true;
  pool.settle_from = VenueId(0);
  pool.settle_to = VenueId(1);
  pool.settle_since_ns = kT0;
  const std::vector<TreasuryBalance> stale{bal(0, "USDT", 100 * kUnit), bal(1, "USDT", 0)};
  pool.poll(kT0 + 30 * kSec - 1, stale, port);
  EXPECT_EQ(pool.dry_run_plans, 0u);
  pool.next_due_ns = 0;
  pool.poll(kT0 + 30 * kSec, stale, port);
  EXPECT_EQ(pool.dry_run_plans, 1u);
  EXPECT_FALSE(pool.awaiting_settle);
}

}  // namespace
}  // namespace quovix::live
