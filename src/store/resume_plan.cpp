// The resume plan: the previous session of an engine and what the engine's sessions up to
// it left behind. Read before the writer migrates the file, so every statement works on
// schema 1 to 9. Only the previous session's read can fail; each later statement that
// cannot be prepared leaves just its own part of the plan empty.

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "quovix/store/report_query.hpp"
#include "quovix/store/report_statements.hpp"
#include "quovix/store/sql_helpers.hpp"
#include "resume_steps.hpp"
#include "statement.hpp"

namespace quovix::store {
namespace {

constexpr std::size_t kMaxEpochs = 64;
constexpr std::size_t kOpenOrderSessions = 64;
constexpr std::size_t kMaxOpenOrders = 256;
constexpr std::size_t kMaxDuplicates = 32;

// a + b - c, held at the int64 limits: the net text must not wrap into a wrong sign.
int64_t net_raw(int64_t a, int64_t b, int64_t c) noexcept {
  __int128 v = static_cast<__int128>(a) + b - c;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The name at position venue_id, or empty when there is none.
std::string venue_name_at(const std::vector<std::string>& names, int64_t venue_id) {
  if (venue_id < 0 || venue_id >= static_cast<int64_t>(names.size())) return {};
  return names[static_cast<std::size_t>(venue_id)];
}

void read_position_lines(sqlite3* db, int32_t schema, uint64_t session, StoreResumePlan& plan) {
  ReportFilter f;
  f.session_id = session;
  const ReportStatement s = latest_positions_statement(f, schema);
  const TableResult t = fetch_table(db, s.sql, s.binds);
  if (!t.ok()) return;
  for (const auto& c : t.value().rows) {
    if (c.size() < 9) continue;
    plan.position_lines.push_back(c[1] + " " + c[2] + " @ " + c[3] + " realized=" + c[4] +
                                  " (funding " + c[5] + ") unrealized=" + c[6] + " fees=" + c[7] +
                                  " fills=" + c[8]);
  }
}

// Per instrument the latest row by sequence, a position row or a fill (which carries the
// position after it); unrealized only position rows know.
void read_booked_figures(sqlite3* db, uint64_t session, StoreResumePlan& plan) {
  struct Last {
    int64_t seq;
    int64_t realized;
    int64_t fees;
    int64_t unrealized_seq;
    int64_t unrealized;
  };
  std::map<int64_t, Last> last;
  Statement rows(db,
                 "SELECT instrument_id, seq, realized_raw, fees_raw, unrealized_raw, 1 FROM "
                 "positions WHERE session_id = ?1 UNION ALL SELECT instrument_id, seq, "
                 "position_realized_raw, position_fees_raw, 0, 0 FROM fills WHERE session_id = ?1");
  if (rows.ok()) {
    rows.bind(1, static_cast<int64_t>(session));
    while (rows.row()) {
      const int64_t seq = rows.integer(1);
      const bool position = rows.integer(5) != 0;
      auto [at, added] = last.try_emplace(rows.integer(0), Last{seq, rows.integer(2),
                                                                rows.integer(3), -1, 0});
      Last& l = at->second;
      if (!added && seq > l.seq) l = {seq, rows.integer(2), rows.integer(3), l.unrealized_seq,
                                      l.unrealized};
      if (position && seq > l.unrealized_seq) {
        l.unrealized_seq = seq;
        l.unrealized = rows.integer(4);
      }
    }
  }
  int64_t realized = 0;
  int64_t fees = 0;
  int64_t unrealized = 0;
  for (const auto& [instrument, l] : last) {
    realized = net_raw(realized, l.realized, 0);
    fees = net_raw(fees, l.fees, 0);
    unrealized = net_raw(unrealized, l.unrealized, 0);
  }
  Statement count(db, "SELECT COUNT(*) FROM fills WHERE session_id = ? AND synthetic <> 2");
  if (count.ok()) {
    count.bind(1, static_cast<int64_t>(session));
    if (count.row()) plan.booked.fills = count.integer(0);
  }
  plan.booked.realized = raw8_text(realized);
  plan.booked.unrealized = raw8_text(unrealized);
  plan.booked.fees = raw8_text(fees);
  plan.booked.net = raw8_text(net_raw(realized, unrealized, fees));
}

void read_open_order_lines(sqlite3* db, uint64_t session, StoreResumePlan& plan) {
  Statement st(db,
               "SELECT cl_ord_id, symbol, side, qty_raw, cum_qty_raw, price_raw, state FROM "
               "orders WHERE session_id = ? AND terminal = 0 ORDER BY cl_ord_id");
  if (!st.ok()) return;
  st.bind(1, static_cast<int64_t>(session));
  while (st.row()) {
    plan.open_order_lines.push_back(st.text(0) + " " + st.text(1) + " " + st.text(2) + " " +
                                    raw8_text(st.integer(3)) + " (filled " +
                                    raw8_text(st.integer(4)) + ") @ " + raw8_text(st.integer(5)) +
                                    " " + st.text(6));
  }
}

std::vector<EngineSessionRef> read_engine_sessions(sqlite3* db, const std::string& engine,
                                                   int64_t started_ns) {
  std::vector<EngineSessionRef> out;
  Statement st(db,
               "SELECT session_id, started_ns, clean_shutdown, session_epoch FROM sessions "
               "WHERE engine = ?1 AND started_ns <= ?2 ORDER BY started_ns DESC, session_id "
               "DESC");
  if (!st.ok()) return out;
  st.bind(1, engine);
  st.bind(2, started_ns);
  while (st.row()) {
    out.push_back({st.integer(0), st.integer(1), st.integer(2) != 0,
                   static_cast<uint16_t>(st.integer(3) & 0xFFFF)});
  }
  return out;
}

std::vector<std::vector<std::string>> read_venue_names(sqlite3* db, int32_t schema,
                                                       const std::vector<EngineSessionRef>& list) {
  std::vector<std::vector<std::string>> out(list.size());
  if (schema < 3) return out;
  Statement st(db, "SELECT name FROM session_venues WHERE session_id = ? ORDER BY venue_id");
  if (!st.ok()) return out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    st.reset();
    st.bind(1, list[i].session_id);
    while (st.row()) out[i].push_back(st.text(0));
  }
  return out;
}

// Per instrument, the position row or fill (a fill carries the position after it) with
// the session's highest sequence number; the newest session with a row for a venue and
// symbol wins, flat or not. The highest row is picked here rather than by a grouped join:
// the join sorted every fill of the session twice, and this read is one pass over them.
void read_restored_positions(const ResumeHistory& h, StoreResumePlan& plan) {
  Statement rows(h.db,
                 "SELECT instrument_id, seq, qty_raw, avg_px_raw FROM positions WHERE "
                 "session_id = ?1 UNION ALL SELECT instrument_id, seq, position_qty_raw, "
                 "position_avg_px_raw FROM fills WHERE session_id = ?1");
  Statement instruments(h.db,
                        "SELECT instrument_id, venue_id, symbol FROM instruments WHERE "
                        "session_id = ? ORDER BY instrument_id");
  if (!rows.ok() || !instruments.ok()) return;
  struct Last {
    int64_t seq;
    int64_t qty;
    int64_t px;
  };
  std::map<int64_t, Last> last;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < h.sessions.size(); ++i) {
    last.clear();
    rows.reset();
    rows.bind(1, h.sessions[i].session_id);
    auto hit = last.end();
    while (rows.row()) {
      const int64_t instrument = rows.integer(0);
      const int64_t seq = rows.integer(1);
      if (hit == last.end() || hit->first != instrument) hit = last.find(instrument);
      if (hit == last.end()) {
        hit = last.emplace(instrument, Last{seq, rows.integer(2), rows.integer(3)}).first;
      } else if (seq > hit->second.seq) {
        hit->second = {seq, rows.integer(2), rows.integer(3)};
      }
    }
    if (last.empty()) continue;
    instruments.reset();
    instruments.bind(1, h.sessions[i].session_id);
    while (instruments.row()) {
      const auto at = last.find(instruments.integer(0));
      if (at == last.end()) continue;
      const int64_t venue_id = instruments.integer(1);
      RestoredPosition p;
      p.venue_name = venue_name_at(h.venue_names[i], venue_id);
      p.symbol = instruments.text(2);
      std::string key = p.venue_name.empty() ? "#" + std::to_string(venue_id) : p.venue_name;
      if (!seen.emplace(std::move(key), p.symbol).second) continue;
      p.venue_id = static_cast<uint8_t>(venue_id & 0xFF);
      p.qty = at->second.qty;
      p.avg_px = at->second.px;
      plan.restored_positions.push_back(std::move(p));
    }
  }
}

void read_epochs(const ResumeHistory& h, StoreResumePlan& plan) {
  for (const EngineSessionRef& s : h.sessions) {
    if (plan.epochs.size() >= kMaxEpochs) break;
    if (s.session_epoch == 0) continue;
    bool held = false;
    for (uint16_t e : plan.epochs) held = held || e == s.session_epoch;
    if (!held) plan.epochs.push_back(s.session_epoch);
  }
}

void read_venue_open_orders(const ResumeHistory& h, StoreResumePlan& plan) {
  Statement st(h.db,
               "SELECT venue_id, symbol, venue_order_id, cl_ord_id FROM orders WHERE "
               "session_id = ? AND terminal = 0 AND venue_order_id <> '' ORDER BY updated_ns "
               "DESC");
  if (!st.ok()) return;
  const std::size_t n = std::min(h.sessions.size(), kOpenOrderSessions);
  for (std::size_t i = 0; i < n && plan.venue_open_orders.size() < kMaxOpenOrders; ++i) {
    st.reset();
    st.bind(1, h.sessions[i].session_id);
    while (st.row()) {
      plan.venue_open_orders.push_back(
          {venue_name_at(h.venue_names[i], st.integer(0)), st.text(1), st.text(2), st.text(3)});
    }
  }
  if (plan.venue_open_orders.size() > kMaxOpenOrders) plan.venue_open_orders.resize(kMaxOpenOrders);
}

void read_duplicates(sqlite3* db, int32_t schema, const std::string& engine,
                     StoreResumePlan& plan) {
  ReportFilter f;
  f.engine = engine;
  const ReportStatement s = duplicate_executions_statement(f, schema);
  const TableResult t = fetch_table(db, s.sql, s.binds);
  if (!t.ok()) return;
  const auto& rows = t.value().rows;
  plan.duplicate_count = static_cast<int64_t>(rows.size());
  for (std::size_t i = 0; i < rows.size() && i < kMaxDuplicates; ++i) {
    const auto& c = rows[i];
    if (c.size() < 10) continue;
    DuplicateExecution d;
    d.venue = c[2];
    d.symbol = c[3];
    d.id = c[4];
    d.qty = c[7];
    d.side = c[6];
    d.sessions = c[9];
    d.copies = static_cast<uint32_t>(std::strtoul(c[5].c_str(), nullptr, 10));
    d.funding = c[0] == "funding";
    plan.duplicates.push_back(std::move(d));
  }
}

}  // namespace

