// The session's state files: the atomic replace, the epoch counter (table and two
// processes advancing one file) and the strategy state file.

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/live/session_files.hpp"

namespace quovix::live {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Any failure of stat counts as absent, not only a missing file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// This process's temporary of path.
std::string own_temporary(const std::string& path) {
  // The process id in the name keeps two processes that replace the same file from writing into
  // one temporary.
  return path + ".tmp." + std::to_string(::getpid());
}

// Returns bare file names as a set, since directory iteration has no fixed order. Comparing the
// whole set also catches files nobody expected.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(AtomicWrite, ReplacesTheFileWhole) {
  TempDir dir;
  const std::string path = dir.file("state");
  // At 26 bytes this is longer than the 9 bytes that replace it, so a write in place without
  // truncation would leave a visible tail.
  write_text(path, "old content that is longer");
  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after "new".
  const std::string bytes("new\0bytes", 9);
  EXPECT_EQ(write_file_atomically(path, bytes.data(), bytes.size()), "");
  EXPECT_EQ(read_text(path), bytes);
  // Only the target may be left, so the temporary must be gone after a success.
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{"state"});
}

TEST(AtomicWrite, FailureKeepsTheOldContentAndLeavesNoTemporary) {
  TempDir dir;
  // The parent is a file: the temporary cannot be created.
  const std::string blocker = dir.file("plain");
  write_text(blocker, "keep");
  const std::string under_file = blocker + "/state";
  EXPECT_EQ(write_file_atomically(under_file, "x", 1),
            "cannot create " + own_temporary(under_file) + ": Not a directory");
  EXPECT_EQ(read_text(blocker), "keep");

  // The target is a non-empty directory: the rename fails, also for root.
  const std::string target = dir.file("target");
  // Here the temporary can be created and the failure comes later, at the rename, because a
  // regular file cannot replace a directory. This is the case in which the writer has to remove
  // its own temporary.
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  write_text(target + "/inside", "kept");
  EXPECT_EQ(write_file_atomically(target, "x", 1),
            "cannot rename onto " + target + ": Is a directory");
  EXPECT_EQ(read_text(target + "/inside"), "kept");
  EXPECT_FALSE(exists(target + ".tmp"));
  EXPECT_FALSE(exists(own_temporary(target)));
}

// One start of a session: the file before it, the epoch it takes and the text it leaves. epoch has
// 16 bits, while stored is a running count that goes on past 65535.
struct EpochCase {
  const char* name;
  const char* content;  // null: no file
  uint16_t epoch;
  const char* stored;
  bool wrapped;
};

TEST(EpochFile, AdvancesAndWraps) {
  // The epoch is (count - 1) % 65535 + 1, so it is never 0: a count of 65536 gives 1, 131070 gives
  // 65535 and 131071 gives 1 again. wrapped is true for every count above 65535, not just at the
  // step where the epoch returns to 1.
  const EpochCase cases[] = {
      {"missing", nullptr, 1, "1\n", false},
      {"last before wrap", "65534\n", 65535, "65535\n", false},
      {"wraps", "65535\n", 1, "65536\n", true},
      {"second round end", "131069\n", 65535, "131070\n", true},
      {"second wrap", "131070\n", 1, "131071\n", true},
      {"words after the number", " 42 words\nnext line\n", 43, "43\n", false},
      {"no newline", "7", 8, "8\n", false},
  };
  for (const EpochCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("session_epoch");
    if (c.content != nullptr) write_text(path, c.content);
    // Starts with the opposite of the expected value, so the check fails if the call does not set
    // the flag.
    bool wrapped = !c.wrapped;
    const EpochRead r = read_epoch_file(path, wrapped);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.epoch, c.epoch);
    EXPECT_EQ(wrapped, c.wrapped);
    EXPECT_EQ(read_text(path), c.stored);
  }
}

