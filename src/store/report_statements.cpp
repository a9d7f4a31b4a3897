#include "quovix/store/report_statements.hpp"

#include <limits>

namespace quovix::store {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Fill rows that are fills: synthetic 2 marks a status estimate whose whole quantity a real
// execution of the order took over (that execution's row books it).
constexpr std::string_view kNotSuperseded = "synthetic <> 2";

// a * b + c, held at the int64 limits instead of overflowing (a window far out in time
// then still means "everything before" or "everything after").
int64_t saturating_scale(int64_t a, int64_t b, int64_t c) noexcept {
  int64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) return a < 0 ? kMin : kMax;
  int64_t out = 0;
  if (__builtin_add_overflow(p, c, &out)) return c < 0 ? kMin : kMax;
  return out;
}

// Select text, then the builder's clauses, then the fixed tail and the limit.
ReportStatement compose(std::string select, WhereBuilder&& where, std::string_view tail,
                        const ReportFilter& filter) {
  ReportStatement s;
  s.sql = std::move(select);
  s.sql += where.where;
  s.sql += tail;
  s.sql += limit_clause(filter);
  s.binds = std::move(where);
  return s;
}

// The clauses the fill, order, PnL and funding listings share.
WhereBuilder day_listing_where(const ReportFilter& filter, std::string_view table) {
  WhereBuilder w;
  w.add_integer(filter, "session_id");
  w.add_text(filter, "symbol");
  w.add_days(filter);
  w.add_engine(filter, table);
  return w;
}

}  // namespace

std::string funding_column(int32_t schema, std::string_view expression, std::string_view alias) {
  if (alias.empty()) alias = expression;
  std::string out;
  if (schema >= 4) {
    out = expression;
    out += " AS ";
  } else {
    out = "0 AS ";
  }
  out += alias;
  return out;
}

ReportStatement list_sessions_statement(const ReportFilter& filter, int32_t schema) {
  std::string select =
      "SELECT session_id, engine, strategy, started_ns, stopped_ns, dry_run, fills, "
      "realized_raw, " +
      funding_column(schema, "funding_raw", "") +
      ", unrealized_raw, fees_raw, clean_shutdown, exit_code, kill_reason, records_dropped "
      "FROM sessions";
  WhereBuilder w;
  if (!filter.engine.empty()) w.add_clause("engine = ?", filter.engine);
  w.add_integer(filter, "session_id");
  // A day it cannot read filters nothing.
  int64_t first = 0;
  if (day_start_ns(filter.since, first)) w.add_clause("started_ns >= ?", first);
  if (day_start_ns(filter.until, first)) {
    w.add_clause("started_ns <= ?", saturating_scale(first, 1, 86'399'999'999'999));
  }
  return compose(std::move(select), std::move(w), " ORDER BY started_ns DESC", filter);
}

ReportStatement list_fills_statement(const ReportFilter& filter) {
  WhereBuilder w = day_listing_where(filter, "fills");
  // A status estimate an execution superseded is no fill of its own.
  w.add_clause(kNotSuperseded);
  return compose(
      "SELECT ts_ns, symbol, side, liquidity, price_raw, qty_raw, fee_raw, fee_asset, "
      "cl_ord_id, exec_id, position_qty_raw, session_id FROM fills",
      std::move(w), " ORDER BY ts_ns", filter);
}

ReportStatement list_orders_statement(const ReportFilter& filter) {
  return compose(
      "SELECT updated_ns, symbol, cl_ord_id, side, type, price_raw, qty_raw, cum_qty_raw, "
      "state, reject_reason, terminal, updates, session_id FROM orders",
      day_listing_where(filter, "orders"), " ORDER BY updated_ns", filter);
}

ReportStatement pnl_by_day_statement(const ReportFilter& filter, int32_t schema) {
  std::string select =
      "SELECT day, symbol, settlement_ccy, SUM(realized_raw) AS realized_raw, " +
      funding_column(schema, "SUM(funding_raw)", "funding_raw") +
      ", SUM(fees_raw) AS fees_raw, SUM(realized_raw) - SUM(fees_raw) AS net_raw, "
      "SUM(gross_traded_raw) AS gross_traded_raw, SUM(fills) AS fills FROM pnl_daily";
  return compose(std::move(select), day_listing_where(filter, "pnl_daily"),
                 " GROUP BY day, symbol, settlement_ccy ORDER BY day, symbol", filter);
}

