// The store reader over files of one engine's fills, each benchmark beside its baseline
// on the same file. The argument is the number of fills; 10^6 is the figure to quote, the
// small size keeps the sanitized smoke run short (under the sanitizers only it is
// registered, since building and reading 10^6 rows there takes about a minute).
//
// Over one session of fills (plus a second session that booked every 100th execution
// again):
//   ListFills/FetchTable   list_fills through fetch_table: every cell as text;
//   ListFills/BareStep     the same statement, a bare sqlite3_step loop reading the same
//                          columns as integers: the floor, what the text cells cost on top;
//   Duplicates/Schema9     duplicate_executions as a schema 9 store runs it (narrowed to the
//                          repeated ids through fills_exec_any);
//   Duplicates/Schema6Form the schema 6 statement (every row joined, then grouped) on the
//                          same rows;
//   AuditFills/Reader      audit_fills of a window of 3.6% of the fills (hour 10 of 27.8 at
//                          10^6) into AuditFill records;
//   AuditFills/BareStep    the same statement and binds stepped with integer reads.
// Over the same number of fills spread over 10 or 1,000 sessions of the engine (args:
// sessions, fills), as a session start reads it:
//   ResumePlan/Reader      resume_plan of the engine;
//   ResumePlan/NumericHighsGrouped  the per-session numeric-id statement (NOT GLOB) alone
//                          over every session, grouped by venue and symbol in SQL;
//   ResumePlan/NumericHighsStepped  the same rows stepped and grouped in C++, as the plan
//                          reads them;
//   ResumePlan/RowScan     SELECT MAX(qty_raw) FROM fills: every row read once;
//   ResumePlan/FullScan    SELECT COUNT(*) FROM fills: the floor.
// items_per_second is rows returned (fills for the resume plan) per second.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/store/reader.hpp"
#include "quovix/store/report_query.hpp"
#include "quovix/store/report_statements.hpp"
#include "quovix/store/store_schema.hpp"

namespace {

using namespace quovix;
using namespace quovix::store;

constexpr int64_t kStartNs = 1'709'251'200'000'000'000;  // 2024-03-01
constexpr int64_t kSpacingMs = 100;                      // one fill per 100 ms

void must(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), msg != nullptr ? msg : "?");
    std::abort();
  }
}

// The fills of session s (of sessions), numbered 1..fills, 100 ms apart, session s taking
// the s-th block: numeric execution ids, venue time 1 ms before the engine clock.
std::string insert_fills(int64_t fills, int64_t sessions) {
  const std::string n = std::to_string(fills);
  const std::string per = std::to_string((fills + sessions - 1) / sessions);
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
         ") INSERT INTO fills SELECT 1 + (i - 1) / " + per +
         ", i, 1709251200000000000 + i * 100000000 + 1000000, "
         "strftime('%Y-%m-%d', (1709251200 + i / 10), 'unixepoch'), i % 4, 0, "
         "CASE i % 4 WHEN 0 THEN 'BTCUSDT' WHEN 1 THEN 'ETHUSDT' WHEN 2 THEN 'SOLUSDT' ELSE "
         "'XRPUSDT' END, 'C' || i, 'V' || i, " +
         std::string(sessions == 1 ? "'E' || i" : "CAST(i AS TEXT)") +
         ", CASE i % 2 WHEN 0 THEN 'Buy' ELSE 'Sell' END, 'maker', 6500000000000 + i, "
         "100000 + i % 1000, 100000, 100000, 0, 12, 12, 'USDT', i * 10, 6500000000000, i, i, "
         "0, 0, 1709251200000000000 + i * 100000000 FROM n";
}

// A store file built once per process and size; removed at exit.
struct BenchFile {
  std::string dir;
  std::string path;

