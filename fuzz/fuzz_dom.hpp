#pragma once
// Small reads of a simdjson DOM document that the harnesses' plain references share.

#include <simdjson.h>

#include <string_view>
#include <vector>

namespace quovix::fuzz {

// False when a key appears twice in o (its members are not looked into).
inline bool unique_keys(const simdjson::dom::object& o) {
  std::vector<std::string_view> keys;
  for (const simdjson::dom::key_value_pair field : o) {
    for (const std::string_view k : keys) {
      if (k == field.key) return false;
    }
    keys.push_back(field.key);
  }
  return true;
}

enum class Has { No, Text, Other };

// Whether o has key, as a string (out set) or as another value.
inline Has text(const simdjson::dom::object& o, const char* key, std::string_view& out) {
  simdjson::dom::element e;
  if (o[key].get(e) != simdjson::SUCCESS) return Has::No;
  return e.get_string().get(out) == simdjson::SUCCESS ? Has::Text : Has::Other;
}

// The string at key, empty when absent or not a string.
inline std::string_view text_or_empty(const simdjson::dom::object& o, const char* key) {
  std::string_view s;
  return text(o, key, s) == Has::Text ? s : std::string_view{};
}

}  // namespace quovix::fuzz
