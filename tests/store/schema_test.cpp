/*
 * Checks the shape of the SQLite store file and the ways it gets there: created new, migrated from
 * an older version, refused, or rolled back. The expected tables, views and indexes are written
 * out as data and compared with what SQLite reports about the real file. Migration tests build an
 * old file with make_fixture, add rows through Db, close it, open the backend so that it migrates
 * to version 9, and then read the rows back. A new migration therefore has to be matched here in
 * the lists, in the version numbers and in the expected rows. The last tests cover the choice of
 * the store path and the numbering of the scripts.
 */
#include "quovix/store/store_schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/store_test_support.hpp"

namespace quovix::store {
namespace {

using test::Db;
using test::TempDir;

// Used for column lists and for the snapshot rows of the backfill test. It knows no quoting, so a
// value must not contain a comma, and spaces after a comma stay in the part that follows.
std::vector<std::string> split(const std::string& csv) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : csv) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // An empty text gives an empty list, not a list with one empty name. Tables without nullable
  // columns depend on this when they are compared with "".
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// A file at version n, built by the first n migrations.
void make_fixture(const std::string& path, uint32_t n) {
  sqlite3* db = nullptr;
  // ASSERT_EQ may stand only in a function that returns void, and a failure leaves this helper but
  // not the test that called it.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The migrations are run directly because opening a backend would carry the file on to version
  // 9.
  const StoreResult r = apply_migrations(db, n);
  // This is an EXPECT and not an ASSERT, so the connection is still closed after a failure.
  EXPECT_TRUE(r.ok()) << r.error;
  sqlite3_close(db);
}

// Shared by the orders table and the open_orders view, so a column added to one has to appear in
// the other at the same place.
constexpr const char* kOrdersColumns =
    "session_id,cl_ord_id,instrument_id,venue_id,symbol,venue_order_id,side,type,tif,price_raw,"
    "qty_raw,cum_qty_raw,state,reject_reason,terminal,user_tag,flags,created_ns,updated_ns,day,"
    "updates";

// Both lists are compared in order, so the names must stand as SQLite reports them. A column added
// by ALTER TABLE goes to the end, as funding_raw and param_refreshes do in sessions.
struct TableCase {
  const char* table;
  const char* columns;
  const char* nullable;  // every other column is NOT NULL
};

// The list must be complete: the test compares its size with the number of tables in the file, so
// a table missing here fails just like one missing there.
const TableCase kTables[] = {
    {"schema_version", "version,applied_ns,quovix", ""},
    {"sessions",
     "session_id,engine,strategy,session_epoch,started_ns,started_day,stopped_ns,version,build,"
     "config_hash,config_toml,host,pid,dry_run,pnl_carry_raw,clean_shutdown,exit_code,"
     "kill_reason,kill_latched,journal_complete,journal_bytes,events,orders_sent,cancels_sent,"
     "replaces_sent,fills,risk_rejects,venue_rejects,records_dropped,realized_raw,"
     "unrealized_raw,fees_raw,funding_raw,param_refreshes",
     // an INTEGER PRIMARY KEY is the rowid, which table_info reports as nullable
     "session_id,stopped_ns,config_toml,host,pid,exit_code,kill_reason,kill_latched,"
     "journal_complete,journal_bytes,events,orders_sent,cancels_sent,replaces_sent,fills,"
     "risk_rejects,venue_rejects,records_dropped,realized_raw,unrealized_raw,fees_raw,"
     "funding_raw,param_refreshes"},
    {"session_journals", "session_id,part,path", ""},
    {"instruments",
     "session_id,instrument_id,venue_id,symbol,base,quote,settlement_ccy,asset_class,inverse,"
     "tick_raw,lot_raw,multiplier_raw",
     ""},
    {"fills",
     "session_id,seq,ts_ns,day,instrument_id,venue_id,symbol,cl_ord_id,venue_order_id,exec_id,"
     "side,liquidity,price_raw,qty_raw,booked_qty_raw,cum_qty_raw,leaves_qty_raw,fee_raw,"
     "fee_amount_raw,fee_asset,position_qty_raw,position_avg_px_raw,position_realized_raw,"
     "position_fees_raw,synthetic,late,exch_ns",
     "exch_ns"},
    {"orders", kOrdersColumns, ""},
    {"positions",
     "session_id,seq,ts_ns,day,instrument_id,symbol,qty_raw,avg_px_raw,realized_raw,"
     "unrealized_raw,fees_raw,gross_traded_raw,fills,total_realized_raw,total_unrealized_raw,"
     "total_fees_raw,pnl_carry_raw,funding_raw,total_funding_raw",
     ""},
    {"kill_events",
     "session_id,seq,ts_ns,day,scope,venue_id,reason,kill_flags,realized_raw,unrealized_raw,"
     "fees_raw,pnl_carry_raw",
     "venue_id"},
    {"pnl_daily",
     "session_id,day,instrument_id,symbol,settlement_ccy,realized_raw,fees_raw,unrealized_raw,"
     "qty_raw,gross_traded_raw,fills,last_ns,funding_raw",
     ""},
    {"session_venues", "session_id,venue_id,name,replayed_seq", "replayed_seq"},
    {"funding",
     "session_id,seq,ts_ns,day,exch_ns,instrument_id,venue_id,symbol,funding_id,asset,"
     "amount_raw,position_qty_raw,position_realized_raw,position_funding_raw,replayed",
     ""},
    {"param_schema", "session_id,field,name,type", ""},
    {"param_updates",
     "session_id,seq,ts_ns,day,instrument_id,symbol,origin,source,publish_seq,fields,changed,"
     "complete",
     "instrument_id,symbol"},
    {"param_values", "session_id,seq,name,value,raw,changed", "raw"},
    {"rejects",
     "session_id,seq,ts_ns,day,account,venue_id,instrument_id,symbol,side,kind,reduces,"
     "reduce_only,reason,source,count,price_raw,qty_raw,cl_ord_id,venue_code,text,"
     "budget_known,paused,tokens,token_wait_us,orders_10s_used,orders_10s_admits,"
     "orders_1m_used,orders_1m_admits,orders_1d_used,orders_1d_admits,weight_used,"
     "weight_admits",
     "tokens"},
};

// For views only the column names are checked, so the nullable text stays empty.
const TableCase kViews[] = {
    {"pnl_by_day",
     "day,symbol,settlement_ccy,realized_raw,funding_raw,fees_raw,net_raw,gross_traded_raw,fills",
     ""},
    {"pnl_by_currency", "day,settlement_ccy,realized_raw,funding_raw,fees_raw,net_raw,fills", ""},
    {"open_orders", kOrdersColumns, ""},
    {"param_history",
     "session_id,seq,ts_ns,day,instrument_id,symbol,origin,source,publish_seq,name,value,changed",
     ""},
    {"reject_summary", "day,account,symbol,side,reduces,reason,source,rejects", ""},
};

struct IndexCase {
  const char* name;
  const char* table;
  const char* columns;
  bool unique;
  const char* where;  // partial-index condition, empty for none
};

// The unique indexes are partial: two fills with the same session, instrument, side and id "E1"
// collide, but any number with an empty id may be stored. The columns are listed in index order,
// which decides the lookups an index can serve.
const IndexCase kIndexes[] = {
    {"sessions_engine_started", "sessions", "engine,started_ns", false, ""},
    {"fills_day", "fills", "day,symbol", false, ""},
    {"fills_order", "fills", "session_id,cl_ord_id", false, ""},
    {"fills_exec", "fills", "session_id,instrument_id,side,exec_id", true, "exec_id <> ''"},
    {"fills_venue_time", "fills", "session_id,venue_id,exch_ns", false, ""},
    {"fills_exec_any", "fills", "exec_id,symbol,side", false, "exec_id <> ''"},
    {"orders_open", "orders", "session_id,terminal", false, ""},
    {"orders_day", "orders", "day,symbol", false, ""},
    {"positions_last", "positions", "session_id,instrument_id,seq", false, ""},
    {"pnl_daily_day", "pnl_daily", "day", false, ""},
    {"funding_day", "funding", "day,symbol", false, ""},
    {"funding_venue_time", "funding", "session_id,venue_id,exch_ns", false, ""},
    {"funding_venue_id", "funding", "session_id,instrument_id,funding_id", true,
     "funding_id <> ''"},
    {"funding_id_any", "funding", "funding_id,symbol", false, "funding_id <> ''"},
    {"param_updates_time", "param_updates", "ts_ns", false, ""},
    {"param_values_name", "param_values", "name,session_id,seq", false, ""},
    {"rejects_day", "rejects", "day,account,source", false, ""},
};

class SchemaTest : public testing::Test {
 protected:
  // Members are initialised in the order they are declared, so dir has to come before path, which
  // is built from it.
  TempDir dir;
  std::string path = dir.file("store.db");
};

TEST_F(SchemaTest, NewFileGetsEveryTableViewAndIndexInOrder) {
  auto backend = test::open_backend(path);
  Db db(path, true);

  EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
  // There is one row even though nine migrations have run, so the table holds the current version
  // and not a history.
  EXPECT_EQ(db.rows("SELECT version, applied_ns, quovix FROM schema_version"),
            (test::Rows{{"9", "0", "0.6.0"}}));

  std::set<std::string> tables;
  for (const auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    tables.insert(r[0]);
  }
  // An equal count together with the presence check in the loop proves that the two sets are the
  // same, with no extra table.
  EXPECT_EQ(tables.size(), std::size(kTables));
  for (const TableCase& t : kTables) {
    SCOPED_TRACE(t.table);
    EXPECT_TRUE(tables.count(t.table));
    EXPECT_EQ(db.columns(t.table), split(t.columns));
    std::vector<std::string> nullable;
    // A table_info row holds the column's number, name, type and not-null flag in that order, so
    // r[1] is the name and r[3] is "0" for a nullable column.
    for (const auto& r : db.rows(std::string("PRAGMA table_info(") + t.table + ")")) {
      if (r[3] == "0") nullable.push_back(r[1]);
    }
    EXPECT_EQ(nullable, split(t.nullable));
  }
  for (const TableCase& v : kViews) {
    SCOPED_TRACE(v.table);
    EXPECT_EQ(
        db.value(std::string("SELECT type FROM sqlite_master WHERE name = '") + v.table + "'"),
        "view");
    EXPECT_EQ(db.columns(v.table), split(v.columns));
  }

  std::set<std::string> named;
  // Indexes that SQLite makes by itself for primary keys and unique constraints have no SQL text,
  // so this condition leaves just those created by a statement.
  for (const auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS "
                               "NOT NULL")) {
    named.insert(r[0]);
  }
  EXPECT_EQ(named.size(), std::size(kIndexes));
  for (const IndexCase& ix : kIndexes) {
    SCOPED_TRACE(ix.name);
    // The "?" remains if the index is not found on the expected table, and then matches neither
    // "1" nor "0".
    std::string unique = "?";
    for (const auto& r : db.rows(std::string("PRAGMA index_list(") + ix.table + ")")) {
      if (r[1] == ix.name) unique = r[2];
    }
    EXPECT_EQ(unique, ix.unique ? "1" : "0");
    std::string cols;
    // index_info gives the column name in its third field, but not the sort direction, which is
    // why DESC is looked for in the SQL text further down.
    for (const auto& r : db.rows(std::string("PRAGMA index_info(") + ix.name + ")")) {
      cols += (cols.empty() ? "" : ",") + r[2];
    }
    EXPECT_EQ(cols, ix.columns);
    const std::string sql =
        db.value(std::string("SELECT sql FROM sqlite_master WHERE name = '") + ix.name + "'");
    const auto where = sql.find(" WHERE ");
    // The 7 skips the length of " WHERE ". SQLite keeps the statement's text, so the condition
    // must match the script to the letter, spaces included.
    EXPECT_EQ(where == std::string::npos ? "" : sql.substr(where + 7), ix.where);
  }
  EXPECT_NE(
      db.value("SELECT sql FROM sqlite_master WHERE name = 'positions_last'").find("seq DESC"),
      std::string::npos);
  EXPECT_NE(db.value("SELECT sql FROM sqlite_master WHERE name = 'sessions_engine_started'")
                .find("started_ns DESC"),
            std::string::npos);
  // The two defaults the writer relies on.
  EXPECT_EQ(db.value("SELECT dflt_value FROM pragma_table_info('fills') WHERE name = 'exch_ns'"),
            "0");
  EXPECT_EQ(db.value("SELECT dflt_value FROM pragma_table_info('sessions') WHERE name = "
                     "'clean_shutdown'"),
            "0");
}

