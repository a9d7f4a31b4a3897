#include "quovix/config/venue_kinds.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "quovix/config/config.hpp"

namespace quovix::venues {
namespace {

bool names(const VenueKind& row, std::string_view name) noexcept {
  if (row.kind == name) return true;
  for (const std::string_view alias : row.aliases) {
    if (alias == name) return true;
  }
  return false;
}

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string_view venue_key_type_name(VenueKeyType type) noexcept {
  switch (type) {
    case VenueKeyType::String: return "string";
    case VenueKeyType::Integer: return "integer";
    case VenueKeyType::Number: return "number";
    case VenueKeyType::Boolean: return "boolean";
    case VenueKeyType::IntegerArray: return "integer array";
    case VenueKeyType::StringArray: return "string array";
    case VenueKeyType::Table: return "table";
    case VenueKeyType::Any: return "any";
  }
  return "";
}

bool venue_key_value_ok(VenueKeyType type, std::string_view text) noexcept {
  switch (type) {
    case VenueKeyType::String:
    case VenueKeyType::Table:
    case VenueKeyType::Any:
      return true;
    case VenueKeyType::Integer:
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
      return all_digits(text);
    case VenueKeyType::Number: {
      if (text.empty()) return false;
      const std::string copy(text);  // strtod needs a terminated text
      char* end = nullptr;
      errno = 0;
      (void)std::strtod(copy.c_str(), &end);
      return errno == 0 && end == copy.c_str() + copy.size();
    }
    case VenueKeyType::Boolean:
      return text == "true" || text == "false";
    case VenueKeyType::IntegerArray:
    case VenueKeyType::StringArray:
      return text.size() >= 2 && text.front() == '[' && text.back() == ']';
  }
  return false;
}

std::unique_ptr<Venue> unbuilt_venue_factory(VenueId, const VenueConfig& config,
                                             const VenueFactoryContext&) {
  throw std::invalid_argument("venue '" + config.name + "': kind '" + config.kind +
                              "' is not built yet");
}

bool venue_kind_built(const VenueKind& row) noexcept {
  return row.factory != nullptr && row.factory != &unbuilt_venue_factory;
}

std::vector<VenueKind>& venue_kinds() {
  static std::vector<VenueKind> table;
  return table;
}

bool add_venue_kind(std::vector<VenueKind>& table, const VenueKind& row) {
  if (row.kind.empty() || row.factory == nullptr) return false;
  if (find_venue_kind(table, row.kind) != nullptr) return false;
  for (const std::string_view alias : row.aliases) {
    if (alias.empty() || alias == row.kind || find_venue_kind(table, alias) != nullptr) {
      return false;
    }
  }
  table.push_back(row);
  return true;
}

void register_venue_kinds(std::vector<VenueKind>& table, std::span<const VenueKind> built) {
  for (const VenueKindRow& listed : kVenueKindRows) {
    const VenueKind row = make_venue_kind(listed, {}, &unbuilt_venue_factory);
    const VenueKind* use = &row;
    for (const VenueKind& b : built) {
      if (b.kind == row.kind && b.factory != nullptr) use = &b;
    }
    // The configuration loader may have registered the stand-in already: the connector's
    // row then takes its place, keeping the order of the table.
    for (VenueKind& have : table) {
      if (use != &row && have.kind == row.kind && !venue_kind_built(have)) have = *use;
    }
    (void)add_venue_kind(table, *use);
  }
}

const VenueKind* find_venue_kind(const std::vector<VenueKind>& table,
                                 std::string_view name) noexcept {
  for (const VenueKind& row : table) {
    if (names(row, name)) return &row;
  }
  return nullptr;
}

}  // namespace quovix::venues
