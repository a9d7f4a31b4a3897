#pragma once
// The SQL of each report, composed from fixed text for the schema version the reader
// found and from the filter, whose values only ever become binds. The reader runs these;
// they are separate so that the composed text and the bind lists can be read as they are.

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/store/reader.hpp"
#include "quovix/store/report_query.hpp"

namespace quovix::store {

struct ReportStatement {
  std::string sql;
  WhereBuilder binds;
};

// The funding select item: expression + " AS " + alias from schema 4 on, else "0 AS " +
// alias. An empty alias means the expression itself.
std::string funding_column(int32_t schema, std::string_view expression, std::string_view alias);

ReportStatement list_sessions_statement(const ReportFilter& filter, int32_t schema);
ReportStatement list_fills_statement(const ReportFilter& filter);
ReportStatement list_orders_statement(const ReportFilter& filter);
ReportStatement pnl_by_day_statement(const ReportFilter& filter, int32_t schema);
// Only for schema 4 and later.
ReportStatement list_funding_statement(const ReportFilter& filter);
ReportStatement latest_positions_statement(const ReportFilter& filter, int32_t schema);

// One table's rows whose id occurs more than once (the inner part of duplicate_executions).
std::string execution_copies_select(std::string_view kind, std::string_view table,
                                    std::string_view id_column, std::string_view side,
                                    std::string_view qty_column, int32_t schema);
ReportStatement duplicate_executions_statement(const ReportFilter& filter, int32_t schema);
ReportStatement venue_fills_statement(const ReportFilter& filter, int32_t schema,
                                      bool all_copies);

// Only for schema 9.
ReportStatement list_rejects_statement(const ReportFilter& filter);
ReportStatement reject_summary_statement(const ReportFilter& filter);

// The life of one client order id: sent, refused (schema 9 on), fills, final states; each
// part binds the order and the session id twice (9 binds, 12 with the refused part).
ReportStatement order_history_statement(const ReportFilter& filter, int32_t schema);

// Only for schema 8 and later.
ReportStatement param_history_statement(const ReportFilter& filter);

// Only for schema 3 and later.
ReportStatement audit_fills_statement(const AuditQuery& query);

}  // namespace quovix::store
