// The migration scripts. Column order matters: several write statements insert without
// a column list, and a column added later is appended by ALTER TABLE.

#include "quovix/store/store_schema.hpp"

#include <sqlite3.h>

#include <string>

#include "quovix/core/build_version.hpp"
#include "quovix/store/sql_helpers.hpp"

namespace quovix::store {
namespace {

// The base layout for an empty store. The CREATE statements carry no IF NOT EXISTS, so a second
// run would fail; apply_migrations prevents that by comparing version numbers. Columns filled in
// at a session's end, such as stopped_ns and exit_code, may be NULL, and clean_shutdown stays 0
// unless a write sets it. SQLite enforces the REFERENCES clauses only on connections that turn
// foreign keys on. The unique index fills_exec leaves out empty exec_id values, so many fills
// without an id can share a session.
constexpr char kVersion1[] = R"sql(
CREATE TABLE sessions (
  session_id INTEGER PRIMARY KEY,
  engine TEXT NOT NULL,
  strategy TEXT NOT NULL,
  session_epoch INTEGER NOT NULL,
  started_ns INTEGER NOT NULL,
  started_day TEXT NOT NULL,
  stopped_ns INTEGER,
  version TEXT NOT NULL,
  build TEXT NOT NULL,
  config_hash TEXT NOT NULL,
  config_toml TEXT,
  host TEXT,
  pid INTEGER,
  dry_run INTEGER NOT NULL,
  pnl_carry_raw INTEGER NOT NULL,
  clean_shutdown INTEGER NOT NULL DEFAULT 0,
  exit_code INTEGER,
  kill_reason TEXT,
  kill_latched INTEGER,
  journal_complete INTEGER,
  journal_bytes INTEGER,
  events INTEGER,
  orders_sent INTEGER,
  cancels_sent INTEGER,
  replaces_sent INTEGER,
  fills INTEGER,
  risk_rejects INTEGER,
  venue_rejects INTEGER,
  records_dropped INTEGER,
  realized_raw INTEGER,
  unrealized_raw INTEGER,
  fees_raw INTEGER
);
CREATE INDEX sessions_engine_started ON sessions (engine, started_ns DESC);
CREATE TABLE session_journals (
  session_id INTEGER NOT NULL REFERENCES sessions(session_id),
  part INTEGER NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY (session_id, part)
);
CREATE TABLE instruments (
  session_id INTEGER NOT NULL REFERENCES sessions(session_id),
  instrument_id INTEGER NOT NULL,
  venue_id INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  base TEXT NOT NULL,
  quote TEXT NOT NULL,
  settlement_ccy TEXT NOT NULL,
  asset_class TEXT NOT NULL,
  inverse INTEGER NOT NULL,
  tick_raw INTEGER NOT NULL,
  lot_raw INTEGER NOT NULL,
  multiplier_raw INTEGER NOT NULL,
  PRIMARY KEY (session_id, instrument_id)
);
CREATE TABLE fills (
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  ts_ns INTEGER NOT NULL,
  day TEXT NOT NULL,
  instrument_id INTEGER NOT NULL,
  venue_id INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  cl_ord_id TEXT NOT NULL,
  venue_order_id TEXT NOT NULL,
  exec_id TEXT NOT NULL,
  side TEXT NOT NULL,
  liquidity TEXT NOT NULL,
  price_raw INTEGER NOT NULL,
  qty_raw INTEGER NOT NULL,
  booked_qty_raw INTEGER NOT NULL,
  cum_qty_raw INTEGER NOT NULL,
  leaves_qty_raw INTEGER NOT NULL,
  fee_raw INTEGER NOT NULL,
  fee_amount_raw INTEGER NOT NULL,
  fee_asset TEXT NOT NULL,
  position_qty_raw INTEGER NOT NULL,
  position_avg_px_raw INTEGER NOT NULL,
  position_realized_raw INTEGER NOT NULL,
  position_fees_raw INTEGER NOT NULL,
  synthetic INTEGER NOT NULL,
  late INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq)
);
CREATE INDEX fills_day ON fills (day, symbol);
CREATE INDEX fills_order ON fills (session_id, cl_ord_id);
CREATE UNIQUE INDEX fills_exec ON fills (session_id, exec_id) WHERE exec_id <> '';
CREATE TABLE orders (
  session_id INTEGER NOT NULL,
  cl_ord_id TEXT NOT NULL,
  instrument_id INTEGER NOT NULL,
  venue_id INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  venue_order_id TEXT NOT NULL,
  side TEXT NOT NULL,
  type TEXT NOT NULL,
  tif TEXT NOT NULL,
  price_raw INTEGER NOT NULL,
  qty_raw INTEGER NOT NULL,
  cum_qty_raw INTEGER NOT NULL,
  state TEXT NOT NULL,
  reject_reason TEXT NOT NULL,
  terminal INTEGER NOT NULL,
  user_tag INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  created_ns INTEGER NOT NULL,
  updated_ns INTEGER NOT NULL,
  day TEXT NOT NULL,
  updates INTEGER NOT NULL,
  PRIMARY KEY (session_id, cl_ord_id)
);
CREATE INDEX orders_open ON orders (session_id, terminal);
CREATE INDEX orders_day ON orders (day, symbol);
CREATE TABLE positions (
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  ts_ns INTEGER NOT NULL,
  day TEXT NOT NULL,
  instrument_id INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  qty_raw INTEGER NOT NULL,
  avg_px_raw INTEGER NOT NULL,
  realized_raw INTEGER NOT NULL,
  unrealized_raw INTEGER NOT NULL,
  fees_raw INTEGER NOT NULL,
  gross_traded_raw INTEGER NOT NULL,
  fills INTEGER NOT NULL,
  total_realized_raw INTEGER NOT NULL,
  total_unrealized_raw INTEGER NOT NULL,
  total_fees_raw INTEGER NOT NULL,
  pnl_carry_raw INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq)
);
CREATE INDEX positions_last ON positions (session_id, instrument_id, seq DESC);
CREATE TABLE kill_events (
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  ts_ns INTEGER NOT NULL,
  day TEXT NOT NULL,
  scope TEXT NOT NULL,
  venue_id INTEGER,
  reason TEXT NOT NULL,
  kill_flags INTEGER NOT NULL,
  realized_raw INTEGER NOT NULL,
  unrealized_raw INTEGER NOT NULL,
  fees_raw INTEGER NOT NULL,
  pnl_carry_raw INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq)
);
)sql";

