// SqliteBackend: the store's writing side over one SQLite connection with eighteen
// statements compiled once per open. Record writes never report to the caller: a failed
// statement is counted, the first failure logged, the latest kept, and every row that
// does not reach the file is counted as lost, so a session that lost rows never passes as
// clean. Set-up and end calls return their first failure as text.

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "quovix/core/ids.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/core/store_backend_registry.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/store/backend.hpp"
#include "quovix/store/reader.hpp"
#include "quovix/store/sql_helpers.hpp"
#include "quovix/store/store_schema.hpp"

namespace quovix::store {
namespace {

enum Statement : int {
  kSession,
  kSessionEnd,
  kJournal,
  kInstrument,
  kFill,
  kVenue,
  kVenueReplayed,
  kOrder,
  kReplacedOrder,
  kEndedOrder,
  kPosition,
  kKillEvent,
  kParamSchema,
  kParamUpdate,
  kParamValue,
  kReject,
  kFunding,
  kPnlDaily,
  // A real execution taking over the status estimates of its order (see settle_estimate).
  kEstimateMove,
  kEstimateTake,
  // Closing the open orders of earlier sessions that never wrote their end row (see
  // note_listed_order).
  kCloseCandidates,
  kCloseFilledQty,
  kCloseOrder,
  kCloseSessionMark,
  kCloseVenueOrderId,
  kStatementCount,
};

struct StatementText {
  const char* sql;
  bool or_ignore;  // a completed run may have stored nothing
};

constexpr StatementText kStatements[kStatementCount] = {
    {"INSERT OR REPLACE INTO sessions (session_id, engine, strategy, session_epoch, "
     "started_ns, started_day, version, build, config_hash, config_toml, host, pid, dry_run, "
     "pnl_carry_raw) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
     false},
    {"UPDATE sessions SET stopped_ns=?, clean_shutdown=?, exit_code=?, kill_reason=?, "
     "kill_latched=?, journal_complete=?, journal_bytes=?, events=?, orders_sent=?, "
     "cancels_sent=?, replaces_sent=?, fills=?, risk_rejects=?, venue_rejects=?, "
     "records_dropped=?, realized_raw=?, unrealized_raw=?, fees_raw=?, funding_raw=?, "
     "param_refreshes=? WHERE session_id=?",
     false},
    {"INSERT OR REPLACE INTO session_journals VALUES (?,?,?)", false},
    {"INSERT OR REPLACE INTO instruments VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", false},
    {"INSERT OR IGNORE INTO fills VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
     true},
    {"INSERT OR REPLACE INTO session_venues (session_id, venue_id, name, replayed_seq) VALUES "
     "(?,?,?,0)",
     false},
    {"UPDATE session_venues SET replayed_seq=? WHERE session_id=? AND venue_id=?", false},
    {"INSERT INTO orders (session_id, cl_ord_id, instrument_id, venue_id, symbol, "
     "venue_order_id, side, type, tif, price_raw, qty_raw, cum_qty_raw, state, reject_reason, "
     "terminal, user_tag, flags, created_ns, updated_ns, day, updates) VALUES "
     "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1) ON CONFLICT(session_id, cl_ord_id) DO UPDATE "
     "SET venue_order_id=excluded.venue_order_id, price_raw=excluded.price_raw, "
     "qty_raw=excluded.qty_raw, cum_qty_raw=excluded.cum_qty_raw, state=excluded.state, "
     "reject_reason=excluded.reject_reason, terminal=excluded.terminal, "
     "updated_ns=excluded.updated_ns, updates=orders.updates+1",
     false},
    {"UPDATE orders SET state='Replaced', terminal=1, updated_ns=?, updates=orders.updates+1 "
     "WHERE session_id=? AND cl_ord_id=?",
     false},
    {"UPDATE orders SET cum_qty_raw=?, state=?, terminal=1, updated_ns=?, "
     "updates=orders.updates+1 WHERE session_id=? AND cl_ord_id=?",
     false},
    {"INSERT OR IGNORE INTO positions VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", true},
    {"INSERT OR IGNORE INTO kill_events VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", true},
    {"INSERT OR REPLACE INTO param_schema VALUES (?,?,?,?)", false},
    {"INSERT OR IGNORE INTO param_updates VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", true},
    {"INSERT OR IGNORE INTO param_values VALUES (?,?,?,?,?,?)", true},
    {"INSERT OR IGNORE INTO rejects VALUES "
     "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
     true},
    {"INSERT OR IGNORE INTO funding VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", true},
    {"INSERT INTO pnl_daily (session_id, day, instrument_id, symbol, settlement_ccy, "
     "realized_raw, fees_raw, unrealized_raw, qty_raw, gross_traded_raw, fills, last_ns, "
     "funding_raw) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(session_id, day, "
     "instrument_id) DO UPDATE SET realized_raw=pnl_daily.realized_raw+excluded.realized_raw, "
     "fees_raw=pnl_daily.fees_raw+excluded.fees_raw, "
     "gross_traded_raw=pnl_daily.gross_traded_raw+excluded.gross_traded_raw, "
     "fills=pnl_daily.fills+excluded.fills, "
     "funding_raw=pnl_daily.funding_raw+excluded.funding_raw, "
     "unrealized_raw=excluded.unrealized_raw, qty_raw=excluded.qty_raw, "
     "last_ns=excluded.last_ns",
     false},
    // ?1 session, ?2 instrument, ?3 order, ?4 the estimate replaced, ?5 the execution's row.
    // The order's estimates still booked, oldest first, give up to ?4 between them.
    {"UPDATE fills SET booked_qty_raw = booked_qty_raw + (SELECT MIN(?4, COALESCE("
     "SUM(booked_qty_raw), 0)) FROM fills WHERE session_id = ?1 AND instrument_id = ?2 AND "
     "cl_ord_id = ?3 AND synthetic = 1 AND booked_qty_raw > 0 AND seq < ?5) WHERE session_id = "
     "?1 AND seq = ?5",
     true},
    {"UPDATE fills SET booked_qty_raw = fills.booked_qty_raw - t.take, synthetic = CASE WHEN "
     "fills.booked_qty_raw - t.take <= 0 THEN 2 ELSE 1 END FROM (SELECT seq, MIN(booked_qty_raw, "
     "MAX(0, ?4 - (SUM(booked_qty_raw) OVER (ORDER BY seq) - booked_qty_raw))) AS take FROM "
     "fills WHERE session_id = ?1 AND instrument_id = ?2 AND cl_ord_id = ?3 AND synthetic = 1 "
     "AND booked_qty_raw > 0 AND seq < ?5) t WHERE fills.session_id = ?1 AND fills.seq = t.seq "
     "AND t.take > 0",
     true},
    {"SELECT o.session_id, o.cl_ord_id, o.venue_order_id, o.symbol, o.qty_raw, o.cum_qty_raw, "
     "o.venue_id, COALESCE(v.name, ''), s.started_ns FROM orders o JOIN sessions s ON "
     "s.session_id = o.session_id LEFT JOIN session_venues v ON v.session_id = o.session_id AND "
     "v.venue_id = o.venue_id WHERE s.engine = ?1 AND s.session_id <> ?2 AND (s.stopped_ns IS "
     "NULL OR s.clean_shutdown = 0) AND o.terminal = 0",
     false},
    // One quantity per execution, whichever sessions booked it; the replay books a dead
    // order's executions by venue order id only. A status estimate counts what it still
    // books (nothing once an execution superseded it). An order the venue never named (sent,
    // never acknowledged) is matched by its client id alone.
    {"SELECT COALESCE(SUM(q), 0) FROM (SELECT CASE WHEN f.exec_id = '' THEN 's' || "
     "f.session_id || ':' || f.seq ELSE f.exec_id END AS k, MAX(CASE WHEN f.synthetic <> 0 "
     "THEN f.booked_qty_raw ELSE f.qty_raw END) AS q FROM fills f "
     "JOIN sessions s ON s.session_id = f.session_id WHERE s.engine = ?1 AND s.started_ns >= ?2 "
     "AND f.symbol = ?3 AND (f.cl_ord_id = ?4 OR (?5 <> '' AND f.venue_order_id = ?5)) "
     "GROUP BY k)",
     false},
    {"UPDATE orders SET state = ?1, cum_qty_raw = ?2, terminal = 1, updated_ns = ?3, updates = "
     "updates + 1 WHERE session_id = ?4 AND cl_ord_id = ?5 AND terminal = 0",
     false},
    {"UPDATE sessions SET clean_shutdown = 0 WHERE engine = ?1 AND session_id <> ?2 AND "
     "stopped_ns IS NULL AND clean_shutdown IS NOT 0",
     false},
    {"SELECT o.venue_order_id FROM orders o JOIN sessions s ON s.session_id = o.session_id "
     "WHERE s.engine = ?1 AND o.cl_ord_id = ?2 AND o.venue_order_id <> '' LIMIT 1",
     false},
};

// Listed rows kept per session; beyond it no listing is trusted to be complete.
constexpr std::size_t kListedRows = 4096;
constexpr uint8_t kAllVenues = 255;

constexpr uint32_t kTableInstruments = 256;
constexpr uint32_t kAllInstruments = 0xFFFFFFFFu;

// ---- Column texts of the record codes.
std::string_view side_text(uint8_t side) noexcept { return side == 0 ? "Buy" : "Sell"; }

template <std::size_t N>
std::string_view pick(const std::string_view (&names)[N], uint8_t code) noexcept {
  return code < N ? names[code] : std::string_view("?");
}

constexpr std::string_view kLiquidity[] = {"Unknown", "Maker", "Taker"};
constexpr std::string_view kFeeAsset[] = {"quote", "base", "other"};
constexpr std::string_view kOrderType[] = {"Limit", "Market", "PostOnly"};
constexpr std::string_view kTif[] = {"GTC", "IOC", "FOK", "DAY"};
constexpr std::string_view kOrderState[] = {"PendingNew",    "Live",           "PartiallyFilled",
                                            "PendingCancel", "PendingReplace", "Filled",
                                            "Canceled",      "Rejected",       "Expired"};
constexpr std::string_view kAssetClass[] = {"Spot",   "Perpetual", "Future",
                                            "Option", "Fx",        "Equity"};
constexpr std::string_view kParamType[] = {"int", "double", "bool", "decimal", "bps", "ms"};
constexpr std::string_view kRejectSource[] = {"risk",
                                              "risk_bucket",
                                              "account_paused",
                                              "account_orders_10s",
                                              "account_orders_1m",
                                              "account_orders_1d",
                                              "venue_local",
                                              "venue"};

constexpr uint8_t kOrderRejected = 7;
constexpr uint8_t kOrderLastOpenState = 4;

// A text field read with the length stored beside it, never past the field.
std::string_view field_text(const char* data, uint8_t len, std::size_t size) noexcept {
  return {data, len <= size ? len : size};
}

// Binds the placeholders of one statement in order. Texts are copied by SQLite, and an
// empty text is bound as '' (never NULL: most text columns are NOT NULL).
struct Binder {
  sqlite3_stmt* st;
  int at = 0;

