// A reader beside the writer thread: in WAL mode it sees the file as of some commit, so
// the fills it lists are always a whole number of batches.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quovix/store/reader.hpp"
#include "quovix/store/store_thread.hpp"
#include "store/reader_test_support.hpp"

namespace quovix::store {
namespace {

// The number of fills inserted when each COMMIT starts, seen on the writer's connection.
class CommitTotals {
 public:
  explicit CommitTotals(Backend& b) : db_(sqlite_backend_connection(b)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &CommitTotals::on_stmt, this);
  }
  ~CommitTotals() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  CommitTotals(const CommitTotals&) = delete;
  CommitTotals& operator=(const CommitTotals&) = delete;

  std::set<std::size_t> totals() {
    std::lock_guard lock(mutex_);
    return totals_;
  }

 private:
  static int on_stmt(unsigned, void* self, void*, void* x) {
    auto* t = static_cast<CommitTotals*>(self);
    const std::string_view sql = static_cast<const char*>(x);
    if (sql.rfind("INSERT INTO fills", 0) == 0 || sql.rfind("INSERT OR IGNORE INTO fills", 0) == 0) {
      ++t->inserted_;
    } else if (sql == "COMMIT") {
      std::lock_guard lock(t->mutex_);
      t->totals_.insert(t->inserted_);
    }
    return 0;
  }
  sqlite3* db_;
  std::size_t inserted_ = 0;  // writer thread only
  std::mutex mutex_;
  std::set<std::size_t> totals_{0};
};

// Appended rather than "X" + ...: g++ 12 -O3 warns (-Wrestrict) on that form.
std::string exec_name(uint64_t i) {
  std::string s(1, 'X');
  s += std::to_string(i);
  return s;
}

TEST(ReaderBesideWriter, SeesOnlyWholeBatches) {
  test::TempDir dir;
  const std::string path = dir.file("store.db");
  MsgRing ring(1 << 16);
  auto backend = test::open_backend(path);
  ASSERT_TRUE(backend->begin_session(test::session_row()).ok());
  StoreThread store(ring, std::move(backend), 64);
  CommitTotals commits(store.backend());
  auto reader = test::open_reader(path);

  constexpr uint64_t kFills = 6000;
  std::atomic<bool> produced{false};
  store.start();
  std::thread producer([&] {
    for (uint64_t i = 1; i <= kFills; ++i) {
      const FillRecord f = test::fill_record(i, exec_name(i));
      while (!ring.try_push(&f)) std::this_thread::yield();
      if (i % 97 == 0) std::this_thread::yield();
    }
    produced.store(true, std::memory_order_release);
  });

  std::vector<std::size_t> seen;
  bool last_pass = false;
  while (!last_pass) {
    last_pass = produced.load(std::memory_order_acquire);
    const TableResult t = reader->list_fills({});
    ASSERT_TRUE(t.ok()) << t.error();
    const auto& rows = t.value().rows;
    // A prefix of what was pushed, in order: exec ids X1..Xn.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i][9], exec_name(i + 1));
    }
    seen.push_back(rows.size());
  }
  producer.join();
  store.stop();

  const std::set<std::size_t> totals = commits.totals();
  EXPECT_GT(totals.size(), 2u);
  for (std::size_t n : seen) EXPECT_TRUE(totals.contains(n)) << n << " fills is not a commit";
  const TableResult end = reader->list_fills({});
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end.value().rows.size(), kFills);
}

}  // namespace
}  // namespace quovix::store
