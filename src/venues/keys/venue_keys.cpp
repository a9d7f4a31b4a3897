#include "quovix/venues/keys/venue_keys.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues {
std::string venue_key_default_text(const VenueKeySpec& row) {
  if (row.has_default == 0) return {};
  switch (row.type) {
    case VenueKeyType::Boolean:
      return row.fallback != 0 ? "true" : "false";
    case VenueKeyType::Integer:
      return std::to_string(row.fallback);
    case VenueKeyType::Number: {
      char buf[32];
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, row.fallback_number);
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    case VenueKeyType::String:
      return std::string(row.fallback_text);
    default:
      return {};
  }
}

const VenueKeySpec* find_venue_key(std::span<const VenueKeySpec> table,
                                   std::string_view key) noexcept {
  for (const VenueKeySpec& row : table) {
    if (row.name == key) return &row;
  }
  return nullptr;
}

VenueKeyReader::VenueKeyReader(std::string_view venue, std::span<const VenueKeySpec> table,
                               const ConfigTextMap* keys)
    : venue_(venue), table_(table), keys_(keys) {}

const VenueKeySpec& VenueKeyReader::row(std::string_view key) const {
  const VenueKeySpec* found = find_venue_key(table_, key);
  if (found == nullptr) {
    throw std::logic_error("venue '" + venue_ + "': the kind's key table has no row '" +
                           std::string(key) + "'");
  }
  return *found;
}

bool VenueKeyReader::given(std::string_view key) const {
  (void)row(key);
  return keys_ != nullptr && keys_->find(key) != keys_->end();
}

std::string VenueKeyReader::text(std::string_view key) const {
  const VenueKeySpec& r = row(key);
  std::string value = extra_string(keys_, key);
  if (value.empty()) value = std::string(r.fallback_text);
  return value;
}

bool VenueKeyReader::flag(std::string_view key) const {
  return row(key).fallback != 0 ? config_flag_or_true(keys_, key)
                                : config_flag_or_false(keys_, key);
}

int64_t VenueKeyReader::integer(std::string_view key) const {
  const VenueKeySpec& r = row(key);
  if (r.range == VenueKeyRange::Refuse) {
    return static_cast<int64_t>(
        read_bounded_key(venue_, keys_, key, static_cast<uint64_t>(r.fallback),
                         static_cast<uint64_t>(r.low), static_cast<uint64_t>(r.high)));
  }
  if (r.range == VenueKeyRange::Clamp) {
    return extra_int_clamped(keys_, venue_, key, r.fallback, r.low, r.high);
  }
  const int64_t given = extra_int(keys_, key, r.fallback);
  if (r.range == VenueKeyRange::Raise) return std::max(given, r.low);
  if (r.range != VenueKeyRange::OffOrClamp) return given;
  const int64_t used = given <= 0 ? 0 : std::clamp(given, r.low, r.high);
  if (used != given) warn_clamp(venue_, key, given, used);
  return used;
}

int64_t VenueKeyReader::written(std::string_view key) const {
  return extra_int(keys_, key, row(key).fallback);
}

double VenueKeyReader::number(std::string_view key) const {
  const VenueKeySpec& r = row(key);
  const std::string text = extra_string(keys_, key);
  if (text.empty()) return r.fallback_number;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() ? v : r.fallback_number;
}

std::size_t VenueKeyReader::choice(std::string_view key,
                                   std::span<const std::string_view> words) const {
  const std::string value = text(key);
  if (value.empty()) return 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (value == words[i]) return i;
  }
  return words.size();
}

VenueKeyReader::StaleDead VenueKeyReader::stale_dead_u32() const {
  const int64_t stale = integer("stale_ms");
  const int64_t dead = integer("dead_ms");
  check_stale_dead_u32(venue_, stale, dead);
  return {static_cast<uint32_t>(stale), static_cast<uint32_t>(dead)};
}

bool parse_decimal_u64(std::string_view text, uint64_t& out) noexcept {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

uint64_t read_bounded_key(std::string_view venue, const ConfigTextMap* keys, std::string_view key,
                          uint64_t fallback, uint64_t low, uint64_t high) {
  const std::string text = extra_string(keys, key);
  if (text.empty()) return fallback;
  uint64_t v = 0;
  if (!parse_decimal_u64(text, v) || v < low || v > high) {
    throw std::invalid_argument("venues." + std::string(venue) + "." + std::string(key) +
                                ": expected an integer from " + std::to_string(low) + " to " +
                                std::to_string(high));
  }
  return v;
}

}  // namespace quovix::venues