  Binder& i64(int64_t v) noexcept {
    sqlite3_bind_int64(st, ++at, v);
    return *this;
  }
  Binder& u64(uint64_t v) noexcept { return i64(static_cast<int64_t>(v)); }
  Binder& text(std::string_view s) noexcept {
    sqlite3_bind_text(st, ++at, s.empty() ? "" : s.data(), static_cast<int>(s.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Binder& null() noexcept {
    sqlite3_bind_null(st, ++at);
    return *this;
  }
};

// One instrument's row of the 256-entry tables.
struct InstrumentEntry {
  char symbol[20];
  uint8_t symbol_len;
  char settlement[8];
  uint8_t settlement_len;
  uint8_t venue;
  bool present;  // an instrument of this session
  int64_t realized;
  int64_t fees;
  int64_t gross_traded;
  int64_t fills;
  int64_t funding;

  std::string_view symbol_view() const noexcept { return {symbol, symbol_len}; }
  std::string_view settlement_view() const noexcept { return {settlement, settlement_len}; }
};

// A last parameter value; an entry is cleared rather than erased, so a steady stream of
// updates over the same keys allocates nothing.
struct LastValue {
  uint64_t raw = 0;
  bool present = false;
};

constexpr uint64_t param_key(uint32_t instrument, uint16_t field) noexcept {
  return (uint64_t{instrument} << 16) | field;
}

class SqliteBackend final : public Backend {
 public:
  SqliteBackend() = default;
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;
  ~SqliteBackend() override {
    if (db_ == nullptr) return;
    if (in_batch_) commit();
    release_statements();
    sqlite3_close_v2(db_);
  }

  std::string_view name() const noexcept override { return "sqlite"; }

  StoreResult open(const OpenOptions& options) override;
  StoreResult begin_session(const SessionRow& row) override;
  StoreResult insert_instruments(uint64_t session_id, const Instrument* records,
                                 std::size_t count) override;

  void begin() noexcept override;
  void insert_fill(const FillRecord& r) noexcept override;
  void upsert_order(const OrderRecord& r) noexcept override;
  void insert_position(const PositionRecord& r) noexcept override;
  void insert_kill_event(const KillEventRecord& r) noexcept override;
  void insert_funding(const FundingRecord& r) noexcept override;
  void mark_venue_replayed(const VenueReplayedRecord& r) noexcept override;
  void insert_param_update(const ParamUpdateRecord& r) noexcept override;
  void insert_reject(const RejectRecord& r) noexcept override;
  void note_listed_order(const ListedOrderRecord& r) noexcept override;
  void commit() noexcept override;

  StoreResult end_session(const SessionEnd& end) override;
  void close() noexcept override;

  uint64_t rows_written() const noexcept override { return rows_written_; }
  uint64_t errors() const noexcept override { return errors_; }
  uint64_t rows_lost() const noexcept override { return rows_lost_; }
  const std::string& last_error() const noexcept override { return last_error_; }

  sqlite3* connection() const noexcept { return db_; }

 private:
  sqlite3_stmt* fresh(Statement s) noexcept {
    sqlite3_reset(st_[s]);
    return st_[s];
  }
  void record_failure(std::string message) noexcept;
  void settle_estimate(const FillRecord& r, std::string_view cl) noexcept;
  void step(Statement s, const char* label) noexcept;
  // Runs a set-up statement; empty on success, else label + ": " + SQLite's message.
  std::string run_once(Statement s, const char* label);
  void release_statements() noexcept {
    for (sqlite3_stmt*& st : st_) {
      sqlite3_finalize(st);
      st = nullptr;
    }
    ready_ = false;
  }
  std::string_view symbol_of(uint32_t instrument) const noexcept {
    return instrument < kTableInstruments ? instruments_[instrument].symbol_view()
                                          : std::string_view();
  }
  void reset_instruments() noexcept { std::memset(instruments_, 0, sizeof instruments_); }
  void clear_field(uint16_t field) noexcept {
    for (auto& [key, value] : last_values_) {
      if ((key & 0xFFFF) == field) value.present = false;
    }
  }
  const LastValue* last_value(uint64_t key) const noexcept {
    const auto it = last_values_.find(key);
    return it != last_values_.end() && it->second.present ? &it->second : nullptr;
  }

  sqlite3* db_ = nullptr;
  std::string path_;
  bool ready_ = false;  // connected and every statement compiled
  bool in_batch_ = false;
  uint64_t rows_written_ = 0;
  uint64_t errors_ = 0;
  uint64_t rows_lost_ = 0;
  uint64_t batch_rows_ = 0;  // rows written since the open batch began
  std::string last_error_;
  sqlite3_stmt* st_[kStatementCount] = {};
  InstrumentEntry instruments_[kTableInstruments] = {};
  std::vector<std::string> venues_;
  std::vector<std::string> param_names_;
  std::vector<uint8_t> param_types_;
  std::unordered_map<uint64_t, LastValue> last_values_;
  uint64_t param_refreshes_ = 0;

  // One order row of a venue listing.
  struct ListedOrder {
    uint8_t venue;
    ClientOrderIdText cl;
    char venue_order_id[40];
    uint8_t venue_order_id_len;
    std::string_view venue_order_id_view() const noexcept {
      return {venue_order_id, venue_order_id_len};
    }
  };
  bool listed_here(uint8_t venue, std::string_view cl, std::string_view venue_order_id) const;
  // Whether this session lists and replays the symbol on the venue of that index: only
  // its own instruments are asked for, so only their orders can be told gone.
  bool covered_here(uint32_t venue, std::string_view symbol) const noexcept;
  // The index this session gives a venue an earlier session named, or by_index where it
  // named none; kAllVenues when this session has no such venue.
  uint32_t venue_index_of(std::string_view name, int64_t by_index) const noexcept;
  // Closes the open orders of earlier sessions that did not end clean (crashed, or an end
  // row with clean_shutdown 0) on the venue that the listing leaves out, of the symbols
  // this session lists and replays there (the others are named, once per session), or
  // with only, that one order (whose cancel the venue confirmed).
  void close_unlisted(uint8_t venue, int64_t now, const ListedOrder* only = nullptr);
  std::string engine_;
  uint64_t session_id_ = 0;
  std::vector<ListedOrder> listed_;  // reserved at open: rows are added without allocating
  uint64_t listed_rows_ = 0;         // rows received this session
  bool listed_overflow_ = false;
  bool uncovered_warned_[256] = {};  // per venue index: its uncovered orders were named
};

// ---- Counting.

void SqliteBackend::record_failure(std::string message) noexcept {
  ++errors_;
  if (errors_ == 1) QUOVIX_LOG_ERROR("store: {}", message);
  last_error_ = std::move(message);
}

void SqliteBackend::step(Statement s, const char* label) noexcept {
  sqlite3_stmt* st = st_[s];
  if (sqlite3_step(st) == SQLITE_DONE) {
    if (!kStatements[s].or_ignore || sqlite3_changes(db_) > 0) {
      ++rows_written_;
      ++batch_rows_;
    }
    sqlite3_reset(st);
    return;
  }
  // Every other result loses the row, a constraint that OR IGNORE does not cover (NOT
  // NULL of an upsert, a foreign key) included.
  record_failure(sqlite_error_text(db_, label));
  sqlite3_reset(st);
  ++rows_lost_;
  // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction
  // back: the batch's earlier rows are gone too.
  if (in_batch_ && sqlite3_get_autocommit(db_) != 0) {
    rows_lost_ += batch_rows_;
    batch_rows_ = 0;
    in_batch_ = false;
  }
}

std::string SqliteBackend::run_once(Statement s, const char* label) {
  sqlite3_stmt* st = st_[s];
  std::string error;
  if (sqlite3_step(st) != SQLITE_DONE) error = sqlite_error_text(db_, label);
  sqlite3_reset(st);
  return error;
}

// ---- Open.

StoreResult SqliteBackend::open(const OpenOptions& options) {
  if (db_ != nullptr) close();
  path_ = store_path(options);
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;  // the open below reports what is wrong
    std::filesystem::create_directories(parent, ignored);
  }
  const int rc =
      sqlite3_open_v2(path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string error =
        db_ == nullptr ? "cannot open " + path_ : sqlite_error_text(db_, "open " + path_);
    close();
    return StoreResult::failure(std::move(error));
  }
  sqlite3_busy_timeout(db_, 5000);
  // A file of a newer build is refused before the settings below convert it to WAL.
  if (const int64_t v = read_schema_version(db_); v > kSchemaVersion) {
    return StoreResult::failure(newer_schema_text(v));
  }
  if (std::string e = exec_sql(db_,
                               "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;"
                               "PRAGMA foreign_keys=ON;PRAGMA wal_autocheckpoint=256");
      !e.empty()) {
    return StoreResult::failure(std::move(e));
  }
  if (StoreResult r = apply_migrations(db_, kSchemaVersion); !r.ok()) return r;
  release_statements();
  for (int s = 0; s < kStatementCount; ++s) {
    if (sqlite3_prepare_v3(db_, kStatements[s].sql, -1, SQLITE_PREPARE_PERSISTENT, &st_[s],
                           nullptr) != SQLITE_OK) {
      std::string error = sqlite_error_text(db_, std::string("prepare: ") + kStatements[s].sql);
      release_statements();
      return StoreResult::failure(std::move(error));
    }
  }
  listed_.clear();
  listed_.reserve(kListedRows);
  listed_rows_ = 0;
  listed_overflow_ = false;
  ready_ = true;
  return StoreResult::success();
}

// ---- Session set-up.

StoreResult SqliteBackend::begin_session(const SessionRow& row) {
  if (!ready_) return StoreResult::success();
  engine_ = row.engine;
  session_id_ = row.session_id;
  listed_.clear();
  listed_rows_ = 0;
  listed_overflow_ = false;
  std::memset(uncovered_warned_, 0, sizeof uncovered_warned_);
  char day[10];
  utc_day_to(row.started_ns, day);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(row.config_hash));
  Binder(fresh(kSession))
      .u64(row.session_id)
      .text(row.engine)
      .text(row.strategy)
      .i64(row.session_epoch)
      .i64(row.started_ns)
      .text({day, 10})
      .text(row.version)
      .text(row.build)
      .text({hash, 16})
      .text(row.config_toml)
      .text(row.host)
      .i64(row.pid)
      .i64(row.dry_run ? 1 : 0)
      .i64(row.pnl_carry_raw);
  if (std::string e = run_once(kSession, "insert session"); !e.empty()) {
    return StoreResult::failure(std::move(e));
  }
  if (!row.journal_path.empty()) {
    Binder(fresh(kJournal)).u64(row.session_id).i64(0).text(row.journal_path);
    if (std::string e = run_once(kJournal, "insert journal"); !e.empty()) {
      return StoreResult::failure(std::move(e));
    }
  }
  venues_ = row.venues;
  for (std::size_t j = 0; j < venues_.size(); ++j) {
    Binder(fresh(kVenue)).u64(row.session_id).i64(static_cast<int64_t>(j)).text(venues_[j]);
    if (std::string e = run_once(kVenue, "insert venue"); !e.empty()) {
      return StoreResult::failure(std::move(e));
    }
  }
  param_names_.clear();
  param_types_.clear();
  last_values_.clear();
  param_refreshes_ = 0;
  if (row.param_schema.empty() && row.param_values.empty()) return StoreResult::success();

  if (std::string e = exec_sql(db_, "BEGIN"); !e.empty()) return StoreResult::failure(e);
  for (std::size_t j = 0; j < row.param_schema.size(); ++j) {
    const ParamSchemaEntry& p = row.param_schema[j];
    param_names_.push_back(p.name);
    param_types_.push_back(p.type);
    Binder(fresh(kParamSchema))
        .u64(row.session_id)
        .i64(static_cast<int64_t>(j))
        .text(p.name)
        .text(pick(kParamType, p.type));
    step(kParamSchema, "insert parameter table");
  }
  const auto nvalues = static_cast<int64_t>(row.param_values.size());
  Binder(fresh(kParamUpdate))
      .u64(row.session_id)
      .i64(0)
      .i64(row.started_ns)
      .text({day, 10})
      .null()
      .null()
      .text("initial")
      .text("")
      .i64(0)
      .i64(nvalues)
      .i64(nvalues)
      .i64(row.params_complete ? 1 : 0);
  step(kParamUpdate, "insert starting parameters");
  last_values_.reserve(param_names_.size() * 4 + 16);
  for (const ParamValueEntry& v : row.param_values) {
    Binder b(fresh(kParamValue));
    b.u64(row.session_id).i64(0).text(v.name).text(v.value);
    if (v.has_raw) {
      b.u64(v.raw);
    } else {
      b.null();
    }
    b.i64(1);
    step(kParamValue, "insert parameter value");
    std::size_t field = 0;
    while (field < param_names_.size() && param_names_[field] != v.name) ++field;
    if (field < param_names_.size() && field <= 0xFFFF && v.has_raw) {
      clear_field(static_cast<uint16_t>(field));
      last_values_[param_key(kAllInstruments, static_cast<uint16_t>(field))] = {v.raw, true};
    }
  }
  if (std::string e = exec_sql(db_, "COMMIT"); !e.empty()) return StoreResult::failure(e);
  return StoreResult::success();
}

StoreResult SqliteBackend::insert_instruments(uint64_t session_id, const Instrument* records,
                                              std::size_t count) {
  reset_instruments();
  if (!ready_) return StoreResult::success();
  if (std::string e = exec_sql(db_, "BEGIN"); !e.empty()) return StoreResult::failure(e);
  for (std::size_t k = 0; k < count; ++k) {
    const Instrument& in = records[k];
    const std::string_view symbol = field_text(in.symbol, in.symbol_len, sizeof in.symbol);
    const std::string_view base = field_text(in.base, in.base_len, sizeof in.base);
    const std::string_view quote = field_text(in.quote, in.quote_len, sizeof in.quote);
    const std::string_view settlement = in.inverse() ? base : quote;
    if (in.id < kTableInstruments) {
      InstrumentEntry& e = instruments_[in.id];
      std::memcpy(e.symbol, symbol.data(), symbol.size());
      e.symbol_len = static_cast<uint8_t>(symbol.size());
      std::memcpy(e.settlement, settlement.data(), settlement.size());
      e.settlement_len = static_cast<uint8_t>(settlement.size());
      e.venue = in.venue;
      e.present = true;
    }
    Binder(fresh(kInstrument))
        .u64(session_id)
        .i64(in.id)
        .i64(in.venue)
        .text(symbol)
        .text(base)
        .text(quote)
        .text(settlement)
        .text(pick(kAssetClass, static_cast<uint8_t>(in.asset_class)))
        .i64(in.inverse() ? 1 : 0)
        .i64(in.tick)
        .i64(in.lot)
        .i64(in.contract_multiplier);
    if (std::string e = run_once(kInstrument, "insert instrument"); !e.empty()) {
      exec_sql(db_, "ROLLBACK");
      return StoreResult::failure(std::move(e));
    }
  }
  if (std::string e = exec_sql(db_, "COMMIT"); !e.empty()) return StoreResult::failure(e);
  return StoreResult::success();
}

// ---- Batches.

void SqliteBackend::begin() noexcept {
  if (!ready_ || in_batch_) return;
  batch_rows_ = 0;
  std::string e = exec_sql(db_, "BEGIN");
  if (e.empty()) {
    in_batch_ = true;
  } else {
    record_failure(std::move(e));  // the batch's records go one implicit transaction each
  }
}

void SqliteBackend::commit() noexcept {
  if (!ready_ || !in_batch_) return;
  in_batch_ = false;
  std::string e = exec_sql(db_, "COMMIT");
  if (!e.empty()) {
    record_failure(std::move(e));
    exec_sql(db_, "ROLLBACK");
    rows_lost_ += batch_rows_;
  }
  batch_rows_ = 0;
}

// ---- Record writes.

void SqliteBackend::insert_fill(const FillRecord& r) noexcept {
  if (!ready_) return;
  char day[10];
  utc_day_to(r.engine_ns, day);
  const ClientOrderIdText cl = format_client_order_id(ClientOrderId{r.client_order_id});
  Binder(fresh(kFill))
      .u64(r.session_id)
      .u64(r.sequence)
      .i64(r.engine_ns)
      .text({day, 10})
      .i64(r.instrument)
      .i64(r.venue)
      .text(symbol_of(r.instrument))
      .text(cl.view())
      .text(field_text(r.venue_order_id, r.venue_order_id_len, sizeof r.venue_order_id))
      .text(field_text(r.execution_id, r.execution_id_len, sizeof r.execution_id))
      .text(side_text(r.side))
      .text(pick(kLiquidity, r.liquidity))
      .i64(r.price)
      .i64(r.qty)
      .i64(r.qty_booked)
      .i64(r.cumulative)
      .i64(r.remaining)
      .i64(r.fee_booked)
      .i64(r.fee_reported)
      .text(pick(kFeeAsset, r.fee_kind))
      .i64(r.position)
      .i64(r.avg_price)
      .i64(r.realized)
      .i64(r.fees)
      .i64((r.flags & kFillFlagSynthetic) != 0 ? 1 : 0)
      .i64((r.flags & kFillFlagLate) != 0 ? 1 : 0)
      .i64(r.venue_ns);
  const uint64_t written = rows_written_;
  step(kFill, "insert fill");
  // Only a row stored now takes over estimates: a copy ignored as a duplicate took them
  // when it was first stored.
  if (r.estimate_settled > 0 && rows_written_ != written) settle_estimate(r, cl.view());
}

// The execution's row takes the booking of the estimates it replaces: they give their
// booked quantity up, oldest first, and one with nothing left is marked superseded
// (synthetic 2). The booked quantities then still sum to the position, and each trade is
// one row.
void SqliteBackend::settle_estimate(const FillRecord& r, std::string_view cl) noexcept {
  for (Statement s : {kEstimateMove, kEstimateTake}) {
    Binder(fresh(s))
        .u64(r.session_id)
        .i64(r.instrument)
        .text(cl)
        .i64(r.estimate_settled)
        .u64(r.sequence);
    step(s, "settle a status estimate");
  }
}

void SqliteBackend::upsert_order(const OrderRecord& r) noexcept {
  if (!ready_) return;
  const OrderSlot& o = r.slot;
  const ClientOrderIdText cl = format_client_order_id(ClientOrderId{o.client_id});
  if (r.replaced != 0) {
    Binder(fresh(kReplacedOrder)).i64(r.engine_ns).u64(r.session_id).text(cl.view());
    step(kReplacedOrder, "close a replaced order");
    return;
  }
  if ((r.flags & kOrderFlagEnded) != 0) {
    Binder(fresh(kEndedOrder))
        .i64(o.filled)
        .text(pick(kOrderState, o.state))
        .i64(r.engine_ns)
        .u64(r.session_id)
        .text(cl.view());
    step(kEndedOrder, "update an ended order");
    return;
  }
  char day[10];
  utc_day_to(r.engine_ns, day);
  const std::string_view reject = o.state == kOrderRejected
                                      ? to_string(static_cast<RejectReason>(o.reject_reason))
                                      : std::string_view();
  Binder(fresh(kOrder))
      .u64(r.session_id)
      .text(cl.view())
      .i64(o.instrument)
      .i64(o.venue)
      .text(symbol_of(o.instrument))
      .text(field_text(o.venue_order_id, o.venue_order_id_len, sizeof o.venue_order_id))
      .text(side_text(o.side))
      .text(pick(kOrderType, o.order_type))
      .text(pick(kTif, o.tif))
      .i64(o.price)
      .i64(o.qty)
      .i64(o.filled)
      .text(pick(kOrderState, o.state))
      .text(reject)
      .i64(o.state > kOrderLastOpenState ? 1 : 0)
      .i64(o.tag)
      .i64(o.flags)
      .i64(o.send_ns)
      .i64(r.engine_ns)
      .text({day, 10});
  step(kOrder, "upsert order");
}

void SqliteBackend::insert_position(const PositionRecord& r) noexcept {
  if (!ready_) return;
  char day[10];
  utc_day_to(r.engine_ns, day);
  const Position& p = r.position;
  Binder(fresh(kPosition))
      .u64(r.session_id)
      .u64(r.sequence)
      .i64(r.engine_ns)
      .text({day, 10})
      .i64(r.instrument)
      .text(symbol_of(r.instrument))
      .i64(p.position)
      .i64(p.avg_price)
      .i64(p.realized)
      .i64(p.unrealized)
      .i64(p.fees)
      .i64(p.gross_traded)
      .i64(p.fills)
      .i64(r.realized_total)
      .i64(r.unrealized_total)
      .i64(r.fees_total)
      .i64(r.carried_pnl)
      .i64(r.funding)
      .i64(r.funding_total);
  step(kPosition, "insert position");
  if (r.instrument >= kTableInstruments) return;  // no day row outside the tables
  InstrumentEntry& e = instruments_[r.instrument];
  const int64_t d_realized = p.realized - e.realized;
  const int64_t d_fees = p.fees - e.fees;
  const int64_t d_gross = p.gross_traded - e.gross_traded;
  const int64_t d_fills = int64_t{p.fills} - e.fills;
  const int64_t d_funding = r.funding - e.funding;
  e.realized = p.realized;
  e.fees = p.fees;
  e.gross_traded = p.gross_traded;
  e.fills = p.fills;
  e.funding = r.funding;
  Binder(fresh(kPnlDaily))
      .u64(r.session_id)
      .text({day, 10})
      .i64(r.instrument)
      .text(e.symbol_view())
      .text(e.settlement_view())
      .i64(d_realized)
      .i64(d_fees)
      .i64(p.unrealized)
      .i64(p.position)
      .i64(d_gross)
      .i64(d_fills)
      .i64(r.engine_ns)
      .i64(d_funding);
  step(kPnlDaily, "upsert pnl_daily");
}

void SqliteBackend::insert_kill_event(const KillEventRecord& r) noexcept {
  if (!ready_) return;
  char day[10];
  utc_day_to(r.time_ns, day);
  const bool venue = (r.flags & kKillFlagVenue) != 0;
  Binder(fresh(kKillEvent))
      .u64(r.session_id)
      .u64(r.sequence)
      .i64(r.time_ns)
      .text({day, 10})
      .text(venue ? "venue" : "global")
      .i64(venue ? int64_t{r.venue} : -1)
      .text(to_string(static_cast<KillReason>(r.reason)))
      .i64(r.kill_flags)
      .i64(r.realized)
      .i64(r.unrealized)
      .i64(r.fees)
      .i64(r.pnl_carry);
  step(kKillEvent, "insert kill event");
}

void SqliteBackend::insert_funding(const FundingRecord& r) noexcept {
  if (!ready_) return;
  char day[10];
  utc_day_to(r.time_ns, day);
  Binder(fresh(kFunding))
      .u64(r.session_id)
      .u64(r.sequence)
      .i64(r.time_ns)
      .text({day, 10})
      .i64(r.venue_ns)
      .i64(r.instrument)
      .i64(r.venue)
      .text(symbol_of(r.instrument))
      .text(field_text(r.funding_id, r.funding_id_len, sizeof r.funding_id))
      .text(field_text(r.asset, r.asset_len, sizeof r.asset))
      .i64(r.amount)
      .i64(r.position)
      .i64(r.realized)
      .i64(r.funding)
      .i64((r.flags & kFundingFlagReplayed) != 0 ? 1 : 0);
  step(kFunding, "insert funding");
}

void SqliteBackend::mark_venue_replayed(const VenueReplayedRecord& r) noexcept {
  if (!ready_) return;
  Binder(fresh(kVenueReplayed)).u64(r.sequence).u64(r.session_id).i64(r.venue);
  step(kVenueReplayed, "mark a venue replayed");
}

void SqliteBackend::insert_param_update(const ParamUpdateRecord& r) noexcept {
  if (!ready_) return;
  const uint32_t n = r.count < kMaxParamUpdateFields ? r.count : kMaxParamUpdateFields;
  const bool all = r.instrument == kAllInstruments;
  const bool control = r.origin == kParamOriginControl;
  uint8_t changed[kMaxParamUpdateFields] = {};
  int64_t changed_count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const LastValue* last = last_value(param_key(r.instrument, r.fields[i]));
    if (last == nullptr && !all) last = last_value(param_key(kAllInstruments, r.fields[i]));
    changed[i] = last == nullptr || last->raw != r.values[i] ? 1 : 0;
    changed_count += changed[i];
  }
  if (!control && changed_count == 0) {
    ++param_refreshes_;
    return;
  }
  char day[10];
  utc_day_to(r.engine_ns, day);
  Binder b(fresh(kParamUpdate));
  b.u64(r.session_id).u64(r.sequence).i64(r.engine_ns).text({day, 10});
  if (all) {
    b.null().null();
  } else {
    b.i64(r.instrument).text(symbol_of(r.instrument));
  }
  b.text(control ? "control" : "strategy")
      .text({r.source, strnlen(r.source, sizeof r.source)})
      .u64(r.publish_seq)
      .i64(n)
      .i64(changed_count)
      .i64(0);
  step(kParamUpdate, "insert parameter update");

