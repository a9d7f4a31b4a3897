// Lookups over a loaded Config and the small readers other subsystems apply to it.

#include <fmt/format.h>

#include "quovix/config/config.hpp"
#include "quovix/config/log_level_text.hpp"

namespace quovix {

const VenueConfig* Config::find_venue(std::string_view name) const noexcept {
  for (const VenueConfig& v : venues) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

VenueConfig* Config::find_venue(std::string_view name) noexcept {
  for (VenueConfig& v : venues) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

int32_t Config::venue_index(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < venues.size(); ++i) {
    if (venues[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

SpinMode Config::spin_mode() const noexcept {
  return engine.spin_mode == "busy" ? SpinMode::busy : SpinMode::adaptive;
}

namespace {

bool truthy(std::string_view text) noexcept {
  return text == "true" || text == "1" || text == "yes";
}

}  // namespace

bool config_flag_or_true(const ConfigTextMap* map, std::string_view key) noexcept {
  if (map == nullptr) return true;
  const auto it = map->find(key);
  if (it == map->end() || it->second.empty()) return true;
  return truthy(it->second);
}

bool config_flag_or_false(const ConfigTextMap* map, std::string_view key) noexcept {
  if (map == nullptr) return false;
  const auto it = map->find(key);
  return it != map->end() && truthy(it->second);
}

LogLevel parse_log_level(std::string_view text) {
  if (text == "trace") return LogLevel::TRACE;
  if (text == "debug") return LogLevel::DEBUG;
  if (text == "info") return LogLevel::INFO;
  if (text == "warn" || text == "warning") return LogLevel::WARN;
  if (text == "error") return LogLevel::ERROR;
  if (text == "off") return LogLevel::OFF;
  throw ConfigError(fmt::format("unknown log level '{}'", text), 0, 0);
}

}  // namespace quovix
