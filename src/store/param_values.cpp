#include "quovix/store/param_values.hpp"

#include <sqlite3.h>

#include "quovix/store/sql_helpers.hpp"
#include "statement.hpp"

namespace quovix::store {

std::string param_history_refusal(std::string_view path) {
  std::string out(path);
  out += " predates the parameter history (schema 8): its sessions recorded none";
  return out;
}

ParamValuesResult load_param_values(sqlite3* db, int32_t schema, std::string_view path,
                                    int64_t session_id, int64_t at_ns, bool initial_only) {
  if (schema < 8) return ParamValuesResult::failure(param_history_refusal(path));
  std::string sql =
      "SELECT name, symbol, value, ts_ns, origin, source FROM param_history WHERE session_id = "
      "?1";
  if (initial_only) sql += " AND seq = 0";
  if (at_ns != 0) sql += " AND ts_ns <= ?2";
  sql += " ORDER BY seq";
  Statement st(db, sql);
  if (!st.ok()) return ParamValuesResult::failure(sqlite_error_text(db, sql));
  st.bind(1, session_id);
  if (at_ns != 0) st.bind(2, at_ns);

  ParamValues values;
  int rc = 0;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    std::string name = st.text(0);
    std::string symbol = st.text(1);
    if (symbol.empty()) {
      // A value for every instrument ends every per-symbol value of the name before it.
      auto it = values.lower_bound({name, std::string()});
      while (it != values.end() && it->first.first == name) it = values.erase(it);
    }
    ParamValue& v = values[{std::move(name), symbol}];
    v.symbol = std::move(symbol);
    v.value = st.text(2);
    v.ts_ns = st.integer(3);
    v.origin = st.text(4);
    v.source = st.text(5);
  }
  if (rc != SQLITE_DONE) {
    return ParamValuesResult::failure(sqlite_error_text(db, "parameter history"));
  }
  return ParamValuesResult::success(std::move(values));
}

}  // namespace quovix::store
