// The Bybit order table as the venue holds it: link-id aliases, drops, the ceiling.

#include "venues/bybit/order_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "venues/bybit/bybit_venue.hpp"

namespace quovix::venues::bybit {
namespace {

OrderShadow linked(uint64_t link_id, uint64_t prev = 0) {
  OrderShadow s;
  s.instrument = 3;
  s.link_id = link_id;
  s.prev_client_id = prev;
  return s;
}

TEST(BybitOrderTable, DropShadowOfAnAmendedOrderForgetsItsAlias) {
  BybitVenueConfig c;
  c.name = "by";
  c.dry_run = true;
  auto venue = std::make_unique<BybitVenue>(VenueId{1}, c);
  BybitOrderTable& t = venue->order_table();
  ASSERT_TRUE(t.upsert(10, linked(10)));
  ASSERT_TRUE(t.upsert(11, linked(10, 10)));
  ASSERT_TRUE(t.index(10, 11));
  EXPECT_EQ(t.current_id(10), 11u);
  EXPECT_EQ(t.current_id(77), 77u);

  venue->drop_shadow(999);  // unknown: nothing moves
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.index_size(), 1u);

  // The original entry names itself: dropping it leaves the alias of the live amend.
  venue->drop_shadow(10);
  EXPECT_EQ(t.current_id(10), 11u);
  venue->drop_shadow(11);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.index_size(), 0u);
  EXPECT_EQ(t.current_id(10), 10u);
}

TEST(BybitOrderTable, RefusesTheNewIdPastTheCeilingAndKeepsCollidersReachable) {
  auto t = std::make_unique<BybitOrderTable>();
  for (uint64_t id = 1; id <= BybitOrderTable::kCeiling; ++id) {
    ASSERT_TRUE(t->upsert(id, linked(id)));
  }
  EXPECT_EQ(BybitOrderTable::kCeiling, 7168u);
  EXPECT_FALSE(t->has_room_for(BybitOrderTable::kCeiling + 1));
  EXPECT_FALSE(t->upsert(BybitOrderTable::kCeiling + 1, linked(1)));
  EXPECT_TRUE(t->upsert(5, linked(5, 4)));  // an overwrite needs no room
  // Drop every other id; the rest stay found where backward shifts moved them.
  for (uint64_t id = 1; id <= BybitOrderTable::kCeiling; id += 2) t->drop(id);
  for (uint64_t id = 1; id <= BybitOrderTable::kCeiling; ++id) {
    ASSERT_EQ(t->find(id) != nullptr, id % 2 == 0) << id;
  }
  std::vector<uint64_t> seen;
  t->for_each([&seen](uint64_t id, const OrderShadow&) { seen.push_back(id); });
  EXPECT_EQ(seen.size(), BybitOrderTable::kCeiling / 2);
}

}  // namespace
}  // namespace quovix::venues::bybit