// The backfill takes each (session, instrument, day)'s last snapshot and books the
// difference to the previous day's snapshot.
constexpr char kVersion2[] = R"sql(
CREATE TABLE pnl_daily (
  session_id INTEGER NOT NULL,
  day TEXT NOT NULL,
  instrument_id INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  settlement_ccy TEXT NOT NULL,
  realized_raw INTEGER NOT NULL DEFAULT 0,
  fees_raw INTEGER NOT NULL DEFAULT 0,
  unrealized_raw INTEGER NOT NULL DEFAULT 0,
  qty_raw INTEGER NOT NULL DEFAULT 0,
  gross_traded_raw INTEGER NOT NULL DEFAULT 0,
  fills INTEGER NOT NULL DEFAULT 0,
  last_ns INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (session_id, day, instrument_id)
);
CREATE INDEX pnl_daily_day ON pnl_daily (day);
CREATE VIEW pnl_by_day AS
  SELECT day, symbol, settlement_ccy,
         SUM(realized_raw) AS realized_raw,
         SUM(fees_raw) AS fees_raw,
         SUM(realized_raw) - SUM(fees_raw) AS net_raw,
         SUM(gross_traded_raw) AS gross_traded_raw,
         SUM(fills) AS fills
  FROM pnl_daily GROUP BY day, symbol, settlement_ccy;