TEST(EpochFile, RefusesAFileThatDoesNotStartWithANumber) {
  // An empty file is refused, while a missing one starts at epoch 1. Leading spaces are accepted,
  // as the " 42 words" row above shows, but a leading newline is not.
  for (const char* content : {"x1\n", "", "-3\n", "\n12\n"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    const std::string path = dir.file("session_epoch");
    write_text(path, content);
    bool wrapped = true;
    const EpochRead r = read_epoch_file(path, wrapped);
    EXPECT_EQ(r.error, "session epoch file " + path + " does not start with a number");
    // The flag went in as true, so a refusal has to clear it too.
    EXPECT_FALSE(wrapped);
    // A refused file keeps its content; it is not reset to a fresh count.
    EXPECT_EQ(read_text(path), content);
  }
}

TEST(EpochFile, StartStepPrintsTheErrorAndEndsWith3) {
  TempDir dir;
  const std::string path = dir.file("runs/deeper/session_epoch");
  uint16_t epoch = 0;
  EXPECT_EQ(advance_session_epoch(path, "quovix-live", epoch), 0);  // creates the directories
  EXPECT_EQ(epoch, 1);
  write_text(path, "x1\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(advance_session_epoch(path, "quovix-live", epoch), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quovix-live: session epoch file " + path + " does not start with a number\n");
  // Still the value from the first call: a failed step leaves the caller's epoch alone.
  EXPECT_EQ(epoch, 1);
}

// The store's epochs (newest first) win over a stale, missing or foreign epoch file: the
// epoch taken follows the newest and is none of them.
TEST(EpochFile, TheStoresEpochsWinOverTheFile) {
  // held lists the store's epochs, newest first; the other fields mean the same as in EpochCase.
  struct StoreCase {
    const char* name;
    const char* content;  // nullptr: no file
    std::vector<uint16_t> held;
    uint16_t epoch;
    const char* stored;
    bool wrapped;
  };
  // The larger of file and store leads in the plain rows: 2 against 7 gives 8, and 40 against 7
  // gives 41. Epochs already held are stepped over: after newest 1 in {1, 2, 3, 1}, both 2 and 3
  // are taken, so the result is 4. When the newest is 65535 the count becomes 65536, which stands
  // for epoch 1 with wrapped set.
  const StoreCase cases[] = {
      {"missing file, store at 5", nullptr, {5, 4, 3, 2, 1}, 6, "6\n", false},
      {"stale file", "2\n", {7, 6, 5}, 8, "8\n", false},
      {"file ahead of the store", "40\n", {7, 6}, 41, "41\n", false},
      {"empty store", "3\n", {}, 4, "4\n", false},
      // Two directories' files took epochs 1 and 2 twice; the newest is 1.
      {"repeated epochs below the newest", nullptr, {1, 2, 3, 1}, 4, "4\n", false},
      {"newest at the top wraps to 1", "9\n", {65535, 65534}, 1, "65536\n", true},
      {"after a wrap the newest is small", "65536\n", {1, 65535}, 2, "65537\n", true},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("session_epoch");
    if (c.content != nullptr) write_text(path, c.content);
    bool wrapped = !c.wrapped;
    const EpochRead r = read_epoch_file(path, wrapped, kEpochLockWaitMs, c.held);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.epoch, c.epoch);
    EXPECT_EQ(wrapped, c.wrapped);
    EXPECT_EQ(read_text(path), c.stored);
    // The next start with this session in the store moves on by one.
    std::vector<uint16_t> after = c.held;
    // Inserted at the front because the list must stay newest first.
    after.insert(after.begin(), r.epoch);
    EXPECT_EQ(read_epoch_file(path, wrapped, kEpochLockWaitMs, after).epoch,
              static_cast<uint16_t>(r.epoch % 65535 + 1));
  }
}

TEST(EpochFile, DefaultPathIsUnderTheJournalDirectory) {
  EngineConfig e;
  e.epoch_file.clear();
  e.journal_dir = "/srv/mm/runs";
  EXPECT_EQ(session_epoch_path(e), "/srv/mm/runs/session_epoch");
  e.journal_dir.clear();
  // An empty journal directory falls back to the current one, not to the root directory.
  EXPECT_EQ(session_epoch_path(e), "./session_epoch");
  e.epoch_file = "/elsewhere/epoch";
  EXPECT_EQ(session_epoch_path(e), "/elsewhere/epoch");
  // The default configuration leaves epoch_file empty, so the path is derived from journal_dir
  // unless a file is named.
  EXPECT_TRUE(EngineConfig{}.epoch_file.empty());
}

