#pragma once
// One prepared statement of the reader, finalized when it goes out of scope, so that no
// early return leaves a statement behind the connection's deferred close.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quovix::store {

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) noexcept {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(st_);
      st_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const noexcept { return st_ != nullptr; }
  sqlite3_stmt* get() const noexcept { return st_; }

  // Clears the last run's state and binds, ready for the next binds.
  void reset() noexcept {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  void bind(int at, int64_t v) noexcept { sqlite3_bind_int64(st_, at, v); }
  void bind(int at, const std::string& v) noexcept {
    sqlite3_bind_text(st_, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // True while a row is there; a step error ends the rows like the end does.
  bool row() noexcept { return sqlite3_step(st_) == SQLITE_ROW; }

  int64_t integer(int column) const noexcept { return sqlite3_column_int64(st_, column); }
  bool is_null(int column) const noexcept {
    return sqlite3_column_type(st_, column) == SQLITE_NULL;
  }
  std::string text(int column) const {
    const unsigned char* t = sqlite3_column_text(st_, column);
    if (t == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<std::size_t>(sqlite3_column_bytes(st_, column)));
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace quovix::store
