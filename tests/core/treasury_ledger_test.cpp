// The ledger file: exact writer output, read-back of every kept field, the reader's error
// table, and failed loads and saves that must leave the in-memory state alone.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/treasury_test_support.hpp"
#include "live/session_test_support.hpp"
#include "support/log_capture.hpp"

namespace quovix {
namespace {

using live::test::read_text;
using live::test::TempDir;
using live::test::write_text;
using quovix::test::drain_log;
using test::make_pool;

// Each test gets its own temporary directory and a pool with three accounts on venues 3, 5 and 6.
// SetUp names the state file but does not create it, so a test starts without a ledger on disk
// unless it writes one.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Throws away log lines left by earlier tests, since several tests here search the log.
    drain_log();
    pool.state_file = dir.file("pool.treasury");
  }
  TempDir dir;
  Treasury pool = make_pool({3, 5, 6});  // accounts a, b, c
};

// A missing file counts as a first start, not an error: the load succeeds, resets the ledger and
// creates nothing. The temporary file checked for at the end carries the process id in its name
// and must be gone after a good save.
TEST_F(LedgerTest, MissingFileLoadsEmptyAndFirstSaveWritesTheFourLines) {
  pool.ledger.seq = 9;  // replaced by the empty ledger
  const LedgerLoad r = pool.load_ledger();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(pool.ledger.seq, 0u);
  EXPECT_FALSE(std::filesystem::exists(pool.state_file));
  ASSERT_TRUE(pool.save_ledger());
  EXPECT_EQ(read_text(pool.state_file),
            "quovix-treasury 1\nseq 0\nlast_sent 0\ncooldown_until 0\n");
  EXPECT_FALSE(std::filesystem::exists(pool.state_file + ".tmp." + std::to_string(::getpid())));
}

