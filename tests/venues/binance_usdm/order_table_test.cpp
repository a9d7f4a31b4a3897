// The order table and its venue-id index.

#include "venues/binance_usdm/order_table.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quovix::venues::binance_usdm {
namespace {

OrderShadow shadow_of(uint64_t venue_id, uint32_t instrument = 1) {
  OrderShadow s;
  s.instrument = instrument;
  s.venue_client_id = venue_id;
  return s;
}

TEST(UsdmOrderTable, HoldsSevenEighthsThenRefusesNewIdsButOverwrites) {
  UsdmOrderTable t;
  for (uint64_t id = 1; id <= UsdmOrderTable::kCeiling; ++id) {
    ASSERT_TRUE(t.upsert(id, shadow_of(id))) << id;
  }
  EXPECT_EQ(t.size(), 7168u);
  EXPECT_FALSE(t.has_room_for(7169));
  EXPECT_FALSE(t.upsert(7169, shadow_of(7169)));  // the 7,169th id
  EXPECT_TRUE(t.has_room_for(5));
  OrderShadow again = shadow_of(5, 9);
  EXPECT_TRUE(t.upsert(5, again));
  EXPECT_EQ(t.find(5)->instrument, 9u);
  t.drop(1);
  EXPECT_TRUE(t.upsert(7169, shadow_of(7169)));
  for (uint64_t id = 2; id <= 7169; ++id) ASSERT_NE(t.find(id), nullptr) << id;
}

TEST(UsdmOrderTable, ErasureKeepsEveryCollidingKeyReachable) {
  // Keys spaced by 2^51 share the top 13 bits of key * golden ratio only by accident, so
  // collide them through the table itself: fill a run, erase from its middle.
  UsdmOrderTable t;
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; ids.size() < 3000; ++id) ids.push_back(id * 7919);
  for (uint64_t id : ids) ASSERT_TRUE(t.upsert(id, shadow_of(id)));
  for (std::size_t i = 0; i < ids.size(); i += 3) ASSERT_TRUE(t.erase(ids[i]));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const OrderShadow* s = t.find(ids[i]);
    if (i % 3 == 0) {
      EXPECT_EQ(s, nullptr) << ids[i];
    } else {
      ASSERT_NE(s, nullptr) << ids[i];
      EXPECT_EQ(s->venue_client_id, ids[i]);
    }
  }
  EXPECT_EQ(t.size(), 2000u);
}

TEST(UsdmOrderTable, DropOfAModifiedOrderUnindexesTheVenueId) {
  UsdmOrderTable t;
  // Order 10 modified into 11: the venue still names it 10.
  ASSERT_TRUE(t.upsert(11, shadow_of(10)));
  ASSERT_TRUE(t.index(10, 11));
  EXPECT_EQ(t.current_id(10), 11u);
  EXPECT_EQ(t.current_id(12), 12u);  // not indexed: itself
  t.drop(99);                        // unknown: nothing changes
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.index_size(), 1u);
  t.drop(11);
  EXPECT_EQ(t.find(11), nullptr);
  EXPECT_EQ(t.current_id(10), 10u);
  EXPECT_EQ(t.index_size(), 0u);
  // erase leaves the index alone.
  ASSERT_TRUE(t.upsert(21, shadow_of(20)));
  ASSERT_TRUE(t.index(20, 21));
  EXPECT_TRUE(t.erase(21));
  EXPECT_EQ(t.current_id(20), 21u);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
