#pragma once
// The writing interface of the store, the rows a session hands it at its start and end,
// and the SQLite implementation's factory. Set-up and end calls return their first
// failure as text; record writes never report to the caller: they count, log the first
// failure and keep the latest (see SqliteBackend in src/store/sqlite_backend.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/store/store_records.hpp"

struct sqlite3;

namespace quovix::store {

struct OpenOptions {
  const ConfigTextMap* storage = nullptr;  // the [storage] table; only "path" is read
  std::string name;                        // engine name
  std::string dir;                         // journal directory
  bool read_only = false;
};

// The store file: [storage] path when set and non-empty, else dir ("." when empty) +
// "/" + name ("quovix" when empty) + ".db".
std::string store_path(const OpenOptions& options);

// Success, or the error text.
struct StoreResult {
  std::string error;
  bool ok() const noexcept { return error.empty(); }
  static StoreResult success() { return {}; }
  static StoreResult failure(std::string text) {
    if (text.empty()) text = "sqlite error";
    return {std::move(text)};
  }
};

struct ParamSchemaEntry {
  std::string name;
  uint8_t type = 0;  // 0 int, 1 double, 2 bool, 3 decimal, 4 bps, 5 ms
};

struct ParamValueEntry {
  std::string name;
  std::string value;
  uint64_t raw = 0;
  bool has_raw = false;
};

// The session's identity row and what goes with it.
struct SessionRow {
  uint64_t session_id = 0;
  uint16_t session_epoch = 0;
  int64_t started_ns = 0;
  std::string engine;
  std::string strategy;
  std::string version;
  std::string build;
  uint64_t config_hash = 0;
  std::string config_toml;
  std::string journal_path;  // empty: no journal
  std::string host;
  int32_t pid = 0;
  bool dry_run = false;
  int64_t pnl_carry_raw = 0;
  std::vector<std::string> venues;  // index = venue id
  std::vector<ParamSchemaEntry> param_schema;
  std::vector<ParamValueEntry> param_values;
  bool params_complete = false;
};

// A venue whose replay owed since a private link was lost did not finish by the end:
// its executions from from_ms (venue time, Unix ms) on may be missing.
struct OwedReplayWindow {
  uint8_t venue = 0;  // venue id of the session
  int64_t from_ms = 0;
};

// The session's closing values.
struct SessionEnd {
  uint64_t session_id = 0;
  int64_t stopped_ns = 0;
  int32_t exit_code = 0;
  uint8_t kill_reason = 0;
  uint8_t kill_latched = 0;
  uint8_t journal_complete = 0;
  uint64_t journal_bytes = 0;
  std::vector<std::string> journal_parts;  // index = part number
  uint64_t events = 0;
  uint64_t orders_sent = 0;
  uint64_t cancels_sent = 0;
  uint64_t replaces_sent = 0;
  uint64_t fills = 0;
  uint64_t risk_rejects = 0;
  uint64_t venue_rejects = 0;
  uint64_t records_dropped = 0;  // store records the engine could not hand over
  // 0: the session knows its record is incomplete or its end was not orderly.
  uint8_t clean_shutdown = 1;
  int64_t realized = 0;
  int64_t unrealized = 0;
  int64_t fees = 0;
  int64_t funding = 0;
  // Any window makes the end not clean; each is kept in its venue's row.
  std::vector<OwedReplayWindow> owed_replays;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string_view name() const noexcept = 0;
  virtual StoreResult open(const OpenOptions& options) = 0;
  virtual StoreResult begin_session(const SessionRow& row) = 0;
  virtual StoreResult insert_instruments(uint64_t session_id, const Instrument* records,
                                         std::size_t count) = 0;

  // The writer thread's calls: a batch, its records, its commit. Never throw.
  virtual void begin() noexcept = 0;
  virtual void insert_fill(const FillRecord& r) noexcept = 0;
  virtual void upsert_order(const OrderRecord& r) noexcept = 0;
  virtual void insert_position(const PositionRecord& r) noexcept = 0;
  virtual void insert_kill_event(const KillEventRecord& r) noexcept = 0;
  virtual void insert_funding(const FundingRecord& r) noexcept = 0;
  virtual void mark_venue_replayed(const VenueReplayedRecord& r) noexcept = 0;
  virtual void insert_param_update(const ParamUpdateRecord& r) noexcept = 0;
  virtual void insert_reject(const RejectRecord& r) noexcept = 0;
  // A venue snapshot's order the engine does not hold, or the end of that venue's
  // listing: an earlier session of the engine that never wrote its end row has its open
  // orders closed there once a complete listing leaves them out. Other backends may
  // ignore it.
  virtual void note_listed_order(const ListedOrderRecord& r) noexcept { (void)r; }
  virtual void commit() noexcept = 0;

  // Adds the rows this backend lost to the stored records_dropped, and stores
  // clean_shutdown 0 when it lost any or the session says it was not clean.
  virtual StoreResult end_session(const SessionEnd& end) = 0;
  virtual void close() noexcept = 0;

  // Statements that completed and stored or changed something (an UPDATE that matched
  // nothing counts; an OR IGNORE insert that stored nothing does not).
  virtual uint64_t rows_written() const noexcept = 0;
  // Failed statements, BEGINs and COMMITs of record writes.
  virtual uint64_t errors() const noexcept = 0;
  // Rows that are not in the file: failed statements and the rows of rolled-back batches.
  virtual uint64_t rows_lost() const noexcept = 0;
  virtual const std::string& last_error() const noexcept = 0;

 protected:
  Backend() = default;
};

// The registry factory: an empty SqliteBackend (no connection, counters zero).
void make_sqlite_backend(std::unique_ptr<Backend>& out);

// The connection of an SQLite backend (null for another backend or before open). Tests
// and benchmarks watch or hold it.
sqlite3* sqlite_backend_connection(Backend& backend) noexcept;

// The registration step every registry user runs before a lookup: adds the built-in
// "sqlite" row unless a row of that name exists.
void register_store_backends();

}  // namespace quovix::store
