#pragma once
// Member readers shared by the private-connection readers. Each returns the simdjson code
// of its look-up: SUCCESS with out set, NO_SUCH_FIELD, INCORRECT_TYPE for a value of the
// wrong kind (out unchanged), or a hard error after which the document must not be read
// further (pj_soft tells them apart).

#include <cstdint>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "venues/deribit/numbers.hpp"
#include "venues/deribit/private_frame.hpp"

namespace quovix::venues::deribit::pj {

namespace od = simdjson::ondemand;

// An outcome after which the document may still be read.
inline bool pj_soft(simdjson::error_code e) noexcept {
  return e == simdjson::SUCCESS || e == simdjson::NO_SUCH_FIELD || e == simdjson::INCORRECT_TYPE ||
         e == simdjson::NUMBER_ERROR || e == simdjson::NUMBER_OUT_OF_RANGE;
}

inline simdjson::error_code pj_string(od::object& o, std::string_view key,
                                      std::string_view& out) noexcept {
  return o.find_field_unordered(key).get_string().get(out);
}

inline simdjson::error_code pj_int64(od::object& o, std::string_view key, int64_t& out) noexcept {
  od::value v;
  const simdjson::error_code e = o.find_field_unordered(key).get(v);
  if (e != simdjson::SUCCESS) return e;
  return read_json_int64(v, out) ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
}

// A JSON number through the venue's fixed-point reader.
inline simdjson::error_code pj_fixed8(od::object& o, std::string_view key, int64_t& out) noexcept {
  od::value v;
  const simdjson::error_code e = o.find_field_unordered(key).get(v);
  if (e != simdjson::SUCCESS) return e;
  return get_fixed8(std::move(v), out) ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
}

// The value's kind from its first byte, without reading it.
inline simdjson::error_code pj_type(od::value& v, od::json_type& out) noexcept {
  return v.type().get(out);
}

}  // namespace quovix::venues::deribit::pj