  for (uint32_t i = 0; i < n; ++i) {
    if (!control && changed[i] == 0) continue;
    const uint16_t field = r.fields[i];
    const uint64_t raw = r.values[i];
    const uint8_t type = field < param_types_.size() ? param_types_[field] : 0;
    char text[64];
    std::size_t len = 0;
    switch (type) {
      case 1:
        len = static_cast<std::size_t>(
            std::to_chars(text, text + sizeof text, std::bit_cast<double>(raw)).ptr - text);
        break;
      case 2:
        len = raw != 0 ? 4 : 5;
        std::memcpy(text, raw != 0 ? "true" : "false", len);
        break;
      case 3:
        len = fixed_point_to(static_cast<int64_t>(raw), 8, text);
        break;
      case 4:
        len = fixed_point_to(static_cast<int64_t>(raw), 4, text);
        break;
      case 5:
        len = fixed_point_to(static_cast<int64_t>(raw), 6, text);
        break;
      default:
        len = static_cast<std::size_t>(
            std::to_chars(text, text + sizeof text, static_cast<int64_t>(raw)).ptr - text);
        break;
    }
    char unnamed[8];
    std::string_view name;
    if (field < param_names_.size()) {
      name = param_names_[field];
    } else {
      unnamed[0] = '#';
      name = {unnamed,
              static_cast<std::size_t>(
                  std::to_chars(unnamed + 1, unnamed + sizeof unnamed, field).ptr - unnamed)};
    }
    Binder(fresh(kParamValue))
        .u64(r.session_id)
        .u64(r.sequence)
        .text(name)
        .text({text, len})
        .u64(raw)
        .i64(changed[i]);
    step(kParamValue, "insert parameter value");
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (all) clear_field(r.fields[i]);
    last_values_[param_key(r.instrument, r.fields[i])] = {r.values[i], true};
  }
}

void SqliteBackend::insert_reject(const RejectRecord& r) noexcept {
  if (!ready_) return;
  char day[10];
  utc_day_to(r.engine_ns, day);
  char unnamed[8];
  std::string_view account;
  if (r.account < venues_.size()) {
    account = venues_[r.account];
  } else {
    unnamed[0] = '#';
    account = {unnamed,
               static_cast<std::size_t>(
                   std::to_chars(unnamed + 1, unnamed + sizeof unnamed, r.account).ptr - unnamed)};
  }
  const ClientOrderIdText cl = format_client_order_id(ClientOrderId{r.client_id});
  Binder b(fresh(kReject));
  b.u64(r.session_id)
      .u64(r.sequence)
      .i64(r.engine_ns)
      .text({day, 10})
      .text(account)
      .i64(r.account)
      .i64(r.instrument)
      .text(symbol_of(r.instrument))
      .text(side_text(r.side))
      .text((r.flags & kRejectFlagReplace) != 0 ? "replace" : "new")
      .i64((r.flags & kRejectFlagReduces) != 0 ? 1 : 0)
      .i64((r.flags & kRejectFlagReduceOnly) != 0 ? 1 : 0)
      .text(to_string(static_cast<RejectReason>(r.reason)))
      .text(pick(kRejectSource, r.source))
      .i64(int64_t{r.repeat} + 1)
      .i64(r.price)
      .i64(r.qty)
      .text(r.client_id != 0 ? cl.view() : std::string_view())
      .i64(r.venue_code)
      .text(field_text(r.text, r.text_len, sizeof r.text))
      .i64(r.budget_known != 0 ? 1 : 0)
      .i64(r.paused != 0 ? 1 : 0);
  if (r.tokens == std::numeric_limits<int64_t>::max()) {
    b.null();
  } else {
    b.i64(r.tokens);
  }
  b.i64(r.ns_to_token / 1000);
  for (const int64_t w : r.windows) b.i64(w);
  step(kReject, "insert reject");
}

// ---- Orders a crashed session left open.

void SqliteBackend::note_listed_order(const ListedOrderRecord& r) noexcept {
  if (!ready_) return;
  if ((r.flags & kListedOrderCanceled) != 0) {
    ListedOrder e{};
    e.venue = r.venue;
    e.cl = format_client_order_id(ClientOrderId{r.client_order_id});
    try {
      close_unlisted(r.venue, r.time_ns, &e);
    } catch (...) {
      record_failure("close a cancelled order of an unfinished session: out of memory");
    }
    return;
  }
  if ((r.flags & kListedOrderEnd) == 0) {
    ++listed_rows_;
    if (listed_.size() >= kListedRows) {
      listed_overflow_ = true;
      return;
    }
    ListedOrder e{};
    e.venue = r.venue;
    e.cl = format_client_order_id(ClientOrderId{r.client_order_id});
    const std::string_view id =
        field_text(r.venue_order_id, r.venue_order_id_len, sizeof r.venue_order_id);
    std::memcpy(e.venue_order_id, id.data(), id.size());
    e.venue_order_id_len = static_cast<uint8_t>(id.size());
    listed_.push_back(e);
    return;
  }
  // Only a listing that lost no row may close anything, and only after the venue's
  // executions were replayed: the fills then tell a filled order from a cancelled one.
  if (r.unknown_rows == listed_rows_ && !listed_overflow_ &&
      (r.flags & kListedOrderReplayed) != 0) {
    try {
      close_unlisted(r.venue, r.time_ns);
    } catch (...) {
      record_failure("close the open orders of unfinished sessions: out of memory");
    }
  }
  std::size_t kept = 0;
  for (const ListedOrder& e : listed_) {
    if (r.venue != kAllVenues && e.venue != r.venue) listed_[kept++] = e;
  }
  listed_.resize(kept);
}

bool SqliteBackend::listed_here(uint8_t venue, std::string_view cl,
                                std::string_view venue_order_id) const {
  for (const ListedOrder& e : listed_) {
    if (venue != kAllVenues && e.venue != venue && e.venue != kAllVenues) continue;
    if (e.cl.view() == cl) return true;
    if (e.venue_order_id_len != 0 && e.venue_order_id_view() == venue_order_id) return true;
  }
  return false;
}

bool SqliteBackend::covered_here(uint32_t venue, std::string_view symbol) const noexcept {
  if (venue >= kAllVenues || symbol.empty()) return false;
  for (const InstrumentEntry& e : instruments_) {
    if (e.present && e.venue == venue && e.symbol_view() == symbol) return true;
  }
  return false;
}

uint32_t SqliteBackend::venue_index_of(std::string_view name, int64_t by_index) const noexcept {
  if (name.empty()) return by_index >= 0 && by_index < kAllVenues ? static_cast<uint32_t>(by_index)
                                                                  : kAllVenues;
  for (std::size_t i = 0; i < venues_.size() && i < kAllVenues; ++i) {
    if (venues_[i] == name) return static_cast<uint32_t>(i);
  }
  return kAllVenues;
}

void SqliteBackend::close_unlisted(uint8_t venue, int64_t now, const ListedOrder* only) {
  struct Candidate {
    int64_t session_id;
    std::string cl;
    std::string venue_order_id;
    std::string symbol;
    int64_t qty;
    int64_t cum;
    int64_t started_ns;
  };
  const std::string_view name = venue < venues_.size() ? venues_[venue] : std::string_view();
  if (venue != kAllVenues && name.empty()) return;  // a venue this session cannot name
  std::vector<Candidate> found;
  std::vector<Candidate> uncovered;
  // A cancel names the order by the client id it was placed with; an amend that gave it
  // another one left the same venue order, whose row is the amend's.
  std::string only_venue_order_id;
  if (only != nullptr) {
    sqlite3_stmt* q = fresh(kCloseVenueOrderId);
    Binder(q).text(engine_).text(only->cl.view());
    if (sqlite3_step(q) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(q, 0);
      if (t != nullptr) only_venue_order_id = reinterpret_cast<const char*>(t);
    }
    sqlite3_reset(q);
  }
  sqlite3_stmt* st = fresh(kCloseCandidates);
  Binder(st).text(engine_).u64(session_id_);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [st](int c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      return std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    };
    const std::string venue_name = text(7);
    // The same venue by name, or by index where the old session named none.
    const bool same_venue = venue == kAllVenues ||
                            (!venue_name.empty() ? venue_name == name
                                                 : sqlite3_column_int64(st, 6) == int64_t{venue});
    if (!same_venue) continue;
    Candidate c{sqlite3_column_int64(st, 0), text(1), text(2), text(3),
                sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5),
                sqlite3_column_int64(st, 8)};
    if (only != nullptr ? c.cl != only->cl.view() && (only_venue_order_id.empty() ||
                                                      c.venue_order_id != only_venue_order_id)
                        : listed_here(venue, c.cl, c.venue_order_id)) {
      continue;  // the venue holds it, or another order's cancel
    }
    // A listing or a replay that did not ask for the order's instrument says nothing of
    // it: it stays open until a start that does ask settles it.
    if (only == nullptr) {
      const uint32_t at = venue != kAllVenues
                              ? venue
                              : venue_index_of(venue_name, sqlite3_column_int64(st, 6));
      if (!covered_here(at, c.symbol)) {
        uncovered.push_back(std::move(c));
        continue;
      }
    }
    found.push_back(std::move(c));
  }
  if (rc != SQLITE_DONE) record_failure(sqlite_error_text(db_, "read unfinished sessions' orders"));
  sqlite3_reset(st);
  if (!uncovered.empty() && !uncovered_warned_[venue]) {
    // Named once per start; a log line holds one order.
    uncovered_warned_[venue] = true;
    const std::string_view where = venue != kAllVenues ? name : std::string_view("any venue");
    QUOVIX_LOG_WARN(
        "store: {} order(s) unfinished sessions left open on {} stay open: this session lists "
        "and replays none of their instruments; a start whose venue lists them settles them",
        uncovered.size(), where);
    constexpr std::size_t kNamed = 32;
    for (std::size_t k = 0; k < uncovered.size() && k < kNamed; ++k) {
      const Candidate& c = uncovered[k];
      QUOVIX_LOG_WARN("store: left open on {}: {} {} venue order {}", where,
                      c.symbol.empty() ? std::string_view("(no symbol)") : c.symbol, c.cl,
                      c.venue_order_id);
    }
    if (uncovered.size() > kNamed) {
      QUOVIX_LOG_WARN("store: left open on {}: {} more", where, uncovered.size() - kNamed);
    }
  }
  if (found.empty()) return;

