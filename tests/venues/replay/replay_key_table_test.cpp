#include "quovix/venues/replay/replay_key_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

namespace quovix::venues {
namespace {

// A seeded stream of inserts, prunes and clears checked against a plain map after every
// step; keys of several lengths, the empty one included, so that probes collide and the
// arena is compacted.
TEST(ReplayKeyTableTest, MatchesAMapUnderRandomOperations) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  ReplayKeyTable table;
  std::unordered_map<std::string, int64_t> ref;
  int64_t floor = 0;
  for (int step = 0; step < 20'000; ++step) {
    const uint32_t op = rng() % 100;
    if (op < 80) {
      const uint32_t n = rng() % 3000;
      const std::string key = n == 0 ? std::string() : std::string(n % 7, 'k') + std::to_string(n);
      const int64_t time = floor + static_cast<int64_t>(rng() % 1000);
      table.insert(key, time);
      ref.emplace(key, time);
    } else if (op < 99) {
      floor += static_cast<int64_t>(rng() % 200);
      table.erase_older(floor);
      std::erase_if(ref, [&](const auto& kv) { return kv.second < floor; });
    } else {
      table.clear();
      ref.clear();
    }
    ASSERT_EQ(table.size(), ref.size()) << step;
    const uint32_t probe = rng() % 3000;
    const std::string key =
        probe == 0 ? std::string() : std::string(probe % 7, 'k') + std::to_string(probe);
    ASSERT_EQ(table.contains(key), ref.count(key) != 0) << step << " " << key;
  }
  for (const auto& [key, time] : ref) ASSERT_TRUE(table.contains(key)) << key;
}

TEST(ReplayKeyTableTest, FirstTimeOfAKeyStays) {
  ReplayKeyTable table;
  table.insert("7", 100);
  table.insert("7", 50);
  table.erase_older(60);
  EXPECT_TRUE(table.contains("7"));
  table.erase_older(101);
  EXPECT_FALSE(table.contains("7"));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace quovix::venues