CREATE VIEW pnl_by_currency AS
  SELECT day, settlement_ccy,
         SUM(realized_raw) AS realized_raw,
         SUM(fees_raw) AS fees_raw,
         SUM(realized_raw) - SUM(fees_raw) AS net_raw,
         SUM(fills) AS fills
  FROM pnl_daily GROUP BY day, settlement_ccy;
CREATE VIEW open_orders AS SELECT * FROM orders WHERE terminal = 0;
WITH last_of_day AS (
  SELECT p.* FROM positions p
  WHERE p.seq = (SELECT MAX(q.seq) FROM positions q
                 WHERE q.session_id = p.session_id AND q.instrument_id = p.instrument_id
                   AND q.day = p.day)
), with_previous AS (
  SELECT d.*,
         LAG(d.realized_raw, 1, 0) OVER w AS prev_realized,
         LAG(d.fees_raw, 1, 0) OVER w AS prev_fees,
         LAG(d.gross_traded_raw, 1, 0) OVER w AS prev_gross,
         LAG(d.fills, 1, 0) OVER w AS prev_fills
  FROM last_of_day d
  WINDOW w AS (PARTITION BY d.session_id, d.instrument_id ORDER BY d.day)
)
INSERT INTO pnl_daily (session_id, day, instrument_id, symbol, settlement_ccy, realized_raw,
                       fees_raw, unrealized_raw, qty_raw, gross_traded_raw, fills, last_ns)
SELECT s.session_id, s.day, s.instrument_id, s.symbol,
       COALESCE((SELECT i.settlement_ccy FROM instruments i
                 WHERE i.session_id = s.session_id AND i.instrument_id = s.instrument_id), ''),
       s.realized_raw - s.prev_realized, s.fees_raw - s.prev_fees, s.unrealized_raw, s.qty_raw,
       s.gross_traded_raw - s.prev_gross, s.fills - s.prev_fills, s.ts_ns
FROM with_previous s WHERE true;
)sql";

// ADD COLUMN puts exch_ns after the columns fills already has, so an insert without a column list
// must pass it last. Rows stored before this step read 0 there. The column has to exist before the
// index that names it, which fixes the order of the first two statements.
constexpr char kVersion3[] = R"sql(
ALTER TABLE fills ADD COLUMN exch_ns INTEGER DEFAULT 0;
CREATE INDEX fills_venue_time ON fills (session_id, venue_id, exch_ns);
CREATE TABLE session_venues (
  session_id INTEGER NOT NULL,
  venue_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (session_id, venue_id)
);
)sql";

// SQLite accepts a new NOT NULL column only with a default that is not NULL, hence DEFAULT 0 on
// positions and pnl_daily. The column on sessions may be NULL, so sessions from before this step
// show no value instead of zero. SQLite cannot alter a view, so both daily views are dropped and
// created again to gain funding_raw. A funding_id that is not empty may occur once per session and
// instrument; the same id on another instrument is a separate row.
constexpr char kVersion4[] = R"sql(
CREATE TABLE funding (
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  ts_ns INTEGER NOT NULL,
  day TEXT NOT NULL,
  exch_ns INTEGER NOT NULL,
  instrument_id INTEGER NOT NULL,
  venue_id INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  funding_id TEXT NOT NULL,
  asset TEXT NOT NULL,
  amount_raw INTEGER NOT NULL,
  position_qty_raw INTEGER NOT NULL,
  position_realized_raw INTEGER NOT NULL,
  position_funding_raw INTEGER NOT NULL,
  replayed INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq)
);
CREATE INDEX funding_day ON funding (day, symbol);
CREATE INDEX funding_venue_time ON funding (session_id, venue_id, exch_ns);
CREATE UNIQUE INDEX funding_venue_id ON funding (session_id, instrument_id, funding_id)
  WHERE funding_id <> '';
