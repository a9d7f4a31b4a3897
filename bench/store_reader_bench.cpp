// The store reader over a file of 10^6 fills of one engine (plus a second session that
// booked every 100th execution again), each benchmark beside its baseline on the same file:
//   ListFills/FetchTable   list_fills through fetch_table: every cell as text;
//   ListFills/BareStep     the same statement, a bare sqlite3_step loop reading the same
//                          columns as integers: the floor, what the text cells cost on top;
//   Duplicates/Schema9     duplicate_executions as a schema 9 store runs it (narrowed to the
//                          repeated ids through fills_exec_any);
//   Duplicates/Schema6Form the schema 6 statement (every row joined, then grouped) on the
//                          same rows;
//   AuditFills/Reader      audit_fills of a one-hour window into AuditFill records;
//   AuditFills/BareStep    the same statement and binds stepped with integer reads.
// items_per_second is rows returned per second.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "quovix/store/reader.hpp"
#include "quovix/store/report_query.hpp"
#include "quovix/store/report_statements.hpp"
#include "quovix/store/store_schema.hpp"

namespace {

using namespace quovix;
using namespace quovix::store;

constexpr int64_t kFills = 1'000'000;
constexpr int64_t kStartNs = 1'709'251'200'000'000'000;  // 2024-03-01
constexpr int64_t kSpacingNs = 100'000'000;              // one fill per 100 ms: 27.8 hours

void must(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, msg != nullptr ? msg : "?");
    std::abort();
  }
}

// Built once per process; removed at exit.
struct BenchFile {
  std::string dir;
  std::string path;

  BenchFile() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/var/tmp") + "/qv_reader_bench_XXXXXX";
    dir = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/var/tmp";
    path = dir + "/bench.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    must(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF");
    if (!apply_migrations(db, kSchemaVersion).ok()) std::abort();
    must(db,
         "BEGIN;"
         "INSERT INTO sessions (session_id, engine, strategy, session_epoch, started_ns, "
         "started_day, version, build, config_hash, dry_run, pnl_carry_raw) VALUES "
         "(1, 'bench', 's', 0, 1709251200000000000, '2024-03-01', 'v', 'b', '0', 0, 0), "
         "(2, 'bench', 's', 0, 1709337600000000000, '2024-03-02', 'v', 'b', '0', 0, 0);"
         "INSERT INTO session_venues VALUES (1, 0, 'binance', NULL), (2, 0, 'binance', NULL);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
         "INSERT INTO fills SELECT 1, i, 1709251200000000000 + i * 100000000 + 1000000, "
         "strftime('%Y-%m-%d', (1709251200 + i / 10), 'unixepoch'), i % 4, 0, "
         "CASE i % 4 WHEN 0 THEN 'BTCUSDT' WHEN 1 THEN 'ETHUSDT' WHEN 2 THEN 'SOLUSDT' ELSE "
         "'XRPUSDT' END, 'C' || i, 'V' || i, 'E' || i, CASE i % 2 WHEN 0 THEN 'Buy' ELSE 'Sell' "
         "END, 'maker', 6500000000000 + i, 100000 + i % 1000, 100000, 100000, 0, 12, 12, "
         "'USDT', i * 10, 6500000000000, i, i, 0, 0, 1709251200000000000 + i * 100000000 "
         "FROM n;"
         "INSERT INTO fills SELECT 2, seq, ts_ns + 86400000000000, day, instrument_id, "
         "venue_id, symbol, cl_ord_id, venue_order_id, exec_id, side, liquidity, price_raw, "
         "qty_raw, booked_qty_raw, cum_qty_raw, leaves_qty_raw, fee_raw, fee_amount_raw, "
         "fee_asset, position_qty_raw, position_avg_px_raw, position_realized_raw, "
         "position_fees_raw, synthetic, late, exch_ns FROM fills WHERE session_id = 1 AND "
         "seq % 100 = 0;"
         "COMMIT; ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_close(db);
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

std::unique_ptr<Reader> open_reader() {
  std::unique_ptr<Reader> r;
  make_sqlite_reader(r);
  ConfigTextMap storage;
  storage["path"] = bench_file().path;
  OpenOptions options;
  options.storage = &storage;
  if (!r->open(options).ok()) std::abort();
  return r;
}

sqlite3* open_raw() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(bench_file().path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::abort();
  }
  return db;
}

