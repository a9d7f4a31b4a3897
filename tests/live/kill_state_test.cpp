// The kill state file: its seven lines, the tolerant reader and its errors, the latched
// refusal, --clear-kill, and when the writer writes.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "quovix/core/engine_status.hpp"
#include "quovix/live/kill_state.hpp"

namespace quovix::live {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// True for anything stat() can reach, directories included; every failure counts as absent.
bool kill_file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The exact bytes of a file after one session, shared by the tests that compare whole files. The
// raw amounts have eight decimals, so -1250000000 is -12.5.
const char kGolden[] =
    "quovix-kill 1\n"
    "latched 0\n"
    "reason 0\n"
    "realized_raw -1250000000\n"
    "fees_raw 3100000\n"
    "sessions 1\n"
    "updated_ns 1700000000123456789\n";

// Returns the time that stands in kGolden, so that written files can be compared byte for byte.
int64_t fixed_clock() { return 1700000000123456789; }

// Shared by the whole program, so a test that relies on the count must reset it first.
int g_clock_calls = 0;
// The first call after a reset gives 1001, the second 1002. The time stamp in a file therefore
// tells which call wrote it.
int64_t counting_clock() { return 1000 + ++g_clock_calls; }

// Builds the status the writer reads: the running session's own totals and its kill reason. What
// earlier sessions lost is in KillState, not here.
std::unique_ptr<EngineStatus> engine_status(int64_t realized, int64_t fees, uint8_t reason) {
  auto s = std::make_unique<EngineStatus>();
  s->counters.realized = realized;
  s->counters.fees = fees;
  s->kill_reason = reason;
  return s;
}

TEST(KillStateFile, FormatIsTheSevenLines) {
  KillState s;
  s.realized_raw = -1250000000;
  s.fees_raw = 3100000;
  s.sessions = 1;
  s.updated_ns = 1700000000123456789;
  EXPECT_EQ(format_kill_state(s), kGolden);
  // The first argument is the configured path; when it is empty the path is built from the
  // directory and the name.
  EXPECT_EQ(kill_file_path("", "runs", "mm"), "runs/mm.kill");
  EXPECT_EQ(kill_file_path("/var/k", "runs", "mm"), "/var/k");
}

// Follows the order of a real start: read the state, count the session, then write.
TEST(KillStateFile, FirstSessionWritesItsLossAndFees) {
  TempDir dir;
  KillState state;  // no file: all zero
  KillReadContext rd;
  rd.path = dir.file("sub/mm.kill");
  rd.state = &state;
  // A missing file counts as a fresh start. The read must also create sub/, because the write
  // below succeeds there while a write into a missing directory fails.
  ASSERT_EQ(read_kill_state(rd, true), 0);
  // Counting the session is the caller's job; the writer stores the number it finds.
  ++state.sessions;  // the session takes part
  KillStatusView view;
  KillWriteContext wr;
  wr.holds_account = true;
  wr.state = &state;
  wr.status = &view;
  wr.path = rd.path;
  wr.clock = &fixed_clock;
  EXPECT_TRUE(write_kill_state(wr, *engine_status(-1250000000, 3100000, 0)));
  EXPECT_EQ(read_text(rd.path), kGolden);
  EXPECT_FALSE(view.latched);
  // The carried amount is the net of earlier sessions, so it is 0 here although this session has a
  // loss.
  EXPECT_EQ(view.carried, 0);
}

struct ReadCase {
  const char* name;
  const char* text;
  // 0 stands for text that parses. The exit code is then still 6 if the wanted state is latched.
  int code;
  const char* error;  // after "<path>", or the whole expected state when code is 0
  KillState want;
};

TEST(KillStateFile, ReaderTable) {
  // Text is split at white space into keys and values, in any order. For latched only a plain "0"
  // is false, so "00" and "yes" both latch. "12abc" gives 12, a last key without a value is
  // ignored, and reason 258 keeps its low 8 bits, 2. 9223372036854775808 is one above the largest
  // signed 64-bit value. A minus sign in sessions is refused, although stoull alone would accept
  // it and wrap around.
  const ReadCase cases[] = {
      {"one line, any order",
       "sessions 3 fees_raw 7  quovix-kill 1 realized_raw -5\n\n reason 1 latched 0 updated_ns 9",
       0,
       "",
       {false, 1, -5, 7, 3, 9}},
      {"latched 00 is true", "quovix-kill 1\nlatched 00\n", 0, "", {true, 0, 0, 0, 0, 0}},
      {"latched word is true", "quovix-kill 1 latched yes", 0, "", {true, 0, 0, 0, 0, 0}},
      {"last header counts", "quovix-kill 2 quovix-kill 1", 0, "", {}},
      {"trailing text and lone key",
       "quovix-kill 1 sessions 12abc latched",
       0,
       "",
       {false, 0, 0, 0, 12, 0}},
      {"reason kept in 8 bits", "quovix-kill 1 reason 258", 0, "", {false, 2, 0, 0, 0, 0}},
      {"version 2", "quovix-kill 2\nlatched 0\n", 3, " is not a Quovix kill state file", {}},
      {"no header", "latched 0\n", 3, " is not a Quovix kill state file", {}},
      {"unknown key", "quovix-kill 1\ncolour blue\n", 3, ": unknown key 'colour'", {}},
      {"bad realized",
       "quovix-kill 1\nrealized_raw x\n",
       3,
       ": bad value for 'realized_raw': stoll",
       {}},
      {"realized out of range",
       "quovix-kill 1 realized_raw 9223372036854775808",
       3,
       ": bad value for 'realized_raw': stoll",
       {}},
      {"bad sessions", "quovix-kill 1 sessions -1", 3, ": bad value for 'sessions': stoull", {}},
      {"bad reason", "quovix-kill 1 reason r", 3, ": bad value for 'reason': stoul", {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("mm.kill");
    write_text(path, c.text);
    KillState state;
    // In the rows that parse this value must go too: a key missing from the file gives 0, not the
    // old content.
    state.sessions = 77;  // an error leaves it alone
    KillReadContext rd;
    rd.path = path;
    rd.state = &state;
    testing::internal::CaptureStderr();
    const int code = read_kill_state(rd, true);
    const std::string err = testing::internal::GetCapturedStderr();
    // A latched file is refused with 6, yet its values are filled in, so the field checks below
    // apply to it as well.
    if (c.code == 0 && c.want.latched) {
      EXPECT_EQ(code, 6);
    } else {
      EXPECT_EQ(code, c.code);
    }
    if (c.code == 3) {
      EXPECT_EQ(err, "quovix-live: kill state file " + path + c.error + "\n");
      EXPECT_EQ(state.sessions, 77u);
      // Rows with an error have no wanted state to compare.
      continue;
    }
    EXPECT_EQ(state.latched, c.want.latched);
    EXPECT_EQ(state.reason, c.want.reason);
    EXPECT_EQ(state.realized_raw, c.want.realized_raw);
    EXPECT_EQ(state.fees_raw, c.want.fees_raw);
    EXPECT_EQ(state.sessions, c.want.sessions);
    EXPECT_EQ(state.updated_ns, c.want.updated_ns);
  }
}

TEST(KillStateFile, UnreadableFileEndsWith3) {
  TempDir dir;
  const std::string path = dir.file("mm.kill");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);  // a directory opens but does not read
  KillState state;
  KillReadContext rd;
  rd.path = path;
  rd.state = &state;
  testing::internal::CaptureStderr();
  // The same code as for bad text, but the message carries the system's reason. A missing file, by
  // contrast, gives 0.
  EXPECT_EQ(read_kill_state(rd, true), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quovix-live: cannot read kill state file " + path + ": Is a directory\n");
}

// Reason 2 is MaxLoss, the one reason that latches.
const char kLatched[] =
    "quovix-kill 1\nlatched 1\nreason 2\nrealized_raw -1250000000\nfees_raw 3100000\n"
    "sessions 1\nupdated_ns 5\n";

TEST(KillStateFile, LatchedSwitchRefusesTheStart) {
  TempDir dir;
  const std::string path = dir.file("mm.kill");
  write_text(path, kLatched);
  KillState state;
  KillReadContext rd;
  rd.path = path;
  rd.state = &state;
  testing::internal::CaptureStderr();
  // The amount in the message is realized minus fees: -1250000000 - 3100000 = -1253100000, which
  // is -12.53100000 with eight decimals.
  EXPECT_EQ(read_kill_state(rd, true), 6);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quovix-live: a MaxLoss kill switch is latched in " + path +
                " (net PnL -12.53100000 over 1 session(s)). Check the positions, then clear it "
                "with --clear-kill or by removing the file; that arms the whole [risk] max_loss "
                "budget again.\n");
  // A refusal leaves the file alone, so the next start is refused too until someone clears it.
  EXPECT_TRUE(kill_file_exists(path));
}

TEST(KillStateFile, ClearKillRemovesTheFileOnlyWhenAllowed) {
  TempDir dir;
  const std::string path = dir.file("mm.kill");
  write_text(path, kLatched);
  KillState state;
  KillReadContext rd;
  rd.path = path;
  rd.state = &state;
  rd.clear_kill = true;
  // A warm standby given --clear-kill is not refused and keeps the file for its takeover.
  EXPECT_EQ(read_kill_state(rd, false), 0);
  EXPECT_TRUE(kill_file_exists(path));
  // The latched state is still loaded, so the caller knows of it though the start goes on.
  EXPECT_TRUE(state.latched);
  // The same context with true as the second argument does clear. The state in memory must be
  // zeroed along with the file, or the next write would bring back the old loss and the latch.
  EXPECT_EQ(read_kill_state(rd, true), 0);
  EXPECT_FALSE(kill_file_exists(path));
  EXPECT_FALSE(state.latched);
  EXPECT_EQ(state.realized_raw, 0);
  EXPECT_EQ(state.sessions, 0u);
}

TEST(KillStateFile, UnchangedValuesWriteOnce) {
  TempDir dir;
  KillState state;
  state.sessions = 2;
  KillWriteContext wr;
  wr.holds_account = true;
  wr.state = &state;
  wr.path = dir.file("mm.kill");
  wr.clock = &counting_clock;
  // Other users of the counter would shift the time stamps expected below.
  g_clock_calls = 0;
  auto s = engine_status(-100, 10, 0);
  EXPECT_TRUE(write_kill_state(wr, *s));
  const std::string first = read_text(wr.path);
  EXPECT_NE(first.find("updated_ns 1001\n"), std::string::npos);
  // A kill reason other than MaxLoss changes nothing in the file.
  s->kill_reason = 1;
  EXPECT_TRUE(write_kill_state(wr, *s));
  EXPECT_TRUE(write_kill_state(wr, *s));
  // The clock is read once per write, so one call for three successful returns means that two of
  // them wrote nothing.
  EXPECT_EQ(g_clock_calls, 1);
  EXPECT_EQ(read_text(wr.path), first);
  // One changed amount is enough for a new write, and that brings the new time stamp with it.
  s->counters.fees = 11;
  EXPECT_TRUE(write_kill_state(wr, *s));
  EXPECT_EQ(g_clock_calls, 2);
  EXPECT_NE(read_text(wr.path).find("fees_raw 11\nsessions 2\nupdated_ns 1002\n"),
            std::string::npos);
}

TEST(KillStateFile, OnlyMaxLossLatches) {
  struct Case {
    uint8_t engine_reason;
    bool start_latched;
    const char* latched_line;
    const char* reason_line;
  };
  // The last row starts latched while the engine reports no kill reason: the latch and its reason
  // stay, so a write does not undo them.
  const Case cases[] = {
      {0, false, "latched 0\n", "reason 0\n"},  {1, false, "latched 0\n", "reason 0\n"},
      {2, false, "latched 1\n", "reason 2\n"},  {6, false, "latched 0\n", "reason 0\n"},
      {10, false, "latched 0\n", "reason 0\n"}, {0, true, "latched 1\n", "reason 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.engine_reason));
    TempDir dir;
    KillState state;
    state.latched = c.start_latched;
    state.reason = c.start_latched ? 2 : 0;
    // Amounts from earlier sessions, to be told apart from the -1 and 1 of this one.
    state.realized_raw = -500;
    state.fees_raw = 25;
    KillStatusView view;
    KillWriteContext wr;
    wr.holds_account = true;
    wr.state = &state;
    wr.status = &view;
    wr.path = dir.file("mm.kill");
    // The file gets the sum of both: -500 - 1 = -501 realized and 25 + 1 = 26 in fees.
    EXPECT_TRUE(write_kill_state(wr, *engine_status(-1, 1, c.engine_reason)));
    const std::string text = read_text(wr.path);
    EXPECT_NE(text.find(c.latched_line), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason_line), std::string::npos) << text;
    EXPECT_NE(text.find("realized_raw -501\nfees_raw 26\n"), std::string::npos) << text;
    EXPECT_EQ(view.latched, std::string(c.latched_line) == "latched 1\n");
    // Earlier sessions alone: -500 - 25 = -525, without the present session's -1 and 1.
    EXPECT_EQ(view.carried, -525);
  }
}

TEST(KillStateFile, DryRunAndStandbyTouchNothing) {
  TempDir dir;
  const std::string path = dir.file("mm.kill");
  write_text(path, "garbage that would not parse");
  KillState state;
  KillReadContext rd;
  rd.dry_run = true;
  rd.clear_kill = true;
  rd.path = path;
  rd.state = &state;
  // Reading this text would end with 3, so 0 shows that a dry run does not look at the file. It
  // also ignores the request to clear it.
  EXPECT_EQ(read_kill_state(rd, true), 0);
  EXPECT_EQ(read_text(path), "garbage that would not parse");

  KillWriteContext wr;
  wr.holds_account = true;
  wr.dry_run = true;
  wr.state = &state;
  wr.path = dir.file("dry.kill");
  // Reason 2 would latch in a live session. Having nothing to write counts as success, so the
  // caller sees no failure.
  EXPECT_TRUE(write_kill_state(wr, *engine_status(-5, 1, 2)));
  EXPECT_FALSE(kill_file_exists(wr.path));

  wr.dry_run = false;
  // Now just the missing account holds the write back; a session without it must not write over
  // the state of the one that trades.
  wr.holds_account = false;
  EXPECT_TRUE(write_kill_state(wr, *engine_status(-5, 1, 2)));
  EXPECT_FALSE(kill_file_exists(wr.path));
}

TEST(KillStateFile, FailedWriteIsReportedAndRetried) {
  TempDir dir;
  KillState state;
  KillWriteContext wr;
  wr.holds_account = true;
  wr.state = &state;
  wr.path = dir.file("later/mm.kill");  // the directory does not exist yet
  auto s = engine_status(-7, 0, 0);
  // The writer does not create the directory, so this fails until the mkdir below.
  EXPECT_FALSE(write_kill_state(wr, *s));
  EXPECT_TRUE(wr.warned);
  EXPECT_FALSE(write_kill_state(wr, *s));  // the same values: still not in the file
  ASSERT_EQ(::mkdir(dir.file("later").c_str(), 0755), 0);
  // The values are the same as in the failed calls. They must not have been remembered as written,
  // or the check for unchanged values would skip this write.
  EXPECT_TRUE(write_kill_state(wr, *s));
  // Still -7 after three calls: each call adds the session's total to the earlier state anew and
  // does not pile it up.
  EXPECT_NE(read_text(wr.path).find("realized_raw -7\n"), std::string::npos);
}

// A second process writing the same kill file (a start racing a running session) must not
// write into the running session's temporary, nor it into ours.
TEST(KillStateFile, WritesThroughATemporaryOfItsOwnProcess) {
  TempDir dir;
  KillState state;
  state.sessions = 1;
  KillWriteContext wr;
  wr.holds_account = true;
  wr.state = &state;
  wr.clock = &fixed_clock;
  wr.path = dir.file("mm.kill");
  const std::string fixed = wr.path + ".tmp";
  // One above our own pid, so the name has the same form as our temporary but cannot be the same.
  const std::string other = wr.path + ".tmp." + std::to_string(::getpid() + 1);
  write_text(fixed, "another writer, mid-write");
  write_text(other, "another process");
  EXPECT_TRUE(write_kill_state(wr, *engine_status(-1250000000, 3100000, 0)));
  EXPECT_EQ(read_text(wr.path), kGolden);
  EXPECT_EQ(read_text(fixed), "another writer, mid-write");
  EXPECT_EQ(read_text(other), "another process");
  // Listing the whole directory shows that our own temporary is gone after the write; the kill
  // file and the two foreign files are all that is left.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"mm.kill", "mm.kill.tmp",
                                          "mm.kill.tmp." + std::to_string(::getpid() + 1)}));
}

}  // namespace
}  // namespace quovix::live