ALTER TABLE positions ADD COLUMN funding_raw INTEGER NOT NULL DEFAULT 0;
ALTER TABLE positions ADD COLUMN total_funding_raw INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pnl_daily ADD COLUMN funding_raw INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN funding_raw INTEGER;
DROP VIEW pnl_by_day;
CREATE VIEW pnl_by_day AS
  SELECT day, symbol, settlement_ccy,
         SUM(realized_raw) AS realized_raw,
         SUM(funding_raw) AS funding_raw,
         SUM(fees_raw) AS fees_raw,
         SUM(realized_raw) - SUM(fees_raw) AS net_raw,
         SUM(gross_traded_raw) AS gross_traded_raw,
         SUM(fills) AS fills
  FROM pnl_daily GROUP BY day, symbol, settlement_ccy;
DROP VIEW pnl_by_currency;
CREATE VIEW pnl_by_currency AS
  SELECT day, settlement_ccy,
         SUM(realized_raw) AS realized_raw,
         SUM(funding_raw) AS funding_raw,
         SUM(fees_raw) AS fees_raw,
         SUM(realized_raw) - SUM(fees_raw) AS net_raw,
         SUM(fills) AS fills
  FROM pnl_daily GROUP BY day, settlement_ccy;
)sql";

// Widens what counts as a duplicate fill. Before, exec_id 77 could occur once in a session; now a
// buy on instrument 1 and a sell on instrument 2 may both carry 77, while a repeat on the same
// instrument and side still conflicts. The rebuild cannot fail on stored rows, since rows that
// were unique by two columns stay unique by four. The old index goes first because the name is
// reused.
constexpr char kVersion5[] = R"sql(
DROP INDEX fills_exec;
CREATE UNIQUE INDEX fills_exec ON fills (session_id, instrument_id, side, exec_id)
  WHERE exec_id <> '';
)sql";

// No default is given, so venue rows that already exist read NULL, which stays distinct from a
// stored sequence of 0. The column becomes the last one of session_venues, after name.
constexpr char kVersion6[] = R"sql(
ALTER TABLE session_venues ADD COLUMN replayed_seq INTEGER;
)sql";

// Both indexes lead with the id and leave out session_id, so a search can find an execution or
// funding id across sessions; the unique indexes start with session_id and do not serve that. They
// are not unique, because the same id may be stored under several sessions. SQLite uses a partial
// index only when the query's own condition implies that the id is not empty.
constexpr char kVersion7[] = R"sql(
CREATE INDEX fills_exec_any ON fills (exec_id, symbol, side) WHERE exec_id <> '';
CREATE INDEX funding_id_any ON funding (funding_id, symbol) WHERE funding_id <> '';
)sql";

// One row of param_updates heads the param_values rows that share its (session_id, seq). The key
// of param_values allows a name once per update, so a repeated name within one update conflicts.
// The param_history view is an inner join: an update with three values gives three rows, and an
// update with no values does not appear in it. The instrument_id and symbol of an update may be
// NULL.
constexpr char kVersion8[] = R"sql(
CREATE TABLE param_schema (
  session_id INTEGER NOT NULL,
  field INTEGER NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  PRIMARY KEY (session_id, field)
);
CREATE TABLE param_updates (
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  ts_ns INTEGER NOT NULL,
  day TEXT NOT NULL,
  instrument_id INTEGER,
  symbol TEXT,
  origin TEXT NOT NULL,
  source TEXT NOT NULL,
  publish_seq INTEGER NOT NULL,
  fields INTEGER NOT NULL,
  changed INTEGER NOT NULL,
  complete INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq)
);
CREATE INDEX param_updates_time ON param_updates (ts_ns);
CREATE TABLE param_values (
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  raw INTEGER,
  changed INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq, name)
);
CREATE INDEX param_values_name ON param_values (name, session_id, seq);
ALTER TABLE sessions ADD COLUMN param_refreshes INTEGER;
CREATE VIEW param_history AS
  SELECT u.session_id, u.seq, u.ts_ns, u.day, u.instrument_id, u.symbol, u.origin, u.source,
         u.publish_seq, v.name, v.value, v.changed
  FROM param_updates u JOIN param_values v ON v.session_id = u.session_id AND v.seq = u.seq;
)sql";

