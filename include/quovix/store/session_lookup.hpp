#pragma once
// The reader's services that name one session rather than list rows: a selector turned
// into a session id, the configuration a session stored, the parameters two sessions
// differ in, and the parameters in force in one. Each runs on the connection it is given
// and returns its value or an error text.

#include <cstdint>
#include <string_view>

#include "quovix/store/reader.hpp"

struct sqlite3;

namespace quovix::store {

using SessionIdResult = ReadResult<uint64_t>;

// A selector's session id as given, else the newest matching session by start time.
SessionIdResult find_session(sqlite3* db, const SessionSelector& selector);
TextResult session_config(sqlite3* db, const SessionSelector& selector);
TableResult compare_sessions(sqlite3* db, int32_t schema, std::string_view path, uint64_t earlier,
                             uint64_t later);
TableResult params_at(sqlite3* db, int32_t schema, std::string_view path,
                      const SessionSelector& selector);

}  // namespace quovix::store