ReportStatement list_funding_statement(const ReportFilter& filter) {
  return compose(
      "SELECT ts_ns, symbol, amount_raw, asset, funding_id, position_qty_raw, "
      "position_funding_raw, replayed, session_id FROM funding",
      day_listing_where(filter, "funding"), " ORDER BY ts_ns", filter);
}

ReportStatement latest_positions_statement(const ReportFilter& filter, int32_t schema) {
  std::string select =
      "SELECT p.ts_ns, p.symbol, p.qty_raw, p.avg_px_raw, p.realized_raw, " +
      funding_column(schema, "p.funding_raw", "funding_raw") +
      ", p.unrealized_raw, p.fees_raw, p.fills, p.session_id FROM positions p JOIN (SELECT "
      "session_id, instrument_id, MAX(seq) AS seq FROM positions GROUP BY session_id, "
      "instrument_id) l ON p.session_id = l.session_id AND p.seq = l.seq";
  WhereBuilder w;
  w.add_integer(filter, "p.session_id");
  w.add_text(filter, "p.symbol");
  w.add_engine(filter, "p");
  return compose(std::move(select), std::move(w), " ORDER BY p.session_id DESC, p.symbol",
                 filter);
}

std::string execution_copies_select(std::string_view kind, std::string_view table,
                                    std::string_view id_column, std::string_view side,
                                    std::string_view qty_column, int32_t schema) {
  const bool fills = table == "fills";
  std::string s = "SELECT '";
  s += kind;
  s += "' AS kind, s.engine AS engine, ";
  s += schema >= 3 ? "COALESCE(v.name, '#' || r.venue_id)" : "'#' || r.venue_id";
  s += " AS venue, r.symbol AS symbol, r.";
  s += id_column;
  s += " AS id, r.session_id AS session_id, s.started_ns AS started_ns, r.ts_ns AS ts_ns, ";
  s += side;
  s += " AS side, r.";
  s += qty_column;
  s += " AS qty_raw FROM ";
  if (schema >= 7) {
    // Grouped exactly as the partial indexes of version 7, so only repeated ids are read.
    s += "(SELECT ";
    s += id_column;
    s += " AS id, symbol";
    if (fills) s += ", side";
    s += " FROM ";
    s += table;
    s += " WHERE ";
    s += id_column;
    s += " <> '' GROUP BY ";
    s += id_column;
    s += ", symbol";
    if (fills) s += ", side";
    s += " HAVING COUNT(*) > 1) c CROSS JOIN ";
    s += table;
    s += " r ON r.";
    s += id_column;
    s += " = c.id AND r.symbol = c.symbol";
    if (fills) s += " AND r.side = c.side";
    s += " AND r.";
    s += id_column;
    s += " <> ''";
  } else {
    s += table;
    s += " r";
  }
  s += " JOIN sessions s ON s.session_id = r.session_id";
  if (schema >= 3) {
    s += " LEFT JOIN session_venues v ON v.session_id = r.session_id AND v.venue_id = r.venue_id";
  }
  if (schema <= 6) {
    s += " WHERE r.";
    s += id_column;
    s += " <> ''";
  }
  return s;
}

ReportStatement duplicate_executions_statement(const ReportFilter& filter, int32_t schema) {
  std::string u = execution_copies_select("fill", "fills", "exec_id", "r.side", "qty_raw", schema);
  if (schema >= 4) {
    u += " UNION ALL ";
    u += execution_copies_select("funding", "funding", "funding_id", "''", "amount_raw", schema);
  }
  WhereBuilder w;
  if (!filter.engine.empty()) w.add_clause("engine = ?", filter.engine);
  w.add_text(filter, "symbol");
  std::string select =
      "SELECT kind, engine, venue, symbol, id, COUNT(*) AS copies, MIN(side) AS side, "
      "MIN(qty_raw) AS qty_raw, MIN(ts_ns) AS ts_ns, GROUP_CONCAT(session_id, ' ') AS sessions "
      "FROM (SELECT * FROM (" +
      u + ") ORDER BY started_ns)";
  return compose(std::move(select), std::move(w),
                 " GROUP BY kind, engine, venue, symbol, side, id HAVING COUNT(*) > 1 ORDER BY "
                 "MIN(ts_ns)",
                 filter);
}