ResumePlanResult read_resume_plan(sqlite3* db, int32_t schema, const ReportFilter& filter) {
  WhereBuilder w;
  if (!filter.engine.empty()) w.add_clause("engine = ?", filter.engine);
  w.add_integer(filter, "session_id");
  const std::string sql =
      "SELECT session_id, started_ns, stopped_ns, strategy, kill_reason, kill_latched, "
      "clean_shutdown, exit_code, realized_raw, unrealized_raw, fees_raw, fills, "
      "records_dropped, journal_complete, " +
      funding_column(schema, "funding_raw", "") + ", engine, started_ns FROM sessions" + w.where +
      " ORDER BY started_ns DESC LIMIT 1";

  StoreResumePlan plan;
  ResumeHistory h;
  h.db = db;
  h.schema = schema;
  bool journal_null = false;
  {
    Statement st(db, sql);
    if (!st.ok()) return ResumePlanResult::failure(sqlite_error_text(db, "sessions"));
    bind_where(st.get(), w);
    if (!st.row()) return ResumePlanResult::success(std::move(plan));
    plan.found = true;
    plan.session_id = static_cast<uint64_t>(st.integer(0));
    plan.started = time_text(st.integer(1));
    if (!st.is_null(2)) plan.stopped = time_text(st.integer(2));
    plan.unfinished = st.is_null(2);
    plan.strategy = st.text(3);
    plan.kill_reason = st.text(4);
    plan.kill_latched = st.integer(5) != 0;
    plan.clean_shutdown = st.integer(6) != 0;
    plan.exit_code = static_cast<int32_t>(st.integer(7));
    const int64_t realized = st.integer(8);
    const int64_t unrealized = st.integer(9);
    const int64_t fees = st.integer(10);
    plan.realized = raw8_text(realized);
    plan.unrealized = raw8_text(unrealized);
    plan.fees = raw8_text(fees);
    plan.net = raw8_text(net_raw(realized, unrealized, fees));
    plan.fills = st.integer(11);
    plan.records_dropped = st.integer(12);
    journal_null = st.is_null(13);
    plan.journal_complete = !journal_null && st.integer(13) != 0;
    plan.funding = raw8_text(st.integer(14));
    h.engine = st.text(15);
    h.started_ns = st.integer(16);
  }

  read_position_lines(db, schema, plan.session_id, plan);
  if (plan.unfinished) read_booked_figures(db, plan.session_id, plan);
  read_open_order_lines(db, plan.session_id, plan);
  select_texts(db, "SELECT path FROM session_journals WHERE session_id = ? ORDER BY part",
               static_cast<int64_t>(plan.session_id), plan.journals);
  // No end row: complete only when the session never recorded a journal part (a session
  // that did and never closed it crashed with its journal open).
  if (journal_null) plan.journal_complete = plan.journals.empty();

  h.sessions = read_engine_sessions(db, h.engine, h.started_ns);
  h.venue_names = read_venue_names(db, schema, h.sessions);
  read_restored_positions(h, plan);
  read_epochs(h, plan);
  read_venue_open_orders(h, plan);
  read_resume_executions(h, plan);
  read_duplicates(db, schema, h.engine, plan);
  return ResumePlanResult::success(std::move(plan));
}

}  // namespace quovix::store