// Values sit at the limits: seq is the largest uint64, and some times are negative. Amounts are
// kept in units of 10^-8, so 1,250,000,000 is written as 12.5 and 1 as 0.00000001. Accounts are
// written by pool name, so venue 5 becomes b and venue 3 becomes a, and loading maps the names
// back to venues.
TEST_F(LedgerTest, WriteThenLoadRestoresEveryKeptField) {
  pool.ledger.seq = 18446744073709551615u;
  pool.ledger.last_sent = -5;
  pool.ledger.cooldown_until = 1700000000123456789;
  pool.ledger.sent = {10, 20, 30};
  LedgerTransfer t1;
  t1.request = {"qv3abc", VenueId(5), VenueId(3), "acct-b", "acct-a", "USDT", 1'250'000'000, 77};
  t1.phase = TransferPhase::submitted;
  t1.created_ns = 123;
  t1.next_query_ns = 999;
  t1.timed_out = true;
  LedgerTransfer t2;
  t2.request = {"qv3abd", VenueId(3), VenueId(6), "", "", "usdt", 1, -1};
  t2.phase = TransferPhase::unknown;
  t2.created_ns = -4;
  pool.ledger.transfers = {t1, t2};
  ASSERT_TRUE(pool.save_ledger());
  // save_ledger() also recounts in_flight from the transfers, which were assigned above without
  // touching it.
  EXPECT_EQ(pool.in_flight, 2u);
  EXPECT_EQ(read_text(pool.state_file),
            "quovix-treasury 1\nseq 18446744073709551615\nlast_sent -5\n"
            "cooldown_until 1700000000123456789\nsent 10\nsent 20\nsent 30\n"
            "transfer qv3abc submitted b a USDT 12.5 123 77\n"
            "transfer qv3abd unknown a c usdt 0.00000001 -4 -1\n");

  Treasury other = make_pool({3, 5, 6});
  other.state_file = pool.state_file;
  const LedgerLoad r = other.load_ledger();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(other.ledger.seq, pool.ledger.seq);
  EXPECT_EQ(other.ledger.last_sent, -5);
  EXPECT_EQ(other.ledger.cooldown_until, 1700000000123456789);
  EXPECT_EQ(other.ledger.sent, pool.ledger.sent);
  ASSERT_EQ(other.ledger.transfers.size(), 2u);
  EXPECT_EQ(other.in_flight, 2u);
  const LedgerTransfer& a = other.ledger.transfers[0];
  EXPECT_EQ(a.request.id, "qv3abc");
  EXPECT_EQ(a.request.from, VenueId(5));
  EXPECT_EQ(a.request.to, VenueId(3));
  EXPECT_EQ(a.request.asset, "USDT");
  EXPECT_EQ(a.request.amount, 1'250'000'000);
  EXPECT_EQ(a.request.requested_ms, 77);
  EXPECT_EQ(a.phase, TransferPhase::submitted);
  EXPECT_EQ(a.created_ns, 123);
  // The two account texts, next_query_ns and timed_out are not part of the transfer line, so they
  // come back at their defaults although the saved transfer had them set.
  EXPECT_TRUE(a.request.from_account.empty());
  EXPECT_TRUE(a.request.to_account.empty());
  EXPECT_EQ(a.next_query_ns, 0);
  EXPECT_FALSE(a.timed_out);
  EXPECT_EQ(other.ledger.transfers[1].phase, TransferPhase::unknown);
  EXPECT_EQ(other.ledger.transfers[1].request.to, VenueId(6));
  const std::string log = drain_log();
  EXPECT_NE(
      log.find("[treasury a] transfer qv3abc of an earlier session is submitted: asking the venue"),
      std::string::npos);
  EXPECT_NE(log.find("[treasury a] transfer qv3abd of an earlier session is unknown"),
            std::string::npos);
}

struct BadCase {
  const char* text;
  const char* error;  // after "<path>: "
};

TEST_F(LedgerTest, ContentErrorsNameTheLineAndTheReason) {
  // Kept in a named string because the table stores bare pointers, which must stay valid through
  // the loop.
  const std::string removed =
      "treasury ledger line 2: transfer qv1 names an account that is not in the pool (a -> x); "
      "resolve it with the venue and remove the line";
  const BadCase cases[] = {
      {"quovix-treasury 1\nseq 1\nseq x\n", "treasury ledger line 3: bad seq"},
      {"quovix-treasury 1\r\nseq 1\n", "treasury ledger line 1: not a treasury ledger"},
      {"quovix-treasury 1 \n", "treasury ledger line 1: not a treasury ledger"},
      {"quovix-treasury 2\n", "treasury ledger line 1: not a treasury ledger"},
      {"  \nquovix-treasury 1\n", "treasury ledger line 1: not a treasury ledger"},
      {"\n\nquovix-treasury 1\n\nseq -1\n", "treasury ledger line 5: bad seq"},
      {"quovix-treasury 1\nseq +1\n", "treasury ledger line 2: bad seq"},
      {"quovix-treasury 1\nseq 18446744073709551616\n", "treasury ledger line 2: bad seq"},
      {"quovix-treasury 1\nseq 1 2\n", "treasury ledger line 2: unknown record"},
      {"quovix-treasury 1\nseq\n", "treasury ledger line 2: unknown record"},
      {"quovix-treasury 1\nSeq 1\n", "treasury ledger line 2: unknown record"},
      {"quovix-treasury 1\nquovix-treasury 1\n", "treasury ledger line 2: unknown record"},
      {"quovix-treasury 1\nlast_sent 12a\n", "treasury ledger line 2: bad last_sent"},
      {"quovix-treasury 1\ncooldown_until 9223372036854775808\n",
       "treasury ledger line 2: bad cooldown_until"},
      {"quovix-treasury 1\nsent -\n", "treasury ledger line 2: bad sent"},
      {"quovix-treasury 1\ntransfer qv1 created a b USDT 1 2\n",
       "treasury ledger line 2: unknown record"},
      {"quovix-treasury 1\ntransfer qv1 created a b USDT 1 2 3 4\n",
       "treasury ledger line 2: unknown record"},
      {"quovix-treasury 1\ntransfer qv1 done a b USDT 1 2 3\n",
       "treasury ledger line 2: bad phase"},
      {"quovix-treasury 1\ntransfer qv1 created a x USDT 1 2 3\n", removed.c_str()},
      {"quovix-treasury 1\ntransfer qv1 created a b USDT 0.000000001 2 3\n",
       "treasury ledger line 2: bad amount"},
      {"quovix-treasury 1\ntransfer qv1 created a b USDT 1x 2 3\n",
       "treasury ledger line 2: bad amount"},
      {"quovix-treasury 1\ntransfer qv1 created a b USDT 1 2.0 3\n",
       "treasury ledger line 2: bad time"},
      {"quovix-treasury 1\ntransfer qv1 created a b USDT 1 2 +3\n",
       "treasury ledger line 2: bad time"},
  };
  for (const BadCase& c : cases) {
    write_text(pool.state_file, c.text);
    const LedgerLoad r = pool.load_ledger();
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.error, pool.state_file + ": " + c.error) << c.text;
  }
}

// A default Treasury has no accounts, so even a and b, which the fixture's pool knows, cannot be
// resolved.
TEST_F(LedgerTest, AccountMessageWhenThePoolHasNoAccounts) {
  Treasury empty;
  empty.state_file = pool.state_file;
  write_text(empty.state_file, "quovix-treasury 1\ntransfer qv1 created a b USDT 1 2 3\n");
  EXPECT_NE(empty.load_ledger().error.find("names an account that is not in the pool (a -> b)"),
            std::string::npos);
}

// The amount parser is looser than the one for seq and times: it also takes exponents and a
// leading plus. What counts is the value, so 0.000000010 has nine decimals but still equals one
// unit, and 2.5e1 is 25, or 2,500,000,000 units.
TEST_F(LedgerTest, AmountsAreExactAtTheEighthDecimal) {
  const std::pair<const char*, int64_t> cases[] = {{"1E-8", 1},
                                                   {"0.000000010", 1},
                                                   {"2.5e1", 2'500'000'000},
                                                   {"+3", 300'000'000},
                                                   {"-0.5", -50'000'000}};
  for (const auto& [text, units] : cases) {
    write_text(pool.state_file,
               std::string("quovix-treasury 1\ntransfer qv1 created a b USDT ") + text + " 2 3\n");
    const LedgerLoad r = pool.load_ledger();
    ASSERT_TRUE(r.ok) << text << ": " << r.error;
    // A load replaces the transfers and does not add to them, so the list holds one entry in each
    // round.
    ASSERT_EQ(pool.ledger.transfers.size(), 1u);
    EXPECT_EQ(pool.ledger.transfers[0].request.amount, units) << text;
  }
}

// An empty file, or one of empty lines, loads as an empty ledger, which the reset of seq from 4 to
// 0 shows. After the header, lines of spaces are skipped, extra spaces around and between words do
// not matter, leading zeros are fine and the last line needs no newline. A repeated seq is no
// error; the later one wins, here 8.
TEST_F(LedgerTest, LenientFormsThatAreAccepted) {
  const char* empties[] = {"", "\n\n\n"};
  for (const char* text : empties) {
    pool.ledger.seq = 4;
    write_text(pool.state_file, text);
    const LedgerLoad r = pool.load_ledger();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(pool.ledger.seq, 0u);
  }
  write_text(
      pool.state_file,
      "\nquovix-treasury 1\n   \nseq  7\nseq 8\nlast_sent -3\n  sent 0001  \ntransfer\tx 1\n");
  // A tab is an ordinary character: "transfer\tx" is an unknown keyword.
  EXPECT_EQ(pool.load_ledger().error, pool.state_file + ": treasury ledger line 8: unknown record");
  // The same records without the tab line, to show that this line alone caused the error.
  write_text(pool.state_file,
             "\nquovix-treasury 1\n   \nseq  7\nseq 8\nlast_sent -3\n  sent 0001  ");
  const LedgerLoad r = pool.load_ledger();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(pool.ledger.seq, 8u);
  EXPECT_EQ(pool.ledger.last_sent, -3);
  EXPECT_EQ(pool.ledger.sent, std::deque<int64_t>{1});
}

// The error stands on the last line, behind valid records, so the load must get through the whole
// file before it replaces anything. The log check covers the same rule: no transfer is announced
// from a ledger that was not taken over.
TEST_F(LedgerTest, FailingLoadChangesNothing) {
  pool.ledger.seq = 5;
  pool.ledger.sent = {1};
  pool.ledger.transfers.push_back(LedgerTransfer{});
  pool.in_flight = 1;
  write_text(pool.state_file,
             "quovix-treasury 1\nseq 40\nsent 9\ntransfer qv1 created a b USDT 1 2 3\nsent z\n");
  EXPECT_FALSE(pool.load_ledger().ok);
  EXPECT_EQ(pool.ledger.seq, 5u);
  EXPECT_EQ(pool.ledger.sent, std::deque<int64_t>{1});
  EXPECT_EQ(pool.ledger.transfers.size(), 1u);
  EXPECT_EQ(pool.in_flight, 1u);
  EXPECT_EQ(drain_log().find("earlier session"), std::string::npos);
}

TEST_F(LedgerTest, UnreadablePathGivesTheReadersText) {
  std::filesystem::create_directory(pool.state_file);  // a directory, not a regular file
  const LedgerLoad r = pool.load_ledger();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(pool.state_file), std::string::npos);
  EXPECT_NE(r.error.find("not a regular file"), std::string::npos);
}

// Using a regular file as a directory makes the temporary file impossible to create, whatever
// rights the test runs with. Only the write is lost: the ledger keeps its values, in_flight is
// still brought up to date and errors goes up by one.
TEST_F(LedgerTest, FailedSaveIsLoggedCountedAndLeavesNoTemporaryFile) {
  write_text(dir.file("file"), "x");
  pool.state_file = dir.file("file") + "/x.treasury";
  pool.ledger.seq = 3;
  pool.ledger.transfers.push_back(LedgerTransfer{});
  EXPECT_FALSE(pool.save_ledger());
  EXPECT_EQ(pool.errors, 1u);
  EXPECT_EQ(pool.in_flight, 1u);
  EXPECT_EQ(pool.ledger.seq, 3u);
  EXPECT_FALSE(std::filesystem::exists(pool.state_file + ".tmp." + std::to_string(::getpid())));
  const std::string log = drain_log();
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  // The reason that follows the last colon is left out of the comparison.
  EXPECT_NE(log.find("[treasury a] cannot write " + pool.state_file + ": cannot create " +
                     pool.state_file + ".tmp." + std::to_string(::getpid()) + ": "),
            std::string::npos)
      << log;
}

// An empty path turns persistence off: load still resets the ledger, and save still reports
// success and recounts in_flight.
TEST_F(LedgerTest, NoPathMeansNoFileButInFlightStaysRight) {
  pool.state_file.clear();
  pool.ledger.seq = 2;
  ASSERT_TRUE(pool.load_ledger().ok);
  EXPECT_EQ(pool.ledger.seq, 0u);
  pool.ledger.transfers.resize(3);
  EXPECT_TRUE(pool.save_ledger());
  EXPECT_EQ(pool.in_flight, 3u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

}  // namespace
}  // namespace quovix
