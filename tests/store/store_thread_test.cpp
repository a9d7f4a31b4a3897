#include "quovix/store/store_thread.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "store/store_test_support.hpp"

namespace quovix::store {
namespace {

using test::Db;
using test::Rows;

// The transaction statements the backend's connection runs, with each run of record
// inserts folded into one "I<n>" entry.
class TraceLog {
 public:
  explicit TraceLog(Backend& backend) : db_(sqlite_backend_connection(backend)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &TraceLog::on_stmt, this);
  }
  ~TraceLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;
  std::vector<std::string> take() {
    flush();
    auto out = std::move(seen_);
    seen_.clear();
    return out;
  }

 private:
  static int on_stmt(unsigned, void* self, void*, void* x) {
    auto* log = static_cast<TraceLog*>(self);
    const std::string sql = static_cast<const char*>(x);
    if (sql.rfind("INSERT", 0) == 0 || sql.rfind("UPDATE", 0) == 0) {
      ++log->pending_;
    } else {
      log->flush();
      log->seen_.push_back(sql);
    }
    return 0;
  }
  void flush() {
    if (pending_ != 0) seen_.push_back("I" + std::to_string(pending_));
    pending_ = 0;
  }
  sqlite3* db_;
  std::vector<std::string> seen_;
  int pending_ = 0;
};

class StoreThreadTest : public testing::Test {
 protected:
  explicit StoreThreadTest(std::size_t ring_bytes = 1 << 20) : ring(ring_bytes) {}
  void SetUp() override {
    auto backend = test::open_backend(path);
    ASSERT_TRUE(backend->begin_session(test::session_row()).ok());
    const Instrument list[] = {test::instrument(0, "BTCUSDT", "BTC", "USDT")};
    ASSERT_TRUE(backend->insert_instruments(1, list, 1).ok());
    store = std::make_unique<StoreThread>(ring, std::move(backend));
    trace = std::make_unique<TraceLog>(store->backend());
  }
  void push_fills(uint64_t first, uint64_t n) {
    for (uint64_t i = first; i < first + n; ++i) {
      const FillRecord f = test::fill_record(i, "");
      ASSERT_TRUE(ring.try_push(&f));
    }
  }

  test::TempDir dir;
  std::string path = dir.file("store.db");
  MsgRing ring;
  std::unique_ptr<StoreThread> store;
  std::unique_ptr<TraceLog> trace;
  Db db{path};
};

TEST_F(StoreThreadTest, EmptyRingOpensNoTransaction) {
  EXPECT_EQ(store->drain(), 0u);
  EXPECT_TRUE(trace->take().empty());
  EXPECT_EQ(store->stats().batches, 0u);
}

TEST_F(StoreThreadTest, BatchesOf512) {
  struct Case {
    uint64_t records;
    std::vector<std::string> statements;
    uint64_t batches;
  };
  const Case cases[] = {
      {1000, {"BEGIN", "I512", "COMMIT", "BEGIN", "I488", "COMMIT"}, 2},
      {512, {"BEGIN", "I512", "COMMIT"}, 1},
      {3, {"BEGIN", "I3", "COMMIT"}, 1},
  };
  uint64_t seq = 1;
  uint64_t records = 0;
  uint64_t batches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    push_fills(seq, c.records);
    seq += c.records;
    EXPECT_EQ(store->drain(), c.records);
    EXPECT_EQ(trace->take(), c.statements);
    records += c.records;
    batches += c.batches;
    EXPECT_EQ(store->stats().records, records);
    EXPECT_EQ(store->stats().batches, batches);
  }
  EXPECT_EQ(db.count("fills"), static_cast<int64_t>(records));
  EXPECT_EQ(store->backend().rows_written(), records);
}

TEST_F(StoreThreadTest, UnknownKindsAndShortRecordsAreCountedAndSkipped) {
  alignas(64) uint8_t odd[64] = {};
  odd[0] = 64;
  odd[4] = 9;  // no such kind
  ASSERT_TRUE(ring.try_push(odd));
  // A kind-1 record of 64 bytes: far shorter than a fill, so nothing past it is read.
  alignas(64) uint8_t short_fill[64] = {};
  short_fill[0] = 64;
  short_fill[4] = 1;
  ASSERT_TRUE(ring.try_push(short_fill));
  push_fills(1, 1);
  EXPECT_EQ(store->drain(), 3u);
  EXPECT_EQ(trace->take(), (std::vector<std::string>{"BEGIN", "I1", "COMMIT"}));
  const StoreStats s = store->stats();
  EXPECT_EQ(s.records, 3u);
  EXPECT_EQ(s.unknown, 2u);
  EXPECT_EQ(s.batches, 1u);
  EXPECT_EQ(db.count("fills"), 1);

  // A record of an unknown kind alone still opens and closes a batch.
  ASSERT_TRUE(ring.try_push(odd));
  EXPECT_EQ(store->drain(), 1u);
  EXPECT_EQ(trace->take(), (std::vector<std::string>{"BEGIN", "COMMIT"}));
}