TEST_F(SchemaTest, ReopeningAtTheBuildVersionRunsNoMigration) {
  // The first backend is destroyed at once, so the file is complete and closed before its version
  // row is edited.
  test::open_backend(path).reset();
  Db db(path);
  // The 77 is a marker. The first open stored 0, so a migration that wrote the version row again
  // would replace it.
  db.exec("UPDATE schema_version SET applied_ns = 77");
  auto backend = test::open_backend(path);
  EXPECT_EQ(db.rows("SELECT version, applied_ns FROM schema_version"), (test::Rows{{"9", "77"}}));
}

TEST_F(SchemaTest, VersionThreeFileMigratesToNineKeepingItsRows) {
  make_fixture(path, 3);
  {
    Db db(path);
    EXPECT_EQ(db.value("SELECT version FROM schema_version"), "3");
    db.exec(
        "INSERT INTO sessions (session_id, engine, strategy, session_epoch, started_ns, "
        "started_day, version, build, config_hash, dry_run, pnl_carry_raw) VALUES (5, 'mm1', "
        "'grid', 1, 10, '1970-01-01', '0.5.0', 'b', '00', 0, 0)");
    // There is no column list, so the 17 values must match version 3 exactly. The ninth, 3, is
    // realized_raw, which is read back after the migration.
    db.exec(
        "INSERT INTO positions VALUES (5, 1, 10, '1970-01-01', 0, 'BTC', 1, 2, 3, 4, 5, 6, 7, "
        "8, 9, 10, 11)");
    db.exec(
        "INSERT INTO pnl_daily VALUES (5, '1970-01-01', 0, 'BTC', 'USDT', 1, 2, 3, 4, 5, 6, "
        "7)");
    db.exec("INSERT INTO session_venues VALUES (5, 0, 'binance')");
  }
  auto backend = test::open_backend(path);
  Db db(path, true);
  EXPECT_EQ(db.value("SELECT version FROM schema_version"), "9");
  // Columns added to sessions stay NULL in old rows, so a value never recorded is not mistaken for
  // zero.
  EXPECT_EQ(db.rows("SELECT engine, funding_raw, param_refreshes FROM sessions"),
            (test::Rows{{"mm1", "NULL", "NULL"}}));
  // In positions the added columns are NOT NULL, so the old rows have to take a default, here 0.
  EXPECT_EQ(db.rows("SELECT realized_raw, funding_raw, total_funding_raw FROM positions"),
            (test::Rows{{"3", "0", "0"}}));
  EXPECT_EQ(db.rows("SELECT realized_raw, last_ns, funding_raw FROM pnl_daily"),
            (test::Rows{{"1", "7", "0"}}));
  EXPECT_EQ(db.rows("SELECT name, replayed_seq FROM session_venues"),
            (test::Rows{{"binance", "NULL"}}));
  // The view works on the migrated row: realized 1 less fees 2 gives a net of -1.
  EXPECT_EQ(db.rows("SELECT realized_raw, funding_raw, net_raw FROM pnl_by_day"),
            (test::Rows{{"1", "0", "-1"}}));
}