ReportStatement venue_fills_statement(const ReportFilter& filter, int32_t schema,
                                      bool all_copies) {
  // The engine and symbol act before the copies are numbered, the rest after.
  WhereBuilder before;
  if (!filter.engine.empty()) before.add_clause("engine = ?", filter.engine);
  before.add_text(filter, "f.symbol");
  before.add_clause("f.synthetic <> 2");
  WhereBuilder after;
  if (!all_copies) after.add_clause("copy = 1");
  after.add_integer(filter, "session_id");
  after.add_days(filter);

  std::string s = "WITH r AS (SELECT f.*, s.engine AS engine, s.started_ns AS session_started_ns, ";
  s += schema >= 3 ? "COALESCE(v.name, '#' || f.venue_id)" : "'#' || f.venue_id";
  s += " AS account, ";
  s += schema >= 3 ? "NULLIF(f.exch_ns, 0)" : "NULL";
  s += " AS venue_time_ns FROM fills f JOIN sessions s ON s.session_id = f.session_id";
  if (schema >= 3) {
    s += " LEFT JOIN session_venues v ON v.session_id = f.session_id AND v.venue_id = f.venue_id";
  }
  s += before.where;
  s +=
      "), c AS (SELECT r.*, ROW_NUMBER() OVER w AS copy, COUNT(*) OVER k AS copies FROM r "
      "WINDOW k AS (PARTITION BY engine, account, symbol, side, CASE WHEN exec_id = '' THEN "
      "session_id || ':' || seq ELSE exec_id END), w AS (k ORDER BY ts_ns, session_id, seq)) "
      "SELECT ts_ns AS received_ns, venue_time_ns, account, symbol, side, liquidity, price_raw, "
      "qty_raw, booked_qty_raw, fee_raw, fee_asset, cl_ord_id, exec_id, TRIM(CASE WHEN "
      "synthetic <> 0 THEN 'synthetic ' ELSE '' END || CASE WHEN late <> 0 THEN 'late ' ELSE "
      "'' END || CASE WHEN venue_time_ns IS NOT NULL AND venue_time_ns < session_started_ns "
      "THEN 'before_start ' ELSE '' END || CASE WHEN copies > 1 THEN 'repeated' ELSE '' END) "
      "AS flags, ";
  s += all_copies ? "copy, copies" : "copies";
  s += ", session_id FROM c";
  s += after.where;
  s += " ORDER BY ts_ns, session_id, seq";
  s += limit_clause(filter);

  ReportStatement out;
  out.sql = std::move(s);
  out.binds = std::move(before);
  out.binds.where.clear();
  out.binds.append_binds(after);
  return out;
}

namespace {

WhereBuilder rejects_where(const ReportFilter& filter) {
  WhereBuilder w;
  w.add_integer(filter, "session_id");
  w.add_text(filter, "symbol");
  w.add_days(filter);
  w.add_engine(filter, "rejects");
  return w;
}

}  // namespace

ReportStatement list_rejects_statement(const ReportFilter& filter) {
  return compose(
      "SELECT ts_ns, account, symbol, side, kind, reduces, reason, source, count, price_raw, "
      "qty_raw, tokens, token_wait_us, paused, orders_10s_used || '/' || orders_10s_admits AS "
      "orders_10s, orders_1m_used || '/' || orders_1m_admits AS orders_1m, orders_1d_used || "
      "'/' || orders_1d_admits AS orders_1d, venue_code, text, session_id FROM rejects",
      rejects_where(filter), " ORDER BY ts_ns, seq", filter);
}

ReportStatement reject_summary_statement(const ReportFilter& filter) {
  return compose(
      "SELECT account, symbol, side, reduces, reason, source, SUM(count) AS rejects, "
      "MIN(ts_ns) AS first_ns, MAX(ts_ns) AS last_ns FROM rejects",
      rejects_where(filter),
      " GROUP BY account, symbol, side, reduces, reason, source ORDER BY rejects DESC", filter);
}

