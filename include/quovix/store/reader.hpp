#pragma once
// The read side of the store: report queries for tools outside a running session and the
// fill audit's booked fills. A reader opens the file read-only on a connection of its own,
// adapts its SQL to the schema version it finds there and binds every filter value.
// Operations never throw and never log: each returns its value or an error text.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/core/audit_fill.hpp"
#include "quovix/store/backend.hpp"
#include "quovix/store/resume_plan.hpp"

namespace quovix::store {

// The filter every report takes; an unset field filters nothing.
struct ReportFilter {
  std::string engine;       // empty: every engine
  uint64_t session_id = 0;  // 0: every session
  std::string symbol;       // empty: every symbol
  std::string since;        // first day, YYYY-MM-DD; empty: no lower bound
  std::string until;        // last day, inclusive; empty: no upper bound
  uint64_t limit = 0;       // 0: no limit
  std::string order;        // a client order id (order history)
};

// A report's result: column names and rows of text cells in column order.
struct ReportTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// The booked fills the fill audit compares with a venue's history.
struct AuditQuery {
  std::string engine;  // empty: every engine
  std::string venue;   // the venue name the session recorded; empty: every venue
  std::string symbol;  // empty: every symbol
  int64_t from_ms = 0;  // first venue time, Unix ms; 0: no lower bound
  int64_t to_ms = 0;    // last venue time, that whole millisecond included; 0: no bound
};

// Names one session: by id, or the newest (of an engine) that started by a time.
struct SessionSelector {
  std::string engine;       // empty: any engine
  uint64_t session_id = 0;  // not 0: that session, no search
  int64_t at_ns = 0;        // 0: no time bound
  std::string instrument;   // empty: every instrument (params_at only)
};

// Either a value or an error text, never both.
template <class T>
class ReadResult {
 public:
  static ReadResult success(T value) {
    ReadResult r;
    r.value_ = std::move(value);
    return r;
  }
  static ReadResult failure(std::string text) {
    ReadResult r;
    r.error_ = text.empty() ? std::string("sqlite error") : std::move(text);
    return r;
  }
  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  const T& value() const noexcept { return value_; }
  T& value() noexcept { return value_; }

 private:
  ReadResult() = default;
  T value_{};
  std::string error_;
};

using TableResult = ReadResult<ReportTable>;
using AuditFillsResult = ReadResult<std::vector<AuditFill>>;
using TextResult = ReadResult<std::string>;
using ResumePlanResult = ReadResult<StoreResumePlan>;

class Reader {
 public:
  virtual ~Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Must succeed before any other call. Reads only [storage] path; always read-only.
  virtual StoreResult open(const OpenOptions& options) = 0;

  virtual TableResult list_sessions(const ReportFilter& filter) = 0;
  virtual TableResult list_fills(const ReportFilter& filter) = 0;
  virtual TableResult list_orders(const ReportFilter& filter) = 0;
  virtual TableResult pnl_by_day(const ReportFilter& filter) = 0;
  // An empty table (no columns) before schema 4, which has no funding.
  virtual TableResult list_funding(const ReportFilter& filter) = 0;
  virtual TableResult duplicate_executions(const ReportFilter& filter) = 0;
  virtual TableResult venue_fills(const ReportFilter& filter, bool all_copies) = 0;
  // The life of filter.order across sessions (or in filter.session_id).
  virtual TableResult order_history(const ReportFilter& filter) = 0;
  virtual AuditFillsResult audit_fills(const AuditQuery& query) = 0;
  virtual TableResult latest_positions(const ReportFilter& filter) = 0;
  // The parameter values in force in one session at one time (schema 8 on).
  virtual TableResult params_at(const SessionSelector& selector) = 0;
  // One row per value per parameter update (schema 8 on).
  virtual TableResult param_history(const ReportFilter& filter) = 0;
  // Parameters whose value at the end of earlier differs from the one later started
  // with; earlier 0 is later's predecessor of the same engine.
  virtual TableResult compare_sessions(uint64_t earlier, uint64_t later) = 0;
  virtual TableResult list_rejects(const ReportFilter& filter) = 0;
  virtual TableResult reject_summary(const ReportFilter& filter) = 0;
  // The configuration text the session stored when it began; empty when none.
  virtual TextResult session_config(const SessionSelector& selector) = 0;
  // Of the filter only engine and session_id are read. Only the read of the previous
  // session can fail it; every later part is best-effort.
  virtual ResumePlanResult resume_plan(const ReportFilter& filter) = 0;

 protected:
  Reader() = default;
};

// The registry's reader factory: an unopened SqliteReader.
void make_sqlite_reader(std::unique_ptr<Reader>& out);

}  // namespace quovix::store