TEST_F(SchemaTest, VersionTwoBackfillsDailyPnlFromTheLastSnapshotOfEachDay) {
  // The file starts at version 1, which has positions but no daily table, so the rows of pnl_daily
  // can only come from the migration.
  make_fixture(path, 1);
  {
    Db db(path);
    db.exec(
        "INSERT INTO sessions (session_id, engine, strategy, session_epoch, started_ns, "
        "started_day, version, build, config_hash, dry_run, pnl_carry_raw) VALUES (1, 'mm1', "
        "'grid', 1, 0, '2024-03-01', '0.5.0', 'b', '00', 0, 0)");
    // Only instrument 0 gets a row here. Instrument 9 has snapshots but no description, so its
    // settlement currency must come out empty and its day must not be lost.
    db.exec(
        "INSERT INTO instruments VALUES (1, 0, 0, 'BTCUSDT', 'BTC', 'USDT', 'USDT', 'Spot', "
        "0, 1, 1, 1)");
    // (seq, ts, day, instrument, realized, fees, gross, fills); several snapshots a day.
    const char* snapshots[] = {
        "1, 100, '2024-03-01', 0, 10, 1, 100, 1", "2, 200, '2024-03-01', 0, 30, 2, 300, 3",
        "3, 300, '2024-03-02', 0, 25, 3, 400, 4", "4, 400, '2024-03-02', 0, 50, 4, 500, 5",
        "5, 500, '2024-03-03', 0, 80, 6, 900, 9", "6, 600, '2024-03-02', 9, 7, 1, 10, 1",
    };
    for (const char* s : snapshots) {
      std::string v(s);
      // seq, ts_ns, day, instrument_id, then symbol, qty, avg, realized, unrealized, fees,
      // gross, fills, totals, carry.
      const auto parts = split(v);
      // The snapshot supplies eight values and the rest are fixed. Quantity 11 and unrealized 12
      // are the same in every row, which makes them easy to recognise in the result.
      db.exec("INSERT INTO positions VALUES (1, " + parts[0] + "," + parts[1] + "," + parts[2] +
              "," + parts[3] + ", 'SYM', 11, 0," + parts[4] + ", 12," + parts[5] + "," + parts[6] +
              "," + parts[7] + ", 0, 0, 0, 0)");
    }
  }
  auto backend = test::open_backend(path);
  Db db(path, true);
  // Snapshots hold running totals, so a day is its last snapshot less the last one of the day
  // before. Realized ends at 30, 50 and 80, which gives 30, 20 and 30; gross ends at 300, 500 and
  // 900, which gives 300, 200 and 400. Quantity, unrealized and the time are taken from the last
  // snapshot unchanged.
  EXPECT_EQ(db.rows("SELECT day, instrument_id, settlement_ccy, realized_raw, fees_raw, "
                    "gross_traded_raw, fills, unrealized_raw, qty_raw, last_ns, funding_raw "
                    "FROM pnl_daily ORDER BY instrument_id, day"),
            (test::Rows{
                {"2024-03-01", "0", "USDT", "30", "2", "300", "3", "12", "11", "200", "0"},
                {"2024-03-02", "0", "USDT", "20", "2", "200", "2", "12", "11", "400", "0"},
                {"2024-03-03", "0", "USDT", "30", "2", "400", "4", "12", "11", "500", "0"},
                {"2024-03-02", "9", "", "7", "1", "10", "1", "12", "11", "600", "0"},
            }));
  // The daily parts must add up to the last running total, so no profit is lost or counted twice
  // between days.
  EXPECT_EQ(db.value("SELECT SUM(realized_raw) FROM pnl_daily WHERE instrument_id = 0"), "80");
}

