#pragma once
// The strategy parameter values in force in one session, rebuilt from its recorded
// updates (schema 8 on): at its start, at a time, or at its end. The session lookup,
// the comparison of two sessions and the parameters-in-force report build on it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/store/reader.hpp"

struct sqlite3;

namespace quovix::store {

struct ParamValue {
  std::string symbol;  // empty: a value for every instrument
  std::string value;
  int64_t ts_ns = 0;  // the update that set it
  std::string origin;
  std::string source;
};

// Keyed by (name, symbol), byte-wise; a name's every-instrument value sorts first.
using ParamValues = std::map<std::pair<std::string, std::string>, ParamValue>;
using ParamValuesResult = ReadResult<ParamValues>;

// path + " predates the parameter history (schema 8): its sessions recorded none"
std::string param_history_refusal(std::string_view path);

// at_ns 0: no time bound; initial_only: only the values the session started with. A
// later every-instrument value replaces all earlier values of that name; a per-symbol
// value overrides only its symbol's.
ParamValuesResult load_param_values(sqlite3* db, int32_t schema, std::string_view path,
                                    int64_t session_id, int64_t at_ns, bool initial_only);

}  // namespace quovix::store
