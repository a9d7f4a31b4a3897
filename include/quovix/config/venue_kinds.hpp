#pragma once
// The venue kinds the configuration knows by name, with the one capability the secret
// resolution reads. The venue framework's registry takes these names over.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quovix::venues {

struct VenueKind {
  std::string_view kind;
  std::string_view description;
  std::span<const std::string_view> aliases;
  // Byte 0: a venue of this kind needs api_key and api_secret unless it runs dry or is
  // public_only.
  std::array<uint8_t, 8> capabilities{};

  bool needs_api_keys() const noexcept { return capabilities[0] != 0; }
};

// The process-wide table, empty until register_venue_kinds. No lock: fill it before other
// threads read it.
std::vector<VenueKind>& venue_kinds();

// Adds the twelve built-in kinds; a kind whose name is already registered is skipped, so
// calling it again changes nothing.
void register_venue_kinds(std::vector<VenueKind>& table);

// First row whose kind or one of whose aliases equals name exactly; null when none.
const VenueKind* find_venue_kind(const std::vector<VenueKind>& table,
                                 std::string_view name) noexcept;

}  // namespace quovix::venues
