#pragma once
// The account set of a venue pool, from the table of pool primaries.

#include <cstdint>
#include <span>

namespace quovix {

inline constexpr uint8_t kMaxVenueSlots = 8;
inline constexpr uint8_t kNoVenue = 255;

struct VenueSlots {
  uint8_t venue[kMaxVenueSlots] = {kNoVenue, kNoVenue, kNoVenue, kNoVenue,
                                   kNoVenue, kNoVenue, kNoVenue, kNoVenue};
  uint8_t count = 0;
};

// primaries[i] is the pool primary of venue i (255 = none). The set is v itself, then
// every venue whose primary is v in ascending order; empty when v is 255. A venue that
// names itself as primary is listed once, so the count is the number of accounts.
constexpr VenueSlots find_venue_slots(std::span<const uint8_t, kMaxVenueSlots> primaries,
                                      uint8_t v) noexcept {
  VenueSlots out;
  if (v == kNoVenue) return out;
  out.venue[out.count++] = v;
  for (uint8_t k = 0; k < kMaxVenueSlots && out.count < kMaxVenueSlots; ++k) {
    if (k != v && primaries[k] == v) out.venue[out.count++] = k;
  }
  return out;
}

}  // namespace quovix
