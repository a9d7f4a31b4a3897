#pragma once
// The loader's side of toml++: positioned errors, the key check against the key table,
// the text of a value and the typed readers that move one value into one field.
// Internal to the configuration loader; toml++ stays out of the public headers.

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "quovix/config/config.hpp"
#include "quovix/config/config_keys.hpp"

namespace quovix {

// At the node's start (1-based line and column as the parser recorded them).
[[noreturn]] void throw_at(const toml::node& node, const std::string& message);
// No position: a check on an absent value or on a whole document.
[[noreturn]] void throw_unpositioned(const std::string& message);

bool kind_matches(ConfigKeyKind kind, const toml::node& value) noexcept;

// Every member must have a row of its section with a matching kind (members without a row
// are left alone unless unknown_is_error), then every required row must be present.
void check_section_keys(const toml::table& table, std::string_view section, bool unknown_is_error);

// The text the loader keeps of a value: strings as their content, integers in decimal,
// floats in shortest round-trip form, arrays as "[a, b]", tables and dates as printed.
std::string format_toml_value(const toml::node& node);

// The printer of the effective configuration: the library's standard printer, with
// strings always as basic strings (its literal and multi-line forms do not read back
// every text).
void print_toml(std::ostream& out, const toml::table& table);

// Typed readers: an absent key, or a value of a kind the reader does not convert, leaves
// the field as it is. Values that do not fit the field throw at the value.
void read_bool_key(const toml::table& table, std::string_view key, bool& field);
void read_string_key(const toml::table& table, std::string_view key, std::string& field);
void read_double_key(const toml::table& table, std::string_view key, double& field);
void read_optional_double_key(const toml::table& table, std::string_view key,
                              std::optional<double>& field);
void read_int64_key(const toml::table& table, std::string_view key, int64_t& field);
void read_int32_key(const toml::table& table, std::string_view key, int32_t& field);
void read_unsigned64_key(const toml::table& table, std::string_view key, uint64_t& field);
void read_unsigned32_key(const toml::table& table, std::string_view key, uint32_t& field);
// Any value's text, so a decimal may be written as a string or as a number.
void read_decimal_text_key(const toml::table& table, std::string_view key, std::string& field);

// The sub-table under key, or null when the key is absent or not a table.
const toml::table* find_subtable(const toml::table& table, std::string_view key) noexcept;

}  // namespace quovix
