#pragma once
// The store file's schema: nine forward migrations, each one transaction, and the version
// table that records the last one applied. A file only moves forward; one written by a
// newer build is refused untouched.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quovix/store/backend.hpp"

struct sqlite3;

namespace quovix::store {

inline constexpr uint32_t kSchemaVersion = 9;

struct Migration {
  uint32_t version;
  std::size_t length;  // of sql
  const char* sql;
};

// Versions 1 to 9 in ascending order.
std::span<const Migration> migrations() noexcept;

// The recorded version: the first row of schema_version, 0 when there is none or the
// table cannot be read.
int64_t read_schema_version(sqlite3* db) noexcept;

// "the store was written by a newer Quovix (schema version N, this build knows 9):
// upgrade Quovix or point [storage] path at another file"
std::string newer_schema_text(int64_t version);

// Creates the version table when missing, then applies every migration above the
// recorded version up to up_to, each in its own transaction. Refuses a file above the
// build's version without touching it. The writer's open passes kSchemaVersion; tests
// build files at older versions with smaller values.
StoreResult apply_migrations(sqlite3* db, uint32_t up_to);

}  // namespace quovix::store