// One row can stand for several rejects through its count column, so reject_summary adds up count
// and not rows: two rows with counts 1 and 40 in the same group give 41. Use the sum in new
// queries as well. Here tokens is the one column that may be NULL, which keeps a missing value
// apart from 0.
constexpr char kVersion9[] = R"sql(
CREATE TABLE rejects (
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  ts_ns INTEGER NOT NULL,
  day TEXT NOT NULL,
  account TEXT NOT NULL,
  venue_id INTEGER NOT NULL,
  instrument_id INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  side TEXT NOT NULL,
  kind TEXT NOT NULL,
  reduces INTEGER NOT NULL,
  reduce_only INTEGER NOT NULL,
  reason TEXT NOT NULL,
  source TEXT NOT NULL,
  count INTEGER NOT NULL,
  price_raw INTEGER NOT NULL,
  qty_raw INTEGER NOT NULL,
  cl_ord_id TEXT NOT NULL,
  venue_code INTEGER NOT NULL,
  text TEXT NOT NULL,
  budget_known INTEGER NOT NULL,
  paused INTEGER NOT NULL,
  tokens INTEGER,
  token_wait_us INTEGER NOT NULL,
  orders_10s_used INTEGER NOT NULL,
  orders_10s_admits INTEGER NOT NULL,
  orders_1m_used INTEGER NOT NULL,
  orders_1m_admits INTEGER NOT NULL,
  orders_1d_used INTEGER NOT NULL,
  orders_1d_admits INTEGER NOT NULL,
  weight_used INTEGER NOT NULL,
  weight_admits INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq)
);
CREATE INDEX rejects_day ON rejects (day, account, source);
CREATE VIEW reject_summary AS
  SELECT day, account, symbol, side, reduces, reason, source, SUM(count) AS rejects
  FROM rejects GROUP BY day, account, symbol, side, reduces, reason, source;
)sql";

// The entries must stay in ascending order, because apply_migrations runs them as they stand and
// later scripts alter tables that earlier ones create. The sizeof works since the scripts are
// arrays, not pointers, and the minus 1 drops the closing zero byte. Editing a script does not
// reach stores that have already passed its version; a layout change for those needs a new entry
// at the end.
constexpr Migration kMigrations[] = {
    {1, sizeof kVersion1 - 1, kVersion1}, {2, sizeof kVersion2 - 1, kVersion2},
    {3, sizeof kVersion3 - 1, kVersion3}, {4, sizeof kVersion4 - 1, kVersion4},
    {5, sizeof kVersion5 - 1, kVersion5}, {6, sizeof kVersion6 - 1, kVersion6},
    {7, sizeof kVersion7 - 1, kVersion7}, {8, sizeof kVersion8 - 1, kVersion8},
    {9, sizeof kVersion9 - 1, kVersion9},
};
// Stops the build when a script is added without raising kSchemaVersion, or the other way round.
// It compares the count alone, so the numbers inside the entries still have to be kept right by
// hand.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion);

// IF NOT EXISTS is needed because this runs on every apply_migrations call that gets past the
// first version check, on new and existing stores alike.
constexpr char kVersionTable[] =
    "CREATE TABLE IF NOT EXISTS schema_version (  version INTEGER NOT NULL,  applied_ns "
    "INTEGER NOT NULL,  quovix TEXT NOT NULL)";