  uint64_t filled_count = 0;
  uint64_t canceled_count = 0;
  for (const Candidate& c : found) {
    sqlite3_stmt* q = fresh(kCloseFilledQty);
    Binder(q).text(engine_).i64(c.started_ns).text(c.symbol).text(c.cl).text(c.venue_order_id);
    if (sqlite3_step(q) != SQLITE_ROW) {
      record_failure(sqlite_error_text(db_, "sum an unfinished session's order fills"));
      sqlite3_reset(q);
      continue;
    }
    const int64_t booked = sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
    const bool filled = booked >= c.qty;
    const int64_t cum = std::max(c.cum, std::min(booked, c.qty));
    sqlite3_stmt* u = fresh(kCloseOrder);
    Binder(u)
        .text(filled ? "Filled" : "Canceled")
        .i64(cum)
        .i64(now)
        .i64(c.session_id)
        .text(c.cl);
    if (sqlite3_step(u) != SQLITE_DONE) {
      record_failure(sqlite_error_text(db_, "close an unfinished session's order"));
    } else if (sqlite3_changes(db_) > 0) {
      ++rows_written_;
      ++batch_rows_;
      ++(filled ? filled_count : canceled_count);
    }
    sqlite3_reset(u);
  }
  sqlite3_stmt* m = fresh(kCloseSessionMark);
  Binder(m).text(engine_).u64(session_id_);
  if (sqlite3_step(m) != SQLITE_DONE) {
    record_failure(sqlite_error_text(db_, "mark unfinished sessions"));
  }
  sqlite3_reset(m);
  if (filled_count + canceled_count != 0) {
    QUOVIX_LOG_WARN(
        "store: closed {} order(s) that sessions without a clean end left open and the venue "
        "{}: {} filled, {} canceled",
        filled_count + canceled_count,
        only != nullptr ? "confirmed cancelled" : "no longer lists", filled_count, canceled_count);
  }
}