TEST_F(StoreThreadTest, EveryKindReachesItsTable) {
  const FillRecord fill = test::fill_record(1, "E1");
  const OrderRecord order = test::order_record(2, 5, 1);
  const PositionRecord position = test::position_record(3, 0, 10, 1, 1);
  auto kill = test::blank_record<KillEventRecord>(RecordKind::KillEvent, 4);
  auto funding = test::blank_record<FundingRecord>(RecordKind::Funding, 5);
  auto replayed = test::blank_record<VenueReplayedRecord>(RecordKind::VenueReplayed, 6);
  replayed.venue = 0;
  const ParamUpdateRecord param = test::param_record(7, 0xFFFFFFFFu, 1, {{0, 1}});
  auto reject = test::blank_record<RejectRecord>(RecordKind::Reject, 8);
  const void* all[] = {&fill, &order, &position, &kill, &funding, &replayed, &param, &reject};
  for (const void* r : all) ASSERT_TRUE(ring.try_push(r));
  EXPECT_EQ(store->drain(), 8u);
  EXPECT_EQ(store->stats().unknown, 0u);
  for (const char* table :
       {"fills", "orders", "positions", "pnl_daily", "kill_events", "funding", "rejects"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db.count(table), 1);
  }
  EXPECT_EQ(db.value("SELECT replayed_seq FROM session_venues"), "6");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM param_updates WHERE seq = 7"), "1");
}

class SmallRingTest : public StoreThreadTest {
 protected:
  SmallRingTest() : StoreThreadTest(1024) {}
};

TEST_F(SmallRingTest, PaddingAtTheWrapIsSkippedAndTheNextRecordReadFromTheStart) {
  for (uint64_t i = 1; i <= 3; ++i) {
    const OrderRecord o = test::order_record(i, i, 1);
    ASSERT_TRUE(ring.try_push(&o));
  }
  EXPECT_EQ(store->drain(), 3u);
  for (uint64_t i = 4; i <= 5; ++i) {
    const OrderRecord o = test::order_record(i, i, 1);
    ASSERT_TRUE(ring.try_push(&o));
  }
  // 64 bytes are left before the end: a padding record covers them.
  FillRecord f = test::fill_record(6, "");
  f.execution_id_len = 255;
  ASSERT_TRUE(ring.try_push(&f));
  EXPECT_EQ(ring.data()[960 + 4], 0);
  EXPECT_EQ(store->drain(), 3u);
  EXPECT_EQ(store->stats().records, 6u);
  EXPECT_EQ(store->stats().unknown, 0u);
  EXPECT_EQ(db.count("orders"), 5);
  EXPECT_EQ(db.rows("SELECT seq, length(CAST(exec_id AS BLOB)) FROM fills"), (Rows{{"6", "40"}}));
}

TEST_F(StoreThreadTest, StopBeforeAnyThreadStillDrainsAndIsIdempotent) {
  push_fills(1, 10);
  store->stop();
  EXPECT_EQ(db.count("fills"), 10);
  push_fills(11, 5);
  store->stop();  // stopped already: nothing more is read
  EXPECT_EQ(store->stats().records, 10u);
}

TEST_F(StoreThreadTest, ThreadWritesAsRecordsArriveAndStopTakesTheRest) {
  store->start();
  EXPECT_TRUE(store->running());
  push_fills(1, 700);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store->stats().records < 700 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(store->stats().records, 700u);
  push_fills(701, 50);  // may be after the thread's last pass
  store->stop();
  EXPECT_FALSE(store->running());
  EXPECT_EQ(store->stats().records, 750u);
  EXPECT_EQ(db.count("fills"), 750);
  EXPECT_GE(store->stats().batches, 2u);
}

}  // namespace
}  // namespace quovix::store
