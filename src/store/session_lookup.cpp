#include "quovix/store/session_lookup.hpp"

#include <sqlite3.h>

#include <set>
#include <string>
#include <utility>

#include "quovix/store/param_values.hpp"
#include "quovix/store/sql_helpers.hpp"
#include "statement.hpp"

namespace quovix::store {

SessionIdResult find_session(sqlite3* db, const SessionSelector& selector) {
  if (selector.session_id != 0) return SessionIdResult::success(selector.session_id);
  const bool by_engine = !selector.engine.empty();
  const bool by_time = selector.at_ns != 0;
  std::string sql = "SELECT session_id FROM sessions WHERE 1 = 1";
  if (by_engine) sql += " AND engine = ?1";
  if (by_time) sql += by_engine ? " AND started_ns <= ?2" : " AND started_ns <= ?1";
  sql += " ORDER BY started_ns DESC LIMIT 1";
  Statement st(db, sql);
  if (!st.ok()) return SessionIdResult::failure(sqlite_error_text(db, sql));
  if (by_engine) st.bind(1, selector.engine);
  if (by_time) st.bind(by_engine ? 2 : 1, selector.at_ns);
  if (st.row()) {
    const auto id = static_cast<uint64_t>(st.integer(0));
    if (id != 0) return SessionIdResult::success(id);
  }
  std::string error = "no session recorded";
  if (by_engine) error += " for engine '" + selector.engine + "'";
  if (by_time) error += " that started by then";
  return SessionIdResult::failure(std::move(error));
}

TextResult session_config(sqlite3* db, const SessionSelector& selector) {
  const SessionIdResult id = find_session(db, selector);
  if (!id.ok()) return TextResult::failure(id.error());
  Statement st(db, "SELECT config_toml FROM sessions WHERE session_id = ?");
  if (!st.ok()) return TextResult::failure(sqlite_error_text(db, "session config"));
  st.bind(1, static_cast<int64_t>(id.value()));
  // No row, NULL and a step error all read as no configuration.
  if (st.row()) return TextResult::success(st.text(0));
  return TextResult::success(std::string());
}

TableResult compare_sessions(sqlite3* db, int32_t schema, std::string_view path, uint64_t earlier,
                             uint64_t later) {
  if (earlier == 0) {
    static constexpr std::string_view kPredecessor =
        "SELECT p.session_id FROM sessions p JOIN sessions s ON s.session_id = ? WHERE "
        "p.engine = s.engine AND p.started_ns < s.started_ns ORDER BY p.started_ns DESC LIMIT 1";
    Statement st(db, kPredecessor);
    if (!st.ok()) return TableResult::failure(sqlite_error_text(db, kPredecessor));
    st.bind(1, static_cast<int64_t>(later));
    if (st.row()) earlier = static_cast<uint64_t>(st.integer(0));
    if (earlier == 0) {
      return TableResult::failure("session " + std::to_string(later) +
                                  " has no earlier session to compare");
    }
  }
  const ParamValuesResult a =
      load_param_values(db, schema, path, static_cast<int64_t>(earlier), 0, false);
  if (!a.ok()) return TableResult::failure(a.error());
  const ParamValuesResult b =
      load_param_values(db, schema, path, static_cast<int64_t>(later), 0, true);
  if (!b.ok()) return TableResult::failure(b.error());

  ReportTable table;
  table.columns = {"name", "instrument", "ended_" + std::to_string(earlier),
                   "started_" + std::to_string(later)};
  std::set<ParamValues::key_type> keys;
  for (const auto& [key, v] : a.value()) keys.insert(key);
  for (const auto& [key, v] : b.value()) keys.insert(key);
  for (const auto& key : keys) {
    const auto ia = a.value().find(key);
    const auto ib = b.value().find(key);
    const std::string& va = ia != a.value().end() ? ia->second.value : "-";
    const std::string& vb = ib != b.value().end() ? ib->second.value : "-";
    if (va == vb) continue;
    table.rows.push_back({key.first, key.second.empty() ? "*" : key.second, va, vb});
  }
  return TableResult::success(std::move(table));
}

TableResult params_at(sqlite3* db, int32_t schema, std::string_view path,
                      const SessionSelector& selector) {
  const SessionIdResult id = find_session(db, selector);
  if (!id.ok()) return TableResult::failure(id.error());
  const ParamValuesResult values =
      load_param_values(db, schema, path, static_cast<int64_t>(id.value()), selector.at_ns, false);
  if (!values.ok()) return TableResult::failure(values.error());

  ReportTable table;
  table.columns = {"name", "instrument", "value", "set", "origin", "source", "session_id"};
  const std::string session = std::to_string(id.value());
  const ParamValues& map = values.value();
  for (const auto& [key, v] : map) {
    const auto& [name, symbol] = key;
    if (!selector.instrument.empty()) {
      if (!symbol.empty() && symbol != selector.instrument) continue;
      // The instrument's own value hides the one for every instrument.
      if (symbol.empty() && map.contains({name, selector.instrument})) continue;
    }
    table.rows.push_back({name, symbol.empty() ? "*" : symbol, v.value, time_text(v.ts_ns),
                          v.origin, v.source, session});
  }
  return TableResult::success(std::move(table));
}

}  // namespace quovix::store
