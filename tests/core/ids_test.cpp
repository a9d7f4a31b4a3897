#include "quovix/core/ids.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace quovix {
namespace {

TEST(StrongId, NoneValuesAndComparison) {
  EXPECT_TRUE(VenueId{}.is_none());
  EXPECT_EQ(VenueId::kNone, 255);
  EXPECT_EQ(InstrumentId{}.get(), 4294967295u);
  EXPECT_EQ(ClientOrderId{}.get(), 0u);
  EXPECT_FALSE(static_cast<bool>(ClientOrderId{}));
  EXPECT_TRUE(static_cast<bool>(ClientOrderId{1}));
  EXPECT_LT(InstrumentId{3}, InstrumentId{4});
  EXPECT_EQ(VenueId{2}, VenueId{2});
}

TEST(ClientOrderIdText, Golden) {
  const struct {
    uint64_t id;
    const char* text;
  } cases[] = {
      {1, "qv000000000001"},
      {(1ULL << 48) + 1, "qv000000000001"},  // bits above 47 are not represented
      {0x0123456789abULL, "qv0123456789ab"},
      {0xfedcba987654ULL, "qvfedcba987654"},
      {0xffffffffffffffffULL, "qvffffffffffff"},
      {0x0000a0000000ULL, "qv0000a0000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ClientOrderIdText t = format_client_order_id(ClientOrderId{c.id});
    EXPECT_EQ(t.view(), c.text);
    EXPECT_EQ(t.len, 14);
    EXPECT_EQ(t.data[14], 0);
    EXPECT_EQ(t.data[15], 0);
  }
}

TEST(ClientOrderIdText, ParseRefusesWhatFormatCannotWrite) {
  const struct {
    const char* text;
    bool ok;
    uint64_t id;
  } cases[] = {
      {"qv000000000001", true, 1},
      {"qv0123456789ab", true, 0x0123456789abULL},
      {"qv00000000000A", false, 0},  // upper-case digit
      {"qv000000000000", false, 0},  // zero id
      {"qv00000000001", false, 0},   // 13 characters
      {"qv0000000000011", false, 0}, // 15 characters
      {"QV000000000001", false, 0},
      {"xv000000000001", false, 0},
      {"qv00000000000g", false, 0},
      {"qv 00000000001", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedClientOrderId p = parse_client_order_id(c.text);
    EXPECT_EQ(p.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(p.id.get(), c.id);
    }
  }
}

TEST(ClientOrderIdText, RoundTripKeepsTheLow48Bits) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    const uint64_t id = rng() | 1;
    const ClientOrderIdText t = format_client_order_id(ClientOrderId{id});
    char expect[32];
    std::snprintf(expect, sizeof expect, "qv%012llx",
                  static_cast<unsigned long long>(id & 0xffffffffffffULL));
    ASSERT_EQ(t.view(), expect);
    const ParsedClientOrderId p = parse_client_order_id(t.view());
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.id.get(), id & 0xffffffffffffULL);
  }
}

TEST(ToHex8, LowercaseMostSignificantFirst) {
  const struct {
    uint32_t v;
    const char* text;
  } cases[] = {
      {0, "00000000"}, {1, "00000001"}, {0xdeadbeef, "deadbeef"},
      {0x0a0b0c0d, "0a0b0c0d"}, {0xffffffff, "ffffffff"}, {0x12345678, "12345678"},
  };
  for (const auto& c : cases) {
    const uint64_t w = to_hex8(c.v);
    char text[8];
    std::memcpy(text, &w, 8);
    EXPECT_EQ(std::string(text, 8), c.text);
  }
}

}  // namespace
}  // namespace quovix
