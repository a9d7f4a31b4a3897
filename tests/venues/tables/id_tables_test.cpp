#include "quovix/venues/tables/id_tables.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quovix::venues {
namespace {

using ShadowHash = HashSlots<13>;

// A slot of an order table as the venues keep one: the key, the used mark and a value.
struct OrderShadow {
  uint64_t key = 0;
  uint8_t used = 0;
  int64_t price = 0;
};

// Keys (from 1 upwards) whose home is the given slot.
template <class Hash>
std::vector<uint64_t> keys_at(std::size_t home, std::size_t n, uint64_t from = 1) {
  std::vector<uint64_t> out;
  for (uint64_t k = from; out.size() < n; ++k) {
    if (Hash::home(k) == home) out.push_back(k);
  }
  return out;
}

// Every used slot is reachable from its key's home without crossing a free slot.
template <class Hash, class Slot>
void expect_reachable(const Slot* slots) {
  for (std::size_t i = 0; i < Hash::kSlots; ++i) {
    if (slots[i].used == 0) continue;
    EXPECT_EQ(Hash::find(slots, slots[i].key), i) << "slot " << i;
  }
}

struct ShadowTable {
  std::unique_ptr<OrderShadow[]> slots = std::make_unique<OrderShadow[]>(ShadowHash::kSlots);
  std::size_t live = 0;
  void insert(uint64_t key, int64_t price) {
    std::size_t i = ShadowHash::home(key);
    while (slots[i].used != 0) i = ShadowHash::next(i);
    slots[i] = OrderShadow{};
    slots[i].key = key;
    slots[i].used = 1;
    slots[i].price = price;
    ++live;
  }
  void erase(uint64_t key) {
    if (ShadowHash::erase(slots.get(), key)) --live;
  }
  const OrderShadow* find(uint64_t key) const {
    const std::size_t i = ShadowHash::find(slots.get(), key);
    return i == ShadowHash::kSlots ? nullptr : &slots[i];
  }
};

TEST(HashSlotsTest, FibonacciHomes) {
  EXPECT_EQ(ShadowHash::home(0), 0u);
  EXPECT_EQ(ShadowHash::home(1), 0x9E3779B97F4A7C15ull >> 51);
  EXPECT_EQ(BoundedIdMap::Hash::home(2), (2 * 0x9E3779B97F4A7C15ull) >> 50);
}

TEST(OrderShadowTableTest, EraseShiftsAColliderBackToItsHome) {
  ShadowTable t;
  const auto same = keys_at<ShadowHash>(100, 3);
  const auto next_home = keys_at<ShadowHash>(101, 1);
  for (uint64_t k : same) t.insert(k, static_cast<int64_t>(k));
  t.insert(next_home[0], 7);  // lands at 103, home 101: must move back to 102
  ASSERT_EQ(t.slots[100].key, same[0]);
  ASSERT_EQ(t.slots[103].key, next_home[0]);

  t.erase(same[0]);
  EXPECT_EQ(t.live, 3u);
  EXPECT_EQ(t.slots[100].key, same[1]);
  EXPECT_EQ(t.slots[101].key, same[2]);
  EXPECT_EQ(t.slots[102].key, next_home[0]);
  EXPECT_EQ(t.slots[103].used, 0);
  EXPECT_EQ(t.find(same[0]), nullptr);
  ASSERT_NE(t.find(same[2]), nullptr);
  EXPECT_EQ(t.find(same[2])->price, static_cast<int64_t>(same[2]));
  expect_reachable<ShadowHash>(t.slots.get());

  // An absent key, at a used home or a free one, changes nothing.
  std::vector<OrderShadow> before(t.slots.get(), t.slots.get() + ShadowHash::kSlots);
  t.erase(keys_at<ShadowHash>(100, 1, same.back() + 1)[0]);
  t.erase(keys_at<ShadowHash>(5000, 1)[0]);
  EXPECT_EQ(t.live, 3u);
  for (std::size_t i = 0; i < ShadowHash::kSlots; ++i) {
    ASSERT_EQ(t.slots[i].key, before[i].key);
    ASSERT_EQ(t.slots[i].used, before[i].used);
  }
}

TEST(OrderShadowTableTest, EraseKeepsAMemberWhoseHomeIsBetweenTheHoleAndIt) {
  ShadowTable t;
  const auto a = keys_at<ShadowHash>(200, 1);
  const auto b = keys_at<ShadowHash>(201, 2);
  t.insert(a[0], 1);  // 200
  t.insert(b[0], 2);  // 201
  t.insert(b[1], 3);  // 202, home 201
  t.erase(a[0]);      // hole 200: b[0] stays at home, b[1] stays too
  EXPECT_EQ(t.slots[200].used, 0);
  EXPECT_EQ(t.slots[201].key, b[0]);
  EXPECT_EQ(t.slots[202].key, b[1]);
  expect_reachable<ShadowHash>(t.slots.get());
}

TEST(OrderShadowTableTest, AClusterWrappingFromTheLastSlotShiftsAcrossTheWrap) {
  ShadowTable t;
  const auto last = keys_at<ShadowHash>(8191, 3);
  const auto zero = keys_at<ShadowHash>(0, 1);
  for (uint64_t k : last) t.insert(k, 1);  // 8191, 0, 1
  t.insert(zero[0], 2);                    // 2, home 0
  t.erase(last[0]);
  EXPECT_EQ(t.slots[8191].key, last[1]);
  EXPECT_EQ(t.slots[0].key, last[2]);
  EXPECT_EQ(t.slots[1].key, zero[0]);
  EXPECT_EQ(t.slots[2].used, 0);
  expect_reachable<ShadowHash>(t.slots.get());
  t.erase(last[2]);  // hole at 0, zero[0] (home 0) moves into it
  EXPECT_EQ(t.slots[0].key, zero[0]);
  EXPECT_NE(t.find(last[1]), nullptr);
}

TEST(OrderShadowTableTest, RandomEraseKeepsEveryKeyReachable) {
  ShadowTable t;
  std::vector<uint64_t> keys;
  uint64_t x = 0x12345;
  for (int i = 0; i < 6000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    if (t.find(x >> 20) != nullptr || (x >> 20) == 0) continue;
    keys.push_back(x >> 20);
    t.insert(keys.back(), i);
  }
  for (std::size_t i = 0; i < keys.size(); i += 2) t.erase(keys[i]);
  expect_reachable<ShadowHash>(t.slots.get());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(t.find(keys[i]) != nullptr, i % 2 == 1) << i;
  }
  EXPECT_EQ(t.live, keys.size() / 2);
}