  explicit BenchFile(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/var/tmp") + "/qv_reader_bench_XXXXXX";
    dir = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/var/tmp";
    path = dir + "/" + name + ".db";
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  sqlite3* create() const {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    must(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF");
    if (!apply_migrations(db, kSchemaVersion).ok()) std::abort();
    return db;
  }
  static void finish(sqlite3* db) {
    must(db, "ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_close(db);
  }
};

// One session of fills and a second that booked every 100th again.
const BenchFile& report_file(int64_t fills) {
  static std::map<int64_t, std::unique_ptr<BenchFile>> files;
  auto& f = files[fills];
  if (f) return *f;
  f = std::make_unique<BenchFile>("reports");
  sqlite3* db = f->create();
  must(db,
       "BEGIN;"
       "INSERT INTO sessions (session_id, engine, strategy, session_epoch, started_ns, "
       "started_day, version, build, config_hash, dry_run, pnl_carry_raw) VALUES "
       "(1, 'bench', 's', 0, 1709251200000000000, '2024-03-01', 'v', 'b', '0', 0, 0), "
       "(2, 'bench', 's', 0, 1709337600000000000, '2024-03-02', 'v', 'b', '0', 0, 0);"
       "INSERT INTO session_venues VALUES (1, 0, 'binance', NULL), (2, 0, 'binance', NULL);");
  must(db, insert_fills(fills, 1));
  must(db,
       "INSERT INTO fills SELECT 2, seq, ts_ns + 86400000000000, day, instrument_id, "
       "venue_id, symbol, cl_ord_id, venue_order_id, exec_id, side, liquidity, price_raw, "
       "qty_raw, booked_qty_raw, cum_qty_raw, leaves_qty_raw, fee_raw, fee_amount_raw, "
       "fee_asset, position_qty_raw, position_avg_px_raw, position_realized_raw, "
       "position_fees_raw, synthetic, late, exch_ns FROM fills WHERE session_id = 1 AND "
       "seq % 100 = 0; COMMIT;");
  BenchFile::finish(db);
  return *f;
}

// sessions sessions of one engine, one hour apart in start time, sharing fills fills; each
// with its venue, four instruments, four positions and four open orders. Every session but
// the newest ended cleanly and marked its replay done.
const BenchFile& resume_file(int64_t sessions, int64_t fills) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<BenchFile>> files;
  auto& f = files[{sessions, fills}];
  if (f) return *f;
  f = std::make_unique<BenchFile>("resume");
  sqlite3* db = f->create();
  const std::string s = std::to_string(sessions);
  const std::string sessions_cte =
      "WITH RECURSIVE s(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM s WHERE k < " + s + ") ";
  must(db, "BEGIN");
  must(db, sessions_cte +
               "INSERT INTO sessions (session_id, engine, strategy, session_epoch, started_ns, "
               "started_day, version, build, config_hash, dry_run, pnl_carry_raw, "
               "clean_shutdown) SELECT k, 'bench', 's', k % 65536, 1709251200000000000 + k * "
               "3600000000000, '2024-03-01', 'v', 'b', '0', 0, 0, k < " +
               s + " FROM s");
  must(db, sessions_cte + "INSERT INTO session_venues SELECT k, 0, 'binance', 1 FROM s");
  must(db, sessions_cte +
               "INSERT INTO instruments SELECT k, j.i, 0, CASE j.i WHEN 0 THEN 'BTCUSDT' WHEN 1 "
               "THEN 'ETHUSDT' WHEN 2 THEN 'SOLUSDT' ELSE 'XRPUSDT' END, 'B', 'USDT', 'USDT', "
               "'spot', 0, 1, 1, 100000000 FROM s, (SELECT 0 AS i UNION ALL SELECT 1 UNION ALL "
               "SELECT 2 UNION ALL SELECT 3) j");
  must(db, sessions_cte +
               "INSERT INTO positions (session_id, seq, ts_ns, day, instrument_id, symbol, "
               "qty_raw, avg_px_raw, realized_raw, unrealized_raw, fees_raw, gross_traded_raw, "
               "fills, total_realized_raw, total_unrealized_raw, total_fees_raw, "
               "pnl_carry_raw) SELECT k, 1000000000 + j.i, 0, '2024-03-01', j.i, 'BTCUSDT', "
               "k, 6500000000000, 0, 0, 0, 0, 0, 0, 0, 0, 0 FROM s, (SELECT 0 AS i UNION ALL "
               "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) j");
  must(db, sessions_cte +
               "INSERT INTO orders SELECT k, 'o' || j.i, j.i, 0, 'BTCUSDT', 'V' || k || '-' || "
               "j.i, 'Buy', 'Limit', 'GTC', 1, 1, 0, 'New', '', 0, 0, 0, 0, j.i, "
               "'2024-03-01', 1 FROM s, (SELECT 0 AS i UNION ALL SELECT 1 UNION ALL SELECT 2 "
               "UNION ALL SELECT 3) j");
  must(db, insert_fills(fills, sessions));
  must(db, "COMMIT");
  BenchFile::finish(db);
  return *f;
}

std::unique_ptr<Reader> open_reader(const BenchFile& file) {
  std::unique_ptr<Reader> r;
  make_sqlite_reader(r);
  ConfigTextMap storage;
  storage["path"] = file.path;
  OpenOptions options;
  options.storage = &storage;
  if (!r->open(options).ok()) std::abort();
  return r;
}

sqlite3* open_raw(const BenchFile& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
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

// The fill counts every benchmark runs at.
void fill_sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("fills")->Arg(10'000);
#if !defined(QUOVIX_SANITIZED_LIBS)
  b->Arg(1'000'000);
#endif
}

void session_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"sessions", "fills"})->Args({10, 10'000})->Args({1'000, 10'000});
#if !defined(QUOVIX_SANITIZED_LIBS)
  b->Args({10, 1'000'000})->Args({1'000, 1'000'000});
#endif
}

void BM_ListFills_FetchTable(benchmark::State& state) {
  auto r = open_reader(report_file(state.range(0)));
  int64_t rows = 0;
  for (auto _ : state) {
    const TableResult t = r->list_fills({});
    if (!t.ok()) std::abort();
    rows += static_cast<int64_t>(t.value().rows.size());
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_ListFills_FetchTable)
    ->Name("ListFills/FetchTable")
    ->Apply(fill_sizes)
    ->Unit(benchmark::kMillisecond);

void BM_ListFills_BareStep(benchmark::State& state) {
  sqlite3* db = open_raw(report_file(state.range(0)));
  const ReportStatement s = list_fills_statement({});
  int64_t rows = 0;
  for (auto _ : state) rows += bare_step(db, s);
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_ListFills_BareStep)
    ->Name("ListFills/BareStep")
    ->Apply(fill_sizes)
    ->Unit(benchmark::kMillisecond);

void BM_Duplicates_Schema9(benchmark::State& state) {
  // Through the reader, as a schema 9 store answers it.
  const int64_t fills = state.range(0);
  auto r = open_reader(report_file(fills));
  int64_t rows = 0;
  for (auto _ : state) {
    const TableResult t = r->duplicate_executions({});
    if (!t.ok() || static_cast<int64_t>(t.value().rows.size()) != fills / 100) std::abort();
    rows += static_cast<int64_t>(t.value().rows.size());
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_Duplicates_Schema9)
    ->Name("Duplicates/Schema9")
    ->Apply(fill_sizes)
    ->Unit(benchmark::kMillisecond);

void BM_Duplicates_Schema6Form(benchmark::State& state) {
  sqlite3* db = open_raw(report_file(state.range(0)));
  const ReportStatement s = duplicate_executions_statement({}, 6);
  int64_t rows = 0;
  for (auto _ : state) {
    const TableResult t = fetch_table(db, s.sql, s.binds);
    if (!t.ok()) std::abort();
    rows += static_cast<int64_t>(t.value().rows.size());
  }
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_Duplicates_Schema6Form)
    ->Name("Duplicates/Schema6Form")
    ->Apply(fill_sizes)
    ->Unit(benchmark::kMillisecond);

// 3.6% of the first session's span, from 36% on: hour 10 of 27.8 at 10^6 fills.
AuditQuery audit_window(int64_t fills) {
  AuditQuery q;
  q.engine = "bench";
  q.venue = "binance";
  q.from_ms = kStartNs / 1'000'000 + fills * kSpacingMs * 36 / 100;
  q.to_ms = q.from_ms + fills * kSpacingMs * 36 / 1000 - 1;
  return q;
}

void BM_AuditFills_Reader(benchmark::State& state) {
  const int64_t fills = state.range(0);
  const AuditQuery q = audit_window(fills);
  sqlite3* db = open_raw(report_file(fills));
  const int64_t want = bare_step(db, audit_fills_statement(q));
  sqlite3_close(db);
  auto r = open_reader(report_file(fills));
  int64_t rows = 0;
  for (auto _ : state) {
    const AuditFillsResult got = r->audit_fills(q);
    if (!got.ok() || want == 0 || static_cast<int64_t>(got.value().size()) != want) std::abort();
    rows += static_cast<int64_t>(got.value().size());
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_AuditFills_Reader)
    ->Name("AuditFills/Reader")
    ->Apply(fill_sizes)
    ->Unit(benchmark::kMillisecond);

void BM_AuditFills_BareStep(benchmark::State& state) {
  sqlite3* db = open_raw(report_file(state.range(0)));
  const ReportStatement s = audit_fills_statement(audit_window(state.range(0)));
  int64_t rows = 0;
  for (auto _ : state) rows += bare_step(db, s);
  sqlite3_close(db);
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_AuditFills_BareStep)
    ->Name("AuditFills/BareStep")
    ->Apply(fill_sizes)
    ->Unit(benchmark::kMillisecond);

void BM_ResumePlan_Reader(benchmark::State& state) {
  const int64_t sessions = state.range(0);
  const int64_t fills = state.range(1);
  const BenchFile& file = resume_file(sessions, fills);
  ReportFilter f;
  f.engine = "bench";
  for (auto _ : state) {
    // As a session start does it: a reader made, opened, asked and destroyed.
    auto r = open_reader(file);
    const ResumePlanResult plan = r->resume_plan(f);
    if (!plan.ok() || !plan.value().found ||
        plan.value().session_id != static_cast<uint64_t>(sessions) ||
        plan.value().symbol_marks.empty() || plan.value().venue_marks.empty()) {
      std::abort();
    }
    benchmark::DoNotOptimize(plan.value().restored_positions.size());
  }
  state.SetItemsProcessed(state.iterations() * fills);
}
BENCHMARK(BM_ResumePlan_Reader)
    ->Name("ResumePlan/Reader")
    ->Apply(session_sizes)
    ->Unit(benchmark::kMillisecond);

// The per-session numeric-id highs over every session: grouped in SQL (the statement as
// first written) or stepped and kept per venue and symbol in C++ (what the plan runs).
void numeric_highs(benchmark::State& state, bool grouped) {
  const int64_t sessions = state.range(0);
  sqlite3* db = open_raw(resume_file(sessions, state.range(1)));
  sqlite3_stmt* st = nullptr;
  const char* sql =
      grouped ? "SELECT venue_id, symbol, MAX(CAST(exec_id AS INTEGER)) FROM fills WHERE "
                "session_id = ? AND exec_id <> '' AND exec_id NOT GLOB '*[^0-9]*' GROUP BY "
                "venue_id, symbol ORDER BY venue_id, symbol"
              : "SELECT venue_id, symbol, CAST(exec_id AS INTEGER) FROM fills WHERE "
                "session_id = ? AND exec_id <> '' AND exec_id NOT GLOB '*[^0-9]*'";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  std::map<std::pair<int64_t, std::string>, int64_t> groups;
  for (auto _ : state) {
    int64_t highest = 0;
    for (int64_t s = 1; s <= sessions; ++s) {
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, s);
      groups.clear();
      auto hit = groups.end();
      while (sqlite3_step(st) == SQLITE_ROW) {
        const int64_t venue = sqlite3_column_int64(st, 0);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        const std::string_view symbol(text, static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
        const int64_t id = sqlite3_column_int64(st, 2);
        if (hit == groups.end() || hit->first.first != venue || hit->first.second != symbol) {
          hit = groups.try_emplace({venue, std::string(symbol)}, id).first;
        }
        hit->second = std::max(hit->second, id);
      }
      for (const auto& [group, high] : groups) highest = std::max(highest, high);
    }
    if (highest != state.range(1)) std::abort();
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_NumericHighs_Grouped(benchmark::State& state) { numeric_highs(state, true); }
BENCHMARK(BM_NumericHighs_Grouped)
    ->Name("ResumePlan/NumericHighsGrouped")
    ->Apply(session_sizes)
    ->Unit(benchmark::kMillisecond);

void BM_NumericHighs_Stepped(benchmark::State& state) { numeric_highs(state, false); }
BENCHMARK(BM_NumericHighs_Stepped)
    ->Name("ResumePlan/NumericHighsStepped")
    ->Apply(session_sizes)
    ->Unit(benchmark::kMillisecond);

// Every row of fills read once: what any statement that looks at each fill costs at least.
void BM_ResumePlan_RowScan(benchmark::State& state) {
  sqlite3* db = open_raw(resume_file(state.range(0), state.range(1)));
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT MAX(qty_raw) FROM fills", -1, &st, nullptr) != SQLITE_OK) {
    std::abort();
  }
  for (auto _ : state) {
    sqlite3_reset(st);
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_ResumePlan_RowScan)
    ->Name("ResumePlan/RowScan")
    ->Apply(session_sizes)
    ->Unit(benchmark::kMillisecond);

void BM_ResumePlan_FullScan(benchmark::State& state) {
  sqlite3* db = open_raw(resume_file(state.range(0), state.range(1)));
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM fills", -1, &st, nullptr) != SQLITE_OK) {
    std::abort();
  }
  for (auto _ : state) {
    sqlite3_reset(st);
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int64(st, 0) != state.range(1)) {
      std::abort();
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_ResumePlan_FullScan)
    ->Name("ResumePlan/FullScan")
    ->Apply(session_sizes)
    ->Unit(benchmark::kMillisecond);

}  // namespace
