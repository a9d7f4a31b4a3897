// The SQLite reader: one read-only connection of its own beside the writer's. In WAL
// mode it sees the last committed batch while the writer commits new ones.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "quovix/store/param_values.hpp"
#include "quovix/store/reader.hpp"
#include "quovix/store/report_query.hpp"
#include "quovix/store/report_statements.hpp"
#include "quovix/store/session_lookup.hpp"
#include "quovix/store/sql_helpers.hpp"
#include "quovix/store/store_schema.hpp"
#include "resume_steps.hpp"

namespace quovix::store {
namespace {

// Answers report queries from one SQLite file. A successful open stores the connection, path and
// schema version that every later query relies on. Most queries build a ReportStatement and pass
// it to run, while the rest hand the connection to helpers or, for the fill audit, step the rows
// here. Zero in schema_ means not open, and queries then return a failure instead of touching the
// connection.
class SqliteReader final : public Reader {
 public:
  SqliteReader() = default;
  // Deferred close: the connection goes once no statement of it is left (every operation
  // finalizes its own before it returns).
  ~SqliteReader() override {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  StoreResult open(const OpenOptions& options) override {
    // Set before anything can fail, so later refusals can name the file that was tried.
    path_ = store_path(options);
    // A failed reopen must not leave the earlier file's version over the new connection.
    schema_ = 0;
    if (db_ != nullptr) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's per-connection lock, so two threads must not use this reader at
    // the same time.
    const int rc =
        sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a handle even when the open fails. It holds the error text and
    // still has to be closed, so the message is copied out first. Closing a null handle does
    // nothing.
    if (rc != SQLITE_OK) {
      std::string error = db != nullptr ? "open " + path_ + ": " + sqlite3_errmsg(db)
                                        : "cannot open " + path_;
      sqlite3_close_v2(db);
      return StoreResult::failure(std::move(error));
    }
    db_ = db;
    // A read that meets a lock retries for up to five seconds before it fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    const int64_t version = read_schema_version(db_);
    // Refusing zero and below also keeps zero free to mean not open. The connection stays in db_
    // after this failure or the next one, so test schema_, not db_, to learn whether the reader is
    // usable.
    if (version <= 0) {
      return StoreResult::failure(path_ + " is not a Quovix store (no schema_version table)");
    }
    if (version > kSchemaVersion) {
      return StoreResult::failure(path_ + " has schema version " + std::to_string(version) +
                                  "; this build knows " + std::to_string(kSchemaVersion));
    }
    // Assigned last, after both checks on the 64-bit value, so a huge version cannot wrap into an
    // accepted one when narrowed.
    schema_ = static_cast<int32_t>(version);
    return StoreResult::success();
  }

  TableResult list_sessions(const ReportFilter& filter) override {
    // The statement is built before run tests schema_, so on an unopened reader the builder still
    // runs, with version 0, and its result is dropped.
    return run(list_sessions_statement(filter, schema_));
  }
  TableResult list_fills(const ReportFilter& filter) override {
    return run(list_fills_statement(filter));
  }
  TableResult list_orders(const ReportFilter& filter) override {
    return run(list_orders_statement(filter));
  }
  TableResult pnl_by_day(const ReportFilter& filter) override {
    return run(pnl_by_day_statement(filter, schema_));
  }
  TableResult list_funding(const ReportFilter& filter) override {
    // Must come before the version test: 0 is also <= 3, and an unopened reader would otherwise
    // report an empty table as success.
    if (schema_ == 0) return TableResult::failure(not_open());
    // Versions 1 to 3 give an empty table rather than an error, unlike the reject queries, which
    // refuse older stores.
    if (schema_ <= 3) return TableResult::success(ReportTable{});
    return run(list_funding_statement(filter));
  }
  TableResult duplicate_executions(const ReportFilter& filter) override {
    return run(duplicate_executions_statement(filter, schema_));
  }
  TableResult venue_fills(const ReportFilter& filter, bool all_copies) override {
    return run(venue_fills_statement(filter, schema_, all_copies));
  }
  TableResult order_history(const ReportFilter& filter) override {
    if (schema_ == 0) return TableResult::failure(not_open());
    if (filter.order.empty()) {
      return TableResult::failure("which order? --order <client order id>");
    }
    return run(order_history_statement(filter, schema_));
  }
  TableResult latest_positions(const ReportFilter& filter) override {
    return run(latest_positions_statement(filter, schema_));
  }
  TableResult params_at(const SessionSelector& selector) override {
    if (schema_ == 0) return TableResult::failure(not_open());
    // The store:: qualifier is needed because the member of the same name hides the free function.
    return store::params_at(db_, schema_, path_, selector);
  }
  TableResult param_history(const ReportFilter& filter) override {
    if (schema_ == 0) return TableResult::failure(not_open());
    // Version 7 is refused and version 8 runs.
    if (schema_ < 8) return TableResult::failure(param_history_refusal(path_));
    return run(param_history_statement(filter));
  }
  TableResult compare_sessions(uint64_t earlier, uint64_t later) override {
    if (schema_ == 0) return TableResult::failure(not_open());
    return store::compare_sessions(db_, schema_, path_, earlier, later);
  }
  TextResult session_config(const SessionSelector& selector) override {
    if (schema_ == 0) return TextResult::failure(not_open());
    return store::session_config(db_, selector);
  }
  ResumePlanResult resume_plan(const ReportFilter& filter) override {
    if (schema_ == 0) return ResumePlanResult::failure(not_open());
    return read_resume_plan(db_, schema_, filter);
  }
  TableResult list_rejects(const ReportFilter& filter) override {
    if (schema_ == 0) return TableResult::failure(not_open());
    // Version 8 is refused and 9 runs. With the two tests swapped, an unopened reader would blame
    // the schema instead of saying it is not open.
    if (schema_ <= 8) return TableResult::failure(rejects_refusal());
    return run(list_rejects_statement(filter));
  }
  TableResult reject_summary(const ReportFilter& filter) override {
    if (schema_ == 0) return TableResult::failure(not_open());
    if (schema_ <= 8) return TableResult::failure(rejects_refusal());
    return run(reject_summary_statement(filter));
  }

  // Steps the rows itself to fill typed records instead of a ReportTable. The result is all or
  // nothing: an error midway discards the rows already read. The column numbers below must match
  // the select order in audit_fills_statement.
  AuditFillsResult audit_fills(const AuditQuery& query) override {
    if (schema_ == 0) return AuditFillsResult::failure(not_open());
    if (schema_ < 3) {
      return AuditFillsResult::failure(
          path_ + " predates the venues' names and times (schema 3): no fill audit");
    }
    const ReportStatement s = audit_fills_statement(query);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, s.sql.c_str(), static_cast<int>(s.sql.size()), &st, nullptr) !=
        SQLITE_OK) {
      // The error text is taken before finalize, while it still describes the failed call.
      // Finalizing a null statement does nothing.
      std::string error = sqlite_error_text(db_, "booked fills");
      sqlite3_finalize(st);
      return AuditFillsResult::failure(std::move(error));
    }
    bind_where(st, s.binds);
    std::vector<AuditFill> fills;
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      AuditFill& f = fills.emplace_back();
      f.venue = column_text(st, 0);
      f.symbol = column_text(st, 1);
      f.exec_id = column_text(st, 2);
      f.venue_order_id = column_text(st, 3);
      f.cl_ord_id = column_text(st, 4);
      // Null for an SQL NULL. The pointer lasts only until the statement moves on, so it is
      // compared at once and not kept.
      const unsigned char* side = sqlite3_column_text(st, 5);
      // Only the exact text "Sell" counts; NULL, "sell" or anything else leaves the flag false.
      f.sell = side != nullptr && std::string_view(reinterpret_cast<const char*>(side)) == "Sell";
      f.price = sqlite3_column_int64(st, 6);
      f.qty = sqlite3_column_int64(st, 7);
      f.fee = sqlite3_column_int64(st, 8);
      f.fee_known = true;
      f.fee_asset = column_text(st, 9);
      // Integer division drops the last six digits, so 1'999'999 becomes 1.
      f.exch_ms = sqlite3_column_int64(st, 10) / 1'000'000;
      f.session_id = sqlite3_column_int64(st, 11);
    }
    // The loop ends on any code but a row, so only SQLITE_DONE proves that the rows are complete.
    if (rc != SQLITE_DONE) {
      std::string error = sqlite_error_text(db_, "booked fills");
      sqlite3_finalize(st);
      return AuditFillsResult::failure(std::move(error));
    }
    sqlite3_finalize(st);
    return AuditFillsResult::success(std::move(fills));
  }

 private:
  // Refuses every query until an open has succeeded, so that an unopened reader never
  // answers with an empty table as if the store held nothing.
  TableResult run(const ReportStatement& s) {
    if (schema_ == 0) return TableResult::failure(not_open());
    return fetch_table(db_, s.sql, s.binds);
  }
  // Before the first open there is no path and the message ends at "not open"; after a failed one
  // the tried path follows in brackets.
  std::string not_open() const {
    return "the store reader is not open" + (path_.empty() ? std::string() : " (" + path_ + ")");
  }

  std::string rejects_refusal() const {
    return path_ + " predates the reject records (schema 9): its sessions recorded none";
  }

  // Owned here: closed on reopen and in the destructor.
  sqlite3* db_ = nullptr;
  std::string path_;
  int32_t schema_ = 0;
};

}  // namespace

// Replaces whatever out held with an unopened reader; open must succeed before its queries return
// data.
void make_sqlite_reader(std::unique_ptr<Reader>& out) { out = std::make_unique<SqliteReader>(); }

}  // namespace quovix::store