TEST(BoundedIdMapTest, KeepsTheLatest8192Keys) {
  auto m = std::make_unique<BoundedIdMap>();
  for (uint64_t k = 1; k <= 8193; ++k) m->put(k * 1000003, k);
  EXPECT_FALSE(m->find(1000003).has_value());
  for (uint64_t k = 2; k <= 8193; ++k) ASSERT_EQ(m->find(k * 1000003), k) << k;
  EXPECT_EQ(m->live(), 8192u);
  EXPECT_EQ(m->tail() - m->head(), 8192u);
  expect_reachable<BoundedIdMap::Hash>(m->slots());
}

TEST(BoundedIdMapTest, AnOverwriteKeepsItsAge) {
  auto m = std::make_unique<BoundedIdMap>();
  m->put(5, 1);
  for (uint64_t k = 100; k < 100 + 8190; ++k) m->put(k, k);
  const uint64_t tail = m->tail();
  m->put(5, 2);
  EXPECT_EQ(m->tail(), tail);
  EXPECT_EQ(m->find(5), 2u);
  m->put(1'000'000, 1);  // 8,192 keys now: 5 is still the oldest and stays
  EXPECT_EQ(m->find(5), 2u);
  m->put(1'000'001, 1);  // the 8,193rd evicts 5 although it was rewritten last
  EXPECT_FALSE(m->find(5).has_value());
  EXPECT_EQ(m->find(100), 100u);
  EXPECT_EQ(m->live(), 8192u);
}

TEST(BoundedIdMapTest, EvictionShiftsAClusterBackAcrossTheWrap) {
  using H = BoundedIdMap::Hash;
  const auto last = keys_at<H>(H::kSlots - 1, 2);  // 16383 and 0
  const auto zero = keys_at<H>(0, 1);              // lands at 1, home 0
  auto m = std::make_unique<BoundedIdMap>();
  m->put(last[0], 10);
  m->put(last[1], 11);
  m->put(zero[0], 12);
  ASSERT_EQ(m->slots()[H::kSlots - 1].key, last[0]);
  ASSERT_EQ(m->slots()[0].key, last[1]);
  ASSERT_EQ(m->slots()[1].key, zero[0]);
  // Fill the ring with keys away from the wrap until last[0] is evicted.
  uint64_t k = 1;
  std::size_t added = 0;
  while (added < BoundedIdMap::kKeep - 3) {
    ++k;
    const std::size_t h = H::home(k);
    if (h > 16000 || h < 100 || k == last[0] || k == last[1] || k == zero[0]) continue;
    m->put(k, k);
    ++added;
  }
  ASSERT_TRUE(m->find(last[0]).has_value());
  m->put(1ull << 40, 1);  // evicts last[0]
  EXPECT_FALSE(m->find(last[0]).has_value());
  EXPECT_EQ(m->slots()[H::kSlots - 1].key, last[1]);
  EXPECT_EQ(m->slots()[0].key, zero[0]);
  EXPECT_EQ(m->slots()[1].used, 0);
  EXPECT_EQ(m->find(last[1]), 11u);
  EXPECT_EQ(m->find(zero[0]), 12u);
  expect_reachable<H>(m->slots());
}

}  // namespace
}  // namespace quovix::venues
