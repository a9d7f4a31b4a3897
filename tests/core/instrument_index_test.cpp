#include "quovix/core/instrument_index.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quovix {
namespace {

using R = InstrumentIndex::InsertResult;

TEST(InstrumentIndex, EmptyFindsNothing) {
  auto idx = std::make_unique<InstrumentIndex>();
  EXPECT_EQ(idx->find(0, "BTCUSDT"), -1);
  EXPECT_EQ(idx->find(0, ""), -1);
}

TEST(InstrumentIndex, CaseInsensitivePerVenue) {
  auto idx = std::make_unique<InstrumentIndex>();
  ASSERT_EQ(idx->insert(0, 3, "btcusdt"), R::Ok);
  ASSERT_EQ(idx->insert(1, 4, "BTCUSDT"), R::Ok);  // the same symbol on another venue
  EXPECT_EQ(idx->find(0, "BTCUSDT"), 3);
  EXPECT_EQ(idx->find(0, "BtcUsdt"), 3);
  EXPECT_EQ(idx->find(1, "btcusdt"), 4);
  EXPECT_EQ(idx->find(2, "BTCUSDT"), -1);
  EXPECT_EQ(idx->find(0, "BTCUSD"), -1);
  EXPECT_EQ(idx->find(0, "BTCUSDTX"), -1);
  EXPECT_EQ(idx->upper(3), "BTCUSDT");
  EXPECT_EQ(idx->lower(4), "btcusdt");
  EXPECT_EQ(idx->upper(5), "");
}

TEST(InstrumentIndex, InsertRules) {
  auto idx = std::make_unique<InstrumentIndex>();
  EXPECT_EQ(idx->insert(0, 0, ""), R::BadSymbol);
  EXPECT_EQ(idx->insert(0, 0, std::string(21, 'A')), R::BadSymbol);
  EXPECT_EQ(idx->insert(0, 256, "ETHUSDT"), R::BadIndex);
  ASSERT_EQ(idx->insert(0, 0, std::string(20, 'A')), R::Ok);
  EXPECT_EQ(idx->insert(0, 1, std::string(20, 'a')), R::Duplicate);
  EXPECT_EQ(idx->insert(0, 0, "ETHUSDT"), R::IndexInUse);
  EXPECT_EQ(idx->size(), 1u);
  EXPECT_EQ(idx->find(0, std::string(21, 'A')), -1);
  EXPECT_EQ(idx->find(0, "ETHUSDT"), -1) << "a refused insert must leave no trace";
  idx->clear();
  EXPECT_EQ(idx->size(), 0u);
  EXPECT_EQ(idx->find(0, std::string(20, 'A')), -1);
}

TEST(InstrumentIndex, FullTableAndCollisions) {
  auto idx = std::make_unique<InstrumentIndex>();
  // 256 symbols across 4 venues; many share home slots, so probing is exercised.
  for (uint32_t i = 0; i < 256; ++i) {
    ASSERT_EQ(idx->insert(static_cast<uint8_t>(i % 4), i, "S" + std::to_string(i)), R::Ok) << i;
  }
  EXPECT_EQ(idx->insert(0, 0, "EXTRA"), R::IndexInUse);
  for (uint32_t i = 0; i < 256; ++i) {
    const std::string s = "s" + std::to_string(i);
    ASSERT_EQ(idx->find(static_cast<uint8_t>(i % 4), s), static_cast<int32_t>(i)) << s;
    ASSERT_EQ(idx->find(static_cast<uint8_t>((i + 1) % 4), s), -1) << s;
  }
  EXPECT_EQ(idx->find(0, "S256"), -1);
}

TEST(InstrumentIndex, HashIsFnv1aOverUpperCase) {
  // FNV-1a 64 of "A" (0x41) computed by hand: (basis ^ 0x41) * prime.
  const uint64_t expect = (0xcbf29ce484222325ULL ^ 0x41) * 0x100000001b3ULL;
  EXPECT_EQ(InstrumentIndex::hash("A"), expect);
  EXPECT_EQ(InstrumentIndex::hash("a"), expect);
  EXPECT_EQ(InstrumentIndex::hash(""), 0xcbf29ce484222325ULL);
}

}  // namespace
}  // namespace quovix
