#pragma once
// Reader tests: store files at a chosen schema version built by the writer's migrations,
// rows put in by hand (every NOT NULL column the test leaves out gets 0 or ''), and a
// reader opened on such a file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quovix/store/reader.hpp"
#include "quovix/store/sql_helpers.hpp"
#include "quovix/store/store_schema.hpp"
#include "store/store_test_support.hpp"

namespace quovix::store::test {

// A column value: text or integer by the column's declared type; nullopt stores NULL.
using Cells = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Fixture {
 public:
  Fixture(const std::string& path, uint32_t version) : db_(path) {
    db_.exec("PRAGMA synchronous=OFF");  // fixtures need no durability
    const StoreResult r = apply_migrations(db_.get(), version);
    EXPECT_TRUE(r.ok()) << r.error;
  }

  Db& db() { return db_; }

  void put(const std::string& table, const Cells& given) {
    std::map<std::string, std::optional<std::string>> values(given.begin(), given.end());
    std::string cols;
    std::string marks;
    std::vector<std::pair<bool, std::optional<std::string>>> binds;  // is_text, value
    for (const auto& info : db_.rows("PRAGMA table_info(" + table + ")")) {
      const std::string& name = info[1];
      const bool text = info[2] == "TEXT";
      const bool not_null = info[3] == "1";
      auto it = values.find(name);
      std::optional<std::string> v;
      if (it != values.end()) {
        v = it->second;
        values.erase(it);
      } else if (not_null) {
        v = text ? "" : "0";
      } else {
        continue;
      }
      cols += (cols.empty() ? "" : ", ") + name;
      marks += marks.empty() ? "?" : ", ?";
      binds.emplace_back(text, v);
    }
    ASSERT_TRUE(values.empty()) << table << " has no column " << values.begin()->first;
    const std::string sql = "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_.get());
    for (std::size_t i = 0; i < binds.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      const auto& [text, v] = binds[i];
      if (!v) {
        sqlite3_bind_null(st, at);
      } else if (text) {
        sqlite3_bind_text(st, at, v->c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(st, at, std::stoll(*v));
      }
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_.get());
    sqlite3_finalize(st);
  }

  // Cells in more override the defaults (the first cell of a column wins in put).
  void session(int64_t id, const std::string& engine, int64_t started_ns, Cells more = {}) {
    more.insert(more.end(), {{"session_id", std::to_string(id)},
                               {"engine", engine},
                               {"strategy", "grid"},
                               {"started_ns", std::to_string(started_ns)},
                               {"started_day", utc_day_of(started_ns)}});
    put("sessions", more);
  }

  // A fill with the columns the reports read; more overrides or adds.
  void fill(int64_t session, int64_t seq, const std::string& exec_id, int64_t ts_ns,
            Cells more = {}) {
    Cells c = {{"session_id", std::to_string(session)},
               {"seq", std::to_string(seq)},
               {"ts_ns", std::to_string(ts_ns)},
               {"day", utc_day_of(ts_ns)},
               {"symbol", "BTCUSDT"},
               {"exec_id", exec_id},
               {"side", "Buy"},
               {"liquidity", "maker"},
               {"price_raw", "150000000"},
               {"qty_raw", "200000000"},
               {"booked_qty_raw", "200000000"}};
    for (auto& m : more) {
      bool replaced = false;
      for (auto& e : c) {
        if (e.first == m.first) {
          e.second = m.second;
          replaced = true;
        }
      }
      if (!replaced) c.push_back(m);
    }
    put("fills", c);
  }

  // The writer's day text (tested with the writer).
  static std::string utc_day_of(int64_t ns) { return utc_day(ns); }

 private:
  Db db_;
};

// A reader opened on path; fails the test when the open fails.
inline std::unique_ptr<Reader> open_reader(const std::string& path) {
  std::unique_ptr<Reader> r;
  make_sqlite_reader(r);
  ConfigTextMap storage;
  const StoreResult res = r->open(options_for(path, storage));
  EXPECT_TRUE(res.ok()) << res.error;
  return r;
}

// The cells of one column of a table, by header.
inline std::vector<std::string> column_of(const ReportTable& t, const std::string& header) {
  std::vector<std::string> out;
  std::size_t at = t.columns.size();
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (t.columns[i] == header) at = i;
  }
  EXPECT_LT(at, t.columns.size()) << "no column " << header;
  if (at == t.columns.size()) return out;
  for (const auto& row : t.rows) out.push_back(row[at]);
  return out;
}

}  // namespace quovix::store::test
