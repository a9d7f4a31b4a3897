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

// Same length, same bytes.
bool key_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace quovix