// The one row after migration n: (n, 0, the release version), bound, not formatted.
std::string record_version(sqlite3* db, uint32_t n) {
  // Clearing the table first keeps it at one row, which read_schema_version relies on, as it reads
  // the first row without any ordering. The caller has a transaction open, so the delete and the
  // insert take effect together or not at all.
  if (std::string e = exec_sql(db, "DELETE FROM schema_version"); !e.empty()) return e;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO schema_version VALUES (?, 0, ?)", -1, &st, nullptr) !=
      SQLITE_OK) {
    // A failed prepare leaves st null, and finalizing null does nothing, so the message read next
    // is still the one from the prepare.
    sqlite3_finalize(st);
    return sqlite3_errmsg(db);
  }
  sqlite3_bind_int64(st, 1, n);
  // SQLITE_STATIC makes SQLite read the text in place without a copy. The bytes must therefore
  // stay valid until the statement is finalized, which happens in this function.
  sqlite3_bind_text(st, 2, kReleaseVersion.data(), static_cast<int>(kReleaseVersion.size()),
                    SQLITE_STATIC);
  std::string error;
  // An INSERT returns no rows, so SQLITE_DONE is its success code. The message is copied into a
  // string before the finalize and the caller's ROLLBACK can replace it on the connection.
  if (sqlite3_step(st) != SQLITE_DONE) error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return error;
}

}  // namespace

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const Migration> migrations() noexcept { return kMigrations; }

// Gives 0 when the version table is missing, as in a new file, and when it has no row; any other
// failure to read it also gives 0. Since the scripts count from 1, a result of 0 makes
// apply_migrations begin with the first one.
int64_t read_schema_version(sqlite3* db) noexcept {
  sqlite3_stmt* st = nullptr;
  int64_t version = 0;
  // The step runs only if the prepare succeeded; otherwise st is null and version keeps its 0.
  if (sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    version = sqlite3_column_int64(st, 0);
  }
  // Reached on both paths. An unfinished SELECT would keep its read open on the connection while
  // the migrations run.
  sqlite3_finalize(st);
  return version;
}

// For a store at version 10 the message names 10 and this build's 9, so the user sees both sides
// of the mismatch.
std::string newer_schema_text(int64_t version) {
  return "the store was written by a newer Quovix (schema version " + std::to_string(version) +
         ", this build knows " + std::to_string(kSchemaVersion) +
         "): upgrade Quovix or point [storage] path at another file";
}

// Brings a store from its recorded version up to up_to, one transaction per script. A store at 5
// with up_to 9 skips 1 to 5 and runs 6, 7, 8 and 9; if 8 fails, the store stays at 7 and the next
// call resumes with 8. With up_to 3 nothing runs, as there is no way down. The caller must not
// hold an open transaction, because SQLite refuses a BEGIN inside another.
StoreResult apply_migrations(sqlite3* db, uint32_t up_to) {
  // A newer file is refused before anything, the version table included, is written.
  const int64_t found = read_schema_version(db);
  if (found > kSchemaVersion) return StoreResult::failure(newer_schema_text(found));
  if (std::string e = exec_sql(db, kVersionTable); !e.empty()) return StoreResult::failure(e);
  // This second read picks the scripts to run. It is checked again because another connection may
  // have upgraded the file since the first read.
  const int64_t from = read_schema_version(db);
  if (from > kSchemaVersion) return StoreResult::failure(newer_schema_text(from));
  for (const Migration& m : kMigrations) {
    if (m.version <= from || m.version > up_to) continue;
    if (std::string e = exec_sql(db, "BEGIN"); !e.empty()) return StoreResult::failure(e);
    // Table changes are transactional in SQLite, so the ROLLBACK also removes tables and columns
    // that the script made before it failed. The rollback's own result is ignored, so that the
    // caller gets the error that caused it.
    if (std::string e = exec_sql(db, m.sql); !e.empty()) {
      exec_sql(db, "ROLLBACK");
      return StoreResult::failure("schema migration to version " + std::to_string(m.version) +
                                  " failed: " + e);
    }
    // The version is written in the script's own transaction. If it were written after the COMMIT,
    // a crash in between would leave the new tables under the old number, and the next call would
    // run the script again and fail.
    if (std::string e = record_version(db, m.version); !e.empty()) {
      exec_sql(db, "ROLLBACK");
      return StoreResult::failure(e);
    }
    if (std::string e = exec_sql(db, "COMMIT"); !e.empty()) return StoreResult::failure(e);
  }
  read_schema_version(db);
  // A store that needed no script also ends here, so repeated calls are harmless to an up-to-date
  // store.
  return StoreResult::success();
}

}  // namespace quovix::store