TEST(EpochFile, GivesUpWhenTheLockIsHeld) {
  TempDir dir;
  const std::string path = dir.file("session_epoch");
  write_text(path, "5\n");
  // The lock sits on a separate ".lock" file. A lock taken on a file that is replaced by rename
  // would stay with the old inode, and a later process could lock the new one at the same time.
  const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so this descriptor blocks another open of the
  // same file even within one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  bool wrapped = false;
  const EpochRead r = read_epoch_file(path, wrapped, 50);
  EXPECT_EQ(r.error,
            "cannot lock session epoch file " + path + ".lock: Resource temporarily unavailable");
  EXPECT_EQ(read_text(path), "5\n");
  ::close(fd);
  // Closing the descriptor released the lock. The attempt that gave up used no epoch, so 5 is
  // followed by 6.
  EXPECT_EQ(read_epoch_file(path, wrapped, 50).epoch, 6);
}

// Child: advances the epoch file 200 times and prints every epoch it took. Each step
// syncs the file while it holds the lock, and beside a build on a busy disk one sync can
// take seconds, so the other child may wait longer than a session start would: the wait
// here only bounds a lock that is never released.
TEST(EpochChild, DISABLED_Advance) {
  // The parent test passes the path through the environment. The DISABLED_ prefix keeps an
  // ordinary test run from executing this body.
  const std::string path = test::child_env("QV_EPOCH_FILE");
  ASSERT_FALSE(path.empty());
  constexpr int64_t kStuckLockMs = 120000;
  std::string lines;
  for (int i = 0; i < 200; ++i) {
    bool wrapped = false;
    const EpochRead r = read_epoch_file(path, wrapped, kStuckLockMs);
    ASSERT_TRUE(r.ok()) << r.error;
    lines += "EPOCH " + std::to_string(r.epoch) + "\n";
  }
  // Printed in one go after the loop, so a child that fails an assertion on the way prints no
  // epochs.
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);
}

TEST(EpochFile, TwoProcessesNeverShareAnEpoch) {
  TempDir dir;
  const std::string path = dir.file("session_epoch");
  TempDir out_a, out_b;
  test::SelfChild a("DISABLED_Advance", {"QV_EPOCH_FILE=" + path}, out_a);
  // Both children are created before either is waited for, so that their runs can overlap and
  // compete for the lock.
  test::SelfChild b("DISABLED_Advance", {"QV_EPOCH_FILE=" + path}, out_b);
  ASSERT_EQ(a.wait(), 0) << a.err();
  ASSERT_EQ(b.wait(), 0) << b.err();
  std::set<int> seen;
  int total = 0;
  for (const std::string& text : {a.out(), b.out()}) {
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
      // Skips the test framework's own output, which shares the child's stdout with the epoch
      // lines.
      if (word != "EPOCH") continue;
      int e = 0;
      in >> e;
      seen.insert(e);
      ++total;
    }
  }
  EXPECT_EQ(total, 400);
  // If both children had read the same count, one epoch would appear twice and the set would be
  // smaller than the total. With 400 distinct values from 1 to 400, none was shared or skipped.
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 400);
  EXPECT_EQ(read_text(path), "400\n");
}

TEST(StrategyState, ReadsWholeFilesAndRefusesOtherKinds) {
  TempDir dir;
  // Filled beforehand to show that a read clears the old text even when there is no file.
  std::string content = "stale";
  StateRead r = read_strategy_state(dir.file("absent"), content);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.existed);
  EXPECT_EQ(content, "");

  write_text(dir.file("empty"), "");
  content = "stale";
  r = read_strategy_state(dir.file("empty"), content);
  EXPECT_TRUE(r.ok());
  // existed is what tells an empty file from an absent one; both succeed with empty content.
  EXPECT_TRUE(r.existed);
  EXPECT_EQ(content, "");

  std::string big(20000, 'a');
  // The zero byte near the start and the 0xff near the end show that the content is treated as
  // bytes, neither cut at a terminator nor checked as text.
  big[5] = '\0';
  big += "\xff tail";
  write_text(dir.file("big"), big);
  r = read_strategy_state(dir.file("big"), content);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(content, big);

  r = read_strategy_state(dir.path, content);
  EXPECT_EQ(r.error, "strategy state file " + dir.path + " is not a regular file");
  // content still held the big file before this call, so a refusal empties it as well.
  EXPECT_EQ(content, "");
}

