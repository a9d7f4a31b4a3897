/*
 * Reads members of simdjson DOM objects and treats a null key, a non-object, a missing member and
 * a wrong type all alike, as an absent value. String reads go through string_member(), and the
 * quantity, price and decimal readers add parse_decimal() on top of it.
 */
#include "quovix/core/json_fields.hpp"

#include <simdjson.h>

#include "quovix/core/decimal.hpp"

namespace quovix {
namespace {

// simdjson's at_key scans in document order and stops at the first equal key,
// so a later duplicate of a non-string member is never reached.
std::optional<std::string_view> string_member(const simdjson::dom::element& element,
                                              const char* key) noexcept {
  if (key == nullptr) return std::nullopt;
  simdjson::dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::string_view text;
  // The view points into the parser's own string storage, so it lasts only until that parser
  // parses again or is destroyed.
  if (object.at_key(key).get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

// Takes decimals only from JSON strings: "1.5" is parsed, a bare 1.5 fails in get_string(). out is
// written only on success.
bool fixed8_member(const simdjson::dom::element& element, const char* key,
                   int64_t& out) noexcept {
  const std::optional<std::string_view> text = string_member(element, key);
  if (!text || text->empty()) return false;
  const DecimalResult r = parse_decimal(*text);
  if (!r) return false;
  out = r.value();
  return true;
}

}  // namespace

std::optional<std::string_view> json_string_view_field(const simdjson::dom::element& object,
                                                       const char* key) noexcept {
  return string_member(object, key);
}

// Copies the text, so it outlives the parser. An absent member and an empty string look the same.
std::string json_string_field(const simdjson::dom::element& object, const char* key) {
  const std::optional<std::string_view> text = string_member(object, key);
  return text ? std::string(*text) : std::string();
}

bool json_qty_field(const simdjson::dom::element& object, const char* key,
                    int64_t& out) noexcept {
  return fixed8_member(object, key, out);
}

bool json_price_field(const simdjson::dom::element& object, const char* key,
                      int64_t& out) noexcept {
  return fixed8_member(object, key, out);
}

bool json_field_is_true(const simdjson::dom::element& element, const char* key) noexcept {
  if (key == nullptr) return false;
  simdjson::dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return false;
  bool value = false;
  // The string "true" and the number 1 count as false.
  return object.at_key(key).get_bool().get(value) == simdjson::SUCCESS && value;
}

// The result is dropped: on failure out keeps what the caller put there, which acts as the
// default.
void json_decimal_field(const simdjson::dom::element& object, const char* key,
                        int64_t& out) noexcept {
  fixed8_member(object, key, out);
}

bool key_equals(std::string_view a, std::string_view b) noexcept { return a == b; }

}  // namespace quovix