ReportStatement order_history_statement(const ReportFilter& filter, int32_t schema) {
  // A session id of 0 matches every session.
  static constexpr std::string_view kWhere =
      " WHERE cl_ord_id = ? AND (? = 0 OR session_id = ?)";
  ReportStatement s;
  const auto part = [&](std::string_view select) {
    s.sql += select;
    s.sql += kWhere;
    s.binds.texts.push_back(filter.order);
    s.binds.integers.push_back(static_cast<int64_t>(filter.session_id));
    s.binds.integers.push_back(static_cast<int64_t>(filter.session_id));
    s.binds.kinds.insert(s.binds.kinds.end(), {true, false, false});
  };
  s.sql =
      "SELECT ts_ns, event, symbol, side, price_raw, qty_raw, cum_qty_raw, detail, session_id "
      "FROM (";
  part(
      "SELECT created_ns AS ts_ns, 'sent' AS event, symbol, side, price_raw, qty_raw, NULL AS "
      "cum_qty_raw, type || ' ' || tif AS detail, session_id, 0 AS k FROM orders");
  if (schema >= 9) {
    part(
        " UNION ALL SELECT ts_ns, 'refused', symbol, side, price_raw, qty_raw, NULL, reason || "
        "' by ' || source || CASE WHEN text <> '' THEN ': ' || text ELSE '' END || CASE WHEN "
        "count > 1 THEN ' (x' || count || ')' ELSE '' END, session_id, 1 FROM rejects");
  }
  part(
      " UNION ALL SELECT ts_ns, CASE WHEN synthetic = 2 THEN 'fill (synthetic, superseded)' "
      "WHEN synthetic <> 0 THEN 'fill (synthetic)' WHEN late <> 0 THEN 'fill (late)' ELSE "
      "'fill' END, symbol, side, price_raw, qty_raw, cum_qty_raw, "
      "liquidity || ' exec ' || exec_id, session_id, 2 FROM fills");
  part(
      " UNION ALL SELECT updated_ns, 'state', symbol, side, price_raw, qty_raw, cum_qty_raw, "
      "state || CASE WHEN reject_reason NOT IN ('', 'None') THEN ' ' || reject_reason ELSE '' "
      "END || ' after ' || updates || ' update(s)', session_id, 3 FROM orders");
  // The final states last; the rest by time, ties sent before refused before fill.
  s.sql += ") ORDER BY k = 3, ts_ns, k";
  s.sql += limit_clause(filter);
  return s;
}

ReportStatement param_history_statement(const ReportFilter& filter) {
  WhereBuilder w;
  w.add_integer(filter, "session_id");
  w.add_engine(filter, "param_history");
  w.add_days(filter);
  // Values for every instrument stay beside the symbol's own.
  if (!filter.symbol.empty()) w.add_clause("(symbol IS NULL OR symbol = ?)", filter.symbol);
  return compose(
      "SELECT ts_ns, session_id, seq, origin, source, COALESCE(symbol, '*') AS instrument, "
      "name, value, changed FROM param_history",
      std::move(w), " ORDER BY session_id, seq, name", filter);
}

ReportStatement audit_fills_statement(const AuditQuery& query) {
  ReportStatement s;
  s.sql =
      "SELECT v.name, f.symbol, f.exec_id, f.venue_order_id, f.cl_ord_id, f.side, f.price_raw, "
      "f.qty_raw, f.fee_amount_raw, f.fee_asset, f.exch_ns, f.session_id FROM fills f JOIN "
      "session_venues v ON v.session_id = f.session_id AND v.venue_id = f.venue_id WHERE "
      "f.exec_id <> ''";
  WhereBuilder& b = s.binds;
  // The statement has its WHERE already; each clause here is an " AND " term.
  auto text = [&](const char* clause, const std::string& v) {
    if (v.empty()) return;
    s.sql += clause;
    b.texts.push_back(v);
    b.kinds.push_back(true);
  };
  auto integer = [&](const char* clause, int64_t v) {
    s.sql += clause;
    b.integers.push_back(v);
    b.kinds.push_back(false);
  };
  text(" AND f.session_id IN (SELECT session_id FROM sessions WHERE engine = ?)", query.engine);
  text(" AND v.name = ?", query.venue);
  text(" AND f.symbol = ?", query.symbol);
  if (query.from_ms != 0) integer(" AND f.exch_ns >= ?", saturating_scale(query.from_ms, 1'000'000, 0));
  if (query.to_ms != 0) integer(" AND f.exch_ns <= ?", saturating_scale(query.to_ms, 1'000'000, 999'999));
  s.sql += " ORDER BY f.exch_ns, f.session_id, f.seq";
  return s;
}

}  // namespace quovix::store
