#include "toml_readers.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace quovix {
namespace {

constexpr double kTwo53 = 9007199254740992.0;
constexpr int64_t kTwo53Int = 9007199254740992;

[[noreturn]] void throw_out_of_range(const toml::node& node, std::string_view key,
                                     std::string_view range) {
  throw_at(node, fmt::format("'{}' is out of range ({})", key, range));
}

[[noreturn]] void throw_not_finite(const toml::node& node, std::string_view key) {
  throw_at(node, fmt::format("'{}' must be a finite number", key));
}

// The integer a value stands for; false when the reader does not convert its kind. A
// float that is not finite or does not fit 64 bits is refused rather than wrapped.
bool integer_of(const toml::node& node, std::string_view key, int64_t& out) {
  if (const auto* i = node.as_integer()) {
    out = i->get();
    return true;
  }
  if (const auto* f = node.as_floating_point()) {
    const double d = f->get();
    if (!std::isfinite(d)) {
      throw_out_of_range(node, key, "-9223372036854775808 to 9223372036854775807");
    }
    if (d != std::trunc(d)) return false;
    // 2^63 itself is the first double beyond the range.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      throw_out_of_range(node, key, "-9223372036854775808 to 9223372036854775807");
    }
    out = static_cast<int64_t>(d);
    return true;
  }
  if (const auto* b = node.as_boolean()) {
    out = b->get() ? 1 : 0;
    return true;
  }
  return false;
}

// A double from a float or an exactly representable integer.
bool double_of(const toml::node& node, std::string_view key, double& out) {
  if (const auto* f = node.as_floating_point()) {
    if (!std::isfinite(f->get())) throw_not_finite(node, key);
    out = f->get();
    return true;
  }
  if (const auto* i = node.as_integer()) {
    const int64_t v = i->get();
    if (v < -kTwo53Int || v > kTwo53Int) {
      throw_out_of_range(node, key, "-9007199254740992 to 9007199254740992");
    }
    out = static_cast<double>(v);
    return true;
  }
  return false;
}

template <class Element>
bool all_elements(const toml::array& array) noexcept {
  for (const toml::node& e : array) {
    if (!e.is<Element>()) return false;
  }
  return true;
}

toml::toml_formatter formatter_of(const toml::table& table) {
  constexpr auto flags =
      toml::toml_formatter::default_flags &
      ~(toml::format_flags::allow_literal_strings | toml::format_flags::allow_multi_line_strings);
  return toml::toml_formatter{table, flags};
}

}  // namespace

void throw_at(const toml::node& node, const std::string& message) {
  const toml::source_position begin = node.source().begin;
  throw ConfigError(message, static_cast<int32_t>(begin.line), static_cast<int32_t>(begin.column));
}

void throw_unpositioned(const std::string& message) { throw ConfigError(message, 0, 0); }

bool kind_matches(ConfigKeyKind kind, const toml::node& value) noexcept {
  switch (kind) {
    case ConfigKeyKind::String:
      return value.is_string();
    case ConfigKeyKind::Integer:
      return value.is_integer();
    case ConfigKeyKind::Number:
      return value.is_integer() || value.is_floating_point();
    case ConfigKeyKind::Boolean:
      return value.is_boolean();
    case ConfigKeyKind::IntegerArray: {
      const auto* array = value.as_array();
      return array != nullptr && all_elements<int64_t>(*array);
    }
    case ConfigKeyKind::StringArray: {
      const auto* array = value.as_array();
      return array != nullptr && all_elements<std::string>(*array);
    }
    case ConfigKeyKind::Table:
      return value.is_table();
    case ConfigKeyKind::Any:
      return true;
  }
  return false;
}

