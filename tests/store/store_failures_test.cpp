// Write failures: counted, the first logged, the latest kept, and every lost row ends up in
// the stored records_dropped with clean_shutdown 0.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "quovix/store/backend.hpp"
#include "store/store_test_support.hpp"

namespace quovix::store {
namespace {

using test::Db;
using test::Rows;

// Gives each test a store with one open session and one instrument, plus a second connection, db,
// which provokes failures and reads back what was really stored.
class StoreFailureTest : public testing::Test {
 protected:
  void SetUp() override {
    test::drain_log();  // what earlier tests left
    backend = test::open_backend(path);
    ASSERT_TRUE(backend->begin_session(test::session_row()).ok());
    const Instrument list[] = {test::instrument(0, "BTCUSDT", "BTC", "USDT")};
    ASSERT_TRUE(backend->insert_instruments(1, list, 1).ok());
  }
  // Ends the session and returns the stored flag and drop count. The count is the engine's own
  // drops, passed in here, plus the rows the backend lost.
  Rows closing_row(uint64_t engine_dropped) {
    SessionEnd end;
    end.session_id = 1;
    end.records_dropped = engine_dropped;
    EXPECT_TRUE(backend->end_session(end).ok());
    return db.rows("SELECT clean_shutdown, records_dropped FROM sessions");
  }

  // path is built from dir and db from path, so the declaration order matters. Destruction runs
  // the other way, which removes both database users before the directory object.
  test::TempDir dir;
  std::string path = dir.file("store.db");
  std::unique_ptr<Backend> backend;
  Db db{path};
};

TEST_F(StoreFailureTest, LockedDatabaseLosesTheBatchLoudly) {
  // The writer waits 5 s for a lock in production; the test does not.
  sqlite3_busy_timeout(sqlite_backend_connection(*backend), 20);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until its first write,
  // and the backend would not be blocked.
  db.exec("BEGIN IMMEDIATE");
  backend->begin();
  for (uint64_t i = 1; i <= 3; ++i) backend->insert_fill(test::fill_record(i, ""));
  backend->commit();
  db.exec("COMMIT");

  // The three inserts fail one by one, so errors and lost rows are equal here. The log still gets
  // a single ERROR line, checked below.
  EXPECT_EQ(backend->errors(), 3u);
  EXPECT_EQ(backend->rows_lost(), 3u);
  EXPECT_EQ(backend->rows_written(), 0u);
  EXPECT_EQ(backend->last_error(), "insert fill: database is locked");
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, " ERROR "), 1u) << log;
  EXPECT_EQ(test::count_of(log, "store: insert fill: database is locked\n"), 1u) << log;
  EXPECT_EQ(db.count("fills"), 0);
  // 2 dropped by the engine plus 3 lost here make 5.
  EXPECT_EQ(closing_row(2), (Rows{{"0", "5"}}));
}

TEST_F(StoreFailureTest, FailedCommitRollsTheBatchBackAndCountsItsRows) {
  // A deferred foreign key that one fill breaks: the inserts pass, the COMMIT does not.
  db.exec(
      "CREATE TABLE trap (x INTEGER REFERENCES sessions(session_id) DEFERRABLE INITIALLY "
      "DEFERRED); CREATE TRIGGER fills_trap AFTER INSERT ON fills WHEN NEW.exec_id = 'TRAP' "
      "BEGIN INSERT INTO trap VALUES (999); END");
  backend->begin();
  backend->insert_fill(test::fill_record(1, "E1"));
  backend->insert_fill(test::fill_record(2, "TRAP"));
  backend->insert_fill(test::fill_record(3, "E3"));
  backend->commit();
  // One failed COMMIT is one error but three lost rows, since E1 and E3 are rolled back together
  // with TRAP.
  EXPECT_EQ(backend->errors(), 1u);
  EXPECT_EQ(backend->rows_lost(), 3u);
  EXPECT_EQ(backend->last_error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(db.count("fills"), 0);

  // The next batch is written as usual.
  backend->begin();
  backend->insert_fill(test::fill_record(4, "E4"));
  backend->commit();
  EXPECT_EQ(db.count("fills"), 1);
  // The later successful batch does not clear the loss: 0 from the engine plus 3 from the first
  // batch.
  EXPECT_EQ(closing_row(0), (Rows{{"0", "3"}}));
}

TEST_F(StoreFailureTest, ConstraintThatReachesTheStatementIsAFailure) {
  // RAISE(ABORT) undoes the current statement and leaves the transaction open, so the second order
  // is still committed. The ids are "qv" and twelve hex digits: 0xbad becomes qv000000000bad.
  db.exec(
      "CREATE TRIGGER orders_trap BEFORE INSERT ON orders WHEN NEW.cl_ord_id = "
      "'qv000000000bad' BEGIN SELECT RAISE(ABORT, 'order refused'); END");
  backend->begin();
  backend->upsert_order(test::order_record(1, 0xbad, 1));
  backend->upsert_order(test::order_record(2, 0x600d, 1));
  backend->commit();
  EXPECT_EQ(backend->errors(), 1u);
  EXPECT_EQ(backend->rows_lost(), 1u);
  EXPECT_EQ(backend->last_error(), "upsert order: order refused");
  EXPECT_EQ(db.rows("SELECT cl_ord_id FROM orders"), (Rows{{"qv00000000600d"}}));
  EXPECT_EQ(closing_row(0), (Rows{{"0", "1"}}));
}

TEST_F(StoreFailureTest, FullFileRollsTheTransactionBackAndEveryRowIsAccountedFor) {
  // No room to grow: SQLite answers "full" and drops the whole open transaction itself.
  sqlite3* conn = sqlite_backend_connection(*backend);
  // SQLite does not lower the limit below the present size of the file, so this freezes the file
  // at its current page count.
  ASSERT_EQ(sqlite3_exec(conn, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  constexpr uint64_t kRecords = 300;
  backend->begin();
  for (uint64_t i = 1; i <= kRecords; ++i) backend->insert_fill(test::fill_record(i, ""));
  backend->commit();
  // The limit is lifted again so that the closing session row can be written.
  ASSERT_EQ(sqlite3_exec(conn, "PRAGMA max_page_count = 1000000", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // How many inserts fail depends on the space left in existing pages, so the test fixes no
  // number. It checks that stored and lost rows add up to 300.
  EXPECT_GE(backend->errors(), 1u);
  EXPECT_EQ(backend->last_error(), "insert fill: database or disk is full");
  const auto stored = static_cast<uint64_t>(db.count("fills"));
  EXPECT_EQ(stored + backend->rows_lost(), kRecords);
  EXPECT_EQ(closing_row(0), (Rows{{"0", std::to_string(backend->rows_lost())}}));
}

TEST_F(StoreFailureTest, IgnoredDuplicatesAreNotLosses) {
  backend->begin();
  backend->insert_fill(test::fill_record(1, "E1"));
  // The same exec_id under a new seq is skipped without an error, so the session still closes as
  // clean with 0 drops.
  backend->insert_fill(test::fill_record(2, "E1"));
  backend->commit();
  EXPECT_EQ(backend->errors(), 0u);
  EXPECT_EQ(closing_row(0), (Rows{{"1", "0"}}));
  EXPECT_EQ(test::count_of(test::drain_log(), " ERROR "), 0u);
}

}  // namespace
}  // namespace quovix::store