TEST_F(SchemaTest, NewerFileIsRefusedAndLeftByteForByte) {
  {
    Db db(path);
    // The version table alone is enough, since the refusal has to come before anything else in the
    // file is needed.
    db.exec(
        "CREATE TABLE schema_version (version INTEGER NOT NULL, applied_ns INTEGER NOT NULL, "
        "quovix TEXT NOT NULL); INSERT INTO schema_version VALUES (10, 0, '0.7.0')");
  }
  const std::string before = test::file_bytes(path);
  ASSERT_FALSE(before.empty());

  std::unique_ptr<Backend> backend;
  // The backend is made and opened by hand because the test needs the error that open() returns.
  make_sqlite_backend(backend);
  ConfigTextMap storage;
  const StoreResult r = backend->open(test::options_for(path, storage));
  EXPECT_EQ(r.error,
            "the store was written by a newer Quovix (schema version 10, this build knows 9): "
            "upgrade Quovix or point [storage] path at another file");
  // The backend goes away before the bytes are compared, so a write made on closing would be
  // noticed too.
  backend.reset();
  EXPECT_EQ(test::file_bytes(path), before);
  // Switching to write-ahead logging changes the file header, so the version has to be checked
  // before the journal mode is set.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST_F(SchemaTest, FailedMigrationStaysAtThePreviousVersionAndIsRetried) {
  make_fixture(path, 3);
  {
    Db db(path);
    db.exec("ALTER TABLE sessions ADD COLUMN funding_raw INTEGER");  // version 4 adds it late
  }
  std::unique_ptr<Backend> backend;
  make_sqlite_backend(backend);
  ConfigTextMap storage;
  const StoreResult r = backend->open(test::options_for(path, storage));
  // The message names the version that was being reached, 4, while the file still says 3.
  EXPECT_EQ(r.error, "schema migration to version 4 failed: duplicate column name: funding_raw");
  backend.reset();
  {
    Db db(path);
    EXPECT_EQ(db.value("SELECT version FROM schema_version"), "3");
    // Version 4's earlier statements were rolled back with it.
    EXPECT_EQ(db.columns("positions").size(), 17u);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'funding'"), "0");
    // Removing the column clears the conflict, so the next open can run version 4 again and go on
    // to 9.
    db.exec("ALTER TABLE sessions DROP COLUMN funding_raw");
  }
  auto again = test::open_backend(path);
  Db db(path, true);
  EXPECT_EQ(db.value("SELECT version FROM schema_version"), "9");
}

