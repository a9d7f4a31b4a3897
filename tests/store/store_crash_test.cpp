// A writer killed mid-batch: a helper process (this program, started again with the store
// path in its environment) writes fills through StoreThread and reports each COMMIT on a
// pipe; the test kills it with SIGKILL while a batch is half written and reopens the file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "quovix/store/store_thread.hpp"
#include "store/store_test_support.hpp"

extern char** environ;

namespace quovix::store {
namespace {

constexpr const char* kChildPathVar = "QV_STORE_CRASH_CHILD";
// Parent and helper must agree on this number, since it is how the helper finds the write end of
// the pipe after the exec.
constexpr int kChildPipeFd = 100;

// Sends the line with a single write, newline included, because the reader splits its input on
// newlines.
void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

// Forwards to the SQLite backend; after each commit reports the records committed so
// far, and in the third batch, 100 records in, says so and stops for good.
class ReportingBackend final : public Backend {
 public:
  ReportingBackend(std::unique_ptr<Backend> inner, int fd) : inner_(std::move(inner)), fd_(fd) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  StoreResult open(const OpenOptions& o) override { return inner_->open(o); }
  StoreResult begin_session(const SessionRow& r) override { return inner_->begin_session(r); }
  StoreResult insert_instruments(uint64_t s, const Instrument* r, std::size_t n) override {
    return inner_->insert_instruments(s, r, n);
  }
  void begin() noexcept override {
    // The count starts again with each transaction, so a batch that ends below 100 fills leaves
    // nothing behind for the next one.
    in_batch_ = 0;
    inner_->begin();
  }
  void insert_fill(const FillRecord& r) noexcept override {
    inner_->insert_fill(r);
    // Two finished commits come first, so the file holds rows that must survive. A batch that ends
    // before its 100th fill is simply committed, and the stop moves on to a later one.
    if (++in_batch_ == 100 && commits_ >= 2) {
      report(fd_, "M");
      // Blocks the thread that writes the store, so the transaction stays open until SIGKILL. The
      // loop is needed because pause returns after a handled signal.
      for (;;) ::pause();
    }
  }
  void upsert_order(const OrderRecord& r) noexcept override { inner_->upsert_order(r); }
  void insert_position(const PositionRecord& r) noexcept override { inner_->insert_position(r); }
  void insert_kill_event(const KillEventRecord& r) noexcept override {
    inner_->insert_kill_event(r);
  }
  void insert_funding(const FundingRecord& r) noexcept override { inner_->insert_funding(r); }
  void mark_venue_replayed(const VenueReplayedRecord& r) noexcept override {
    inner_->mark_venue_replayed(r);
  }
  void insert_param_update(const ParamUpdateRecord& r) noexcept override {
    inner_->insert_param_update(r);
  }
  void insert_reject(const RejectRecord& r) noexcept override { inner_->insert_reject(r); }
  void commit() noexcept override {
    // The inner commit must return before the report goes out. Otherwise the test could count rows
    // that were still uncommitted when the helper died.
    inner_->commit();
    committed_ += in_batch_;
    in_batch_ = 0;
    ++commits_;
    report(fd_, "C " + std::to_string(committed_));
  }
  StoreResult end_session(const SessionEnd& e) override { return inner_->end_session(e); }
  void close() noexcept override { inner_->close(); }
  uint64_t rows_written() const noexcept override { return inner_->rows_written(); }
  uint64_t errors() const noexcept override { return inner_->errors(); }
  uint64_t rows_lost() const noexcept override { return inner_->rows_lost(); }
  const std::string& last_error() const noexcept override { return inner_->last_error(); }

 private:
  std::unique_ptr<Backend> inner_;
  int fd_;
  uint64_t in_batch_ = 0;
  uint64_t committed_ = 0;
  uint64_t commits_ = 0;
};

// Opens the store, then feeds fills into the ring without end while StoreThread passes them to the
// reporting backend. If the open fails, the process exits with 2, which closes the pipe and ends
// the parent's read loop.
[[noreturn]] void run_child(const char* path) {
  std::unique_ptr<Backend> sqlite;
  make_sqlite_backend(sqlite);
  ConfigTextMap storage;
  storage["path"] = path;
  OpenOptions options;
  options.storage = &storage;
  if (!sqlite->open(options).ok()) std::_Exit(2);
  MsgRing ring(1 << 20);
  StoreThread store(ring, std::make_unique<ReportingBackend>(std::move(sqlite), kChildPipeFd));
  store.start();
  // Sequence numbers start at 1 and have no gaps, because a full ring makes the loop wait and
  // retry the same record. The test relies on this when it compares the highest seq with the row
  // count.
  for (uint64_t seq = 1;; ++seq) {
    const FillRecord f = test::fill_record(seq, "");
    while (!ring.try_push(&f)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The helper's entry: runs before the test framework when the variable is set.
const bool kIsChild = [] {
  // In the helper this call never returns, so the initializer does not finish and main is never
  // reached.
  if (const char* path = std::getenv(kChildPathVar)) run_child(path);
  return false;
}();

TEST(StoreCrash, KilledMidBatchKeepsEveryCommittedRowAndNoPartialBatch) {
  ASSERT_FALSE(kIsChild);
  test::TempDir dir;
  const std::string path = dir.file("crash.db");
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the helper, which gets just the copy made
  // by dup2. The parent closes its own write end after the spawn; with that end open, read would
  // not see end of file when the helper exits.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildPipeFd);
  std::string var = kChildPathVar;
  var += '=';
  var += path;
  // The array holds pointers into environ and var, so var must stay alive and unchanged until the
  // spawn. posix_spawn needs the null at the end.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(var.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  uint64_t committed = 0;
  uint64_t commits = 0;
  bool mid_batch = false;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!mid_batch && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // The short timeout brings the loop back to its deadline check even when the helper stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the helper ended on its own
    pending.append(buf, static_cast<std::size_t>(n));
    // A read may end inside a line, so the rest waits in pending: "C 12" followed by "8\n" is
    // parsed once, as 128.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      if (line == "M") {
        mid_batch = true;
      } else if (line.rfind("C ", 0) == 0) {
        // The reported number is already a running total, so it replaces the old one: "C 100" and
        // then "C 300" mean 300 rows.
        committed = std::stoull(line.substr(2));
        ++commits;
      }
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(mid_batch) << "the helper never reached the middle of its third batch";
  // Shows that the signal ended the helper and not an exit of its own.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_GE(commits, 2u);
  RecordProperty("committed", std::to_string(committed));

  test::Db db(path);
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
  // Every committed row, none of the batch the kill interrupted.
  EXPECT_EQ(db.count("fills"), static_cast<int64_t>(committed));
  // With N rows and a highest seq of N, the stored fills are the first N that were pushed.
  // COALESCE gives 0 for an empty table, where MAX is NULL.
  EXPECT_EQ(db.value("SELECT COALESCE(MAX(seq), 0) FROM fills"), std::to_string(committed));
  // The writer opens the file again as usual.
  auto backend = test::open_backend(path);
  EXPECT_EQ(backend->errors(), 0u);
}

}  // namespace
}  // namespace quovix::store
