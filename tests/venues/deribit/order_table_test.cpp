#include "venues/deribit/order_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace quovix::venues::deribit {
namespace {

// The documented home slot, written out here rather than taken from the table.
std::size_t ott_home(uint64_t key) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 51);
}

OrderShadow ott_order(uint64_t key, int64_t quantity = 100'000'000) {
  OrderShadow s;
  s.key = key;
  s.label_id = key;
  s.instrument = 3;
  s.quantity = quantity;
  return s;
}

// Every used slot is reachable from its home without crossing a free slot.
bool ott_reachable(const OrderTable& t) {
  for (std::size_t i = 0; i < kOrderTableSlots; ++i) {
    if (t.slot(i).used == 0) continue;
    for (std::size_t j = ott_home(t.slot(i).key); j != i; j = (j + 1) % kOrderTableSlots) {
      if (t.slot(j).used == 0) return false;
    }
  }
  return true;
}

TEST(DeribitOrderTableTest, HomeSlotsAndEmptyMarker) {
  // Homes from python3: ((key * 0x9E3779B97F4A7C15) % 2**64) >> 51.
  struct Case {
    uint64_t key;
    std::size_t home;
  };
  const Case cases[] = {
      {1, 5062}, {2, 1933}, {3, 6996}, {42, 7843}, {~uint64_t{0}, 3129}, {uint64_t{1} << 63, 4096}};
  auto table = std::make_unique<OrderTable>();
  for (std::size_t i = 0; i < kOrderTableSlots; ++i) {
    ASSERT_EQ(table->slot(i).used, 0);
    ASSERT_EQ(table->slot(i).key, ~uint64_t{0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    OrderShadow* s = table->insert(ott_order(c.key));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, &table->slot(c.home));
  }
  // The key -1 is a key like any other: its slot is used only once inserted.
  EXPECT_NE(table->find(~uint64_t{0}), nullptr);
  EXPECT_EQ(table->find(7), nullptr);
  EXPECT_EQ(table->count(), std::size(cases));
}

TEST(DeribitOrderTableTest, RefusesTheNewKeyAtSevenEighths) {
  auto table = std::make_unique<OrderTable>();
  for (uint64_t k = 1; k <= kOrderTableCeiling; ++k) {
    ASSERT_NE(table->insert(ott_order(k)), nullptr) << k;
  }
  EXPECT_EQ(table->count(), 7168u);
  EXPECT_EQ(table->insert(ott_order(7169)), nullptr);  // free slots remain, still refused
  EXPECT_EQ(table->count(), 7168u);
  EXPECT_EQ(table->find(7169), nullptr);

  // An existing key is overwritten in place, the count unchanged.
  OrderShadow* before = table->find(500);
  OrderShadow* after = table->insert(ott_order(500, 7));
  EXPECT_EQ(after, before);
  EXPECT_EQ(table->find(500)->quantity, 7);
  EXPECT_EQ(table->count(), 7168u);

  ASSERT_TRUE(table->erase_order(1));
  EXPECT_NE(table->insert(ott_order(7169)), nullptr);
  EXPECT_EQ(table->count(), 7168u);
  for (uint64_t k = 2; k <= 7169; ++k) ASSERT_NE(table->find(k), nullptr) << k;
}

// Keys homed in the last slots and the first ones form one cluster across slot 8191; a
// seeded stream of inserts and erases is checked against a std::map after every step.
TEST(DeribitOrderTableTest, RandomErasesAcrossTheWrap) {
  std::vector<uint64_t> keys;
  for (uint64_t k = 1; keys.size() < 160; ++k) {
    const std::size_t h = ott_home(k);
    if (h >= kOrderTableSlots - 12 || h < 4) keys.push_back(k);
  }
  const uint64_t seed = 68;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto table = std::make_unique<OrderTable>();
  std::map<uint64_t, int64_t> ref;
  bool wrapped = false;
  for (int step = 0; step < 3000; ++step) {
    const uint64_t key = keys[rng() % keys.size()];
    if (rng() % 2 == 0) {
      const int64_t q = static_cast<int64_t>(rng() % 1000) + 1;
      ASSERT_NE(table->insert(ott_order(key, q)), nullptr);
      ref[key] = q;
    } else {
      ASSERT_EQ(table->erase_order(key), ref.erase(key) == 1) << "step " << step;
    }
    ASSERT_EQ(table->count(), ref.size()) << "step " << step;
    for (const uint64_t k : keys) {
      const OrderShadow* s = table->find(k);
      const auto it = ref.find(k);
      ASSERT_EQ(s != nullptr, it != ref.end()) << "step " << step << " key " << k;
      if (s != nullptr) {
        ASSERT_EQ(s->quantity, it->second);
      }
    }
    ASSERT_TRUE(ott_reachable(*table)) << "step " << step;
    wrapped = wrapped || (table->slot(kOrderTableSlots - 1).used != 0 && table->slot(0).used != 0);
  }
  EXPECT_TRUE(wrapped);  // the stream did build a cluster across the end
  for (std::size_t i = 0; i < kOrderTableSlots; ++i) {
    if (table->slot(i).used == 0) {
      ASSERT_EQ(table->slot(i).key, ~uint64_t{0}) << i;
    }
  }
}

TEST(DeribitOrderTableTest, EraseOfAnAbsentKeyChangesNothing) {
  auto table = std::make_unique<OrderTable>();
  ASSERT_NE(table->insert(ott_order(1)), nullptr);
  ASSERT_NE(table->insert(ott_order(2)), nullptr);
  EXPECT_FALSE(table->erase_order(3));
  EXPECT_EQ(table->count(), 2u);
  EXPECT_TRUE(table->erase_order(1));
  EXPECT_FALSE(table->erase_order(1));
  EXPECT_EQ(table->count(), 1u);
  EXPECT_NE(table->find(2), nullptr);
}

TEST(DeribitOrderTableTest, LabelMap) {
  auto labels = std::make_unique<LabelMap>();
  EXPECT_EQ(labels->find(10), 0u);
  ASSERT_TRUE(labels->insert(10, 11));
  ASSERT_TRUE(labels->insert(10, 12));  // the latest replacement wins
  EXPECT_EQ(labels->find(10), 12u);
  EXPECT_EQ(labels->count(), 1u);
  for (uint64_t k = 100; labels->count() < kOrderTableCeiling; ++k) {
    ASSERT_TRUE(labels->insert(k, k + 1));
  }
  EXPECT_FALSE(labels->insert(1, 2));
  EXPECT_TRUE(labels->insert(10, 13));  // an existing label at the ceiling
  EXPECT_EQ(labels->find(10), 13u);
  EXPECT_TRUE(labels->erase(10));
  EXPECT_FALSE(labels->erase(10));
  EXPECT_EQ(labels->find(10), 0u);
  EXPECT_TRUE(labels->insert(1, 2));
}

TEST(DeribitOrderTableTest, DropOrder) {
  auto table = std::make_unique<OrderTable>();
  auto labels = std::make_unique<LabelMap>();
  // 1 was edited into 2 (label 1); 3 is a new order; 4 has no label; 9 was edited into 8
  // and its map entry stays.
  OrderShadow edited = ott_order(2);
  edited.label_id = 1;
  edited.replaced_id = 1;
  ASSERT_NE(table->insert(edited), nullptr);
  ASSERT_NE(table->insert(ott_order(3)), nullptr);
  OrderShadow unlabelled = ott_order(4);
  unlabelled.label_id = 0;
  ASSERT_NE(table->insert(unlabelled), nullptr);
  ASSERT_TRUE(labels->insert(1, 2));
  ASSERT_TRUE(labels->insert(9, 8));
  ASSERT_TRUE(labels->insert(0, 5));  // what a label 0 must not reach

  drop_order(*table, *labels, 2);
  EXPECT_EQ(table->find(2), nullptr);
  EXPECT_EQ(labels->find(1), 0u);
  EXPECT_EQ(labels->count(), 2u);

  drop_order(*table, *labels, 3);
  drop_order(*table, *labels, 4);
  EXPECT_EQ(table->count(), 0u);
  EXPECT_EQ(labels->find(9), 8u);
  EXPECT_EQ(labels->find(0), 5u);

  drop_order(*table, *labels, 9);  // unknown to the table: its label entry stays
  EXPECT_EQ(labels->find(9), 8u);
  EXPECT_EQ(labels->count(), 2u);
}

// ---- the order-rate bucket ----

TEST(DeribitOrderTableTest, BucketSetup) {
  struct Case {
    int64_t burst;
    int64_t rate;
    int64_t capacity;
    int64_t units_per_s;
  };
  const Case cases[] = {
      {20, 5, 20'000, 5'000},
      {0, -3, 1'000, 1'000},
      {1, 1, 1'000, 1'000},
      {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.burst);
    OrderTokenBucket b;
    EXPECT_FALSE(b.enabled());
    b.setup(c.burst, c.rate);
    EXPECT_EQ(b.capacity, c.capacity);
    EXPECT_EQ(b.rate, c.units_per_s);
    EXPECT_EQ(b.tokens, c.capacity);
    EXPECT_EQ(b.last, 0);
    EXPECT_TRUE(b.enabled());
  }
}

TEST(DeribitOrderTableTest, BucketRefill) {
  constexpr int64_t kT0 = 1'000'000'000;
  constexpr int64_t kStep = 200'000;  // ns per unit at 5 requests a second
  struct Case {
    const char* name;
    int64_t rate;  // requests a second
    int64_t tokens;
    int64_t last;
    int64_t now;
    int64_t want_tokens;
    int64_t want_last;
  };
  const Case cases[] = {
      {"never refilled: only the mark", 5, 0, 0, kT0, 0, kT0},
      {"a time before last: only the mark", 5, 0, kT0, kT0 - 1, 0, kT0 - 1},
      {"less than a unit: nothing", 5, 0, kT0, kT0 + kStep - 1, 0, kT0},
      {"seven units, the remainder kept", 5, 0, kT0, kT0 + 7 * kStep + 5, 7, kT0 + 7 * kStep},
      {"from below zero", 5, -3'000, kT0, kT0 + 2 * kStep, -2'998, kT0 + 2 * kStep},
      {"reaching the capacity exactly", 5, 20'000 - 7, kT0, kT0 + 7 * kStep + 5, 20'000,
       kT0 + 7 * kStep + 5},
      {"a long idle bucket stops at the capacity", 5, -5'000, kT0, INT64_MAX, 20'000, INT64_MAX},
      {"past 1e9 units a second: one ns a unit", 2'000'000, 0, kT0, kT0 + 10, 10, kT0 + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderTokenBucket b;
    b.setup(20, c.rate);
    b.tokens = c.tokens;
    b.last = c.last;
    b.refill(c.now);
    EXPECT_EQ(b.tokens, c.want_tokens);
    EXPECT_EQ(b.last, c.want_last);
  }
}

}  // namespace
}  // namespace quovix::venues::deribit