TEST_F(SchemaTest, OpenFailures) {
  std::unique_ptr<Backend> backend;
  make_sqlite_backend(backend);
  ConfigTextMap storage;
  // A directory is not a database file.
  StoreResult r = backend->open(test::options_for(dir.path, storage));
  EXPECT_EQ(r.error, "open " + dir.path + ": unable to open database file");
  // Before an open, and after a failed one, writes and the end are no-ops.
  backend->begin();
  backend->insert_fill(test::fill_record(1, "E1"));
  backend->commit();
  // Ending a session without an open store succeeds, and the counters below stay at 0: the dropped
  // fill counts neither as an error nor as a written row.
  EXPECT_TRUE(backend->end_session(SessionEnd{}).ok());
  EXPECT_EQ(backend->errors(), 0u);
  EXPECT_EQ(backend->rows_written(), 0u);
}

TEST_F(SchemaTest, MissingDirectoriesAreCreated) {
  // Neither a nor a/b exists yet. SQLite creates a missing file but not its directories, so the
  // backend has to make them first.
  const std::string deep = dir.file("a/b/c.db");
  auto backend = test::open_backend(deep);
  EXPECT_TRUE(std::filesystem::exists(deep));
}

TEST(StorePath, PathKeyOrEngineFile) {
  struct Case {
    const char* path;  // null: no key
    const char* name;
    const char* dir;
    const char* want;
  };
  // A path that is not empty wins and is used as it stands, so "rel/x.db" is not placed under the
  // directory. An empty path counts as no key, an empty name becomes quovix and an empty directory
  // becomes the current one.
  const Case cases[] = {
      {nullptr, "mm1", "runs", "runs/mm1.db"},
      {"", "mm1", "runs", "runs/mm1.db"},
      {nullptr, "", "", "./quovix.db"},
      {nullptr, "quovix", "runs", "runs/quovix.db"},
      {"/data/x.db", "mm1", "runs", "/data/x.db"},
      {"rel/x.db", "", "", "rel/x.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ConfigTextMap storage;
    // A null path leaves the key out of the map, which is a different case from a key with empty
    // text.
    if (c.path != nullptr) storage["path"] = c.path;
    OpenOptions o;
    o.storage = &storage;
    o.name = c.name;
    o.dir = c.dir;
    EXPECT_EQ(store_path(o), c.want);
  }
  // No storage map is set at all here, and the path is still built from the directory and the
  // name.
  OpenOptions none;
  none.name = "e";
  none.dir = "d";
  EXPECT_EQ(store_path(none), "d/e.db");
}

TEST(Migrations, NineAscendingScripts) {
  const auto m = migrations();
  ASSERT_EQ(m.size(), 9u);
  for (uint32_t i = 0; i < m.size(); ++i) {
    // Versions run from 1 without gaps, so the script at index i takes a file from version i to i
    // + 1.
    EXPECT_EQ(m[i].version, i + 1);
    // The stored length must count the text up to its terminating zero and not include it.
    EXPECT_EQ(m[i].length, std::string(m[i].sql).size());
  }
}

}  // namespace
}  // namespace quovix::store
