#pragma once
// Member readers over a parsed simdjson DOM object, for venue reply parsers.
// A key is a C string compared byte for byte; the first member with that key
// decides, and a member of the wrong type counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace simdjson::dom {
class element;
}

namespace quovix {

// The view points into the parser's document and lives as long as it does.
std::optional<std::string_view> json_string_view_field(const simdjson::dom::element& object,
                                                       const char* key) noexcept;
// Empty when absent or not a string.
std::string json_string_field(const simdjson::dom::element& object, const char* key);

// A quoted, non-empty decimal member as 1e-8 units; out is left alone on false.
// Unquoted numbers are refused: venues quote prices to keep them exact.
bool json_qty_field(const simdjson::dom::element& object, const char* key, int64_t& out) noexcept;
bool json_price_field(const simdjson::dom::element& object, const char* key,
                      int64_t& out) noexcept;

// True only for a member that is the literal true: false, null, "true" and numbers are not.
bool json_field_is_true(const simdjson::dom::element& object, const char* key) noexcept;
// An optional quoted decimal (as json_price_field reads it) into out; out keeps its value
// when the member is absent, empty, unreadable or not a string, so callers set the default
// first.
void json_decimal_field(const simdjson::dom::element& object, const char* key,
                        int64_t& out) noexcept;

// Same length, same bytes.
bool key_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace quovix