// ---- End.

StoreResult SqliteBackend::end_session(const SessionEnd& end) {
  if (!ready_) return StoreResult::success();
  commit();
  Binder(fresh(kSessionEnd))
      .i64(end.stopped_ns)
      .i64(rows_lost_ == 0 && end.clean_shutdown != 0 && end.owed_replays.empty() ? 1 : 0)
      .i64(end.exit_code)
      .text(to_string(static_cast<KillReason>(end.kill_reason)))
      .i64(end.kill_latched)
      .i64(end.journal_complete)
      .u64(end.journal_bytes)
      .u64(end.events)
      .u64(end.orders_sent)
      .u64(end.cancels_sent)
      .u64(end.replaces_sent)
      .u64(end.fills)
      .u64(end.risk_rejects)
      .u64(end.venue_rejects)
      .u64(end.records_dropped + rows_lost_)
      .i64(end.realized)
      .i64(end.unrealized)
      .i64(end.fees)
      .i64(end.funding)
      .u64(param_refreshes_)
      .u64(end.session_id);
  if (std::string e = run_once(kSessionEnd, "update session"); !e.empty()) {
    return StoreResult::failure(std::move(e));
  }
  for (std::size_t i = 0; i < end.journal_parts.size(); ++i) {
    Binder(fresh(kJournal))
        .u64(end.session_id)
        .i64(static_cast<int64_t>(i))
        .text(end.journal_parts[i]);
    run_once(kJournal, "insert journal");
  }
  // A venue whose owed replay did not finish: its replayed_seq holds the venue time the
  // window starts at, negated (a value below 1 never made a session a reference).
  for (const OwedReplayWindow& w : end.owed_replays) {
    if (w.from_ms <= 0) continue;
    Binder(fresh(kVenueReplayed)).i64(-w.from_ms).u64(end.session_id).i64(w.venue);
    if (std::string e = run_once(kVenueReplayed, "record an owed replay"); !e.empty()) {
      return StoreResult::failure(std::move(e));
    }
  }
  return StoreResult::success();
}

void SqliteBackend::close() noexcept {
  if (db_ == nullptr) return;
  if (in_batch_) commit();
  release_statements();
  sqlite3_close_v2(db_);  // deferred: closes once no statement is left
  db_ = nullptr;
}

}  // namespace

std::string store_path(const OpenOptions& options) {
  if (options.storage != nullptr) {
    const auto it = options.storage->find("path");
    if (it != options.storage->end() && !it->second.empty()) return it->second;
  }
  std::string path = options.dir.empty() ? "." : options.dir;
  path += '/';
  path += options.name.empty() ? "quovix" : options.name;
  path += ".db";
  return path;
}

void make_sqlite_backend(std::unique_ptr<Backend>& out) { out = std::make_unique<SqliteBackend>(); }

sqlite3* sqlite_backend_connection(Backend& backend) noexcept {
  auto* sqlite = dynamic_cast<SqliteBackend*>(&backend);
  return sqlite != nullptr ? sqlite->connection() : nullptr;
}

void register_store_backends() {
  BackendRegistry::add_if_absent(BackendRegistry::instance(),
                                 {"sqlite", &make_sqlite_backend, &make_sqlite_reader});
}

}  // namespace quovix::store