// Steps the statement, reading every column as an integer; returns the row count.
int64_t bare_step(sqlite3* db, const ReportStatement& s) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, s.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
  bind_where(st, s.binds);
  const int n = sqlite3_column_count(st);
  int64_t rows = 0;
  uint64_t sink = 0;  // wraps
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int j = 0; j < n; ++j) sink += static_cast<uint64_t>(sqlite3_column_int64(st, j));
    ++rows;
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(sink);
  return rows;
}

void BM_ListFills_FetchTable(benchmark::State& state) {
  auto r = open_reader();
  int64_t rows = 0;
  for (auto _ : state) {
    const TableResult t = r->list_fills({});
    if (!t.ok()) std::abort();
    rows += static_cast<int64_t>(t.value().rows.size());
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_ListFills_FetchTable)->Name("ListFills/FetchTable")->Unit(benchmark::kMillisecond);

void BM_ListFills_BareStep(benchmark::State& state) {
  sqlite3* db = open_raw();
  const ReportStatement s = list_fills_statement({});
  int64_t rows = 0;
  for (auto _ : state) rows += bare_step(db, s);
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_ListFills_BareStep)->Name("ListFills/BareStep")->Unit(benchmark::kMillisecond);

void run_duplicates(benchmark::State& state, int32_t schema) {
  sqlite3* db = open_raw();
  const ReportStatement s = duplicate_executions_statement({}, schema);
  int64_t rows = 0;
  for (auto _ : state) {
    const TableResult t = fetch_table(db, s.sql, s.binds);
    if (!t.ok()) std::abort();
    rows += static_cast<int64_t>(t.value().rows.size());
  }
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}

void BM_Duplicates_Schema9(benchmark::State& state) {
  // Through the reader, as a schema 9 store answers it.
  auto r = open_reader();
  int64_t rows = 0;
  for (auto _ : state) {
    const TableResult t = r->duplicate_executions({});
    if (!t.ok() || t.value().rows.size() != kFills / 100) std::abort();
    rows += static_cast<int64_t>(t.value().rows.size());
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_Duplicates_Schema9)->Name("Duplicates/Schema9")->Unit(benchmark::kMillisecond);

void BM_Duplicates_Schema6Form(benchmark::State& state) { run_duplicates(state, 6); }
BENCHMARK(BM_Duplicates_Schema6Form)
    ->Name("Duplicates/Schema6Form")
    ->Unit(benchmark::kMillisecond);

AuditQuery one_hour() {
  AuditQuery q;
  q.engine = "bench";
  q.venue = "binance";
  q.from_ms = kStartNs / 1'000'000 + 10 * 3'600'000;  // hour 10 of the first session
  q.to_ms = q.from_ms + 3'600'000 - 1;
  return q;
}

void BM_AuditFills_Reader(benchmark::State& state) {
  auto r = open_reader();
  const AuditQuery q = one_hour();
  int64_t rows = 0;
  for (auto _ : state) {
    const AuditFillsResult got = r->audit_fills(q);
    if (!got.ok() || got.value().size() != 3600 * 10 + 360) std::abort();
    rows += static_cast<int64_t>(got.value().size());
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_AuditFills_Reader)->Name("AuditFills/Reader")->Unit(benchmark::kMillisecond);

void BM_AuditFills_BareStep(benchmark::State& state) {
  sqlite3* db = open_raw();
  const ReportStatement s = audit_fills_statement(one_hour());
  int64_t rows = 0;
  for (auto _ : state) rows += bare_step(db, s);
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_AuditFills_BareStep)->Name("AuditFills/BareStep")->Unit(benchmark::kMillisecond);

}  // namespace