// A runner whose save_state is scripted: answer is what it returns, state is what it offers, and
// asked counts the calls.
class StateRunner final : public IEngineRunner {
 public:
  bool answer = false;
  std::string state;
  int asked = 0;
  void run() override {}
  void request_stop() override {}
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override { return 0; }
  EngineCounters counters() const override { return {}; }
  EngineStatus read_status() const override { return {}; }
  std::string_view name() const override { return "state_runner"; }
  bool save_state(std::string& out) override {
    ++asked;
    // Fills out even when the answer is false, so a caller has to go by the return value and not
    // by whether there is text.
    out = state;
    return answer;
  }
  void restore_state(std::string&&) override {}
};

TEST(StrategyState, SavesOnlyWhatTheRunnerOffersWhileHoldingTheAccount) {
  TempDir dir;
  Config config;
  config.strategy.state_file = dir.file("strategy.state");
  StateRunner runner;
  runner.state = "pos=3";
  StrategyStateContext ctx;
  ctx.config = &config;
  ctx.runner = &runner;

  runner.answer = true;
  ctx.holds_account = false;  // a standby writes nothing
  save_strategy_state(ctx);
  EXPECT_FALSE(exists(config.strategy.state_file));
  // The account check comes before the runner is asked, not merely before the write.
  EXPECT_EQ(runner.asked, 0);

  ctx.holds_account = true;
  // The runner now offers text but answers false, so it is asked once and no file may appear.
  runner.answer = false;
  save_strategy_state(ctx);
  EXPECT_FALSE(exists(config.strategy.state_file));
  EXPECT_EQ(runner.asked, 1);

  runner.answer = true;
  save_strategy_state(ctx);
  EXPECT_EQ(read_text(config.strategy.state_file), "pos=3");

  config.strategy.state_file.clear();
  save_strategy_state(ctx);
  // The count stays at 2: with no state file configured the runner is not asked at all.
  EXPECT_EQ(runner.asked, 2);
}

// Two processes replacing one file (a second start beside a running session, a tool beside
// it) must not share a temporary: each writer's own stays untouched by the other's.
TEST(AtomicWrite, EveryWriterLeavesAnotherProcesssTemporaryAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> write;
    std::string stored;
    std::set<std::string> beside;  // files the writer itself keeps next to the target
  };
  // Declared ahead of the table because the strategy state row captures it by reference.
  StateRunner runner;
  runner.answer = true;
  runner.state = "pos=3";
  const Case cases[] = {
      {"atomic write",
       [](const std::string& path) { EXPECT_EQ(write_file_atomically(path, "new\n", 4), ""); },
       "new\n",
       {}},
      {"epoch file",
       [](const std::string& path) {
         bool wrapped = false;
         const EpochRead r = read_epoch_file(path, wrapped);
         EXPECT_TRUE(r.ok()) << r.error;
       },
       "1\n",
       {"f.lock"}},
      {"strategy state",
       [&runner](const std::string& path) {
         Config config;
         config.strategy.state_file = path;
         StrategyStateContext ctx;
         ctx.holds_account = true;
         ctx.config = &config;
         ctx.runner = &runner;
         save_strategy_state(ctx);
       },
       "pos=3",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("f");
    // The fixed name every writer once shared, and another process's own.
    const std::string fixed = path + ".tmp";
    // Differs from this process's own temporary by the process id alone, so a writer that clears
    // temporaries by prefix would be caught.
    const std::string other = path + ".tmp." + std::to_string(::getpid() + 1);
    write_text(fixed, "another writer, mid-write");
    write_text(other, "another process");
    c.write(path);
    // Each row starts without a target file, which is why the epoch row stores 1.
    EXPECT_EQ(read_text(path), c.stored);
    EXPECT_EQ(read_text(fixed), "another writer, mid-write");
    EXPECT_EQ(read_text(other), "another process");
    std::set<std::string> expected = {"f", "f.tmp", "f.tmp." + std::to_string(::getpid() + 1)};
    expected.insert(c.beside.begin(), c.beside.end());
    // The exact set shows both that the writer removed its own temporary and that it left nothing
    // beyond the files listed in beside.
    EXPECT_EQ(names_in(dir.path), expected);
  }
}

}  // namespace
}  // namespace quovix::live
