#pragma once
// Store tests: a temporary directory, a second SQLite connection that checks the file
// with SQLite's own queries, the store records as the engine lays them out, and a backend
// opened on a file of the temporary directory.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quovix/log/logger.hpp"
#include "quovix/store/backend.hpp"
#include "quovix/store/store_records.hpp"
#include "support/log_capture.hpp"

namespace quovix::store::test {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;

// A fresh directory under the test's temporary directory, removed with its files.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = ::testing::TempDir() + "qv_store_XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    path = made != nullptr ? made : pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Rows = std::vector<std::vector<std::string>>;

// An independent connection to the store file; NULL reads as "NULL".
class Db {
 public:
  explicit Db(const std::string& path, bool read_only = false) {
    const int flags =
        read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }

  Rows rows(const std::string& sql) const {
    Rows out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t == nullptr ? "NULL" : reinterpret_cast<const char*>(t));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  // The first column of the first row ("" when there is none).
  std::string value(const std::string& sql) const {
    const Rows r = rows(sql);
    return r.empty() || r[0].empty() ? std::string() : r[0][0];
  }
  int64_t count(const std::string& table) const {
    return std::stoll(value("SELECT COUNT(*) FROM " + table));
  }
  // Column names of a table or view, in order.
  std::vector<std::string> columns(const std::string& table) const {
    std::vector<std::string> out;
    for (const auto& r : rows("PRAGMA table_info(" + table + ")")) out.push_back(r[1]);
    return out;
  }
  void exec(const std::string& sql) const {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (msg != nullptr ? msg : "?");
    }
    sqlite3_free(msg);
  }

 private:
  sqlite3* db_ = nullptr;
};

inline OpenOptions options_for(const std::string& path, ConfigTextMap& storage) {
  storage["path"] = path;
  OpenOptions o;
  o.storage = &storage;
  return o;
}

// A backend opened on path; fails the test when the open fails.
inline std::unique_ptr<Backend> open_backend(const std::string& path) {
  std::unique_ptr<Backend> b;
  make_sqlite_backend(b);
  ConfigTextMap storage;
  const StoreResult r = b->open(options_for(path, storage));
  EXPECT_TRUE(r.ok()) << r.error;
  return b;
}

// ---- Records as the engine lays them out: zeroed, header filled.
template <class R>
R blank_record(RecordKind kind, uint64_t seq, uint64_t session = 1, int64_t ts = 0) {
  R r;
  std::memset(&r, 0, sizeof r);
  const uint32_t length = sizeof r;
  std::memcpy(&r, &length, 4);
  auto* bytes = reinterpret_cast<uint8_t*>(&r);
  bytes[4] = static_cast<uint8_t>(kind);
  bytes[5] = 1;
  bytes[6] = 255;
  const uint32_t none = 0xFFFFFFFFu;
  std::memcpy(bytes + 8, &none, 4);
  std::memcpy(bytes + 16, &seq, 8);
  std::memcpy(bytes + 24, &ts, 8);
  std::memcpy(bytes + 32, &ts, 8);
  std::memcpy(bytes + 40, &session, 8);
  return r;
}

inline constexpr int64_t kDay = 86'400'000'000'000;
// 2024-03-01 00:00:00 UTC.
inline constexpr int64_t kMarch1 = 1709251200LL * 1'000'000'000;
inline constexpr int64_t kSec = 1'000'000'000;
inline constexpr int64_t kT0 = kMarch1 + 3'600 * kSec;  // 2024-03-01 01:00:00
// A number as text, for the SQL the tests compare against.
inline std::string n(int64_t v) { return std::to_string(v); }

inline void set_text(char* field, uint8_t& len, const std::string& text) {
  std::memcpy(field, text.data(), text.size());
  len = static_cast<uint8_t>(text.size());
}

inline FillRecord fill_record(uint64_t seq, const std::string& exec_id, uint32_t instrument = 0,
                              uint8_t side = 0, uint64_t session = 1, int64_t ts = kMarch1) {
  auto r = blank_record<FillRecord>(RecordKind::Fill, seq, session, ts);
  r.instrument = instrument;
  r.venue = 0;
  r.client_order_id = 0x1234;
  r.price = 150000000;
  r.qty = 200000000;
  r.qty_booked = 200000000;
  r.side = side;
  r.liquidity = 1;
  set_text(r.venue_order_id, r.venue_order_id_len, "V-" + std::to_string(seq));
  set_text(r.execution_id, r.execution_id_len, exec_id);
  return r;
}

inline OrderRecord order_record(uint64_t seq, uint64_t client_id, uint8_t state,
                                int64_t ts = kMarch1, uint64_t session = 1) {
  auto r = blank_record<OrderRecord>(RecordKind::Order, seq, session, ts);
  r.slot.client_id = client_id;
  r.slot.instrument = 0;
  r.slot.venue = 0;
  r.slot.state = state;
  r.slot.price = 100;
  r.slot.qty = 200;
  r.slot.send_ns = ts;
  r.slot.tag = 7;
  set_text(r.slot.venue_order_id, r.slot.venue_order_id_len, "V1");
  return r;
}

inline PositionRecord position_record(uint64_t seq, uint32_t instrument, int64_t realized,
                                      int64_t fees, uint32_t fills, int64_t ts = kMarch1,
                                      uint64_t session = 1) {
  auto r = blank_record<PositionRecord>(RecordKind::Position, seq, session, ts);
  r.instrument = instrument;
  r.position.position = 100000000;
  r.position.realized = realized;
  r.position.fees = fees;
  r.position.fills = fills;
  r.position.gross_traded = int64_t{fills} * 100000000;
  r.position.unrealized = 5;
  return r;
}

inline ParamUpdateRecord param_record(uint64_t seq, uint32_t instrument, uint8_t origin,
                                      std::vector<std::pair<uint16_t, uint64_t>> pairs,
                                      uint64_t session = 1) {
  auto r = blank_record<ParamUpdateRecord>(RecordKind::ParamUpdate, seq, session, kMarch1);
  r.instrument = instrument;
  r.origin = origin;
  r.count = static_cast<uint32_t>(pairs.size());
  for (std::size_t i = 0; i < pairs.size() && i < kMaxParamUpdateFields; ++i) {
    r.fields[i] = pairs[i].first;
    r.values[i] = pairs[i].second;
  }
  return r;
}

// A session row with one venue and no parameters.
inline SessionRow session_row(uint64_t id = 1) {
  SessionRow row;
  row.session_id = id;
  row.started_ns = kMarch1;
  row.engine = "mm1";
  row.strategy = "grid";
  row.version = "0.6.0";
  row.build = "test build";
  row.venues = {"binance"};
  return row;
}

inline Instrument instrument(uint32_t id, const std::string& symbol, const std::string& base,
                             const std::string& quote, bool inverse = false) {
  Instrument in;
  in.id = id;
  in.venue = 0;
  in.asset_class = AssetClass::Perpetual;
  in.flags = inverse ? kInstrumentInverse : 0;
  in.tick = 1000000;
  in.lot = 100000;
  set_text(in.symbol, in.symbol_len, symbol);
  set_text(in.base, in.base_len, base);
  set_text(in.quote, in.quote_len, quote);
  return in;
}

}  // namespace quovix::store::test