void check_section_keys(const toml::table& table, std::string_view section, bool unknown_is_error) {
  for (const auto& [key, value] : table) {
    const ConfigKey* row = find_config_key(section, key.str());
    if (row == nullptr) {
      if (unknown_is_error) {
        throw_at(value, fmt::format("unknown key '{}.{}' (see docs/reference/configuration.md)",
                                    section, key.str()));
      }
      continue;
    }
    if (!kind_matches(row->kind, value)) {
      throw_at(value, fmt::format("'{}.{}' has the wrong type (expected {})", section, key.str(),
                                  config_kind_word(row->kind)));
    }
  }
  for (const ConfigKey& row : config_keys()) {
    if (row.section != section || row.required == 0) continue;
    if (!table.contains(row.key)) {
      throw_at(table, fmt::format("missing required key '{}.{}'", section, row.key));
    }
  }
}

std::string format_toml_value(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return std::to_string(i->get());
  if (const auto* f = node.as_floating_point()) return fmt::format("{}", f->get());
  if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
  if (const auto* a = node.as_array()) {
    std::string out = "[";
    bool first = true;
    for (const toml::node& e : *a) {
      if (!first) out += ", ";
      first = false;
      out += format_toml_value(e);
    }
    out += "]";
    return out;
  }
  std::ostringstream os;
  if (const auto* t = node.as_table()) {
    print_toml(os, *t);
  } else if (const auto* d = node.as_date()) {
    os << d->get();
  } else if (const auto* tm = node.as_time()) {
    os << tm->get();
  } else if (const auto* dt = node.as_date_time()) {
    os << dt->get();
  }
  return os.str();
}

void print_toml(std::ostream& out, const toml::table& table) { out << formatter_of(table); }

void read_bool_key(const toml::table& table, std::string_view key, bool& field) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  if (const auto* b = node->as_boolean()) {
    field = b->get();
  } else if (const auto* i = node->as_integer()) {
    field = i->get() != 0;
  }
}

void read_string_key(const toml::table& table, std::string_view key, std::string& field) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  if (const auto* s = node->as_string()) field = s->get();
}

void read_double_key(const toml::table& table, std::string_view key, double& field) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  double v = 0;
  if (double_of(*node, key, v)) field = v;
}

void read_optional_double_key(const toml::table& table, std::string_view key,
                              std::optional<double>& field) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  double v = 0;
  if (double_of(*node, key, v)) field = v;
}

void read_int64_key(const toml::table& table, std::string_view key, int64_t& field) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  int64_t v = 0;
  if (integer_of(*node, key, v)) field = v;
}

void read_int32_key(const toml::table& table, std::string_view key, int32_t& field) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  int64_t v = 0;
  if (!integer_of(*node, key, v)) return;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw_out_of_range(*node, key, "-2147483648 to 2147483647");
  }
  field = static_cast<int32_t>(v);
}

void read_unsigned64_key(const toml::table& table, std::string_view key, uint64_t& field) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  int64_t v = 0;
  if (!integer_of(*node, key, v)) return;
  if (v < 0) throw_at(*node, fmt::format("'{}' must be non-negative", key));
  field = static_cast<uint64_t>(v);
}

void read_unsigned32_key(const toml::table& table, std::string_view key, uint32_t& field) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  int64_t v = 0;
  if (!integer_of(*node, key, v)) return;
  if (v < 0) throw_at(*node, fmt::format("'{}' must be non-negative", key));
  if (v > std::numeric_limits<uint32_t>::max()) {
    throw_out_of_range(*node, key, "0 to 4294967295");
  }
  field = static_cast<uint32_t>(v);
}

void read_decimal_text_key(const toml::table& table, std::string_view key, std::string& field) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  if (const auto* f = node->as_floating_point(); f != nullptr && !std::isfinite(f->get())) {
    throw_not_finite(*node, key);
  }
  field = format_toml_value(*node);
}

const toml::table* find_subtable(const toml::table& table, std::string_view key) noexcept {
  const toml::node* node = table.get(key);
  return node == nullptr ? nullptr : node->as_table();
}

}  // namespace quovix
