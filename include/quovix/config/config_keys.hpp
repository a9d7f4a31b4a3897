#pragma once
// The static key table: every section and key the loader knows, its kind, whether it is
// required, and its help text (the reference documentation is generated from it).

#include <cstdint>
#include <span>
#include <string_view>

namespace quovix {

enum class ConfigKeyKind : uint8_t {
  String = 0,
  Integer = 1,
  Number = 2,  // an integer or a floating-point value
  Boolean = 3,
  IntegerArray = 4,
  StringArray = 5,
  Table = 6,
  Any = 7,
};

struct ConfigKey {
  std::string_view section;  // "engine", "venues.*", "instruments[]", ...
  std::string_view key;      // "*" is the wildcard row of its section
  ConfigKeyKind kind;
  uint8_t required;
  std::string_view help;
};

// All rows, in table order.
std::span<const ConfigKey> config_keys() noexcept;

// The row of section.key (exact, case-sensitive), else the section's "*" row, else null.
const ConfigKey* find_config_key(std::string_view section, std::string_view key) noexcept;

// The word the wrong-type message prints for a kind ("string", "integer array", ...).
std::string_view config_kind_word(ConfigKeyKind kind) noexcept;

// The root sections a file may hold, in byte order.
std::span<const std::string_view> config_root_sections() noexcept;

}  // namespace quovix
