/*
 * Runs find_venue_slots over a table in which each index holds the number of its primary, or 255
 * for none. The result lists the venue asked for first and then the indexes that name it, in
 * ascending order and at most eight in all.
 */
#include "quovix/core/venue_slots.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quovix {
namespace {

constexpr uint8_t N = 255;

struct SlotsCase {
  const char* name;
  std::array<uint8_t, 8> primaries;
  uint8_t v;
  std::vector<uint8_t> expected;
};

TEST(FindVenueSlots, PrimaryFirstThenMembersInAscendingOrder) {
  // With two pools, asking for 2 gives 2, 3 and 4, while 1 and 5 name 0 and stay out. For the
  // outside index 9 the venue itself takes one slot, so index 7 no longer fits.
  const SlotsCase cases[] = {
      {"no venue", {0, 0, 0, 0, 0, 0, 0, 0}, 255, {}},
      {"no pool", {N, N, N, N, N, N, N, N}, 3, {3}},
      {"members after the primary", {N, 0, 0, N, 0, N, N, 0}, 0, {0, 1, 2, 4, 7}},
      {"members below the primary", {5, 5, N, N, N, N, N, 5}, 5, {5, 0, 1, 7}},
      {"a member asks for its own set", {N, 0, 0, N, N, N, N, N}, 1, {1}},
      {"two pools", {N, 0, N, 2, 2, 0, N, N}, 2, {2, 3, 4}},
      {"a venue naming itself is listed once", {N, N, 2, 2, N, N, N, N}, 2, {2, 3}},
      {"eight members of an outside index stop at eight",
       {9, 9, 9, 9, 9, 9, 9, 9},
       9,
       {9, 0, 1, 2, 3, 4, 5, 6}},
      {"full pool of eight", {N, 0, 0, 0, 0, 0, 0, 0}, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VenueSlots s = find_venue_slots(c.primaries, c.v);
    ASSERT_EQ(s.count, c.expected.size());
    EXPECT_EQ(std::vector<uint8_t>(s.venue, s.venue + s.count), c.expected);
    // Slots past count must read 255, so stale numbers never look like venues.
    for (uint8_t i = s.count; i < kMaxVenueSlots; ++i) EXPECT_EQ(s.venue[i], 255) << int(i);
  }
}

}  // namespace
}  // namespace quovix
